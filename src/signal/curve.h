#pragma once

#include "base/secret.h"
#include "signal/constants.h"
#include "signal/errors.h"
#include "signal/secret_role.h"

#include <QByteArray>
#include <QByteArrayView>

#include <array>
#include <cstdint>
#include <optional>

// Curve25519 keys, X25519 agreement and XEdDSA signatures.
namespace kelto::signalproto {

// Starts libsodium; idempotent. Every entry point calls it too.
void initialize();

struct AgreementTag;
// The 32-byte result of an X25519 agreement.
using AgreementSecret = SecretRole<AgreementTag, 32>;

// A Curve25519 public key: the 32-byte little-endian Montgomery u-coordinate, always
// below p = 2^255 - 19 with bit 255 clear, so that every key has exactly one encoding.
class PublicKey {
 public:
  // 33 bytes: kEcKeyType || u. Fails with unreadable (badKeyType, badKeyLength, invalidKey).
  static PublicKey deserialize(QByteArrayView bytes);
  // 32 raw bytes u, with the same range rule (invalidKey, badKeyLength).
  static PublicKey fromRaw(QByteArrayView u);

  QByteArray serialize() const;  // 33 bytes
  QByteArray raw() const;        // 32 bytes
  const std::array<std::uint8_t, 32>& u() const noexcept { return _u; }

  // XEdDSA verification with this key; false for any malformed or wrong signature.
  bool verifySignature(QByteArrayView message, QByteArrayView signature) const;

  // Constant-time comparison of the 32 bytes.
  friend bool operator==(const PublicKey& a, const PublicKey& b) noexcept;

 private:
  friend class PrivateKey;
  explicit PublicKey(const std::array<std::uint8_t, 32>& u) : _u(u) {}
  std::array<std::uint8_t, 32> _u;
};

// A clamped X25519 scalar (32 bytes). Move-only and wiped; copies are explicit.
class PrivateKey {
 public:
  // Exactly 32 bytes (else unreadable, badKeyLength); the bytes are clamped.
  static PrivateKey deserialize(QByteArrayView bytes);
  static PrivateKey generate();

  PrivateKey(PrivateKey&&) noexcept = default;
  PrivateKey& operator=(PrivateKey&&) noexcept = default;
  PrivateKey clone() const { return PrivateKey(_k.clone()); }

  SecretBytes serialize() const { return _k.clone(); }  // the 32 clamped bytes
  const SecretBytes& bytes() const noexcept { return _k; }

  PublicKey publicKey() const;
  // XEdDSA signature (64 bytes) with fresh randomness from the random source.
  QByteArray sign(QByteArrayView message) const;
  // X25519 with the peer's key; unreadable (invalidKey) for a small-order peer key.
  AgreementSecret agree(const PublicKey& other) const;

 private:
  explicit PrivateKey(SecretBytes k) : _k(std::move(k)) {}
  SecretBytes _k;
};

struct KeyPair {
  PublicKey publicKey;
  PrivateKey privateKey;

  // A fresh key pair from the random source (see random_source.h).
  static KeyPair generate();
  static KeyPair fromPrivateKey(PrivateKey privateKey);
  KeyPair clone() const { return KeyPair{publicKey, privateKey.clone()}; }
};

// The user's or a device's identity: a key pair whose private half signs.
class IdentityKeyPair {
 public:
  explicit IdentityKeyPair(KeyPair keyPair) : _keyPair(std::move(keyPair)) {}
  IdentityKeyPair(PublicKey publicKey, PrivateKey privateKey) : _keyPair{publicKey, std::move(privateKey)} {}
  static IdentityKeyPair generate() { return IdentityKeyPair(KeyPair::generate()); }
  IdentityKeyPair clone() const { return IdentityKeyPair(_keyPair.clone()); }

  const PublicKey& publicKey() const noexcept { return _keyPair.publicKey; }
  const PrivateKey& privateKey() const noexcept { return _keyPair.privateKey; }
  const KeyPair& keyPair() const noexcept { return _keyPair; }
  QByteArray sign(QByteArrayView message) const { return _keyPair.privateKey.sign(message); }

  // Protobuf IdentityKeyPairStructure: field 1 = 33-byte public key, field 2 = 32-byte
  // private key. The bytes hold the private key, hence SecretBytes.
  SecretBytes serialize() const;
  // Fails with unreadable (badProtobuf, or the key errors); the public key must belong
  // to the private key (invalidKey).
  static IdentityKeyPair deserialize(QByteArrayView bytes);

 private:
  KeyPair _keyPair;
};

namespace xeddsa {

// Signature with a given 64-byte Z (test seam; production callers use PrivateKey::sign).
QByteArray sign(const PrivateKey& k, QByteArrayView message, QByteArrayView Z);
// Verification against any 32 raw bytes u (bit 255 is masked, u is reduced mod p).
bool verify(QByteArrayView u, QByteArrayView message, QByteArrayView signature);
// The compressed Edwards point of u with the given sign bit; none when u = p - 1.
std::optional<std::array<std::uint8_t, 32>> montgomeryToEdwards(QByteArrayView u, int signBit);

// A key whose Edwards y is worked out once, for verifying many signatures with it: verifies as
// verify(u, ...) does, without converting u again for every signature.
class VerifyingKey {
 public:
  // Any 32 raw bytes u, as verify takes them; other lengths verify nothing.
  explicit VerifyingKey(QByteArrayView u);
  explicit VerifyingKey(const PublicKey& key) : VerifyingKey(QByteArrayView(key.u().data(), 32)) {}

  bool verify(QByteArrayView message, QByteArrayView signature) const;

 private:
  std::optional<std::array<std::uint8_t, 32>> _y;  // none when u = p - 1 or not 32 bytes
};

}  // namespace xeddsa

}  // namespace kelto::signalproto
