#include "base/json.h"

#include "base/errors.h"

#include <limits>

namespace kelto::json {

namespace {

[[noreturn]] void wrongType(const char* what, const char* expected, const Json& value) {
  throw TypeError(QStringLiteral("%1: erwartet %2, war %3")
                      .arg(QString::fromUtf8(what), QString::fromLatin1(expected), typeName(value)));
}

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) wrongType(key, "object", object);
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

Json parse(QByteArrayView utf8) {
  try {
    return Json::parse(utf8.begin(), utf8.end());
  } catch (const Json::parse_error& e) {
    throw FormatError(QStringLiteral("kein gueltiges JSON: ") + QString::fromUtf8(e.what()));
  }
}

Json parseText(const QString& text) { return parse(QByteArrayView(text.toUtf8())); }

std::optional<Json> tryParse(QByteArrayView utf8) noexcept {
  try {
    Json value = Json::parse(utf8.begin(), utf8.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

QByteArray compact(const Json& value) {
  return QByteArray::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::strict));
}

QByteArray pretty(const Json& value) {
  return QByteArray::fromStdString(value.dump(2, ' ', false, Json::error_handler_t::strict));
}

QString typeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return QStringLiteral("string");
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return QStringLiteral("integer");
    case Json::value_t::number_float: return QStringLiteral("decimal");
    case Json::value_t::boolean: return QStringLiteral("boolean");
    case Json::value_t::object: return QStringLiteral("object");
    case Json::value_t::array: return QStringLiteral("array");
    case Json::value_t::null: return QStringLiteral("null");
    default: return QStringLiteral("other");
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
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
    throw TypeError(QStringLiteral("%1: Zahl zu gross").arg(QString::fromUtf8(what)));
  }
  wrongType(what, "integer", value);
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

}  // namespace kelto::json
