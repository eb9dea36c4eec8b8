#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kelto::win {

class EncodableValue;
using EncodableList = std::vector<EncodableValue>;
// Keys of any type may arrive; lookups here only ever use text keys, so a list of pairs
// serves and needs no ordering of values.
using EncodableMap = std::vector<std::pair<EncodableValue, EncodableValue>>;

// The values that travel over a method channel: none, bool, 32- and 64-bit ints, double,
// UTF-8 text, list and map.
using EncodableVariant =
    std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string, EncodableList, EncodableMap>;

class EncodableValue : public EncodableVariant {
 public:
  using EncodableVariant::EncodableVariant;
  EncodableValue() = default;
  // Without this a string literal would silently become a bool.
  EncodableValue(const char* text) : EncodableVariant(std::string(text)) {}  // NOLINT(google-explicit-constructor)

  bool isNull() const { return std::holds_alternative<std::monostate>(*this); }
  bool operator==(const EncodableValue& other) const {
    return static_cast<const EncodableVariant&>(*this) == static_cast<const EncodableVariant&>(other);
  }
};

// The value stored under a text key when `arguments` is a map; nullptr when it is not a map
// or lacks the key.
const EncodableValue* findArgument(const EncodableValue& arguments, const char* key);

}  // namespace kelto::win
