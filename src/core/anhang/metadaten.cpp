/*
 * Recognises image and video formats by their first bytes and passes a file to the cleaner for its
 * format. formatVon makes that choice for the cleaning, for the yes-or-no questions and for the
 * neutral file names, so they agree when given the same bytes. For ISO files the brands in the
 * leading "ftyp" box decide between image and video. The cleaner runs inside _geschuetzt, which
 * turns exceptions into an Unlesbar result.
 */
#include "core/anhang/metadaten.h"

#include "base/errors.h"
#include "core/anhang/metadaten_lesen.h"

#include <QList>
#include <QStringList>

#include <array>
#include <exception>
#include <new>
#include <string_view>

namespace kelto {

QString toString(const BereinigungsErgebnis& ergebnis) {
  // One overload per alternative: a type added to the variant does not compile here until it has
  // its own text.
  struct Text {
    QString operator()(const Bereinigt& b) const { return QStringLiteral("Bereinigt (%1 Bytes)").arg(b.daten.size()); }
    QString operator()(const NichtsZuTun&) const { return QStringLiteral("NichtsZuTun"); }
    QString operator()(const NichtUnterstuetzt&) const { return QStringLiteral("NichtUnterstuetzt"); }
    QString operator()(const Unlesbar& u) const { return QStringLiteral("Unlesbar: ") + u.grund; }
  };
  return std::visit(Text{}, ergebnis);
}

namespace metadaten {
namespace {

constexpr std::array<std::string_view, 11> kBildMarken = {"heic", "heix", "heim", "heis", "hevc", "hevx",
                                                          "mif1", "mif2", "msf1", "avif", "avis"};
// Brands are four bytes long, so "qt  " and "M4V " need their trailing blanks to match.
constexpr std::array<std::string_view, 13> kVideoMarken = {"isom", "iso2", "iso3", "iso4", "iso5", "iso6", "mp41",
                                                           "mp42", "avc1", "qt  ", "M4V ", "M4VH", "M4VP"};

constexpr std::array<std::string_view, 2> kAvifMarken = {"avif", "avis"};
constexpr std::array<std::string_view, 6> kHevcMarken = {"heic", "heix", "heim", "heis", "hevc", "hevx"};

bool _istBildMarke(QByteArrayView marke) { return einerVon(marke, kBildMarken); }

bool _istVideoMarke(QByteArrayView marke) {
  // The prefixes cover whole families, such as 3gp4 and 3gp6, without listing each brand.
  return einerVon(marke, kVideoMarken) || marke.startsWith("3gp") || marke.startsWith("3g2");
}

// The major brand followed by the compatible brands of a leading "ftyp" box; empty when
// the input does not start with one.
QList<QByteArrayView> _marken(QByteArrayView d) {
  const Bytes b(d);
  if (b.groesse() < 16 || !b.gleich(4, "ftyp")) return {};
  const std::uint64_t s = b.be32(0);
  // The whole box must lie within the given bytes, so a "ftyp" box longer than the passed head
  // yields no brands. The special sizes 0 and 1 are refused too.
  if (s < 16 || s > b.groesse()) return {};
  QList<QByteArrayView> marken{b.teil(8, 4)};
  // Bytes 12 to 15 hold the minor version and are skipped. A box of 24 bytes gives the brands at
  // 8, 16 and 20. The views point into the input, which must outlive the list.
  for (std::uint64_t at = 16; at + 4 <= s; at += 4) marken.append(b.teil(at, 4));
  return marken;
}

enum class Format { jpeg, png, webp, iso };

std::optional<Format> formatVon(QByteArrayView d) {
  if (_istJpeg(d)) return Format::jpeg;
  if (_istPng(d)) return Format::png;
  if (_istWebp(d)) return Format::webp;
  if (_isoArt(d)) return Format::iso;
  return std::nullopt;
}

// Looks at the major brand alone. A video recognised only by a compatible brand therefore gets
// "mp4".
QString _videoEndung(QByteArrayView hauptMarke) {
  if (hauptMarke == "qt  ") return QStringLiteral("mov");
  if (hauptMarke.startsWith("3gp")) return QStringLiteral("3gp");
  if (hauptMarke.startsWith("3g2")) return QStringLiteral("3g2");
  if (hauptMarke.startsWith("M4V")) return QStringLiteral("m4v");
  return QStringLiteral("mp4");
}

QString _bildEndung(QByteArrayView d, Format format) {
  switch (format) {
    case Format::jpeg:
      return QStringLiteral("jpg");
    case Format::png:
      return QStringLiteral("png");
    case Format::webp:
      return QStringLiteral("webp");
    case Format::iso:
      break;
  }
  const QList<QByteArrayView> marken = _marken(d);
  const auto hat = [&](const auto& namen) {
    return std::any_of(marken.begin(), marken.end(), [&](QByteArrayView m) { return einerVon(m, namen); });
  };
  // "avif" needs an AVIF brand and no HEVC brand: mif1 with avif gives "avif", while mif1 alone,
  // or avif together with heic, gives "heic".
  if (!hat(kAvifMarken)) return QStringLiteral("heic");
  if (hat(kHevcMarken)) return QStringLiteral("heic");
  return QStringLiteral("avif");
}

struct Signatur {
  std::uint64_t ort;
  // Entries with a zero byte inside must state their length, because a view made from a plain
  // literal stops at the first zero.
  std::string_view bytes;
};

// Leading bytes of formats that carry metadata this library cannot remove.
constexpr std::array<Signatur, 11> kFremdeSignaturen = {{
    {0, "%PDF"},
    {0, "PK\x03\x04"},
    {0, "GIF8"},
    {0, std::string_view("II\x2A\x00", 4)},
    {0, std::string_view("MM\x00\x2A", 4)},
    {0, "ID3"},
    {0, "\x1A\x45\xDF\xA3"},
    {0, "OggS"},
    {0, "fLaC"},
    {0, "RIFF"},
    {4, "ftyp"},
}};

}  // namespace

bool _istJpeg(QByteArrayView d) { return d.size() >= 5 && Bytes(d).gleich(0, "\xFF\xD8"); }

bool _istPng(QByteArrayView d) { return d.size() >= 9 && Bytes(d).gleich(0, "\x89PNG\r\n\x1A\n"); }

bool _istWebp(QByteArrayView d) {
  const Bytes b(d);
  return d.size() >= 17 && b.gleich(0, "RIFF") && b.gleich(8, "WEBP");
}

std::optional<_IsoArt> _isoArt(QByteArrayView d) {
  const QList<QByteArrayView> marken = _marken(d);
  if (marken.isEmpty()) return std::nullopt;
  // The major brand has the first word; compatible brands count only when it is unknown, and then
  // image goes before video. Major "isom" with compatible "mif1" is a video, but an unknown major
  // brand with both is an image.
  if (_istBildMarke(marken.front())) return _IsoArt::bild;
  if (_istVideoMarke(marken.front())) return _IsoArt::video;
  for (QByteArrayView m : marken) {
    if (_istBildMarke(m)) return _IsoArt::bild;
  }
  for (QByteArrayView m : marken) {
    if (_istVideoMarke(m)) return _IsoArt::video;
  }
  return std::nullopt;
}

bool istBereinigbar(QByteArrayView kopf) { return formatVon(kopf).has_value(); }

bool istVideo(QByteArrayView kopf) { return formatVon(kopf) == Format::iso && _isoArt(kopf) == _IsoArt::video; }

QString neutralerBildname(QByteArrayView kopf, std::int64_t zahl) {
  // Only the low 16 bits count, so 5 and 65541 both give "0005" and names can repeat. A negative
  // number works as well: -1 gives "ffff".
  const QString h = QStringLiteral("%1").arg(static_cast<unsigned>(zahl & 0xFFFF), 4, 16, QLatin1Char('0'));
  const std::optional<Format> format = formatVon(kopf);
  if (!format) return QStringLiteral("bild-") + h;
  // istVideo is true only if _marken found a brand, so front() has an element to return.
  if (istVideo(kopf)) return QStringLiteral("video-") + h + QLatin1Char('.') + _videoEndung(_marken(kopf).front());
  return QStringLiteral("bild-") + h + QLatin1Char('.') + _bildEndung(kopf, *format);
}

bool traegtUnentfernteMetadaten(QByteArrayView kopf) {
  // Must come first: WebP also begins with "RIFF" and the known ISO files also have "ftyp" at
  // offset 4, so the table below would report them although they can be cleaned.
  if (istBereinigbar(kopf)) return false;
  const Bytes b(kopf);
  for (const Signatur& s : kFremdeSignaturen) {
    if (b.gleich(s.ort, s.bytes)) return true;
  }
  // An MPEG audio frame: FF and a byte of E0 or above.
  return kopf.size() >= 2 && b.u8(0) == 0xFF && b.u8(1) >= 0xE0;
}

BereinigungsErgebnis _ergebnis(const QByteArray& ein, QByteArray aus) {
  if (aus == ein) return NichtsZuTun{};
  return Bereinigt{std::move(aus)};
}

BereinigungsErgebnis _geschuetzt(const std::function<BereinigungsErgebnis()>& zerlege) {
  const auto ausnahme = [](const QString& art) {
    return Unlesbar{QStringLiteral("Ausnahme beim Zerlegen (") + art + QLatin1Char(')')};
  };
  // The handlers run from special to general: std::bad_alloc derives from std::exception and would
  // lose its own name if that handler stood first. Only the kind of failure enters the reason, not
  // its message.
  try {
    return zerlege();
  } catch (const KeltoException& e) {
    return ausnahme(e.name());
  } catch (const std::bad_alloc&) {
    return ausnahme(QStringLiteral("std::bad_alloc"));
  } catch (const std::exception&) {
    return ausnahme(QStringLiteral("std::exception"));
  } catch (...) {
    return ausnahme(QStringLiteral("unbekannt"));
  }
}

BereinigungsErgebnis bereinige(QByteArray daten) {
  return _geschuetzt([&]() -> BereinigungsErgebnis {
    // Decided anew from the whole file, so a "ftyp" box too long for the short head can still be
    // recognised here.
    const std::optional<Format> format = formatVon(daten);
    if (!format) return NichtUnterstuetzt{};
    switch (*format) {
      case Format::jpeg:
        return _jpeg(daten);
      case Format::png:
        return _png(daten);
      case Format::webp:
        return _webp(daten);
      case Format::iso:
        break;
    }
    // daten is captured by reference, so _iso edits this function's own buffer; the other cleaners
    // take it as const and build a new one.
    return _iso(daten);
  });
}

}  // namespace metadaten
}  // namespace kelto
