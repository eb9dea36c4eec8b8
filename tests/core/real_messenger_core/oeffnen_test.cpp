/*
 * Checks what a messenger core leaves in memory, on disk and in the vault when it is opened,
 * locked or wiped. Each test builds its own Installation, which bundles the core with a vault that
 * counts reads and can hold them back, a clock moved by hand and a recorder logging the steps the
 * core starts. The usual path is createIdentity, which leaves the core open, then lock, then
 * initialize, which reads the vault and loads the state again. State is planted through the open
 * database before the lock, or as files, so that the next opening has to deal with it.
 */
#include "core/anhang/ruhe_datei.h"
#include "core/crypto/bip39.h"
#include "core/crypto/key_derivation.h"
#include "core/errors/fehler.h"
#include "core/real_messenger_core/kern_test_hilfe.h"
#include "core/real_messenger_core/prekey_vorrat.h"
#include "core/store/meta_schluessel.h"
#include "core/store/sqlite_zugang_native.h"
#include "support/run_task.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

namespace kelto {
namespace {

using test::Installation;
using test::kGesperrt;
using test::runTask;

// Sets a meta row behind the core's back, or deletes it when the value is null, so a missing row
// stays distinct from an empty one. The core must be open, since _db() is null after a lock.
// Values the core loads on opening, such as the device id, only change for it after a lock and a
// new initialize.
void schreibeMeta(RealMessengerCore& kern, const char* key, const std::optional<QString>& wert) {
  kern._db()->transaction([&](SqliteVerbindung& verbindung) {
    if (wert) {
      EncryptedDatabase::_metaSchreiben(verbindung, meta(key), *wert);
    } else {
      SqliteAnweisung loesche(verbindung, "DELETE FROM meta WHERE key = ?");
      loesche.binde(1, meta(key));
      loesche.fuehreAus();
    }
  });
}

// No identity was created, so the vault holds nothing and initialize answers false instead of
// throwing. The plaintext folder is emptied before that answer, nested files included, while the
// .ruhe file beside it stays.
TEST(KernOeffnen, EmptyVaultGivesFalseAndStillClearsPlaintextCopies) {
  Installation inst;
  test::legeDateiAn(inst.pfad(QStringLiteral("anhaenge/.klar/kopie.jpg")));
  test::legeDateiAn(inst.pfad(QStringLiteral("anhaenge/.klar/unter/tief.txt")));
  test::legeDateiAn(inst.pfad(QStringLiteral("anhaenge/bleibt.ruhe")));

  EXPECT_FALSE(runTask(inst.kern->initialize()));
  EXPECT_FALSE(inst.kern->istOffen());
  // Hidden entries count as well, so a leftover dot file would fail the check. A folder that is
  // gone altogether also passes as empty.
  EXPECT_TRUE(QDir(inst.pfad(QStringLiteral("anhaenge/.klar")))
                  .isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
  EXPECT_TRUE(QFileInfo::exists(inst.pfad(QStringLiteral("anhaenge/bleibt.ruhe"))));
  EXPECT_FALSE(QFileInfo::exists(inst.dbPfad()));
  // An empty log shows that opening stopped before the nearby set-up.
  EXPECT_TRUE(inst.schritte->log.isEmpty());
}

TEST(KernOeffnen, LockAndInitializeReopenTheSameData) {
  Installation inst;
  RealMessengerCore& kern = *inst.kern;
  const QStringList words = runTask(kern.createIdentity());
  ASSERT_EQ(words.size(), 12);
  const QString adresse = kern._eigeneAdresse();
  const QString peer = QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  kern._chatRepo()->speichereKontakt(Contact(peer, zeitAusMillis(1000), ContactState::active));
  // Taken while open: the lock must raise it by exactly one, so that work begun before the lock
  // can be told from work begun after it.
  const std::int64_t generation = kern.ruheGeneration();

  runTask(kern.lock());
  EXPECT_FALSE(kern.istOffen());
  EXPECT_EQ(kern._db(), nullptr);
  EXPECT_EQ(kern.ruheGeneration(), generation + 1);
  EXPECT_EQ(test::fehlerTextVon(kern.getPreferences()), kGesperrt);
  // A locked core migrates nothing: an old plain file stays as it is.
  test::legeDateiAn(inst.pfad(QStringLiteral("anhaenge/alt.jpg")));
  const RuheUmstellung umstellung = runTask(kern._stelleAltbestandUm());
  EXPECT_EQ(umstellung.umgestellt, 0);
  EXPECT_EQ(test::dateiBytes(inst.pfad(QStringLiteral("anhaenge/alt.jpg"))), QByteArray("x"));

  // The counter is compared as a difference because creating the identity may have used the vault
  // too. One opening costs one read.
  const int gelesen = inst.tresor->gelesen;
  EXPECT_TRUE(runTask(kern.initialize()));
  EXPECT_EQ(inst.tresor->gelesen, gelesen + 1);
  EXPECT_EQ(kern._eigeneAdresse(), adresse);
  ASSERT_TRUE(kern._chatRepo()->kontakt(peer).has_value());
  // Asked before the counter is taken again below, so a vault read made for the phrase cannot be
  // mistaken for one made by the second initialize.
  EXPECT_EQ(runTask(kern.getRecoveryPhrase()), words);

  // Open already: true without asking the vault.
  const int danach = inst.tresor->gelesen;
  EXPECT_TRUE(runTask(kern.initialize()));
  EXPECT_EQ(inst.tresor->gelesen, danach);
}

// Compares whole logs, so an extra, missing or swapped step fails. The entry of the nearby set-up
// carries the proxy port once Tor is switched on: plain after createIdentity, with 9150 after the
// reopening.
TEST(KernOeffnen, OpeningAndLockingRunTheirStepsInOrder) {
  Installation inst;
  RealMessengerCore& kern = *inst.kern;
  runTask(kern.createIdentity());
  EXPECT_EQ(inst.schritte->log, QStringList{QStringLiteral("setzeNaheAuf")});
  runTask(
      kern.setPreferences(AppPreferences(AppPreferences::Werte{.nurNahbereich = true, .tor = true, .torPort = 9150})));

  inst.schritte->log.clear();
  runTask(kern.lock());
  EXPECT_EQ(inst.schritte->log, (QStringList{QStringLiteral("beendeHinzufuegen"), QStringLiteral("haltNahe")}));

  // By the nearby set-up the core is open with its preferences, network path and pre-key stock.
  inst.schritte->log.clear();
  // This target is static and outlives the lock. Without the reset, a port left by setPreferences
  // could pass for one that opening had set.
  Netzweg::socksZiel.reset();
  bool torBeimNahe = false;
  QString vorratBeimNahe;
  // Runs inside the nearby set-up, while initialize is still under way. Both variables start with
  // values the checks below reject, so a hook that was not called would be noticed too.
  inst.schritte->beimNahe = [&] {
    torBeimNahe = runTask(kern.getPreferences()).tor();
    vorratBeimNahe = PreKeyVorrat::buendelStand(*kern._signalStore());
  };
  EXPECT_TRUE(runTask(kern.initialize()));
  EXPECT_EQ(inst.schritte->log, QStringList{QStringLiteral("setzeNaheAuf 9150")});
  EXPECT_TRUE(torBeimNahe);
  EXPECT_EQ(vorratBeimNahe, QStringLiteral("v3/1/1/100/41"));
}

TEST(KernOeffnen, OpeningDeletesExpiredMessagesWithTheirFiles) {
  Installation inst;
  RealMessengerCore& kern = *inst.kern;
  runTask(kern.createIdentity());
  const QString ich = kern._eigeneAdresse();
  const QString weg = inst.pfad(QStringLiteral("anhaenge/weg.ruhe"));
  const QString bleibt = inst.pfad(QStringLiteral("anhaenge/bleibt.ruhe"));
  test::legeDateiAn(weg);
  test::legeDateiAn(bleibt);
  // Stores an own message together with its attachment. Message and attachment entry share id,
  // chat and sender, and the entry holds the file path, which is how deleting the message can lead
  // to the file.
  auto speichere = [&](const QString& id, const QString& pfad, ChatRepository::Lebensdauer lebensdauer) {
    kern._chatRepo()->speichereEigene(
        Message(id, QStringLiteral("c"), ich, QStringLiteral("bild"), MessageKind::anhang, true,
                zeitAusMillis(inst.uhr.nowMillis()), MessageStatus::sent),
        lebensdauer,
        NeuerAnhang{AnhangEintrag(id, QStringLiteral("c"), ich, QStringLiteral("bild.jpg"), 1, AnhangZustand::da, pfad),
                    QStringLiteral("{}")});
  };
  // "kurz" lives one second and the clock moves two while the core is locked, so it has expired by
  // the next opening. "lang" has no lifetime and must survive with its file.
  speichere(QStringLiteral("kurz"), weg, std::chrono::seconds(1));
  speichere(QStringLiteral("lang"), bleibt, std::nullopt);
  runTask(kern.lock());
  inst.uhr.advance(std::chrono::seconds(2));
  ASSERT_TRUE(runTask(kern.initialize()));
  EXPECT_FALSE(kern._chatRepo()->nachricht(QStringLiteral("c"), ich, QStringLiteral("kurz")).has_value());
  EXPECT_TRUE(kern._chatRepo()->nachricht(QStringLiteral("c"), ich, QStringLiteral("lang")).has_value());
  EXPECT_FALSE(QFileInfo::exists(weg));
  EXPECT_TRUE(QFileInfo::exists(bleibt));
}

// Needs no identity: the core works on paths alone here and is not opened.
TEST(KernOeffnen, DeletingFilesTakesTheirPlaintextCopiesAlong) {
  Installation inst;
  RealMessengerCore& kern = *inst.kern;
  const QString a = inst.pfad(QStringLiteral("anhaenge/a.ruhe"));
  const QString b = inst.pfad(QStringLiteral("anhaenge/b.ruhe"));
  const QString kopieA = inst.pfad(QStringLiteral("anhaenge/.klar/a.jpg"));
  const QString kopieB = inst.pfad(QStringLiteral("anhaenge/.klar/b.jpg"));
  for (const QString& pfad : {a, b, kopieA, kopieB}) test::legeDateiAn(pfad);
  // The copy comes first, the file it was made from second. This link is what lets _loescheDateien
  // find the copy, so swapped arguments would tie the deletion to the wrong path.
  kern._merkeKlarKopie(kopieA, a);
  kern._merkeKlarKopie(kopieB, b);
  // The second path does not exist and must not stop the call or make it throw.
  kern._loescheDateien({a, inst.pfad(QStringLiteral("anhaenge/gibt-es-nicht"))});
  EXPECT_FALSE(QFileInfo::exists(a));
  EXPECT_FALSE(QFileInfo::exists(kopieA));
  EXPECT_TRUE(QFileInfo::exists(b));
  EXPECT_TRUE(QFileInfo::exists(kopieB));
}

// One stored state and what opening must make of it: the first two values after the name are
// written to the database, the remaining three are expected afterwards.
struct GeraetIdFall {
  const char* name;
  // Null means that the row is missing.
  std::optional<QString> gespeichert;
  bool angemeldet;
  std::optional<int> id;
  // True when a number was stored but lies outside the accepted range.
  bool verworfen;
  std::optional<QString> danach;  // meta "device_id" after opening
};

TEST(KernOeffnen, DeviceIdFromTheDatabase) {
  // Numbers from 1 to 127 are taken as they are. 0, 128 and -3 are discarded, registered or not,
  // and their row stays untouched, so no id is set. Text that is no number, or a missing row,
  // becomes 1 and is written back if the core is registered with a relay; a missing row without
  // registration leaves the id unset.
  const std::vector<GeraetIdFall> faelle = {
      {"7", QStringLiteral("7"), false, 7, false, QStringLiteral("7")},
      {"1", QStringLiteral("1"), false, 1, false, QStringLiteral("1")},
      {"127", QStringLiteral("127"), true, 127, false, QStringLiteral("127")},
      {"0", QStringLiteral("0"), false, std::nullopt, true, QStringLiteral("0")},
      {"128", QStringLiteral("128"), true, std::nullopt, true, QStringLiteral("128")},
      {"-3", QStringLiteral("-3"), false, std::nullopt, true, QStringLiteral("-3")},
      {"keine Zahl, angemeldet", QStringLiteral("sieben"), true, 1, false, QStringLiteral("1")},
      {"fehlt, angemeldet", std::nullopt, true, 1, false, QStringLiteral("1")},
      {"fehlt, nicht angemeldet", std::nullopt, false, std::nullopt, false, std::nullopt},
  };
  for (const GeraetIdFall& fall : faelle) {
    SCOPED_TRACE(fall.name);
    Installation inst;
    RealMessengerCore& kern = *inst.kern;
    runTask(kern.createIdentity());
    schreibeMeta(kern, meta_schluessel::kDeviceId, fall.gespeichert);
    schreibeMeta(kern, meta_schluessel::kRelayAngemeldetBei,
                 fall.angemeldet ? std::optional(QStringLiteral("https://relay.kelto.test")) : std::nullopt);
    runTask(kern.lock());
    inst.schritte->log.clear();
    ASSERT_TRUE(runTask(kern.initialize()));
    EXPECT_EQ(kern.geraetId(), fall.id);
    EXPECT_EQ(kern.geraetIdVerworfen(), fall.verworfen);
    EXPECT_EQ(kern._db()->meta(meta(meta_schluessel::kDeviceId)), fall.danach);
    // Id 1 starts no nearby set-up of its own: only the one of every opening runs.
    EXPECT_EQ(inst.schritte->log.count(QStringLiteral("setzeNaheAuf")), 1);
  }
}

TEST(KernOeffnen, NoDeviceIdIsCarriedOverFromAnEarlierIdentity) {
  Installation inst;
  RealMessengerCore& kern = *inst.kern;
  runTask(kern.createIdentity());
  schreibeMeta(kern, meta_schluessel::kDeviceId, QStringLiteral("7"));
  runTask(kern.lock());
  ASSERT_TRUE(runTask(kern.initialize()));
  // Shows that the 7 had really reached the core's memory. Otherwise the last check would pass
  // without the wipe having cleared anything.
  ASSERT_EQ(kern.geraetId(), 7);
  runTask(kern.wipeEverything());
  runTask(kern.createIdentity());
  EXPECT_EQ(kern.geraetId(), std::nullopt);
}

// The database opens but loading the Signal state fails: a key of the wrong type in the file.
TEST(KernOeffnen, FailureAfterTheDatabaseOpenedLeavesNothingOpen) {
  Installation inst;
  RealMessengerCore& kern = *inst.kern;
  const QStringList words = runTask(kern.createIdentity());
  // SQLite accepts text in a column meant for blobs unless the table is strict, so the insert
  // succeeds and the wrong type only shows when the next opening reads the row.
  kern._db()->transaction([](SqliteVerbindung& verbindung) {
    SqliteAnweisung setze(verbindung, "INSERT INTO identities (address, key) VALUES ('kaputt', 'kein blob')");
    setze.fuehreAus();
  });
  runTask(kern.lock());

  EXPECT_EQ(test::fehlerTextVon(kern.initialize()),
            QStringLiteral("StateError: Spalte enthaelt kein BLOB, sondern TEXT"));
  EXPECT_FALSE(kern.istOffen());
  EXPECT_EQ(kern._db(), nullptr);
  // The key copy and the device list state must be back at their locked values too, not just the
  // database handle.
  EXPECT_THROW(kern._ruheKopie(), NotInitializedException);
  EXPECT_EQ(kern.geraeteStand(), ListenStand::unbekannt);

  // The file is free again: another handle opens it, and the broken row can be mended.
  const DerivedKeys keys = runTask(KeyDerivation::fromMnemonic(words));
  {
    // Uses the key derived from the recovery words, independently of the core. The handle is
    // closed before the core opens the file again.
    std::unique_ptr<EncryptedDatabase> db = EncryptedDatabase::open(inst.dbPfad(), keys.databaseKey());
    db->transaction([](SqliteVerbindung& verbindung) {
      SqliteAnweisung loesche(verbindung, "DELETE FROM identities WHERE address = 'kaputt'");
      loesche.fuehreAus();
    });
    db->close();
  }
  EXPECT_TRUE(runTask(kern.initialize()));
  EXPECT_TRUE(kern.istOffen());
  EXPECT_EQ(kern._ruheKopie().size(), 32u);
}

// A later step fails once the core holds the database: the core stays open, and lock closes it.
TEST(KernOeffnen, FailureOfALaterStepKeepsWhatWasSet) {
  Installation inst;
  RealMessengerCore& kern = *inst.kern;
  runTask(kern.createIdentity());
  runTask(kern.lock());
  // Makes the nearby set-up throw, which comes after the database was handed to the core. The
  // caller therefore gets an error although istOffen is true.
  inst.schritte->naheScheitert = true;
  EXPECT_EQ(test::fehlerTextVon(kern.initialize()), QStringLiteral("StateError: Funk kaputt"));
  EXPECT_TRUE(kern.istOffen());
  // Needed before the retry: initialize on an open core returns true at once and would prove
  // nothing about a fresh opening.
  runTask(kern.lock());
  inst.schritte->naheScheitert = false;
  EXPECT_TRUE(runTask(kern.initialize()));
}

TEST(KernOeffnen, OverlappingInitializeOpensOnce) {
  Installation inst;
  RealMessengerCore& kern = *inst.kern;
  runTask(kern.createIdentity());
  runTask(kern.lock());
  const int gelesen = inst.tresor->gelesen;
  inst.schritte->log.clear();
  // Holds back the vault's answer until complete() is called, which keeps the first opening
  // suspended while the second call comes in.
  inst.tresor->leseTor.emplace();
  QCoro::Task<bool> erste = kern.initialize();  // waits for the vault
  QCoro::Task<bool> zweite = kern.initialize();
  // Gives the second call the chance to reach the vault as well. The counter staying at one more
  // read shows that it waits for the running opening instead.
  QCoreApplication::processEvents();
  EXPECT_EQ(inst.tresor->gelesen, gelesen + 1);
  inst.tresor->leseTor->complete();
  EXPECT_TRUE(runTask(std::move(erste)));
  EXPECT_TRUE(runTask(std::move(zweite)));
  EXPECT_EQ(inst.tresor->gelesen, gelesen + 1);
  EXPECT_EQ(inst.schritte->log.count(QStringLiteral("setzeNaheAuf")), 1);
}

TEST(KernSperren, ALockWhileOpeningWinsAndNothingStaysOpen) {
  Installation inst;
  RealMessengerCore& kern = *inst.kern;
  runTask(kern.createIdentity());
  runTask(kern.lock());
  inst.tresor->leseTor.emplace();
  QCoro::Task<bool> oeffnen = kern.initialize();  // now waiting for the vault
  // Finishes while the opening is still suspended. When the vault answers afterwards, the opening
  // must notice the lock and fail with the locked error rather than open the core.
  runTask(kern.lock());
  inst.tresor->leseTor->complete();
  // Removes the gate so that the initialize at the end of the test can read the vault unhindered.
  inst.tresor->leseTor.reset();
  EXPECT_EQ(test::fehlerTextVon(std::move(oeffnen)), kGesperrt);
  EXPECT_FALSE(kern.istOffen());
  EXPECT_THROW(kern._ruheKopie(), NotInitializedException);
  // The file was never opened, and the next opening works.
  EXPECT_TRUE(runTask(kern.initialize()));
}

TEST(KernSperren, LockTwicePublishesDisconnectedOnce) {
  Installation inst;
  RealMessengerCore& kern = *inst.kern;
  runTask(kern.createIdentity());
  // Starts from online so that the first lock is a real change; the second finds the state already
  // disconnected.
  kern._setzeVerbindung(ConnectionState::online);
  std::vector<ConnectionState> gesehen;
  async::Subscription abo =
      kern.connectionStateChanges().listen([&](const ConnectionState& s) { gesehen.push_back(s); });
  runTask(kern.lock());
  runTask(kern.lock());
  kern._setzeVerbindung(ConnectionState::connecting);  // a marker after both locks
  // States arrive in order, so once the marker is here a second disconnected would have come
  // before it and would break the comparison.
  ASSERT_TRUE(test::waitUntil([&] { return gesehen.size() >= 2; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(gesehen, (std::vector{ConnectionState::disconnected, ConnectionState::connecting}));
}

TEST(KernSperren, WipeRemovesEverythingInOrder) {
  Installation inst;
  RealMessengerCore& kern = *inst.kern;
  runTask(kern.createIdentity());
  // Takes effect at the next opening and moves the list state away from unbekannt, so that its
  // return to unbekannt after the wipe means something.
  schreibeMeta(kern, meta_schluessel::kGeraetelisteMitglied, QStringLiteral("1"));
  runTask(kern.lock());
  ASSERT_TRUE(runTask(kern.initialize()));
  EXPECT_EQ(kern.geraeteStand(), ListenStand::mitglied);
  test::legeDateiAn(inst.pfad(QStringLiteral("anhaenge/.klar/kopie.jpg")));
  test::legeDateiAn(inst.pfad(QStringLiteral("anhaenge/bild.ruhe")));
  test::legeDateiAn(inst.pfad(QStringLiteral("sprache/notiz.m4a")));
  // Confirms that there is something of each kind to delete; an empty disk afterwards would
  // otherwise prove little.
  ASSERT_EQ(inst.aufDerPlatte(), (QStringList{QStringLiteral("anhaenge/.klar"), QStringLiteral("anhaenge"),
                                              QStringLiteral("sprache"), QStringLiteral("kelto.db")}));

  runTask(kern.wipeEverything());
  // When the entropy went, the folders were gone and the database was still there.
  EXPECT_EQ(inst.tresor->beimLoeschen, QStringList{QStringLiteral("kelto.db")});
  EXPECT_TRUE(inst.aufDerPlatte().isEmpty());
  EXPECT_FALSE(QFileInfo::exists(inst.dbPfad() + QStringLiteral("-wal")));
  EXPECT_FALSE(runTask(inst.tresor->read()).has_value());
  EXPECT_FALSE(kern.istOffen());
  EXPECT_EQ(kern.geraeteStand(), ListenStand::unbekannt);
  EXPECT_FALSE(runTask(kern.initialize()));
}

// Every folder the wipe deletes may be a symbolic link, or hold one, to a folder elsewhere:
// the links go as links, and nothing outside the data folder is touched.
TEST(KernSperren, WipeRemovesLinksAsLinksAndNeverFollowsThem) {
  const QStringList ordner = {QStringLiteral("anhaenge/.klar"), QStringLiteral("anhaenge"), QStringLiteral("sprache")};
  for (const QString& alsLink : ordner) {
    SCOPED_TRACE(alsLink.toStdString());
    Installation inst;
    RealMessengerCore& kern = *inst.kern;
    runTask(kern.createIdentity());
    QTemporaryDir ziel;   // where the folder link points
    QTemporaryDir innen;  // where the links inside the real folders point
    test::legeDateiAn(ziel.filePath(QStringLiteral("fremd.txt")));
    // Matters when "anhaenge" is the link: the path anhaenge/.klar then leads into this foreign
    // folder, and emptying the plaintext folder would hit it.
    test::legeDateiAn(ziel.filePath(QStringLiteral(".klar/fremd.txt")));
    test::legeDateiAn(innen.filePath(QStringLiteral("auch-fremd.txt")));
    QDir(inst.pfad(alsLink)).removeRecursively();  // what opening made there
    // Only the parent is made, since QFile::link fails if the name is already taken.
    QDir().mkpath(QFileInfo(inst.pfad(alsLink)).absolutePath());
    ASSERT_TRUE(QFile::link(ziel.path(), inst.pfad(alsLink)));
    for (const QString& name : ordner) {
      // Skips the link and whatever lies below it, because files put there would land in the
      // foreign folder. With "anhaenge" as the link only "sprache" is filled; with
      // "anhaenge/.klar" both "anhaenge" and "sprache" are.
      if (name == alsLink || name.startsWith(alsLink + QLatin1Char('/'))) continue;
      test::legeDateiAn(inst.pfad(name + QStringLiteral("/eigen.txt")));
      ASSERT_TRUE(QFile::link(innen.path(), inst.pfad(name + QStringLiteral("/weg"))));
      ASSERT_TRUE(
          QFile::link(innen.filePath(QStringLiteral("auch-fremd.txt")), inst.pfad(name + QStringLiteral("/datei"))));
    }

    runTask(kern.wipeEverything());
    EXPECT_TRUE(inst.aufDerPlatte().isEmpty()) << inst.aufDerPlatte().join(QLatin1Char(' ')).toStdString();
    EXPECT_FALSE(QFileInfo(inst.pfad(alsLink)).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(ziel.filePath(QStringLiteral("fremd.txt"))));
    EXPECT_TRUE(QFileInfo::exists(ziel.filePath(QStringLiteral(".klar/fremd.txt"))));
    EXPECT_TRUE(QFileInfo::exists(innen.filePath(QStringLiteral("auch-fremd.txt"))));
    EXPECT_FALSE(runTask(kern.initialize()));
  }
}

// Locking empties the plaintext folder, but never one that lies elsewhere.
TEST(KernSperren, LockNeverEmptiesAPlaintextFolderBehindALink) {
  // In the first round the plaintext folder itself is the link. In the second it is a real folder
  // reached through a linked parent, so looking at the last part of the path alone would not be
  // enough.
  for (const QString& alsLink : {QStringLiteral("anhaenge/.klar"), QStringLiteral("anhaenge")}) {
    SCOPED_TRACE(alsLink.toStdString());
    Installation inst;
    RealMessengerCore& kern = *inst.kern;
    runTask(kern.createIdentity());
    QTemporaryDir ziel;
    test::legeDateiAn(ziel.filePath(QStringLiteral("fremd.txt")));
    test::legeDateiAn(ziel.filePath(QStringLiteral(".klar/fremd.txt")));
    QDir(inst.pfad(alsLink)).removeRecursively();  // what opening made there
    QDir().mkpath(QFileInfo(inst.pfad(alsLink)).absolutePath());
    ASSERT_TRUE(QFile::link(ziel.path(), inst.pfad(alsLink)));
    runTask(kern.lock());
    EXPECT_TRUE(QFileInfo::exists(ziel.filePath(QStringLiteral("fremd.txt"))));
    EXPECT_TRUE(QFileInfo::exists(ziel.filePath(QStringLiteral(".klar/fremd.txt"))));
  }
}

TEST(KernGeplant, DueMessageWakesTheResendAndALockedCoreIgnoresTheTimer) {
  Installation inst;
  RealMessengerCore& kern = *inst.kern;
  runTask(kern.createIdentity());
  const std::int64_t jetzt = inst.uhr.nowMillis();
  Message::Optionen spaeter;
  spaeter.faellig = zeitAusMillis(jetzt + 10'000);
  kern._chatRepo()->speichereEigene(
      Message(QStringLiteral("m1"), QStringLiteral("c"), kern._eigeneAdresse(), QStringLiteral("hallo"),
              MessageKind::text, true, zeitAusMillis(jetzt), MessageStatus::sending, spaeter),
      std::nullopt);
  inst.schritte->log.clear();
  kern._planeGeplante();
  // The timer is set 50 ms after the due time: due at 10,000 ms, it fires at 10,050. The clock
  // reports microseconds, hence the factor 1000.
  ASSERT_EQ(inst.uhr.nextDueMicros(), (jetzt + 10'050) * 1000);
  // One millisecond short of the timer, so nothing may be sent yet; the next advance by 1 ms
  // reaches it exactly.
  inst.uhr.advance(std::chrono::milliseconds(10'049));
  QCoreApplication::processEvents();
  EXPECT_TRUE(inst.schritte->log.isEmpty());
  inst.uhr.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(test::waitUntil([&] { return inst.schritte->log.size() == 1; }));
  EXPECT_EQ(inst.schritte->log, QStringList{QStringLiteral("sendeUnversandtes")});

  // Re-armed for nothing (the message is due now); lock and let a new timer fire on the locked core.
  Message::Optionen nochSpaeter;
  nochSpaeter.faellig = zeitAusMillis(inst.uhr.nowMillis() + 5'000);
  kern._chatRepo()->speichereEigene(
      Message(QStringLiteral("m2"), QStringLiteral("c"), kern._eigeneAdresse(), QStringLiteral("spaeter"),
              MessageKind::text, true, zeitAusMillis(jetzt), MessageStatus::sending, nochSpaeter),
      std::nullopt);
  kern._planeGeplante();
  runTask(kern.lock());
  inst.schritte->log.clear();
  // With the same 50 ms on top, m2's timer would be due after 5,050 ms, so this goes well past it.
  // No resend may be logged, and no timer may remain or be armed anew on the locked core.
  inst.uhr.advance(std::chrono::milliseconds(6'000));
  QCoreApplication::processEvents();
  EXPECT_TRUE(inst.schritte->log.isEmpty());
  EXPECT_EQ(inst.uhr.pendingTimers(), 0u);
}

}  // namespace
}  // namespace kelto
