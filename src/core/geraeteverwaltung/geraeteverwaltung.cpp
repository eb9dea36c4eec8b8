// The device management of the core: the verified device lists it keeps per address, the
// one entry point through which every received list is accepted, the device key of this
// installation and the rows of the own-devices screen.

#include "base/async/clock.h"
#include "base/codec.h"
#include "base/json.h"
#include "core/errors/fehler.h"
#include "core/real_messenger_core/real_messenger_core.h"
#include "core/store/meta_schluessel.h"
#include "core/store/sqlite_verbindung.h"

#include <QSysInfo>

#include <sodium.h>

#include <algorithm>

namespace kelto {

namespace {

namespace ms = meta_schluessel;

QString listenSchluessel(const QString& address) { return meta(ms::kGeraetelistePrefix) + address; }
QString ankSchluessel(const QString& address) { return meta(ms::kGeraetelisteAnkPrefix) + address; }
QString widerspruchSchluessel(const QString& address) { return meta(ms::kGeraetelisteWiderspruchPrefix) + address; }

}  // namespace

// Does nothing, and reports nothing, when the database is absent or not open. Callers that must
// know whether the value was stored have to check the database themselves.
void RealMessengerCore::_setzeMeta(const QString& key, const QString& value) {
  if (!_datenbank || !_datenbank->isOpen()) return;
  _datenbank->transaction([&](SqliteVerbindung& v) { EncryptedDatabase::_metaSchreiben(v, key, value); });
}

void RealMessengerCore::_loescheMeta(const QString& key) {
  if (!_datenbank || !_datenbank->isOpen()) return;
  _datenbank->transaction(
      [&](SqliteVerbindung& v) { SqliteAnweisung(v, "DELETE FROM meta WHERE key = ?").binde(1, key).fuehreAus(); });
}

// Puts one value into a size-limited per-address map. The first function handed on is false for
// the account's own address alone, and the second orders entries by address, not by age. Without a
// store, eigene is empty and the first function is true for every entry.
template <typename Wert>
void RealMessengerCore::_merkeImCache(std::map<QString, Wert>& karte, const QString& address, Wert wert) {
  const std::optional<QString> eigene = _store ? std::optional(_eigeneAdresse()) : std::nullopt;
  _setzeBegrenzt(
      karte, address, std::move(wert), [&](const auto& eintrag) { return eintrag.first != eigene; },
      [](const auto& a, const auto& b) { return a.first < b.first; });
}

// Looks in the cache first, then in the meta table. A stored list goes through
// Geraeteliste::pruefe again when it is loaded, so what sits in the database is not taken as it
// stands.
std::optional<Geraeteliste> RealMessengerCore::_listeVon(const QString& address) {
  if (const auto it = _listen.find(address); it != _listen.end()) return it->second;
  // This early return leaves the cache untouched, so a call made after the database has been
  // opened still looks there.
  if (!_datenbank || !_datenbank->isOpen()) return std::nullopt;
  std::optional<Geraeteliste> liste;
  if (const std::optional<QString> text = _datenbank->meta(listenSchluessel(address))) {
    if (const std::optional<json::Json> wire = json::tryParse(text->toUtf8())) {
      try {
        liste = Geraeteliste::pruefe(*wire, address);
      } catch (const KeltoException&) {
        // A stored list that no longer passes counts as none until the cache is forgotten.
      }
    }
  }
  // The empty result is remembered too, so an address without a usable list costs one database
  // read and not one per call.
  _merkeImCache(_listen, address, liste);
  return liste;
}

std::optional<Geraeteliste> RealMessengerCore::_eigeneListeOderNull() {
  if (!_store) return std::nullopt;
  return _listeVon(_eigeneAdresse());
}

// Follows the same path as _listeVon, with Ankuendigung::lies as the parser; a missing or
// unreadable announcement is cached as none.
std::optional<Ankuendigung> RealMessengerCore::_ankuendigungVon(const QString& address) {
  if (const auto it = _ankuendigungen.find(address); it != _ankuendigungen.end()) return it->second;
  if (!_datenbank || !_datenbank->isOpen()) return std::nullopt;
  std::optional<Ankuendigung> ank;
  if (const std::optional<QString> text = _datenbank->meta(ankSchluessel(address))) {
    if (const std::optional<json::Json> wert = json::tryParse(text->toUtf8())) ank = Ankuendigung::lies(*wert);
  }
  _merkeImCache(_ankuendigungen, address, ank);
  return ank;
}

// An empty announcement deletes the stored row and caches the absence, so _ankuendigungVon does
// not go back to the database for it.
void RealMessengerCore::_setzeAnkuendigung(const QString& address, const std::optional<Ankuendigung>& ankuendigung) {
  if (ankuendigung) {
    _setzeMeta(ankSchluessel(address), QString::fromUtf8(json::compact(ankuendigung->alsJson())));
  } else {
    _loescheMeta(ankSchluessel(address));
  }
  _merkeImCache(_ankuendigungen, address, ankuendigung);
}

void RealMessengerCore::_speichereListe(const QString& address, const Geraeteliste& list) {
  // The cache follows the database: a stale write leaves both at the old list.
  _setzeMeta(listenSchluessel(address), QString::fromUtf8(json::compact(list.alsJson())));
  _merkeImCache(_listen, address, std::optional(list));
}

// Records that two different lists were seen for one epoch. The record stays until _nimmListe
// accepts a list with a higher epoch.
void RealMessengerCore::_merkeWiderspruch(const QString& address, std::int64_t epoche) {
  if (!_datenbank || !_datenbank->isOpen()) return;
  // The first contradiction seen stays on record.
  if (_datenbank->meta(widerspruchSchluessel(address))) return;
  _setzeMeta(widerspruchSchluessel(address), QString::number(epoche));
  _contactEvents.add(ContactEvent{});
  // A contradiction about the own address also concerns the own-devices view, which listens to a
  // stream of its own.
  if (_store && address == _eigeneAdresse()) _meldeGeraete();
}

// Returns the list in force after the call: the received one if it was accepted, otherwise the
// previous one, which may be none. With epoch 4 stored, a received epoch 3 is ignored, epoch 4
// with the same text changes nothing, epoch 4 with another text is recorded as a contradiction
// while the old list stays, and epoch 5 replaces it.
std::optional<Geraeteliste> RealMessengerCore::_nimmListe(const QString& address,
                                                          const std::optional<json::Json>& wire) {
  // A copy, not a reference: the steps after _speichereListe still compare against the old list
  // although the cache already holds the new one.
  const std::optional<Geraeteliste> alt = _listeVon(address);
  if (!wire) return alt;
  std::optional<Geraeteliste> neu;
  try {
    // The previous list goes into the check as well, so a list can be refused because of what came
    // before it.
    neu = Geraeteliste::pruefe(*wire, address, alt ? &*alt : nullptr);
  } catch (const GeraetelisteUngueltig&) {
    return alt;
  }
  if (alt && alt->epoche() >= neu->epoche()) {
    if (alt->epoche() == neu->epoche() && alt->listenText() != neu->listenText()) {
      _merkeWiderspruch(address, neu->epoche());
    }
    return alt;
  }
  _speichereListe(address, *neu);

  // An announcement names the epoch and short hash of a list to come. With the new list at epoch
  // 5, an announcement for 4, or for 5 with the same hash, is settled and removed. One for 5 with
  // another hash is a contradiction and stays stored; one for 6 keeps waiting.
  if (const std::optional<Ankuendigung> ank = _ankuendigungVon(address)) {
    if (ank->epoche < neu->epoche() || (ank->epoche == neu->epoche() && ank->kurzHash == neu->kurzHash())) {
      _setzeAnkuendigung(address, std::nullopt);
    } else if (ank->epoche == neu->epoche()) {
      _merkeWiderspruch(address, neu->epoche());
    }
  }
  if (_datenbank) {
    if (const std::optional<QString> w = _datenbank->meta(widerspruchSchluessel(address))) {
      bool ok = false;
      const qlonglong epoche = w->toLongLong(&ok, 10);
      // Only a newer epoch settles a contradiction: one recorded at 5 survives a list of epoch 5
      // and goes with epoch 6. This also keeps a record made just above for this same epoch. A
      // value that is not a number is left in place.
      if (ok && epoche < neu->epoche()) _loescheMeta(widerspruchSchluessel(address));
    }
  }

  const bool eigene = _store && address == _eigeneAdresse();
  // For a contact, an id counts as new when there is no session with it and the old list did not
  // have it. Without an old list, every id lacking a session is new. One new id is enough to reset
  // the chat's value to 0, hence the break.
  if (!eigene && _store && _chats) {
    const std::vector<std::uint32_t> mitSitzung = _store->geraeteVon(address);
    for (const int id : neu->kennungen()) {
      const bool sitzung =
          std::find(mitSitzung.begin(), mitSitzung.end(), static_cast<std::uint32_t>(id)) != mitSitzung.end();
      if (!sitzung && (!alt || !alt->kennungen().contains(id))) {
        _chats->setzeGeraeteGeprueft(address, 0);
        break;
      }
    }
  }
  if (alt && _store) {
    bool geloescht = false;
    for (const GeraeteEintrag& eintrag : alt->eintraege()) {
      if (eigene && eintrag.id == _eigeneGeraetId()) continue;
      // Id and key are compared as a pair. If id 2 returns with another key, the session made with
      // the former device 2 is deleted as well, so nothing more is encrypted to the old key.
      if (neu->enthaelt(eintrag.id, eintrag.key)) continue;
      const signalproto::ProtocolAddress adresse{address, static_cast<std::uint32_t>(eintrag.id)};
      if (_store->containsSession(adresse)) {
        _store->deleteSession(adresse);
        geloescht = true;
      }
    }
    // One commit after the loop covers all deleted sessions; without a deletion nothing is
    // written.
    if (geloescht && _signalRepo) _signalRepo->commit(*_store);
  }
  // Comes last, so listeners that read the device list find storage, announcement and sessions
  // already updated.
  if (eigene) _meldeGeraete();
  return neu;
}

// The public half is computed from the member because the parameter has been moved from. The
// member privat therefore has to be declared before oeffentlich.
RealMessengerCore::Geraeteschluessel::Geraeteschluessel(signalproto::PrivateKey schluessel)
    : privat(std::move(schluessel)), oeffentlich(geraeteliste::rohOeffentlich(privat)) {}

// Loads the device key on first use and keeps it in memory. The row is read as bytes through a
// statement of its own, because meta() would return the private key as a QString. The encoded text
// is overwritten on success and on failure. A missing row and an undecodable one both yield
// nothing.
std::optional<QByteArray> RealMessengerCore::_eigenerSchluesselOderNull() {
  if (_geraeteSchluessel) return _geraeteSchluessel->oeffentlich;
  if (!_datenbank || !_datenbank->isOpen()) return std::nullopt;
  SqliteAnweisung lesen(_datenbank->zumLesen(), "SELECT value FROM meta WHERE key = ?");
  lesen.binde(1, meta(ms::kGeraeteschluessel));
  if (!lesen.schritt()) return std::nullopt;
  QByteArray text = lesen.bytes(0);
  try {
    SecretBytes roh = codec::base64DecodeSecret(text);
    sodium_memzero(text.data(), static_cast<std::size_t>(text.size()));
    _geraeteSchluessel.emplace(signalproto::PrivateKey::deserialize(roh.view()));
  } catch (const KeltoException&) {
    sodium_memzero(text.data(), static_cast<std::size_t>(text.size()));
    return std::nullopt;
  }
  return _geraeteSchluessel->oeffentlich;
}

// Creates the key when _eigenerSchluesselOderNull finds none, which includes a stored value that
// cannot be decoded; the insert then replaces that row.
QCoro::Task<signalproto::PrivateKey> RealMessengerCore::_gibGeraeteschluessel() {
  if (_eigenerSchluesselOderNull()) co_return _geraeteSchluessel->privat.clone();
  if (!_datenbank || !_datenbank->isOpen()) throw NotInitializedException(QString::fromLatin1(kNichtInitialisiert));
  signalproto::PrivateKey neu = signalproto::PrivateKey::generate();
  const SecretBytes text = codec::base64EncodeSecret(neu.serialize());
  // Bound as bytes, so the key never passes through a QString.
  _datenbank->transaction([&](SqliteVerbindung& v) {
    SqliteAnweisung(v,
                    "INSERT INTO meta (key, value) VALUES (?,?) ON CONFLICT(key) DO UPDATE SET value = excluded.value")
        .binde(1, meta(ms::kGeraeteschluessel))
        .bindeBytes(2, text.view())
        .fuehreAus();
  });
  // Set only after the transaction has returned: if the write throws, no key remains in memory
  // that the database does not have.
  _geraeteSchluessel.emplace(neu.clone());
  co_return neu;
}

// Stops the admission timer and drops its deadline before the state changes, since
// _setzeListenStand notifies listeners at once.
void RealMessengerCore::_wirdMitglied(const Geraeteliste& list) {
  _setzeMeta(meta(ms::kGeraetelisteMitglied), QString::number(list.epoche()));
  _aufnahmeTakt.cancel();
  _aufnahmeBis.reset();
  _setzeListenStand(ListenStand::mitglied);
}

void RealMessengerCore::_uebernimmEigeneListe(const Geraeteliste& list) {
  _fordereOffen();
  const std::optional<Geraeteliste> alt = _eigeneListeOderNull();
  // An older or equal list is ignored, except that epoch 1 is always taken. With epoch 3 stored, 2
  // and 3 are dropped, while 4 and 1 replace it; so a list that starts over can take the place of
  // a longer history.
  if (alt && alt->epoche() >= list.epoche() && list.epoche() != 1) return;
  _speichereListe(_eigeneAdresse(), list);
  _meldeGeraete();
}

// The state must be set before the call, because _meldeGeraete sends the current value of
// _geraeteStand.
void RealMessengerCore::_setzeListenStand(ListenStand stand) {
  _geraeteStand = stand;
  _meldeGeraete();
}

void RealMessengerCore::_meldeGeraete() {
  if (!_geraeteGeaendert.isClosed()) _geraeteGeaendert.add(_geraeteStand);
}

// Prefers the standing connection. Otherwise the caller owns the new client and the core keeps
// only a weak reference, enough for _beendeHttpKlienten to dispose of those still in use. Expired
// references are dropped here, so the vector does not grow with each call.
std::shared_ptr<RelayClient> RealMessengerCore::_httpRelay() {
  if (_relay) return _relay;
  _fordereOffen();
  std::shared_ptr<RelayClient> client = _neuerRelay(_store->identity());
  std::erase_if(_httpKlienten, [](const std::weak_ptr<RelayClient>& k) { return k.expired(); });
  _httpKlienten.push_back(client);
  return client;
}

QCoro::Task<> RealMessengerCore::_beendeHttpKlienten() {
  // The vector is taken out before the first co_await: a client added by _httpRelay during the
  // wait goes into the emptied member and cannot invalidate this loop.
  std::vector<std::weak_ptr<RelayClient>> klienten = std::move(_httpKlienten);
  _httpKlienten.clear();
  for (const std::weak_ptr<RelayClient>& k : klienten) {
    if (const std::shared_ptr<RelayClient> client = k.lock()) co_await client->dispose();
  }
}

QString RealMessengerCore::_geraeteName() { return _geraeteNameAus(QSysInfo::machineHostName()); }

// Takes the host name as a parameter, apart from the system query. " LOCALHOST " and a blank name
// give the platform name; "localhost2" is kept, since only the whole word is compared.
QString RealMessengerCore::_geraeteNameAus(const QString& rechnername) {
  const QString name = rechnername.trimmed();
  // Every unnamed machine calls itself "localhost": that tells nothing apart.
  if (!name.isEmpty() && name.compare(QLatin1StringView("localhost"), Qt::CaseInsensitive) != 0) return name;
#if defined(Q_OS_WIN)
  return QStringLiteral("Windows");
#elif defined(Q_OS_MACOS)
  return QStringLiteral("macOS");
#else
  return QStringLiteral("Linux");
#endif
}

QString RealMessengerCore::_eigeneInfo() {
  if (!_geraeteInfoSchluessel) return {};
  const GeraeteInfo info{_geraeteName(), zeitAusMikros(async::systemClock().nowMicros())};
  return info.verschluessle(*_geraeteInfoSchluessel);
}

// Keeps the current device id if it is set and absent from the list. Otherwise it draws one that
// neither the list nor the relay reports as taken. The client and the list are passed by value so
// that they outlive the suspension.
QCoro::Task<> RealMessengerCore::_sorgeFuerFreieKennung(std::shared_ptr<RelayClient> client, Geraeteliste list) {
  if (_geraetId && !list.kennungen().contains(*_geraetId)) co_return;
  std::set<std::int64_t> belegt;
  for (const int id : list.kennungen()) belegt.insert(id);
  try {
    if (const std::optional<std::vector<std::int64_t>> ids = co_await client->geraeteliste(_eigeneAdresse())) {
      belegt.insert(ids->begin(), ids->end());
    }
  } catch (const RelayException&) {
    // Then only the list's ids are known to be taken.
  }
  // Checked after the wait, because the core may have been closed while the relay was answering.
  _fordereOffen();
  const std::optional<int> id = _neueGeraetId(belegt);
  if (!id) throw GeraetelisteUngueltig(QStringLiteral("keine freie Geraetenummer"));
  // The stored id, the remembered registration and the client's id belong together; a client left
  // with the old id would go on speaking for a number already in the list.
  _setzeGeraetId(*id);
  _vergissAnmeldung();
  client->geraetId = *id;
}

bool RealMessengerCore::hatGeraeteliste() { return _store && _eigeneListeOderNull().has_value(); }

bool RealMessengerCore::geraetelisteWiderspruch(const QString& address) {
  if (!_datenbank || !_datenbank->isOpen()) return false;
  return _datenbank->meta(widerspruchSchluessel(address)).has_value();
}

std::vector<GeraetAnzeige> RealMessengerCore::eigeneGeraete() {
  const std::optional<Geraeteliste> liste = _eigeneListeOderNull();
  if (!liste) return {};
  const std::optional<QByteArray> eigenerSchluessel = _eigenerSchluesselOderNull();
  std::vector<GeraetAnzeige> zeilen;
  for (const GeraeteEintrag& eintrag : liste->eintraege()) {
    GeraetAnzeige zeile;
    zeile.id = eintrag.id;
    // The id alone is not enough: the entry must also carry this installation's key, otherwise the
    // number belongs to another device.
    zeile.diesesGeraet =
        eintrag.id == _eigeneGeraetId() && eigenerSchluessel && liste->enthaelt(eintrag.id, *eigenerSchluessel);
    if (_geraeteInfoSchluessel) {
      // Info that cannot be decrypted leaves name and time at their defaults; the row is still
      // shown, so no listed device disappears from the screen.
      if (const std::optional<GeraeteInfo> info = GeraeteInfo::entschluessle(*_geraeteInfoSchluessel, eintrag.info)) {
        zeile.name = info->name;
        zeile.zeit = info->zeit;
      }
    }
    zeilen.push_back(std::move(zeile));
  }
  // This device comes first, the rest by ascending id: with ids 1, 2, 3 and this device as 3, the
  // order is 3, 1, 2.
  std::stable_sort(zeilen.begin(), zeilen.end(), [](const GeraetAnzeige& a, const GeraetAnzeige& b) {
    if (a.diesesGeraet != b.diesesGeraet) return a.diesesGeraet;
    return a.id < b.id;
  });
  return zeilen;
}

}  // namespace kelto
