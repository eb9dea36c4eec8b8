#pragma once

#include "base/async/clock.h"
#include "base/channels.h"
#include "base/errors.h"
#include "core/fido/ctap2.h"
#include "core/fido/ctap_nfc.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace kelto {

// How the security key is reached.
enum class StickWeg { nfc, usb };
QString toString(StickWeg weg);

// No usable security key was found. The message is German and for the log; the screens
// show their own text for the reason.
class KeinStickException : public KeltoException {
 public:
  enum class Grund { keinerEingesteckt, nfcAus, keinerAufgelegt, keinIsoDep };
  static KeinStickException keinerEingesteckt();
  static KeinStickException nfcAus();
  static KeinStickException keinerAufgelegt();
  static KeinStickException keinIsoDep();
  Grund grund() const noexcept { return _grund; }

 private:
  KeinStickException(Grund grund, QString message)
      : KeltoException(QStringLiteral("KeinStickException"), std::move(message)), _grund(grund) {}
  Grund _grund;
};

// A tag the NFC reader found; `isoDep` is absent when the tag does not speak ISO-DEP.
struct NfcEtikett {
  std::optional<CtapNfcTransport::Austausch> isoDep;
};

// The platform's NFC access.
class NfcZugang {
 public:
  virtual ~NfcZugang() = default;
  // Whether this platform has an NFC service at all, switched on or not: without one the
  // screens offer no NFC.
  virtual bool vorhanden() const = 0;
  // Whether NFC is present and switched on.
  virtual QCoro::Task<bool> istAn() = 0;
  // Polls for ISO 14443 tags and reports each one it finds.
  virtual void starteLeser(std::function<void(NfcEtikett)> gefunden) = 0;
  virtual void beendeLeser() = 0;
};

// The NFC access of this platform: there is none (`vorhanden` is false), and every request
// fails at once.
NfcZugang& plattformNfc();

// A transport to a key on an NFC tag that also ends the reader session when it is released.
class NfcSitzung final : public CtapTransport {
 public:
  NfcSitzung(std::unique_ptr<CtapNfcTransport> transport, NfcZugang& nfc)
      : _transport(std::move(transport)), _nfc(nfc) {}
  // A failed SELECT ends the reader session too: the caller releases only what connected.
  QCoro::Task<> verbinde() override;
  QCoro::Task<QByteArray> sende(QByteArray anfrage) override {
    co_return co_await _transport->sende(std::move(anfrage));
  }
  QCoro::Task<> trenne() override;

 private:
  void _beende();

  std::unique_ptr<CtapNfcTransport> _transport;
  NfcZugang& _nfc;
  bool _beendet = false;
};

// A transport to the key on the way the user chose, ready for verbinde().
namespace stick_zugang {

// The first listed USB key; KeinStickException when none is attached.
QCoro::Task<std::unique_ptr<CtapTransport>> _ueberUsb(ChannelRegistry& kanaele = ChannelRegistry::instance());
// The first tag laid on the reader within 30 seconds.
QCoro::Task<std::unique_ptr<CtapTransport>> _ueberNfc(NfcZugang& nfc = plattformNfc());

inline constexpr std::chrono::seconds kAuflegeFrist{30};

}  // namespace stick_zugang

}  // namespace kelto
