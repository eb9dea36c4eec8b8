/*
 * Checks the store that keeps an identity's entropy in the device's secret storage until a first
 * factor is added, and from then on sealed in the slots of one vault file. The usual path writes
 * the entropy, adds a factor, obtains a fresh proof for a further change, locks with _vergiss and
 * unlocks again. The tests compare what the store reports with what the file holds, because a
 * locked store, an unlocked one and a new instance may see the same file differently. Clock,
 * device storage and platform channel are simulated, so expiry and failures can be set off at
 * will.
 */
#include "core/lock/vault_store/vault_secret_store.h"

#include "base/async/clock.h"
#include "base/async/completer.h"
#include "core/errors/fehler.h"
#include "core/lock/geraete_fach.h"
#include "core/lock/lock_test_hilfe.h"
#include "support/run_task.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace kelto {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using test::entropieMuster;
using test::runTask;

// Strong enough for the strength rule, and also the passphrase that opens the stored
// fassung1.json, so it cannot be changed without that file.
const QString kPasswort = QStringLiteral("Sommerwiese-42-Kelto");

// Builds a new factor on each call, so nothing carries over from one use to the next. Skipping the
// check matters for creating a slot with a short panic passphrase; unlocking with the same text
// works without it.
std::shared_ptr<PassphraseFactor> passwort(const QString& text, bool ohnePruefung = false) {
  return std::make_shared<PassphraseFactor>(text, ohnePruefung);
}

// Allows a minute because passphrase slots run a deliberately slow derivation, and an unlock
// derives several of them. An exception from the task comes out here, which the EXPECT_THROW
// checks rely on.
template <typename T>
T lauf(QCoro::Task<T> task) {
  return runTask(std::move(task), minutes(1));
}

// The members build on each other in the order of declaration: the device store refers to the
// in-memory storage, and the vault store, built last, needs the folder's path, the clock and the
// channels.
class VaultStoreTest : public ::testing::Test {
 protected:
  QTemporaryDir ordner;
  async::ManualClock uhr;
  ChannelRegistry kanaele;
  test::SpeicherImSpeicher speicher;
  std::shared_ptr<DeviceSecretStore> geraet = std::make_shared<DeviceSecretStore>(speicher);
  std::unique_ptr<VaultSecretStore> store = neuerStore();

  QString datei() const { return vault_store::vaultDateiIn(ordner.path()); }
  // A second instance shares file, device storage and clock with the first but not its memory,
  // much like a restarted app.
  std::unique_ptr<VaultSecretStore> neuerStore() {
    return std::make_unique<VaultSecretStore>(geraet, datei(), uhr, kanaele);
  }
  // Parses the file anew on each call, so a check sees what was really written and not what a
  // store holds in memory.
  KeyVault imDatei() const { return KeyVault::fromJsonString(test::dateiBytes(datei())); }
  // Recognising a decoy takes the entropy, because a decoy's id is computed from the entropy and
  // the slot's own salt.
  bool istAttrappe(const KeySlot& slot) const { return VaultSecretStore::_istAttrappe(slot, entropieMuster()); }

  // An identity guarded by one passphrase; the store is unlocked afterwards.
  KeySlot einrichten(const QString& text = kPasswort) {
    lauf(store->write(entropieMuster()));
    // The first factor needs no proof, since there is no slot yet that could give one.
    return lauf(store->fuegeHinzu(passwort(text)));
  }
  // Presents a passphrase again to an unlocked store. Each proof pays for one change, so tests
  // with several changes call this each time.
  FrischerNachweis nachweis(const QString& text = kPasswort) { return lauf(store->weiseNach(passwort(text))); }
};

TEST_F(VaultStoreTest, ErsterFaktorVerlaesstDenSicherenSpeicher) {
  EXPECT_FALSE(lauf(store->read()));
  lauf(store->write(entropieMuster()));
  EXPECT_TRUE(speicher.eintraege.contains(QStringLiteral("kelto_identity_entropy_v1")));
  const KeySlot slot = lauf(store->fuegeHinzu(passwort(kPasswort)));

  const KeyVault vault = imDatei();
  EXPECT_EQ(vault.version(), 2);
  ASSERT_TRUE(vault.einstellungsMac());
  EXPECT_TRUE(vault.einstellungenEcht(entropieMuster()));
  // One passphrase was added but two slots are written: the real one and, behind it, a decoy with
  // the same label.
  ASSERT_EQ(vault.slots().size(), 2u);
  EXPECT_EQ(vault.slots()[0].id, slot.id);
  EXPECT_TRUE(istAttrappe(vault.slots()[1]));
  EXPECT_EQ(vault.slots()[1].label, QStringLiteral("Passwort"));
  // With the entropy sealed in the file, the copy in the device storage has to be gone, or the
  // passphrase would protect nothing.
  EXPECT_TRUE(speicher.eintraege.isEmpty());
  EXPECT_EQ(lauf(store->read())->view(), entropieMuster().view());  // no unlock needed

  // Unlocked, the store leaves the decoy out and reports 1 slot. After locking it no longer has
  // the entropy to tell the decoy apart and reports both.
  EXPECT_EQ(store->faecher()->slots().size(), 1u);
  store->_vergiss();
  EXPECT_EQ(store->faecher()->slots().size(), 2u);
  EXPECT_EQ(store->toString(), QStringLiteral("VaultSecretStore(2 Faecher, zu)"));
  EXPECT_EQ(test::fehlerTextVon<LockedException>(store->read()),
            QStringLiteral("LockedException: die App ist gesperrt"));

  // A new instance over the same file opens; nothing is written when nothing changed.
  const QByteArray vorher = test::dateiBytes(datei());
  auto zweiter = neuerStore();
  EXPECT_EQ(lauf(zweiter->entsperreMit(passwort(kPasswort))).view(), entropieMuster().view());
  EXPECT_EQ(zweiter->toString(), QStringLiteral("VaultSecretStore(2 Faecher, offen)"));
  EXPECT_EQ(test::dateiBytes(datei()), vorher);
  // A wrong passphrase is refused even though this instance is already open; the unlocked state is
  // no shortcut.
  EXPECT_EQ(
      test::fehlerTextVon<UnlockFailedException>(zweiter->entsperreMit(passwort(QStringLiteral("falsch-falsch-1")))),
      QStringLiteral("UnlockFailedException: das Fach liess sich nicht oeffnen"));
}

TEST_F(VaultStoreTest, AlteDateiBekommtAttrappeMacUndFassung2) {
  test::schreibeDatei(datei(), test::dateiBytes(QStringLiteral(KELTO_VAULT_DATEN "/fassung1.json")));
  // Loading alone changes nothing: the old file still shows its single slot. The upgrade waits for
  // the unlock, because the MAC and the decoy's id both need the entropy.
  EXPECT_EQ(store->faecher()->slots().size(), 1u);
  EXPECT_EQ(lauf(store->entsperreMit(passwort(kPasswort))).view(), entropieMuster().view());
  const KeyVault vault = imDatei();
  EXPECT_EQ(vault.version(), 2);
  // A version-1 file opened by a format-1 slot: written before the MAC existed, so its
  // settings stand and now get a MAC.
  EXPECT_EQ(vault.sperrfristSekunden(), 300);
  EXPECT_EQ(vault.empfangsTaktMinuten(), 60);
  EXPECT_TRUE(vault.einstellungenEcht(entropieMuster()));
  ASSERT_EQ(vault.slots().size(), 2u);
  // The renewed slot keeps its id and its place, and the decoy is put behind it.
  EXPECT_EQ(vault.slots()[0].id, QStringLiteral("Zm9ybWF0LWVpbnMx"));
  EXPECT_TRUE(istAttrappe(vault.slots()[1]));
  // Opening the slot from the rewritten file yields no replacement any more, so the upgrade
  // happens once and not at each unlock.
  const FachOeffnung neu = lauf(passwort(kPasswort)->oeffne(vault.slots()[0]));
  EXPECT_TRUE(neu.aktuell);
  EXPECT_FALSE(neu.neuesFach);
}

TEST_F(VaultStoreTest, NachweisGiltZweiMinutenUndNurEinmal) {
  einrichten();
  const FrischerNachweis p = nachweis();
  uhr.advance(milliseconds(120000));
  // The limit is inclusive: a proof is good at exactly 120000 ms and void at 120001 ms.
  EXPECT_TRUE(store->nachweisGilt(p));
  uhr.advance(milliseconds(1));
  EXPECT_FALSE(store->nachweisGilt(p));

  const FrischerNachweis q = nachweis();
  // Spends the proof without any time passing, so the refusal below comes from its use and not
  // from its age.
  store->_loeseEin(q);
  EXPECT_FALSE(store->nachweisGilt(q));
  EXPECT_EQ(test::fehlerTextVon<NachweisNoetigException>(store->entferne(imDatei().slots()[0].id, nullptr, q)),
            QStringLiteral("NachweisNoetigException: zum Aendern der Sperre muss ein Faktor frisch vorgelegt werden"));

  const FrischerNachweis vorDemSperren = nachweis();
  store->_vergiss();
  EXPECT_FALSE(store->nachweisGilt(vorDemSperren));
  EXPECT_THROW(lauf(store->weiseNach(passwort(kPasswort))), LockedException);
  lauf(store->entsperreMit(passwort(kPasswort)));
  // Unlocking again does not revive a proof from before the lock.
  EXPECT_FALSE(store->nachweisGilt(vorDemSperren));
  // Here no lock lies in between: a second unlock of an open store is enough to void earlier
  // proofs.
  const FrischerNachweis vorDemEntsperren = nachweis();
  lauf(store->entsperreMit(passwort(kPasswort)));
  EXPECT_FALSE(store->nachweisGilt(vorDemEntsperren));

  // A proof of one store is nothing to another.
  auto anderer = neuerStore();
  lauf(anderer->entsperreMit(passwort(kPasswort)));
  // Both stores are open on the same file with the same passphrase, yet the proof holds only for
  // the instance that issued it.
  EXPECT_FALSE(anderer->nachweisGilt(nachweis()));
}

TEST_F(VaultStoreTest, NeuesFachWeistSichErstNachDemNaechstenEntsperrenNach) {
  einrichten();
  store->_vergiss();
  // The session has to begin with an unlock for this case. In a session that began with the setup
  // itself, FaktorenHinzufuegenUndEntfernen obtains a proof from a slot added along the way.
  lauf(store->entsperreMit(passwort(kPasswort)));
  const QString zweites = QStringLiteral("Zweites-Passwort-99");
  lauf(store->fuegeHinzu(passwort(zweites), nachweis()));
  // The passphrase is right and its slot is in the file, but it was added after the unlock and so
  // cannot prove anything yet.
  EXPECT_THROW(lauf(store->weiseNach(passwort(zweites))), UnlockFailedException);
  store->_vergiss();
  // The unlock may use the other passphrase; what counts is that the second slot was already there
  // when it happened.
  lauf(store->entsperreMit(passwort(kPasswort)));
  EXPECT_TRUE(store->nachweisGilt(nachweis(zweites)));
}

TEST_F(VaultStoreTest, PanikPasswortNimmtDenPlatzDerAttrappe) {
  einrichten();
  const KeyVault vorher = imDatei();
  const KeySlot attrappe = vorher.slots()[1];
  // "hilf" is far too short for the strength rule, so the factor must be made with the check
  // turned off.
  const KeySlot panik = lauf(store->fuegePanikHinzu(passwort(QStringLiteral("hilf"), true), nachweis()));
  const KeyVault nachher = imDatei();
  ASSERT_EQ(nachher.slots().size(), 2u);
  EXPECT_EQ(nachher.slots()[0], vorher.slots()[0]);
  EXPECT_EQ(nachher.slots()[1].id, panik.id);
  // The panic slot takes over the decoy's position and creation time. The file still has two slots
  // with the same ages, so neither count nor dates reveal the change.
  EXPECT_EQ(nachher.slots()[1].createdAt, attrappe.createdAt);
  EXPECT_EQ(panik.createdAt, attrappe.createdAt);
  EXPECT_FALSE(istAttrappe(nachher.slots()[1]));

  store->_vergiss();
  // The factor is an ordinary one without the panic flag; it is the opened slot that makes the
  // store raise the panic.
  EXPECT_THROW(lauf(store->entsperreMit(passwort(QStringLiteral("hilf")))), PanikAusgeloestException);
  EXPECT_FALSE(store->istEntsperrt());
  EXPECT_EQ(PanikAusgeloestException().text(), QStringLiteral("PanikAusgeloestException"));
  // The store itself only reports the panic and stays locked; its file is untouched, and the real
  // passphrase still opens it.
  EXPECT_EQ(lauf(store->entsperreMit(passwort(kPasswort))).view(), entropieMuster().view());
}

// The unlock stops at the first slot that opens, so no change may leave a passphrase that
// opens the panic slot and a real one.
TEST_F(VaultStoreTest, KeinPasswortOeffnetEchtesUndPanikFach) {
  const QString panik = QStringLiteral("Notfall-Kennwort-0815");
  const QString zweites = QStringLiteral("Zweites-Passwort-99");
  const QString einrichtenSlotId = einrichten().id;
  lauf(store->fuegePanikHinzu(passwort(panik, true), nachweis()));
  struct Fall {
    const char* name;
    std::function<QCoro::Task<>(FrischerNachweis)> aenderung;
    QString fehler;
  };
  // The lambdas are coroutines that reach their captures through the closure object, so this list
  // has to live until each returned task has finished. It does, because the loop runs every task
  // to its end before moving on.
  const std::vector<Fall> faelle = {
      {"the panic password as a further real one",
       [&](FrischerNachweis p) -> QCoro::Task<> { co_await store->fuegeHinzu(passwort(panik), p); },
       QStringLiteral("PanikGleichException: ein echtes Passwort darf nicht das Panik-Passwort sein")},
      {"a real password as the panic one",
       [&](FrischerNachweis p) -> QCoro::Task<> { co_await store->fuegePanikHinzu(passwort(kPasswort, true), p); },
       QStringLiteral("PanikGleichException: das Panik-Passwort darf kein echtes Passwort sein")},
  };
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(fall.name);
    const QByteArray vorher = test::dateiBytes(datei());
    const FrischerNachweis p = nachweis();
    EXPECT_EQ(test::fehlerTextVon<PanikGleichException>(fall.aenderung(p)), fall.fehler);
    EXPECT_EQ(test::dateiBytes(datei()), vorher);
    EXPECT_TRUE(store->nachweisGilt(p));  // refused before the proof was used
  }

  // Changing the real password: the new one is added, then the old one removed.
  lauf(store->fuegeHinzu(passwort(zweites), nachweis()));
  // No proof is needed, because the second passphrase remains as a real slot.
  lauf(store->entferne(einrichtenSlotId));
  // The first passphrase is gone, so the proof has to come from the second. The panic passphrase
  // is still refused as a real one after the change.
  EXPECT_EQ(test::fehlerTextVon<PanikGleichException>(store->fuegeHinzu(passwort(panik), nachweis(zweites))),
            QStringLiteral("PanikGleichException: ein echtes Passwort darf nicht das Panik-Passwort sein"));
  // The same panic password again replaces the panic slot.
  lauf(store->fuegePanikHinzu(passwort(panik, true), nachweis(zweites)));

  store->_vergiss();
  // Replacing the panic slot with the same passphrase must leave it working, and the real
  // passphrase must still lead to the entropy.
  EXPECT_THROW(lauf(store->entsperreMit(passwort(panik))), PanikAusgeloestException);
  EXPECT_FALSE(store->istEntsperrt());
  EXPECT_EQ(lauf(store->entsperreMit(passwort(zweites))).view(), entropieMuster().view());
}

// A passphrase that records the slots it is asked to open and how many of them were being
// opened at the same time.
class ZaehlenderFaktor final : public ErneuerndesOeffnen {
 public:
  explicit ZaehlenderFaktor(const QString& text) : _innen(passwort(text)) {}
  UnlockFactorKind kind() const override { return _innen->kind(); }
  QString label() const override { return _innen->label(); }
  QCoro::Task<KeySlot> createSlot(SecretBytes secret, std::int64_t createdAt) override {
    co_return co_await _innen->createSlot(std::move(secret), createdAt);
  }
  // Counts the call before the first suspension, so calls that overlap add up: three side by side
  // raise the peak to 3, while three in a row would leave it at 1. The exception is held back
  // until the counter has gone down again, because a wrong slot fails by throwing and would
  // otherwise stay counted as running.
  QCoro::Task<FachOeffnung> oeffne(KeySlot slot) override {
    versucht.append(slot.id);
    hoechstensZugleich = std::max(hoechstensZugleich, ++zugleich);
    std::optional<FachOeffnung> offen;
    std::exception_ptr fehler;
    try {
      offen = co_await _innen->oeffne(std::move(slot));
    } catch (...) {
      fehler = std::current_exception();
    }
    --zugleich;
    // Passes the original exception on, so the store reacts as it would to the plain passphrase
    // factor.
    if (fehler) std::rethrow_exception(fehler);
    co_return std::move(*offen);
  }
  QStringList versucht;
  int zugleich = 0;
  int hoechstensZugleich = 0;

 private:
  std::shared_ptr<PassphraseFactor> _innen;
};

// The time of an unlock must not tell which passphrase was typed: the real one, another real
// one, the panic passphrase and a wrong one each derive every passphrase slot (the decoy
// included), all of them side by side, and only then is the outcome known.
TEST_F(VaultStoreTest, EveryPassphraseSlotIsDerivedAtOnceWhicheverPassphraseIsTyped) {
  const QString zweites = QStringLiteral("Zweites-Passwort-99");
  const QString panik = QStringLiteral("hilf-mir");
  enum class Ausgang { offen, panikAusgeloest, zu };
  // Locks first so that each run starts from the same state, then turns the outcome into a value.
  // The shared pointer has an empty deleter because the factor lives on the caller's stack; this
  // holds only because lauf finishes the unlock before the lambda returns.
  const auto entsperre = [](VaultSecretStore& s, ZaehlenderFaktor& faktor) {
    s._vergiss();
    try {
      lauf(s.entsperreMit(std::shared_ptr<ZaehlenderFaktor>(&faktor, [](ZaehlenderFaktor*) {})));
    } catch (const PanikAusgeloestException&) {
      return Ausgang::panikAusgeloest;
    } catch (const UnlockFailedException&) {
      return Ausgang::zu;
    }
    return Ausgang::offen;
  };
  // Expects the factor to be asked for each passphrase slot in file order and for all of them to
  // be open at once. With three slots that means three recorded ids and a peak of 3, whatever the
  // outcome.
  const auto pruefe = [&](VaultSecretStore& s, const QString& text, Ausgang erwartet) {
    SCOPED_TRACE(text.toStdString());
    QStringList alle;
    for (const KeySlot& slot : imDatei().slotsOf(UnlockFactorKind::passphrase)) alle.append(slot.id);
    // Twice: the slot that opened last time changes nothing.
    for (int mal = 0; mal < 2; ++mal) {
      // A new factor per round starts with empty counters.
      ZaehlenderFaktor faktor(text);
      EXPECT_EQ(entsperre(s, faktor), erwartet);
      EXPECT_EQ(faktor.versucht, alle);
      EXPECT_EQ(faktor.hoechstensZugleich, alle.size());
    }
  };

  einrichten();
  // One passphrase and its decoy behind it.
  ASSERT_EQ(imDatei().slotsOf(UnlockFactorKind::passphrase).size(), 2u);
  pruefe(*store, kPasswort, Ausgang::offen);
  pruefe(*store, QStringLiteral("falsch"), Ausgang::zu);

  // The wrong passphrase above left the store locked, and adding slots needs it open.
  lauf(store->entsperreMit(passwort(kPasswort)));
  lauf(store->fuegePanikHinzu(passwort(panik, true), nachweis()));
  lauf(store->fuegeHinzu(passwort(zweites), nachweis()));
  // The panic slot took the decoy's place and the second passphrase was appended: real, panic,
  // real.
  ASSERT_EQ(imDatei().slotsOf(UnlockFactorKind::passphrase).size(), 3u);
  const QByteArray datei0 = test::dateiBytes(datei());
  auto neu = neuerStore();
  // Covers both the instance that made the changes and one that knows only the file.
  for (VaultSecretStore* s : {store.get(), neu.get()}) {
    pruefe(*s, kPasswort, Ausgang::offen);
    pruefe(*s, zweites, Ausgang::offen);
    pruefe(*s, QStringLiteral("falsch"), Ausgang::zu);
  }
  // Nothing about the unlocks is written down.
  EXPECT_EQ(test::dateiBytes(datei()), datei0);
  // Comes after the comparison of the file, which therefore speaks only for ordinary and failed
  // unlocks.
  pruefe(*neu, panik, Ausgang::panikAusgeloest);
}

TEST_F(VaultStoreTest, KaputteDateiBleibtEinFehlerUndWirdNieUeberschrieben) {
  // Valid JSON with a number where the nonce should be, so parsing succeeds and reading the slot
  // fails.
  const QByteArray kaputt = R"({"version":2,"slots":[{"id":"AAAAAAAAAAAAAAAA","kind":"passphrase","nonce":7}]})";
  test::schreibeDatei(datei(), kaputt);
  const QString erwartet = QStringLiteral("VaultFormatException: Fachdatei nicht lesbar (TypeError)");
  EXPECT_EQ(test::fehlerTextVon<VaultFormatException>(store->read()), erwartet);
  // The same error for every later operation, also those that would write.
  EXPECT_EQ(test::fehlerTextVon<VaultFormatException>(store->read()), erwartet);
  EXPECT_EQ(test::fehlerTextVon<VaultFormatException>(store->write(entropieMuster())), erwartet);
  EXPECT_EQ(test::fehlerTextVon<VaultFormatException>(store->setzeEmpfangsTakt(30)), erwartet);
  EXPECT_EQ(test::fehlerTextVon<VaultFormatException>(store->fuegeHinzu(passwort(kPasswort))), erwartet);
  EXPECT_EQ(test::fehlerTextVon<VaultFormatException>(store->entsperreMit(passwort(kPasswort))), erwartet);
  EXPECT_THROW(store->faecher(), VaultFormatException);
  // The damaged bytes must survive even the operations that would write, since they may be the
  // only copy of the identity; a leftover temporary file would show that a write had begun.
  EXPECT_EQ(test::dateiBytes(datei()), kaputt);
  EXPECT_FALSE(QFile::exists(datei() + QStringLiteral(".neu")));

  test::schreibeDatei(datei(), "{kein json");
  // A new instance meets the other kind of damage, text that is not JSON at all. Only the start of
  // the message is compared, as the rest comes from the parser.
  auto zweiter = neuerStore();
  EXPECT_TRUE(test::fehlerTextVon<VaultFormatException>(zweiter->read())
                  .startsWith(QStringLiteral("VaultFormatException: kein gueltiges JSON: ")));
  EXPECT_THROW(lauf(zweiter->write(entropieMuster())), VaultFormatException);
  EXPECT_EQ(test::dateiBytes(datei()), QByteArray("{kein json"));
}

// Both tasks are already running when they arrive here, so awaiting them one after the other does
// not serialise them. The 2 is returned only if neither threw.
QCoro::Task<int> beide(QCoro::Task<KeySlot> a, QCoro::Task<KeySlot> b) {
  co_await std::move(a);
  co_await std::move(b);
  co_return 2;
}

TEST_F(VaultStoreTest, UeberlappendeAenderungenBleibenBeide) {
  einrichten();
  // Two proofs, because each change spends its own.
  const FrischerNachweis p1 = nachweis();
  const FrischerNachweis p2 = nachweis();
  // Both start before either has written; each derivation runs on a worker.
  QCoro::Task<KeySlot> erste = store->fuegeHinzu(passwort(QStringLiteral("Zweites-Passwort-99")), p1);
  QCoro::Task<KeySlot> zweite = store->fuegeHinzu(passwort(QStringLiteral("Drittes-Passwort-77")), p2);
  EXPECT_EQ(lauf(beide(std::move(erste), std::move(zweite))), 2);
  // If the later write were based on the state before the earlier one, one of the new slots would
  // be missing and the count would be 2.
  const KeyVault vault = imDatei();
  // Three real passphrase slots and no decoy.
  EXPECT_EQ(vault.slots().size(), 3u);
  store->_vergiss();
  for (const char* text : {"Zweites-Passwort-99", "Drittes-Passwort-77"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(lauf(store->entsperreMit(passwort(QString::fromLatin1(text)))).view(), entropieMuster().view());
  }
}

TEST_F(VaultStoreTest, FaktorenHinzufuegenUndEntfernen) {
  const KeySlot erstes = einrichten();
  const KeySlot zweites = lauf(store->fuegeHinzu(passwort(QStringLiteral("Zweites-Passwort-99")), nachweis()));
  KeyVault vault = imDatei();
  ASSERT_EQ(vault.slots().size(), 2u);  // the decoy went
  EXPECT_FALSE(istAttrappe(vault.slots()[0]));
  EXPECT_FALSE(istAttrappe(vault.slots()[1]));

  // Removing one of two real slots needs no proof; a decoy takes its place and age.
  lauf(store->entferne(erstes.id));
  vault = imDatei();
  ASSERT_EQ(vault.slots().size(), 2u);
  // The decoy stands at index 0, where the removed slot was, and carries its creation time; the
  // remaining real slot does not move.
  EXPECT_TRUE(istAttrappe(vault.slots()[0]));
  EXPECT_EQ(vault.slots()[0].createdAt, erstes.createdAt);
  EXPECT_EQ(vault.slots()[1].id, zweites.id);

  EXPECT_EQ(test::fehlerTextVon<ArgumentError>(store->entferne(QStringLiteral("gibt-es-nicht-xy"))),
            QStringLiteral("ArgumentError: kein Fach mit der Kennung gibt-es-nicht-xy"));

  // The last real slot: not without a proof, and nothing changes.
  const QByteArray vorher = test::dateiBytes(datei());
  // Removing the last real slot would put the entropy back into the device storage without a
  // passphrase, so this step asks for a proof where the removal above did not.
  EXPECT_THROW(lauf(store->entferne(zweites.id)), NachweisNoetigException);
  EXPECT_EQ(test::dateiBytes(datei()), vorher);
  lauf(store->entferne(zweites.id, nullptr, nachweis(QStringLiteral("Zweites-Passwort-99"))));
  vault = imDatei();
  EXPECT_TRUE(vault.isEmpty());
  EXPECT_FALSE(vault.einstellungsMac());
  EXPECT_FALSE(test::dateiBytes(datei()).contains("settingsMac"));
  // Asks the device store directly, because the vault store's own answer would not show where the
  // entropy now lies.
  EXPECT_EQ(lauf(geraet->read())->view(), entropieMuster().view());
  EXPECT_EQ(lauf(store->read())->view(), entropieMuster().view());

  // Locked, a slot cannot be removed.

  lauf(store->fuegeHinzu(passwort(kPasswort)));
  store->_vergiss();
  // The id is valid and taken from the file, so the refusal comes from the lock alone.
  EXPECT_THROW(lauf(store->entferne(imDatei().slots()[0].id)), LockedException);
  EXPECT_THROW(lauf(store->fuegeHinzu(passwort(QStringLiteral("Zweites-Passwort-99")))), LockedException);
}

TEST_F(VaultStoreTest, ZweiAttrappenWerdenEine) {
  // A file with one real passphrase slot and two decoys: the first decoy stays.
  const SecretBytes e = entropieMuster();
  // Builds a decoy by hand: sealed under a random key, so that no passphrase opens it, with an id
  // computed from the entropy and the same salt that goes into its derivation parameters. Those
  // parameters are kept tiny because an unlock derives the decoys too.
  const auto attrappe = [&](std::int64_t zeit) {
    const Argon2Params kdf{64, 1, 1, key_vault::zufallsBytes(16)};
    return KeyVault::sealSlot(zeit, key_vault::zufallsGeheimnis(32), UnlockFactorKind::passphrase,
                              QStringLiteral("Passwort"), key_vault::zufallsGeheimnis(16),
                              SlotAngaben{.kdf = kdf, .id = VaultSecretStore::_attrappenKennung(e, kdf.salt)});
  };
  const KeySlot a1 = attrappe(1);
  const KeySlot a2 = attrappe(2);
  const KeySlot echt = lauf(passwort(kPasswort)->createSlot(e.clone(), 3));
  // The real slot lies between the decoys, which shows that the clean-up on unlock takes out the
  // second decoy and leaves the order of the others alone.
  test::schreibeDatei(datei(), KeyVault::leer().mitSlot(a1).mitSlot(echt).mitSlot(a2).toJsonString());
  lauf(store->entsperreMit(passwort(kPasswort)));
  const KeyVault vault = imDatei();
  ASSERT_EQ(vault.slots().size(), 2u);
  EXPECT_EQ(vault.slots()[0].id, a1.id);
  EXPECT_EQ(vault.slots()[1].id, echt.id);
}

TEST_F(VaultStoreTest, FalscherMacSetztDieEinstellungenZurueck) {
  einrichten();
  lauf(store->setzeSperrfrist(-1));
  lauf(store->setzeEmpfangsTakt(60));
  EXPECT_TRUE(imDatei().einstellungenEcht(entropieMuster()));

  // With the matching MAC a new instance shows "never" only after an unlock.
  auto echt = neuerStore();
  // Before the first unlock the MAC cannot be checked, so the instance reports 0 instead of the
  // stored -1.
  EXPECT_EQ(echt->faecher()->sperrfristSekunden(), 0);
  lauf(echt->entsperreMit(passwort(kPasswort)));
  EXPECT_EQ(echt->faecher()->sperrfristSekunden(), -1);
  echt->_vergiss();
  // Once checked, the value stays known to this instance even after it is locked again.
  EXPECT_EQ(echt->faecher()->sperrfristSekunden(), -1);

  // Settings changed behind the store's back do not survive the next unlock.
  QByteArray text = test::dateiBytes(datei());
  // Relies on the exact spacing of the written JSON. If the format changed, nothing would be
  // replaced and the expectations below would fail.
  text.replace("\"backgroundPollMinutes\": 60", "\"backgroundPollMinutes\": 61");
  test::schreibeDatei(datei(), text);
  auto faelscher = neuerStore();
  lauf(faelscher->entsperreMit(passwort(kPasswort)));
  const KeyVault vault = imDatei();
  // Only the poll interval was altered, yet both settings fall back, here to 0 and 15, since the
  // one MAC covers them together. The reset values then get a MAC of their own.
  EXPECT_EQ(vault.sperrfristSekunden(), 0);
  EXPECT_EQ(vault.empfangsTaktMinuten(), 15);
  EXPECT_TRUE(vault.einstellungenEcht(entropieMuster()));
}

TEST_F(VaultStoreTest, EinstellungenUndEntropiePruefen) {
  EXPECT_EQ(test::fehlerTextVon<KeltoException>(store->setzeSperrfrist(30)),
            QStringLiteral("StateError: Es gibt keine Faecher"));
  // Unlike the lock period, the poll interval can be set without any slot. This creates a file
  // with no slots and no MAC.
  lauf(store->setzeEmpfangsTakt(-2));
  const QByteArray text = test::dateiBytes(datei());
  EXPECT_FALSE(text.contains("settingsMac"));
  EXPECT_EQ(imDatei().empfangsTaktMinuten(), -2);
  EXPECT_TRUE(imDatei().isEmpty());
  // The file holds no slots, so the entropy is not in memory.
  EXPECT_THROW(lauf(store->setzeSperrfrist(30)), LockedException);

  try {
    // Called without lauf on purpose: the range is checked at the call itself, before there is a
    // task to wait for. An exception stored inside the task would not be caught here.
    store->setzeSperrfrist(3601);
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.text(), QStringLiteral("ArgumentError: sekunden: keine gueltige Frist"));
  }
  EXPECT_THROW(store->setzeEmpfangsTakt(1441), ArgumentError);
  try {
    // One byte short of the required 16, and again refused at the call itself.
    store->write(SecretBytes(15));
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.text(), QStringLiteral("ArgumentError: Entropie muss 16 Bytes haben, hat 15"));
  }
  lauf(store->write(entropieMuster()));
  lauf(store->fuegeHinzu(passwort(kPasswort)));
  EXPECT_EQ(test::fehlerTextVon<StateError>(store->write(entropieMuster())),
            QStringLiteral("StateError: Es gibt bereits Faecher — erst alle Faktoren entfernen, dann eine neue "
                           "Identitaet anlegen"));
  // The interval stored before there were any slots is kept when the first factor is added, and
  // the refused write leaves it alone too.
  EXPECT_EQ(imDatei().empfangsTaktMinuten(), -2);
}

TEST_F(VaultStoreTest, OhneIdentitaetNichtsZuVerschliessen) {
  EXPECT_EQ(test::fehlerTextVon<StateError>(store->fuegeHinzu(passwort(kPasswort))),
            QStringLiteral("StateError: Ohne Identitaet gibt es nichts zu verschliessen"));
  EXPECT_EQ(test::fehlerTextVon<StateError>(store->entsperreMit(passwort(kPasswort))),
            QStringLiteral("StateError: Es gibt keine Faecher zu oeffnen"));
  // Neither refused call may leave an empty vault file behind.
  EXPECT_FALSE(QFile::exists(datei()));
}

class SchluesselspeicherVaultTest : public VaultStoreTest {
 protected:
  test::SchluesselfachSimulator nativ{kanaele};
  // Each call makes a new factor. What opens the slot lies in the folder and in the simulator, so
  // no object has to be kept from creation to unlocking.
  std::shared_ptr<KeystoreFactor> sperre() {
    return std::make_shared<KeystoreFactor>(
        std::make_shared<GeraeteFach>(GeraeteArt::geraetesperre, ordner.path(), kanaele),
        UnlockFactorKind::deviceCredential, QStringLiteral("Geraetesperre"));
  }
  QString kekDatei(const QString& id) const {
    return QDir(ordner.path()).filePath(KeystoreFactor::schluesselFuer(id) + QStringLiteral(".bin"));
  }
};

TEST_F(SchluesselspeicherVaultTest, AbgelaufenerNachweisHinterlaesstKeinenEintrag) {
  einrichten();
  const FrischerNachweis p = nachweis();
  const QByteArray vorher = test::dateiBytes(datei());
  // The user takes 121 s at the device-credential prompt.
  nativ.vorDemPrompt = [this] { uhr.advance(milliseconds(121000)); };
  // The proof is good when the call begins but 121000 ms old once the prompt is answered, past the
  // limit of 120000. It therefore has to be checked again after the slot is made, and the key file
  // that came with the slot has to be removed.
  EXPECT_THROW(lauf(store->fuegeHinzu(sperre(), p)), NachweisNoetigException);
  EXPECT_EQ(test::dateiBytes(datei()), vorher);
  // The search goes by the prefix of the name, because the id of the abandoned slot never reaches
  // the test.
  const QStringList dateien = QDir(ordner.path()).entryList({QStringLiteral("kelto_slot_kek_*")}, QDir::Files);
  EXPECT_TRUE(dateien.isEmpty()) << dateien.join(QLatin1Char(',')).toStdString();
}

TEST_F(SchluesselspeicherVaultTest, EntsperrenEntfernenUndLoeschen) {
  einrichten();
  const KeySlot slot = lauf(store->fuegeHinzu(sperre(), nachweis()));
  EXPECT_TRUE(QFile::exists(kekDatei(slot.id)));
  store->_vergiss();
  EXPECT_EQ(lauf(store->entsperreMit(sperre())).view(), entropieMuster().view());
  // The vault has no biometric slot, so this fails. The store stays open afterwards, as the
  // removal below goes through without another unlock.
  EXPECT_THROW(lauf(store->entsperreMit(std::make_shared<KeystoreFactor>(
                   std::make_shared<GeraeteFach>(GeraeteArt::biometrie, ordner.path(), kanaele),
                   UnlockFactorKind::biometric, QStringLiteral("Fingerabdruck")))),
               UnlockFailedException);

  // The factor is handed over so that its key file goes together with the slot. The passphrase
  // slot remains, hence no proof.
  lauf(store->entferne(slot.id, sperre()));
  EXPECT_FALSE(QFile::exists(kekDatei(slot.id)));
  EXPECT_FALSE(imDatei().slotById(slot.id));

  const KeySlot wieder = lauf(store->fuegeHinzu(sperre(), nachweis()));
  // Stands for other data in the same folder, which removing the identity must not touch.
  test::schreibeDatei(ordner.filePath(QStringLiteral("kelto.db")), "bleibt");
  nativ.aufrufe.clear();
  lauf(store->remove());
  EXPECT_FALSE(QFile::exists(datei()));
  EXPECT_FALSE(QFile::exists(kekDatei(wieder.id)));
  EXPECT_TRUE(QFile::exists(ordner.filePath(QStringLiteral("kelto.db"))));
  // Both platform keys are deleted, although only the device credential was used here.
  EXPECT_EQ(nativ.aufrufe, QStringList({QStringLiteral("loesche:biometrie"), QStringLiteral("loesche:geraetesperre")}));
  EXPECT_FALSE(lauf(store->read()));
  EXPECT_FALSE(store->istEntsperrt());
}

// A passphrase that is presented only when the test opens the gate, like a slow Argon2id
// run or a security key waiting for its touch.
class GehaltenerFaktor final : public ErneuerndesOeffnen {
 public:
  explicit GehaltenerFaktor(std::shared_ptr<PassphraseFactor> innen) : _innen(std::move(innen)) {}
  UnlockFactorKind kind() const override { return _innen->kind(); }
  QString label() const override { return _innen->label(); }
  QCoro::Task<KeySlot> createSlot(SecretBytes secret, std::int64_t createdAt) override {
    co_return co_await _innen->createSlot(std::move(secret), createdAt);
  }
  // Reports that the unlock has got this far, then holds it until the test opens the gate. Both
  // the real slot and the decoy come through here, so the signal is given twice and the two calls
  // wait at the same gate.
  QCoro::Task<FachOeffnung> oeffne(KeySlot slot) override {
    wartet.complete();
    co_await tor;
    co_return co_await _innen->oeffne(std::move(slot));
  }
  async::Completer<> wartet;
  async::Completer<> tor;

 private:
  std::shared_ptr<PassphraseFactor> _innen;
};

// Locks while the unlock waits for its factor, then lets the factor answer.
QCoro::Task<QString> sperrenWaehrendDesEntsperrens(VaultSecretStore& store, std::shared_ptr<GehaltenerFaktor> faktor) {
  // The unlock starts running at once. Waiting for the factor's signal before locking makes sure
  // the lock falls in the middle of it and not before it.
  QCoro::Task<SecretBytes> entsperren = store.entsperreMit(faktor);
  co_await faktor->wartet;
  store._vergiss();
  faktor->tor.complete();
  try {
    co_await std::move(entsperren);
  } catch (const LockedException& e) {
    co_return e.text();
  }
  // Reached only if the unlock succeeded in spite of the lock; the text then fails the comparison
  // in the test.
  co_return QStringLiteral("kein Fehler");
}

TEST_F(VaultStoreTest, SperreWaehrendDesEntsperrensGewinnt) {
  einrichten();
  store->_vergiss();
  auto faktor = std::make_shared<GehaltenerFaktor>(passwort(kPasswort));
  EXPECT_EQ(lauf(sperrenWaehrendDesEntsperrens(*store, faktor)),
            QStringLiteral("LockedException: die App ist gesperrt"));
  // The factor did deliver the entropy, but only after the lock, so the late result must not open
  // the store again.
  EXPECT_FALSE(store->istEntsperrt());
  EXPECT_EQ(test::fehlerTextVon<LockedException>(store->read()),
            QStringLiteral("LockedException: die App ist gesperrt"));
  // The next unlock is not held back by the one that lost.
  EXPECT_EQ(lauf(store->entsperreMit(passwort(kPasswort))).view(), entropieMuster().view());
}

TEST_F(VaultStoreTest, FehlgeschlagenesSchreibenNachDemEntsperrenBleibtStill) {
  test::schreibeDatei(datei(), test::dateiBytes(QStringLiteral(KELTO_VAULT_DATEN "/fassung1.json")));
  // The temporary name is taken by a folder: the upkeep write fails.
  ASSERT_TRUE(QDir().mkdir(datei() + QStringLiteral(".neu")));
  // The upgrade that follows the unlock cannot be written, but the caller still gets the entropy.
  EXPECT_EQ(lauf(store->entsperreMit(passwort(kPasswort))).view(), entropieMuster().view());
  EXPECT_EQ(imDatei().version(), 1);
  // The store goes on reporting the single slot that is on disk, not the decoy it failed to write.
  EXPECT_EQ(store->faecher()->slots().size(), 1u);
  // Settings writes report the failure and leave the file as it was.
  EXPECT_THROW(lauf(store->setzeSperrfrist(60)), FachDateiException);
  EXPECT_EQ(imDatei().sperrfristSekunden(), 300);
}

TEST_F(VaultStoreTest, SichererSpeicherFehlerHabenIhreArt) {
  speicher.kaputt = true;
  EXPECT_EQ(test::fehlerTextVon<SchluesselspeicherException>(store->read()),
            QStringLiteral("SchluesselspeicherException: Schluesselspeicher nicht lesbar (SichererSpeicherException)"));
  // Caught as the general StorageException while the text names the more specific type, so callers
  // can handle either.
  EXPECT_EQ(
      test::fehlerTextVon<StorageException>(store->write(entropieMuster())),
      QStringLiteral("SchluesselspeicherException: Schluesselspeicher nicht beschreibbar (SichererSpeicherException)"));
  EXPECT_THROW(lauf(geraet->remove()), SchluesselspeicherException);
  speicher.kaputt = false;
  // The asterisk is not a base64 character, so decoding itself fails.
  speicher.eintraege.insert(QStringLiteral("kelto_identity_entropy_v1"), "nicht*base64");
  EXPECT_EQ(test::fehlerTextVon<StorageException>(store->read()),
            QStringLiteral("StorageException: die gespeicherte Identitaet ist beschaedigt"));
  // Valid base64, but it decodes to 3 bytes where 16 are needed, which gives a different message
  // from text that cannot be decoded.
  speicher.eintraege.insert(QStringLiteral("kelto_identity_entropy_v1"), "AAAA");
  EXPECT_EQ(test::fehlerTextVon<StorageException>(store->read()),
            QStringLiteral("StorageException: die gespeicherte Identitaet hat die falsche Groesse"));
}

}  // namespace
}  // namespace kelto
