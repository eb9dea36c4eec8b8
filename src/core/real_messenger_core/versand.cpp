// Sending: attempts under keys, the outbox, the resend pass and the relay's throttle, and the
// hand-off of one payload to every device of an address.

#include "core/real_messenger_core/versand.h"

#include "base/async/clock.h"
#include "base/async/spawn.h"
#include "base/codec.h"
#include "base/secret.h"
#include "core/models/gruppe.h"
#include "core/nah/nahbereich.h"
#include "core/real_messenger_core/real_messenger_core.h"
#include "core/store/sqlite_verbindung.h"
#include "core/wire/envelope.h"
#include "core/zahlung/zahlungsanfrage.h"
#include "core/zahlung/zahlungsbeleg.h"
#include "signal/session.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <exception>
#include <utility>

namespace kelto {

namespace {

constexpr std::int64_t kSperreMs = 21'600'000;  // a device the relay does not know: 6 h
constexpr std::chrono::milliseconds kBremsStart{3000};
constexpr std::chrono::milliseconds kBremsHoechstens{60'000};

const QString kTextVeraltet = QStringLiteral("die Geraeteliste dieser Adresse ist veraltet und noch nicht da");
const QString kTextNurNahe = QStringLiteral(
    "nur in der Naehe, und mit diesem Kontakt gibt es noch keine Sitzung \u2014 das erste Buendel kaeme vom Server");
const QString kTextKeinGeraet = QStringLiteral("diese Adresse hat kein anderes Geraet");
const QString kTextAeltere = QStringLiteral("eine aeltere Nachricht an diese Adresse liegt noch");

// The relay as the outlet for one device of a peer.
class RelayAusgang final : public Ausgang {
 public:
  RelayAusgang(std::shared_ptr<RelayClient> client, std::int64_t geraet, bool mitListe)
      : _client(std::move(client)), _geraet(geraet), _mitListe(mitListe) {}

  bool bereitFuer(const QString& /*adresse*/) override { return _client && _client->isConnected(); }
  QCoro::Task<> schicke(QString adresse, QByteArray umschlag, bool /*inDerNaehe*/) override {
    const std::shared_ptr<RelayClient> client = _client;
    if (!client) throw StateError(QStringLiteral("keine Verbindung zum Relay"));
    // A peer without a signed list is addressed the old way: device 1 without a target device.
    if (_geraet == 1 && !_mitListe) {
      co_await client->send(std::move(adresse), std::move(umschlag));
    } else {
      co_await client->sendeAnGeraet(std::move(adresse), _geraet, std::move(umschlag));
    }
  }

 private:
  std::shared_ptr<RelayClient> _client;
  std::int64_t _geraet;
  bool _mitListe;
};

// The radio for every device but device 1.
class KeinAusgang final : public Ausgang {
 public:
  bool bereitFuer(const QString& /*adresse*/) override { return false; }
  QCoro::Task<> schicke(QString, QByteArray, bool) override {
    throw StateError(QStringLiteral("dieser Weg ist nie bereit"));
    co_return;
  }
};

}  // namespace

bool relayKenntAdresseNicht(const std::exception_ptr& fehler) {
  try {
    std::rethrow_exception(fehler);
  } catch (const RelayException& e) {
    return e.status() == 404;
  } catch (...) {
    return false;
  }
}

bool KernVersandSchritte::_notizArt(PayloadKind art) {
  switch (art.wert()) {
    case PayloadKind::text:
    case PayloadKind::anhang:
    case PayloadKind::bearbeitung:
    case PayloadKind::widerruf:
    case PayloadKind::reaktion:
    case PayloadKind::anheften:
      return true;
    default:
      return false;
  }
}

namespace {

ChatRepository::Lebensdauer sekunden(std::int64_t n) {
  if (n <= 0) return std::nullopt;
  return std::chrono::seconds(n);
}

}  // namespace

QString KernVersandSchritte::_neueId() { return codec::base64UrlEncode(randomBytes(16)); }

bool KernVersandSchritte::_spiegelfaehig(PayloadKind art) {
  switch (art.wert()) {
    case PayloadKind::text:
    case PayloadKind::anhang:
    case PayloadKind::contactRequest:
    case PayloadKind::contactAccept:
    case PayloadKind::reaktion:
    case PayloadKind::bearbeitung:
    case PayloadKind::widerruf:
    case PayloadKind::anheften:
    case PayloadKind::umfrage:
    case PayloadKind::stimme:
      return true;
    default:
      return false;
  }
}

KernVersandSchritte::ChatFrist KernVersandSchritte::_chatFrist(const QString& chatId) {
  ChatFrist gefunden;
  ChatRepository* repo = kern()._chatRepo();
  if (!repo) return gefunden;
  if (Gruppe::istGruppenId(chatId)) {
    if (const std::optional<Gruppe> g = repo->gruppe(chatId)) gefunden = {true, g->fristSekunden()};
  } else if (const std::optional<Contact> c = repo->kontakt(chatId)) {
    gefunden = {true, c->fristSekunden()};
  }
  return gefunden;
}

KernVersandSchritte::Lebensdauer KernVersandSchritte::_fristFuer(const QString& chatId) {
  return _fristAus(_chatFrist(chatId));
}

KernVersandSchritte::Lebensdauer KernVersandSchritte::_fristAus(const ChatFrist& chat) {
  if (chat.sekunden) return sekunden(*chat.sekunden);
  const std::optional<std::chrono::seconds>& standard = kern()._einstellungen.messageLifetime();
  if (!standard) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::microseconds>(*standard);
}

Payload KernVersandSchritte::nachversand(const Message& m, Lebensdauer lebensdauer,
                                         const std::optional<QString>& rezept) {
  switch (m.kind()) {
    case MessageKind::text:
      return Payload::text(m.id(), m.body(), m.sentAt(), m.antwortAuf(), lebensdauer);
    case MessageKind::anhang:
      if (!rezept || rezept->isEmpty()) throw StateError(QStringLiteral("keine Anleitung zu ") + m.id());
      return Payload::anhang(m.id(), *rezept, m.sentAt(), lebensdauer, m.antwortAuf());
    case MessageKind::umfrage:
      return Payload::umfrage(m.id(), m.body(), m.sentAt(), m.antwortAuf(), lebensdauer);
    case MessageKind::zahlung: {
      const std::optional<Zahlungsanfrage> anfrage = Zahlungsanfrage::lies(m.body());
      if (!anfrage) throw StateError(QStringLiteral("keine Zahlungsanfrage in ") + m.id());
      return Payload::zahlung(m.id(), *anfrage, m.sentAt(), m.antwortAuf(), lebensdauer);
    }
    case MessageKind::zahlungsbeleg: {
      const std::optional<Zahlungsbeleg> beleg = Zahlungsbeleg::lies(m.body());
      if (!beleg) throw StateError(QStringLiteral("kein Zahlungsbeleg in ") + m.id());
      return Payload::beleg(m.id(), *beleg, m.sentAt(), m.antwortAuf(), lebensdauer);
    }
  }
  throw StateError(QStringLiteral("unbekannte Art von ") + m.id());
}

QCoro::Task<Message> KernVersandSchritte::sendMessage(QString chatId, QString text, std::optional<QString> antwortAuf,
                                                      bool geheim, std::optional<Zeit> um) {
  RealMessengerCore& k = kern();
  k._fordereOffen();
  ChatRepository& repo = *k._chatRepo();
  const QString eigene = k._eigeneAdresse();
  // One read of the contact or group says both whether the chat is known and the lifetime its
  // messages get.
  const ChatFrist chat = _chatFrist(chatId);
  if (chatId != eigene && !chat.bekannt) throw UnknownContactException::fuer(chatId);
  const qsizetype bytes = text.toUtf8().size();
  if (bytes > static_cast<qsizetype>(kHoechstTextBytes)) throw MessageTooLargeException::fuer(bytes);
  const Zeit jetzt = zeitAusMillis(async::systemClock().nowMillis());
  const bool geplant = um && *um > jetzt;
  Message::Optionen optionen;
  optionen.antwortAuf = antwortAuf;
  if (geplant) optionen.faellig = *um;
  const Message nachricht(_neueId(), chatId, eigene, text, MessageKind::text, true, geplant ? *um : jetzt,
                          MessageStatus::sending, optionen);
  const Lebensdauer lebensdauer = _fristAus(chat);
  {
    RealMessengerCore::SammelAbschnitt abschnitt(k);
    repo.speichereEigene(nachricht, lebensdauer);
    if (geheim) repo.setzeGeheim(nachricht.id(), true);
  }
  // On disk before the text is reported sending. The commit is planned before the attempt
  // starts, so that nothing the attempt reports overtakes it; an attempt that goes out at once
  // commits the row with the ratchet step of its envelope, in one sync, and texts written
  // while the commit is pending share it.
  const async::Completer<> dauerhaft = k._zusageDauerhaft();
  if (geplant) {
    k._planeGeplante();
  } else {
    kern()._imHintergrund(
        _versuche(chatId, Payload::text(nachricht.id(), text, nachricht.sentAt(), antwortAuf, lebensdauer),
                  nachricht.id()),
        QStringLiteral("Versand"));
  }
  co_await dauerhaft;
  co_return nachricht;
}

QCoro::Task<> KernVersandSchritte::_versucheZuSenden(QString chatId, Payload payload) {
  co_await _versuche(std::move(chatId), std::move(payload), std::nullopt);
}

QCoro::Task<> KernVersandSchritte::_versuche(QString chatId, Payload payload, std::optional<QString> eigeneNachricht,
                                             bool schonBeimRelay, bool schonInDerNaehe, bool vorlaeufig) {
  if (!eigeneNachricht) {
    co_await _versucheJetzt(std::move(chatId), std::move(payload), std::nullopt, schonBeimRelay, schonInDerNaehe,
                            vorlaeufig);
    co_return;
  }
  std::function<QCoro::Task<>()> versuch = [this, chatId, payload, eigeneNachricht, schonBeimRelay, schonInDerNaehe,
                                            vorlaeufig] {
    return _versucheJetzt(chatId, payload, eigeneNachricht, schonBeimRelay, schonInDerNaehe, vorlaeufig);
  };
  const QString id = *eigeneNachricht;
  std::function<bool()> nochOffen = [this, chatId, id] { return _nochUnversandt(chatId, id); };
  co_await _einAnlaufZurZeit(_anlaufSchluessel(chatId, id), std::move(versuch), std::move(nochOffen));
}

QCoro::Task<> KernVersandSchritte::_einAnlaufZurZeit(QString key, std::function<QCoro::Task<>()> versuch,
                                                     std::function<bool()> nochOffen) {
  RealMessengerCore& k = kern();
  if (!k._laufendeAnlaeufe.insert(key).second) {
    k._nochmalGewuenscht.insert(key);
    co_return;
  }
  const std::shared_ptr<bool> lebt = k._lebt;
  std::exception_ptr fehler;
  try {
    co_await versuch();
  } catch (...) {
    fehler = std::current_exception();
  }
  if (*lebt) {
    k._laufendeAnlaeufe.erase(key);
    // A pass that found this attempt under way asked for another one, in case the attempt left
    // its work undone; one that did it needs none. Otherwise every pass during a burst would
    // start the next: each finds the texts in flight and asks again for all of them.
    if (k._nochmalGewuenscht.erase(key) > 0 && (!nochOffen || nochOffen())) k._stosseNachversandAn();
  }
  if (fehler) std::rethrow_exception(fehler);
}

bool KernVersandSchritte::_laeuftOhneZurueckgehaltene(const QString& chatId, const QString& id) {
  if (!kern()._laufendeAnlaeufe.contains(_anlaufSchluessel(chatId, id))) return false;
  const auto kette = _versandKetten.find(chatId);
  return kette == _versandKetten.end() || !kette->second->zurueckgehalten;
}

QString KernVersandSchritte::_anlaufSchluessel(const QString& chatId, const QString& id) {
  return QStringLiteral("n:") + chatId + QLatin1Char(':') + id;
}

bool KernVersandSchritte::_nochUnversandt(const QString& chatId, const QString& id) {
  RealMessengerCore& k = kern();
  ChatRepository* repo = k._chatRepo();
  if (!repo) return false;
  // What a pass would take up again (see `ChatRepository::unversandt`): a text still pending, or
  // one that went only to a device nearby.
  const std::optional<Message> m = repo->nachricht(chatId, k._eigeneAdresse(), id);
  return m && (m->status() == MessageStatus::sending || (m->status() == MessageStatus::sent && m->ueberNaehe()));
}

void KernVersandSchritte::_meldeStatus(const QString& id, const QString& chatId, MessageStatus status) {
  auto& strom = kern().messageStatusUpdates();
  if (!strom.isClosed()) strom.add(MessageStatusUpdate(id, chatId, status));
}

void KernVersandSchritte::_bleibtLiegen(const QString& chatId, const std::optional<QString>& id) {
  RealMessengerCore& k = kern();
  ChatRepository* repo = k._chatRepo();
  EncryptedDatabase* db = k._db();
  // Only a stored text is reported, and only once its row is on disk: the commit that holds a
  // new text may still be pending, and may be lost.
  if (!id || !repo || !db || !repo->nachricht(chatId, k._eigeneAdresse(), *id)) return;
  db->nachDemCommit([&k, lebt = k._lebt, chatId, id = *id] {
    if (*lebt && !k.messageStatusUpdates().isClosed()) {
      k.messageStatusUpdates().add(MessageStatusUpdate(id, chatId, MessageStatus::sending));
    }
  });
}

QCoro::Task<> KernVersandSchritte::_versucheJetzt(QString chatId, Payload payload, std::optional<QString> id,
                                                  bool schonBeimRelay, bool schonInDerNaehe, bool vorlaeufig) {
  RealMessengerCore& k = kern();
  k._fordereOffen();
  const std::shared_ptr<bool> lebt = k._lebt;
  const std::uint64_t stand = k.oeffnungsStand();
  const QString eigene = k._eigeneAdresse();
  if (chatId == eigene) {
    if (id) {
      k._chatRepo()->setzeStatus(chatId, eigene, *id, MessageStatus::sent);
      _meldeStatus(*id, chatId, MessageStatus::sent);
    }
    co_await _spiegleNotiz(std::move(payload));
    co_return;
  }
  Wegbescheid bescheid;
  try {
    if (Gruppe::istGruppenId(chatId)) {
      bescheid = co_await _sendeAnGruppe(chatId, payload);
    } else {
      // Its own statement: g++ 12 destroys a temporary inside a co_await expression twice.
      std::optional<QString> inReihe;
      if (!vorlaeufig) inReihe = id;
      bescheid = co_await _sendeGeordnet(chatId, payload, schonBeimRelay, schonInDerNaehe, std::move(inReihe));
    }
  } catch (const KeinMitgliedMehr&) {
    if (*lebt && id && stand == k.oeffnungsStand() && k._chatRepo()) {
      k._chatRepo()->setzeStatus(chatId, eigene, *id, MessageStatus::failed);
      _meldeStatus(*id, chatId, MessageStatus::failed);
    }
    co_return;
  } catch (...) {
    // Stays pending for the next pass, whatever went wrong (std exceptions included).
    if (*lebt && !vorlaeufig) _bleibtLiegen(chatId, id);
    co_return;
  }
  if (!*lebt) co_return;
  ChatRepository* repo = stand == k.oeffnungsStand() ? k._chatRepo() : nullptr;
  // These marks are gathered: lost with a crash, the text goes again and its receiver keeps it once.
  if (bescheid.weg == Weg::liegt) {
    if (id && repo) {
      RealMessengerCore::SammelAbschnitt abschnitt(k);
      if (bescheid.beimRelay && !schonBeimRelay) repo->merkeBeimRelay(chatId, eigene, *id);
      if (bescheid.schonInDerNaehe && !schonInDerNaehe) repo->merkeInDerNaehe(chatId, eigene, *id);
    }
    if (!vorlaeufig) _bleibtLiegen(chatId, id);
    co_return;
  }
  if (!id || !repo) co_return;
  std::optional<MessageStatus> jetzt;
  {
    RealMessengerCore::SammelAbschnitt abschnitt(k);
    // A receipt may have come first: what is stored now is reported.
    jetzt = repo->setzeStatus(chatId, eigene, *id, MessageStatus::sent, bescheid.weg == Weg::naehe);
  }
  _meldeStatus(*id, chatId, jetzt.value_or(MessageStatus::sent));
}

QCoro::Task<> KernVersandSchritte::_sendeSteuerung(QString chatId, Payload payload) {
  RealMessengerCore& k = kern();
  ChatRepository* repo = k._chatRepo();
  if (!repo) co_return;
  if (chatId == k._eigeneAdresse()) {
    co_await _spiegleNotiz(std::move(payload));
    co_return;
  }
  const std::int64_t seq = repo->legeInAusgang(chatId, payload.toBytes());
  co_await _versucheAusgang(seq, std::move(chatId), std::move(payload));
}

bool KernVersandSchritte::_ueberlebt(std::int64_t angelegt) {
  return async::systemClock().nowMillis() - angelegt >= kUnbekannteAdresseFristMs;
}

QCoro::Task<KernVersandSchritte::AusgangsVersuch> KernVersandSchritte::_versucheAusgang(
    std::int64_t seq, QString chatId, Payload payload, std::optional<std::int64_t> angelegt) {
  const auto ausgang = std::make_shared<AusgangsVersuch>(AusgangsVersuch::weiter);
  std::function<QCoro::Task<>()> versuch = [this, seq, chatId, payload, angelegt, ausgang] {
    return _versucheAusgangJetzt(seq, chatId, payload, angelegt, ausgang);
  };
  co_await _einAnlaufZurZeit(QStringLiteral("a:") + QString::number(seq), std::move(versuch));
  co_return *ausgang;
}

QCoro::Task<> KernVersandSchritte::_versucheAusgangJetzt(std::int64_t seq, QString chatId, Payload payload,
                                                         std::optional<std::int64_t> angelegt,
                                                         std::shared_ptr<AusgangsVersuch> ausgang) {
  RealMessengerCore& k = kern();
  const std::shared_ptr<bool> lebt = k._lebt;
  const std::uint64_t stand = k.oeffnungsStand();
  bool austragen = false;
  try {
    Wegbescheid bescheid;
    if (Gruppe::istGruppenId(chatId)) {
      bescheid = co_await _sendeAnGruppe(chatId, payload);
    } else {
      bescheid = co_await _sendeGeordnet(chatId, payload);
    }
    austragen = bescheid.weg != Weg::liegt;
  } catch (const KeinMitgliedMehr&) {
    austragen = true;
  } catch (...) {
    // The row stays for the next pass, unless the relay still does not know its address after
    // the time it would have kept the message for a receiver that appeared late.
    const bool unbekannt = relayKenntAdresseNicht(std::current_exception());
    *ausgang = unbekannt ? AusgangsVersuch::unbekannt : AusgangsVersuch::gescheitert;
    austragen = unbekannt && angelegt && _ueberlebt(*angelegt);
  }
  if (austragen && *lebt && stand == k.oeffnungsStand() && k._chatRepo()) {
    // Gathered: lost with a crash, the payload goes again, which its receiver tolerates. Its
    // commit is planned, so that the row does not wait in an open transaction for whatever
    // writes next; it goes with anything else this turn commits.
    {
      RealMessengerCore::SammelAbschnitt abschnitt(k);
      k._chatRepo()->trageAusDemAusgang(seq);
    }
    k._zusageDauerhaft();
  }
}

std::shared_ptr<KernVersandSchritte::VersandKette> KernVersandSchritte::_ketteFuer(const QString& address) {
  std::shared_ptr<VersandKette>& eintrag = _versandKetten[address];
  if (!eintrag) eintrag = std::make_shared<VersandKette>();
  return eintrag;
}

template <typename T>
QCoro::Task<T> KernVersandSchritte::_inVersandKette(
    QString address, std::function<QCoro::Task<T>(std::shared_ptr<VersandKette>)> schritt) {
  const std::shared_ptr<VersandKette> kette = _ketteFuer(address);
  // A queued step may come up after the core is gone.
  std::function<QCoro::Task<T>()> lauf = [lebt = kern()._lebt, kette, schritt]() -> QCoro::Task<T> {
    if (!*lebt) throw NotInitializedException::instanz();
    return schritt(kette);
  };
  const std::shared_ptr<bool> lebt = kern()._lebt;
  std::exception_ptr fehler;
  std::optional<T> ergebnis;
  try {
    ergebnis = co_await kette->kette.run<T>(std::move(lauf));
  } catch (...) {
    fehler = std::current_exception();
  }
  // A chain that holds nothing back and has nothing queued goes.
  if (*lebt && kette->kette.pending() == 0 && kette->liegen.empty() && !kette->zurueckgehalten) {
    const auto it = _versandKetten.find(address);
    if (it != _versandKetten.end() && it->second == kette) _versandKetten.erase(it);
  }
  if (fehler) std::rethrow_exception(fehler);
  co_return std::move(*ergebnis);
}

QCoro::Task<Wegbescheid> KernVersandSchritte::_sendeGeordnet(QString address, Payload payload, bool schonBeimRelay,
                                                             bool schonInDerNaehe, std::optional<QString> eigene) {
  auto auftrag = std::make_shared<Auftrag>(Auftrag{.payload = std::move(payload),
                                                   .schonBeimRelay = schonBeimRelay,
                                                   .schonInDerNaehe = schonInDerNaehe,
                                                   .eigene = std::move(eigene),
                                                   .genommen = false,
                                                   .bescheid = std::nullopt,
                                                   .fehler = nullptr});
  _ketteFuer(address)->folge.push_back(auftrag);
  std::function<QCoro::Task<Wegbescheid>(std::shared_ptr<VersandKette>)> senden =
      [this, address, auftrag](std::shared_ptr<VersandKette> kette) {
        return _sendeInReihe(std::move(kette), address, auftrag);
      };
  co_return co_await _inVersandKette<Wegbescheid>(std::move(address), std::move(senden));
}

QCoro::Task<> KernVersandSchritte::_schickeFaelligeQuittungen(QString peer) {
  // Receipts that woke with this one resume in turns already queued: the step is queued after
  // them, so that one step takes them all.
  async::Completer<> spaeter;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [spaeter]() mutable { spaeter.complete(); }, Qt::QueuedConnection);
  co_await spaeter;
  // Takes every receipt due when the step begins, those that became due while the step before
  // it waited for the relay among them.
  std::function<QCoro::Task<bool>(std::shared_ptr<VersandKette>)> schritt =
      [this, peer](std::shared_ptr<VersandKette>) -> QCoro::Task<bool> {
    RealMessengerCore& kk = kern();
    std::vector<FaelligeQuittung> alle;
    if (const auto it = _faelligeQuittungen.find(peer); it != _faelligeQuittungen.end()) {
      alle = std::move(it->second);
      _faelligeQuittungen.erase(it);
    }
    std::vector<FaelligeQuittung> zeilen;
    for (FaelligeQuittung& q : alle) {
      _wartendeQuittungen.erase(q.seq);
      // A row whose attempt a resend pass runs already is left to that attempt.
      if (kk._laufendeAnlaeufe.insert(QStringLiteral("a:") + QString::number(q.seq)).second) {
        zeilen.push_back(std::move(q));
      }
    }
    return _versucheQuittungen(peer, std::move(zeilen));
  };
  try {
    co_await _inVersandKette<bool>(std::move(peer), std::move(schritt));
  } catch (...) {
    // Best effort: the rows stay for the next resend pass.
  }
}

QCoro::Task<bool> KernVersandSchritte::_versucheQuittungen(QString peer, std::vector<FaelligeQuittung> zeilen) {
  RealMessengerCore& k = kern();
  const std::shared_ptr<bool> lebt = k._lebt;
  const std::uint64_t stand = k.oeffnungsStand();
  std::vector<Payload> payloads;
  payloads.reserve(zeilen.size());
  for (const FaelligeQuittung& q : zeilen) payloads.push_back(q.payload);
  std::vector<Wegbescheid> bescheide;
  if (!payloads.empty()) {
    try {
      bescheide = co_await _sendePayloads(peer, std::move(payloads));
    } catch (...) {
      // The rows stay for the next pass.
    }
  }
  if (!*lebt) co_return false;
  const bool gleich = stand == k.oeffnungsStand() && k._chatRepo();
  bool nochmal = false;
  {
    // Gathered, and not waited for: lost with a crash, a receipt goes once more and its
    // receiver drops it. It rides on the next commit made anyway, at the latest on one planned
    // on the clock, so that a text at a time does not cost its receiver a sync for this.
    RealMessengerCore::SammelAbschnitt abschnitt(k);
    for (std::size_t i = 0; i < zeilen.size(); ++i) {
      const QString key = QStringLiteral("a:") + QString::number(zeilen[i].seq);
      k._laufendeAnlaeufe.erase(key);
      nochmal = k._nochmalGewuenscht.erase(key) > 0 || nochmal;
      if (gleich && i < bescheide.size() && bescheide[i].weg != Weg::liegt)
        k._chatRepo()->trageAusDemAusgang(zeilen[i].seq);
    }
  }
  if (gleich) k._planeSpaetenCommit();
  if (nochmal) k._stosseNachversandAn();
  co_return true;
}

std::optional<std::int64_t> KernVersandSchritte::_eigeneSeq(const QString& chatId, const QString& id) {
  RealMessengerCore& k = kern();
  ChatRepository* repo = k._chatRepo();
  if (!repo) return std::nullopt;
  const std::optional<ChatRepository::Stand> stand = repo->stand(chatId, k._eigeneAdresse(), id);
  if (!stand) return std::nullopt;
  return stand->seq;
}

void KernVersandSchritte::_verlasseKette(const QString& address, const QString& id) {
  const auto eintrag = _versandKetten.find(address);
  if (eintrag == _versandKetten.end()) return;
  VersandKette& kette = *eintrag->second;
  const auto it = std::find_if(kette.liegen.begin(), kette.liegen.end(),
                               [&](const std::pair<const std::int64_t, QString>& e) { return e.second == id; });
  if (it == kette.liegen.end()) return;
  kette.liegen.erase(it);
  // The newer messages it held back go in the next pass.
  const bool zurueckgehalten = std::exchange(kette.zurueckgehalten, false);
  if (kette.liegen.empty() && kette.kette.pending() == 0) _versandKetten.erase(eintrag);
  if (zurueckgehalten) kern()._stosseNachversandAn();
}

bool KernVersandSchritte::_aeltereLiegt(VersandKette& kette, const QString& address, std::int64_t seq) {
  RealMessengerCore& k = kern();
  ChatRepository* repo = k._chatRepo();
  if (!repo) return false;
  const QString eigene = k._eigeneAdresse();
  // Oldest first: the ones that went out, were confirmed or are gone leave the chain, and the
  // first that still waits answers. Each entry is looked at until it leaves, and only the older
  // ones are looked at, so a long backlog costs one query per send and not one per entry.
  for (auto it = kette.liegen.begin(); it != kette.liegen.end() && it->first < seq;) {
    const std::optional<Message> m = repo->nachricht(address, eigene, it->second);
    // A retracted message is never sent again, so it holds nothing back.
    if (m && m->status() == MessageStatus::sending && !m->widerrufen()) return true;
    it = kette.liegen.erase(it);
  }
  return false;
}

QCoro::Task<Wegbescheid> KernVersandSchritte::_sendeInReihe(std::shared_ptr<VersandKette> kette, QString address,
                                                            std::shared_ptr<Auftrag> auftrag) {
  // Requests ahead of this one whose step never ran leave with it.
  while (!kette->folge.empty()) {
    const std::shared_ptr<Auftrag> vorne = std::move(kette->folge.front());
    kette->folge.pop_front();
    if (vorne == auftrag) break;
  }
  if (auftrag->genommen) {
    if (auftrag->fehler) std::rethrow_exception(auftrag->fehler);
    if (!auftrag->bescheid) throw StateError(QStringLiteral("der Schritt davor endete ohne Ergebnis"));
    co_return *auftrag->bescheid;
  }
  auftrag->genommen = true;
  std::vector<std::shared_ptr<Auftrag>> stapel{auftrag};
  // Own messages waiting right behind go along, up to the first other request.
  if (auftrag->eigene) {
    for (const std::shared_ptr<Auftrag>& a : kette->folge) {
      if (stapel.size() >= kHoechstensImSchritt || !a->eigene || a->genommen ||
          a->schonBeimRelay != auftrag->schonBeimRelay || a->schonInDerNaehe != auftrag->schonInDerNaehe)
        break;
      a->genommen = true;
      stapel.push_back(a);
    }
  }
  // The row number of each own message is its place in the chain's order; none when it is gone.
  std::vector<std::optional<std::int64_t>> seqs(stapel.size());
  const auto bleibt = [&](std::size_t i) {
    if (seqs[i]) kette->liegen.insert_or_assign(*seqs[i], *stapel[i]->eigene);
  };
  std::vector<std::size_t> los;
  std::vector<Payload> payloads;
  for (std::size_t i = 0; i < stapel.size(); ++i) {
    Auftrag& a = *stapel[i];
    seqs[i] = a.eigene ? _eigeneSeq(address, *a.eigene) : std::nullopt;
    if (seqs[i] && _aeltereLiegt(*kette, address, *seqs[i])) {
      bleibt(i);
      kette->zurueckgehalten = true;
      a.bescheid = Wegbescheid{Weg::liegt, kTextAeltere, false, false};
      continue;
    }
    // It goes now, so it holds back none of the newer ones in this step; left pending, it
    // takes its place again below.
    if (seqs[i]) kette->liegen.erase(*seqs[i]);
    los.push_back(i);
    payloads.push_back(a.payload);
  }
  if (!payloads.empty()) {
    std::vector<Wegbescheid> bescheide;
    try {
      bescheide =
          co_await _sendePayloads(address, std::move(payloads), auftrag->schonBeimRelay, auftrag->schonInDerNaehe);
    } catch (...) {
      for (const std::size_t i : los) {
        bleibt(i);
        stapel[i]->fehler = std::current_exception();
      }
    }
    for (std::size_t n = 0; n < bescheide.size() && n < los.size(); ++n) {
      const std::size_t i = los[n];
      stapel[i]->bescheid = bescheide[n];
      if (!stapel[i]->eigene) continue;
      if (bescheide[n].weg == Weg::liegt) {
        bleibt(i);
      } else {
        if (seqs[i]) kette->liegen.erase(*seqs[i]);
        if (std::exchange(kette->zurueckgehalten, false)) kern()._stosseNachversandAn();
      }
    }
  }
  if (auftrag->fehler) std::rethrow_exception(auftrag->fehler);
  if (!auftrag->bescheid) throw StateError(QStringLiteral("der Versand endete ohne Ergebnis"));
  co_return *auftrag->bescheid;
}

bool KernVersandSchritte::_routeOffen() {
  RealMessengerCore& k = kern();
  const bool ohneRelay = k.verbindung() != ConnectionState::online || k._einstellungen.nurNahbereich();
  const bool ohneNahe = !k._nahbereich || !k._nahbereich->bereit();
  return !(ohneRelay && ohneNahe);
}

QCoro::Task<> KernVersandSchritte::_sendeUnversandtes() {
  RealMessengerCore& k = kern();
  if (!k._chatRepo()) co_return;
  const std::shared_ptr<bool> lebt = k._lebt;
  const std::uint64_t stand = k.oeffnungsStand();
  // The repository of this opening; a pass that outlives it ends.
  auto repo = [&]() -> ChatRepository& {
    if (!*lebt || stand != k.oeffnungsStand() || !k._chatRepo()) throw NotInitializedException::instanz();
    return *k._chatRepo();
  };
  const QString eigene = k._eigeneAdresse();
  const std::vector<Message> offen = repo().unversandt(!k._einstellungen.nurNahbereich());
  // The attempts go to their contacts' chains in the order the texts were written, without
  // waiting for each other, so that the texts pending to one contact leave in steps of its chain
  // instead of one relay answer at a time. All are awaited before the pass goes on.
  std::vector<QCoro::Task<>> versuche;
  const auto warteAufVersuche = [&versuche]() -> QCoro::Task<> {
    std::exception_ptr fehler;
    for (QCoro::Task<>& v : versuche) {
      try {
        co_await std::move(v);
      } catch (...) {
        if (!fehler) fehler = std::current_exception();
      }
    }
    versuche.clear();
    if (fehler) std::rethrow_exception(fehler);
  };
  for (const Message& m : offen) {
    if (!_routeOffen()) break;
    const bool vorlaeufig = m.status() == MessageStatus::sent;
    if (vorlaeufig && k.verbindung() != ConnectionState::online) continue;
    const Lebensdauer lebensdauer = m.frist() ? sekunden(*m.frist()) : _fristFuer(m.chatId());
    std::optional<QString> rezept;
    if (m.kind() == MessageKind::anhang) rezept = repo().rezeptText(m.chatId(), eigene, m.id());
    std::optional<Payload> payload;
    try {
      payload = nachversand(m, lebensdauer, rezept);
    } catch (const StateError&) {
      repo().setzeStatus(m.chatId(), eigene, m.id(), MessageStatus::failed);
      _meldeStatus(m.id(), m.chatId(), MessageStatus::failed);
      continue;
    }
    versuche.push_back(_versuche(m.chatId(), std::move(*payload), m.id(), m.schonBeimRelay() || vorlaeufig,
                                 m.schonInDerNaehe(), vorlaeufig));
    if (versuche.size() >= 4 * kHoechstensImSchritt) co_await warteAufVersuche();
  }
  co_await warteAufVersuche();
  if (!_routeOffen()) co_return;
  // An address whose row failed (the relay does not know it, so there was no bundle to fetch)
  // fails the same way for its other rows: they wait for the next pass instead of fetching
  // again, one fetch per address and pass however many rows wait for it. Where the relay said
  // it does not know the address, the address's rows that have outlived their wait go too.
  std::set<QString> gescheitert;
  std::set<QString> unbekannt;
  const std::vector<AusgangEintrag> zeilen = repo().ausgang();
  for (const AusgangEintrag& zeile : zeilen) {
    if (!_routeOffen()) co_return;
    if (_wartetNoch(zeile.seq)) continue;
    if (gescheitert.contains(zeile.chatId)) {
      if (unbekannt.contains(zeile.chatId) && _ueberlebt(zeile.angelegt)) repo().trageAusDemAusgang(zeile.seq);
      continue;
    }
    std::optional<Payload> payload;
    try {
      payload = Payload::fromBytes(zeile.nutzlast);
    } catch (const PayloadFormatException&) {
      repo().trageAusDemAusgang(zeile.seq);
      continue;
    }
    const AusgangsVersuch versuch =
        co_await _versucheAusgang(zeile.seq, zeile.chatId, std::move(*payload), zeile.angelegt);
    if (versuch != AusgangsVersuch::weiter) gescheitert.insert(zeile.chatId);
    if (versuch == AusgangsVersuch::unbekannt) unbekannt.insert(zeile.chatId);
    repo();
  }
}

void KernVersandSchritte::_relayHatGebremst() {
  RealMessengerCore& k = kern();
  if (k._bremsZeitgeber.isSet() && _bremsLaeuft && *_bremsLaeuft) return;
  _bremsLaeuft = std::make_shared<bool>(true);
  std::function<void()> feuer = [&k, lebt = k._lebt, laeuft = _bremsLaeuft] {
    *laeuft = false;
    if (*lebt) k._stosseNachversandAn();
  };
  k._bremsZeitgeber = async::systemClock().after(k._bremsWarte, std::move(feuer));
  k._bremsWarte = std::min(k._bremsWarte * 2, kBremsHoechstens);
}

QByteArray KernVersandSchritte::_klartextFuer(KeltoSignalStore& store, const QString& address, std::uint32_t geraet,
                                              const Payload& gestempelt, QByteArray bytes) {
  return kern()._klartextFuer(store, address, geraet, gestempelt, std::move(bytes));
}

QCoro::Task<std::vector<QByteArray>> KernVersandSchritte::_verschluessele(KeltoSignalStore* store, std::uint64_t stand,
                                                                          QString address, std::uint32_t geraet,
                                                                          std::vector<Payload> gestempelt,
                                                                          std::vector<QByteArray> bytes) {
  RealMessengerCore& k = kern();
  if (stand != k.oeffnungsStand() || k._signalStore() != store) throw NotInitializedException::instanz();
  std::vector<QByteArray> umschlaege;
  umschlaege.reserve(bytes.size());
  signalproto::Stores stores = store->stores();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const QByteArray klar = _klartextFuer(*store, address, geraet, gestempelt[i], std::move(bytes[i]));
    const signalproto::CiphertextMessage chiffrat = signalproto::encrypt(
        signalproto::ProtocolAddress{address, geraet}, klar, async::systemClock().nowMillis(), stores);
    umschlaege.push_back(Envelope::of(chiffrat).toBytes());
  }
  // Gathered; committed before the envelopes leave (_sendePayloads).
  RealMessengerCore::SammelAbschnitt abschnitt(k);
  k._signalRepository()->commit(*store);
  co_return umschlaege;
}

QCoro::Task<> KernVersandSchritte::_loescheSitzung(KeltoSignalStore* store, std::uint64_t stand, QString address,
                                                   std::uint32_t geraet) {
  RealMessengerCore& k = kern();
  if (stand != k.oeffnungsStand() || k._signalStore() != store) co_return;
  store->deleteSession(signalproto::ProtocolAddress{address, geraet});
  k._signalRepository()->commit(*store);
}

QCoro::Task<Wegbescheid> KernVersandSchritte::_sendePayload(QString address, Payload payload, bool schonBeimRelay,
                                                            bool schonInDerNaehe, bool spiegeln) {
  std::vector<Payload> eine;
  eine.push_back(std::move(payload));
  const std::vector<Wegbescheid> bescheide =
      co_await _sendePayloads(std::move(address), std::move(eine), schonBeimRelay, schonInDerNaehe, spiegeln);
  co_return bescheide.front();
}

QCoro::Task<std::vector<Wegbescheid>> KernVersandSchritte::_sendePayloads(QString address,
                                                                          std::vector<Payload> payloads,
                                                                          bool schonBeimRelay, bool schonInDerNaehe,
                                                                          bool spiegeln) {
  RealMessengerCore& k = kern();
  k._fordereOffen();
  KeltoSignalStore* store = k._signalStore();
  const std::uint64_t stand = k.oeffnungsStand();
  const std::shared_ptr<bool> lebt = k._lebt;
  auto pruefe = [&] {
    if (!*lebt || stand != k.oeffnungsStand() || k._signalStore() != store) throw NotInitializedException::instanz();
  };
  const QString eigene = k._eigeneAdresse();
  const bool nurNahe = k._einstellungen.nurNahbereich();
  const bool faellig = address != eigene && !nurNahe && k._geraeteFaellig(address);

  if (k._listeVeraltet(address) && (!faellig || k._bekannteGeraete(*store, address).empty())) {
    co_await k._holeListeNach(address);
    pruefe();
  }
  std::vector<std::uint32_t> geraete = k._bekannteGeraete(*store, address);
  if (geraete.empty() && k._listeVeraltet(address))
    co_return std::vector<Wegbescheid>(payloads.size(), Wegbescheid{Weg::liegt, kTextVeraltet, false, false});
  if (!geraete.empty() && faellig) {
    geraete = co_await k._frischeGeraeteAuf(*store, address, geraete);
    pruefe();
  }
  if (geraete.empty()) {
    if (nurNahe) {
      const std::shared_ptr<Nahbereich> nahe = k._nahbereich;
      if (nahe && nahe->inReichweite().contains(address)) {
        kern()._imHintergrund(nahe->_schickeRoh(address, 1, QByteArray()), QStringLiteral("Buendel erbitten"));
      }
      co_return std::vector<Wegbescheid>(payloads.size(), Wegbescheid{Weg::liegt, kTextNurNahe, false, false});
    }
    const std::shared_ptr<RelayClient> relay = k._relay;
    if (!relay) throw NotInitializedException::instanz();
    RelayBundleResponse antwort = co_await relay->fetchBundle(address);
    pruefe();
    geraete = co_await k._bauSitzungen(*store, address, std::move(antwort));
    pruefe();
    k._chatRepo()->setzeGeraeteGeprueft(address, async::systemClock().nowMillis());
    if (geraete.empty())
      co_return std::vector<Wegbescheid>(payloads.size(), Wegbescheid{Weg::liegt, kTextKeinGeraet, false, false});
  }

  std::vector<Payload> gestempelt;
  std::vector<QByteArray> bytes;
  for (const Payload& p : payloads) {
    gestempelt.push_back(_gestempelt(address, p));
    bytes.push_back(gestempelt.back().toBytes());
  }
  // Per payload, over all devices.
  struct Ausgaenge {
    bool beimRelay = false;
    bool inDerNaehe = false;
    bool einerRelay = false;
    bool einerNahe = false;
    bool einerLiegt = false;
    QStringList texte;
  };
  Ausgaenge anfang;
  anfang.beimRelay = schonBeimRelay;
  anfang.inDerNaehe = schonInDerNaehe;
  std::vector<Ausgaenge> je(payloads.size(), anfang);
  std::exception_ptr fehler;
  try {
    for (const std::uint32_t d : geraete) {
      std::function<QCoro::Task<std::vector<QByteArray>>()> arbeit = [this, store, stand, address, d, gestempelt,
                                                                      bytes] {
        return _verschluessele(store, stand, address, d, gestempelt, bytes);
      };
      const std::vector<QByteArray> umschlaege =
          co_await k._signalKette.run<std::vector<QByteArray>>(std::move(arbeit));
      pruefe();
      // The ratchet steps these envelopes took are on disk before they leave, with one commit
      // for whatever else this turn writes: other envelopes, texts being written.
      co_await k._zusageDauerhaft();
      pruefe();
      const std::optional<Geraeteliste> liste = k._listeVon(address);
      RelayAusgang relayAusgang(k._relay, d, liste.has_value());
      KeinAusgang keiner;
      const std::shared_ptr<Nahbereich> nahe = d == 1 ? k._nahbereich : nullptr;
      Ausgang& naheAusgang = nahe ? static_cast<Ausgang&>(*nahe) : keiner;
      const Wegwahl wahl(relayAusgang, naheAusgang, nurNahe);
      // Each attempt runs up to its first wait at once: every frame is out before the first
      // answer is awaited. An attempt never fails; all are awaited before the outlets go.
      std::vector<QCoro::Task<Wegbescheid>> versuche;
      versuche.reserve(umschlaege.size());
      for (const QByteArray& umschlag : umschlaege) {
        versuche.push_back(wahl.schicke(address, umschlag, schonBeimRelay, d == 1 && schonInDerNaehe));
      }
      bool zielUnbekannt = false;
      for (std::size_t i = 0; i < versuche.size(); ++i) {
        const Wegbescheid b = co_await std::move(versuche[i]);
        Ausgaenge& a = je[i];
        a.beimRelay = a.beimRelay || b.beimRelay;
        a.inDerNaehe = a.inDerNaehe || b.schonInDerNaehe;
        a.einerRelay = a.einerRelay || b.weg == Weg::relay;
        a.einerNahe = a.einerNahe || b.weg == Weg::naehe;
        a.einerLiegt = a.einerLiegt || b.weg == Weg::liegt;
        a.texte << QString::number(d) + QLatin1Char(' ') + b.grund;
        zielUnbekannt = zielUnbekannt || b.grund.contains(QStringLiteral("Zielgeraet unbekannt"));
      }
      pruefe();
      if (zielUnbekannt) {
        if (liste && liste->kennungen().contains(static_cast<int>(d))) {
          k._geraeteSperren.insert_or_assign(std::pair{address, static_cast<int>(d)},
                                             async::systemClock().nowMillis() + kSperreMs);
          k._imHintergrund(k._holeListeNach(address), QStringLiteral("Geraeteliste nach unbekanntem Zielgeraet"));
        } else {
          std::function<QCoro::Task<>()> loeschen = [this, store, stand, address, d] {
            return _loescheSitzung(store, stand, address, d);
          };
          co_await k._signalKette.run<void>(std::move(loeschen));
          pruefe();
        }
        k._chatRepo()->setzeGeraeteGeprueft(address, 0);
      }
    }
  } catch (...) {
    fehler = std::current_exception();
  }
  if (*lebt && stand == k.oeffnungsStand() && k._signalStore() == store) k._signalRepository()->commit(*store);
  if (fehler) std::rethrow_exception(fehler);

  const bool gebremst = std::any_of(je.begin(), je.end(), [](const Ausgaenge& a) {
    return std::any_of(a.texte.begin(), a.texte.end(),
                       [](const QString& t) { return t.contains(QStringLiteral("zu viele Nachrichten")); });
  });
  const bool einerRelay = std::any_of(je.begin(), je.end(), [](const Ausgaenge& a) { return a.einerRelay; });
  if (gebremst) {
    _relayHatGebremst();
  } else if (einerRelay) {
    k._bremsWarte = kBremsStart;
  }
  std::vector<Wegbescheid> bescheide;
  bescheide.reserve(je.size());
  for (std::size_t i = 0; i < je.size(); ++i) {
    const Ausgaenge& a = je[i];
    const Weg weg = a.einerLiegt ? Weg::liegt : a.einerRelay ? Weg::relay : a.einerNahe ? Weg::naehe : Weg::liegt;
    if (spiegeln && weg != Weg::liegt) co_await _spiegleAnEigeneGeraete(address, payloads[i]);
    bescheide.push_back(Wegbescheid{weg, a.texte.join(QStringLiteral("; ")), a.beimRelay, a.inDerNaehe});
  }
  co_return bescheide;
}

QCoro::Task<> KernVersandSchritte::_spiegle(QString chat, Payload payload, bool ohneGeheime) {
  RealMessengerCore& k = kern();
  KeltoSignalStore* store = k._signalStore();
  if (!store || k._bekannteGeraete(*store, k._eigeneAdresse()).empty()) co_return;
  // A secret message stays on this device. Asked only when there is a device to copy to: the
  // list of secret messages is read from the database.
  if (ohneGeheime && k._chatRepo()->geheimeNachrichten().contains(payload.id())) co_return;
  try {
    co_await _sendePayload(k._eigeneAdresse(), Payload::spiegel(chat, payload), false, false, false);
  } catch (...) {
    // A copy for the own devices never fails the send it copies.
  }
}

QCoro::Task<> KernVersandSchritte::_spiegleAnEigeneGeraete(QString address, Payload payload) {
  if (!_spiegelfaehig(payload.art()) || address == kern()._eigeneAdresse()) co_return;
  co_await _spiegle(std::move(address), std::move(payload), true);
}

QCoro::Task<> KernVersandSchritte::_spiegleNotiz(Payload payload) {
  if (!_notizArt(payload.art())) co_return;
  co_await _spiegle(kern()._eigeneAdresse(), std::move(payload));
}

}  // namespace kelto
