#pragma once

#include "anfrage.h"
#include "base/json.h"
#include "grund.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <initializer_list>
#include <optional>

// Strict reading of request bodies and frames: the server refuses what a correct client never
// sends (unknown keys, wrong types, decimals for integers, non-standard base64, addresses that
// are not in normal form).
namespace kelto::relay::pruefung {

// A normalised valid address: 56 characters of a-z2-7 with a valid check sum.
bool istAdresse(const QString& text);
// Exactly "[a-z2-7]{52}".
bool istKennung(const QString& text);

// A JSON integer within [von, bis]; nothing for anything else (also 5.0).
std::optional<std::int64_t> ganzzahl(const json::Json& wert, std::int64_t von, std::int64_t bis);
// Standard base64 with padding; nothing when malformed.
std::optional<QByteArray> base64(const json::Json& wert);
// The same check for text passed on as it came: the size it decodes to, nothing when malformed.
std::optional<qsizetype> base64Groesse(const json::Json& wert);

// The request body as one JSON object: size limit (413), media type (415), strict UTF-8 JSON
// without duplicate keys (400).
json::Json koerper(const Anfrage& a, qsizetype grenze);
// The same in two halves, for a body read a part at a time: its size and media type before it
// is read, then the value once `leser` has read it all, with the same refusals.
void pruefeKoerper(const Anfrage& a, qsizetype grenze);
json::Json koerper(json::Stueckleser& leser);

// Reads members of one object; `pfad` prefixes the names in details ("bundle.").
class Leser {
 public:
  Leser(const json::Json& objekt, QString pfad = {}) : _o(objekt), _pfad(std::move(pfad)) {}

  // Refuses members not named here: 400 "unbekannter Schluessel: <pfad><name>", the name cut short.
  void nurDiese(std::initializer_list<const char*> namen) const;
  bool hat(const char* name) const { return _o.contains(name); }
  const json::Json& wert(const char* name) const;                                 // 400 "fehlt: ..." when absent
  QString text(const char* name) const;                                           // 400 "falscher Typ: ..."
  std::int64_t zahl(const char* name, std::int64_t von, std::int64_t bis) const;  // 400 "Zahl ungueltig: ..."
  QString adresse(const char* name) const;                                        // 400 "Adresse ungueltig"
  QByteArray bytes(const char* name, qsizetype laenge, Grund grund) const;        // 400 "<grund>..."
  QString name(const char* name) const { return _pfad + QString::fromLatin1(name); }

 private:
  const json::Json& _o;
  QString _pfad;
};

}  // namespace kelto::relay::pruefung
