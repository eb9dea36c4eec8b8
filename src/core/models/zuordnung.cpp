/*
 * Keeps a map as a vector of pairs with linear search, so that insertion order survives.
 */
#include "core/models/zuordnung.h"

namespace kelto {

// Going through `setze` keeps keys unique: {a, 1}, {b, 2}, {a, 3} ends as a = 3, b = 2.
Zuordnung::Zuordnung(std::initializer_list<Eintrag> eintraege) {
  for (const Eintrag& e : eintraege) setze(e.first, e.second);
}

std::optional<std::int64_t> Zuordnung::wert(const QString& schluessel) const {
  for (const Eintrag& e : _eintraege) {
    if (e.first == schluessel) return e.second;
  }
  return std::nullopt;
}

void Zuordnung::setze(const QString& schluessel, std::int64_t wert) {
  for (Eintrag& e : _eintraege) {
    if (e.first == schluessel) {
      e.second = wert;
      return;
    }
  }
  _eintraege.emplace_back(schluessel, wert);
}

}  // namespace kelto
