#pragma once

#include "base/errors.h"
#include "core/fido/client_pin.h"
#include "core/fido/ctap2.h"
#include "core/lock/unlock_factor.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace kelto {

// The slot needs the key's PIN and none was given.
class StickPinNoetigException : public KeltoException {
 public:
  StickPinNoetigException()
      : KeltoException(QStringLiteral("StickPinNoetigException"), QStringLiteral("dieser Stick hat eine PIN")) {}
};

// The key cannot serve as this factor; the German message says why for the log, the reason
// for the screens.
class StickUngeeignetException : public KeltoException {
 public:
  enum class Grund { keinHmacSecret, pinWeg };
  static StickUngeeignetException keinHmacSecret();
  static StickUngeeignetException pinWeg();
  Grund grund() const noexcept { return _grund; }

 private:
  StickUngeeignetException(Grund grund, QString message)
      : KeltoException(QStringLiteral("StickUngeeignetException"), std::move(message)), _grund(grund) {}
  Grund _grund;
};

// A FIDO2 security key as unlock factor: the KEK is the key's hmac-secret output for one
// credential (the slot's handle). The key is always disconnected after use.
class HardwareKeyFactor final : public ErneuerndesOeffnen {
 public:
  // Finds the key on the chosen way and yields a transport to it, not yet connected.
  using TransportQuelle = std::function<QCoro::Task<std::unique_ptr<CtapTransport>>()>;

  // `pin`: the key's PIN, when the user gave one.
  HardwareKeyFactor(TransportQuelle transport, std::optional<QString> pin);

  UnlockFactorKind kind() const override { return UnlockFactorKind::hardwareKey; }
  QString label() const override { return QStringLiteral("Sicherheitsschluessel"); }

  QCoro::Task<KeySlot> createSlot(SecretBytes secret, std::int64_t createdAt) override;
  QCoro::Task<FachOeffnung> oeffne(KeySlot slot) override;

 private:
  struct Sitzung {
    PinProtocolV1 protokoll;
    std::optional<SecretBytes> token;
    std::optional<SecretBytes> tokenKopie() const { return token ? std::optional(token->clone()) : std::nullopt; }
  };
  // Connects, runs the work, and disconnects in every case.
  template <typename T>
  QCoro::Task<T> _amStick(std::function<QCoro::Task<T>(Ctap2&)> arbeit);
  QCoro::Task<Sitzung> _sitzung(ClientPin& pin, CtapInfo info, bool mitPin);
  QCoro::Task<KeySlot> _lege(Ctap2& ctap, SecretBytes secret, std::int64_t createdAt);
  QCoro::Task<FachOeffnung> _oeffne(Ctap2& ctap, KeySlot slot);

  TransportQuelle _transport;
  std::optional<SecretBytes> _pin;  // UTF-8
};

}  // namespace kelto
