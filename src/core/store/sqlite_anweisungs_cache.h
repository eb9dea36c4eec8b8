#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3_stmt;

namespace kelto {

// The idle prepared statements of one connection, at most one per SQL text and at most
// `kKapazitaet` in all; when more come back, the one unused for longest is finalised.
// A statement leaves the cache while it is in use, so a nested use of the same text finds
// nothing and prepares its own. What comes back is reset and its bindings cleared.
class SqliteAnweisungsCache {
 public:
  static constexpr std::size_t kKapazitaet = 64;

  struct Finalisierer {
    void operator()(sqlite3_stmt* roh) const noexcept;
  };
  struct Eintrag {
    std::unique_ptr<sqlite3_stmt, Finalisierer> roh;
    std::uint64_t zuletzt = 0;
  };

 private:
  struct Streuung {
    using is_transparent = void;
    std::size_t operator()(std::string_view sql) const noexcept { return std::hash<std::string_view>{}(sql); }
  };
  using Tabelle = std::unordered_map<std::string, Eintrag, Streuung, std::equal_to<>>;

 public:
  // One statement on loan with its SQL text: the text travels with it so that giving it
  // back allocates nothing. An empty `roh` is still to be prepared by the borrower.
  using Leihe = Tabelle::node_type;

  SqliteAnweisungsCache();
  SqliteAnweisungsCache(SqliteAnweisungsCache&& other) noexcept;
  SqliteAnweisungsCache& operator=(SqliteAnweisungsCache&& other) noexcept;
  SqliteAnweisungsCache(const SqliteAnweisungsCache&) = delete;
  SqliteAnweisungsCache& operator=(const SqliteAnweisungsCache&) = delete;
  ~SqliteAnweisungsCache() = default;

  // The kept statement for `sql`, taken out of the cache; a loan with an empty statement when
  // none is kept.
  Leihe leihe(std::string_view sql);
  // Takes a statement of this connection back, reset and unbound. A second one for the same
  // text (from a nested use) is finalised.
  void gibZurueck(Leihe leihe) noexcept;
  // Finalises every kept statement; statements on loan stay with their borrowers.
  void leere() noexcept;
  std::size_t anzahl() const noexcept { return _eintraege.size(); }

 private:
  void _verdraengeAeltesten() noexcept;

  Tabelle _eintraege;
  std::uint64_t _uhr = 0;
};

}  // namespace kelto
