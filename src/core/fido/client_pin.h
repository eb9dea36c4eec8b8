#pragma once

#include "base/errors.h"
#include "base/secret.h"
#include "core/fido/ctap2.h"

#include <QByteArray>
#include <QCborMap>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace kelto {

// The PIN was wrong; `versuche`: the retries the key still allows, when it told.
class PinFalschException : public KeltoException {
 public:
  explicit PinFalschException(std::optional<int> versuche);
  std::optional<int> versuche() const noexcept { return _versuche; }

 private:
  std::optional<int> _versuche;
};

// PIN/UV auth protocol one: ECDH on P-256, AES-256-CBC with a zero IV, 16-byte HMAC tags.
// One per connection; needed for every hmac-secret request.
class PinProtocolV1 {
 public:
  // Key agreement with the key's COSE key map.
  static QCoro::Task<PinProtocolV1> aushandeln(QCborMap schluessel);

  const SecretBytes& gemeinsamesGeheimnis() const { return *_geheimnis; }
  // {1: 2, 3: -25, -1: 1, -2: x, -3: y}
  const QCborMap& plattformSchluessel() const { return _plattformSchluessel; }

  QByteArray verschluessele(QByteArrayView daten) const;
  QByteArray entschluessele(QByteArrayView daten) const;
  // The first 16 bytes of HMAC-SHA-256 over `daten` with `schluessel`.
  static QByteArray beglaubige(QByteArrayView schluessel, QByteArrayView daten);
  QByteArray verschluesselePinHash(const SecretBytes& pinUtf8) const;

  PinProtocolV1(std::shared_ptr<SecretBytes> geheimnis, QCborMap plattformSchluessel)
      : _geheimnis(std::move(geheimnis)), _plattformSchluessel(std::move(plattformSchluessel)) {}

 private:
  std::shared_ptr<SecretBytes> _geheimnis;
  QCborMap _plattformSchluessel;
};

struct PinSitzung {
  PinProtocolV1 protokoll;
  SecretBytes token;
};

// The authenticatorClientPIN sub-commands the program uses; it never sets or changes a PIN.
class ClientPin {
 public:
  explicit ClientPin(Ctap2& ctap) : _ctap(ctap) {}
  QCoro::Task<std::optional<int>> verbleibendeVersuche();
  QCoro::Task<PinProtocolV1> holeSchluesselAustausch();
  // `pinUtf8`: the PIN's UTF-8 bytes; wrong PINs become PinFalschException.
  QCoro::Task<PinSitzung> holeToken(SecretBytes pinUtf8);

 private:
  Ctap2& _ctap;
};

// A byte string, or a list of integers taken as bytes; else CtapFormatException with
// "erwartete Bytes".
QByteArray ctapBytes(const QCborValue& wert);

}  // namespace kelto
