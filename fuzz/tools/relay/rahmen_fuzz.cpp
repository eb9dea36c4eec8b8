// Frames from a line: login answers before the login and client frames after it. Nothing
// crashes, every frame is handled synchronously, and no line outlives it.
#include "fuzz_kern.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const QString adresse = QStringLiteral("aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dypwgdon");
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
  fuzzKern().rahmenOhneSocket(adresse, 1 + data[0] % 3, (data[0] & 0x80) != 0, text);
  if (fuzzKern().leitungen() != 0) std::abort();
  return 0;
}
