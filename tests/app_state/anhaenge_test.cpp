/*
 * Checks how the application state sends, fetches, previews, opens and deletes attachments, with a
 * fake core that records uploads and can be told to fail or wait. Most tests put a file or an
 * attachment entry in place, call AppState, then compare what the core was given, the error key in
 * fehler and what is left on disk. The folder kurzOrdner is where cleaned copies are written
 * before an upload, so much of the checking is about who can read it and when it is emptied. Tests
 * that need an operation half done close a gate in the core, look at the state, and then open the
 * gate and run the task to its end.
 */
#include "app_state/app_test_hilfe.h"
#include "app_state/dienste.h"
#include "app_state/private_ablage.h"
#include "base/crypto.h"
#include "core/anhang/anhang_empfang.h"
#include "core/anhang/bauteile.h"
#include "core/anhang/lager_client.h"
#include "core/anhang/metadaten.h"
#include "core/anhang/ruhe_datei.h"
#include "core/crypto/kelto_address.h"
#include "core/errors/fehler.h"
#include "support/warte_bis.h"
#include "support/zip_datei.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using test::AppUmgebung;
using test::kFremdeRechte;
using test::runTask;

// Every test gets its own environment, so folders, uploads and error keys do not carry over from
// one test to the next.
class Anhaenge : public ::testing::Test {
 protected:
  // The contact goes straight into the core's list as active, which spares the tests the request
  // and its acceptance.
  void SetUp() override {
    u.mitPasswort();
    u.kern->kontakte.emplace_back(bob, Zeit(), ContactState::active);
  }
  // Writes a file into the environment's folder and returns its path; an existing file of that
  // name is overwritten. With laenge at 0 or more the file is then cut or stretched to that
  // length, which gives a file beyond 40 MiB without holding its bytes in memory. The default of
  // -1 leaves the length as written.
  QString datei(const QString& name, const QByteArray& inhalt, std::int64_t laenge = -1) {
    const QString pfad = u.ordner.path() + QLatin1Char('/') + name;
    QFile f(pfad);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(inhalt);
    if (laenge >= 0) f.resize(laenge);
    return pfad;
  }
  // Announces the size found on disk, so a stretched file counts with its stretched length. The
  // task has finished on return, and the caller can check at once.
  void senden(const QString& pfad, const QString& name) {
    runTask(u.app->anhangSenden(bob, pfad, false, QFileInfo(pfad).size(), name));
  }
  // Answers the metadata question as told and writes down what it was asked.
  void fragen(bool antwort) {
    // The warning is taken by value, so the coroutine owns it. The captures belong to the stored
    // function instead, which therefore has to stay in place while an answer is outstanding.
    u.app->metadatenFrage = [this, antwort](QString warnung) -> QCoro::Task<bool> {
      gefragt << warnung;
      co_return antwort;
    };
  }

  AppUmgebung u;
  // Hashing a fixed word gives an address that is well formed and the same on every run.
  const QString bob = KeltoAddress::encode(crypto::sha256(QByteArray("bob")));
  // The warnings in the order they were asked; an empty list proves that nobody was asked.
  QStringList gefragt;
};

TEST_F(Anhaenge, AJpegWithExifTravelsAsAPrivateCleanedCopyThatIsGoneAfterwards) {
  const QByteArray roh = test::jpegDatei({test::jfif(), test::exifSegment(6)});
  senden(datei(QStringLiteral("urlaub.jpg"), roh), QStringLiteral("urlaub.jpg"));
  ASSERT_EQ(u.kern->uploads.size(), 1U);
  const auto& up = u.kern->uploads.front();
  // The four hex digits differ from run to run, so a pattern is matched. The user's own name,
  // urlaub, must not appear in what is sent.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^bild-[0-9a-f]{4}\\.jpg$")).match(up.name).hasMatch())
      << up.name.toStdString();
  // The expected bytes come from the same cleaner, so this shows that its output was uploaded, not
  // that the cleaning itself is right.
  EXPECT_EQ(up.inhalt, std::get<Bereinigt>(metadaten::bereinige(roh)).daten);
  // The announced size has to be that of the cleaned copy; the size passed to anhangSenden was the
  // original's.
  EXPECT_EQ(up.groesse, up.inhalt.size());
  // While it was read nobody else could: 0600 in a 0700 folder of ours; afterwards gone.
  EXPECT_EQ(up.rechte & kFremdeRechte, QFile::Permissions());
  EXPECT_TRUE(up.pfad.startsWith(u.app->kurzOrdner));
  EXPECT_EQ(QFileInfo(u.app->kurzOrdner).permissions() & kFremdeRechte, QFile::Permissions());
  EXPECT_FALSE(QFile::exists(up.pfad));
  EXPECT_FALSE(u.app->anhangLaeuft);
  EXPECT_EQ(u.app->verlaufVon(bob).back().body(), up.name);
  // Message and attachment entry share one id, which is how the attachment is found from the
  // conversation.
  EXPECT_TRUE(u.app->anhangZu(bob, u.app->verlaufVon(bob).back().id()));
}

// Whether to ask is decided by content, with one exception: the row with a voice message name
// holds PDF bytes and is still sent unasked under its own name. A yes sends the file as it is, a
// no sends nothing and leaves no error.
TEST_F(Anhaenge, WhatIsSentAndWhatIsAskedByContent) {
  const QByteArray pdf = QByteArray("%PDF-1.7\n") + QByteArray(300, 'x');
  // Nothing but the three chunks a picture is built from here, so there is no metadata to remove.
  const QByteArray png = test::pngDatei(
      {test::pngIhdr(), test::pngChunk("IDAT", QByteArray("pixel")), test::pngChunk("IEND", QByteArray())});
  // An empty frage means that no question may come, and antwort then plays no part: the text row
  // says no and is sent all the same. namensMuster and unveraendert are read for rows that are
  // sent.
  struct Fall {
    const char* name;
    QString dateiName;
    QByteArray inhalt;
    std::int64_t laenge;
    bool antwort;
    QStringList frage;
    bool gesendet;
    QString namensMuster;
    bool unveraendert;
  };
  const std::vector<Fall> faelle = {
      {"pdf, ja",
       QStringLiteral("vertrag.pdf"),
       pdf,
       -1,
       true,
       {QStringLiteral("metaUnbekannt")},
       true,
       QStringLiteral("^vertrag\\.pdf$"),
       true},
      {"pdf, nein", QStringLiteral("vertrag.pdf"), pdf, -1, false, {QStringLiteral("metaUnbekannt")}, false, {}, false},
      // Told by content as the open check tells it: the marker need not stand at the start.
      {"pdf nach Leerzeilen, nein",
       QStringLiteral("vertrag.pdf"),
       "\r\n\n" + pdf,
       -1,
       false,
       {QStringLiteral("metaUnbekannt")},
       false,
       {},
       false},
      {"docx, ja",
       QStringLiteral("bericht.docx"),
       test::zipAus({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", "<w:document/>"}}),
       -1,
       true,
       {QStringLiteral("metaUnbekannt")},
       true,
       QStringLiteral("^bericht\\.docx$"),
       true},
      {"gif, nein",
       QStringLiteral("tanz.gif"),
       QByteArray("GIF89a\x01\x00\x01\x00", 10) + QByteArray(40, '\0'),
       -1,
       false,
       {QStringLiteral("metaUnbekannt")},
       false,
       {},
       false},
      {"text",
       QStringLiteral("notiz.txt"),
       QByteArray("nur Text\n"),
       -1,
       false,
       {},
       true,
       QStringLiteral("^notiz\\.txt$"),
       true},
      {"png ohne Metadaten",
       QStringLiteral("schirm.png"),
       png,
       -1,
       false,
       {},
       true,
       QStringLiteral("^bild-[0-9a-f]{4}\\.png$"),
       true},
      {"sprachnachricht",
       QStringLiteral("Sprachnachricht-20250307-090501.m4a"),
       pdf,
       -1,
       false,
       {},
       true,
       QStringLiteral("^Sprachnachricht-20250307-090501\\.m4a$"),
       true},
      {"jpeg ueber 40 MiB",
       QStringLiteral("gross.jpg"),
       test::jpegDatei({test::jfif()}),
       metadaten::kBildGrenze + 1,
       false,
       {QStringLiteral("metaZuGross")},
       false,
       {},
       false},
  };
  // Questions, uploads and the error are cleared first, since a leftover from the row before would
  // pass for a result of this one.
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(fall.name);
    gefragt.clear();
    u.kern->uploads.clear();
    u.app->vergissFehler();
    fragen(fall.antwort);
    // The last row is stretched to kBildGrenze + 1, one byte past the limit for cleaning a
    // picture, and must bring the question metaZuGross instead of metaUnbekannt.
    const QString pfad = datei(fall.dateiName, fall.inhalt, fall.laenge);
    senden(pfad, fall.dateiName);
    EXPECT_EQ(gefragt, fall.frage);
    EXPECT_FALSE(u.app->fehler);
    ASSERT_EQ(u.kern->uploads.size(), fall.gesendet ? 1U : 0U);
    // A refused row leaves its file behind; the next row of the same name overwrites it.
    if (!fall.gesendet) continue;
    const auto& up = u.kern->uploads.front();
    EXPECT_TRUE(QRegularExpression(fall.namensMuster).match(up.name).hasMatch()) << up.name.toStdString();
    if (fall.unveraendert) {
      // The same path means that no copy was made. This holds for the PNG too: it gets a new name,
      // but its own file is uploaded.
      EXPECT_EQ(up.pfad, pfad);
      EXPECT_EQ(up.inhalt, fall.inhalt);
    }
    QFile::remove(pfad);
  }

  // Without anyone to ask, a file with metadata that stays is refused.
  u.app->metadatenFrage = nullptr;
  // Unlike a no from the user, which leaves fehler empty, this refusal has to be explained by a
  // key.
  senden(datei(QStringLiteral("b.pdf"), pdf), QStringLiteral("b.pdf"));
  EXPECT_EQ(u.app->fehler, QStringLiteral("metaNichtEntfernt"));
}

TEST_F(Anhaenge, OneUploadAtATimeAndTheSizeLimits) {
  const QString pfad = datei(QStringLiteral("a.txt"), QByteArray("abc"));
  u.kern->anhangTor.emplace();
  // The copy opens the same gate the core waits on, so the upload stays under way until complete()
  // is called on it.
  async::Completer<> tor = *u.kern->anhangTor;
  // The task runs at once up to its first wait, so the state already shows a running upload
  // without a turn of the event loop. It is kept to be run to its end below.
  QCoro::Task<> erste = u.app->anhangSenden(bob, pfad, false, 3, QStringLiteral("a.txt"));
  ASSERT_TRUE(u.app->anhangLaeuft);
  EXPECT_EQ(u.app->anhangChat, bob);
  // The second call must return while the first still waits, and must leave the name and chat of
  // the first alone.
  runTask(u.app->anhangSenden(bob, pfad, false, 3, QStringLiteral("b.txt")));
  EXPECT_EQ(u.app->fehler, QStringLiteral("anhangLaeuft"));
  EXPECT_EQ(u.app->anhangName, QStringLiteral("a.txt"));
  tor.complete();
  runTask(std::move(erste));
  EXPECT_EQ(u.kern->uploads.size(), 1U);

  u.app->vergissFehler();
  // The limit is 5 GiB, 5368709120 bytes, and this is one more. The file itself holds three bytes,
  // so it is the announced size that counts. The key carries the size and then the limit.
  runTask(u.app->anhangSenden(bob, pfad, false, 5368709121, QStringLiteral("riesig")));
  EXPECT_EQ(u.app->fehler, QStringLiteral("anhangZuGross:5368709121:5368709120"));
  EXPECT_FALSE(u.app->anhangLaeuft);

  // An empty file is refused by the upload itself; the state is cleared again.
  const QString leer = datei(QStringLiteral("leer.txt"), QByteArray());
  runTask(u.app->anhangSenden(bob, leer, false, 0, QStringLiteral("leer.txt")));
  EXPECT_EQ(u.app->fehler, QStringLiteral("anhangZuGross:0:5368709120"));
  EXPECT_FALSE(u.app->anhangLaeuft);
  EXPECT_FALSE(u.app->anhangName);
}

// The order matters: the upload is held, the state is disposed, and only then may the upload
// finish. The cleaned copy has to be gone whichever of the two steps removes it.
TEST_F(Anhaenge, ACleanedCopyDoesNotOutliveAnUploadCutShortByTheEnd) {
  const QString pfad = datei(QStringLiteral("urlaub.jpg"), test::jpegDatei({test::jfif(), test::exifSegment(6)}));
  u.kern->anhangTor.emplace();
  async::Completer<> tor = *u.kern->anhangTor;
  QCoro::Task<> laeuft = u.app->anhangSenden(bob, pfad, false, QFileInfo(pfad).size(), QStringLiteral("urlaub.jpg"));
  // Taken while the gate is closed: the cleaned copy is already written. Without this the empty
  // folder at the end would prove nothing.
  const QStringList waehrend = QDir(u.app->kurzOrdner).entryList(QDir::Files);
  ASSERT_EQ(waehrend.size(), 1);
  EXPECT_TRUE(waehrend.front().startsWith(QStringLiteral("kelto-rein-")));
  // The program ends while the upload runs; the core finishes it before its own end.
  u.kern->entsorgTor.emplace();
  // Holds back the end of the core, so the folder is checked before that end is complete; removing
  // the copy may not depend on it.
  async::Completer<> entsorgt = *u.kern->entsorgTor;
  u.app->dispose();
  tor.complete();
  runTask(std::move(laeuft));
  EXPECT_EQ(QDir(u.app->kurzOrdner).entryList(QDir::Files | QDir::Hidden), QStringList());
  entsorgt.complete();
  // The user's own file is never touched.
  EXPECT_TRUE(QFile::exists(pfad));
}

// Each case plants a cleaned copy, a backup and a link in a fresh environment, runs one event and
// expects an empty folder. The environment cannot be shared, because a wipe or the end leaves it
// unusable for the next case.
TEST(KurzOrdner, WhatAnEarlierRunLeftIsClearedAtStartLockWipeSignOutAndEnd) {
  struct Fall {
    const char* name;
    std::function<void(test::AppUmgebung&)> tun;
  };
  const std::vector<Fall> faelle = {
      {"start",
       [](test::AppUmgebung& u) {
         // Another run of the same installation, as after a crash.
         AppDienste dienste;
         // The second state borrows clock, notifications and channels by pointer, so it has to be
         // destroyed before u. It shares the folder and the vault but gets a core of its own.
         dienste.uhr = &u.uhr;
         dienste.meldungen = &u.meldungen;
         dienste.kanaele = &u.kanaele;
         dienste.kurzOrdner = u.app->kurzOrdner;
         std::unique_ptr<AppState> neu = test::appOhneStick(std::make_unique<test::FalscherKern>(u.vault),
                                                            u.ordner.path(), u.kanaele, u.vault, dienste);
         runTask(neu->boot());
         neu.reset();
       }},
      {"lock", [](test::AppUmgebung& u) { runTask(u.app->sperreWieder()); }},
      {"wipe", [](test::AppUmgebung& u) { runTask(u.app->allesLoeschen()); }},
      {"sign-out",
       [](test::AppUmgebung& u) {
         // Another own device signed this one out.
         u.kern->stand = ListenStand::abgemeldet;
         // The core's own answer is set before the signal, so that a receiver asking the core
         // hears the same as the signal says.
         Q_EMIT u.kern->geraeteGeaendert(ListenStand::abgemeldet);
         // A failure here leaves just this lambda, as ASSERT does; the checks in the loop below
         // still run.
         ASSERT_TRUE(test::warteBis([&] { return u.app->abgemeldet; }));
       }},
      {"end", [](test::AppUmgebung& u) { u.app->dispose(); }},
  };
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(fall.name);
    test::AppUmgebung u;
    u.mitPasswort();
    const QString kurz = app_state::privaterOrdner(u.app->kurzOrdner);
    const QString rein = app_state::schreibeExklusiv(kurz, QStringLiteral("kelto-rein-1-bild-0001.jpg"), "jpeg");
    // The leading dot hides this file from a plain listing, so clearing by such a listing would
    // miss it.
    const QString sicherung = app_state::schreibeExklusiv(kurz, QStringLiteral(".sicherung-1.kelto"), "s");
    // A link is removed itself; what it points to stays.
    const QString fremd = u.ordner.path() + QStringLiteral("/fremd.txt");
    QFile f(fremd);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    ASSERT_TRUE(QFile::link(fremd, kurz + QStringLiteral("/verweis")));
    fall.tun(u);
    EXPECT_FALSE(QFile::exists(rein));
    EXPECT_FALSE(QFile::exists(sicherung));
    // Hidden and System are needed to see everything: Qt lists dot files with the first and links
    // that point nowhere with the second.
    EXPECT_EQ(QDir(kurz).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              QStringList());
    EXPECT_TRUE(QFile::exists(fremd));
  }
}

// gibAnhangFrei deletes, so a wrong path could cost the user a file. Each row releases frei and
// then looks whether datei is still there.
TEST_F(Anhaenge, OnlyCopiesInOurOwnFoldersAreReleased) {
  const AnhangEintrag e(QStringLiteral("r1"), bob, bob, QStringLiteral("x.pdf"), 3, AnhangZustand::da,
                        QStringLiteral("ruhe/r1"), false);
  u.kern->anhaenge[bob].setze(QStringLiteral("r1"), e);
  u.kern->anhangDaten[QStringLiteral("r1")] = QByteArray("abc");
  const std::optional<QString> entschluesselt = runTask(u.app->anhangAlsDatei(bob, QStringLiteral("r1")));
  ASSERT_TRUE(entschluesselt);
  const QString kurz = app_state::privaterOrdner(u.app->kurzOrdner);
  const QString eigene = app_state::schreibeExklusiv(kurz, QStringLiteral("kelto-rein-2-bild.jpg"), "x");
  const QString nutzer = datei(QStringLiteral("foto.jpg"), "x");
  // In the core's folder, but not a copy the core made.
  const QString nebenan = datei(QStringLiteral("klar-fremd"), "x");
  struct Fall {
    const char* name;
    QString frei;
    QString datei;
    bool geht;
  };
  // In the second row the path begins with the private folder as text yet leads out of it, so
  // comparing beginnings would not be enough. The third lies beside real decrypted copies, so its
  // place alone must not make it deletable either.
  const std::vector<Fall> faelle = {
      {"a file of the user", nutzer, nutzer, false},
      {"out of the private folder by ..", kurz + QStringLiteral("/../foto.jpg"), nutzer, false},
      {"not made by the core", nebenan, nebenan, false},
      {"the private folder itself", kurz, kurz, false},
      {"a cleaned copy", eigene, eigene, true},
      {"a decrypted copy", *entschluesselt, *entschluesselt, true},
  };
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(fall.name);
    runTask(u.app->gibAnhangFrei(fall.frei));
    EXPECT_EQ(QFileInfo::exists(fall.datei), !fall.geht);
  }
}

TEST_F(Anhaenge, ACancelWhileTheQuestionIsOpenUploadsNothing) {
  async::Completer<bool> antwort;
  // The question stays open until the completer is given an answer, which leaves room for the
  // cancel in between.
  u.app->metadatenFrage = [antwort](QString) -> QCoro::Task<bool> { co_return co_await antwort; };
  const QString pfad = datei(QStringLiteral("v.pdf"), QByteArray("%PDF-1.4\n"));
  QCoro::Task<> laeuft = u.app->anhangSenden(bob, pfad, false, 9, QStringLiteral("v.pdf"));
  runTask(u.app->brichAnhangAb());
  EXPECT_TRUE(u.kern->abbruchGesetzt);
  // The yes arrives after the cancel and must not revive the upload. A cancel is the user's wish,
  // so no error is shown either.
  antwort.complete(true);
  runTask(std::move(laeuft));
  EXPECT_TRUE(u.kern->uploads.empty());
  EXPECT_FALSE(u.app->fehler);
  EXPECT_FALSE(u.app->anhangLaeuft);
}

TEST_F(Anhaenge, ErrorKeysOfUploadsAndDownloads) {
  struct Fall {
    const char* name;
    std::exception_ptr fehler;
    QString schluessel;
  };
  // The type alone does not settle the key: two rows are a StateError, and the text Tagesmenge
  // erreicht makes the difference between tagesmenge and the general anhangFehler.
  const std::vector<Fall> faelle = {
      {"nah", std::make_exception_ptr(NurNahbereichException(QStringLiteral("nur nah"))),
       QStringLiteral("nurNahbereich")},
      {"quote", std::make_exception_ptr(StateError(QStringLiteral("Tagesmenge erreicht"))),
       QStringLiteral("tagesmenge")},
      {"lager", std::make_exception_ptr(LagerException(QStringLiteral("weg"), 500)), QStringLiteral("anhangNetz")},
      {"kaputt", std::make_exception_ptr(AnhangKaputt(QStringLiteral("Hash"))), QStringLiteral("anhangKaputt")},
      {"sonst", std::make_exception_ptr(StateError(QStringLiteral("x"))), QStringLiteral("anhangFehler")},
  };
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(fall.name);
    EXPECT_EQ(AppState::_anhangFehler(fall.fehler), fall.schluessel);
  }

  // A full store has its own key; other failures leave their detail too.
  const QString pfad = datei(QStringLiteral("a.txt"), QByteArray("abc"));
  u.kern->anhangScheitert = std::make_exception_ptr(LagerVoll());
  senden(pfad, QStringLiteral("a.txt"));
  EXPECT_EQ(u.app->fehler, QStringLiteral("lagerVoll"));
  u.kern->anhangScheitert = std::make_exception_ptr(StateError(QString(200, QChar(u'z'))));
  senden(pfad, QStringLiteral("a.txt"));
  EXPECT_EQ(u.app->fehler, QStringLiteral("anhangFehler"));
  // Of the 200 characters 160 remain, after the name of the exception and before an ellipsis, so a
  // long message cannot flood the display.
  EXPECT_EQ(u.app->technisch, QStringLiteral("StateError: ") + QString(160, QChar(u'z')) + QStringLiteral("…"));

  // A download the server no longer has sets no key and shows the attachment gone.
  u.app->vergissFehler();
  // The failure set above applies to one upload, so this one goes through. The single message in
  // the history also shows that the two failed uploads left none.
  senden(pfad, QStringLiteral("a.txt"));
  ASSERT_EQ(u.app->verlaufVon(bob).size(), 1U);
  const QString id = u.app->verlaufVon(bob).front().id();
  u.kern->lagerLeer.insert(id);
  runTask(u.app->anhangHolen(bob, id));
  EXPECT_FALSE(u.app->fehler);
  EXPECT_EQ(u.app->anhangZu(bob, id)->zustand(), AnhangZustand::weg);
}

// Four previews of 20 MiB make 80 MiB, above the bound of 64. Dropping the oldest, p0, leaves p1
// to p3 with 60 MiB.
TEST_F(Anhaenge, PreviewsKeepTheMostRecentWithinSixtyFourMebibytes) {
  std::vector<AnhangEintrag> eintraege;
  for (int i = 0; i < 5; ++i) {
    const QString id = QStringLiteral("p%1").arg(i);
    // The fifth entry is one byte too large for a preview.
    const std::int64_t groesse = i < 4 ? AppState::kImSpeicherHoechstens : AppState::kImSpeicherHoechstens + 1;
    eintraege.emplace_back(id, bob, bob, QStringLiteral("x.jpg"), groesse, AnhangZustand::da,
                           QStringLiteral("ruhe/") + id);
    u.kern->anhaenge[bob].setze(id, eintraege.back());
    u.kern->anhangDaten[id] = QByteArray(static_cast<qsizetype>(groesse), 'p');
  }
  for (int i = 0; i < 4; ++i) {
    const std::optional<QByteArray> bytes = runTask(u.app->anhangVorschau(bob, eintraege[static_cast<std::size_t>(i)]));
    ASSERT_TRUE(bytes);
  }
  AppUmgebung::laufen();
  std::int64_t summe = 0;
  for (const auto& [k, g] : u.app->vorschauGroessen) summe += g;
  EXPECT_EQ(summe, 3 * AppState::kImSpeicherHoechstens);
  ASSERT_EQ(u.app->vorschauen.size(), 3U);
  // The list runs from the oldest to the newest, so p1 at the front shows that p0 was the one
  // dropped.
  EXPECT_TRUE(u.app->vorschauen.front().first.contains(QStringLiteral("|p1|")));

  // A cached one is not read again; one byte above 20 MiB gets no preview at all.
  const qsizetype gelesen = u.kern->aufrufe.filter(QStringLiteral("anhangInhalt")).size();
  EXPECT_TRUE(runTask(u.app->anhangVorschau(bob, eintraege[3])));
  EXPECT_EQ(u.kern->aufrufe.filter(QStringLiteral("anhangInhalt")).size(), gelesen);
  // The refused entry must not push out a cached one, so the count stays at three.
  EXPECT_FALSE(runTask(u.app->anhangVorschau(bob, eintraege[4])));
  EXPECT_EQ(u.app->vorschauen.size(), 3U);
}

TEST_F(Anhaenge, AFailedViewOnceConsumptionIsRetriedAfterTheNextUnlock) {
  const AnhangEintrag e(QStringLiteral("e1"), bob, bob, QStringLiteral("x.jpg"), 3, AnhangZustand::da,
                        QStringLiteral("ruhe/e1"), true);
  u.kern->anhaenge[bob].setze(QStringLiteral("e1"), e);
  u.kern->anhangDaten[QStringLiteral("e1")] = QByteArray("abc");
  const std::optional<QString> gezeigt = runTask(u.app->anhangAlsDatei(bob, QStringLiteral("e1")));
  ASSERT_TRUE(gezeigt);
  u.kern->verbrauchenScheitert = true;
  // The shown copy is deleted although the core fails to mark the attachment as used. The pair of
  // chat and id is remembered, or the picture could be viewed again.
  runTask(u.app->verbraucheEinmal(bob, QStringLiteral("e1"), gezeigt));
  EXPECT_FALSE(QFile::exists(*gezeigt));
  EXPECT_TRUE(u.app->einmalNachholen.contains({bob, QStringLiteral("e1")}));

  u.kern->verbrauchenScheitert = false;
  runTask(u.app->sperreWieder());
  ASSERT_TRUE(runTask(u.app->entsperreMitPasswort(test::kPasswort)));
  // Already empty when the unlock returns, so the retry is part of the unlock.
  EXPECT_TRUE(u.app->einmalNachholen.empty());
  EXPECT_EQ(u.kern->anhaenge[bob].finde(QStringLiteral("e1"))->zustand(), AnhangZustand::verbraucht);

  // The file is gone now: reading it again says so.
  EXPECT_FALSE(runTask(u.app->anhangAlsDatei(bob, QStringLiteral("e1"))));
  EXPECT_EQ(u.app->fehler, QStringLiteral("anhangFehlt"));
}

TEST_F(Anhaenge, AnOpenedCopyLivesUntilWeAreBackAndOneNobodyTookGoesAtOnce) {
  std::vector<QVariantMap> gefragtOeffnen;
  bool nimmt = true;
  // Plays the platform's side of opening a file. It reads nimmt at the time of the call, so the
  // test can change the answer between calls.
  u.kanaele.setHandler(QString::fromLatin1(Dateien::kKanal),
                       [&](QString methode, QVariant argument) -> QCoro::Task<QVariant> {
                         EXPECT_EQ(methode, QStringLiteral("oeffne"));
                         gefragtOeffnen.push_back(argument.toMap());
                         co_return QVariant(nimmt);
                       });
  // Gives the core both the entry and its bytes; taking the bytes away again later is how a failed
  // copy is produced.
  const auto eintrag = [&](const QString& id, const QString& name) {
    const AnhangEintrag e(id, bob, bob, name, 3, AnhangZustand::da, QStringLiteral("ruhe/") + id, false);
    u.kern->anhaenge[bob].setze(id, e);
    u.kern->anhangDaten[id] = QByteArray("abc");
    return e;
  };

  // Taken by a program: the copy stays until the program comes back to the foreground
  // (within the lock delay).
  u.app->sperrfrist = std::chrono::seconds(300);
  EXPECT_EQ(runTask(u.app->anhangOeffnen(eintrag(QStringLiteral("a1"), QStringLiteral("brief.pdf")))),
            std::optional<bool>(true));
  ASSERT_EQ(gefragtOeffnen.size(), 1U);
  EXPECT_EQ(gefragtOeffnen[0].value(QStringLiteral("name")).toString(), QStringLiteral("brief.pdf"));
  const QString kopie = gefragtOeffnen[0].value(QStringLiteral("pfad")).toString();
  EXPECT_EQ(u.app->externeDateien, QStringList{kopie});
  EXPECT_TRUE(QFile::exists(kopie));
  // The clock stands still, so the 300 seconds cannot run out. A lock here would delete the copy
  // by itself and hide whether the return does.
  u.app->vordergrund(false);
  EXPECT_TRUE(QFile::exists(kopie));
  u.app->vordergrund(true);
  EXPECT_FALSE(QFile::exists(kopie));
  EXPECT_TRUE(u.app->externeDateien.isEmpty());

  // Nobody took it: deleted at once.
  nimmt = false;
  EXPECT_EQ(runTask(u.app->anhangOeffnen(eintrag(QStringLiteral("a2"), QStringLiteral("x.odt")))),
            std::optional<bool>(false));
  EXPECT_FALSE(QFile::exists(gefragtOeffnen.back().value(QStringLiteral("pfad")).toString()));
  EXPECT_TRUE(u.app->externeDateien.isEmpty());

  // No copy could be made: none, with the key, and nothing asked.
  const AnhangEintrag weg = eintrag(QStringLiteral("a3"), QStringLiteral("weg.pdf"));
  u.kern->anhangDaten.erase(QStringLiteral("a3"));
  // The three results differ: true when a program took the copy, false when none did, and no value
  // when there was no copy to offer.
  EXPECT_EQ(runTask(u.app->anhangOeffnen(weg)), std::nullopt);
  EXPECT_EQ(u.app->fehler, QStringLiteral("anhangFehlt"));
  EXPECT_EQ(gefragtOeffnen.size(), 2U);

  // A copy handed on does not outlive the lock.
  nimmt = true;
  ASSERT_TRUE(runTask(u.app->anhangOeffnen(eintrag(QStringLiteral("a4"), QStringLiteral("c.pdf")))).value_or(false));
  const QString letzte = gefragtOeffnen.back().value(QStringLiteral("pfad")).toString();
  runTask(u.app->sperreWieder());
  EXPECT_FALSE(QFile::exists(letzte));

  // Nor the end of the program.
  ASSERT_TRUE(runTask(u.app->entsperreMitPasswort(test::kPasswort)));
  ASSERT_TRUE(runTask(u.app->anhangOeffnen(eintrag(QStringLiteral("a5"), QStringLiteral("d.pdf")))).value_or(false));
  const QString beimEnde = gefragtOeffnen.back().value(QStringLiteral("pfad")).toString();
  ASSERT_TRUE(QFile::exists(beimEnde));
  u.app->dispose();
  EXPECT_FALSE(QFile::exists(beimEnde));
}

TEST_F(Anhaenge, AVoiceRecordingIsSentUnderItsTimeAndDeletedEvenWhenTheUploadFails) {
  const QDateTime um(QDate(2026, 3, 7), QTime(9, 5, 3));
  // The clock counts microseconds, hence the factor of 1000. The date is local time, as is the one
  // in the name, so 9:05:03 gives 090503 in whatever time zone the test runs.
  u.uhr.set(um.toMSecsSinceEpoch() * 1000);
  // Content that would otherwise be cleaned and renamed: a voice name keeps its name.
  const QString aufnahme = datei(QStringLiteral("aufnahme-1"), test::jpegDatei({test::jfif(), test::exifSegment(6)}));
  runTask(u.app->sendeSprachnachricht(bob, Aufnahme{aufnahme}, true));
  ASSERT_EQ(u.kern->uploads.size(), 1U);
  EXPECT_EQ(u.kern->uploads[0].name, QStringLiteral("Sprachnachricht-20260307-090503.m4a"));
  // No size is passed for a recording, so it has to be taken from the file.
  EXPECT_EQ(u.kern->uploads[0].groesse, u.kern->uploads[0].inhalt.size());
  EXPECT_TRUE(gefragt.isEmpty());
  EXPECT_FALSE(QFile::exists(aufnahme));

  // A failed upload must delete the recording as well, or speech would stay on disk in the clear.
  const QString zweite = datei(QStringLiteral("aufnahme-2"), QByteArray("ton"));
  u.kern->anhangScheitert = std::make_exception_ptr(StateError(QStringLiteral("kaputt")));
  runTask(u.app->sendeSprachnachricht(bob, Aufnahme{zweite}, false));
  EXPECT_EQ(u.app->fehler, QStringLiteral("anhangFehler"));
  EXPECT_FALSE(QFile::exists(zweite));
  EXPECT_EQ(u.kern->uploads.size(), 1U);
}

TEST(PrivateAblage, ExclusiveFilesInAPrivateFolderNeverFollowALink) {
  QTemporaryDir basis;
  const QString ordner = basis.path() + QStringLiteral("/kurz");
  // The folder does not exist yet; the call creates it along with the file, both closed to others.
  const QString pfad = app_state::schreibeExklusiv(ordner, QStringLiteral("a"), QByteArray("geheim"));
  EXPECT_EQ(QFileInfo(ordner).permissions() & kFremdeRechte, QFile::Permissions());
  EXPECT_EQ(QFile(pfad).permissions() & kFremdeRechte, QFile::Permissions());
  EXPECT_THROW(app_state::schreibeExklusiv(ordner, QStringLiteral("a"), QByteArray("x")), DateiSystemFehler);

  // A planted link is neither followed nor replaced.
  const QString ziel = basis.path() + QStringLiteral("/ziel");
  // The target does not exist on purpose: an ordinary open for writing would follow the link and
  // create it, which the check below would notice.
  ASSERT_TRUE(QFile::link(ziel, ordner + QStringLiteral("/b")));
  EXPECT_THROW(app_state::schreibeExklusiv(ordner, QStringLiteral("b"), QByteArray("x")), DateiSystemFehler);
  EXPECT_FALSE(QFile::exists(ziel));
  // A link in place of the folder is refused.
  const QString umweg = basis.path() + QStringLiteral("/umweg");
  // The link leads to a real folder of our own, so being a link is the one reason left to refuse
  // it.
  ASSERT_TRUE(QFile::link(basis.path(), umweg));
  EXPECT_THROW(app_state::privaterOrdner(umweg), DateiSystemFehler);
}

}  // namespace
}  // namespace kelto
