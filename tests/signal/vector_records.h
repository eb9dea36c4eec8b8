#pragma once

#include "signal/errors.h"
#include "support/testdata.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>
#include <ostream>

namespace kelto::signalproto {

// Readable failure output for the error enums.
inline void PrintTo(ErrorDetail detail, std::ostream* out) { *out << qPrintable(detailName(detail)); }
inline void PrintTo(ErrorKind kind, std::ostream* out) { *out << qPrintable(kindName(kind)); }

}  // namespace kelto::signalproto

namespace kelto::test {

// One record of a vector file: `name = value` lines, records separated by an empty line,
// `#` lines are comments. A name may repeat (each occurrence is kept, in order).
struct VectorRecord {
  QList<QPair<QString, QString>> fields;

  bool has(const QString& name) const {
    for (const auto& field : fields) {
      if (field.first == name) return true;
    }
    return false;
  }
  QString text(const QString& name) const {
    for (const auto& field : fields) {
      if (field.first == name) return field.second;
    }
    ADD_FAILURE() << "record has no field " << qPrintable(name);
    return {};
  }
  QStringList texts(const QString& name) const {
    QStringList out;
    for (const auto& field : fields) {
      if (field.first == name) out.append(field.second);
    }
    return out;
  }
  QByteArray hex(const QString& name) const { return QByteArray::fromHex(text(name).toLatin1()); }
  QString name() const {
    return has(QStringLiteral("name")) ? text(QStringLiteral("name")) : text(QStringLiteral("source"));
  }
};

inline QList<VectorRecord> readVectorRecords(const QString& relative) {
  QList<VectorRecord> records;
  VectorRecord current;
  const auto flush = [&] {
    if (!current.fields.isEmpty()) records.append(current);
    current = {};
  };
  for (const QString& line : testdataLines(relative)) {
    if (line.trimmed().isEmpty()) {
      flush();
      continue;
    }
    if (line.startsWith(QLatin1Char('#'))) continue;
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    if (eq < 0) {
      ADD_FAILURE() << "line without '=' in " << qPrintable(relative) << ": " << qPrintable(line);
      continue;
    }
    current.fields.append({line.left(eq).trimmed(), line.mid(eq + 1).trimmed()});
  }
  flush();
  return records;
}

// Runs `body` and returns the detail of the unreadable-input error it throws, or none.
template <typename Body>
std::optional<signalproto::ErrorDetail> detailOf(Body&& body) {
  try {
    body();
  } catch (const signalproto::SignalError& error) {
    EXPECT_EQ(error.kind(), signalproto::ErrorKind::unreadable) << error.what();
    return error.detail();
  }
  return std::nullopt;
}

}  // namespace kelto::test
