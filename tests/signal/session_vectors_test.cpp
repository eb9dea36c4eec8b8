/*
 * Runs a scripted session between two parties, alice and bob, and checks records, messages and
 * plaintexts against stored hex vectors; further tests cover key derivation, payload padding and
 * the wire parsers. Alice processes Bob's bundle before she can encrypt, and her messages carry
 * the pre-key header until she has read a reply. Where bytes must match, the keys drawn at that
 * step come from a `ScriptedRandomSource` that holds only while its `ScopedRandomSource` lives.
 * Refusal tests look at the error kind and detail and, where stores are involved, also check that
 * Bob's stores stayed as they were.
 */
#include "base/crypto.h"
#include "signal/constants.h"
#include "signal/kdf.h"
#include "signal/proto_wire.h"

#include "pqxdh_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace kelto;
using namespace kelto::signalproto;
using namespace kelto::test;

namespace {

// Copies a secret into a plain QByteArray, because the expectations compare and print ordinary
// byte arrays.
QByteArray bytesOf(const SecretBytes& secret) { return secret.toByteArrayUnsafe(); }

}  // namespace

// The complete two-party run, byte for byte.
TEST_F(PqxdhFixture, DeterministicRunReproducesEveryMessageAndTheInitiatorRecord) {
  aliceProcessesBundle();
  const SecretBytes* record = alice->sessions.serialized(bobAddress);
  // Fatal on purpose: the next line dereferences the pointer.
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(bytesOf(*record).toHex(), v->hex("alice_record_after_bundle").toHex());
  EXPECT_EQ(alice->identity.getIdentity(bobAddress), PublicKey::deserialize(v->hex("bob_identity_public")));

  // Both messages are sealed before Bob reads either, which lets him take them out of order below.
  // Alice has seen no reply yet, so the second one still goes out as a pre-key message.
  const QByteArray msg1 = aliceEncrypt(v->hex("msg1_plaintext"), kMessageTypePreKey);
  const QByteArray msg2 = aliceEncrypt(v->hex("msg2_plaintext"), kMessageTypePreKey);
  EXPECT_EQ(msg1.toHex(), v->hex("msg1_prekey_signal_message").toHex());
  EXPECT_EQ(msg2.toHex(), v->hex("msg2_prekey_signal_message").toHex());
  // The message nested in the pre-key message must come out byte for byte, not merely decode to
  // equal fields.
  EXPECT_EQ(PreKeySignalMessage::deserialize(msg1).message().serialized(), v->hex("msg1_signal_message"));

  {
    // Bob reads msg2 first; his DH step draws his next ratchet key.
    ScriptedRandomSource random;
    // Exactly one private key is scripted. The list being empty after the decrypt shows that the
    // key was really drawn, and msg3 can match its vector only if Bob's ratchet key is this one.
    random.keyPrivates = {v->hex("bob_ratchet1_private")};
    ScopedRandomSource scope(random);
    EXPECT_EQ(bobDecryptPreKey(msg2), v->hex("msg2_plaintext"));
    EXPECT_TRUE(random.keyPrivates.empty());
  }
  // Reading msg2 used up one-time pre-key 31. msg1 names the same id, so it can be read only
  // through the session that msg2 has already set up, with the key kept for the skipped counter 0.
  EXPECT_FALSE(bob->preKeys.contains(31));
  EXPECT_EQ(bobDecryptPreKey(msg1), v->hex("msg1_plaintext"));
  // A mark holds the Kyber pre-key id 5, the signed pre-key id 7 and Alice's base key. Two pre-key
  // messages were read but one mark is expected, since only the one that built the session uses
  // the Kyber key.
  const std::vector<InMemoryKyberPreKeyStore::Mark> expectedMarks{{5, 7, v->hex("alice_base_public")}};
  EXPECT_EQ(bob->kyberPreKeys.marks(), expectedMarks);
  EXPECT_EQ(bob->identity.getIdentity(aliceAddress), PublicKey::deserialize(v->hex("alice_identity_public")));

  auto bobStores = bob->stores();
  // Bob answers inside the session he has just built, so his reply has no pre-key header.
  const CiphertextMessage msg3 = encrypt(aliceAddress, v->hex("msg3_plaintext"), nowMs(), bobStores);
  EXPECT_EQ(msg3.type, kMessageTypeWhisper);
  EXPECT_EQ(msg3.serialized.toHex(), v->hex("msg3_signal_message").toHex());

  {
    // Reading Bob's first reply makes Alice take her own ratchet step and draw a new key. It has
    // to be the scripted one, or the bytes of msg4 would differ from the vector.
    ScriptedRandomSource random;
    random.keyPrivates = {v->hex("alice_ratchet1_private")};
    ScopedRandomSource scope(random);
    auto aliceStores = alice->stores();
    EXPECT_EQ(decrypt(bobAddress, SignalMessage::deserialize(msg3.serialized), aliceStores), v->hex("msg3_plaintext"));
  }
  const std::optional<SessionRecord> aliceRecord = alice->sessions.loadSession(bobAddress);
  ASSERT_TRUE(aliceRecord);
  // Alice's record drops the unacknowledged base key once a reply has been decrypted. That is what
  // turns msg4 from a pre-key message into a plain one.
  EXPECT_FALSE(aliceRecord->unacknowledgedBaseKey());
  const QByteArray msg4 = aliceEncrypt(v->hex("msg4_plaintext"), kMessageTypeWhisper);
  EXPECT_EQ(msg4.toHex(), v->hex("msg4_signal_message").toHex());
  // The chain before this one carried msg1 and msg2 with counters 0 and 1. The field holds the
  // last counter used, 1, and not the number of messages, 2.
  EXPECT_EQ(SignalMessage::deserialize(msg4).previousCounter(), 1u);

  auto stores = bob->stores();
  // No random source is scripted for this last step: whatever ratchet key Bob draws here, no later
  // message is compared by its bytes.
  EXPECT_EQ(decrypt(aliceAddress, SignalMessage::deserialize(msg4), stores), v->hex("msg4_plaintext"));
}

// Generates a signed and a Kyber pre-key record from scripted randomness, which makes keys and
// signatures repeatable. The scripted lists are shared by both `generate` calls, so the calls must
// stay in this order: the first signature takes the first entry of `signatureRandomness`, the
// Kyber signature the second. Swapping them would give valid records that do not match the
// vectors.
TEST_F(PqxdhFixture, RecordGeneratorsReproduceThePublishedSignatures) {
  ScriptedRandomSource random;
  random.keyPrivates = {v->hex("bob_signed_pre_key_private")};
  random.signatureRandomness = {v->hex("bob_signed_pre_key_Z"), v->hex("bob_kyber_Z")};
  random.kemRandomness = {v->hex("bob_kyber_d"), v->hex("bob_kyber_z")};
  ScopedRandomSource scope(random);
  const PrivateKey identity = PrivateKey::deserialize(v->hex("bob_identity_private"));

  const SignedPreKeyRecord signedPreKey = SignedPreKeyRecord::generate(7, identity, 1'700'000'000'123);
  EXPECT_EQ(signedPreKey.publicKey().serialize(), v->hex("bob_signed_pre_key_public"));
  EXPECT_EQ(signedPreKey.signature().toHex(), v->hex("bob_signed_pre_key_signature").toHex());
  // The time passed in is stored in milliseconds as given, without rounding to seconds.
  EXPECT_EQ(signedPreKey.timestampMs(), 1'700'000'000'123u);

  const KyberPreKeyRecord kyber = KyberPreKeyRecord::generate(5, identity, 1'700'000'000'456);
  EXPECT_EQ(kyber.publicKey().serialize(), v->hex("bob_kyber_public_serialized"));
  EXPECT_EQ(bytesOf(kyber.secretKey().serialize()), v->hex("bob_kyber_secret_serialized"));
  EXPECT_EQ(kyber.signature().toHex(), v->hex("bob_kyber_signature").toHex());
}

// Published values of the chain step, the agreement split and the payload cipher.
TEST(UpstreamDerivation, ChainStepAgreementSplitAndPayloadCipher) {
  KELTO_REQUIRE_TESTDATA("session/upstream-derivation.txt");
  const QList<VectorRecord> records = readVectorRecords(QStringLiteral("session/upstream-derivation.txt"));
  // The loop below would pass without checking anything on an empty list, and its last branch
  // takes whatever record the first two names do not match. The fixed count guards against both.
  ASSERT_EQ(records.size(), 3);
  for (const VectorRecord& r : records) {
    SCOPED_TRACE(qPrintable(r.name()));
    if (r.name() == QLatin1String("chain-step")) {
      // One step of the chain from index 0. The message keys and the next chain key are both
      // derived from the same chain key, and `next()` leaves `chain` itself as it was while moving
      // the index to 1.
      const ChainKey chain{ChainKeyBytes::copyOf(r.hex("chain_key")), 0};
      const MessageKeys keys = MessageKeys::fromSeed(chain.messageKeySeed());
      EXPECT_EQ(bytesOf(keys.cipherKey.bytes()).toHex(), r.hex("cipher_key").toHex());
      EXPECT_EQ(bytesOf(keys.macKey.bytes()).toHex(), r.hex("mac_key").toHex());
      const ChainKey next = chain.next();
      EXPECT_EQ(bytesOf(next.key.bytes()).toHex(), r.hex("next_chain_key").toHex());
      EXPECT_EQ(next.index, 1u);
    } else if (r.name() == QLatin1String("responder-agreement-v3-label")) {
      // Bob's side of the agreement, computed from his private keys and Alice's public ones. The
      // label comes from the record's `info` field, so `deriveInitialKeys` is tested here with the
      // label the vector was made with.
      const PrivateKey identity = PrivateKey::deserialize(r.hex("bob_identity_private"));
      const PrivateKey signedPreKey = PrivateKey::deserialize(r.hex("bob_signed_pre_key_private"));
      EXPECT_EQ(identity.publicKey().serialize(), r.hex("bob_identity_public"));
      const PublicKey aliceIdentity = PublicKey::deserialize(r.hex("alice_identity_public"));
      const PublicKey aliceBase = PublicKey::deserialize(r.hex("alice_base_public"));
      // The order of the parts is fixed, as another order would derive other keys: 32 bytes of
      // 0xFF, signed pre-key with Alice's identity, Bob's identity with her base key, signed
      // pre-key with her base key. With 32 bytes for each agreement the input is 4 * 32 = 128
      // bytes; no one-time or Kyber part goes in.
      QByteArray input(32, '\xff');
      input += bytesOf(signedPreKey.agree(aliceIdentity).bytes());
      input += bytesOf(identity.agree(aliceBase).bytes());
      input += bytesOf(signedPreKey.agree(aliceBase).bytes());
      const RootAndChain keys = deriveInitialKeys(SecretBytes::copyOf(input), r.text("info").toLatin1());
      EXPECT_EQ(bytesOf(keys.chainKey.key.bytes()).toHex(), r.hex("chain_key").toHex());
    } else {
      // This record brings only a key and an IV. The MAC key just fills its place, since payload
      // encryption and decryption are compared without any MAC.
      const MessageKeys keys{CipherKey::copyOf(r.hex("key")), MacKey(SecretBytes(32)), MessageIv::copyOf(r.hex("iv"))};
      EXPECT_EQ(encryptPayload(keys, r.hex("plaintext")).toHex(), r.hex("ciphertext").toHex());
      EXPECT_EQ(decryptPayload(keys, r.hex("ciphertext")).toHex(), r.hex("plaintext").toHex());
    }
  }
}

// The payload is padded to 16-byte blocks, with each padding byte holding the padding length, 1 to
// 16. Broken inputs are made with the raw CBC call on plaintext that is already a whole block,
// which bypasses the padding that `encryptPayload` would add.
TEST(PayloadCipher, RefusesBadLengthsAndPadding) {
  const MessageKeys keys{CipherKey(SecretBytes(32)), MacKey(SecretBytes(32)), MessageIv(SecretBytes(16))};
  // The last byte says 0x11 = 17 bytes of padding, one more than a block can hold.
  QByteArray badPadding = crypto::aesCbcEncrypt(keys.cipherKey.view(), keys.iv.view(), QByteArray(15, 'a') + '\x11');
  // A last byte of 0 would mean no padding at all, which correct padding cannot produce.
  QByteArray zeroPadding = crypto::aesCbcEncrypt(keys.cipherKey.view(), keys.iv.view(), QByteArray(16, '\0'));
  // The last byte announces 3 bytes of padding, but those three are 03 01 03. The wrong one sits
  // in the middle, so looking at the last byte alone, or at the first and last, would let it
  // through.
  QByteArray mixedPadding =
      crypto::aesCbcEncrypt(keys.cipherKey.view(), keys.iv.view(), QByteArray(12, 'a') + "\x03\x03\x01\x03");
  for (const QByteArray& ciphertext :
       {QByteArray(), QByteArray(15, 'x'), QByteArray(17, 'x'), badPadding, zeroPadding, mixedPadding}) {
    SCOPED_TRACE(ciphertext.size());
    // Bad lengths and bad padding must give the same detail, so a caller cannot tell them apart by
    // the error.
    EXPECT_SIGNAL_ERROR(decryptPayload(keys, ciphertext), unreadable, badCiphertext);
  }
  for (int length : {0, 1, 15, 16, 17, 1024}) {
    const QByteArray plain(length, 'p');
    const QByteArray sealed = encryptPayload(keys, plain);
    // Padding is added even when the plaintext already fills its blocks, so the result is always
    // longer than the input: 0 and 15 bytes give 16, 16 and 17 give 32, and 1024 gives 1040.
    EXPECT_EQ(sealed.size(), (length / 16 + 1) * 16);
    EXPECT_EQ(decryptPayload(keys, sealed), plain);
  }
}

// Malformed wire messages, each refused with unreadable and its detail.
TEST_F(PqxdhFixture, ParsersRefuseMalformedMessages) {
  const QByteArray signal = v->hex("msg1_signal_message");
  const QByteArray preKey = v->hex("msg1_prekey_signal_message");
  const QByteArray base = v->hex("alice_base_public");
  const QByteArray identity = v->hex("alice_identity_public");
  const QByteArray kyberCiphertext = v->hex("kyber_ciphertext_serialized");
  QByteArray highBitKey = base;
  // A serialized key is one type byte followed by 32 key bytes in little-endian order. Index 32 is
  // therefore the last key byte, and its top bit is bit 255 of the number. Length and type byte
  // stay right, so only the check of the key value can refuse it.
  highBitKey[32] = static_cast<char>(highBitKey[32] | 0x80);

  // A type-2 message from parts; the MAC is not checked by the parser.
  const auto signalFrom = [](const std::function<void(proto::Writer&)>& fields) {
    proto::Writer w;
    fields(w);
    // Version byte, protobuf fields, then 8 filler bytes where the MAC belongs. They must be
    // there, because the parser takes the end of the message as the MAC and would otherwise cut
    // into the fields.
    return QByteArray(1, '\x44') + w.view().toByteArray() + QByteArray(8, '\x01');
  };
  // A type-3 message with the given fields left out or replaced.
  struct PreKeyParts {
    // An empty optional leaves the field out of the message altogether, which is different from
    // writing it with no bytes.
    std::optional<QByteArray> baseKey, identityKey, message, kyberCiphertext;
    std::optional<std::uint32_t> signedPreKeyId, kyberPreKeyId;
  };
  const PreKeyParts complete{base, identity, signal, kyberCiphertext, 7u, 5u};
  const auto preKeyFrom = [](const PreKeyParts& p) {
    proto::Writer w;
    // Fields are written in ascending number, as in the vector message; the comparison with
    // `preKey` below depends on that order. The one-time pre-key id 31 and the registration id
    // 1234 are written every time and have no row of their own.
    w.varint(1, 31);
    if (p.baseKey) w.bytes(2, *p.baseKey);
    if (p.identityKey) w.bytes(3, *p.identityKey);
    if (p.message) w.bytes(4, *p.message);
    w.varint(5, 1234);
    if (p.signedPreKeyId) w.varint(6, *p.signedPreKeyId);
    if (p.kyberPreKeyId) w.varint(7, *p.kyberPreKeyId);
    if (p.kyberCiphertext) w.bytes(8, *p.kyberCiphertext);
    // Unlike the inner message, the outer one ends with its last field and has no MAC.
    return QByteArray(1, '\x44') + w.view().toByteArray();
  };
  // Changes a copy, so a row never sees what another row has altered.
  const auto with = [&](auto change) {
    PreKeyParts p = complete;
    change(p);
    return p;
  };
  // Proves the builder first: the unchanged parts must give the genuine message. Without this a
  // row could be refused because of a builder mistake and not because of the defect it names.
  ASSERT_EQ(preKeyFrom(complete), preKey);

  struct Row {
    const char* name;
    // Chooses the parser: true for `PreKeySignalMessage`, false for `SignalMessage`.
    bool preKeyMessage;
    QByteArray bytes;
    ErrorDetail expected;
  };
  const QByteArray ciphertext(32, 'c');
  // Each row has one defect. The high half of the first byte is the message version: 0x33 and 0x34
  // count as version 3, 0x54 as version 5. In the row cut to 40 bytes, taking off the version byte
  // and the 8 MAC bytes leaves 31, fewer than the 35 bytes of the ratchet key field (tag, length,
  // 33 key bytes), so the protobuf ends inside it.
  const Row rows[] = {
      {"type 2: 8 bytes", false, signal.left(8), ErrorDetail::tooShort},
      {"type 2: truncated protobuf", false, signal.left(40), ErrorDetail::badProtobuf},
      {"type 2: version 3", false, QByteArray(1, '\x33') + signal.mid(1), ErrorDetail::legacyVersion},
      {"type 2: version 5", false, QByteArray(1, '\x54') + signal.mid(1), ErrorDetail::unknownVersion},
      {"type 2: no ratchet key", false, signalFrom([&](proto::Writer& w) {
         w.varint(2, 0);
         w.bytes(4, ciphertext);
       }),
       ErrorDetail::badProtobuf},
      {"type 2: no counter", false, signalFrom([&](proto::Writer& w) {
         w.bytes(1, base);
         w.bytes(4, ciphertext);
       }),
       ErrorDetail::badProtobuf},
      {"type 2: no ciphertext", false, signalFrom([&](proto::Writer& w) {
         w.bytes(1, base);
         w.varint(2, 0);
       }),
       ErrorDetail::badProtobuf},
      {"type 2: 32-byte ratchet key", false, signalFrom([&](proto::Writer& w) {
         // Drops the last key byte and keeps the type byte, so the length is what gets refused.
         w.bytes(1, base.left(32));
         w.varint(2, 0);
         w.bytes(4, ciphertext);
       }),
       ErrorDetail::badKeyLength},
      {"type 2: ratchet key with bit 255", false, signalFrom([&](proto::Writer& w) {
         w.bytes(1, highBitKey);
         w.varint(2, 0);
         w.bytes(4, ciphertext);
       }),
       ErrorDetail::invalidKey},
      {"type 3: empty", true, QByteArray(), ErrorDetail::tooShort},
      {"type 3: truncated", true, preKey.left(preKey.size() - 1), ErrorDetail::badProtobuf},
      {"type 3: version 3", true, QByteArray(1, '\x33') + preKey.mid(1), ErrorDetail::legacyVersion},
      {"type 3: version 5", true, QByteArray(1, '\x54') + preKey.mid(1), ErrorDetail::unknownVersion},
      {"type 3: no base key", true, preKeyFrom(with([](PreKeyParts& p) { p.baseKey.reset(); })),
       ErrorDetail::badProtobuf},
      {"type 3: no identity key", true, preKeyFrom(with([](PreKeyParts& p) { p.identityKey.reset(); })),
       ErrorDetail::badProtobuf},
      {"type 3: no message", true, preKeyFrom(with([](PreKeyParts& p) { p.message.reset(); })),
       ErrorDetail::badProtobuf},
      {"type 3: no signed pre-key id", true, preKeyFrom(with([](PreKeyParts& p) { p.signedPreKeyId.reset(); })),
       ErrorDetail::badProtobuf},
      {"type 3: Kyber id only", true, preKeyFrom(with([](PreKeyParts& p) { p.kyberCiphertext.reset(); })),
       ErrorDetail::badProtobuf},
      {"type 3: Kyber ciphertext only", true, preKeyFrom(with([](PreKeyParts& p) { p.kyberPreKeyId.reset(); })),
       ErrorDetail::badProtobuf},
      {"type 3: no Kyber at all", true, preKeyFrom(with([](PreKeyParts& p) {
         // The two rows above leave out one half of the Kyber pair; this one leaves out both. A
         // message without any Kyber part is refused as well, not treated as an older form of
         // agreement.
         p.kyberPreKeyId.reset();
         p.kyberCiphertext.reset();
       })),
       ErrorDetail::badProtobuf},
      {"type 3: 32-byte base key", true, preKeyFrom(with([&](PreKeyParts& p) { p.baseKey = base.left(32); })),
       ErrorDetail::badKeyLength},
      {"type 3: base key with bit 255", true, preKeyFrom(with([&](PreKeyParts& p) { p.baseKey = highBitKey; })),
       ErrorDetail::invalidKey},
      {"type 3: identity key of type 6", true,
       preKeyFrom(with([&](PreKeyParts& p) { p.identityKey = QByteArray(1, '\x06') + identity.mid(1); })),
       ErrorDetail::badKeyType},
      {"type 3: inner message version 3", true,
       preKeyFrom(with([&](PreKeyParts& p) { p.message = QByteArray(1, '\x34') + signal.mid(1); })),
       ErrorDetail::legacyVersion},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.preKeyMessage) {
      const auto error = signalErrorOf([&] { PreKeySignalMessage::deserialize(row.bytes); });
      // Fatal, because the error is dereferenced next. It ends the whole test, so rows after a
      // wrongly accepted one do not run.
      ASSERT_TRUE(error);
      EXPECT_EQ(error->kind(), ErrorKind::unreadable);
      EXPECT_EQ(error->detail(), row.expected) << error->what();
    } else {
      const auto error = signalErrorOf([&] { SignalMessage::deserialize(row.bytes); });
      ASSERT_TRUE(error);
      EXPECT_EQ(error->kind(), ErrorKind::unreadable);
      EXPECT_EQ(error->detail(), row.expected) << error->what();
    }
  }

  // The parsed fields and the bytes as received.
  const PreKeySignalMessage parsed = PreKeySignalMessage::deserialize(preKey);
  // The numbers are the ones `preKeyFrom` writes, so a field read under the wrong number would
  // show up here.
  EXPECT_EQ(parsed.preKeyId(), 31u);
  EXPECT_EQ(parsed.registrationId(), 1234u);
  EXPECT_EQ(parsed.signedPreKeyId(), 7u);
  EXPECT_EQ(parsed.kyberPreKeyId(), 5u);
  EXPECT_EQ(parsed.kyberCiphertext(), kyberCiphertext);
  EXPECT_EQ(parsed.baseKey().serialize(), base);
  EXPECT_EQ(parsed.identityKey().serialize(), identity);
  EXPECT_EQ(parsed.serialized(), preKey);
  EXPECT_EQ(parsed.message().counter(), 0u);
  // The body is the bare ciphertext, without the version byte, the other fields or the MAC.
  EXPECT_EQ(parsed.message().body(), v->hex("msg1_aes_cbc_ciphertext"));
}

// Re-encoded base keys give the same agreement; each must be refused before any key is used.
class NonCanonicalBaseKeys : public PqxdhFixture {
 protected:
  // Puts each re-encoded key in place of the base key in `msg1` and expects a refusal that leaves
  // Bob's stores alone. Bob must have no session with Alice when it is called, since the loop
  // expects none afterwards. Its ASSERT leaves only this helper; the calling test goes on.
  void replayEach(const QByteArray& msg1) {
    const QByteArray base = v->hex("alice_base_public");
    const qsizetype at = msg1.indexOf(base);
    // Rules out both a missing key (-1) and a match at 0, where the version byte stands.
    ASSERT_GT(at, 0);
    // Taken before the loop and compared, not fixed, because the helper runs in two states: once
    // with pre-key 31 used up and once with it put back.
    const std::size_t marks = bob->kyberPreKeys.marks().size();
    const bool preKeyPresent = bob->preKeys.contains(31);
    int count = 0;
    for (const QString& line : testdataLines(QStringLiteral("session/noncanonical-base-keys.txt"))) {
      if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
      ++count;
      SCOPED_TRACE(qPrintable(line));
      QByteArray variant = msg1;
      // The variants need the length of the original key. The protobuf length in front of it then
      // stays right, and the refusal comes from the key and not from broken framing.
      variant.replace(at, base.size(), QByteArray::fromHex(line.toLatin1()));
      EXPECT_SIGNAL_ERROR(bobDecryptPreKey(variant), unreadable, invalidKey);
      EXPECT_EQ(bob->kyberPreKeys.marks().size(), marks);
      EXPECT_EQ(bob->sessions.serialized(aliceAddress), nullptr);
      EXPECT_EQ(bob->preKeys.contains(31), preKeyPresent);
    }
    // Guards against a shortened data file, with which the loop would pass while checking less.
    EXPECT_EQ(count, 15);
  }
};

// Replays the variants in two states of Bob's stores, then sends the genuine message as a control.
// The steps build on each other: the first exchange uses up the one-time pre-key and leaves one
// mark, and the later counts include that mark.
TEST_F(NonCanonicalBaseKeys, AreRefusedWithNothingWritten) {
  KELTO_REQUIRE_TESTDATA("session/noncanonical-base-keys.txt");
  aliceProcessesBundle();
  const QByteArray msg1 = aliceEncrypt(v->hex("msg1_plaintext"), kMessageTypePreKey);
  const QByteArray msg2 = aliceEncrypt(v->hex("msg2_plaintext"), kMessageTypePreKey);
  EXPECT_EQ(bobDecryptPreKey(msg2), v->hex("msg2_plaintext"));
  EXPECT_EQ(bobDecryptPreKey(msg1), v->hex("msg1_plaintext"));
  // With the session still there, msg1 would belong to it and the helper's check for no session
  // would fail.
  bob->sessions.deleteSession(aliceAddress);
  replayEach(msg1);

  // Again with the one-time pre-key back and the Kyber key kept as a last-resort key, so that
  // only the base-key check stands in the way.
  bob->preKeys.storePreKey(bobOneTimePreKey());
  bob->kyberPreKeys.storeKyberPreKey(bobKyberPreKey(), true);
  replayEach(msg1);

  // The control: the genuine message goes through to the store's triple check.
  EXPECT_EQ(bobDecryptPreKey(msg1), v->hex("msg1_plaintext"));
  // msg1 built a session anew, which added a second mark beside the one from the first exchange.
  // Both hold the same Kyber id, signed pre-key id and base key.
  ASSERT_EQ(bob->kyberPreKeys.marks().size(), 2u);
  const InMemoryKyberPreKeyStore::Mark expected{5, 7, v->hex("alice_base_public")};
  EXPECT_EQ(bob->kyberPreKeys.marks().back(), expected);
}

namespace {

// Trusts every key (as a store that does not know the peer yet would), saving into `inner`.
class TrustingIdentityStore final : public IdentityKeyStore {
 public:
  // Keeps only a reference, so `inner` must outlive this store.
  explicit TrustingIdentityStore(InMemoryIdentityKeyStore& inner) : _inner(inner) {}
  IdentityKeyPair getIdentityKeyPair() override { return _inner.getIdentityKeyPair(); }
  std::uint32_t getLocalRegistrationId() override { return _inner.getLocalRegistrationId(); }
  bool saveIdentity(const ProtocolAddress& a, const PublicKey& key) override { return _inner.saveIdentity(a, key); }
  std::optional<PublicKey> getIdentity(const ProtocolAddress& a) override { return _inner.getIdentity(a); }
  // With trust never refused, a refusal in the test below has to come from the comparison with the
  // session's identity.
  bool isTrustedIdentity(const ProtocolAddress&, const PublicKey&, Direction) override { return true; }

 private:
  InMemoryIdentityKeyStore& _inner;
};

}  // namespace

// The header of a repeated pre-key message is not authenticated: its identity key must be the
// session's, and the session's is what gets saved.
TEST_F(PqxdhFixture, RepeatedPreKeyHeaderMustCarryTheSessionsIdentity) {
  aliceProcessesBundle();
  const QByteArray msg1 = aliceEncrypt(v->hex("msg1_plaintext"), kMessageTypePreKey);
  const QByteArray msg2 = aliceEncrypt(v->hex("msg2_plaintext"), kMessageTypePreKey);
  TrustingIdentityStore trusting(bob->identity);
  // Only the identity store is wrapped. The other four are Bob's own, and saved identities reach
  // his store too, so the checks can read them from `bob` directly.
  Stores stores{trusting, bob->preKeys, bob->signedPreKeys, bob->kyberPreKeys, bob->sessions};
  // Sets up the session, which makes msg2 a repeated pre-key message for it.
  EXPECT_EQ(decrypt(aliceAddress, PreKeySignalMessage::deserialize(msg1), stores), v->hex("msg1_plaintext"));

  const QByteArray aliceIdentity = v->hex("alice_identity_public");
  QByteArray forged = msg2;
  // The new key is valid and as long as the old one, so the message still parses, and the inner
  // message with its MAC is untouched. Only the identity in the outer header is wrong.
  forged.replace(forged.indexOf(aliceIdentity), aliceIdentity.size(), KeyPair::generate().publicKey.serialize());
  // A copy, taken because the record behind the pointer may change with the next decrypt.
  const QByteArray before = bytesOf(*bob->sessions.serialized(aliceAddress));
  EXPECT_SIGNAL_ERROR(decrypt(aliceAddress, PreKeySignalMessage::deserialize(forged), stores), unreadable, invalidKey);
  // The unchanged record means that no chain moved and no message key was spent. The genuine msg2
  // can therefore still be read below.
  EXPECT_EQ(bytesOf(*bob->sessions.serialized(aliceAddress)), before);
  EXPECT_EQ(bob->identity.getIdentity(aliceAddress), PublicKey::deserialize(aliceIdentity));

  EXPECT_EQ(decrypt(aliceAddress, PreKeySignalMessage::deserialize(msg2), stores), v->hex("msg2_plaintext"));
  EXPECT_EQ(bob->identity.getIdentity(aliceAddress), PublicKey::deserialize(aliceIdentity));
  // Still one mark, from msg1: msg2 went through the existing session and used no Kyber key.
  EXPECT_EQ(bob->kyberPreKeys.marks().size(), 1u);
}
