// Operations on messages: reactions, votes, retraction, pins, edits, own polls and payment
// messages, typing notices; and the handlers that apply the same payloads when they arrive.

#include "base/async/clock.h"
#include "core/errors/fehler.h"
#include "core/models/gruppe.h"
#include "core/models/umfrage.h"
#include "core/real_messenger_core/real_messenger_core.h"
#include "core/real_messenger_core/versand.h"
#include "core/wire/envelope.h"
#include "core/zahlung/zahlungsanfrage.h"
#include "core/zahlung/zahlungsbeleg.h"
#include "signal/session.h"

#include <QRegularExpression>

#include <exception>

namespace kelto {

namespace {

// Counted in bytes, not in visible characters: a family emoji of four people with three joiners
// already takes 4 * 4 + 3 * 3 = 25.
constexpr qsizetype kReaktionHoechstBytes = 64;
// A typing notice older than this is no longer shown.
constexpr std::int64_t kTippenGiltMs = 30'000;

Zeit opsJetzt() { return zeitAusMillis(async::systemClock().nowMillis()); }

// At most 64 bytes in UTF-8, with no white space and no control character.
bool taugtAlsReaktion(const QString& zeichen) {
  // With Unicode properties \s also covers spaces such as U+00A0. U+FEFF is not white space there
  // and has to be named. An empty string passes, which reagiere relies on when it is called
  // without a character.
  static const QRegularExpression verboten(QStringLiteral("[\\s\\x{0}-\\x{1F}\\x{FEFF}]"),
                                           QRegularExpression::UseUnicodePropertiesOption);
  return zeichen.toUtf8().size() <= kReaktionHoechstBytes && !verboten.match(zeichen).hasMatch();
}

// Measures UTF-8 bytes, so an "ä" counts as two. A text exactly at the limit passes; above it the
// exception carries the measured size.
void pruefeTextGroesse(const QString& text) {
  const qsizetype bytes = text.toUtf8().size();
  if (bytes > static_cast<qsizetype>(KernVersandSchritte::kHoechstTextBytes)) {
    throw MessageTooLargeException::fuer(bytes);
  }
}

// The one message an operation payload refers to.
const QString& zielVon(const Payload& payload) {
  // The handlers call this before they touch the repository, so a payload with no reference or
  // several throws without changing anything. The returned reference points into the payload and
  // is valid only as long as it is.
  if (payload.refs().size() != 1) {
    throw StateError(QStringLiteral("eine Aenderung braucht genau einen Bezug, nicht %1").arg(payload.refs().size()));
  }
  return payload.refs().front();
}

// Encrypts a typing notice for one device on the Signal chain: the bare payload, without the
// session proof that stored messages carry.
QCoro::Task<signalproto::CiphertextMessage> chiffriereTippen(RealMessengerCore* k, KeltoSignalStore* store,
                                                             std::uint64_t stand, QString adresse, std::uint32_t geraet,
                                                             QByteArray bytes) {
  // This runs when its turn on the chain comes. By then the core may have been closed or reopened,
  // and a store from an earlier opening must not be advanced.
  if (stand != k->oeffnungsStand() || k->_signalStore() != store) throw NotInitializedException::instanz();
  signalproto::Stores stores = store->stores();
  signalproto::CiphertextMessage chiffrat = signalproto::encrypt(signalproto::ProtocolAddress{adresse, geraet}, bytes,
                                                                 async::systemClock().nowMillis(), stores);
  // Encrypting moves the session forward. It is committed before the ciphertext is handed out,
  // otherwise a restart could use the same message key a second time.
  k->_signalRepository()->commit(*store);
  co_return chiffrat;
}

}  // namespace

// The core's forwarders hold the steps for the whole operation, as the others do.
QCoro::Task<> RealMessengerCore::reagiere(QString chatId, QString messageId, std::optional<QString> zeichen) {
  // The shared pointer lies in the coroutine frame and keeps the steps alive across the co_await.
  const std::shared_ptr<KernVersandSchritte> versand = _versandSchritte();
  co_await versand->reagiere(std::move(chatId), std::move(messageId), std::move(zeichen));
}

QCoro::Task<> RealMessengerCore::stimme(QString chatId, QString messageId, std::vector<std::int64_t> auswahl) {
  const std::shared_ptr<KernVersandSchritte> versand = _versandSchritte();
  co_await versand->stimme(std::move(chatId), std::move(messageId), std::move(auswahl));
}

QCoro::Task<> RealMessengerCore::widerrufe(QString chatId, QString messageId) {
  const std::shared_ptr<KernVersandSchritte> versand = _versandSchritte();
  co_await versand->widerrufe(std::move(chatId), std::move(messageId));
}

QCoro::Task<> RealMessengerCore::hefteAn(QString chatId, QString messageId, bool anheften) {
  const std::shared_ptr<KernVersandSchritte> versand = _versandSchritte();
  co_await versand->hefteAn(std::move(chatId), std::move(messageId), anheften);
}

QCoro::Task<Message> RealMessengerCore::bearbeite(QString chatId, QString messageId, QString text) {
  const std::shared_ptr<KernVersandSchritte> versand = _versandSchritte();
  co_return co_await versand->bearbeite(std::move(chatId), std::move(messageId), std::move(text));
}

QCoro::Task<Message> RealMessengerCore::sendeUmfrage(QString chatId, Umfrage umfrage) {
  const std::shared_ptr<KernVersandSchritte> versand = _versandSchritte();
  co_return co_await versand->sendeUmfrage(std::move(chatId), std::move(umfrage));
}

QCoro::Task<Message> RealMessengerCore::sendeZahlungsanfrage(QString chatId, Zahlungsanfrage anfrage) {
  const std::shared_ptr<KernVersandSchritte> versand = _versandSchritte();
  co_return co_await versand->sendeZahlungsanfrage(std::move(chatId), std::move(anfrage));
}

QCoro::Task<Message> RealMessengerCore::sendeZahlungsbeleg(QString chatId, Zahlungsbeleg beleg,
                                                           std::optional<QString> antwortAuf) {
  const std::shared_ptr<KernVersandSchritte> versand = _versandSchritte();
  co_return co_await versand->sendeZahlungsbeleg(std::move(chatId), std::move(beleg), std::move(antwortAuf));
}

QCoro::Task<> RealMessengerCore::meldeTippen(QString chatId, bool tippt) {
  const std::shared_ptr<KernVersandSchritte> versand = _versandSchritte();
  co_await versand->meldeTippen(std::move(chatId), tippt);
}

// Works locally first: store, notify the view, then send in the background. The caller therefore
// learns of an invalid character or an unknown message, but not of a failed send. stimme, hefteAn
// and bearbeite follow the same pattern.
QCoro::Task<> KernVersandSchritte::reagiere(QString chatId, QString messageId, std::optional<QString> zeichen) {
  RealMessengerCore& k = kern();
  k._fordereChat(chatId);
  // No character becomes an empty text, which goes through the check, the repository and the
  // payload like any other.
  const QString text = zeichen.value_or(QString());
  if (!taugtAlsReaktion(text)) throw argumentError("zeichen", QStringLiteral("keine taugliche Reaktion: ") + text);
  const Zeit zeit = opsJetzt();
  // The same time goes to the repository here and into the payload below, and the receiver stores
  // payload.zeit(), so both ends hold one time for the reaction.
  if (!k._chatRepo()->setzeReaktion(chatId, messageId, k._eigeneAdresse(), text, zeit)) {
    throw BearbeitungNichtMoeglichException::keineSolcheNachricht();
  }
  _melde(k.verlaufGeaendert(), chatId);
  k._imHintergrund(_sendeSteuerung(chatId, Payload::reaktion(_neueId(), messageId, text, zeit)),
                   QStringLiteral("Reaktion"));
  co_return;
}

QCoro::Task<> KernVersandSchritte::stimme(QString chatId, QString messageId, std::vector<std::int64_t> auswahl) {
  RealMessengerCore& k = kern();
  k._fordereChat(chatId);
  const Zeit zeit = opsJetzt();
  // One refusal covers every reason the repository has, and nothing is sent then.
  if (!k._chatRepo()->setzeStimme(chatId, messageId, k._eigeneAdresse(), auswahl, zeit)) {
    throw BearbeitungNichtMoeglichException::keineTauglicheStimme();
  }
  _melde(k.verlaufGeaendert(), chatId);
  const QList<std::int64_t> liste(auswahl.begin(), auswahl.end());
  k._imHintergrund(_sendeSteuerung(chatId, Payload::stimme(_neueId(), messageId, liste, zeit)),
                   QStringLiteral("Stimme"));
  co_return;
}

// Retracts an own message, deletes its files, and ends a send that is still under way. The
// retraction itself goes out in either case, even if the message was still marked as sending.
QCoro::Task<> KernVersandSchritte::widerrufe(QString chatId, QString messageId) {
  RealMessengerCore& k = kern();
  k._fordereChat(chatId);
  const Zeit zeit = opsJetzt();
  ChatRepository& repo = *k._chatRepo();
  const QString eigene = k._eigeneAdresse();
  // Read before the retraction, because the status the message had until now decides below whether
  // it is reported as failed.
  const std::optional<Message> vorher = repo.nachricht(chatId, eigene, messageId);
  // nullopt means that the retraction was refused. Otherwise the result names the files, which are
  // deleted only now that the repository has accepted it.
  const std::optional<Aufgeraeumt> weg = repo.widerrufe(chatId, eigene, messageId, zeit);
  if (!weg) throw BearbeitungNichtMoeglichException::nichtWiderrufbar();
  k._loescheDateien(weg->pfade);
  _verlasseKette(chatId, messageId);
  // A text retracted before it left never leaves: it is shown as not sent instead of sending.
  if (vorher && vorher->status() == MessageStatus::sending) {
    // The status the repository returns is the one reported; failed stands in only if it returns
    // none.
    _meldeStatus(messageId, chatId,
                 repo.setzeStatus(chatId, eigene, messageId, MessageStatus::failed).value_or(MessageStatus::failed));
  }
  _melde(k.verlaufGeaendert(), chatId);
  k._imHintergrund(_sendeSteuerung(chatId, Payload::widerruf(_neueId(), messageId, zeit)), QStringLiteral("Widerruf"));
  co_return;
}

// Pins and unpins through one payload kind. The receiver reads the flag from the text, where "1"
// means pinned and anything else unpinned.
QCoro::Task<> KernVersandSchritte::hefteAn(QString chatId, QString messageId, bool anheften) {
  RealMessengerCore& k = kern();
  k._fordereChat(chatId);
  const Zeit zeit = opsJetzt();
  if (!k._chatRepo()->hefteAn(chatId, messageId, anheften, zeit)) {
    throw BearbeitungNichtMoeglichException::keineSolcheNachricht();
  }
  _melde(k.verlaufGeaendert(), chatId);
  k._imHintergrund(_sendeSteuerung(chatId, Payload::anheften(_neueId(), messageId, anheften, zeit)),
                   QStringLiteral("Anheften"));
  co_return;
}

QCoro::Task<Message> KernVersandSchritte::bearbeite(QString chatId, QString messageId, QString text) {
  RealMessengerCore& k = kern();
  k._fordereChat(chatId);
  pruefeTextGroesse(text);
  // Trimming serves the check only: a text of nothing but white space is refused, any other is
  // stored and sent with its outer spaces.
  if (text.trimmed().isEmpty()) throw BearbeitungNichtMoeglichException::leererText();
  const Zeit zeit = opsJetzt();
  ChatRepository& repo = *k._chatRepo();
  const QString eigene = k._eigeneAdresse();
  if (!repo.bearbeite(chatId, eigene, messageId, text, zeit))
    throw BearbeitungNichtMoeglichException::nichtBearbeitbar();
  _melde(k.verlaufGeaendert(), chatId);
  k._imHintergrund(_sendeSteuerung(chatId, Payload::bearbeitung(_neueId(), messageId, text, zeit)),
                   QStringLiteral("Bearbeitung"));
  // Read back, so that the caller gets the message as it is stored now and not a copy put together
  // here.
  std::optional<Message> gespeichert = repo.nachricht(chatId, eigene, messageId);
  if (!gespeichert) throw BearbeitungNichtMoeglichException::keineSolcheNachricht();
  co_return std::move(*gespeichert);
}

// Common path of polls, payment requests and receipts: the message is stored as sending, then its
// send is queued, and the caller gets it back at once without waiting for delivery.
Message KernVersandSchritte::_sendeEigene(const QString& chatId, const QString& body, MessageKind art,
                                          const std::optional<QString>& antwortAuf, const EigenerPayload& baue) {
  RealMessengerCore& k = kern();
  Message::Optionen optionen;
  optionen.antwortAuf = antwortAuf;
  const Message nachricht(_neueId(), chatId, k._eigeneAdresse(), body, art, true, opsJetzt(), MessageStatus::sending,
                          optionen);
  // Determined once and given to both the stored message and the payload, so that the two cannot
  // run out differently.
  const Lebensdauer lebensdauer = _fristFuer(chatId);
  k._chatRepo()->speichereEigene(nachricht, lebensdauer);
  // baue is called right here, while the arguments are evaluated, and not later in the background.
  // That is why the callers' functions may capture their locals by reference; moving the call into
  // the task would leave those references dangling. It gets the id and time of the stored message,
  // so the payload carries the same ones.
  k._imHintergrund(_versuche(chatId, baue(nachricht.id(), nachricht.sentAt(), lebensdauer), nachricht.id()),
                   QStringLiteral("Versand"));
  return nachricht;
}

QCoro::Task<Message> KernVersandSchritte::sendeUmfrage(QString chatId, Umfrage umfrage) {
  kern()._fordereChat(chatId);
  const QString text = umfrage.alsText();
  // The text is read back with the poll's own parser before anything is stored, so a poll that
  // cannot be read again never becomes a message.
  if (!Umfrage::lies(text)) throw argumentError("umfrage", QStringLiteral("taugt nicht: ") + umfrage.frage());
  pruefeTextGroesse(text);
  co_return _sendeEigene(chatId, text, MessageKind::umfrage, std::nullopt,
                         [&text](const QString& id, Zeit zeit, Lebensdauer lebensdauer) {
                           return Payload::umfrage(id, text, zeit, std::nullopt, lebensdauer);
                         });
}

QCoro::Task<Message> KernVersandSchritte::sendeZahlungsanfrage(QString chatId, Zahlungsanfrage anfrage) {
  kern()._fordereChat(chatId);
  const QString text = anfrage.alsJson();
  // As with polls, the text must be readable by its own parser before its size is checked and it
  // is stored.
  if (!Zahlungsanfrage::lies(text)) throw argumentError("anfrage", QStringLiteral("taugt nicht: ") + anfrage.ziel());
  pruefeTextGroesse(text);
  co_return _sendeEigene(chatId, text, MessageKind::zahlung, std::nullopt,
                         [&anfrage](const QString& id, Zeit zeit, Lebensdauer lebensdauer) {
                           return Payload::zahlung(id, anfrage, zeit, std::nullopt, lebensdauer);
                         });
}

QCoro::Task<Message> KernVersandSchritte::sendeZahlungsbeleg(QString chatId, Zahlungsbeleg beleg,
                                                             std::optional<QString> antwortAuf) {
  kern()._fordereChat(chatId);
  const QString text = beleg.alsJson();
  if (!Zahlungsbeleg::lies(text)) throw argumentError("beleg", QStringLiteral("taugt nicht: ") + beleg.txid());
  // antwortAuf goes into both the stored message and the payload, so the receipt refers to the
  // same message on both sides.
  co_return _sendeEigene(chatId, text, MessageKind::zahlungsbeleg, antwortAuf,
                         [&beleg, &antwortAuf](const QString& id, Zeit zeit, Lebensdauer lebensdauer) {
                           return Payload::beleg(id, beleg, zeit, antwortAuf, lebensdauer);
                         });
}

// Sends a typing notice to the contact's known devices. If a condition does not hold it ends
// silently, because a missing notice is no error; only a failure on the Signal chain is passed to
// the caller.
QCoro::Task<> KernVersandSchritte::meldeTippen(QString chatId, bool tippt) {
  RealMessengerCore& k = kern();
  k._fordereChat(chatId);
  KeltoSignalStore* store = k._signalStore();
  if (!k._einstellungen.tippAnzeige() || k._einstellungen.nurNahbereich()) co_return;
  // Neither the chat with oneself nor groups get typing notices.
  if (chatId == k._eigeneAdresse() || Gruppe::istGruppenId(chatId)) co_return;
  const std::shared_ptr<RelayClient> relay = k._relay;
  if (!relay || !relay->isConnected() || !relay->fluechtigErlaubt()) co_return;
  const std::optional<Contact> kontakt = k._chatRepo()->kontakt(chatId);
  if (!kontakt || kontakt->state() != ContactState::active) co_return;
  const std::vector<std::uint32_t> geraete = k._bekannteGeraete(*store, chatId);
  if (geraete.empty()) co_return;

  // Built once, so all devices get the same id and time; only the encryption differs, as each
  // device has its own session.
  const QByteArray bytes = Payload::tippt(_neueId(), tippt, opsJetzt()).toBytes();
  // The opening count and the store pointer are kept together: both must still match later before
  // the store is written.
  const std::uint64_t stand = k.oeffnungsStand();
  const std::shared_ptr<bool> lebt = k._lebt;
  std::exception_ptr fehler;
  for (const std::uint32_t d : geraete) {
    std::optional<signalproto::CiphertextMessage> chiffrat;
    try {
      // Runs later on the chain, so address, device and bytes are copied. The lambda is no
      // coroutine itself: it only calls one that takes its arguments by value, so nothing points
      // into the lambda once it is gone.
      std::function<QCoro::Task<signalproto::CiphertextMessage>()> arbeit = [&k, store, stand, chatId, d, bytes] {
        return chiffriereTippen(&k, store, stand, chatId, d, bytes);
      };
      chiffrat = co_await k._signalKette.run<signalproto::CiphertextMessage>(std::move(arbeit));
    } catch (...) {
      // Kept instead of thrown on at once: the loop ends, but the commit after it still runs
      // before the caller sees the error.
      fehler = std::current_exception();
      break;
    }
    // Must come before any further use of k, since the core may have been destroyed during the
    // co_await.
    if (!*lebt) co_return;
    QByteArray umschlag;
    try {
      umschlag = Envelope::of(*chiffrat).toBytes();
    } catch (...) {
      continue;  // a frame that cannot be built: this device is skipped
    }
    // Device 1 goes without a target device, as to a peer that has no list.
    std::optional<std::int64_t> ziel;
    if (d != 1) ziel = d;
    try {
      co_await relay->sendeFluechtig(chatId, ziel, std::move(umschlag));
    } catch (...) {
      // A notice that did not go is not sent again.
    }
    if (!*lebt) co_return;
  }
  // Tested in this order because k may be used only while lebt is true. After a reopening the old
  // store is no longer written.
  if (*lebt && stand == k.oeffnungsStand() && k._signalStore() == store) k._signalRepository()->commit(*store);
  if (fehler) std::rethrow_exception(fehler);
}

// true means that the payload was one of the five operations, even if its handler changed nothing,
// for instance because the message is unknown. false leaves it to the caller.
bool KernVersandSchritte::_nimmOperation(const QString& chat, const QString& actor, const Payload& payload,
                                         KeltoSignalStore& store) {
  switch (payload.art().wert()) {
    case PayloadKind::reaktion:
      _nimmReaktion(chat, actor, payload, store);
      return true;
    case PayloadKind::stimme:
      _nimmStimme(chat, actor, payload, store);
      return true;
    case PayloadKind::widerruf:
      _nimmWiderruf(chat, actor, payload, store);
      return true;
    case PayloadKind::bearbeitung:
      _nimmBearbeitung(chat, actor, payload, store);
      return true;
    case PayloadKind::anheften:
      // The only one of the five handlers that does not get the actor, so the repository is not
      // told who pinned.
      _nimmAnheften(chat, payload, store);
      return true;
    default:
      return false;
  }
}

// Counterpart of reagiere for a received payload: it uses the payload's time instead of the clock,
// gives the repository the Signal store as well, and sends nothing on. The view is notified only
// if the repository took the reaction.
void KernVersandSchritte::_nimmReaktion(const QString& chat, const QString& actor, const Payload& payload,
                                        KeltoSignalStore& store) {
  RealMessengerCore& k = kern();
  const QString& ziel = zielVon(payload);
  k._fordereChats();
  if (k._chatRepo()->setzeReaktion(chat, ziel, actor, payload.text(), payload.zeit(), &store)) {
    _melde(k.verlaufGeaendert(), chat);
  }
}

void KernVersandSchritte::_nimmStimme(const QString& chat, const QString& actor, const Payload& payload,
                                      KeltoSignalStore& store) {
  RealMessengerCore& k = kern();
  const QString& ziel = zielVon(payload);
  const std::optional<QList<std::int64_t>> auswahl = payload.auswahl();
  // A vote without a readable selection ends here without an error, while a wrong number of
  // references has already thrown above.
  if (!auswahl) return;
  k._fordereChats();
  const std::vector<std::int64_t> stimmen(auswahl->begin(), auswahl->end());
  if (k._chatRepo()->setzeStimme(chat, ziel, actor, stimmen, payload.zeit(), &store)) {
    _melde(k.verlaufGeaendert(), chat);
  }
}

void KernVersandSchritte::_nimmWiderruf(const QString& chat, const QString& actor, const Payload& payload,
                                        KeltoSignalStore& store) {
  RealMessengerCore& k = kern();
  const QString& ziel = zielVon(payload);
  k._fordereChats();
  // Here the actor comes before the message id, while setzeReaktion and setzeStimme take the id
  // first. Both are QString, so the compiler does not notice a swap. The actor stands where
  // widerrufe passes the own address.
  const std::optional<Aufgeraeumt> weg = k._chatRepo()->widerrufe(chat, actor, ziel, payload.zeit(), &store);
  if (!weg) return;
  k._loescheDateien(weg->pfade);
  _melde(k.verlaufGeaendert(), chat);
}

void KernVersandSchritte::_nimmBearbeitung(const QString& chat, const QString& actor, const Payload& payload,
                                           KeltoSignalStore& store) {
  RealMessengerCore& k = kern();
  const QString& ziel = zielVon(payload);
  // The check in bearbeite binds only the sending side, so the size is measured again on receipt.
  // A text that is too long is dropped without an exception, and the message keeps its old
  // wording.
  if (payload.text().toUtf8().size() > static_cast<qsizetype>(kHoechstTextBytes)) return;
  k._fordereChats();
  if (k._chatRepo()->bearbeite(chat, actor, ziel, payload.text(), payload.zeit(), &store)) {
    _melde(k.verlaufGeaendert(), chat);
  }
}

void KernVersandSchritte::_nimmAnheften(const QString& chat, const Payload& payload, KeltoSignalStore& store) {
  RealMessengerCore& k = kern();
  const QString& ziel = zielVon(payload);
  k._fordereChats();
  // Any text other than "1" unpins.
  if (k._chatRepo()->hefteAn(chat, ziel, payload.text() == QStringLiteral("1"), payload.zeit(), &store)) {
    _melde(k.verlaufGeaendert(), chat);
  }
}

// Only passes a notice on to the view and stores nothing. It is dropped if typing notices are
// switched off here, which silences both directions, if no repository is open, or if the sender is
// no active contact.
void KernVersandSchritte::_nimmTippen(const QString& sender, const Payload& payload) {
  RealMessengerCore& k = kern();
  ChatRepository* repo = k._chatRepo();
  if (!k._einstellungen.tippAnzeige() || !repo) return;
  const std::optional<Contact> kontakt = repo->kontakt(sender);
  if (!kontakt || kontakt->state() != ContactState::active) return;
  // The age is the local time minus the sender's time: a notice 30 000 ms old is still shown, one
  // of 30 001 ms is not. This keeps notices that were held up on the way from showing someone as
  // typing long afterwards.
  if (async::systemClock().nowMillis() - millisVon(payload.zeit()) > kTippenGiltMs) return;
  _melde(k.tippen(), TippMeldung(sender, payload.text() == QStringLiteral("1")));
}

}  // namespace kelto
