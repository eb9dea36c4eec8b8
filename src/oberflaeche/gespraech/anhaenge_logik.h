#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

#include <cstdint>

// The decisions of the attachment cards and the voice controls as plain functions.
namespace kelto::anhaenge {

// Images up to this size are shown from memory; larger ones go through a file.
inline constexpr std::int64_t kSpeicherGrenze = 20'971'520;

// The size in decimal units: "999 B", "1 KB", "1.5 MB", "5.37 GB".
QString groesseText(std::int64_t bytes);
// The extension box's text: the upper-case extension, at most 4 characters, or "···".
QString endungsText(const QString& name);
// The box's font size for that text.
double endungsGroesse(const QString& text);
bool istBildName(const QString& name);
// The running time of a recording: whole minutes, ":", two-digit seconds (cut).
QString aufnahmeDauer(std::int64_t ms);

// Images from peers: the header's dimensions are checked before anything is decoded, and
// the decoder may allocate at most a bounded amount. A null image for anything refused.
inline constexpr int kBildKante = 16384;
inline constexpr std::int64_t kBildPunkte = 50'000'000;
QImage dekodiereBild(const QByteArray& bytes);
QImage dekodiereBildDatei(const QString& pfad);

}  // namespace kelto::anhaenge
