#pragma once

#include "signal/stores.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

// Simple in-memory implementations of the five stores, for tests and benchmarks. Pre-key
// records are kept serialised, so every load goes through deserialize as with a real store.
namespace kelto::signalproto {

class InMemoryIdentityKeyStore : public IdentityKeyStore {
 public:
  InMemoryIdentityKeyStore(IdentityKeyPair identity, std::uint32_t registrationId)
      : _identity(std::move(identity)), _registrationId(registrationId) {}

  IdentityKeyPair getIdentityKeyPair() override { return _identity.clone(); }
  std::uint32_t getLocalRegistrationId() override { return _registrationId; }
  bool saveIdentity(const ProtocolAddress& address, const PublicKey& identityKey) override;
  std::optional<PublicKey> getIdentity(const ProtocolAddress& address) override;

 private:
  IdentityKeyPair _identity;
  std::uint32_t _registrationId;
  std::map<ProtocolAddress, PublicKey> _known;
};

class InMemoryPreKeyStore : public PreKeyStore {
 public:
  void storePreKey(const PreKeyRecord& record) { _records.insert_or_assign(record.id(), record.serialize()); }
  std::optional<PreKeyRecord> loadPreKey(std::uint32_t preKeyId) override;
  void removePreKey(std::uint32_t preKeyId) override { _records.erase(preKeyId); }
  bool contains(std::uint32_t preKeyId) const { return _records.contains(preKeyId); }

 private:
  std::map<std::uint32_t, SecretBytes> _records;
};

class InMemorySignedPreKeyStore : public SignedPreKeyStore {
 public:
  void storeSignedPreKey(const SignedPreKeyRecord& record) {
    _records.insert_or_assign(record.id(), record.serialize());
  }
  std::optional<SignedPreKeyRecord> loadSignedPreKey(std::uint32_t signedPreKeyId) override;
  void removeSignedPreKey(std::uint32_t signedPreKeyId) { _records.erase(signedPreKeyId); }

 private:
  std::map<std::uint32_t, SecretBytes> _records;
};

// One-time Kyber keys are deleted on use; for last-resort keys the store remembers each
// (Kyber id, signed pre-key id, base key) combination and treats a repeat as a replay: it
// throws SignalError(reusedBaseKey), or, with ReplayPolicy::count, only counts it.
class InMemoryKyberPreKeyStore : public KyberPreKeyStore {
 public:
  enum class ReplayPolicy { refuse, count };
  explicit InMemoryKyberPreKeyStore(ReplayPolicy policy = ReplayPolicy::refuse) : _policy(policy) {}

  void storeKyberPreKey(const KyberPreKeyRecord& record, bool lastResort);
  std::optional<KyberPreKeyRecord> loadKyberPreKey(std::uint32_t kyberPreKeyId) override;
  void markKyberPreKeyUsed(std::uint32_t kyberPreKeyId, std::uint32_t signedPreKeyId,
                           const PublicKey& baseKey) override;

  bool contains(std::uint32_t kyberPreKeyId) const { return _records.contains(kyberPreKeyId); }
  // Every markKyberPreKeyUsed call, in order.
  struct Mark {
    std::uint32_t kyberPreKeyId;
    std::uint32_t signedPreKeyId;
    QByteArray baseKey;
    friend bool operator==(const Mark&, const Mark&) = default;
  };
  const std::vector<Mark>& marks() const noexcept { return _marks; }
  std::size_t replayCount() const noexcept { return _replayCount; }

 private:
  struct Entry {
    SecretBytes record;
    bool lastResort = false;
  };
  ReplayPolicy _policy;
  std::map<std::uint32_t, Entry> _records;
  std::set<std::tuple<std::uint32_t, std::uint32_t, QByteArray>> _seen;
  std::vector<Mark> _marks;
  std::size_t _replayCount = 0;
};

// Keeps each record parsed, as a store with an in-memory cache would: a load is a copy, not a
// parse. The serialised form is made when a test asks for it.
class InMemorySessionStore : public SessionStore {
 public:
  std::optional<SessionRecord> loadSession(const ProtocolAddress& address) override;
  void storeSession(const ProtocolAddress& address, const SessionRecord& record) override {
    _records.insert_or_assign(address, Entry{record.clone(), std::nullopt});
  }
  void deleteSession(const ProtocolAddress& address) { _records.erase(address); }
  // The stored record serialised (for tests that compare records byte for byte).
  const SecretBytes* serialized(const ProtocolAddress& address) const;

 private:
  struct Entry {
    SessionRecord record;
    mutable std::optional<SecretBytes> serialized;
  };
  std::map<ProtocolAddress, Entry> _records;
};

// The five stores of one party, with the Stores view the layer takes.
struct InMemorySignalStore {
  InMemorySignalStore(IdentityKeyPair identityKeyPair, std::uint32_t registrationId,
                      InMemoryKyberPreKeyStore::ReplayPolicy policy = InMemoryKyberPreKeyStore::ReplayPolicy::refuse)
      : identity(std::move(identityKeyPair), registrationId), kyberPreKeys(policy) {}
  InMemorySignalStore(const InMemorySignalStore&) = delete;
  InMemorySignalStore& operator=(const InMemorySignalStore&) = delete;

  InMemoryIdentityKeyStore identity;
  InMemoryPreKeyStore preKeys;
  InMemorySignedPreKeyStore signedPreKeys;
  InMemoryKyberPreKeyStore kyberPreKeys;
  InMemorySessionStore sessions;

  Stores stores() { return Stores{identity, preKeys, signedPreKeys, kyberPreKeys, sessions}; }
};

}  // namespace kelto::signalproto
