// Attachment rows. The recipe text carries the pieces' keys: it goes into and out of the
// database as it is and into no message, log or exception text.
#include "core/store/chat_repository/chat_repository.h"
#include "core/store/chat_repository/werte.h"
#include "core/store/chat_repository/zeile.h"

namespace kelto {

using namespace chat_werte;

// Runs on the connection it is given, so _speichere can write the attachment in the same step as
// its message. Chat, sender and message id together decide whether a row already exists; the state
// and path of the entry count only when the row is new.
void ChatRepository::_schreibeAnhang(SqliteVerbindung& v, const AnhangEintrag& a, const QString& rezept) {
  // An existing row keeps its state and path: storing a message again never resets them.
  SqliteAnweisung(v,
                  "INSERT INTO anhaenge (chat_id, sender_id, message_id, name, groesse, rezept, zustand, pfad, "
                  "einmal) VALUES (?,?,?,?,?,?,?,?,?) ON CONFLICT(chat_id, sender_id, message_id) DO NOTHING")
      .binde(1, a.chatId())
      .binde(2, a.senderId())
      .binde(3, a.messageId())
      .binde(4, a.name())
      .binde(5, a.groesse())
      .binde(6, rezept)
      .binde(7, std::int64_t{indexVon(a.zustand())})
      .binde(8, a.pfad())
      .binde(9, bit(a.einmal()))
      .fuehreAus();
}

Geordnet<QString, AnhangEintrag> ChatRepository::anhaenge(const QString& chatId) {
  SqliteAnweisung abfrage(_db.zumLesen(), "SELECT * FROM anhaenge WHERE chat_id = ?");
  abfrage.binde(1, chatId);
  // Built once before the first step and then used for every row, as it reads whatever row the
  // statement stands on.
  const Zeile zeile(abfrage);
  Geordnet<QString, AnhangEintrag> ergebnis;
  while (abfrage.schritt()) {
    AnhangEintrag eintrag = _zuAnhang(zeile);
    // Copied out before the move: the next call moves eintrag, so its id could not be relied on
    // while that call's arguments are evaluated.
    const QString id = eintrag.messageId();
    ergebnis.setze(id, std::move(eintrag));
  }
  return ergebnis;
}

std::optional<QString> ChatRepository::rezeptText(const QString& chatId, const QString& senderId,
                                                  const QString& messageId) {
  SqliteAnweisung abfrage(_db.zumLesen(),
                          "SELECT rezept FROM anhaenge WHERE chat_id=? AND sender_id=? AND message_id=?");
  abfrage.binde(1, chatId).binde(2, senderId).binde(3, messageId);
  // No row gives nullopt, while a consumed attachment still has its row and gives an empty text.
  // Callers must tell the two apart.
  if (!abfrage.schritt()) return std::nullopt;
  return abfrage.text(0);
}

void ChatRepository::setzeAnhangZustand(const QString& chatId, const QString& senderId, const QString& messageId,
                                        AnhangZustand zustand, const std::optional<QString>& pfad) {
  _schreibe(nullptr, [&](SqliteVerbindung& v) {
    // With no pfad the NULL makes COALESCE keep the stored path, so a path cannot be cleared here;
    // verbraucheAnhang does that. An unknown message changes no row and is not reported.
    SqliteAnweisung(v,
                    "UPDATE anhaenge SET zustand=?, pfad=COALESCE(?, pfad) "
                    "WHERE chat_id=? AND sender_id=? AND message_id=?")
        .binde(1, std::int64_t{indexVon(zustand)})
        .binde(2, pfad)
        .binde(3, chatId)
        .binde(4, senderId)
        .binde(5, messageId)
        .fuehreAus();
  });
}

std::int64_t ChatRepository::raeumeHaengendeAnhaengeAuf() {
  std::int64_t geaendert = 0;
  _schreibe(nullptr, [&](SqliteVerbindung& v) {
    // The update takes every row in the loading state and cannot tell a download still running
    // from one left over, so it belongs at a moment when none is under way.
    SqliteAnweisung(v, "UPDATE anhaenge SET zustand=? WHERE zustand=?")
        .binde(1, std::int64_t{indexVon(AnhangZustand::gescheitert)})
        .binde(2, std::int64_t{indexVon(AnhangZustand::laedt)})
        .fuehreAus();
    // Read straight after the update, before another statement on this connection can replace the
    // count.
    geaendert = v.geaendert();
  });
  return geaendert;
}

std::optional<QString> ChatRepository::verbraucheAnhang(const QString& chatId, const QString& messageId) {
  // Keeps the path beyond the update that clears it. The caller also gets nullopt when the row
  // exists but has no path, so nullopt does not prove that the attachment is unknown.
  std::optional<QString> pfad;
  {
    // The block ends the reading statement before the write below begins.
    SqliteAnweisung abfrage(_db.zumLesen(),
                            "SELECT pfad FROM anhaenge WHERE chat_id = ? AND message_id = ? AND einmal = 1");
    abfrage.binde(1, chatId).binde(2, messageId);
    if (!abfrage.schritt()) {
      // The mark goes even when no view-once row matches, otherwise einmalGezeigt would go on
      // listing a pair that has nothing left to consume.
      vergissEinmalGezeigt(chatId, messageId);
      return std::nullopt;
    }
    pfad = abfrage.textOderNichts(0);
  }
  // The recipe goes with the path, so the attachment can be neither shown nor fetched again.
  _schreibe(nullptr, [&](SqliteVerbindung& v) {
    SqliteAnweisung(v,
                    "UPDATE anhaenge SET zustand = ?, pfad = NULL, rezept = '' "
                    "WHERE chat_id = ? AND message_id = ? AND einmal = 1")
        .binde(1, std::int64_t{indexVon(AnhangZustand::verbraucht)})
        .binde(2, chatId)
        .binde(3, messageId)
        .fuehreAus();
  });
  // Comes after the update, so a failed write leaves the mark in place. The row keeps einmal = 1,
  // so a repeated call still finds it and can then drop the mark.
  vergissEinmalGezeigt(chatId, messageId);
  return pfad;
}

}  // namespace kelto
