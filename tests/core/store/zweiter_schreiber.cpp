// A second process on the same database file: opens it with the key read from standard input
// (hex), commits one transaction and exits. Exit code 0 on success.
#include "core/store/encrypted_database.h"

#include <QByteArray>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string zeile;
  std::getline(std::cin, zeile);
  const QByteArray roh = QByteArray::fromHex(QByteArray::fromStdString(zeile));
  try {
    const kelto::SecretBytes key = kelto::SecretBytes::copyOf(roh);
    auto db = kelto::EncryptedDatabase::open(QString::fromLocal8Bit(argv[1]), key);
    db->transaction([](kelto::SqliteVerbindung& c) {
      kelto::EncryptedDatabase::_metaSchreiben(c, QStringLiteral("zweiter"), QStringLiteral("da"));
    });
    db->close();
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
  return 0;
}
