// What the screens read and mark locally: history, lists, search, stars, local deletion, the
// read mark with its receipt, expiry and the per-chat flags.

#include "base/async/spawn.h"
#include "base/secret.h"
#include "core/errors/fehler.h"
#include "core/real_messenger_core/real_messenger_core.h"
#include "core/real_messenger_core/versand.h"
#include "core/store/sqlite_verbindung.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace kelto {

namespace {

Zeit jetztMikrosGenau() { return zeitAusMikros(async::systemClock().nowMicros()); }

}  // namespace

// The methods here use _chats without a null check of their own, so _fordereChats has to run
// before the first access.
Contact RealMessengerCore::_fordereKontakt(const QString& address) const {
  _fordereChats();
  std::optional<Contact> kontakt = _chats->kontakt(address);
  if (!kontakt) throw UnknownContactException::fuer(address);
  return std::move(*kontakt);
}

// The form of the id decides whether a group or a contact is looked up. Both ways pass through
// _fordereChats, so callers may use _chats right afterwards.
void RealMessengerCore::_fordereChat(const QString& chatId) const {
  if (!Gruppe::istGruppenId(chatId)) {
    _fordereKontakt(chatId);
    return;
  }
  _fordereChats();
  if (!_chats->gruppe(chatId)) throw UnknownContactException::fuer(chatId);
}

// The check runs inside the coroutine, so an unknown chat shows up as an exception when the task
// is awaited, not from the call itself. The same holds for the other task methods here.
QCoro::Task<std::vector<Message>> RealMessengerCore::getMessages(QString chatId, std::int64_t limit) {
  _fordereChat(chatId);
  co_return _chats->verlauf(chatId, limit);
}

QCoro::Task<Geordnet<QString, Geordnet<QString, QString>>> RealMessengerCore::getReaktionen(QString chatId) {
  _fordereChat(chatId);
  co_return _chats->reaktionen(chatId);
}

QCoro::Task<Geordnet<QString, Geordnet<QString, std::vector<std::int64_t>>>> RealMessengerCore::getStimmen(
    QString chatId) {
  _fordereChat(chatId);
  co_return _chats->stimmen(chatId);
}

QCoro::Task<Geordnet<QString, AnhangEintrag>> RealMessengerCore::getAnhaenge(QString chatId) {
  _fordereChat(chatId);
  co_return _chats->anhaenge(chatId);
}

QCoro::Task<std::vector<Contact>> RealMessengerCore::getContacts() {
  _fordereChats();
  co_return _chats->alleKontakte();
}

QCoro::Task<std::vector<Gruppe>> RealMessengerCore::getGruppen() {
  _fordereChats();
  co_return _chats->alleGruppen();
}

QCoro::Task<std::vector<Verteiler>> RealMessengerCore::getVerteiler() {
  _fordereChats();
  co_return _chats->verteiler();
}

QCoro::Task<> RealMessengerCore::speichereVerteiler(std::vector<Verteiler> listen) {
  _fordereChats();
  _chats->speichereVerteiler(listen);
  co_return;
}

QCoro::Task<std::map<QString, std::int64_t>> RealMessengerCore::ungelesenJeChat() {
  _fordereChats();
  co_return _chats->ungelesenJeChat();
}

QCoro::Task<std::vector<Message>> RealMessengerCore::suche(QString anfrage) {
  _fordereChats();
  co_return _chats->suche(anfrage);
}

QCoro::Task<std::vector<Message>> RealMessengerCore::sterne() {
  _fordereChats();
  co_return _chats->sterne();
}

// Does not check that the chat exists, unlike the reads of history or reactions.
QCoro::Task<std::set<QString>> RealMessengerCore::zugestelltAn(QString chatId, QString messageId) {
  _fordereChats();
  co_return _chats->zugestelltAn(chatId, messageId);
}

// Answers none without an open store instead of throwing, so it can be asked at any time.
std::optional<Zeit> RealMessengerCore::naechsterVerfall() {
  if (!_chats) return std::nullopt;
  return _chats->naechsterVerfall();
}

// The local mark is stored first and stays even if the later steps fail or no receipt is due.
// Receipts go to contacts only, not to groups or the user's own chat.
QCoro::Task<> RealMessengerCore::markRead(QString chatId) {
  _fordereChat(chatId);
  _chats->merkeGelesen(chatId);
  if (!_einstellungen.readReceipts()) co_return;
  _fordereOffen();
  if (chatId == _eigeneAdresse() || Gruppe::istGruppenId(chatId)) co_return;
  // One receipt names only the newest incoming message, by `rang` and then `seq`. A chat without
  // incoming messages yields no row and so no receipt.
  SqliteAnweisung abfrage(_datenbank->zumLesen(),
                          "SELECT id FROM messages WHERE chat_id=? AND is_mine=0 ORDER BY rang DESC, seq DESC LIMIT 1");
  abfrage.binde(1, chatId);
  if (!abfrage.schritt()) co_return;
  _planeLeseQuittung(chatId, abfrage.text(0));
}

// Delays the receipt by quittungsVerzug() and sends it only if the core is still alive and in the
// same opening as now.
void RealMessengerCore::_planeLeseQuittung(const QString& chatId, const QString& messageId) {
  // A fresh number for each plan is the key under which its timer is kept, so several receipts can
  // wait side by side.
  const std::uint64_t nummer = ++_leseQuittungZaehler;
  // A lock, a wipe or another identity in between make the receipt stale.
  const std::uint64_t stand = _oeffnungsStand;
  // The shared flag is captured by value because the timer may fire after the core is gone; it
  // must be read before any member is touched.
  std::function<void()> feuer = [this, lebt = _lebt, nummer, stand, chatId, messageId] {
    if (!*lebt) return;
    // The handle owns the timer that is firing: let it go once this step is over.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [this, lebt, nummer] {
          if (*lebt) _leseQuittungen.erase(nummer);
        },
        Qt::QueuedConnection);
    if (!_chats || _oeffnungsStand != stand) return;
    const Payload quittung = Payload::control(PayloadKind::readReceipt, KernVersandSchritte::_neueId(),
                                              jetztMikrosGenau(), QStringList{messageId}, QString());
    // Its failure goes to the unhandled-error report, never to the caller of markRead.
    _imHintergrund(_schritte->_versucheZuSenden(chatId, quittung), QStringLiteral("Lesebestaetigung"));
  };
  _leseQuittungen.emplace(nummer, async::systemClock().after(quittungsVerzug(), std::move(feuer)));
}

// The store drops the rows and reports the file paths they held; only then are the files deleted.
// Without an open store the count is 0.
QCoro::Task<std::int64_t> RealMessengerCore::purgeExpiredMessages() {
  if (!_chats) co_return 0;
  const Aufgeraeumt weg = _chats->loescheAbgelaufene();
  _loescheDateien(weg.pfade);
  co_return weg.anzahl;
}

QCoro::Task<> RealMessengerCore::loescheFuerMich(QString chatId, QString messageId) {
  _fordereChat(chatId);
  const Aufgeraeumt weg = _chats->loescheNachrichtJeder(chatId, messageId);
  _loescheDateien(weg.pfade);
  // Tells listeners to read the history again, after both row and files are gone.
  _verlaufGeaendert.add(chatId);
  co_return;
}

QCoro::Task<> RealMessengerCore::setzeStern(QString chatId, QString messageId, bool an) {
  _fordereChat(chatId);
  // A false result means there is no such message in this chat; throwing here also keeps the
  // change event from going out.
  if (!_chats->setzeStern(chatId, messageId, an)) throw BearbeitungNichtMoeglichException::keineSolcheNachricht();
  _verlaufGeaendert.add(chatId);
  co_return;
}

namespace {

// The same flags for a group or a contact chat.
struct ChatAenderung {
  // Callers fill both halves with the same values, and aendereChat applies the one that fits the
  // chat id.
  Gruppe::Aenderung gruppe;
  Contact::Aenderung kontakt;
};

// Stores the chat's group or contact with `aenderung` applied; true for a group. A group is
// looked up before anything else, so a locked core answers as for an unknown group.
bool aendereChat(const RealMessengerCore& kern, const QString& chatId, const ChatAenderung& aenderung) {
  // May be null here. The group branch tests it, and the contact branch relies on _fordereKontakt
  // to throw before `chats` is used.
  ChatRepository* chats = kern._chatRepo();
  if (Gruppe::istGruppenId(chatId)) {
    const std::optional<Gruppe> gruppe = chats ? chats->gruppe(chatId) : std::nullopt;
    if (!gruppe) throw UnknownContactException::fuer(chatId);
    chats->speichereGruppe(gruppe->copyWith(aenderung.gruppe));
    return true;
  }
  const Contact kontakt = kern._fordereKontakt(chatId);
  chats->speichereKontakt(kontakt.copyWith(aenderung.kontakt));
  return false;
}

}  // namespace

QCoro::Task<> RealMessengerCore::setzeOrdnung(QString chatId, std::optional<bool> angeheftet,
                                              std::optional<bool> archiviert, std::optional<bool> stumm) {
  const ChatAenderung aenderung{
      .gruppe = {.angeheftet = angeheftet, .archiviert = archiviert, .stumm = stumm},
      .kontakt = {.angeheftet = angeheftet, .archiviert = archiviert, .stumm = stumm},
  };
  // Only a group change is announced from here; for a contact aendereChat returns false.
  if (aendereChat(*this, chatId, aenderung)) _gruppenGeaendert.add(chatId);
  co_return;
}

QCoro::Task<> RealMessengerCore::setzeChatFrist(QString chatId, ChatRepository::Lebensdauer lebensdauer) {
  std::optional<std::int64_t> sekunden;
  // Whole seconds are stored and fractions are cut off, so one day becomes 86400.
  if (lebensdauer) sekunden = std::chrono::duration_cast<std::chrono::seconds>(*lebensdauer).count();
  const ChatAenderung aenderung{.gruppe = {.fristSekunden = sekunden}, .kontakt = {.fristSekunden = sekunden}};
  if (aendereChat(*this, chatId, aenderung)) _gruppenGeaendert.add(chatId);
  co_return;
}

QCoro::Task<> RealMessengerCore::setContactPresence(QString address, bool show) {
  const Contact kontakt = _fordereKontakt(address);
  // An unchanged setting ends here, which saves the write and the new setup below.
  if (kontakt.zeigtAnwesenheit() == show) co_return;
  // Stored before _richteNaheEin runs, so that the setup can find the new value.
  _chats->speichereKontakt(kontakt.copyWith({.zeigtAnwesenheit = show}));
  co_await _richteNaheEin();
}

}  // namespace kelto
