#include "base/crypto.h"
#include "base/curve25519.h"

#include "support/testdata.h"
#include "vectors.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace kelto::crypto {
namespace {

using test::failureText;
using test::hexOf;
using test::unhex;

const std::string kWeak = "CryptoException: X25519 ergab einen schwachen Schluessel";

// Valid and "acceptable" rows (twist points, non-canonical encodings) give the listed
// secret; rows whose secret is all zeros (low-order peer points) must be refused.
TEST(X25519, Wycheproof) {
  KELTO_REQUIRE_TESTDATA("wycheproof/x25519_test.json");
  const test::WycheproofFile file(QStringLiteral("x25519_test.json"));
  int refused = 0;
  for (const auto& row : file.rows()) {
    SCOPED_TRACE(row.name);
    ASSERT_NE(row.result, "invalid");
    const QByteArray privateKey = row.bytes("private");
    const QByteArray peer = row.bytes("public");
    if (row.bytes("shared") == QByteArray(32, '\0')) {
      EXPECT_EQ(failureText([&] { x25519(privateKey, peer); }), kWeak);
      ++refused;
    } else {
      EXPECT_EQ(hexOf(x25519(privateKey, peer).view()), row.hex("shared"));
    }
  }
  EXPECT_EQ(refused, 31);
}

// RFC 7748 section 6.1 (both key pairs and the agreement from either side) and the
// small-order peer keys kept with it.
TEST(X25519, Rfc7748KeyAgreement) {
  KELTO_REQUIRE_TESTDATA("session/x25519-rfc7748.txt");
  std::map<std::string, std::vector<QByteArray>> values;
  for (const QString& line : test::testdataLines(QStringLiteral("session/x25519-rfc7748.txt"))) {
    const qsizetype eq = line.indexOf(QStringLiteral(" = "));
    if (line.startsWith(QLatin1Char('#')) || eq < 0 || line.startsWith(QStringLiteral("name"))) continue;
    values[line.left(eq).toStdString()].push_back(unhex(line.mid(eq + 3).toStdString()));
  }
  const QByteArray alicePrivate = values["alice_private"].at(0);
  const QByteArray bobPrivate = values["bob_private"].at(0);
  const std::string shared = hexOf(values["shared_secret"].at(0));
  EXPECT_EQ(hexOf(x25519PublicKey(alicePrivate)), hexOf(values["alice_public"].at(0)));
  EXPECT_EQ(hexOf(x25519PublicKey(bobPrivate)), hexOf(values["bob_public"].at(0)));
  EXPECT_EQ(hexOf(x25519(alicePrivate, values["bob_public"].at(0)).view()), shared);
  EXPECT_EQ(hexOf(x25519(bobPrivate, values["alice_public"].at(0)).view()), shared);
  ASSERT_EQ(values["refused_public"].size(), 2u);
  for (const QByteArray& peer : values["refused_public"]) {
    SCOPED_TRACE(hexOf(peer));
    EXPECT_EQ(failureText([&] { x25519(alicePrivate, peer); }), kWeak);
  }
}

// RFC 7748 section 5.2: k = u = 9, then repeatedly k, u = X25519(k, u), k.
TEST(X25519, Rfc7748IteratedLadder) {
  QByteArray k(32, '\0');
  k[0] = 9;
  QByteArray u = k;
  for (int i = 1; i <= 1000; ++i) {
    QByteArray next = x25519(k, u).toByteArrayUnsafe();
    u = k;
    k = next;
    if (i == 1) {
      EXPECT_EQ(hexOf(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(hexOf(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, GeneratedPairsAreClampedAndAgree) {
  const X25519KeyPair alice = x25519Generate();
  const X25519KeyPair bob = x25519Generate();
  EXPECT_EQ(alice.privateKey[0] & 0x07, 0);
  EXPECT_EQ(alice.privateKey[31] & 0xC0, 0x40);
  EXPECT_EQ(alice.publicKey, x25519PublicKey(alice.privateKey.view()));
  EXPECT_EQ(x25519(alice.privateKey.view(), bob.publicKey).view(),
            x25519(bob.privateKey.view(), alice.publicKey).view());
  EXPECT_NE(alice.publicKey, bob.publicKey);
  EXPECT_EQ(failureText([&] { x25519(alice.privateKey.view().first(31), bob.publicKey); }),
            "ArgumentError: privateKey: muss 32 Byte lang sein, war 31");
  EXPECT_EQ(failureText([&] { x25519(alice.privateKey.view(), bob.publicKey + '\x05'); }),
            "ArgumentError: peerPublicKey: muss 32 Byte lang sein, war 33");
}

// The public key comes from the Edwards fixed-base multiplication and the birational map;
// it must equal the Montgomery ladder from u = 9 for every scalar, clamped or not.
TEST(X25519, PublicKeyFromFixedBaseEqualsTheLadder) {
  QByteArray nine(32, '\0');
  nine[0] = 9;
  std::mt19937 random(2024);
  std::vector<QByteArray> scalars = {QByteArray(32, '\0'), QByteArray(32, '\xff'), QByteArray(32, '\x80')};
  for (int i = 0; i < 200; ++i) {
    QByteArray k(32, Qt::Uninitialized);
    for (char& c : k) c = static_cast<char>(random());
    scalars.push_back(k);
  }
  for (const QByteArray& k : scalars) {
    EXPECT_EQ(hexOf(x25519PublicKey(k)), hexOf(x25519(k, nine).view())) << hexOf(k);
  }
}

curve25519::Bytes32 bytes32(const char* hex) {
  const QByteArray raw = unhex(hex);
  curve25519::Bytes32 out{};
  std::copy(raw.begin(), raw.end(), out.begin());
  return out;
}

std::string hexOf(const std::optional<curve25519::Bytes32>& value) {
  if (!value) return "none";
  return hexOf(QByteArrayView(value->data(), 32));
}

// The maps undo each other; u is taken mod p with bit 255 ignored; the points without an
// image (u = -1, y = 1) give none.
TEST(Curve25519Maps, InverseOfEachOtherAndReduceTheirInput) {
  std::mt19937 random(7);
  for (int i = 0; i < 100; ++i) {
    QByteArray k(32, Qt::Uninitialized);
    for (char& c : k) c = static_cast<char>(random());
    const curve25519::Bytes32 u = curve25519::x25519Base(reinterpret_cast<const std::uint8_t*>(k.constData()));
    const auto y = curve25519::montgomeryToEdwards(u);
    ASSERT_TRUE(y.has_value());
    EXPECT_EQ((*y)[31] & 0x80, 0);
    EXPECT_EQ(hexOf(curve25519::edwardsToMontgomery(*y)), hexOf(QByteArrayView(u.data(), 32)));
  }
  struct Case {
    const char* u;
    const char* y;
  };
  const Case cases[] = {
      // u = 9, the base point: y = 4/5.
      {"0900000000000000000000000000000000000000000000000000000000000000",
       "5866666666666666666666666666666666666666666666666666666666666666"},
      // u = p + 9 and u = 9 with bit 255 set read as u = 9.
      {"f6ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "5866666666666666666666666666666666666666666666666666666666666666"},
      {"0900000000000000000000000000000000000000000000000000000000000080",
       "5866666666666666666666666666666666666666666666666666666666666666"},
      // u = 0 gives y = -1; u = 1 gives y = 0.
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"0100000000000000000000000000000000000000000000000000000000000000",
       "0000000000000000000000000000000000000000000000000000000000000000"},
      // u = -1 = p - 1, also with bit 255 set: no image.
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", nullptr},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hexOf(curve25519::montgomeryToEdwards(bytes32(c.u))), std::string(c.y ? c.y : "none")) << c.u;
  }
  EXPECT_EQ(hexOf(curve25519::edwardsToMontgomery(
                bytes32("0100000000000000000000000000000000000000000000000000000000000000"))),
            "none");
}

}  // namespace
}  // namespace kelto::crypto
