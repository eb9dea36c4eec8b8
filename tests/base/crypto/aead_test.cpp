#include "base/crypto.h"

#include "support/testdata.h"
#include "vectors.h"

#include <gtest/gtest.h>

#include <tuple>

namespace kelto::crypto {
namespace {

using test::failureText;
using test::hexOf;

using Seal = QByteArray (*)(QByteArrayView, QByteArrayView, QByteArrayView, QByteArrayView);
using Open = QByteArray (*)(QByteArrayView, QByteArrayView, QByteArrayView, QByteArrayView);

const std::string kAuthFailed = "CryptoException: Authentifizierung fehlgeschlagen";

struct AeadCounts {
  int valid = 0;
  int invalid = 0;
};

// One Wycheproof AEAD file through both directions. Valid rows seal to ct || tag and open
// back; the same row with one bit flipped in the tag, the ciphertext or the associated
// data must fail with the exact text. Invalid rows must fail to open.
AeadCounts checkAeadVectors(const QString& fileName, Seal seal, Open open) {
  const test::WycheproofFile file(fileName);
  AeadCounts counts;
  for (const auto& row : file.rows()) {
    SCOPED_TRACE(row.name);
    const QByteArray key = row.bytes("key");
    const QByteArray nonce = row.bytes("iv");
    const QByteArray aad = row.bytes("aad");
    const QByteArray sealed = row.bytes("ct") + row.bytes("tag");
    if (nonce.size() != 12) {
      // The wrappers take 12-byte nonces only. Rows valid with other sizes (GCM allows
      // them) are skipped; rows that call such a nonce invalid expect the refusal.
      if (row.result != "invalid") continue;
      const std::string refused = "ArgumentError: nonce: muss 12 Byte lang sein, war " + std::to_string(nonce.size());
      EXPECT_EQ(failureText([&] { open(key, nonce, sealed, aad); }), refused);
      EXPECT_EQ(failureText([&] { seal(key, nonce, row.bytes("msg"), aad); }), refused);
      ++counts.invalid;
      continue;
    }
    if (row.result == "invalid") {
      EXPECT_EQ(failureText([&] { open(key, nonce, sealed, aad); }), kAuthFailed);
      ++counts.invalid;
      continue;
    }
    EXPECT_EQ(row.result, "valid");
    EXPECT_EQ(hexOf(seal(key, nonce, row.bytes("msg"), aad)), row.hex("ct") + row.hex("tag"));
    EXPECT_EQ(hexOf(open(key, nonce, sealed, aad)), row.hex("msg"));

    QByteArray badTag = sealed;
    badTag[badTag.size() - 1] = static_cast<char>(badTag[badTag.size() - 1] ^ 0x01);
    EXPECT_EQ(failureText([&] { open(key, nonce, badTag, aad); }), kAuthFailed);
    if (sealed.size() > 16) {
      QByteArray badBody = sealed;
      badBody[0] = static_cast<char>(badBody[0] ^ 0x80);
      EXPECT_EQ(failureText([&] { open(key, nonce, badBody, aad); }), kAuthFailed);
    }
    EXPECT_EQ(failureText([&] { open(key, nonce, sealed, aad + '\0'); }), kAuthFailed);
    ++counts.valid;
  }
  return counts;
}

// Caller mistakes and input too short to hold a tag, with their exact texts.
void checkAeadRefusals(Open open) {
  const QByteArray key(32, 'k');
  const QByteArray nonce(12, 'n');
  EXPECT_EQ(failureText([&] { open(key, nonce, QByteArray(15, 't'), {}); }), "CryptoException: Chiffrat zu kurz");
  EXPECT_EQ(failureText([&] { open(key, nonce, {}, {}); }), "CryptoException: Chiffrat zu kurz");
  EXPECT_EQ(failureText([&] { open(QByteArray(16, 'k'), nonce, QByteArray(16, 't'), {}); }),
            "ArgumentError: key: muss 32 Byte lang sein, war 16");
}

// The in-place forms behind the signature of the copying ones, so the same vectors run
// through them.
QByteArray sealInPlace(QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext, QByteArrayView aad) {
  QByteArray data = plaintext.toByteArray();
  aesGcmSealInPlace(key, nonce, data, aad);
  return data;
}
QByteArray openInPlace(QByteArrayView key, QByteArrayView nonce, QByteArrayView sealed, QByteArrayView aad) {
  QByteArray data = sealed.toByteArray();
  aesGcmOpenInPlace(key, nonce, data, aad);
  return data;
}

// Copying and in-place forms against the same vectors.
TEST(AesGcm, Wycheproof) {
  KELTO_REQUIRE_TESTDATA("wycheproof/aes_gcm_test.json");
  for (const auto& [form, seal, open] : {std::tuple<const char*, Seal, Open>{"copying", aesGcmSeal, aesGcmOpen},
                                         {"in place", sealInPlace, openInPlace}}) {
    SCOPED_TRACE(form);
    const AeadCounts counts = checkAeadVectors(QStringLiteral("aes_gcm_test.json"), seal, open);
    EXPECT_EQ(counts.valid, 39);
    EXPECT_EQ(counts.invalid, 27);
    checkAeadRefusals(open);
  }
}

// A buffer with room for the tag is sealed and opened where it is; a failed open leaves
// nothing of the plaintext behind; a buffer shared with a copy leaves the copy alone.
TEST(AesGcm, InPlaceKeepsTheBuffer) {
  const QByteArray key(32, 'k');
  const QByteArray nonce(12, 'n');
  const QByteArray klar = QByteArray(100000, 'x') + "ende";
  QByteArray data;
  data.reserve(klar.size() + 16);
  data.append(klar);
  const char* ort = data.constData();
  aesGcmSealInPlace(key, nonce, data, "aad");
  EXPECT_EQ(data.constData(), ort);
  EXPECT_EQ(data, aesGcmSeal(key, nonce, klar, "aad"));

  QByteArray geteilt = data;
  aesGcmOpenInPlace(key, nonce, geteilt, "aad");
  EXPECT_EQ(geteilt, klar);
  EXPECT_EQ(data, aesGcmSeal(key, nonce, klar, "aad"));

  aesGcmOpenInPlace(key, nonce, data, "aad");
  EXPECT_EQ(data.constData(), ort);
  EXPECT_EQ(data, klar);

  QByteArray falsch = aesGcmSeal(key, nonce, klar, "aad");
  EXPECT_EQ(failureText([&] { aesGcmOpenInPlace(key, nonce, falsch, "andere"); }), kAuthFailed);
  EXPECT_TRUE(falsch.isEmpty());
}

TEST(ChaCha20Poly1305, Wycheproof) {
  KELTO_REQUIRE_TESTDATA("wycheproof/chacha20_poly1305_test.json");
  const AeadCounts counts = checkAeadVectors(QStringLiteral("chacha20_poly1305_test.json"), chachaSeal, chachaOpen);
  EXPECT_EQ(counts.valid, 132);
  EXPECT_EQ(counts.invalid, 69);  // 60 modified tags, 9 nonce sizes
  checkAeadRefusals(chachaOpen);
}

}  // namespace
}  // namespace kelto::crypto
