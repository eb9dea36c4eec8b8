#pragma once

#include "base/errors.h"
#include "core/crypto/key_derivation.h"
#include "signal/curve.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>

namespace kelto {

// The user's identity key pair as the Signal layer takes it, with the device's registration
// id (1..16380).
class SignalIdentity {
 public:
  SignalIdentity(signalproto::IdentityKeyPair keyPair, std::uint32_t registrationId);
  SignalIdentity clone() const { return SignalIdentity(_keyPair.clone(), _registrationId); }

  const signalproto::IdentityKeyPair& keyPair() const noexcept { return _keyPair; }
  std::uint32_t registrationId() const noexcept { return _registrationId; }
  QByteArray rawPublicKey() const;  // the 32 key bytes, without the type byte
  // Encoded once: the receive and send paths ask for it several times per message.
  const QString& address() const noexcept { return _address; }
  // "SignalIdentity(<address>)"; never shows key material.
  QString toString() const;

 private:
  signalproto::IdentityKeyPair _keyPair;
  std::uint32_t _registrationId;
  QString _address;
};

// How the receive path classifies a failed decryption.
enum class SignalFailure { duplicate, noSession, untrusted, missingKey, unreadable };
// "SignalFailure.<name>".
QString toString(SignalFailure failure);

// A pre-key message reused a last-resort combination of Kyber key, signed pre-key and base key.
class ErneutEingespielt : public KeltoException {
 public:
  static const ErneutEingespielt& instanz();

 private:
  ErneutEingespielt();
};

// An identity key that does not encode to the address that claims it.
class FremdeIdentitaet : public KeltoException {
 public:
  explicit FremdeIdentitaet(QString address);
  const QString& address() const noexcept { return _address; }

 private:
  QString _address;
};

// A first message from a device without a valid session proof for the sender's device list.
class FremdesGeraet : public KeltoException {
 public:
  FremdesGeraet(QString address, std::uint32_t deviceId);
  const QString& address() const noexcept { return _address; }
  std::uint32_t deviceId() const noexcept { return _deviceId; }

 private:
  QString _address;
  std::uint32_t _deviceId;
};

// Converts between the Signal layer's 33-byte keys (type byte 5) and the raw 32-byte keys and
// addresses of the rest of the program.
class SignalIdentityBridge {
 public:
  static constexpr std::uint32_t kMaxRegistrationId = 16380;

  // The user's identity from the derived seed. Refuses (StateError) to go on when the Signal
  // layer computes another address from the seed than the key derivation did.
  static SignalIdentity fromDerived(const DerivedKeys& keys, std::uint32_t registrationId);
  // 1..16380, uniformly from the secure generator.
  static std::uint32_t newRegistrationId();
  // The 32 bytes after the type byte of a 33-byte type-5 key; StateError for anything else.
  static QByteArray rawPublicKeyOfSerialized(QByteArrayView serialized);
  static QByteArray rawPublicKeyOf(const signalproto::PublicKey& publicKey);
  // The peer identity an address stands for. InvalidAddressFormatException for a malformed
  // address; a key the Signal layer refuses raises its SignalError.
  static signalproto::PublicKey publicKeyOfAddress(const QString& address);
  static QString addressOf(const signalproto::PublicKey& publicKey);
};

}  // namespace kelto
