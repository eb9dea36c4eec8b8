#include "base/json.h"

#include "base/errors.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelto::json {

namespace {

[[noreturn]] void wrongType(const char* what, const char* expected, const Json& value) {
  throw TypeError(QStringLiteral("%1: erwartet %2, war %3")
                      .arg(QString::fromUtf8(what), QString::fromLatin1(expected), typeName(value)));
}

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) wrongType(key, "object", object);
  return findMember(object, key);
}

// Builds the parsed value. nlohmann's own builder inserts each member into its object as
// it arrives; a growing ordered object then copies its earlier members, and that copy
// recurses once per level of nesting, so peer input nested deeply enough before a
// further member exhausts the stack. Here the members of an object are gathered first
// and moved into an object of the right size, and no value is ever copied. Repeated keys
// keep their first place and their last value, as before.
class Aufbau {
 public:
  explicit Aufbau(bool doppeltVerboten = false) : _doppeltVerboten(doppeltVerboten) {}
  bool null() { return wert(Json()); }
  bool boolean(bool b) { return wert(Json(b)); }
  bool number_integer(Json::number_integer_t n) { return wert(Json(n)); }
  bool number_unsigned(Json::number_unsigned_t n) { return wert(Json(n)); }
  bool number_float(Json::number_float_t x, const Json::string_t&) { return wert(Json(x)); }
  bool string(Json::string_t& s) { return wert(Json(std::move(s))); }
  bool binary(Json::binary_t& b) { return wert(Json::binary(std::move(b))); }
  bool start_object(std::size_t) {
    tiefer();
    _offen.emplace_back().objekt = true;
    return true;
  }
  bool key(Json::string_t& k) {
    _offen.back().schluessel = std::move(k);
    return true;
  }
  bool end_object() {
    Ebene ebene = schliesse();
    // A repeated key hands its value to the first place of that key. Found through a
    // sorted map: the ordered object's own lookup is linear (quadratic for many members),
    // and an unseeded hash would let a peer precompute colliding keys.
    std::map<std::string_view, std::size_t> erste;
    std::vector<bool> wiederholt(ebene.mitglieder.size());
    for (std::size_t i = 0; i < ebene.mitglieder.size(); ++i) {
      const auto [stelle, neu] = erste.emplace(ebene.mitglieder[i].first, i);
      if (!neu) {
        if (_doppeltVerboten) throw FormatError(QStringLiteral("kein gueltiges JSON: Schluessel doppelt"));
        ebene.mitglieder[stelle->second].second = std::move(ebene.mitglieder[i].second);
        wiederholt[i] = true;
      }
    }
    Json objekt(Json::value_t::object);
    auto& mitglieder = objekt.get_ref<Json::object_t&>();
    mitglieder.reserve(erste.size());
    for (std::size_t i = 0; i < ebene.mitglieder.size(); ++i) {
      // Keys are unique here, so the members are appended without a lookup.
      if (wiederholt[i]) continue;
      mitglieder.emplace_back(std::move(ebene.mitglieder[i].first), std::move(ebene.mitglieder[i].second));
    }
    return wert(std::move(objekt));
  }
  bool start_array(std::size_t) {
    tiefer();
    _offen.emplace_back();
    return true;
  }
  bool end_array() { return wert(Json(std::move(schliesse().elemente))); }
  // Malformed text, also a number beyond the range of a double.
  template <typename Fehler>
  bool parse_error(std::size_t, const std::string&, const Fehler& fehler) {
    throw FormatError(QStringLiteral("kein gueltiges JSON: ") + QString::fromUtf8(fehler.what()));
  }

  Json ergebnis() { return std::move(_ergebnis); }

 private:
  struct Ebene {
    bool objekt = false;
    Json::string_t schluessel;
    std::vector<std::pair<Json::string_t, Json>> mitglieder;
    Json::array_t elemente;
  };

  // Refuses a level beyond kMaxDepth before anything of it is built.
  void tiefer() const {
    if (_offen.size() >= kMaxDepth) {
      throw FormatError(QStringLiteral("kein gueltiges JSON: tiefer als %1 Ebenen verschachtelt").arg(kMaxDepth));
    }
  }

  Ebene schliesse() {
    Ebene ebene = std::move(_offen.back());
    _offen.pop_back();
    return ebene;
  }

  bool wert(Json&& v) {
    if (_offen.empty()) {
      _ergebnis = std::move(v);
    } else if (_offen.back().objekt) {
      _offen.back().mitglieder.emplace_back(std::move(_offen.back().schluessel), std::move(v));
    } else {
      _offen.back().elemente.push_back(std::move(v));
    }
    return true;
  }

  std::vector<Ebene> _offen;
  Json _ergebnis;
  bool _doppeltVerboten;
};

// Reads the common form of the frames and records that pass through here in one go, without
// the full parser's lexer, which copies every string one character at a time: objects of a
// few members and arrays, nested a few levels, strings of printable ASCII without escapes
// (taken in one piece), integers of up to 18 digits, true, false and null. Whatever else it
// meets (an escape, another character, a decimal, a longer number, a repeated key, many
// members, deep nesting, malformed text) leaves the whole text to the full parser, so that
// what is read, how and with which failure, is the full parser's answer.
class Schnellleser {
 public:
  explicit Schnellleser(QByteArrayView text) : _p(text.data()), _ende(text.data() + text.size()) {}

  std::optional<Json> lies() {
    Json w;
    if (!wert(w, 0)) return std::nullopt;
    leer();
    if (_p != _ende) return std::nullopt;
    return w;
  }

 private:
  static constexpr std::size_t kTiefe = 16;
  static constexpr std::size_t kMitglieder = 32;  // the repeated-key check is linear per member
  static constexpr std::ptrdiff_t kZiffern = 18;  // fits an int64 without an overflow check

  void leer() {
    while (_p < _ende && (*_p == ' ' || *_p == '\t' || *_p == '\n' || *_p == '\r')) ++_p;
  }

  bool wert(Json& w, std::size_t tiefe) {
    leer();
    if (_p == _ende) return false;
    switch (*_p) {
      case '{':
        return objekt(w, tiefe + 1);
      case '[':
        return feld(w, tiefe + 1);
      case '"': {
        std::string t;
        if (!text(t)) return false;
        w = Json(std::move(t));
        return true;
      }
      case 't':
        return literal("true", Json(true), w);
      case 'f':
        return literal("false", Json(false), w);
      case 'n':
        return literal("null", Json(), w);
      default:
        return zahl(w);
    }
  }

  bool text(std::string& t) {
    const char* anfang = ++_p;
    // Eight characters at a time up to the first that is not plain: a quote, a backslash, a
    // control character or a byte above ASCII (ciphertexts are long runs of base64).
    constexpr std::uint64_t k01 = 0x0101010101010101ULL;
    constexpr std::uint64_t k80 = 0x8080808080808080ULL;
    const auto hatNull = [](std::uint64_t v) { return (v - k01) & ~v & k80; };
    while (_ende - _p >= 8) {
      std::uint64_t acht = 0;
      std::memcpy(&acht, _p, 8);
      const std::uint64_t besonders = (acht & k80) | hatNull(acht ^ (k01 * '"')) | hatNull(acht ^ (k01 * '\\')) |
                                      ((acht - k01 * 0x20) & ~acht & k80);
      if (besonders != 0) break;
      _p += 8;
    }
    for (; _p < _ende; ++_p) {
      const auto c = static_cast<unsigned char>(*_p);
      if (c == '"') {
        t.assign(anfang, _p);
        ++_p;
        return true;
      }
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
    }
    return false;
  }

  bool literal(std::string_view zeichen, Json&& gelesen, Json& w) {
    if (std::string_view(_p, static_cast<std::size_t>(_ende - _p)).substr(0, zeichen.size()) != zeichen) return false;
    _p += zeichen.size();
    w = std::move(gelesen);
    return true;
  }

  // Integers as the full parser gives them: unsigned without a sign, signed with one.
  bool zahl(Json& w) {
    const bool negativ = *_p == '-';
    if (negativ) ++_p;
    const char* ziffern = _p;
    std::uint64_t n = 0;
    for (; _p < _ende && *_p >= '0' && *_p <= '9'; ++_p) n = n * 10 + static_cast<std::uint64_t>(*_p - '0');
    const std::ptrdiff_t anzahl = _p - ziffern;
    if (anzahl == 0 || anzahl > kZiffern || (anzahl > 1 && *ziffern == '0')) return false;
    if (_p < _ende && (*_p == '.' || *_p == 'e' || *_p == 'E')) return false;
    w = negativ ? Json(-static_cast<std::int64_t>(n)) : Json(n);
    return true;
  }

  bool objekt(Json& w, std::size_t tiefe) {
    if (tiefe > kTiefe) return false;
    ++_p;
    Json o(Json::value_t::object);
    auto& mitglieder = o.get_ref<Json::object_t&>();
    leer();
    if (_p < _ende && *_p == '}') {
      ++_p;
      w = std::move(o);
      return true;
    }
    for (;;) {
      leer();
      std::string schluessel;
      if (_p == _ende || *_p != '"' || !text(schluessel) || mitglieder.size() >= kMitglieder) return false;
      for (const auto& m : mitglieder) {
        if (m.first == schluessel) return false;
      }
      leer();
      if (_p == _ende || *_p != ':') return false;
      ++_p;
      Json v;
      if (!wert(v, tiefe)) return false;
      mitglieder.emplace_back(std::move(schluessel), std::move(v));
      leer();
      if (_p == _ende) return false;
      if (*_p++ == '}') break;
      if (_p[-1] != ',') return false;
    }
    w = std::move(o);
    return true;
  }

  bool feld(Json& w, std::size_t tiefe) {
    if (tiefe > kTiefe) return false;
    ++_p;
    Json::array_t elemente;
    leer();
    if (_p < _ende && *_p == ']') {
      ++_p;
      w = Json(std::move(elemente));
      return true;
    }
    for (;;) {
      Json v;
      if (!wert(v, tiefe)) return false;
      elemente.push_back(std::move(v));
      leer();
      if (_p == _ende) return false;
      if (*_p++ == ']') break;
      if (_p[-1] != ',') return false;
    }
    w = Json(std::move(elemente));
    return true;
  }

  const char* _p;
  const char* _ende;
};

Json parseMit(QByteArrayView utf8, bool doppeltVerboten) {
  if (auto schnell = Schnellleser(utf8).lies()) return std::move(*schnell);
  // The parser takes a NUL byte for the end of the input and would ignore whatever follows
  // it. JSON text has no place for a raw NUL, inside strings or out.
  if (utf8.contains('\0'))
    throw FormatError(QStringLiteral("kein gueltiges JSON: NUL-Byte an Stelle %1").arg(utf8.indexOf('\0')));
  Aufbau aufbau(doppeltVerboten);
  Json::sax_parse(utf8.begin(), utf8.end(), &aufbau);
  return aufbau.ergebnis();
}

}  // namespace

Json parse(QByteArrayView utf8) { return parseMit(utf8, false); }

Json parseText(const QString& text) { return parse(QByteArrayView(text.toUtf8())); }

std::optional<Json> tryParse(QByteArrayView utf8) noexcept {
  try {
    return parse(utf8);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Json> tryParseOhneDoppelte(QByteArrayView utf8) noexcept {
  try {
    return parseMit(utf8, true);
  } catch (...) {
    return std::nullopt;
  }
}

namespace {

constexpr QByteArrayView kBom("\xEF\xBB\xBF");

bool nurLeer(QByteArrayView t) {
  return std::all_of(t.begin(), t.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

}  // namespace

// The text is cut where a lexer of JSON would cut it: at the commas and brackets outside texts
// of the arrays named. A valid text gives valid pieces that make up its value; a piece or the
// rest that does not parse means the whole does not either. Where the cuts fall in an invalid
// text does not matter: its pieces put together are the text itself.
Stueckleser::Stueckleser(QByteArray text, std::vector<std::vector<std::string>> teilbar)
    : _text(std::move(text)), _teilbar(std::move(teilbar)) {}

bool Stueckleser::weiter(qsizetype bytes) {
  if (_fertig) return true;
  const char* t = _text.constData();
  const qsizetype bis = std::min(_text.size(), _pos + std::max<qsizetype>(bytes, 1));
  for (; _pos < bis && !_kaputt; ++_pos) {
    const char c = t[_pos];
    if (_imText) {
      if (_escape) {
        _escape = false;
      } else if (c == '\\') {
        _escape = true;
      } else if (c == '"') {
        _imText = false;
        if (!_ebenen.empty() && _ebenen.back().objekt && _ebenen.back().schluesselFolgt) {
          const QByteArrayView name = QByteArrayView(_text).sliced(_textAnfang, _pos - _textAnfang);
          _ebenen.back().name = name.contains('\\') ? std::nullopt : std::optional(name.toByteArray().toStdString());
        }
      }
      continue;
    }
    switch (c) {
      case '"':
        _imText = true;
        _textAnfang = _pos + 1;
        break;
      case '{':
      case '[':
        oeffne(c == '{');
        break;
      case '}':
      case ']':
        schliesse(c);
        break;
      case ':':
        if (!_ebenen.empty()) _ebenen.back().schluesselFolgt = false;
        break;
      case ',':
        if (_ebenen.empty()) break;
        if (_ebenen.back().objekt) {
          _ebenen.back().schluesselFolgt = true;
        } else if (_teilEbene == _ebenen.size() - 1) {
          element(_pos, false);
        }
        break;
      default:
        break;
    }
  }
  if (_pos < _text.size() && !_kaputt) return false;
  // A text or a level still open at the end cannot be valid.
  if (_imText || !_ebenen.empty()) _kaputt = true;
  if (!_kaputt) gerueste();
  _fertig = true;
  return true;
}

void Stueckleser::oeffne(bool objekt) {
  // As deep as the parser goes, and no deeper.
  if (_ebenen.size() >= kMaxDepth) {
    _kaputt = true;
    return;
  }
  std::optional<std::vector<std::string>> pfad;
  if (!objekt && !_teilEbene && !_ebenen.empty()) {
    // The value of a member in objects only, each name written without escapes.
    pfad.emplace();
    for (const Ebene& e : _ebenen) {
      if (!e.objekt || e.schluesselFolgt || !e.name) {
        pfad.reset();
        break;
      }
      pfad->push_back(*e.name);
    }
    if (pfad && std::find(_teilbar.begin(), _teilbar.end(), *pfad) == _teilbar.end()) pfad.reset();
  }
  _ebenen.push_back({.objekt = objekt, .schluesselFolgt = objekt, .name = std::nullopt});
  if (!pfad) return;
  _teilEbene = _ebenen.size() - 1;
  _geruest += QByteArrayView(_text).sliced(_geruestBis, _pos + 1 - _geruestBis);
  _elementAnfang = _pos + 1;
  _elementGelesen = false;
  _teile.push_back({std::move(*pfad), {}});
}

void Stueckleser::schliesse(char klammer) {
  if (_ebenen.empty() || _ebenen.back().objekt != (klammer == '}')) {
    _kaputt = true;
    return;
  }
  if (_teilEbene == _ebenen.size() - 1) {
    element(_pos, true);
    // The array stays in the rest, empty.
    _geruestBis = _pos;
    _teilEbene.reset();
  }
  _ebenen.pop_back();
}

void Stueckleser::element(qsizetype ende, bool letztes) {
  const QByteArrayView stueck = QByteArrayView(_text).sliced(_elementAnfang, ende - _elementAnfang);
  _elementAnfang = ende + 1;
  if (letztes && !_elementGelesen && nurLeer(stueck)) return;  // an empty array
  _elementGelesen = true;
  // The parser skips a byte order mark at the start of its text only.
  if (stueck.startsWith(kBom)) {
    _kaputt = true;
    return;
  }
  // How deep it nests inside the text was counted as it was cut.
  std::optional<Json> w = lies(stueck);
  if (w && !_doppelt) _teile.back().elemente.push_back(std::move(*w));
}

std::optional<Json> Stueckleser::lies(QByteArrayView stueck) {
  if (auto w = tryParseOhneDoppelte(stueck)) return w;
  auto w = tryParse(stueck);
  if (w) {
    _doppelt = true;
  } else {
    _kaputt = true;
  }
  return w;
}

void Stueckleser::gerueste() {
  _geruest += QByteArrayView(_text).sliced(_geruestBis);
  std::optional<Json> w = lies(_geruest);
  if (!w) return;
  _objekt = w->is_object();
  if (_doppelt) return;
  for (Teil& teil : _teile) {
    // Without repeated names each path leads to one member: the array left empty.
    Json* ziel = &*w;
    for (const std::string& name : teil.pfad) ziel = &ziel->at(name);
    *ziel = Json(std::move(teil.elemente));
  }
  _wert = std::move(w);
}

std::optional<Json> Stueckleser::ergebnis() {
  if (_kaputt || _doppelt) return std::nullopt;
  return std::move(_wert);
}

QByteArray compact(const Json& value) {
  return QByteArray::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::strict));
}

QByteArray pretty(const Json& value) {
  return QByteArray::fromStdString(value.dump(2, ' ', false, Json::error_handler_t::strict));
}

QString typeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return QStringLiteral("string");
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return QStringLiteral("integer");
    case Json::value_t::number_float:
      return QStringLiteral("decimal");
    case Json::value_t::boolean:
      return QStringLiteral("boolean");
    case Json::value_t::object:
      return QStringLiteral("object");
    case Json::value_t::array:
      return QStringLiteral("array");
    case Json::value_t::null:
      return QStringLiteral("null");
    default:
      return QStringLiteral("other");
  }
}

const Json& requireMember(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v) throw TypeError(QStringLiteral("%1: fehlt").arg(QString::fromUtf8(key)));
  return *v;
}

QString asString(const Json& value, const char* what) {
  if (!value.is_string()) wrongType(what, "string", value);
  return QString::fromStdString(value.get_ref<const std::string&>());
}

std::int64_t asInt(const Json& value, const char* what) {
  if (!value.is_number_integer()) wrongType(what, "integer", value);
  const std::optional<std::int64_t> n = intValue(value);
  if (!n) throw TypeError(QStringLiteral("%1: Zahl zu gross").arg(QString::fromUtf8(what)));
  return *n;
}

bool asBool(const Json& value, const char* what) {
  if (!value.is_boolean()) wrongType(what, "boolean", value);
  return value.get<bool>();
}

QString requireString(const Json& object, const char* key) { return asString(requireMember(object, key), key); }
std::int64_t requireInt(const Json& object, const char* key) { return asInt(requireMember(object, key), key); }
bool requireBool(const Json& object, const char* key) { return asBool(requireMember(object, key), key); }

double requireNumber(const Json& object, const char* key) {
  const Json& v = requireMember(object, key);
  if (!v.is_number()) wrongType(key, "number", v);
  return v.get<double>();
}

const Json& requireObject(const Json& object, const char* key) {
  const Json& v = requireMember(object, key);
  if (!v.is_object()) wrongType(key, "object", v);
  return v;
}

const Json& requireArray(const Json& object, const char* key) {
  const Json& v = requireMember(object, key);
  if (!v.is_array()) wrongType(key, "array", v);
  return v;
}

std::optional<QString> optionalString(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v || v->is_null()) return std::nullopt;
  return asString(*v, key);
}

std::optional<std::int64_t> optionalInt(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v || v->is_null()) return std::nullopt;
  return asInt(*v, key);
}

std::optional<bool> optionalBool(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v || v->is_null()) return std::nullopt;
  return asBool(*v, key);
}

const Json* findMember(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const Json* findValue(const Json& object, const char* key) {
  const Json* value = findMember(object, key);
  return value && !value->is_null() ? value : nullptr;
}

std::optional<QString> stringValue(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return QString::fromStdString(value.get_ref<const std::string&>());
}

std::optional<std::int64_t> intValue(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::int64_t> truncatedIntValue(const Json& value) {
  if (!value.is_number_float()) return intValue(value);
  const double d = std::trunc(value.get<double>());
  // 2^63 is exact as a double; every double below it and at or above -2^63 fits.
  constexpr double kGrenze = 9223372036854775808.0;
  if (!(d >= -kGrenze && d < kGrenze)) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

bool nestedDeeperThan(const Json& value, int limit) {
  std::vector<std::pair<const Json*, int>> open = {{&value, 0}};
  while (!open.empty()) {
    const auto [node, depth] = open.back();
    open.pop_back();
    if (!node->is_structured()) continue;
    if (depth + 1 > limit) return true;
    for (const Json& child : *node) open.emplace_back(&child, depth + 1);
  }
  return false;
}

}  // namespace kelto::json
