#pragma once

#include "base/codec.h"

#include <QByteArray>
#include <QString>

namespace kelto::test {

// Bytes written as hex text in a test table.
inline QByteArray hex(const char* text) { return codec::hexDecode(QString::fromLatin1(text)); }

}  // namespace kelto::test
