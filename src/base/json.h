#pragma once

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// JSON of every stored or transmitted record: member order is kept and integers stay
// distinct from decimals (5 is not 5.0). Typed accessors throw TypeError.
namespace kelto::json {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects that parse accepts; no format here comes near it.
inline constexpr std::size_t kMaxDepth = 256;

// Parses UTF-8 JSON text; malformed text throws FormatError. Malformed are also nesting
// deeper than kMaxDepth and anything after the value but blanks, a NUL byte included.
Json parse(QByteArrayView utf8);
Json parseText(const QString& text);
// Like parse, but returns nullopt instead of throwing (for peer input).
std::optional<Json> tryParse(QByteArrayView utf8) noexcept;
// Like tryParse, and also nullopt when any object repeats a key: one pass for strict peers.
std::optional<Json> tryParseOhneDoppelte(QByteArrayView utf8) noexcept;

// Reads a JSON text as tryParseOhneDoppelte does, a bounded part at each call, for a reader that
// must not hold its thread for the whole of a large text. The elements of the arrays at the
// given member paths (such as {"bundle", "one_time_prekeys"}) are read a few at a time, the
// rest of the text in one piece; a path is matched against member names as written, so an
// array whose names are written with escapes is read with the rest.
class Stueckleser {
 public:
  Stueckleser(QByteArray text, std::vector<std::vector<std::string>> teilbar);

  // Reads on for about `bytes` more of the text; true once the whole text is read.
  bool weiter(qsizetype bytes);
  // Once read: the value tryParseOhneDoppelte gives the text.
  std::optional<Json> ergebnis();
  // Once read: whether tryParse gives a value, and whether that is an object.
  bool gueltig() const { return !_kaputt; }
  bool objekt() const { return _objekt; }

 private:
  struct Ebene {
    bool objekt = false;
    bool schluesselFolgt = false;     // in an object: the next text is a member name
    std::optional<std::string> name;  // the name of the member being read, unless escaped
  };
  // An array read element by element: where its elements go, and the elements read.
  struct Teil {
    std::vector<std::string> pfad;
    Json::array_t elemente;
  };

  void schliesse(char klammer);
  void oeffne(bool objekt);
  // A piece as tryParse reads it, noting a repeated key, or that it is no JSON.
  std::optional<Json> lies(QByteArrayView stueck);
  // Reads the element ending at `ende`.
  void element(qsizetype ende, bool letztes);
  void gerueste();

  QByteArray _text;
  std::vector<std::vector<std::string>> _teilbar;
  qsizetype _pos = 0;
  bool _imText = false;
  bool _escape = false;
  qsizetype _textAnfang = 0;
  std::vector<Ebene> _ebenen;
  // The array being read element by element: its level, where its next element begins.
  std::optional<std::size_t> _teilEbene;
  qsizetype _elementAnfang = 0;
  bool _elementGelesen = false;
  std::vector<Teil> _teile;
  // The text outside those arrays, each left empty, read last.
  QByteArray _geruest;
  qsizetype _geruestBis = 0;
  std::optional<Json> _wert;
  bool _fertig = false;
  bool _kaputt = false;
  bool _doppelt = false;
  bool _objekt = false;
};

// Compact form: no blanks. Pretty form: two-space indentation.
QByteArray compact(const Json& value);
QByteArray pretty(const Json& value);

// "string", "integer", "decimal", "boolean", "object", "array", "null".
QString typeName(const Json& value);

// Typed reads of an object member. `require*` throw TypeError when the member is
// missing or of another type; `optional*` give nullopt when it is missing or null and
// throw TypeError when it has another type. Integers must be JSON integers.
const Json& requireMember(const Json& object, const char* key);
QString requireString(const Json& object, const char* key);
std::int64_t requireInt(const Json& object, const char* key);
double requireNumber(const Json& object, const char* key);  // integer or decimal
bool requireBool(const Json& object, const char* key);
const Json& requireObject(const Json& object, const char* key);
const Json& requireArray(const Json& object, const char* key);

std::optional<QString> optionalString(const Json& object, const char* key);
std::optional<std::int64_t> optionalInt(const Json& object, const char* key);
std::optional<bool> optionalBool(const Json& object, const char* key);

// Typed reads of a single value.
QString asString(const Json& value, const char* what);
std::int64_t asInt(const Json& value, const char* what);
bool asBool(const Json& value, const char* what);

inline bool isInteger(const Json& value) { return value.is_number_integer(); }

inline Json str(const QString& text) { return Json(text.toStdString()); }

// Reads of peer input that never throw. `findMember` gives nullptr when the member is missing
// or `object` is no object; `findValue` also when the member is null.
const Json* findMember(const Json& object, const char* key);
const Json* findValue(const Json& object, const char* key);
// The value as text, or nullopt when it is no string.
std::optional<QString> stringValue(const Json& value);
// A JSON integer that fits a signed 64-bit integer (5.0 is a decimal, not an integer).
std::optional<std::int64_t> intValue(const Json& value);
// A JSON number cut toward zero to a signed 64-bit integer (7.9 gives 7); nullopt when it is
// no number or its integer part does not fit (1e300), where a plain cast would be undefined.
std::optional<std::int64_t> truncatedIntValue(const Json& value);
// Whether the value nests deeper than `limit` levels (a scalar has depth 0, [] and {}
// depth 1). Counted without recursion, so that peer input cannot exhaust the stack;
// nlohmann's copy and dump recurse once per level, so a value is checked before either.
bool nestedDeeperThan(const Json& value, int limit);

}  // namespace kelto::json
