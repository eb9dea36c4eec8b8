#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace kelto {

// Text keys to integers in insertion order, as the JSON forms of the records store
// them ("j" of a group state, "a" of the remote-wipe settings).
class Zuordnung {
 public:
  using Eintrag = std::pair<QString, std::int64_t>;

  Zuordnung() = default;
  Zuordnung(std::initializer_list<Eintrag> eintraege);

  std::optional<std::int64_t> wert(const QString& schluessel) const;
  bool enthaelt(const QString& schluessel) const { return wert(schluessel).has_value(); }
  // Replaces the value of an existing key in its place, or appends the key.
  void setze(const QString& schluessel, std::int64_t wert);

  const std::vector<Eintrag>& eintraege() const { return _eintraege; }
  std::size_t size() const { return _eintraege.size(); }
  bool empty() const { return _eintraege.empty(); }
  auto begin() const { return _eintraege.begin(); }
  auto end() const { return _eintraege.end(); }

  bool operator==(const Zuordnung&) const = default;

 private:
  std::vector<Eintrag> _eintraege;
};

}  // namespace kelto
