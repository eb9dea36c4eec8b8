#pragma once

#include "base/secret.h"
#include "core/fido/client_pin.h"
#include "core/fido/ctap2.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace kelto {

// One credential on a security key; the vault keeps its id as the slot's handle.
struct StickZugang {
  QByteArray kennung;
};

// CTAP2's hmac-secret extension: one credential made at enrolment, and the same 32 bytes
// from it for the same salt at every unlock.
class HmacSecret {
 public:
  // The fixed request values of every installation; never change them.
  static const QByteArray& salz();            // SHA-256 of a 17-character label
  static const QByteArray& anmeldungsHash();  // client data hash of enrolment
  static const QByteArray& oeffnungsHash();   // client data hash of unlocking
  static QString rpId();

  explicit HmacSecret(Ctap2& ctap) : _ctap(ctap) {}

  // authenticatorMakeCredential with hmac-secret; the user touches the key.
  // `token`: the PIN token, when the PIN was used. The protocol is not needed by this command.
  QCoro::Task<StickZugang> legeZugangAn(PinProtocolV1 protokoll, std::optional<SecretBytes> token);
  // authenticatorGetAssertion for that credential; the first 32 bytes of the output.
  QCoro::Task<SecretBytes> holeGeheimnis(PinProtocolV1 protokoll, std::optional<SecretBytes> token, StickZugang zugang);

  // The encrypted hmac-secret output inside authenticator data.
  static QByteArray _findeHmacAusgabe(const QByteArray& authData);

 private:
  Ctap2& _ctap;
};

}  // namespace kelto
