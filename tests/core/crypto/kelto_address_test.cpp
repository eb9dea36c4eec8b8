/*
 * Checks the text form of a 32-byte public key and the derivation of a key set from twelve words.
 * The address tests encode random key bytes, then send respelled and broken versions of the text
 * back through decode and isValid. The derivation tests start from one fixed phrase, so that the
 * word path, the entropy path and direct HKDF calls can be compared with each other.
 */
#include "core/crypto/kelto_address.h"

#include "base/codec.h"
#include "base/crypto.h"
#include "core/crypto/bip39.h"
#include "core/crypto/key_derivation.h"
#include "support/fehler_text.h"
#include "support/run_task.h"
#include "support/test_random.h"

#include <gtest/gtest.h>

namespace kelto {
namespace {

QString failureText(const QString& input) {
  return test::fehlerTextVon<InvalidAddressFormatException>([&] { KeltoAddress::decode(input); });
}

// The standard BIP39 phrase for sixteen zero bytes. "abandon" is word 0 and "about" is word 3: the
// last word holds seven zero entropy bits and the four checksum bits 0011.
const QStringList kZeroPhrase = QStringLiteral(
                                    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
                                    "abandon about")
                                    .split(QLatin1Char(' '));

TEST(KeltoAddress, EncodesKeyAndChecksumAndDecodesEveryWrittenForm) {
  const QByteArray key = test::randomTestBytes(32);
  const QString address = KeltoAddress::encode(key);
  // 32 key bytes and 3 checksum bytes make 280 bits, which is exactly 56 base32 characters of 5
  // bits, so no padding is needed.
  ASSERT_EQ(address.size(), 56);
  EXPECT_EQ(address, address.toLower());
  const QByteArray packed = codec::base32Decode(address.toUpper());
  EXPECT_EQ(packed.left(32), key);
  EXPECT_EQ(packed.mid(32), crypto::sha256(key).left(3));

  QString grouped;
  for (int i = 0; i < address.size(); ++i) {
    // Groups of eight: " - " goes in before characters 8, 24 and 40, a line break before 16, 32
    // and 48.
    if (i && i % 8 == 0) grouped += (i % 16 == 0) ? QStringLiteral("\n") : QStringLiteral(" - ");
    grouped += address[i];
  }
  for (const QString& form :
       {address, address.toUpper(), grouped.toUpper(), QStringLiteral("\t") + grouped + QStringLiteral(" ")}) {
    EXPECT_EQ(KeltoAddress::decode(form), key) << form.toStdString();
    EXPECT_TRUE(KeltoAddress::isValid(form));
  }
  EXPECT_EQ(KeltoAddress::encode(KeltoAddress::decode(grouped.toUpper())), address);
  EXPECT_EQ(KeltoAddress::normalize(QStringLiteral(" Ab-C\n d ")), QStringLiteral("abcd"));
}

TEST(KeltoAddress, EveryFailureText) {
  const QString address = KeltoAddress::encode(test::randomTestBytes(32));
  // Change one character into another valid one: the checksum no longer fits.
  QString changed = address;
  // Both replacements belong to the address alphabet, so the input passes the length and character
  // checks and fails at the checksum.
  changed[10] = changed[10] == QLatin1Char('a') ? QLatin1Char('b') : QLatin1Char('a');
  struct Row {
    QString input;
    const char* text;
  };
  // Length is judged before characters, and characters before the checksum. The fifth row is 3 + 1
  // + 50 + 2 = 56 characters long and holds "1", "8" and "9"; the message names the first of them.
  const Row rows[] = {
      {address.left(55), "InvalidAddressFormatException: Adresse muss 56 Zeichen haben, hatte 55"},
      {address + QStringLiteral("a"), "InvalidAddressFormatException: Adresse muss 56 Zeichen haben, hatte 57"},
      {QString(), "InvalidAddressFormatException: Adresse muss 56 Zeichen haben, hatte 0"},
      {address.left(20) + QStringLiteral("0") + address.mid(21),
       "InvalidAddressFormatException: unerlaubtes Zeichen: \"0\""},
      {address.left(3) + QStringLiteral("1") + address.mid(4, 50) + QStringLiteral("89"),
       "InvalidAddressFormatException: unerlaubtes Zeichen: \"1\""},
      {address.left(55) + QStringLiteral("8"), "InvalidAddressFormatException: unerlaubtes Zeichen: \"8\""},
      {address.left(55) + QStringLiteral("9"), "InvalidAddressFormatException: unerlaubtes Zeichen: \"9\""},
      {changed, "InvalidAddressFormatException: Pruefsumme stimmt nicht. Vertippt?"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input.toStdString());
    EXPECT_EQ(failureText(row.input), QString::fromUtf8(row.text));
    EXPECT_FALSE(KeltoAddress::isValid(row.input));
  }
  try {
    KeltoAddress::encode(QByteArray(33, 'k'));
    ADD_FAILURE();
  } catch (const InvalidAddressFormatException& e) {
    EXPECT_EQ(e.text(), QStringLiteral("InvalidAddressFormatException: Schluessel muss 32 Byte sein, war 33"));
  }
}

TEST(KeyDerivation, SameWordsGiveTheSameFiveKeysAndTheAddressOfThePublicKey) {
  const DerivedKeys a = test::runTask(KeyDerivation::fromMnemonic(kZeroPhrase));
  // The unlock path derives from the entropy without the words ever being text.
  const DerivedKeys b = test::runTask(KeyDerivation::fromEntropy(SecretBytes(16)));
  const SecretBytes* fieldsA[] = {&a.identitySeed(), &a.databaseKey(), &a.attachmentsAtRestKey(), &a.deviceInfoKey()};
  const SecretBytes* fieldsB[] = {&b.identitySeed(), &b.databaseKey(), &b.attachmentsAtRestKey(), &b.deviceInfoKey()};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(fieldsA[i]->size(), 32u);
    EXPECT_TRUE(constantTimeEquals(fieldsA[i]->view(), fieldsB[i]->view()));
    // Compares the six distinct pairs among the four secrets, so two keys derived with the same
    // label would be noticed.
    for (int j = 0; j < i; ++j) EXPECT_FALSE(constantTimeEquals(fieldsA[i]->view(), fieldsA[j]->view()));
  }
  EXPECT_EQ(a.identityPublicKey(), crypto::x25519PublicKey(a.identitySeed().view()));
  EXPECT_EQ(a.address(), KeltoAddress::encode(a.identityPublicKey()));
  // An exact match, so key material added to this printable form would fail the test.
  EXPECT_EQ(a.toString(), QStringLiteral("DerivedKeys(address: ") + a.address() + QStringLiteral(")"));

  // The derivation is HKDF-SHA-256 over the BIP39 seed with an empty salt and the labels.
  const SecretBytes seed = test::runTask(Bip39::mnemonicToSeed(kZeroPhrase));
  EXPECT_TRUE(constantTimeEquals(a.databaseKey().view(),
                                 crypto::hkdfSha256(seed.view(), {}, "kelto database key v1", 32).view()));
  EXPECT_TRUE(constantTimeEquals(a.deviceInfoKey().view(),
                                 crypto::hkdfSha256(seed.view(), {}, "kelto device info v1", 32).view()));
}

TEST(KeyDerivation, ClampingSetsAndClearsTheRightBits) {
  SecretBytes raw(32);
  for (std::size_t i = 0; i < 32; ++i) raw[i] = 0xFF;
  const SecretBytes clamped = KeyDerivation::_clampX25519(raw);
  // Clamping clears the three lowest bits of byte 0 (0xFF becomes 0xF8) and, in byte 31, clears
  // bit 7 and sets bit 6.
  EXPECT_EQ(clamped[0], 0xF8);
  EXPECT_EQ(clamped[31], 0x7F);
  EXPECT_EQ(raw[0], 0xFF) << "the input must stay unchanged";
  SecretBytes zero(32);
  EXPECT_EQ(KeyDerivation::_clampX25519(zero)[31], 0x40);
}

TEST(KeyDerivation, InvalidWordsFailWithTheMnemonicFailure) {
  QStringList words = kZeroPhrase;
  // All twelve words are still in the word list, but the last one now carries checksum bits 0000
  // instead of 0011, so the checksum alone makes the phrase invalid.
  words[11] = QStringLiteral("abandon");
  EXPECT_THROW(test::runTask(KeyDerivation::fromMnemonic(words)), MnemonicException);
}

}  // namespace
}  // namespace kelto
