#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <variant>

namespace kelto {

// What `metadaten::bereinige` made of a file; exactly one of the four.
struct Bereinigt {
  QByteArray daten;  // the cleaned file
  bool operator==(const Bereinigt&) const = default;
};
struct NichtsZuTun {  // nothing to remove: the cleaned file would equal the input
  bool operator==(const NichtsZuTun&) const = default;
};
struct NichtUnterstuetzt {  // not a format the cleaner knows
  bool operator==(const NichtUnterstuetzt&) const = default;
};
struct Unlesbar {  // cannot be cleaned safely; the reason is for diagnosis, not for the screen
  QString grund;
  bool operator==(const Unlesbar&) const = default;
};
using BereinigungsErgebnis = std::variant<Bereinigt, NichtsZuTun, NichtUnterstuetzt, Unlesbar>;

// "Bereinigt (123 Bytes)", "NichtsZuTun", "NichtUnterstuetzt", "Unlesbar: reason".
QString toString(const BereinigungsErgebnis& ergebnis);

// Removes what an image or video file says about its origin (Exif, XMP, comments, text
// chunks, thumbnails, user data, track times) by walking its container structure, without
// decoding pixels. Anything not understood exactly is refused rather than guessed at.
// Nothing here throws or keeps state.
namespace metadaten {

// JPEG, PNG and WebP come back as a new buffer. ISO-BMFF files (HEIC, AVIF, MP4, MOV)
// are edited in place: a buffer handed over with std::move is changed and returned inside
// `Bereinigt` without a copy, while a caller that still holds the same bytes keeps them
// unchanged, because the buffer detaches before the first write.
BereinigungsErgebnis bereinige(QByteArray daten);

// The recognisers need only the start of a file; callers pass its first 256 bytes.
inline constexpr int kKopfLaenge = 256;
// Files above these sizes are sent uncleaned (with a warning) rather than held in memory.
inline constexpr std::int64_t kBildGrenze = 41943040;
inline constexpr std::int64_t kVideoGrenze = 314572800;

bool istBereinigbar(QByteArrayView kopf);
bool istVideo(QByteArrayView kopf);
// "bild-1a2b.jpg", "video-0005.mp4": nothing but the type and the low 16 bits of `zahl`.
QString neutralerBildname(QByteArrayView kopf, std::int64_t zahl);
// Not cleanable, but of a kind known to carry metadata (PDF, office files, GIF, TIFF,
// audio, Matroska, RIFF, ISO-BMFF with unknown brands).
bool traegtUnentfernteMetadaten(QByteArrayView kopf);

// The pieces below are internal; tests and fuzz targets call them directly.

enum class _IsoArt { bild, video };

bool _istJpeg(QByteArrayView d);
bool _istPng(QByteArrayView d);
bool _istWebp(QByteArrayView d);
std::optional<_IsoArt> _isoArt(QByteArrayView d);

BereinigungsErgebnis _jpeg(const QByteArray& ein);
BereinigungsErgebnis _png(const QByteArray& ein);
BereinigungsErgebnis _webp(const QByteArray& ein);
BereinigungsErgebnis _iso(QByteArray& ein);

// `NichtsZuTun` when `aus` equals `ein`, else `Bereinigt` with `aus`.
BereinigungsErgebnis _ergebnis(const QByteArray& ein, QByteArray aus);
// Runs a cleaner; an unexpected failure inside it becomes
// Unlesbar "Ausnahme beim Zerlegen (<failure kind>)".
BereinigungsErgebnis _geschuetzt(const std::function<BereinigungsErgebnis()>& zerlege);

// The orientation (1 to 8) in the content of an APP1 Exif segment, if it names one.
std::optional<int> _drehungAusExif(QByteArrayView inhalt);
// The 36-byte APP1 segment that carries only the orientation.
QByteArray _minimalesExif(int drehung);

}  // namespace metadaten
}  // namespace kelto
