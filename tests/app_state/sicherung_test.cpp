/*
 * Exercises the backup from export to import. An export builds a copy in a short-lived folder and
 * hands it to the file channel, or puts it in the downloads folder when no handler serves that
 * channel. An import asks the channel for a file, passes its content to the core and reports how
 * many messages were added. The tests play the native side by setting or removing the handler, and
 * check that copies are deleted and tickets given back on success and on failure alike.
 */
#include "app_state/app_test_hilfe.h"
#include "app_state/dienste.h"
#include "base/crypto.h"
#include "core/crypto/kelto_address.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QVariantMap>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using test::AppUmgebung;
using test::kFremdeRechte;
using test::runTask;

// Starts each test with a password, one contact and two sent messages, which is why a full import
// is expected to add 2.
class Sicherung : public ::testing::Test {
 protected:
  void SetUp() override {
    u.kern->kontakte.emplace_back(bob, Zeit(), ContactState::active);
    u.mitPasswort();
    downloads = u.ordner.path() + QStringLiteral("/Downloads");
    // Points the fallback for saving at a folder inside the test's own directory, so that no
    // backup lands in the real downloads folder.
    u.app->ablageOrte = {[this] { return std::optional<QString>(downloads); }};
    runTask(u.app->senden(bob, QStringLiteral("eins")));
    runTask(u.app->senden(bob, QStringLiteral("zwei")));
  }
  // Serves the file channel: picking answers `gewaehlt`, saving as told, releases are noted.
  void dateiKanal(std::function<QVariant(const QVariantMap&)> speichern) {
    // The handler reads `gewaehlt` at the time of the call, so a test can change the picked file
    // without setting the handler again. Calling dateiKanal once more puts another way of saving
    // in place.
    u.kanaele.setHandler(QString::fromLatin1(Dateien::kKanal),
                         [this, speichern](QString methode, QVariant argument) -> QCoro::Task<QVariant> {
                           const QVariantMap m = argument.toMap();
                           if (methode == QStringLiteral("speichern")) co_return speichern(m);
                           if (methode == QStringLiteral("gibFrei")) {
                             freigegeben << m.value(QStringLiteral("zettel")).toString();
                             co_return QVariant();
                           }
                           // Whatever is neither saving nor releasing is answered as picking, and
                           // an empty answer stands for a cancelled dialog.
                           if (!gewaehlt) co_return QVariant();
                           co_return QVariantMap{{QStringLiteral("pfad"), *gewaehlt},
                                                 {QStringLiteral("name"), QStringLiteral("s.kelto")},
                                                 {QStringLiteral("groesse"), qint64(QFile(*gewaehlt).size())},
                                                 {QStringLiteral("zettel"), QStringLiteral("zettel-1")}};
                         });
  }
  // A backup to pick, and then a fresh installation of the same identity: the history is gone.
  void sichereUndVergiss() {
    // Without a handler the export goes to the downloads folder and returns a full path, which can
    // be picked later. A native save returns just the file name.
    u.kanaele.removeHandler(QString::fromLatin1(Dateien::kKanal));
    gewaehlt = runTask(u.app->sichere(false));
    // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    ASSERT_TRUE(gewaehlt);
    dateiKanal([](const QVariantMap&) { return QVariant(false); });
    // Clears the history in the core; what the app has already loaded stays.
    u.kern->verlauf[bob].clear();
  }
  // Also empty when the folder does not exist, so it can be asked before any export.
  QStringList kurzDateien() const { return QDir(u.app->kurzOrdner).entryList(QDir::Files); }

  AppUmgebung u;
  // Derived from a fixed text, so the address is well formed and the same in each run.
  const QString bob = KeltoAddress::encode(crypto::sha256(QByteArray("bob")));
  QString downloads;
  std::optional<QString> gewaehlt;
  QStringList freigegeben;
};

TEST_F(Sicherung, ExportedUnderTheDaysNameFromAPrivateCopyThatIsGoneAfterwards) {
  EXPECT_EQ(AppState::sicherungsName(QDate(2025, 3, 7)), QStringLiteral("kelto-sicherung-2025-03-07.kelto"));
  // The clock takes microseconds, hence the factor 1000. At 23:59 local time it is already the
  // next day in UTC for zones west of Greenwich, so a name built from the UTC date would differ
  // there.
  u.uhr.set(QDateTime(QDate(2025, 3, 7), QTime(23, 59)).toMSecsSinceEpoch() * 1000);

  // A native save sees the copy while nobody else could read it.
  QFile::Permissions rechte;
  QFile::Permissions ordnerRechte;
  dateiKanal([&](const QVariantMap& m) {
    // Permissions have to be read inside the handler, as the copy no longer exists once sichere
    // returns.
    rechte = QFile(m.value(QStringLiteral("pfad")).toString()).permissions();
    ordnerRechte = QFile(u.app->kurzOrdner).permissions();
    // The dialog counts as open while the native side is at work, and the count must be back at 0
    // afterwards.
    EXPECT_EQ(u.app->offeneDialoge, 1);
    return QVariant(true);
  });
  EXPECT_EQ(runTask(u.app->sichere(true)), QStringLiteral("kelto-sicherung-2025-03-07.kelto"));
  EXPECT_TRUE(u.kern->aufrufe.contains(QStringLiteral("erstelleSicherung mit")));
  // The mask keeps the bits that give others access; none of them may be set on the file or on its
  // folder.
  EXPECT_EQ(rechte & kFremdeRechte, QFile::Permissions());
  EXPECT_EQ(ordnerRechte & kFremdeRechte, QFile::Permissions());
  EXPECT_EQ(u.app->offeneDialoge, 0);
  EXPECT_TRUE(kurzDateien().isEmpty());

  // The native side fails: nothing saved, no copy left.
  dateiKanal([](const QVariantMap&) -> QVariant { throw ChannelException(QStringLiteral("E"), QStringLiteral("x")); });
  EXPECT_EQ(runTask(u.app->sichere(false)), std::nullopt);
  EXPECT_TRUE(kurzDateien().isEmpty());

  // No native save: a copy in the downloads folder, under its full path; twice keeps both.
  u.kanaele.removeHandler(QString::fromLatin1(Dateien::kKanal));
  const std::optional<QString> erst = runTask(u.app->sichere(false));
  EXPECT_EQ(erst, downloads + QStringLiteral("/kelto-sicherung-2025-03-07.kelto"));
  EXPECT_EQ(runTask(u.app->sichere(false)), downloads + QStringLiteral("/kelto-sicherung-2025-03-07 (2).kelto"));
  EXPECT_TRUE(kurzDateien().isEmpty());

  // Building fails while locked, before anything is written.
  runTask(u.app->sperreWieder());
  EXPECT_ANY_THROW(runTask(u.app->sichere(false)));
  EXPECT_TRUE(kurzDateien().isEmpty());
}

TEST_F(Sicherung, PlayingInAddsWhatIsMissingOnceAndReloadsTheOpenChat) {
  ASSERT_NO_FATAL_FAILURE(sichereUndVergiss());
  // Loads the emptied history, so the app holds an open chat with nothing in it that the import
  // has to refresh.
  runTask(u.app->unterhaltungOeffnen(bob));
  EXPECT_TRUE(u.app->verlaufVon(bob).empty());

  EXPECT_EQ(runTask(u.app->spieleSicherungEin()), std::optional<std::int64_t>(2));
  EXPECT_EQ(u.app->verlaufVon(bob).size(), 2U);
  // The same file again adds 0, because both messages are already there. Its ticket is released
  // all the same.
  EXPECT_EQ(runTask(u.app->spieleSicherungEin()), std::optional<std::int64_t>(0));
  EXPECT_EQ(freigegeben, (QStringList{QStringLiteral("zettel-1"), QStringLiteral("zettel-1")}));

  // Cancelled: nothing, and nothing to release.
  const std::optional<QString> datei = std::exchange(gewaehlt, std::nullopt);
  EXPECT_EQ(runTask(u.app->spieleSicherungEin()), std::nullopt);
  EXPECT_EQ(freigegeben.size(), 2);

  // Another identity's file, or one too large to be a backup: the key, and the ticket back.
  const QString fremd = u.ordner.path() + QStringLiteral("/fremd.kelto");
  QFile f(fremd);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("SICHERUNG|jemand|0");
  f.close();
  const QString riesig = u.ordner.path() + QStringLiteral("/riesig.kelto");
  QFile r(riesig);
  ASSERT_TRUE(r.open(QIODevice::WriteOnly));
  // Grows the file to one byte above the limit without writing any content.
  ASSERT_TRUE(r.resize(AppState::kSicherungHoechstens + 1));
  r.close();
  for (const QString& pfad : {fremd, riesig}) {
    SCOPED_TRACE(pfad.toStdString());
    gewaehlt = pfad;
    // Clears the error of the round before; otherwise the second file would pass on the message
    // left by the first.
    u.app->vergissFehler();
    const int vorher = freigegeben.size();
    EXPECT_EQ(runTask(u.app->spieleSicherungEin()), std::nullopt);
    EXPECT_EQ(u.app->fehler, QStringLiteral("sicherungPasstNicht"));
    EXPECT_EQ(freigegeben.size(), vorher + 1);
  }
  EXPECT_EQ(u.app->verlaufVon(bob).size(), 2U);
}

TEST_F(Sicherung, AnImportShowsTheNewestMessageOfChatsNotOpenedSinceTheStart) {
  ASSERT_NO_FATAL_FAILURE(sichereUndVergiss());
  // ... whose chat was never opened: no preview in the list either.
  u.app->nachrichten.erase(bob);
  // Counted from here on, so that only notices from the import are seen.
  int meldungen = 0;
  QObject::connect(u.app.get(), &AppState::geaendert, u.app.get(), [&] { ++meldungen; });

  EXPECT_EQ(runTask(u.app->spieleSicherungEin()), std::optional<std::int64_t>(2));
  ASSERT_TRUE(u.app->nachrichten.contains(bob));
  ASSERT_FALSE(u.app->nachrichten.at(bob).empty());
  // The newest message is at the back: `zwei` was sent after `eins`.
  EXPECT_EQ(u.app->nachrichten.at(bob).back().body(), QStringLiteral("zwei"));
  EXPECT_GT(meldungen, 0);
}

TEST_F(Sicherung, AnImportWhoseDialogOutlastedTheLockWaitsForTheUnlock) {
  // Exports as sichereUndVergiss does, but then sets a handler of its own that locks the app in
  // the middle of picking.
  u.kanaele.removeHandler(QString::fromLatin1(Dateien::kKanal));
  gewaehlt = runTask(u.app->sichere(false));
  u.kern->verlauf[bob].clear();
  u.kanaele.setHandler(QString::fromLatin1(Dateien::kKanal),
                       [this](QString methode, QVariant) -> QCoro::Task<QVariant> {
                         if (methode != QStringLiteral("waehlen")) co_return QVariant();
                         // The lock came while the dialog was open.
                         co_await u.app->sperreWieder();
                         co_return QVariantMap{{QStringLiteral("pfad"), *gewaehlt},
                                               {QStringLiteral("name"), QStringLiteral("s.kelto")},
                                               {QStringLiteral("groesse"), qint64(1)},
                                               {QStringLiteral("zettel"), QString()}};
                       });
  // Started without waiting for it, so that the state in between can be looked at: locked, the
  // task unfinished and the history still empty.
  QCoro::Task<std::optional<std::int64_t>> einspielen = u.app->spieleSicherungEin();
  AppUmgebung::laufen();
  EXPECT_TRUE(u.app->gesperrt);
  EXPECT_FALSE(einspielen.isReady());
  EXPECT_TRUE(u.kern->verlauf[bob].empty());
  ASSERT_TRUE(runTask(u.app->entsperreMitPasswort(test::kPasswort)));
  // The same task goes on after the unlock with the file picked earlier and adds both messages,
  // without asking for a file again.
  EXPECT_EQ(runTask(std::move(einspielen)), std::optional<std::int64_t>(2));
}

}  // namespace
}  // namespace kelto
