/*
 * Moves pre-key bundles between the relay's JSON, plain records and the Signal layer's types. On
 * the own side, toRelay fills a RelayPreKeyBundle from key records; toJson gives its form with
 * named members, and canonicalBytes a sorted compact form whose SHA-256 registrationChallenge
 * appends to a nonce. The canonical form comes from one resumable writer, KanonischeTeile, so
 * writing it whole or in parts yields the same bytes. On the peer's side, fromJson reads an
 * answer, alleGeraete splits it into devices, and fromRelay turns one of them into a Signal bundle
 * once the identity key matches the address.
 */
#include "core/wire/prekey_bundle.h"

#include "base/codec.h"
#include "base/crypto.h"
#include "base/json.h"
#include "core/crypto/kelto_address.h"
#include "core/crypto/signal_identity_bridge.h"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelto {

using json::Json;

namespace {

// Ids and registration ids are 32-bit in the Signal layer; a value outside would be cut.
std::uint32_t alsId(std::int64_t wert, const char* name) {
  // Both ends are inclusive: 0 and 4294967295 pass, -1 and 4294967296 throw. The limit is widened
  // to 64 bits for the comparison, so a negative value stays negative.
  if (wert < 0 || wert > std::numeric_limits<std::uint32_t>::max()) {
    throw FormatError(QStringLiteral("%1 ausserhalb des Bereichs: %2").arg(QString::fromUtf8(name)).arg(wert));
  }
  return static_cast<std::uint32_t>(wert);
}

// Nesting kept of a received device list; its wire form is one level deep.
constexpr int kTiefsteGeraeteliste = 8;

}  // namespace

// The base class is initialised before the members, so the message is built from `address` before
// the move into _address takes its content.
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
  // nullptr marks the answer itself, the only level at which lies() reads "geraete".
  return lies(map, nullptr);
}

RelayBundleResponse RelayBundleResponse::lies(const Json& map, const Json* antwort) {
  // Where a device's bundle lacks the member, the answer's stands in.
  const auto erbe = [&](const char* schluessel) -> const Json& {
    // The test is for presence, not for a usable value: a device that carries its own "user_id" of
    // the wrong type fails instead of falling back to the answer's.
    return antwort && !map.contains(schluessel) ? *antwort : map;
  };
  RelayBundleResponse r;
  r._userId = json::requireString(erbe("user_id"), "user_id");
  r._identityKey = json::requireString(erbe("identity_key"), "identity_key");
  // A missing registration id reads as 0, which alsId later accepts; the signed pre-key members
  // below have no such default and throw when absent.
  r._registrationId = json::optionalInt(map, "registration_id").value_or(0);
  r._signedPrekeyId = json::requireInt(map, "signed_prekey_id");
  r._signedPrekey = json::requireString(map, "signed_prekey");
  r._signedPrekeySig = json::requireString(map, "signed_prekey_sig");
  if (json::findValue(map, "one_time_prekey")) {
    r._oneTimePrekey = RelayOneTimePreKey::fromJson(json::requireObject(map, "one_time_prekey"));
  }
  // The Kyber members stay optional here, so an answer without them can still be read and its
  // other devices used; fromRelay refuses the device that lacks them.
  r._kyberPrekeyId = json::optionalInt(map, "kyber_prekey_id");
  r._kyberPrekey = json::optionalString(map, "kyber_prekey");
  r._kyberPrekeySig = json::optionalString(map, "kyber_prekey_sig");
  // The default 1 matches the default device id of fromRelay.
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
      // Passing `map` as the answer both supplies the inherited members and stops the recursion,
      // since a bundle with `antwort` set skips this block. One malformed device throws out of the
      // loop and fails the whole answer.
      r._geraete.push_back(lies(element, &map));
    }
  }
  return r;
}

std::vector<RelayBundleResponse> RelayBundleResponse::alleGeraete() const {
  // An empty "geraete" array counts as naming no devices. Once devices are named, the top-level
  // bundle is not part of the result, so it has to be listed there as well to be used.
  if (_geraete.empty()) return {*this};
  return _geraete;
}

// Unlike the canonical form, the one-time keys keep their order in the vectors and are objects
// with named members. An unset device id leaves the member out instead of writing null.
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
  // Written straight into the bytes, as compact JSON would write them: a registration's bundle
  // holds some 1.5 MB of keys, which the server writes here once for every registration.
  QByteArray out;
  // An estimate per key, not a limit: 100 EC and 100 Kyber keys reserve 64 + 6400 + 220000 =
  // 226464 bytes. A wrong guess costs only a reallocation or some spare memory.
  out.reserve(static_cast<qsizetype>(64 + (oneTimePrekeys.size() * 64) + (oneTimeKyberPrekeys.size() * 2200)));
  // No array reaches this limit, so a single call runs through all states and its result needs no
  // check.
  KanonischeTeile(*this).schreibe(out, std::numeric_limits<qsizetype>::max());
  return out;
}

namespace {

// The one-time keys by key id; keys of the same id keep their order.
template <typename Schluessel>
std::vector<const Schluessel*> nachId(const std::vector<Schluessel>& schluessel) {
  // Pointers avoid copying the key texts, but they go stale when the bundle's vectors change. Ids
  // 7, 3, 7 come out as 3, then the first 7, then the second.
  std::vector<const Schluessel*> sortiert;
  sortiert.reserve(schluessel.size());
  for (const auto& k : schluessel) sortiert.push_back(&k);
  std::stable_sort(sortiert.begin(), sortiert.end(), [](const auto* a, const auto* b) { return a->keyId < b->keyId; });
  return sortiert;
}

}  // namespace

// Sorting happens once here; the calls of schreibe() only walk the sorted lists.
KanonischeTeile::KanonischeTeile(const RelayPreKeyBundle& bundle)
    : _b(bundle), _kyber(nachId(bundle.oneTimeKyberPrekeys)), _ec(nachId(bundle.oneTimePrekeys)) {}

// A state machine that resumes where the last call stopped: _stand names the section, _naechster
// the key within a list. `bis` is compared with the whole size of `out`, not with what this call
// adds, so a caller that keeps the same array must raise it, or empty the array, between calls.
// Head and tail are written whole and may pass the limit too.
bool KanonischeTeile::schreibe(QByteArray& out, qsizetype bis) {
  const auto zahl = [&](std::int64_t n) { out += QByteArray::number(n); };
  // Texts without anything to escape (base64, addresses) in one piece; any other through the
  // JSON writer.
  const auto text = [&](const QString& t) {
    const QByteArray utf8 = t.toUtf8();
    const bool schlicht = std::all_of(utf8.begin(), utf8.end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative.
      // Control characters, quotes, backslashes and non-ASCII text all take the JSON writer.
      return b >= 0x20 && b < 0x80 && c != '"' && c != '\\';
    });
    if (schlicht) {
      out += '"' + utf8 + '"';
    } else {
      out += json::compact(Json(utf8.toStdString()));
    }
  };
  // Member by member in sorted key order; members after the first follow a comma.
  const auto mitglied = [&](const char* name, bool erstes = false) {
    if (!erstes) out += ',';
    out += QByteArray("\"") + name + "\":";
  };
  const auto textMitglied = [&](const char* name, const QString& t) {
    mitglied(name);
    text(t);
  };
  const auto zahlMitglied = [&](const char* name, std::int64_t n) {
    mitglied(name);
    zahl(n);
  };
  // The one-time keys as arrays sorted by key id, `rest` writing what follows the id; true once
  // the list's closing bracket is written.
  const auto einmal = [&](const auto& sortiert, const auto& rest) {
    for (; _naechster < sortiert.size(); ++_naechster) {
      // Checked before a key is begun, so no key is split between two parts. Returning here leaves
      // _naechster on the unwritten key, and the next call continues with its comma.
      if (out.size() >= bis) return false;
      if (_naechster > 0) out += ',';
      out += '[';
      zahl(sortiert[_naechster]->keyId);
      rest(*sortiert[_naechster]);
      out += ']';
    }
    out += ']';
    // Both lists share this index; without the reset the EC list would start at the Kyber count
    // and lose keys.
    _naechster = 0;
    return true;
  };

  // The second condition lets a finished writer enter the loop even when the last section filled
  // `out` past `bis`, so that call reports true at once. Later calls write nothing and return true
  // again.
  while (out.size() < bis || _stand == Stand::fertig) {
    switch (_stand) {
      case Stand::kopf:
        out += '{';
        // "device_id" sorts before "identity_key"; when it is absent, "identity_key" opens the
        // object and must go without a comma.
        if (_b.deviceId) {
          mitglied("device_id", true);
          zahl(*_b.deviceId);
          textMitglied("identity_key", _b.identityKey);
        } else {
          mitglied("identity_key", true);
          text(_b.identityKey);
        }
        textMitglied("kyber_prekey", _b.kyberPrekey);
        zahlMitglied("kyber_prekey_id", _b.kyberPrekeyId);
        textMitglied("kyber_prekey_sig", _b.kyberPrekeySig);
        // The Kyber list precedes the EC list because "one_time_kyber_prekeys" sorts before
        // "one_time_prekeys".
        mitglied("one_time_kyber_prekeys");
        out += '[';
        _stand = Stand::kyber;
        break;
      case Stand::kyber:
        if (einmal(_kyber, [&](const RelayKyberPreKey& k) {
              out += ',';
              text(k.publicKey);
              out += ',';
              text(k.signature);
            })) {
          _stand = Stand::zwischen;
        }
        break;
      case Stand::zwischen:
        mitglied("one_time_prekeys");
        out += '[';
        _stand = Stand::ec;
        break;
      case Stand::ec:
        if (einmal(_ec, [&](const RelayOneTimePreKey& k) {
              out += ',';
              text(k.publicKey);
            })) {
          _stand = Stand::ende;
        }
        break;
      case Stand::ende:
        // These names continue the sorted order. Moving or renaming one changes the hash in
        // registrationChallenge.
        zahlMitglied("registration_id", _b.registrationId);
        textMitglied("signed_prekey", _b.signedPrekey);
        zahlMitglied("signed_prekey_id", _b.signedPrekeyId);
        textMitglied("signed_prekey_sig", _b.signedPrekeySig);
        textMitglied("user_id", _b.userId);
        out += '}';
        _stand = Stand::fertig;
        break;
      case Stand::fertig:
        return true;
    }
  }
  return false;
}

QByteArray RelayPreKeyBundle::registrationChallenge(QByteArrayView nonce) const {
  // The result is 32 bytes longer than the nonce, however many keys the bundle holds.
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
  // The raw key goes out without its type byte, unlike the serialised keys below; fromRelay puts
  // the byte back.
  b.identityKey = codec::base64Encode(identity.rawPublicKey());
  b.registrationId = identity.registrationId();
  b.signedPrekeyId = signedPreKey.id();
  b.signedPrekey = codec::base64Encode(signedPreKey.publicKey().serialize());
  b.signedPrekeySig = codec::base64Encode(signedPreKey.signature());
  for (const signalproto::PreKeyRecord& k : oneTimePreKeys) {
    b.oneTimePrekeys.push_back({.keyId = k.id(), .publicKey = codec::base64Encode(k.publicKey().serialize())});
  }
  // The last-resort key fills the single Kyber members and stays apart from the one-time list.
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
  // The size is checked first because the address is derived from these bytes and the type byte is
  // later put before them.
  if (identitaet.size() != KeltoAddress::kKeyBytes) {
    throw FormatError(QStringLiteral("Identitaetsschluessel hat %1 statt 32 Bytes").arg(identitaet.size()));
  }
  // Ties the key to the claimed owner: the address computed from the key must equal the normalised
  // user id.
  if (KeltoAddress::encode(identitaet) != KeltoAddress::normalize(r.userId())) throw FremdeIdentitaet(r.userId());
  // Id, key and signature count only together; a bundle with one of them missing is refused like
  // one with none.
  if (!r.kyberPrekeyId() || !r.kyberPrekey() || !r.kyberPrekeySig()) {
    throw GegenstelleOhneKyberException(r.userId(), deviceId);
  }

  // A one-time key is optional; its id and key are either both set or both empty.
  std::optional<std::uint32_t> preKeyId;
  std::optional<signalproto::PublicKey> preKey;
  if (const std::optional<RelayOneTimePreKey>& einmal = r.oneTimePrekey()) {
    preKeyId = alsId(einmal->keyId, "one_time_prekey");
    preKey = signalproto::PublicKey::deserialize(codec::base64Decode(einmal->publicKey));
  }
  // The device id is the parameter, not r.deviceId(), so the caller has to pass the one that
  // belongs to `r`. The type byte before the 32 raw bytes gives the 33-byte serialised identity
  // key.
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
