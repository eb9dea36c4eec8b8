# The sources of the encrypted database, for the binaries that compile it against plain SQLite
# (define KELTO_SQLITE_OHNE_CIPHER and link SQLite::SQLite3). kelto_core carries SQLCipher, and
# the two libraries must never share a binary.
find_package(SQLite3 REQUIRED)
set(KELTO_DATENBANK_QUELLEN
  ${CMAKE_CURRENT_LIST_DIR}/../errors/fehler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sqlite_verbindung.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sqlite_anweisungs_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sqlite_zugang_native.cpp
  ${CMAKE_CURRENT_LIST_DIR}/encrypted_database.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sammlung.cpp
  ${CMAKE_CURRENT_LIST_DIR}/schema.cpp)
