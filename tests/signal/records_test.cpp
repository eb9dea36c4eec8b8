/*
 * Tests the stored form of pre-key records and session records, and the rule that ties a bundle's
 * one-time id to its key. Besides round trips, which would miss an error shared by writer and
 * parser, fieldsOf() takes serialised records apart to check field numbers and wire types. In the
 * other direction recordWith() builds messages field by field, so damaged ones can be fed to the
 * parsers and the error kind and detail compared.
 */
#include "signal/records.h"
#include "signal/proto_wire.h"
#include "signal/session_record.h"

#include "session_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

using namespace kelto;
using namespace kelto::signalproto;
using namespace kelto::test;

namespace {

QByteArray bytesOf(const SecretBytes& secret) { return secret.toByteArrayUnsafe(); }

// Field number -> (wire type, content) of a flat protobuf message; a field may occur once.
std::map<std::uint32_t, proto::Field> fieldsOf(QByteArrayView bytes) {
  std::map<std::uint32_t, proto::Field> fields;
  proto::Reader reader(bytes);
  // emplace() keeps the first field of a number and reports a repeat through its second result, so
  // a duplicate fails the test instead of being dropped unseen.
  proto::Field f;
  while (reader.next(f)) EXPECT_TRUE(fields.emplace(f.number, f).second) << "field " << f.number << " twice";
  return fields;
}

// Writes just what fill writes, in that order, so a test can leave out, shorten or repeat fields
// that the real serialisers would write properly.
QByteArray recordWith(const std::function<void(proto::Writer&)>& fill) {
  proto::Writer w;
  fill(w);
  // Copied, because the writer behind the view ends with this function.
  return w.view().toByteArray();
}

}  // namespace

TEST(PreKeyRecords, RoundTripWithTheStoredFieldLayout) {
  const IdentityKeyPair identity = IdentityKeyPair::generate();

  const PreKeyRecord oneTime = PreKeyRecord::generate(31);
  const SecretBytes oneTimeBytes = oneTime.serialize();
  const auto oneTimeFields = fieldsOf(oneTimeBytes.view());
  // The exact count shows that nothing beyond id, public key and private key is stored.
  EXPECT_EQ(oneTimeFields.size(), 3u);
  EXPECT_EQ(oneTimeFields.at(1).value, 31u);
  EXPECT_EQ(oneTimeFields.at(2).copy(), oneTime.publicKey().serialize());
  EXPECT_EQ(oneTimeFields.at(3).copySecret().toByteArrayUnsafe(), bytesOf(oneTime.keyPair().privateKey.bytes()));
  const PreKeyRecord oneTimeBack = PreKeyRecord::deserialize(oneTimeBytes.view());
  EXPECT_EQ(oneTimeBack.id(), 31u);
  EXPECT_EQ(oneTimeBack.publicKey(), oneTime.publicKey());
  // Comparing the re-serialised bytes also covers the private key, which is not compared on its
  // own after parsing.
  EXPECT_EQ(bytesOf(oneTimeBack.serialize()), bytesOf(oneTimeBytes));

  const SignedPreKeyRecord signedPreKey = SignedPreKeyRecord::generate(7, identity.privateKey(), 1'700'000'000'123);
  // The signature covers the serialised public key, type byte included, not the bare key.
  EXPECT_TRUE(identity.publicKey().verifySignature(signedPreKey.publicKey().serialize(), signedPreKey.signature()));
  const SecretBytes signedBytes = signedPreKey.serialize();
  const auto signedFields = fieldsOf(signedBytes.view());
  EXPECT_EQ(signedFields.at(4).copy(), signedPreKey.signature());
  // The wire type needs its own check: a varint could carry the same number, and the value test
  // below would still pass.
  EXPECT_EQ(signedFields.at(5).type, proto::WireType::fixed64);
  // This value needs more than 32 bits, so a timestamp cut to 32 bits anywhere on the way would
  // show.
  EXPECT_EQ(signedFields.at(5).value, 1'700'000'000'123u);
  const SignedPreKeyRecord signedBack = SignedPreKeyRecord::deserialize(signedBytes.view());
  EXPECT_EQ(signedBack.id(), 7u);
  EXPECT_EQ(signedBack.timestampMs(), 1'700'000'000'123u);
  EXPECT_EQ(bytesOf(signedBack.serialize()), bytesOf(signedBytes));

  const KyberPreKeyRecord kyber = KyberPreKeyRecord::generate(5, identity.privateKey(), 1'700'000'000'456);
  EXPECT_TRUE(identity.publicKey().verifySignature(kyber.publicKey().serialize(), kyber.signature()));
  const SecretBytes kyberBytes = kyber.serialize();
  const auto kyberFields = fieldsOf(kyberBytes.view());
  // Both KEM keys are stored with their type byte: 1 + 1568 and 1 + 3168 bytes.
  EXPECT_EQ(kyberFields.at(2).bytes.size(), 1569u);
  EXPECT_EQ(kyberFields.at(3).bytes.size(), 3169u);
  EXPECT_EQ(kyberFields.at(5).type, proto::WireType::fixed64);
  const KyberPreKeyRecord kyberBack = KyberPreKeyRecord::deserialize(kyberBytes.view());
  EXPECT_EQ(kyberBack.publicKey(), kyber.publicKey());
  EXPECT_EQ(bytesOf(kyberBack.serialize()), bytesOf(kyberBytes));
}

TEST(PreKeyRecords, RefuseMalformedRecords) {
  const PreKeyRecord oneTime = PreKeyRecord::generate(1);
  const QByteArray publicKey = oneTime.publicKey().serialize();
  const QByteArray privateKey = bytesOf(oneTime.keyPair().privateKey.bytes());
  const KyberPreKeyRecord kyber = KyberPreKeyRecord::generate(2, oneTime.keyPair().privateKey, 0);
  const QByteArray kemPublic = kyber.publicKey().serialize();
  QByteArray kemSecret = bytesOf(kyber.secretKey().serialize());
  QByteArray kemSecretBadHash = kemSecret;
  // Skips the type byte, then the 1536-byte PKE key and the 1568-byte ek (3104 together), to reach
  // the first byte of the stored H(ek). One flipped bit leaves type and length right, so only the
  // hash comparison can refuse the key.
  kemSecretBadHash[1 + 3104] = static_cast<char>(kemSecretBadHash[1 + 3104] ^ 1);
  QByteArray kemPublicType08 = kemPublic;
  kemPublicType08[0] = '\x08';

  struct Row {
    const char* name;
    bool kyberRecord;
    QByteArray bytes;
    ErrorDetail expected;
  };
  // In the first row 0x12 announces field 2 as length-delimited and 0x21 a length of 33, but a
  // single byte follows. A missing public key gives the detail of a wrong type, since there is no
  // type byte to read.
  const Row rows[] = {
      {"truncated protobuf", false, QByteArray("\x12\x21\x05", 3), ErrorDetail::badProtobuf},
      {"no public key", false, recordWith([&](proto::Writer& w) { w.bytes(3, privateKey); }), ErrorDetail::badKeyType},
      {"32-byte public key", false, recordWith([&](proto::Writer& w) {
         // One byte short of the 33, with the type byte intact, so the length is what gets
         // reported.
         w.bytes(2, publicKey.left(32));
         w.bytes(3, privateKey);
       }),
       ErrorDetail::badKeyLength},
      {"31-byte private key", false, recordWith([&](proto::Writer& w) {
         w.bytes(2, publicKey);
         w.bytes(3, privateKey.left(31));
       }),
       ErrorDetail::badKeyLength},
      {"Kyber key of type 0x08", true, recordWith([&](proto::Writer& w) {
         w.bytes(2, kemPublicType08);
         w.bytes(3, kemSecret);
       }),
       ErrorDetail::badKemKeyType},
      {"Kyber secret key with a bad hash", true, recordWith([&](proto::Writer& w) {
         w.bytes(2, kemPublic);
         w.bytes(3, kemSecretBadHash);
       }),
       ErrorDetail::badKemKey},
      {"Kyber secret key cut short", true, recordWith([&](proto::Writer& w) {
         w.bytes(2, kemPublic);
         // Drops the last of the 3169 bytes and keeps the type byte, so the type check passes and
         // the length check has to refuse it.
         w.bytes(3, kemSecret.left(3168));
       }),
       ErrorDetail::badKemKeyLength},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto error = signalErrorOf([&] {
      if (row.kyberRecord) {
        KyberPreKeyRecord::deserialize(row.bytes);
      } else {
        PreKeyRecord::deserialize(row.bytes);
        SignedPreKeyRecord::deserialize(row.bytes);
      }
    });
    // Has to end the test on failure, because the next lines dereference error.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ErrorKind::unreadable);
    EXPECT_EQ(error->detail(), row.expected) << error->what();
  }
  wipe(kemSecret);
}

TEST(PreKeyBundle, OneTimeIdAndKeyComeTogether) {
  const IdentityKeyPair identity = IdentityKeyPair::generate();
  const SignedPreKeyRecord signedPreKey = SignedPreKeyRecord::generate(7, identity.privateKey(), 0);
  const KyberPreKeyRecord kyber = KyberPreKeyRecord::generate(5, identity.privateKey(), 0);
  const PublicKey oneTime = KeyPair::generate().publicKey;
  // Varies only the one-time id and key; everything else is valid, so a refusal can only come from
  // that pair.
  const auto bundle = [&](std::optional<std::uint32_t> id, std::optional<PublicKey> key) {
    return PreKeyBundle(1, 1, id, key, 7, signedPreKey.publicKey(), signedPreKey.signature(), identity.publicKey(), 5,
                        kyber.publicKey(), kyber.signature());
  };
  EXPECT_SIGNAL_ERROR(bundle(31, std::nullopt), unreadable, invalidArgument);
  EXPECT_SIGNAL_ERROR(bundle(std::nullopt, oneTime), unreadable, invalidArgument);
  EXPECT_EQ(bundle(31, oneTime).preKeyId(), 31u);
  // Leaving out both is allowed: a bundle need not offer a one-time pre-key.
  EXPECT_FALSE(bundle(std::nullopt, std::nullopt).preKeyPublic());
}

TEST(SessionRecordCodec, FreshRecordAndMalformedRecords) {
  // An empty record and empty bytes stand for each other, so reading nothing from storage gives a
  // record without a session, not an error.
  EXPECT_TRUE(SessionRecord().serialize().empty());
  const SessionRecord fresh = SessionRecord::deserialize({});
  EXPECT_FALSE(fresh.hasCurrentState());
  EXPECT_EQ(fresh.archivedStateCount(), 0u);
  EXPECT_FALSE(fresh.unacknowledgedBaseKey());
  EXPECT_FALSE(fresh.hasUsableSenderChain(0));

  const QByteArray key = KeyPair::generate().publicKey.serialize();
  const QByteArray chainKey = recordWith([](proto::Writer& w) { w.bytes(2, QByteArray(32, 'k')); });
  const QByteArray senderChain = recordWith([&](proto::Writer& w) {
    w.bytes(1, key);
    w.bytes(2, QByteArray(32, 'p'));
    w.bytes(3, chainKey);
  });
  // A minimal complete state, then the same with one part spoilt.
  const auto state = [&](const std::function<void(proto::Writer&)>& spoil) {
    return recordWith([&](proto::Writer& w) {
      w.varint(1, 4);
      w.bytes(2, key);
      w.bytes(3, key);
      w.bytes(4, QByteArray(32, 'r'));
      w.bytes(6, senderChain);
      w.bytes(13, key);
      spoil(w);  // a later field wins, as in protobuf
    });
  };
  // Parsing the unspoilt state first shows that the refusals below come from the spoilt part and
  // not from the hand-made base.
  const QByteArray good = state([](proto::Writer&) {});
  const SessionRecord parsed = SessionRecord::deserialize(recordWith([&](proto::Writer& w) { w.bytes(1, good); }));
  ASSERT_TRUE(parsed.hasCurrentState());
  EXPECT_EQ(parsed.currentState()->sessionVersion, 4u);
  EXPECT_TRUE(parsed.hasUsableSenderChain(0));

  struct Row {
    const char* name;
    QByteArray record;
    ErrorDetail expected;
  };
  // The first two rows break the outer message. 0x0a 0x05 promises five bytes for field 1 and one
  // follows; 0x0b is field 1 with wire type 3, the start of a group. The others are well-formed
  // outside and have a bad state inside, which gives invalidSession.
  const Row rows[] = {
      {"not protobuf", QByteArray("\x0a\x05\x01", 3), ErrorDetail::badProtobuf},
      {"group wire type", QByteArray("\x0b", 1), ErrorDetail::badProtobuf},
      {"state without root key", recordWith([&](proto::Writer& w) {
         // Written out by hand, because state() cannot leave a field out; this is the same list
         // without field 4.
         proto::Writer s;
         s.varint(1, 4);
         s.bytes(2, key);
         s.bytes(3, key);
         s.bytes(6, senderChain);
         s.bytes(13, key);
         w.message(1, s);
       }),
       ErrorDetail::invalidSession},
      {"state with a 31-byte root key", recordWith([&](proto::Writer& w) {
         w.bytes(1, state([](proto::Writer& s) { s.bytes(4, QByteArray(31, 'r')); }));
       }),
       ErrorDetail::invalidSession},
      {"state with a bad remote identity",
       recordWith([&](proto::Writer& w) { w.bytes(1, state([&](proto::Writer& s) { s.bytes(3, key.left(32)); })); }),
       ErrorDetail::invalidSession},
      {"state with a receiver chain without chain key", recordWith([&](proto::Writer& w) {
         // The chain entry in field 7 has only its key in field 1 and lacks the chain key that
         // senderChain carries in field 3.
         w.bytes(1,
                 state([&](proto::Writer& s) { s.bytes(7, recordWith([&](proto::Writer& c) { c.bytes(1, key); })); }));
       }),
       ErrorDetail::invalidSession},
      {"state with a broken pending pre-key", recordWith([&](proto::Writer& w) {
         w.bytes(1, state([&](proto::Writer& s) { s.bytes(9, recordWith([](proto::Writer& p) { p.varint(1, 3); })); }));
       }),
       ErrorDetail::invalidSession},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto error = signalErrorOf([&] { SessionRecord::deserialize(row.record); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ErrorKind::unreadable);
    EXPECT_EQ(error->detail(), row.expected) << error->what();
  }

  // Archived states are parsed only when used.
  const SessionRecord archived = SessionRecord::deserialize(recordWith([&](proto::Writer& w) {
    // The archived bytes promise five bytes and hold none, yet the record parses and counts one
    // archived state. The error appears only when archivedState(0) reads it, and then as
    // invalidSession, not badProtobuf.
    w.bytes(1, good);
    w.bytes(2, QByteArray("\x0a\x05", 2));
  }));
  EXPECT_EQ(archived.archivedStateCount(), 1u);
  EXPECT_SIGNAL_ERROR(archived.archivedState(0), unreadable, invalidSession);
}
