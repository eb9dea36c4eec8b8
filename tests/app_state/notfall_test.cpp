/*
 * Checks what may wipe the device and what must not: the panic password, the remote wipe with its
 * due time and warning, and the code word for it. Changes to these secrets follow one pattern:
 * bestaetigeMitPasswort lays down a proof, and the change that succeeds uses it up. A due time
 * reaches the app from the core at the unlock or by the signal fernloeschungAusgeloest. Whether a
 * wipe ran shows as `wipeEverything` among the core's calls.
 */
#include "app_state/app_test_hilfe.h"
#include "app_state/meldungs_server.h"
#include "support/fehler_text.h"

#include <gtest/gtest.h>

namespace kelto {
namespace {

using test::AppUmgebung;
using test::runTask;

// Lists every slot in the order of the vault, the panic slot included, which sichtbareFaktoren
// leaves out.
std::vector<QString> fachIds(const AppState& app) {
  std::vector<QString> ids;
  for (const KeySlot& f : app.faecher) ids.push_back(f.id);
  return ids;
}

TEST(AppPanik, ANewPanicPasswordReplacesTheOldSlot) {
  AppUmgebung u;
  u.mitPasswort();
  ASSERT_TRUE(runTask(u.app->bestaetigeMitPasswort(test::kPasswort)));
  runTask(u.app->setzePanikPasswort(test::kPanik));
  // panikFach is the slot id the preferences remember. Reading it without a check relies on the
  // call above having stored it.
  const QString alt = *u.app->einstellungen.panikFach();
  // A second proof is needed because the first panic password used up the one before.
  ASSERT_TRUE(runTask(u.app->bestaetigeMitPasswort(test::kPasswort)));
  runTask(u.app->setzePanikPasswort(QStringLiteral("blau-blau-blau")));
  const QString neu = *u.app->einstellungen.panikFach();
  EXPECT_NE(neu, alt);
  const std::vector<QString> ids = fachIds(*u.app);
  // The real password and the new panic slot. A third id would mean that the old panic text still
  // wipes.
  EXPECT_EQ(ids.size(), 2U);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), alt), 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), neu), 1);
  EXPECT_TRUE(u.app->hatPanikPasswort());
}

// Unremembered, the new slot would be listed as a real passphrase whose typing wipes the device.
TEST(AppPanik, AFailedStoreOfThePreferenceRemovesTheNewSlotAgain) {
  AppUmgebung u;
  u.mitPasswort();
  const std::vector<QString> vorher = fachIds(*u.app);
  ASSERT_TRUE(runTask(u.app->bestaetigeMitPasswort(test::kPasswort)));
  u.kern->einstellungenScheitern = true;
  EXPECT_EQ(test::fehlerTextVon(u.app->setzePanikPasswort(test::kPanik)),
            QStringLiteral("StateError: Einstellungen nicht gespeichert"));
  // Compares ids and order, so the failed attempt must leave the list exactly as it was.
  EXPECT_EQ(fachIds(*u.app), vorher);
  EXPECT_EQ(u.app->sichtbareFaktoren().size(), 1U);
  EXPECT_FALSE(u.app->hatPanikPasswort());

  // The vault file agrees: after a lock the panic text opens nothing and wipes nothing.
  u.kern->einstellungenScheitern = false;
  runTask(u.app->sperreWieder());
  // Had the slot stayed in the vault, this would wipe and return false. The exception shows that
  // the text fits no slot.
  EXPECT_THROW(runTask(u.app->entsperreMitPasswort(test::kPanik)), UnlockFailedException);
  EXPECT_TRUE(u.app->hatIdentitaet);
  EXPECT_FALSE(u.kern->aufrufe.contains(QStringLiteral("wipeEverything")));
}

// Builds a remote wipe that is switched on, with three trusted contacts and a threshold of three.
// The requests stay empty because the due time is handed over ready-made.
Fernloeschung faelligUm(Zeit faellig) {
  Fernloeschung::Werte werte;
  werte.an = true;
  werte.schwelle = 3;
  werte.vertraute = {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
  werte.anfragen = Zuordnung();
  werte.faellig = faellig;
  return Fernloeschung(werte);
}

TEST(AppFernloeschung, AnOverdueWipeRunsSixtySecondsAfterTheUnlockWithoutConnecting) {
  for (const bool abbrechen : {false, true}) {
    SCOPED_TRACE(abbrechen ? "abgebrochen" : "laeuft");
    AppUmgebung u;
    u.mitPasswort();
    runTask(u.app->sperreWieder());
    // Five seconds overdue, and set while the app is locked, so that the unlock is what finds it.
    u.kern->fern = faelligUm(zeitAusMikros(u.uhr.nowMicros()) - std::chrono::seconds(5));
    const qsizetype verbindungen = u.kern->aufrufe.count(QStringLiteral("connect"));
    ASSERT_TRUE(runTask(u.app->entsperreMitPasswort(test::kPasswort)));
    AppUmgebung::laufen();
    EXPECT_TRUE(u.app->loeschungOffen);
    // The minute counts from the unlock and not from the missed due time: 60'000'000 microseconds
    // are 60 seconds.
    EXPECT_EQ(u.app->loeschungUm, u.uhr.nowMicros() + 60'000'000);
    EXPECT_EQ(u.kern->aufrufe.count(QStringLiteral("connect")), verbindungen);
    u.uhr.advance(std::chrono::seconds(59));
    AppUmgebung::laufen();
    EXPECT_FALSE(u.kern->aufrufe.contains(QStringLiteral("wipeEverything")));
    if (abbrechen) {
      runTask(u.app->brichFernloeschungAb());
      AppUmgebung::laufen();
      // Calling the wipe off makes up for the connection that the unlock had held back.
      EXPECT_EQ(u.kern->aufrufe.count(QStringLiteral("connect")), verbindungen + 1);
      // Only the requests and the due time go.
      EXPECT_TRUE(u.app->fernloeschung.an());
      EXPECT_EQ(u.app->fernloeschung.schwelle(), 3);
      EXPECT_EQ(u.app->fernloeschung.vertraute().size(), 3);
      EXPECT_FALSE(u.app->fernloeschung.faellig());
      EXPECT_FALSE(u.app->loeschungUm);
    }
    u.uhr.advance(std::chrono::seconds(1));
    // One condition serves both rows: with `abbrechen` false it waits for the wipe, with true it
    // holds as long as none is on record.
    EXPECT_TRUE(
        test::waitUntil([&] { return u.kern->aufrufe.contains(QStringLiteral("wipeEverything")) != abbrechen; }));
    EXPECT_EQ(u.app->hatIdentitaet, abbrechen);
  }
}

TEST(AppFernloeschung, ADueTimeAheadIsPlannedWhenTheCoreReportsIt) {
  AppUmgebung u;
  u.mitPasswort();
  const Zeit faellig = zeitAusMikros(u.uhr.nowMicros()) + std::chrono::minutes(10);
  Q_EMIT u.kern->fernloeschungAusgeloest(faelligUm(faellig));
  AppUmgebung::laufen();
  // A due time still ahead is kept as it is, without the extra minute, and loeschungOffen stays
  // false since nothing is overdue.
  EXPECT_EQ(u.app->loeschungUm, mikrosVon(faellig));
  EXPECT_FALSE(u.app->loeschungOffen);
  u.uhr.advance(std::chrono::minutes(10));
  EXPECT_TRUE(test::waitUntil([&] { return u.kern->aufrufe.contains(QStringLiteral("wipeEverything")); }));
}

TEST(AppFernloeschung, SignedOutByAnotherDeviceThePlannedWipeAndItsWarningGo) {
  // Locals go in reverse order: first the app, which holds a pointer to `meldungen`, then
  // `meldungen` and the server, and the bus last.
  test::EigenerBus bus;
  ASSERT_TRUE(bus.laeuft()) << "dbus-daemon started no bus";
  test::MeldungsServer server;
  ASSERT_TRUE(server.registriere(bus.verbinde(QStringLiteral("server"))));
  Benachrichtigungen meldungen(bus.verbinde(QStringLiteral("programm")));
  runTask(meldungen.starte());
  AppUmgebung u(&meldungen);
  u.mitPasswort();
  Q_EMIT u.kern->fernloeschungAusgeloest(faelligUm(zeitAusMikros(u.uhr.nowMicros()) + std::chrono::minutes(10)));
  ASSERT_TRUE(test::waitUntil([&] { return server.offen.size() == 1; }));
  const uint warnung = server.offen.front();

  // The core's own state and the signal both say signed out, so they agree whichever of them the
  // app reads.
  u.kern->stand = ListenStand::abgemeldet;
  Q_EMIT u.kern->geraeteGeaendert(ListenStand::abgemeldet);
  ASSERT_TRUE(test::waitUntil([&] { return u.app->abgemeldet; }));
  // Exactly one close is expected, and it must name the warning's id.
  EXPECT_TRUE(test::waitUntil([&] { return server.geschlossen == std::vector<uint>{warnung}; }));
  EXPECT_TRUE(server.offen.empty());
  EXPECT_FALSE(u.app->loeschungUm);
  // Goes past the old due time, where a timer left over would start the wipe.
  u.uhr.advance(std::chrono::minutes(10));
  AppUmgebung::laufen();
  EXPECT_FALSE(u.kern->aufrufe.contains(QStringLiteral("wipeEverything")));
  // Calls to the service run one after another: once this one is answered, none is left
  // to reach the bus after the test.
  runTask(meldungen.raeumeAuf());
}

TEST(AppFernloeschung, TheCodeWordNeedsItsLengthAndAFreshProof) {
  AppUmgebung u;
  u.mitPasswort();
  ASSERT_TRUE(runTask(u.app->bestaetigeMitPasswort(test::kPasswort)));
  // Six characters of which one is a surrounding blank are five after normalising.
  EXPECT_EQ(test::fehlerTextVon(u.app->setzeFernCodewort(QStringLiteral(" abcde"))),
            QStringLiteral("ArgumentError: codewort: Codewort zu kurz oder zu lang"));
  EXPECT_TRUE(u.app->nachweis.has_value()) << "a refused text keeps the proof";
  runTask(u.app->setzeFernCodewort(QString(200, QChar(u'w'))));
  EXPECT_TRUE(u.app->hatFernCodewort);
  EXPECT_EQ(u.kern->codewort, QString(200, QChar(u'w')));
  // The proof was used up.
  EXPECT_THROW(runTask(u.app->setzeFernCodewort(std::nullopt)), NachweisNoetigException);
  EXPECT_TRUE(u.app->hatFernCodewort);
  ASSERT_TRUE(runTask(u.app->bestaetigeMitPasswort(test::kPasswort)));
  // Taking the code word away needs a fresh proof just like setting it.
  runTask(u.app->setzeFernCodewort(std::nullopt));
  EXPECT_FALSE(u.app->hatFernCodewort);
  EXPECT_FALSE(u.kern->codewort);
}

}  // namespace
}  // namespace kelto
