/*
 * Derives the key set from one seed: four HKDF outputs under separate labels, the identity one
 * clamped into an X25519 private key from which the public key follows. Words and entropy are
 * first turned into that seed, and as both go through the same text, a mnemonic and its entropy
 * lead to the same keys.
 */
#include "core/crypto/key_derivation.h"

#include "base/crypto.h"
#include "core/crypto/bip39.h"
#include "core/crypto/kelto_address.h"

namespace kelto {

DerivedKeys::DerivedKeys(SecretBytes identitySeed, QByteArray identityPublicKey, SecretBytes databaseKey,
                         SecretBytes attachmentsAtRestKey, SecretBytes deviceInfoKey)
    : _identitySeed(std::move(identitySeed)),
      _identityPublicKey(std::move(identityPublicKey)),
      _databaseKey(std::move(databaseKey)),
      _attachmentsAtRestKey(std::move(attachmentsAtRestKey)),
      _deviceInfoKey(std::move(deviceInfoKey)) {}

QString DerivedKeys::address() const { return KeltoAddress::encode(_identityPublicKey); }

QString DerivedKeys::toString() const { return QStringLiteral("DerivedKeys(address: ") + address() + QLatin1Char(')'); }

// The view ends before the label's terminating zero. Another label gives another key, which would
// no longer fit what was made with the old one.
SecretBytes KeyDerivation::_hkdf(const SecretBytes& seed, const char* label) {
  return crypto::hkdfSha256(seed.view(), {}, QByteArrayView(label), 32);
}

// Needs 32 bytes. Clears the low three bits and the top bit and sets the one below it: a first
// byte 0xFF becomes 0xF8, a last byte 0x00 becomes 0x40 and 0xFF becomes 0x7F.
SecretBytes KeyDerivation::_clampX25519(const SecretBytes& bytes) {
  SecretBytes out = bytes.clone();
  out[0] &= 0xF8;
  out[31] &= 0x7F;
  out[31] |= 0x40;
  return out;
}

DerivedKeys KeyDerivation::fromSeedSync(const SecretBytes& seed) {
  SecretBytes identity = _hkdf(seed, "kelto identity key v1");
  SecretBytes database = _hkdf(seed, "kelto database key v1");
  SecretBytes attachments = _hkdf(seed, "kelto attachments at rest v1");
  SecretBytes deviceInfo = _hkdf(seed, "kelto device info v1");
  SecretBytes identitySeed = _clampX25519(identity);
  QByteArray publicKey = crypto::x25519PublicKey(identitySeed.view());
  return DerivedKeys(std::move(identitySeed), std::move(publicKey), std::move(database), std::move(attachments),
                     std::move(deviceInfo));
}

QCoro::Task<DerivedKeys> KeyDerivation::fromSeed(SecretBytes seed) { co_return fromSeedSync(seed); }

// The seed step accepts words unchecked; without the check ahead of it a mistyped word would
// silently lead to other keys.
QCoro::Task<DerivedKeys> KeyDerivation::fromMnemonic(QStringList words) {
  Bip39::mnemonicToEntropy(words);  // validates; the failure passes through unchanged
  SecretBytes seed = co_await Bip39::mnemonicToSeed(words);
  co_return fromSeedSync(seed);
}

QCoro::Task<DerivedKeys> KeyDerivation::fromEntropy(SecretBytes entropy) {
  // An entropy length without a word form throws here, before a seed is derived.
  const SecretBytes text = Bip39::mnemonicText(entropy);
  entropy.clear();
  const SecretBytes seed = Bip39::mnemonicTextToSeedSync(text);
  co_return fromSeedSync(seed);
}

}  // namespace kelto
