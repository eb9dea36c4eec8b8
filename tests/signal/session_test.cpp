/*
 * Checks a two-party message session end to end: setup from a published pre-key bundle, the
 * ratchet, late and repeated messages, tampering, trust in identities, and the limits on stored
 * states and keys. A Party owns its keys and an in-memory store, and the TwoParties fixture moves
 * serialized messages between Alice and Bob, so each send and receive loads and saves session
 * records through those stores. Setup runs in a fixed order: Bob publishes a bundle, Alice
 * processes it, and Bob gets his session from her first message. SkippedKeyLimits works on copies
 * of the session states instead, and ArchivedStates fills Alice's record with older sessions.
 * Refusals are checked by error kind and detail, and mostly also by comparing the stored bytes
 * before and after.
 */
#include "signal/session.h"
#include "signal/constants.h"
#include "signal/in_memory_stores.h"
#include "signal/random_source.h"
#include "signal/ratchet.h"

#include "session_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>

using namespace kelto;
using namespace kelto::signalproto;
using namespace kelto::test;

namespace {

// The one fixed time, in milliseconds, that these tests pass wherever a time is needed. Session
// age is thus decided by the test and not by the system clock.
constexpr std::int64_t kNow = 1'700'000'000'000;

QByteArray bytesOf(const SecretBytes& secret) { return secret.toByteArrayUnsafe(); }

// One device with random keys over the in-memory stores.
struct Party {
  // The second part of the address is 1, the same value publishBundle() passes as the bundle's
  // second argument. With the default policy a replay on a last-resort Kyber key throws;
  // LastResortReplay passes the counting policy, under which such a replay decrypts and is
  // counted.
  Party(const char* name, std::uint32_t registrationId,
        InMemoryKyberPreKeyStore::ReplayPolicy policy = InMemoryKyberPreKeyStore::ReplayPolicy::refuse)
      : address{QString::fromLatin1(name), 1},
        store(std::make_unique<InMemorySignalStore>(IdentityKeyPair::generate(), registrationId, policy)) {}

  // By default a bundle has a one-time pre-key and a Kyber key that is used up by its first
  // message.
  struct BundleOptions {
    bool oneTimePreKey = true;
    bool lastResortKyber = false;
  };

  // Stores fresh pre-keys and returns the bundle that names them.
  PreKeyBundle publishBundle(BundleOptions options) {
    const IdentityKeyPair identity = store->identity.getIdentityKeyPair();
    // One id serves all three keys of a bundle: the first bundle of a party names 1, 1 and 1, the
    // second 2, 2 and 2. Tests rely on this when they ask the stores for key 1 or 2.
    const std::uint32_t id = nextId++;
    const SignedPreKeyRecord signedPreKey = SignedPreKeyRecord::generate(id, identity.privateKey(), kNow);
    const KyberPreKeyRecord kyber = KyberPreKeyRecord::generate(id, identity.privateKey(), kNow);
    // The records with the private halves must be in the store before a peer answers the bundle,
    // since decrypting the first message looks them up by id.
    store->signedPreKeys.storeSignedPreKey(signedPreKey);
    store->kyberPreKeys.storeKyberPreKey(kyber, options.lastResortKyber);
    // Id and key are set together or both stay empty; an empty pair makes a bundle without a
    // one-time pre-key.
    std::optional<std::uint32_t> preKeyId;
    std::optional<PublicKey> preKeyPublic;
    if (options.oneTimePreKey) {
      const PreKeyRecord preKey = PreKeyRecord::generate(id);
      store->preKeys.storePreKey(preKey);
      preKeyId = id;
      preKeyPublic = preKey.publicKey();
    }
    return PreKeyBundle(store->identity.getLocalRegistrationId(), 1, preKeyId, preKeyPublic, id,
                        signedPreKey.publicKey(), signedPreKey.signature(), identity.publicKey(), id, kyber.publicKey(),
                        kyber.signature());
  }
  PreKeyBundle publishBundle() { return publishBundle(BundleOptions{}); }

  PublicKey identityKey() { return store->identity.getIdentityKeyPair().publicKey(); }
  Stores stores() { return store->stores(); }
  std::optional<SessionRecord> sessionWith(const Party& peer) { return store->sessions.loadSession(peer.address); }
  // Returns an empty array when no session is stored, which tests use to check that a failed
  // operation wrote nothing. Otherwise these are the exact stored bytes, so comparing two
  // snapshots shows any change to the record.
  QByteArray storedSession(const Party& peer) {
    const SecretBytes* bytes = store->sessions.serialized(peer.address);
    return bytes ? bytesOf(*bytes) : QByteArray();
  }

  ProtocolAddress address;
  std::unique_ptr<InMemorySignalStore> store;
  // The id of the next bundle's keys. A test may set it before publishing, as the one for id 0
  // does.
  std::uint32_t nextId = 1;
};

class TwoParties : public ::testing::Test {
 protected:
  // Changes Alice's side only. Bob has stored his pre-keys by then but has no session until he
  // receives a message from her.
  void connect(PreKeyBundle bundle) {
    auto stores = alice.stores();
    processPreKeyBundle(bob.address, bundle, kNow, stores);
  }

  // Encrypts and saves the sender's moved-on session; the message still has to be handed to
  // receive(), so tests can delay, reorder or drop it. When encrypt() throws, the round-trip check
  // below is not reached and the exception goes to the caller.
  CiphertextMessage send(Party& from, Party& to, const QByteArray& plaintext, std::int64_t nowMs = kNow) {
    auto stores = from.stores();
    CiphertextMessage message = encrypt(to.address, plaintext, nowMs, stores);
    expectRecordRoundTrips(from, to);
    return message;
  }

  QByteArray receive(Party& to, Party& from, const CiphertextMessage& message) {
    auto stores = to.stores();
    // The type picks the parser: a pre-key message can build a session, an ordinary one needs an
    // existing session. Both are parsed from their serialized bytes, so the wire format is tested
    // along with the decryption.
    QByteArray plaintext = message.type == kMessageTypePreKey
                               ? decrypt(from.address, PreKeySignalMessage::deserialize(message.serialized), stores)
                               : decrypt(from.address, SignalMessage::deserialize(message.serialized), stores);
    expectRecordRoundTrips(to, from);
    return plaintext;
  }

  // Sends one message and checks that it arrives.
  CiphertextMessage exchange(Party& from, Party& to, const QByteArray& plaintext) {
    CiphertextMessage message = send(from, to, plaintext);
    EXPECT_EQ(receive(to, from, message), plaintext);
    return message;
  }

  // A stored record reads back to the same bytes.
  static void expectRecordRoundTrips(Party& owner, Party& peer) {
    // Called only after a successful encrypt or decrypt, when a record is sure to be stored.
    // Comparing bytes and not fields also catches a field that is lost or reordered on reading.
    const QByteArray stored = owner.storedSession(peer);
    EXPECT_EQ(bytesOf(SessionRecord::deserialize(stored).serialize()), stored);
  }

  // Establishes a session and lets Bob answer once, so both sides send type 2.
  void establish() {
    // The first message builds Bob's session, and his answer acknowledges Alice's. The answer also
    // brings Alice a new ratchet key of Bob's, so her next message starts a chain that Bob has not
    // met yet, at counter 0. Several tests build on that fresh chain.
    connect(bob.publishBundle());
    exchange(alice, bob, "hello");
    exchange(bob, alice, "hi");
  }

  Party alice{"alice", 11};
  Party bob{"bob", 22};
};

// Gives each number its own plaintext, so a message decrypted in the wrong place shows up as a
// mismatch.
QByteArray text(int i) { return QByteArray("message ") + QByteArray::number(i); }

}  // namespace

TEST_F(TwoParties, RoundTripAndRatchetOverFiftyTurns) {
  connect(bob.publishBundle());
  // Until Bob answers, Alice's session is marked as unacknowledged, and this is what makes her
  // send pre-key messages.
  ASSERT_TRUE(alice.sessionWith(bob)->unacknowledgedBaseKey());
  std::optional<PublicKey> lastAliceKey, lastBobKey;
  for (int turn = 0; turn < 50; ++turn) {
    Party& from = turn % 2 ? bob : alice;
    Party& to = turn % 2 ? alice : bob;
    // The last key is kept per sender, because each side has its own ratchet key. It is empty
    // before that side's first message, where there is nothing to compare with.
    std::optional<PublicKey>& lastKey = turn % 2 ? lastBobKey : lastAliceKey;
    // Turns send 1, 2, 3, 1, 2, 3 and so on messages, so chains of different lengths are covered.
    // Turn 5 sends texts 50, 51 and 52; as no turn sends more than three, the numbers do not
    // repeat.
    for (int i = 0; i < 1 + turn % 3; ++i) {
      const CiphertextMessage message = exchange(from, to, text(turn * 10 + i));
      EXPECT_EQ(message.type, turn == 0 ? kMessageTypePreKey : kMessageTypeWhisper) << "turn " << turn;
      const PublicKey ratchetKey = message.type == kMessageTypePreKey
                                       ? PreKeySignalMessage::deserialize(message.serialized).message().ratchetKey()
                                       : SignalMessage::deserialize(message.serialized).ratchetKey();
      if (lastKey) {
        // A new direction brings a new ratchet key; within one direction it stays.
        EXPECT_EQ(ratchetKey == *lastKey, i > 0) << "turn " << turn;
      }
      lastKey = ratchetKey;
    }
    // Still pending after turn 0, when only Alice has spoken, and cleared from turn 1 on, once she
    // has read Bob's first answer.
    EXPECT_EQ(alice.sessionWith(bob)->unacknowledgedBaseKey().has_value(), turn == 0);
  }
  // Neither side saved the other's identity by hand: Alice learned Bob's from the bundle, Bob
  // learned hers from the first pre-key message.
  EXPECT_EQ(alice.identityKey(), *bob.store->identity.getIdentity(alice.address));
  EXPECT_EQ(bob.identityKey(), *alice.store->identity.getIdentity(bob.address));
  EXPECT_EQ(bob.sessionWith(alice)->remoteRegistrationId(), 11u);
  EXPECT_EQ(alice.sessionWith(bob)->remoteRegistrationId(), 22u);
}

TEST_F(TwoParties, OutOfOrderDeliveryUsesAndDropsSkippedKeys) {
  connect(bob.publishBundle());
  std::vector<CiphertextMessage> messages;
  // Bob answers none of these, so all ten are pre-key messages on one chain. Whichever arrives
  // first builds his session, and the others must find that session instead of building another.
  for (int i = 0; i < 10; ++i) messages.push_back(send(alice, bob, text(i)));
  // Reads the stored record afresh on each call, so the count is what was saved, not what was held
  // in memory. The newest receiver chain is at the back.
  const auto skipped = [&] { return bob.sessionWith(alice)->currentState()->receiverChains.back().messageKeys.size(); };
  // Message 9 comes first and steps over counters 0 to 8, which leaves nine keys. Each later
  // message takes out its own key, so the count falls by one per step down to zero.
  const std::vector<std::size_t> skippedAfter{9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  const int order[] = {9, 0, 5, 1, 2, 3, 4, 6, 7, 8};
  for (std::size_t step = 0; step < 10; ++step) {
    SCOPED_TRACE(order[step]);
    EXPECT_EQ(receive(bob, alice, messages[static_cast<std::size_t>(order[step])]), text(order[step]));
    EXPECT_EQ(skipped(), skippedAfter[step]);
  }
}

TEST_F(TwoParties, LateMessagesOfThePeersPreviousChainStillDecrypt) {
  connect(bob.publishBundle());
  std::vector<CiphertextMessage> chain1;
  for (int i = 0; i < 3; ++i) chain1.push_back(send(alice, bob, text(i)));
  EXPECT_EQ(receive(bob, alice, chain1[0]), text(0));
  // Reading the reply gives Alice a new ratchet key, so her next messages start chain 2 while two
  // messages of chain 1 are still on the way.
  exchange(bob, alice, "reply");
  const CiphertextMessage chain2a = send(alice, bob, "chain 2 a");
  const CiphertextMessage chain2b = send(alice, bob, "chain 2 b");
  EXPECT_EQ(chain2a.type, kMessageTypeWhisper);
  EXPECT_EQ(receive(bob, alice, chain2b), "chain 2 b");
  EXPECT_EQ(receive(bob, alice, chain2a), "chain 2 a");
  // Meeting chain 2 must not have closed chain 1: Bob reads its message 2 before message 1, out of
  // order within the old chain as well.
  EXPECT_EQ(receive(bob, alice, chain1[2]), text(2));
  EXPECT_EQ(receive(bob, alice, chain1[1]), text(1));
  // One chain per ratchet key of Alice's; the late messages found the old chain and added none.
  EXPECT_EQ(bob.sessionWith(alice)->currentState()->receiverChains.size(), 2u);
}

TEST_F(TwoParties, OnlyTheFiveNewestReceiverChainsAreKept) {
  establish();
  // Each round leaves one message of Alice's current chain undelivered, then turns the ratchet:
  // Bob meets a new chain of Alice, Alice a new one of Bob.
  std::vector<CiphertextMessage> late;
  for (int round = 0; round < 6; ++round) {
    late.push_back(send(alice, bob, text(round)));
    exchange(alice, bob, "on time");
    exchange(bob, alice, "reply");
  }
  // Chains met: hello's, then one per round: seven, of which the five newest are kept.
  EXPECT_EQ(bob.sessionWith(alice)->currentState()->receiverChains.size(), kMaxReceiverChains);
  // The seven chains are that of "hello" and those of rounds 0 to 5, so the first two are gone.
  // Bob no longer knows the ratchet key of late[0] and takes it for a new one; the keys he derives
  // do not fit, which is reported as a bad MAC and not as a duplicate.
  const QByteArray before = bob.storedSession(alice);
  EXPECT_SIGNAL_ERROR(receive(bob, alice, late[0]), unreadable, badMac);
  EXPECT_EQ(bob.storedSession(alice), before);
  // Rounds 1 to 5 belong to the five kept chains. Each late message has counter 0 there, and its
  // key was stored when "on time" arrived with counter 1.
  for (std::size_t round = 1; round < late.size(); ++round) {
    EXPECT_EQ(receive(bob, alice, late[round]), text(static_cast<int>(round))) << round;
  }
}

TEST_F(TwoParties, ReplayedMessagesAreDuplicatesAndWriteNothing) {
  connect(bob.publishBundle());
  const CiphertextMessage first = exchange(alice, bob, "first");
  ASSERT_EQ(first.type, kMessageTypePreKey);
  const CiphertextMessage second = exchange(alice, bob, "second");
  exchange(bob, alice, "answer");
  const CiphertextMessage third = exchange(alice, bob, "third");
  ASSERT_EQ(third.type, kMessageTypeWhisper);
  const CiphertextMessage fromBob = exchange(bob, alice, "again");

  // A refused replay must leave both the record and the list of Kyber key uses as they are.
  const QByteArray bobRecord = bob.storedSession(alice);
  const auto marks = bob.store->kyberPreKeys.marks().size();
  // The replays cover Bob's current chain, his older chain, the message that built his session,
  // and Alice's side. Bob's pre-keys for the first message are already used up, so "duplicate"
  // also shows that the message was matched to the existing session: without one it would fail
  // with a missing key, as OneTimeKeysAreConsumedAndALastResortKyberKeyIsNot shows.
  EXPECT_SIGNAL_ERROR(receive(bob, alice, third), duplicate, duplicatedMessage);
  EXPECT_SIGNAL_ERROR(receive(bob, alice, second), duplicate, duplicatedMessage);
  EXPECT_SIGNAL_ERROR(receive(bob, alice, first), duplicate, duplicatedMessage);
  EXPECT_SIGNAL_ERROR(receive(alice, bob, fromBob), duplicate, duplicatedMessage);
  EXPECT_EQ(bob.storedSession(alice), bobRecord);
  EXPECT_EQ(bob.store->kyberPreKeys.marks().size(), marks);
  exchange(alice, bob, "still fine");
}

// Forward jumps and the cap on skipped keys, on the states themselves (no store round trips).
class SkippedKeyLimits : public TwoParties {
 protected:
  void SetUp() override {
    // Both states are copied out after a real exchange. From here on the tests change only these
    // copies, and the records in the stores stay as establish() left them.
    establish();
    aliceState.emplace(alice.sessionWith(bob)->currentState()->clone());
    bobState.emplace(bob.sessionWith(alice)->currentState()->clone());
  }

  // Alice's next `count` messages on her current chain.
  std::vector<SignalMessage> aliceSends(std::uint32_t count) {
    // The texts restart at 0 on each call while the chain counter runs on, so the text equals the
    // counter only for a first call on a fresh chain.
    std::vector<SignalMessage> out;
    for (std::uint32_t i = 0; i < count; ++i) out.push_back(ratchetEncrypt(*aliceState, text(static_cast<int>(i))));
    return out;
  }
  // Moves Alice's chain on without building messages.
  void aliceSkips(std::uint32_t count) {
    // Each step raises the chain's counter by one, so Bob sees a gap of `count` messages without
    // the cost of encrypting them.
    for (std::uint32_t i = 0; i < count; ++i)
      aliceState->senderChain.chainKey = aliceState->senderChain.chainKey.next();
  }
  QByteArray bobReads(const SignalMessage& message) {
    // Decrypts on a copy and takes it over only on success. If decryptWithState() throws after it
    // has moved the chain, that half-done state is dropped and Bob can still read the next genuine
    // message.
    SessionState attempt = bobState->clone();
    QByteArray plaintext = decryptWithState(attempt, message);
    *bobState = std::move(attempt);
    return plaintext;
  }
  // The counters in stored order, newest first, for Alice's newest chain as Bob holds it.
  std::vector<std::uint32_t> skippedCounters() {
    std::vector<std::uint32_t> out;
    for (const SkippedMessageKey& key : bobState->receiverChains.back().messageKeys) out.push_back(key.index);
    return out;
  }

  std::optional<SessionState> aliceState, bobState;
};

TEST_F(SkippedKeyLimits, AJumpOfExactlyTheLimitWorksAndOneMoreFails) {
  aliceSkips(kMaxForwardJumps);
  // Alice's chain started at 0, so the first of these has the limit as its counter and Bob must
  // step over exactly that many keys. He keeps only the newest of them, up to the cap.
  const std::vector<SignalMessage> atLimit = aliceSends(2);
  EXPECT_EQ(bobReads(atLimit[0]), text(0));
  EXPECT_EQ(skippedCounters().size(), kMaxMessageKeys);

  // Bob now expects counter limit + 1, while Alice has sent up to that counter and stands at limit
  // + 2. Skipping the limit again puts her next message at 2 * limit + 2, which is limit + 1 ahead
  // of Bob: one too many.
  aliceSkips(kMaxForwardJumps);
  const std::vector<SignalMessage> beyond = aliceSends(1);
  EXPECT_SIGNAL_ERROR(bobReads(beyond[0]), unreadable, tooFarInFuture);
  // The refused jump did not move Bob's chain, so the message he was waiting for is still
  // readable.
  EXPECT_EQ(bobReads(atLimit[1]), text(1));
}

TEST_F(SkippedKeyLimits, OnlyTheNewestTwoThousandSkippedKeysAreKept) {
  const std::vector<SignalMessage> messages = aliceSends(2101);
  // Reading counter 2100 skips 0 to 2099, which is 2100 keys. With room for 2000, counters 0 to 99
  // are dropped and 100 to 2099 stay.
  EXPECT_EQ(bobReads(messages[2100]), text(2100));
  for (std::uint32_t i = 0; i < 100; ++i) {
    // A counter behind the chain with no stored key is reported as a duplicate. A message whose
    // key was dropped therefore looks the same as one that was read before.
    EXPECT_SIGNAL_ERROR(bobReads(messages[i]), duplicate, duplicatedMessage);
  }
  for (std::uint32_t i = 100; i < 2100; ++i) ASSERT_EQ(bobReads(messages[i]), text(static_cast<int>(i)));
  EXPECT_TRUE(skippedCounters().empty());
}

TEST_F(SkippedKeyLimits, ASecondJumpIsSplicedInFrontOfTheKeptKeys) {
  // Alice's chain is new after establish(): Bob meets it at counter 0.
  ASSERT_EQ(aliceState->senderChain.chainKey.index, 0u);
  const std::vector<SignalMessage> messages = aliceSends(2502);
  // Leaves the keys of 0 to 1499. The next jump, to 2501, adds 1501 to 2500, a further 1000 keys,
  // so the two runs hold 2500 between them and the cap cuts off the 500 oldest.
  EXPECT_EQ(bobReads(messages[1500]), text(1500));
  EXPECT_EQ(bobReads(messages[2501]), text(2501));
  std::vector<std::uint32_t> expected;
  for (std::uint32_t c = 2500; c >= 1501; --c) expected.push_back(c);
  // After the 1000 new keys there is room for 1000 old ones, 1499 down to 500. The size ends the
  // loop, so the unsigned counter does not run below zero.
  for (std::uint32_t c = 1499; expected.size() < kMaxMessageKeys; --c) expected.push_back(c);
  EXPECT_EQ(skippedCounters(), expected);
  EXPECT_EQ(expected.back(), 500u);
  for (std::uint32_t c = 0; c < 500; ++c) EXPECT_SIGNAL_ERROR(bobReads(messages[c]), duplicate, duplicatedMessage);
  for (std::uint32_t c = 500; c < 2501; ++c) {
    // Counter 1500 was read by the first jump and lies in the gap between the two runs.
    if (c == 1500) continue;
    ASSERT_EQ(bobReads(messages[c]), text(static_cast<int>(c))) << c;
  }
}

TEST_F(TwoParties, TamperedMessagesAreRefusedAndLeaveTheSessionAsItWas) {
  establish();
  const CiphertextMessage delivered = exchange(alice, bob, "counter 0");
  exchange(alice, bob, "counter 1");

  const CiphertextMessage next = send(alice, bob, "the next genuine one");
  const QByteArray genuine = next.serialized;
  // The MAC is the last eight bytes of the serialized message.
  const qsizetype macStart = genuine.size() - 8;
  // Flips bits in a fresh copy each time, so every case differs from the genuine message in one
  // byte.
  const auto flipped = [&](qsizetype at, char mask) {
    QByteArray copy = genuine;
    copy[at] = static_cast<char>(copy[at] ^ mask);
    return CiphertextMessage{kMessageTypeWhisper, copy};
  };
  const QByteArray ratchetKey = SignalMessage::deserialize(genuine).ratchetKey().serialize();
  const qsizetype keyAt = genuine.indexOf(ratchetKey);
  // Counters 0 and 1 have been delivered, so this message has counter 2, which is stored in a
  // single byte. Flipping 0x04 makes it 6, a counter Bob has yet to reach; flipping 0x02 makes it
  // 0, one he has already read.
  const qsizetype counterAt = keyAt + ratchetKey.size() + 1;  // after the key, the tag 0x10
  ASSERT_EQ(genuine[counterAt - 1], '\x10');

  const QByteArray before = bob.storedSession(alice);
  EXPECT_SIGNAL_ERROR(receive(bob, alice, flipped(macStart - 3, 0x01)), unreadable, badMac);         // ciphertext
  EXPECT_SIGNAL_ERROR(receive(bob, alice, flipped(keyAt + 5, 0x10)), unreadable, badMac);            // ratchet key
  EXPECT_SIGNAL_ERROR(receive(bob, alice, flipped(genuine.size() - 1, 0x01)), unreadable, badMac);   // MAC
  EXPECT_SIGNAL_ERROR(receive(bob, alice, flipped(counterAt, 0x04)), unreadable, badMac);            // counter ahead
  // For a counter already used there is no key left to check the MAC with, so this altered message
  // is reported as a duplicate and not as a bad MAC.
  EXPECT_SIGNAL_ERROR(receive(bob, alice, flipped(counterAt, 0x02)), duplicate, duplicatedMessage);  // counter 0
  EXPECT_EQ(bob.storedSession(alice), before);
  // None of the refused copies used up the key of counter 2.
  EXPECT_EQ(receive(bob, alice, next), "the next genuine one");
  EXPECT_SIGNAL_ERROR(receive(bob, alice, delivered), duplicate, duplicatedMessage);
}

TEST_F(TwoParties, PreKeyMessageWithAFlippedKyberCiphertextBitWritesNothing) {
  connect(bob.publishBundle());
  const CiphertextMessage message = send(alice, bob, "first");
  const QByteArray kyberCiphertext = PreKeySignalMessage::deserialize(message.serialized).kyberCiphertext();
  QByteArray tampered = message.serialized;
  // Kyber decapsulation does not report an altered ciphertext: it yields a different secret. Bob
  // then derives other keys than Alice, and the damage first shows when the MAC is checked.
  const qsizetype at = tampered.indexOf(kyberCiphertext) + 700;
  tampered[at] = static_cast<char>(tampered[at] ^ 0x20);

  EXPECT_SIGNAL_ERROR(receive(bob, alice, CiphertextMessage{kMessageTypePreKey, tampered}), unreadable, badMac);
  // By the time the MAC fails the pre-keys have been looked up and used in the key agreement.
  // Using them up, marking them, saving the identity and storing the session must all wait for
  // success, or the genuine message below could not be read.
  EXPECT_TRUE(bob.store->preKeys.contains(1));
  EXPECT_TRUE(bob.store->kyberPreKeys.contains(1));
  EXPECT_TRUE(bob.store->kyberPreKeys.marks().empty());
  EXPECT_TRUE(bob.storedSession(alice).isEmpty());
  EXPECT_FALSE(bob.store->identity.getIdentity(alice.address));
  EXPECT_EQ(receive(bob, alice, message), "first");
}

// Id 0 is a real id: the stored pending pre-key and the wire message keep a one-time id of 0 by
// its presence, where a plain zero would be left out.
TEST_F(TwoParties, PreKeysWithIdZeroAreStillNamed) {
  // Must be set before publishing; the one-time, signed and Kyber pre-key then all get id 0.
  bob.nextId = 0;
  connect(bob.publishBundle());
  const std::optional<SessionRecord> record = alice.sessionWith(bob);
  ASSERT_TRUE(record->currentState()->pendingPreKey);
  EXPECT_EQ(record->currentState()->pendingPreKey->preKeyId, 0u);
  const CiphertextMessage first = send(alice, bob, "first");
  ASSERT_EQ(first.type, kMessageTypePreKey);
  const PreKeySignalMessage parsed = PreKeySignalMessage::deserialize(first.serialized);
  EXPECT_EQ(parsed.preKeyId(), 0u);
  EXPECT_EQ(parsed.signedPreKeyId(), 0u);
  EXPECT_EQ(parsed.kyberPreKeyId(), 0u);
  EXPECT_EQ(receive(bob, alice, first), "first");
  // The one-time key was used up, so Bob did take id 0 as naming a key and not as the absence of
  // one.
  EXPECT_FALSE(bob.store->preKeys.contains(0));
}

TEST_F(TwoParties, MissingPreKeysAreReportedByName) {
  connect(bob.publishBundle());
  const CiphertextMessage message = send(alice, bob, "first");
  struct Row {
    const char* name;
    std::function<void()> remove;
    ErrorDetail expected;
  };
  // The rows build on each other, so their order matters. In the second row the one-time and the
  // Kyber key are both gone and the Kyber key is the one reported; had the signed key been removed
  // first, every row would report that one. Marking the Kyber key as used removes it, since it was
  // not stored as a last resort.
  const Row rows[] = {
      {"one-time pre-key", [&] { bob.store->preKeys.removePreKey(1); }, ErrorDetail::missingPreKey},
      {"Kyber pre-key", [&] { bob.store->kyberPreKeys.markKyberPreKeyUsed(1, 1, alice.identityKey()); },
       ErrorDetail::missingKyberPreKey},
      {"signed pre-key", [&] { bob.store->signedPreKeys.removeSignedPreKey(1); }, ErrorDetail::missingSignedPreKey},
  };
  // Each row removes one more key; they are looked up as signed, Kyber, then one-time key.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.remove();
    // The expected detail is a run-time value here, while EXPECT_SIGNAL_ERROR needs the name of an
    // enumerator.
    const auto error = signalErrorOf([&] { receive(bob, alice, message); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ErrorKind::missingKey);
    EXPECT_EQ(error->detail(), row.expected);
    EXPECT_TRUE(bob.storedSession(alice).isEmpty());
  }
}

TEST_F(TwoParties, OneTimeKeysAreConsumedAndALastResortKyberKeyIsNot) {
  connect(bob.publishBundle());
  const CiphertextMessage viaOneTime = send(alice, bob, "one-time");
  EXPECT_EQ(receive(bob, alice, viaOneTime), "one-time");
  ASSERT_EQ(bob.store->kyberPreKeys.marks().size(), 1u);
  EXPECT_FALSE(bob.store->preKeys.contains(1));
  EXPECT_FALSE(bob.store->kyberPreKeys.contains(1));
  // Without the session the repeated message is treated as a first one and needs its pre-keys
  // again. Both one-time keys are gone, and the Kyber key is named because it is looked up first.
  bob.store->sessions.deleteSession(alice.address);
  EXPECT_SIGNAL_ERROR(receive(bob, alice, viaOneTime), missingKey, missingKyberPreKey);

  // The second bundle has id 2. Alice's new session takes the place of her old one, so her next
  // message is again a pre-key message.
  connect(bob.publishBundle({.oneTimePreKey = false, .lastResortKyber = true}));
  const CiphertextMessage viaLastResort = send(alice, bob, "last resort");
  EXPECT_EQ(receive(bob, alice, viaLastResort), "last resort");
  EXPECT_TRUE(bob.store->kyberPreKeys.contains(2));
  EXPECT_EQ(bob.store->kyberPreKeys.marks().size(), 2u);

  // Replayed after the session is gone: the store recognises the triple and refuses it.
  bob.store->sessions.deleteSession(alice.address);
  EXPECT_SIGNAL_ERROR(receive(bob, alice, viaLastResort), duplicate, reusedBaseKey);
  EXPECT_TRUE(bob.storedSession(alice).isEmpty());
  // The refused attempt is recorded too. The list holds the one-time use, the last-resort use and
  // its replay, and the last two entries are equal.
  EXPECT_EQ(bob.store->kyberPreKeys.marks().size(), 3u);
  EXPECT_EQ(bob.store->kyberPreKeys.marks()[1], bob.store->kyberPreKeys.marks()[2]);
}

TEST(LastResortReplay, ACountingStoreSeesExactlyOneMoreReplayDuringTheDecrypt) {
  Party alice("alice", 1);
  Party bob("bob", 2, InMemoryKyberPreKeyStore::ReplayPolicy::count);
  auto aliceStores = alice.stores();
  auto bobStores = bob.stores();
  // The bundle leaves out the one-time pre-key: it would be used up by the first decrypt, and the
  // second would fail on the missing key before showing anything about replays.
  processPreKeyBundle(bob.address, bob.publishBundle({.oneTimePreKey = false, .lastResortKyber = true}), kNow,
                      aliceStores);
  const PreKeySignalMessage message =
      PreKeySignalMessage::deserialize(encrypt(bob.address, "hello", kNow, aliceStores).serialized);
  EXPECT_EQ(decrypt(alice.address, message, bobStores), "hello");
  EXPECT_EQ(bob.store->kyberPreKeys.replayCount(), 0u);
  // With the session still there the second decrypt would be refused as a duplicate message and
  // would not reach the Kyber store's replay check.
  bob.store->sessions.deleteSession(alice.address);
  // The layer cannot tell this from success; the moved count is the caller's signal to roll back.
  EXPECT_EQ(decrypt(alice.address, message, bobStores), "hello");
  EXPECT_EQ(bob.store->kyberPreKeys.replayCount(), 1u);
}

TEST_F(TwoParties, IdentitiesTheStoreDoesNotVouchForAreUntrusted) {
  const PublicKey stranger = KeyPair::generate().publicKey;
  const PreKeyBundle bundle = bob.publishBundle();
  // Alice already holds another identity for Bob's address, so the correctly signed bundle is
  // refused until the stored identity matches again.
  alice.store->identity.saveIdentity(bob.address, stranger);
  EXPECT_SIGNAL_ERROR(connect(bundle), untrusted, untrustedIdentity);
  EXPECT_TRUE(alice.storedSession(bob).isEmpty());
  alice.store->identity.saveIdentity(bob.address, bob.identityKey());

  connect(bundle);
  const CiphertextMessage first = send(alice, bob, "first");
  bob.store->identity.saveIdentity(alice.address, stranger);
  EXPECT_SIGNAL_ERROR(receive(bob, alice, first), untrusted, untrustedIdentity);
  // The identity is checked before any pre-key is used up, so the same message can be read once
  // Bob's store holds Alice's real key.
  EXPECT_TRUE(bob.store->preKeys.contains(1));
  bob.store->identity.saveIdentity(alice.address, alice.identityKey());
  EXPECT_EQ(receive(bob, alice, first), "first");
  exchange(bob, alice, "answer");

  const CiphertextMessage whisper = send(alice, bob, "ordinary");
  ASSERT_EQ(whisper.type, kMessageTypeWhisper);
  // Trust is checked on each message, not just when the session is set up: the session itself is
  // intact here, and only the stored identity has changed.
  bob.store->identity.saveIdentity(alice.address, stranger);
  const QByteArray before = bob.storedSession(alice);
  EXPECT_SIGNAL_ERROR(receive(bob, alice, whisper), untrusted, untrustedIdentity);
  EXPECT_EQ(bob.storedSession(alice), before);
  // Sending to an identity the store no longer vouches for is refused as well.
  EXPECT_SIGNAL_ERROR(send(bob, alice, "reply"), untrusted, untrustedIdentity);
}

TEST_F(TwoParties, BundlesWithBadSignaturesAreRefusedAndNothingIsStored) {
  const PreKeyBundle good = bob.publishBundle();
  const IdentityKeyPair other = IdentityKeyPair::generate();
  const KyberPreKeyRecord foreignKyber = KyberPreKeyRecord::generate(9, other.privateKey(), kNow);
  QByteArray badSignedSignature = good.signedPreKeySignature();
  badSignedSignature[5] = static_cast<char>(badSignedSignature[5] ^ 1);
  QByteArray badKyberSignature = good.kyberPreKeySignature();
  badKyberSignature[40] = static_cast<char>(badKyberSignature[40] ^ 0x80);
  // Rebuilds the good bundle with up to three parts replaced, so each row is wrong in one respect.
  const auto variant = [&](QByteArray signedSignature, kem::PublicKey kyberKey, QByteArray kyberSignature) {
    return PreKeyBundle(good.registrationId(), 1, good.preKeyId(), good.preKeyPublic(), good.signedPreKeyId(),
                        good.signedPreKeyPublic(), signedSignature, good.identityKey(), good.kyberPreKeyId(), kyberKey,
                        kyberSignature);
  };
  struct Row {
    const char* name;
    PreKeyBundle bundle;
  };
  // The first two rows have damaged signatures. The last two have genuine ones that do not fit:
  // one was made by another identity than the bundle names, the other by the right identity but
  // over the signed pre-key instead of the Kyber key.
  const Row rows[] = {
      {"signed pre-key signature", variant(badSignedSignature, good.kyberPreKeyPublic(), good.kyberPreKeySignature())},
      {"Kyber signature", variant(good.signedPreKeySignature(), good.kyberPreKeyPublic(), badKyberSignature)},
      {"Kyber key of another identity",
       variant(good.signedPreKeySignature(), foreignKyber.publicKey(), foreignKyber.signature())},
      {"Kyber signature over the signed pre-key",
       variant(good.signedPreKeySignature(), good.kyberPreKeyPublic(), good.signedPreKeySignature())},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_SIGNAL_ERROR(connect(row.bundle), unreadable, badSignature);
    EXPECT_TRUE(alice.storedSession(bob).isEmpty());
    // The signatures are checked before the identity is saved, so a bad bundle cannot fix a wrong
    // identity for Bob.
    EXPECT_FALSE(alice.store->identity.getIdentity(bob.address));
  }
  connect(good);
  EXPECT_FALSE(alice.storedSession(bob).isEmpty());
}

TEST_F(TwoParties, ASessionLostByThePeerIsBuiltAgainAndOldMessagesStillDecrypt) {
  establish();
  const CiphertextMessage lateFromBob = send(bob, alice, "sent before the loss");
  bob.store->sessions.deleteSession(alice.address);
  // Alice still has her session and sends an ordinary message, which cannot build a new one for
  // Bob. Only a fresh bundle gets the two talking again.
  EXPECT_SIGNAL_ERROR(receive(bob, alice, send(alice, bob, "lost")), noSession, sessionNotFound);

  connect(bob.publishBundle());
  // Processing a bundle over an existing session moves the old state to the archive, which is what
  // keeps Bob's late message readable.
  EXPECT_EQ(alice.sessionWith(bob)->archivedStateCount(), 1u);
  const CiphertextMessage fresh = exchange(alice, bob, "new session");
  EXPECT_EQ(fresh.type, kMessageTypePreKey);
  exchange(bob, alice, "welcome back");
  exchange(alice, bob, "continuing");

  // The late message decrypts through the archived state, which becomes current again ...
  const PublicKey newBaseKey = alice.sessionWith(bob)->currentState()->aliceBaseKey;
  EXPECT_EQ(receive(alice, bob, lateFromBob), "sent before the loss");
  EXPECT_FALSE(alice.sessionWith(bob)->currentState()->aliceBaseKey == newBaseKey);
  // ... until Bob's next message on the new session switches Alice back.
  exchange(bob, alice, "on the new session");
  EXPECT_TRUE(alice.sessionWith(bob)->currentState()->aliceBaseKey == newBaseKey);
  // Delivered once more, the late message fails on the current state and is a duplicate in the
  // archived one: the duplicate is reported at once, and nothing moves.
  const QByteArray beforeReplay = alice.storedSession(bob);
  EXPECT_SIGNAL_ERROR(receive(alice, bob, lateFromBob), duplicate, duplicatedMessage);
  EXPECT_EQ(alice.storedSession(bob), beforeReplay);
  exchange(alice, bob, "and onwards");
}

TEST_F(TwoParties, SimultaneousInitiationConverges) {
  auto aliceStores = alice.stores();
  auto bobStores = bob.stores();
  // Each side starts its own session before hearing from the other, so two sessions exist between
  // the same pair and both first messages are pre-key messages.
  processPreKeyBundle(bob.address, bob.publishBundle(), kNow, aliceStores);
  processPreKeyBundle(alice.address, alice.publishBundle(), kNow, bobStores);
  const CiphertextMessage fromAlice = send(alice, bob, "from alice");
  const CiphertextMessage fromBob = send(bob, alice, "from bob");
  EXPECT_EQ(receive(bob, alice, fromAlice), "from alice");
  EXPECT_EQ(receive(alice, bob, fromBob), "from bob");
  // After the crossed first messages each side has a state for both sessions. What is tested is
  // that every message decrypts while the two sides settle, not which session they end up with.
  for (int i = 0; i < 6; ++i) {
    exchange(alice, bob, text(i));
    exchange(bob, alice, text(100 + i));
  }
}

TEST_F(TwoParties, ArchiveKeepsTheFortyNewestStates) {
  // 43 sessions in a row: the current one, the 40 before it, and the two oldest dropped.
  std::vector<PublicKey> baseKeys;
  for (int i = 0; i < 43; ++i) {
    connect(bob.publishBundle({.oneTimePreKey = false}));
    // The base key differs for each session and so identifies its state in the record later.
    baseKeys.push_back(*alice.sessionWith(bob)->unacknowledgedBaseKey());
  }
  const std::optional<SessionRecord> record = alice.sessionWith(bob);
  ASSERT_EQ(record->archivedStateCount(), kMaxArchivedStates);
  // Base keys are numbered 0 to 42. Number 42 is the current session, archive index 0 holds number
  // 41 and index 39 holds number 2; numbers 0 and 1 were dropped.
  EXPECT_EQ(record->archivedState(0).aliceBaseKey, baseKeys[41]);
  EXPECT_EQ(record->archivedState(kMaxArchivedStates - 1).aliceBaseKey, baseKeys[2]);
  // Archiving clears the pending pre-key; the current state still has its own, as the last check
  // shows.
  for (std::size_t i = 0; i < record->archivedStateCount(); ++i) EXPECT_FALSE(record->archivedState(i).pendingPreKey);
  EXPECT_TRUE(record->unacknowledgedBaseKey());
}

// Counts the DH ratchet steps: each draws one new key pair of ours.
class CountingRandomSource final : public RandomSource {
 public:
  KeyPair nextKeyPair() override {
    ++keyPairs;
    return KeyPair::fromPrivateKey(PrivateKey::generate());
  }
  SecretBytes nextKemRandomness() override { return randomSecret(32); }
  SecretBytes nextSignatureRandomness() override { return randomSecret(64); }
  int keyPairs = 0;
};

class ArchivedStates : public TwoParties {
 protected:
  // Alice's current session and `archived` sessions before it, none of them answered.
  void buildArchive(int archived) {
    // Runs one time more than `archived`: each session after the first pushes the one before it
    // into the archive, and the last stays current. If a session already exists, it is archived as
    // well, one entry deeper than these.
    for (int i = 0; i <= archived; ++i) connect(bob.publishBundle({.oneTimePreKey = false}));
  }

  // A message as from Bob under a ratchet key no state knows, with a MAC under a random key.
  CiphertextMessage forged(std::uint32_t counter) {
    // The MAC cannot match in any state, and the unknown ratchet key makes each state that is
    // tried take a DH step and walk a new chain up to `counter`. That makes it the costliest kind
    // of message to refuse.
    const MacKey macKey(randomSecret(32));
    return {kMessageTypeWhisper, SignalMessage::create(KeyPair::generate().publicKey, counter, 0, QByteArray(16, 'x'),
                                                       macKey, bob.identityKey(), alice.identityKey())
                                     .serialized()};
  }

  // The DH steps that receiving `message` takes at Alice, and that it fails as `detail`.
  int dhStepsOfFailed(const CiphertextMessage& message) {
    // Installed only while this function runs. The forged message was built before the call, so
    // its own key pair is not counted.
    CountingRandomSource counting;
    const ScopedRandomSource scoped(counting);
    const QByteArray before = alice.storedSession(bob);
    EXPECT_SIGNAL_ERROR(receive(alice, bob, message), unreadable, badMac);
    EXPECT_EQ(alice.storedSession(bob), before);
    return counting.keyPairs;
  }
};

// A forged message with a new ratchet key and a counter of 20,000 walks the chain of the
// current state and of one archived state; then the archived states' shared budget is spent.
// Small counters, as late messages of earlier sessions have, still reach every state.
TEST_F(ArchivedStates, AForgedMessageCostsTheChainWorkOfTwoStatesNotOfEach) {
  buildArchive(static_cast<int>(kMaxArchivedStates));
  ASSERT_EQ(alice.sessionWith(bob)->archivedStateCount(), kMaxArchivedStates);
  EXPECT_EQ(dhStepsOfFailed(forged(20'000)), 2);
  // In each sum the 1 is the current state, which does not draw on the archive's budget. Two
  // archived states at half the budget each use it up, so the third is not tried.
  EXPECT_EQ(dhStepsOfFailed(forged(kMaxArchivedForwardSteps / 2)), 1 + 2);
  // Forty archived states walking 600 steps come to 24,000 steps, and still each of them gets its
  // turn.
  EXPECT_EQ(dhStepsOfFailed(forged(600)), 1 + 40);
  EXPECT_EQ(dhStepsOfFailed(forged(0)), 1 + 40);
}

// A record read from elsewhere keeps the newest 40 archived states, however many it holds.
TEST_F(ArchivedStates, AReadRecordKeepsTheFortyNewestArchivedStates) {
  buildArchive(1);
  const SessionRecord built = *alice.sessionWith(bob);
  const SecretBytes current = built.currentState()->serialize();
  QByteArray record;
  // Appends one length-delimited protobuf field: the tag byte, the length as a varint, then the
  // bytes. Writing the record by hand allows more archived states than the program itself would
  // keep.
  auto field = [&record](char tag, const QByteArray& bytes) {
    record += tag;
    // Writes seven bits at a time, lowest first, with the high bit set while more follow: 300
    // gives 0xAC, then 0x02. The loop ends after writing, so a length of zero still gets its one
    // byte.
    for (auto n = static_cast<std::uint32_t>(bytes.size());; n >>= 7) {
      record += static_cast<char>((n & 0x7F) | (n > 0x7F ? 0x80 : 0));
      if (n <= 0x7F) break;
    }
    record += bytes;
  };
  // Tag 0x0a is field 1, the current state; 0x12 is field 2, repeated once per archived state.
  field('\x0a', bytesOf(current));
  std::vector<PublicKey> baseKeys;
  for (int i = 0; i < 5'000; ++i) {
    // All 5,000 are copies of one real state that differ only in their base key, which shows
    // afterwards which ones were kept.
    SessionState state = built.archivedState(0);
    state.aliceBaseKey = KeyPair::generate().publicKey;
    baseKeys.push_back(state.aliceBaseKey);
    field('\x12', bytesOf(state.serialize()));
  }
  const SessionRecord read = SessionRecord::deserialize(record);
  ASSERT_EQ(read.archivedStateCount(), kMaxArchivedStates);
  // The newest archived state comes first in the record, so the reader keeps the first 40 entries
  // and drops the rest.
  EXPECT_EQ(read.archivedState(0).aliceBaseKey, baseKeys[0]);
  EXPECT_EQ(read.archivedState(kMaxArchivedStates - 1).aliceBaseKey, baseKeys[kMaxArchivedStates - 1]);

  // Run from the store, the record must cost no more than one the program built itself; the counts
  // are the same as in the test above.
  alice.store->sessions.storeSession(bob.address, read);
  EXPECT_EQ(dhStepsOfFailed(forged(20'000)), 2);
  EXPECT_EQ(dhStepsOfFailed(forged(10)), 1 + 40);
}

// Late messages of a session that 38 newer ones pushed down the archive: one under a ratchet
// key no state knows (a DH step in every state before it), one on a chain the state knows.
TEST_F(ArchivedStates, LateMessagesOfAnOldSessionStillDecrypt) {
  establish();
  // Bob has read nothing since "hi", so this goes out on the same chain, which Alice already
  // knows.
  const CiphertextMessage onKnownChain = send(bob, alice, "late on the known chain");
  // Reading this makes Bob turn his ratchet, so the 300 messages below share a key that Alice has
  // not seen. None is delivered before the old session is deep in the archive.
  exchange(alice, bob, "turn the ratchet");
  std::vector<CiphertextMessage> onNewChain;
  for (int i = 0; i < 300; ++i) onNewChain.push_back(send(bob, alice, text(i)));
  const PublicKey oldBaseKey = alice.sessionWith(bob)->currentState()->aliceBaseKey;

  // 39 new sessions: the last is current, 38 are archived, and the old one lies below them at
  // index 38.
  buildArchive(kMaxArchivedStates - 2);
  ASSERT_EQ(alice.sessionWith(bob)->archivedStateCount(), kMaxArchivedStates - 1);
  EXPECT_EQ(alice.sessionWith(bob)->archivedState(kMaxArchivedStates - 2).aliceBaseKey, oldBaseKey);

  // The current state and the 38 archived ones above the old session each walk to counter 299 and
  // fail before the old state gets its turn. For the archived ones that is 38 * 299 = 11,362
  // steps, which must leave enough of the shared budget for the old state.
  EXPECT_EQ(receive(alice, bob, onNewChain[299]), text(299));
  // The state that decrypts a message becomes the current one, so the two messages below are read
  // without searching the archive.
  EXPECT_EQ(alice.sessionWith(bob)->currentState()->aliceBaseKey, oldBaseKey);
  EXPECT_EQ(receive(alice, bob, onKnownChain), "late on the known chain");
  // Its key was stored when message 299 stepped over it.
  EXPECT_EQ(receive(alice, bob, onNewChain[7]), text(7));
  exchange(alice, bob, "and onwards");
  exchange(bob, alice, "back");
}

TEST_F(TwoParties, AnUnansweredSessionGoesStaleAfterThirtyDays) {
  connect(bob.publishBundle());
  // The last moment at which the unanswered session may still be used: the age limit itself is
  // included, and one second later the session is stale.
  const std::int64_t limit = kNow + kMaxUnacknowledgedSessionAgeMs;
  EXPECT_TRUE(alice.sessionWith(bob)->hasUsableSenderChain(limit));
  EXPECT_FALSE(alice.sessionWith(bob)->hasUsableSenderChain(limit + 1000));
  const CiphertextMessage onTime = send(alice, bob, "on time", limit);
  EXPECT_SIGNAL_ERROR(send(alice, bob, "too late", limit + 1000), noSession, staleUnacknowledgedSession);

  EXPECT_EQ(receive(bob, alice, onTime), "on time");
  exchange(bob, alice, "answer");
  // Bob's answer ended the wait for an acknowledgement, so the same late time that was refused
  // above is now accepted.
  EXPECT_EQ(send(alice, bob, "much later", limit + 1000).type, kMessageTypeWhisper);
}

TEST_F(TwoParties, NoSessionWithoutARecordOrState) {
  auto aliceStores = alice.stores();
  EXPECT_SIGNAL_ERROR(encrypt(bob.address, "x", kNow, aliceStores), noSession, sessionNotFound);
  establish();
  const CiphertextMessage message = send(alice, bob, "x");
  // A record that exists but holds no state counts as no session, for reading and for sending
  // alike.
  bob.store->sessions.storeSession(alice.address, SessionRecord());
  EXPECT_SIGNAL_ERROR(receive(bob, alice, message), noSession, sessionNotFound);
  auto bobStores = bob.stores();
  EXPECT_SIGNAL_ERROR(encrypt(alice.address, "x", kNow, bobStores), noSession, sessionNotFound);

  // A record with only archived states: the current one was archived by the program.
  SessionRecord archivedOnly = std::move(*alice.sessionWith(bob));
  // Sending needs a current state; archived ones serve for reading late messages and are not
  // brought back to send with.
  archivedOnly.archiveCurrentState();
  alice.store->sessions.storeSession(bob.address, archivedOnly);
  EXPECT_SIGNAL_ERROR(send(alice, bob, "y"), noSession, sessionNotFound);
}

TEST_F(SkippedKeyLimits, SkippedKeysStoredInTheOlderExpandedFormStillDecrypt) {
  const std::vector<SignalMessage> messages = aliceSends(3);
  EXPECT_EQ(bobReads(messages[2]), text(2));
  // Rewrite both skipped keys the way older records held them: cipher key, MAC key and IV.
  for (SkippedMessageKey& key : bobState->receiverChains.back().messageKeys) key.key = key.messageKeys();
  // The expanded form must survive being written and read: the keys come back in that form,
  // unconverted, and write out to the same bytes.
  const SecretBytes stored = bobState->serialize();
  *bobState = SessionState::deserialize(stored.view());
  ASSERT_TRUE(std::holds_alternative<MessageKeys>(bobState->receiverChains.back().messageKeys.front().key));
  EXPECT_EQ(bytesOf(bobState->serialize()), bytesOf(stored));
  EXPECT_EQ(bobReads(messages[0]), text(0));
  EXPECT_EQ(bobReads(messages[1]), text(1));
  // A key in the older form is removed after use like any other, so a second reading is a
  // duplicate.
  EXPECT_SIGNAL_ERROR(bobReads(messages[1]), duplicate, duplicatedMessage);
}
