#pragma once

#include <QString>
#include <QStringList>

namespace kelto {

// The safety number of a conversation as text.
class SafetyNumber {
 public:
  explicit SafetyNumber(QString value) : _value(std::move(value)) {}
  const QString& value() const { return _value; }

  // Consecutive pieces of 5 characters, the last one shorter when the length is not a
  // multiple of 5; none for an empty text.
  QStringList groups() const;

 private:
  QString _value;
};

}  // namespace kelto
