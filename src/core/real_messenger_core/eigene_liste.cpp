// The own identity's device list on the relay: whether this device may log in, the first list,
// publishing a changed list (once more on top of a list another device stored first), removal,
// reset, the spreading of a new list, and winding this installation down once removed.

#include "base/async/clock.h"
#include "base/async/spawn.h"
#include "base/json.h"
#include "core/errors/fehler.h"
#include "core/real_messenger_core/real_messenger_core.h"
#include "core/real_messenger_core/versand.h"
#include "core/store/meta_schluessel.h"
#include "core/store/sqlite_verbindung.h"
#include "core/wire/envelope.h"
#include "signal/session.h"

#include <algorithm>

namespace kelto {

namespace {

namespace ms = meta_schluessel;

// Keeps the own signed list and this device's standing in step with the relay. _pruefeEigeneListe
// answers whether connecting may go on, founding the list if the relay has none. Changes travel as
// functions through _ladeListeHoch, which builds and signs the next epoch on the list just
// fetched; the result is taken over locally and spread to dropped devices, own devices and
// contacts. A device missing from a list newer than its last membership ends in _wirdAbgemeldet,
// which clears its keys and sessions. Network steps can outlast an opening, hence the repeated
// checks of _oeffnungsStand, _lebt and _store.
constexpr std::chrono::milliseconds kVerteilungHoechstens{10'000};
constexpr std::chrono::milliseconds kRelayNachsehen{3'000};

const QString kKeineListe = QStringLiteral("keine Geraeteliste");

bool istStatus(const RelayException& e, int status) { return e.status() == status; }

// Resumes when the task ends or the limit passes, whichever comes first; the task runs on as
// the core's background work.
QCoro::Task<> hoechstens(RealMessengerCore& kern, QCoro::Task<> arbeit, std::chrono::milliseconds grenze) {
  // The worker and the timer each hold a copy, and the first to complete it resumes the caller. A
  // slow spread thus costs the caller no more than the limit and still runs on.
  async::Completer<> fertig;
  QCoro::Task<> lauf = [](QCoro::Task<> a, async::Completer<> f) -> QCoro::Task<> {
    try {
      co_await std::move(a);
    } catch (...) {
      // Spreading a list never fails its caller.
    }
    // Reached after a failure as well, so the caller does not sit out the whole limit for a spread
    // that has already ended.
    f.complete();
  }(std::move(arbeit), fertig);
  kern._imHintergrund(std::move(lauf), QStringLiteral("Geraeteliste verbreiten"));
  const async::TimerHandle zeit = async::systemClock().after(grenze, [fertig]() mutable { fertig.complete(); });
  co_await fertig;
}

}  // namespace

// Answers true because a relay without lists cannot say that this device is missing from one:
// connecting goes on, with the standing unknown.
bool RealMessengerCore::_ohneListe() {
  if (_geraeteStand != ListenStand::unbekannt) _setzeListenStand(ListenStand::unbekannt);
  return true;
}

QCoro::Task<bool> RealMessengerCore::_pruefeEigeneListe(std::shared_ptr<RelayClient> client) {
  _fordereOffen();
  if (_eigeneListeOderNull() || _relayKenntGeraete) co_return co_await _mitRelayMitGeraeten(std::move(client));
  bool mitGeraeten = false;
  try {
    mitGeraeten = (co_await client->geraeteliste(_eigeneAdresse())).has_value();
  } catch (const RelayException& e) {
    // A 404 counts as a relay that handles lists but has none for this address yet, while an empty
    // answer counts as one without lists. Other failures go to the caller, so an outage is not
    // mistaken for either.
    if (!istStatus(e, 404)) throw;
    mitGeraeten = true;
  }
  if (mitGeraeten) co_return co_await _mitRelayMitGeraeten(std::move(client));
  co_return _ohneListe();
}

QCoro::Task<bool> RealMessengerCore::_mitRelayMitGeraeten(std::shared_ptr<RelayClient> client) {
  std::optional<json::Json> wire = co_await client->holeGeraeteliste(_eigeneAdresse());
  _fordereOffen();
  if (!wire) {
    // Three outcomes: no value means the relay takes no lists, true that this device founded the
    // list, false that another device was quicker. In the last case its list is fetched and judged
    // like one found at the start.
    const std::optional<bool> angelegt = co_await _legeListeAn(client);
    if (!angelegt) co_return _ohneListe();
    if (*angelegt) co_return true;
    wire = co_await client->holeGeraeteliste(_eigeneAdresse());
    _fordereOffen();
    if (!wire) co_return _ohneListe();
  }
  const std::optional<Geraeteliste> liste = _nimmListe(_eigeneAdresse(), wire);
  if (!liste) throw RelayException(QStringLiteral("Geraeteliste nicht pruefbar"));
  _vergleicheMitRelay(wire);
  const std::optional<QByteArray> schluessel = _eigenerSchluesselOderNull();
  if (schluessel && liste->enthaelt(_eigeneGeraetId(), *schluessel)) {
    _wirdMitglied(*liste);
    client->geraeteSchluessel = co_await _gibGeraeteschluessel();
    co_return true;
  }
  bool ok = false;
  const std::optional<QString> mitglied = _datenbank->meta(QString::fromLatin1(ms::kGeraetelisteMitglied));
  const qlonglong epoche = mitglied ? mitglied->toLongLong(&ok, 10) : 0;
  // The stored epoch is the last one known to include this device. Stored 4 and a list of epoch 5
  // without it means it was removed; stored 5 and list 5 does not. With nothing stored, or an
  // unreadable number, ok stays false and the device has to join instead.
  if (ok && epoche < liste->epoche()) {
    co_await _wirdAbgemeldet(*liste);
    co_return false;
  }
  // A device waiting for admission keeps that standing, or a connection attempt in between would
  // end its wait.
  if (_geraeteStand != ListenStand::wartetAufBestaetigung) _setzeListenStand(ListenStand::beitrittNoetig);
  _abgewiesen = true;
  co_return false;
}

// Founds the list with epoch 1 and this device as sole entry and signer. Nothing is taken over
// locally until the relay has accepted it.
QCoro::Task<std::optional<bool>> RealMessengerCore::_legeListeAn(std::shared_ptr<RelayClient> client) {
  signalproto::PrivateKey schluessel = co_await _gibGeraeteschluessel();
  const std::vector<GeraeteEintrag> eintraege{
      {_eigeneGeraetId(), geraeteliste::rohOeffentlich(schluessel), _eigeneInfo()}};
  const Geraeteliste liste =
      Geraeteliste::unterschreibe(1, eintraege, schluessel, _store->identity(), _eigeneGeraetId());
  try {
    co_await client->setzeGeraeteliste(liste);
  } catch (const RelayException& e) {
    if (istStatus(e, 404) || istStatus(e, 405)) co_return std::nullopt;
    if (istStatus(e, 409)) co_return false;
    throw;
  }
  _uebernimmEigeneListe(liste);
  _wirdMitglied(liste);
  client->geraeteSchluessel = std::move(schluessel);
  co_return true;
}

void RealMessengerCore::_vergleicheMitRelay(const std::optional<json::Json>& wire) {
  const std::optional<Geraeteliste> gespeichert = _eigeneListeOderNull();
  if (!gespeichert) return;
  std::optional<Geraeteliste> beimRelay;
  if (wire) {
    try {
      beimRelay = Geraeteliste::pruefe(*wire, _eigeneAdresse());
    } catch (const GeraetelisteUngueltig&) {
      // What the relay serves does not count.
    }
  }
  // The relay counts as up to date with a newer valid list or the very same text. Holding epoch 7,
  // an answer of 8 or the identical 7 passes; 6, a different 7, an invalid list or none sets
  // _relayVerschweigtListe to 7.
  const bool liefert = beimRelay && (beimRelay->epoche() > gespeichert->epoche() ||
                                     beimRelay->listenText() == gespeichert->listenText());
  _relayEpoche = gespeichert->epoche();
  const std::optional<std::int64_t> neu = liefert ? std::nullopt : std::optional(gespeichert->epoche());
  if (neu != _relayVerschweigtListe) {
    _relayVerschweigtListe = neu;
    _meldeGeraete();
  }
}

QCoro::Task<> RealMessengerCore::_pruefeWasDerRelayLiefert(std::shared_ptr<RelayClient> client) {
  const std::shared_ptr<bool> lebt = _lebt;
  try {
    const std::optional<json::Json> wire = co_await client->holeGeraeteliste(_eigeneAdresse());
    if (*lebt && _store) _vergleicheMitRelay(wire);
  } catch (...) {
    // Compared again with the next publication or connection.
  }
}

QCoro::Task<> RealMessengerCore::_pruefeSpaeterWasDerRelayLiefert(std::shared_ptr<RelayClient> client,
                                                                  std::int64_t epoche) {
  const std::shared_ptr<bool> lebt = _lebt;
  co_await _schlafe(kRelayNachsehen);
  if (!*lebt || !_store) co_return;
  // Another comparison may have happened during the three seconds. After publishing epoch 8, a
  // _relayEpoche of 8 makes the fetch needless, while 7 or no value calls for it.
  if (!_relayEpoche || *_relayEpoche < epoche) co_await _pruefeWasDerRelayLiefert(std::move(client));
}

QCoro::Task<> RealMessengerCore::_frischeEigeneListeAuf() {
  const std::shared_ptr<bool> lebt = _lebt;
  try {
    if (!_store) co_return;
    const std::shared_ptr<RelayClient> client = _httpRelay();
    const std::uint64_t stand = _oeffnungsStand;
    const std::optional<json::Json> wire = co_await client->holeGeraeteliste(_eigeneAdresse());
    if (!*lebt || stand != _oeffnungsStand || !_store) co_return;
    const std::optional<Geraeteliste> liste = _nimmListe(_eigeneAdresse(), wire);
    if (!liste) co_return;
    _vergleicheMitRelay(wire);
    const std::optional<QByteArray> schluessel = _eigenerSchluesselOderNull();
    if (schluessel && liste->enthaelt(_eigeneGeraetId(), *schluessel)) {
      _meldeGeraete();
      _imHintergrund(_frischeEigeneGeraeteAuf(), QStringLiteral("eigene Geraete nach neuer Liste"));
      co_return;
    }
    bool ok = false;
    const std::optional<QString> mitglied = _datenbank->meta(QString::fromLatin1(ms::kGeraetelisteMitglied));
    const qlonglong epoche = mitglied ? mitglied->toLongLong(&ok, 10) : 0;
    // The same epoch rule as at login, but a device that is merely not listed keeps its standing
    // here; the next connection decides about joining.
    if (ok && epoche < liste->epoche()) co_await _wirdAbgemeldet(*liste);
  } catch (...) {
    // The next relay event or connection looks again.
  }
}

// Returns the list the new one was built on, if there was one, and the new list as stored by the
// relay. The builder must bear a second call, since a conflict makes it run again on a freshly
// fetched list; a second conflict goes to the caller.
QCoro::Task<std::pair<std::optional<Geraeteliste>, Geraeteliste>> RealMessengerCore::_ladeListeHoch(
    std::shared_ptr<RelayClient> client, ListenBau bau) {
  const std::uint64_t stand = _oeffnungsStand;
  for (int versuch = 0;; ++versuch) {
    const std::optional<json::Json> wire = co_await client->holeGeraeteliste(_eigeneAdresse());
    if (stand != _oeffnungsStand || !_store) throw NotInitializedException(QString::fromLatin1(kNichtInitialisiert));
    const std::optional<Geraeteliste> aktuell = _nimmListe(_eigeneAdresse(), wire);
    const Geraeteliste neu = co_await bau(aktuell);
    // The builder awaits too, so the opening can have changed since the check before it.
    if (stand != _oeffnungsStand || !_store) throw NotInitializedException(QString::fromLatin1(kNichtInitialisiert));
    try {
      co_await client->setzeGeraeteliste(neu);
      co_return std::pair(aktuell, neu);
    } catch (const RelayException& e) {
      // Another device stored a list of this epoch first: once more on top of that one.
      if (versuch > 0 || !istStatus(e, 409)) throw;
    }
  }
}

// Applies a change to the entries of the relay's current list and publishes the result. When it
// returns, the relay has the list and this device has taken it over; the spreading may still be
// under way, even with verteilungAbwarten once the limit has passed.
QCoro::Task<Geraeteliste> RealMessengerCore::_veroeffentliche(ListenAenderung aenderung, bool verteilungAbwarten) {
  _fordereOffen();
  const std::shared_ptr<RelayClient> client = _httpRelay();
  const std::uint64_t stand = _oeffnungsStand;
  auto pruefe = [&] {
    if (stand != _oeffnungsStand || !_store) throw NotInitializedException(QString::fromLatin1(kNichtInitialisiert));
  };
  ListenBau bau = [this, aenderung](std::optional<Geraeteliste> aktuell) -> QCoro::Task<Geraeteliste> {
    // A change needs a list to build on; starting without one is left to setzeZurueck and
    // _legeListeAn.
    if (!aktuell) throw RelayException(kKeineListe);
    const signalproto::PrivateKey schluessel = co_await _gibGeraeteschluessel();
    co_return Geraeteliste::unterschreibe(aktuell->epoche() + 1, aenderung(*aktuell), schluessel, _store->identity(),
                                          _eigeneGeraetId());
  };
  const auto [aktuell, neu] = co_await _ladeListeHoch(client, std::move(bau));
  pruefe();
  _uebernimmEigeneListe(neu);
  // Not so when this device has just removed itself: recording a membership at the new epoch would
  // hide the removal from the epoch rule.
  if (neu.kennungen().contains(_eigeneGeraetId())) _wirdMitglied(neu);
  _meldeGeraete();
  QCoro::Task<> verbreiten = _verbreiteListe(neu, aktuell);
  // The own removal waits because the caller deletes the sessions right afterwards, and the spread
  // needs them to reach the others.
  if (verteilungAbwarten) {
    co_await hoechstens(*this, std::move(verbreiten), kVerteilungHoechstens);
  } else {
    _imHintergrund(std::move(verbreiten), QStringLiteral("Geraeteliste verbreiten"));
    _imHintergrund(_pruefeSpaeterWasDerRelayLiefert(client, neu.epoche()), QStringLiteral("Relay und Geraeteliste"));
  }
  pruefe();
  co_return neu;
}

QCoro::Task<> RealMessengerCore::meldeGeraetAb(int geraet) {
  _fordereOffen();
  // The own id takes another path, as removing this device also means waiting for the spread and
  // winding the installation down.
  if (geraet == _eigeneGeraetId()) {
    co_await meldeDiesesGeraetAb();
    co_return;
  }
  ListenAenderung ohne = [geraet](const Geraeteliste& liste) {
    std::vector<GeraeteEintrag> eintraege = liste.eintraege();
    std::erase_if(eintraege, [geraet](const GeraeteEintrag& e) { return e.id == geraet; });
    return eintraege;
  };
  co_await _sitzungenVorDemAbmelden();
  co_await _veroeffentliche(std::move(ohne));
}

QCoro::Task<> RealMessengerCore::_sitzungenVorDemAbmelden() {
  // A dropped device is told over a session with it, and once it is off the list the relay
  // hands out none of its keys: without a session made now it would learn of its removal only
  // when the relay ends its line a minute later, showing itself connected meanwhile.
  co_await _frischeEigeneGeraeteAuf();
  _fordereOffen();
}

QCoro::Task<> RealMessengerCore::meldeDiesesGeraetAb() {
  _fordereOffen();
  const int ich = _eigeneGeraetId();
  ListenAenderung ohneMich = [ich](const Geraeteliste& liste) {
    std::vector<GeraeteEintrag> eintraege = liste.eintraege();
    std::erase_if(eintraege, [ich](const GeraeteEintrag& e) { return e.id == ich; });
    return eintraege;
  };
  // Published first: if the upload fails, the exception leaves this device a member with its keys
  // and sessions intact.
  const Geraeteliste neu = co_await _veroeffentliche(std::move(ohneMich), true);
  co_await _wirdAbgemeldet(neu);
}

QCoro::Task<> RealMessengerCore::meldeAlleAnderenAb() {
  _fordereOffen();
  const int ich = _eigeneGeraetId();
  ListenAenderung nurIch = [ich](const Geraeteliste& liste) {
    std::vector<GeraeteEintrag> eintraege = liste.eintraege();
    std::erase_if(eintraege, [ich](const GeraeteEintrag& e) { return e.id != ich; });
    return eintraege;
  };
  co_await _sitzungenVorDemAbmelden();
  co_await _veroeffentliche(std::move(nurIch));
}

QCoro::Task<> RealMessengerCore::setzeZurueck() {
  _fordereOffen();
  const std::shared_ptr<RelayClient> client = _httpRelay();
  brichBeitrittAb();
  const std::uint64_t stand = _oeffnungsStand;
  ListenBau bau = [this, client](std::optional<Geraeteliste> aktuell) -> QCoro::Task<Geraeteliste> {
    // Inside the builder, so that a retry checks the id against the newer list, and before the
    // entry below reads the id.
    if (aktuell) co_await _sorgeFuerFreieKennung(client, *aktuell);
    const signalproto::PrivateKey schluessel = co_await _gibGeraeteschluessel();
    const std::vector<GeraeteEintrag> eintraege{
        {_eigeneGeraetId(), geraeteliste::rohOeffentlich(schluessel), _eigeneInfo()}};
    // Continues the relay's numbering: 6 becomes 7, and with no list it starts at 1. The higher
    // epoch is what lets the other former members recognise their removal.
    co_return Geraeteliste::unterschreibe(aktuell ? aktuell->epoche() + 1 : 1, eintraege, schluessel,
                                          _store->identity(), _eigeneGeraetId());
  };
  const auto [aktuell, neu] = co_await _ladeListeHoch(client, std::move(bau));
  if (stand != _oeffnungsStand || !_store) throw NotInitializedException(QString::fromLatin1(kNichtInitialisiert));
  _uebernimmEigeneListe(neu);
  _wirdMitglied(neu);
  _abgewiesen = false;
  _imHintergrund(_verbreiteListe(neu, aktuell), QStringLiteral("Geraeteliste verbreiten"));
  _imHintergrund(_pruefeWasDerRelayLiefert(client), QStringLiteral("Relay und Geraeteliste"));
  _imHintergrund(_schritte->connect(), QStringLiteral("Verbindung nach Neuanfang"));
}

// The set starts with the own address, which keeps it out, and lets an address shared by a contact
// and several groups through once. A contact whose request is still unanswered is skipped here but
// can still come in as a member of an active group.
QStringList RealMessengerCore::_listenEmpfaenger() {
  QStringList empfaenger;
  if (!_chats || !_store) return empfaenger;
  const QString eigene = _eigeneAdresse();
  std::set<QString> gesehen{eigene};
  for (const Contact& c : _chats->alleKontakte()) {
    if (c.state() == ContactState::incomingPending) continue;
    if (gesehen.insert(c.address()).second) empfaenger << c.address();
  }
  for (const Gruppe& g : _chats->alleGruppen()) {
    if (!g.aktiv()) continue;
    for (const QString& m : g.mitglieder()) {
      if (gesehen.insert(m).second) empfaenger << m;
    }
  }
  return empfaenger;
}

QCoro::Task<> RealMessengerCore::_schickeAnGeraet(QString address, int geraet, Payload payload) {
  const std::shared_ptr<RelayClient> relay = _relay;
  KeltoSignalStore* store = _store.get();
  const signalproto::ProtocolAddress ziel{address, static_cast<std::uint32_t>(geraet)};
  // Gives up silently without a connection or an existing session; no session is made here, which
  // is why removals call _sitzungenVorDemAbmelden first.
  if (!store || !relay || !relay->isConnected() || !store->containsSession(ziel)) co_return;
  const std::uint64_t stand = _oeffnungsStand;
  std::function<QCoro::Task<QByteArray>()> arbeit = [this, store, stand, address, geraet, payload] {
    return [](RealMessengerCore* k, KeltoSignalStore* s, std::uint64_t st, QString a, int g,
              Payload p) -> QCoro::Task<QByteArray> {
      // The work may have waited in the chain while the core was closed or reopened, leaving the
      // captured store pointer stale.
      if (st != k->oeffnungsStand() || k->_signalStore() != s) throw NotInitializedException::instanz();
      // Still unanswered, the session carries the proof a listed sender gives for new sessions.
      const QByteArray klar = k->_klartextFuer(*s, a, static_cast<std::uint32_t>(g), p, p.toBytes());
      signalproto::Stores stores = s->stores();
      const signalproto::CiphertextMessage chiffrat =
          signalproto::encrypt(signalproto::ProtocolAddress{a, static_cast<std::uint32_t>(g)}, klar,
                               async::systemClock().nowMillis(), stores);
      // Committed before the envelope is sent: if the process ended in between, a session reloaded
      // in its older state would encrypt the next message with a key already used.
      k->_signalRepository()->commit(*s);
      co_return Envelope::of(chiffrat).toBytes();
    }(this, store, stand, address, geraet, payload);
  };
  const QByteArray umschlag = co_await _signalKette.run<QByteArray>(std::move(arbeit));
  co_await relay->sendeAnGeraet(address, geraet, umschlag);
}

QCoro::Task<> RealMessengerCore::_verbreiteListe(Geraeteliste neu, std::optional<Geraeteliste> vorige) {
  if (!_store) co_return;
  const std::shared_ptr<bool> lebt = _lebt;
  const std::uint64_t stand = _oeffnungsStand;
  auto offen = [&] { return *lebt && stand == _oeffnungsStand && _store; };
  const Payload payload = Payload::geraeteliste(KernVersandSchritte::_neueId(), neu.alsJson(),
                                                zeitAusMillis(async::systemClock().nowMillis()));
  const QString eigene = _eigeneAdresse();
  const int ich = _eigeneGeraetId();
  if (vorige) {
    for (const GeraeteEintrag& e : vorige->eintraege()) {
      // Compared by id and key, so a device whose id now stands with another key is also told as
      // dropped.
      if (e.id == ich || neu.enthaelt(e.id, e.key)) continue;
      try {
        co_await _schickeAnGeraet(eigene, e.id, payload);
      } catch (...) {
        // A dropped device that cannot be reached learns it from the relay.
      }
      if (!offen()) co_return;
    }
  }
  // Without a previous list other devices are assumed. Otherwise one besides this must stand on
  // both lists: for device 1, going from 1, 2 to 1, 3 gives false, going to 1, 2, 3 gives true.
  // Starting at true also keeps the loop from reading an absent vorige.
  bool andereBleiben = !vorige;
  for (const GeraeteEintrag& e : neu.eintraege()) {
    andereBleiben = andereBleiben || (e.id != ich && vorige->kennungen().contains(e.id));
  }
  std::shared_ptr<KernVersandSchritte> versand;
  try {
    versand = _versandSchritte();
  } catch (const StateError&) {
    co_return;
  }
  if (andereBleiben) {
    try {
      co_await versand->_sendePayload(eigene, payload, false, false, false);
    } catch (...) {
      // The own devices also find the list on the relay.
    }
  }
  const QStringList empfaenger = _listenEmpfaenger();
  for (const QString& address : empfaenger) {
    if (!offen()) co_return;
    try {
      co_await versand->_sendeSteuerung(address, payload);
    } catch (...) {
      // The outbox keeps what it could not send.
    }
  }
}

QCoro::Task<> RealMessengerCore::_wirdAbgemeldet(Geraeteliste list) {
  if (_geraeteStand == ListenStand::abgemeldet || !_datenbank || !_datenbank->isOpen()) co_return;
  std::optional<QString> name;
  if (_geraeteInfoSchluessel) {
    for (const GeraeteEintrag& e : list.eintraege()) {
      if (e.id != list.unterzeichner()) continue;
      // Read now, because the info key is dropped further down; if the signer's entry cannot be
      // decrypted, the name stays empty.
      if (const std::optional<GeraeteInfo> info = GeraeteInfo::entschluessle(*_geraeteInfoSchluessel, e.info)) {
        name = info->name;
      }
    }
  }
  ++_sperrStand;
  _aufnahmeTakt.cancel();
  _aufnahmeBis.reset();
  beendeHinzufuegen();
  _geraeuschTakt.cancel();
  const std::shared_ptr<KernSchritte> schritte = _schritte;
  const std::shared_ptr<bool> lebt = _lebt;
  co_await _raeumeVerbindungAb();
  co_await _beendeHttpKlienten();
  co_await schritte->_haltNahe();
  if (!*lebt) co_return;
  _nahGeheimnisse.clear();
  if (_datenbank && _datenbank->isOpen()) {
    const QString abgemeldet =
        QString::fromUtf8(json::compact(json::Json{{"epoche", list.epoche()}, {"zeit", list.zeit()}}));
    // One transaction, so that an end of the process leaves either the old state whole or the keys
    // and sessions gone together with the note of the removal.
    _datenbank->transaction([&](SqliteVerbindung& v) {
      v.fuehreAus("DELETE FROM sessions");
      v.fuehreAus(
          "DELETE FROM meta WHERE key IN ('geraeteschluessel', 'device_id', 'geraeteliste_mitglied', "
          "'relay_prekey_count', 'relay_angemeldet_bei', 'prekey_gemeldet_bis', 'kyber_gemeldet_bis')");
      EncryptedDatabase::_metaSchreiben(v, QString::fromLatin1(ms::kGeraeteAbgemeldet), abgemeldet);
    });
  }
  _schliesseDatenbank();
  _ruheNachAbmeldung();
  _vergissRuheSchluessel();
  _raeumeKlartextAuf();
  _geraeteInfoSchluessel.reset();
  _geraeteSchluessel.reset();
  _vergissListenZustand();
  _geraetId.reset();
  // The identity leaves this installation; the database file stays for a restore from the words.
  co_await _tresor->remove();
  if (!*lebt) co_return;
  _abmeldung = Abmeldung{name.value_or(QString()), list.zeit()};
  _abgewiesen = true;
  // Set after the clearing, so whoever reacts to the new standing finds the database closed and
  // _abmeldung filled in.
  _setzeListenStand(ListenStand::abgemeldet);
  _setzeVerbindung(ConnectionState::disconnected);
}

}  // namespace kelto
