#pragma once

#include "base/async/clock.h"
#include "core/store/encrypted_database.h"
#include "core/store/signal_store.h"
#include "signal/records.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace kelto {

// The own device's stock of pre-keys in the Signal store: one current signed pre-key, one
// current last-resort Kyber key, and one-time EC and Kyber keys. A run rotates the long-lived
// keys by age, tops up and trims the one-time keys, keeps the id marks in meta and commits.
//
// The whole run is one synchronous section: nothing in it awaits, so it can never fall between
// a decryption's snapshot of the store and its restore. Key generation happens inside it.
class PreKeyVorrat {
 public:
  static constexpr std::int64_t kTagMs = 24LL * 60 * 60 * 1000;
  // A signed or last-resort Kyber pre-key this old is replaced by a new one...
  static constexpr std::int64_t kRotationMs = 7 * kTagMs;
  // ...and a replaced one this old is removed.
  static constexpr std::int64_t kEntfernenMs = kRotationMs + 30 * kTagMs;

  static constexpr std::size_t kEcMindestens = 20;
  static constexpr std::size_t kEcNachschub = 100;
  static constexpr std::size_t kEcHoechstens = 400;
  static constexpr std::size_t kKyberMindestens = 5;
  static constexpr std::size_t kKyberNachschub = 40;
  static constexpr std::size_t kKyberHoechstens = 100;

  // Works on the open core's database and store; `uhr` gives "now" for ages and new records.
  PreKeyVorrat(EncryptedDatabase& db, KeltoSignalStore& store, const async::Clock& uhr)
      : _db(db), _store(store), _uhr(uhr) {}

  // One run over the stock; `frisch` adds a full batch of both one-time kinds regardless of how
  // many are held. True when anything in the stock changed; a run that changes nothing writes
  // nothing. Errors of the database or the Signal layer propagate; keys stored before the error
  // stay in the store's delta for the next commit.
  bool fuelleAuf(bool frisch = false);

  // The next free id of a kind: one more than the larger of the meta mark (0 when absent,
  // unparsable or the database is closed) and the highest of `ids` (0 when empty).
  std::uint32_t naechsteId(const char* metaSchluessel, const std::vector<std::uint32_t>& ids);
  // Raises the meta mark to `wert` in a transaction of its own; never lowers it. Does nothing
  // on a closed database.
  void merkeHochwasser(const char* metaSchluessel, std::uint32_t wert);

  // The current signed pre-key: the highest id held; none without any.
  static std::optional<std::uint32_t> aktuellerSpkId(const KeltoSignalStore& store);
  // Ids of the one-time (not last-resort) Kyber keys, ascending.
  static std::vector<std::uint32_t> kyberEinmalIds(const KeltoSignalStore& store);
  // A new Kyber pre-key signed by the store's identity key.
  static signalproto::KyberPreKeyRecord neuerKyber(const KeltoSignalStore& store, std::uint32_t id,
                                                   std::int64_t zeitMs);
  // The text that sums up the registrable bundle: "v3/" + signed pre-key id + "/" + last-resort
  // Kyber id + "/" + highest one-time EC id + "/" + highest one-time Kyber id; 0 for a missing kind.
  static QString buendelStand(const KeltoSignalStore& store);

 private:
  EncryptedDatabase& _db;
  KeltoSignalStore& _store;
  const async::Clock& _uhr;
};

}  // namespace kelto
