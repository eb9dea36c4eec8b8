/*
 * Reads the current row of a statement by column name. The constructor notes the names once, and
 * each getter finds its index among them. One Zeile follows the statement from step to step, so
 * the statement must outlive it.
 */
#include "core/store/chat_repository/zeile.h"

#include "base/errors.h"

namespace kelto {

Zeile::Zeile(SqliteAnweisung& anweisung) : _anweisung(anweisung) {
  const int n = anweisung.spalten();
  _spalten.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) _spalten.push_back(anweisung.spaltenName(i));
}

int Zeile::index(const char* name) const {
  // A row has a few dozen columns at most: a scan without allocation beats hashing a new text.
  for (std::size_t i = 0; i < _spalten.size(); ++i) {
    // Compares the text, case included; if two columns share a name, the first one wins.
    if (_spalten[i] == name) return static_cast<int>(i);
  }
  throw StateError(QStringLiteral("Spalte fehlt: ") + QLatin1String(name));
}

QString Zeile::text(const char* name) const { return _anweisung.text(index(name)); }

std::optional<QString> Zeile::textOderNichts(const char* name) const { return _anweisung.textOderNichts(index(name)); }

std::int64_t Zeile::zahl(const char* name) const { return _anweisung.ganzzahl(index(name)); }

std::optional<std::int64_t> Zeile::zahlOderNichts(const char* name) const {
  return _anweisung.ganzzahlOderNichts(index(name));
}

// NULL counts as false, any number other than 0 as true.
bool Zeile::wahr(const char* name) const {
  const int i = index(name);
  return !_anweisung.istNull(i) && _anweisung.ganzzahl(i) != 0;
}

}  // namespace kelto
