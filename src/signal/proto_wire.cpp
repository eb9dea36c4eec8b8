/*
 * Encodes and decodes protobuf fields by hand. Each Writer field method emits a key varint and
 * then the value through append, which grows a single buffer and tracks how much of it is used;
 * takeSecret hands out that used part and resets the writer. Reader moves one position forward
 * over its input, one field per call of next, and raises an error on bytes it cannot parse.
 */
#include "signal/proto_wire.h"

#include "signal/errors.h"

#include <cstring>
#include <limits>

namespace kelto::signalproto::proto {

// _buffer.size() is the capacity and _length the used part. With 60 of 64 bytes used, appending 10
// needs 70, so the capacity doubles to 128.
void Writer::append(const std::uint8_t* data, std::size_t size) {
  // An empty value may come with a null pointer, which must not reach memcpy.
  if (size == 0) return;
  if (_length + size > _buffer.size()) {
    std::size_t capacity = _buffer.size() < 64 ? 64 : _buffer.size();
    while (capacity < _length + size) capacity *= 2;
    // The old buffer wipes itself when it is replaced.
    SecretBytes grown(capacity);
    if (_length) std::memcpy(grown.data(), _buffer.data(), _length);
    _buffer = std::move(grown);
  }
  std::memcpy(_buffer.data() + _length, data, size);
  _length += size;
}

void Writer::rawVarint(std::uint64_t value) {
  std::uint8_t out[10];
  std::size_t n = 0;
  // The low seven bits go first, with the top bit saying that more follow: 300 becomes 0xAC 0x02.
  // A 64-bit value takes at most ten bytes, the size of out.
  while (value >= 0x80) {
    out[n++] = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  out[n++] = static_cast<std::uint8_t>(value);
  append(out, n);
}

void Writer::key(std::uint32_t field, WireType type) {
  // Field 2 with type lengthDelimited gives 0x12. Widening before the shift keeps the top bits of
  // a large field number.
  rawVarint((static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint8_t>(type));
}

void Writer::varint(std::uint32_t field, std::uint64_t value) {
  key(field, WireType::varint);
  rawVarint(value);
}

void Writer::bytes(std::uint32_t field, QByteArrayView value) {
  key(field, WireType::lengthDelimited);
  rawVarint(static_cast<std::uint64_t>(value.size()));
  append(reinterpret_cast<const std::uint8_t*>(value.data()), static_cast<std::size_t>(value.size()));
}

void Writer::fixed64(std::uint32_t field, std::uint64_t value) {
  key(field, WireType::fixed64);
  std::uint8_t out[8];
  // Lowest byte first, whatever the byte order of the host.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  append(out, 8);
}

SecretBytes Writer::takeSecret() {
  SecretBytes out = _buffer.slice(0, _length);
  _buffer.clear();
  _length = 0;
  return out;
}

namespace {
[[noreturn]] void malformed(const char* what) {
  throwUnreadable(ErrorDetail::badProtobuf, QStringLiteral("protobuf: %1").arg(QLatin1String(what)));
}
}  // namespace

std::uint64_t Reader::readVarint() {
  std::uint64_t value = 0;
  // Shifts 0 to 63 make ten bytes; of the tenth, only the lowest bit still fits into the value.
  for (int shift = 0; shift < 70; shift += 7) {
    if (_position >= _input.size()) malformed("varint runs past the end");
    const std::uint8_t byte = _input[_position++];
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if (!(byte & 0x80)) return value;
  }
  malformed("varint longer than ten bytes");
}

bool Reader::next(Field& field) {
  if (_position >= _input.size()) return false;
  const std::uint64_t key = readVarint();
  const std::uint64_t number = key >> 3;
  if (number == 0 || number > 0x1FFFFFFF) malformed("bad field number");
  // The fixed-width loops below shift into value, so it must start at zero even when the caller
  // reuses the same Field.
  field = Field{};
  field.number = static_cast<std::uint32_t>(number);
  const std::size_t remaining = _input.size() - _position;
  switch (key & 7) {
    case 0:
      field.type = WireType::varint;
      field.value = readVarint();
      return true;
    case 1:
      if (remaining < 8) malformed("fixed64 runs past the end");
      field.type = WireType::fixed64;
      // Starts at the last byte because the input is little-endian.
      for (int i = 7; i >= 0; --i) field.value = (field.value << 8) | _input[_position + static_cast<std::size_t>(i)];
      _position += 8;
      return true;
    case 5:
      if (remaining < 4) malformed("fixed32 runs past the end");
      field.type = WireType::fixed32;
      for (int i = 3; i >= 0; --i) field.value = (field.value << 8) | _input[_position + static_cast<std::size_t>(i)];
      _position += 4;
      return true;
    case 2: {
      const std::uint64_t length = readVarint();
      // Uses the position after the length varint, not the older remaining. Comparing with what is
      // left avoids a sum that a huge length could overflow.
      if (length > _input.size() - _position) malformed("field runs past the end");
      field.type = WireType::lengthDelimited;
      field.bytes = _input.subspan(_position, static_cast<std::size_t>(length));
      _position += static_cast<std::size_t>(length);
      return true;
    }
    default:
      malformed("unsupported wire type");
  }
}

}  // namespace kelto::signalproto::proto
