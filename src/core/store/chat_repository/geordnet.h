#pragma once

#include <cstddef>
#include <map>
#include <utility>
#include <vector>

namespace kelto {

// A map that keeps its keys in the order they were first added. Setting a key that is there
// already replaces its value in place.
template <typename K, typename V>
class Geordnet {
 public:
  using Eintrag = std::pair<K, V>;

  void setze(const K& schluessel, V wert) {
    const auto [it, neu] = _index.try_emplace(schluessel, _eintraege.size());
    if (neu) {
      _eintraege.emplace_back(schluessel, std::move(wert));
    } else {
      _eintraege[it->second].second = std::move(wert);
    }
  }
  // The value under the key, added with a default value when absent.
  V& operator[](const K& schluessel) {
    const auto [it, neu] = _index.try_emplace(schluessel, _eintraege.size());
    if (neu) _eintraege.emplace_back(schluessel, V{});
    return _eintraege[it->second].second;
  }
  const V* finde(const K& schluessel) const {
    const auto it = _index.find(schluessel);
    return it == _index.end() ? nullptr : &_eintraege[it->second].second;
  }
  bool enthaelt(const K& schluessel) const { return _index.contains(schluessel); }

  std::size_t size() const noexcept { return _eintraege.size(); }
  bool empty() const noexcept { return _eintraege.empty(); }
  auto begin() const noexcept { return _eintraege.begin(); }
  auto end() const noexcept { return _eintraege.end(); }
  const std::vector<Eintrag>& eintraege() const noexcept { return _eintraege; }

 private:
  std::vector<Eintrag> _eintraege;
  std::map<K, std::size_t> _index;
};

}  // namespace kelto
