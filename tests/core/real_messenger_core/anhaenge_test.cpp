// Attachments between installations through kelto-relay and its storage server: the upload,
// the announcement, the download with its progress, pieces gone from the server, view-once,
// and uploads that fail or are cancelled.
#include "base/async/spawn.h"
#include "core/anhang/anhang_versand.h"
#include "core/anhang/lager_client.h"
#include "core/anhang/rezept.h"
#include "core/anhang/ruhe_datei.h"
#include "core/real_messenger_core/kern_relay_hilfe.h"
#include "support/fehler_text.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using json::Json;
using test::fehlerTextVon;
using test::Person;
using test::runTask;

// A file of `groesse` bytes with a pattern that differs from piece to piece.
QByteArray muster(std::int64_t groesse) {
  // May stay uninitialised because the loop below sets each byte.
  QByteArray daten(groesse, Qt::Uninitialized);
  // i * 7 alone repeats every 256 bytes, so the second term adds one for each further 64 KiB. Byte
  // 0 is 0 and byte 1 is 7; byte 65536 is 1 instead of 0, because 65536 * 7 is a multiple of 256.
  for (qsizetype i = 0; i < daten.size(); ++i) daten[i] = static_cast<char>((i * 7 + i / 65536) & 0xff);
  return daten;
}

// Writes into the person's own installation folder but outside the attachment folder, so a source
// file does not appear in dateienIn. The file is closed when the function returns, so its content
// is complete for the caller.
QString schreibe(const Person& p, const QString& name, const QByteArray& daten) {
  const QString pfad = p.inst->pfad(name);
  QFile f(pfad);
  EXPECT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(daten);
  return pfad;
}

QByteArray lies(const QString& pfad) {
  QFile f(pfad);
  // A file that cannot be opened reads as empty, which fails any comparison with the non-empty
  // patterns used here.
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class KernAnhangTest : public test::KernRelayTest {
 protected:
  // Every file below the attachment folder, plaintext copies and ".teil" files included.
  static QStringList dateienIn(const Person& p) {
    QStringList alle;
    const QString ordner = p.inst->pfad(QStringLiteral("anhaenge"));
    // Without QDir::Hidden, files and folders whose names start with a dot would be passed over,
    // and a leftover plaintext copy would go unnoticed. A missing folder gives an empty list.
    QDirIterator it(ordner, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) alle << QDir(ordner).relativeFilePath(it.next());
    return alle;
  }
  // Reads the row from the database anew on each call, so a test sees the state after its last
  // step. nullopt means there is no such row.
  static std::optional<AnhangEintrag> zeile(const Person& p, const QString& chat, const QString& id) {
    const Geordnet<QString, AnhangEintrag> alle = p.repo().anhaenge(chat);
    const AnhangEintrag* z = alle.finde(id);
    // Copied out because the pointer leads into the local map, which ends with this function.
    return z ? std::optional(*z) : std::nullopt;
  }
  // Sends and waits until the peer stored the announcement.
  Message sende(Person& von, Person& an, const QString& datei, std::int64_t groesse, bool einmal = false,
                const QString& name = {}) {
    // An empty name is passed on as no name at all, so the core does not receive an empty string
    // as the wish of the caller.
    const Message m = runTask(von.kern().sendeAnhang(an.adresse(), datei, einmal, groesse,
                                                     name.isEmpty() ? std::nullopt : std::optional(name)));
    // Each side files a one-to-one chat under the other person's address, so the receiver's row is
    // looked up under the sender's.
    EXPECT_TRUE(warte([&] { return zeile(an, von.adresse(), m.id()).has_value(); }));
    return m;
  }
};

TEST_F(KernAnhangTest, AThreePieceFileIsAnnouncedDownloadedWithProgressAndArrivesUnchanged) {
  Person& a = neu();
  Person& b = neu();
  kennen(a, b);
  // Two full pieces and a rest of 1000 bytes, which makes the third piece.
  const std::int64_t groesse = 2 * AnhangVersand::kStueckGroesse + 1000;
  const QByteArray daten = muster(groesse);
  const QString datei = schreibe(a, QStringLiteral("quelle.bin"), daten);
  std::vector<AnhangFortschritt> hoch, runter;
  std::vector<AnhangEintrag> aenderungen;
  // All three subscriptions start before the sending, since the first change, the announcement,
  // arrives during it. They are declared after the vectors they fill and so end before them.
  async::Subscription abo1 =
      a.kern().anhangFortschritt().listen([&](const AnhangFortschritt& f) { hoch.push_back(f); });
  async::Subscription abo2 =
      b.kern().anhangFortschritt().listen([&](const AnhangFortschritt& f) { runter.push_back(f); });
  async::Subscription abo3 =
      b.kern().anhangAenderungen().listen([&](const AnhangEintrag& e) { aenderungen.push_back(e); });

  const Message m = sende(a, b, datei, groesse, false, QStringLiteral("Bericht (final).pdf"));
  EXPECT_EQ(m.kind(), MessageKind::anhang);
  // The blank and the two brackets each became an underscore while the dot stayed: " (" turns into
  // "__" and ")" into "_".
  EXPECT_EQ(m.body(), QStringLiteral("Bericht__final_.pdf"));
  // Above 50 MiB the sender keeps no copy of its own.
  const std::optional<AnhangEintrag> eigene = zeile(a, b.adresse(), m.id());
  ASSERT_TRUE(eigene);
  // For an own attachment `da` does not promise a file: the row is complete, yet there is no path.
  // Code that wants to open the file has to check the path.
  EXPECT_EQ(eigene->zustand(), AnhangZustand::da);
  EXPECT_FALSE(eigene->pfad());
  EXPECT_TRUE(dateienIn(a).isEmpty());
  // Progress reports are delivered from the event loop, so the last ones may still be queued when
  // the sending returns.
  QCoreApplication::processEvents();
  ASSERT_FALSE(hoch.empty());
  EXPECT_EQ(hoch.back().fertig(), groesse);
  // Equal neighbours are allowed here; what must not happen is that the reported amount falls.
  EXPECT_TRUE(std::is_sorted(hoch.begin(), hoch.end(), [](const AnhangFortschritt& x, const AnhangFortschritt& y) {
    return x.fertig() < y.fertig();
  }));

  const AnhangEintrag angekuendigt = *zeile(b, a.adresse(), m.id());
  EXPECT_EQ(angekuendigt.zustand(), AnhangZustand::angekuendigt);
  EXPECT_EQ(angekuendigt.name(), QStringLiteral("Bericht__final_.pdf"));
  EXPECT_EQ(angekuendigt.groesse(), groesse);
  // The recipe is looked up by chat, sender and id. In a one-to-one chat the first two are both
  // the sender's address.
  EXPECT_EQ(Rezept::ausText(*b.repo().rezeptText(a.adresse(), a.adresse(), m.id())).stuecke().size(), 3U);
  // The delivered status depends on an answer from B that comes back through the relay, so it is
  // awaited rather than expected at once.
  ASSERT_TRUE(warte([&] {
    const std::optional<Message> s = a.repo().nachricht(b.adresse(), a.adresse(), m.id());
    return s && s->status() == MessageStatus::delivered;
  }));

  const AnhangEintrag geholt = runTask(b.kern().holeAnhang(a.adresse(), m.id()));
  EXPECT_EQ(geholt.zustand(), AnhangZustand::da);
  ASSERT_TRUE(geholt.pfad());
  EXPECT_TRUE(runTask(RuheDatei::istVerschluesselt(*geholt.pfad())));
  QCoreApplication::processEvents();
  ASSERT_FALSE(runter.empty());
  EXPECT_EQ(runter.back().fertig(), groesse);
  EXPECT_EQ(runter.back().gesamt(), groesse);
  std::vector<AnhangZustand> zustaende;
  for (const AnhangEintrag& e : aenderungen) zustaende.push_back(e.zustand());
  // Exactly these three changes: the announcement on arrival, then the start and the end of the
  // download. Progress does not show up as a change of the row.
  EXPECT_EQ(zustaende, (std::vector{AnhangZustand::angekuendigt, AnhangZustand::laedt, AnhangZustand::da}));

  // Fetched again: no network, the same row.
  EXPECT_EQ(runTask(b.kern().holeAnhang(a.adresse(), m.id())).pfad(), geholt.pfad());
  // The stored file stays encrypted. Reading it this way creates a separate plaintext copy, which
  // exists until it is handed back with gibAnhangFrei.
  const QString klar = runTask(b.kern().entschluesselterAnhang(a.adresse(), m.id()));
  // Compared inside EXPECT_TRUE, so a mismatch does not print both files in full.
  EXPECT_TRUE(lies(klar) == daten);
  // Reading into memory is limited to 20971520 bytes, which is 20 MiB. A larger attachment can
  // only be read through a plaintext copy on disk.
  EXPECT_EQ(fehlerTextVon(b.kern().anhangInhalt(a.adresse(), m.id())),
            QStringLiteral("RuheDateiZuGross: mehr als 20971520 Byte"));
  b.kern().gibAnhangFrei(klar);
  EXPECT_FALSE(QFileInfo::exists(klar));
}

TEST_F(KernAnhangTest, PiecesGoneFromTheServerAndFilesGoneFromTheDisk) {
  Person& a = neu();
  Person& b = neu();
  kennen(a, b);
  const QByteArray daten = muster(5000);
  const QString datei = schreibe(a, QStringLiteral("klein.txt"), daten);
  const Message m = sende(a, b, datei, daten.size());

  // The sender keeps an at-rest copy of a small file and reads its own attachment from it.
  const std::optional<AnhangEintrag> eigene = zeile(a, b.adresse(), m.id());
  ASSERT_TRUE(eigene && eigene->pfad());
  EXPECT_TRUE(runTask(RuheDatei::istVerschluesselt(*eigene->pfad())));
  EXPECT_EQ(runTask(a.kern().anhangInhalt(b.adresse(), m.id())), daten);

  // Deleted on the server before B fetches it: gone for good.
  const Rezept rezept = Rezept::ausText(*b.repo().rezeptText(a.adresse(), a.adresse(), m.id()));
  // A second client deletes the pieces directly on the server, so neither core learns of it before
  // the download fails.
  LagerClient lager(r.lager, Netzweg::httpClient());
  for (const Stueck& s : rezept.stuecke()) runTask(lager.wirfWeg(s.kennung()));
  EXPECT_EQ(fehlerTextVon(b.kern().holeAnhang(a.adresse(), m.id())),
            QStringLiteral("LagerException: gibt es nicht (mehr) (HTTP 404)"));
  // A 404 is final: the row changes to `weg` instead of staying announced for another try.
  EXPECT_EQ(zeile(b, a.adresse(), m.id())->zustand(), AnhangZustand::weg);
  EXPECT_TRUE(dateienIn(b).isEmpty());
  EXPECT_EQ(fehlerTextVon(b.kern().anhangInhalt(a.adresse(), m.id())),
            QStringLiteral("StateError: kein geholter Anhang zu ") + m.id());

  // The sender's copy vanished from the disk: its own attachment is gone too.
  QFile::remove(*eigene->pfad());
  EXPECT_EQ(fehlerTextVon(a.kern().entschluesselterAnhang(b.adresse(), m.id())),
            QStringLiteral("AnhangFehltException: die Datei des Anhangs fehlt"));
  EXPECT_EQ(zeile(a, b.adresse(), m.id())->zustand(), AnhangZustand::weg);

  // A received file that vanished can be fetched again from its recipe.
  const Message zweite = sende(a, b, datei, daten.size());
  const AnhangEintrag geholt = runTask(b.kern().holeAnhang(a.adresse(), zweite.id()));
  QFile::remove(*geholt.pfad());
  EXPECT_EQ(fehlerTextVon(b.kern().anhangInhalt(a.adresse(), zweite.id())),
            QStringLiteral("AnhangFehltException: die Datei des Anhangs fehlt"));
  // The same loss as on the sender's side ends differently here: the receiver still has the recipe
  // and the server the pieces, so the row goes back to announced and can be fetched again.
  EXPECT_EQ(zeile(b, a.adresse(), zweite.id())->zustand(), AnhangZustand::angekuendigt);
  runTask(b.kern().holeAnhang(a.adresse(), zweite.id()));
  EXPECT_EQ(runTask(b.kern().anhangInhalt(a.adresse(), zweite.id())), daten);
}

TEST_F(KernAnhangTest, AConsumedViewOnceAttachmentLeavesNoFileAndNoCopy) {
  Person& a = neu();
  Person& b = neu();
  kennen(a, b);
  const QByteArray daten = muster(3000);
  const Message m = sende(a, b, schreibe(a, QStringLiteral("geheim.jpg"), daten), daten.size(), true);
  // View-once files are never kept by the sender.
  EXPECT_FALSE(zeile(a, b.adresse(), m.id())->pfad());
  EXPECT_TRUE(dateienIn(a).isEmpty());
  EXPECT_TRUE(zeile(b, a.adresse(), m.id())->einmal());

  runTask(b.kern().holeAnhang(a.adresse(), m.id()));
  const QString erste = runTask(b.kern().entschluesselterAnhang(a.adresse(), m.id()));
  // Each call makes a copy of its own, so handing one back cannot take away the file another
  // viewer is reading.
  const QString zweite = runTask(b.kern().entschluesselterAnhang(a.adresse(), m.id()));
  EXPECT_NE(erste, zweite);
  EXPECT_EQ(lies(zweite), daten);
  // The encrypted file and the two plaintext copies.
  EXPECT_EQ(dateienIn(b).size(), 3);
  std::vector<QString> geaendert;
  // Subscribed only now, so that of all the changes to this chat just the one made by the
  // consumption is counted.
  async::Subscription abo = b.kern().verlaufGeaendert().listen([&](const QString& c) { geaendert.push_back(c); });

  // Neither copy was handed back before, so the consumption itself has to remove both, together
  // with the encrypted file.
  runTask(b.kern().verbraucheEinmal(a.adresse(), m.id()));
  EXPECT_TRUE(dateienIn(b).isEmpty());
  EXPECT_EQ(zeile(b, a.adresse(), m.id())->zustand(), AnhangZustand::verbraucht);
  EXPECT_EQ(fehlerTextVon(b.kern().holeAnhang(a.adresse(), m.id())),
            QStringLiteral("StateError: Einmal-Ansicht ") + m.id() + QStringLiteral(" ist schon angesehen"));
  QCoreApplication::processEvents();
  EXPECT_EQ(geaendert, std::vector<QString>{a.adresse()});
}

TEST_F(KernAnhangTest, AViewOnceAttachmentShownWhenTheProgramEndedIsConsumedAtTheNextOpening) {
  Person& a = neu();
  Person& b = neu();
  kennen(a, b);
  const QByteArray daten = muster(3000);
  // Shown by both ways a viewer reads one, and one never shown.
  const Message imSpeicher = sende(a, b, schreibe(a, QStringLiteral("a.jpg"), daten), daten.size(), true);
  const Message alsDatei = sende(a, b, schreibe(a, QStringLiteral("b.m4a"), daten), daten.size(), true);
  const Message ungesehen = sende(a, b, schreibe(a, QStringLiteral("c.jpg"), daten), daten.size(), true);
  // Fetching is not showing: all three are downloaded, but only the two read below count as seen.
  for (const Message& m : {imSpeicher, alsDatei, ungesehen}) runTask(b.kern().holeAnhang(a.adresse(), m.id()));
  EXPECT_EQ(runTask(b.kern().anhangInhalt(a.adresse(), imSpeicher.id())), daten);
  EXPECT_EQ(lies(runTask(b.kern().entschluesselterAnhang(a.adresse(), alsDatei.id()))), daten);

  // Kept with the chat data, not in memory.
  EXPECT_EQ(b.repo().einmalGezeigt().size(), 2U);
  // The program ends (a lock came first, so the consumption failed) and starts again.
  runTask(b.kern().lock());
  // A new core object takes over the same installation. What it knows of the shown attachments can
  // only come from the stored data, and initialize() then makes up for the missed consumption.
  b.inst->neuerKern();
  ASSERT_TRUE(runTask(b.kern().initialize()));
  for (const Message& m : {imSpeicher, alsDatei}) {
    SCOPED_TRACE(m.body().toStdString());
    const std::optional<AnhangEintrag> z = zeile(b, a.adresse(), m.id());
    ASSERT_TRUE(z);
    EXPECT_EQ(z->zustand(), AnhangZustand::verbraucht);
    EXPECT_FALSE(z->pfad());
  }
  EXPECT_EQ(zeile(b, a.adresse(), ungesehen.id())->zustand(), AnhangZustand::da);
  // What remains is the encrypted file of the unseen attachment. The plaintext copy of b.m4a,
  // never handed back, is gone as well.
  EXPECT_EQ(dateienIn(b).size(), 1);
  // The list is emptied once it is worked off, so a later opening does not consume anything twice.
  EXPECT_TRUE(b.repo().einmalGezeigt().empty());
}

TEST_F(KernAnhangTest, ACancelledOrFailedUploadLeavesNeitherMessageNorFile) {
  Person& a = neu();
  Person& b = neu();
  kennen(a, b);
  // Two pieces: the cancel from the first progress report stops the upload before the second.
  const std::int64_t zweiStuecke = AnhangVersand::kStueckGroesse + 10;
  const QString gross = schreibe(a, QStringLiteral("gross.bin"), muster(zweiStuecke));
  const QString klein = schreibe(a, QStringLiteral("klein.bin"), muster(100));
  // Lives outside the loop because the first case fills it from its preparation, while the loop
  // ends it after the sending.
  async::Subscription abbruch;
  struct Fall {
    const char* name;
    QString datei;
    std::int64_t groesse;
    // Runs directly before the sending and sets up the failure for this case alone.
    std::function<void()> vorher;
    QString fehler;
  };
  const std::vector<Fall> faelle = {
      {"cancelled", gross, zweiStuecke,
       [&] {
         abbruch = a.kern().anhangFortschritt().listen(
             [&](const AnhangFortschritt&) { EXPECT_TRUE(a.kern().brichAnhangVersandAb()); });
       },
       QStringLiteral("AnhangAbgebrochen")},
      {"storage full", klein, 100,
       [&] {
         // Makes the storing of a piece fail with status 507 once. The closing upload of this test
         // then runs without the disturbance.
         ASSERT_GE(
             r.stoerung(Json{{"ort", "lager.ablegen"}, {"art", "status"}, {"wert", {{"status", 507}}}, {"mal", 1}}), 0);
       },
       QStringLiteral("LagerException: kein Platz mehr (HTTP 507)")},
      {"empty file", klein, 0, [] {}, QStringLiteral("AnhangZuGross: 0 Byte, erlaubt sind 5368709120")},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    f.vorher();
    // In the last case the file holds 100 bytes but the size passed is 0, so the refusal follows
    // the size the caller states.
    EXPECT_EQ(fehlerTextVon(a.kern().sendeAnhang(b.adresse(), f.datei, false, f.groesse)), f.fehler);
    // Must end before the next round, or its listener would cancel that upload as well.
    abbruch.cancel();
    EXPECT_TRUE(dateienIn(a).isEmpty()) << dateienIn(a).join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(a.repo().verlauf(b.adresse(), 10).empty());
    EXPECT_TRUE(a.repo().anhaenge(b.adresse()).empty());
  }
  // The next upload clears the cancel and goes through.
  EXPECT_EQ(sende(a, b, klein, 100).kind(), MessageKind::anhang);
  // The single file is the at-rest copy the sender keeps of its own small attachment.
  EXPECT_EQ(dateienIn(a).size(), 1);
}

// A storage server that takes the connection and never answers the TLS handshake: the core's
// storage client gives up connecting after 20 s, not after its 60 s step limit.
TEST(KernLagerTest, TheStorageClientGivesUpConnectingAfterTwentySeconds) {
  // Port 0 lets the system pick a free port, which is read back for the address below.
  QTcpServer stumm;
  ASSERT_TRUE(stumm.listen(QHostAddress::LocalHost, 0));
  std::vector<QTcpSocket*> angenommen;
  QObject::connect(&stumm, &QTcpServer::newConnection, [&] {
    while (QTcpSocket* s = stumm.nextPendingConnection()) angenommen.push_back(s);
  });
  test::Installation inst(QUrl(QStringLiteral("https://relay.kelto.test")),
                          QUrl(QStringLiteral("https://127.0.0.1:%1").arg(stumm.serverPort())));
  runTask(inst.kern->createIdentity());
  // Taken from the core, so the test measures the limits the core gave its client and not those of
  // a client built here.
  const std::shared_ptr<LagerClient> lager = inst.kern->_lager();
  struct Ausgang {
    bool fertig = false;
    QString fehler;
  };
  // Shared between test and task: if an assertion leaves the test early, the running task still
  // has a valid object to write to.
  auto ausgang = std::make_shared<Ausgang>();
  // Client and result are passed by value as parameters, because a coroutine keeps copies of its
  // parameters but not of the lambda's captures.
  const auto hole = [](std::shared_ptr<LagerClient> l, std::shared_ptr<Ausgang> a) -> QCoro::Task<> {
    try {
      co_await l->hole(QString(52, QLatin1Char('a')), 64);
    } catch (const KeltoException& e) {
      a->fehler = e.text();
    }
    // Set after the try block, so the wait below also ends if the download returned without an
    // error.
    a->fertig = true;
  };
  // Started beside the test instead of awaited, since the test itself has to move the clock while
  // the download hangs.
  async::spawn(hole(lager, ausgang), QStringLiteral("Holen"));
  // The clock may move only once the connection has arrived, so that the attempt and its time
  // limit are really running.
  ASSERT_TRUE(test::waitUntil([&] { return !angenommen.empty(); }));
  // One second short of the limit nothing may have ended; the further second brings the total to
  // 20 s. The clock is moved by hand, so the test does not spend that time waiting.
  inst.uhr.advance(std::chrono::seconds(19));
  QCoreApplication::processEvents();
  EXPECT_FALSE(ausgang->fertig);
  inst.uhr.advance(std::chrono::seconds(1));
  ASSERT_TRUE(test::waitUntil([&] { return ausgang->fertig; }));
  EXPECT_EQ(ausgang->fehler, QStringLiteral("LagerException: keine Verbindung innerhalb von 20000 ms"));
}

}  // namespace
}  // namespace kelto
