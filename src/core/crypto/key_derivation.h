#pragma once

#include "base/secret.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

namespace kelto {

// The keys of one identity, all 32 bytes, derived from its recovery words.
class DerivedKeys {
 public:
  DerivedKeys(SecretBytes identitySeed, QByteArray identityPublicKey, SecretBytes databaseKey,
              SecretBytes attachmentsAtRestKey, SecretBytes deviceInfoKey);

  const SecretBytes& identitySeed() const { return _identitySeed; }
  const QByteArray& identityPublicKey() const { return _identityPublicKey; }
  const SecretBytes& databaseKey() const { return _databaseKey; }
  const SecretBytes& attachmentsAtRestKey() const { return _attachmentsAtRestKey; }
  const SecretBytes& deviceInfoKey() const { return _deviceInfoKey; }

  QString address() const;
  // Never shows key material.
  QString toString() const;

 private:
  SecretBytes _identitySeed;
  QByteArray _identityPublicKey;
  SecretBytes _databaseKey;
  SecretBytes _attachmentsAtRestKey;
  SecretBytes _deviceInfoKey;
};

class KeyDerivation {
 public:
  static QCoro::Task<DerivedKeys> fromMnemonic(QStringList words);
  // The same keys as fromMnemonic of the entropy's words; the words exist only as secret bytes.
  static QCoro::Task<DerivedKeys> fromEntropy(SecretBytes entropy);
  static QCoro::Task<DerivedKeys> fromSeed(SecretBytes seed);
  static DerivedKeys fromSeedSync(const SecretBytes& seed);

  static SecretBytes _hkdf(const SecretBytes& seed, const char* label);
  static SecretBytes _clampX25519(const SecretBytes& bytes);
};

}  // namespace kelto
