#pragma once

#include "signal/curve.h"
#include "signal/kdf.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <optional>

// The two wire messages of a session: type 2 (SignalMessage: version byte, protobuf, 8-byte
// MAC) and type 3 (PreKeySignalMessage: version byte, protobuf carrying a type-2 message).
// Parsing refuses malformed input with SignalError(unreadable, ...) and keeps the bytes as
// received: a MAC is only ever checked over those, never over a re-encoding.
namespace kelto::signalproto {

class SignalMessage {
 public:
  static SignalMessage deserialize(QByteArrayView bytes);
  // Encodes a message and appends the MAC over both identities and the encoding.
  static SignalMessage create(const PublicKey& ratchetKey, std::uint32_t counter, std::uint32_t previousCounter,
                              QByteArray ciphertext, const MacKey& macKey, const PublicKey& senderIdentity,
                              const PublicKey& receiverIdentity);

  std::uint8_t messageVersion() const noexcept { return _version; }
  const PublicKey& ratchetKey() const noexcept { return _ratchetKey; }
  std::uint32_t counter() const noexcept { return _counter; }
  std::uint32_t previousCounter() const noexcept { return _previousCounter; }
  const QByteArray& body() const noexcept { return _ciphertext; }  // the AES-256-CBC output
  const QByteArray& serialized() const noexcept { return _serialized; }

  bool verifyMac(const MacKey& macKey, const PublicKey& senderIdentity, const PublicKey& receiverIdentity) const;

 private:
  SignalMessage(std::uint8_t version, PublicKey ratchetKey, std::uint32_t counter, std::uint32_t previousCounter,
                QByteArray ciphertext, QByteArray serialized)
      : _version(version),
        _ratchetKey(ratchetKey),
        _counter(counter),
        _previousCounter(previousCounter),
        _ciphertext(std::move(ciphertext)),
        _serialized(std::move(serialized)) {}

  std::uint8_t _version;
  PublicKey _ratchetKey;
  std::uint32_t _counter;
  std::uint32_t _previousCounter;
  QByteArray _ciphertext;
  QByteArray _serialized;
};

class PreKeySignalMessage {
 public:
  static PreKeySignalMessage deserialize(QByteArrayView bytes);
  static PreKeySignalMessage create(std::uint32_t registrationId, std::optional<std::uint32_t> preKeyId,
                                    std::uint32_t signedPreKeyId, std::uint32_t kyberPreKeyId,
                                    QByteArray kyberCiphertext, const PublicKey& baseKey, const PublicKey& identityKey,
                                    SignalMessage message);

  std::uint8_t messageVersion() const noexcept { return _version; }
  // Unauthenticated claims until the inner message has decrypted (see decrypt).
  std::uint32_t registrationId() const noexcept { return _registrationId; }
  const PublicKey& identityKey() const noexcept { return _identityKey; }
  std::optional<std::uint32_t> preKeyId() const noexcept { return _preKeyId; }
  std::uint32_t signedPreKeyId() const noexcept { return _signedPreKeyId; }
  std::uint32_t kyberPreKeyId() const noexcept { return _kyberPreKeyId; }
  const QByteArray& kyberCiphertext() const noexcept { return _kyberCiphertext; }
  const PublicKey& baseKey() const noexcept { return _baseKey; }
  const SignalMessage& message() const noexcept { return _message; }
  const QByteArray& serialized() const noexcept { return _serialized; }

 private:
  PreKeySignalMessage(std::uint8_t version, std::uint32_t registrationId, std::optional<std::uint32_t> preKeyId,
                      std::uint32_t signedPreKeyId, std::uint32_t kyberPreKeyId, QByteArray kyberCiphertext,
                      PublicKey baseKey, PublicKey identityKey, SignalMessage message, QByteArray serialized)
      : _version(version),
        _registrationId(registrationId),
        _preKeyId(preKeyId),
        _signedPreKeyId(signedPreKeyId),
        _kyberPreKeyId(kyberPreKeyId),
        _kyberCiphertext(std::move(kyberCiphertext)),
        _baseKey(baseKey),
        _identityKey(identityKey),
        _message(std::move(message)),
        _serialized(std::move(serialized)) {}

  std::uint8_t _version;
  std::uint32_t _registrationId;
  std::optional<std::uint32_t> _preKeyId;
  std::uint32_t _signedPreKeyId;
  std::uint32_t _kyberPreKeyId;
  QByteArray _kyberCiphertext;
  PublicKey _baseKey;
  PublicKey _identityKey;
  SignalMessage _message;
  QByteArray _serialized;
};

// What encrypt hands to the program: the type (2 or 3) and the serialised message.
struct CiphertextMessage {
  std::uint8_t type = 0;
  QByteArray serialized;
};

}  // namespace kelto::signalproto
