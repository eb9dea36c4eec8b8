// Files a user attaches: each cleaner answers every input with a result and never fails
// inside; what it writes is clean enough that further passes settle, and the ISO-BMFF
// cleaner keeps the length and writes nothing but neutral bytes.
//
// Built once per format (KELTO_FORMAT): the input, with the format's signature put in front
// when it lacks one, goes to that cleaner directly, and as it is to `bereinige`.
#include "core/anhang/metadaten.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace {

using namespace kelto;

void check(bool condition) {
  if (!condition) std::abort();
}

bool istAusnahme(const BereinigungsErgebnis& e) {
  const auto* u = std::get_if<Unlesbar>(&e);
  return u && u->grund.startsWith(QStringLiteral("Ausnahme beim Zerlegen"));
}

const QByteArray* bereinigt(const BereinigungsErgebnis& e) {
  const auto* b = std::get_if<Bereinigt>(&e);
  return b ? &b->daten : nullptr;
}

BereinigungsErgebnis reinige(const QByteArray& ein) {
  QByteArray kopie = ein;
  switch (KELTO_FORMAT) {
    case 1:
      return metadaten::_geschuetzt([&] { return metadaten::_jpeg(kopie); });
    case 2:
      return metadaten::_geschuetzt([&] { return metadaten::_png(kopie); });
    case 3:
      return metadaten::_geschuetzt([&] { return metadaten::_webp(kopie); });
    default:
      return metadaten::_geschuetzt([&] { return metadaten::_iso(kopie); });
  }
}

// Bytes the ISO-BMFF cleaner may write: zeros, blanks, "free" and the Exif and XMP placeholders.
bool neutral(char c) {
  static constexpr std::string_view kErlaubt = R"(free<x:xmpmeta xmlns:x="adobe:ns:meta/"/>)"
                                               "\x2A\x08MM";
  return c == '\0' || c == ' ' || kErlaubt.find(c) != std::string_view::npos;
}

// The cleaners are called only for input that carries their signature.
std::optional<QByteArray> mitSignatur(QByteArray ein) {
  switch (KELTO_FORMAT) {
    case 1:
      if (!ein.startsWith("\xFF\xD8")) ein.prepend("\xFF\xD8", 2);
      return metadaten::_istJpeg(ein) ? std::optional(ein) : std::nullopt;
    case 2:
      if (!ein.startsWith("\x89PNG\r\n\x1A\n")) ein.prepend("\x89PNG\r\n\x1A\n", 8);
      return metadaten::_istPng(ein) ? std::optional(ein) : std::nullopt;
    case 3:
      if (!metadaten::_istWebp(ein)) {
        const auto r = static_cast<std::uint32_t>(ein.size() + 4);
        const char riff[] = {'R',
                             'I',
                             'F',
                             'F',
                             static_cast<char>(r),
                             static_cast<char>(r >> 8),
                             static_cast<char>(r >> 16),
                             static_cast<char>(r >> 24),
                             'W',
                             'E',
                             'B',
                             'P'};
        ein.prepend(riff, sizeof riff);
      }
      return metadaten::_istWebp(ein) ? std::optional(ein) : std::nullopt;
    default:
      return ein;
  }
}

void pruefe(const QByteArray& ein) {
  const BereinigungsErgebnis erstes = reinige(ein);
  check(!istAusnahme(erstes));
  check(!std::holds_alternative<NichtUnterstuetzt>(erstes));
  const QByteArray* aus = bereinigt(erstes);
  if (!aus) return;
  check(*aus != ein);

  const BereinigungsErgebnis zweites = reinige(*aus);
  check(!istAusnahme(zweites));
  if (KELTO_FORMAT == 4) {
    check(aus->size() == ein.size());
    for (qsizetype i = 0; i < ein.size(); ++i) check(aus->at(i) == ein.at(i) || neutral(aus->at(i)));
    return;
  }
  // PNG and WebP rebuild a file that needs nothing more. In a JPEG the minimal Exif may
  // still move: it follows the first JFIF header kept after the orientation was read, so
  // with several JFIF headers each pass moves it one further, until it sits before the scan.
  // Besides that only fill bytes before the end marker may go (a scan that ended in FF got
  // FF D9 appended), so the file never grows.
  if (KELTO_FORMAT == 1) {
    const qsizetype schritte = aus->count("\xFF\xE0") + 1;
    BereinigungsErgebnis weiter = zweites;
    QByteArray vorher = *aus;
    for (qsizetype i = 0; i < schritte; ++i) {
      check(!std::holds_alternative<Unlesbar>(weiter));
      const QByteArray* noch = bereinigt(weiter);
      if (!noch) return;
      check(noch->size() <= vorher.size());
      vorher = *noch;
      weiter = reinige(vorher);
    }
    check(std::holds_alternative<NichtsZuTun>(weiter));
  } else {
    check(std::holds_alternative<NichtsZuTun>(zweites));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray ein(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  if (const auto signiert = mitSignatur(ein)) pruefe(*signiert);
  // Through the dispatcher as well: it must never fail inside either.
  check(!istAusnahme(metadaten::bereinige(ein)));
  return 0;
}
