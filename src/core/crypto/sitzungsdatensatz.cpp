/*
 * Walks protobuf bytes just far enough to pull one nested byte field out of a session record.
 * offenerBasisschluessel calls _feld up to three times, each time on the bytes the last call
 * returned, and _feld reads keys and lengths through leseVarint, which moves the read position
 * forward.
 */
#include "core/crypto/sitzungsdatensatz.h"

namespace kelto::sitzungsdatensatz {

namespace {

// A varint of at most five bytes; none when it is longer or runs past the end.
std::optional<std::uint64_t> leseVarint(QByteArrayView bytes, qsizetype& pos) {
  std::uint64_t wert = 0;
  for (int i = 0; i < 5; ++i) {
    if (pos >= bytes.size()) return std::nullopt;
    const auto byte = static_cast<std::uint8_t>(bytes[pos++]);
    // The lowest seven bits come first: AC 02 gives 44 + (2 << 7) = 300.
    wert |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if (!(byte & 0x80)) return wert;
  }
  return std::nullopt;
}

}  // namespace

std::optional<QByteArray> _feld(QByteArrayView bytes, std::uint32_t feldnummer) {
  qsizetype pos = 0;
  while (pos < bytes.size()) {
    const std::optional<std::uint64_t> schluessel = leseVarint(bytes, pos);
    if (!schluessel) return std::nullopt;
    // A key byte of 0x4A, for instance, is field 9 (74 >> 3) with wire type 2 (74 & 7).
    const std::uint64_t nummer = *schluessel >> 3;
    switch (*schluessel & 7) {
      case 0:
        if (!leseVarint(bytes, pos)) return std::nullopt;
        break;
      case 1:
        // May step past the end; the loop condition then stops and nothing is found.
        pos += 8;
        break;
      case 5:
        pos += 4;
        break;
      case 2: {
        const std::optional<std::uint64_t> laenge = leseVarint(bytes, pos);
        // Compared unsigned against the remaining bytes before the cast, so a huge length cannot
        // wrap the position.
        if (!laenge || *laenge > static_cast<std::uint64_t>(bytes.size() - pos)) return std::nullopt;
        const auto ende = pos + static_cast<qsizetype>(*laenge);
        if (nummer == feldnummer) return bytes.sliced(pos, ende - pos).toByteArray();
        pos = ende;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<QByteArray> offenerBasisschluessel(QByteArrayView record) {
  const std::optional<QByteArray> sitzung = _feld(record, 1);
  if (!sitzung) return std::nullopt;
  const std::optional<QByteArray> offen = _feld(*sitzung, 9);
  if (!offen) return std::nullopt;
  std::optional<QByteArray> basis = _feld(*offen, 2);
  if (!basis || basis->isEmpty()) return std::nullopt;
  return basis;
}

}  // namespace kelto::sitzungsdatensatz
