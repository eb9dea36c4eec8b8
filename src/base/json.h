#pragma once

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>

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
