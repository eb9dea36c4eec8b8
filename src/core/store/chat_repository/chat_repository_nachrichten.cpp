// Messages, their status, the outbox and expiry.
#include "core/store/chat_repository/chat_repository.h"
#include "core/store/chat_repository/werte.h"
#include "core/store/chat_repository/zeile.h"
#include "core/store/meta_schluessel.h"

#include <algorithm>

namespace kelto {

using namespace chat_werte;

namespace {

// Rows of the same sender do not count, so a message that is delivered again does not block
// itself.
constexpr char kFremdBelegt[] = "SELECT 1 FROM messages WHERE chat_id = ? AND id = ? AND sender_id <> ? LIMIT 1";

// Takes the connection as a parameter: within a _schreibe call it looks through the writing
// connection, while kennungFremdBelegt asks through the reading one.
bool fremdBelegt(SqliteVerbindung& v, const QString& chatId, const QString& id, const QString& senderId) {
  SqliteAnweisung abfrage(v, kFremdBelegt);
  abfrage.binde(1, chatId).binde(2, id).binde(3, senderId);
  return abfrage.schritt();
}

}  // namespace

// True means that a new row was inserted. False covers two cases, an id held by another sender and
// a message already stored, and the caller cannot tell them apart from the result.
bool ChatRepository::_schreibeNachricht(SqliteVerbindung& v, const Message& n, bool empfangen,
                                        Lebensdauer lebensdauer) {
  // A received message must not take over an id that another sender uses in the chat (a peer
  // could otherwise edit or revoke someone else's message). Own ids are chosen here.
  if (empfangen && fremdBelegt(v, n.chatId(), n.id(), n.senderId())) return false;

  // One clock reading serves the expiry, the time of receipt and the rank, so the three agree.
  const std::int64_t jetzt = _jetzt();
  std::optional<std::int64_t> expiresAt;
  std::optional<std::int64_t> frist;
  if (lebensdauer) {
    // The expiry is an absolute time in milliseconds: with jetzt at 1000000 and a lifetime of 90
    // seconds it is 1090000.
    expiresAt = jetzt + std::chrono::floor<std::chrono::milliseconds>(*lebensdauer).count();
  }
  // Three cases stay distinct: NULL for a received message, 0 for an own message without a
  // lifetime, and otherwise whole seconds, 90 in the example of 90 seconds.
  if (!empfangen) frist = lebensdauer ? std::chrono::floor<std::chrono::seconds>(*lebensdauer).count() : 0;

  // A second insert of the same message is ignored and the first row stays as it is, including its
  // status, expiry and rank.
  SqliteAnweisung(v,
                  "INSERT OR IGNORE INTO messages (id, chat_id, sender_id, body, kind, is_mine, sent_at, "
                  "received_at, status, expires_at, ueber_naehe, schon_beim_relay, antwort_auf, faellig, frist, rang) "
                  "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)")
      .binde(1, n.id())
      .binde(2, n.chatId())
      .binde(3, n.senderId())
      .binde(4, n.body())
      .binde(5, std::int64_t{indexVon(n.kind())})
      .binde(6, bit(n.isMine()))
      .binde(7, millisVon(n.sentAt()))
      .binde(8, empfangen ? std::optional<std::int64_t>(jetzt) : std::nullopt)
      .binde(9, std::int64_t{indexVon(n.status())})
      .binde(10, expiresAt)
      .binde(11, bit(n.ueberNaehe()))
      .binde(12, bit(n.schonBeimRelay()))
      .binde(13, n.antwortAuf())
      .binde(14, millisOderNichts(n.faellig()))
      .binde(15, frist)
      // In its chat after everything already there: a new message takes its place now.
      .binde(16, jetzt)
      .fuehreAus();
  // An ignored insert changes no row, which turns the count into the answer whether the message
  // was new.
  return v.geaendert() > 0;
}

bool ChatRepository::_speichere(const Message& nachricht, const Contact* kontakt, KeltoSignalStore* store,
                                bool empfangen, Lebensdauer lebensdauer, const std::optional<NeuerAnhang>& anhang) {
  bool neu = false;
  _schreibe(store, [&](SqliteVerbindung& v) {
    // The contact is written before the message is judged, so it is stored even when the message
    // turns out to be refused or already known.
    if (kontakt != nullptr) _schreibeKontakt(v, *kontakt);
    // A false result does not settle the attachment. If the same sender's message was already
    // there, its attachment is still offered below, which fills in a missing row and leaves an
    // existing one alone.
    neu = _schreibeNachricht(v, nachricht, empfangen, lebensdauer);
    // The row of a refused message would hang on another sender's message.
    if (anhang && (neu || !empfangen || !fremdBelegt(v, nachricht.chatId(), nachricht.id(), nachricht.senderId()))) {
      _schreibeAnhang(v, anhang->anhang, anhang->rezept);
    }
  });
  return neu;
}

bool ChatRepository::speichereEmpfangen(const Message& nachricht, KeltoSignalStore& store, Lebensdauer lebensdauer,
                                        const std::optional<NeuerAnhang>& anhang) {
  return _speichere(nachricht, nullptr, &store, true, lebensdauer, anhang);
}

bool ChatRepository::speichereEmpfangenMitKontakt(const Message& nachricht, const Contact& kontakt,
                                                  KeltoSignalStore& store, Lebensdauer lebensdauer,
                                                  const std::optional<NeuerAnhang>& anhang) {
  return _speichere(nachricht, &kontakt, &store, true, lebensdauer, anhang);
}

void ChatRepository::speichereEigene(const Message& nachricht, Lebensdauer lebensdauer,
                                     const std::optional<NeuerAnhang>& anhang) {
  // The result is dropped: storing an own message a second time leaves the first row and tells the
  // caller nothing.
  _speichere(nachricht, nullptr, nullptr, false, lebensdauer, anhang);
}

bool ChatRepository::kennungFremdBelegt(const QString& chatId, const QString& id, const QString& senderId) {
  return fremdBelegt(_db.zumLesen(), chatId, id, senderId);
}

// Expects a statement with all parameters bound that has not been stepped yet, and runs it to the
// end. Its columns must be the full messages row, as _zuNachricht reads them; the order of the
// query is kept.
std::vector<Message> ChatRepository::_nachrichten(SqliteAnweisung& abfrage) {
  const Zeile zeile(abfrage);
  std::vector<Message> liste;
  while (abfrage.schritt()) liste.push_back(_zuNachricht(zeile));
  return liste;
}

std::optional<Message> ChatRepository::nachricht(const QString& chatId, const QString& senderId, const QString& id) {
  SqliteAnweisung abfrage(_db.zumLesen(), "SELECT * FROM messages WHERE chat_id=? AND sender_id=? AND id=?");
  abfrage.binde(1, chatId).binde(2, senderId).binde(3, id);
  std::vector<Message> liste = _nachrichten(abfrage);
  if (liste.empty()) return std::nullopt;
  return std::move(liste.front());
}

std::optional<ChatRepository::Stand> ChatRepository::stand(const QString& chatId, const QString& senderId,
                                                           const QString& id) {
  SqliteAnweisung abfrage(_db.zumLesen(), "SELECT seq, status FROM messages WHERE chat_id=? AND sender_id=? AND id=?");
  abfrage.binde(1, chatId).binde(2, senderId).binde(3, id);
  if (!abfrage.schritt()) return std::nullopt;
  // The indexes follow the column list of the query, seq first and status second. Only these two
  // are read, so no body has to be loaded to learn where a message stands.
  return Stand{abfrage.ganzzahl(0), enumAus<MessageStatus>(abfrage.ganzzahl(1))};
}

std::vector<Message> ChatRepository::verlauf(const QString& chatId, std::int64_t limit) {
  // The descending order makes LIMIT pick the newest messages, and the reversal below puts them
  // oldest first. With ranks 1 to 5 and a limit of 3 the query gives 5, 4, 3 and the caller gets
  // 3, 4, 5. seq decides between equal ranks.
  SqliteAnweisung abfrage(_db.zumLesen(),
                          "SELECT * FROM messages WHERE chat_id = ? ORDER BY rang DESC, seq DESC LIMIT ?");
  abfrage.binde(1, chatId).binde(2, limit);
  std::vector<Message> liste = _nachrichten(abfrage);
  std::reverse(liste.begin(), liste.end());
  return liste;
}

// A late report cannot take a message back: delivered stored and sent arriving stays delivered.
// failed stands outside this order, so read may turn into failed, and failed into sending for
// another attempt.
MessageStatus ChatRepository::naechsterStatus(MessageStatus gespeichert, MessageStatus neu) {
  if (gespeichert == MessageStatus::failed || neu == MessageStatus::failed) return neu;
  // sending < sent < delivered < read, in declaration order.
  return indexVon(neu) >= indexVon(gespeichert) ? neu : gespeichert;
}

// For callers already inside a write: the status is read and updated on the same connection. The
// result is the status now stored, which can differ from the one asked for; nullopt means that
// there is no such message.
std::optional<MessageStatus> ChatRepository::setzeStatusIn(SqliteVerbindung& v, const QString& chatId,
                                                           const QString& senderId, const QString& id,
                                                           MessageStatus status, std::optional<bool> ueberNaehe) {
  MessageStatus gespeichert;
  {
    SqliteAnweisung abfrage(v, "SELECT status FROM messages WHERE chat_id=? AND sender_id=? AND id=?");
    abfrage.binde(1, chatId).binde(2, senderId).binde(3, id);
    if (!abfrage.schritt()) return std::nullopt;
    gespeichert = enumAus<MessageStatus>(abfrage.ganzzahl(0));
  }
  // Left empty when the caller says nothing about it, so COALESCE keeps the stored value. A given
  // false is bound as 0 and does overwrite.
  std::optional<std::int64_t> naehe;
  if (ueberNaehe) naehe = bit(*ueberNaehe);
  const MessageStatus neu = naechsterStatus(gespeichert, status);
  // Runs even when the status stays the same, since ueber_naehe may still have to change.
  SqliteAnweisung(v,
                  "UPDATE messages SET status = ?, ueber_naehe = COALESCE(?, ueber_naehe) "
                  "WHERE chat_id=? AND sender_id=? AND id=?")
      .binde(1, std::int64_t{indexVon(neu)})
      .binde(2, naehe)
      .binde(3, chatId)
      .binde(4, senderId)
      .binde(5, id)
      .fuehreAus();
  return neu;
}

std::optional<MessageStatus> ChatRepository::setzeStatus(const QString& chatId, const QString& senderId,
                                                         const QString& id, MessageStatus status,
                                                         std::optional<bool> ueberNaehe) {
  std::optional<MessageStatus> neu;
  _schreibe(nullptr, [&](SqliteVerbindung& v) { neu = setzeStatusIn(v, chatId, senderId, id, status, ueberNaehe); });
  return neu;
}

// The statement must have exactly three placeholders in the order chat, sender, id. The callers
// here pass fixed texts, and values reach it only through binding.
void ChatRepository::_aendereNachricht(const char* sql, const QString& chatId, const QString& senderId,
                                       const QString& id) {
  _schreibe(nullptr, [&](SqliteVerbindung& v) {
    SqliteAnweisung(v, sql).binde(1, chatId).binde(2, senderId).binde(3, id).fuehreAus();
  });
}

void ChatRepository::merkeInDerNaehe(const QString& chatId, const QString& senderId, const QString& id) {
  _aendereNachricht("UPDATE messages SET schon_in_der_naehe = 1 WHERE chat_id=? AND sender_id=? AND id=?", chatId,
                    senderId, id);
}

// Sets the same column that _schreibeNachricht fills at first storing; this method only ever turns
// it on.
void ChatRepository::merkeBeimRelay(const QString& chatId, const QString& senderId, const QString& id) {
  _aendereNachricht("UPDATE messages SET schon_beim_relay = 1 WHERE chat_id=? AND sender_id=? AND id=?", chatId,
                    senderId, id);
}

// Picks own messages that are still sending, not revoked and due, where a missing faellig counts
// as due at once. With auchNurInDerNaehe it adds those already sent with ueber_naehe set. Sorting
// by seq keeps the order in which they were stored.
std::vector<Message> ChatRepository::unversandt(bool auchNurInDerNaehe) {
  // Two fixed statements rather than one built from pieces; nothing outside goes into the text.
  static constexpr char kOhne[] =
      "SELECT * FROM messages WHERE is_mine = 1 AND (status = ? ) AND widerrufen = 0 "
      "AND (faellig IS NULL OR faellig <= ?) ORDER BY seq";
  static constexpr char kMit[] =
      "SELECT * FROM messages WHERE is_mine = 1 AND (status = ? OR (status = ? AND ueber_naehe = 1) ) "
      "AND widerrufen = 0 AND (faellig IS NULL OR faellig <= ?) ORDER BY seq";
  SqliteAnweisung abfrage(_db.zumLesen(), auchNurInDerNaehe ? kMit : kOhne);
  // The counter follows the differing number of placeholders: kOhne takes sending and the time as
  // 1 and 2, kMit takes sending, sent and the time as 1, 2 and 3.
  int i = 1;
  abfrage.binde(i++, std::int64_t{indexVon(MessageStatus::sending)});
  if (auchNurInDerNaehe) abfrage.binde(i++, std::int64_t{indexVon(MessageStatus::sent)});
  abfrage.binde(i, _jetzt());
  return _nachrichten(abfrage);
}

std::optional<Zeit> ChatRepository::naechsteGeplante() {
  // Strictly later than now, the counterpart to the <= in unversandt: a message due at this very
  // millisecond is sendable and no longer planned.
  SqliteAnweisung abfrage(_db.zumLesen(), "SELECT MIN(faellig) v FROM messages WHERE faellig > ? AND status = ?");
  abfrage.binde(1, _jetzt()).binde(2, std::int64_t{indexVon(MessageStatus::sending)});
  // The step needs no check, because MIN without GROUP BY yields one row even when nothing
  // matches. Its value is then NULL and the result nullopt.
  abfrage.schritt();
  return zeitOderNichts(abfrage.ganzzahlOderNichts(0));
}

namespace {

QString unangekuendigtPrefix() { return QString::fromLatin1(meta_schluessel::kUnangekuendigtPrefix); }

}  // namespace

void ChatRepository::merkeUnangekuendigt(const Message& n) {
  // Keyed by the row number, which is never used again: message ids are only unique per chat
  // and sender.
  _schreibe(nullptr, [&](SqliteVerbindung& v) {
    // The SELECT supplies the row number, so a message that is not stored leaves no mark. For row
    // 42 the key is the prefix followed by 42; marking it again is ignored.
    SqliteAnweisung(v,
                    "INSERT OR IGNORE INTO meta (key, value) SELECT ? || seq, '' FROM messages "
                    "WHERE chat_id=? AND sender_id=? AND id=?")
        .binde(1, unangekuendigtPrefix())
        .binde(2, n.chatId())
        .binde(3, n.senderId())
        .binde(4, n.id())
        .fuehreAus();
  });
}

// The join finds each message through the number at the end of its key. Marks whose message has
// been deleted find no partner and are left out; vergissUnangekuendigte can remove them.
std::vector<Message> ChatRepository::unangekuendigte() {
  // The prefix's keys as a range of the meta table's key (';' follows ':').
  SqliteAnweisung abfrage(_db.zumLesen(),
                          "SELECT m.* FROM meta k JOIN messages m ON m.seq = CAST(substr(k.key, ?) AS INTEGER) "
                          "WHERE k.key > ? AND k.key < ? ORDER BY m.seq");
  const QString prefix = unangekuendigtPrefix();
  // The range relies on the prefix ending in a colon. With a prefix "x:" the bounds are "x:" and
  // "x;", and substr starts at position 3, so "x:42" gives 42. A prefix with another ending would
  // break both this query and the clean-up below.
  abfrage.binde(1, std::int64_t{prefix.size() + 1}).binde(2, prefix).binde(3, prefix.chopped(1) + QLatin1Char(';'));
  return _nachrichten(abfrage);
}

// Works on the connection of a write already under way, so dropping the marks can share that write
// with whatever else the caller does in it.
void ChatRepository::vergissUnangekuendigte(SqliteVerbindung& v, const std::vector<Message>& angekuendigt,
                                            bool verwaiste) {
  const QString prefix = unangekuendigtPrefix();
  for (const Message& n : angekuendigt) {
    // The key is rebuilt from the row number of the stored message. If the message is gone the
    // subquery is NULL and the comparison matches nothing, so its mark stays until the sweep
    // below.
    SqliteAnweisung(v,
                    "DELETE FROM meta WHERE key = (SELECT ? || seq FROM messages "
                    "WHERE chat_id=? AND sender_id=? AND id=?)")
        .binde(1, prefix)
        .binde(2, n.chatId())
        .binde(3, n.senderId())
        .binde(4, n.id())
        .fuehreAus();
  }
  if (!verwaiste) return;
  // Removes the marks whose row number no longer belongs to a message. Marks of stored messages
  // that were not announced survive.
  SqliteAnweisung(v,
                  "DELETE FROM meta WHERE key > ? AND key < ? AND NOT EXISTS "
                  "(SELECT 1 FROM messages WHERE seq = CAST(substr(meta.key, ?) AS INTEGER))")
      .binde(1, prefix)
      .binde(2, prefix.chopped(1) + QLatin1Char(';'))
      .binde(3, std::int64_t{prefix.size() + 1})
      .fuehreAus();
}

// The outbox statements run on their own, outside `EncryptedDatabase::transaction`, on purpose:
// an entry is queued and dropped while a send is under way, and these writes must neither fail
// on nor advance the generation counter that guards the chat state. Each statement commits by
// itself (autocommit), so an entry is never half written; inside a group-commit section it
// joins what is gathered (opening the gathering transaction when it is the first write there).
std::int64_t ChatRepository::legeInAusgang(const QString& chatId, QByteArrayView nutzlast) {
  SqliteVerbindung& v = _db.fuerEinzelneAnweisung();
  SqliteAnweisung(v, "INSERT INTO ausgang (chat_id, nutzlast, angelegt) VALUES (?,?,?)")
      .binde(1, chatId)
      .bindeBytes(2, nutzlast)
      .binde(3, _jetzt())
      .fuehreAus();
  // Must be read before anything else is inserted on this connection, as it reports the latest
  // insert.
  return v.letzteZeilenId();
}

std::vector<AusgangEintrag> ChatRepository::ausgang() {
  SqliteAnweisung abfrage(_db.zumLesen(), "SELECT seq, chat_id, nutzlast, angelegt FROM ausgang ORDER BY seq");
  std::vector<AusgangEintrag> liste;
  while (abfrage.schritt()) {
    // The values follow the fields of AusgangEintrag, not the column list, which is why index 0,
    // the seq, comes third.
    liste.push_back(AusgangEintrag{abfrage.text(1), abfrage.bytes(2), abfrage.ganzzahl(0), abfrage.ganzzahl(3)});
  }
  return liste;
}

void ChatRepository::trageAusDemAusgang(std::int64_t seq) {
  // An entry that is already gone deletes nothing and raises no error, so dropping it twice does
  // no harm.
  SqliteAnweisung(_db.fuerEinzelneAnweisung(), "DELETE FROM ausgang WHERE seq = ?").binde(1, seq).fuehreAus();
}

std::optional<Zeit> ChatRepository::naechsterVerfall() {
  // Unlike naechsteGeplante this has no lower bound, so the time returned may already lie in the
  // past; loescheAbgelaufene then has something to delete. Without any expiring message MIN gives
  // NULL and the result is nullopt.
  SqliteAnweisung abfrage(_db.zumLesen(), "SELECT MIN(expires_at) v FROM messages WHERE expires_at IS NOT NULL");
  abfrage.schritt();
  return zeitOderNichts(abfrage.ganzzahlOderNichts(0));
}

// Reactions and votes are matched by chat and message id without the sender, so they stay as long
// as any message in the chat still has that id. It has to run after the messages are deleted, and
// since it goes through both tables whole, callers run it only when something was removed.
void ChatRepository::_raeumeReaktionenAuf(SqliteVerbindung& v) {
  v.fuehreAus(
      "DELETE FROM reaktionen WHERE NOT EXISTS (SELECT 1 FROM messages m "
      "WHERE m.chat_id = reaktionen.chat_id AND m.id = reaktionen.message_id)");
  v.fuehreAus(
      "DELETE FROM stimmen WHERE NOT EXISTS (SELECT 1 FROM messages m "
      "WHERE m.chat_id = stimmen.chat_id AND m.id = stimmen.umfrage_id)");
}

Aufgeraeumt ChatRepository::loescheAbgelaufene() {
  Aufgeraeumt ergebnis;
  // The same moment is bound in all three statements, so they hit the same messages. With a later
  // time for the deletes, a message expiring in between would lose its attachment row without its
  // path being collected.
  const std::int64_t jetzt = _jetzt();
  _schreibe(nullptr, [&](SqliteVerbindung& v) {
    {
      // The paths have to be collected first, since the next statement deletes the rows that hold
      // them. They are returned to the caller; the files themselves are not touched here.
      SqliteAnweisung abfrage(v,
                              "SELECT a.pfad FROM anhaenge a JOIN messages m ON a.chat_id = m.chat_id "
                              "AND a.sender_id = m.sender_id AND a.message_id = m.id "
                              "WHERE m.expires_at IS NOT NULL AND m.expires_at <= ?");
      abfrage.binde(1, jetzt);
      while (abfrage.schritt()) {
        if (!abfrage.istNull(0)) ergebnis.pfade.append(abfrage.text(0));
      }
    }
    // Goes before the delete on messages, because the subquery finds the expired attachments
    // through those rows. In the reverse order it would find none and the attachment rows would
    // remain.
    SqliteAnweisung(v,
                    "DELETE FROM anhaenge WHERE (chat_id, sender_id, message_id) IN (SELECT chat_id, sender_id, id "
                    "FROM messages WHERE expires_at IS NOT NULL AND expires_at <= ?)")
        .binde(1, jetzt)
        .fuehreAus();
    SqliteAnweisung(v, "DELETE FROM messages WHERE expires_at IS NOT NULL AND expires_at <= ?")
        .binde(1, jetzt)
        .fuehreAus();
    // Taken before the clean-up, whose own deletes would change the count. It counts messages
    // only, not attachments.
    ergebnis.anzahl = v.geaendert();
    if (ergebnis.anzahl > 0) _raeumeReaktionenAuf(v);
  });
  return ergebnis;
}

// The sender is not part of the condition: every message in the chat with this id goes, whoever
// sent it, together with its attachments.
Aufgeraeumt ChatRepository::loescheNachrichtJeder(const QString& chatId, const QString& id) {
  Aufgeraeumt ergebnis;
  _schreibe(nullptr, [&](SqliteVerbindung& v) {
    // Read before the delete below, after which the paths could no longer be looked up.
    ergebnis.pfade = pfadeVon(v, "SELECT pfad FROM anhaenge WHERE chat_id = ? AND message_id = ?", {chatId, id});
    SqliteAnweisung(v, "DELETE FROM anhaenge WHERE chat_id = ? AND message_id = ?")
        .binde(1, chatId)
        .binde(2, id)
        .fuehreAus();
    SqliteAnweisung(v, "DELETE FROM messages WHERE chat_id = ? AND id = ?").binde(1, chatId).binde(2, id).fuehreAus();
    ergebnis.anzahl = v.geaendert();
    // Attachment rows are removed even when no message matched; reactions and votes are swept only
    // if one was really deleted.
    if (ergebnis.anzahl > 0) _raeumeReaktionenAuf(v);
  });
  return ergebnis;
}

}  // namespace kelto
