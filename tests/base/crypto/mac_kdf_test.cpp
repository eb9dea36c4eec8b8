/*
 * Checks HMAC, HKDF and PBKDF2 against published vectors, some read from Wycheproof files and some
 * written out in tables. For accepted inputs the derived bytes are converted with hexOf() and
 * compared with the published hex text. The tables list no output length; it follows from the
 * number of hex digits. Inputs that HKDF or PBKDF2 must refuse run through failureText(), so the
 * exact wording of the error is part of what these tests fix.
 */
#include "base/crypto.h"

#include "support/testdata.h"
#include "vectors.h"

#include <gtest/gtest.h>

namespace kelto::crypto {
namespace {

using test::failureText;
using test::hexOf;
using test::unhex;

// Wycheproof: some groups truncate the tag (tagSize in bits); invalid rows carry a
// modified tag that must not verify.
TEST(HmacSha256, Wycheproof) {
  KELTO_REQUIRE_TESTDATA("wycheproof/hmac_sha256_test.json");
  const test::WycheproofFile file(QStringLiteral("hmac_sha256_test.json"));
  int invalid = 0;
  for (const auto& row : file.rows()) {
    SCOPED_TRACE(row.name);
    // tagSize counts bits: 128 keeps the first 16 of the 32 bytes that HMAC-SHA-256 gives, 256
    // keeps them all. A truncated tag is the leading part of the full one, so first() is enough.
    const QByteArray tag = hmacSha256(row.bytes("key"), row.bytes("msg")).first(row.groupInteger("tagSize") / 8);
    if (row.result == "valid") {
      EXPECT_EQ(hexOf(tag), row.hex("tag"));
    } else {
      ASSERT_EQ(row.result, "invalid");
      // The comparison goes through constantTimeEquals(), so these rows also test that it tells a
      // modified tag from the right one.
      EXPECT_FALSE(constantTimeEquals(tag, row.bytes("tag")));
      ++invalid;
    }
  }
  // Without this the test could pass on a file in which no row reaches the refusal branch.
  EXPECT_GT(invalid, 0);
}

// RFC 4231, test cases 1 to 7; case 5 publishes only the first 128 bits.
TEST(Hmac, Rfc4231Sha256AndSha512) {
  struct Row {
    std::string name;
    QByteArray key;
    QByteArray data;
    std::string sha256;
    std::string sha512;
  };
  // A key of 131 bytes is longer than the block of SHA-256 (64) and of SHA-512 (128), so in cases
  // 6 and 7 both variants must hash the key first; the shorter keys are filled up with zeros.
  const Row rows[] = {
      {"case 1", QByteArray(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
       "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
      {"case 2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
       "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {"case 3", QByteArray(20, '\xaa'), QByteArray(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
       "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39"
       "bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb"},
      {"case 4", unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), QByteArray(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
       "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3db"
       "a91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2adebeb10a298dd"},
      {"case 5 (truncated to 128 bits)", QByteArray(20, '\x0c'), "Test With Truncation",
       "a3b6167473100ee06e0c796c2955552b", "415fad6271580a531d4179bc891d87a6"},
      {"case 6 (key longer than a block)", QByteArray(131, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
       "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
      {"case 7 (key and data longer than a block)", QByteArray(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
       "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944"
       "b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The 32 digits of case 5 give first(16), the 128 published bits; 64 digits give the full 32
    // bytes.
    EXPECT_EQ(hexOf(hmacSha256(row.key, row.data).first(static_cast<qsizetype>(row.sha256.size() / 2))), row.sha256);
    EXPECT_EQ(hexOf(hmacSha512(row.key, row.data).first(static_cast<qsizetype>(row.sha512.size() / 2))), row.sha512);
  }
}

// Wycheproof (RFC 5869's cases included): empty salts, the longest output 255 * 32,
// and one byte more, which must be refused.
TEST(HkdfSha256, Wycheproof) {
  KELTO_REQUIRE_TESTDATA("wycheproof/hkdf_sha256_test.json");
  const test::WycheproofFile file(QStringLiteral("hkdf_sha256_test.json"));
  int invalid = 0;
  for (const auto& row : file.rows()) {
    SCOPED_TRACE(row.name);
    const auto size = static_cast<std::size_t>(row.integer("size"));
    if (row.result == "valid") {
      EXPECT_EQ(hexOf(hkdfSha256(row.bytes("ikm"), row.bytes("salt"), row.bytes("info"), size).view()), row.hex("okm"));
    } else {
      ASSERT_EQ(row.result, "invalid");
      // 8160 = 255 * 32: HKDF numbers its 32-byte blocks with a single byte, starting at 1, so
      // there is no block after the 255th.
      EXPECT_EQ(failureText([&] { hkdfSha256(row.bytes("ikm"), row.bytes("salt"), row.bytes("info"), size); }),
                "ArgumentError: length: ausserhalb 1..8160");
      ++invalid;
    }
  }
  EXPECT_EQ(invalid, 3);
  // The lower end of the range: 0 bytes is an error here, whereas shake128() and shake256() answer
  // it with an empty result.
  EXPECT_EQ(failureText([] { hkdfSha256("ikm", {}, {}, 0); }), "ArgumentError: length: ausserhalb 1..8160");
}

// RFC 6070's inputs with HMAC-SHA-512 (the values published for that variant), and the
// BIP39 seed of "abandon ... about" with passphrase "TREZOR" (2048 iterations).
TEST(Pbkdf2HmacSha512, PublishedVectors) {
  // derived also sets the requested length: 128 digits ask for 64 bytes, 32 digits for 16. No row
  // exceeds 64 bytes, the output of one HMAC-SHA-512, so the first PBKDF2 block serves them all.
  struct Row {
    std::string name;
    QByteArray password;
    QByteArray salt;
    std::uint32_t iterations;
    std::string derived;
  };
  // The inputs with embedded zeros need their explicit lengths 9 and 5; built from the literal
  // alone they would end at the zero, as "pass" and "sa". The BIP39 salt is the word "mnemonic"
  // followed by the passphrase, and the space that ends the first literal of its password keeps
  // the twelve words apart.
  const Row rows[] = {
      {"RFC 6070 inputs, c = 1", "password", "salt", 1,
       "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252"
       "c02d470a285a0501bad999bfe943c08f050235d7d68b1da55e63f73b60a57fce"},
      {"RFC 6070 inputs, c = 2", "password", "salt", 2,
       "e1d9c16aa681708a45f5c7c4e215ceb66e011a2e9f0040713f18aefdb866d53c"
       "f76cab2868a39b9f7840edce4fef5a82be67335c77a6068e04112754f27ccf4e"},
      {"RFC 6070 inputs, c = 4096", "password", "salt", 4096,
       "d197b1b33db0143e018b12f3d1d1479e6cdebdcc97c5c0f87f6902e072f457b5"
       "143f30602641b3d55cd335988cb36b84376060ecd532e039b742a239434af2d5"},
      {"RFC 6070 inputs, long password and salt", "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt",
       4096,
       "8c0511f4c6e597c6ac6315d8f0362e225f3c501495ba23b868c005174dc4ee71"
       "115b59f9e60cd9532fa33e0f75aefe30225c583a186cd82bd4daea9724a3d3b8"},
      {"RFC 6070 inputs, embedded zero bytes, 16 bytes out", QByteArray("pass\0word", 9), QByteArray("sa\0lt", 5), 4096,
       "9d9e9c4cd21fe4be24d5b8244c759665"},
      {"BIP39 reference seed",
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon about",
       "mnemonicTREZOR", 2048,
       "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e5349553"
       "1f09a6987599d18264c1e1c92f2cf141630c7a3c4ab7c81b2f001698e7463b04"},
      {"empty password and salt", {}, {}, 1, "6d2958051405a38ea159f782a6c15f356c56d281c1866af3540973347cc36e3e"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(hexOf(pbkdf2HmacSha512(row.password, row.salt, row.iterations, row.derived.size() / 2).view()),
              row.derived);
  }
  // Password, salt and length are acceptable here, so the iteration count of 0 is the only thing
  // to refuse.
  EXPECT_EQ(failureText([] { pbkdf2HmacSha512("password", "salt", 0, 64); }),
            "ArgumentError: iterations: muss mindestens 1 sein");
}

}  // namespace
}  // namespace kelto::crypto
