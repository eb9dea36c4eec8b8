#pragma once

#include "signal/curve.h"
#include "signal/records.h"
#include "signal/session_record.h"

#include <QString>

#include <compare>
#include <cstdint>
#include <optional>

// The five interfaces through which the layer reads and writes all protocol state. The
// program implements them over its own store; every call completes synchronously. A store
// may throw: the layer lets its exception pass unchanged.
namespace kelto::signalproto {

struct ProtocolAddress {
  QString name;                // the peer's address text
  std::uint32_t deviceId = 1;  // 1 for the first device of an identity

  friend bool operator==(const ProtocolAddress&, const ProtocolAddress&) = default;
  friend std::strong_ordering operator<=>(const ProtocolAddress& a, const ProtocolAddress& b) {
    if (const int c = QString::compare(a.name, b.name); c != 0) return c <=> 0;
    return a.deviceId <=> b.deviceId;
  }
};

enum class Direction { sending, receiving };

class IdentityKeyStore {
 public:
  virtual ~IdentityKeyStore() = default;
  virtual IdentityKeyPair getIdentityKeyPair() = 0;
  virtual std::uint32_t getLocalRegistrationId() = 0;
  // Stores the peer's identity key; true when it was new or changed. The layer ignores the result.
  virtual bool saveIdentity(const ProtocolAddress& address, const PublicKey& identityKey) = 0;
  // The identity key known for the peer, or none.
  virtual std::optional<PublicKey> getIdentity(const ProtocolAddress& address) = 0;
  // Trusted when nothing is known or the known key equals the presented one.
  virtual bool isTrustedIdentity(const ProtocolAddress& address, const PublicKey& identityKey, Direction) {
    const std::optional<PublicKey> known = getIdentity(address);
    return !known || *known == identityKey;
  }
};

class PreKeyStore {
 public:
  virtual ~PreKeyStore() = default;
  virtual std::optional<PreKeyRecord> loadPreKey(std::uint32_t preKeyId) = 0;
  virtual void removePreKey(std::uint32_t preKeyId) = 0;
};

class SignedPreKeyStore {
 public:
  virtual ~SignedPreKeyStore() = default;
  virtual std::optional<SignedPreKeyRecord> loadSignedPreKey(std::uint32_t signedPreKeyId) = 0;
};

class KyberPreKeyStore {
 public:
  virtual ~KyberPreKeyStore() = default;
  virtual std::optional<KyberPreKeyRecord> loadKyberPreKey(std::uint32_t kyberPreKeyId) = 0;
  // Called once per new session built from a pre-key message. A one-time Kyber key is deleted
  // here; a last-resort key is kept and the (kyberPreKeyId, signedPreKeyId, baseKey) triple is
  // recorded. For a triple seen before the store may throw
  // SignalError(ErrorDetail::reusedBaseKey), or record the event for its caller and return.
  // A store that does not throw makes the layer store a session that replaces the live one
  // and return the plaintext: the caller MUST then restore its snapshot and drop the
  // plaintext, or the replay is accepted and the session desynchronises.
  virtual void markKyberPreKeyUsed(std::uint32_t kyberPreKeyId, std::uint32_t signedPreKeyId,
                                   const PublicKey& baseKey) = 0;
};

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  virtual std::optional<SessionRecord> loadSession(const ProtocolAddress& address) = 0;
  virtual void storeSession(const ProtocolAddress& address, const SessionRecord& record) = 0;
};

struct Stores {
  IdentityKeyStore& identity;
  PreKeyStore& preKeys;
  SignedPreKeyStore& signedPreKeys;
  KyberPreKeyStore& kyberPreKeys;
  SessionStore& sessions;
};

}  // namespace kelto::signalproto
