#pragma once

#include "base/async/clock.h"
#include "base/json.h"
#include "core/crypto/fern_codewort.h"
#include "core/models/app_preferences.h"
#include "core/models/contact.h"
#include "core/models/enums.h"
#include "core/models/fernloeschung.h"
#include "core/models/gruppe.h"
#include "core/models/message.h"
#include "core/models/verteiler.h"
#include "core/models/zeit.h"
#include "core/store/chat_repository/geordnet.h"
#include "core/store/encrypted_database.h"
#include "core/store/signal_store.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace kelto {

class Zeile;

// What an operation that deleted message or attachment rows leaves for its caller: the number
// of message rows removed and the local files of the attachment rows removed. The caller
// deletes those files after the commit; the repository never touches files.
struct Aufgeraeumt {
  std::int64_t anzahl = 0;
  QStringList pfade;
};

// One encoded payload waiting in the outbox.
struct AusgangEintrag {
  QString chatId;
  QByteArray nutzlast;
  std::int64_t seq = 0;
  std::int64_t angelegt = 0;  // ms since the epoch UTC
};

// The attachment row that is stored together with its message. The recipe text holds the keys
// of the attachment's pieces: it is stored and returned as it is, and never logged.
struct NeuerAnhang {
  AnhangEintrag anhang;
  QString rezept;
};

// Every SQL statement over the chat tables and the chat keys of meta. Synchronous: reads run
// directly on the connection, each write is one `EncryptedDatabase::transaction`. Operations
// handed the Signal store write its delta last inside their own transaction and mark it clean
// only after the commit, so that messages and the ratchet state that produced them reach the
// disk together; the delta is written even when the operation's own change was refused.
class ChatRepository {
 public:
  // A message lifetime; null for none.
  using Lebensdauer = std::optional<std::chrono::microseconds>;

  explicit ChatRepository(EncryptedDatabase& db, const async::Clock& clock = async::systemClock());

  // Contacts.
  std::optional<Contact> kontakt(const QString& address);
  // Whether a contact of that address exists, without reading its row.
  bool kenntKontakt(const QString& address);
  // Most recently added first.
  std::vector<Contact> alleKontakte();
  void speichereKontakt(const Contact& kontakt);
  void speichereKontaktUndSitzung(const Contact& kontakt, KeltoSignalStore& store);
  // Only a dirty store starts a transaction.
  void speichereNurSitzung(KeltoSignalStore& store);
  // Deletes the contact and its chat's messages, attachment rows, reactions, votes and outbox
  // entries, and drops the address from the remote-wipe settings.
  Aufgeraeumt entferneKontakt(const QString& address);
  // Milliseconds since the epoch of the last device-list check, 0 for never or no contact.
  std::int64_t geraeteGeprueft(const QString& address);
  void setzeGeraeteGeprueft(const QString& address, std::int64_t stempel);
  // Whether the stored flag changed; an unknown address changes nothing.
  bool setzeBrauchtNeuereApp(const QString& address, bool flag);

  // Messages. The storing operations return whether the message row was new.
  bool speichereEmpfangen(const Message& nachricht, KeltoSignalStore& store, Lebensdauer lebensdauer,
                          const std::optional<NeuerAnhang>& anhang = std::nullopt);
  bool speichereEmpfangenMitKontakt(const Message& nachricht, const Contact& kontakt, KeltoSignalStore& store,
                                    Lebensdauer lebensdauer, const std::optional<NeuerAnhang>& anhang = std::nullopt);
  void speichereEigene(const Message& nachricht, Lebensdauer lebensdauer,
                       const std::optional<NeuerAnhang>& anhang = std::nullopt);
  // Whether another sender already uses `id` in the chat.
  bool kennungFremdBelegt(const QString& chatId, const QString& id, const QString& senderId);
  std::optional<Message> nachricht(const QString& chatId, const QString& senderId, const QString& id);
  // Where a message stands, without reading its row: its place in the history and its status.
  struct Stand {
    std::int64_t seq = 0;
    MessageStatus status = MessageStatus::sending;
  };
  std::optional<Stand> stand(const QString& chatId, const QString& senderId, const QString& id);
  // The newest `limit` messages of the chat, oldest first.
  std::vector<Message> verlauf(const QString& chatId, std::int64_t limit);
  // Moves the status by `naechsterStatus`; `ueberNaehe` null keeps the stored flag. Returns the
  // status the message has now, none when there is no such message.
  std::optional<MessageStatus> setzeStatus(const QString& chatId, const QString& senderId, const QString& id,
                                           MessageStatus status, std::optional<bool> ueberNaehe = std::nullopt);
  void merkeInDerNaehe(const QString& chatId, const QString& senderId, const QString& id);
  void merkeBeimRelay(const QString& chatId, const QString& senderId, const QString& id);
  // Own unrevoked messages still sending (and, with the flag, sent over nearby only) whose due
  // time has come, oldest first.
  std::vector<Message> unversandt(bool auchNurInDerNaehe);
  // The earliest future due time of a message still sending.
  std::optional<Zeit> naechsteGeplante();

  // Arrivals stored and not yet announced. The mark is written beside the row (inside the
  // row's section it reaches the disk in the row's commit) and cleared once the arrival was
  // announced, so that one whose announcement a process end cut off is announced later.
  void merkeUnangekuendigt(const Message& nachricht);
  // The marked messages, oldest first; a mark whose row is gone names none.
  std::vector<Message> unangekuendigte();
  // Clears the marks of these messages, and with `verwaiste` those whose row is gone, on a
  // connection inside an open transaction.
  static void vergissUnangekuendigte(SqliteVerbindung& verbindung, const std::vector<Message>& angekuendigt,
                                     bool verwaiste);

  // The outbox of encoded control payloads.
  std::int64_t legeInAusgang(const QString& chatId, QByteArrayView nutzlast);
  std::vector<AusgangEintrag> ausgang();
  void trageAusDemAusgang(std::int64_t seq);

  // Expiry.
  std::optional<Zeit> naechsterVerfall();
  Aufgeraeumt loescheAbgelaufene();
  // Deletes the message id of every sender of the chat, for this device only.
  Aufgeraeumt loescheNachrichtJeder(const QString& chatId, const QString& id);

  // Attachment rows.
  // Message id to attachment row, in row order.
  Geordnet<QString, AnhangEintrag> anhaenge(const QString& chatId);
  std::optional<QString> rezeptText(const QString& chatId, const QString& senderId, const QString& messageId);
  // A null path keeps the stored one.
  void setzeAnhangZustand(const QString& chatId, const QString& senderId, const QString& messageId,
                          AnhangZustand zustand, const std::optional<QString>& pfad);
  // Loads a previous run left unfinished become failed; the number of such rows.
  std::int64_t raeumeHaengendeAnhaengeAuf();
  // Uses up a view-once attachment: returns its former path (which the caller deletes) and
  // erases path and recipe; null when the attachment is not view-once. Forgets it as shown.
  std::optional<QString> verbraucheAnhang(const QString& chatId, const QString& messageId);

  // Changes to existing messages. Each applies only to an unrevoked message and only when newer
  // than the last change of the same thing; a refused change returns false (null) and is no
  // error. Given the store (changes received from a peer), its delta is written in any case.
  // An empty text removes the member's reaction.
  bool setzeReaktion(const QString& chatId, const QString& messageId, const QString& von, const QString& zeichen,
                     Zeit zeit, KeltoSignalStore* store = nullptr);
  // Message id to (member to reaction), oldest first.
  Geordnet<QString, Geordnet<QString, QString>> reaktionen(const QString& chatId);
  // An empty choice removes the member's vote.
  bool setzeStimme(const QString& chatId, const QString& umfrageId, const QString& von,
                   const std::vector<std::int64_t>& auswahl, Zeit zeit, KeltoSignalStore* store = nullptr);
  // Poll id to (member to chosen option indexes).
  Geordnet<QString, Geordnet<QString, std::vector<std::int64_t>>> stimmen(const QString& chatId);
  // A chat keeps at most three pins; pinning a fourth unpins the oldest.
  bool hefteAn(const QString& chatId, const QString& messageId, bool an, Zeit zeit, KeltoSignalStore* store = nullptr);
  // A text message of that sender, at most 10 edits, within 24 hours of sending.
  bool bearbeite(const QString& chatId, const QString& senderId, const QString& id, const QString& body, Zeit zeit,
                 KeltoSignalStore* store = nullptr);
  // Empties body and pin and deletes the message's attachment rows, reactions and votes; null
  // when nothing was revoked (unknown, already revoked, or not within 24 hours of sending).
  std::optional<Aufgeraeumt> widerrufe(const QString& chatId, const QString& senderId, const QString& id, Zeit zeit,
                                       KeltoSignalStore* store = nullptr);
  bool setzeStern(const QString& chatId, const QString& messageId, bool an);
  // At most 200 starred messages, the most recently starred first.
  std::vector<Message> sterne();
  // Up to 100 unrevoked text messages containing the trimmed query in any case, newest first.
  std::vector<Message> suche(const QString& anfrage);
  // Records a member's delivery receipt of an own message; the members that confirmed it, or
  // null when the message is not own.
  std::optional<std::set<QString>> merkeGruppenQuittung(const QString& chatId, const QString& messageId,
                                                        const QString& mitglied, const QString& eigeneAdresse);
  std::set<QString> zugestelltAn(const QString& chatId, const QString& messageId);
  // The sender's sent messages of the group chat that no member confirmed become failed; their
  // ids, oldest first.
  QStringList scheitereUnbestaetigte(const QString& chatId, const QString& senderId);
  // A peer's read receipt: the sender's sent or delivered messages up to `seq` become read.
  // The ids of those that changed, oldest first.
  QStringList markiereGelesenBis(const QString& chatId, const QString& senderId, std::int64_t seq);
  // The own read mark moves to the chat's newest message; it never goes back.
  void merkeGelesen(const QString& chatId);
  // Unrevoked messages of others after the read mark, per chat; chats without any are absent.
  std::map<QString, std::int64_t> ungelesenJeChat();
  // Replaces the body with six bullets.
  bool schwaerze(const QString& chatId, const QString& senderId, const QString& id);

  // Groups and the chat records in meta.
  std::optional<Gruppe> gruppe(const QString& id);
  // In the order this device first stored them.
  std::vector<Gruppe> alleGruppen();
  void speichereGruppe(const Gruppe& gruppe, KeltoSignalStore* store = nullptr);
  // Never fails: every setting that is absent or unreadable has its default.
  AppPreferences ladeEinstellungen();
  void speichereEinstellungen(const AppPreferences& einstellungen);
  std::vector<Verteiler> verteiler();
  // Replaces all lists.
  void speichereVerteiler(const std::vector<Verteiler>& listen);

  // View-once attachments whose content was handed out: they count as viewed, also when the
  // program ends before they are consumed. Consuming one (verbraucheAnhang) forgets it.
  void merkeEinmalGezeigt(const QString& chatId, const QString& messageId);
  // (chat id, message id), oldest first.
  std::vector<std::pair<QString, QString>> einmalGezeigt();
  void vergissEinmalGezeigt(const QString& chatId, const QString& messageId);
  Fernloeschung fernloeschung();
  void speichereFernloeschung(const Fernloeschung& fernloeschung);
  std::optional<FernCodewort> fernCodewort();
  // Null removes the code word.
  void speichereFernCodewort(const std::optional<FernCodewort>& codewort);
  // Ids of own secret messages, each once, in the order they were added.
  QStringList geheimeNachrichten();
  // Writes only when the set changes.
  void setzeGeheim(const QString& messageId, bool an);

  // Backup content. The map of every lasting row: contacts, messages without a lifetime (payment
  // messages as text with their record under an extra key), their reactions, votes and
  // attachment rows that are not view-once.
  json::Json sicherungsInhalt();
  // The present attachments whose files go into a backup: smallest first, up to 100 MiB in all.
  std::vector<AnhangEintrag> anhaengeFuerSicherung();
  // Inserts a backup's rows in one transaction without changing any existing row; the number of
  // messages inserted. A malformed element fails the whole restore.
  std::int64_t spieleSicherungEin(const json::Json& inhalt);

  // The one status rule of every path that moves a message's status: never backwards, except
  // that failed may always be set and a failed message may take any status.
  static MessageStatus naechsterStatus(MessageStatus gespeichert, MessageStatus neu);
  // `setzeStatus` inside a transaction the caller runs (receipts, resends).
  std::optional<MessageStatus> setzeStatusIn(SqliteVerbindung& verbindung, const QString& chatId,
                                             const QString& senderId, const QString& id, MessageStatus status,
                                             std::optional<bool> ueberNaehe = std::nullopt);

  // Row mappers; `zeile` stands on a row of "SELECT *" of its table.
  static Contact _zuKontakt(const Zeile& zeile);
  static Message _zuNachricht(const Zeile& zeile);
  static AnhangEintrag _zuAnhang(const Zeile& zeile);
  static Gruppe _zuGruppe(const Zeile& zeile);
  // Admissions of a stored text: entries with an integer value; anything unreadable is empty.
  static Zuordnung _aufgenommenAus(const std::optional<QString>& text);

  // The remote-wipe settings of a stored text; unreadable text gives the defaults.
  static Fernloeschung _fernloeschungAus(const std::optional<QString>& text);

 private:
  using Koerper = std::function<void(SqliteVerbindung&)>;

  std::int64_t _jetzt() const { return _clock.nowMillis(); }
  // One transaction with `koerper` and, when a store is given, its delta as the last step; the
  // store is marked clean only after the commit.
  void _schreibe(KeltoSignalStore* store, const Koerper& koerper);

  void _schreibeKontakt(SqliteVerbindung& verbindung, const Contact& kontakt);
  bool _schreibeNachricht(SqliteVerbindung& verbindung, const Message& nachricht, bool empfangen,
                          Lebensdauer lebensdauer);
  static void _schreibeAnhang(SqliteVerbindung& verbindung, const AnhangEintrag& anhang, const QString& rezept);
  bool _speichere(const Message& nachricht, const Contact* kontakt, KeltoSignalStore* store, bool empfangen,
                  Lebensdauer lebensdauer, const std::optional<NeuerAnhang>& anhang);
  static void _raeumeReaktionenAuf(SqliteVerbindung& verbindung);
  // One fixed statement over a message named by chat id, sender id and id, in a transaction.
  void _aendereNachricht(const char* sql, const QString& chatId, const QString& senderId, const QString& id);
  std::vector<Message> _nachrichten(SqliteAnweisung& abfrage);

  EncryptedDatabase& _db;
  const async::Clock& _clock;
};

}  // namespace kelto
