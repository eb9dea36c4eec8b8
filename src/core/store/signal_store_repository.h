#pragma once

#include "core/crypto/key_derivation.h"
#include "core/store/encrypted_database.h"
#include "core/store/signal_store.h"
#include "core/store/sqlite_verbindung.h"

#include <cstdint>
#include <memory>

namespace kelto {

// Moves the Signal state between the database and the in-memory store: loads it all once when
// the core opens, and afterwards writes only the store's dirty keys, either in a transaction of
// its own or inside a chat operation's transaction, so that a message and the ratchet state
// that decrypted it are stored together or not at all.
class SignalStoreRepository {
 public:
  explicit SignalStoreRepository(EncryptedDatabase& db) : _db(db) {}

  // The store after an unlock: own identity from the derived keys, state from the database.
  std::unique_ptr<KeltoSignalStore> openStore(const DerivedKeys& keys);
  // The own registration id; a new one is drawn and stored on first use.
  std::uint32_t registrationId();
  SignalStoreState loadState();

  // Inside the caller's transaction body: writes every dirty key, upserting present keys and
  // deleting absent ones. Leaves the delta alone; the caller clears it after the commit.
  static void schreibeDelta(SqliteVerbindung& verbindung, const KeltoSignalStore& store);
  // A transaction of its own when the store is dirty; the delta is cleared only after it
  // committed, so a failed commit leaves the same keys for the next one.
  void commit(KeltoSignalStore& store);

 private:
  EncryptedDatabase& _db;
};

}  // namespace kelto
