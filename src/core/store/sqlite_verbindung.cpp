#include "core/store/sqlite_verbindung.h"

#include "core/store/sqlite_api.h"

#include <utility>

namespace kelto {

SqliteException::SqliteException(int erweiterterCode, QString message)
    : KeltoException(QStringLiteral("SqliteException"), std::move(message)), _erweiterterCode(erweiterterCode) {}

SqliteVerbindung::SqliteVerbindung(SqliteVerbindung&& other) noexcept
    : _roh(std::exchange(other._roh, nullptr)), _anweisungen(std::move(other._anweisungen)) {}

SqliteVerbindung& SqliteVerbindung::operator=(SqliteVerbindung&& other) noexcept {
  if (this != &other) {
    schliesse();
    _roh = std::exchange(other._roh, nullptr);
    _anweisungen = std::move(other._anweisungen);
  }
  return *this;
}

void SqliteVerbindung::schliesse() noexcept {
  // The kept statements go first. close_v2 then frees the connection as soon as the statements
  // still in use are finalised, which their SqliteAnweisung does when it sees the connection
  // closed; until then the handle cannot be reused by another open.
  _anweisungen.leere();
  if (_roh != nullptr) sqlite3_close_v2(std::exchange(_roh, nullptr));
}

SqliteException SqliteVerbindung::fehler() const {
  if (_roh == nullptr) return SqliteException(SQLITE_MISUSE, QStringLiteral("Verbindung ist geschlossen"));
  return SqliteException(sqlite3_extended_errcode(_roh), QString::fromUtf8(sqlite3_errmsg(_roh)));
}

void SqliteVerbindung::fuehreAus(const char* sql) {
  if (_roh == nullptr) throw fehler();
  char* meldung = nullptr;
  const int rc = sqlite3_exec(_roh, sql, nullptr, nullptr, &meldung);
  if (rc != SQLITE_OK) {
    const int erweitert = sqlite3_extended_errcode(_roh);
    QString text = QString::fromUtf8(meldung != nullptr ? meldung : sqlite3_errstr(rc));
    sqlite3_free(meldung);
    throw SqliteException(erweitert, std::move(text));
  }
}

std::int64_t SqliteVerbindung::letzteZeilenId() const { return sqlite3_last_insert_rowid(_roh); }

std::int64_t SqliteVerbindung::geaendert() const { return sqlite3_changes64(_roh); }

SqliteAnweisung::SqliteAnweisung(SqliteVerbindung& verbindung, std::string_view sql) : _verbindung(verbindung) {
  if (!verbindung.offen()) throw verbindung.fehler();
  _leihe = verbindung._anweisungen.leihe(sql);
  auto& gehalten = _leihe.mapped().roh;
  if (gehalten == nullptr) {
    // Prepared for long use. With the v3 call, a step that meets a changed schema (from this
    // connection or another) prepares the statement again by itself, so a kept statement does
    // not run against the layout it was first prepared for.
    sqlite3_stmt* neu = nullptr;
    const int rc = sqlite3_prepare_v3(verbindung.roh(), sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &neu, nullptr);
    gehalten.reset(neu);
    if (rc != SQLITE_OK) throw verbindung.fehler();
  }
  _roh = gehalten.get();
}

SqliteAnweisung::~SqliteAnweisung() {
  // Only a statement of the connection as it is now goes back. After a close the handle no
  // longer matches (a closed connection's handle is not freed while this statement lives, so
  // no later open can have the same one), and the loan finalises the statement as it ends.
  if (_roh != nullptr && sqlite3_db_handle(_roh) == _verbindung.roh()) {
    _verbindung._anweisungen.gibZurueck(std::move(_leihe));
  }
}

namespace {

void pruefe(SqliteVerbindung& verbindung, int rc) {
  if (rc != SQLITE_OK) throw verbindung.fehler();
}

}  // namespace

SqliteAnweisung& SqliteAnweisung::binde(int index, std::int64_t wert) {
  pruefe(_verbindung, sqlite3_bind_int64(_roh, index, wert));
  return *this;
}

SqliteAnweisung& SqliteAnweisung::binde(int index, const QString& wert) {
  const QByteArray utf8 = wert.toUtf8();
  pruefe(_verbindung, sqlite3_bind_text64(_roh, index, utf8.constData(), static_cast<sqlite3_uint64>(utf8.size()),
                                          SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

SqliteAnweisung& SqliteAnweisung::binde(int index, const std::optional<std::int64_t>& wert) {
  return wert ? binde(index, *wert) : bindeNull(index);
}

SqliteAnweisung& SqliteAnweisung::binde(int index, const std::optional<QString>& wert) {
  return wert ? binde(index, *wert) : bindeNull(index);
}

SqliteAnweisung& SqliteAnweisung::bindeBytes(int index, QByteArrayView wert) {
  // A zero-length blob stays a blob, not NULL: SQLite takes a null pointer as NULL.
  static const char kLeer = 0;
  pruefe(_verbindung, sqlite3_bind_blob64(_roh, index, wert.isEmpty() ? &kLeer : wert.data(),
                                          static_cast<sqlite3_uint64>(wert.size()), SQLITE_TRANSIENT));
  return *this;
}

SqliteAnweisung& SqliteAnweisung::bindeNull(int index) {
  pruefe(_verbindung, sqlite3_bind_null(_roh, index));
  return *this;
}

bool SqliteAnweisung::schritt() {
  const int rc = sqlite3_step(_roh);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw _verbindung.fehler();
}

void SqliteAnweisung::fuehreAus() {
  while (schritt()) {
  }
}

void SqliteAnweisung::zuruecksetzen() {
  sqlite3_reset(_roh);
  sqlite3_clear_bindings(_roh);
}

int SqliteAnweisung::spalten() const { return sqlite3_column_count(_roh); }

std::string SqliteAnweisung::spaltenName(int spalte) const {
  const char* name = sqlite3_column_name(_roh, spalte);
  return name != nullptr ? std::string(name) : std::string();
}

bool SqliteAnweisung::istNull(int spalte) const { return sqlite3_column_type(_roh, spalte) == SQLITE_NULL; }

int SqliteAnweisung::typ(int spalte) const { return sqlite3_column_type(_roh, spalte); }

std::int64_t SqliteAnweisung::ganzzahl(int spalte) const { return sqlite3_column_int64(_roh, spalte); }

std::optional<std::int64_t> SqliteAnweisung::ganzzahlOderNichts(int spalte) const {
  if (istNull(spalte)) return std::nullopt;
  return ganzzahl(spalte);
}

QString SqliteAnweisung::text(int spalte) const {
  const auto* daten = reinterpret_cast<const char*>(sqlite3_column_text(_roh, spalte));
  return QString::fromUtf8(daten, sqlite3_column_bytes(_roh, spalte));
}

std::optional<QString> SqliteAnweisung::textOderNichts(int spalte) const {
  if (istNull(spalte)) return std::nullopt;
  return text(spalte);
}

QByteArray SqliteAnweisung::bytes(int spalte) const {
  const auto* daten = static_cast<const char*>(sqlite3_column_blob(_roh, spalte));
  return QByteArray(daten, sqlite3_column_bytes(_roh, spalte));
}

}  // namespace kelto
