#pragma once

#include <optional>
#include <utility>

namespace kelto {

// The argument of a copy-with update for a field that may be null and may be cleared:
// not given (keep the old value), explicit null (clear it) or a new value.
//
//   contact.copyWith({.stumm = true});                    // lifetime kept
//   contact.copyWith({.fristSekunden = std::nullopt});    // lifetime cleared
//   contact.copyWith({.fristSekunden = 3600});            // lifetime set
//
// Fields that cannot be cleared through copy-with take a plain std::optional, whose
// null keeps the old value.
template <typename T>
class Setze {
 public:
  Setze() = default;  // not given
  Setze(std::nullopt_t) : _gegeben(true) {}
  Setze(T wert) : _gegeben(true), _wert(std::move(wert)) {}
  Setze(std::optional<T> wert) : _gegeben(true), _wert(std::move(wert)) {}

  bool gegeben() const { return _gegeben; }

  // The field's new value: the given one (null included), else the old one.
  std::optional<T> anwenden(const std::optional<T>& alt) const { return _gegeben ? _wert : alt; }

 private:
  bool _gegeben = false;
  std::optional<T> _wert;
};

}  // namespace kelto
