/*
 * Keeps the relay's lists, join requests, registrations, pre-keys, queues and piece records in one
 * SQLite database and mirrors two things in memory. Changing methods run their SQL through
 * transaktion and touch the mirrors after it returns, so a rollback leaves memory and file in
 * agreement. _registriert repeats the keys of the geraete table and answers registriert without a
 * query. _frisch holds new messages for devices whose queue lies has read to its end;
 * schreibeStapel feeds it and lies serves from it. Forgetting such a device costs a read from the
 * file, not a message, since the rows are committed first.
 */
#include "sqlite_speicher.h"

#include "base/codec.h"
#include "base/crypto.h"
#include "core/store/sqlite_zugang_native.h"
#include "core/wire/geraeteliste.h"
#include "core/wire/prekey_bundle.h"

namespace kelto::relay {

namespace {

// IF NOT EXISTS leaves a table that is already there as it is, so a column added to this text does
// not reach an existing file; the constructor adds such columns with ALTER TABLE. The -1 defaults
// of the ausgegeben_bis columns lie below key id 0, so a fresh device has no id barred.
// AUTOINCREMENT keeps q from being reused after deletes, which lets readers ask for whatever
// follows a number.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta (schluessel TEXT PRIMARY KEY, wert TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS geraete (
  adresse TEXT NOT NULL, geraet INTEGER NOT NULL, registrierung_id INTEGER NOT NULL,
  spk_id INTEGER NOT NULL, spk TEXT NOT NULL, spk_sig TEXT NOT NULL, spk_geraete_sig TEXT,
  kyber_id INTEGER NOT NULL, kyber TEXT NOT NULL, kyber_sig TEXT NOT NULL, geraeteschluessel BLOB,
  ec_ausgegeben_bis INTEGER NOT NULL DEFAULT -1, kyber_ausgegeben_bis INTEGER NOT NULL DEFAULT -1,
  vorrat_knapp INTEGER NOT NULL DEFAULT 0, push_endpunkt TEXT, angemeldet_am INTEGER NOT NULL,
  erste_anmeldung INTEGER, PRIMARY KEY (adresse, geraet));
CREATE TABLE IF NOT EXISTS einmal_ec (
  adresse TEXT NOT NULL, geraet INTEGER NOT NULL, key_id INTEGER NOT NULL, public_key TEXT NOT NULL,
  PRIMARY KEY (adresse, geraet, key_id));
CREATE TABLE IF NOT EXISTS einmal_kyber (
  adresse TEXT NOT NULL, geraet INTEGER NOT NULL, key_id INTEGER NOT NULL, public_key TEXT NOT NULL,
  signatur TEXT NOT NULL, PRIMARY KEY (adresse, geraet, key_id));
CREATE TABLE IF NOT EXISTS listen (
  adresse TEXT PRIMARY KEY, epoche INTEGER NOT NULL, liste TEXT NOT NULL, sig_identitaet TEXT NOT NULL,
  sig_geraet TEXT NOT NULL, gespeichert_am INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS listen_eintraege (
  adresse TEXT NOT NULL, geraet INTEGER NOT NULL, schluessel BLOB NOT NULL, PRIMARY KEY (adresse, geraet));
CREATE TABLE IF NOT EXISTS beitritte (
  adresse TEXT NOT NULL, schluessel BLOB NOT NULL, geraet INTEGER NOT NULL, wire TEXT NOT NULL,
  eingang INTEGER NOT NULL, ablauf INTEGER NOT NULL, PRIMARY KEY (adresse, schluessel));
CREATE TABLE IF NOT EXISTS warteschlange (
  q INTEGER PRIMARY KEY AUTOINCREMENT, adresse TEXT NOT NULL, geraet INTEGER NOT NULL, von TEXT NOT NULL,
  von_geraet INTEGER NOT NULL, ts INTEGER NOT NULL, umschlag BLOB NOT NULL, peer TEXT NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS warteschlange_ziel ON warteschlange (adresse, geraet, q);
CREATE TABLE IF NOT EXISTS lager (
  kennung TEXT PRIMARY KEY, groesse INTEGER NOT NULL, abgelegt_am INTEGER NOT NULL, ablauf INTEGER NOT NULL,
  geloescht_am INTEGER, konto TEXT NOT NULL DEFAULT '', peer TEXT NOT NULL DEFAULT '');
INSERT OR IGNORE INTO meta (schluessel, wert) VALUES ('schema', '1');
)sql";

std::string s(const QString& t) { return t.toStdString(); }

// The bytes a queue entry's ciphertext decodes to, of a BLOB or of an older relay's base64 text.
#define KELTO_UMSCHLAG_BYTES                                                                            \
  "CASE WHEN typeof(umschlag) = 'text' THEN length(umschlag) / 4 * 3 - (substr(umschlag, -1) = '=') - " \
  "(substr(umschlag, -2) = '==') ELSE length(umschlag) END"

// Reads rows of (von, peer, bytes) into `ziel`.
void sammle(SqliteAnweisung& st, std::vector<Speicher::Absender>& ziel) {
  while (st.schritt()) ziel.push_back({.von = st.text(0), .peer = st.text(1), .bytes = st.ganzzahl(2)});
}

// Queue entries hold the ciphertext as the bytes its base64 decodes to, in a BLOB: each commit
// writes a quarter fewer bytes than the text would take, and syncs them. Entries of TEXT type
// are the base64 text an older relay stored. Queues count the decoded bytes of both.
// The size checked base64 decodes to.
std::int64_t base64Groesse(const QByteArray& text) {
  // Four characters carry three bytes, less one per padding sign. "QUI=" gives 3 - 1 = 2. "QQ=="
  // matches both tests and gives 3 - 1 - 1 = 1. The SQL macro above computes the same for TEXT
  // rows, and the two must stay in step.
  return text.size() / 4 * 3 - static_cast<int>(text.endsWith('=')) - static_cast<int>(text.endsWith("=="));
}

// Bounds of the messages kept for delivery from memory: per device, in all, and devices.
constexpr std::int64_t kFrischBytesJeGeraet = 1 << 20;
// 16 MiB in all, against 1 MiB per device, so sixteen devices at their own bound fill it.
// schreibeStapel checks both bounds after adding a message.
constexpr std::int64_t kFrischBytes = 16 << 20;
// Bounds the number of devices tracked, including those whose queue is empty and which add nothing
// to the byte counts.
constexpr std::size_t kFrischGeraete = 4096;
// What an entry kept in memory costs beyond its ciphertext.
constexpr std::int64_t kFrischRest = 128;

// QString stores two bytes per UTF-16 unit, hence the doubling. A text of 400 characters from a
// sender of 10 counts 400 + 20 + 128 = 548. Adding and removing an entry must both use this
// function, or the running totals drift.
std::int64_t frischBytes(const Speicher::Eintrag& e) { return e.umschlagText.size() + e.von.size() * 2 + kFrischRest; }

// "adresse:geraet", as the control port names a device.
QString geraetName(const QString& adresse, std::int64_t geraet) {
  return adresse + QLatin1Char(':') + QString::number(geraet);
}

}  // namespace

// The order matters: the settings come first, then the schema and its upgrades in one transaction,
// and last the load of _registriert from the finished table. An empty path gives a database in
// memory that ends with the connection.
SqliteSpeicher::SqliteSpeicher(const QString& pfad)
    : _db(sqlite_zugang_native::oeffneDatei(pfad.isEmpty() ? QStringLiteral(":memory:") : pfad)) {
  // WAL with synchronous at FULL syncs the log at each commit, which is what makes a step durable
  // when its call returns. NORMAL could lose the latest commits in a power failure.
  if (!pfad.isEmpty()) {
    _db.fuehreAus("PRAGMA journal_mode = WAL");
    _db.fuehreAus("PRAGMA synchronous = FULL");
  }
  // No waiting for a lock held by another connection: the statement fails at once and the caller
  // sees the error.
  _db.fuehreAus("PRAGMA busy_timeout = 0");
  transaktion([](SqliteVerbindung& db) {
    db.fuehreAus(kSchema);
    // Queues of an older relay name no peer: theirs count toward no peer's share.
    SqliteAnweisung spalte(db, "SELECT 1 FROM pragma_table_info('warteschlange') WHERE name = 'peer'");
    // SQLite accepts a new NOT NULL column on an existing table only with a default that is not
    // null; rows already there then read as the empty peer.
    if (!spalte.schritt()) db.fuehreAus("ALTER TABLE warteschlange ADD COLUMN peer TEXT NOT NULL DEFAULT ''");
    // Devices of an older relay count as in use: whether they logged in was not recorded.
    SqliteAnweisung anmeldung(db, "SELECT 1 FROM pragma_table_info('geraete') WHERE name = 'erste_anmeldung'");
    if (!anmeldung.schritt()) {
      db.fuehreAus("ALTER TABLE geraete ADD COLUMN erste_anmeldung INTEGER");
      // A null here means the device has not logged in, which is what fegeUngenutzte looks for.
      // Without this update the next sweep could drop devices registered before the column
      // existed.
      db.fuehreAus("UPDATE geraete SET erste_anmeldung = angemeldet_am");
    }
    // Pieces of an older relay count toward nobody's share.
    SqliteAnweisung inhaber(db, "SELECT 1 FROM pragma_table_info('lager') WHERE name = 'konto'");
    // konto and peer are added together in one transaction, so finding konto is enough to know
    // that both are there.
    if (!inhaber.schritt()) {
      db.fuehreAus("ALTER TABLE lager ADD COLUMN konto TEXT NOT NULL DEFAULT ''");
      db.fuehreAus("ALTER TABLE lager ADD COLUMN peer TEXT NOT NULL DEFAULT ''");
    }
  });
  // Fills the mirror that registriert reads. From here on a method that inserts or deletes geraete
  // rows has to update the set as well.
  SqliteAnweisung st(_db, "SELECT adresse, geraet FROM geraete");
  while (st.schritt()) _registriert.emplace(st.text(0), st.ganzzahl(1));
}

// Runs `body` as one atomic step and rethrows whatever stopped it. Helpers such as loescheGeraet
// and vorrat use the same connection without opening a transaction, so a body may call them; a
// method that calls transaktion itself must not be called from a body, because SQLite refuses a
// nested BEGIN.
void SqliteSpeicher::transaktion(const std::function<void(SqliteVerbindung&)>& body) {
  // Taking the write lock up front brings a conflict to light before the body has done work. This
  // stands outside the try block since a failed BEGIN leaves nothing to roll back.
  _db.fuehreAus("BEGIN IMMEDIATE");
  try {
    body(_db);
    if (vorCommit) vorCommit();
    // A COMMIT that fails lands in the handler too, so the transaction does not stay open and
    // block the next BEGIN.
    _db.fuehreAus("COMMIT");
  } catch (...) {
    try {
      // This can fail in its turn, for SQLite ends the transaction by itself after some errors,
      // such as a full disk.
      _db.fuehreAus("ROLLBACK");
    } catch (...) {
      // The original failure is the one to report.
    }
    throw;
  }
}

// Keeps prepared statements for the frequent queries, looked up by `sql`. The unique_ptr keeps a
// statement at its address while the container grows, so references handed out earlier stay valid.
// Callers with the same `sql` share one statement and must not interleave their reads.
SqliteAnweisung& SqliteSpeicher::anweisung(const char* sql) {
  auto& a = _anweisungen[sql];
  if (!a) a = std::make_unique<SqliteAnweisung>(_db, sql);
  a->zuruecksetzen();
  return *a;
}

// For queries that yield exactly one row, such as COUNT without GROUP BY; the result of schritt is
// not looked at.
std::int64_t SqliteSpeicher::zahl(const char* sql) {
  SqliteAnweisung st(_db, sql);
  st.schritt();
  return st.ganzzahl(0);
}

void SqliteSpeicher::leere() {
  transaktion([](SqliteVerbindung& db) {
    // The counter behind AUTOINCREMENT is kept by SQLite apart from these rows, so message numbers
    // go on rising after the reset instead of starting again at 1.
    db.fuehreAus(
        "DELETE FROM geraete; DELETE FROM einmal_ec; DELETE FROM einmal_kyber; DELETE FROM listen;"
        "DELETE FROM listen_eintraege; DELETE FROM beitritte; DELETE FROM warteschlange; DELETE FROM lager;");
  });
  // Both mirrors are cleared after the commit; if the transaction throws, they still match the
  // rows that stayed.
  _registriert.clear();
  vergissFrisch();
}

// ---- device lists and joins

bool SqliteSpeicher::hatListe(const QString& adresse) {
  SqliteAnweisung st(_db, "SELECT 1 FROM listen WHERE adresse = ?");
  st.binde(1, adresse);
  return st.schritt();
}

std::optional<QByteArray> SqliteSpeicher::gelisteterSchluessel(const QString& adresse, std::int64_t geraet) {
  SqliteAnweisung st(_db, "SELECT schluessel FROM listen_eintraege WHERE adresse = ? AND geraet = ?");
  st.binde(1, adresse).binde(2, geraet);
  if (!st.schritt()) return std::nullopt;
  return st.bytes(0);
}

bool SqliteSpeicher::schluesselGelistet(const QString& adresse, const QByteArray& schluessel) {
  SqliteAnweisung st(_db, "SELECT 1 FROM listen_eintraege WHERE adresse = ? AND schluessel = ?");
  st.binde(1, adresse).bindeBytes(2, schluessel);
  return st.schritt();
}

std::optional<json::Json> SqliteSpeicher::listenWire(const QString& adresse) {
  SqliteAnweisung st(_db, "SELECT liste, sig_identitaet, sig_geraet FROM listen WHERE adresse = ?");
  st.binde(1, adresse);
  if (!st.schritt()) return std::nullopt;
  return json::Json{{"liste", st.text(0).toStdString()},
                    {"sig_identitaet", st.text(1).toStdString()},
                    {"sig_geraet", st.text(2).toStdString()}};
}

// Replaces the stored list and brings the other tables in line with it within one transaction: the
// entries are rewritten, registrations the list no longer covers are deleted, and answered join
// requests are removed. The epoch is stored as given, without a comparison with the one already
// there.
std::vector<std::int64_t> SqliteSpeicher::setzeListe(const QString& adresse, const Geraeteliste& neu,
                                                     std::int64_t jetzt) {
  std::vector<std::int64_t> fallen;
  transaktion([&](SqliteVerbindung& db) {
    fallen.clear();
    SqliteAnweisung setze(db,
                          "INSERT INTO listen (adresse, epoche, liste, sig_identitaet, sig_geraet, gespeichert_am) "
                          "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (adresse) DO UPDATE SET epoche = excluded.epoche, "
                          "liste = excluded.liste, sig_identitaet = excluded.sig_identitaet, "
                          "sig_geraet = excluded.sig_geraet, gespeichert_am = excluded.gespeichert_am");
    setze.binde(1, adresse)
        .binde(2, neu.epoche())
        .binde(3, neu.listenText())
        .binde(4, codec::base64Encode(neu.sigIdentitaet()))
        .binde(5, codec::base64Encode(neu.sigGeraet()))
        .binde(6, jetzt)
        .fuehreAus();
    // The old entries go as a whole, so a device missing from the new list leaves no entry behind
    // and the inserts below meet no row with the same id.
    SqliteAnweisung leere(db, "DELETE FROM listen_eintraege WHERE adresse = ?");
    leere.binde(1, adresse).fuehreAus();
    SqliteAnweisung eintrag(db, "INSERT INTO listen_eintraege (adresse, geraet, schluessel) VALUES (?, ?, ?)");
    for (const GeraeteEintrag& e : neu.eintraege()) {
      eintrag.zuruecksetzen();
      eintrag.binde(1, adresse).binde(2, std::int64_t{e.id}).bindeBytes(3, e.key).fuehreAus();
    }
    SqliteAnweisung reg(db, "SELECT geraet, geraeteschluessel FROM geraete WHERE adresse = ?");
    reg.binde(1, adresse);
    while (reg.schritt()) {
      const std::int64_t g = reg.ganzzahl(0);
      const auto neuerSchluessel = neu.schluesselVon(static_cast<int>(g));
      // A registration recorded without a device key cannot be compared, so it stays as long as
      // its id is listed.
      const bool ohneSchluessel = reg.istNull(1);
      // Say devices 1, 2 and 3 are registered with keys A, B and C, and the new list names 1 with
      // A and 2 with D. Device 1 stays, 2 falls because its key changed, and 3 falls because it is
      // not listed.
      if (!neuerSchluessel || (!ohneSchluessel && !constantTimeEquals(*neuerSchluessel, reg.bytes(1)))) {
        fallen.push_back(g);
      }
    }
    // Deleted after the loop has ended, so that the query over geraete is not reading the table
    // while its rows go.
    for (const std::int64_t g : fallen) loescheGeraet(adresse, g);
    SqliteAnweisung beitritte(db, "SELECT schluessel, geraet FROM beitritte WHERE adresse = ?");
    beitritte.binde(1, adresse);
    std::vector<QByteArray> erledigt;
    while (beitritte.schritt()) {
      const QByteArray k = beitritte.bytes(0);
      // A request counts as answered when the list has its device id, whatever key stands there,
      // or when the list holds its key under another id.
      bool gelistet = neu.schluesselVon(static_cast<int>(beitritte.ganzzahl(1))).has_value();
      for (const auto& e : neu.eintraege()) gelistet = gelistet || e.key == k;
      if (gelistet) erledigt.push_back(k);
    }
    SqliteAnweisung weg(db, "DELETE FROM beitritte WHERE adresse = ? AND schluessel = ?");
    // The keys were collected first for the same reason as above: the query over beitritte is
    // finished before its rows are deleted.
    for (const QByteArray& k : erledigt) {
      weg.zuruecksetzen();
      weg.binde(1, adresse).bindeBytes(2, k).fuehreAus();
    }
  });
  // Follows the commit. A throw in the transaction skips this line, and registriert goes on
  // answering for the devices that were kept.
  for (const std::int64_t g : fallen) _registriert.erase({adresse, g});
  return fallen;
}

std::vector<json::Json> SqliteSpeicher::beitritte(const QString& adresse, std::int64_t jetzt) {
  std::vector<json::Json> liste;
  // A request whose ablauf equals `jetzt` counts as expired and is left out even if fege has not
  // removed it yet. Requests with the same arrival time come in rowid order.
  SqliteAnweisung st(_db, "SELECT wire FROM beitritte WHERE adresse = ? AND ablauf > ? ORDER BY eingang, rowid");
  st.binde(1, adresse).binde(2, jetzt);
  while (st.schritt()) liste.push_back(json::parse(st.text(0).toUtf8()));
  return liste;
}

void SqliteSpeicher::legeBeitrittAb(const QString& adresse, const Beitrittsanfrage& anfrage, std::int64_t eingangMikros,
                                    std::int64_t ablauf, std::int64_t hoechstens) {
  transaktion([&](SqliteVerbindung& db) {
    // OR REPLACE deletes the row with the same address and key and inserts a new one, so a
    // repeated request takes the arrival time given now and no longer holds its old place in the
    // order.
    SqliteAnweisung setze(db,
                          "INSERT OR REPLACE INTO beitritte (adresse, schluessel, geraet, wire, eingang, ablauf) "
                          "VALUES (?, ?, ?, ?, ?, ?)");
    setze.binde(1, adresse)
        .bindeBytes(2, anfrage.geraeteSchluessel())
        .binde(3, std::int64_t{anfrage.geraetId()})
        .binde(4, QString::fromUtf8(json::compact(anfrage.alsJson())))
        .binde(5, eingangMikros)
        .binde(6, ablauf)
        .fuehreAus();
    // With `hoechstens` at 2 and requests that arrived at 10, 20 and 30, the subquery picks 30 and
    // 20, and the one from 10 is deleted. The new row is already in the table and competes with
    // the rest; equal times are decided by the higher rowid.
    SqliteAnweisung kappe(db,
                          "DELETE FROM beitritte WHERE adresse = ?1 AND rowid NOT IN (SELECT rowid FROM beitritte "
                          "WHERE adresse = ?1 ORDER BY eingang DESC, rowid DESC LIMIT ?2)");
    kappe.binde(1, adresse).binde(2, hoechstens).fuehreAus();
  });
}

// ---- registrations and pre-keys

bool SqliteSpeicher::registriert(const QString& adresse, std::int64_t geraet) {
  // Answered from memory without touching the database. The answer is right only while the set
  // follows each insert and delete in geraete.
  return _registriert.count({adresse, geraet}) > 0;
}

std::int64_t SqliteSpeicher::geraeteZahl(const QString& adresse) {
  SqliteAnweisung st(_db, "SELECT COUNT(*) FROM geraete WHERE adresse = ?");
  st.binde(1, adresse);
  st.schritt();
  return st.ganzzahl(0);
}

std::vector<std::int64_t> SqliteSpeicher::geraete(const QString& adresse) {
  std::vector<std::int64_t> liste;
  SqliteAnweisung st(_db, "SELECT geraet FROM geraete WHERE adresse = ? ORDER BY geraet");
  st.binde(1, adresse);
  while (st.schritt()) liste.push_back(st.ganzzahl(0));
  return liste;
}

// Looks first and opens a transaction only for a device without a recorded login, so later logins
// cost one cached read and no synced commit.
void SqliteSpeicher::erstmalsAngemeldet(const QString& adresse, std::int64_t geraet, std::int64_t jetzt) {
  SqliteAnweisung& neu =
      anweisung("SELECT 1 FROM geraete WHERE adresse = ? AND geraet = ? AND erste_anmeldung IS NULL");
  neu.binde(1, adresse).binde(2, geraet);
  const bool nie = neu.schritt();
  // Reset before the transaction begins, so that the cached query does not stay open on its row.
  neu.zuruecksetzen();
  if (!nie) return;
  transaktion([&](SqliteVerbindung& db) {
    SqliteAnweisung st(db, "UPDATE geraete SET erste_anmeldung = ? WHERE adresse = ? AND geraet = ?");
    st.binde(1, jetzt).binde(2, adresse).binde(3, geraet).fuehreAus();
  });
}

// Returns the devices it deleted so that the caller can deal with their queues, which are left as
// they are here.
std::vector<std::pair<QString, std::int64_t>> SqliteSpeicher::fegeUngenutzte(std::int64_t bis) {
  std::vector<std::pair<QString, std::int64_t>> weg;
  transaktion([&](SqliteVerbindung& db) {
    weg.clear();
    // A device registered at 500 that has not logged in goes when `bis` is 500 and stays when it
    // is 499. Logging in sets erste_anmeldung and takes the device out of this query for good,
    // until a new installation replaces the row.
    SqliteAnweisung st(db, "SELECT adresse, geraet FROM geraete WHERE erste_anmeldung IS NULL AND angemeldet_am <= ?");
    st.binde(1, bis);
    while (st.schritt()) weg.emplace_back(st.text(0), st.ganzzahl(1));
    for (const auto& [adresse, geraet] : weg) loescheGeraet(adresse, geraet);
  });
  for (const auto& g : weg) _registriert.erase(g);
  return weg;
}

// Expects an open transaction, which makes the three deletes one step. The push endpoint and the
// handed-out marks vanish with the geraete row; queued messages stay. _registriert is not changed
// here, because the caller may still roll back; callers that leave the device deleted erase it
// after the commit.
void SqliteSpeicher::loescheGeraet(const QString& adresse, std::int64_t geraet) {
  for (const char* sql : {"DELETE FROM geraete WHERE adresse = ? AND geraet = ?",
                          "DELETE FROM einmal_ec WHERE adresse = ? AND geraet = ?",
                          "DELETE FROM einmal_kyber WHERE adresse = ? AND geraet = ?"}) {
    SqliteAnweisung d(_db, sql);
    d.binde(1, adresse).binde(2, geraet).fuehreAus();
  }
}

namespace {

// Thrown inside a registration's transaction to undo it.
struct Doppelt {
  // Carries the answer out through the rollback: transaktion undoes the step and rethrows, and
  // registriere turns the exception into its return value.
  Speicher::SchluesselDoppelt was;
};

}  // namespace

// Works in a fixed order inside one transaction: find or create the device row, overwrite its
// signed keys, add one-time keys, trim, count. The handed-out marks must be read before keys are
// added, and the stock is counted after trimming so that the result is what is really stored. A
// conflicting key id undoes the whole step, including a replaced installation.
std::variant<Speicher::Vorrat, Speicher::SchluesselDoppelt> SqliteSpeicher::registriere(const Registrierungsdaten& r,
                                                                                        const Schwellen& schwellen) {
  const QString& adresse = r.adresse;
  const std::int64_t geraet = r.geraet;
  const RelayPreKeyBundle& bundle = r.bundle;
  Vorrat stand;
  try {
    transaktion([&](SqliteVerbindung& db) {
      SqliteAnweisung alt(db,
                          "SELECT registrierung_id, ec_ausgegeben_bis, kyber_ausgegeben_bis FROM geraete "
                          "WHERE adresse = ? AND geraet = ?");
      alt.binde(1, adresse).binde(2, geraet);
      std::int64_t ecMarke = -1;
      std::int64_t kyberMarke = -1;
      // Either there is no row yet, or the registration id differs. Both take the same path, and
      // for an unknown device the delete finds nothing.
      if (!alt.schritt() || alt.ganzzahl(0) != bundle.registrationId) {
        // A new installation under this id: nothing of the old one is handed out any more.
        loescheGeraet(adresse, geraet);
        // The empty strings and zeros satisfy the NOT NULL columns until the UPDATE below fills
        // them in the same transaction, so no other connection sees them. erste_anmeldung stays
        // null, which exposes the device to fegeUngenutzte until it logs in.
        SqliteAnweisung neu(db,
                            "INSERT INTO geraete (adresse, geraet, registrierung_id, spk_id, spk, spk_sig, kyber_id, "
                            "kyber, kyber_sig, angemeldet_am) VALUES (?, ?, ?, 0, '', '', 0, '', '', ?)");
        neu.binde(1, adresse).binde(2, geraet).binde(3, bundle.registrationId).binde(4, r.jetzt).fuehreAus();
      } else {
        // The same installation registering again keeps its row, and with it the marks, the push
        // endpoint and the first login. Losing the marks would let keys that were already handed
        // out be stored a second time.
        ecMarke = alt.ganzzahl(1);
        kyberMarke = alt.ganzzahl(2);
      }
      // The two optional values treat null differently: a missing spk_geraete_sig clears the
      // stored one, while COALESCE keeps the recorded device key when none is given. The signature
      // belongs to the signed pre-key being replaced here, so an old one must not remain.
      SqliteAnweisung setze(db,
                            "UPDATE geraete SET spk_id = ?, spk = ?, spk_sig = ?, spk_geraete_sig = ?, kyber_id = ?, "
                            "kyber = ?, kyber_sig = ?, geraeteschluessel = COALESCE(?, geraeteschluessel) "
                            "WHERE adresse = ? AND geraet = ?");
      setze.binde(1, bundle.signedPrekeyId).binde(2, bundle.signedPrekey).binde(3, bundle.signedPrekeySig);
      if (r.spkGeraeteSig) {
        setze.binde(4, *r.spkGeraeteSig);
      } else {
        setze.bindeNull(4);
      }
      setze.binde(5, bundle.kyberPrekeyId).binde(6, bundle.kyberPrekey).binde(7, bundle.kyberPrekeySig);
      if (r.geraeteschluessel) {
        setze.bindeBytes(8, *r.geraeteschluessel);
      } else {
        setze.bindeNull(8);
      }
      setze.binde(9, adresse).binde(10, geraet).fuehreAus();

      SqliteAnweisung ecAlt(db, "SELECT public_key FROM einmal_ec WHERE adresse = ? AND geraet = ? AND key_id = ?");
      SqliteAnweisung ecNeu(db, "INSERT INTO einmal_ec (adresse, geraet, key_id, public_key) VALUES (?, ?, ?, ?)");
      for (const auto& k : bundle.oneTimePrekeys) {
        // With the mark at 7, ids 6 and 7 are skipped and 8 is considered. The mark is needed
        // because handed-out keys are deleted, so a lookup in the table would take 6 for a new
        // key.
        if (k.keyId <= ecMarke) continue;  // handed out before: never again
        ecAlt.zuruecksetzen();
        ecAlt.binde(1, adresse).binde(2, geraet).binde(3, k.keyId);
        // An id still in stock with the same key is a plain repeat and changes nothing, so a
        // client may send its whole stock again. The same id with another key ends the
        // registration.
        if (ecAlt.schritt()) {
          if (ecAlt.text(0) != k.publicKey) throw Doppelt{{.kyber = false, .keyId = k.keyId}};
          continue;
        }
        ecNeu.zuruecksetzen();
        ecNeu.binde(1, adresse).binde(2, geraet).binde(3, k.keyId).binde(4, k.publicKey).fuehreAus();
      }
      // The same procedure as for the other kind, with its own mark and table and with a signature
      // stored beside each key.
      SqliteAnweisung kAlt(db, "SELECT public_key FROM einmal_kyber WHERE adresse = ? AND geraet = ? AND key_id = ?");
      SqliteAnweisung kNeu(
          db, "INSERT INTO einmal_kyber (adresse, geraet, key_id, public_key, signatur) VALUES (?, ?, ?, ?, ?)");
      for (const auto& k : bundle.oneTimeKyberPrekeys) {
        if (k.keyId <= kyberMarke) continue;
        kAlt.zuruecksetzen();
        kAlt.binde(1, adresse).binde(2, geraet).binde(3, k.keyId);
        if (kAlt.schritt()) {
          if (kAlt.text(0) != k.publicKey) throw Doppelt{{.kyber = true, .keyId = k.keyId}};
          continue;
        }
        kNeu.zuruecksetzen();
        kNeu.binde(1, adresse)
            .binde(2, geraet)
            .binde(3, k.keyId)
            .binde(4, k.publicKey)
            .binde(5, k.signature)
            .fuehreAus();
      }
      // Keep the keys with the highest ids, as the client trims its own stock.
      for (const auto& [sql, behalte] :
           {std::pair{"DELETE FROM einmal_ec WHERE adresse = ?1 AND geraet = ?2 AND key_id NOT IN "
                      "(SELECT key_id FROM einmal_ec WHERE adresse = ?1 AND geraet = ?2 ORDER BY key_id DESC LIMIT ?3)",
                      schwellen.ecVorrat},
            std::pair{"DELETE FROM einmal_kyber WHERE adresse = ?1 AND geraet = ?2 AND key_id NOT IN "
                      "(SELECT key_id FROM einmal_kyber WHERE adresse = ?1 AND geraet = ?2 ORDER BY key_id DESC "
                      "LIMIT ?3)",
                      schwellen.kyberVorrat}}) {
        // With a limit of 3 and ids 4 to 8 in stock, 6, 7 and 8 stay. Trimming does not move the
        // mark, so an id dropped here may be sent again later.
        SqliteAnweisung trimme(db, sql);
        trimme.binde(1, adresse).binde(2, geraet).binde(3, behalte).fuehreAus();
      }
      stand = vorrat(adresse, geraet);
      // Both kinds must reach their threshold before the mark is cleared, whether the notice is
      // pending or already given. If one kind is still short, the mark stays as it was, and
      // registering does not set it.
      if (stand.ec >= schwellen.ecKnapp && stand.kyber >= schwellen.kyberKnapp) {
        SqliteAnweisung voll(db, "UPDATE geraete SET vorrat_knapp = 0 WHERE adresse = ? AND geraet = ?");
        voll.binde(1, adresse).binde(2, geraet).fuehreAus();
      }
    });
  } catch (const Doppelt& d) {
    // By now the transaction has been rolled back, so the previous registration and its stock are
    // intact, and _registriert needs no change.
    return d.was;
  }
  // Has no effect if the device was known before.
  _registriert.emplace(adresse, geraet);
  return stand;
}

// Taking a key out of stock and recording its id happen in the same transaction as reading it, so
// two requests cannot receive the same one-time key. If the step throws, the keys return to stock
// and no bundle is returned.
std::vector<json::Json> SqliteSpeicher::gibBuendelAus(const QString& adresse, const Schwellen& schwellen,
                                                      std::vector<std::int64_t>& knapp) {
  using json::Json;
  std::vector<Json> geraete;
  transaktion([&](SqliteVerbindung& db) {
    geraete.clear();
    knapp.clear();
    // The loop updates rows of this table while the query is open, but only columns outside the
    // key that selects and orders them.
    SqliteAnweisung st(db,
                       "SELECT geraet, registrierung_id, spk_id, spk, spk_sig, spk_geraete_sig, kyber_id, kyber, "
                       "kyber_sig, vorrat_knapp FROM geraete WHERE adresse = ? ORDER BY geraet");
    st.binde(1, adresse);
    SqliteAnweisung ec(db,
                       "SELECT key_id, public_key FROM einmal_ec WHERE adresse = ? AND geraet = ? "
                       "ORDER BY key_id LIMIT 1");
    SqliteAnweisung ky(db,
                       "SELECT key_id, public_key, signatur FROM einmal_kyber WHERE adresse = ? AND geraet = ? "
                       "ORDER BY key_id LIMIT 1");
    while (st.schritt()) {
      const std::int64_t geraet = st.ganzzahl(0);
      Json g = Json::object();
      g["device_id"] = geraet;
      g["registration_id"] = st.ganzzahl(1);
      g["signed_prekey_id"] = st.ganzzahl(2);
      g["signed_prekey"] = s(st.text(3));
      g["signed_prekey_sig"] = s(st.text(4));
      if (!st.istNull(5)) g["spk_geraete_sig"] = s(st.text(5));
      ec.zuruecksetzen();
      ec.binde(1, adresse).binde(2, geraet);
      if (ec.schritt()) {
        // The lowest id goes first, which is what lets a single number serve as the mark. From a
        // stock of 5, 6 and 9, the first call gives out 5 and sets the mark to 5, the next gives
        // out 6. Id and key are read before the row is deleted. A device without such a key gets a
        // bundle without one_time_prekey.
        const std::int64_t id = ec.ganzzahl(0);
        g["one_time_prekey"] = Json{{"key_id", id}, {"public_key", s(ec.text(1))}};
        SqliteAnweisung weg(db, "DELETE FROM einmal_ec WHERE adresse = ? AND geraet = ? AND key_id = ?");
        weg.binde(1, adresse).binde(2, geraet).binde(3, id).fuehreAus();
        SqliteAnweisung marke(db, "UPDATE geraete SET ec_ausgegeben_bis = ? WHERE adresse = ? AND geraet = ?");
        marke.binde(1, id).binde(2, adresse).binde(3, geraet).fuehreAus();
      }
      ky.zuruecksetzen();
      ky.binde(1, adresse).binde(2, geraet);
      if (ky.schritt()) {
        const std::int64_t id = ky.ganzzahl(0);
        g["kyber_prekey_id"] = id;
        g["kyber_prekey"] = s(ky.text(1));
        g["kyber_prekey_sig"] = s(ky.text(2));
        SqliteAnweisung weg(db, "DELETE FROM einmal_kyber WHERE adresse = ? AND geraet = ? AND key_id = ?");
        weg.binde(1, adresse).binde(2, geraet).binde(3, id).fuehreAus();
        SqliteAnweisung marke(db, "UPDATE geraete SET kyber_ausgegeben_bis = ? WHERE adresse = ? AND geraet = ?");
        marke.binde(1, id).binde(2, adresse).binde(3, geraet).fuehreAus();
      } else {
        // With no one-time Kyber key left, the bundle carries the one from the device row under
        // the same three names. It is not used up and may go out again, so the Kyber fields are
        // present in either case.
        g["kyber_prekey_id"] = st.ganzzahl(6);
        g["kyber_prekey"] = s(st.text(7));
        g["kyber_prekey_sig"] = s(st.text(8));
      }
      // A device already marked is passed over, so it enters `knapp` once per shortage and not at
      // each request.
      if (st.ganzzahl(9) == 0) {
        const Vorrat v = vorrat(adresse, geraet);
        // Counted after this bundle's keys were taken. With a threshold of 10 and 10 keys in
        // stock, handing one out leaves 9 and marks the device. One kind running low is enough.
        if (v.ec < schwellen.ecKnapp || v.kyber < schwellen.kyberKnapp) {
          // 1: marked, notice pending; 2: marked and told.
          SqliteAnweisung mark(db, "UPDATE geraete SET vorrat_knapp = 1 WHERE adresse = ? AND geraet = ?");
          mark.binde(1, adresse).binde(2, geraet).fuehreAus();
          knapp.push_back(geraet);
        }
      }
      geraete.push_back(std::move(g));
    }
  });
  return geraete;
}

// The query must use ?1 for the address and ?2 for the device and yield one row with two numbers.
// Numbered parameters allow a text that names them more than once.
std::pair<std::int64_t, std::int64_t> SqliteSpeicher::zweiZahlen(const char* sql, const QString& adresse,
                                                                 std::int64_t geraet) {
  SqliteAnweisung st(_db, sql);
  st.binde(1, adresse).binde(2, geraet);
  st.schritt();
  return {st.ganzzahl(0), st.ganzzahl(1)};
}

Speicher::Vorrat SqliteSpeicher::vorrat(const QString& adresse, std::int64_t geraet) {
  const auto [ec, kyber] = zweiZahlen(
      "SELECT (SELECT COUNT(*) FROM einmal_ec WHERE adresse = ?1 AND geraet = ?2), "
      "(SELECT COUNT(*) FROM einmal_kyber WHERE adresse = ?1 AND geraet = ?2)",
      adresse, geraet);
  return {ec, kyber};
}

bool SqliteSpeicher::knappUngesagt(const QString& adresse, std::int64_t geraet) {
  SqliteAnweisung knapp(_db, "SELECT vorrat_knapp FROM geraete WHERE adresse = ? AND geraet = ?");
  knapp.binde(1, adresse).binde(2, geraet);
  // False for an unknown device as well as for the states 0 and 2.
  return knapp.schritt() && knapp.ganzzahl(0) == 1;
}

void SqliteSpeicher::knappGesagt(const QString& adresse, std::int64_t geraet) {
  transaktion([&](SqliteVerbindung& db) {
    // The condition on state 1 protects a device that has refilled its stock in the meantime: its
    // 0 stays 0 and is not turned into 2, which would suppress the next shortage notice.
    SqliteAnweisung st(db, "UPDATE geraete SET vorrat_knapp = 2 WHERE adresse = ? AND geraet = ? AND vorrat_knapp = 1");
    st.binde(1, adresse).binde(2, geraet).fuehreAus();
  });
}

std::optional<QString> SqliteSpeicher::pushEndpunkt(const QString& adresse, std::int64_t geraet) {
  SqliteAnweisung push(_db, "SELECT push_endpunkt FROM geraete WHERE adresse = ? AND geraet = ?");
  push.binde(1, adresse).binde(2, geraet);
  // An unknown device and one without an endpoint give the same answer.
  if (!push.schritt() || push.istNull(0)) return std::nullopt;
  return push.text(0);
}

void SqliteSpeicher::setzePushEndpunkt(const QString& adresse, std::int64_t geraet, const QString& endpunkt) {
  transaktion([&](SqliteVerbindung& db) {
    SqliteAnweisung st(db, "UPDATE geraete SET push_endpunkt = ? WHERE adresse = ? AND geraet = ?");
    // Stored as null, which pushEndpunkt reports as no endpoint. For an unknown device the update
    // finds no row and nothing is kept.
    if (endpunkt.isEmpty()) {
      st.bindeNull(1);
    } else {
      st.binde(1, endpunkt);
    }
    st.binde(2, adresse).binde(3, geraet).fuehreAus();
  });
}

// ---- queues

void SqliteSpeicher::schreibeStapel(const std::vector<Neu>& neu, const std::vector<Quittung>& quittiert,
                                    std::vector<std::int64_t>& nummern, std::vector<Absender>* weg) {
  // One slot per message, so that nummern[i] belongs to neu[i].
  nummern.assign(neu.size(), 0);
  std::vector<Absender> geloescht;
  // Many messages and receipts share one commit and so one sync of the log. Memory is not touched
  // in here; the two loops after the transaction repeat the changes on _frisch once the rows are
  // durable.
  transaktion([&](SqliteVerbindung& db) {
    geloescht.clear();
    SqliteAnweisung& rein = anweisung(
        "INSERT INTO warteschlange (adresse, geraet, von, von_geraet, ts, umschlag, peer) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)");
    for (std::size_t i = 0; i < neu.size(); ++i) {
      const Neu& n = neu[i];
      rein.zuruecksetzen();
      rein.binde(1, n.adresse).binde(2, n.geraet).binde(3, n.von).binde(4, n.vonGeraet).binde(5, n.ts);
      // The column gets the decoded bytes, while the copy in memory further down keeps the base64
      // text as sent.
      rein.bindeBytes(6, codec::base64DecodeAscii(n.umschlagText)).binde(7, n.peer).fuehreAus();
      // q is the table's integer primary key and thus its rowid, so this is the number of the
      // message just written. Numbers rise with the order in `neu`.
      nummern[i] = db.letzteZeilenId();
    }
    // Address and device are part of the condition, so a receipt deletes a message from its own
    // queue and not one from another device's. A repeated receipt finds no row and returns
    // nothing.
    SqliteAnweisung& raus = anweisung(
        "DELETE FROM warteschlange WHERE q = ? AND adresse = ? AND geraet = ? "
        "RETURNING von, peer, " KELTO_UMSCHLAG_BYTES);
    for (const Quittung& k : quittiert) {
      raus.zuruecksetzen();
      raus.binde(1, k.q).binde(2, k.ziel.first).binde(3, k.ziel.second);
      // Reading the returned rows to the end also completes the delete. Each deleted message
      // yields its own Absender, so a sender can appear several times in `weg`.
      sammle(raus, geloescht);
    }
    raus.zuruecksetzen();
  });
  // Appends to what `weg` already holds, and only after the commit, so a failed step reports
  // nothing as removed.
  if (weg) weg->insert(weg->end(), geloescht.begin(), geloescht.end());
  // Committed: the devices read to their end keep their new messages and lose the confirmed.
  for (std::size_t i = 0; i < neu.size(); ++i) {
    const Neu& n = neu[i];
    const auto it = _frisch.find({n.adresse, n.geraet});
    // Devices without an entry are not tracked; lies will find the message in the file.
    if (it == _frisch.end()) continue;
    Eintrag e{.q = nummern[i],
              .von = n.von,
              .vonGeraet = n.vonGeraet,
              .ts = n.ts,
              .umschlagText = n.umschlagText,
              .groesse = base64Groesse(n.umschlagText)};
    // Worked out before the move below, after which the strings in e can no longer be relied on.
    const std::int64_t bytes = frischBytes(e);
    // New numbers are higher than those already held, so the end is the right hint and the entries
    // stay in the order lies walks through.
    it->second.eintraege.emplace_hint(it->second.eintraege.end(), e.q, std::move(e));
    it->second.bytes += bytes;
    _frischBytes += bytes;
    // Exceeding either bound drops the device just written to, with its stored counts, and not
    // some other device. Its messages are in the file, and lies tracks it again after reading to
    // the end.
    if (it->second.bytes > kFrischBytesJeGeraet || _frischBytes > kFrischBytes) vergissFrisch(it);
  }
  for (const Quittung& k : quittiert) {
    const auto it = _frisch.find(k.ziel);
    if (it == _frisch.end()) continue;
    const auto e = it->second.eintraege.find(k.q);
    // The message may be older than the point from which this device is tracked; then it was in
    // the file alone and is already deleted there.
    if (e == it->second.eintraege.end()) continue;
    const std::int64_t bytes = frischBytes(e->second);
    it->second.bytes -= bytes;
    _frischBytes -= bytes;
    it->second.eintraege.erase(e);
  }
}

// The device's bytes are taken off the total before the erase, which invalidates the iterator.
// Callers must not use it afterwards.
void SqliteSpeicher::vergissFrisch(FrischZiel::iterator it) {
  _frischBytes -= it->second.bytes;
  _frisch.erase(it);
}

void SqliteSpeicher::vergissFrisch() {
  _frisch.clear();
  _frischBytes = 0;
}

// Serves from memory when the tracked range covers the request, and otherwise reads the file. A
// file read that reaches the end of the queue starts tracking the device, so the next call with
// the last number received needs no query.
std::vector<Speicher::Eintrag> SqliteSpeicher::lies(const QString& adresse, std::int64_t geraet, std::int64_t nach,
                                                    std::int64_t hoechstens) {
  std::vector<Eintrag> liste;
  const std::pair<QString, std::int64_t> ziel{adresse, geraet};
  // `ab` is the number up to which the file was read. If that was 40 and 43 and 45 arrived later,
  // a request after 40 gets both and one after 43 gets 45. A request after 30 must go to the file,
  // because entries from 31 to 40 are not in memory.
  if (const auto it = _frisch.find(ziel); it != _frisch.end() && nach >= it->second.ab) {
    const auto& eintraege = it->second.eintraege;
    for (auto e = eintraege.upper_bound(nach);
         e != eintraege.end() && static_cast<std::int64_t>(liste.size()) < hoechstens; ++e) {
      liste.push_back(e->second);
    }
    return liste;
  }
  SqliteAnweisung& st = anweisung(
      "SELECT q, von, von_geraet, ts, umschlag, typeof(umschlag) = 'text' FROM warteschlange "
      "WHERE adresse = ? AND geraet = ? AND q > ? ORDER BY q LIMIT ?");
  st.binde(1, adresse).binde(2, geraet).binde(3, nach).binde(4, hoechstens);
  while (st.schritt()) {
    Eintrag e{.q = st.ganzzahl(0),
              .von = st.text(1),
              .vonGeraet = st.ganzzahl(2),
              .ts = st.ganzzahl(3),
              .umschlagText = st.bytes(4),
              .groesse = 0};
    // TEXT rows already hold base64 and need only their decoded size. BLOB rows hold the decoded
    // bytes, so the size is taken before the text is rebuilt from them.
    if (st.ganzzahl(5) != 0) {
      e.groesse = base64Groesse(e.umschlagText);
    } else {
      e.groesse = e.umschlagText.size();
      e.umschlagText = codec::base64EncodeAscii(e.umschlagText);
    }
    liste.push_back(std::move(e));
  }
  // The cached query may have stopped at the limit with its read still open; resetting it ends
  // that read.
  st.zuruecksetzen();
  // Fewer entries than asked for prove that the queue was read to its end. Exactly `hoechstens`
  // entries leave open whether more follow, and then the device is not tracked, since a gap in
  // memory would hide messages.
  if (static_cast<std::int64_t>(liste.size()) < hoechstens) {
    // Read to its end: what this device is sent after this comes from memory, from here on.
    // At the bound another device makes room; it is read from the file when it next asks.
    if (const auto it = _frisch.find(ziel); it != _frisch.end()) vergissFrisch(it);
    // begin() is whatever comes first in the container's order, without regard to when that device
    // last asked. The device's own former entry has been removed before this, so it does not count
    // against the bound.
    if (_frisch.size() >= kFrischGeraete) vergissFrisch(_frisch.begin());
    // For an empty queue the tracked range starts at the number asked for. The map starts empty
    // because what was just read is returned to the caller and not kept.
    _frisch.emplace(ziel, Frisch{.ab = liste.empty() ? nach : liste.back().q, .eintraege = {}, .bytes = 0});
  }
  return liste;
}

Speicher::Laenge SqliteSpeicher::laenge(const QString& adresse, std::int64_t geraet) {
  // SUM over no rows is null, so COALESCE turns the size of an empty queue into 0.
  const auto [anzahl, bytes] = zweiZahlen("SELECT COUNT(*), COALESCE(SUM(" KELTO_UMSCHLAG_BYTES
                                          "), 0) FROM warteschlange WHERE adresse = ?1 AND geraet = ?2",
                                          adresse, geraet);
  return {anzahl, bytes};
}

std::vector<Speicher::Absender> SqliteSpeicher::absender() {
  std::vector<Absender> liste;
  // Goes through the whole table and adds up the decoded sizes, so its cost grows with the number
  // of queued messages.
  SqliteAnweisung st(_db, "SELECT von, peer, SUM(" KELTO_UMSCHLAG_BYTES ") FROM warteschlange GROUP BY von, peer");
  sammle(st, liste);
  return liste;
}

std::vector<Speicher::Absender> SqliteSpeicher::leereSchlange(const QString& adresse, std::int64_t geraet) {
  std::vector<Absender> weg;
  transaktion([&](SqliteVerbindung& db) {
    weg.clear();
    // The totals are taken before the delete and inside the same transaction, so they cover
    // exactly the rows that go.
    SqliteAnweisung was(db, "SELECT von, peer, SUM(" KELTO_UMSCHLAG_BYTES
                            ") FROM warteschlange WHERE adresse = ? AND geraet = ? GROUP BY von, peer");
    was.binde(1, adresse).binde(2, geraet);
    sammle(was, weg);
    SqliteAnweisung d(db, "DELETE FROM warteschlange WHERE adresse = ? AND geraet = ?");
    d.binde(1, adresse).binde(2, geraet).fuehreAus();
  });
  // The device is no longer tracked; its next read goes to the file and sets a new starting point.
  if (const auto it = _frisch.find({adresse, geraet}); it != _frisch.end()) vergissFrisch(it);
  return weg;
}

bool SqliteSpeicher::fege(std::int64_t jetzt, std::int64_t schlangeBis, std::int64_t listenBis,
                          std::vector<Absender>* weg) {
  bool gekuerzt = false;
  std::vector<Absender> alt;
  transaktion([&](SqliteVerbindung& db) {
    alt.clear();
    SqliteAnweisung l(db,
                      "DELETE FROM listen WHERE gespeichert_am <= ? AND adresse NOT IN (SELECT adresse FROM geraete)");
    // A list stored exactly at `listenBis` goes too, unless its address still has a registered
    // device.
    l.binde(1, listenBis).fuehreAus();
    // Entries and join requests depend on the list of their address, so they are matched against
    // the lists left over, and this is skipped when no list was deleted.
    if (db.geaendert() > 0) {
      SqliteAnweisung e(db, "DELETE FROM listen_eintraege WHERE adresse NOT IN (SELECT adresse FROM listen)");
      e.fuehreAus();
      SqliteAnweisung j(db, "DELETE FROM beitritte WHERE adresse NOT IN (SELECT adresse FROM listen)");
      j.fuehreAus();
    }
    SqliteAnweisung b(db, "DELETE FROM beitritte WHERE ablauf <= ?");
    b.binde(1, jetzt).fuehreAus();
    // Uses the same condition as the delete after it, so `alt` describes just the rows that are
    // about to go.
    SqliteAnweisung was(
        db, "SELECT von, peer, SUM(" KELTO_UMSCHLAG_BYTES ") FROM warteschlange WHERE ts <= ? GROUP BY von, peer");
    was.binde(1, schlangeBis);
    sammle(was, alt);
    SqliteAnweisung w(db, "DELETE FROM warteschlange WHERE ts <= ?");
    w.binde(1, schlangeBis).fuehreAus();
    // The count refers to the statement run last, so it must be read before another one changes
    // rows.
    gekuerzt = db.geaendert() > 0;
  });
  if (weg) weg->insert(weg->end(), alt.begin(), alt.end());
  // The rows were picked by age across queues, without noting which devices they belonged to, so
  // the whole mirror is dropped. Otherwise lies could deliver swept messages from memory.
  if (gekuerzt) vergissFrisch();
  return gekuerzt;
}

// ---- pieces

Speicher::Stueck SqliteSpeicher::stueck(const QString& kennung) {
  SqliteAnweisung da(_db, "SELECT geloescht_am FROM lager WHERE kennung = ?");
  da.binde(1, kennung);
  if (!da.schritt()) return Stueck::keins;
  // A tombstone is a row with geloescht_am set, which keeps a deleted id apart from one that has
  // no row.
  return da.istNull(0) ? Stueck::da : Stueck::geloescht;
}

std::optional<std::int64_t> SqliteSpeicher::stueckGroesse(const QString& kennung, std::optional<std::int64_t> lebtBis) {
  SqliteAnweisung da(_db, "SELECT groesse FROM lager WHERE kennung = ? AND geloescht_am IS NULL AND ablauf > ?");
  // Without `lebtBis` the smallest possible number stands in, so expiry rules nothing out. With
  // `lebtBis` at 100, a piece whose ablauf is 100 counts as expired and one with 101 is found.
  da.binde(1, kennung).binde(2, lebtBis.value_or(std::numeric_limits<std::int64_t>::min()));
  if (!da.schritt()) return std::nullopt;
  return da.ganzzahl(0);
}

void SqliteSpeicher::legeStueckAn(const QString& kennung, std::int64_t groesse, std::int64_t jetzt, std::int64_t ablauf,
                                  const QString& konto, const QString& peer) {
  transaktion([&](SqliteVerbindung& db) {
    // A plain INSERT: the primary key rejects a kennung that still has a row, and a tombstone is
    // such a row. That is how a deleted id stays blocked.
    SqliteAnweisung neu(
        db, "INSERT INTO lager (kennung, groesse, abgelegt_am, ablauf, konto, peer) VALUES (?, ?, ?, ?, ?, ?)");
    neu.binde(1, kennung).binde(2, groesse).binde(3, jetzt).binde(4, ablauf).binde(5, konto).binde(6, peer).fuehreAus();
  });
}

std::optional<Speicher::StueckZeile> SqliteSpeicher::stueckZeile(const QString& kennung) {
  SqliteAnweisung da(_db, "SELECT kennung, groesse, konto, peer FROM lager WHERE kennung = ? AND geloescht_am IS NULL");
  da.binde(1, kennung);
  if (!da.schritt()) return std::nullopt;
  return StueckZeile{.kennung = da.text(0), .groesse = da.ganzzahl(1), .konto = da.text(2), .peer = da.text(3)};
}

void SqliteSpeicher::loescheStueck(const QString& kennung, std::int64_t jetzt) {
  transaktion([&](SqliteVerbindung& db) {
    // The row stays and loses only its place in the totals, which leave out rows with geloescht_am
    // set. An unknown kennung changes nothing.
    SqliteAnweisung tot(db, "UPDATE lager SET geloescht_am = ? WHERE kennung = ?");
    tot.binde(1, jetzt).binde(2, kennung).fuehreAus();
  });
}

std::vector<Speicher::StueckZeile> SqliteSpeicher::fegeStuecke(std::int64_t jetzt, std::int64_t grabBis) {
  std::vector<StueckZeile> alte;
  transaktion([&](SqliteVerbindung& db) {
    alte.clear();
    // Read before the update, which sets geloescht_am and would hide these rows from the query.
    // Both use the same condition in one transaction, so the returned pieces are the ones marked.
    SqliteAnweisung l(db, "SELECT kennung, groesse, konto, peer FROM lager WHERE geloescht_am IS NULL AND ablauf <= ?");
    l.binde(1, jetzt);
    while (l.schritt()) {
      alte.push_back({.kennung = l.text(0), .groesse = l.ganzzahl(1), .konto = l.text(2), .peer = l.text(3)});
    }
    SqliteAnweisung tot(db, "UPDATE lager SET geloescht_am = ? WHERE geloescht_am IS NULL AND ablauf <= ?");
    tot.binde(1, jetzt).binde(2, jetzt).fuehreAus();
    // With `jetzt` at 1000 and `grabBis` at 400, a piece that expired at 900 gets a tombstone
    // dated 1000 and keeps it, while a tombstone dated 400 is deleted. From then on that id can be
    // used again.
    SqliteAnweisung grab(db, "DELETE FROM lager WHERE geloescht_am IS NOT NULL AND geloescht_am <= ?");
    grab.binde(1, grabBis).fuehreAus();
  });
  return alte;
}

std::vector<Speicher::StueckZeile> SqliteSpeicher::stueckInhaber() {
  std::vector<StueckZeile> liste;
  // One row per pair of account and peer, with the summed size in groesse; pieces that name
  // neither form a group of their own.
  SqliteAnweisung st(_db,
                     "SELECT konto, peer, SUM(groesse) FROM lager WHERE geloescht_am IS NULL GROUP BY konto, peer");
  while (st.schritt())
    liste.push_back({.kennung = {}, .groesse = st.ganzzahl(2), .konto = st.text(0), .peer = st.text(1)});
  return liste;
}

Speicher::Laenge SqliteSpeicher::stuecke() {
  // COALESCE supplies 0 when there are no pieces, where SUM would give null.
  SqliteAnweisung st(_db, "SELECT COUNT(*), COALESCE(SUM(groesse), 0) FROM lager WHERE geloescht_am IS NULL");
  st.schritt();
  return {st.ganzzahl(0), st.ganzzahl(1)};
}

// ---- for the control port

Speicher::Bestand SqliteSpeicher::bestand() {
  // The figures come from separate queries with no transaction around them. Below, vorrat runs one
  // query per registered device, so the cost grows with their number.
  Bestand b{.geraete = zahl("SELECT COUNT(*) FROM geraete"),
            .warteschlange = zahl("SELECT COUNT(*) FROM warteschlange"),
            .einmalEc = zahl("SELECT COUNT(*) FROM einmal_ec"),
            .einmalKyber = zahl("SELECT COUNT(*) FROM einmal_kyber"),
            .beitritte = zahl("SELECT COUNT(*) FROM beitritte"),
            .vorrat = {},
            .warteschlangen = {},
            .listen = {}};
  SqliteAnweisung st(_db, "SELECT adresse, geraet FROM geraete ORDER BY adresse, geraet");
  while (st.schritt()) {
    const QString adresse = st.text(0);
    const std::int64_t geraet = st.ganzzahl(1);
    b.vorrat.emplace_back(geraetName(adresse, geraet), vorrat(adresse, geraet));
  }
  // Grouping yields rows only for queues that hold messages, so a device with an empty queue is
  // absent here though it appears in vorrat.
  SqliteAnweisung w(
      _db, "SELECT adresse, geraet, COUNT(*) FROM warteschlange GROUP BY adresse, geraet ORDER BY adresse, geraet");
  while (w.schritt()) b.warteschlangen.emplace_back(geraetName(w.text(0), w.ganzzahl(1)), w.ganzzahl(2));
  SqliteAnweisung l(_db, "SELECT adresse, epoche FROM listen");
  while (l.schritt()) b.listen.emplace_back(l.text(0), l.ganzzahl(1));
  return b;
}

}  // namespace kelto::relay
