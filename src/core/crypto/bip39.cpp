/*
 * Turns entropy into mnemonic words and back, and stretches the words' text into a seed. Each word
 * stands for 11 bits, its place in a table that is built from the word list on first use. On the
 * way out the entropy's bits are followed by the first bits of its SHA-256; on the way back those
 * bits are computed again and compared. The seed functions take words or text unchecked, so a
 * caller that needs the check runs it first.
 */
#include "core/crypto/bip39.h"

#include "base/crypto.h"

#include <QHash>

#include <string_view>

namespace kelto {

extern const std::string_view bip39EnglishText;

namespace {

constexpr std::size_t kIdentityEntropyBytes = 16;

struct WordIndex {
  QStringList words;
  QHash<QString, int> index;
};

const WordIndex& english() {
  static const WordIndex table = [] {
    WordIndex t;
    const QString text = QString::fromUtf8(bip39EnglishText.data(), static_cast<qsizetype>(bip39EnglishText.size()));
    // Skipping empty parts drops the one after a final line break; an empty entry further up would
    // shift every index behind it.
    t.words = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (int i = 0; i < t.words.size(); ++i) t.index.insert(t.words[i], i);
    return t;
  }();
  return table;
}

// The bit of `bytes` at position `i`, most significant bit first.
int bitAt(const std::uint8_t* bytes, std::size_t i) { return (bytes[i / 8] >> (7 - i % 8)) & 1; }

}  // namespace

const QStringList& Bip39::wordList() { return english().words; }

SecretBytes Bip39::_secureRandomBytes() { return randomSecret(kIdentityEntropyBytes); }

QByteArray Bip39::_sha256Sync(QByteArrayView bytes) { return crypto::sha256(bytes); }

QString Bip39::_bytesToBits(QByteArrayView bytes) {
  QString bits;
  bits.reserve(bytes.size() * 8);
  for (char c : bytes) {
    for (int b = 7; b >= 0; --b)
      bits += ((static_cast<unsigned char>(c) >> b) & 1) ? QLatin1Char('1') : QLatin1Char('0');
  }
  return bits;
}

QStringList Bip39::generate() {
  SecretBytes entropy = _secureRandomBytes();
  if (entropy.size() != kIdentityEntropyBytes) {
    throw MnemonicException(
        QStringLiteral("Entropie muss %1 Byte sein, war %2").arg(kIdentityEntropyBytes).arg(entropy.size()));
  }
  return entropyToMnemonic(entropy);
}

// Throws before the first call of `word` unless the length is a multiple of 4 from 4 to 32 bytes.
// Each 4 bytes add one checksum bit, so the total divides by 33 and no bit is left over: 16 bytes
// give 128 + 4 = 132 bits, 12 words, the last made of 7 entropy bits and 4 hash bits.
template <typename F>
void Bip39::_wortIndizes(const SecretBytes& entropy, F word) {
  const std::size_t n = entropy.size();
  if (n == 0 || n % 4 != 0 || n > 32) {
    throw MnemonicException(QStringLiteral("ungueltige Entropielaenge: %1").arg(n));
  }
  const QByteArray hash = _sha256Sync(entropy.view());
  const std::size_t entropyBits = n * 8;
  const std::size_t totalBits = entropyBits + entropyBits / 32;
  const auto* hashBytes = reinterpret_cast<const std::uint8_t*>(hash.constData());
  for (std::size_t group = 0; group < totalBits / 11; ++group) {
    int index = 0;
    for (std::size_t k = 0; k < 11; ++k) {
      const std::size_t i = group * 11 + k;
      const int bit = i < entropyBits ? bitAt(entropy.data(), i) : bitAt(hashBytes, i - entropyBits);
      index = (index << 1) | bit;
    }
    word(index);
  }
}

QStringList Bip39::entropyToMnemonic(const SecretBytes& entropy) {
  QStringList words;
  _wortIndizes(entropy, [&](int index) { words << english().words[index]; });
  return words;
}

SecretBytes Bip39::mnemonicText(const SecretBytes& entropy) {
  // Two passes: the length first, so that the text is written once into its final buffer.
  std::size_t laenge = 0;
  // The blank is counted for each word but the first, by the same test as in the second pass; the
  // two must agree or the text overruns its buffer.
  _wortIndizes(entropy, [&](int index) {
    laenge += (laenge ? 1 : 0) + static_cast<std::size_t>(english().words[index].size());
  });
  SecretBytes text(laenge);
  std::size_t stelle = 0;
  _wortIndizes(entropy, [&](int index) {
    if (stelle) text[stelle++] = ' ';
    // The English list is ASCII: one byte per character.
    for (const QChar c : english().words[index]) text[stelle++] = static_cast<std::uint8_t>(c.unicode());
  });
  return text;
}

SecretBytes Bip39::mnemonicToEntropy(const QStringList& words) {
  const auto m = static_cast<std::size_t>(words.size());
  if (m == 0 || m % 3 != 0 || m > 24) throw MnemonicException(QStringLiteral("ungueltige Wortanzahl: %1").arg(m));
  const std::size_t totalBits = 11 * m;
  // 12 words: 132 bits, of which 132 / 33 * 32 = 128 are entropy, held in a buffer of 17 bytes.
  const std::size_t entropyBits = (totalBits / 33) * 32;
  SecretBytes bits((totalBits + 7) / 8);
  std::size_t pos = 0;
  for (const QString& word : words) {
    const auto it = english().index.constFind(word);
    if (it == english().index.constEnd()) {
      throw MnemonicException(QStringLiteral("unbekanntes Wort: \"%1\"").arg(word));
    }
    // Only ones are written, so the buffer has to start zeroed. Index 3 as first word sets bits 9
    // and 10, 0x60 in the second byte.
    for (int b = 10; b >= 0; --b, ++pos) {
      if ((it.value() >> b) & 1) bits[pos / 8] |= static_cast<std::uint8_t>(0x80 >> (pos % 8));
    }
  }
  SecretBytes entropy = bits.slice(0, entropyBits / 8);
  const QByteArray hash = _sha256Sync(entropy.view());
  const auto* hashBytes = reinterpret_cast<const std::uint8_t*>(hash.constData());
  // Only 4 bits are compared for 12 words, so about one in 16 random rows of listed words passes.
  int difference = 0;
  for (std::size_t i = entropyBits; i < totalBits; ++i) {
    difference |= bitAt(bits.data(), i) ^ bitAt(hashBytes, i - entropyBits);
  }
  if (difference) throw MnemonicException(QStringLiteral("Pruefsumme stimmt nicht. Vertippt oder Woerter vertauscht?"));
  return entropy;
}

bool Bip39::validate(const QStringList& words) {
  try {
    mnemonicToEntropy(words);
    return true;
  } catch (const MnemonicException&) {
    return false;
  }
}

SecretBytes Bip39::mnemonicToSeedSync(const QStringList& words) {
  QString joined = words.join(QLatin1Char(' '));
  joined.detach();  // a list of one word gives that word back, shared with the list
  QByteArray password = joined.toUtf8();
  wipe(joined);
  SecretBytes seed = mnemonicTextToSeedSync(SecretBytes::copyOf(password));
  wipe(password);
  return seed;
}

// BIP39's salt without a passphrase. Salt and rounds are part of the result: another value gives
// the same words another seed and with it other keys.
SecretBytes Bip39::mnemonicTextToSeedSync(const SecretBytes& text) {
  return crypto::pbkdf2HmacSha512(text.view(), QByteArrayLiteral("mnemonic"), 2048, 64);
}

// Never suspends: the 2048 rounds run on the calling thread.
QCoro::Task<SecretBytes> Bip39::mnemonicToSeed(QStringList words) { co_return mnemonicToSeedSync(words); }

}  // namespace kelto
