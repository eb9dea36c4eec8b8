#include "pruefung.h"

#include "base/codec.h"
#include "core/crypto/kelto_address.h"

#include <QRegularExpression>

#include <limits>
#include <set>
#include <string>
#include <vector>

namespace kelto::relay {

QString Antwort::detail() const {
  const auto w = json::tryParse(body);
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

namespace {

// Collects the keys of every open object and notes a repeated one. Builds no values, so any
// nesting the body size allows is fine.
class DoppelSucher {
 public:
  bool doppelt = false;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::Json::number_integer_t) { return true; }
  bool number_unsigned(json::Json::number_unsigned_t) { return true; }
  bool number_float(json::Json::number_float_t, const json::Json::string_t&) { return true; }
  bool string(json::Json::string_t&) { return true; }
  bool binary(json::Json::binary_t&) { return true; }
  bool start_object(std::size_t) {
    _offen.emplace_back();
    return true;
  }
  bool key(json::Json::string_t& k) {
    if (!_offen.back().insert(k).second) doppelt = true;
    return !doppelt;
  }
  bool end_object() {
    _offen.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  std::vector<std::set<std::string>> _offen;
};

}  // namespace

bool istAdresse(const QString& text) {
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
    return codec::base64DecodedSize(QByteArrayView(wert.get_ref<const std::string&>()));
  } catch (const FormatError&) {
    return std::nullopt;
  }
}

bool ohneDoppelteSchluessel(QByteArrayView text) {
  DoppelSucher sucher;
  json::Json::sax_parse(text.begin(), text.end(), &sucher, nlohmann::detail::input_format_t::json, false);
  return !sucher.doppelt;
}

json::Json koerper(const Anfrage& a, qsizetype grenze) {
  if (a.body.size() > grenze) lehneAb(413, Grund::anfrageZuGross);
  const QByteArray art = a.kopfWert("content-type").value_or(QByteArray()).split(';').first().trimmed().toLower();
  if (art != "application/json") lehneAb(415, Grund::inhaltsart);
  auto wert = json::tryParse(a.body);
  if (!wert) lehneAb(400, Grund::keinJson);
  if (!wert->is_object()) lehneAb(400, Grund::keinJsonObjekt);
  if (!ohneDoppelteSchluessel(a.body)) lehneAb(400, Grund::schluesselDoppelt);
  return std::move(*wert);
}

void Leser::nurDiese(std::initializer_list<const char*> namen) const {
  for (const auto& [k, v] : _o.items()) {
    bool bekannt = false;
    for (const char* n : namen) bekannt = bekannt || k == n;
    if (!bekannt) lehneAb(400, Grund::unbekannterSchluessel, _pfad + peerText(QString::fromStdString(k)));
  }
}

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
  if (!b || b->size() != laenge) lehneAb(400, grund, name(n));
  return *b;
}

}  // namespace pruefung
}  // namespace kelto::relay
