/*
 * Runs EncryptedDatabase against real files in a temporary directory and checks what reaches the
 * disk, who may open it and how writes are counted. A typical test opens a handle with a fixed
 * test key, writes through transaction(), and then looks at the result through the handle, through
 * a raw second connection or in the bytes of the file. Raw connections from test::rohOeffnen get
 * past the rule of one open handle per path, so they can play another writer or edit rows
 * directly. A handle must be closed or destroyed before its path is opened again, which is why
 * many steps sit in their own block. Errors are mostly compared by their full text, so a changed
 * message fails here too.
 */
#include "core/store/encrypted_database.h"
#include "core/errors/fehler.h"
#include "core/store/seiten_chiffre.h"
#include "core/store/sqlite_api.h"
#include "core/store/sqlite_zugang_native.h"
#include "store_test_hilfe.h"
#include "support/run_task.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace kelto {
namespace {

using test::dateiInhalt;
using test::datenbankSchluessel;
using test::fehlerTextVon;

// The framework builds a new fixture for each test, so no file carries over from one test to the
// next.
class EncryptedDatabaseTest : public ::testing::Test {
 protected:
  // Only puts the name together and creates nothing, so tests can also use it for files that must
  // be absent.
  QString pfad(const QString& name = QStringLiteral("kelto.db")) const { return ordner.filePath(name); }

  // Deleted with its contents when the fixture is destroyed, which is after the handles local to
  // the test body have closed their files.
  QTemporaryDir ordner;
};

// Replaces existing content. The file is closed, and so written out, when the function returns. A
// failed ASSERT leaves only this helper: the test is marked as failed, but its caller carries on.
void schreibeDatei(const QString& pfad, const QByteArray& inhalt) {
  QFile datei(pfad);
  ASSERT_TRUE(datei.open(QIODevice::WriteOnly));
  datei.write(inhalt);
}

// Goes through transaction(), so each successful call also raises the generation by one. The
// generations expected below include these calls: a new file stands at 0, and at 1 after one call.
void schreibeMeta(EncryptedDatabase& db, const QString& key, const QString& value) {
  db.transaction([&](SqliteVerbindung& c) { EncryptedDatabase::_metaSchreiben(c, key, value); });
}

TEST_F(EncryptedDatabaseTest, NewFileIsEncryptedAndReadableWithItsKey) {
  const QString geheim = QStringLiteral("klartext-der-nie-auf-der-platte-steht");
  {
    // The block closes the handle before the file is read. In WAL mode a commit lands in the -wal
    // file first, and closing the last connection moves it into the main file, which is the one
    // searched below.
    auto db = EncryptedDatabase::open(pfad(), datenbankSchluessel());
    schreibeMeta(*db, QStringLiteral("probe"), geheim);
  }
  const QByteArray inhalt = dateiInhalt(pfad());
  // At least one page must be there, otherwise the three negative checks would also pass on an
  // empty file.
  ASSERT_GE(inhalt.size(), 4096);
  EXPECT_FALSE(inhalt.startsWith(QByteArrayLiteral("SQLite format 3")));
  EXPECT_FALSE(inhalt.contains(geheim.toUtf8()));
  // SQLite stores the text of each CREATE statement in the database itself, so a plain file would
  // contain these words.
  EXPECT_FALSE(inhalt.contains(QByteArrayLiteral("CREATE TABLE")));

  // Reading the value back shows that it really is in the file and that the searches did not
  // merely miss a write that never happened.
  auto db = EncryptedDatabase::open(pfad(), datenbankSchluessel());
  EXPECT_EQ(db->meta(QStringLiteral("probe")), geheim);
}

// The key goes to the cipher as bytes, never as SQL text: SQLite keeps copies of a statement's
// text in buffers it frees without wiping, and hands that text to every statement trace.
TEST_F(EncryptedDatabaseTest, KeyNeverAppearsInStatementText) {
  const SecretBytes key = datenbankSchluessel();
  // Hex is how SQL text would carry raw bytes, as in a blob literal. The search below ignores case
  // because hex digits can be written either way.
  const QByteArray hex = key.toByteArrayUnsafe().toHex();
  QStringList gesehen;
  // Captures nothing, so that it converts to the plain function pointer SQLite expects; the list
  // arrives through the context pointer instead.
  const auto mitschreiben = [](unsigned, void* kontext, void* anweisung, void*) {
    // The expanded text has the bound values filled in, so a key handed over as a parameter would
    // be found as well. The caller owns the string and must release it with sqlite3_free.
    char* text = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(anweisung));
    static_cast<QStringList*>(kontext)->append(QString::fromUtf8(text));
    sqlite3_free(text);
    return 0;
  };
  {
    // Takes the steps of unlocking one by one instead of calling open(), because the trace has to
    // be in place before the key is set. The list is declared outside the block and so outlives
    // the connection that writes to it.
    SqliteVerbindung db = sqlite_zugang_native::oeffneDatei(pfad());
    sqlite3_trace_v2(db.roh(), SQLITE_TRACE_STMT, mitschreiben, &gesehen);
    EncryptedDatabase::_entsperren(db, key);
    EncryptedDatabase::_pruefeVerschluesselung(db);
    EncryptedDatabase::_pruefeSchluessel(db);
    // Creating a table forces a first page to be written, which gives the checks after the block a
    // file to look at.
    db.fuehreAus("CREATE TABLE t (x)");
  }
  // Without this, a trace that recorded nothing would let the loop below pass unchecked.
  ASSERT_FALSE(gesehen.isEmpty());
  for (const QString& text : gesehen) {
    EXPECT_FALSE(text.contains(QString::fromLatin1(hex), Qt::CaseInsensitive)) << text.toStdString();
  }
  // The file was keyed all the same: the handle opens it, and another key does not.
  EXPECT_FALSE(dateiInhalt(pfad()).startsWith(QByteArrayLiteral("SQLite format 3")));
  // The returned handle is a temporary that dies at the end of the statement, so the path is free
  // for the next line.
  EXPECT_NE(EncryptedDatabase::open(pfad(), key), nullptr);
  EXPECT_THROW(EncryptedDatabase::open(pfad(), datenbankSchluessel(1)), DatabaseUnlockException);
}

TEST_F(EncryptedDatabaseTest, KeyOfWrongLengthIsRefusedBeforeAnyFileExists) {
  // One byte too few, one too many, and none at all.
  for (std::size_t laenge : {31u, 33u, 0u}) {
    SCOPED_TRACE(laenge);
    EXPECT_EQ(fehlerTextVon<ArgumentError>([&] { EncryptedDatabase::open(pfad(), SecretBytes(laenge)); }),
              QStringLiteral("ArgumentError: Datenbankschluessel muss 32 Bytes haben, hat ") + QString::number(laenge));
    EXPECT_FALSE(QFileInfo::exists(pfad()));
  }
  // The same path opens now, so none of the three refusals left it marked as open.
  EXPECT_NE(EncryptedDatabase::open(pfad(), datenbankSchluessel()), nullptr);
}

TEST_F(EncryptedDatabaseTest, WrongKeyOrDamagedFileFailsAndLeavesFileAndPathAlone) {
  {
    auto db = EncryptedDatabase::open(pfad(), datenbankSchluessel());
    schreibeMeta(*db, QStringLiteral("probe"), QStringLiteral("da"));
  }
  // Taken after the block has closed the handle, so the comparison below is not disturbed by a
  // checkpoint.
  const QByteArray vorher = dateiInhalt(pfad());
  // 26 is SQLITE_NOTADB. A wrong key and damaged content both give a first page that cannot be
  // read, so one message has to cover both.
  EXPECT_EQ(fehlerTextVon<DatabaseUnlockException>([&] { EncryptedDatabase::open(pfad(), datenbankSchluessel(1)); }),
            QStringLiteral("DatabaseUnlockException: falscher Schluessel oder beschaedigte Datei "
                           "(SQLite-Code 26)"));
  EXPECT_EQ(dateiInhalt(pfad()), vorher);
  EXPECT_FALSE(QFileInfo::exists(pfad() + QStringLiteral("-wal")));

  // The path is free again: the right key opens at once.
  auto db = EncryptedDatabase::open(pfad(), datenbankSchluessel());
  EXPECT_EQ(db->meta(QStringLiteral("probe")), QStringLiteral("da"));
  db->close();

  QFile kaputt(pfad(QStringLiteral("kaputt.db")));
  ASSERT_TRUE(kaputt.open(QIODevice::WriteOnly));
  // 8192 bytes are two pages of 4096, so the file is not refused for being too short; its content
  // has to be the reason.
  kaputt.write(QByteArray(8192, '\x5a'));
  kaputt.close();
  EXPECT_EQ(fehlerTextVon<DatabaseUnlockException>(
                [&] { EncryptedDatabase::open(pfad(QStringLiteral("kaputt.db")), datenbankSchluessel()); }),
            QStringLiteral("DatabaseUnlockException: falscher Schluessel oder beschaedigte Datei "
                           "(SQLite-Code 26)"));
  EXPECT_EQ(dateiInhalt(pfad(QStringLiteral("kaputt.db"))), QByteArray(8192, '\x5a'));
}

// Pages go through the program's own page functions (contexts kept per thread, IVs from a
// stream per thread) with the bytes of the library's own: a file written either way reads the
// other way, and a page changed on disk is refused either way.
TEST_F(EncryptedDatabaseTest, PagesWrittenWithEitherPageFunctionsReadWithTheOther) {
  ASSERT_TRUE(seiten_chiffre::einrichten());
  std::vector<QByteArray> zeilen;
  // Lengths run from 900 to 1199 bytes, 314850 in all, or about 77 pages of 4096. That keeps the
  // file above the 40 pages required further down. Neighbouring rows differ in length and letter,
  // so a mixed-up row would show.
  for (int i = 0; i < 300; ++i) zeilen.push_back(QByteArray(900 + i, static_cast<char>('a' + i % 26)));
  // Puts the switch back on every way out, including a failed ASSERT, since the setting outlives
  // the connections and would otherwise reach later tests.
  struct Zurueck {
    ~Zurueck() { seiten_chiffre::_nurBibliothek(false); }
  } zurueck;
  // First round: written with the program's functions, read with the library's. Second round: the
  // reverse.
  for (const auto& [schreibtEigene, name] : {std::pair{true, "eigene.db"}, std::pair{false, "bibliothek.db"}}) {
    SCOPED_TRACE(name);
    const QString datei = pfad(QString::fromLatin1(name));
    // Must be set before the connection is opened; the check after opening confirms that the
    // choice took hold.
    seiten_chiffre::_nurBibliothek(!schreibtEigene);
    {
      SqliteVerbindung db = test::rohOeffnen(datei, datenbankSchluessel());
      EXPECT_EQ(seiten_chiffre::_eigeneEingetragen(), schreibtEigene);
      db.fuehreAus("CREATE TABLE t (n INTEGER PRIMARY KEY, b BLOB NOT NULL)");
      // One transaction for all 300 rows avoids a commit, and its sync, for each insert.
      db.fuehreAus("BEGIN");
      SqliteAnweisung ein(db, "INSERT INTO t (n, b) VALUES (?, ?)");
      for (std::size_t i = 0; i < zeilen.size(); ++i) {
        // Numbering from 0 lets ORDER BY n return the rows in the order of the vector they are
        // compared with.
        ein.binde(1, static_cast<std::int64_t>(i)).bindeBytes(2, zeilen[i]);
        ein.fuehreAus();
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        ein.zuruecksetzen();
      }
      db.fuehreAus("COMMIT");
    }
    seiten_chiffre::_nurBibliothek(schreibtEigene);
    {
      SqliteVerbindung db = test::rohOeffnen(datei, datenbankSchluessel());
      EXPECT_EQ(seiten_chiffre::_eigeneEingetragen(), !schreibtEigene);
      SqliteAnweisung lies(db, "SELECT b FROM t ORDER BY n");
      std::vector<QByteArray> gelesen;
      while (lies.schritt()) gelesen.push_back(lies.bytes(0));
      EXPECT_EQ(gelesen, zeilen);
    }

    // One byte of a page in the middle of the table.
    QFile f(datei);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_GT(f.size(), 40 * 4096);
    // Offset 82420, byte 500 of the 21st page.
    ASSERT_TRUE(f.seek(20 * 4096 + 500));
    char byte = 0;
    ASSERT_TRUE(f.getChar(&byte));
    // Reading the byte moved the position on by one, so it has to be set back before writing.
    ASSERT_TRUE(f.seek(20 * 4096 + 500));
    // XOR with 1 flips one bit, so the new byte is certain to differ from the old one.
    ASSERT_TRUE(f.putChar(static_cast<char>(byte ^ 0x01)));
    f.close();
    for (const bool eigene : {true, false}) {
      seiten_chiffre::_nurBibliothek(!eigene);
      SqliteVerbindung db = test::rohOeffnen(datei, datenbankSchluessel());
      // The sum needs every row, so the scan cannot finish without reading the altered page.
      EXPECT_THROW(
          {
            SqliteAnweisung lies(db, "SELECT sum(length(b)) FROM t");
            lies.fuehreAus();
          },
          SqliteException)
          << (eigene ? "own page functions" : "the library's");
    }
  }
}

// Asking whether a key opens the file changes nothing and works beside the one open handle.
TEST_F(EncryptedDatabaseTest, WhetherAKeyOpensTheFileIsAnsweredWithoutTouchingIt) {
  {
    auto db = EncryptedDatabase::open(pfad(), datenbankSchluessel());
    schreibeMeta(*db, QStringLiteral("probe"), QStringLiteral("da"));
  }
  schreibeDatei(pfad(QStringLiteral("kurz.db")), QByteArray(100, '\x5a'));
  schreibeDatei(pfad(QStringLiteral("kaputt.db")), QByteArray(8192, '\x5a'));
  // The number in schluessel selects the test key; 0 gives the same key as the call without an
  // argument, which the first case relies on.
  struct Fall {
    const char* name;
    QString datei;
    std::uint8_t schluessel;
    bool oeffnet;
  };
  const Fall faelle[] = {
      {"its key", pfad(), 0, true},
      {"another key", pfad(), 1, false},
      {"no file", pfad(QStringLiteral("fehlt.db")), 0, false},
      {"shorter than a page", pfad(QStringLiteral("kurz.db")), 0, false},
      {"not a database", pfad(QStringLiteral("kaputt.db")), 0, false},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    const QByteArray vorher = dateiInhalt(f.datei);
    // Comparing the names in the directory catches a leftover -wal or -shm file, and in the "no
    // file" case a database created by the question itself.
    const QStringList dateien = QDir(ordner.path()).entryList(QDir::Files);
    EXPECT_EQ(EncryptedDatabase::oeffnetMit(f.datei, datenbankSchluessel(f.schluessel)), f.oeffnet);
    EXPECT_EQ(dateiInhalt(f.datei), vorher);
    EXPECT_EQ(QDir(ordner.path()).entryList(QDir::Files), dateien);
  }
  // A key of the wrong length is an error of the caller and throws; a key that merely does not fit
  // is answered with false.
  EXPECT_THROW(EncryptedDatabase::oeffnetMit(pfad(), SecretBytes(16)), ArgumentError);

  // While the program holds the file open, and the handle stays usable.
  auto db = EncryptedDatabase::open(pfad(), datenbankSchluessel());
  EXPECT_TRUE(EncryptedDatabase::oeffnetMit(pfad(), datenbankSchluessel()));
  EXPECT_FALSE(EncryptedDatabase::oeffnetMit(pfad(), datenbankSchluessel(1)));
  schreibeMeta(*db, QStringLiteral("probe"), QStringLiteral("weiter"));
  EXPECT_EQ(db->meta(QStringLiteral("probe")), QStringLiteral("weiter"));
}

// The core opens the database only when the vault holds an identity, so an existing file is
// expected to hold the database. One too short to hold a database page (an empty file above
// all, which the library would take for a new database) is damaged: opening it must neither
// replace it with an empty database nor touch it. A file that does not exist is new.
TEST_F(EncryptedDatabaseTest, ExistingFileShorterThanAPageIsDamagedNotNew) {
  // From an empty file up to 4095 bytes, one short of a full page.
  for (const qsizetype groesse : {0, 1, 2, 100, 511, 4095}) {
    SCOPED_TRACE(groesse);
    const QString kurz = pfad(QStringLiteral("kurz-%1.db").arg(groesse));
    QFile datei(kurz);
    ASSERT_TRUE(datei.open(QIODevice::WriteOnly));
    datei.write(QByteArray(groesse, '\0'));
    datei.close();
    EXPECT_EQ(fehlerTextVon<DatabaseUnlockException>([&] { EncryptedDatabase::open(kurz, datenbankSchluessel()); }),
              QStringLiteral("DatabaseUnlockException: falscher Schluessel oder beschaedigte Datei "
                             "(SQLite-Code 26)"));
    EXPECT_EQ(dateiInhalt(kurz), QByteArray(groesse, '\0'));
    EXPECT_FALSE(QFileInfo::exists(kurz + QStringLiteral("-wal")));
  }
  // A new file is at least a page long as soon as open returns, before any checkpoint: a
  // crash from then on never leaves a file that the next open calls damaged.
  auto neu = EncryptedDatabase::open(pfad(QStringLiteral("neu.db")), datenbankSchluessel());
  EXPECT_EQ(neu->generation(), 0);
  // Measured while the handle is still open, so the length cannot come from the checkpoint made on
  // closing.
  EXPECT_GE(QFileInfo(pfad(QStringLiteral("neu.db"))).size(), 4096);
}

TEST_F(EncryptedDatabaseTest, FileTheLibraryCannotCreateGivesItsOwnErrorAndFreesThePath) {
  // SQLite creates a missing file but not a missing directory.
  const QString ohneOrdner = pfad(QStringLiteral("fehlt/kelto.db"));
  for (int versuch = 0; versuch < 2; ++versuch) {
    try {
      EncryptedDatabase::open(ohneOrdner, datenbankSchluessel());
      FAIL() << "kein Fehler";
    } catch (const SqliteException& e) {
      EXPECT_EQ(e.code(), 14);  // SQLITE_CANTOPEN, each time: the path was released
    }
  }
}

TEST_F(EncryptedDatabaseTest, OneOpenPerFileWhateverTheSpellingOfItsPath) {
  // The directory must exist for the spelling with "unter/.." to lead anywhere on disk.
  ASSERT_TRUE(QDir(ordner.path()).mkdir(QStringLiteral("unter")));
  const QString alt = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(ordner.path()));
  // The working directory belongs to the whole process. This object is declared before the
  // handles, so they close first, then the old directory is restored, and only then does the
  // fixture delete the temporary one.
  struct Zurueck {
    QString pfad;
    ~Zurueck() { QDir::setCurrent(pfad); }
  } zurueck{alt};

  auto erster = EncryptedDatabase::open(QStringLiteral("kelto.db"), datenbankSchluessel());
  const QString absolut = QDir::cleanPath(QDir(ordner.path()).absoluteFilePath(QStringLiteral("kelto.db")));
  EXPECT_EQ(erster->pfad(), absolut);
  for (const QString& anders : {absolut, ordner.path() + QStringLiteral("/unter/../kelto.db"),
                                ordner.path() + QStringLiteral("//./kelto.db"), QStringLiteral("./kelto.db")}) {
    SCOPED_TRACE(anders.toStdString());
    EXPECT_EQ(fehlerTextVon<StateError>([&] { EncryptedDatabase::open(anders, datenbankSchluessel()); }),
              QStringLiteral("StateError: Datenbank ist in diesem Isolate bereits offen: ") + absolut);
  }
  // The first handle is untouched by the refusals.
  schreibeMeta(*erster, QStringLiteral("probe"), QStringLiteral("1"));
  // Just the one write is counted; the four refused opens add nothing.
  EXPECT_EQ(erster->generation(), 1);

  // close() alone gives the path back: the object still exists when the next handle opens.
  erster->close();
  auto zweiter = EncryptedDatabase::open(absolut, datenbankSchluessel());
  EXPECT_EQ(zweiter->meta(QStringLiteral("probe")), QStringLiteral("1"));
}

TEST_F(EncryptedDatabaseTest, EveryTransactionCountsTheGenerationUp) {
  {
    auto db = EncryptedDatabase::open(pfad(), datenbankSchluessel());
    EXPECT_EQ(db->meta(QStringLiteral("generation")), QStringLiteral("0"));
    EXPECT_EQ(db->generation(), 0);
    // Empty bodies count too, so three of them take the generation from 0 to 3, both in the file
    // and in the handle.
    for (int i = 0; i < 3; ++i) db->transaction([](SqliteVerbindung&) {});
    EXPECT_EQ(db->meta(QStringLiteral("generation")), QStringLiteral("3"));
    EXPECT_EQ(db->generation(), 3);
  }
  auto db = EncryptedDatabase::open(pfad(), datenbankSchluessel());
  EXPECT_EQ(db->generation(), 3);
}

TEST_F(EncryptedDatabaseTest, ConnectionRunsWithItsSettings) {
  auto db = EncryptedDatabase::open(pfad(), datenbankSchluessel());
  std::vector<std::pair<QString, QString>> gefunden;
  // Settings such as synchronous and cache_size belong to one connection, so they are read on the
  // handle's own; a raw second connection would report its own values.
  db->transaction([&](SqliteVerbindung& c) {
    for (const char* pragma :
         {"journal_mode", "synchronous", "temp_store", "secure_delete", "foreign_keys", "cache_size"}) {
      gefunden.emplace_back(QLatin1String(pragma), test::wert(c, std::string("PRAGMA ") + pragma).value_or(QString()));
    }
  });
  // WAL, FULL, MEMORY, on, on, 2000 KiB.
  EXPECT_EQ(gefunden, (std::vector<std::pair<QString, QString>>{
                          {QStringLiteral("journal_mode"), QStringLiteral("wal")},
                          {QStringLiteral("synchronous"), QStringLiteral("2")},
                          {QStringLiteral("temp_store"), QStringLiteral("2")},
                          {QStringLiteral("secure_delete"), QStringLiteral("1")},
                          {QStringLiteral("foreign_keys"), QStringLiteral("1")},
                          {QStringLiteral("cache_size"), QStringLiteral("-2000")},
                      }));
}

// A type of its own, so the catch below matches only what the body threw and shows that
// transaction() passes it on unchanged.
struct KoerperFehler : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST_F(EncryptedDatabaseTest, FailingBodyRollsEverythingBack) {
  auto db = EncryptedDatabase::open(pfad(), datenbankSchluessel());
  schreibeMeta(*db, QStringLiteral("probe"), QStringLiteral("alt"));

  try {
    db->transaction([](SqliteVerbindung& c) {
      EncryptedDatabase::_metaSchreiben(c, QStringLiteral("probe"), QStringLiteral("neu"));
      // A second table is written before the throw, so the rollback has to cover more than the
      // meta row.
      SqliteAnweisung(c, "INSERT INTO contacts (address, added_at, state) VALUES ('a', 1, 0)").fuehreAus();
      throw KoerperFehler("vom Koerper");
    });
    FAIL() << "kein Fehler";
  } catch (const KoerperFehler& e) {
    EXPECT_STREQ(e.what(), "vom Koerper");
  }
  // A failing statement inside the body is rolled back the same way.
  EXPECT_THROW(db->transaction([](SqliteVerbindung& c) {
    // This write succeeds before the next statement fails on a missing table, so there is
    // something to undo.
    EncryptedDatabase::_metaSchreiben(c, QStringLiteral("probe"), QStringLiteral("neu"));
    SqliteAnweisung(c, "INSERT INTO gibt_es_nicht VALUES (1)").fuehreAus();
  }),
               SqliteException);

  EXPECT_EQ(db->meta(QStringLiteral("probe")), QStringLiteral("alt"));
  // One successful write and two rolled back leave 1, in the file as well as in the handle.
  EXPECT_EQ(db->meta(QStringLiteral("generation")), QStringLiteral("1"));
  EXPECT_EQ(db->generation(), 1);
  SqliteVerbindung roh = test::rohOeffnen(pfad(), datenbankSchluessel());
  EXPECT_EQ(test::wert(roh, "SELECT count(*) FROM contacts"), QStringLiteral("0"));

  schreibeMeta(*db, QStringLiteral("probe"), QStringLiteral("danach"));
  // The count moves on from 1 to 2, so the failures left the handle and the file in agreement.
  EXPECT_EQ(db->generation(), 2);
}

TEST_F(EncryptedDatabaseTest, BeginFailsAtOnceWhileAnotherConnectionWrites) {
  auto db = EncryptedDatabase::open(pfad(), datenbankSchluessel());
  SqliteVerbindung andere = test::rohOeffnen(pfad(), datenbankSchluessel());
  // IMMEDIATE takes the write lock right away, where a plain BEGIN would wait for the first write.
  andere.fuehreAus("BEGIN IMMEDIATE");

  bool koerperLief = false;
  try {
    db->transaction([&](SqliteVerbindung&) { koerperLief = true; });
    FAIL() << "kein Fehler";
  } catch (const SqliteException& e) {
    EXPECT_EQ(e.code(), 5);  // SQLITE_BUSY, with no busy timeout
  }
  // The lock is taken before the body is called, so a body never runs without the right to write.
  EXPECT_FALSE(koerperLief);
  andere.fuehreAus("ROLLBACK");

  EXPECT_EQ(db->generation(), 0);
  db->transaction([](SqliteVerbindung&) {});
  EXPECT_EQ(db->meta(QStringLiteral("generation")), QStringLiteral("1"));
}

// A second process commits through its own handle; this handle then refuses to write.
TEST_F(EncryptedDatabaseTest, HandleThatMissedAnotherWritersCommitIsStale) {
  auto db = EncryptedDatabase::open(pfad(), datenbankSchluessel());
  schreibeMeta(*db, QStringLiteral("probe"), QStringLiteral("a"));

  // A separate process is needed because a second EncryptedDatabase::open on this path would be
  // refused here.
  QProcess zweiter;
  zweiter.start(QStringLiteral(KELTO_ZWEITER_SCHREIBER), {pfad()});
  ASSERT_TRUE(zweiter.waitForStarted());
  const SecretBytes key = datenbankSchluessel();
  // The key goes over standard input as a line of hex; only the path is an argument.
  zweiter.write(key.toByteArrayUnsafe().toHex() + '\n');
  zweiter.closeWriteChannel();
  ASSERT_TRUE(zweiter.waitForFinished(30000));
  ASSERT_EQ(zweiter.exitCode(), 0) << zweiter.readAllStandardError().toStdString();
  EXPECT_EQ(db->meta(QStringLiteral("generation")), QStringLiteral("2"));

  bool koerperLief = false;
  EXPECT_EQ(fehlerTextVon<StaleStateException>([&] {
              db->transaction([&](SqliteVerbindung& c) {
                koerperLief = true;
                EncryptedDatabase::_metaSchreiben(c, QStringLiteral("probe"), QStringLiteral("b"));
              });
            }),
            QStringLiteral("StaleStateException: erwartete Stand 1, gefunden 2; der Zustand im "
                           "Arbeitsspeicher ist veraltet"));
  // The stored generation is compared before the body runs, so a stale handle does not start work
  // based on old data.
  EXPECT_FALSE(koerperLief);
  // The refusal does not adopt the newer count: generation() still gives the remembered 1, while
  // meta() reads the 2 in the file. Reading therefore keeps working on a stale handle.
  EXPECT_EQ(db->generation(), 1);
  EXPECT_EQ(db->meta(QStringLiteral("probe")), QStringLiteral("a"));
  EXPECT_EQ(db->meta(QStringLiteral("zweiter")), QStringLiteral("da"));
  EXPECT_EQ(db->meta(QStringLiteral("generation")), QStringLiteral("2"));

  // Reopening reads the current state and ends the condition.
  db->close();
  // The right side is evaluated while the old handle still exists, so without the close() before
  // it this open would be refused.
  db = EncryptedDatabase::open(pfad(), datenbankSchluessel());
  schreibeMeta(*db, QStringLiteral("probe"), QStringLiteral("b"));
  EXPECT_EQ(db->meta(QStringLiteral("generation")), QStringLiteral("3"));
}

TEST_F(EncryptedDatabaseTest, MissingOrBrokenGenerationValue) {
  // The handle is a temporary and closes at the end of the statement, leaving a stored generation
  // of 1.
  EncryptedDatabase::open(pfad(), datenbankSchluessel())->transaction([](SqliteVerbindung&) {});
  {
    SqliteVerbindung roh = test::rohOeffnen(pfad(), datenbankSchluessel());
    roh.fuehreAus("DELETE FROM meta WHERE key = 'generation'");
  }
  {
    auto db = EncryptedDatabase::open(pfad(), datenbankSchluessel());
    // A missing row reads as 0 and is no error, although the file stood at 1 before; the next
    // transaction writes the row again.
    EXPECT_EQ(db->generation(), 0);
    db->transaction([](SqliteVerbindung&) {});
    EXPECT_EQ(db->meta(QStringLiteral("generation")), QStringLiteral("1"));
  }
  {
    SqliteVerbindung roh = test::rohOeffnen(pfad(), datenbankSchluessel());
    // The leading space is something a lenient number parser would skip; here it makes the value
    // invalid.
    roh.fuehreAus("UPDATE meta SET value = ' 1' WHERE key = 'generation'");
  }
  EXPECT_EQ(fehlerTextVon<FormatError>([&] { EncryptedDatabase::open(pfad(), datenbankSchluessel()); }),
            QStringLiteral("FormatError: meta \"generation\" ist keine Dezimalzahl: \" 1\""));
  // The failed open released the path.
  EXPECT_THROW(EncryptedDatabase::open(pfad(), datenbankSchluessel()), FormatError);
}

TEST_F(EncryptedDatabaseTest, MetaTellsAbsentFromEmpty) {
  auto db = EncryptedDatabase::open(pfad(), datenbankSchluessel());
  // A null QString is stored as empty text, so the row exists and reads back as a value.
  schreibeMeta(*db, QStringLiteral("leer"), QString());
  EXPECT_EQ(db->meta(QStringLiteral("fehlt")), std::nullopt);
  const std::optional<QString> leer = db->meta(QStringLiteral("leer"));
  ASSERT_TRUE(leer.has_value());
  EXPECT_TRUE(leer->isEmpty());
}

TEST_F(EncryptedDatabaseTest, ClosedHandleRefusesWork) {
  auto db = EncryptedDatabase::open(pfad(), datenbankSchluessel());
  db->close();
  // Closing twice is allowed and has no further effect.
  db->close();
  EXPECT_FALSE(db->isOpen());
  EXPECT_THROW(db->transaction([](SqliteVerbindung&) {}), StateError);
  EXPECT_THROW(db->meta(QStringLiteral("generation")), StateError);
}

TEST_F(EncryptedDatabaseTest, DeletingRemovesTheFileAndItsCompanions) {
  const auto anlegen = [](const QString& p) {
    QFile f(p);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  };
  // Nothing there: nothing happens.
  test::runTask(sqlite_zugang_native::loescheDatenbank(pfad()));

  // Only the main file.
  EncryptedDatabase::open(pfad(), datenbankSchluessel());
  ASSERT_TRUE(QFileInfo::exists(pfad()));
  test::runTask(sqlite_zugang_native::loescheDatenbank(pfad()));
  EXPECT_FALSE(QFileInfo::exists(pfad()));

  // All three, and a neighbour that must stay.
  for (const char* endung : {"", "-wal", "-shm", "-journal"}) anlegen(pfad() + QLatin1String(endung));
  test::runTask(sqlite_zugang_native::loescheDatenbank(pfad()));
  // Deletion covers the main file, -wal and -shm; the -journal file is the neighbour that stays.
  for (const char* endung : {"", "-wal", "-shm"}) {
    EXPECT_FALSE(QFileInfo::exists(pfad() + QLatin1String(endung))) << endung;
  }
  EXPECT_TRUE(QFileInfo::exists(pfad() + QStringLiteral("-journal")));

  // One that cannot be deleted (here a directory in the place of the log) does not keep the
  // others.
  anlegen(pfad());
  anlegen(pfad() + QStringLiteral("-shm"));
  // A directory with something in it cannot be removed the way a file is, so deleting the log is
  // sure to fail.
  ASSERT_TRUE(QDir(ordner.path()).mkpath(QStringLiteral("kelto.db-wal/drin")));
  test::runTask(sqlite_zugang_native::loescheDatenbank(pfad()));
  EXPECT_FALSE(QFileInfo::exists(pfad()));
  EXPECT_FALSE(QFileInfo::exists(pfad() + QStringLiteral("-shm")));
  EXPECT_TRUE(QFileInfo(pfad() + QStringLiteral("-wal")).isDir());
  // Cleared away because the new database needs this name for its own log.
  ASSERT_TRUE(QDir(pfad() + QStringLiteral("-wal")).removeRecursively());

  // The database can be created anew afterwards.
  auto db = EncryptedDatabase::open(pfad(), datenbankSchluessel(3));
  // The new key differs from the one used before, so a remnant of the old file would have made the
  // open fail; 0 confirms a fresh start.
  EXPECT_EQ(db->generation(), 0);
}

}  // namespace
}  // namespace kelto
