// Radio chunks from any device in range: the reassembler answers every chunk with a frame,
// nothing, or its own failure kinds, and never holds more than its limits; a frame cut
// into chunks comes back whole in any order.
#include "base/async/clock.h"
#include "core/nah/stueckelung.h"

#include <QByteArray>
#include <QList>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>

namespace {

using namespace kelto;
using namespace kelto::funk;

void check(bool condition) {
  if (!condition) std::abort();
}

void rundreise(const QByteArray& ein) {
  if (ein.size() < 2) return;
  const int nutzlast = static_cast<std::uint8_t>(ein[0]) + 1;
  const QByteArray nachricht = ein.mid(1);
  if ((nachricht.size() + nutzlast - 1) / nutzlast > Stueck::kHoechstStuecke) return;
  QList<QByteArray> stuecke = stueckelung::zerlege(nachricht, nutzlast, ein.size() & 0xFFFF);
  if (ein[0] & 1) std::reverse(stuecke.begin(), stuecke.end());
  async::ManualClock uhr;
  Sammler sammler(uhr);
  std::optional<QByteArray> ganz;
  for (const QByteArray& s : stuecke) {
    check(!ganz);
    ganz = sammler.nimm(s);
  }
  check(ganz == nachricht);
  check(sammler.offeneZahl() == 0);
}

// The input as chunks of a peer, each led by a length byte and a byte that moves the clock.
void fremdeStuecke(const QByteArray& ein) {
  async::ManualClock uhr;
  Sammler sammler(uhr, Sammler::Grenzen{4, 4096, std::chrono::seconds(30)});
  qsizetype p = 0;
  while (p + 2 <= ein.size()) {
    const qsizetype laenge = static_cast<std::uint8_t>(ein[p]);
    uhr.advance(std::chrono::seconds(static_cast<std::uint8_t>(ein[p + 1]) % 8));
    const QByteArray stueck = ein.mid(p + 2, laenge);
    p += 2 + laenge;
    try {
      if (const auto frame = sammler.nimm(stueck)) check(!frame->isEmpty());
    } catch (const StueckKaputt&) {
    } catch (const SendungZuGross&) {
    }
    check(sammler.offeneZahl() <= 4);
    check(sammler.offeneBytes() <= 4096);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray ein(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  rundreise(ein);
  fremdeStuecke(ein);
  return 0;
}
