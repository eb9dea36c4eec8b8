/*
 * Checks JSON request bodies and their members and refuses the first fault found through lehneAb,
 * with an HTTP status and a Grund. The free functions answer with false or nullopt, while koerper
 * and Leser turn such answers into refusals. A Leser hands out an object's members by type; its
 * typed getters go through wert, so absence is refused before a wrong type. The lines after a
 * lehneAb call use the value just tested, so they rely on it not returning.
 */
#include "pruefung.h"

#include "base/codec.h"
#include "core/crypto/kelto_address.h"

#include <QRegularExpression>

#include <limits>
#include <string>

namespace kelto::relay {

QString Antwort::detail() const {
  const auto w = json::tryParse(body);
  // Empty for a body that is not JSON, is no object or has no string here; callers cannot tell
  // these from an empty detail.
  if (w && w->is_object() && w->contains("detail") && (*w)["detail"].is_string()) {
    return QString::fromStdString((*w)["detail"].get<std::string>());
  }
  return {};
}

QByteArray statusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    default:
      return "Status";
  }
}

namespace pruefung {

bool istAdresse(const QString& text) {
  // Counts UTF-16 units; as the loop lets only ASCII through, 56 units are 56 characters once
  // isValid runs.
  if (text.size() != 56) return false;
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if (!((u >= 'a' && u <= 'z') || (u >= '2' && u <= '7'))) return false;
  }
  return KeltoAddress::isValid(text);
}

bool istKennung(const QString& text) {
  if (text.size() != 52) return false;
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if (!((u >= 'a' && u <= 'z') || (u >= '2' && u <= '7'))) return false;
  }
  return true;
}

std::optional<std::int64_t> ganzzahl(const json::Json& wert, std::int64_t von, std::int64_t bis) {
  const std::optional<std::int64_t> n = json::intValue(wert);
  if (!n || *n < von || *n > bis) return std::nullopt;
  return n;
}

std::optional<QByteArray> base64(const json::Json& wert) {
  // Tested first because only FormatError is caught below, not a type error from get.
  if (!wert.is_string()) return std::nullopt;
  try {
    return codec::base64Decode(QString::fromStdString(wert.get<std::string>()));
  } catch (const FormatError&) {
    return std::nullopt;
  }
}

std::optional<qsizetype> base64Groesse(const json::Json& wert) {
  if (!wert.is_string()) return std::nullopt;
  try {
    // The view points into the string held by `wert`, so the text is measured without a copy.
    return codec::base64DecodedSize(QByteArrayView(wert.get_ref<const std::string&>()));
  } catch (const FormatError&) {
    return std::nullopt;
  }
}

void pruefeKoerper(const Anfrage& a, qsizetype grenze) {
  if (a.body.size() > grenze) lehneAb(413, Grund::anfrageZuGross);
  // "Application/JSON; charset=utf-8" becomes "application/json"; a missing header becomes an
  // empty value and is refused with 415.
  const QByteArray art = a.kopfWert("content-type").value_or(QByteArray()).split(';').first().trimmed().toLower();
  if (art != "application/json") lehneAb(415, Grund::inhaltsart);
}

json::Json koerper(const Anfrage& a, qsizetype grenze) {
  pruefeKoerper(a, grenze);
  // One pass over the body; only a body it refuses is read again, to tell why.
  auto wert = json::tryParseOhneDoppelte(a.body);
  if (!wert) {
    const auto ohnePruefung = json::tryParse(a.body);
    if (!ohnePruefung) lehneAb(400, Grund::keinJson);
    if (!ohnePruefung->is_object()) lehneAb(400, Grund::keinJsonObjekt);
    // Only a repeated key is left as the cause here: "{" fails as JSON, "[1]" as no object, and
    // {"a":1,"a":2} gets this far.
    lehneAb(400, Grund::schluesselDoppelt);
  }
  if (!wert->is_object()) lehneAb(400, Grund::keinJsonObjekt);
  return std::move(*wert);
}

json::Json koerper(json::Stueckleser& leser) {
  auto wert = leser.ergebnis();
  if (!leser.gueltig()) lehneAb(400, Grund::keinJson);
  if (!leser.objekt()) lehneAb(400, Grund::keinJsonObjekt);
  // Tested last, so that the same body gets the same refusal as in the other overload.
  if (!wert) lehneAb(400, Grund::schluesselDoppelt);
  return std::move(*wert);
}

void Leser::nurDiese(std::initializer_list<const char*> namen) const {
  for (const auto& [k, v] : _o.items()) {
    bool bekannt = false;
    for (const char* n : namen) bekannt = bekannt || k == n;
    if (!bekannt) lehneAb(400, Grund::unbekannterSchluessel, _pfad + peerText(QString::fromStdString(k)));
  }
}

// The reference points into the object given to the constructor, which Leser does not copy, so
// that object must outlive both. A member that is null counts as present and is left to the type
// checks.
const json::Json& Leser::wert(const char* n) const {
  const auto it = _o.find(n);
  if (it == _o.end()) lehneAb(400, Grund::fehlt, name(n));
  return *it;
}

QString Leser::text(const char* n) const {
  const json::Json& w = wert(n);
  if (!w.is_string()) lehneAb(400, Grund::falscherTyp, name(n));
  return QString::fromStdString(w.get<std::string>());
}

std::int64_t Leser::zahl(const char* n, std::int64_t von, std::int64_t bis) const {
  const auto z = ganzzahl(wert(n), von, bis);
  if (!z) lehneAb(400, Grund::zahlUngueltig, name(n));
  return *z;
}

QString Leser::adresse(const char* n) const {
  const json::Json& w = wert(n);
  if (!w.is_string() || !istAdresse(QString::fromStdString(w.get<std::string>()))) {
    lehneAb(400, Grund::adresseUngueltig);
  }
  return QString::fromStdString(w.get<std::string>());
}

QByteArray Leser::bytes(const char* n, qsizetype laenge, Grund grund) const {
  const auto b = base64(wert(n));
  // `laenge` counts decoded bytes: 32 asks for a text of 44 base64 characters. Malformed text and
  // a wrong length share the caller's `grund`.
  if (!b || b->size() != laenge) lehneAb(400, grund, name(n));
  return *b;
}

}  // namespace pruefung
}  // namespace kelto::relay
