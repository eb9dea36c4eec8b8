/*
 * Checks a reader that takes the base key of a still unanswered session straight out of the
 * serialized session record. offenerBasisschluessel follows the nested fields down to that key and
 * gives none for a record that is damaged or has no pending pre-key. _feld finds one
 * length-delimited field within a message and is tested on its own. Records written by the Signal
 * layer, a record from the test data and records built by hand serve as input.
 */
#include "core/crypto/sitzungsdatensatz.h"

#include "signal/in_memory_stores.h"
#include "signal/session.h"
#include "support/hex.h"
#include "support/testdata.h"

#include <gtest/gtest.h>

namespace kelto {
namespace {

using namespace signalproto;
using sitzungsdatensatz::_feld;
using sitzungsdatensatz::offenerBasisschluessel;

using test::hex;

TEST(Sitzungsdatensatz, ReadsTheBaseKeyOfAnUnansweredSessionOfTheSignalLayer) {
  InMemorySignalStore alice(IdentityKeyPair::generate(), 1);
  InMemorySignalStore bob(IdentityKeyPair::generate(), 2);
  const ProtocolAddress aliceAddress{QStringLiteral("alice"), 1};
  const ProtocolAddress bobAddress{QStringLiteral("bob"), 1};
  const IdentityKeyPair bobIdentity = bob.identity.getIdentityKeyPair();
  const SignedPreKeyRecord signedPreKey = SignedPreKeyRecord::generate(1, bobIdentity.privateKey(), 0);
  const KyberPreKeyRecord kyber = KyberPreKeyRecord::generate(1, bobIdentity.privateKey(), 0);
  // Bob needs both records in his stores before he can open Alice's first message, because the
  // bundle below carries only their public halves.
  bob.signedPreKeys.storeSignedPreKey(signedPreKey);
  bob.kyberPreKeys.storeKyberPreKey(kyber, false);
  Stores aliceStores = alice.stores();
  Stores bobStores = bob.stores();
  // The bundle names registration id 2 and device 1, as set up for Bob above. The two empty values
  // stand for the one-time pre-key, which is left out.
  processPreKeyBundle(
      bobAddress,
      PreKeyBundle(2, 1, std::nullopt, std::nullopt, 1, signedPreKey.publicKey(), signedPreKey.signature(),
                   bobIdentity.publicKey(), 1, kyber.publicKey(), kyber.signature()),
      0, aliceStores);

  const QByteArray pending = alice.sessions.serialized(bobAddress)->toByteArrayUnsafe();
  const std::optional<PublicKey> baseKey = alice.sessions.loadSession(bobAddress)->unacknowledgedBaseKey();
  // Stops before baseKey is dereferenced. The value read by the Signal layer itself is the
  // reference for the reader.
  ASSERT_TRUE(baseKey);
  EXPECT_EQ(offenerBasisschluessel(pending), baseKey->serialize());

  // Bob answers: the pending pre-key is gone from Alice's record, on both sides none is left.
  const CiphertextMessage first = encrypt(bobAddress, "hello", 0, aliceStores);
  // While no answer has arrived, Alice sends pre-key messages, and decrypting this one creates
  // Bob's session. His answer is then an ordinary message, and by decrypting it Alice drops the
  // pending pre-key.
  decrypt(aliceAddress, PreKeySignalMessage::deserialize(first.serialized), bobStores);
  const CiphertextMessage answer = encrypt(aliceAddress, "hi", 0, bobStores);
  decrypt(bobAddress, SignalMessage::deserialize(answer.serialized), aliceStores);
  EXPECT_EQ(offenerBasisschluessel(alice.sessions.serialized(bobAddress)->view()), std::nullopt);
  // Bob only received the first message, so his record never held a pending pre-key.
  EXPECT_EQ(offenerBasisschluessel(bob.sessions.serialized(aliceAddress)->view()), std::nullopt);
}

TEST(Sitzungsdatensatz, ReadsThePublishedRecord) {
  KELTO_REQUIRE_TESTDATA("session/pqxdh-v4.txt");
  QByteArray record, baseKey;
  for (const QString& line : test::testdataLines(QStringLiteral("session/pqxdh-v4.txt"))) {
    // The prefix including " = " has 28 characters, the one of the base key below 20. The numbers
    // in mid() must follow if a name changes.
    if (line.startsWith(QLatin1String("alice_record_after_bundle = ")))
      record = QByteArray::fromHex(line.mid(28).toLatin1());
    if (line.startsWith(QLatin1String("alice_base_public = "))) baseKey = QByteArray::fromHex(line.mid(20).toLatin1());
  }
  // One type byte and 32 key bytes. A line missing from the data leaves the key empty and is
  // noticed here.
  ASSERT_EQ(baseKey.size(), 33);
  EXPECT_EQ(offenerBasisschluessel(record), baseKey);
  // Cut anywhere inside the current session, the record no longer reads.
  EXPECT_EQ(offenerBasisschluessel(record.left(record.size() - 1)), std::nullopt);
}

TEST(Sitzungsdatensatz, MalformedOrIncompleteRecordsGiveNone) {
  const QByteArray base = hex("05eacd8cc43f57b5d7a218e686b3ae2eb16b18e0d13dd5e0fab062d1cba8375a42");
  // record { 1: session { 1: 4, 9: pending { 1: 31, 2: base } } }
  const QByteArray pending = hex("081f1221") + base;
  // 4a is field 9, length-delimited: 9 * 8 + 2 = 74. The session has 2 + 2 + 37 = 41 bytes.
  // Lengths below 128 fit in one varint byte, which is why a single character is enough here and
  // for the record.
  const QByteArray session = hex("0804") + hex("4a") + QByteArray(1, static_cast<char>(pending.size())) + pending;
  const QByteArray record = hex("0a") + QByteArray(1, static_cast<char>(session.size())) + session;
  // Control: the record must be readable before it is damaged, or the rows that contain it would
  // prove nothing.
  ASSERT_EQ(offenerBasisschluessel(record), base);

  struct Row {
    const char* name;
    QByteArray record;
  };
  // Incomplete records come first, then damaged ones. An empty base key counts as none, although
  // _feld does report an empty field. The two rows that end in the intact record show that the
  // reader gives up at an unreadable field instead of searching on. 0a 7f announces 127 bytes
  // where only 41 follow, and 9f has its continuation bit set with nothing after it.
  const Row rows[] = {
      {"empty", QByteArray()},
      {"no current session", hex("12020804")},
      {"no pending pre-key", hex("0a020804")},
      {"pending pre-key without base key", hex("0a044a02081f")},
      {"empty base key", hex("0a064a04081f1200")},
      {"field key of six bytes", hex("8880808080000a00") + record},
      {"first field of wire type 3", hex("0b") + record},
      {"length past the end", hex("0a7f") + session},
      {"varint running past the end", hex("0a02089f")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(offenerBasisschluessel(row.record), std::nullopt);
  }
}

TEST(Sitzungsdatensatz, FieldScannerSkipsEveryWireTypeAndTakesTheFirstMatch) {
  // 1: varint 300, 2: fixed64, 3: fixed32, 4: "abc", 5: "x", 4: "second"
  const QByteArray message = hex("08ac02") + hex("110102030405060708") + hex("1d01020304") + hex("2203616263") +
                             hex("2a0178") + hex("2206") + QByteArray("second");
  EXPECT_EQ(_feld(message, 4), QByteArray("abc"));
  EXPECT_EQ(_feld(message, 5), QByteArray("x"));
  EXPECT_EQ(_feld(message, 1), std::nullopt);  // present, but not length-delimited
  EXPECT_EQ(_feld(message, 6), std::nullopt);
  EXPECT_EQ(_feld(hex("2200"), 4), QByteArray());                  // an empty field is still a field
  EXPECT_EQ(_feld(hex("08ffffffff0f2201aa"), 4), hex("aa"));       // a five-byte varint is read
  EXPECT_EQ(_feld(hex("08ffffffffff012201aa"), 4), std::nullopt);  // a six-byte one ends the scan
  // The wire types 4, 6 and 7 on field 1. The scanner cannot tell how many bytes to skip for them,
  // so it ends there, even though a matching field 4 follows.
  for (const char* wireType : {"0c", "0e", "0f"}) EXPECT_EQ(_feld(hex(wireType) + hex("2201aa"), 4), std::nullopt);
}

}  // namespace
}  // namespace kelto
