#pragma once

#include "core/models/enums.h"
#include "core/models/setze.h"
#include "core/models/zeit.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace kelto {

// One contact of the user. Immutable; updates build a new value with copyWith.
class Contact {
 public:
  // The fields that have a default at creation.
  struct Optionen {
    std::optional<QString> displayName{};
    bool verified = false;
    bool zeigtAnwesenheit = true;
    bool angeheftet = false;
    bool archiviert = false;
    bool stumm = false;
    std::optional<std::int64_t> fristSekunden{};
    bool brauchtNeuereApp = false;
  };

  // Replacements of copyWith: null keeps the old value; `fristSekunden` tells "not
  // given" (keep) from an explicit null (clear the lifetime).
  struct Aenderung {
    std::optional<QString> displayName{};
    std::optional<ContactState> state{};
    std::optional<bool> zeigtAnwesenheit{};
    std::optional<bool> angeheftet{};
    std::optional<bool> archiviert{};
    std::optional<bool> stumm{};
    Setze<std::int64_t> fristSekunden{};
  };

  Contact(QString address, Zeit addedAt, ContactState state);
  Contact(QString address, Zeit addedAt, ContactState state, Optionen optionen);

  const QString& address() const { return _address; }
  const std::optional<QString>& displayName() const { return _displayName; }
  Zeit addedAt() const { return _addedAt; }
  ContactState state() const { return _state; }
  bool verified() const { return _verified; }
  bool zeigtAnwesenheit() const { return _zeigtAnwesenheit; }
  bool angeheftet() const { return _angeheftet; }
  bool archiviert() const { return _archiviert; }
  bool stumm() const { return _stumm; }
  const std::optional<std::int64_t>& fristSekunden() const { return _fristSekunden; }
  bool brauchtNeuereApp() const { return _brauchtNeuereApp; }

  // `address`, `addedAt`, `verified` and `brauchtNeuereApp` are always copied.
  Contact copyWith(const Aenderung& aenderung) const;

 private:
  QString _address;
  std::optional<QString> _displayName;
  Zeit _addedAt;
  ContactState _state;
  bool _verified;
  bool _zeigtAnwesenheit;
  bool _angeheftet;
  bool _archiviert;
  bool _stumm;
  std::optional<std::int64_t> _fristSekunden;
  bool _brauchtNeuereApp;
};

}  // namespace kelto
