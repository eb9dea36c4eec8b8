/*
 * Finds a security key over USB or NFC and returns a transport on which the caller still has to
 * run verbinde. The USB way opens the first listed device; the NFC way starts the reader and waits
 * for one tag or for the time limit. After a tag is found the reader stays on, and NfcSitzung
 * takes over the duty to stop it, either when connecting fails or on trenne. Failures to find a
 * key are thrown as KeinStickException with a reason the screens can tell apart.
 */
#include "core/fido/stick_zugang.h"

#include "base/async/completer.h"
#include "core/fido/ctap_hid.h"

#include <exception>

namespace kelto {

QString toString(StickWeg weg) {
  return weg == StickWeg::nfc ? QStringLiteral("StickWeg.nfc") : QStringLiteral("StickWeg.usb");
}

KeinStickException KeinStickException::keinerEingesteckt() {
  return KeinStickException(Grund::keinerEingesteckt,
                            QStringLiteral("Kein Sicherheitsschluessel eingesteckt. Bei USB-C direkt anstecken; "
                                           "ueber einen Adapter erkennt Android ihn oft nicht."));
}

KeinStickException KeinStickException::nfcAus() {
  return KeinStickException(
      Grund::nfcAus, QStringLiteral("NFC ist aus oder nicht verfuegbar. In den Android-Einstellungen einschalten."));
}

KeinStickException KeinStickException::keinerAufgelegt() {
  return KeinStickException(Grund::keinerAufgelegt, QStringLiteral("Kein Sicherheitsschluessel aufgelegt."));
}

KeinStickException KeinStickException::keinIsoDep() {
  return KeinStickException(Grund::keinIsoDep,
                            QStringLiteral("Das ist kein Sicherheitsschluessel; die Karte spricht kein ISO-DEP."));
}

namespace {

// No NFC reader is reachable from this program.
class KeinNfc final : public NfcZugang {
 public:
  bool vorhanden() const override { return false; }
  QCoro::Task<bool> istAn() override {
    throw MissingPluginException(QStringLiteral("nfc"), QStringLiteral("istAn"));
    // Never reached, but it makes the function a coroutine: the exception is then stored in the
    // task and surfaces at co_await, not at the call.
    co_return false;
  }
  void starteLeser(std::function<void(NfcEtikett)>) override {
    throw MissingPluginException(QStringLiteral("nfc"), QStringLiteral("starteLeser"));
  }
  // Does nothing instead of throwing, so that cleanup may call it without replacing the error
  // being handled.
  void beendeLeser() override {}
};

}  // namespace

NfcZugang& plattformNfc() {
  // Static because NfcSitzung keeps a reference to it beyond the call.
  static KeinNfc nfc;
  return nfc;
}

void NfcSitzung::_beende() {
  if (_beendet) return;
  // Set before the call, so the reader is stopped once even if trenne follows a failed verbinde.
  _beendet = true;
  _nfc.beendeLeser();
}

QCoro::Task<> NfcSitzung::verbinde() {
  std::exception_ptr fehler;
  try {
    co_await _transport->verbinde();
  } catch (...) {
    fehler = std::current_exception();
  }
  if (fehler) {
    _beende();
    std::rethrow_exception(fehler);
  }
}

QCoro::Task<> NfcSitzung::trenne() {
  // The error is held back so that _beende runs first, and the caller still learns of it
  // afterwards.
  std::exception_ptr fehler;
  try {
    co_await _transport->trenne();
  } catch (...) {
    fehler = std::current_exception();
  }
  // The reader session ends also when releasing the tag failed.
  _beende();
  if (fehler) std::rethrow_exception(fehler);
}

namespace stick_zugang {

QCoro::Task<std::unique_ptr<CtapTransport>> _ueberUsb(ChannelRegistry& kanaele) {
  const std::vector<UsbStick> sticks = co_await UsbHidGeraet::liste(kanaele);
  if (sticks.empty()) throw KeinStickException::keinerEingesteckt();
  // Taking front() needs the test for an empty list above.
  std::unique_ptr<HidGeraet> geraet = co_await UsbHidGeraet::oeffne(sticks.front().name, kanaele);
  co_return std::make_unique<CtapHidTransport>(std::move(geraet));
}

QCoro::Task<std::unique_ptr<CtapTransport>> _ueberNfc(NfcZugang& nfc) {
  // Asked before the reader starts, so a switched-off NFC fails at once instead of after the 30
  // seconds.
  if (!co_await nfc.istAn()) throw KeinStickException::nfcAus();
  async::Completer<CtapNfcTransport::Austausch> etikett;
  // The callbacks capture copies of the completer that share one result, so whichever comes first,
  // tag or time limit, decides what the co_await below yields.
  std::function<void(NfcEtikett)> gefunden = [etikett](NfcEtikett e) mutable {
    // Only the first tag counts; the completer ignores every later one.
    if (e.isoDep) {
      etikett.complete(std::move(*e.isoDep));
    } else {
      etikett.fail(std::make_exception_ptr(KeinStickException::keinIsoDep()));
    }
  };
  std::function<void()> abgelaufen = [etikett]() mutable {
    etikett.fail(std::make_exception_ptr(KeinStickException::keinerAufgelegt()));
  };
  std::optional<CtapNfcTransport::Austausch> austausch;
  std::exception_ptr fehler;
  try {
    // Inside the try, so a reader that fails while starting is also stopped below.
    nfc.starteLeser(std::move(gefunden));
    const async::TimerHandle frist = async::systemClock().after(kAuflegeFrist, std::move(abgelaufen));
    austausch = co_await etikett;
  } catch (...) {
    fehler = std::current_exception();
  }
  if (fehler) {
    // Until an NfcSitzung exists nobody else would stop the reader, so every failure after the
    // start has to pass through here.
    nfc.beendeLeser();
    std::rethrow_exception(fehler);
  }
  // `austausch` is set whenever no error was caught, so it can be dereferenced here.
  auto transport = std::make_unique<CtapNfcTransport>(std::move(*austausch));
  co_return std::make_unique<NfcSitzung>(std::move(transport), nfc);
}

}  // namespace stick_zugang

}  // namespace kelto
