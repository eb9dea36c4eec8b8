#include "core/wire/prekey_bundle.h"

#include "base/codec.h"
#include "base/crypto.h"
#include "base/json.h"
#include "core/crypto/kelto_address.h"
#include "core/crypto/signal_identity_bridge.h"

#include <algorithm>
#include <limits>

namespace kelto {

using json::Json;

namespace {

// Ids and registration ids are 32-bit in the Signal layer; a value outside would be cut.
std::uint32_t alsId(std::int64_t wert, const char* name) {
  if (wert < 0 || wert > std::numeric_limits<std::uint32_t>::max()) {
    throw FormatError(QStringLiteral("%1 ausserhalb des Bereichs: %2").arg(QString::fromUtf8(name)).arg(wert));
  }
  return static_cast<std::uint32_t>(wert);
}

// Nesting kept of a received device list; its wire form is one level deep.
constexpr int kTiefsteGeraeteliste = 8;

}  // namespace

GegenstelleOhneKyberException::GegenstelleOhneKyberException(QString address, std::int64_t deviceId)
    : KeltoException(QStringLiteral("GegenstelleOhneKyberException"),
                     QStringLiteral("%1 Geraet %2 hat keine Kyber-Prekeys (alte App)").arg(address).arg(deviceId)),
      _address(std::move(address)),
      _deviceId(deviceId) {}

RelayOneTimePreKey RelayOneTimePreKey::fromJson(const Json& map) {
  return RelayOneTimePreKey{.keyId = json::requireInt(map, "key_id"),
                            .publicKey = json::requireString(map, "public_key")};
}

Json RelayOneTimePreKey::toJson() const { return Json{{"key_id", keyId}, {"public_key", json::str(publicKey)}}; }

Json RelayKyberPreKey::toJson() const {
  return Json{{"key_id", keyId}, {"public_key", json::str(publicKey)}, {"signature", json::str(signature)}};
}

RelayBundleResponse RelayBundleResponse::fromJson(const Json& map) {
  if (!map.is_object()) throw TypeError(QStringLiteral("Prekey-Antwort: erwartet object, war ") + json::typeName(map));
  return lies(map, nullptr);
}

RelayBundleResponse RelayBundleResponse::lies(const Json& map, const Json* antwort) {
  // Where a device's bundle lacks the member, the answer's stands in.
  const auto erbe = [&](const char* schluessel) -> const Json& {
    return antwort && !map.contains(schluessel) ? *antwort : map;
  };
  RelayBundleResponse r;
  r._userId = json::requireString(erbe("user_id"), "user_id");
  r._identityKey = json::requireString(erbe("identity_key"), "identity_key");
  r._registrationId = json::optionalInt(map, "registration_id").value_or(0);
  r._signedPrekeyId = json::requireInt(map, "signed_prekey_id");
  r._signedPrekey = json::requireString(map, "signed_prekey");
  r._signedPrekeySig = json::requireString(map, "signed_prekey_sig");
  if (json::findValue(map, "one_time_prekey")) {
    r._oneTimePrekey = RelayOneTimePreKey::fromJson(json::requireObject(map, "one_time_prekey"));
  }
  r._kyberPrekeyId = json::optionalInt(map, "kyber_prekey_id");
  r._kyberPrekey = json::optionalString(map, "kyber_prekey");
  r._kyberPrekeySig = json::optionalString(map, "kyber_prekey_sig");
  r._deviceId = json::optionalInt(map, "device_id").value_or(1);
  r._spkGeraeteSig = json::optionalString(map, "spk_geraete_sig");
  // A signed device list is an object of texts. A deeper value cannot be one and is
  // ignored like a value that is not an object: keeping it would copy it recursively.
  const Json* liste = json::findMember(map, "geraeteliste");
  if (liste && liste->is_object() && !json::nestedDeeperThan(*liste, kTiefsteGeraeteliste)) {
    r._geraeteliste = *liste;
  }

  // A device's bundle lists no devices of its own: reading stays one level deep, so
  // that an answer cannot nest bundles to any depth.
  const Json* geraete = json::findMember(map, "geraete");
  if (!antwort && geraete && geraete->is_array()) {
    for (const Json& element : *geraete) {
      if (!element.is_object()) {
        throw TypeError(QStringLiteral("geraete: erwartet object, war ") + json::typeName(element));
      }
      r._geraete.push_back(lies(element, &map));
    }
  }
  return r;
}

std::vector<RelayBundleResponse> RelayBundleResponse::alleGeraete() const {
  if (_geraete.empty()) return {*this};
  return _geraete;
}

Json RelayPreKeyBundle::toJson() const {
  Json einmal = Json::array();
  for (const RelayOneTimePreKey& k : oneTimePrekeys) einmal.push_back(k.toJson());
  Json kyber = Json::array();
  for (const RelayKyberPreKey& k : oneTimeKyberPrekeys) kyber.push_back(k.toJson());

  Json out = Json::object();
  if (deviceId) out["device_id"] = *deviceId;
  out["user_id"] = json::str(userId);
  out["identity_key"] = json::str(identityKey);
  out["registration_id"] = registrationId;
  out["signed_prekey_id"] = signedPrekeyId;
  out["signed_prekey"] = json::str(signedPrekey);
  out["signed_prekey_sig"] = json::str(signedPrekeySig);
  out["one_time_prekeys"] = std::move(einmal);
  out["kyber_prekey_id"] = kyberPrekeyId;
  out["kyber_prekey"] = json::str(kyberPrekey);
  out["kyber_prekey_sig"] = json::str(kyberPrekeySig);
  out["one_time_kyber_prekeys"] = std::move(kyber);
  return out;
}

QByteArray RelayPreKeyBundle::canonicalBytes() const {
  std::vector<RelayOneTimePreKey> einmal = oneTimePrekeys;
  std::stable_sort(einmal.begin(), einmal.end(), [](const auto& a, const auto& b) { return a.keyId < b.keyId; });
  std::vector<RelayKyberPreKey> kyber = oneTimeKyberPrekeys;
  std::stable_sort(kyber.begin(), kyber.end(), [](const auto& a, const auto& b) { return a.keyId < b.keyId; });

  Json einmalListe = Json::array();
  for (const RelayOneTimePreKey& k : einmal) einmalListe.push_back(Json::array({k.keyId, json::str(k.publicKey)}));
  Json kyberListe = Json::array();
  for (const RelayKyberPreKey& k : kyber) {
    kyberListe.push_back(Json::array({k.keyId, json::str(k.publicKey), json::str(k.signature)}));
  }

  // Written member by member in sorted key order.
  Json out = Json::object();
  if (deviceId) out["device_id"] = *deviceId;
  out["identity_key"] = json::str(identityKey);
  out["kyber_prekey"] = json::str(kyberPrekey);
  out["kyber_prekey_id"] = kyberPrekeyId;
  out["kyber_prekey_sig"] = json::str(kyberPrekeySig);
  out["one_time_kyber_prekeys"] = std::move(kyberListe);
  out["one_time_prekeys"] = std::move(einmalListe);
  out["registration_id"] = registrationId;
  out["signed_prekey"] = json::str(signedPrekey);
  out["signed_prekey_id"] = signedPrekeyId;
  out["signed_prekey_sig"] = json::str(signedPrekeySig);
  out["user_id"] = json::str(userId);
  return json::compact(out);
}

QByteArray RelayPreKeyBundle::registrationChallenge(QByteArrayView nonce) const {
  return nonce.toByteArray() + crypto::sha256(canonicalBytes());
}

RelayPreKeyBundle PreKeyBundleBridge::toRelay(const SignalIdentity& identity,
                                              const signalproto::KyberPreKeyRecord& letzteRettung,
                                              std::span<const signalproto::PreKeyRecord> oneTimePreKeys,
                                              const signalproto::SignedPreKeyRecord& signedPreKey,
                                              const RelayBundleOptionen& optionen) {
  RelayPreKeyBundle b;
  b.deviceId = optionen.deviceId;
  b.userId = identity.address();
  b.identityKey = codec::base64Encode(identity.rawPublicKey());
  b.registrationId = identity.registrationId();
  b.signedPrekeyId = signedPreKey.id();
  b.signedPrekey = codec::base64Encode(signedPreKey.publicKey().serialize());
  b.signedPrekeySig = codec::base64Encode(signedPreKey.signature());
  for (const signalproto::PreKeyRecord& k : oneTimePreKeys) {
    b.oneTimePrekeys.push_back({.keyId = k.id(), .publicKey = codec::base64Encode(k.publicKey().serialize())});
  }
  b.kyberPrekeyId = letzteRettung.id();
  b.kyberPrekey = codec::base64Encode(letzteRettung.publicKey().serialize());
  b.kyberPrekeySig = codec::base64Encode(letzteRettung.signature());
  for (const signalproto::KyberPreKeyRecord& k : optionen.oneTimeKyberPreKeys) {
    b.oneTimeKyberPrekeys.push_back({.keyId = k.id(),
                                     .publicKey = codec::base64Encode(k.publicKey().serialize()),
                                     .signature = codec::base64Encode(k.signature())});
  }
  return b;
}

signalproto::PreKeyBundle PreKeyBundleBridge::fromRelay(const RelayBundleResponse& r, std::uint32_t deviceId) {
  const QByteArray identitaet = codec::base64Decode(r.identityKey());
  if (identitaet.size() != KeltoAddress::kKeyBytes) {
    throw FormatError(QStringLiteral("Identitaetsschluessel hat %1 statt 32 Bytes").arg(identitaet.size()));
  }
  if (KeltoAddress::encode(identitaet) != KeltoAddress::normalize(r.userId())) throw FremdeIdentitaet(r.userId());
  if (!r.kyberPrekeyId() || !r.kyberPrekey() || !r.kyberPrekeySig()) {
    throw GegenstelleOhneKyberException(r.userId(), deviceId);
  }

  std::optional<std::uint32_t> preKeyId;
  std::optional<signalproto::PublicKey> preKey;
  if (const std::optional<RelayOneTimePreKey>& einmal = r.oneTimePrekey()) {
    preKeyId = alsId(einmal->keyId, "one_time_prekey");
    preKey = signalproto::PublicKey::deserialize(codec::base64Decode(einmal->publicKey));
  }
  return signalproto::PreKeyBundle(
      alsId(r.registrationId(), "registration_id"), deviceId, preKeyId, preKey,
      alsId(r.signedPrekeyId(), "signed_prekey_id"),
      signalproto::PublicKey::deserialize(codec::base64Decode(r.signedPrekey())),
      codec::base64Decode(r.signedPrekeySig()),
      signalproto::PublicKey::deserialize(QByteArray(1, static_cast<char>(signalproto::kEcKeyType)) + identitaet),
      alsId(*r.kyberPrekeyId(), "kyber_prekey_id"),
      signalproto::kem::PublicKey::deserialize(codec::base64Decode(*r.kyberPrekey())),
      codec::base64Decode(*r.kyberPrekeySig()));
}

}  // namespace kelto
