/*
 * Builds failure texts at construction, so what() converts nothing.
 */
#include "base/errors.h"

namespace kelto {

// `_what` must stay declared last: text() reads the other two members.
KeltoException::KeltoException(QString name, QString message)
    : _name(std::move(name)), _message(std::move(message)), _what(text().toStdString()) {}

ArgumentError argumentError(const char* argument, const QString& reason) {
  return ArgumentError(QString::fromUtf8(argument) + QStringLiteral(": ") + reason);
}

}  // namespace kelto
