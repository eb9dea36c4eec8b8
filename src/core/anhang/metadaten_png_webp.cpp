// PNG and WebP: the file is rebuilt from the chunks needed to show the image; every other
// chunk (text, Exif, XMP, time stamps, unknown types) is left out.
#include "core/anhang/metadaten.h"

#include "core/anhang/metadaten_lesen.h"

#include <array>
#include <string_view>
#include <vector>

namespace kelto::metadaten {
namespace {

constexpr std::array<std::string_view, 18> kPngErlaubt = {"IHDR", "PLTE", "IDAT", "IEND", "tRNS", "bKGD",
                                                          "gAMA", "cHRM", "sRGB", "iCCP", "sBIT", "cICP",
                                                          "mDCV", "cLLI", "pHYs", "acTL", "fcTL", "fdAT"};
constexpr std::array<std::string_view, 7> kWebpErlaubt = {"VP8 ", "VP8L", "VP8X", "ALPH", "ANIM", "ANMF", "ICCP"};
constexpr std::array<std::string_view, 3> kWebpImBild = {"ALPH", "VP8 ", "VP8L"};

bool istBuchstabe(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

constexpr std::uint8_t kVp8xIcc = 0x20;
constexpr std::uint8_t kVp8xExif = 0x08;
constexpr std::uint8_t kVp8xXmp = 0x04;

// One kept WebP chunk, planned before anything is written so that its bytes are copied
// once: the content is a slice of the input, or for an animation frame the 16-byte frame
// header followed by the frame's kept chunks.
struct WebpAbschnitt {
  QByteArrayView typ;
  QByteArrayView inhalt;                 // the frame header for "ANMF"
  std::vector<WebpAbschnitt> bildteile;  // the kept chunks of an "ANMF" frame
  std::uint64_t groesse = 0;             // size of the rebuilt content

  std::uint64_t laenge() const { return 8 + groesse + groesse % 2; }
};

// The chunk as written: type, little-endian size, content, a zero pad byte after an odd size.
void _webpAbschnitt(const WebpAbschnitt& a, QByteArray& aus) {
  aus.append(a.typ);
  for (int i = 0; i < 4; ++i) aus.append(static_cast<char>((a.groesse >> (8 * i)) & 0xFF));
  aus.append(a.inhalt);
  for (const WebpAbschnitt& teil : a.bildteile) _webpAbschnitt(teil, aus);
  if (a.groesse % 2 == 1) aus.append('\0');
}

// The allowed chunks between `von` and `bis`; nothing when a chunk reaches past `bis` or
// a frame is shorter than its header.
template <std::size_t N>
std::optional<std::vector<WebpAbschnitt>> _webpAbschnitte(const Bytes& b, std::uint64_t von, std::uint64_t bis,
                                                          const std::array<std::string_view, N>& erlaubteTypen) {
  std::vector<WebpAbschnitt> behalten;
  std::uint64_t p = von;
  while (p < bis) {
    if (bis - p < 8) return std::nullopt;
    const QByteArrayView typ = b.teil(p, 4);
    const std::uint64_t s = b.le32(p + 4);
    if (s > bis - p - 8) return std::nullopt;
    const std::uint64_t ende = p + 8 + s;
    if (einerVon(typ, erlaubteTypen)) {
      WebpAbschnitt a{typ, b.teil(p + 8, s), {}, s};
      if (typ == "ANMF") {
        if (s < 16) return std::nullopt;
        auto teile = _webpAbschnitte(b, p + 24, ende, kWebpImBild);
        if (!teile) return std::nullopt;
        a.inhalt = b.teil(p + 8, 16);
        a.bildteile = std::move(*teile);
        a.groesse = 16;
        for (const WebpAbschnitt& t : a.bildteile) a.groesse += t.laenge();
      }
      behalten.push_back(std::move(a));
    }
    // A pad byte follows an odd size; after the last chunk it may lie past the end.
    p = ende + (s % 2);
  }
  return behalten;
}

}  // namespace

BereinigungsErgebnis _png(const QByteArray& ein) {
  const Bytes b(ein);
  const std::uint64_t n = b.groesse();
  QByteArray aus;
  aus.reserve(ein.size());
  aus.append(b.teil(0, 8));
  std::uint64_t p = 8;
  bool erster = true;
  while (p + 12 <= n) {
    const std::uint64_t laenge = b.be32(p);
    if ((laenge & 0x80000000U) != 0 || laenge > n - p - 12) {
      return Unlesbar{QStringLiteral("PNG: Abschnitt ragt ueber das Dateiende")};
    }
    for (int i = 4; i < 8; ++i) {
      if (!istBuchstabe(b.u8(p + i))) return Unlesbar{QStringLiteral("PNG: ungueltiger Abschnittstyp")};
    }
    const QByteArrayView typ = b.teil(p + 4, 4);
    if (erster && typ != "IHDR") return Unlesbar{QStringLiteral("PNG: IHDR fehlt am Anfang")};
    erster = false;
    if (einerVon(typ, kPngErlaubt)) aus.append(b.teil(p, 12 + laenge));
    if (typ == "IEND") return _ergebnis(ein, std::move(aus));
    p += 12 + laenge;
  }
  return Unlesbar{QStringLiteral("PNG: kein IEND")};
}

BereinigungsErgebnis _webp(const QByteArray& ein) {
  const Bytes b(ein);
  const std::uint64_t r = b.le32(4);
  if (r < 4 || b.groesse() < r + 8) return Unlesbar{QStringLiteral("WebP: RIFF-Laenge passt nicht zur Datei")};
  auto abschnitte = _webpAbschnitte(b, 12, r + 8, kWebpErlaubt);
  if (!abschnitte) return Unlesbar{QStringLiteral("WebP: Abschnitt ragt ueber das Ende")};

  bool mitIcc = false;
  std::uint64_t koerper = 0;
  for (const WebpAbschnitt& a : *abschnitte) {
    mitIcc = mitIcc || a.typ == "ICCP";
    koerper += a.laenge();
  }

  QByteArray aus;
  aus.reserve(static_cast<qsizetype>(12 + koerper));
  aus.append("RIFF", 4);
  const auto groesse = static_cast<std::uint32_t>(koerper + 4);
  for (int i = 0; i < 4; ++i) aus.append(static_cast<char>((groesse >> (8 * i)) & 0xFF));
  aus.append("WEBP", 4);
  for (const WebpAbschnitt& a : *abschnitte) {
    const qsizetype anfang = aus.size();
    _webpAbschnitt(a, aus);
    if (a.typ == "VP8X" && a.groesse > 0) {
      // Exif and XMP are gone; the ICC flag stays only with its chunk.
      auto flags = static_cast<std::uint8_t>(aus[anfang + 8]);
      flags &= static_cast<std::uint8_t>(~(kVp8xExif | kVp8xXmp));
      if (!mitIcc) flags &= static_cast<std::uint8_t>(~kVp8xIcc);
      aus[anfang + 8] = static_cast<char>(flags);
    }
  }
  return _ergebnis(ein, std::move(aus));
}

}  // namespace kelto::metadaten
