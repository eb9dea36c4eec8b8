/*
 * Gives the repository tests a common base: each test gets its own encrypted SQLite file in a
 * temporary folder, a clock moved by hand and a repository working on both. The builder functions
 * fill in defaults, so a test names only the values it cares about. The raw SQL helpers go around
 * the repository, to plant rows it would not write itself and to look at what it really stored.
 */
#pragma once

#include "base/async/clock.h"
#include "core/models/contact.h"
#include "core/models/message.h"
#include "core/store/chat_repository/chat_repository.h"
#include "core/store/encrypted_database.h"
#include "core/store/store_test_hilfe.h"
#include "signal_store_fixture.h"

#include <gtest/gtest.h>

#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kelto::test {

constexpr std::int64_t kStart = 1'760'000'000'000;  // ms

inline const QString kAnna = QStringLiteral("anna");
inline const QString kBen = QStringLiteral("ben");
inline const QString kIch = QStringLiteral("ich");

inline Zeit ms(std::int64_t millis) { return zeitAusMillis(millis); }

inline Message nachricht(const QString& id, const QString& chat, const QString& sender, bool mine,
                         MessageStatus status = MessageStatus::sent, Message::Optionen optionen = {},
                         MessageKind kind = MessageKind::text, const QString& body = QStringLiteral("hallo"),
                         std::int64_t sentAt = kStart) {
  return Message(id, chat, sender, body, kind, mine, ms(sentAt), status, std::move(optionen));
}

inline Contact kontakt(const QString& address, std::int64_t addedAt = kStart, ContactState state = ContactState::active,
                       Contact::Optionen optionen = {}) {
  return Contact(address, ms(addedAt), state, std::move(optionen));
}

// A real encrypted database in a temporary folder, a manual clock and the repository over both.
class ChatRepositoryTest : public ::testing::Test {
 protected:
  // kStart is in milliseconds and the clock takes it times 1000; a time the repository stores in
  // milliseconds therefore comes out as kStart again.
  ChatRepositoryTest()
      : uhr(kStart * 1000),
        db(EncryptedDatabase::open(ordner.filePath(QStringLiteral("kelto.db")), datenbankSchluessel())),
        repo(*db, uhr) {}

  // Runs SQL for fixtures in a transaction of its own.
  void sql(const std::string& text) {
    db->transaction([&](SqliteVerbindung& v) { v.fuehreAus(text.c_str()); });
  }
  std::optional<QString> abfrage(const std::string& text) { return wert(db->zumLesen(), text); }
  // A missing value becomes -1, so it cannot pass for a count of 0.
  std::int64_t zahl(const std::string& text) { return abfrage(text).value_or(QStringLiteral("-1")).toLongLong(); }

  // A store with one unwritten change.
  std::unique_ptr<KeltoSignalStore> schmutzigerStore(std::uint32_t preKeyId = 7) {
    auto store = neuerStore(neueSchluessel(), 1234);
    store->storePreKey(preKeyId, signalproto::PreKeyRecord::generate(preKeyId));
    return store;
  }

  // The order of declaration matters: the folder must exist before the database opens in it, and
  // the repository needs the open database. Destruction runs backwards, so the folder goes last.
  QTemporaryDir ordner;
  async::ManualClock uhr;
  std::unique_ptr<EncryptedDatabase> db;
  ChatRepository repo;
};

}  // namespace kelto::test
