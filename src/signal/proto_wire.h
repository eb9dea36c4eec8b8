#pragma once

#include "base/secret.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <cstdint>
#include <span>

// The protobuf wire format, as far as the layer's messages and records need it: varints,
// fixed64 and length-delimited fields. Written by hand so that record encodings, which carry
// private and chain keys, never pass through buffers that are not wiped.
namespace kelto::signalproto::proto {

enum class WireType : std::uint8_t { varint = 0, fixed64 = 1, lengthDelimited = 2, fixed32 = 5 };

// Appends fields in the order called; callers write them in ascending field number, as the
// C++ protobuf runtime does. Every buffer it lets go of is wiped.
class Writer {
 public:
  Writer() = default;
  Writer(Writer&&) noexcept = default;
  Writer& operator=(Writer&&) noexcept = default;

  // Always written (proto2 optional fields that are set).
  void varint(std::uint32_t field, std::uint64_t value);
  void bytes(std::uint32_t field, QByteArrayView value);
  void bytes(std::uint32_t field, const SecretBytes& value) { bytes(field, value.view()); }
  void message(std::uint32_t field, const Writer& nested) { bytes(field, nested.view()); }
  void fixed64(std::uint32_t field, std::uint64_t value);
  // Left out when zero or empty (proto3 scalars).
  void varintUnlessZero(std::uint32_t field, std::uint64_t value) {
    if (value != 0) varint(field, value);
  }
  void bytesUnlessEmpty(std::uint32_t field, QByteArrayView value) {
    if (!value.isEmpty()) bytes(field, value);
  }
  void bytesUnlessEmpty(std::uint32_t field, const SecretBytes& value) { bytesUnlessEmpty(field, value.view()); }
  void fixed64UnlessZero(std::uint32_t field, std::uint64_t value) {
    if (value != 0) fixed64(field, value);
  }
  // A signed int32 field: negative values take ten bytes, as the protobuf runtime writes them.
  void int32UnlessZero(std::uint32_t field, std::int32_t value) {
    if (value != 0) varint(field, static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
  }

  QByteArrayView view() const noexcept {
    return QByteArrayView(reinterpret_cast<const char*>(_buffer.data()), static_cast<qsizetype>(_length));
  }
  std::size_t size() const noexcept { return _length; }
  SecretBytes takeSecret();

 private:
  void key(std::uint32_t field, WireType type);
  void rawVarint(std::uint64_t value);
  void append(const std::uint8_t* data, std::size_t size);

  SecretBytes _buffer;
  std::size_t _length = 0;
};

// One field as read. `bytes` points into the reader's input.
struct Field {
  std::uint32_t number = 0;
  WireType type = WireType::varint;
  std::uint64_t value = 0;  // varint, fixed64 or fixed32 content
  std::span<const std::uint8_t> bytes;

  std::uint32_t asUint32() const noexcept { return static_cast<std::uint32_t>(value); }  // truncates, as protobuf
  std::int32_t asInt32() const noexcept { return static_cast<std::int32_t>(static_cast<std::uint32_t>(value)); }
  QByteArrayView view() const noexcept {
    return QByteArrayView(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
  }
  QByteArray copy() const { return view().toByteArray(); }
  SecretBytes copySecret() const { return SecretBytes(bytes.data(), bytes.size()); }
};

// Walks the top level of one message. Malformed input (a varint over ten bytes, a field past
// the end, field number 0, groups or unknown wire types) raises SignalError(badProtobuf).
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> input) : _input(input) {}
  explicit Reader(QByteArrayView input)
      : _input(reinterpret_cast<const std::uint8_t*>(input.data()), static_cast<std::size_t>(input.size())) {}

  // The next field, or false at the end of the input.
  bool next(Field& field);

 private:
  std::uint64_t readVarint();

  std::span<const std::uint8_t> _input;
  std::size_t _position = 0;
};

}  // namespace kelto::signalproto::proto
