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
  static SecretBytes mnemonicToEntropy(const QStringList& words);
  static bool validate(const QStringList& words);
  static QCoro::Task<SecretBytes> mnemonicToSeed(QStringList words);
  static SecretBytes mnemonicToSeedSync(const QStringList& words);

  // The 2048 words in their published order.
  static const QStringList& wordList();

  static SecretBytes _secureRandomBytes();
  static QByteArray _sha256Sync(QByteArrayView bytes);
  static QString _bytesToBits(QByteArrayView bytes);
};

}  // namespace kelto
