/*
 * Holds the Signal protocol state in memory: identity keys, pre-keys, sessions and the record of
 * used last-resort Kyber keys. Loads parse the serialized bytes in `_state`, with a cache of
 * parsed records for sessions. Stores and removals follow one pattern: a `_merke…` call saves the
 * former value while a recording runs, then `_state` changes, and the touched key goes into
 * `_delta`. `zeichneAuf`, `aufzeichnungEnde` and `nimmZurueck` use those saved values to undo only
 * what changed, while `schnappschuss` and `stelleWiederHer` work on a full copy.
 */
#include "core/store/signal_store.h"

#include "core/crypto/kelto_address.h"

#include <algorithm>

namespace kelto {

using signalproto::ProtocolAddress;
using signalproto::PublicKey;

namespace {

// The bytes are shared and const, so the state, the session cache and a recording can hold the
// same buffer without copying the secret. A change puts a new buffer in place and never alters the
// old one.
GespeicherteBytes gespeichert(SecretBytes bytes) { return std::make_shared<const SecretBytes>(std::move(bytes)); }

// Decimal digits only, within the range of a device id.
std::optional<std::uint32_t> dezimal(QStringView text) {
  if (text.isEmpty()) return std::nullopt;
  // `toUInt` alone would also take a leading plus sign or white space, so "+5" has to be refused
  // here.
  for (const QChar c : text) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
  }
  bool ok = false;
  const uint wert = text.toUInt(&ok);
  // Digits can still overflow: 4294967295 is accepted, 4294967296 gives nullopt.
  if (!ok) return std::nullopt;
  return static_cast<std::uint32_t>(wert);
}

// The key an address encodes is the only key it may have; any failure counts as a mismatch.
bool passtZurAdresse(const QString& name, const PublicKey& key) {
  try {
    // The key is encoded and compared as an address, with the name normalized first, so two
    // spellings that normalize alike match the same key.
    return KeltoAddress::encode(key.raw()) == KeltoAddress::normalize(name);
  } catch (const KeltoException&) {
    return false;
  }
}

}  // namespace

KeltoSignalStore::KeltoSignalStore(SignalIdentity identity, SignalStoreState state)
    : _identity(std::move(identity)), _state(std::move(state)) {}

// The caller gets a clone, and the store keeps its own pair for later calls.
signalproto::IdentityKeyPair KeltoSignalStore::getIdentityKeyPair() { return _identity.keyPair().clone(); }

std::uint32_t KeltoSignalStore::getLocalRegistrationId() { return _identity.registrationId(); }

// True only when an entry was added or replaced. False covers two cases, an unchanged key and a
// key that does not fit the address; neither touches the state, the recording or the delta.
bool KeltoSignalStore::saveIdentity(const ProtocolAddress& address, const PublicKey& identityKey) {
  // The same key as the stored one changes nothing, whether or not it fits the address.
  QByteArray bytes = identityKey.serialize();
  const auto it = _state.identities.find(address.name);
  if (it != _state.identities.end() && it->second == bytes) return false;
  if (!passtZurAdresse(address.name, identityKey)) return false;
  _merkeIdentitaet(address.name);
  _state.identities.insert_or_assign(address.name, std::move(bytes));
  _delta.identities.fuegeHinzu(address.name);
  return true;
}

// The stored key comes first. If there is none, or its bytes do not parse, the key is derived from
// the address itself, so a valid address yields a key even before `saveIdentity` has run. Nullopt
// remains for a name from which no key can be derived.
std::optional<PublicKey> KeltoSignalStore::getIdentity(const ProtocolAddress& address) {
  if (const auto it = _state.identities.find(address.name); it != _state.identities.end()) {
    try {
      return PublicKey::deserialize(it->second);
    } catch (const KeltoException&) {
      // Stored keys always equal the key of the address, so that key serves as well.
    }
  }
  try {
    return SignalIdentityBridge::publicKeyOfAddress(address.name);
  } catch (const KeltoException&) {
    return std::nullopt;
  }
}

// The direction is ignored and the stored identities are not consulted: the address alone decides.
bool KeltoSignalStore::isTrustedIdentity(const ProtocolAddress& address, const PublicKey& identityKey,
                                         signalproto::Direction) {
  // Not the default rule, which trusts any key for a name it knows nothing about: a name that
  // is no address has no trusted key at all.
  return passtZurAdresse(address.name, identityKey);
}

std::optional<signalproto::SessionRecord> KeltoSignalStore::loadSession(const ProtocolAddress& address) {
  const QString key = sitzungsSchluessel(address);
  const auto it = _state.sessions.find(key);
  if (it == _state.sessions.end()) return std::nullopt;
  const auto geparst = _geparst.find(key);
  // This compares the pointers, not the contents: a cached record counts only while the state
  // holds the very buffer it was parsed from. After an undo the older buffer is back, the pointers
  // differ and the record is parsed again. The cache entry also keeps its buffer alive, so a new
  // buffer cannot turn up at the same address. The clone keeps the caller's changes out of the
  // cache.
  if (geparst != _geparst.end() && geparst->second.quelle == it->second) return geparst->second.record.clone();
  signalproto::SessionRecord record = signalproto::SessionRecord::deserialize(it->second->view());
  _geparst.insert_or_assign(key, GeparsteSitzung{it->second, record.clone()});
  return record;
}

void KeltoSignalStore::storeSession(const ProtocolAddress& address, const signalproto::SessionRecord& record) {
  QString key = sitzungsSchluessel(address);
  GespeicherteBytes bytes = gespeichert(record.serialize());
  // Cache and state must share this one buffer, or the next `loadSession` would miss the cache.
  // The pointer is therefore copied here and moved only into the state below.
  _geparst.insert_or_assign(key, GeparsteSitzung{bytes, record.clone()});
  // Has to run before the assignment below, as it reads the former value from `_state`.
  _merkeSitzung(key);
  _state.sessions.insert_or_assign(key, std::move(bytes));
  _delta.sessions.fuegeHinzu(key);
}

bool KeltoSignalStore::containsSession(const ProtocolAddress& address) const {
  return _state.sessions.contains(sitzungsSchluessel(address));
}

void KeltoSignalStore::deleteSession(const ProtocolAddress& address) {
  const QString key = sitzungsSchluessel(address);
  // The cache entry goes even if the state has no such session; the return below then leaves
  // recording and delta alone.
  _geparst.erase(key);
  if (!_state.sessions.contains(key)) return;
  _merkeSitzung(key);
  _state.sessions.erase(key);
  _delta.sessions.fuegeHinzu(key);
}

void KeltoSignalStore::deleteAllSessions(const QString& name) {
  for (auto it = _state.sessions.begin(); it != _state.sessions.end();) {
    if (teileSitzungsSchluessel(it->first).name == name) {
      // Delta, cache and recording take the key by reference from the map node, so they come
      // before the erase that destroys it.
      _delta.sessions.fuegeHinzu(it->first);
      _geparst.erase(it->first);
      _merkeSitzung(it->first);
      it = _state.sessions.erase(it);
    } else {
      ++it;
    }
  }
}

// Device ids with a session under exactly this name, ascending. Keys whose last part is not a
// valid number are passed over.
std::vector<std::uint32_t> KeltoSignalStore::geraeteVon(const QString& name) const {
  std::vector<std::uint32_t> ids;
  for (const auto& [key, record] : _state.sessions) {
    const SitzungsTeile teile = teileSitzungsSchluessel(key);
    if (teile.name == name && teile.deviceId) ids.push_back(*teile.deviceId);
  }
  // The map orders its keys as text, where "x:10" precedes "x:2"; sorting gives 2, 10.
  std::sort(ids.begin(), ids.end());
  return ids;
}

QString KeltoSignalStore::sitzungsSchluessel(const ProtocolAddress& address) {
  return address.name + QLatin1Char(':') + QString::number(address.deviceId);
}

// Reverses `sitzungsSchluessel`. The split is at the last colon, so a name may contain colons
// itself: "a:b:3" gives the name "a:b" and device 3. Without a colon both parts stay unset, with
// "a:" only the device id does.
KeltoSignalStore::SitzungsTeile KeltoSignalStore::teileSitzungsSchluessel(const QString& key) {
  const qsizetype doppelpunkt = key.lastIndexOf(QLatin1Char(':'));
  if (doppelpunkt < 0) return {};
  SitzungsTeile teile;
  if (doppelpunkt > 0) teile.name = key.left(doppelpunkt);
  teile.deviceId = dezimal(QStringView(key).mid(doppelpunkt + 1));
  return teile;
}

std::optional<signalproto::PreKeyRecord> KeltoSignalStore::loadPreKey(std::uint32_t preKeyId) {
  const auto it = _state.preKeys.find(preKeyId);
  if (it == _state.preKeys.end()) return std::nullopt;
  // Parsed anew on each call; only sessions have a cache. What `deserialize` throws reaches the
  // caller.
  return signalproto::PreKeyRecord::deserialize(it->second->view());
}

void KeltoSignalStore::removePreKey(std::uint32_t preKeyId) {
  // An unknown id returns early, so that the delta names no key that did not change.
  if (!_state.preKeys.contains(preKeyId)) return;
  _merkePreKey(preKeyId);
  _state.preKeys.erase(preKeyId);
  _delta.preKeys.fuegeHinzu(preKeyId);
}

// An existing record under the same id is replaced; its former value survives only in a running
// recording.
void KeltoSignalStore::storePreKey(std::uint32_t id, const signalproto::PreKeyRecord& record) {
  _merkePreKey(id);
  _state.preKeys.insert_or_assign(id, gespeichert(record.serialize()));
  _delta.preKeys.fuegeHinzu(id);
}

std::optional<signalproto::SignedPreKeyRecord> KeltoSignalStore::loadSignedPreKey(std::uint32_t signedPreKeyId) {
  const auto it = _state.signedPreKeys.find(signedPreKeyId);
  if (it == _state.signedPreKeys.end()) return std::nullopt;
  return signalproto::SignedPreKeyRecord::deserialize(it->second->view());
}

void KeltoSignalStore::storeSignedPreKey(std::uint32_t id, const signalproto::SignedPreKeyRecord& record) {
  _merkeSignedPreKey(id);
  _state.signedPreKeys.insert_or_assign(id, gespeichert(record.serialize()));
  _delta.signedPreKeys.fuegeHinzu(id);
}

void KeltoSignalStore::removeSignedPreKey(std::uint32_t id) {
  if (!_state.signedPreKeys.contains(id)) return;
  _merkeSignedPreKey(id);
  _state.signedPreKeys.erase(id);
  _delta.signedPreKeys.fuegeHinzu(id);
}

std::optional<signalproto::KyberPreKeyRecord> KeltoSignalStore::loadKyberPreKey(std::uint32_t kyberPreKeyId) {
  const auto it = _state.kyberPreKeys.find(kyberPreKeyId);
  if (it == _state.kyberPreKeys.end()) return std::nullopt;
  return signalproto::KyberPreKeyRecord::deserialize(it->second.record->view());
}

// A one-time key is erased on first use. A last-resort key stays, so its use is remembered as a
// triple of both key ids and the base key. An unknown id changes nothing.
void KeltoSignalStore::markKyberPreKeyUsed(std::uint32_t kyberPreKeyId, std::uint32_t signedPreKeyId,
                                           const PublicKey& baseKey) {
  const auto it = _state.kyberPreKeys.find(kyberPreKeyId);
  if (it == _state.kyberPreKeys.end()) return;
  if (!it->second.letzteRettung) {
    _merkeKyber(kyberPreKeyId);
    _state.kyberPreKeys.erase(it);
    _delta.kyberPreKeys.fuegeHinzu(kyberPreKeyId);
    return;
  }
  QString t = tripel(kyberPreKeyId, signedPreKeyId, baseKey);
  // A triple already present is not a change, so it enters neither the recording nor the delta.
  if (!_state.kyberBenutzt.contains(t)) _merkeKyberBenutzt(t);
  if (_state.kyberBenutzt.insert(t).second) {
    _delta.kyberBenutzt.fuegeHinzu(t);
  } else {
    // The same triple again: the repeat is only counted here, not refused.
    ++_replayCount;
  }
}

void KeltoSignalStore::storeKyberPreKey(std::uint32_t id, const signalproto::KyberPreKeyRecord& record) {
  _speichereKyber(id, record, false);
}

void KeltoSignalStore::storeLastResortKyberPreKey(std::uint32_t id, const signalproto::KyberPreKeyRecord& record) {
  _speichereKyber(id, record, true);
}

// The flag is stored with the record, so storing an id again can turn a one-time key into a
// last-resort key or back.
void KeltoSignalStore::_speichereKyber(std::uint32_t id, const signalproto::KyberPreKeyRecord& record,
                                       bool letzteRettung) {
  _merkeKyber(id);
  _state.kyberPreKeys.insert_or_assign(id, KyberEintrag{gespeichert(record.serialize()), letzteRettung});
  _delta.kyberPreKeys.fuegeHinzu(id);
}

void KeltoSignalStore::removeKyberPreKey(std::uint32_t id) {
  if (_state.kyberPreKeys.contains(id)) {
    _merkeKyber(id);
    _state.kyberPreKeys.erase(id);
    _delta.kyberPreKeys.fuegeHinzu(id);
  }
  // The id followed by its colon, so that removing 7 keeps the triples of 17 and 70.
  const QString vorsilbe = QString::number(id) + QLatin1Char(':');
  // Runs even when the key itself is already gone, so no triple of this id is left to count
  // against a later key with the same id.
  for (auto it = _state.kyberBenutzt.begin(); it != _state.kyberBenutzt.end();) {
    if (it->startsWith(vorsilbe)) {
      _delta.kyberBenutzt.fuegeHinzu(*it);
      _merkeKyberBenutzt(*it);
      it = _state.kyberBenutzt.erase(it);
    } else {
      ++it;
    }
  }
}

// The Kyber id must stay in front, as `removeKyberPreKey` finds triples by that prefix. Ids 7 and
// 3 give "7:3:" followed by the base key in hex.
QString KeltoSignalStore::tripel(std::uint32_t kyberPreKeyId, std::uint32_t signedPreKeyId, const PublicKey& baseKey) {
  return QString::number(kyberPreKeyId) + QLatin1Char(':') + QString::number(signedPreKeyId) + QLatin1Char(':') +
         QString::fromLatin1(baseKey.serialize().toHex());
}

std::size_t KeltoSignalStore::kyberEinmalCount() const noexcept {
  return static_cast<std::size_t>(std::count_if(_state.kyberPreKeys.begin(), _state.kyberPreKeys.end(),
                                                [](const auto& eintrag) { return !eintrag.second.letzteRettung; }));
}

std::optional<std::uint32_t> KeltoSignalStore::letzteRettungId() const noexcept {
  std::optional<std::uint32_t> hoechste;
  for (const auto& [id, eintrag] : _state.kyberPreKeys) {
    if (eintrag.letzteRettung) hoechste = id;  // the map is ascending
  }
  return hoechste;
}

namespace {

// Saves the value a key had when the recording began. Only the first change counts: if an entry
// goes from A to B to C, the second call returns at once and A stays saved. A key that did not
// exist is listed in `geaendert` but has no entry in `vorher`, which `setzeZurueck` reads as
// "erase".
template <typename K, typename V>
void merke(const std::map<K, V>& jetzt, std::map<K, V>& vorher, EinfuegeMenge<K>& geaendert, const K& k) {
  if (!geaendert.fuegeHinzu(k)) return;
  if (const auto it = jetzt.find(k); it != jetzt.end()) vorher.insert_or_assign(k, it->second);
}

}  // namespace

void KeltoSignalStore::_merkeIdentitaet(const QString& k) {
  if (_aufzeichnung)
    merke(_state.identities, _aufzeichnung->vorher.state.identities, _aufzeichnung->geaendert.identities, k);
}

void KeltoSignalStore::_merkePreKey(std::uint32_t k) {
  if (_aufzeichnung) merke(_state.preKeys, _aufzeichnung->vorher.state.preKeys, _aufzeichnung->geaendert.preKeys, k);
}

void KeltoSignalStore::_merkeSignedPreKey(std::uint32_t k) {
  if (_aufzeichnung) {
    merke(_state.signedPreKeys, _aufzeichnung->vorher.state.signedPreKeys, _aufzeichnung->geaendert.signedPreKeys, k);
  }
}

void KeltoSignalStore::_merkeKyber(std::uint32_t k) {
  if (_aufzeichnung) {
    merke(_state.kyberPreKeys, _aufzeichnung->vorher.state.kyberPreKeys, _aufzeichnung->geaendert.kyberPreKeys, k);
  }
}

// The same rule for a set: there is no value to save, only whether the triple was present.
void KeltoSignalStore::_merkeKyberBenutzt(const QString& k) {
  if (!_aufzeichnung || !_aufzeichnung->geaendert.kyberBenutzt.fuegeHinzu(k)) return;
  if (_state.kyberBenutzt.contains(k)) _aufzeichnung->vorher.state.kyberBenutzt.insert(k);
}

void KeltoSignalStore::_merkeSitzung(const QString& k) {
  if (_aufzeichnung) merke(_state.sessions, _aufzeichnung->vorher.state.sessions, _aufzeichnung->geaendert.sessions, k);
}

// Starts a recording and drops one still running. Only the delta is copied now; former state
// values are added as keys change, so the cost follows the number of changes, not the size of the
// store.
void KeltoSignalStore::zeichneAuf() {
  _aufzeichnung.emplace();
  _aufzeichnung->vorher.delta = _delta;
}

KeltoSignalStore::Aufzeichnung KeltoSignalStore::aufzeichnungEnde() {
  if (!_aufzeichnung) throw StateError(QStringLiteral("keine Aufzeichnung des Signal-Speichers"));
  Aufzeichnung ergebnis = std::move(*_aufzeichnung);
  // Moving from an optional's content leaves it engaged, so without the reset the `_merke…`
  // methods would go on recording.
  _aufzeichnung.reset();
  return ergebnis;
}

void KeltoSignalStore::nimmZurueck(const Aufzeichnung& aufzeichnung) {
  stelleWiederHer(aufzeichnung.vorher, aufzeichnung.geaendert);
  // Must come second: `stelleWiederHer` has just added the restored keys to `_delta`, and this
  // returns it to what it was at `zeichneAuf`.
  _delta = aufzeichnung.vorher.delta;
}

SignalStoreSchnappschuss KeltoSignalStore::schnappschuss() const { return {_state.copy(), _delta}; }

// Replaces the whole state and the delta. `_geparst` may keep records from before, but
// `loadSession` rejects them by their buffer.
void KeltoSignalStore::stelleWiederHer(const SignalStoreSchnappschuss& snapshot) {
  _state.identities = snapshot.state.identities;
  _state.preKeys = snapshot.state.preKeys;
  _state.signedPreKeys = snapshot.state.signedPreKeys;
  _state.kyberPreKeys = snapshot.state.kyberPreKeys;
  _state.sessions = snapshot.state.sessions;
  _state.kyberBenutzt = snapshot.state.kyberBenutzt;
  _delta = snapshot.delta;
}

namespace {

// Resets only the listed keys; the others keep their present values. A reset is itself a change,
// so each of these keys goes into the delta.
template <typename K, typename V>
void setzeZurueck(std::map<K, V>& jetzt, const std::map<K, V>& vorher, const EinfuegeMenge<K>& schluessel,
                  EinfuegeMenge<K>& delta) {
  for (const K& k : schluessel) {
    const auto alt = vorher.find(k);
    if (alt == vorher.end()) {
      jetzt.erase(k);
    } else {
      jetzt.insert_or_assign(k, alt->second);
    }
    delta.fuegeHinzu(k);
  }
}

}  // namespace

// Partial restore that extends the present delta instead of replacing it. The snapshot may be
// sparse, but it must hold the former value of each key in `seither` that had one, since a missing
// entry means erasure.
void KeltoSignalStore::stelleWiederHer(const SignalStoreSchnappschuss& snapshot, const StoreDelta& seither) {
  setzeZurueck(_state.identities, snapshot.state.identities, seither.identities, _delta.identities);
  setzeZurueck(_state.preKeys, snapshot.state.preKeys, seither.preKeys, _delta.preKeys);
  setzeZurueck(_state.signedPreKeys, snapshot.state.signedPreKeys, seither.signedPreKeys, _delta.signedPreKeys);
  setzeZurueck(_state.kyberPreKeys, snapshot.state.kyberPreKeys, seither.kyberPreKeys, _delta.kyberPreKeys);
  setzeZurueck(_state.sessions, snapshot.state.sessions, seither.sessions, _delta.sessions);
  for (const QString& k : seither.kyberBenutzt) {
    if (snapshot.state.kyberBenutzt.contains(k)) {
      _state.kyberBenutzt.insert(k);
    } else {
      _state.kyberBenutzt.erase(k);
    }
    _delta.kyberBenutzt.fuegeHinzu(k);
  }
}

}  // namespace kelto
