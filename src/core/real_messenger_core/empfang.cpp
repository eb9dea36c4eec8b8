// Receiving: the per-sender queue, decryption with its undo, handler dispatch, incoming
// messages, mirrors and receipts.

#include "base/async/clock.h"
#include "base/async/spawn.h"
#include "core/anhang/rezept.h"
#include "core/crypto/kelto_address.h"
#include "core/crypto/signal_identity_bridge.h"
#include "core/models/umfrage.h"
#include "core/real_messenger_core/real_messenger_core.h"
#include "core/real_messenger_core/versand.h"
#include "core/store/sqlite_verbindung.h"
#include "core/zahlung/zahlungsanfrage.h"
#include "core/zahlung/zahlungsbeleg.h"
#include "signal/errors.h"
#include "signal/messages.h"
#include "signal/session_record.h"

#include <exception>
#include <stdexcept>
#include <utility>

namespace kelto {

namespace {

const QString kGeschwaerzt = QStringLiteral("\u2022\u2022\u2022\u2022\u2022\u2022");

Zeit empfangJetzt() { return zeitAusMillis(async::systemClock().nowMillis()); }

ChatRepository::Lebensdauer lebensdauerVon(const Payload& payload) {
  if (!payload.lebensdauer() || *payload.lebensdauer() <= 0) return std::nullopt;
  return std::chrono::seconds(*payload.lebensdauer());
}

// The stored form of a payment request or receipt a text carries.
std::optional<std::pair<MessageKind, QString>> zahlungsInhalt(const Payload& payload) {
  if (const std::optional<Zahlungsanfrage> a = payload.zahlungsanfrage())
    return std::pair(MessageKind::zahlung, a->alsJson());
  if (const std::optional<Zahlungsbeleg> b = payload.zahlungsbeleg()) {
    return std::pair(MessageKind::zahlungsbeleg, b->alsJson());
  }
  return std::nullopt;
}

// Whether the store already holds the session that a pre-key message with this base key opens:
// its standing was decided at its first message.
bool sitzungBesteht(KeltoSignalStore& store, const QString& from, std::uint32_t geraet,
                    const signalproto::PublicKey& basis) {
  const std::optional<signalproto::SessionRecord> record =
      store.loadSession(signalproto::ProtocolAddress{from, geraet});
  if (!record) return false;
  if (const signalproto::SessionState* jetzt = record->currentState(); jetzt && jetzt->aliceBaseKey == basis) {
    return true;
  }
  for (std::size_t i = 0; i < record->archivedStateCount(); ++i) {
    try {
      if (record->archivedState(i).aliceBaseKey == basis) return true;
    } catch (const signalproto::SignalError&) {
      // An unreadable archived state is no session this message can continue.
    }
  }
  return false;
}

}  // namespace

bool KernVersandSchritte::_stillerFehler(std::exception_ptr fehler) {
  try {
    std::rethrow_exception(fehler);
  } catch (const PayloadFormatException&) {
    return true;
  } catch (const RezeptFormatException&) {
    return true;
  } catch (const FormatError&) {
    return true;
  } catch (const TypeError&) {
    return true;
  } catch (const ArgumentError&) {
    return true;
  } catch (const StateError&) {
    return true;
  } catch (const std::logic_error&) {
    // Index, range, length and domain errors of the standard library count as argument errors.
    return true;
  } catch (...) {
    // Storage failures, a locked core, exhausted memory: the envelope must come again.
    return false;
  }
}

QCoro::Task<> RealMessengerCore::_inEingangsKette(QString address, std::int64_t geraet,
                                                  std::function<QCoro::Task<>()> arbeit) {
  // The shared chain's key; no sender has an empty address.
  static const std::pair<QString, std::int64_t> kGeteilt{QString(), -1};
  std::pair<QString, std::int64_t> schluessel{std::move(address), geraet};
  // A sender gets a chain of its own only while the shared one is gone, so that none of its
  // envelopes waiting there is overtaken.
  if (!_eingangsKetten.contains(schluessel) &&
      (_eingangsKetten.size() >= kHoechstEingangsKetten || _eingangsKetten.contains(kGeteilt))) {
    schluessel = kGeteilt;
  }
  std::shared_ptr<async::SerialExecutor>& eintrag = _eingangsKetten[schluessel];
  if (!eintrag) eintrag = std::make_shared<async::SerialExecutor>();
  const std::shared_ptr<async::SerialExecutor> kette = eintrag;
  const std::shared_ptr<bool> lebt = _lebt;
  std::exception_ptr fehler;
  try {
    co_await kette->run<void>(std::move(arbeit));
  } catch (...) {
    fehler = std::current_exception();
  }
  if (*lebt && kette->pending() == 0) {
    const auto it = _eingangsKetten.find(schluessel);
    if (it != _eingangsKetten.end() && it->second == kette) _eingangsKetten.erase(it);
  }
  if (fehler) std::rethrow_exception(fehler);
}

QCoro::Task<> KernVersandSchritte::_nimmUmschlag(std::optional<std::int64_t> q, QByteArray umschlag, QString from,
                                                 std::int64_t fromDevice) {
  // Counted while it waits and runs: the gathered writes are committed once none is left.
  struct Offen {
    RealMessengerCore& k;
    std::shared_ptr<bool> lebt;
    explicit Offen(RealMessengerCore& kern) : k(kern), lebt(kern._lebt) { ++k._eingaengeOffen; }
    ~Offen() {
      if (!*lebt) return;
      --k._eingaengeOffen;
      ++k._eingaengeFertig;
    }
    Offen(const Offen&) = delete;
    Offen& operator=(const Offen&) = delete;
  };
  const Offen offen(kern());
  std::function<QCoro::Task<>()> arbeit = [this, q, umschlag, from, fromDevice] {
    return _nimmUmschlagJetzt(q, false, umschlag, from, fromDevice);
  };
  co_await kern()._inEingangsKette(from, fromDevice, std::move(arbeit));
}

QCoro::Task<KernVersandSchritte::Entschluesselt> KernVersandSchritte::_entschluessele(KeltoSignalStore* store,
                                                                                      std::uint64_t stand, QString from,
                                                                                      std::uint32_t geraet,
                                                                                      Envelope umschlag) {
  RealMessengerCore& k = kern();
  if (stand != k.oeffnungsStand() || k._signalStore() != store) throw NotInitializedException::instanz();
  // A clean store at the start: what reaches the disk afterwards is what this decryption changed.
  if (store->isDirty()) k._signalRepository()->commit(*store);
  Entschluesselt e;
  const std::uint64_t wiederholt = store->replayCount();
  signalproto::Stores stores = store->stores();
  // Only what the decryption changes is kept for undoing it (the session, a consumed pre-key).
  store->zeichneAuf();
  try {
    e.klartext = umschlag.decrypt(stores, signalproto::ProtocolAddress{from, geraet});
    if (store->replayCount() != wiederholt) throw ErneutEingespielt::instanz();
  } catch (...) {
    // Nothing of an envelope that did not authenticate stays in the store.
    store->nimmZurueck(store->aufzeichnungEnde());
    throw;
  }
  KeltoSignalStore::Aufzeichnung aufzeichnung = store->aufzeichnungEnde();
  e.vorher = std::move(aufzeichnung.vorher);
  e.geaendert = std::move(aufzeichnung.geaendert);
  co_return e;
}

QCoro::Task<> KernVersandSchritte::_macheRueckgaengig(KeltoSignalStore* store, std::uint64_t stand,
                                                      const Entschluesselt* e) {
  RealMessengerCore& k = kern();
  if (stand != k.oeffnungsStand() || k._signalStore() != store) co_return;
  store->stelleWiederHer(e->vorher, e->geaendert);
  // Written at once: a commit by another operation may already have put the newer state on disk.
  k._signalRepository()->commit(*store);
}

QCoro::Task<> KernVersandSchritte::_nimmUmschlagJetzt(std::optional<std::int64_t> q, bool ueberNaehe,
                                                      QByteArray umschlag, QString from, std::int64_t geraet) {
  RealMessengerCore& k = kern();
  KeltoSignalStore* store = k._signalStore();
  if (!store || !k._chatRepo()) co_return;
  const std::uint64_t stand = k.oeffnungsStand();
  const std::shared_ptr<bool> lebt = k._lebt;
  auto gleich = [&] { return *lebt && stand == k.oeffnungsStand() && k._signalStore() == store; };

  // A device the sender's list does not name is refused before anything is decrypted.
  bool darf = true;
  if (const std::optional<bool> sofort = k._darfEmpfangenSofort(from, geraet)) {
    darf = *sofort;
  } else {
    darf = co_await k._darfEmpfangen(from, geraet);
    if (!gleich()) co_return;
  }
  if (!darf) {
    k._bestaetigeEmpfang(q);
    co_return;
  }

  std::optional<Entschluesselt> e;
  std::optional<Payload> payload;
  bool vorschluessel = false;
  // A session's standing is decided at its first message, against the sender's list as the
  // relay has it then, and holds for the session's life: its later pre-key messages (typing
  // notices among them, which carry no proof) are not checked again.
  bool neueSitzung = false;
  std::exception_ptr fehler;
  try {
    const Envelope env = Envelope::fromBytes(umschlag);
    QByteArray basis;
    if (env.type() == Envelope::kTypPreKey) {
      vorschluessel = true;
      const signalproto::PreKeySignalMessage m = signalproto::PreKeySignalMessage::deserialize(env.ciphertext());
      if (SignalIdentityBridge::addressOf(m.identityKey()) != KeltoAddress::normalize(from)) {
        throw FremdeIdentitaet(from);
      }
      basis = m.baseKey().serialize();
      neueSitzung = !sitzungBesteht(*store, from, static_cast<std::uint32_t>(geraet), m.baseKey());
      if (neueSitzung && !k._listeVon(from)) {
        co_await k._holeListeNach(from);
        if (!gleich()) co_return;
      }
    }
    for (bool nochmal = true;;) {
      std::function<QCoro::Task<Entschluesselt>()> arbeit = [this, store, stand, from, geraet, env] {
        return _entschluessele(store, stand, from, static_cast<std::uint32_t>(geraet), env);
      };
      e = co_await k._signalKette.run<Entschluesselt>(std::move(arbeit));
      if (!gleich()) co_return;
      if (!neueSitzung || k._sitzungsNachweisGilt(from, geraet, basis, e->klartext)) break;
      std::function<QCoro::Task<>()> zurueck = [this, store, stand, ep = &*e] {
        return _macheRueckgaengig(store, stand, ep);
      };
      co_await k._signalKette.run<void>(std::move(zurueck));
      if (!gleich()) co_return;
      // A device that changed its key proves with a key the held list does not name yet: the
      // sender's current list is fetched and the envelope decrypted again under it. When the
      // gap after the last fetch holds the fetch back, this envelope gets one of its own, so
      // that a second key change within the gap loses nothing.
      const std::optional<Geraeteliste> vorher = k._listeVon(from);
      if (std::exchange(nochmal, false) && vorher) {
        bool geholt = co_await k._holeListe(from, false);
        if (!gleich()) co_return;
        if (!geholt && k._listeVon(from) == vorher) {
          geholt = co_await k._holeListe(from, true);
          if (!gleich()) co_return;
        }
        if (k._listeVon(from) != vorher) continue;
        // The relay could not be asked: the envelope stays unconfirmed and comes again.
        if (!geholt) co_return;
      }
      throw FremdesGeraet(from, static_cast<std::uint32_t>(geraet));
    }
    payload = Payload::fromBytes(e->klartext);
  } catch (...) {
    fehler = std::current_exception();
  }
  if (fehler) {
    if (!gleich()) co_return;
    _behandleEingangsfehler(fehler);
    k._bestaetigeEmpfang(q);
    co_return;
  }

  if (!k._nimmStempel(from, geraet, *payload)) {
    // The list its stamps call for may be on the relay already: fetched as above (with a fetch
    // of its own when the gap holds one back), then the stamps are checked again. A fetch that
    // shows the relay without the announced list retires the announcement.
    bool geholt = co_await k._holeListe(from, false);
    if (!gleich()) co_return;
    if (!geholt && !k._stempelPasst(from, *payload)) {
      geholt = co_await k._holeListe(from, true);
      if (!gleich()) co_return;
    }
    if (!k._stempelPasst(from, *payload)) {
      if (!geholt) {
        // Its refusal may still change once the relay answers: undone and left unconfirmed,
        // the envelope comes again and is decrypted then.
        std::function<QCoro::Task<>()> zurueck = [this, store, stand, ep = &*e] {
          return _macheRueckgaengig(store, stand, ep);
        };
        co_await k._signalKette.run<void>(std::move(zurueck));
        co_return;
      }
      RealMessengerCore::SammelAbschnitt abschnitt(k);
      k._chatRepo()->speichereNurSitzung(*store);
      k._bestaetigeEmpfang(q);
      co_return;
    }
  }

  std::exception_ptr handlerFehler;
  std::optional<Geraeteliste> ohneMich;
  try {
    if (payload->art() == PayloadKind::geraeteliste) ohneMich = k._nimmListeEndeZuEnde(from, *payload);
    // What the handler writes before its first await is gathered (most handlers never await).
    RealMessengerCore::SammelAbschnitt abschnitt(k);
    QCoro::Task<> behandlung = _behandle(from, *payload, ueberNaehe, store);
    abschnitt.ende();
    co_await std::move(behandlung);
  } catch (...) {
    if (!_stillerFehler(std::current_exception())) handlerFehler = std::current_exception();
  }
  if (handlerFehler) {
    // Without the undo the advanced ratchet would reach the disk with the next commit and the
    // redelivered envelope would be refused as a duplicate: the message would be lost.
    std::function<QCoro::Task<>()> zurueck = [this, store, stand, ep = &*e] {
      return _macheRueckgaengig(store, stand, ep);
    };
    co_await k._signalKette.run<void>(std::move(zurueck));
    std::rethrow_exception(handlerFehler);
  }
  if (!gleich()) co_return;
  {
    RealMessengerCore::SammelAbschnitt abschnitt(k);
    k._chatRepo()->speichereNurSitzung(*store);
  }
  if (vorschluessel && k._merkeAppFassung(from, false)) k._stosseNachversandAn();
  // The handler may have added or changed a contact; the radio side reads the list again.
  k._richteNaheEinBald();
  // Receipts change only the status of own messages, already announced: their writes and their
  // confirmation wait for a commit made anyway. Lost with a crash, the relay delivers them again
  // and they are applied again.
  const bool nurQuittungen =
      payload->art() == PayloadKind::deliveryReceipt || payload->art() == PayloadKind::readReceipt;
  k._bestaetigeEmpfang(q, !nurQuittungen);
  if (ohneMich) co_await k._wirdAbgemeldet(*ohneMich);
}

void KernVersandSchritte::_meldeEingang(const Message& m) {
  RealMessengerCore& k = kern();
  EncryptedDatabase* db = k._db();
  if (!db) return;
  // In the row's section the mark joins the row's commit: an end of the process between that
  // commit and the announcement leaves the arrival marked, and the next opening announces it.
  k._chatRepo()->merkeUnangekuendigt(m);
  db->nachDemCommit([&k, lebt = k._lebt, m] {
    if (*lebt) k._kuendigeAn(m);
  });
}

void KernVersandSchritte::_behandleEingangsfehler(std::exception_ptr fehler) {
  RealMessengerCore& k = kern();
  bool unvertraut = false;
  try {
    std::rethrow_exception(fehler);
  } catch (const signalproto::SignalError& s) {
    unvertraut = s.kind() == signalproto::ErrorKind::untrusted;
  } catch (...) {
    // Replays, foreign identities, foreign devices and everything else: dropped.
  }
  if (ChatRepository* repo = k._chatRepo()) {
    RealMessengerCore::SammelAbschnitt abschnitt(k);
    repo->speichereNurSitzung(*k._signalStore());
  }
  if (unvertraut) _melde(k.contactEvents(), ContactEvent{});
}

QCoro::Task<> KernVersandSchritte::_behandle(QString from, Payload payload, bool ueberNaehe, KeltoSignalStore* store) {
  RealMessengerCore& k = kern();
  const PayloadKind art = payload.art();
  if (_nimmGruppenPost(from, payload, ueberNaehe, *store)) co_return;
  switch (art.wert()) {
    case PayloadKind::geraeteliste:
      co_return;  // device lists have a handler of their own
    default:
      break;
  }
  if (from == k._eigeneAdresse()) {
    _nimmSpiegel(payload, *store);
    co_return;
  }
  switch (art.wert()) {
    case PayloadKind::text:
      _nimmText(from, payload, ueberNaehe, *store);
      break;
    case PayloadKind::umfrage:
      if (Umfrage::lies(payload.text())) _legeEingangAb(from, payload, ueberNaehe, *store, MessageKind::umfrage);
      break;
    case PayloadKind::contactRequest:
      _nimmAnfrage(from, payload, ueberNaehe, *store);
      break;
    case PayloadKind::contactAccept:
      _bestaetigeKontakt(from);
      break;
    case PayloadKind::contactDecline:
      _lehnteAb(from);
      break;
    case PayloadKind::deliveryReceipt:
      if (!payload.gruppe()) {
        _quittiere(from, payload.refs(), MessageStatus::delivered, payload.text() == QStringLiteral("tilgen"));
      }
      break;
    case PayloadKind::readReceipt:
      _quittiere(from, payload.refs(), MessageStatus::read);
      break;
    case PayloadKind::anhang:
      _legeAnhangAb(from, payload, ueberNaehe, *store);
      break;
    case PayloadKind::loeschanfrage:
      k._nimmLoeschanfrage(from, payload);
      break;
    case PayloadKind::tippt:
      _nimmTippen(from, payload);
      break;
    default:
      _nimmOperation(from, from, payload, *store);
      break;
  }
  co_return;
}

void KernVersandSchritte::_legeEingangAb(const QString& from, const Payload& payload, bool ueberNaehe,
                                         KeltoSignalStore& store, MessageKind art) {
  RealMessengerCore& k = kern();
  ChatRepository& repo = *k._chatRepo();
  std::optional<Contact> neu;
  if (!repo.kenntKontakt(from)) neu = Contact(from, empfangJetzt(), ContactState::incomingPending);
  if (payload.text().isEmpty()) {
    if (neu) {
      repo.speichereKontaktUndSitzung(*neu, store);
      _melde(k.contactEvents(), ContactEvent{});
    } else {
      repo.speichereNurSitzung(store);
    }
    return;
  }
  if (repo.kennungFremdBelegt(from, payload.id(), from)) {
    repo.speichereNurSitzung(store);
    return;
  }
  QString body = payload.text();
  if (const auto zahlung = zahlungsInhalt(payload)) {
    art = zahlung->first;
    body = zahlung->second;
  }
  Message::Optionen optionen;
  optionen.ueberNaehe = ueberNaehe;
  optionen.antwortAuf = payload.antwortAuf();
  const Message m(payload.id(), from, from, body, art, false, payload.zeit(), MessageStatus::delivered, optionen);
  const ChatRepository::Lebensdauer lebensdauer = lebensdauerVon(payload);
  const bool neueZeile = neu ? repo.speichereEmpfangenMitKontakt(m, *neu, store, lebensdauer)
                             : repo.speichereEmpfangen(m, store, lebensdauer);
  if (neu && neueZeile) _melde(k.contactEvents(), ContactEvent{});
  if (neueZeile) _meldeEingang(m);
  // A repeated message is confirmed again: the first receipt may have been lost.
  kern()._imHintergrund(_sendeQuittung(from, payload.id()), QStringLiteral("Empfangsquittung"));
}

QCoro::Task<> KernVersandSchritte::_sendeQuittung(QString peer, QString messageId, QString text,
                                                  std::optional<QString> gruppe) {
  RealMessengerCore& k = kern();
  ChatRepository* repo = k._chatRepo();
  // Receipts to the own address are never sent.
  if (!repo || peer == k._eigeneAdresse()) co_return;
  const std::shared_ptr<bool> lebt = k._lebt;
  const std::uint64_t stand = k.oeffnungsStand();
  const std::chrono::milliseconds verzug = k.quittungsVerzug();
  // Dated when it is due, as if it were made then.
  const Zeit faellig = zeitAusMillis(async::systemClock().nowMillis() + verzug.count());
  const Payload quittung =
      Payload::control(PayloadKind::deliveryReceipt, _neueId(), faellig, QStringList{messageId}, text, gruppe);
  std::int64_t seq = 0;
  try {
    // In the caller's section: the row is committed with the message it confirms. Until its
    // delay has passed no resend pass takes it.
    seq = repo->legeInAusgang(peer, quittung.toBytes());
  } catch (...) {
    co_return;  // best effort
  }
  _wartendeQuittungen.insert(seq);
  co_await k._schlafe(verzug);
  if (!*lebt) co_return;
  if (k._haeltInne() || stand != k.oeffnungsStand()) {
    // The next opening's resend pass sends the row.
    _wartendeQuittungen.erase(seq);
    co_return;
  }
  std::vector<FaelligeQuittung>& faellige = _faelligeQuittungen[peer];
  faellige.push_back(FaelligeQuittung{seq, quittung});
  // The step queued for the first due receipt takes the others along.
  if (faellige.size() > 1) co_return;
  co_await _schickeFaelligeQuittungen(std::move(peer));
}

void KernVersandSchritte::_quittiere(const QString& peer, const QStringList& refs, MessageStatus status, bool tilgen) {
  RealMessengerCore& k = kern();
  const QString eigene = k._eigeneAdresse();
  for (const QString& id : refs) {
    k._fordereOffen();
    ChatRepository& repo = *k._chatRepo();
    const std::optional<ChatRepository::Stand> vorher = repo.stand(peer, eigene, id);
    if (!vorher) continue;
    // A message whose acknowledgement was lost but which arrived holds back the newer ones
    // (see _sendeGeordnet); now that it is confirmed they may go. A receipt that came before the
    // relay's answer finds the message's attempt still under way: that attempt sets the status,
    // and a pass is only due if the chain held newer messages back before it began.
    if (vorher->status == MessageStatus::sending && !_laeuftOhneZurueckgehaltene(peer, id)) {
      k._stosseNachversandAn();
    }
    // A delivery receipt that comes again (its row's removal was lost, so the peer sent it once
    // more) changes nothing: it is dropped, and a message already read is never announced
    // delivered again.
    if (status == MessageStatus::delivered && !tilgen &&
        (vorher->status == MessageStatus::delivered || vorher->status == MessageStatus::read)) {
      continue;
    }
    // A read receipt names the newest message read and covers every earlier one: each that
    // changed is announced, the named one in any case.
    QStringList gemeldet;
    if (status == MessageStatus::read) {
      gemeldet = repo.markiereGelesenBis(peer, eigene, vorher->seq);
      gemeldet.removeAll(id);
    } else {
      repo.setzeStatus(peer, eigene, id, status);
    }
    gemeldet << id;
    const bool geheim = repo.geheimeNachrichten().contains(id);
    if (tilgen || geheim) {
      repo.schwaerze(peer, eigene, id);
      if (geheim) repo.setzeGeheim(id, false);
      // A text's blackening does not wait for a later commit, though the receipt may.
      if (EncryptedDatabase* db = k._db()) db->erwarteCommit();
      _melde(k.verlaufGeaendert(), peer);
    }
    for (const QString& gelesen : gemeldet)
      _melde(k.messageStatusUpdates(), MessageStatusUpdate(gelesen, peer, status));
  }
}

void KernVersandSchritte::_nimmSpiegel(const Payload& payload, KeltoSignalStore& store) {
  RealMessengerCore& k = kern();
  if (payload.art() != PayloadKind::spiegel || !payload.zielChat()) return;
  const QString chat = *payload.zielChat();
  const Payload innen = payload.innere();
  const QString eigene = k._eigeneAdresse();
  const PayloadKind art = innen.art();
  if (chat == eigene && !_notizArt(art)) return;
  switch (art.wert()) {
    case PayloadKind::contactDecline:
      return;
    default:
      if (_nimmOperation(chat, eigene, innen, store)) return;
      break;
  }
  ChatRepository& repo = *k._chatRepo();
  std::optional<Contact> kontakt;
  if (chat != eigene) {
    const ContactState gewollt =
        art == PayloadKind::contactRequest ? ContactState::outgoingPending : ContactState::active;
    const std::optional<Contact> da = repo.kontakt(chat);
    if (!da) {
      kontakt = Contact(chat, empfangJetzt(), gewollt);
    } else if (da->state() != ContactState::active && da->state() != gewollt) {
      Contact::Aenderung aenderung;
      aenderung.state = gewollt;
      kontakt = da->copyWith(aenderung);
    }
  }
  if (art == PayloadKind::anhang) {
    _legeAnhangSpiegelAb(chat, innen, kontakt, store);
    return;
  }
  if (art != PayloadKind::text && art != PayloadKind::umfrage) {
    if (kontakt) {
      repo.speichereKontaktUndSitzung(*kontakt, store);
      _melde(k.contactEvents(), ContactEvent{});
    }
    return;
  }
  MessageKind kind = art == PayloadKind::umfrage ? MessageKind::umfrage : MessageKind::text;
  if (kind == MessageKind::umfrage && !Umfrage::lies(innen.text())) return;
  QString body = innen.text();
  if (const auto zahlung = zahlungsInhalt(innen)) {
    kind = zahlung->first;
    body = zahlung->second;
  }
  if (repo.kennungFremdBelegt(chat, innen.id(), eigene)) return;
  Message::Optionen optionen;
  optionen.antwortAuf = innen.antwortAuf();
  const Message m(innen.id(), chat, eigene, body, kind, true, innen.zeit(), MessageStatus::sent, optionen);
  const ChatRepository::Lebensdauer lebensdauer = lebensdauerVon(innen);
  const bool neueZeile = kontakt ? repo.speichereEmpfangenMitKontakt(m, *kontakt, store, lebensdauer)
                                 : repo.speichereEmpfangen(m, store, lebensdauer);
  if (kontakt) _melde(k.contactEvents(), ContactEvent{});
  if (neueZeile) _meldeEingang(m);
}

}  // namespace kelto
