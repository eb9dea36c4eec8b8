/*
 * Rebuilds one recorded session set-up from a vector file, so that derived tests can work with
 * fixed keys and randomness. SetUp loads the values into v first, because the key helpers read
 * from it, then creates both stores and fills Bob's. A test calls aliceProcessesBundle() before
 * aliceEncrypt(), which needs the session made there, and can pass pre-key message bytes on to
 * bobDecryptPreKey(). Subclasses vary the run through the virtual methods.
 */
#pragma once

#include "signal/in_memory_stores.h"
#include "signal/session.h"

#include "session_support.h"
#include "support/testdata.h"

#include <gtest/gtest.h>

#include <memory>

namespace kelto::test {

// The two parties of the deterministic run in session/pqxdh-v4.txt: Alice's and Bob's stores,
// Bob's pre-keys and the bundle Alice builds her session from.
class PqxdhFixture : public ::testing::Test {
 protected:
  // The virtual settings are read here and not in a constructor, where a subclass's overrides
  // would not yet apply.
  void SetUp() override {
    KELTO_REQUIRE_TESTDATA("session/pqxdh-v4.txt");
    v = std::make_unique<VectorValues>(QStringLiteral("session/pqxdh-v4.txt"));
    using namespace signalproto;
    alice = std::make_unique<InMemorySignalStore>(identityOf("alice_identity_private"),
                                                  v->number("alice_registration_id"), aliceReplayPolicy());
    bob = std::make_unique<InMemorySignalStore>(identityOf("bob_identity_private"), v->number("bob_registration_id"),
                                                bobReplayPolicy());
    bob->signedPreKeys.storeSignedPreKey(bobSignedPreKey());
    bob->kyberPreKeys.storeKyberPreKey(bobKyberPreKey(), kyberLastResort());
    if (withOneTimePreKey()) bob->preKeys.storePreKey(bobOneTimePreKey());
  }

  virtual bool kyberLastResort() const { return false; }
  // Read by both SetUp and bobBundle(), so the bundle offers a one-time pre-key exactly when Bob's
  // store holds it.
  virtual bool withOneTimePreKey() const { return true; }
  virtual signalproto::InMemoryKyberPreKeyStore::ReplayPolicy aliceReplayPolicy() const {
    return signalproto::InMemoryKyberPreKeyStore::ReplayPolicy::refuse;
  }
  virtual signalproto::InMemoryKyberPreKeyStore::ReplayPolicy bobReplayPolicy() const {
    return signalproto::InMemoryKyberPreKeyStore::ReplayPolicy::refuse;
  }

  signalproto::IdentityKeyPair identityOf(const char* privateName) const {
    return signalproto::IdentityKeyPair(
        signalproto::KeyPair::fromPrivateKey(signalproto::PrivateKey::deserialize(v->hex(privateName))));
  }
  signalproto::KeyPair keyPairOf(const char* privateName) const {
    return signalproto::KeyPair::fromPrivateKey(signalproto::PrivateKey::deserialize(v->hex(privateName)));
  }
  signalproto::SignedPreKeyRecord bobSignedPreKey() const {
    // The creation time is a constant in milliseconds, not a vector value. The signature is the
    // recorded one, because signing draws randomness and a new one would differ from the bundle's.
    return signalproto::SignedPreKeyRecord(v->number("bob_signed_pre_key_id"), 1'690'000'000'000,
                                           keyPairOf("bob_signed_pre_key_private"),
                                           v->hex("bob_signed_pre_key_signature"));
  }
  signalproto::KyberPreKeyRecord bobKyberPreKey() const {
    // The KEM pair is recomputed from its two seeds, d before z.
    return signalproto::KyberPreKeyRecord(
        v->number("bob_kyber_pre_key_id"), 1'690'000'000'000,
        signalproto::kem::keyPairFromSeed(v->hex("bob_kyber_d"), v->hex("bob_kyber_z")), v->hex("bob_kyber_signature"));
  }
  signalproto::PreKeyRecord bobOneTimePreKey() const {
    return signalproto::PreKeyRecord(v->number("bob_one_time_pre_key_id"), keyPairOf("bob_one_time_pre_key_private"));
  }
  signalproto::PreKeyBundle bobBundle() const {
    using namespace signalproto;
    // Both stay empty or both are set, as PreKeyBundle refuses an id without a key and a key
    // without an id.
    std::optional<std::uint32_t> preKeyId;
    std::optional<PublicKey> preKeyPublic;
    if (withOneTimePreKey()) {
      preKeyId = v->number("bob_one_time_pre_key_id");
      preKeyPublic = PublicKey::deserialize(v->hex("bob_one_time_pre_key_public"));
    }
    // The public keys are read from their own entries, not derived from the private ones, so they
    // must match the records in Bob's store for the two sides to agree.
    return PreKeyBundle(
        v->number("bob_registration_id"), 1, preKeyId, preKeyPublic, v->number("bob_signed_pre_key_id"),
        PublicKey::deserialize(v->hex("bob_signed_pre_key_public")), v->hex("bob_signed_pre_key_signature"),
        PublicKey::deserialize(v->hex("bob_identity_public")), v->number("bob_kyber_pre_key_id"),
        kem::PublicKey::deserialize(v->hex("bob_kyber_public_serialized")), v->hex("bob_kyber_signature"));
  }

  // Alice processes the bundle with the fixed base key, ratchet key and encapsulation randomness.
  void aliceProcessesBundle() {
    ScriptedRandomSource random;
    // Key pairs are handed out in this order, base key first and ratchet key second; swapping them
    // would give another session.
    random.keyPrivates = {v->hex("alice_base_private"), v->hex("alice_ratchet0_private")};
    random.kemRandomness = {v->hex("kyber_encaps_m")};
    signalproto::ScopedRandomSource scope(random);
    auto stores = alice->stores();
    signalproto::processPreKeyBundle(bobAddress, bobBundle(), nowMs(), stores);
    // Empty queues show that processing used every scripted value, so no fixed input was silently
    // left out.
    EXPECT_TRUE(random.keyPrivates.empty());
    EXPECT_TRUE(random.kemRandomness.empty());
  }

  std::int64_t nowMs() const {
    // The widening comes before the multiplication: 1,700,000,000 seconds become 1,700,000,000,000
    // ms, which does not fit in 32 bits.
    return static_cast<std::int64_t>(v->number("alice_record_after_bundle_now_seconds")) * 1000;
  }

  QByteArray aliceEncrypt(const QByteArray& plaintext, std::uint8_t expectedType) {
    auto stores = alice->stores();
    const signalproto::CiphertextMessage message = signalproto::encrypt(bobAddress, plaintext, nowMs(), stores);
    // A wrong type is recorded as a failure, but the bytes are still returned and the test goes
    // on.
    EXPECT_EQ(message.type, expectedType);
    return message.serialized;
  }

  QByteArray bobDecryptPreKey(const QByteArray& bytes) {
    auto stores = bob->stores();
    return signalproto::decrypt(aliceAddress, signalproto::PreKeySignalMessage::deserialize(bytes), stores);
  }

  const signalproto::ProtocolAddress aliceAddress{QStringLiteral("alice"), 1};
  const signalproto::ProtocolAddress bobAddress{QStringLiteral("bob"), 1};
  // Pointers, because the values and stores can only be built in SetUp, once the test data has
  // been checked for.
  std::unique_ptr<VectorValues> v;
  std::unique_ptr<signalproto::InMemorySignalStore> alice;
  std::unique_ptr<signalproto::InMemorySignalStore> bob;
};

}  // namespace kelto::test
