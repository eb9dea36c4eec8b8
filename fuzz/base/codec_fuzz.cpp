// Strict codecs: every text a decoder accepts encodes back to itself, and every byte
// string survives encode/decode. Only FormatError may escape a decoder.
#include "base/codec.h"
#include "base/errors.h"

#include <QString>

#include <cstdint>
#include <cstdlib>
#include <optional>

namespace {

using Decode = QByteArray (*)(QStringView);
using Encode = QString (*)(QByteArrayView);

void check(bool condition) {
  if (!condition) std::abort();
}

void roundTrip(const QByteArray& bytes, const QString& text, Encode encode, Decode decode) {
  check(decode(encode(bytes)) == bytes);
  try {
    const QByteArray decoded = decode(text);
    // Hex accepts either case; the others have exactly one accepted text per value.
    check(encode(decoded).compare(text, encode == kelto::codec::hexEncode ? Qt::CaseInsensitive : Qt::CaseSensitive) ==
          0);
  } catch (const kelto::FormatError&) {
  }
}

// The byte forms of base64 the relay uses on its hot path accept and refuse exactly what the
// QString forms do, with the same value and the same reason.
void sameAsBase64(const QByteArray& bytes, const QString& text) {
  using namespace kelto::codec;
  check(base64EncodeAscii(bytes) == base64Encode(bytes).toLatin1());
  std::optional<QByteArray> erwartet;
  QString grund;
  try {
    erwartet = base64Decode(text);
  } catch (const kelto::FormatError& e) {
    grund = e.text();
  }
  try {
    check(base64DecodeAscii(bytes) == erwartet);
  } catch (const kelto::FormatError& e) {
    check(!erwartet && e.text() == grund);
  }
  try {
    const qsizetype groesse = base64DecodedSize(bytes);
    check(erwartet && groesse == erwartet->size());
  } catch (const kelto::FormatError& e) {
    check(!erwartet && e.text() == grund);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const QString text = QString::fromLatin1(bytes);
  using namespace kelto::codec;
  roundTrip(bytes, text, hexEncode, hexDecode);
  roundTrip(bytes, text, base64Encode, base64Decode);
  roundTrip(bytes, text, base64UrlEncode, base64UrlDecode);
  roundTrip(bytes, text, base32Encode, base32Decode);
  sameAsBase64(bytes, text);
  return 0;
}
