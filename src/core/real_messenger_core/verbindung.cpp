// The core's side of the relay connection: attempts, device id, registration, events, cover
// traffic and the push endpoint.

#include "base/async/spawn.h"
#include "base/secret.h"
#include "core/crypto/kelto_address.h"
#include "core/errors/fehler.h"
#include "core/real_messenger_core/prekey_vorrat.h"
#include "core/real_messenger_core/real_messenger_core.h"
#include "core/store/meta_schluessel.h"
#include "core/store/sqlite_verbindung.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <vector>

namespace kelto {

namespace {

namespace ms = meta_schluessel;

// None for an absent or non-numeric value.
std::optional<std::int64_t> metaZahl(EncryptedDatabase& db, const char* key) {
  const std::optional<QString> text = db.meta(meta(key));
  if (!text) return std::nullopt;
  // The whole text must be a decimal number that fits: an empty text, "12a" or an overflow clears
  // `ok`.
  bool ok = false;
  const qlonglong wert = text->toLongLong(&ok, 10);
  return ok ? std::optional<std::int64_t>(wert) : std::nullopt;
}

// A uniform draw in [0, 1) with 53 random bits from the secure generator.
double zufallEins() {
  const QByteArray bytes = randomBytes(8);
  std::uint64_t wert = 0;
  // Without the cast to unsigned a byte from 0x80 up would be sign-extended and set all bits above
  // it.
  for (const char b : bytes) wert = (wert << 8) | static_cast<std::uint8_t>(b);
  // The shift leaves 53 bits, which a double holds exactly, and the divisor is 2^53: the largest
  // result is (2^53 - 1) / 2^53, never 1, so that `1.0 - u` in the noise timer stays above 0 and
  // its logarithm finite.
  return static_cast<double>(wert >> 11) / 9007199254740992.0;
}

// Mean of the exponential draw before it is clamped to the two bounds below.
constexpr std::int64_t kGeraeuschMittelMs = 45'000;
constexpr std::int64_t kGeraeuschMinMs = 4'000;
constexpr std::int64_t kGeraeuschMaxMs = 180'000;

QCoro::Task<> fuelleUndMeldeAn(RealMessengerCore* kern, std::shared_ptr<bool> lebt) {
  // A failing refill is not swallowed: it reaches the reporter of unawaited tasks.
  co_await kern->_fuelleVorratAuf(true);
  // Checked after the refill: the core may be gone by then, or the line taken down.
  if (!*lebt || !kern->relay()) co_return;
  try {
    co_await kern->_meldeAn(kern->relay());
  } catch (...) {
    // The next connect compares the bundle state and registers again.
  }
}

}  // namespace

QCoro::Task<> KernVerbindungsSchritte::connect() { return _kern.connect(); }
QCoro::Task<> KernVerbindungsSchritte::disconnect() { return _kern.disconnect(); }
void KernVerbindungsSchritte::_planeGeraeusch() { _kern._planeGeraeusch(); }

QUrl RealMessengerCore::_relayWeg() const {
  // The Tor address needs both the setting and a usable address; in every other case the ordinary
  // one is returned.
  if (_einstellungen.tor() && _torRelayUri.isValid() && !_torRelayUri.isEmpty()) return _torRelayUri;
  return _relayUri;
}

std::shared_ptr<RelayClient> RealMessengerCore::_neuerRelay(const SignalIdentity& identity) {
  std::optional<std::int64_t> id;
  // Only a number other than 1 is passed on; the same rule holds in `connect` and in `_meldeAn`.
  if (_geraetId && *_geraetId != 1) id = *_geraetId;
  auto client = std::make_shared<RelayClient>(_relayWeg(), id, identity.clone());
  // Nothing leaves before the writes it may depend on are on disk.
  client->setzeVorDemSenden([this, lebt = _lebt] {
    if (!*lebt) return;
    try {
      _machDauerhaft();
    } catch (...) {
      // The failure is passed on instead of swallowed, so that the sending side learns that the
      // writes are not on disk.
      throw StateError(QStringLiteral("gesammelte Aenderungen nicht geschrieben"));
    }
  });
  return client;
}

// Runs through device number, own device list, registration and line, in this order, as each step
// needs the one before. After each wait `meins` tells whether the attempt still counts; the
// outcome is sorted only after the `try`, because C++ allows no `co_await` inside a `catch`.
QCoro::Task<> RealMessengerCore::connect() {
  _fordereOffen();
  // Taking the line down comes before the state, so that a line from before the switch to this
  // mode ends too.
  if (_einstellungen.nurNahbereich()) {
    co_await _raeumeVerbindungAb();
    _setzeVerbindung(ConnectionState::disconnected);
    co_return;
  }
  if (_verbindung == ConnectionState::online || _verbindung == ConnectionState::connecting) co_return;
  // Set before the first wait: a second call during the attempt sees `connecting` and returns.
  _setzeVerbindung(ConnectionState::connecting);
  _relayKenntGeraete = false;
  _abgewiesen = false;
  const std::shared_ptr<RelayClient> client = _neuerRelay(_store->identity());
  // Stored before the first wait, because `meins` and `_ermittleGeraetId` recognize the attempt by
  // this pointer.
  _relay = client;
  const std::shared_ptr<bool> lebt = _lebt;
  const std::shared_ptr<KernSchritte> schritte = _schritte;
  // True while no later action replaced or cleared this attempt's client.
  auto meins = [this, lebt, client] { return *lebt && _relay == client; };

  std::exception_ptr fehler;
  bool abgelehnt = false;
  try {
    co_await _ermittleGeraetId(client);
    if (meins()) {
      // The client was made before the number was settled, so it is given the number now, before
      // anything is registered.
      if (_geraetId && *_geraetId != 1) client->geraetId = *_geraetId;
      const bool ok = co_await schritte->_pruefeEigeneListe(client);
      if (meins()) {
        if (!ok) {
          abgelehnt = true;
        } else {
          co_await _meldeAnWennNoetig(client);
          if (meins()) {
            // Listening starts before the line opens, so that events arriving during `connect`
            // find their listener.
            _relayAbo = client->events().listen([this](const RelayEreignis& e) { _verarbeiteRelayEreignis(e); });
            co_await client->connect();
          }
        }
      }
    }
  } catch (...) {
    fehler = std::current_exception();
  }
  // Overtaken: only this attempt's client is given up. The connection state is left alone, since
  // it belongs to whatever replaced it.
  if (!meins()) {
    co_await _gibAuf(client);
    co_return;
  }
  if (abgelehnt) {
    co_await _raeumeVerbindungAb();
    // A new `_relay` after the wait means that another connect has begun, which now owns the
    // state.
    if (!*lebt || _relay) co_return;
    // For a signed-off device no error state is set.
    if (_geraeteStand != ListenStand::abgemeldet) _setzeVerbindung(ConnectionState::error);
    co_return;
  }
  if (fehler) {
    // Rethrown only to sort the error by type; what needs a wait follows after the handlers.
    bool status507 = false;
    try {
      std::rethrow_exception(fehler);
    } catch (const RelayAbgemeldetFehler&) {
      _imHintergrund(schritte->_frischeEigeneListeAuf(), QStringLiteral("eigene Geraeteliste nach 4410"));
    } catch (const RelayUnbekannt&) {
      // With the stored registration gone, the next connect finds no reported bundle state and
      // registers in full.
      if (_datenbank) _vergissAnmeldung();
    } catch (const RelayException& e) {
      status507 = e.status() == 507;
    } catch (...) {
      // Any other failure only ends the attempt; the application state reconnects.
    }
    // Holds the outcome of this attempt only; the next `connect` resets it.
    _abgewiesen = status507;
    co_await _raeumeVerbindungAb();
    // A connect started while the line was taken down owns the state now.
    if (*lebt && !_relay) _setzeVerbindung(ConnectionState::error);
    co_return;
  }
  // The state has to be set before the noise is planned, as `_planeGeraeusch` returns at once
  // unless it is `online`.
  _setzeVerbindung(ConnectionState::online);
  _planeGeraeusch();
  // The lambda captures nothing and takes both values as parameters: those are copied into the
  // coroutine's frame, while captures would die with the temporary lambda at the first suspension.
  QCoro::Task<> eigene = [](RealMessengerCore* kern, std::shared_ptr<bool> weiter) -> QCoro::Task<> {
    co_await kern->_frischeEigeneGeraeteAuf();
    // The resend waits until the sessions to the own devices were tried, so that it can reach them
    // too.
    if (*weiter) kern->_stosseNachversandAn();
  }(this, lebt);
  _imHintergrund(std::move(eigene), QStringLiteral("Sitzungen zu den eigenen Geraeten"));
  _imHintergrund(schritte->_wiederholeKontaktanfragen(), QStringLiteral("offene Kontaktanfragen"));
}

QCoro::Task<> RealMessengerCore::disconnect() {
  // Stopped first, so that no noise is sent while the line is being taken down.
  _geraeuschTakt.cancel();
  co_await _raeumeVerbindungAb();
  _setzeVerbindung(ConnectionState::disconnected);
}

void RealMessengerCore::setPushEndpoint(std::optional<QString> endpoint) {
  // Nothing is remembered here: without a relay client the endpoint is dropped.
  if (!_relay) return;
  try {
    _relay->setzePushEndpunkt(std::move(endpoint));
  } catch (...) {
    // Without a line the endpoint goes with the next connect's caller.
  }
}

// Draws evenly from the free numbers 2 to 127; 1 is never drawn, as `_ermittleGeraetId` gives it
// out itself. With {1, 2, 3} taken, 124 candidates remain. No result when all are taken.
std::optional<int> RealMessengerCore::_neueGeraetId(const std::set<std::int64_t>& belegt) const {
  std::vector<int> frei;
  for (int id = 2; id <= 127; ++id) {
    if (!belegt.contains(id)) frei.push_back(id);
  }
  if (frei.empty()) return std::nullopt;
  return frei[randomUniform(static_cast<std::uint32_t>(frei.size()))];
}

// Settles the device number once. An address the relay does not know gets 1, as does an answer
// with no devices; if devices exist, a free number is drawn, so that a new device does not take
// over the number of another.
QCoro::Task<> RealMessengerCore::_ermittleGeraetId(std::shared_ptr<RelayClient> client) {
  // A number once set is kept, and the relay is not asked.
  if (_geraetId) co_return;
  const bool verworfen = _geraetIdVerworfen;
  const std::uint64_t stand = _oeffnungsStand;
  const std::shared_ptr<bool> lebt = _lebt;
  std::optional<std::vector<std::int64_t>> ids;
  bool unbekannt = false;
  try {
    ids = co_await client->geraeteliste(_eigeneAdresse());
  } catch (const RelayException& e) {
    // Only 404 says that the address is unknown; any other failure must end the attempt, or a mere
    // disturbance would lead to number 1 on an address already in use.
    if (e.status() != 404) throw;
    unbekannt = true;
  }
  // Locked or reopened meanwhile: the attempt is overtaken and its caller sees that.
  if (!*lebt || stand != _oeffnungsStand || !_datenbank || _relay != client) co_return;
  if (unbekannt) {
    _relayKenntGeraete = true;
    // Has to be read before `_loescheMeta` below removes the mark: it records that a restore met a
    // relay that does not know the address.
    if (_datenbank->meta(meta(ms::kWiederherstellungOffen)) == QStringLiteral("1")) {
      _setzeMeta(meta(ms::kWiederherstellungUnbekannt), QStringLiteral("1"));
    }
  } else {
    _relayKenntGeraete = ids.has_value();
  }
  _loescheMeta(meta(ms::kWiederherstellungOffen));
  if (ids) _geraeteZahl = static_cast<int>(ids->size());
  int id = 1;
  // An answer of {} gives 1 and {1} gives a draw from 2 to 127. After a discarded number even {}
  // leads to a draw, so that 1 is not taken then.
  if (ids && (!ids->empty() || verworfen)) {
    const std::optional<int> frei = _neueGeraetId(std::set<std::int64_t>(ids->begin(), ids->end()));
    // Thrown before any number is stored, so the next attempt asks again.
    if (!frei) throw RelayException(QStringLiteral("keine freie Geraetenummer"));
    id = *frei;
  }
  _setzeGeraetId(id);
  if (verworfen) {
    _geraetIdVerworfen = false;
    // The stored registration belongs to the discarded number; without it `_meldeAnWennNoetig`
    // registers anew under the new one.
    _vergissAnmeldung();
  }
}

QCoro::Task<> RealMessengerCore::_meldeAnWennNoetig(std::shared_ptr<RelayClient> client) {
  _fordereOffen();
  const std::optional<QString> gemeldet = _datenbank->meta(meta(ms::kRelayPrekeyCount));
  const std::optional<QString> bei = _datenbank->meta(meta(ms::kRelayAngemeldetBei));
  // A missing entry differs from every state, so a first connect and a forgotten registration both
  // register.
  const bool anders = gemeldet != PreKeyVorrat::buendelStand(*_store);
  // Compared with `_relayUri`, not with the address `_relayWeg` picks: changing the route through
  // Tor alone causes no new registration. A missing entry is no reason by itself.
  if (anders || (bei && *bei != _relayUri.toString())) co_await _meldeAn(std::move(client));
}

// Registers the bundle with the one-time keys above the marks of the last registration: with a
// mark of 100 and keys 90 to 120 in the store, 101 to 120 are sent. The marks are written only
// after the relay accepted.
QCoro::Task<> RealMessengerCore::_meldeAn(std::shared_ptr<RelayClient> client) {
  _fordereOffen();
  const std::optional<std::int64_t> ecBis = metaZahl(*_datenbank, ms::kPrekeyGemeldetBis);
  const std::optional<std::int64_t> kyBis = metaZahl(*_datenbank, ms::kKyberGemeldetBis);
  // If either mark is missing, both kinds are sent in full; the short circuit in the tests below
  // also keeps an empty mark from being dereferenced.
  const bool alle = !ecBis || !kyBis;
  auto neueIds = [&](std::vector<std::uint32_t>& ec, std::vector<std::uint32_t>& ky) {
    ec.clear();
    ky.clear();
    for (const auto& [id, record] : _store->state().preKeys) {
      if (alle || id > *ecBis) ec.push_back(id);
    }
    for (const std::uint32_t id : PreKeyVorrat::kyberEinmalIds(*_store)) {
      if (alle || id > *kyBis) ky.push_back(id);
    }
  };
  std::vector<std::uint32_t> ecIds;
  std::vector<std::uint32_t> kyIds;
  neueIds(ecIds, kyIds);
  // Nothing new to report: the supply is refilled first and the ids are gathered again. That wait
  // may outlast the opening, hence the second `_fordereOffen`.
  if (!alle && ecIds.empty() && kyIds.empty()) {
    co_await _fuelleVorratAuf(true);
    _fordereOffen();
    neueIds(ecIds, kyIds);
  }
  const std::optional<std::uint32_t> spkId = PreKeyVorrat::aktuellerSpkId(*_store);
  const std::optional<std::uint32_t> rettungId = _store->letzteRettungId();
  // The signed pre-key and the last-resort Kyber key are both required, whereas the one-time keys
  // may be empty.
  if (!spkId || !rettungId) throw StateError(QStringLiteral("kein vollstaendiger Vorrat zum Anmelden"));
  const std::optional<signalproto::SignedPreKeyRecord> spk = _store->loadSignedPreKey(*spkId);
  const std::optional<signalproto::KyberPreKeyRecord> rettung = _store->loadKyberPreKey(*rettungId);
  if (!spk || !rettung) throw StateError(QStringLiteral("kein vollstaendiger Vorrat zum Anmelden"));
  std::vector<signalproto::PreKeyRecord> ec;
  for (const std::uint32_t id : ecIds) {
    // An id whose record cannot be loaded is left out without failing the registration.
    if (std::optional<signalproto::PreKeyRecord> r = _store->loadPreKey(id)) ec.push_back(std::move(*r));
  }
  std::vector<signalproto::KyberPreKeyRecord> ky;
  for (const std::uint32_t id : kyIds) {
    if (std::optional<signalproto::KyberPreKeyRecord> r = _store->loadKyberPreKey(id)) ky.push_back(std::move(*r));
  }
  RelayBundleOptionen optionen;
  if (_geraetId && *_geraetId != 1) optionen.deviceId = *_geraetId;
  optionen.oneTimeKyberPreKeys = ky;
  RelayPreKeyBundle bundle = PreKeyBundleBridge::toRelay(_store->identity(), *rettung, ec, *spk, optionen);
  // Taken before the request: if the supply changes while it runs, the stored state differs from
  // the current one and the next connect registers again.
  const QString stand = PreKeyVorrat::buendelStand(*_store);
  const std::uint64_t oeffnung = _oeffnungsStand;
  co_await client->registriere(std::move(bundle));
  if (oeffnung != _oeffnungsStand || !_datenbank) co_return;
  std::int64_t ecHoch = ecBis.value_or(0);
  if (!_store->state().preKeys.empty())
    ecHoch = std::max<std::int64_t>(ecHoch, _store->state().preKeys.rbegin()->first);
  std::int64_t kyHoch = kyBis.value_or(0);
  const std::vector<std::uint32_t> kyberJetzt = PreKeyVorrat::kyberEinmalIds(*_store);
  if (!kyberJetzt.empty()) kyHoch = std::max<std::int64_t>(kyHoch, kyberJetzt.back());
  const QString relay = _relayUri.toString();
  // Written in one transaction, so that a state is never stored without the address and the marks
  // that belong to it.
  _datenbank->transaction([&](SqliteVerbindung& v) {
    EncryptedDatabase::_metaSchreiben(v, meta(ms::kRelayPrekeyCount), stand);
    EncryptedDatabase::_metaSchreiben(v, meta(ms::kRelayAngemeldetBei), relay);
    EncryptedDatabase::_metaSchreiben(v, meta(ms::kPrekeyGemeldetBis), QString::number(ecHoch));
    EncryptedDatabase::_metaSchreiben(v, meta(ms::kKyberGemeldetBis), QString::number(kyHoch));
  });
}

// Removes the state, address and both marks together: the next check registers, and without marks
// it sends all one-time keys. The names stand here as text and have to match the keys `_meldeAn`
// writes.
void RealMessengerCore::_vergissAnmeldung() {
  _fordereOffen();
  _datenbank->transaction([](SqliteVerbindung& v) {
    v.fuehreAus(
        "DELETE FROM meta WHERE key IN ('relay_prekey_count', 'relay_angemeldet_bei', 'prekey_gemeldet_bis', "
        "'kyber_gemeldet_bis')");
  });
}

void RealMessengerCore::_verarbeiteRelayEreignis(const RelayEreignis& ereignis) {
  const RelayEvent* e = ereignis.get();
  if (dynamic_cast<const RelayDisconnected*>(e)) {
    // Only the state changes here; `_relay` stays set.
    _setzeVerbindung(ConnectionState::disconnected);
  } else if (const auto* fassung = dynamic_cast<const RelayNeuesteFassung*>(e)) {
    _neuesteFassung = fassung->fassung;
    _neuesteFassungGemeldet.add(fassung->fassung);
  } else if (dynamic_cast<const RelayPreKeysLow*>(e)) {
    // Refilling alone would not reach the relay, so the task registers afterwards. It takes
    // `_lebt` along, since it runs unawaited.
    if (_relay && _store) _imHintergrund(fuelleUndMeldeAn(this, _lebt), QStringLiteral("Vorrat nach prekeys_low"));
  } else if (const auto* nachricht = dynamic_cast<const RelayMessage*>(e)) {
    _verarbeiteEingang(*nachricht);
  } else if (dynamic_cast<const RelayBeitritt*>(e)) {
    _imHintergrund(_schritte->_pruefeBeitritte(), QStringLiteral("Beitritte"));
  } else if (dynamic_cast<const RelayGeraetelisteNeu*>(e) || dynamic_cast<const RelayAbgemeldet*>(e)) {
    _imHintergrund(_schritte->_frischeEigeneListeAuf(), QStringLiteral("eigene Geraeteliste"));
  }
}

void RealMessengerCore::_verarbeiteEingang(const RelayMessage& nachricht) {
  const QString& from = nachricht.from;
  // The sender has to arrive in its normalized form already; another spelling of the same address
  // is not accepted.
  if (!from.isEmpty() && KeltoAddress::normalize(from) == from && KeltoAddress::isValid(from)) {
    _imHintergrund(_schritte->_nimmUmschlag(nachricht.q, nachricht.umschlag, from, nachricht.fromDevice),
                   QStringLiteral("Eingang"));
    return;
  }
  // An envelope without a usable sender is acknowledged unhandled, since the relay would otherwise
  // deliver it again and again.
  _bestaetigeEmpfang(nachricht.q);
}

void RealMessengerCore::_bestaetigeEmpfang(std::optional<std::int64_t> q, bool eilig) {
  if (!q || !_relay) return;
  // With nothing gathered there is no write to wait for, and the acknowledgement goes out at once.
  if (!_datenbank || !_datenbank->sammelt()) {
    _relay->bestaetigeEmpfang(*q);
    return;
  }
  // After the commit that holds what this envelope changed, together with every other one
  // that commit holds; a line replaced meanwhile gets the messages again anyway.
  _bestaetigungen.push_back(*q);
  // Only the first number of a batch registers the action, and the others ride along: after 7, 8
  // and 9 a single call acknowledges all three. The exchange empties the list, so that the next
  // number starts a new batch.
  if (_bestaetigungen.size() == 1) {
    _datenbank->nachDemNaechstenCommit([this, lebt = _lebt, relay = std::weak_ptr<RelayClient>(_relay)] {
      if (!*lebt) return;
      const std::vector<std::int64_t> qs = std::exchange(_bestaetigungen, {});
      const std::shared_ptr<RelayClient> jetzt = relay.lock();
      // The numbers belong to the line they came in on and go out on no other; the weak pointer
      // keeps an old client from living on for their sake.
      if (jetzt && jetzt == _relay) jetzt->bestaetigeEmpfang(qs);
    });
  }
  // Urgent numbers or a full batch ask for the commit soon; otherwise it may wait for the clock,
  // which spares syncs.
  if (eilig || _bestaetigungen.size() >= kBestaetigungenOhneEile) {
    _datenbank->erwarteCommit();
  } else {
    _planeSpaetenCommit();
  }
}

void RealMessengerCore::_planeGeraeusch() {
  // Cancelled before the checks, so at most one timer runs, and calling this with the setting off
  // stops the noise.
  _geraeuschTakt.cancel();
  if (!_einstellungen.tarnverkehr() || _verbindung != ConnectionState::online) return;
  const double u = zufallEins();
  // Exponentially distributed waits: u = 0.5 gives about 31,192 ms; u = 0.05 gives about 2,308 ms
  // and is raised to 4,000; u = 0.99 gives about 207,233 ms and is cut to 180,000.
  const double roh = -std::log(1.0 - u) * static_cast<double>(kGeraeuschMittelMs);
  const std::int64_t ms = std::clamp<std::int64_t>(std::llround(std::min(roh, 1e12)), kGeraeuschMinMs, kGeraeuschMaxMs);
  std::function<void()> feuer = [this, lebt = _lebt] {
    if (!*lebt || _verbindung != ConnectionState::online) return;
    if (_relay) _relay->sendeGeraeusch();
    // Each firing plans the next with a fresh draw. The setting is read again there, so switching
    // it off ends the chain at the latest with this firing.
    _planeGeraeusch();
  };
  _geraeuschTakt = async::systemClock().after(std::chrono::milliseconds(ms), std::move(feuer));
}

}  // namespace kelto
