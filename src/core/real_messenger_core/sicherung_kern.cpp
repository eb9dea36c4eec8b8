// Backups of the open database, optionally with the present attachment files, and playing them
// back into the open database.

#include "base/codec.h"
#include "base/json.h"
#include "core/anhang/ruhe_datei.h"
#include "core/errors/fehler.h"
#include "core/real_messenger_core/real_messenger_core.h"
#include "core/store/sicherung/sicherung.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace kelto {

namespace {

// One chunk of bytes already in memory.
std::function<QCoro::Task<std::optional<QByteArray>>()> einmalig(QByteArray daten) {
  // The optional is shared between copies of the function and carries the state from call to call:
  // the first call yields the bytes, every later one an empty optional.
  auto rest = std::make_shared<std::optional<QByteArray>>(std::move(daten));
  return [rest]() -> QCoro::Task<std::optional<QByteArray>> {
    std::optional<QByteArray> stueck = std::move(*rest);
    // Moving out of an optional leaves it engaged; without the reset a second call would hand out
    // a moved-from array instead of nothing.
    rest->reset();
    co_return stueck;
  };
}

// Throws when the key is absent or its value is no string; the import relies on that to drop a
// damaged element through its `catch`.
QString textVon(const json::Json& objekt, const char* schluessel) {
  return QString::fromStdString(objekt.at(schluessel).get<std::string>());
}

}  // namespace

QCoro::Task<QByteArray> RealMessengerCore::erstelleSicherung(bool mitDateien) {
  _fordereChats();
  const std::shared_ptr<bool> lebt = _lebt;
  const std::uint64_t stand = _oeffnungsStand;
  std::optional<SecretBytes> entropy = co_await _tresor->read();
  // `*lebt` comes first, since no member may be read once the core is gone. A database closed and
  // opened again during the wait has another `_oeffnungsStand` and ends the backup too.
  if (!*lebt || stand != _oeffnungsStand || !_chats || !entropy) throw NotInitializedException(kNichtInitialisiert);
  json::Json inhalt = _chats->sicherungsInhalt();
  if (mitDateien) {
    json::Json dateien = json::Json::array();
    for (const AnhangEintrag& zeile : _chats->anhaengeFuerSicherung()) {
      // A row whose file was never fetched or has vanished is passed over; it does not fail the
      // backup.
      if (!zeile.pfad() || !QFileInfo::exists(*zeile.pfad())) continue;
      const QByteArray daten = co_await _liesAnhang(*zeile.pfad());
      dateien.push_back(json::Json{{"chat_id", zeile.chatId().toStdString()},
                                   {"sender_id", zeile.senderId().toStdString()},
                                   {"message_id", zeile.messageId().toStdString()},
                                   {"name", zeile.name().toStdString()},
                                   {"daten", codec::base64Encode(daten).toStdString()}});
    }
    inhalt["dateien"] = std::move(dateien);
  }
  SecretBytes schluessel = co_await Sicherung::schluessel(std::move(*entropy));
  co_return co_await Sicherung::verpacke(std::move(inhalt), std::move(schluessel));
}

QCoro::Task<std::int64_t> RealMessengerCore::spieleSicherungEin(QByteArray bytes) {
  _fordereChats();
  const std::shared_ptr<bool> lebt = _lebt;
  const std::uint64_t stand = _oeffnungsStand;
  // Asked again after waits: the short circuit keeps the members untouched when the core is gone.
  auto offen = [&] { return *lebt && stand == _oeffnungsStand && _chats; };
  std::optional<SecretBytes> entropy = co_await _tresor->read();
  if (!offen() || !entropy) throw NotInitializedException(kNichtInitialisiert);
  SecretBytes schluessel = co_await Sicherung::schluessel(std::move(*entropy));
  // Unpacked before anything is written: bytes that cannot be opened throw here and leave the
  // database as it was.
  const json::Json inhalt = co_await Sicherung::entpacke(std::move(bytes), std::move(schluessel));
  if (!offen()) throw NotInitializedException(kNichtInitialisiert);
  // The rows come before the files, because each file below is put only where a matching
  // attachment row exists. The result counts what this call reports; files do not change it.
  const std::int64_t neu = _chats->spieleSicherungEin(inhalt);

  const auto dateien = inhalt.find("dateien");
  if (dateien != inhalt.end() && dateien->is_array() && !dateien->empty()) {
    const QString ordner = _anhangOrdner();
    QDir().mkpath(ordner);
    const SecretBytes ruhe = _ruheKopie();
    for (const json::Json& element : *dateien) {
      // Declared outside the `try` so that the `catch` sees it, and set only once the file is
      // written: a failure before that has nothing to remove here.
      std::optional<QString> geschrieben;
      try {
        if (!element.is_object() || !offen()) continue;
        const QString chat = textVon(element, "chat_id");
        const QString sender = textVon(element, "sender_id");
        const QString id = textVon(element, "message_id");
        // Read anew for each element: a second element for the same message then finds the row
        // already `da` and is skipped.
        const Geordnet<QString, AnhangEintrag> zeilen = _chats->anhaenge(chat);
        const AnhangEintrag* zeile = zeilen.finde(id);
        if (!zeile || zeile->senderId() != sender || zeile->zustand() == AnhangZustand::da || zeile->einmal()) {
          continue;
        }
        const QString ziel = _freieAnhangDatei(ordner, textVon(element, "name"));
        const QByteArray daten = codec::base64Decode(textVon(element, "daten"));
        co_await _legeAb(ziel, einmalig(daten), ruhe.clone());
        geschrieben = ziel;
        // Thrown rather than skipped, so that the `catch` removes the file just written; the
        // elements after it stop at the check at the top of the loop.
        if (!offen()) throw NotInitializedException(kNichtInitialisiert);
        _chats->setzeAnhangZustand(chat, sender, id, AnhangZustand::da, ziel);
      } catch (...) {
        // One unusable element is skipped; a file whose row could not take it goes again, so
        // that no file lies in the folder without a row.
        if (geschrieben) QFile::remove(*geschrieben);
      }
    }
  }
  if (*lebt) {
    try {
      co_await _richteNaheEin();
    } catch (...) {
      // Nearby failures never reach the user.
    }
  }
  co_return neu;
}

}  // namespace kelto
