#pragma once

#include "base/errors.h"

#include <QByteArray>
#include <QString>

namespace kelto {

KELTO_FAILURE_KIND(InvalidAddressFormatException, KeltoException);

// The user's ID: lower-case base32 of the 32-byte identity public key followed by the
// first 3 bytes of its SHA-256, 56 characters.
class KeltoAddress {
 public:
  static constexpr int kKeyBytes = 32;
  static constexpr int kLength = 56;

  static QString encode(QByteArrayView publicKey);
  static QByteArray decode(const QString& text);
  static QString normalize(const QString& text);
  static bool isValid(const QString& text);
};

}  // namespace kelto
