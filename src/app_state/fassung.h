#pragma once

#include <QString>

#include <optional>

namespace kelto::fassung {

// Compares a version text with the program's own version: 1, 0 or -1; none when either text
// cannot be read. Build metadata after "+" does not count; a release is newer than its
// pre-releases, and pre-release texts compare code unit by code unit.
std::optional<int> vergleicheFassungen(const QString& fassung, const QString& eigene);
bool istNeuereFassung(const QString& fassung, const QString& eigene);

}  // namespace kelto::fassung
