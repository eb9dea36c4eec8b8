#include "core/errors/fehler.h"
#include "core/store/encrypted_database.h"
#include "core/store/sqlite_anweisungs_cache.h"
#include "core/store/sqlite_api.h"
#include "core/store/sqlite_verbindung.h"
#include "store_test_hilfe.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelto {
namespace {

using test::datenbankSchluessel;
using test::wert;

// Every statement the library holds for the connection, in use or kept, by its text.
std::multiset<std::string> anweisungenDer(sqlite3* roh) {
  std::multiset<std::string> texte;
  for (sqlite3_stmt* s = sqlite3_next_stmt(roh, nullptr); s != nullptr; s = sqlite3_next_stmt(roh, s)) {
    texte.insert(sqlite3_sql(s));
  }
  return texte;
}

// Kept statements that are still running: they would hold a read transaction open.
int laufende(sqlite3* roh) {
  int zahl = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(roh, nullptr); s != nullptr; s = sqlite3_next_stmt(roh, s)) {
    if (sqlite3_stmt_busy(s) != 0) ++zahl;
  }
  return zahl;
}

std::vector<std::int64_t> zahlen(SqliteAnweisung& a) {
  std::vector<std::int64_t> r;
  while (a.schritt()) r.push_back(a.ganzzahl(0));
  return r;
}

constexpr char kAbX[] = "SELECT x FROM t WHERE x >= ? ORDER BY x";

class AnweisungsCacheTest : public ::testing::Test {
 protected:
  AnweisungsCacheTest() : db(test::rohOeffnen(ordner.filePath(QStringLiteral("kelto.db")), datenbankSchluessel())) {
    db.fuehreAus("CREATE TABLE t (x INTEGER UNIQUE); INSERT INTO t VALUES (1), (2), (3);");
  }

  QTemporaryDir ordner;
  SqliteVerbindung db;
};

TEST_F(AnweisungsCacheTest, NestedUseOfOneTextRunsOnTwoStatementsAndKeepsOne) {
  {
    SqliteAnweisung aussen(db, kAbX);
    aussen.binde(1, std::int64_t{1});
    ASSERT_TRUE(aussen.schritt());
    EXPECT_EQ(aussen.ganzzahl(0), 1);
    {
      SqliteAnweisung innen(db, kAbX);
      innen.binde(1, std::int64_t{3});
      EXPECT_EQ(zahlen(innen), (std::vector<std::int64_t>{3}));
      EXPECT_EQ(anweisungenDer(db.roh()).count(kAbX), 2u);
    }
    // The inner use neither moved nor rebound the outer one.
    EXPECT_EQ(zahlen(aussen), (std::vector<std::int64_t>{2, 3}));
  }
  EXPECT_EQ(anweisungenDer(db.roh()), (std::multiset<std::string>{kAbX}));

  // The kept one serves the next use, and two uses in a row need no second statement.
  for (std::int64_t ab : {2, 1}) {
    SqliteAnweisung wieder(db, kAbX);
    wieder.binde(1, ab);
    EXPECT_EQ(zahlen(wieder).size(), static_cast<std::size_t>(4 - ab));
    EXPECT_EQ(anweisungenDer(db.roh()).size(), 1u);
  }
}

// A statement abandoned midway comes back reset and unbound: the next use starts afresh with
// only its own parameters, and nothing keeps a read transaction open.
TEST_F(AnweisungsCacheTest, StatementThatStoppedMidwayIsResetAndUnboundBeforeReuse) {
  struct Fall {
    const char* name;
    const char* sql;
    void (*abbrechen)(SqliteAnweisung&);
    std::int64_t neuGebunden;  // 0: nothing bound on reuse
    std::vector<std::int64_t> danach;
  };
  const Fall faelle[] = {
      // Unbound, the parameter is NULL, which no row reaches; the old 2 would give {2, 3}.
      {"Zeile offen, Ausnahme des Aufrufers",
       kAbX,
       [](SqliteAnweisung& a) {
         a.binde(1, std::int64_t{2});
         ASSERT_TRUE(a.schritt());
         throw std::runtime_error("Abbruch");
       },
       0,
       {}},
      // A statement halted by an error takes no new binding until it is reset.
      {"Schritt scheitert an UNIQUE",
       "INSERT INTO t (x) VALUES (?) RETURNING x",
       [](SqliteAnweisung& a) {
         a.binde(1, std::int64_t{1});
         a.schritt();
       },
       4,
       {4}},
  };
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(fall.name);
    try {
      SqliteAnweisung a(db, fall.sql);
      fall.abbrechen(a);
      ADD_FAILURE() << "kein Abbruch";
    } catch (const std::exception&) {
    }
    EXPECT_EQ(laufende(db.roh()), 0);
    EXPECT_EQ(anweisungenDer(db.roh()).count(fall.sql), 1u);

    SqliteAnweisung wieder(db, fall.sql);
    if (fall.neuGebunden != 0) wieder.binde(1, fall.neuGebunden);
    EXPECT_EQ(zahlen(wieder), fall.danach);
  }
  SqliteAnweisung alle(db, kAbX);
  alle.binde(1, std::int64_t{0});
  EXPECT_EQ(zahlen(alle), (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST_F(AnweisungsCacheTest, OnlyTheMostRecentlyUsedTextsStayAndTheRestAreFinalised) {
  constexpr std::size_t kVoll = SqliteAnweisungsCache::kKapazitaet;
  const auto text = [](std::size_t i) { return "SELECT " + std::to_string(i); };
  const auto benutze = [&](std::size_t i) {
    SqliteAnweisung a(db, text(i));
    ASSERT_TRUE(a.schritt());
    EXPECT_EQ(a.ganzzahl(0), static_cast<std::int64_t>(i));
  };
  for (std::size_t i = 0; i < kVoll; ++i) benutze(i);
  benutze(0);  // now the most recent
  for (std::size_t i = kVoll; i < kVoll + 5; ++i) benutze(i);

  std::multiset<std::string> erwartet{text(0)};
  for (std::size_t i = 6; i < kVoll + 5; ++i) erwartet.insert(text(i));
  EXPECT_EQ(anweisungenDer(db.roh()), erwartet);
  // An evicted text is prepared anew, and another goes for it.
  benutze(1);
  EXPECT_EQ(anweisungenDer(db.roh()).count(text(1)), 1u);
  EXPECT_EQ(anweisungenDer(db.roh()).size(), kVoll);
}

// A kept statement never runs against an old layout: the library prepares it again after a
// change of this connection or of another one, and a kept idle statement does not hold a
// table that is to be dropped.
TEST_F(AnweisungsCacheTest, KeptStatementsFollowSchemaChanges) {
  const auto spalten = [&] {
    SqliteAnweisung a(db, "SELECT * FROM t");
    a.schritt();
    return a.spalten();
  };
  const auto namen = [&] {
    std::vector<std::string> r;
    SqliteAnweisung a(db, "PRAGMA table_info(t)");
    while (a.schritt()) r.push_back(a.text(1).toStdString());
    return r;
  };
  EXPECT_EQ(spalten(), 1);
  EXPECT_EQ(namen(), (std::vector<std::string>{"x"}));

  db.fuehreAus("ALTER TABLE t ADD COLUMN y INTEGER");
  EXPECT_EQ(spalten(), 2);
  EXPECT_EQ(namen(), (std::vector<std::string>{"x", "y"}));
  {
    SqliteVerbindung andere = test::rohOeffnen(ordner.filePath(QStringLiteral("kelto.db")), datenbankSchluessel());
    andere.fuehreAus("ALTER TABLE t ADD COLUMN z TEXT");
  }
  EXPECT_EQ(spalten(), 3);
  EXPECT_EQ(namen(), (std::vector<std::string>{"x", "y", "z"}));

  db.fuehreAus("DROP TABLE t");
  EXPECT_THROW(spalten(), SqliteException);
  db.fuehreAus("CREATE TABLE t (neu TEXT)");
  EXPECT_EQ(spalten(), 1);
  EXPECT_EQ(namen(), (std::vector<std::string>{"neu"}));
}

// Closing finalises the kept statements at once; one still in use is finalised when its user
// lets go (the sanitizer build reports the closed connection as leaked otherwise), and never
// serves the connection opened next on the same object.
TEST_F(AnweisungsCacheTest, CloseFinalisesKeptStatementsAndOnesStillInUseLater) {
  for (const char* sql : {"SELECT x FROM t", "SELECT count(*) FROM t", kAbX}) {
    SqliteAnweisung(db, sql).fuehreAus();
  }
  {
    SqliteAnweisung offen(db, kAbX);
    offen.binde(1, std::int64_t{1});
    ASSERT_TRUE(offen.schritt());
    ASSERT_EQ(anweisungenDer(db.roh()).size(), 3u);

    sqlite3* alt = db.roh();
    db.schliesse();
    EXPECT_EQ(anweisungenDer(alt), (std::multiset<std::string>{kAbX}));
    EXPECT_THROW(SqliteAnweisung(db, kAbX).schritt(), SqliteException);
    db = test::rohOeffnen(ordner.filePath(QStringLiteral("andere.db")), datenbankSchluessel());
    db.fuehreAus("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (7);");
  }
  EXPECT_TRUE(anweisungenDer(db.roh()).empty());
  SqliteAnweisung neu(db, kAbX);
  neu.binde(1, std::int64_t{0});
  EXPECT_EQ(zahlen(neu), (std::vector<std::int64_t>{7}));
}

// The handle's connection keeps its statements across transactions and closes with them; the
// file opens again with its key and stays shut to another.
TEST_F(AnweisungsCacheTest, EncryptedFileOpensAfterwardsWithItsKeyAndNotWithAnother) {
  const QString pfad = ordner.filePath(QStringLiteral("handle.db"));
  {
    auto handle = EncryptedDatabase::open(pfad, datenbankSchluessel());
    for (int i = 0; i < 3; ++i) {
      handle->transaction([&](SqliteVerbindung& v) {
        EncryptedDatabase::_metaSchreiben(v, QStringLiteral("probe"), QString::number(i));
      });
      EXPECT_EQ(handle->meta(QStringLiteral("probe")), QString::number(i));
    }
    EXPECT_FALSE(anweisungenDer(handle->zumLesen().roh()).empty());
    handle->close();
  }
  EXPECT_THROW(EncryptedDatabase::open(pfad, datenbankSchluessel(1)), DatabaseUnlockException);
  auto handle = EncryptedDatabase::open(pfad, datenbankSchluessel());
  EXPECT_EQ(handle->meta(QStringLiteral("probe")), QStringLiteral("2"));
  EXPECT_EQ(handle->generation(), 3);
  handle->close();
  EXPECT_THROW(EncryptedDatabase::open(pfad, datenbankSchluessel(2)), DatabaseUnlockException);
}

}  // namespace
}  // namespace kelto
