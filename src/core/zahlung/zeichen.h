#pragma once

#include <QString>
#include <QStringView>

#include <functional>

// Character rules shared by the readers of texts that other people wrote.
namespace kelto::zeichen {

// Unicode white space (as the \s class of regular expressions sees it) plus U+0085.
bool istLeerraum(char32_t c);
// `text` without white space at both ends.
QString ohneRandLeerraum(QStringView text);
// Number of Unicode code points (a surrogate pair counts once).
qsizetype codepunkte(QStringView text);
// Digits 0 to 9 only; `nurZiffern` holds for the empty text.
bool istAsciiZiffer(QChar c);
bool nurZiffern(QStringView text);
// Control and format characters that show nothing (zero-width, direction marks, fillers).
bool istUnsichtbar(char32_t c);
// The tag characters U+E0000 to U+E007F.
bool istTagZeichen(char32_t c);
// The code points of `text` for which `behalten` holds; a lone surrogate counts as one.
QString behalte(QStringView text, const std::function<bool(char32_t)>& behalten);

}  // namespace kelto::zeichen
