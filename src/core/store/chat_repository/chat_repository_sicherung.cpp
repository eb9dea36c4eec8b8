// The content of a backup: which rows go in and in which form, and how a restore inserts them
// without touching anything already there. The content map is a file format: its keys, their
// order and the column names are fixed.
#include "core/store/chat_repository/chat_repository.h"
#include "core/store/chat_repository/werte.h"
#include "core/store/chat_repository/zeile.h"
#include "core/store/sqlite_api.h"
#include "core/zahlung/zahlungsanfrage.h"
#include "core/zahlung/zahlungsbeleg.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kelto {

using namespace chat_werte;

namespace {

// The limit applies to the running total of groesse in anhaengeFuerSicherung. A total of exactly
// this value still fits.
constexpr std::int64_t kGroessteDateien = 104'857'600;  // 100 MiB of attachment files

// Both the backup query and the restore insert use this list, so a name added or changed here
// alters what is written and what is read back.
constexpr std::array<const char*, 9> kKontaktSpalten = {
    "address", "added_at", "state", "verified", "zeigt_anwesenheit", "angeheftet", "archiviert", "stumm", "frist"};
// Neither seq nor rang is exported: seq only sorts the backup query, and rang is derived again
// from sent_at on restore.
constexpr std::array<const char*, 15> kNachrichtSpalten = {
    "id",          "chat_id",         "sender_id",     "body",       "kind",
    "is_mine",     "sent_at",         "status",        "expires_at", "ueber_naehe",
    "antwort_auf", "bearbeitet_zahl", "bearbeitet_at", "widerrufen", "angeheftet"};
// A restored message takes its place in its chat by the time it was sent.
constexpr std::array<const char*, 16> kNachrichtEinspielSpalten = {
    "id",          "chat_id",         "sender_id",     "body",       "kind",
    "is_mine",     "sent_at",         "status",        "expires_at", "ueber_naehe",
    "antwort_auf", "bearbeitet_zahl", "bearbeitet_at", "widerrufen", "angeheftet",
    "rang"};
// Used only for inserting. An element's keys are looked up by these names, and a key that is not
// listed is ignored.
constexpr std::array<const char*, 5> kReaktionSpalten = {"chat_id", "message_id", "von", "zeichen", "at"};
constexpr std::array<const char*, 5> kStimmeSpalten = {"chat_id", "umfrage_id", "von", "auswahl", "at"};
constexpr std::array<const char*, 6> kAnhangSpalten = {"chat_id", "sender_id", "message_id",
                                                       "name",    "groesse",   "rezept"};
// The exported attachment columns plus zustand, which the backup does not carry and the restore
// sets itself.
constexpr std::array<const char*, 7> kAnhangEinspielSpalten = {"chat_id", "sender_id", "message_id", "name",
                                                               "groesse", "rezept",    "zustand"};

// Joins the column names, or one question mark per column. For kReaktionSpalten with a comma this
// gives "chat_id,message_id,von,zeichen,at" or "?,?,?,?,?", so both halves of an INSERT have the
// same length.
template <std::size_t N>
std::string liste(const std::array<const char*, N>& spalten, const char* trenner, bool fragezeichen) {
  std::string text;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) text += trenner;
    text += fragezeichen ? "?" : spalten[i];
  }
  return text;
}

// One row as an object of its columns in query order: integers stay integers, NULL is null.
json::Json zeileAlsObjekt(SqliteAnweisung& a) {
  json::Json objekt = json::Json::object();
  for (int i = 0; i < a.spalten(); ++i) {
    const std::string name = a.spaltenName(i);
    // SQLite types each value, not each column, so the type is asked again for every row.
    switch (a.typ(i)) {
      case SQLITE_INTEGER:
        objekt[name] = a.ganzzahl(i);
        break;
      case SQLITE_NULL:
        objekt[name] = nullptr;
        break;
      case SQLITE_TEXT:
        objekt[name] = a.text(i).toStdString();
        break;
      default:
        // A floating-point number or a blob aborts the whole backup instead of being left out
        // silently.
        throw StateError(QStringLiteral("Spalte %1 hat einen Wert, den keine Sicherung kennt")
                             .arg(QString::fromStdString(a.spaltenName(i))));
    }
  }
  return objekt;
}

// A query without rows gives an empty array, not null, so the key in the content map is still a
// list.
json::Json alleZeilen(SqliteVerbindung& v, const std::string& sql) {
  SqliteAnweisung a(v, sql);
  json::Json zeilen = json::Json::array();
  while (a.schritt()) zeilen.push_back(zeileAlsObjekt(a));
  return zeilen;
}

// Payment messages travel as text messages with a readable body; the extra key carries what
// a restore needs to turn them back.
void zahlungAlsText(json::Json& nachricht) {
  const json::Json& kind = nachricht["kind"];
  if (!kind.is_number_integer()) return;
  // kind refers into nachricht and is overwritten below, so the number is copied out before the
  // branches compare it.
  const std::int64_t art = kind.get<std::int64_t>();
  const QString body =
      QString::fromStdString(nachricht["body"].is_string() ? nachricht["body"].get<std::string>() : std::string());
  if (art == indexVon(MessageKind::zahlungsbeleg)) {
    nachricht["kind"] = indexVon(MessageKind::text);
    // When the stored body cannot be parsed, the message keeps it unchanged as text and gets no
    // extra key, so a restore leaves it a text message.
    if (const std::optional<Zahlungsbeleg> beleg = Zahlungsbeleg::lies(body)) {
      nachricht["body"] = beleg->alsKlartext().toStdString();
      nachricht["zahlungsbeleg"] = beleg->alsJson().toStdString();
    }
  } else if (art == indexVon(MessageKind::zahlung)) {
    nachricht["kind"] = indexVon(MessageKind::text);
    if (const std::optional<Zahlungsanfrage> anfrage = Zahlungsanfrage::lies(body)) {
      nachricht["body"] = anfrage->alsKlartext().toStdString();
      nachricht["zahlung"] = anfrage->alsJson().toStdString();
    }
  }
}

// The text under an optional payment key; a value other than text or null fails the restore.
std::optional<QString> zahlungsText(const json::Json& nachricht, const char* key) {
  const auto it = nachricht.find(key);
  // An absent key and an explicit null mean the same: not a payment message.
  if (it == nachricht.end() || it->is_null()) return std::nullopt;
  return json::asString(*it, key);
}

// The type of the JSON value decides the binding, not the column. Booleans, fractions, lists and
// objects are rejected, and so is an unsigned number above INT64_MAX: 9223372036854775808 throws
// instead of being stored as a negative number.
void bindeWert(SqliteAnweisung& a, int index, const json::Json* wert, const char* spalte) {
  if (wert == nullptr || wert->is_null()) {
    a.bindeNull(index);
  } else if (wert->is_number_integer() && !(wert->is_number_unsigned() && wert->get<std::uint64_t>() > INT64_MAX)) {
    a.binde(index, wert->get<std::int64_t>());
  } else if (wert->is_string()) {
    a.binde(index, QString::fromStdString(wert->get<std::string>()));
  } else {
    throw TypeError(
        QStringLiteral("%1: erwartet Zahl, Text oder null, war %2").arg(QLatin1String(spalte), json::typeName(*wert)));
  }
}

// The elements of one list of the map; missing or null is empty, every element an object.
const json::Json& elemente(const json::Json& inhalt, const char* key) {
  // The function returns a reference, so the empty list has to outlive the call.
  static const json::Json kLeer = json::Json::array();
  const auto it = inhalt.find(key);
  if (it == inhalt.end() || it->is_null()) return kLeer;
  if (!it->is_array())
    throw TypeError(QStringLiteral("%1: erwartet Liste, war %2").arg(QLatin1String(key), json::typeName(*it)));
  // The whole list is checked before its first row is inserted, because the caller evaluates this
  // call as an argument of spieleEin.
  for (const json::Json& element : *it) {
    if (!element.is_object()) {
      throw TypeError(QStringLiteral("%1: erwartet Objekt, war %2").arg(QLatin1String(key), json::typeName(element)));
    }
  }
  return *it;
}

// INSERT OR IGNORE of every element; a row that collides or lacks a NOT NULL value is skipped.
// Returns the number of rows inserted.
template <std::size_t N>
std::int64_t spieleEin(SqliteVerbindung& v, const char* tabelle, const std::array<const char*, N>& spalten,
                       const json::Json& zeilen, const std::function<void(json::Json&)>& repariere = {}) {
  // Table and column names come from the constants of this code and never from the backup; the
  // values are only bound as parameters.
  SqliteAnweisung a(v, std::string("INSERT OR IGNORE INTO ") + tabelle + " (" + liste(spalten, ",", false) +
                           ") VALUES (" + liste(spalten, ",", true) + ")");
  std::int64_t eingefuegt = 0;
  for (const json::Json& original : zeilen) {
    // repariere changes a copy, so the content passed in stays as it was.
    json::Json zeile = original;
    if (repariere) repariere(zeile);
    for (std::size_t i = 0; i < N; ++i) {
      const auto it = zeile.find(spalten[i]);
      // SQLite counts parameters from 1, hence the + 1. Every column is bound for every row, a
      // missing key as NULL, so no value of the previous row is left in the statement.
      bindeWert(a, static_cast<int>(i) + 1, it == zeile.end() ? nullptr : &*it, spalten[i]);
    }
    a.fuehreAus();
    // An ignored row adds 0 and an inserted one adds 1.
    eingefuegt += v.geaendert();
    // The one prepared statement serves all rows and has to be reset before it can run again.
    a.zuruecksetzen();
  }
  return eingefuegt;
}

}  // namespace

// Builds the content map from the read connection. Messages with an expiry time stay out, and the
// queries for reactions, votes and attachments repeat that condition so that no row refers to a
// message the backup lacks.
json::Json ChatRepository::sicherungsInhalt() {
  SqliteVerbindung& v = _db.zumLesen();
  json::Json inhalt = json::Json::object();
  inhalt["v"] = 1;
  inhalt["kontakte"] = alleZeilen(v, "SELECT " + liste(kKontaktSpalten, ",", false) + " FROM contacts");
  // Sorting by seq fixes the order of the list, and the restore inserts the messages in that same
  // order.
  json::Json nachrichten = alleZeilen(
      v, "SELECT " + liste(kNachrichtSpalten, ",", false) + " FROM messages WHERE expires_at IS NULL ORDER BY seq");
  for (json::Json& nachricht : nachrichten) zahlungAlsText(nachricht);
  inhalt["nachrichten"] = std::move(nachrichten);
  // A reaction is kept only if its message exists in the same chat and does not expire.
  inhalt["reaktionen"] = alleZeilen(v,
                                    "SELECT * FROM reaktionen r WHERE EXISTS (SELECT 1 FROM messages m "
                                    "WHERE m.chat_id = r.chat_id AND m.id = r.message_id AND m.expires_at IS NULL)");
  inhalt["stimmen"] = alleZeilen(v,
                                 "SELECT * FROM stimmen s WHERE EXISTS (SELECT 1 FROM messages m "
                                 "WHERE m.chat_id = s.chat_id AND m.id = s.umfrage_id AND m.expires_at IS NULL)");
  // There is no condition on zustand or pfad here, so an attachment is listed even if its file
  // does not come along. Rows with einmal set are left out.
  inhalt["anhaenge"] = alleZeilen(v,
                                  "SELECT a.chat_id, a.sender_id, a.message_id, a.name, a.groesse, a.rezept "
                                  "FROM anhaenge a JOIN messages m ON m.chat_id = a.chat_id "
                                  "AND m.sender_id = a.sender_id AND m.id = a.message_id "
                                  "WHERE a.einmal = 0 AND m.expires_at IS NULL");
  return inhalt;
}

// Picks the files that go with the backup: present, with a path, einmal not set and on a message
// that does not expire. Going from small to large fits in as many files as possible: with 40, 50
// and 60 MiB the total reaches 90, the third would make it 150, and the first two are returned.
std::vector<AnhangEintrag> ChatRepository::anhaengeFuerSicherung() {
  SqliteAnweisung abfrage(_db.zumLesen(),
                          "SELECT a.* FROM anhaenge a JOIN messages m ON m.chat_id = a.chat_id "
                          "AND m.sender_id = a.sender_id AND m.id = a.message_id WHERE a.zustand = ? "
                          "AND a.pfad IS NOT NULL AND a.einmal = 0 AND m.expires_at IS NULL ORDER BY a.groesse");
  abfrage.binde(1, std::int64_t{indexVon(AnhangZustand::da)});
  const Zeile zeile(abfrage);
  std::vector<AnhangEintrag> auswahl;
  std::int64_t summe = 0;
  while (abfrage.schritt()) {
    AnhangEintrag eintrag = _zuAnhang(zeile);
    // The rows are sorted by size, so once one does not fit, no later one can, and the loop may
    // end.
    if (summe + eintrag.groesse() > kGroessteDateien) break;
    summe += eintrag.groesse();
    auswahl.push_back(std::move(eintrag));
  }
  return auswahl;
}

// Inserts the lists within a single _schreibe callback and returns only the number of messages
// actually inserted; those already present do not count. A list of the wrong form throws out of
// the callback, so the lists after it are not inserted.
std::int64_t ChatRepository::spieleSicherungEin(const json::Json& inhalt) {
  if (!inhalt.is_object()) throw TypeError(QStringLiteral("Sicherung: erwartet Objekt, war ") + json::typeName(inhalt));
  std::int64_t nachrichten = 0;
  _schreibe(nullptr, [&](SqliteVerbindung& v) {
    spieleEin(v, "contacts", kKontaktSpalten, elemente(inhalt, "kontakte"));
    nachrichten =
        spieleEin(v, "messages", kNachrichtEinspielSpalten, elemente(inhalt, "nachrichten"), [](json::Json& n) {
          const auto gesendet = n.find("sent_at");
          // rang takes the value of sent_at: a message sent at 1700000000000 gets rang
          // 1700000000000. Without sent_at it is bound as NULL.
          n["rang"] = gesendet != n.end() ? *gesendet : json::Json(nullptr);
          // A restored message is never sent again by the resend of unsent messages.
          const auto status = n.find("status");
          if (status != n.end() && status->is_number_integer() && status->get<std::int64_t>() == 0) {
            *status = indexVon(MessageStatus::failed);
          }
          const auto istText = [&n] {
            const auto kind = n.find("kind");
            return kind != n.end() && kind->is_number_integer() && kind->get<std::int64_t>() == 0;
          };
          // Reverses zahlungAlsText. The message becomes a payment again only if the extra text
          // parses and kind is 0; otherwise the readable body stays. The extra key is not a
          // column, so it is not stored itself.
          if (const std::optional<QString> text = zahlungsText(n, "zahlung")) {
            if (const std::optional<Zahlungsanfrage> anfrage = Zahlungsanfrage::lies(*text); anfrage && istText()) {
              n["kind"] = indexVon(MessageKind::zahlung);
              // The body is written from the parsed request, not copied from the backup, so it has
              // the form alsJson produces.
              n["body"] = anfrage->alsJson().toStdString();
            }
          }
          if (const std::optional<QString> text = zahlungsText(n, "zahlungsbeleg")) {
            if (const std::optional<Zahlungsbeleg> beleg = Zahlungsbeleg::lies(*text); beleg && istText()) {
              n["kind"] = indexVon(MessageKind::zahlungsbeleg);
              n["body"] = beleg->alsJson().toStdString();
            }
          }
          const auto kind = n.find("kind");
          // A kind that is missing, not an integer or out of range, such as -1, becomes text.
          // Stored as it is, it would be an index that enumAus rejects with a FormatError.
          if (kind == n.end() || !kind->is_number_integer() || kind->get<std::int64_t>() < 0 ||
              kind->get<std::int64_t>() > indexVon(MessageKind::zahlungsbeleg) ||
              (kind->is_number_unsigned() && kind->get<std::uint64_t>() > 4)) {
            n["kind"] = indexVon(MessageKind::text);
          }
        });
    spieleEin(v, "reaktionen", kReaktionSpalten, elemente(inhalt, "reaktionen"));
    spieleEin(v, "stimmen", kStimmeSpalten, elemente(inhalt, "stimmen"));
    // Announced until the core has put the file back and set the row to present.
    spieleEin(v, "anhaenge", kAnhangEinspielSpalten, elemente(inhalt, "anhaenge"),
              [](json::Json& a) { a["zustand"] = indexVon(AnhangZustand::angekuendigt); });
  });
  return nachrichten;
}

}  // namespace kelto
