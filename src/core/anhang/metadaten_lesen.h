#pragma once

#include "base/errors.h"

#include <QByteArrayView>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

namespace kelto::metadaten {

// A read outside the input: every cleaner checks its bounds before reading, so this is a
// fault of the cleaner, never of the file. `_geschuetzt` turns it into a refusal.
KELTO_FAILURE_KIND(ZerlegeFehler, KeltoException);

// Bounds-checked reads of the file's bytes at 64-bit offsets.
class Bytes {
 public:
  explicit Bytes(QByteArrayView d) : _d(d) {}

  std::uint64_t groesse() const { return static_cast<std::uint64_t>(_d.size()); }
  // `laenge` bytes from `at` lie inside the input (no overflow for any arguments).
  bool hat(std::uint64_t at, std::uint64_t laenge) const { return at <= groesse() && laenge <= groesse() - at; }

  std::uint8_t u8(std::uint64_t at) const { return static_cast<std::uint8_t>(_d[pruefe(at, 1)]); }
  std::uint32_t be16(std::uint64_t at) const { return static_cast<std::uint32_t>(be(at, 2)); }
  std::uint32_t be32(std::uint64_t at) const { return static_cast<std::uint32_t>(be(at, 4)); }
  std::uint64_t be64(std::uint64_t at) const { return be(at, 8); }
  // Big-endian of 0, 2, 4 or 8 bytes; 0 bytes read as 0.
  std::uint64_t be(std::uint64_t at, int laenge) const {
    pruefe(at, static_cast<std::uint64_t>(laenge));
    std::uint64_t wert = 0;
    for (int i = 0; i < laenge; ++i) wert = (wert << 8) | static_cast<std::uint8_t>(_d[static_cast<qsizetype>(at) + i]);
    return wert;
  }
  std::uint32_t le32(std::uint64_t at) const {
    pruefe(at, 4);
    std::uint32_t wert = 0;
    for (int i = 3; i >= 0; --i) wert = (wert << 8) | static_cast<std::uint8_t>(_d[static_cast<qsizetype>(at) + i]);
    return wert;
  }
  // The bytes at `at` spell `text`; false when they lie (partly) outside the input.
  bool gleich(std::uint64_t at, std::string_view text) const {
    return hat(at, text.size()) && _d.sliced(static_cast<qsizetype>(at), static_cast<qsizetype>(text.size())) ==
                                       QByteArrayView(text.data(), static_cast<qsizetype>(text.size()));
  }
  QByteArrayView teil(std::uint64_t at, std::uint64_t laenge) const {
    return _d.sliced(pruefe(at, laenge), static_cast<qsizetype>(laenge));
  }
  QByteArrayView alle() const { return _d; }

 private:
  qsizetype pruefe(std::uint64_t at, std::uint64_t laenge) const {
    if (!hat(at, laenge)) throw ZerlegeFehler(QStringLiteral("Lesen ausserhalb der Daten"));
    return static_cast<qsizetype>(at);
  }

  QByteArrayView _d;
};

// Four-character codes and other short names compared with bytes of the file.
inline bool ist(QByteArrayView bytes, std::string_view name) {
  return bytes == QByteArrayView(name.data(), static_cast<qsizetype>(name.size()));
}
template <std::size_t N>
bool einerVon(QByteArrayView bytes, const std::array<std::string_view, N>& namen) {
  return std::any_of(namen.begin(), namen.end(), [&](std::string_view n) { return ist(bytes, n); });
}

}  // namespace kelto::metadaten
