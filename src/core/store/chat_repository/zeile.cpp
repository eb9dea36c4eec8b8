#include "core/store/chat_repository/zeile.h"

#include "base/errors.h"

namespace kelto {

Zeile::Zeile(SqliteAnweisung& anweisung) : _anweisung(anweisung) {
  const int n = anweisung.spalten();
  _spalten.reserve(n);
  for (int i = 0; i < n; ++i) _spalten.insert(anweisung.spaltenName(i), i);
}

int Zeile::index(const char* name) const {
  const auto it = _spalten.constFind(QString::fromLatin1(name));
  if (it == _spalten.constEnd()) throw StateError(QStringLiteral("Spalte fehlt: ") + QLatin1String(name));
  return it.value();
}

QString Zeile::text(const char* name) const { return _anweisung.text(index(name)); }

std::optional<QString> Zeile::textOderNichts(const char* name) const { return _anweisung.textOderNichts(index(name)); }

std::int64_t Zeile::zahl(const char* name) const { return _anweisung.ganzzahl(index(name)); }

std::optional<std::int64_t> Zeile::zahlOderNichts(const char* name) const {
  return _anweisung.ganzzahlOderNichts(index(name));
}

bool Zeile::wahr(const char* name) const {
  const int i = index(name);
  return !_anweisung.istNull(i) && _anweisung.ganzzahl(i) != 0;
}

}  // namespace kelto
