#include "core/store/sqlite_anweisungs_cache.h"

#include "core/store/sqlite_api.h"

#include <utility>

namespace kelto {

void SqliteAnweisungsCache::Finalisierer::operator()(sqlite3_stmt* roh) const noexcept { sqlite3_finalize(roh); }

// Room for one more than the capacity: a statement coming back is inserted before the oldest
// goes, and inserting must never rehash, which could throw where nothing may.
SqliteAnweisungsCache::SqliteAnweisungsCache() { _eintraege.reserve(kKapazitaet + 1); }

SqliteAnweisungsCache::SqliteAnweisungsCache(SqliteAnweisungsCache&& other) noexcept
    : _eintraege(std::exchange(other._eintraege, Tabelle{})), _uhr(other._uhr) {}

SqliteAnweisungsCache& SqliteAnweisungsCache::operator=(SqliteAnweisungsCache&& other) noexcept {
  if (this != &other) {
    _eintraege = std::exchange(other._eintraege, Tabelle{});
    _uhr = other._uhr;
  }
  return *this;
}

SqliteAnweisungsCache::Leihe SqliteAnweisungsCache::leihe(std::string_view sql) {
  if (const auto it = _eintraege.find(sql); it != _eintraege.end()) return _eintraege.extract(it);
  // Not kept, or on loan to an enclosing use: a fresh entry that leaves the table at once.
  return _eintraege.extract(_eintraege.try_emplace(std::string(sql)).first);
}

void SqliteAnweisungsCache::gibZurueck(Leihe leihe) noexcept {
  sqlite3_stmt* roh = leihe.mapped().roh.get();
  if (roh == nullptr) return;
  // A statement that stopped midway, by an error or an early return, ends here: it keeps no
  // read transaction open and no bound value alive. reset repeats the statement's last error,
  // which its step has already reported.
  sqlite3_reset(roh);
  sqlite3_clear_bindings(roh);
  leihe.mapped().zuletzt = ++_uhr;
  // When the text is kept already, the loan comes back in the result and finalises with it.
  const bool neu = _eintraege.insert(std::move(leihe)).inserted;
  if (neu && _eintraege.size() > kKapazitaet) _verdraengeAeltesten();
}

void SqliteAnweisungsCache::_verdraengeAeltesten() noexcept {
  auto aeltester = _eintraege.begin();
  for (auto it = _eintraege.begin(); it != _eintraege.end(); ++it) {
    if (it->second.zuletzt < aeltester->second.zuletzt) aeltester = it;
  }
  _eintraege.erase(aeltester);
}

void SqliteAnweisungsCache::leere() noexcept { _eintraege.clear(); }

}  // namespace kelto
