/*
 * Puts together the byte strings that signatures are checked over, where field order, line feeds
 * and number encoding must match the signer's bytes exactly, or a genuine signature fails.
 */
#include "signiert.h"

#include "base/crypto.h"
#include "core/wire/etiketten.h"

#include <QtEndian>

namespace kelto::relay::signiert {

QByteArray registrierung(const std::optional<QString>& name, const QByteArray& nonce, const QByteArray& kanonisch) {
  return registrierungMitHash(name, nonce, crypto::sha256(kanonisch));
}

QByteArray registrierungMitHash(const std::optional<QString>& name, const QByteArray& nonce, const QByteArray& hash) {
  QByteArray b;
  // Without a name b stays empty, so the result is the bare nonce and hash.
  if (name) b = etiketten::alsBytes(etiketten::kRegistrierung).toByteArray() + name->toUtf8() + '\n';
  return b + nonce + hash;
}

QByteArray anmeldung(const std::optional<QString>& name, const QString& adresse, std::int64_t geraet, bool mitGeraetId,
                     const QByteArray& nonce) {
  if (name) {
    return etiketten::alsBytes(etiketten::kAnmeldung).toByteArray() + name->toUtf8() + '\n' + adresse.toUtf8() + '\n' +
           QByteArray::number(geraet) + '\n' + nonce;
  }
  QByteArray b = nonce;
  if (mitGeraetId) {
    char be[4];
    // Device 258 becomes the bytes 00 00 01 02; append gets the length because such zero bytes
    // would end a C string.
    qToBigEndian(static_cast<quint32>(geraet), be);
    b.append(be, 4);
  }
  return b;
}

QByteArray geraeteMitzeichnung(const QByteArray& signiert) {
  return etiketten::alsBytes(etiketten::kGeraeteAnmeldung).toByteArray() + signiert;
}

}  // namespace kelto::relay::signiert
