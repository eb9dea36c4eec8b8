// Reply bytes of a security key: both CBOR readers fail only with CtapFormatException, and
// what the reply decoder reads encodes canonically to bytes that read and encode the same.
#include "core/fido/ctap2.h"

#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  try {
    const kelto::CtapCborLeser::Gelesen g = kelto::CtapCborLeser::_lies(bytes, 0);
    check(g.weiter > 0 && g.weiter <= bytes.size());
  } catch (const kelto::CtapFormatException&) {
  }
  QCborValue wert;
  try {
    wert = kelto::Ctap2::dekodiere(bytes);
  } catch (const kelto::CtapFormatException&) {
    return 0;
  }
  QByteArray kanonisch;
  try {
    kanonisch = kelto::CtapCbor::kodiere(wert);
  } catch (const kelto::ArgumentError&) {
    return 0;  // tags, floats and the like have no place in a request
  }
  check(kelto::CtapCbor::kodiere(kelto::Ctap2::dekodiere(kanonisch)) == kanonisch);
  return 0;
}
