#pragma once

#include "base/secret.h"
#include "core/crypto/signal_identity_bridge.h"
#include "signal/stores.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace kelto {

// A stored byte value that holds private keys. Values are only ever replaced, never changed in
// place, so a snapshot and the live state may share them.
using GespeicherteBytes = std::shared_ptr<const SecretBytes>;

struct KyberEintrag {
  GespeicherteBytes record;    // serialised Kyber pre-key record
  bool letzteRettung = false;  // last-resort key (kept after use) or one-time key
};

// A set that remembers the order in which its keys were first added.
template <typename K>
class EinfuegeMenge {
 public:
  // False when the key was there already; its place stays where it was first added.
  bool fuegeHinzu(const K& key) {
    if (!_menge.insert(key).second) return false;
    _folge.push_back(key);
    return true;
  }
  bool enthaelt(const K& key) const { return _menge.contains(key); }
  bool empty() const noexcept { return _folge.empty(); }
  std::size_t size() const noexcept { return _folge.size(); }
  void clear() noexcept {
    _folge.clear();
    _menge.clear();
  }
  auto begin() const noexcept { return _folge.begin(); }
  auto end() const noexcept { return _folge.end(); }
  const std::vector<K>& folge() const noexcept { return _folge; }

  friend bool operator==(const EinfuegeMenge& a, const EinfuegeMenge& b) { return a._folge == b._folge; }

 private:
  std::vector<K> _folge;
  std::set<K> _menge;
};

// The whole Signal protocol state of this device, as five maps and one set.
struct SignalStoreState {
  std::map<QString, QByteArray> identities;  // peer name -> serialised identity public key
  std::map<std::uint32_t, GespeicherteBytes> preKeys;
  std::map<std::uint32_t, GespeicherteBytes> signedPreKeys;
  std::map<std::uint32_t, KyberEintrag> kyberPreKeys;
  std::set<QString> kyberBenutzt;                 // used last-resort triples
  std::map<QString, GespeicherteBytes> sessions;  // session key -> serialised session record

  // New collections with the same entries; the byte values are shared.
  SignalStoreState copy() const { return *this; }
};

// The keys changed since the last write, per collection. A key here means: make its row equal
// to the state, written when the key is present, deleted when it is absent.
struct StoreDelta {
  EinfuegeMenge<QString> identities;
  EinfuegeMenge<std::uint32_t> preKeys;
  EinfuegeMenge<std::uint32_t> signedPreKeys;
  EinfuegeMenge<std::uint32_t> kyberPreKeys;
  EinfuegeMenge<QString> kyberBenutzt;
  EinfuegeMenge<QString> sessions;

  bool empty() const noexcept {
    return identities.empty() && preKeys.empty() && signedPreKeys.empty() && kyberPreKeys.empty() &&
           kyberBenutzt.empty() && sessions.empty();
  }
  void clear() noexcept {
    identities.clear();
    preKeys.clear();
    signedPreKeys.clear();
    kyberPreKeys.clear();
    kyberBenutzt.clear();
    sessions.clear();
  }
};

struct SignalStoreSchnappschuss {
  SignalStoreState state;
  StoreDelta delta;
};

// The in-memory store the protocol layer calls back. It never touches the database: every
// change lands in the state at once and leaves its key in the delta, which the repository
// writes and clears after its transaction committed. Used by one operation at a time.
class KeltoSignalStore final : public signalproto::IdentityKeyStore,
                               public signalproto::PreKeyStore,
                               public signalproto::SignedPreKeyStore,
                               public signalproto::KyberPreKeyStore,
                               public signalproto::SessionStore {
 public:
  KeltoSignalStore(SignalIdentity identity, SignalStoreState state);
  KeltoSignalStore(const KeltoSignalStore&) = delete;
  KeltoSignalStore& operator=(const KeltoSignalStore&) = delete;

  // The view the protocol layer takes; it refers to this store.
  signalproto::Stores stores() { return signalproto::Stores{*this, *this, *this, *this, *this}; }

  const SignalIdentity& identity() const noexcept { return _identity; }
  const SignalStoreState& state() const noexcept { return _state; }
  const StoreDelta& delta() const noexcept { return _delta; }

  // Identity store.
  signalproto::IdentityKeyPair getIdentityKeyPair() override;
  std::uint32_t getLocalRegistrationId() override;
  bool saveIdentity(const signalproto::ProtocolAddress& address, const signalproto::PublicKey& identityKey) override;
  std::optional<signalproto::PublicKey> getIdentity(const signalproto::ProtocolAddress& address) override;
  // A peer's key is trusted exactly when it is the key its address encodes.
  bool isTrustedIdentity(const signalproto::ProtocolAddress& address, const signalproto::PublicKey& identityKey,
                         signalproto::Direction direction) override;

  // Session store.
  std::optional<signalproto::SessionRecord> loadSession(const signalproto::ProtocolAddress& address) override;
  void storeSession(const signalproto::ProtocolAddress& address, const signalproto::SessionRecord& record) override;
  bool containsSession(const signalproto::ProtocolAddress& address) const;
  void deleteSession(const signalproto::ProtocolAddress& address);
  void deleteAllSessions(const QString& name);
  // Device ids of the name's sessions, ascending.
  std::vector<std::uint32_t> geraeteVon(const QString& name) const;
  static QString sitzungsSchluessel(const signalproto::ProtocolAddress& address);

  // One-time pre-keys.
  std::optional<signalproto::PreKeyRecord> loadPreKey(std::uint32_t preKeyId) override;
  void removePreKey(std::uint32_t preKeyId) override;
  void storePreKey(std::uint32_t id, const signalproto::PreKeyRecord& record);

  // Signed pre-keys.
  std::optional<signalproto::SignedPreKeyRecord> loadSignedPreKey(std::uint32_t signedPreKeyId) override;
  void storeSignedPreKey(std::uint32_t id, const signalproto::SignedPreKeyRecord& record);
  void removeSignedPreKey(std::uint32_t id);

  // Kyber pre-keys.
  std::optional<signalproto::KyberPreKeyRecord> loadKyberPreKey(std::uint32_t kyberPreKeyId) override;
  // Deletes a one-time key; for a last-resort key records the triple, and counts a triple
  // seen before in replayCount instead of throwing, so that the caller can undo the decryption.
  void markKyberPreKeyUsed(std::uint32_t kyberPreKeyId, std::uint32_t signedPreKeyId,
                           const signalproto::PublicKey& baseKey) override;
  void storeKyberPreKey(std::uint32_t id, const signalproto::KyberPreKeyRecord& record);
  void storeLastResortKyberPreKey(std::uint32_t id, const signalproto::KyberPreKeyRecord& record);
  void removeKyberPreKey(std::uint32_t id);

  std::size_t preKeyCount() const noexcept { return _state.preKeys.size(); }
  std::size_t kyberEinmalCount() const noexcept;
  std::optional<std::uint32_t> letzteRettungId() const noexcept;
  std::uint64_t replayCount() const noexcept { return _replayCount; }

  bool isDirty() const noexcept { return !_delta.empty(); }
  // Only after the delta was committed.
  void markClean() noexcept { _delta.clear(); }

  // What one operation changed: `vorher` holds, for each key it changed, the value the key had
  // before (a key that did not exist is absent), and the delta at its start; `geaendert` names
  // the keys.
  struct Aufzeichnung {
    SignalStoreSchnappschuss vorher;
    StoreDelta geaendert;
  };
  // From here until `aufzeichnungEnde`, the value each key had before its first change is kept:
  // undoing one operation (a decryption) needs only what it changed, not a copy of the store.
  void zeichneAuf();
  Aufzeichnung aufzeichnungEnde();
  // State and delta as they were when the record began.
  void nimmZurueck(const Aufzeichnung& aufzeichnung);

  SignalStoreSchnappschuss schnappschuss() const;
  // State and delta become the snapshot's again; the replay counter is left alone.
  void stelleWiederHer(const SignalStoreSchnappschuss& snapshot);
  // Undoes one operation without touching what others changed since: every key in `seither`
  // (the delta the operation left) takes its value in `snapshot` again and stays in the
  // delta, so that the next write also replaces a newer row already on disk.
  void stelleWiederHer(const SignalStoreSchnappschuss& snapshot, const StoreDelta& seither);

  // The parts of a session key: the name before the last ":" and the device id after it.
  struct SitzungsTeile {
    std::optional<QString> name;
    std::optional<std::uint32_t> deviceId;
  };
  static SitzungsTeile teileSitzungsSchluessel(const QString& key);
  // The text under which a used last-resort Kyber key is recorded.
  static QString tripel(std::uint32_t kyberPreKeyId, std::uint32_t signedPreKeyId,
                        const signalproto::PublicKey& baseKey);

 private:
  void _speichereKyber(std::uint32_t id, const signalproto::KyberPreKeyRecord& record, bool letzteRettung);

  // The record last read or written per session key, with the bytes it stands for: a load
  // of the same bytes (the same object) is a copy, not a parse. Holding the bytes keeps their
  // object alive, so a replaced state can never match an entry by accident.
  struct GeparsteSitzung {
    GespeicherteBytes quelle;
    signalproto::SessionRecord record;
  };

  // Before a key changes: while recording, its value until now, the first time only.
  void _merkeIdentitaet(const QString& k);
  void _merkePreKey(std::uint32_t k);
  void _merkeSignedPreKey(std::uint32_t k);
  void _merkeKyber(std::uint32_t k);
  void _merkeKyberBenutzt(const QString& k);
  void _merkeSitzung(const QString& k);

  SignalIdentity _identity;
  SignalStoreState _state;
  std::optional<Aufzeichnung> _aufzeichnung;
  std::map<QString, GeparsteSitzung> _geparst;
  StoreDelta _delta;
  std::uint64_t _replayCount = 0;
};

}  // namespace kelto
