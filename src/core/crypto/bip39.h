#pragma once

#include "base/errors.h"
#include "base/secret.h"

#include <QByteArray>
#include <QStringList>

#include <qcoro/qcorotask.h>

namespace kelto {

KELTO_FAILURE_KIND(MnemonicException, KeltoException);

// BIP39 with the English word list: entropy <-> words, and words -> 64-byte seed.
// Words are looked up exactly as given (no trimming, case folding or normalisation).
class Bip39 {
 public:
  static QStringList generate();
  static QStringList entropyToMnemonic(const SecretBytes& entropy);
  // The words of `entropy` joined by single blanks, as UTF-8, without a word ever becoming
  // a QString: what the seed is derived from.
  static SecretBytes mnemonicText(const SecretBytes& entropy);
  static SecretBytes mnemonicToEntropy(const QStringList& words);
  static bool validate(const QStringList& words);
  static QCoro::Task<SecretBytes> mnemonicToSeed(QStringList words);
  static SecretBytes mnemonicToSeedSync(const QStringList& words);
  // The seed of a mnemonic given as its text (words joined by single blanks, UTF-8).
  static SecretBytes mnemonicTextToSeedSync(const SecretBytes& text);

  // The 2048 words in their published order.
  static const QStringList& wordList();

  static SecretBytes _secureRandomBytes();
  static QByteArray _sha256Sync(QByteArrayView bytes);
  static QString _bytesToBits(QByteArrayView bytes);

 private:
  // Calls `word` with the index of each word of `entropy`, in order.
  template <typename F>
  static void _wortIndizes(const SecretBytes& entropy, F word);
};

}  // namespace kelto
