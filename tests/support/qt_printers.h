#pragma once

// Readable Qt values in GoogleTest failure messages. Force-included into every test
// source (see tests/CMakeLists.txt) so that each translation unit prints alike.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <ostream>

inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

inline void PrintTo(const QByteArray& bytes, std::ostream* os) { *os << "hex:" << bytes.toHex().toStdString(); }

inline void PrintTo(const QStringList& list, std::ostream* os) {
  *os << '[';
  for (qsizetype i = 0; i < list.size(); ++i) *os << (i ? ", \"" : "\"") << list[i].toStdString() << '"';
  *os << ']';
}
