/*
 * Checks the way from entropy to a phrase of words, back again, and on to the seed. The word list
 * is pinned by its hash first, since all conversions depend on the position of each word in it.
 * Reference vectors then cover both directions, and the remaining tests cover the smallest and
 * largest lengths and the exact text of each refusal. Files with test data are read at run time,
 * so the tests check that the expected content was really found.
 */
#include "core/crypto/bip39.h"

#include "base/codec.h"
#include "base/crypto.h"
#include "base/json.h"
#include "support/fehler_text.h"
#include "support/run_task.h"
#include "support/testdata.h"

#include <gtest/gtest.h>

namespace kelto {
namespace {

SecretBytes hexSecret(const QString& hex) { return SecretBytes::copyOf(codec::hexDecode(hex)); }

QStringList words(const char* text) { return QString::fromUtf8(text).split(QLatin1Char(' '), Qt::SkipEmptyParts); }

TEST(Bip39, WordListIsThePublishedEnglishList) {
  // The hash is taken over one word per line with a newline after the last one too. Leaving out
  // that final newline would change the hash although the words are right.
  const QByteArray joined = Bip39::wordList().join(QLatin1Char('\n')).toUtf8() + '\n';
  EXPECT_EQ(codec::hexEncode(crypto::sha256(joined)),
            QStringLiteral("2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda"));
  // 2048 is 2 to the power of 11, so each word carries 11 bits. The test stops here on a mismatch,
  // because first() and last() must not be called on an empty list.
  ASSERT_EQ(Bip39::wordList().size(), 2048);
  EXPECT_EQ(Bip39::wordList().first(), QStringLiteral("abandon"));
  EXPECT_EQ(Bip39::wordList().last(), QStringLiteral("zoo"));
}

TEST(Bip39, ReferenceVectorsMapEntropyAndWordsBothWays) {
  KELTO_REQUIRE_TESTDATA("bip39/vectors-english.json");
  const auto vectors = json::parse(test::readTestdata(QStringLiteral("bip39/vectors-english.json")));
  // An empty list would make the loop below pass without testing anything.
  ASSERT_EQ(vectors["english"].size(), 24u);
  for (const auto& row : vectors["english"]) {
    // Of each row only the first entry, the entropy in hex, and the second, the phrase, are used.
    const QString entropyHex = QString::fromStdString(row[0].get<std::string>());
    const QString mnemonic = QString::fromStdString(row[1].get<std::string>());
    SCOPED_TRACE(mnemonic.toStdString());
    EXPECT_EQ(Bip39::entropyToMnemonic(hexSecret(entropyHex)).join(QLatin1Char(' ')), mnemonic);
    // The text form has to equal the words joined by single blanks, byte for byte, as the seed is
    // computed from it.
    EXPECT_EQ(Bip39::mnemonicText(hexSecret(entropyHex)).view(), mnemonic.toUtf8());
    EXPECT_EQ(codec::hexEncode(Bip39::mnemonicToEntropy(mnemonic.split(QLatin1Char(' '))).view()), entropyHex);
  }
}

TEST(Bip39, SeedOfTheZeroPhraseWithEmptyPassphrase) {
  KELTO_REQUIRE_TESTDATA("bip39/empty-passphrase.txt");
  QString expected;
  for (const QString& line : test::testdataLines(QStringLiteral("bip39/empty-passphrase.txt"))) {
    // The prefix is 7 characters long. If no line carries it, expected stays empty and the length
    // check below stops the test.
    if (line.startsWith(QStringLiteral("seed = "))) expected = line.mid(7);
  }
  // A seed of 64 bytes in hex.
  ASSERT_EQ(expected.size(), 128);
  const auto phrase =
      words("abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about");
  EXPECT_EQ(codec::hexEncode(test::runTask(Bip39::mnemonicToSeed(phrase)).view()), expected);
  // Sixteen zero bytes give the same phrase as the one written out above, so the synchronous way
  // from the text must reach the same seed as the task that starts from the word list.
  EXPECT_EQ(codec::hexEncode(Bip39::mnemonicTextToSeedSync(Bip39::mnemonicText(SecretBytes(16))).view()), expected);
}

TEST(Bip39, EdgeEntropiesAndLengths) {
  // 128 bits of entropy and 4 bits of checksum make 132 bits, or 12 words of 11 bits. The last
  // word holds 7 zero bits and the checksum 0011, which is position 3, "about".
  EXPECT_EQ(
      Bip39::entropyToMnemonic(SecretBytes(16)).join(QLatin1Char(' ')),
      QStringLiteral("abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about"));
  SecretBytes ones(16);
  for (std::size_t i = 0; i < 16; ++i) ones[i] = 0xFF;
  // Here the last word holds 7 one bits and the checksum 0101, which is 2032 + 5 = 2037, "wrong".
  EXPECT_EQ(Bip39::entropyToMnemonic(ones).join(QLatin1Char(' ')),
            QStringLiteral("zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong"));
  // One checksum bit is added for every 32 bits of entropy: 4 bytes give 32 + 1 = 33 bits, so 3
  // words, and 32 bytes give 256 + 8 = 264 bits, so 24 words.
  EXPECT_EQ(Bip39::entropyToMnemonic(SecretBytes(4)).size(), 3);
  EXPECT_EQ(Bip39::entropyToMnemonic(SecretBytes(32)).size(), 24);
  const QStringList generated = Bip39::generate();
  EXPECT_EQ(generated.size(), 12);
  EXPECT_TRUE(Bip39::validate(generated));
  EXPECT_EQ(Bip39::mnemonicToEntropy(generated).size(), 16u);
}

TEST(Bip39, EveryFailureText) {
  const auto zero =
      words("abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about");
  QStringList misspelt = zero;
  misspelt[4] = QStringLiteral("abandun");
  // The lookup does not fold case, so a capital letter makes the word unknown.
  QStringList capital = zero;
  capital[0] = QStringLiteral("Abandon");
  // "about" and "abandon" swapped: the checksum no longer matches the entropy.
  QStringList swapped = zero;
  swapped.swapItemsAt(0, 11);
  struct Row {
    const char* name;
    std::function<void()> call;
    const char* text;
  };
  // Entropy is refused when it is empty, longer than 32 bytes or not a multiple of 4 bytes.
  // Phrases are refused in the same way: 11 and 13 are not multiples of three, while 27 is one but
  // exceeds 24. The last three rows have a valid count and fail at the word lookup or the
  // checksum.
  const Row rows[] = {
      {"entropy 0", [] { Bip39::entropyToMnemonic(SecretBytes()); }, "MnemonicException: ungueltige Entropielaenge: 0"},
      {"entropy 2", [] { Bip39::entropyToMnemonic(SecretBytes(2)); },
       "MnemonicException: ungueltige Entropielaenge: 2"},
      {"entropy 6", [] { Bip39::entropyToMnemonic(SecretBytes(6)); },
       "MnemonicException: ungueltige Entropielaenge: 6"},
      {"entropy 36", [] { Bip39::entropyToMnemonic(SecretBytes(36)); },
       "MnemonicException: ungueltige Entropielaenge: 36"},
      {"0 words", [] { Bip39::mnemonicToEntropy({}); }, "MnemonicException: ungueltige Wortanzahl: 0"},
      {"11 words", [&] { Bip39::mnemonicToEntropy(zero.mid(0, 11)); }, "MnemonicException: ungueltige Wortanzahl: 11"},
      {"13 words", [&] { Bip39::mnemonicToEntropy(zero + QStringList{QStringLiteral("zoo")}); },
       "MnemonicException: ungueltige Wortanzahl: 13"},
      {"27 words", [&] { Bip39::mnemonicToEntropy(zero + zero + zero.mid(0, 3)); },
       "MnemonicException: ungueltige Wortanzahl: 27"},
      {"unknown", [&] { Bip39::mnemonicToEntropy(misspelt); }, "MnemonicException: unbekanntes Wort: \"abandun\""},
      {"capital", [&] { Bip39::mnemonicToEntropy(capital); }, "MnemonicException: unbekanntes Wort: \"Abandon\""},
      {"swapped", [&] { Bip39::mnemonicToEntropy(swapped); },
       "MnemonicException: Pruefsumme stimmt nicht. Vertippt oder Woerter vertauscht?"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(test::fehlerTextVon<MnemonicException>(row.call), QString::fromUtf8(row.text));
  }
  // validate() answers false where mnemonicToEntropy() throws for the same phrase.
  EXPECT_FALSE(Bip39::validate({}));
  EXPECT_FALSE(Bip39::validate(swapped));
}

}  // namespace
}  // namespace kelto
