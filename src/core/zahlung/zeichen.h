#pragma once

#include <QString>
#include <QStringView>

// Character rules shared by the readers of texts that other people wrote.
namespace kelto::zeichen {

// Unicode white space (as the \s class of regular expressions sees it) plus U+0085.
bool istLeerraum(char32_t c);
// `text` without white space at both ends.
QString ohneRandLeerraum(QStringView text);
// Number of Unicode code points (a surrogate pair counts once).
qsizetype codepunkte(QStringView text);

}  // namespace kelto::zeichen
