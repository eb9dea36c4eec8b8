#pragma once

#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelto {

// The index of each value is what the database stores and the backup carries: the
// order of the values is a file format and never changes.
enum class ContactState { outgoingPending, incomingPending, active };
enum class MessageKind { text, anhang, umfrage, zahlung, zahlungsbeleg };
enum class MessageStatus { sending, sent, delivered, read, failed };
enum class AnhangZustand { angekuendigt, laedt, da, gescheitert, weg, verbraucht };
// Not stored; the state on the core's connection stream.
enum class ConnectionState { disconnected, connecting, online, error };

// Name of the enum and of its values in index order.
template <typename E>
struct EnumNamen;

template <>
struct EnumNamen<ContactState> {
  static constexpr std::string_view typ = "ContactState";
  static constexpr std::array<std::string_view, 3> werte = {"outgoingPending", "incomingPending", "active"};
};
template <>
struct EnumNamen<MessageKind> {
  static constexpr std::string_view typ = "MessageKind";
  static constexpr std::array<std::string_view, 5> werte = {"text", "anhang", "umfrage", "zahlung", "zahlungsbeleg"};
};
template <>
struct EnumNamen<MessageStatus> {
  static constexpr std::string_view typ = "MessageStatus";
  static constexpr std::array<std::string_view, 5> werte = {"sending", "sent", "delivered", "read", "failed"};
};
template <>
struct EnumNamen<AnhangZustand> {
  static constexpr std::string_view typ = "AnhangZustand";
  static constexpr std::array<std::string_view, 6> werte = {"angekuendigt", "laedt", "da",
                                                            "gescheitert",  "weg",   "verbraucht"};
};
template <>
struct EnumNamen<ConnectionState> {
  static constexpr std::string_view typ = "ConnectionState";
  static constexpr std::array<std::string_view, 4> werte = {"disconnected", "connecting", "online", "error"};
};

template <typename E>
constexpr int indexVon(E wert) {
  return static_cast<int>(wert);
}

// The value stored under `index`, or nullopt for an index that no value has.
template <typename E>
constexpr std::optional<E> ausIndex(std::int64_t index) {
  if (index < 0 || index >= static_cast<std::int64_t>(EnumNamen<E>::werte.size())) return std::nullopt;
  return static_cast<E>(index);
}

// "MessageStatus.read".
template <typename E>
QString enumText(E wert) {
  const std::string_view typ = EnumNamen<E>::typ;
  const std::string_view name = EnumNamen<E>::werte.at(static_cast<std::size_t>(wert));
  return QString::fromLatin1(typ.data(), static_cast<qsizetype>(typ.size())) + QLatin1Char('.') +
         QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
}

}  // namespace kelto
