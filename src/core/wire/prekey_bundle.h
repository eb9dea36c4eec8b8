#pragma once

#include "base/errors.h"
#include "base/json.h"
#include "signal/records.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kelto {

class SignalIdentity;

// The peer's device runs an app without Kyber pre-keys; sessions are only built with one.
class GegenstelleOhneKyberException : public KeltoException {
 public:
  GegenstelleOhneKyberException(QString address, std::int64_t deviceId);
  const QString& address() const { return _address; }
  std::int64_t deviceId() const { return _deviceId; }

 private:
  QString _address;
  std::int64_t _deviceId;
};

// One one-time EC pre-key as the relay carries it: {"key_id", "public_key"}.
struct RelayOneTimePreKey {
  std::int64_t keyId = 0;
  QString publicKey;  // base64 of the serialised public key

  static RelayOneTimePreKey fromJson(const json::Json& map);
  json::Json toJson() const;
};

// One one-time Kyber pre-key as a registration sends it: {"key_id", "public_key", "signature"}.
struct RelayKyberPreKey {
  std::int64_t keyId = 0;
  QString publicKey;  // base64 of the serialised Kyber public key
  QString signature;  // base64 of its signature by the identity key

  json::Json toJson() const;
};

// One device's bundle as the relay answers it. Keys and signatures are base64 texts of
// the serialised forms; the identity key is the 32 raw bytes without the type byte.
class RelayBundleResponse {
 public:
  // Reads the answer; a missing required key or a present value of the wrong JSON type
  // throws TypeError. Each element of "geraete" is read as a bundle of its own on top of
  // the answer's "user_id" and "identity_key".
  static RelayBundleResponse fromJson(const json::Json& map);

  // The bundles of each device of the owner; when the answer names none, this answer.
  std::vector<RelayBundleResponse> alleGeraete() const;

  const QString& userId() const { return _userId; }
  const QString& identityKey() const { return _identityKey; }
  std::int64_t registrationId() const { return _registrationId; }
  std::int64_t signedPrekeyId() const { return _signedPrekeyId; }
  const QString& signedPrekey() const { return _signedPrekey; }
  const QString& signedPrekeySig() const { return _signedPrekeySig; }
  const std::optional<RelayOneTimePreKey>& oneTimePrekey() const { return _oneTimePrekey; }
  const std::optional<std::int64_t>& kyberPrekeyId() const { return _kyberPrekeyId; }
  const std::optional<QString>& kyberPrekey() const { return _kyberPrekey; }
  const std::optional<QString>& kyberPrekeySig() const { return _kyberPrekeySig; }
  std::int64_t deviceId() const { return _deviceId; }
  const std::optional<QString>& spkGeraeteSig() const { return _spkGeraeteSig; }
  const std::vector<RelayBundleResponse>& geraete() const { return _geraete; }
  // The owner's signed device list as received, when it was an object.
  const std::optional<json::Json>& geraeteliste() const { return _geraeteliste; }

 private:
  RelayBundleResponse() = default;
  // Reads one bundle in place. A device's bundle (`antwort` set) takes "user_id" and
  // "identity_key" from the answer unless it has its own, and lists no devices.
  static RelayBundleResponse lies(const json::Json& map, const json::Json* antwort);

  QString _userId;
  QString _identityKey;
  std::int64_t _registrationId = 0;
  std::int64_t _signedPrekeyId = 0;
  QString _signedPrekey;
  QString _signedPrekeySig;
  std::optional<RelayOneTimePreKey> _oneTimePrekey;
  std::optional<std::int64_t> _kyberPrekeyId;
  std::optional<QString> _kyberPrekey;
  std::optional<QString> _kyberPrekeySig;
  std::int64_t _deviceId = 1;
  std::optional<QString> _spkGeraeteSig;
  std::vector<RelayBundleResponse> _geraete;
  std::optional<json::Json> _geraeteliste;
};

// The own bundle that a registration sends and signs.
struct RelayPreKeyBundle {
  std::optional<std::int64_t> deviceId;
  QString userId;
  QString identityKey;  // base64 of the 32 raw bytes
  std::int64_t registrationId = 0;
  std::int64_t signedPrekeyId = 0;
  QString signedPrekey;
  QString signedPrekeySig;
  std::vector<RelayOneTimePreKey> oneTimePrekeys;
  std::int64_t kyberPrekeyId = 0;  // the last-resort Kyber pre-key
  QString kyberPrekey;
  QString kyberPrekeySig;
  std::vector<RelayKyberPreKey> oneTimeKyberPrekeys;

  json::Json toJson() const;
  // The signed form: compact JSON, members in sorted key order, the one-time keys as
  // arrays sorted by key id, so that the order in which keys were made does not matter.
  QByteArray canonicalBytes() const;
  // nonce || SHA-256(canonicalBytes()).
  QByteArray registrationChallenge(QByteArrayView nonce) const;
};

// canonicalBytes() written a part at a time, for a reader that hashes a large bundle without
// holding its thread for all of it; the parts in order are canonicalBytes(). The bundle must
// stay as it is until the last part is written.
class KanonischeTeile {
 public:
  explicit KanonischeTeile(const RelayPreKeyBundle& bundle);

  // Appends to `out` until it holds at least `bis` bytes (one key may go beyond) or everything
  // is written; true once everything is.
  bool schreibe(QByteArray& out, qsizetype bis);

 private:
  enum class Stand { kopf, kyber, zwischen, ec, ende, fertig };
  const RelayPreKeyBundle& _b;
  // The one-time keys sorted by key id.
  std::vector<const RelayKyberPreKey*> _kyber;
  std::vector<const RelayOneTimePreKey*> _ec;
  Stand _stand = Stand::kopf;
  std::size_t _naechster = 0;  // the next key of the list being written
};

// The named arguments of PreKeyBundleBridge::toRelay.
struct RelayBundleOptionen {
  std::optional<std::int64_t> deviceId{};
  std::span<const signalproto::KyberPreKeyRecord> oneTimeKyberPreKeys{};
};

// Converts between the relay records and the pre-key records and bundles of the Signal layer.
class PreKeyBundleBridge {
 public:
  // The own bundle for a registration, from the records of the own store.
  static RelayPreKeyBundle toRelay(const SignalIdentity& identity, const signalproto::KyberPreKeyRecord& letzteRettung,
                                   std::span<const signalproto::PreKeyRecord> oneTimePreKeys,
                                   const signalproto::SignedPreKeyRecord& signedPreKey,
                                   const RelayBundleOptionen& optionen = {});

  // The Signal layer's bundle of one device of the peer. Refuses an identity key that is
  // not the key of the claimed address (FremdeIdentitaet) and a device without Kyber
  // pre-key (GegenstelleOhneKyberException); the signatures are verified when the
  // session is built. Malformed base64 fails with FormatError, malformed keys with the
  // Signal layer's SignalError.
  static signalproto::PreKeyBundle fromRelay(const RelayBundleResponse& response, std::uint32_t deviceId = 1);
};

}  // namespace kelto
