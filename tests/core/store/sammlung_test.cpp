// Group commit of the encrypted database: what a second connection sees of gathered writes,
// when they are committed, what runs after the commit, and what is left when they are lost.
#include "core/errors/fehler.h"
#include "core/store/encrypted_database.h"
#include "core/store/sqlite_api.h"
#include "store_test_hilfe.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

namespace kelto {
namespace {

using test::datenbankSchluessel;

class SammlungTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = EncryptedDatabase::open(pfad(), datenbankSchluessel());
    EncryptedDatabase::SammelHaken haken;
    haken.erwartet = [this] { ++erwartet; };
    haken.verloren = [this] { ++verloren; };
    db->setzeSammelHaken(std::move(haken));
  }
  QString pfad() const { return ordner.filePath(QStringLiteral("kelto.db")); }

  void schreibe(const QString& key, const QString& value) {
    db->transaction([&](SqliteVerbindung& c) { EncryptedDatabase::_metaSchreiben(c, key, value); });
  }
  void gesammelt(const QString& key, const QString& value) {
    EncryptedDatabase::Sammelabschnitt abschnitt(*db);
    schreibe(key, value);
  }
  // What another connection on the file sees: only committed data.
  std::optional<QString> aufDerPlatte(const QString& key) {
    SqliteVerbindung roh = test::rohOeffnen(pfad(), datenbankSchluessel());
    return test::wert(roh, "SELECT value FROM meta WHERE key = '" + key.toStdString() + "'");
  }

  QTemporaryDir ordner;
  std::unique_ptr<EncryptedDatabase> db;
  int erwartet = 0;
  int verloren = 0;
};

TEST_F(SammlungTest, GatheredWritesReachTheDiskTogetherAndTheWaitingActionsRunAfterInOrder) {
  std::vector<QString> lauf;
  db->nachDemCommit([&] { lauf.push_back(QStringLiteral("sofort")); });
  EXPECT_EQ(lauf, std::vector<QString>{QStringLiteral("sofort")});

  gesammelt(QStringLiteral("eins"), QStringLiteral("1"));
  // A gathered write that nothing waits for asks for no commit of its own; the first action
  // that waits does, once.
  EXPECT_EQ(erwartet, 0);
  db->nachDemCommit([&] { lauf.push_back(QStringLiteral("a:") + aufDerPlatte(QStringLiteral("zwei")).value_or("-")); });
  gesammelt(QStringLiteral("zwei"), QStringLiteral("2"));
  db->nachDemCommit([&] { lauf.push_back(QStringLiteral("b")); });
  EXPECT_TRUE(db->sammelt());
  EXPECT_EQ(erwartet, 1);
  // The handle reads its own gathered writes; another connection does not see them yet.
  EXPECT_EQ(db->meta(QStringLiteral("zwei")), QStringLiteral("2"));
  EXPECT_EQ(aufDerPlatte(QStringLiteral("eins")), std::nullopt);
  EXPECT_EQ(lauf.size(), 1U);
  EXPECT_EQ(db->generation(), 2);

  db->schliesseSammlung();
  EXPECT_FALSE(db->sammelt());
  EXPECT_EQ(aufDerPlatte(QStringLiteral("eins")), QStringLiteral("1"));
  EXPECT_EQ(aufDerPlatte(QStringLiteral("generation")), QStringLiteral("2"));
  // Both actions after the commit, in the order they were handed in.
  EXPECT_EQ(lauf, (std::vector<QString>{QStringLiteral("sofort"), QStringLiteral("a:2"), QStringLiteral("b")}));
  db->schliesseSammlung();
  EXPECT_EQ(lauf.size(), 3U);
}

// An action for the next commit asks for none: it runs after a commit asked for by a later
// action, in the order handed in, and each gathering asks once, also after lost writes, which
// drop it. Closing commits and runs it.
TEST_F(SammlungTest, ActionsForTheNextCommitAskForNoneAndRunAfterTheNextOneMadeAnyway) {
  std::vector<QString> lauf;
  const auto merke = [&lauf](const char* name) {
    return [&lauf, name] { lauf.emplace_back(QString::fromLatin1(name)); };
  };
  db->nachDemNaechstenCommit(merke("sofort"));
  db->erwarteCommit();
  EXPECT_EQ(lauf, std::vector<QString>{QStringLiteral("sofort")});
  EXPECT_EQ(erwartet, 0);

  gesammelt(QStringLiteral("eins"), QStringLiteral("1"));
  db->nachDemNaechstenCommit(merke("a"));
  gesammelt(QStringLiteral("zwei"), QStringLiteral("2"));
  db->nachDemNaechstenCommit(merke("b"));
  EXPECT_EQ(erwartet, 0);
  db->nachDemCommit(merke("c"));
  db->erwarteCommit();
  db->nachDemCommit(merke("d"));
  EXPECT_EQ(erwartet, 1);
  EXPECT_EQ(lauf.size(), 1U);
  db->schliesseSammlung();
  EXPECT_EQ(aufDerPlatte(QStringLiteral("zwei")), QStringLiteral("2"));
  EXPECT_EQ(lauf, (std::vector<QString>{QStringLiteral("sofort"), QStringLiteral("a"), QStringLiteral("b"),
                                        QStringLiteral("c"), QStringLiteral("d")}));

  // The next gathering asks again.
  gesammelt(QStringLiteral("drei"), QStringLiteral("3"));
  db->nachDemNaechstenCommit(merke("verloren"));
  db->erwarteCommit();
  EXPECT_EQ(erwartet, 2);
  db->zumLesen().fuehreAus("ROLLBACK");
  EXPECT_THROW(db->schliesseSammlung(), SqliteException);
  EXPECT_EQ(verloren, 1);

  gesammelt(QStringLiteral("vier"), QStringLiteral("4"));
  db->nachDemNaechstenCommit(merke("e"));
  db->nachDemCommit(merke("f"));
  EXPECT_EQ(erwartet, 3);
  gesammelt(QStringLiteral("fuenf"), QStringLiteral("5"));
  db->nachDemNaechstenCommit(merke("g"));
  db->close();
  EXPECT_EQ(aufDerPlatte(QStringLiteral("drei")), std::nullopt);
  EXPECT_EQ(aufDerPlatte(QStringLiteral("fuenf")), QStringLiteral("5"));
  EXPECT_EQ(lauf, (std::vector<QString>{QStringLiteral("sofort"), QStringLiteral("a"), QStringLiteral("b"),
                                        QStringLiteral("c"), QStringLiteral("d"), QStringLiteral("e"),
                                        QStringLiteral("f"), QStringLiteral("g")}));
}

TEST_F(SammlungTest, AnyTransactionOutsideASectionAndCloseCommitWhatWasGatheredFirst) {
  gesammelt(QStringLiteral("eins"), QStringLiteral("1"));
  bool bestaetigt = false;
  db->nachDemCommit([&] { bestaetigt = true; });
  std::optional<QString> vorDemKoerper;
  db->transaction([&](SqliteVerbindung&) { vorDemKoerper = aufDerPlatte(QStringLiteral("eins")); });
  EXPECT_EQ(vorDemKoerper, QStringLiteral("1"));
  EXPECT_TRUE(bestaetigt);
  EXPECT_FALSE(db->sammelt());

  gesammelt(QStringLiteral("zwei"), QStringLiteral("2"));
  db->close();
  EXPECT_EQ(aufDerPlatte(QStringLiteral("zwei")), QStringLiteral("2"));
  db = EncryptedDatabase::open(pfad(), datenbankSchluessel());
  EXPECT_EQ(db->generation(), 3);
}

TEST_F(SammlungTest, AFailingBodyInASectionTakesOnlyItsOwnWritesBack) {
  gesammelt(QStringLiteral("eins"), QStringLiteral("1"));
  {
    EncryptedDatabase::Sammelabschnitt abschnitt(*db);
    EXPECT_THROW(db->transaction([](SqliteVerbindung& c) {
      EncryptedDatabase::_metaSchreiben(c, QStringLiteral("zwei"), QStringLiteral("2"));
      throw std::runtime_error("vom Koerper");
    }),
                 std::runtime_error);
  }
  gesammelt(QStringLiteral("drei"), QStringLiteral("3"));
  db->schliesseSammlung();
  EXPECT_EQ(aufDerPlatte(QStringLiteral("eins")), QStringLiteral("1"));
  EXPECT_EQ(aufDerPlatte(QStringLiteral("zwei")), std::nullopt);
  EXPECT_EQ(aufDerPlatte(QStringLiteral("drei")), QStringLiteral("3"));
  EXPECT_EQ(aufDerPlatte(QStringLiteral("generation")), QStringLiteral("2"));
  EXPECT_EQ(verloren, 0);
}

TEST_F(SammlungTest, LostWritesDropTheWaitingActionsAndLeaveTheHandleUsable) {
  schreibe(QStringLiteral("vorher"), QStringLiteral("0"));
  gesammelt(QStringLiteral("eins"), QStringLiteral("1"));
  bool bestaetigt = false;
  db->nachDemCommit([&] { bestaetigt = true; });
  // The transaction ends behind the handle's back, as if the writes never reached the disk.
  db->zumLesen().fuehreAus("ROLLBACK");
  EXPECT_THROW(db->schliesseSammlung(), SqliteException);
  EXPECT_FALSE(bestaetigt);
  EXPECT_EQ(verloren, 1);
  EXPECT_FALSE(db->sammelt());
  EXPECT_EQ(db->generation(), 1);
  EXPECT_EQ(db->meta(QStringLiteral("eins")), std::nullopt);
  // The next write finds the generation it expects.
  gesammelt(QStringLiteral("zwei"), QStringLiteral("2"));
  db->schliesseSammlung();
  EXPECT_EQ(aufDerPlatte(QStringLiteral("zwei")), QStringLiteral("2"));
  EXPECT_EQ(db->generation(), 2);
}

// A statement on its own (the outbox's rows) commits by itself outside a section and joins what
// is gathered inside one, also when it is the section's first write: by itself it would cost a
// sync of its own and reach the disk ahead of the writes it belongs with.
TEST_F(SammlungTest, AStatementOnItsOwnJoinsTheGatheredWritesInsideASectionEvenAsTheFirstOne) {
  struct Fall {
    const char* name;
    bool imAbschnitt;
    bool vorherGesammelt;
  };
  const Fall faelle[] = {
      {"outside a section", false, false},
      {"first write of a section", true, false},
      {"after a gathered write", true, true},
  };
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(fall.name);
    const QString schluessel = QString::fromLatin1(fall.name);
    if (fall.vorherGesammelt) gesammelt(QStringLiteral("davor"), schluessel);
    const std::int64_t generation = db->generation();
    {
      std::optional<EncryptedDatabase::Sammelabschnitt> abschnitt;
      if (fall.imAbschnitt) abschnitt.emplace(*db);
      EncryptedDatabase::_metaSchreiben(db->fuerEinzelneAnweisung(), schluessel, QStringLiteral("1"));
    }
    EXPECT_EQ(db->generation(), generation);
    EXPECT_EQ(db->sammelt(), fall.imAbschnitt);
    EXPECT_EQ(aufDerPlatte(schluessel), fall.imAbschnitt ? std::nullopt : std::optional(QStringLiteral("1")));
    db->schliesseSammlung();
    EXPECT_EQ(aufDerPlatte(schluessel), QStringLiteral("1"));
    if (fall.vorherGesammelt) {
      EXPECT_EQ(aufDerPlatte(QStringLiteral("davor")), schluessel);
    }
  }
  // Lost with the gathered writes, as a crash before the commit would lose it.
  {
    EncryptedDatabase::Sammelabschnitt abschnitt(*db);
    EncryptedDatabase::_metaSchreiben(db->fuerEinzelneAnweisung(), QStringLiteral("verloren"), QStringLiteral("1"));
  }
  db->zumLesen().fuehreAus("ROLLBACK");
  EXPECT_THROW(db->schliesseSammlung(), SqliteException);
  EXPECT_EQ(db->meta(QStringLiteral("verloren")), std::nullopt);
  EXPECT_EQ(verloren, 1);
}

}  // namespace
}  // namespace kelto
