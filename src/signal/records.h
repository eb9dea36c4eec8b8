#pragma once

#include "base/secret.h"
#include "signal/curve.h"
#include "signal/mlkem.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <optional>

// Pre-key records (one-time, signed, Kyber) as the program stores them, and the pre-key bundle
// that an initiator builds a session from. Records are protobuf; their bytes hold private keys
// and therefore come back as SecretBytes. deserialize() validates eagerly and fails with
// SignalError(unreadable, badProtobuf / the key's own detail).
namespace kelto::signalproto {

// A one-time EC pre-key: PreKeyRecordStructure {1 id, 2 public key, 3 private key}.
class PreKeyRecord {
 public:
  PreKeyRecord(std::uint32_t id, KeyPair keyPair) : _id(id), _keyPair(std::move(keyPair)) {}
  static PreKeyRecord generate(std::uint32_t id);

  PreKeyRecord(PreKeyRecord&&) noexcept = default;
  PreKeyRecord& operator=(PreKeyRecord&&) noexcept = default;
  PreKeyRecord clone() const { return PreKeyRecord(_id, _keyPair.clone()); }

  std::uint32_t id() const noexcept { return _id; }
  const KeyPair& keyPair() const noexcept { return _keyPair; }
  const PublicKey& publicKey() const noexcept { return _keyPair.publicKey; }

  SecretBytes serialize() const;
  static PreKeyRecord deserialize(QByteArrayView bytes);

 private:
  std::uint32_t _id;
  KeyPair _keyPair;
};

// A signed pre-key: SignedPreKeyRecordStructure {1 id, 2 public key, 3 private key,
// 4 signature, 5 timestamp in ms (fixed64)}.
class SignedPreKeyRecord {
 public:
  SignedPreKeyRecord(std::uint32_t id, std::uint64_t timestampMs, KeyPair keyPair, QByteArray signature)
      : _id(id), _timestampMs(timestampMs), _keyPair(std::move(keyPair)), _signature(std::move(signature)) {}
  // A fresh key pair, signed by the identity key over its 33-byte serialised public key.
  static SignedPreKeyRecord generate(std::uint32_t id, const PrivateKey& identityPrivateKey, std::int64_t nowMs);

  SignedPreKeyRecord(SignedPreKeyRecord&&) noexcept = default;
  SignedPreKeyRecord& operator=(SignedPreKeyRecord&&) noexcept = default;
  SignedPreKeyRecord clone() const { return SignedPreKeyRecord(_id, _timestampMs, _keyPair.clone(), _signature); }

  std::uint32_t id() const noexcept { return _id; }
  std::uint64_t timestampMs() const noexcept { return _timestampMs; }
  const KeyPair& keyPair() const noexcept { return _keyPair; }
  const PublicKey& publicKey() const noexcept { return _keyPair.publicKey; }
  const QByteArray& signature() const noexcept { return _signature; }

  SecretBytes serialize() const;
  static SignedPreKeyRecord deserialize(QByteArrayView bytes);

 private:
  std::uint32_t _id;
  std::uint64_t _timestampMs;
  KeyPair _keyPair;
  QByteArray _signature;
};

// A Kyber (ML-KEM-1024) pre-key, one-time or last-resort (the store knows which):
// KyberPreKeyRecordStructure, the same field numbers and types as a signed pre-key.
class KyberPreKeyRecord {
 public:
  KyberPreKeyRecord(std::uint32_t id, std::uint64_t timestampMs, kem::KeyPair keyPair, QByteArray signature)
      : _id(id), _timestampMs(timestampMs), _keyPair(std::move(keyPair)), _signature(std::move(signature)) {}
  // A fresh ML-KEM key pair, signed by the identity key over its 1569-byte serialised public key.
  static KyberPreKeyRecord generate(std::uint32_t id, const PrivateKey& identityPrivateKey, std::int64_t nowMs);

  KyberPreKeyRecord(KyberPreKeyRecord&&) noexcept = default;
  KyberPreKeyRecord& operator=(KyberPreKeyRecord&&) noexcept = default;
  KyberPreKeyRecord clone() const { return KyberPreKeyRecord(_id, _timestampMs, _keyPair.clone(), _signature); }

  std::uint32_t id() const noexcept { return _id; }
  std::uint64_t timestampMs() const noexcept { return _timestampMs; }
  const kem::PublicKey& publicKey() const noexcept { return _keyPair.publicKey; }
  const kem::SecretKey& secretKey() const noexcept { return _keyPair.secretKey; }
  const QByteArray& signature() const noexcept { return _signature; }

  SecretBytes serialize() const;
  static KyberPreKeyRecord deserialize(QByteArrayView bytes);

 private:
  std::uint32_t _id;
  std::uint64_t _timestampMs;
  kem::KeyPair _keyPair;
  QByteArray _signature;
};

// A peer device's published keys, as the program carries them. A one-time id without its key
// (or the reverse) is refused with unreadable (invalidArgument); the signatures are checked by
// processPreKeyBundle, not here. A bundle without a Kyber pre-key cannot be expressed.
class PreKeyBundle {
 public:
  PreKeyBundle(std::uint32_t registrationId, std::uint32_t deviceId, std::optional<std::uint32_t> preKeyId,
               std::optional<PublicKey> preKeyPublic, std::uint32_t signedPreKeyId, PublicKey signedPreKeyPublic,
               QByteArray signedPreKeySignature, PublicKey identityKey, std::uint32_t kyberPreKeyId,
               kem::PublicKey kyberPreKeyPublic, QByteArray kyberPreKeySignature);

  std::uint32_t registrationId() const noexcept { return _registrationId; }
  std::uint32_t deviceId() const noexcept { return _deviceId; }
  std::optional<std::uint32_t> preKeyId() const noexcept { return _preKeyId; }
  const std::optional<PublicKey>& preKeyPublic() const noexcept { return _preKeyPublic; }
  std::uint32_t signedPreKeyId() const noexcept { return _signedPreKeyId; }
  const PublicKey& signedPreKeyPublic() const noexcept { return _signedPreKeyPublic; }
  const QByteArray& signedPreKeySignature() const noexcept { return _signedPreKeySignature; }
  const PublicKey& identityKey() const noexcept { return _identityKey; }
  std::uint32_t kyberPreKeyId() const noexcept { return _kyberPreKeyId; }
  const kem::PublicKey& kyberPreKeyPublic() const noexcept { return _kyberPreKeyPublic; }
  const QByteArray& kyberPreKeySignature() const noexcept { return _kyberPreKeySignature; }

 private:
  std::uint32_t _registrationId;
  std::uint32_t _deviceId;
  std::optional<std::uint32_t> _preKeyId;
  std::optional<PublicKey> _preKeyPublic;
  std::uint32_t _signedPreKeyId;
  PublicKey _signedPreKeyPublic;
  QByteArray _signedPreKeySignature;
  PublicKey _identityKey;
  std::uint32_t _kyberPreKeyId;
  kem::PublicKey _kyberPreKeyPublic;
  QByteArray _kyberPreKeySignature;
};

}  // namespace kelto::signalproto
