#include "core/crypto/kelto_address.h"

#include "base/codec.h"
#include "core/crypto/bip39.h"

namespace kelto {

namespace {
constexpr int kChecksumBytes = 3;
const QString kAlphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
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
  const QString normalized = normalize(text);
  if (normalized.size() != kLength) {
    throw InvalidAddressFormatException(
        QStringLiteral("Adresse muss %1 Zeichen haben, hatte %2").arg(kLength).arg(normalized.size()));
  }
  const QString upper = normalized.toUpper();
  QByteArray bytes;
  bytes.reserve(kKeyBytes + kChecksumBytes);
  quint32 buffer = 0;
  int bits = 0;
  for (const QChar c : upper) {
    const auto value = kAlphabet.indexOf(c);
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
