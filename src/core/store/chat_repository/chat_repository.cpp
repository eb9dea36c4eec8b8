// The frame of the chat repository, the row mappers and the contacts.
#include "core/store/chat_repository/chat_repository.h"

#include "base/json.h"
#include "core/store/chat_repository/werte.h"
#include "core/store/chat_repository/zeile.h"
#include "core/store/meta_schluessel.h"
#include "core/store/signal_store_repository.h"

#include <utility>

namespace kelto {

using namespace chat_werte;

// Contact reads step a statement on the reading connection and hand the row to a static mapper,
// while contact writes pass a body to _schreibe, which wraps it in one transaction. Saving a
// contact alone and saving it with its session share the upsert in _schreibeKontakt and differ
// only in whether a store is handed along. The mappers look columns up by name, so their queries
// select whole rows. Removing a contact also rewrites the remote-wipe settings in meta, within the
// same transaction as the deletions.
ChatRepository::ChatRepository(EncryptedDatabase& db, const async::Clock& clock) : _db(db), _clock(clock) {}

// The body may return early without cancelling anything: the delta of the store is still written
// and the transaction still commits. Only an exception keeps the writes from taking effect.
void ChatRepository::_schreibe(KeltoSignalStore* store, const Koerper& koerper) {
  _db.transaction([&](SqliteVerbindung& verbindung) {
    koerper(verbindung);
    if (store != nullptr) SignalStoreRepository::schreibeDelta(verbindung, *store);
  });
  // An exception from the transaction skips this line, so the store stays dirty and its delta goes
  // out with a later write.
  if (store != nullptr) store->markClean();
}

// Row mappers.

Contact ChatRepository::_zuKontakt(const Zeile& z) {
  Contact::Optionen optionen;
  optionen.displayName = z.textOderNichts("display_name");
  optionen.verified = z.wahr("verified");
  optionen.zeigtAnwesenheit = z.wahr("zeigt_anwesenheit");
  optionen.angeheftet = z.wahr("angeheftet");
  optionen.archiviert = z.wahr("archiviert");
  optionen.stumm = z.wahr("stumm");
  optionen.fristSekunden = z.zahlOderNichts("frist");
  optionen.brauchtNeuereApp = z.wahr("braucht_neuere_app");
  return Contact(z.text("address"), zeitAusMillis(z.zahl("added_at")), enumAus<ContactState>(z.zahl("state")),
                 std::move(optionen));
}

Message ChatRepository::_zuNachricht(const Zeile& z) {
  Message::Optionen optionen;
  optionen.ueberNaehe = z.wahr("ueber_naehe");
  optionen.schonInDerNaehe = z.wahr("schon_in_der_naehe");
  optionen.schonBeimRelay = z.wahr("schon_beim_relay");
  optionen.antwortAuf = z.textOderNichts("antwort_auf");
  // The row holds a count of edits; the model only learns whether there was at least one.
  optionen.bearbeitet = z.zahl("bearbeitet_zahl") > 0;
  optionen.widerrufen = z.wahr("widerrufen");
  // A negative value is the stored form of an unpinned message.
  const std::optional<std::int64_t> angeheftet = z.zahlOderNichts("angeheftet");
  if (angeheftet && *angeheftet > 0) optionen.angeheftet = zeitAusMillis(*angeheftet);
  optionen.stern = zeitOderNichts(z.zahlOderNichts("stern"));
  optionen.faellig = zeitOderNichts(z.zahlOderNichts("faellig"));
  optionen.frist = z.zahlOderNichts("frist");
  return Message(z.text("id"), z.text("chat_id"), z.text("sender_id"), z.text("body"),
                 enumAus<MessageKind>(z.zahl("kind")), z.wahr("is_mine"), zeitAusMillis(z.zahl("sent_at")),
                 enumAus<MessageStatus>(z.zahl("status")), std::move(optionen));
}

AnhangEintrag ChatRepository::_zuAnhang(const Zeile& z) {
  return AnhangEintrag(z.text("message_id"), z.text("chat_id"), z.text("sender_id"), z.text("name"), z.zahl("groesse"),
                       enumAus<AnhangZustand>(z.zahl("zustand")), z.textOderNichts("pfad"), z.wahr("einmal"));
}

Fernloeschung ChatRepository::_fernloeschungAus(const std::optional<QString>& text) {
  // Three kinds of bad input end in the defaults: no text or an empty one, text that is not a JSON
  // object, and an object that ausJson rejects with a KeltoException. Other exceptions pass
  // through.
  if (!text || text->isEmpty()) return Fernloeschung();
  const std::optional<json::Json> wert = json::tryParse(text->toUtf8());
  if (!wert || !wert->is_object()) return Fernloeschung();
  try {
    return Fernloeschung::ausJson(*wert);
  } catch (const KeltoException&) {
    return Fernloeschung();
  }
}

// Contacts.

std::optional<Contact> ChatRepository::kontakt(const QString& address) {
  SqliteAnweisung abfrage(_db.zumLesen(), "SELECT * FROM contacts WHERE address = ?");
  abfrage.binde(1, address);
  if (!abfrage.schritt()) return std::nullopt;
  return _zuKontakt(Zeile(abfrage));
}

bool ChatRepository::kenntKontakt(const QString& address) {
  SqliteAnweisung abfrage(_db.zumLesen(), "SELECT 1 FROM contacts WHERE address = ?");
  abfrage.binde(1, address);
  return abfrage.schritt();
}

std::vector<Contact> ChatRepository::alleKontakte() {
  SqliteAnweisung abfrage(_db.zumLesen(), "SELECT * FROM contacts ORDER BY added_at DESC");
  // One Zeile serves the whole loop, because it reads whatever row the statement stands on after
  // each step.
  const Zeile zeile(abfrage);
  std::vector<Contact> kontakte;
  while (abfrage.schritt()) kontakte.push_back(_zuKontakt(zeile));
  return kontakte;
}

void ChatRepository::_schreibeKontakt(SqliteVerbindung& verbindung, const Contact& k) {
  // On a conflict added_at is left out of the update, so saving a known contact again keeps its
  // first date and with it its place in alleKontakte. geraete_geprueft is not named at all and
  // survives too; a replacing insert would lose both.
  SqliteAnweisung(verbindung,
                  "INSERT INTO contacts (address, display_name, added_at, state, verified, zeigt_anwesenheit, "
                  "angeheftet, archiviert, stumm, frist, braucht_neuere_app) VALUES (?,?,?,?,?,?,?,?,?,?,?) "
                  "ON CONFLICT(address) DO UPDATE SET display_name = excluded.display_name, "
                  "state = excluded.state, verified = excluded.verified, "
                  "zeigt_anwesenheit = excluded.zeigt_anwesenheit, angeheftet = excluded.angeheftet, "
                  "archiviert = excluded.archiviert, stumm = excluded.stumm, frist = excluded.frist, "
                  "braucht_neuere_app = excluded.braucht_neuere_app")
      .binde(1, k.address())
      .binde(2, k.displayName())
      .binde(3, millisVon(k.addedAt()))
      .binde(4, std::int64_t{indexVon(k.state())})
      .binde(5, bit(k.verified()))
      .binde(6, bit(k.zeigtAnwesenheit()))
      .binde(7, bit(k.angeheftet()))
      .binde(8, bit(k.archiviert()))
      .binde(9, bit(k.stumm()))
      .binde(10, k.fristSekunden())
      .binde(11, bit(k.brauchtNeuereApp()))
      .fuehreAus();
}

void ChatRepository::speichereKontakt(const Contact& kontakt) {
  _schreibe(nullptr, [&](SqliteVerbindung& v) { _schreibeKontakt(v, kontakt); });
}

void ChatRepository::speichereKontaktUndSitzung(const Contact& kontakt, KeltoSignalStore& store) {
  _schreibe(&store, [&](SqliteVerbindung& v) { _schreibeKontakt(v, kontakt); });
}

void ChatRepository::speichereNurSitzung(KeltoSignalStore& store) {
  if (!store.isDirty()) return;
  // The empty body leaves the delta of the store as the only content of the transaction.
  _schreibe(&store, [](SqliteVerbindung&) {});
}

Aufgeraeumt ChatRepository::entferneKontakt(const QString& address) {
  Aufgeraeumt ergebnis;
  _schreibe(nullptr, [&](SqliteVerbindung& v) {
    // The paths have to be collected before the loop below, since the rows that name them are gone
    // afterwards.
    ergebnis.pfade = pfadeVon(v, "SELECT pfad FROM anhaenge WHERE chat_id = ?", {address});
    // Each statement takes the address as its one parameter: a direct chat's id is the contact's
    // address.
    for (const char* sql : {"DELETE FROM anhaenge WHERE chat_id = ?", "DELETE FROM messages WHERE chat_id = ?",
                            "DELETE FROM reaktionen WHERE chat_id = ?", "DELETE FROM stimmen WHERE chat_id = ?",
                            "DELETE FROM ausgang WHERE chat_id = ?", "DELETE FROM contacts WHERE address = ?"}) {
      SqliteAnweisung(v, sql).binde(1, address).fuehreAus();
    }

    const QString schluessel = QString::fromLatin1(meta_schluessel::kFernloeschung);
    const std::optional<QString> text = EncryptedDatabase::_metaLesen(v, schluessel);
    // This return, like the one below, leaves only the lambda. The deletions above stay and are
    // committed.
    if (!text) return;
    const Fernloeschung alt = _fernloeschungAus(text);
    // Settings that name the address neither among the trusted contacts nor among the requests are
    // not rewritten.
    if (!alt.vertraute().contains(address) && !alt.anfragen().enthaelt(address)) return;
    QStringList vertraute = alt.vertraute();
    vertraute.removeAll(address);
    // The requests are copied one by one without this address, so the others keep their times and
    // their order of insertion.
    Zuordnung anfragen;
    for (const auto& [wer, wann] : alt.anfragen()) {
      if (wer != address) anfragen.setze(wer, wann);
    }
    Fernloeschung::Aenderung aenderung;
    aenderung.vertraute = std::move(vertraute);
    aenderung.anfragen = std::move(anfragen);
    // A plain UPDATE is enough, because the row was read a moment ago in this same transaction.
    SqliteAnweisung(v, "UPDATE meta SET value = ? WHERE key = ?")
        .binde(1, QString::fromUtf8(json::compact(alt.copyWith(aenderung).alsJson())))
        .binde(2, schluessel)
        .fuehreAus();
  });
  return ergebnis;
}

std::int64_t ChatRepository::geraeteGeprueft(const QString& address) {
  SqliteAnweisung abfrage(_db.zumLesen(), "SELECT geraete_geprueft FROM contacts WHERE address = ?");
  abfrage.binde(1, address);
  return abfrage.schritt() ? abfrage.ganzzahl(0) : 0;
}

void ChatRepository::setzeGeraeteGeprueft(const QString& address, std::int64_t stempel) {
  // An address without a contact matches no row, so the call then does nothing and reports
  // nothing.
  _schreibe(nullptr, [&](SqliteVerbindung& v) {
    SqliteAnweisung(v, "UPDATE contacts SET geraete_geprueft = ? WHERE address = ?")
        .binde(1, stempel)
        .binde(2, address)
        .fuehreAus();
  });
}

bool ChatRepository::setzeBrauchtNeuereApp(const QString& address, bool flag) {
  {
    // The check runs outside a transaction, so an unchanged flag costs one read and no write. The
    // block ends the reading statement before the write begins.
    SqliteAnweisung abfrage(_db.zumLesen(), "SELECT braucht_neuere_app FROM contacts WHERE address = ?");
    abfrage.binde(1, address);
    if (!abfrage.schritt()) return false;
    // The stored number is reduced to a truth value before the comparison: a stored 1 and a flag
    // of true are equal, so the method returns false without writing.
    if ((abfrage.ganzzahl(0) != 0) == flag) return false;
  }
  _schreibe(nullptr, [&](SqliteVerbindung& v) {
    SqliteAnweisung(v, "UPDATE contacts SET braucht_neuere_app = ? WHERE address = ?")
        .binde(1, bit(flag))
        .binde(2, address)
        .fuehreAus();
  });
  return true;
}

}  // namespace kelto
