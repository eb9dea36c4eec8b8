#include "core/crypto/kelto_address.h"

#include "base/codec.h"
#include "core/crypto/bip39.h"

#include <algorithm>

namespace kelto {

namespace {
constexpr int kChecksumBytes = 3;

// The value of a character of the alphabet "A".."Z", "2".."7" in either case, or -1.
int wert(QChar c) {
  const char16_t u = c.unicode();
  if (u >= 'A' && u <= 'Z') return u - 'A';
  if (u >= 'a' && u <= 'z') return u - 'a';
  if (u >= '2' && u <= '7') return u - '2' + 26;
  return -1;
}

// An address as it is written out: every character a lowercase letter or a digit 2 to 7.
bool kanonisch(const QString& text) {
  return std::all_of(text.begin(), text.end(), [](QChar c) {
    const char16_t u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= '2' && u <= '7');
  });
}
}  // namespace

QString KeltoAddress::encode(QByteArrayView publicKey) {
  if (publicKey.size() != kKeyBytes) {
    throw InvalidAddressFormatException(
        QStringLiteral("Schluessel muss %1 Byte sein, war %2").arg(kKeyBytes).arg(publicKey.size()));
  }
  QByteArray bytes = publicKey.toByteArray();
  bytes += Bip39::_sha256Sync(publicKey).left(kChecksumBytes);
  return codec::base32Encode(bytes).toLower();
}

QByteArray KeltoAddress::decode(const QString& text) {
  // Relays and peers check every address they are sent: one written out as it should be is read
  // as it stands, without the copies that normalizing makes.
  const bool schonNormal = text.size() == kLength && kanonisch(text);
  const QString normalized = schonNormal ? text : normalize(text);
  if (normalized.size() != kLength) {
    throw InvalidAddressFormatException(
        QStringLiteral("Adresse muss %1 Zeichen haben, hatte %2").arg(kLength).arg(normalized.size()));
  }
  const QString upper = schonNormal ? text : normalized.toUpper();
  QByteArray bytes;
  bytes.reserve(kKeyBytes + kChecksumBytes);
  quint32 buffer = 0;
  int bits = 0;
  for (const QChar c : upper) {
    const int value = wert(c);
    if (value < 0) throw InvalidAddressFormatException(QStringLiteral("unerlaubtes Zeichen: \"%1\"").arg(c));
    buffer = (buffer << 5) | static_cast<quint32>(value);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  const QByteArray key = bytes.left(kKeyBytes);
  if (bytes.mid(kKeyBytes, kChecksumBytes) != Bip39::_sha256Sync(key).left(kChecksumBytes)) {
    throw InvalidAddressFormatException(QStringLiteral("Pruefsumme stimmt nicht. Vertippt?"));
  }
  return key;
}

QString KeltoAddress::normalize(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    if (c.isSpace() || c == QLatin1Char('-')) continue;
    out += c;
  }
  return out.toLower();
}

bool KeltoAddress::isValid(const QString& text) {
  try {
    decode(text);
    return true;
  } catch (const InvalidAddressFormatException&) {
    return false;
  }
}

}  // namespace kelto
