/*
 * Cuts a message into self-describing chunks and puts such chunks together again. The writing side
 * in zerlege and the reading side in Stueck::lies must agree on the header layout, byte for byte.
 * Sammler::nimm files each parsed chunk under its message number and index, and checks the
 * checksum of the whole message once the last gap is filled. Old frames are cleared out only when
 * a further chunk arrives, as no timer runs here.
 */
#include "core/nah/stueckelung.h"

#include <algorithm>

namespace kelto::funk {
namespace {

// The casts to unsigned keep a byte of 0x80 or more from being sign-extended over its neighbour.
// The caller must make sure that at + 1 lies within the data.
std::uint16_t be16(QByteArrayView d, qsizetype at) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(d[at]) << 8) | static_cast<std::uint8_t>(d[at + 1]));
}

void be16(QByteArray& d, std::uint32_t v) {
  d.append(static_cast<char>((v >> 8) & 0xFF));
  d.append(static_cast<char>(v & 0xFF));
}

}  // namespace

Stueck Stueck::lies(QByteArrayView bytes) {
  if (bytes.size() < kKopf) {
    throw StueckKaputt(QStringLiteral("%1 Byte, der Rahmen allein braucht %2").arg(bytes.size()).arg(kKopf));
  }
  const auto fassung = static_cast<std::uint8_t>(bytes[0]);
  if (fassung != kFassung) throw StueckKaputt(QStringLiteral("Fassung %1, erwartet %2").arg(fassung).arg(kFassung));
  Stueck s;
  s.nummer = be16(bytes, 1);
  s.index = be16(bytes, 3);
  s.anzahl = be16(bytes, 5);
  s.pruefsumme = be16(bytes, 7);
  if (s.anzahl == 0) throw StueckKaputt(QStringLiteral("Stueckzahl 0"));
  if (s.anzahl > kHoechstStuecke) {
    throw StueckKaputt(QStringLiteral("%1 Stuecke angekuendigt, erlaubt sind %2").arg(s.anzahl).arg(kHoechstStuecke));
  }
  // Sammler::nimm relies on this: with indexes below the count, holding as many different indexes
  // as announced means holding them all.
  if (s.index >= s.anzahl) throw StueckKaputt(QStringLiteral("Stueck %1 von %2").arg(s.index).arg(s.anzahl));
  if (bytes.size() == kKopf) throw StueckKaputt(QStringLiteral("Stueck ohne Nutzlast"));
  s.nutzlast = bytes.sliced(kKopf).toByteArray();
  return s;
}

namespace stueckelung {

std::uint16_t crc16(QByteArrayView bytes) {
  std::uint16_t crc = 0xFFFF;
  for (const char c : bytes) {
    // The byte enters at the upper half of the register, and each of the eight shifts moves one
    // bit out at the top; a set bit there mixes in the polynomial.
    crc ^= static_cast<std::uint16_t>(static_cast<std::uint8_t>(c) << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc =
          (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

QList<QByteArray> zerlege(QByteArrayView nachricht, std::int64_t nutzlast, std::int64_t nummer) {
  if (nachricht.isEmpty()) throw StueckKaputt(QStringLiteral("eine leere Sendung gibt es nicht"));
  if (nachricht.size() > kHoechstBytes) {
    throw SendungZuGross(QStringLiteral("%1 Byte, erlaubt sind %2").arg(nachricht.size()).arg(kHoechstBytes));
  }
  if (nutzlast < 1) throw StueckKaputt(QStringLiteral("Nutzlast je Stueck muss mindestens 1 sein"));
  if (nummer < 0 || nummer > 0xFFFF) throw StueckKaputt(QStringLiteral("Sendungsnummer passt nicht in zwei Byte"));
  const std::int64_t laenge = nachricht.size();
  // Rounds up: 1000 bytes at 491 each give 1490 / 491 = 3. The check of nutzlast above also keeps
  // this from dividing by zero.
  const std::int64_t anzahl = (laenge + nutzlast - 1) / nutzlast;
  // A message of the full 65536 bytes needs at least 16 payload bytes per chunk, which gives
  // exactly 4096; with 15 it would take 4370 and is refused.
  if (anzahl > Stueck::kHoechstStuecke) {
    throw SendungZuGross(QStringLiteral("%1 Stuecke, erlaubt sind %2").arg(anzahl).arg(Stueck::kHoechstStuecke));
  }
  const std::uint16_t crc = crc16(nachricht);
  QList<QByteArray> stuecke;
  stuecke.reserve(anzahl);
  for (std::int64_t i = 0; i < anzahl; ++i) {
    const std::int64_t von = i * nutzlast;
    const std::int64_t bis = std::min(von + nutzlast, laenge);
    QByteArray s;
    s.reserve(Stueck::kKopf + (bis - von));
    s.append(static_cast<char>(Stueck::kFassung));
    be16(s, static_cast<std::uint32_t>(nummer));
    be16(s, static_cast<std::uint32_t>(i));
    be16(s, static_cast<std::uint32_t>(anzahl));
    be16(s, crc);
    s.append(nachricht.sliced(von, bis - von));
    stuecke.append(std::move(s));
  }
  return stuecke;
}

}  // namespace stueckelung

std::int64_t Sammler::offeneBytes() const {
  std::int64_t summe = 0;
  for (const auto& [nummer, a] : _offen) summe += a.belegt;
  return summe;
}

std::optional<QByteArray> Sammler::nimm(QByteArrayView bytes) {
  Stueck s = Stueck::lies(bytes);
  const std::int64_t jetzt = _uhr.nowMillis();

  // Age counts from the first chunk, so later chunks do not prolong a frame. With the default of
  // 30000 ms, one begun at 1000 still stands at 31000 and goes at 31001.
  std::erase_if(_offen,
                [&](const auto& eintrag) { return eintrag.second.beginn < jetzt - _grenzen.haltbarkeit.count(); });

  auto it = _offen.find(s.nummer);
  // The sender reused the number for a new frame.
  if (it != _offen.end() && (it->second.anzahl != s.anzahl || it->second.pruefsumme != s.pruefsumme)) {
    _offen.erase(it);
    it = _offen.end();
  }
  if (it == _offen.end()) {
    // The test for emptiness matters when the limit is 0 or less: min_element would then return
    // the end, which must not be erased.
    if (static_cast<int>(_offen.size()) >= _grenzen.hoechstZahlOffen && !_offen.empty()) {
      // The oldest goes; of equal times the one opened later.
      const auto aeltester = std::min_element(_offen.begin(), _offen.end(), [](const auto& x, const auto& y) {
        if (x.second.beginn != y.second.beginn) return x.second.beginn < y.second.beginn;
        return x.second.reihenfolge > y.second.reihenfolge;
      });
      _offen.erase(aeltester);
    }
    Angefangen neu;
    neu.anzahl = s.anzahl;
    neu.pruefsumme = s.pruefsumme;
    neu.beginn = jetzt;
    neu.reihenfolge = _geoeffnet++;
    it = _offen.emplace(s.nummer, std::move(neu)).first;
  }
  Angefangen& a = it->second;
  // A repeated chunk is ignored and the first payload kept, so it neither counts twice towards
  // completion nor uses up memory.
  if (a.stuecke.contains(s.index)) return std::nullopt;
  if (offeneBytes() + s.nutzlast.size() > _grenzen.hoechstBytesOffen) {
    _offen.erase(it);
    throw SendungZuGross(QStringLiteral("zu viele angefangene Sendungen im Speicher"));
  }
  a.belegt += s.nutzlast.size();
  a.stuecke.emplace(s.index, std::move(s.nutzlast));
  if (static_cast<std::int64_t>(a.stuecke.size()) < a.anzahl) return std::nullopt;

  QByteArray ganz;
  ganz.reserve(a.belegt);
  // The map runs in ascending index order, so the chunks may have arrived in any order.
  for (const auto& [index, teil] : a.stuecke) ganz.append(teil);
  // Copied out because the erase below destroys the entry that a refers to.
  const std::uint16_t erwartet = a.pruefsumme;
  _offen.erase(it);
  if (stueckelung::crc16(ganz) != erwartet) throw StueckKaputt(QStringLiteral("Pruefsumme der Sendung stimmt nicht"));
  return ganz;
}

}  // namespace kelto::funk
