// Joining: a member opens a window with a code and admits the one device whose request proves
// that code; the new device sends its signed request and looks for itself on the own list.

#include "base/async/clock.h"
#include "base/async/spawn.h"
#include "core/errors/fehler.h"
#include "core/real_messenger_core/real_messenger_core.h"

#include <sodium.h>

namespace kelto {

namespace {

// Runs both sides of admitting a device as two-second polls against the relay. On the member,
// starteHinzufuegen makes a code and _pruefeBeitritte compares the fetched requests with it; the
// first that matches is appended through _veroeffentliche, and the window closes. On the newcomer,
// trittBei signs a request with the code, then _schaueObAufgenommen fetches the own list until
// this device stands on it. Either side gives up after 600000 ms, ten minutes by its own clock.
// The timers and background tasks can outlive the core, so they test a copy of _lebt before
// touching a member again.
constexpr std::int64_t kFensterMs = 600'000;
constexpr std::chrono::milliseconds kTakt{2'000};

std::int64_t beitrittJetztMs() { return async::systemClock().nowMillis(); }

// Compared in constant time, so the duration does not tell how many leading bytes of a proof
// agree. The sizes come first because sodium_memcmp reads the same count from both buffers.
bool gleicheBytes(const QByteArray& a, const QByteArray& b) {
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.constData(), b.constData(), static_cast<std::size_t>(a.size())) == 0;
}

void nullen(SecretBytes& code) { sodium_memzero(code.data(), code.size()); }

}  // namespace

QCoro::Task<QString> RealMessengerCore::starteHinzufuegen() {
  if (_geraeteStand != ListenStand::mitglied) {
    throw StateError(QStringLiteral("nur ein Geraet der Liste kann Geraete hinzufuegen"));
  }
  // An earlier window ends first: its code is wiped and its timer cancelled, so one code counts at
  // a time.
  beendeHinzufuegen();
  _beitrittscode = Beitrittscode::neu();
  _beitrittscodeBis = beitrittJetztMs() + kFensterMs;
  _zuletztHinzugefuegt.reset();
  _planeBeitrittsTakt();
  _imHintergrund(_pruefeBeitritte(), QStringLiteral("Beitritte"));
  _meldeGeraete();
  co_return Beitrittscode::zeige(*_beitrittscode);
}

std::optional<QString> RealMessengerCore::beitrittscode() const {
  // An expired code is withheld here even if no tick has closed the window yet; in the very last
  // millisecond it still counts.
  if (!_beitrittscode || !_beitrittscodeBis || beitrittJetztMs() > *_beitrittscodeBis) return std::nullopt;
  return Beitrittscode::zeige(*_beitrittscode);
}

void RealMessengerCore::beendeHinzufuegen() {
  _beitrittsTakt.cancel();
  if (_beitrittscode) nullen(*_beitrittscode);
  _beitrittscode.reset();
  _beitrittscodeBis.reset();
  _meldeGeraete();
}

void RealMessengerCore::_planeBeitrittsTakt() {
  std::function<void()> feuer = [this, lebt = _lebt] {
    if (!*lebt || !_beitrittscode) return;
    // Core and flag are parameters, not captures: the closure dies at the end of this statement,
    // while parameters live on in the coroutine's frame.
    QCoro::Task<> runde = [](RealMessengerCore* k, std::shared_ptr<bool> l) -> QCoro::Task<> {
      co_await k->_pruefeBeitritte();
      if (*l && k->_beitrittscode) k->_planeBeitrittsTakt();
    }(this, lebt);
    _imHintergrund(std::move(runde), QStringLiteral("Beitritte"));
  };
  _beitrittsTakt = async::systemClock().after(kTakt, std::move(feuer));
}

QCoro::Task<> RealMessengerCore::_pruefeBeitritte() {
  // The look started by starteHinzufuegen and a tick can meet when a fetch takes longer than two
  // seconds; the second one leaves.
  if (!_beitrittscode || _beitritteInArbeit) co_return;
  if (_beitrittscodeBis && beitrittJetztMs() > *_beitrittscodeBis) {
    beendeHinzufuegen();
    co_return;
  }
  const std::shared_ptr<RelayClient> relay = _relay;
  if (!relay || !_store) co_return;
  const std::optional<Geraeteliste> eigene = _eigeneListeOderNull();
  if (!eigene) co_return;
  _beitritteInArbeit = true;
  const std::shared_ptr<bool> lebt = _lebt;
  try {
    const std::vector<json::Json> anfragen = co_await relay->holeBeitritte(_eigeneAdresse());
    for (const json::Json& wire : anfragen) {
      if (!*lebt || !_beitrittscode || !_store) break;
      std::optional<Beitrittsanfrage> anfrage;
      try {
        anfrage = Beitrittsanfrage::pruefe(wire, _eigeneAdresse());
      } catch (const GeraetelisteUngueltig&) {
        continue;
      }
      // The expected proof is computed from the held code together with the address, id and key of
      // this request, so it has to fit the very key that would be listed.
      const QByteArray soll = Beitrittsanfrage::rechneNachweis(*_beitrittscode, anfrage->adresse(), anfrage->geraetId(),
                                                               anfrage->geraeteSchluessel());
      if (!gleicheBytes(soll, anfrage->nachweis())) continue;
      if (_eigeneListeOderNull()->kennungen().contains(anfrage->geraetId())) continue;
      const GeraeteEintrag neu = anfrage->eintrag();
      // Passed as a function, not a finished list: after a conflict _veroeffentliche applies it
      // again to the list another device stored.
      ListenAenderung dazu = [neu](const Geraeteliste& liste) {
        std::vector<GeraeteEintrag> eintraege = liste.eintraege();
        eintraege.push_back(neu);
        return eintraege;
      };
      co_await _veroeffentliche(std::move(dazu));
      if (!*lebt) co_return;
      // Set before beendeHinzufuegen, so that it is in place when that reports the devices; a
      // failed publication skips both and leaves the window open.
      _zuletztHinzugefuegt = anfrage->geraetId();
      beendeHinzufuegen();
      _imHintergrund(_frischeEigeneGeraeteAuf(), QStringLiteral("eigene Geraete nach Beitritt"));
      break;
    }
  } catch (...) {
    // The window stays open; the next tick asks again.
  }
  if (*lebt) _beitritteInArbeit = false;
}

QCoro::Task<> RealMessengerCore::trittBei(QString code) {
  std::optional<SecretBytes> bytes = Beitrittscode::lies(code);
  if (!bytes) throw FormatError(QStringLiteral("kein Beitrittscode"));
  _fordereOffen();
  const std::shared_ptr<RelayClient> client = _httpRelay();
  const std::uint64_t stand = _oeffnungsStand;
  const std::optional<json::Json> wire = co_await client->holeGeraeteliste(_eigeneAdresse());
  _fordereOffen();
  const std::optional<Geraeteliste> liste = _nimmListe(_eigeneAdresse(), wire);
  if (!liste) throw RelayException(QStringLiteral("keine Geraeteliste"));
  // Done before signing, because the request carries this device's id and a member passes over an
  // id that is already on its list.
  co_await _sorgeFuerFreieKennung(client, *liste);
  const signalproto::PrivateKey schluessel = co_await _gibGeraeteschluessel();
  if (stand != _oeffnungsStand || !_store) throw NotInitializedException(QString::fromLatin1(kNichtInitialisiert));
  const Beitrittsanfrage anfrage =
      Beitrittsanfrage::unterschreibe(*bytes, _eigeneGeraetId(), schluessel, _store->identity(), _eigeneInfo());
  nullen(*bytes);
  co_await client->beantrageBeitritt(anfrage);
  _fordereOffen();
  _aufnahmeBis = beitrittJetztMs() + kFensterMs;
  _setzeListenStand(ListenStand::wartetAufBestaetigung);
  _aufnahmeTakt.cancel();
  _planeAufnahmeTakt();
}

void RealMessengerCore::_planeAufnahmeTakt() {
  std::function<void()> feuer = [this, lebt = _lebt] {
    if (!*lebt) return;
    // The next tick is armed only when this look has ended: a slow fetch never overlaps another.
    QCoro::Task<> runde = [](RealMessengerCore* k, std::shared_ptr<bool> l) -> QCoro::Task<> {
      co_await k->_schaueObAufgenommen();
      if (*l && k->_aufnahmeBis) k->_planeAufnahmeTakt();
    }(this, lebt);
    _imHintergrund(std::move(runde), QStringLiteral("Aufnahme"));
  };
  _aufnahmeTakt = async::systemClock().after(kTakt, std::move(feuer));
}

QCoro::Task<> RealMessengerCore::_schaueObAufgenommen() {
  if ((_aufnahmeBis && beitrittJetztMs() > *_aufnahmeBis) || !_store) {
    brichBeitrittAb();
    co_return;
  }
  const std::shared_ptr<bool> lebt = _lebt;
  try {
    const std::shared_ptr<RelayClient> client = _httpRelay();
    const std::uint64_t stand = _oeffnungsStand;
    const std::optional<json::Json> wire = co_await client->holeGeraeteliste(_eigeneAdresse());
    if (!*lebt || stand != _oeffnungsStand || !_store) co_return;
    const std::optional<Geraeteliste> liste = _nimmListe(_eigeneAdresse(), wire);
    const std::optional<QByteArray> schluessel = _eigenerSchluesselOderNull();
    // Id and key must both match; the id alone could stand there for another device.
    if (liste && schluessel && liste->enthaelt(_eigeneGeraetId(), *schluessel)) {
      _wirdMitglied(*liste);
      _abgewiesen = false;
      _imHintergrund(_schritte->connect(), QStringLiteral("Verbindung nach Aufnahme"));
    }
  } catch (...) {
    // The next tick looks again.
  }
}

void RealMessengerCore::brichBeitrittAb() {
  _aufnahmeTakt.cancel();
  _aufnahmeBis.reset();
  // setzeZurueck calls this too, possibly on a member, whose standing must stay as it is.
  if (_geraeteStand == ListenStand::wartetAufBestaetigung) _setzeListenStand(ListenStand::beitrittNoetig);
}

}  // namespace kelto
