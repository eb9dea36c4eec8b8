#pragma once

#include <optional>
#include <utility>
#include <variant>

namespace kelto {

// Exactly one of a value and a failure, for checks whose refusal is an answer rather than an
// exception. Types that name their parts (`ziel`, `fehler`, ...) derive from it and forward
// to `value` and `failure`.
template <typename Value, typename Failure>
class Result {
 public:
  static Result ok(Value value) { return Result(std::in_place_index<0>, std::move(value)); }
  static Result failed(Failure failure) { return Result(std::in_place_index<1>, std::move(failure)); }

  bool isOk() const { return _content.index() == 0; }
  // The value, or nullopt after a failure.
  std::optional<Value> value() const {
    if (const Value* v = std::get_if<0>(&_content)) return *v;
    return std::nullopt;
  }
  // The failure, or nullopt when there is a value.
  std::optional<Failure> failure() const {
    if (const Failure* f = std::get_if<1>(&_content)) return *f;
    return std::nullopt;
  }

  bool operator==(const Result&) const = default;

 protected:
  template <std::size_t I, typename T>
  Result(std::in_place_index_t<I> index, T&& part) : _content(index, std::forward<T>(part)) {}

 private:
  std::variant<Value, Failure> _content;
};

}  // namespace kelto
