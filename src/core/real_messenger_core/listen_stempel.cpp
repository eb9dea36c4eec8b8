// Device-list stamps on every payload, the session proof of a first message, and the checks a
// received message passes against the sender's list: the receive gate, the session proof, the
// announcements a stamp makes, and lists that arrive inside messages.

#include "base/async/clock.h"
#include "base/async/spawn.h"
#include "base/codec.h"
#include "core/crypto/kelto_address.h"
#include "core/errors/fehler.h"
#include "core/real_messenger_core/real_messenger_core.h"
#include "core/real_messenger_core/versand.h"
#include "core/store/meta_schluessel.h"
#include "signal/session_record.h"

#include <algorithm>

namespace kelto {

namespace {

namespace ms = meta_schluessel;

// The 60 s gap serves two marks: _listeFrischBis, which spaces background fetches in _holeListe,
// and _listeNichtVor, which _darfEmpfangen sets after an answer with a list or after a failure.
constexpr std::int64_t kListeFrischMs = 60'000;
constexpr std::int64_t kOhneListeMs = 21'600'000;  // the relay had no list for the sender: 6 h
// Ten minutes between two sends of the own list to one address; without the gap every payload with
// an old stamp would set off another send.
constexpr std::int64_t kListeGeschicktMs = 600'000;

std::int64_t jetztMs() { return async::systemClock().nowMillis(); }

// Turns a decoding error into nullopt, so that the signature checks refuse malformed text like a
// wrong signature instead of letting an exception out.
std::optional<QByteArray> ausBase64(const QString& text) {
  try {
    return codec::base64Decode(text);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

// Builds the stamp for one recipient: le and lh describe the own list, ke the epoch this device
// knows of the recipient's list. _nimmStempel reads the same three values on the other side.
RealMessengerCore::ListenStempel RealMessengerCore::_stempelFuer(const QString& address) {
  ListenStempel s;
  const std::optional<Geraeteliste> eigene = _eigeneListeOderNull();
  if (_geraeteStand == ListenStand::mitglied && eigene) {
    if (const std::optional<QByteArray> schluessel = _eigenerSchluesselOderNull()) {
      // The own list is claimed only if it holds this device id together with this very key. Epoch
      // and hash are set as a pair, and _nimmStempel ignores one without the other.
      if (eigene->enthaelt(_eigeneGeraetId(), *schluessel)) {
        s.le = eigene->epoche();
        s.lh = eigene->kurzHash();
      }
    }
  }
  // Own devices share one list, so le alone shows which of them is behind and ke stays empty.
  if (address == _eigeneAdresse()) return s;
  const std::optional<Geraeteliste> seine = _listeVon(address);
  if (!s.le && !seine) return s;
  // Epoch 0 says that no list of the recipient is known here. A recipient whose own list has epoch
  // 3 sees 0 < 3 and sends it. If neither side has a list, the line above leaves the stamp empty.
  s.ke = seine ? seine->epoche() : 0;
  return s;
}

// Adds the session proof to an already stamped payload as long as the session still reports an
// unacknowledged base key; in every other case the given bytes go back unchanged. The proof names
// the target device, so it has to be made per device and not once per message.
QByteArray RealMessengerCore::_klartextFuer(KeltoSignalStore& store, const QString& address, std::uint32_t geraet,
                                            const Payload& gestempelt, QByteArray bytes) {
  if (_geraeteStand != ListenStand::mitglied || !_eigenerSchluesselOderNull()) return bytes;
  const signalproto::ProtocolAddress ziel{address, geraet};
  const std::optional<signalproto::SessionRecord> sitzung = store.loadSession(ziel);
  if (!sitzung) return bytes;
  const std::optional<signalproto::PublicKey> basis = sitzung->unacknowledgedBaseKey();
  if (!basis) return bytes;
  // Sender first, then base key, then recipient: _sitzungsNachweisGilt rebuilds the message in
  // this order, and a change on one side alone makes every proof fail.
  const QByteArray nachricht =
      geraeteliste::sitzungsNachricht(_eigeneAdresse(), _eigeneGeraetId(), basis->serialize(),
                                      KeltoAddress::normalize(address), static_cast<std::int64_t>(geraet));
  const QString nachweis = codec::base64Encode(_geraeteSchluessel->privat.sign(nachricht));
  // gestempelt takes all stamp values at once, so the existing three are passed again; leaving
  // them out would lose the stamp when the proof is added. The result is serialized anew and
  // replaces bytes.
  return gestempelt
      .gestempelt(gestempelt.bekannteEpoche(), gestempelt.listenEpoche(), gestempelt.listenHash(), nachweis)
      .toBytes();
}

// Without a list every bundle is accepted. With one, the device must be listed and its listed key
// must have signed the address, device id, prekey id and prekey; a missing or undecodable
// signature refuses the bundle.
bool RealMessengerCore::_buendelPasstZurListe(const QString& address, const RelayBundleResponse& bundle,
                                              const Geraeteliste* list) {
  if (!list) return true;
  // The relay takes a listed device's registration only with this signature, so a bundle of a
  // listed peer without it comes from a device that is no longer on the list.
  if (!bundle.spkGeraeteSig()) return false;
  const std::optional<QByteArray> schluessel = list->schluesselVon(static_cast<int>(bundle.deviceId()));
  if (!schluessel) return false;
  const std::optional<QByteArray> signatur = ausBase64(*bundle.spkGeraeteSig());
  if (!signatur) return false;
  return geraeteliste::signaturGilt(*schluessel,
                                    geraeteliste::spkNachricht(KeltoAddress::normalize(address), bundle.deviceId(),
                                                               bundle.signedPrekeyId(), bundle.signedPrekey()),
                                    *signatur);
}

// Compares the stored list with the highest announced one. With epoch 5 announced, no list or
// epoch 4 is outdated, epoch 5 is outdated only if the hash differs, and epoch 6 is current.
// Without an announcement nothing is outdated.
bool RealMessengerCore::_listeVeraltet(const QString& address) {
  const std::optional<Ankuendigung> ank = _ankuendigungVon(address);
  if (!ank) return false;
  const std::optional<Geraeteliste> liste = _listeVon(address);
  if (!liste || liste->epoche() < ank->epoche) return true;
  if (liste->epoche() == ank->epoche) return liste->kurzHash() != ank->kurzHash;
  return false;
}

// nullopt means no restriction. Otherwise the result holds the devices whose stamps carried the
// announcement that the stored list does not match.
std::optional<std::set<std::int64_t>> RealMessengerCore::_nurAn(const QString& address) {
  if (!_listeVeraltet(address)) return std::nullopt;
  // Dereferenced without a check because _listeVeraltet returns true only when an announcement
  // exists.
  return _ankuendigungVon(address)->geraete;
}

// Keeps one announcement per address, that of the highest epoch, with the devices that made it.
// After epoch 7 from device 1, epoch 8 from device 3 replaces it with {3}; the same epoch and hash
// from device 1 gives {1, 3}; a later stamp with epoch 7 changes nothing.
void RealMessengerCore::_merkeAnkuendigung(const QString& address, std::int64_t epoche, const QString& hash,
                                           std::int64_t geraet) {
  std::optional<Ankuendigung> ank = _ankuendigungVon(address);
  if (!ank || ank->epoche < epoche) {
    ank = Ankuendigung{epoche, hash, {geraet}};
  } else if (ank->epoche == epoche) {
    // Two hashes for one epoch contradict each other: this is recorded, the first announcement
    // stays, and the device is not added to it.
    if (ank->kurzHash != hash) {
      _merkeWiderspruch(address, epoche);
      return;
    }
    if (ank->geraete.contains(geraet)) return;
    ank->geraete.insert(geraet);
  } else {
    return;
  }
  _setzeAnkuendigung(address, ank);
}

QCoro::Task<> RealMessengerCore::_holeListeNach(QString address) { co_await _holeListe(std::move(address), false); }

// Fetches the list of one address and returns true only if the fetch went through; a running gap,
// a failure or a core closed meanwhile gives false. Calls for an address already being fetched
// wait for that result instead of asking the relay twice.
QCoro::Task<bool> RealMessengerCore::_holeListe(QString address, bool eigenerAbruf) {
  if (const auto laeuft = _listenAbrufe.find(address); laeuft != _listenAbrufe.end()) {
    // Copied out of the map, because the running fetch erases its entry before it completes, which
    // would leave the iterator dangling across the co_await.
    const async::Completer<bool> fertig = laeuft->second;
    co_return co_await fertig;
  }
  const std::int64_t jetzt = jetztMs();
  // eigenerAbruf skips both gaps, but not the joining of a running fetch above.
  if (!eigenerAbruf) {
    if (const auto it = _listeFrischBis.find(address); it != _listeFrischBis.end() && jetzt < it->second) {
      co_return false;
    }
    if (const auto it = _listeNichtVor.find(address); it != _listeNichtVor.end() && jetzt < it->second) {
      co_return false;
    }
  }
  // Set before the fetch, so a failed one counts as well: begun at 100 000 ms, it holds back
  // background fetches until 160 000 ms.
  _merkeBis(_listeFrischBis, address, jetzt + kListeFrischMs);
  async::Completer<bool> fertig;
  _listenAbrufe.insert_or_assign(address, fertig);
  const std::shared_ptr<bool> lebt = _lebt;
  bool geholt = false;
  try {
    if (_store && address == _eigeneAdresse()) {
      co_await _frischeEigeneListeAuf();
      geholt = true;
    } else if (const std::shared_ptr<RelayClient> relay = _relay) {
      const std::uint64_t stand = _oeffnungsStand;
      const std::optional<json::Json> wire = co_await relay->holeGeraeteliste(address);
      // The core may have been destroyed or reopened during the co_await. lebt has to be tested
      // first, since the other conditions read members.
      if (*lebt && stand == _oeffnungsStand && _store) {
        // Read before _nimmListe takes the new list, as the comparison below needs the earlier
        // state.
        const std::optional<Geraeteliste> alt = _listeVon(address);
        const std::optional<Geraeteliste> neu = _nimmListe(address, wire);
        // The relay holds no list that matches the announcement: it refuses nobody any longer.
        if (_listeVeraltet(address)) _setzeAnkuendigung(address, std::nullopt);
        _liefereNeuemGeraetNach(address, neu, alt);
        geholt = true;
      }
    }
  } catch (...) {
    // A failed fetch waits for the next occasion after the 60 s gap.
  }
  if (!*lebt) co_return false;
  // Erased before completing, so that a waiter that resumes and asks again starts a new fetch
  // instead of joining the finished one.
  _listenAbrufe.erase(address);
  fertig.complete(geholt);
  co_return geholt;
}

void RealMessengerCore::_merkeBis(std::map<QString, std::int64_t>& karte, const QString& address, std::int64_t bis) {
  // Still full of running marks, the one ending first goes, so that its sender is at worst
  // fetched or sent to a little early.
  const std::int64_t jetzt = jetztMs();
  // The first function picks marks that have run out, the second orders the remaining ones by
  // their end.
  _setzeBegrenzt(
      karte, address, bis, [jetzt](const auto& eintrag) { return eintrag.second <= jetzt; },
      [](const auto& a, const auto& b) { return a.second < b.second; });
}

// Starts the resend when the new list has a device id the old one lacked. From {1, 2} to {1, 3} it
// starts because of 3, from {1, 2} to {1} it does not; without an old list any new one counts.
// Only ids are compared, so a changed key under the same id starts nothing.
void RealMessengerCore::_liefereNeuemGeraetNach(const QString& address, const std::optional<Geraeteliste>& neu,
                                                const std::optional<Geraeteliste>& alt) {
  if (!_store || address == _eigeneAdresse() || !neu || neu == alt) return;
  bool neuesGeraet = !alt;
  if (alt) {
    for (const int id : neu->kennungen()) neuesGeraet = neuesGeraet || !alt->kennungen().contains(id);
  }
  if (neuesGeraet) _stosseNachversandAn();
}

QCoro::Task<> RealMessengerCore::_schickeListeNach(QString address) {
  const std::optional<Geraeteliste> eigene = _eigeneListeOderNull();
  if (!eigene || _geraeteStand != ListenStand::mitglied) co_return;
  const std::int64_t jetzt = jetztMs();
  if (const auto it = _listeGeschickt.find(address); it != _listeGeschickt.end() && jetzt < it->second) co_return;
  // Marked before sending, so that parallel calls and failed attempts also keep the gap.
  _merkeBis(_listeGeschickt, address, jetzt + kListeGeschicktMs);
  try {
    const std::shared_ptr<KernVersandSchritte> versand = _versandSchritte();
    co_await versand->_sendePayload(
        address, Payload::geraeteliste(KernVersandSchritte::_neueId(), eigene->alsJson(), zeitAusMillis(jetzt)), false,
        false, false);
  } catch (...) {
    // The next stale stamp from that address asks again after the gap.
  }
}

// Decides without waiting where it can: true accepts, false refuses, and nullopt means that the
// relay has to be asked, which _darfEmpfangen does.
std::optional<bool> RealMessengerCore::_darfEmpfangenSofort(const QString& address, std::int64_t geraet) {
  const std::optional<Geraeteliste> seine = _listeVon(address);
  if (seine && seine->kennungen().contains(static_cast<int>(geraet))) return true;
  if (!seine && !_eigeneListeOderNull()) return true;
  // A sender who has no list and is no contact passes without a question to the relay.
  if (!seine && address != _eigeneAdresse() && !(_chats && _chats->kontakt(address))) return true;
  if (_relay) {
    const auto it = _listeNichtVor.find(address);
    if (it == _listeNichtVor.end() || it->second <= jetztMs()) return std::nullopt;
  }
  // Reached without a relay or while the mark from the last question still runs: a sender without
  // a list passes, a device missing from a known list is refused.
  return !seine;
}

// Asks the relay when the quick check cannot decide. A new list must name the device, and no list
// accepts it. If the fetch fails or there is no relay, the state from before the question decides.
QCoro::Task<bool> RealMessengerCore::_darfEmpfangen(QString address, std::int64_t geraet) {
  if (const std::optional<bool> sofort = _darfEmpfangenSofort(address, geraet)) co_return *sofort;
  const std::optional<Geraeteliste> alt = _listeVon(address);
  if (const std::shared_ptr<RelayClient> relay = _relay) {
    const std::shared_ptr<bool> lebt = _lebt;
    const std::uint64_t stand = _oeffnungsStand;
    try {
      const std::optional<json::Json> wire = co_await relay->holeGeraeteliste(address);
      if (!*lebt || stand != _oeffnungsStand) co_return false;
      const std::optional<Geraeteliste> neu = _nimmListe(address, wire);
      // With a list the next question may come after 60 s, without one only after 6 h; until then
      // _darfEmpfangenSofort answers alone.
      _merkeBis(_listeNichtVor, address, jetztMs() + (neu ? kListeFrischMs : kOhneListeMs));
      co_return !neu || neu->kennungen().contains(static_cast<int>(geraet));
    } catch (...) {
      if (!*lebt) co_return false;
      _merkeBis(_listeNichtVor, address, jetztMs() + kListeFrischMs);
    }
  }
  co_return !alt;
}

// Checks the proof that _klartextFuer made, with the roles swapped: the sender's address and
// device come first, the own ones last. A sender without a known list needs no proof.
bool RealMessengerCore::_sitzungsNachweisGilt(const QString& address, std::int64_t geraet,
                                              QByteArrayView basisSchluessel, QByteArrayView klartext) {
  const std::optional<Geraeteliste> seine = _listeVon(address);
  if (!seine) return true;
  std::optional<Payload> payload;
  try {
    payload = Payload::fromBytes(klartext);
  } catch (const PayloadFormatException&) {
    return true;  // dropped later as unreadable
  }
  // Every listed device proves its new sessions; one that leaves the proof out is not on the
  // list any more and only still holds the identity key.
  if (!payload->sitzungsNachweis()) return false;
  const std::optional<QByteArray> schluessel = seine->schluesselVon(static_cast<int>(geraet));
  if (!schluessel) return false;
  const std::optional<QByteArray> signatur = ausBase64(*payload->sitzungsNachweis());
  if (!signatur) return false;
  return geraeteliste::signaturGilt(
      *schluessel,
      geraeteliste::sitzungsNachricht(KeltoAddress::normalize(address), geraet, basisSchluessel, _eigeneAdresse(),
                                      _eigeneGeraetId()),
      *signatur);
}

// Evaluates both claims of a stamp: what the sender says about its own list, and what it knows of
// ours. Fetches and sends run in the background; the result only says whether the payload may be
// processed.
bool RealMessengerCore::_nimmStempel(const QString& address, std::int64_t geraet, const Payload& payload) {
  if (!_datenbank || !_datenbank->isOpen() || !_store) return true;
  const QString eigeneAdresse = _eigeneAdresse();
  const bool istListe = payload.art() == PayloadKind::geraeteliste;
  const std::optional<std::int64_t> le = payload.listenEpoche();
  const std::optional<QString>& lh = payload.listenHash();
  if (le && lh) {
    const std::optional<Geraeteliste> seine = _listeVon(address);
    if (seine && seine->epoche() == *le) {
      if (*lh != seine->kurzHash()) {
        // The conflict is recorded and the other hash also noted as an announcement, which makes
        // the stored list count as outdated.
        _merkeWiderspruch(address, *le);
        _merkeAnkuendigung(address, *le, *lh, geraet);
      }
    } else if (!seine || seine->epoche() < *le) {
      _merkeAnkuendigung(address, *le, *lh, geraet);
      const bool bekannt = address == eigeneAdresse || (_chats && _chats->kontakt(address));
      // A list message brings the list itself, so no fetch is needed, and an unknown sender cannot
      // cause one.
      if (!istListe && bekannt) _imHintergrund(_holeListeNach(address), QStringLiteral("angekuendigte Geraeteliste"));
    }
  }
  const std::optional<Geraeteliste> eigene = _eigeneListeOderNull();
  if (eigene && _geraeteStand == ListenStand::mitglied) {
    const std::optional<std::int64_t> ke = payload.bekannteEpoche();
    if (address != eigeneAdresse && ke) {
      // With own epoch 4, a contact that knows 3 is sent the list, one that knows 5 shows that
      // this device is behind and fetches, and 4 does nothing.
      if (*ke < eigene->epoche()) {
        _imHintergrund(_schickeListeNach(address), QStringLiteral("eigene Geraeteliste an veralteten Kontakt"));
      } else if (*ke > eigene->epoche()) {
        _imHintergrund(_holeListeNach(eigeneAdresse), QStringLiteral("neuere eigene Geraeteliste"));
      }
    }
    if (address == eigeneAdresse && le && *le < eigene->epoche()) {
      _imHintergrund(_schickeListeNach(eigeneAdresse), QStringLiteral("eigene Geraeteliste an eigenes Geraet"));
    }
  }
  // Comes last on purpose: a stamp that has just announced a newer list matches its own
  // announcement and passes.
  return _stempelPasst(address, payload);
}

// While a sender's list is outdated, only payloads at least as new as the announcement pass. With
// epoch 6 announced, 7 passes, 6 only with the same hash, and 5 or no stamp fails. List messages
// are exempt, since they can bring the missing list.
bool RealMessengerCore::_stempelPasst(const QString& address, const Payload& payload) {
  if (payload.art() == PayloadKind::geraeteliste || !_listeVeraltet(address)) return true;
  const std::optional<std::int64_t> le = payload.listenEpoche();
  const std::optional<QString>& lh = payload.listenHash();
  const Ankuendigung ank = *_ankuendigungVon(address);
  if (!le) return false;
  if (ank.epoche < *le) return true;
  if (ank.epoche == *le) return lh && *lh == ank.kurzHash;
  return false;
}

// Takes a list that came inside a message. It returns one only if it is a newer own list without
// this device and its key; nullopt covers all other outcomes, including a contact's list that was
// taken normally.
std::optional<Geraeteliste> RealMessengerCore::_nimmListeEndeZuEnde(const QString& address, const Payload& payload) {
  const std::optional<json::Json> wire = payload.geraetelisteRoh();
  if (!wire || !_store) return std::nullopt;
  const std::optional<Geraeteliste> alt = _listeVon(address);
  const std::optional<Geraeteliste> neu = _nimmListe(address, wire);
  if (address != _eigeneAdresse()) {
    _liefereNeuemGeraetNach(address, neu, alt);
    return std::nullopt;
  }
  if (!neu || neu == alt) return std::nullopt;
  const std::optional<QByteArray> schluessel = _eigenerSchluesselOderNull();
  if (schluessel && neu->enthaelt(_eigeneGeraetId(), *schluessel)) {
    if (_geraeteStand == ListenStand::mitglied) _wirdMitglied(*neu);
    _imHintergrund(_frischeEigeneGeraeteAuf(), QStringLiteral("eigene Geraete nach neuer Liste"));
    return std::nullopt;
  }
  bool ok = false;
  const std::optional<QString> mitglied = _datenbank->meta(QString::fromLatin1(ms::kGeraetelisteMitglied));
  const qlonglong epoche = mitglied ? mitglied->toLongLong(&ok, 10) : 0;
  // The stored epoch is the one this device was last recorded as a member of. With 4 stored, a
  // list of epoch 5 without this device is returned, while one of epoch 3 says nothing about the
  // present. A missing or non-numeric value leaves ok false and returns nothing.
  if (ok && epoche < neu->epoche()) return neu;
  return std::nullopt;
}

}  // namespace kelto

namespace kelto {

// Sets the stamp without a session proof; that is bound to a device and session and is added in
// _klartextFuer.
Payload KernVersandSchritte::_gestempelt(const QString& address, const Payload& payload) {
  const RealMessengerCore::ListenStempel s = kern()._stempelFuer(address);
  return payload.gestempelt(s.ke, s.le, s.lh);
}

QCoro::Task<bool> KernVersandSchritte::_pruefeEigeneListe(std::shared_ptr<RelayClient> client) {
  return kern()._pruefeEigeneListe(std::move(client));
}
QCoro::Task<> KernVersandSchritte::_frischeEigeneListeAuf() { return kern()._frischeEigeneListeAuf(); }
QCoro::Task<> KernVersandSchritte::_pruefeBeitritte() { return kern()._pruefeBeitritte(); }
void KernVersandSchritte::beendeHinzufuegen() { kern().beendeHinzufuegen(); }
std::optional<std::set<std::int64_t>> KernVersandSchritte::_nurAn(const QString& address) {
  return kern()._nurAn(address);
}
bool KernVersandSchritte::_buendelPasstZurListe(const QString& address, const RelayBundleResponse& bundle,
                                                const Geraeteliste* list) {
  return RealMessengerCore::_buendelPasstZurListe(address, bundle, list);
}

}  // namespace kelto
