// Changes to existing messages (reactions, votes, pins, edits, revocation, stars), receipts,
// read marks and search. A change applies only to an unrevoked message and only when it is
// newer than the last change of the same thing, so late or repeated changes apply at most once.
#include "base/json.h"
#include "core/models/umfrage.h"
#include "core/store/chat_repository/chat_repository.h"
#include "core/store/chat_repository/werte.h"
#include "core/store/chat_repository/zeile.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace kelto {

using namespace chat_werte;

namespace {

// Each change runs as a body inside _schreibe and reports through a captured variable that is
// filled only once the change went through. A refused change just leaves the body, so the delta of
// a given store is written all the same. Pins, edits and revocations put their conditions into the
// UPDATE itself and read the number of changed rows; reactions and votes first query the message
// and the last change, in the same transaction. Receipts and read marks follow the place of a
// message in the history, its seq, and reads go straight to the reading connection.
constexpr std::int64_t kTagMs = 86'400'000;  // edits and revocation within 24 hours
constexpr std::int64_t kMaxBearbeitungen = 10;
constexpr std::int64_t kMaxAngeheftet = 3;
constexpr std::int64_t kMaxSterne = 200;
constexpr std::size_t kMaxTreffer = 100;

// Whether a row of `sql` (bound with the three texts) holds a time at or after `zeit`.
bool nichtNeuer(SqliteVerbindung& v, const char* sql, const QString& a, const QString& b, const QString& c,
                std::int64_t zeit) {
  // The first column of `sql` must be the stored time. No row means no earlier change, so the new
  // one passes. With 1000 stored, a change dated 1000 is refused as a repeat and one dated 1001 is
  // accepted.
  SqliteAnweisung abfrage(v, sql);
  abfrage.binde(1, a).binde(2, b).binde(3, c);
  return abfrage.schritt() && abfrage.ganzzahl(0) >= zeit;
}

// Reads back the JSON array that setzeStimme stores, such as [0,2]. Text that is not a list, or
// holds something other than integers, throws, and with it the whole stimmen call fails.
std::vector<std::int64_t> auswahlAus(const QString& text) {
  const json::Json wert = json::parseText(text);
  if (!wert.is_array()) throw TypeError(QStringLiteral("auswahl ist keine Liste, sondern ") + json::typeName(wert));
  std::vector<std::int64_t> auswahl;
  for (const json::Json& index : wert) auswahl.push_back(json::asInt(index, "auswahl"));
  return auswahl;
}

// The ids of changed rows in the order of their place in the history.
QStringList nachPlatz(std::vector<std::pair<std::int64_t, QString>> geaendert) {
  // SQLite promises no order for the rows of a RETURNING clause, hence the sort. Pairs compare by
  // seq first: (7, b) and (3, a) give the ids a, b.
  std::sort(geaendert.begin(), geaendert.end());
  QStringList ids;
  ids.reserve(static_cast<qsizetype>(geaendert.size()));
  for (auto& [nr, id] : geaendert) ids << std::move(id);
  return ids;
}

}  // namespace

bool ChatRepository::setzeReaktion(const QString& chatId, const QString& messageId, const QString& von,
                                   const QString& zeichen, Zeit zeit, KeltoSignalStore* store) {
  const std::int64_t t = millisVon(zeit);
  bool angewandt = false;
  _schreibe(store, [&](SqliteVerbindung& v) {
    {
      // The message is looked up by chat and id alone, as a reaction does not name the message's
      // sender. Without an unrevoked message nothing is stored, so no reaction can precede its
      // message.
      SqliteAnweisung da(v, "SELECT 1 FROM messages WHERE chat_id = ? AND id = ? AND widerrufen = 0 LIMIT 1");
      da.binde(1, chatId).binde(2, messageId);
      if (!da.schritt()) return;
    }
    if (nichtNeuer(v, "SELECT at FROM reaktionen WHERE chat_id=? AND message_id=? AND von=?", chatId, messageId, von,
                   t)) {
      return;
    }
    if (zeichen.isEmpty()) {
      SqliteAnweisung(v, "DELETE FROM reaktionen WHERE chat_id=? AND message_id=? AND von=?")
          .binde(1, chatId)
          .binde(2, messageId)
          .binde(3, von)
          .fuehreAus();
    } else {
      // The conflict key is chat, message and member, so a member has at most one reaction per
      // message and a newer one replaces both sign and time.
      SqliteAnweisung(v,
                      "INSERT INTO reaktionen (chat_id, message_id, von, zeichen, at) VALUES (?,?,?,?,?) "
                      "ON CONFLICT(chat_id, message_id, von) DO UPDATE SET zeichen = excluded.zeichen, "
                      "at = excluded.at")
          .binde(1, chatId)
          .binde(2, messageId)
          .binde(3, von)
          .binde(4, zeichen)
          .binde(5, t)
          .fuehreAus();
    }
    // Reached by a removal as well, even when the member had no reaction to remove; false means
    // only that one of the two checks above refused.
    angewandt = true;
  });
  return angewandt;
}

Geordnet<QString, Geordnet<QString, QString>> ChatRepository::reaktionen(const QString& chatId) {
  SqliteAnweisung abfrage(_db.zumLesen(),
                          "SELECT message_id, von, zeichen FROM reaktionen WHERE chat_id = ? ORDER BY at");
  abfrage.binde(1, chatId);
  Geordnet<QString, Geordnet<QString, QString>> ergebnis;
  while (abfrage.schritt()) ergebnis[abfrage.text(0)].setze(abfrage.text(1), abfrage.text(2));
  return ergebnis;
}

bool ChatRepository::setzeStimme(const QString& chatId, const QString& umfrageId, const QString& von,
                                 const std::vector<std::int64_t>& auswahl, Zeit zeit, KeltoSignalStore* store) {
  const std::int64_t t = millisVon(zeit);
  bool angewandt = false;
  _schreibe(store, [&](SqliteVerbindung& v) {
    std::optional<Umfrage> umfrage;
    {
      // The id must belong to a poll message. Its body is needed here because the choice is
      // checked against the poll itself.
      SqliteAnweisung abfrage(
          v, "SELECT body FROM messages WHERE chat_id = ? AND id = ? AND kind = ? AND widerrufen = 0 LIMIT 1");
      abfrage.binde(1, chatId).binde(2, umfrageId).binde(3, std::int64_t{indexVon(MessageKind::umfrage)});
      if (abfrage.schritt()) umfrage = Umfrage::lies(abfrage.text(0));
    }
    if (!umfrage) return;
    if (nichtNeuer(v, "SELECT at FROM stimmen WHERE chat_id=? AND umfrage_id=? AND von=?", chatId, umfrageId, von, t)) {
      return;
    }
    // An empty choice passes through this check too, before it is taken as a removal.
    if (!umfrage->gueltig(auswahl)) return;
    if (auswahl.empty()) {
      SqliteAnweisung(v, "DELETE FROM stimmen WHERE chat_id=? AND umfrage_id=? AND von=?")
          .binde(1, chatId)
          .binde(2, umfrageId)
          .binde(3, von)
          .fuehreAus();
    } else {
      // The choice is stored as a compact JSON array: the indexes 0 and 2 become [0,2], the form
      // auswahlAus expects.
      json::Json liste = json::Json::array();
      for (const std::int64_t index : auswahl) liste.push_back(index);
      SqliteAnweisung(v,
                      "INSERT INTO stimmen (chat_id, umfrage_id, von, auswahl, at) VALUES (?,?,?,?,?) "
                      "ON CONFLICT(chat_id, umfrage_id, von) DO UPDATE SET auswahl = excluded.auswahl, "
                      "at = excluded.at")
          .binde(1, chatId)
          .binde(2, umfrageId)
          .binde(3, von)
          .binde(4, QString::fromUtf8(json::compact(liste)))
          .binde(5, t)
          .fuehreAus();
    }
    angewandt = true;
  });
  return angewandt;
}

Geordnet<QString, Geordnet<QString, std::vector<std::int64_t>>> ChatRepository::stimmen(const QString& chatId) {
  SqliteAnweisung abfrage(_db.zumLesen(), "SELECT umfrage_id, von, auswahl FROM stimmen WHERE chat_id = ?");
  abfrage.binde(1, chatId);
  Geordnet<QString, Geordnet<QString, std::vector<std::int64_t>>> ergebnis;
  while (abfrage.schritt()) ergebnis[abfrage.text(0)].setze(abfrage.text(1), auswahlAus(abfrage.text(2)));
  return ergebnis;
}

bool ChatRepository::hefteAn(const QString& chatId, const QString& messageId, bool an, Zeit zeit,
                             KeltoSignalStore* store) {
  const std::int64_t t = millisVon(zeit);
  bool angewandt = false;
  _schreibe(store, [&](SqliteVerbindung& v) {
    // The sign tells pin from unpin and the magnitude is the time of the change, so one column
    // also serves as the age check. Pinned at 5000 the row holds 5000, unpinned at 7000 it holds
    // -7000; a late pin dated 6000 is then refused, since 7000 is not below 6000.
    SqliteAnweisung(v,
                    "UPDATE messages SET angeheftet = ? WHERE chat_id = ? AND id = ? AND widerrufen = 0 "
                    "AND (angeheftet IS NULL OR abs(angeheftet) < ?)")
        .binde(1, an ? t : -t)
        .binde(2, chatId)
        .binde(3, messageId)
        .binde(4, t)
        .fuehreAus();
    // The count has to be read here, before the second UPDATE below changes rows of its own.
    angewandt = v.geaendert() > 0;
    // An unpin cannot exceed the limit, so only an applied pin goes on. With pins at 100, 200, 300
    // and 400, the inner query keeps the last three and 100 becomes -100, which still lets any
    // later change of that message through. A late pin dated before three others is itself the one
    // turned.
    if (!angewandt || !an) return;
    // Only the three most recently pinned stay; older pins become unpins dated at their pin.
    SqliteAnweisung(v,
                    "UPDATE messages SET angeheftet = -angeheftet WHERE chat_id = ? AND angeheftet > 0 "
                    "AND seq NOT IN (SELECT seq FROM messages WHERE chat_id = ? AND angeheftet > 0 "
                    "ORDER BY angeheftet DESC LIMIT ?)")
        .binde(1, chatId)
        .binde(2, chatId)
        .binde(3, kMaxAngeheftet)
        .fuehreAus();
  });
  return angewandt;
}

bool ChatRepository::bearbeite(const QString& chatId, const QString& senderId, const QString& id, const QString& body,
                               Zeit zeit, KeltoSignalStore* store) {
  const std::int64_t t = millisVon(zeit);
  bool angewandt = false;
  _schreibe(store, [&](SqliteVerbindung& v) {
    // All conditions sit in one statement, so check, count and new text cannot drift apart. The
    // tenth edit finds a count of 9 and passes, the eleventh finds 10 and is refused. The age
    // counts from sent_at with both ends included: for a message sent at 1,000,000 edits dated
    // 1,000,000 to 87,400,000 fit, and one dated before the sending does not.
    SqliteAnweisung(v,
                    "UPDATE messages SET body = ?, bearbeitet_zahl = bearbeitet_zahl + 1, bearbeitet_at = ? "
                    "WHERE chat_id = ? AND sender_id = ? AND id = ? AND kind = ? AND widerrufen = 0 "
                    "AND bearbeitet_zahl < ? AND (bearbeitet_at IS NULL OR bearbeitet_at < ?) "
                    "AND ? - sent_at BETWEEN 0 AND ?")
        .binde(1, body)
        .binde(2, t)
        .binde(3, chatId)
        .binde(4, senderId)
        .binde(5, id)
        .binde(6, std::int64_t{indexVon(MessageKind::text)})
        .binde(7, kMaxBearbeitungen)
        .binde(8, t)
        .binde(9, t)
        .binde(10, kTagMs)
        .fuehreAus();
    angewandt = v.geaendert() > 0;
  });
  return angewandt;
}

std::optional<Aufgeraeumt> ChatRepository::widerrufe(const QString& chatId, const QString& senderId, const QString& id,
                                                     Zeit zeit, KeltoSignalStore* store) {
  const std::int64_t t = millisVon(zeit);
  std::optional<Aufgeraeumt> ergebnis;
  _schreibe(store, [&](SqliteVerbindung& v) {
    // The row stays as an emptied shell with widerrufen set. That mark is what makes later
    // reactions, votes, pins, edits and stars for this message fail their own conditions, and a
    // second revocation as well.
    SqliteAnweisung(v,
                    "UPDATE messages SET body = '', widerrufen = 1, angeheftet = NULL WHERE chat_id = ? "
                    "AND sender_id = ? AND id = ? AND widerrufen = 0 AND ? - sent_at BETWEEN 0 AND ?")
        .binde(1, chatId)
        .binde(2, senderId)
        .binde(3, id)
        .binde(4, t)
        .binde(5, kTagMs)
        .fuehreAus();
    // Without a changed row the result stays null and the attachments, reactions and votes below
    // are left alone.
    if (v.geaendert() == 0) return;
    Aufgeraeumt weg;
    weg.anzahl = 1;
    // The paths are read before the rows holding them are deleted; the caller needs them to remove
    // the files.
    weg.pfade = pfadeVon(v, "SELECT pfad FROM anhaenge WHERE chat_id = ? AND sender_id = ? AND message_id = ?",
                         {chatId, senderId, id});
    SqliteAnweisung(v, "DELETE FROM anhaenge WHERE chat_id = ? AND sender_id = ? AND message_id = ?")
        .binde(1, chatId)
        .binde(2, senderId)
        .binde(3, id)
        .fuehreAus();
    // Reactions and votes are keyed by chat and message id without a sender, unlike the attachment
    // rows above.
    SqliteAnweisung(v, "DELETE FROM reaktionen WHERE chat_id = ? AND message_id = ?")
        .binde(1, chatId)
        .binde(2, id)
        .fuehreAus();
    SqliteAnweisung(v, "DELETE FROM stimmen WHERE chat_id = ? AND umfrage_id = ?")
        .binde(1, chatId)
        .binde(2, id)
        .fuehreAus();
    ergebnis = std::move(weg);
  });
  return ergebnis;
}

bool ChatRepository::setzeStern(const QString& chatId, const QString& messageId, bool an) {
  bool angewandt = false;
  _schreibe(nullptr, [&](SqliteVerbindung& v) {
    // The column holds the moment of starring by the local clock, which sterne sorts by; null
    // clears it. There is no check for a newer change, so starring again moves the message to the
    // front.
    SqliteAnweisung(v, "UPDATE messages SET stern = ? WHERE chat_id = ? AND id = ? AND widerrufen = 0")
        .binde(1, an ? std::optional<std::int64_t>(_jetzt()) : std::nullopt)
        .binde(2, chatId)
        .binde(3, messageId)
        .fuehreAus();
    angewandt = v.geaendert() > 0;
  });
  return angewandt;
}

std::vector<Message> ChatRepository::sterne() {
  SqliteAnweisung abfrage(_db.zumLesen(),
                          "SELECT * FROM messages WHERE stern IS NOT NULL AND widerrufen = 0 "
                          "ORDER BY stern DESC LIMIT ?");
  abfrage.binde(1, kMaxSterne);
  return _nachrichten(abfrage);
}

std::vector<Message> ChatRepository::suche(const QString& anfrage) {
  // QString's case mapping is Unicode's and ignores the locale, on both sides alike.
  const QString gesucht = anfrage.trimmed().toLower();
  // Every text contains the empty string, so a blank query would otherwise return the newest
  // messages as hits.
  if (gesucht.isEmpty()) return {};
  // The text is compared in code and not in SQL, because SQLite's LIKE by default folds only ASCII
  // letters and would miss "ärger" for "ÄRGER". The order by sent_at lets the loop stop early with
  // the newest hits.
  SqliteAnweisung abfrage(_db.zumLesen(),
                          "SELECT * FROM messages WHERE kind = ? AND widerrufen = 0 ORDER BY sent_at DESC");
  abfrage.binde(1, std::int64_t{indexVon(MessageKind::text)});
  const Zeile zeile(abfrage);
  const int body = zeile.index("body");
  std::vector<Message> treffer;
  // The size is tested before the step, so after the hundredth hit no further row is fetched.
  while (treffer.size() < kMaxTreffer && abfrage.schritt()) {
    // Only the body is read for each row; the full message is built for hits alone.
    if (abfrage.text(body).toLower().contains(gesucht)) treffer.push_back(_zuNachricht(zeile));
  }
  return treffer;
}

std::optional<std::set<QString>> ChatRepository::merkeGruppenQuittung(const QString& chatId, const QString& messageId,
                                                                      const QString& mitglied,
                                                                      const QString& eigeneAdresse) {
  {
    // Only a message sent from the own address collects receipts. The block closes this statement
    // before the write transaction starts.
    SqliteAnweisung eigene(_db.zumLesen(), "SELECT 1 FROM messages WHERE chat_id = ? AND id = ? AND sender_id = ?");
    eigene.binde(1, chatId).binde(2, messageId).binde(3, eigeneAdresse);
    if (!eigene.schritt()) return std::nullopt;
  }
  _schreibe(nullptr, [&](SqliteVerbindung& v) {
    // A repeated receipt of the same member is ignored, so the time of the first one stays.
    SqliteAnweisung(v, "INSERT OR IGNORE INTO gruppen_quittung (chat_id, message_id, mitglied, am) VALUES (?,?,?,?)")
        .binde(1, chatId)
        .binde(2, messageId)
        .binde(3, mitglied)
        .binde(4, _jetzt())
        .fuehreAus();
  });
  // Read after the commit, so the set already includes the member just recorded.
  return zugestelltAn(chatId, messageId);
}

std::set<QString> ChatRepository::zugestelltAn(const QString& chatId, const QString& messageId) {
  SqliteAnweisung abfrage(_db.zumLesen(), "SELECT mitglied FROM gruppen_quittung WHERE chat_id = ? AND message_id = ?");
  abfrage.binde(1, chatId).binde(2, messageId);
  std::set<QString> mitglieder;
  while (abfrage.schritt()) mitglieder.insert(abfrage.text(0));
  return mitglieder;
}

QStringList ChatRepository::markiereGelesenBis(const QString& chatId, const QString& senderId, std::int64_t seq) {
  std::vector<std::pair<std::int64_t, QString>> geaendert;
  _schreibe(nullptr, [&](SqliteVerbindung& v) {
    // The body starts from an empty list, so that running it again could not report a row twice.
    geaendert.clear();
    // Messages still sending or failed are skipped even when they lie before `seq`. Those already
    // read are skipped too, so a repeated receipt returns no ids. The loop must step through every
    // returned row to collect them.
    SqliteAnweisung aendere(v,
                            "UPDATE messages SET status = ? WHERE chat_id=? AND sender_id=? AND seq <= ? AND status "
                            "IN (?, ?) RETURNING seq, id");
    aendere.binde(1, std::int64_t{indexVon(MessageStatus::read)})
        .binde(2, chatId)
        .binde(3, senderId)
        .binde(4, seq)
        .binde(5, std::int64_t{indexVon(MessageStatus::sent)})
        .binde(6, std::int64_t{indexVon(MessageStatus::delivered)});
    while (aendere.schritt()) geaendert.emplace_back(aendere.ganzzahl(0), aendere.text(1));
  });
  return nachPlatz(std::move(geaendert));
}

QStringList ChatRepository::scheitereUnbestaetigte(const QString& chatId, const QString& senderId) {
  std::vector<std::pair<std::int64_t, QString>> geaendert;
  _schreibe(nullptr, [&](SqliteVerbindung& v) {
    geaendert.clear();
    // One receipt from any member is enough to spare a message: with five members and a single
    // confirmation it stays sent. Messages in any other status are not touched.
    SqliteAnweisung aendere(v,
                            "UPDATE messages SET status = ? WHERE chat_id=? AND sender_id=? AND status = ? AND NOT "
                            "EXISTS (SELECT 1 FROM gruppen_quittung q WHERE q.chat_id = messages.chat_id AND "
                            "q.message_id = messages.id) RETURNING seq, id");
    aendere.binde(1, std::int64_t{indexVon(MessageStatus::failed)})
        .binde(2, chatId)
        .binde(3, senderId)
        .binde(4, std::int64_t{indexVon(MessageStatus::sent)});
    while (aendere.schritt()) geaendert.emplace_back(aendere.ganzzahl(0), aendere.text(1));
  });
  return nachPlatz(std::move(geaendert));
}

void ChatRepository::merkeGelesen(const QString& chatId) {
  _schreibe(nullptr, [&](SqliteVerbindung& v) {
    // The aggregate yields one row even for a chat without messages, where COALESCE turns the null
    // into 0. On a conflict the larger mark wins: with 12 stored and 9 now the newest seq, because
    // later messages were deleted, the mark stays at 12.
    SqliteAnweisung(v,
                    "INSERT INTO gelesen (chat_id, bis_seq) SELECT ?, COALESCE(MAX(seq), 0) FROM messages "
                    "WHERE chat_id = ? ON CONFLICT(chat_id) DO UPDATE SET bis_seq = MAX(bis_seq, excluded.bis_seq)")
        .binde(1, chatId)
        .binde(2, chatId)
        .fuehreAus();
  });
}

std::map<QString, std::int64_t> ChatRepository::ungelesenJeChat() {
  // Kept per chat by the schema's triggers, so the count reads no message rows.
  SqliteAnweisung abfrage(_db.zumLesen(), "SELECT chat_id, anzahl FROM ungelesen WHERE anzahl > 0");
  std::map<QString, std::int64_t> ungelesen;
  while (abfrage.schritt()) ungelesen.emplace(abfrage.text(0), abfrage.ganzzahl(1));
  return ungelesen;
}

bool ChatRepository::schwaerze(const QString& chatId, const QString& senderId, const QString& id) {
  bool geaendert = false;
  _schreibe(nullptr, [&](SqliteVerbindung& v) {
    // The replacement has the same length for every message, so it does not show how long the text
    // was. Only the body changes; kind, status and times stay, and a message that is not there
    // gives false.
    SqliteAnweisung(v, "UPDATE messages SET body = ? WHERE chat_id = ? AND sender_id = ? AND id = ?")
        .binde(1, QString(6, QChar(0x2022)))
        .binde(2, chatId)
        .binde(3, senderId)
        .binde(4, id)
        .fuehreAus();
    geaendert = v.geaendert() > 0;
  });
  return geaendert;
}

}  // namespace kelto
