#pragma once

// The storage conventions of the chat tables, shared by the repository's source files.
#include "base/errors.h"
#include "core/models/enums.h"
#include "core/models/zeit.h"
#include "core/store/sqlite_verbindung.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <initializer_list>
#include <optional>

namespace kelto::chat_werte {

inline std::int64_t bit(bool wert) { return wert ? 1 : 0; }

// A stored enum index; an index no value has means the row was not written by this program.
template <typename E>
E enumAus(std::int64_t index) {
  const std::optional<E> wert = ausIndex<E>(index);
  if (!wert) {
    const std::string_view typ = EnumNamen<E>::typ;
    throw FormatError(QStringLiteral("gespeicherter Wert %1 ist kein %2")
                          .arg(index)
                          .arg(QString::fromLatin1(typ.data(), static_cast<qsizetype>(typ.size()))));
  }
  return *wert;
}

inline std::optional<Zeit> zeitOderNichts(const std::optional<std::int64_t>& millis) {
  if (!millis) return std::nullopt;
  return zeitAusMillis(*millis);
}

inline std::optional<std::int64_t> millisOderNichts(const std::optional<Zeit>& zeit) {
  if (!zeit) return std::nullopt;
  return millisVon(*zeit);
}

// The non-NULL paths of a one-column query over anhaenge.
inline QStringList pfadeVon(SqliteVerbindung& verbindung, const char* sql, std::initializer_list<QString> werte) {
  SqliteAnweisung abfrage(verbindung, sql);
  int i = 1;
  for (const QString& wert : werte) abfrage.binde(i++, wert);
  QStringList pfade;
  while (abfrage.schritt()) {
    if (!abfrage.istNull(0)) pfade.append(abfrage.text(0));
  }
  return pfade;
}

}  // namespace kelto::chat_werte
