#pragma once

#include <QDateTime>

#include <chrono>
#include <cstdint>

namespace kelto {

// A point in time in UTC with microsecond resolution (64-bit microseconds since
// 1970-01-01 UTC). Stored and sent forms carry milliseconds.
using Zeit = std::chrono::sys_time<std::chrono::microseconds>;

// The widest range of stored and received times: +-8640000000000000 ms around the epoch.
inline constexpr std::int64_t kGroessteMillis = 8'640'000'000'000'000;

inline Zeit zeitAusMikros(std::int64_t mikros) { return Zeit(std::chrono::microseconds(mikros)); }
inline std::int64_t mikrosVon(Zeit zeit) { return zeit.time_since_epoch().count(); }

// Milliseconds since the epoch, rounded toward minus infinity.
inline std::int64_t millisVon(Zeit zeit) {
  return std::chrono::floor<std::chrono::milliseconds>(zeit).time_since_epoch().count();
}

// The time `millis` after the epoch; throws ArgumentError outside +-kGroessteMillis.
Zeit zeitAusMillis(std::int64_t millis);
inline bool millisImBereich(std::int64_t millis) { return millis >= -kGroessteMillis && millis <= kGroessteMillis; }

// Conversions to and from Qt's time type, which holds milliseconds only.
Zeit zeitAus(const QDateTime& zeit);
QDateTime alsDateTime(Zeit zeit);  // UTC, sub-millisecond part dropped toward minus infinity

}  // namespace kelto
