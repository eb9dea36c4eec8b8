/*
 * Checks X25519 keys, key agreement and XEdDSA signatures: first the byte encodings, then recorded
 * vectors, then random keys, and last the stored form of an identity key pair. Malformed keys and
 * records must be refused with one particular ErrorDetail, which detailOf hands back for
 * comparison, while a signature that does not match is a plain false. Signing draws its randomness
 * from a replaceable source, so a recorded value can be fed in and the signature compared byte for
 * byte.
 */
#include "signal/curve.h"
#include "signal/random_source.h"

#include "support/test_random.h"
#include "vector_records.h"

#include <gtest/gtest.h>

#include <deque>

using namespace kelto;
using namespace kelto::signalproto;
using kelto::test::detailOf;
using kelto::test::readVectorRecords;

namespace {

QByteArray hex(const char* text) { return QByteArray::fromHex(text); }

// Replays queued values in place of the system generator.
class QueuedRandomSource final : public RandomSource {
 public:
  // Used front first, one entry for each signature, so a value has to be queued before the signing
  // that needs it.
  std::deque<QByteArray> signatureRandomness;
  // Only signature randomness is replayed; key pairs and KEM randomness are still freshly
  // generated.
  KeyPair nextKeyPair() override { return KeyPair::fromPrivateKey(PrivateKey::generate()); }
  SecretBytes nextKemRandomness() override { return randomSecret(32); }
  SecretBytes nextSignatureRandomness() override {
    EXPECT_FALSE(signatureRandomness.empty());
    QByteArray next = signatureRandomness.front();
    signatureRandomness.pop_front();
    return SecretBytes::copyOf(next);
  }
};

// 33 bytes: the type byte 0x05, then the 32 bytes of the u coordinate, lowest byte first.
const QByteArray kAliceBasePublic = hex("05eacd8cc43f57b5d7a218e686b3ae2eb16b18e0d13dd5e0fab062d1cba8375a42");

}  // namespace

// A key has two forms, 33 bytes with the type byte and 32 raw bytes without it. Both must lead to
// the same key, and both must refuse a u that is not below p = 2^255 - 19, so that no key has a
// second encoding.
TEST(PublicKeyCodec, SerialisedFormRoundTripsAndRefusesMalformedInput) {
  const PublicKey key = PublicKey::deserialize(kAliceBasePublic);
  EXPECT_EQ(key.serialize(), kAliceBasePublic);
  EXPECT_EQ(key.raw(), kAliceBasePublic.mid(1));
  EXPECT_EQ(PublicKey::fromRaw(key.raw()), key);
  EXPECT_EQ(PublicKey::fromRaw(key.raw()).serialize(), kAliceBasePublic);

  QByteArray highBit = kAliceBasePublic;
  // Index 0 is the type byte, so index 32 is the top byte of u and its highest bit is bit 255:
  // 0x42 becomes 0xC2.
  highBit[32] = static_cast<char>(highBit[32] | 0x80);
  // Little-endian, p ends in 0x7f and begins with 0xed, since 2^255 - 1 begins with 0xff and p is
  // 18 less. It is the smallest value out of range; p - 1, beginning with 0xec, is the largest one
  // taken.
  const QByteArray p = hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  const QByteArray max = hex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  const QByteArray typed06 = QByteArray(1, '\x06') + kAliceBasePublic.mid(1);

  struct Row {
    const char* name;
    QByteArray serialized;
    // nullopt marks input that must be taken without an error.
    std::optional<ErrorDetail> expected;
  };
  // Empty input counts as a wrong type, not a wrong length, because there is no type byte to read.
  // The length rows keep the right type byte, so length alone is what they get wrong. u = 0 passes
  // here, as the codec checks the range and not the order of the point.
  const Row rows[] = {
      {"empty", QByteArray(), ErrorDetail::badKeyType},
      {"type 0x06", typed06, ErrorDetail::badKeyType},
      {"32 bytes", kAliceBasePublic.left(32), ErrorDetail::badKeyLength},
      {"34 bytes", kAliceBasePublic + '\0', ErrorDetail::badKeyLength},
      {"bit 255 set", highBit, ErrorDetail::invalidKey},
      {"u = p", QByteArray(1, '\x05') + p, ErrorDetail::invalidKey},
      {"u = 2^255 - 1", QByteArray(1, '\x05') + max, ErrorDetail::invalidKey},
      {"u = p - 1", hex("05ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), std::nullopt},
      {"u = 0", QByteArray(1, '\x05') + QByteArray(32, '\0'), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(detailOf([&] { PublicKey::deserialize(row.serialized); }), row.expected);
    // The raw form follows the same range rule.
    if (row.serialized.size() == 33) {
      // Cutting off the first byte leaves nothing wrong with the 0x06 row, so its raw form must be
      // taken; the other 33-byte rows keep their result.
      EXPECT_EQ(detailOf([&] { PublicKey::fromRaw(row.serialized.mid(1)); }),
                row.expected == ErrorDetail::badKeyType ? std::nullopt : row.expected);
    }
  }
  // Bytes of 0x01 are in range for u, which leaves the length as the only reason to refuse.
  EXPECT_EQ(detailOf([] { PublicKey::fromRaw(QByteArray(31, '\1')); }), ErrorDetail::badKeyLength);
  EXPECT_EQ(detailOf([] { PublicKey::fromRaw(QByteArray(33, '\1')); }), ErrorDetail::badKeyLength);
}

TEST(PublicKeyCodec, ErrorTextNamesDetailAndNoKeyBytes) {
  try {
    // The first 20 bytes still start with 0x05, so the type check passes and the length check is
    // the one that reports.
    PublicKey::deserialize(kAliceBasePublic.left(20));
    FAIL() << "no error";
  } catch (const SignalError& error) {
    // Comparing the whole text, not a part of it, is what shows that no key bytes are in the
    // message.
    EXPECT_EQ(error.text(),
              QStringLiteral("SignalError: badKeyLength: oeffentlicher Schluessel hat 20 statt 33 Bytes"));
    EXPECT_EQ(error.kind(), ErrorKind::unreadable);
  }
}

// Clamping clears the low three bits of byte 0 and the top bit of byte 31, and sets bit 6 of byte
// 31. From all 0xFF this gives 0xF8 and 0x7F, with the bytes between unchanged.
TEST(PrivateKeyCodec, DeserialisesClampedAndRefusesWrongLength) {
  const QByteArray unclamped(32, '\xFF');
  const PrivateKey key = PrivateKey::deserialize(unclamped);
  QByteArray clamped = unclamped;
  clamped[0] = static_cast<char>(0xF8);
  clamped[31] = static_cast<char>(0x7F);
  EXPECT_EQ(key.serialize().toByteArrayUnsafe(), clamped);
  // Clamping a clamped key changes nothing, so a key that was stored and read again keeps its
  // public key.
  EXPECT_EQ(PrivateKey::deserialize(clamped).publicKey(), key.publicKey());

  EXPECT_EQ(detailOf([] { PrivateKey::deserialize(QByteArray(31, '\1')); }), ErrorDetail::badKeyLength);
  EXPECT_EQ(detailOf([] { PrivateKey::deserialize(QByteArray(33, '\1')); }), ErrorDetail::badKeyLength);
  EXPECT_EQ(detailOf([] { PrivateKey::deserialize(QByteArray()); }), ErrorDetail::badKeyLength);

  // Generated keys are clamped too.
  for (int i = 0; i < 20; ++i) {
    const SecretBytes k = PrivateKey::generate().serialize();
    EXPECT_EQ(k[0] & 0x07, 0);
    // The mask keeps the top two bits: 0x40 means bit 7 is clear and bit 6 is set.
    EXPECT_EQ(k[31] & 0xC0, 0x40);
  }
}

TEST(X25519, Rfc7748AgreementAndSmallOrderKeysRefused) {
  KELTO_REQUIRE_TESTDATA("session/x25519-rfc7748.txt");
  const auto records = readVectorRecords(QStringLiteral("session/x25519-rfc7748.txt"));
  ASSERT_EQ(records.size(), 2);
  const auto& rfc = records[0];
  const PrivateKey alice = PrivateKey::deserialize(rfc.hex("alice_private"));
  const PrivateKey bob = PrivateKey::deserialize(rfc.hex("bob_private"));
  EXPECT_EQ(alice.publicKey().raw(), rfc.hex("alice_public"));
  EXPECT_EQ(bob.publicKey().raw(), rfc.hex("bob_public"));
  // Both directions are checked, since each side must reach the same secret from its own private
  // key and the other's public key.
  EXPECT_EQ(alice.agree(PublicKey::fromRaw(rfc.hex("bob_public"))).view(), rfc.hex("shared_secret"));
  EXPECT_EQ(bob.agree(alice.publicKey()).view(), rfc.hex("shared_secret"));

  const QStringList refused = records[1].texts(QStringLiteral("refused_public"));
  ASSERT_FALSE(refused.isEmpty());
  for (const QString& peer : refused) {
    SCOPED_TRACE(qPrintable(peer));
    // Either step may refuse with invalidKey: fromRaw when u is out of range, agree when u is in
    // range but of small order, such as the u = 0 that the codec takes.
    EXPECT_EQ(detailOf([&] { alice.agree(PublicKey::fromRaw(QByteArray::fromHex(peer.toLatin1()))); }),
              ErrorDetail::invalidKey);
  }
}

TEST(XEdDSA, SignRecordsGiveTheirSignatureExactly) {
  KELTO_REQUIRE_TESTDATA("xeddsa/vectors.txt");
  // Counted so that the test cannot pass by finding no records of its kind.
  int signRecords = 0;
  for (const auto& record : readVectorRecords(QStringLiteral("xeddsa/vectors.txt"))) {
    if (record.text(QStringLiteral("kind")) != QStringLiteral("sign")) continue;
    SCOPED_TRACE(qPrintable(record.name()));
    ++signRecords;
    const PrivateKey k = PrivateKey::deserialize(record.hex("priv"));
    const QByteArray msg = record.hex("msg");
    EXPECT_EQ(k.publicKey().raw(), record.hex("pub"));
    EXPECT_EQ(xeddsa::sign(k, msg, record.hex("Z")).toHex(), record.hex("sig").toHex());
    EXPECT_TRUE(k.publicKey().verifySignature(msg, record.hex("sig")));

    // The production path draws Z from the random source.
    QueuedRandomSource source;
    // A new source for each record holds exactly the one Z that sign takes. It is declared before
    // the scope that installs it, so it outlives that scope.
    source.signatureRandomness.push_back(record.hex("Z"));
    ScopedRandomSource scope(source);
    EXPECT_EQ(IdentityKeyPair(KeyPair::fromPrivateKey(k.clone())).sign(msg), record.hex("sig"));
  }
  EXPECT_EQ(signRecords, 3);
}

TEST(XEdDSA, VerifyRecordsAcceptOrReject) {
  KELTO_REQUIRE_TESTDATA("xeddsa/vectors.txt");
  int verifyRecords = 0;
  for (const auto& record : readVectorRecords(QStringLiteral("xeddsa/vectors.txt"))) {
    if (record.text(QStringLiteral("kind")) != QStringLiteral("verify")) continue;
    SCOPED_TRACE(qPrintable(record.name()));
    ++verifyRecords;
    const QByteArray u = record.hex("pub");
    const bool expected = record.text(QStringLiteral("expect")) == QStringLiteral("accept");
    EXPECT_EQ(xeddsa::verify(u, record.hex("msg"), record.hex("sig")), expected);
    if (record.name() == QStringLiteral("pub-high-bit")) {
      // The raw function masks bit 255; the key type does not take such a key at all.
      EXPECT_EQ(detailOf([&] { PublicKey::fromRaw(u); }), ErrorDetail::invalidKey);
    } else {
      EXPECT_EQ(PublicKey::fromRaw(u).verifySignature(record.hex("msg"), record.hex("sig")), expected);
    }
  }
  // A lower bound, so further verify records can be added without a change here.
  EXPECT_GE(verifyRecords, 10);
}

TEST(XEdDSA, RandomKeysVerifyAndEveryFlippedBitIsRefused) {
  for (int i = 0; i < 1000; ++i) {
    const KeyPair pair = KeyPair::generate();
    // Lengths run from 0 to 199. An empty message is signed and verified too, but has no bit to
    // flip.
    const QByteArray message = test::randomTestBytes(test::rng()() % 200);
    const QByteArray signature = pair.privateKey.sign(message);
    ASSERT_EQ(signature.size(), 64);
    ASSERT_TRUE(pair.publicKey.verifySignature(message, signature)) << "key " << i;
    if (!message.isEmpty()) {
      QByteArray altered = message;
      const auto bit = test::rng()() % (message.size() * 8);
      // Bit 13, for example, is bit 5 of byte 1.
      altered[bit / 8] = static_cast<char>(altered[bit / 8] ^ (1 << (bit % 8)));
      ASSERT_FALSE(pair.publicKey.verifySignature(altered, signature)) << "key " << i;
    }
  }
  for (int i = 0; i < 4; ++i) {
    const KeyPair pair = KeyPair::generate();
    const QByteArray message = test::randomTestBytes(33);
    const QByteArray signature = pair.privateKey.sign(message);
    // 64 bytes make 512 bits, and each is flipped alone in a fresh copy of the signature.
    for (int bit = 0; bit < 512; ++bit) {
      QByteArray altered = signature;
      altered[bit / 8] = static_cast<char>(altered[bit / 8] ^ (1 << (bit % 8)));
      EXPECT_FALSE(pair.publicKey.verifySignature(message, altered)) << "bit " << bit;
    }
    EXPECT_FALSE(pair.publicKey.verifySignature(message, signature.left(63)));
    EXPECT_FALSE(pair.publicKey.verifySignature(message, signature + '\0'));
    EXPECT_FALSE(KeyPair::generate().publicKey.verifySignature(message, signature));
  }
}

// One key worked out once verifies many signatures as verify does, one with the other sign bit
// among them refused without changing what the key verifies after it.
TEST(XEdDSA, OneVerifyingKeyVerifiesManySignatures) {
  const KeyPair pair = KeyPair::generate();
  const xeddsa::VerifyingKey key(pair.publicKey);
  const xeddsa::VerifyingKey fremd(KeyPair::generate().publicKey);
  for (int i = 0; i < 64; ++i) {
    const QByteArray message = test::randomTestBytes(1 + (test::rng()() % 100));
    const QByteArray signature = pair.privateKey.sign(message);
    QByteArray anderesVorzeichen = signature;
    anderesVorzeichen[63] = static_cast<char>(anderesVorzeichen[63] ^ 0x80);
    // The altered signature comes before the good one, so the success that follows shows that a
    // refusal leaves the key usable.
    EXPECT_FALSE(key.verify(message, anderesVorzeichen)) << i;
    EXPECT_EQ(key.verify(message, anderesVorzeichen), xeddsa::verify(pair.publicKey.raw(), message, anderesVorzeichen));
    EXPECT_TRUE(key.verify(message, signature)) << i;
    EXPECT_FALSE(fremd.verify(message, signature)) << i;
    EXPECT_FALSE(key.verify(message, signature.left(63))) << i;
  }
  // A key of another length, and u = p - 1, verify nothing.
  const QByteArray message = test::randomTestBytes(8);
  const QByteArray signature = pair.privateKey.sign(message);
  // Building a verifier from an unusable key raises no error here; the refusal shows only as false
  // from verify.
  EXPECT_FALSE(xeddsa::VerifyingKey(pair.publicKey.raw().left(31)).verify(message, signature));
  EXPECT_FALSE(xeddsa::VerifyingKey(hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"))
                   .verify(message, signature));
}

TEST(XEdDSA, MontgomeryToEdwardsHasNoImageForMinusOne) {
  // The map is y = (u - 1) / (u + 1). p - 1 is -1 modulo p, so the divisor is zero and there is no
  // result, whichever sign is asked for.
  const QByteArray minusOne = hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  EXPECT_FALSE(xeddsa::montgomeryToEdwards(minusOne, 0).has_value());
  // u = 9 (the base point) maps to y = 4/5 = 0x6666...58, the Ed25519 base point.
  QByteArray nine(32, '\0');
  // (9 - 1) / (9 + 1) = 8/10 = 4/5.
  nine[0] = 9;
  const auto base = xeddsa::montgomeryToEdwards(nine, 0);
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(base->data()), 32),
            hex("5866666666666666666666666666666666666666666666666666666666666666"));
  // The second argument is the sign, carried in the top bit of the last byte: 0x66 becomes 0xE6.
  EXPECT_EQ((*xeddsa::montgomeryToEdwards(nine, 1))[31], 0x66 | 0x80);
}

TEST(IdentityKeyPairCodec, RoundTripsAndRefusesMismatchedOrMalformedRecords) {
  const IdentityKeyPair identity = IdentityKeyPair::generate();
  // A protobuf record of 69 bytes: 0x0a and 0x12 are the tags of fields 1 and 2, 0x21 and 0x20 the
  // lengths 33 and 32.
  const SecretBytes serialized = identity.serialize();
  // Field 1: the 33-byte public key, field 2: the 32 private bytes.
  const QByteArray expected = QByteArray("\x0a\x21", 2) + identity.publicKey().serialize() + QByteArray("\x12\x20", 2) +
                              identity.privateKey().bytes().toByteArrayUnsafe();
  EXPECT_EQ(serialized.toByteArrayUnsafe(), expected);
  const IdentityKeyPair read = IdentityKeyPair::deserialize(serialized.view());
  EXPECT_EQ(read.publicKey(), identity.publicKey());
  EXPECT_EQ(read.privateKey().bytes().view(), identity.privateKey().bytes().view());

  const IdentityKeyPair other = IdentityKeyPair::generate();
  // Both keys are well formed, so only a check that the public key belongs to the private one can
  // refuse this record.
  const QByteArray mismatched = QByteArray("\x0a\x21", 2) + other.publicKey().serialize() + QByteArray("\x12\x20", 2) +
                                identity.privateKey().bytes().toByteArrayUnsafe();
  // 35 bytes are the whole of field 1: tag, length and 33 key bytes.
  const QByteArray publicOnly = expected.left(35);
  // Tag 0x10 is field 2 again, but with wire type varint in place of bytes.
  const QByteArray privateAsVarint = expected.left(35) + QByteArray("\x10\x01", 2);
  struct Row {
    const char* name;
    QByteArray bytes;
    std::optional<ErrorDetail> expected;
  };
  // Tag 0x18 is field 3, a varint, and must not disturb the fields after it. The truncated record
  // promises 32 private bytes and holds 31. The short public key has a matching length byte, 0x20,
  // so the record itself parses and the key codec is what refuses it.
  const Row rows[] = {
      {"unknown field skipped", QByteArray("\x18\x07", 2) + expected, std::nullopt},
      {"keys of two pairs", mismatched, ErrorDetail::invalidKey},
      {"private key missing", publicOnly, ErrorDetail::badProtobuf},
      {"private key as varint", privateAsVarint, ErrorDetail::badProtobuf},
      {"truncated", expected.chopped(1), ErrorDetail::badProtobuf},
      {"empty", QByteArray(), ErrorDetail::badProtobuf},
      {"public key of 32 bytes",
       QByteArray("\x0a\x20", 2) + identity.publicKey().serialize().left(32) + expected.mid(35),
       ErrorDetail::badKeyLength},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(detailOf([&] { IdentityKeyPair::deserialize(row.bytes); }), row.expected);
  }
}
