#pragma once

#include "base/secret.h"
#include "signal/constants.h"
#include "signal/errors.h"
#include "signal/secret_role.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>

// ML-KEM-1024 (FIPS 203) with the protocol's serialised forms: kKemKeyType (0x0A)
// followed by the raw FIPS 203 bytes.
namespace kelto::signalproto::kem {

inline constexpr std::size_t kEncapsulationKeyLength = 1568;                            // ek
inline constexpr std::size_t kDecapsulationKeyLength = 3168;                            // dk, expanded form
inline constexpr std::size_t kCiphertextLength = 1568;                                  // c
inline constexpr std::size_t kSharedSecretLength = 32;                                  // K
inline constexpr std::size_t kSerializedPublicKeyLength = 1 + kEncapsulationKeyLength;  // 1569
inline constexpr std::size_t kSerializedSecretKeyLength = 1 + kDecapsulationKeyLength;  // 3169
inline constexpr std::size_t kSerializedCiphertextLength = 1 + kCiphertextLength;       // 1569

struct SharedSecretTag;
struct Access;
using SharedSecret = SecretRole<SharedSecretTag, kSharedSecretLength>;

class PublicKey {
 public:
  // 0x0A || ek. Fails with unreadable (badKemKeyType, badKemKeyLength, badKemKey when a
  // coefficient of ek is not below q).
  static PublicKey deserialize(QByteArrayView bytes);
  QByteArray serialize() const;                          // 1569 bytes
  const QByteArray& ek() const noexcept { return _ek; }  // 1568 bytes

  friend bool operator==(const PublicKey& a, const PublicKey& b) noexcept;

 private:
  friend struct Access;  // mlkem.cpp builds keys it has already checked
  explicit PublicKey(QByteArray ek) : _ek(std::move(ek)) {}
  QByteArray _ek;
};

class SecretKey {
 public:
  // 0x0A || dk. Fails with unreadable (badKemKeyType, badKemKeyLength, badKemKey when the
  // embedded hash of ek does not match).
  static SecretKey deserialize(QByteArrayView bytes);
  SecretBytes serialize() const;                          // 3169 bytes
  const SecretBytes& dk() const noexcept { return _dk; }  // 3168 bytes

  SecretKey(SecretKey&&) noexcept = default;
  SecretKey& operator=(SecretKey&&) noexcept = default;
  SecretKey clone() const { return SecretKey(_dk.clone()); }
  // The public key embedded in dk.
  PublicKey publicKey() const;

 private:
  friend struct Access;  // mlkem.cpp builds keys it has already checked
  explicit SecretKey(SecretBytes dk) : _dk(std::move(dk)) {}
  SecretBytes _dk;
};

struct KeyPair {
  PublicKey publicKey;
  SecretKey secretKey;

  // d and z from the random source (two draws, d first).
  static KeyPair generate();
  KeyPair clone() const { return KeyPair{publicKey, secretKey.clone()}; }
};

struct Encapsulation {
  QByteArray ciphertext;  // 1569 bytes, with 0x0A
  SharedSecret sharedSecret;
};

// m from the random source.
Encapsulation encapsulate(const PublicKey& publicKey);
// The ciphertext with its type byte; its type byte and length are checked first
// (unreadable, badKemCiphertext). A ciphertext that does not decrypt consistently
// yields the implicit-rejection key, not an error.
SharedSecret decapsulate(const SecretKey& secretKey, QByteArrayView ciphertext);

// Test seams (not for production callers): the deterministic algorithms of FIPS 203.
KeyPair keyPairFromSeed(QByteArrayView d, QByteArrayView z);                  // 32 + 32 bytes
Encapsulation encapsulateWith(const PublicKey& publicKey, QByteArrayView m);  // 32 bytes

}  // namespace kelto::signalproto::kem
