/*
 * Exercises KeltoSignalStore in memory, without a database. Each test makes a change and checks
 * two things together: the state, which holds the current values, and the delta, which names the
 * changed keys in the order they were first touched. Calling markClean empties the delta after the
 * preparation, so that what follows shows only the change under test. The later tests run real
 * messages between participants and take the effects back, first through a full snapshot and then
 * through a recording that keeps only the changed keys.
 */
#include "core/store/signal_store.h"

#include "signal/errors.h"
#include "signal_store_fixture.h"

#include <gtest/gtest.h>

#include <QVariant>

#include <string>
#include <vector>

namespace kelto {
namespace {

using signalproto::Direction;
using signalproto::ProtocolAddress;
using signalproto::PublicKey;
using test::Teilnehmer;

// Gives the keys in insertion order as a plain vector, so that a comparison checks the order along
// with the content.
std::vector<QString> folge(const EinfuegeMenge<QString>& menge) { return menge.folge(); }
std::vector<std::uint32_t> folge(const EinfuegeMenge<std::uint32_t>& menge) { return menge.folge(); }

class SignalStoreTest : public ::testing::Test {
 protected:
  Teilnehmer alice{101};
  Teilnehmer bob{202};
  Teilnehmer carol{303};
  // Refers into alice's store, so alice has to be declared before it.
  KeltoSignalStore& store = *alice.store;
};

// The name itself encodes the identity key, so the store can refuse a wrong key without having
// seen the right one before.
TEST_F(SignalStoreTest, SaveIdentityStoresOnlyTheKeyTheAddressEncodes) {
  const PublicKey bobKey = bob.store->identity().keyPair().publicKey();
  const PublicKey carolKey = carol.store->identity().keyPair().publicKey();
  // "-" and blanks are dropped and case is folded before the address is compared.
  QString bobAnders = bob.name().toUpper();
  bobAnders.insert(8, QStringLiteral("-"));
  struct Fall {
    const char* was;
    std::vector<std::pair<QString, PublicKey>> aufrufe;
    // True means a new identity was stored. A refused key and an unchanged one both give false, so
    // the result alone does not tell these two apart.
    std::vector<bool> ergebnisse;
    std::vector<QString> gespeichert;
  };
  const std::vector<Fall> faelle = {
      {"foreign key under bob's name", {{bob.name(), carolKey}}, {false}, {}},
      {"a name that is no address", {{QStringLiteral("bob"), bobKey}}, {false}, {}},
      {"first and second save of the same key",
       {{bob.name(), bobKey}, {bob.name(), bobKey}},
       {true, false},
       {bob.name()}},
      {"mismatch after a first save", {{bob.name(), bobKey}, {bob.name(), carolKey}}, {true, false}, {bob.name()}},
      {"a non-normalised spelling of the address", {{bobAnders, bobKey}}, {true}, {bobAnders}},
  };
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(fall.was);
    // A fresh store for each case, as identities kept from an earlier one would show up in the
    // names and the delta.
    Teilnehmer frisch{7};
    std::vector<bool> ergebnisse;
    for (const auto& [name, key] : fall.aufrufe) ergebnisse.push_back(frisch.store->saveIdentity({name, 1}, key));
    EXPECT_EQ(ergebnisse, fall.ergebnisse);
    std::vector<QString> namen;
    for (const auto& [name, key] : frisch.store->state().identities) {
      namen.push_back(name);
      // Carol's key never passes for Bob's name, so whatever was stored has to be Bob's key, also
      // after the mismatch that follows a first save.
      EXPECT_EQ(key, bobKey.serialize());
    }
    EXPECT_EQ(namen, fall.gespeichert);
    EXPECT_EQ(folge(frisch.store->delta().identities), fall.gespeichert);
  }
}

TEST_F(SignalStoreTest, TrustIsExactlyTheKeyOfTheAddress) {
  const PublicKey bobKey = bob.store->identity().keyPair().publicKey();
  const PublicKey carolKey = carol.store->identity().keyPair().publicKey();

  // Nothing stored: the key comes from the address itself.
  const auto vonAdresse = store.getIdentity(bob.adresse(3));
  ASSERT_TRUE(vonAdresse);
  EXPECT_EQ(*vonAdresse, bobKey);
  EXPECT_FALSE(store.getIdentity({QStringLiteral("kein-adresse"), 1}));

  // Sending and receiving follow the same rule: the key has to be the one the name encodes.
  for (const Direction richtung : {Direction::sending, Direction::receiving}) {
    EXPECT_TRUE(store.isTrustedIdentity(bob.adresse(), bobKey, richtung));
    EXPECT_FALSE(store.isTrustedIdentity(bob.adresse(), carolKey, richtung));
    // No first-use trust for a name that encodes no key.
    EXPECT_FALSE(store.isTrustedIdentity({QStringLiteral("bob"), 1}, carolKey, richtung));
  }
  // Saving the identity changes none of the answers: the right key is still returned for another
  // device and the foreign one is still refused.
  ASSERT_TRUE(store.saveIdentity(bob.adresse(), bobKey));
  EXPECT_EQ(store.getIdentity(bob.adresse(2)), bobKey);
  EXPECT_FALSE(store.isTrustedIdentity(bob.adresse(), carolKey, Direction::receiving));
}

TEST_F(SignalStoreTest, MarkingKyberKeysUsed) {
  test::legeSchluesselAn(store, std::nullopt, 1, 5, false);
  test::legeSchluesselAn(store, std::nullopt, 1, 9, true);
  // Takes the two new keys out of the delta, so that only the effects of their use show up below.
  store.markClean();
  const PublicKey baseA = signalproto::KeyPair::generate().publicKey;
  const PublicKey baseB = signalproto::KeyPair::generate().publicKey;
  ASSERT_EQ(store.kyberEinmalCount(), 1u);

  // A one-time key is gone after its use.
  store.markKyberPreKeyUsed(5, 1, baseA);
  EXPECT_FALSE(store.loadKyberPreKey(5));
  EXPECT_EQ(store.kyberEinmalCount(), 0u);
  // The delta still names 5 although the state no longer holds it; that is how a removal reaches
  // the database.
  EXPECT_EQ(folge(store.delta().kyberPreKeys), std::vector<std::uint32_t>{5});

  // A last-resort key stays; each (key, signed key, base key) is recorded once, a repeat is counted.
  store.markKyberPreKeyUsed(9, 1, baseA);
  store.markKyberPreKeyUsed(9, 1, baseA);
  // Only the second call repeated a triple. The two calls below change the signed key number and
  // the base key, so each makes a new triple and the counter stays at 1 with three triples held.
  EXPECT_EQ(store.replayCount(), 1u);
  store.markKyberPreKeyUsed(9, 2, baseA);
  store.markKyberPreKeyUsed(9, 1, baseB);
  EXPECT_EQ(store.replayCount(), 1u);
  EXPECT_TRUE(store.loadKyberPreKey(9));
  const QString hexA = QString::fromLatin1(baseA.serialize().toHex());
  // A serialised public key has 33 bytes, a type byte and 32 bytes of key, which makes 66 hex
  // digits.
  ASSERT_EQ(hexA.size(), 66);
  const std::vector<QString> erwartet = {QStringLiteral("9:1:") + hexA, QStringLiteral("9:2:") + hexA,
                                         QStringLiteral("9:1:") + QString::fromLatin1(baseB.serialize().toHex())};
  EXPECT_EQ(folge(store.delta().kyberBenutzt), erwartet);
  EXPECT_EQ(store.state().kyberBenutzt.size(), 3u);
  // Use of the last-resort key 9 adds triples but leaves the key's own row alone, so 5 is still
  // the sole entry.
  EXPECT_EQ(folge(store.delta().kyberPreKeys), std::vector<std::uint32_t>{5});

  // An unknown id changes nothing.
  const StoreDelta vorher = store.delta();
  store.markKyberPreKeyUsed(77, 1, baseA);
  EXPECT_EQ(store.delta().kyberBenutzt, vorher.kyberBenutzt);
  EXPECT_EQ(store.delta().kyberPreKeys, vorher.kyberPreKeys);
  EXPECT_EQ(store.replayCount(), 1u);
}

TEST_F(SignalStoreTest, RemovingAKyberKeyTakesOnlyItsOwnTriples) {
  // Has the form of a real base key in hex: the type byte 05 and 64 digits, 66 characters in all.
  const QString basis = QStringLiteral("05") + QString(64, QLatin1Char('a'));
  SignalStoreState state;
  // These bytes are no valid records. That does no harm here, as nothing in the test parses them.
  state.kyberPreKeys[7] = KyberEintrag{test::bytesVon("sieben"), true};
  state.kyberPreKeys[17] = KyberEintrag{test::bytesVon("siebzehn"), true};
  // The triples that begin with 17 and 70 and the one with 7 in second place show that the first
  // number has to match as a whole. A search for 7 anywhere, or for a leading 7 without its colon,
  // would take too many.
  state.kyberBenutzt = {QStringLiteral("7:1:") + basis, QStringLiteral("7:2:") + basis, QStringLiteral("17:1:") + basis,
                        QStringLiteral("70:1:") + basis, QStringLiteral("1:7:") + basis};
  // A state handed to the constructor counts as already stored, so the delta starts empty and
  // later names only what removeKyberPreKey took away.
  KeltoSignalStore geladen(SignalIdentityBridge::fromDerived(alice.keys, 1), std::move(state));

  geladen.removeKyberPreKey(7);
  EXPECT_EQ(geladen.state().kyberBenutzt,
            (std::set<QString>{QStringLiteral("17:1:") + basis, QStringLiteral("70:1:") + basis,
                               QStringLiteral("1:7:") + basis}));
  EXPECT_EQ(folge(geladen.delta().kyberBenutzt),
            (std::vector<QString>{QStringLiteral("7:1:") + basis, QStringLiteral("7:2:") + basis}));
  EXPECT_EQ(folge(geladen.delta().kyberPreKeys), std::vector<std::uint32_t>{7});
  EXPECT_TRUE(geladen.state().kyberPreKeys.contains(17));
  EXPECT_EQ(geladen.letzteRettungId(), 17u);

  // Without the key itself only the triples go.
  geladen.markClean();
  // No key 70 is held, but its triple is, so the delta names the triple and no key.
  geladen.removeKyberPreKey(70);
  EXPECT_TRUE(geladen.delta().kyberPreKeys.empty());
  EXPECT_EQ(folge(geladen.delta().kyberBenutzt), std::vector<QString>{QStringLiteral("70:1:") + basis});
}

TEST_F(SignalStoreTest, DevicesOfANameComparesTheWholeName) {
  const QString bobName = bob.name();
  SignalStoreState state;
  // Nine keys, of which five split to Bob's name: devices 3, 1 and 2, the one ending in ":zwei"
  // and the one with nothing after the colon. The others have a longer, a shorter, an empty or no
  // name part.
  for (const QString& key :
       {bobName + QStringLiteral(":3"), bobName + QStringLiteral(":1"), bobName + QStringLiteral(":2"),
        bobName + QStringLiteral("x:4"), bobName.left(20) + QStringLiteral(":5"), bobName + QStringLiteral(":zwei"),
        bobName + QStringLiteral(":"), QStringLiteral(":6"), bobName}) {
    state.sessions[key] = test::bytesVon("sitzung");
  }
  KeltoSignalStore geladen(SignalIdentityBridge::fromDerived(alice.keys, 1), std::move(state));

  // The numbers come back in ascending order. Keys whose device part is no number belong to the
  // name but yield no device.
  EXPECT_EQ(geladen.geraeteVon(bobName), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(geladen.geraeteVon(bobName + QStringLiteral("x")), std::vector<std::uint32_t>{4});
  // The key ":6" does not count as a session of the empty name, because splitting it gives no name
  // at all.
  EXPECT_TRUE(geladen.geraeteVon(QString()).empty());
  EXPECT_TRUE(geladen.containsSession({bobName, 2}));
  EXPECT_FALSE(geladen.containsSession({bobName, 4}));

  // Every key that splits to the name goes, also the one whose device id does not parse.
  geladen.deleteAllSessions(bobName);
  EXPECT_TRUE(geladen.geraeteVon(bobName).empty());
  // Five of the nine keys went, including the two without a usable device number. Had those been
  // skipped, their rows would have stayed behind in the database.
  EXPECT_EQ(geladen.delta().sessions.size(), 5u);
  EXPECT_TRUE(geladen.delta().sessions.enthaelt(bobName + QStringLiteral(":zwei")));
  EXPECT_EQ(geladen.state().sessions.size(), 4u);
  EXPECT_TRUE(geladen.state().sessions.contains(bobName + QStringLiteral("x:4")));
  EXPECT_TRUE(geladen.state().sessions.contains(bobName));
}

TEST_F(SignalStoreTest, SplittingSessionKeys) {
  struct Fall {
    QString key;
    std::optional<QString> name;
    std::optional<std::uint32_t> device;
  };
  // The split is at the last colon, so "a:b:17" gives "a:b" and 17. Nothing before the colon means
  // no name, though the device is still read. The device part takes digits only, so a sign or a
  // blank makes it invalid, and 4294967296 is one more than 32 bits can hold.
  const std::vector<Fall> faelle = {
      {QStringLiteral("abc:2"), QStringLiteral("abc"), 2u},
      {QStringLiteral("a:b:17"), QStringLiteral("a:b"), 17u},
      {QStringLiteral(":3"), std::nullopt, 3u},
      {QStringLiteral("abc"), std::nullopt, std::nullopt},
      {QStringLiteral("abc:"), QStringLiteral("abc"), std::nullopt},
      {QStringLiteral("abc:+2"), QStringLiteral("abc"), std::nullopt},
      {QStringLiteral("abc: 2"), QStringLiteral("abc"), std::nullopt},
      {QStringLiteral("abc:4294967296"), QStringLiteral("abc"), std::nullopt},
  };
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(fall.key.toStdString());
    const auto teile = KeltoSignalStore::teileSitzungsSchluessel(fall.key);
    EXPECT_EQ(teile.name, fall.name);
    EXPECT_EQ(teile.deviceId, fall.device);
  }
  EXPECT_EQ(KeltoSignalStore::sitzungsSchluessel({QStringLiteral("abc"), 2}), QStringLiteral("abc:2"));
}

// A key enters the delta only if the state really changed; otherwise a later commit would write
// for nothing.
TEST_F(SignalStoreTest, RemovingWhatIsNotHeldLeavesTheDeltaEmpty) {
  test::legeSchluesselAn(store, 4, 1, 5, true);
  store.markClean();
  store.removePreKey(3);
  store.removeSignedPreKey(2);
  store.removeKyberPreKey(6);
  store.deleteSession(bob.adresse());
  store.markKyberPreKeyUsed(6, 1, bob.store->identity().keyPair().publicKey());
  EXPECT_FALSE(store.isDirty());

  // The first call removes the key and marks it. The second finds nothing to remove, and the one
  // mark stays.
  store.removePreKey(4);
  EXPECT_EQ(folge(store.delta().preKeys), std::vector<std::uint32_t>{4});
  store.removePreKey(4);
  EXPECT_EQ(store.delta().preKeys.size(), 1u);
  EXPECT_EQ(store.preKeyCount(), 0u);
}

TEST_F(SignalStoreTest, CountersOfKeysHeld) {
  EXPECT_EQ(store.letzteRettungId(), std::nullopt);
  // Each call names signed pre-key 1 again, while the Kyber keys differ: 30 and 4 are last-resort
  // keys, 41 and 42 one-time keys. The call with nullopt adds no one-time pre-key, so three are
  // counted.
  test::legeSchluesselAn(store, 1, 1, 30, true);
  test::legeSchluesselAn(store, 2, 1, 4, true);
  test::legeSchluesselAn(store, 3, 1, 41, false);
  test::legeSchluesselAn(store, std::nullopt, 1, 42, false);
  EXPECT_EQ(store.preKeyCount(), 3u);
  EXPECT_EQ(store.kyberEinmalCount(), 2u);
  // The one-time keys 41 and 42 have higher numbers but do not count here. Once 30 is removed, 4
  // takes its place.
  EXPECT_EQ(store.letzteRettungId(), 30u);
  // The order is that of storing, not of the numbers: 4 comes after 30. Signed pre-key 1 was
  // stored four times and is listed once.
  EXPECT_EQ(folge(store.delta().kyberPreKeys), (std::vector<std::uint32_t>{30, 4, 41, 42}));
  EXPECT_EQ(folge(store.delta().signedPreKeys), std::vector<std::uint32_t>{1});
  store.removeKyberPreKey(30);
  EXPECT_EQ(store.letzteRettungId(), 4u);
}

TEST_F(SignalStoreTest, SnapshotAroundStoreSession) {
  // Bob's session with Alice, made from her bundle, stands in for any record.
  test::legeSchluesselAn(store, 1, 1, 1, true);
  test::baueSitzung(*bob.store, alice.adresse(), test::buendelVon(store, 1, 1, 1, 1));
  const signalproto::SessionRecord record = bob.store->loadSession(alice.adresse()).value();
  const ProtocolAddress ziel = alice.adresse(2);
  const QString key = KeltoSignalStore::sitzungsSchluessel(ziel);

  // Covers both starting points: a target key that neither exists nor is dirty, and one that
  // already holds a record not yet written. Undoing has to return to the right one of the two.
  for (const bool vorherSchmutzig : {false, true}) {
    SCOPED_TRACE(vorherSchmutzig ? "key already dirty" : "clean key");
    Teilnehmer dave{9};
    KeltoSignalStore& s = *dave.store;
    // This session is a bystander: it has to survive the undo in both rounds.
    s.storeSession(alice.adresse(1), record);
    if (vorherSchmutzig) s.storeSession(ziel, record);
    if (!vorherSchmutzig) s.markClean();
    // Null when the target had no record before; the checks on the old value are skipped in that
    // round.
    const GespeicherteBytes alt = vorherSchmutzig ? s.state().sessions.at(key) : nullptr;

    const SignalStoreSchnappschuss schnappschuss = s.schnappschuss();
    // Archiving the current state gives the copy other bytes than the original. With equal bytes a
    // restore that did nothing would go unnoticed.
    signalproto::SessionRecord anders = record.clone();
    anders.archiveCurrentState();
    s.storeSession(ziel, anders);
    ASSERT_TRUE(s.delta().sessions.enthaelt(key));
    EXPECT_EQ(s.loadSession(ziel)->serialize().view(), anders.serialize().view());
    // The snapshot still holds the value it was taken with.
    if (alt) {
      EXPECT_EQ(schnappschuss.state.sessions.at(key), alt);
    }

    s.stelleWiederHer(schnappschuss);
    // The dirty mark goes back along with the value. A mark that was there before the snapshot
    // stays, since its change is still unwritten.
    EXPECT_EQ(s.delta().sessions.enthaelt(key), vorherSchmutzig);
    EXPECT_EQ(s.containsSession(ziel), vorherSchmutzig);
    if (alt) {
      EXPECT_EQ(s.state().sessions.at(key), alt);
      // A load reads what the state holds again, not the record stored after the snapshot.
      EXPECT_EQ(s.loadSession(ziel)->serialize().view(), record.serialize().view());
    } else {
      EXPECT_FALSE(s.loadSession(ziel).has_value());
    }
    EXPECT_TRUE(s.containsSession(alice.adresse(1)));
    EXPECT_EQ(s.isDirty(), vorherSchmutzig);
  }
}

// The receive path as the core runs it: snapshot, decrypt, and undo when the replay counter moved.
TEST_F(SignalStoreTest, ReplayedFirstMessageIsUndoneByTheSnapshot) {
  test::legeSchluesselAn(store, 11, 1, 900, true);
  test::legeSchluesselAn(store, std::nullopt, 1, 21, false);
  // Bob meets only the last-resort Kyber key, Carol the one-time keys.
  test::baueSitzung(*bob.store, alice.adresse(), test::buendelVon(store, 1, std::nullopt, 1, 900));
  test::baueSitzung(*carol.store, alice.adresse(), test::buendelVon(store, 1, 11, 1, 21));
  store.markClean();

  const auto vonBob = test::verschluessele(*bob.store, alice.adresse(), "hallo von bob");
  const auto vonCarol = test::verschluessele(*carol.store, alice.adresse(), "hallo von carol");
  ASSERT_EQ(vonBob.type, 3);
  EXPECT_EQ(test::entschluessele(store, bob.adresse(), vonBob), QByteArray("hallo von bob"));
  EXPECT_EQ(test::entschluessele(store, carol.adresse(), vonCarol), QByteArray("hallo von carol"));

  // Bob's message recorded the last-resort triple; Carol's consumed both one-time keys.
  EXPECT_EQ(folge(store.delta().preKeys), std::vector<std::uint32_t>{11});
  EXPECT_EQ(folge(store.delta().kyberPreKeys), std::vector<std::uint32_t>{21});
  ASSERT_EQ(store.state().kyberBenutzt.size(), 1u);
  // The triple starts with Kyber key 900 and signed pre-key 1; 05 is the type byte of the sender's
  // base key.
  EXPECT_TRUE(store.state().kyberBenutzt.begin()->startsWith(QStringLiteral("900:1:05")));
  EXPECT_EQ(folge(store.delta().sessions),
            (std::vector<QString>{KeltoSignalStore::sitzungsSchluessel(bob.adresse()),
                                  KeltoSignalStore::sitzungsSchluessel(carol.adresse())}));
  EXPECT_EQ(folge(store.delta().identities), (std::vector<QString>{bob.name(), carol.name()}));

  // A replay after the session was dropped would build a new one on the same triple.
  store.deleteSession(bob.adresse());
  // Makes the dropped session part of the clean starting point, so that isDirty at the end speaks
  // only about the replay.
  store.markClean();
  const SignalStoreSchnappschuss vorher = store.schnappschuss();
  const std::uint64_t zaehler = store.replayCount();
  // The replay decrypts without an error because key 900 is still held. Only the counter, which
  // rises by one, tells it from a first delivery, so it has to be read before and after.
  EXPECT_EQ(test::entschluessele(store, bob.adresse(), vonBob), QByteArray("hallo von bob"));
  ASSERT_EQ(store.replayCount(), zaehler + 1);
  store.stelleWiederHer(vorher);
  EXPECT_FALSE(store.containsSession(bob.adresse()));
  EXPECT_FALSE(store.isDirty());
  EXPECT_EQ(store.replayCount(), zaehler + 1);  // the counter is not part of a snapshot
}

// What the receive path keeps around a decryption: only the keys it changed, with their earlier
// values, and from that alone the whole store as it was.
TEST_F(SignalStoreTest, ARecordOfADecryptionHoldsOnlyWhatItChangedAndUndoesIt) {
  test::legeSchluesselAn(store, 11, 1, 900, true);
  // Pre-key 12 and signed pre-key 2 are in none of the bundles. They stand for the untouched rest
  // that must not turn up in a recording.
  test::legeSchluesselAn(store, 12, 2, 21, false);
  test::baueSitzung(*bob.store, alice.adresse(), test::buendelVon(store, 1, std::nullopt, 1, 900));
  test::baueSitzung(*carol.store, alice.adresse(), test::buendelVon(store, 1, 11, 1, 21));
  store.markClean();
  const auto vonBob = test::verschluessele(*bob.store, alice.adresse(), "hallo von bob");
  const auto vonCarol = test::verschluessele(*carol.store, alice.adresse(), "hallo von carol");
  // Reduces a map to its keys in map order. They become text through QVariant, so the same lambda
  // serves maps keyed by names and by numbers.
  const auto schluessel = [](const auto& karte) {
    std::vector<std::string> k;
    for (const auto& [key, wert] : karte) k.push_back(QVariant::fromValue(key).toString().toStdString());
    return k;
  };
  struct Fall {
    const char* was;
    Teilnehmer* von;
    const signalproto::CiphertextMessage* nachricht;
    std::vector<std::uint32_t> preKeys;  // the one-time keys it consumed
    std::vector<std::uint32_t> kyber;
    std::size_t tripel;  // last-resort triples it recorded
  };
  const Fall faelle[] = {
      {"last-resort Kyber key", &bob, &vonBob, {}, {}, 1},
      {"one-time keys", &carol, &vonCarol, {11}, {21}, 0},
  };
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(fall.was);
    // The full snapshot only serves as a yardstick; the undo below works from the recording alone.
    const SignalStoreSchnappschuss ganz = store.schnappschuss();
    // Everything changed between this call and aufzeichnungEnde lands in the recording, so the
    // decryption has to be the only thing that happens in between.
    store.zeichneAuf();
    EXPECT_EQ(test::entschluessele(store, fall.von->adresse(), *fall.nachricht).isEmpty(), false);
    const KeltoSignalStore::Aufzeichnung a = store.aufzeichnungEnde();

    const QString sitzung = KeltoSignalStore::sitzungsSchluessel(fall.von->adresse());
    // Both messages open a session and store an identity. Beyond that they differ: Bob's adds one
    // triple, while Carol's takes pre-key 11 and Kyber key 21.
    EXPECT_EQ(folge(a.geaendert.sessions), std::vector<QString>{sitzung});
    EXPECT_EQ(folge(a.geaendert.identities), std::vector<QString>{fall.von->name()});
    EXPECT_EQ(folge(a.geaendert.preKeys), fall.preKeys);
    EXPECT_EQ(folge(a.geaendert.kyberPreKeys), fall.kyber);
    EXPECT_EQ(a.geaendert.kyberBenutzt.size(), fall.tripel);
    EXPECT_TRUE(a.geaendert.signedPreKeys.empty());
    // Earlier values of exactly those keys: the session and identity were new, the consumed
    // keys existed; nothing else of the store is in it.
    EXPECT_TRUE(a.vorher.state.sessions.empty());
    EXPECT_TRUE(a.vorher.state.identities.empty());
    EXPECT_TRUE(a.vorher.state.signedPreKeys.empty());
    EXPECT_TRUE(a.vorher.state.kyberBenutzt.empty());
    std::vector<std::uint32_t> preKeys;
    for (const auto& [id, wert] : a.vorher.state.preKeys) {
      preKeys.push_back(id);
      // The earlier value has to be the one from before the decryption, as the undo puts exactly
      // this back for pre-key 11.
      EXPECT_EQ(wert, ganz.state.preKeys.at(id));
    }
    EXPECT_EQ(preKeys, fall.preKeys);
    std::vector<std::uint32_t> kyber;
    for (const auto& [id, wert] : a.vorher.state.kyberPreKeys) kyber.push_back(id);
    EXPECT_EQ(kyber, fall.kyber);
    // The store was clean when the recording began, so no key had an earlier dirty mark to keep.
    EXPECT_TRUE(a.vorher.delta.empty());

    // Takes out the keys that were new, such as the session, the identity and the triple, and puts
    // the consumed ones back with their earlier values.
    store.nimmZurueck(a);
    EXPECT_EQ(schluessel(store.state().sessions), schluessel(ganz.state.sessions));
    EXPECT_EQ(schluessel(store.state().identities), schluessel(ganz.state.identities));
    EXPECT_EQ(store.state().preKeys, ganz.state.preKeys);
    EXPECT_EQ(schluessel(store.state().kyberPreKeys), schluessel(ganz.state.kyberPreKeys));
    EXPECT_EQ(store.state().kyberBenutzt, ganz.state.kyberBenutzt);
    EXPECT_FALSE(store.isDirty());
    // The same message decrypts again after the undo.
    EXPECT_EQ(test::entschluessele(store, fall.von->adresse(), *fall.nachricht).isEmpty(), false);
    // Bob's second decryption stays in the store for the next round, so Carol's recording also has
    // to leave out his session, identity and triple.
    store.markClean();
  }
}

}  // namespace
}  // namespace kelto
