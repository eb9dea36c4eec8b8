/*
 * Drives AppState through start, lock, unlock, wipe, changes of factors, restore and disposal,
 * with a core and a clock the test controls. Each test builds its own AppUmgebung, acts on `u.app`
 * and then checks the app's public state, often together with the calls the core noted in
 * `aufrufe`. runTask drives a coroutine to its end; AppUmgebung::laufen lets queued work run, so
 * it belongs before checks on anything that arrives by signal. Timers of the app hang on `u.uhr`
 * and fire when a test advances it, so no test sleeps for minutes.
 */
#include "app_state/app_test_hilfe.h"
#include "core/crypto/bip39.h"
#include "core/errors/fehler.h"

#include <gtest/gtest.h>

namespace kelto {
namespace {

using test::AppUmgebung;
using test::runTask;

// Holds the four flags as one value, so that a table row can state them side by side. The
// defaulted operator== compares member by member, and one wrong flag fails the row.
struct Flaggen {
  bool bereit;
  bool identitaet;
  bool gesperrt;
  bool speicherFehlt;
  bool operator==(const Flaggen&) const = default;
};

// The braces fill the fields by position and all four are bool: a field moved in Flaggen still
// compiles, but mixes up this function and the rows of the table below.
Flaggen flaggen(const AppState& a) { return {a.bereit, a.hatIdentitaet, a.gesperrt, a.schluesselspeicherFehlt}; }

// `vorher` brings a fresh environment into a state, boot() has to read that state, and flags and
// subscriptions are compared afterwards. Of the four rows only the one with an open identity ends
// with subscriptions.
TEST(AppStart, InitializeOutcomesBecomeTheFlagsTheScreensRead) {
  struct Fall {
    const char* name;
    std::function<void(AppUmgebung&)> vorher;
    Flaggen erwartet;
    bool abos;
  };
  const std::vector<Fall> faelle = {
      {"keine Identitaet", [](AppUmgebung&) {}, {true, false, false, false}, false},
      {"offen ohne Faktor",
       [](AppUmgebung& u) {
         // The identity is made on the core directly, past the app, and then closed again. So
         // boot() meets an identity that exists but is not open, and has to open it itself since
         // no factor guards it.
         runTask(u.kern->createIdentity());
         u.kern->offen = false;
       },
       {true, true, false, false},
       true},
      {"gesperrt",
       [](AppUmgebung& u) {
         u.mitPasswort();
         runTask(u.app->sperreWieder());
       },
       {true, true, true, false},
       false},
      {"Schluesselspeicher stumm",
       [](AppUmgebung& u) { u.speicher.kaputt = true; },
       {false, false, false, true},
       false},
  };
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(fall.name);
    AppUmgebung u;
    fall.vorher(u);
    runTask(u.app->boot());
    // Work that boot() left queued gets its turn before the flags are read.
    AppUmgebung::laufen();
    EXPECT_EQ(flaggen(*u.app), fall.erwartet);
    EXPECT_EQ(u.app->hatAbos(), fall.abos);
    EXPECT_FALSE(u.app->bootLaeuft());
    EXPECT_EQ(u.app->bootFehler, nullptr);
  }
}

TEST(AppStart, WithoutAVaultReceivesEveryQuarterHourAndLocksWithoutDelay) {
  AppUmgebung u;
  runTask(u.app->boot());
  EXPECT_EQ(u.app->empfangsTakt, EmpfangsTakt::viertelstunde);
  // The delay counts in seconds: 0 locks without delay, while -1 stands for never, as
  // LockDelayIsStoredInTheVault shows. Hence nieSperren must be false next to the 0.
  EXPECT_EQ(u.app->sperrfristAlsZahl(), 0);
  EXPECT_FALSE(u.app->nieSperren);
}

TEST(AppStart, TwoBootsShareOneInitialize) {
  AppUmgebung u;
  // The gate holds `initialize` open. Without it the first boot could be over before the second
  // begins, and there would be nothing to share.
  u.kern->initTor = async::Completer<>();
  int zuEnde = 0;
  // A lambda coroutine reaches its captures through the lambda object, so `warte` has to be a
  // named variable that outlives both tasks.
  auto warte = [&]() -> QCoro::Task<> {
    co_await u.app->boot();
    ++zuEnde;
  };
  // A QCoro::Task runs as soon as it is called, up to its first real wait. After these two calls
  // both boots are under way and held by the same gate.
  QCoro::Task<> erster = warte();
  QCoro::Task<> zweiter = warte();
  EXPECT_TRUE(u.app->bootLaeuft());
  u.kern->initTor->complete();
  runTask(std::move(erster));
  runTask(std::move(zweiter));
  // Both callers come back although the core saw a single `initialize`: the second boot joins the
  // first instead of being turned away.
  EXPECT_EQ(zuEnde, 2);
  EXPECT_EQ(u.kern->aufrufe.count(QStringLiteral("initialize")), 1);
  // A later boot is a new one.
  runTask(u.app->boot());
  EXPECT_EQ(u.kern->aufrufe.count(QStringLiteral("initialize")), 2);
}

TEST(AppStart, AnUnexpectedFailureIsKeptForTheRetryScreen) {
  AppUmgebung u;
  u.kern->initScheitertMit = QStringLiteral("Platte voll");
  int meldungen = 0;
  // Connected before the boot, so the count covers the whole attempt.
  QObject::connect(u.app.get(), &AppState::geaendert, [&] { ++meldungen; });
  EXPECT_EQ(test::fehlerTextVon(u.app->boot()), QStringLiteral("StateError: Platte voll"));
  EXPECT_EQ(AppState::fehlerText(u.app->bootFehler), QStringLiteral("StateError: Platte voll"));
  EXPECT_FALSE(u.app->bootLaeuft());
  // The failed boot throws to its caller, keeps the exception in bootFehler and tells the
  // listeners exactly once.
  EXPECT_EQ(meldungen, 1);
  // The retry succeeds and clears it.
  u.kern->initScheitertMit.reset();
  runTask(u.app->boot());
  EXPECT_EQ(u.app->bootFehler, nullptr);
  EXPECT_TRUE(u.app->bereit);
}

TEST(AppSperre, LockEmptiesTheCachesAndLeavesNoSubscriptionOrTimer) {
  AppUmgebung u;
  u.mitPasswort();
  // 56 characters is the length of an address; the restore test checks the own address for the
  // same size.
  const QString peer = QString(56, QLatin1Char('b'));
  u.kern->kontakte.emplace_back(peer, zeitAusMillis(1000), ContactState::active);
  u.kern->verlauf[peer].emplace_back(QStringLiteral("m1"), peer, peer, QStringLiteral("hallo"), MessageKind::text,
                                     false, zeitAusMillis(2000), MessageStatus::delivered);
  // One minute ahead of the test clock, so that loading the history has to plan a timer. Without a
  // pending timer the later check for zero timers would prove nothing.
  u.kern->verfall = zeitAusMillis(u.uhr.nowMillis() + 60'000);
  u.kern->ungelesen[peer] = 1;
  // The entries above went into the core past the app. Locking and unlocking makes the app load
  // them, so that the caches are filled before the lock under test.
  runTask(u.app->sperreWieder());
  runTask(u.app->entsperreMitPasswort(test::kPasswort));
  AppUmgebung::laufen();
  ASSERT_FALSE(u.app->nachrichten.empty());
  ASSERT_GT(u.uhr.pendingTimers(), 0U);  // the expiry timer
  // Remembered to see that the lock moves on to another generation of subscriptions.
  const std::uint64_t generation = u.app->aboGeneration();

  // An event the core emitted just before the lock arrives after it and must be dropped.
  Q_EMIT u.kern->tippen(TippMeldung(peer, true));
  runTask(u.app->sperreWieder());
  // Gives the typing event its chance to arrive after the lock. Without this turn tipptBis could
  // be empty merely because nothing had been delivered yet.
  AppUmgebung::laufen();

  EXPECT_TRUE(u.app->gesperrt);
  EXPECT_TRUE(u.app->hatIdentitaet);
  EXPECT_FALSE(u.app->hatAbos());
  EXPECT_NE(u.app->aboGeneration(), generation);
  EXPECT_EQ(u.uhr.pendingTimers(), 0U);
  EXPECT_TRUE(u.app->nachrichten.empty());
  EXPECT_TRUE(u.app->kontakte.empty());
  EXPECT_TRUE(u.app->ungelesen.empty());
  EXPECT_TRUE(u.app->tipptBis.empty());
  EXPECT_TRUE(u.app->eigeneAdresse.isEmpty());
  EXPECT_FALSE(u.vault->istEntsperrt());
  // `lock` has to be the last call on record: the app may not ask the core for anything once it is
  // locked.
  EXPECT_EQ(u.kern->aufrufe.last(), QStringLiteral("lock"));
}

// An identity without a factor could not be unlocked by anything the user types, so sperreWieder
// leaves the app open and does not reach the core.
TEST(AppSperre, WithoutAFactorNothingLocks) {
  AppUmgebung u;
  runTask(u.app->boot());
  runTask(u.app->identitaetAnlegen());
  runTask(u.app->sperreWieder());
  EXPECT_FALSE(u.app->gesperrt);
  EXPECT_FALSE(u.kern->aufrufe.contains(QStringLiteral("lock")));
}

// A wrong password throws; it does not return false, which is the answer after a panic password
// has wiped the device. The address is remembered before the lock because the lock empties it, and
// the unlock has to bring back the same one.
TEST(AppSperre, UnlockWithAWrongPasswordFailsAndTheRightOneOpens) {
  AppUmgebung u;
  u.mitPasswort();
  const QString adresse = u.app->eigeneAdresse;
  runTask(u.app->sperreWieder());
  EXPECT_EQ(test::fehlerTextVon(u.app->entsperreMitPasswort(QStringLiteral("falsch-falsch-falsch"))),
            QStringLiteral("UnlockFailedException: das Fach liess sich nicht oeffnen"));
  EXPECT_TRUE(u.app->gesperrt);
  EXPECT_FALSE(u.app->entsperrtGerade);
  EXPECT_TRUE(runTask(u.app->entsperreMitPasswort(test::kPasswort)));
  EXPECT_FALSE(u.app->gesperrt);
  EXPECT_EQ(u.app->eigeneAdresse, adresse);
  EXPECT_TRUE(u.app->hatAbos());
  EXPECT_FALSE(u.app->hintergrundSeit.has_value());
}

TEST(AppSperre, TheChatOpenAtTheLockIsOpenedAgainAfterTheUnlock) {
  AppUmgebung u;
  u.mitPasswort();
  const QString peer(56, QLatin1Char('d'));
  u.kern->kontakte.emplace_back(peer, Zeit(), ContactState::active);
  runTask(u.app->unterhaltungOeffnen(peer));
  // Names the chat on screen. It has to outlast the lock, since the unlock must know which
  // conversation to load and mark as read again.
  u.app->offenerChat = peer;
  runTask(u.app->sperreWieder());
  // Arrived while locked.
  u.kern->ungelesen[peer] = 2;
  // The core notes the first eight characters of the address. Opening the chat before the lock may
  // already have left such an entry, so only the increase by one belongs to the unlock.
  const qsizetype gelesen = u.kern->aufrufe.count(QStringLiteral("markRead dddddddd"));
  ASSERT_TRUE(runTask(u.app->entsperreMitPasswort(test::kPasswort)));
  AppUmgebung::laufen();
  EXPECT_TRUE(u.app->nachrichten.contains(peer));
  EXPECT_FALSE(u.app->ungelesen.contains(peer));
  EXPECT_EQ(u.kern->aufrufe.count(QStringLiteral("markRead dddddddd")), gelesen + 1);
  EXPECT_FALSE(u.kern->ungelesen.contains(peer));
}

// wartBisOffen answers true at once while the app is open. When locked it waits, and answers true
// after an unlock but false after a wipe or after 600 seconds.
TEST(AppSperre, WaitingForTheUnlockEndsWithTheUnlockTheWipeOrAfterTenMinutes) {
  enum class Ende { entsperrt, geloescht, zeit };
  for (Ende ende : {Ende::entsperrt, Ende::geloescht, Ende::zeit}) {
    SCOPED_TRACE(static_cast<int>(ende));
    AppUmgebung u;
    u.mitPasswort();
    EXPECT_TRUE(runTask(u.app->wartBisOffen()));  // open: at once
    runTask(u.app->sperreWieder());
    // The optional keeps "no answer yet" apart from the answer false.
    std::optional<bool> antwort;
    auto warte = [&]() -> QCoro::Task<> { antwort = co_await u.app->wartBisOffen(); };
    QCoro::Task<> wartend = warte();
    AppUmgebung::laufen();
    EXPECT_FALSE(antwort.has_value());
    switch (ende) {
      case Ende::entsperrt:
        runTask(u.app->entsperreMitPasswort(test::kPasswort));
        break;
      case Ende::geloescht:
        runTask(u.app->allesLoeschen());
        break;
      case Ende::zeit:
        // 599 seconds must not end the wait, and the one second after them makes 600, the full ten
        // minutes.
        u.uhr.advance(std::chrono::seconds(599));
        AppUmgebung::laufen();
        EXPECT_FALSE(antwort.has_value());
        u.uhr.advance(std::chrono::seconds(1));
        break;
    }
    runTask(std::move(wartend));
    // An empty optional equals neither true nor false, so a missing answer fails here as well.
    EXPECT_EQ(antwort, ende == Ende::entsperrt);
  }
}

TEST(AppNotfall, ThePanicPasswordAtTheLockScreenWipesAndTheWalletRecordGoesInTheBackground) {
  AppUmgebung u;
  u.mitPasswort();
  ASSERT_TRUE(runTask(u.app->bestaetigeMitPasswort(test::kPasswort)));
  runTask(u.app->setzePanikPasswort(test::kPanik));
  ASSERT_TRUE(u.app->hatPanikPasswort());
  // The vault now holds two slots, but the list for the user shows one: the panic password stays
  // out of it.
  EXPECT_EQ(u.app->sichtbareFaktoren().size(), 1U);
  EXPECT_TRUE(u.app->sperreBietetPasswort());
  runTask(u.app->sperreWieder());
  u.walletFach->eintrag = QByteArray("{\"v\":1}");

  // A secret service that takes its time with the wallet record does not hold up the wipe.
  u.walletFach->loeschTor = async::Completer<>();
  // The call has to come back although the gate still holds the deletion of the wallet record. It
  // returns false because nothing was unlocked, and it does not throw, unlike a wrong password.
  EXPECT_FALSE(runTask(u.app->entsperreMitPasswort(test::kPanik)));
  EXPECT_FALSE(u.app->gesperrt);
  EXPECT_FALSE(u.app->hatIdentitaet);
  EXPECT_TRUE(u.app->faecher.empty());
  EXPECT_TRUE(u.kern->aufrufe.contains(QStringLiteral("wipeEverything")));
  EXPECT_FALSE(u.vaultDateiDa());
  EXPECT_TRUE(u.walletFach->eintrag.has_value());
  // Until the record is gone the data folder says it must go.
  const QString marke = u.ordner.filePath(QStringLiteral("wallet-loeschen"));
  EXPECT_TRUE(QFileInfo::exists(marke));
  u.walletFach->loeschTor->complete();
  // The deletion goes on in the background once the gate opens, so the test polls for it instead
  // of awaiting a task.
  EXPECT_TRUE(test::waitUntil([&] { return !u.walletFach->eintrag.has_value(); }));
  EXPECT_FALSE(QFileInfo::exists(marke));
}

TEST(AppStart, ASecretServiceThatCannotStoreLeadsToTheKeyStoreNoticeAndItsRetry) {
  struct Fall {
    const char* name;
    std::function<void(AppUmgebung&)> schritt;
  };
  const std::vector<Fall> faelle = {
      {"anlegen", [](AppUmgebung& u) { runTask(u.app->identitaetAnlegen()); }},
      {"wiederherstellen",
       [](AppUmgebung& u) {
         // Freshly generated words are valid, so the false can only come from the store that
         // refuses to write.
         EXPECT_FALSE(runTask(u.app->identitaetWiederherstellen(Bip39::generate())));
         // Not taken for a wrong phrase.
         EXPECT_FALSE(u.app->fehler);
       }},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    AppUmgebung u;
    runTask(u.app->boot());
    ASSERT_TRUE(u.app->bereit);
    // Set after the boot, so that the start succeeds and the store first fails when the new
    // identity is to be written.
    u.speicher.schreibenScheitert = true;
    f.schritt(u);
    EXPECT_FALSE(u.app->hatIdentitaet);
    // A failed write takes `bereit` back and leaves the same flags as a store that was mute at the
    // start. A later boot() is the way out of both.
    EXPECT_FALSE(u.app->bereit);
    EXPECT_TRUE(u.app->schluesselspeicherFehlt);
    // The retry once the store can keep the identity.
    u.speicher.schreibenScheitert = false;
    runTask(u.app->boot());
    EXPECT_TRUE(u.app->bereit);
    EXPECT_FALSE(u.app->schluesselspeicherFehlt);
    runTask(u.app->identitaetAnlegen());
    EXPECT_TRUE(u.app->hatIdentitaet);
  }
}

TEST(AppNotfall, ABootWithoutIdentityDeletesTheWalletRecordOnlyWhenADeletionWasLeftUnfinished) {
  struct Fall {
    const char* name;
    bool marke;
    bool bleibt;
  };
  // Without the mark the data folder may have been moved or lost: the words stay.
  const Fall faelle[] = {{"Loeschung offen", true, false}, {"keine Marke", false, true}};
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    AppUmgebung u;
    const QString marke = u.ordner.filePath(QStringLiteral("wallet-loeschen"));
    if (f.marke) {
      // Creating the file is enough: an empty mark already counts, as its content plays no part
      // here.
      QFile datei(marke);
      ASSERT_TRUE(datei.open(QIODevice::WriteOnly));
    }
    // The environment brings a wallet record with it. Without one the first row would pass with
    // nothing deleted.
    ASSERT_TRUE(u.walletFach->eintrag.has_value());
    runTask(u.app->boot());
    AppUmgebung::laufen();
    EXPECT_EQ(u.walletFach->eintrag.has_value(), f.bleibt);
    // Holds for both rows: a mark found is cleared away, and a boot without one may not create it.
    EXPECT_FALSE(QFileInfo::exists(marke));
  }
}

TEST(AppNotfall, SigningOutAndWipingDeleteTheWalletRecord) {
  struct Fall {
    const char* name;
    std::function<void(AppUmgebung&)> loesche;
  };
  const std::vector<Fall> faelle = {
      {"alles loeschen", [](AppUmgebung& u) { runTask(u.app->allesLoeschen()); }},
      {"abgemeldet",
       [](AppUmgebung& u) {
         // Signing off this entry ends in `abgemeldet`, which means it is the device itself. The
         // flag can follow later than the task, hence the polling. A failed ASSERT leaves just
         // this lambda, so the checks after the call still run.
         runTask(u.app->meldeGeraetAb(u.app->eigeneGeraete().front().id));
         ASSERT_TRUE(test::waitUntil([&] { return u.app->abgemeldet; }));
       }},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    AppUmgebung u;
    u.mitPasswort();
    ASSERT_TRUE(u.walletFach->eintrag.has_value());
    f.loesche(u);
    EXPECT_TRUE(test::waitUntil([&] { return !u.walletFach->eintrag.has_value(); }));
    EXPECT_FALSE(QFileInfo::exists(u.ordner.filePath(QStringLiteral("wallet-loeschen"))));
  }
}

TEST(AppFaktoren, RemovingTheLastFactorChecksTheProofBeforeThePanicPasswordGoes) {
  AppUmgebung u;
  u.mitPasswort();
  ASSERT_TRUE(runTask(u.app->bestaetigeMitPasswort(test::kPasswort)));
  // Setting the panic password uses up the proof from the line above, so the first attempt at
  // removal starts without one.
  runTask(u.app->setzePanikPasswort(test::kPanik));
  const QString id = u.app->sichtbareFaktoren().front().id;

  // No fresh proof: refused, and the panic password is still there.
  EXPECT_EQ(test::fehlerTextVon(u.app->entferneFaktor(id)),
            QStringLiteral("NachweisNoetigException: zum Aendern der Sperre muss ein Faktor frisch vorgelegt werden"));
  EXPECT_TRUE(u.app->hatPanikPasswort());
  EXPECT_EQ(u.app->faecher.size(), 2U);

  // With the proof both go, the panic password first.
  ASSERT_TRUE(runTask(u.app->bestaetigeMitPasswort(test::kPasswort)));
  // With the last real factor gone, a remaining panic slot would be a lock that nothing but the
  // wipe could answer. So both slots go, and the count falls from 2 to 0.
  runTask(u.app->entferneFaktor(id));
  EXPECT_TRUE(u.app->faecher.empty());
  EXPECT_FALSE(u.app->einstellungen.panikFach().has_value());
  EXPECT_FALSE(u.app->nachweis.has_value());
}

TEST(AppFaktoren, ProofsAndRefusalsOfThePanicPassword) {
  AppUmgebung u;
  u.mitPasswort();
  EXPECT_TRUE(u.app->brauchtFrischeAnmeldung());
  EXPECT_TRUE(u.app->hatFaktor(UnlockFactorKind::passphrase));
  EXPECT_FALSE(u.app->hatFaktor(UnlockFactorKind::biometric));
  EXPECT_FALSE(runTask(u.app->bestaetigeMitPasswort(QStringLiteral("falsch-falsch"))));
  EXPECT_FALSE(u.app->nachweis.has_value());
  const QString ungueltig = QStringLiteral("PanikWortUngueltigException: das Panik-Wort taugt so nicht");
  // `art` names the broken rule. It is empty where a different exception is expected, one that
  // carries no such rule.
  struct Fall {
    QString text;
    QString fehler;
    std::optional<PanikWortFehler> art;
  };
  const std::vector<Fall> faelle = {
      {QStringLiteral("abc"), ungueltig, PanikWortFehler::zuKurz},
      {QStringLiteral(" abcd"), ungueltig, PanikWortFehler::randLeer},
      {test::kPasswort, QStringLiteral("PanikGleichException: das Panik-Passwort darf kein echtes Passwort sein"),
       std::nullopt},
      {test::kPanik,
       QStringLiteral("NachweisNoetigException: zum Aendern der Sperre muss ein Faktor frisch vorgelegt werden"),
       std::nullopt},
  };
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(fall.text.toStdString());
    // The last row has no fresh proof.
    if (fall.text != test::kPanik) {
      ASSERT_TRUE(runTask(u.app->bestaetigeMitPasswort(test::kPasswort)));
    }
    std::optional<PanikWortFehler> art;
    const QString text = test::fehlerTextVon([&] {
      try {
        runTask(u.app->setzePanikPasswort(fall.text));
      } catch (const PanikWortUngueltigException& e) {
        art = e.fehler();
        // fehlerTextVon yields only text, so the rule is read here on the way. The bare `throw`
        // passes the same exception on, and the text can still be taken from it.
        throw;
      }
    });
    EXPECT_EQ(text, fall.fehler);
    EXPECT_EQ(art, fall.art);
    EXPECT_FALSE(u.app->hatPanikPasswort());
    EXPECT_EQ(u.app->faecher.size(), 1U);
    // A refused attempt may leave its proof standing. Dropped here, it cannot help the next row,
    // and the last row relies on there being none.
    u.app->nachweis.reset();
  }
}

TEST(AppFaktoren, LockDelayIsStoredInTheVault) {
  AppUmgebung u;
  u.mitPasswort();
  // A negative number means never, whatever its size: -5 is kept as -1 and sets nieSperren.
  runTask(u.app->setzeSperrfrist(-5));
  EXPECT_EQ(u.app->sperrfristAlsZahl(), -1);
  EXPECT_TRUE(u.app->nieSperren);
  EXPECT_EQ(test::fehlerTextVon(u.app->setzeSperrfrist(3601)),
            QStringLiteral("ArgumentError: sekunden: keine gueltige Frist"));
  EXPECT_EQ(u.app->sperrfristAlsZahl(), -1);
  runTask(u.app->setzeSperrfrist(60));
  // Made wrong on purpose in memory only. boot() has to read the stored 60 back, where a leftover
  // "never" would give -1.
  u.app->nieSperren = true;
  runTask(u.app->boot());
  EXPECT_EQ(u.app->sperrfristAlsZahl(), 60);
}

TEST(AppFaktoren, OneKeyStorePerKind) {
  AppUmgebung u;
  const std::shared_ptr<GeraeteFach> a = u.app->ablageFuer(UnlockFactorKind::biometric);
  EXPECT_EQ(u.app->ablageFuer(UnlockFactorKind::biometric), a);
  EXPECT_NE(u.app->ablageFuer(UnlockFactorKind::deviceCredential), a);
  // Three requests for two kinds leave two stores: the first request for a kind creates its store
  // and later ones get the same object.
  EXPECT_EQ(u.app->ablagen.size(), 2U);
  // No native side serves the key store here: not usable.
  EXPECT_FALSE(runTask(u.app->fachStand(UnlockFactorKind::biometric)).ok);
}

TEST(AppIdentitaet, RestoreRefusesInvalidWordsWithoutTheCoreAndClearsTheKeyOnSuccess) {
  AppUmgebung u;
  runTask(u.app->boot());
  // `abandon` is in the BIP-39 word list, but twelve of them fail the checksum, while `about` in
  // the last place makes it hold. So the refusal tests the checksum and not an unknown word.
  QStringList woerter(12, QStringLiteral("abandon"));
  EXPECT_FALSE(runTask(u.app->identitaetWiederherstellen(woerter)));
  EXPECT_EQ(u.app->fehler, QStringLiteral("phraseUngueltig"));
  EXPECT_FALSE(u.kern->aufrufe.contains(QStringLiteral("restoreIdentity")));
  woerter.last() = QStringLiteral("about");
  EXPECT_TRUE(runTask(u.app->identitaetWiederherstellen(woerter)));
  EXPECT_FALSE(u.app->fehler.has_value());
  EXPECT_TRUE(u.app->hatIdentitaet);
  EXPECT_EQ(u.app->eigeneAdresse.size(), 56);
}

TEST(AppLeben, AfterDisposeNothingIsToldAndAPendingReconnectIsGone) {
  AppUmgebung u;
  runTask(u.app->boot());
  runTask(u.app->identitaetAnlegen());
  u.kern->melde(ConnectionState::error);
  AppUmgebung::laufen();
  // The connection error has planned one reconnect; this is the timer that dispose() must cancel.
  ASSERT_EQ(u.uhr.pendingTimers(), 1U);
  int meldungen = 0;
  // Shares ownership of the list, so it can be read even if the core does not outlive dispose().
  const std::shared_ptr<QStringList> protokoll = u.kern->protokoll;
  u.app->dispose();
  // Connected after dispose(), so that even the direct call to notifyListeners below has to stay
  // silent.
  QObject::connect(u.app.get(), &AppState::geaendert, [&] { ++meldungen; });
  u.app->notifyListeners();
  EXPECT_EQ(u.uhr.pendingTimers(), 0U);
  u.uhr.advance(std::chrono::minutes(1));
  AppUmgebung::laufen();
  EXPECT_EQ(meldungen, 0);
  // The one `connect` dates from before the disposal; a reconnect during the minute just passed
  // would make it two.
  EXPECT_EQ(protokoll->count(QStringLiteral("connect")), 1);
  EXPECT_TRUE(protokoll->contains(QStringLiteral("dispose")));
}

}  // namespace
}  // namespace kelto
