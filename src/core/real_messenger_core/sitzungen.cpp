// Which devices of an address the core addresses, when that set is refreshed from the relay,
// and how sessions are built from the relay's pre-key bundles.

#include "base/async/clock.h"
#include "base/codec.h"
#include "core/crypto/kelto_address.h"
#include "core/errors/fehler.h"
#include "core/real_messenger_core/real_messenger_core.h"
#include "signal/session.h"

#include <algorithm>
#include <exception>

namespace kelto {

namespace {

constexpr std::int64_t kGeraetePruefungMs = 21'600'000;  // 6 h
constexpr std::int64_t kNachFehlerMs = 300'000;          // a failed refresh is due again after 5 min
// How long after a refresh the fetched device list is remembered as fresh, counted from the start
// of the refresh.
constexpr std::int64_t kListeFrischMs = 60'000;
// Bundles one build considers at most, counted after the filters.
constexpr std::size_t kHoechstensGeraete = 5;

// Compares in 32 bits, the width of the session ids, while the relay's ids arrive in 64.
bool enthaelt(const std::vector<std::uint32_t>& ids, std::int64_t id) {
  return std::find(ids.begin(), ids.end(), static_cast<std::uint32_t>(id)) != ids.end();
}

// On the Signal chain: a failing build leaves no half-built session behind.
QCoro::Task<std::vector<std::uint32_t>> mitSchnappschuss(RealMessengerCore* kern, KeltoSignalStore* store,
                                                         QString address, const RelayBundleResponse* response,
                                                         bool ueberFunk) {
  // No wait lies between the snapshot and the restore, so the restore takes back only what this
  // build changed.
  const SignalStoreSchnappschuss vorher = store->schnappschuss();
  try {
    co_return kern->_bauSitzungenOhneRiegel(*store, address, *response, ueberFunk);
  } catch (...) {
    // Sessions already built for earlier devices of the same response go as well. The exception
    // travels on, because `_bauSitzungen` reads the missing Kyber key from it.
    store->stelleWiederHer(vorher);
    throw;
  }
}

}  // namespace

signalproto::ProtocolAddress RealMessengerCore::_eigeneSignalAdresse() const {
  return signalproto::ProtocolAddress{_eigeneAdresse(), static_cast<std::uint32_t>(_eigeneGeraetId())};
}

// Starts from the devices the store knows and only takes away: this device itself, those the
// signed list lacks, those outside `_nurAn`, those locked for now. With {1, 2, 3, 5} known, {1, 2,
// 5} listed and a running lock on 5, {1, 2} remains.
std::vector<std::uint32_t> RealMessengerCore::_bekannteGeraete(KeltoSignalStore& store, const QString& address) {
  std::vector<std::uint32_t> ids = store.geraeteVon(address);
  if (address == store.identity().address()) std::erase(ids, static_cast<std::uint32_t>(_eigeneGeraetId()));
  // Without a list nothing is filtered; a list that is present but empty removes every device.
  if (const std::optional<Geraeteliste> liste = _listeVon(address)) {
    const std::set<int> gelistet = liste->kennungen();
    std::erase_if(ids, [&](std::uint32_t id) { return !gelistet.contains(static_cast<int>(id)); });
  }
  if (const std::optional<std::set<std::int64_t>> nurAn = _schritte->_nurAn(address)) {
    std::erase_if(ids, [&](std::uint32_t id) { return !nurAn->contains(id); });
  }
  if (!_geraeteSperren.empty()) {
    const std::int64_t jetzt = async::systemClock().nowMillis();
    std::erase_if(ids, [&](std::uint32_t id) {
      const auto it = _geraeteSperren.find({address, static_cast<int>(id)});
      // A lock counts only while its end lies in the future; an expired one is ignored here but
      // stays in the map.
      return it != _geraeteSperren.end() && it->second > jetzt;
    });
  }
  return ids;
}

bool RealMessengerCore::_geraeteFaellig(const QString& address) {
  // Without an open database the last check counts as 0, which makes the refresh due.
  const std::int64_t geprueft = _chats ? _chats->geraeteGeprueft(address) : 0;
  return async::systemClock().nowMillis() - geprueft >= kGeraetePruefungMs;
}

// Falls back to `bekannt` whenever the relay cannot be asked, does not answer usefully or fails,
// so a refresh does not throw relay errors at its caller. Only a missing device leads to a bundle
// request.
QCoro::Task<std::vector<std::uint32_t>> RealMessengerCore::_frischeGeraeteAuf(KeltoSignalStore& store, QString address,
                                                                              std::vector<std::uint32_t> bekannt) {
  const std::shared_ptr<RelayClient> relay = _relay;
  // No stamp is written here, so the address stays due and is asked once a line exists.
  if (!relay || !relay->isConnected()) co_return bekannt;
  const std::int64_t jetzt = async::systemClock().nowMillis();
  const std::uint64_t stand = _oeffnungsStand;
  // The relay's answers may come back after the core is gone.
  const std::shared_ptr<bool> lebt = _lebt;
  std::exception_ptr fehler;
  try {
    const std::optional<std::vector<std::int64_t>> gelistet = co_await relay->geraeteliste(address);
    if (!gelistet) co_return bekannt;
    if (!*lebt || stand != _oeffnungsStand) co_return bekannt;
    // The relay names these devices again, so their locks end; this has to precede
    // `_bekannteGeraete` below, which would still filter them out.
    for (const std::int64_t id : *gelistet) _geraeteSperren.erase({address, static_cast<int>(id)});
    if (hatGeraeteliste()) {
      const std::optional<json::Json> wire = co_await relay->holeGeraeteliste(address);
      if (!*lebt || stand != _oeffnungsStand) co_return bekannt;
      _nimmListe(address, wire);
      _merkeBis(_listeFrischBis, address, jetzt + kListeFrischMs);
      // The list just taken may admit or exclude devices, so the known ones are computed again
      // before they are compared.
      bekannt = _bekannteGeraete(store, address);
    }
    bool fehlt = false;
    // One listed id without a known session is enough: {1, 3} from the relay against {1} known
    // fetches the bundle, {1} against {1, 2} does not.
    for (const std::int64_t id : *gelistet) fehlt = fehlt || !enthaelt(bekannt, id);
    if (!fehlt) {
      if (_chats) _chats->setzeGeraeteGeprueft(address, jetzt);
      co_return bekannt;
    }
    RelayBundleResponse antwort = co_await relay->fetchBundle(address);
    if (!*lebt || stand != _oeffnungsStand) co_return bekannt;
    const std::vector<std::uint32_t> neu = co_await _bauSitzungen(store, address, std::move(antwort));
    if (!*lebt || stand != _oeffnungsStand) co_return bekannt;
    // The stamp carries the time from before the requests and is set only after the build went
    // through; a build that throws gets the shorter wait below.
    if (_chats) _chats->setzeGeraeteGeprueft(address, jetzt);
    // An empty build does not mean that there are no devices: the known ones remain in use.
    co_return neu.empty() ? bekannt : neu;
  } catch (...) {
    fehler = std::current_exception();
  }
  if (*lebt && stand == _oeffnungsStand && _chats) {
    try {
      // The stamp is set back so that the ordinary check comes due early: its age is now
      // 21,600,000 - 300,000 = 21,300,000 ms, and `_geraeteFaellig` turns true 300,000 ms later.
      _chats->setzeGeraeteGeprueft(address, jetzt - kGeraetePruefungMs + kNachFehlerMs);
    } catch (...) {
      // The stamp only spaces out refreshes; the known devices still serve.
    }
  }
  co_return bekannt;
}

void RealMessengerCore::_merkeGeraeteZahl(const std::vector<std::int64_t>& ids) {
  // An empty answer keeps the count known so far.
  if (!ids.empty()) _geraeteZahl = static_cast<int>(ids.size());
}

// Makes sure a session exists to each other device of the own address. The local list is compared
// first, the relay is asked only if something is missing or no list exists, and bundles are
// fetched only for a gap that remains.
QCoro::Task<> RealMessengerCore::_frischeEigeneGeraeteAuf() {
  if (!_store || !_relay) co_return;
  const std::shared_ptr<RelayClient> relay = _relay;
  const std::uint64_t stand = _oeffnungsStand;
  // Runs unawaited: the core may be gone when a request comes back.
  const std::shared_ptr<bool> lebt = _lebt;
  try {
    const QString eigene = _eigeneAdresse();
    const std::int64_t ich = _eigeneGeraetId();
    // Dereferences `_store`, which a lock may clear during a wait: each use after a `co_await`
    // needs the check of `_store` before it.
    auto fehlen = [&](const std::set<std::int64_t>& gewollt) {
      const std::vector<std::uint32_t> bekannt = _bekannteGeraete(*_store, eigene);
      return std::any_of(gewollt.begin(), gewollt.end(), [&](std::int64_t id) { return !enthaelt(bekannt, id); });
    };
    const std::optional<Geraeteliste> liste = _eigeneListeOderNull();
    if (liste) {
      _geraeteZahl = static_cast<int>(liste->eintraege().size());
      std::set<std::int64_t> gewollt;
      for (const int id : liste->kennungen()) {
        // This device is left out, since `_bekannteGeraete` never returns it and it would count as
        // missing for good.
        if (id != ich) gewollt.insert(id);
      }
      if (!fehlen(gewollt)) co_return;
    }
    const std::optional<std::vector<std::int64_t>> gelistet = co_await relay->geraeteliste(eigene);
    if (!*lebt || !gelistet || stand != _oeffnungsStand || !_store) co_return;
    // With a list its own count stands, and the relay's answer does not override it.
    if (!liste) _merkeGeraeteZahl(*gelistet);
    std::set<std::int64_t> gewollt;
    for (const std::int64_t id : *gelistet) {
      // Wanted are devices that the relay and the list both name, if there is a list: relay {1, 2,
      // 4}, list {1, 2} and own id 1 leave {2}. A listed device the relay does not know yet has no
      // bundle to fetch.
      if (id != ich && (!liste || liste->kennungen().contains(static_cast<int>(id)))) gewollt.insert(id);
    }
    if (!fehlen(gewollt)) co_return;
    RelayBundleResponse antwort = co_await relay->fetchBundle(eigene);
    if (!*lebt || stand != _oeffnungsStand || !_store) co_return;
    co_await _bauSitzungen(*_store, eigene, std::move(antwort));
    if (!*lebt || stand != _oeffnungsStand || !_store) co_return;
    // The build changed the store in memory; this hands the new sessions to the repository, after
    // the checks that it is still the same opening.
    _signalRepo->commit(*_store);
  } catch (...) {
    // Sessions to the own devices are completed on the next occasion.
  }
}

QCoro::Task<std::vector<std::uint32_t>> RealMessengerCore::_bauSitzungen(KeltoSignalStore& store, QString address,
                                                                         RelayBundleResponse response, bool ueberFunk) {
  // A response for another address is refused before the chain or the store is touched. Both sides
  // are normalized, so a difference in spelling alone does not refuse it.
  if (KeltoAddress::normalize(response.userId()) != KeltoAddress::normalize(address)) throw FremdeIdentitaet(address);
  // The references point into this coroutine's own parameters; they hold because the job is
  // awaited below before the frame ends.
  std::function<QCoro::Task<std::vector<std::uint32_t>>()> arbeit = [this, &store, &address, &response, ueberFunk] {
    return mitSchnappschuss(this, &store, address, &response, ueberFunk);
  };
  std::vector<std::uint32_t> ergebnis;
  try {
    ergebnis = co_await _signalKette.run<std::vector<std::uint32_t>>(std::move(arbeit));
  } catch (const GegenstelleOhneKyberException&) {
    // Reached only when no device of the address was usable and at least one lacked a Kyber key.
    // The mark is set, and the error still goes to the caller.
    if (_store) _merkeAppFassung(address, true);
    throw;
  }
  // One usable device clears the mark; an empty result proves neither and leaves it as it is.
  if (!ergebnis.empty() && _store) _merkeAppFassung(address, false);
  co_return ergebnis;
}

// Must run as a job of the Signal chain, as `_bauSitzungen` arranges, because it changes sessions
// without taking the chain itself. It filters the bundles, caps them, then builds what is missing;
// the result also names devices whose session existed before.
std::vector<std::uint32_t> RealMessengerCore::_bauSitzungenOhneRiegel(KeltoSignalStore& store, const QString& address,
                                                                      const RelayBundleResponse& response,
                                                                      bool ueberFunk) {
  const std::optional<Geraeteliste> liste = _nimmListe(address, response.geraeteliste());
  const bool eigene = address == store.identity().address();
  const std::optional<std::set<std::int64_t>> nurAn = _schritte->_nurAn(address);
  std::vector<RelayBundleResponse> buendel = response.alleGeraete();
  // Sorted so that the cap takes the lowest ids whatever order the relay sends; equal ids keep
  // their order.
  std::stable_sort(buendel.begin(), buendel.end(), [](const RelayBundleResponse& a, const RelayBundleResponse& b) {
    return a.deviceId() < b.deviceId();
  });
  // Filtered before the cap: a stale low id must not crowd out a listed device.
  std::vector<const RelayBundleResponse*> nutzbar;
  // With bundles for 1 to 7 and a list that lacks 2, the devices 1, 3, 4, 5 and 6 are taken and 7
  // falls to the cap.
  for (const RelayBundleResponse& b : buendel) {
    const std::int64_t id = b.deviceId();
    if (eigene && id == _eigeneGeraetId()) continue;
    if (liste && !liste->kennungen().contains(static_cast<int>(id))) continue;
    if (nurAn && !nurAn->contains(id)) continue;
    if (id < 1 || id > 127) continue;
    // The radio speaks for device 1 only.
    if (ueberFunk && id != 1) continue;
    // The own signed pre-key under another device number is still this device, which the
    // comparison of numbers above does not catch.
    if (eigene && _istEigenesBuendel(store, b)) continue;
    // These pointers reach into `buendel`, which must not be changed or sorted again from here on.
    nutzbar.push_back(&b);
    if (nutzbar.size() == kHoechstensGeraete) break;
  }
  signalproto::Stores stores = store.stores();
  const std::int64_t jetzt = async::systemClock().nowMillis();
  std::exception_ptr ohneKyber;
  std::vector<std::uint32_t> ergebnis;
  for (const RelayBundleResponse* b : nutzbar) {
    const auto id = static_cast<std::uint32_t>(b->deviceId());
    const signalproto::ProtocolAddress ziel{address, id};
    // An existing session is kept and its device counted without looking at the bundle, so that a
    // new bundle does not replace a running ratchet.
    if (!store.containsSession(ziel)) {
      // A radio bundle carries no device-key signature: it is checked against the list by the
      // device id the list must name (above) and by the signatures it carries, over its signed
      // and its Kyber pre-key by the identity key the address is made of (checked as the session
      // is built). A relay bundle must also carry the listed device key's signature.
      if (!ueberFunk && !_schritte->_buendelPasstZurListe(address, *b, liste ? &*liste : nullptr)) continue;
      std::optional<signalproto::PreKeyBundle> bundle;
      try {
        bundle = PreKeyBundleBridge::fromRelay(*b, id);
      } catch (const GegenstelleOhneKyberException&) {
        // One device without a Kyber key does not stop the others; the first such error is kept
        // for the case that none remains.
        if (!ohneKyber) ohneKyber = std::current_exception();
        continue;
      }
      // A throw from here ends the whole build, and `mitSchnappschuss` then undoes the sessions of
      // the devices before it.
      signalproto::processPreKeyBundle(ziel, *bundle, jetzt, stores);
    }
    ergebnis.push_back(id);
  }
  // If device 1 lacks a Kyber key and device 2 works, {2} is returned without an error; if device
  // 1 was the only one, its error is thrown.
  if (ergebnis.empty() && ohneKyber) std::rethrow_exception(ohneKyber);
  std::sort(ergebnis.begin(), ergebnis.end());
  return ergebnis;
}

bool RealMessengerCore::_istEigenesBuendel(KeltoSignalStore& store, const RelayBundleResponse& bundle) {
  // Goes through all stored signed pre-keys, not just the newest, so that a bundle registered
  // before a key change is still recognized. The comparison is on the base64 text of the public
  // key.
  for (const auto& [id, record] : store.state().signedPreKeys) {
    if (const std::optional<signalproto::SignedPreKeyRecord> spk = store.loadSignedPreKey(id)) {
      if (codec::base64Encode(spk->publicKey().serialize()) == bundle.signedPrekey()) return true;
    }
  }
  return false;
}

}  // namespace kelto
