#include "base/crypto.h"

#include "support/testdata.h"
#include "vectors.h"

#include <gtest/gtest.h>

namespace kelto::crypto {
namespace {

using test::failureText;
using test::hexOf;

QByteArray pkcs7Padded(const QByteArray& message) {
  const int n = 16 - static_cast<int>(message.size() % 16);
  return message + QByteArray(n, static_cast<char>(n));
}

// The Wycheproof file is AES-CBC with PKCS#7 padding; the wrapper works on whole blocks
// and leaves padding to its caller. So valid rows are checked with the padding added by
// hand, and the "bad padding" rows must decrypt to exactly the message followed by the
// row's own wrong padding (encrypting that again gives the row's ciphertext).
TEST(AesCbc, Wycheproof) {
  KELTO_REQUIRE_TESTDATA("wycheproof/aes_cbc_pkcs5_test.json");
  const test::WycheproofFile file(QStringLiteral("aes_cbc_pkcs5_test.json"));
  int badPadding = 0;
  for (const auto& row : file.rows()) {
    SCOPED_TRACE(row.name);
    const QByteArray key = row.bytes("key");
    const QByteArray iv = row.bytes("iv");
    const QByteArray message = row.bytes("msg");
    const QByteArray ciphertext = row.bytes("ct");
    if (row.result == "valid") {
      const QByteArray padded = pkcs7Padded(message);
      EXPECT_EQ(hexOf(aesCbcEncrypt(key, iv, padded)), row.hex("ct"));
      EXPECT_EQ(hexOf(aesCbcDecrypt(key, iv, ciphertext)), hexOf(padded));
      continue;
    }
    ASSERT_EQ(row.result, "invalid");
    const QByteArray plain = aesCbcDecrypt(key, iv, ciphertext);
    ASSERT_EQ(plain.size(), ciphertext.size());
    EXPECT_EQ(hexOf(plain.first(message.size())), row.hex("msg"));
    EXPECT_EQ(hexOf(aesCbcEncrypt(key, iv, plain)), row.hex("ct"));
    if (row.hasFlag("BadPadding")) ++badPadding;
  }
  EXPECT_EQ(badPadding, 47);
}

TEST(AesCbc, RefusesWhatIsNotWholeBlocks) {
  struct Row {
    std::string name;
    QByteArray key;
    QByteArray iv;
    QByteArray data;
    std::string failure;
  };
  const Row rows[] = {
      {"15 bytes", QByteArray(32, 'k'), QByteArray(16, 'i'), QByteArray(15, 'd'),
       "ArgumentError: data: Laenge 15 ist kein Vielfaches von 16"},
      {"33 bytes", QByteArray(32, 'k'), QByteArray(16, 'i'), QByteArray(33, 'd'),
       "ArgumentError: data: Laenge 33 ist kein Vielfaches von 16"},
      {"short iv", QByteArray(32, 'k'), QByteArray(12, 'i'), QByteArray(16, 'd'),
       "ArgumentError: iv: muss 16 Byte lang sein, war 12"},
      {"AES-128 key", QByteArray(16, 'k'), QByteArray(16, 'i'), QByteArray(16, 'd'),
       "ArgumentError: key: muss 32 Byte lang sein, war 16"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(failureText([&] { aesCbcEncrypt(row.key, row.iv, row.data); }), row.failure);
    EXPECT_EQ(failureText([&] { aesCbcDecrypt(row.key, row.iv, row.data); }), row.failure);
  }
}

}  // namespace
}  // namespace kelto::crypto
