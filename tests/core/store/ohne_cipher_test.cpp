// Built against plain SQLite, which has no cipher extension.
#include "core/errors/fehler.h"
#include "core/store/encrypted_database.h"
#include "core/store/sqlite_zugang_native.h"
#include "store_test_hilfe.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kelto {
namespace {

QString notEncryptedText(const QString& pfad) {
  return test::fehlerTextVon<DatabaseNotEncryptedException>(
      [&] { EncryptedDatabase::open(pfad, test::datenbankSchluessel()); });
}

TEST(OhneCipher, EveryOpenIsRefusedBeforeAnythingIsWritten) {
  QTemporaryDir ordner;
  const QString pfad = ordner.filePath(QStringLiteral("kelto.db"));
  const QString erwartet = DatabaseNotEncryptedException::instanz().text();
  ASSERT_TRUE(
      erwartet.startsWith(QStringLiteral("DatabaseNotEncryptedException: die geladene "
                                         "SQLite-Bibliothek kennt keine Verschluesselung")));

  EXPECT_EQ(notEncryptedText(pfad), erwartet);
  // Neither the connection settings nor the schema step ran, and the empty file the library
  // made is gone again.
  EXPECT_FALSE(QFileInfo::exists(pfad));
  EXPECT_FALSE(QFileInfo::exists(pfad + QStringLiteral("-wal")));
  // The path was released, so the second attempt meets the same refusal.
  EXPECT_EQ(notEncryptedText(pfad), erwartet);

  // An existing plain database is refused too and stays as it was.
  const QString klar = ordner.filePath(QStringLiteral("klar.db"));
  {
    SqliteVerbindung db = sqlite_zugang_native::oeffneDatei(klar);
    db.fuehreAus("CREATE TABLE t (x); INSERT INTO t VALUES (1);");
  }
  const QByteArray vorher = test::dateiInhalt(klar);
  ASSERT_TRUE(vorher.startsWith(QByteArrayLiteral("SQLite format 3")));
  EXPECT_EQ(notEncryptedText(klar), erwartet);
  EXPECT_EQ(test::dateiInhalt(klar), vorher);
}

}  // namespace
}  // namespace kelto
