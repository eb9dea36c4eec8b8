// Payload bytes from a peer: reading fails only with PayloadFormatException, and what it
// reads writes back to bytes that read to the same payload.
#include "core/wire/payload.h"

#include <cstdint>
#include <cstdlib>

namespace {

using kelto::Payload;
using kelto::PayloadFormatException;
using kelto::PayloadKind;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArrayView bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  std::optional<Payload> p;
  try {
    p = Payload::fromBytes(bytes);
  } catch (const PayloadFormatException&) {
    return 0;
  }
  const QByteArray geschrieben = p->toBytes();
  check(geschrieben.size() % 256 == 0 && !geschrieben.isEmpty());
  check(Payload::fromBytes(geschrieben) == *p);
  check(!(p->zahlungJson() && p->belegJson()));

  // The derived reads answer null instead of failing; only `innere` may fail, and only so.
  (void)p->auswahl();
  (void)p->geraetelisteRoh();
  (void)p->zahlungsanfrage();
  (void)p->zahlungsbeleg();
  if (p->art() == PayloadKind::spiegel || p->art() == PayloadKind::gruppe) {
    try {
      const Payload innen = p->innere();
      check(Payload::fromBytes(innen.toBytes()) == innen);
    } catch (const PayloadFormatException&) {
    }
  }
  return 0;
}
