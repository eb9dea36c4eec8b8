#pragma once

#include "base/async/clock.h"
#include "base/errors.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

namespace kelto {

// The radio chunk's names live apart from the attachment piece and its failure, which are
// also called Stueck and StueckKaputt.
namespace funk {

// A radio chunk or frame that cannot be read or cut ("StueckKaputt: reason").
KELTO_FAILURE_KIND(StueckKaputt, KeltoException);
// A frame or the open frames of one device beyond the limits ("SendungZuGross: reason").
KELTO_FAILURE_KIND(SendungZuGross, KeltoException);

// One radio chunk: a 9-byte header (format 1, message number, index, count, CRC-16 of the
// whole message; big-endian) and at least one payload byte.
struct Stueck {
  static constexpr int kKopf = 9;
  static constexpr int kFassung = 1;
  static constexpr int kHoechstStuecke = 4096;

  std::uint16_t nummer = 0;
  std::uint16_t index = 0;
  std::uint16_t anzahl = 0;
  std::uint16_t pruefsumme = 0;
  QByteArray nutzlast;

  // Throws StueckKaputt.
  static Stueck lies(QByteArrayView bytes);
};

namespace stueckelung {

inline constexpr std::int64_t kHoechstBytes = 65536;

// CRC-16/CCITT-FALSE (polynomial 0x1021, start 0xFFFF, not reflected, no final XOR).
std::uint16_t crc16(QByteArrayView bytes);

// The chunks of `nachricht` in index order, `nutzlast` payload bytes each (the last may
// carry fewer). Throws StueckKaputt or SendungZuGross.
QList<QByteArray> zerlege(QByteArrayView nachricht, std::int64_t nutzlast, std::int64_t nummer);

}  // namespace stueckelung

// Reassembles the frames of one sending radio device. Memory is bounded: at most
// `hoechstZahlOffen` open frames holding at most `hoechstBytesOffen` payload bytes
// together, each dropped `haltbarkeit` after its first chunk.
class Sammler {
 public:
  struct Grenzen {
    int hoechstZahlOffen = 4;
    std::int64_t hoechstBytesOffen = 3 * stueckelung::kHoechstBytes;
    std::chrono::milliseconds haltbarkeit = std::chrono::seconds(30);
  };

  explicit Sammler(const async::Clock& uhr) : Sammler(uhr, Grenzen{}) {}
  Sammler(const async::Clock& uhr, Grenzen grenzen) : _uhr(uhr), _grenzen(grenzen) {}

  // The whole frame when this chunk completes it. Throws StueckKaputt (the state is then
  // unchanged, except a frame whose checksum failed is dropped) or SendungZuGross.
  std::optional<QByteArray> nimm(QByteArrayView bytes);

  int offeneZahl() const { return static_cast<int>(_offen.size()); }
  std::int64_t offeneBytes() const;

 private:
  struct Angefangen {
    std::uint16_t anzahl = 0;
    std::uint16_t pruefsumme = 0;
    std::int64_t beginn = 0;        // milliseconds
    std::uint64_t reihenfolge = 0;  // of opening, to break ties of `beginn`
    std::map<std::uint16_t, QByteArray> stuecke;
    std::int64_t belegt = 0;
  };

  const async::Clock& _uhr;
  Grenzen _grenzen;
  std::map<std::uint16_t, Angefangen> _offen;
  std::uint64_t _geoeffnet = 0;
};

}  // namespace funk
}  // namespace kelto
