#pragma once

#include <QString>
#include <QStringView>

#include <cstdint>

// The decrypting-text effect: a new message shows as noise drawn from the theme's cipher
// characters and resolves into its text from left to right. It walks grapheme clusters,
// so an emoji or a letter with combining marks is replaced and revealed as one.
namespace kelto::entschluesseln {

// 500 + 14 ms per UTF-16 code unit, clamped to 500..1300 ms.
std::int64_t dauerMs(QStringView klartext);

// (jetzt − seit) / dauer, clamped to 0..1.
double fortschritt(QStringView klartext, std::int64_t seitMs, std::int64_t jetztMs);

// The noise changes every 55 ms: the frame number of a moment.
inline std::int64_t bildNummer(std::int64_t jetztMs) { return jetztMs / 55; }

// The index of the cipher character for cluster i in frame f (L characters).
qsizetype zeichenIndex(std::int64_t f, std::int64_t i, qsizetype L);

// The text as shown at a progress: white-space clusters stay, cluster i is revealed once
// the progress reaches (i + 1) / N, every other cluster is one cipher character. An empty
// character set, or progress 1, gives the text itself.
QString bild(QStringView klartext, QStringView zeichen, double fortschritt, std::int64_t f);

}  // namespace kelto::entschluesseln
