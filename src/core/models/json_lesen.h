#pragma once

#include "base/json.h"

#include <QString>

#include <cstdint>
#include <limits>
#include <optional>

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

}  // namespace kelto::json_lesen
