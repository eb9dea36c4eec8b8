/*
 * Turns the rows of six SQLite tables into one in-memory Signal state and later writes back just
 * the keys that changed. Loading checks the SQLite type of the key, text and byte columns it
 * reads, and throws on a mismatch. Writing looks up each dirty key in the state: present means
 * upsert, absent means delete. The delta therefore carries no values, and the store must hold the
 * final state before the write starts. Opening the store settles the registration id first,
 * because the identity is built from it.
 */
#include "core/store/signal_store_repository.h"

#include "core/crypto/signal_identity_bridge.h"
#include "core/store/meta_schluessel.h"
#include "core/store/sqlite_api.h"

#include <limits>
#include <string>

namespace kelto {

namespace {

// The text goes into error messages only; any type code without its own case reads as NULL.
QString typName(int typ) {
  switch (typ) {
    case SQLITE_INTEGER:
      return QStringLiteral("INTEGER");
    case SQLITE_FLOAT:
      return QStringLiteral("REAL");
    case SQLITE_TEXT:
      return QStringLiteral("TEXT");
    case SQLITE_BLOB:
      return QStringLiteral("BLOB");
    default:
      return QStringLiteral("NULL");
  }
}

// A byte column holds private keys: read straight into wiped memory, the QByteArray copy wiped.
GespeicherteBytes bytesSpalte(const SqliteAnweisung& zeile, int spalte) {
  // SQLite types belong to values, not columns, so each row is checked. Without this, a number or
  // text in the column could be taken for key bytes.
  if (zeile.typ(spalte) != SQLITE_BLOB) {
    throw StateError(QStringLiteral("Spalte enthaelt kein BLOB, sondern ") + typName(zeile.typ(spalte)));
  }
  QByteArray roh = zeile.bytes(spalte);
  auto wert = std::make_shared<const SecretBytes>(SecretBytes::copyOf(roh));
  wipe(roh);
  return wert;
}

// For public keys: same type check as above, but the bytes stay in an ordinary QByteArray and
// nothing is wiped.
QByteArray oeffentlicheBytesSpalte(const SqliteAnweisung& zeile, int spalte) {
  if (zeile.typ(spalte) != SQLITE_BLOB) {
    throw StateError(QStringLiteral("Spalte enthaelt kein BLOB, sondern ") + typName(zeile.typ(spalte)));
  }
  return zeile.bytes(spalte);
}

QString textSpalte(const SqliteAnweisung& zeile, int spalte) {
  if (zeile.typ(spalte) != SQLITE_TEXT) {
    throw TypeError(QStringLiteral("Spalte %1 ist kein Text, sondern %2")
                        .arg(QString::fromStdString(zeile.spaltenName(spalte)), typName(zeile.typ(spalte))));
  }
  return zeile.text(spalte);
}

// SQLite integers are signed 64-bit, key ids unsigned 32-bit. The range check comes before the
// cast, which would otherwise wrap: 4294967295 passes, while 4294967296 would become id 0 and -1
// would become 4294967295, each colliding with a real id.
std::uint32_t idSpalte(const SqliteAnweisung& zeile, int spalte) {
  if (zeile.typ(spalte) != SQLITE_INTEGER) {
    throw TypeError(QStringLiteral("Spalte %1 ist keine ganze Zahl, sondern %2")
                        .arg(QString::fromStdString(zeile.spaltenName(spalte)), typName(zeile.typ(spalte))));
  }
  const std::int64_t id = zeile.ganzzahl(spalte);
  if (id < 0 || id > std::numeric_limits<std::uint32_t>::max()) {
    throw TypeError(QStringLiteral("Spalte %1 liegt ausserhalb der Schluesselnummern: %2")
                        .arg(QString::fromStdString(zeile.spaltenName(spalte)))
                        .arg(id));
  }
  return static_cast<std::uint32_t>(id);
}

// Yields no value for missing, empty or malformed text instead of throwing; registrationId then
// draws a new id.
std::optional<std::uint32_t> alsRegistrationId(const std::optional<QString>& text) {
  if (!text || text->isEmpty()) return std::nullopt;
  // toUInt alone would also accept surrounding blanks or a plus sign, so " 7" and "+7" are turned
  // away here.
  for (const QChar c : *text) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
  }
  // Digits alone can still overflow: "4294967296" passes the loop but leaves ok false.
  bool ok = false;
  const uint wert = text->toUInt(&ok);
  if (!ok) return std::nullopt;
  return static_cast<std::uint32_t>(wert);
}

// The upsert and the delete of one kind, prepared once for all its dirty keys; both statements
// are finalised when this goes out of scope, also after a failure.
class Anweisungen {
 public:
  Anweisungen(SqliteVerbindung& verbindung, const std::string& upsert, const std::string& loeschen)
      : _upsert(verbindung, upsert), _loeschen(verbindung, loeschen) {}

  // Assembled from the table, the key column and the value column.
  static Anweisungen fuer(SqliteVerbindung& verbindung, const char* tabelle, const char* schluessel, const char* wert) {
    // For identities, address and key the upsert becomes "INSERT INTO identities (address, key)
    // VALUES (?, ?) ON CONFLICT(address) DO UPDATE SET key = excluded.key". The names are joined
    // into the SQL unescaped, so pass only fixed literals, and the key column needs a primary key
    // or unique constraint for ON CONFLICT to work.
    const std::string t(tabelle), k(schluessel), w(wert);
    return Anweisungen(verbindung,
                       "INSERT INTO " + t + " (" + k + ", " + w + ") VALUES (?, ?) ON CONFLICT(" + k +
                           ") DO UPDATE SET " + w + " = excluded." + w,
                       "DELETE FROM " + t + " WHERE " + k + " = ?");
  }

  template <typename Binde>
  void schreibe(Binde&& binde) {
    // The callback must bind every parameter of the upsert. The reset afterwards readies the
    // statement for the next key, since SQLite refuses to bind to one that was stepped and not
    // reset.
    binde(_upsert);
    _upsert.fuehreAus();
    _upsert.zuruecksetzen();
  }
  template <typename K>
  void loesche(const K& key) {
    _loeschen.binde(1, key);
    _loeschen.fuehreAus();
    _loeschen.zuruecksetzen();
  }

 private:
  SqliteAnweisung _upsert;
  SqliteAnweisung _loeschen;
};

// Widening keeps large ids positive: 4294967295 is stored as that number, the form idSpalte
// accepts on loading.
std::int64_t zahl(std::uint32_t id) { return static_cast<std::int64_t>(id); }

// One kind whose rows are key and byte value.
template <typename K, typename Karte, typename Wert>
void schreibeArt(SqliteVerbindung& verbindung, const EinfuegeMenge<K>& dirty, const Karte& karte, const char* tabelle,
                 const char* schluessel, const char* wertSpalte, Wert&& wertBytes) {
  // Leaves before any statement is prepared, so an unchanged kind costs nothing.
  if (dirty.empty()) return;
  Anweisungen anweisungen = Anweisungen::fuer(verbindung, tabelle, schluessel, wertSpalte);
  for (const K& key : dirty) {
    // The state decides, not the history of the key. A pre-key stored and removed between two
    // writes is in the delta but not in the map, so it gets a DELETE, which simply matches no row
    // if it was never written.
    const auto it = karte.find(key);
    // The branch is chosen at compile time because zahl takes only numeric ids; a QString key
    // would not compile there.
    if constexpr (std::is_same_v<K, QString>) {
      if (it == karte.end()) {
        anweisungen.loesche(key);
      } else {
        anweisungen.schreibe([&](SqliteAnweisung& a) { a.binde(1, key).bindeBytes(2, wertBytes(it->second)); });
      }
    } else {
      if (it == karte.end()) {
        anweisungen.loesche(zahl(key));
      } else {
        anweisungen.schreibe([&](SqliteAnweisung& a) { a.binde(1, zahl(key)).bindeBytes(2, wertBytes(it->second)); });
      }
    }
  }
}

}  // namespace

std::unique_ptr<KeltoSignalStore> SignalStoreRepository::openStore(const DerivedKeys& keys) {
  // Must precede fromDerived, which takes the id. On first use this call also writes to the
  // database.
  const std::uint32_t id = registrationId();
  SignalIdentity identity = SignalIdentityBridge::fromDerived(keys, id);
  SignalStoreState state = loadState();
  return std::make_unique<KeltoSignalStore>(std::move(identity), std::move(state));
}

std::uint32_t SignalStoreRepository::registrationId() {
  if (const auto gespeichert = alsRegistrationId(_db.meta(QString::fromLatin1(meta_schluessel::kRegistrationId)))) {
    return *gespeichert;
  }
  const std::uint32_t id = SignalIdentityBridge::newRegistrationId();
  _db.transaction([id](SqliteVerbindung& verbindung) {
    // Stored as plain decimal digits, exactly what alsRegistrationId accepts on the next start.
    EncryptedDatabase::_metaSchreiben(verbindung, QString::fromLatin1(meta_schluessel::kRegistrationId),
                                      QString::number(id));
  });
  return id;
}

SignalStoreState SignalStoreRepository::loadState() {
  // Each block below ends its statement before the next one is prepared. A row of the wrong type
  // throws out of the whole load, so no partly filled state is returned.
  SqliteVerbindung& verbindung = _db.zumLesen();
  SignalStoreState state;
  {
    SqliteAnweisung zeile(verbindung, "SELECT address, key FROM identities");
    while (zeile.schritt()) state.identities.insert_or_assign(textSpalte(zeile, 0), oeffentlicheBytesSpalte(zeile, 1));
  }
  {
    SqliteAnweisung zeile(verbindung, "SELECT id, record FROM pre_keys");
    while (zeile.schritt()) state.preKeys.insert_or_assign(idSpalte(zeile, 0), bytesSpalte(zeile, 1));
  }
  {
    SqliteAnweisung zeile(verbindung, "SELECT id, record FROM signed_pre_keys");
    while (zeile.schritt()) state.signedPreKeys.insert_or_assign(idSpalte(zeile, 0), bytesSpalte(zeile, 1));
  }
  {
    SqliteAnweisung zeile(verbindung, "SELECT id, record, letzte_rettung FROM kyber_pre_keys");
    while (zeile.schritt()) {
      // Any non-zero flag marks a last-resort key; schreibeDelta writes it back as 1 or 0.
      state.kyberPreKeys.insert_or_assign(idSpalte(zeile, 0),
                                          KyberEintrag{bytesSpalte(zeile, 1), zeile.ganzzahl(2) != 0});
    }
  }
  {
    SqliteAnweisung zeile(verbindung, "SELECT tripel FROM kyber_benutzt");
    while (zeile.schritt()) state.kyberBenutzt.insert(textSpalte(zeile, 0));
  }
  {
    SqliteAnweisung zeile(verbindung, "SELECT address, record FROM sessions");
    while (zeile.schritt()) state.sessions.insert_or_assign(textSpalte(zeile, 0), bytesSpalte(zeile, 1));
  }
  return state;
}

void SignalStoreRepository::schreibeDelta(SqliteVerbindung& verbindung, const KeltoSignalStore& store) {
  const StoreDelta& delta = store.delta();
  const SignalStoreState& state = store.state();
  if (delta.empty()) return;

  // Dereferences the pointer, so a null entry must not get into the state. The view borrows the
  // bytes, which the state keeps alive during the write.
  const auto geheim = [](const GespeicherteBytes& wert) { return wert->view(); };
  schreibeArt(verbindung, delta.identities, state.identities, "identities", "address", "key",
              [](const QByteArray& wert) { return QByteArrayView(wert); });
  schreibeArt(verbindung, delta.preKeys, state.preKeys, "pre_keys", "id", "record", geheim);
  schreibeArt(verbindung, delta.signedPreKeys, state.signedPreKeys, "signed_pre_keys", "id", "record", geheim);

  // Written out by hand because these rows have a third column, the last-resort flag, which
  // schreibeArt cannot bind. The upsert replaces record and flag together.
  if (!delta.kyberPreKeys.empty()) {
    Anweisungen anweisungen(verbindung,
                            "INSERT INTO kyber_pre_keys (id, record, letzte_rettung) VALUES (?, ?, ?) "
                            "ON CONFLICT(id) DO UPDATE SET record = excluded.record, "
                            "letzte_rettung = excluded.letzte_rettung",
                            "DELETE FROM kyber_pre_keys WHERE id = ?");
    for (const std::uint32_t id : delta.kyberPreKeys) {
      const auto it = state.kyberPreKeys.find(id);
      if (it == state.kyberPreKeys.end()) {
        anweisungen.loesche(zahl(id));
      } else {
        anweisungen.schreibe([&](SqliteAnweisung& a) {
          a.binde(1, zahl(id))
              .bindeBytes(2, it->second.record->view())
              .binde(3, std::int64_t{it->second.letzteRettung ? 1 : 0});
        });
      }
    }
  }

  // The triple is the whole row, so there is nothing to update: writing one that is already stored
  // is ignored. The delete applies when a triple has left the state again, for example after an
  // operation was undone.
  if (!delta.kyberBenutzt.empty()) {
    Anweisungen anweisungen(verbindung, "INSERT OR IGNORE INTO kyber_benutzt (tripel) VALUES (?)",
                            "DELETE FROM kyber_benutzt WHERE tripel = ?");
    for (const QString& tripel : delta.kyberBenutzt) {
      if (state.kyberBenutzt.contains(tripel)) {
        anweisungen.schreibe([&](SqliteAnweisung& a) { a.binde(1, tripel); });
      } else {
        anweisungen.loesche(tripel);
      }
    }
  }

  schreibeArt(verbindung, delta.sessions, state.sessions, "sessions", "address", "record", geheim);
}

void SignalStoreRepository::commit(KeltoSignalStore& store) {
  if (!store.isDirty()) return;
  _db.transaction([&store](SqliteVerbindung& verbindung) { schreibeDelta(verbindung, store); });
  // Clears the whole delta, so the store must not change between the write and this call: a key
  // added in between would be dropped without being written.
  store.markClean();
}

}  // namespace kelto
