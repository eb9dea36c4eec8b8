#pragma once

#include "base/json.h"

#include <QString>

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

// Readers of peer JSON that never throw: a value of another type gives nullopt.
namespace kelto::json_lesen {

inline const json::Json* mitglied(const json::Json& objekt, const char* schluessel) {
  if (!objekt.is_object()) return nullptr;
  const auto it = objekt.find(schluessel);
  return it == objekt.end() ? nullptr : &*it;
}

// Whether the object has the member with a value other than null.
inline bool gesetzt(const json::Json& objekt, const char* schluessel) {
  const json::Json* wert = mitglied(objekt, schluessel);
  return wert && !wert->is_null();
}

inline std::optional<QString> text(const json::Json& wert) {
  if (!wert.is_string()) return std::nullopt;
  return QString::fromStdString(wert.get_ref<const std::string&>());
}

// A JSON integer that fits a signed 64-bit integer (5.0 is a decimal, not an integer).
inline std::optional<std::int64_t> ganzzahl(const json::Json& wert) {
  if (wert.is_number_unsigned()) {
    const auto u = wert.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (wert.is_number_integer()) return wert.get<std::int64_t>();
  return std::nullopt;
}

// Whether the value nests deeper than `grenze` levels (a scalar has depth 0, [] and {}
// depth 1). Counted without recursion, so that peer input cannot exhaust the stack;
// nlohmann's copy and dump recurse once per level, so a value is checked before either.
inline bool tieferAls(const json::Json& wert, int grenze) {
  std::vector<std::pair<const json::Json*, int>> offen = {{&wert, 0}};
  while (!offen.empty()) {
    const auto [knoten, tiefe] = offen.back();
    offen.pop_back();
    if (!knoten->is_structured()) continue;
    if (tiefe + 1 > grenze) return true;
    for (const json::Json& kind : *knoten) offen.emplace_back(&kind, tiefe + 1);
  }
  return false;
}

}  // namespace kelto::json_lesen
