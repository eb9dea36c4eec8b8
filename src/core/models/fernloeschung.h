#pragma once

#include "base/json.h"
#include "core/models/zeit.h"
#include "core/models/zuordnung.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace kelto {

// The remote-wipe settings: trusted contacts, the number of their requests needed,
// the requests received and the due time of a wipe. Stored as JSON in meta
// "fernloeschung"; the default value stands for an absent key.
class Fernloeschung {
 public:
  static constexpr std::int64_t kStandardSchwelle = 2;
  static constexpr std::chrono::seconds kVorlauf{600};        // from quorum to wipe
  static constexpr std::chrono::seconds kGueltigkeit{86400};  // age of a counted request
  static constexpr std::chrono::seconds kHoechstVoraus{600};  // tolerated clock lead of a sender

  struct Werte {
    bool an = false;
    std::int64_t schwelle = kStandardSchwelle;
    QStringList vertraute{};
    Zuordnung anfragen{};  // address -> milliseconds since the epoch
    std::optional<Zeit> faellig{};
  };

  // Replacements of copyWith: null keeps the old value; `faellig` null keeps the due
  // time and `ohneFaellig` clears it whatever `faellig` says.
  struct Aenderung {
    std::optional<bool> an{};
    std::optional<std::int64_t> schwelle{};
    std::optional<QStringList> vertraute{};
    std::optional<Zuordnung> anfragen{};
    std::optional<Zeit> faellig{};
    bool ohneFaellig = false;
  };

  Fernloeschung() = default;
  explicit Fernloeschung(Werte werte) : _werte(std::move(werte)) {}

  // Reads {"an","k","v","a","f"}; a wrongly typed value throws TypeError, a due time
  // outside the range of times FormatError.
  static Fernloeschung ausJson(const json::Json& map);
  json::Json alsJson() const;
  Fernloeschung copyWith(const Aenderung& aenderung) const;

  // Records the wipe request of `address` received at `now` and dated `sentAt`; the
  // wipe becomes due 600 s after the request that completes the quorum. Returns the
  // settings unchanged when the request does not count.
  Fernloeschung nimmAnfrage(const QString& address, Zeit now, Zeit sentAt) const;

  bool an() const { return _werte.an; }
  std::int64_t schwelle() const { return _werte.schwelle; }
  const QStringList& vertraute() const { return _werte.vertraute; }
  const Zuordnung& anfragen() const { return _werte.anfragen; }
  const std::optional<Zeit>& faellig() const { return _werte.faellig; }

 private:
  Werte _werte;
};

}  // namespace kelto
