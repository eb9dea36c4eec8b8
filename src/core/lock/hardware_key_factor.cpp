/*
 * Seals and opens vault slots with a key that a FIDO2 stick computes through hmac-secret. The
 * public methods pack their work into a function that runs between connecting and disconnecting
 * the stick. Inside, a PIN protocol session is set up first, with a token if the PIN is used, and
 * then the stick's secret is fetched. A stick gives different secrets with and without user
 * verification, so a slot records which way it was made and opening has to repeat it.
 */
#include "core/lock/hardware_key_factor.h"

#include "core/fido/hmac_secret.h"

#include <exception>

namespace kelto {

StickUngeeignetException StickUngeeignetException::keinHmacSecret() {
  return StickUngeeignetException(
      Grund::keinHmacSecret,
      QStringLiteral(
          "Dieser Stick kann hmac-secret nicht. Damit laesst sich kein gleichbleibendes Geheimnis aus ihm holen."));
}

StickUngeeignetException StickUngeeignetException::pinWeg() {
  return StickUngeeignetException(
      Grund::pinWeg,
      QStringLiteral("Dieses Fach wurde mit der PIN des Sticks angelegt, der Stick hat aber keine PIN mehr. Wurde "
                     "er zurueckgesetzt?"));
}

HardwareKeyFactor::HardwareKeyFactor(TransportQuelle transport, std::optional<QString> pin)
    : _transport(std::move(transport)) {
  if (pin) {
    // The encoded PIN is wiped once SecretBytes holds its own copy.
    QByteArray utf8 = pin->toUtf8();
    _pin = SecretBytes::copyOf(utf8);
    wipe(utf8);
  }
}

QCoro::Task<HardwareKeyFactor::Sitzung> HardwareKeyFactor::_sitzung(ClientPin& pin, CtapInfo info, bool mitPin) {
  if (!mitPin) {
    // Awaited in a statement of its own: g++ 12 destroys a temporary twice otherwise.
    PinProtocolV1 protokoll = co_await pin.holeSchluesselAustausch();
    co_return Sitzung{std::move(protokoll), std::nullopt};
  }
  // Tested before the missing PIN, so a stick that has lost its PIN is reported as such and the
  // user is not asked for a PIN that no longer exists.
  if (!info.hatPin()) throw StickUngeeignetException::pinWeg();
  if (!_pin) throw StickPinNoetigException();
  // A clone is handed over, so the same factor can open another session later.
  PinSitzung sitzung = co_await pin.holeToken(_pin->clone());
  co_return Sitzung{std::move(sitzung.protokoll), std::move(sitzung.token)};
}

QCoro::Task<KeySlot> HardwareKeyFactor::_lege(Ctap2& ctap, SecretBytes secret, std::int64_t createdAt) {
  const CtapInfo info = co_await ctap.holeInfo();
  if (!info.kannHmacSecret()) throw StickUngeeignetException::keinHmacSecret();
  ClientPin pin(ctap);
  // The stick's present state decides whether the PIN is used, and the result is stored in the
  // slot as uv for _oeffne to follow.
  const bool mitPin = info.hatPin();
  const Sitzung sitzung = co_await _sitzung(pin, info, mitPin);
  HmacSecret hmac(ctap);
  const StickZugang zugang = co_await hmac.legeZugangAn(sitzung.protokoll, sitzung.tokenKopie());
  const SecretBytes kek = co_await hmac.holeGeheimnis(sitzung.protokoll, sitzung.tokenKopie(), zugang);
  co_return KeyVault::sealSlot(createdAt, kek, kind(), label(), secret,
                               SlotAngaben{.handle = zugang.kennung, .uv = mitPin});
}

QCoro::Task<FachOeffnung> HardwareKeyFactor::_oeffne(Ctap2& ctap, KeySlot slot) {
  const CtapInfo info = co_await ctap.holeInfo();
  if (!info.kannHmacSecret()) throw StickUngeeignetException::keinHmacSecret();
  ClientPin pin(ctap);
  HmacSecret hmac(ctap);
  // Relies on oeffne having refused slots without a handle.
  const StickZugang zugang{*slot.handle};
  // A slot made before the flag existed: try as the key is now (with its PIN if it has
  // one), then once without the token.
  const bool mitPin = slot.uv.value_or(info.hatPin());
  const Sitzung sitzung = co_await _sitzung(pin, info, mitPin);
  const SecretBytes kek = co_await hmac.holeGeheimnis(sitzung.protokoll, sitzung.tokenKopie(), zugang);
  // With a recorded flag there is exactly one attempt; only slots without it go on to the trial
  // below, where the way that worked is passed on to oeffneUndErneuere.
  if (slot.uv) co_return KeyVault::oeffneUndErneuere(slot, kek, slot.uv);
  bool ohneToken = false;
  try {
    co_return KeyVault::oeffneUndErneuere(slot, kek, mitPin);
  } catch (const UnlockFailedException&) {
    // If the first attempt already ran without a token, a second would be the same, so the failure
    // goes to the caller.
    if (!mitPin) throw;
    // C++ does not allow co_await inside a handler, so the second attempt has to follow after the
    // catch block.
    ohneToken = true;
  }
  Q_ASSERT(ohneToken);
  const SecretBytes ohne = co_await hmac.holeGeheimnis(sitzung.protokoll, std::nullopt, zugang);
  co_return KeyVault::oeffneUndErneuere(slot, ohne, false);
}

template <typename T>
QCoro::Task<T> HardwareKeyFactor::_amStick(std::function<QCoro::Task<T>(Ctap2&)> arbeit) {
  std::unique_ptr<CtapTransport> transport = co_await _transport();
  co_await transport->verbinde();
  std::exception_ptr fehler;
  std::optional<T> ergebnis;
  try {
    Ctap2 ctap(*transport);
    ergebnis = co_await arbeit(ctap);
  } catch (...) {
    // Kept for later, since the disconnect must be awaited outside the handler and should precede
    // the rethrow.
    fehler = std::current_exception();
  }
  // Always released; a failure of the release itself changes nothing.
  try {
    co_await transport->trenne();
  } catch (...) {
  }
  if (fehler) std::rethrow_exception(fehler);
  co_return std::move(*ergebnis);
}

QCoro::Task<KeySlot> HardwareKeyFactor::createSlot(SecretBytes secret, std::int64_t createdAt) {
  // The work may run after this call has returned: it keeps the secret itself.
  auto geheim = std::make_shared<SecretBytes>(std::move(secret));
  std::function<QCoro::Task<KeySlot>(Ctap2&)> arbeit = [this, geheim, createdAt](Ctap2& ctap) {
    return _lege(ctap, geheim->clone(), createdAt);
  };
  return _amStick<KeySlot>(std::move(arbeit));
}

QCoro::Task<FachOeffnung> HardwareKeyFactor::oeffne(KeySlot slot) {
  // This method is not a coroutine itself: the exception leaves the call directly, before a task
  // exists and before the stick is looked for.
  if (!slot.handle) {
    throw VaultFormatException(QStringLiteral("Stick-Fach ohne Zugangskennung; so laesst es sich nicht oeffnen"));
  }
  auto gemerkt = std::make_shared<KeySlot>(std::move(slot));
  std::function<QCoro::Task<FachOeffnung>(Ctap2&)> arbeit = [this, gemerkt](Ctap2& ctap) {
    return _oeffne(ctap, *gemerkt);
  };
  return _amStick<FachOeffnung>(std::move(arbeit));
}

}  // namespace kelto
