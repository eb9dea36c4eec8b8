/*
 * Keeps identities, pre-keys and sessions in maps, where a failed lookup gives nullopt or a null
 * pointer instead of an exception. Pre-keys are parsed again on load, while sessions are cloned.
 * Marking a Kyber pre-key as used either deletes it or checks it against the combinations seen so
 * far.
 */
#include "signal/in_memory_stores.h"

#include "signal/errors.h"

namespace kelto::signalproto {

// Returns true for a new or changed key and false when the same key is already stored.
bool InMemoryIdentityKeyStore::saveIdentity(const ProtocolAddress& address, const PublicKey& identityKey) {
  const auto it = _known.find(address);
  if (it != _known.end() && it->second == identityKey) return false;
  _known.insert_or_assign(address, identityKey);
  return true;
}

std::optional<PublicKey> InMemoryIdentityKeyStore::getIdentity(const ProtocolAddress& address) {
  const auto it = _known.find(address);
  if (it == _known.end()) return std::nullopt;
  return it->second;
}

std::optional<PreKeyRecord> InMemoryPreKeyStore::loadPreKey(std::uint32_t preKeyId) {
  const auto it = _records.find(preKeyId);
  if (it == _records.end()) return std::nullopt;
  return PreKeyRecord::deserialize(it->second.view());
}

std::optional<SignedPreKeyRecord> InMemorySignedPreKeyStore::loadSignedPreKey(std::uint32_t signedPreKeyId) {
  const auto it = _records.find(signedPreKeyId);
  if (it == _records.end()) return std::nullopt;
  return SignedPreKeyRecord::deserialize(it->second.view());
}

void InMemoryKyberPreKeyStore::storeKyberPreKey(const KyberPreKeyRecord& record, bool lastResort) {
  _records.insert_or_assign(record.id(), Entry{record.serialize(), lastResort});
}

std::optional<KyberPreKeyRecord> InMemoryKyberPreKeyStore::loadKyberPreKey(std::uint32_t kyberPreKeyId) {
  const auto it = _records.find(kyberPreKeyId);
  if (it == _records.end()) return std::nullopt;
  return KyberPreKeyRecord::deserialize(it->second.record.view());
}

void InMemoryKyberPreKeyStore::markKyberPreKeyUsed(std::uint32_t kyberPreKeyId, std::uint32_t signedPreKeyId,
                                                   const PublicKey& baseKey) {
  // Recorded before the lookup, so marks() also lists unknown ids and refused replays.
  _marks.push_back(Mark{kyberPreKeyId, signedPreKeyId, baseKey.serialize()});
  const auto it = _records.find(kyberPreKeyId);
  if (it == _records.end()) return;
  if (!it->second.lastResort) {
    _records.erase(it);
    return;
  }
  // emplace reports whether the combination was new: (7, 1, K) passes once and its repeat raises
  // the count to 1, while (7, 2, K) passes again.
  if (_seen.emplace(kyberPreKeyId, signedPreKeyId, baseKey.serialize()).second) return;
  ++_replayCount;
  if (_policy == ReplayPolicy::refuse) {
    throw SignalError(ErrorDetail::reusedBaseKey, QStringLiteral("last-resort pre-key combination seen before"));
  }
}

std::optional<SessionRecord> InMemorySessionStore::loadSession(const ProtocolAddress& address) {
  const auto it = _records.find(address);
  if (it == _records.end()) return std::nullopt;
  return it->second.record.clone();
}

// The bytes are made on first request and cached in the entry. The pointer lasts until the address
// is stored again or deleted.
const SecretBytes* InMemorySessionStore::serialized(const ProtocolAddress& address) const {
  const auto it = _records.find(address);
  if (it == _records.end()) return nullptr;
  if (!it->second.serialized) it->second.serialized = it->second.record.serialize();
  return &*it->second.serialized;
}

}  // namespace kelto::signalproto
