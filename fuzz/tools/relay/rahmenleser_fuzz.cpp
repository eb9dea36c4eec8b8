// The frame reader of the relay's lines on any byte stream: nothing crashes, and the stream read
// whole gives the same frames, messages and refusal as read in small pieces a few frames at a
// time. The first two bytes choose the piece size and the frames per call.
#include "kern/rahmenleser.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

namespace {

using kelto::relay::Rahmenleser;

struct Gelesen {
  std::int64_t rahmen = 0;
  std::vector<Rahmenleser::Nachricht> nachrichten;
  std::optional<Rahmenleser::Verstoss> verstoss;
};

void dazu(Gelesen& g, Rahmenleser::Ergebnis e) {
  g.rahmen += e.rahmen;
  for (auto& n : e.nachrichten) g.nachrichten.push_back(std::move(n));
  if (e.verstoss) g.verstoss = e.verstoss;
}

bool gleich(const Rahmenleser::Nachricht& a, const Rahmenleser::Nachricht& b) {
  return a.art == b.art && a.text == b.text && a.daten == b.daten && a.code == b.code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const qsizetype stueck = 1 + data[0] % 64;
  const std::int64_t rahmenMax = 1 + data[1] % 8;
  const QByteArrayView strom(data + 2, static_cast<qsizetype>(size - 2));

  Rahmenleser ganz;
  Gelesen a;
  dazu(a, ganz.lies(strom));

  Rahmenleser teile;
  Gelesen b;
  for (qsizetype i = 0; i < strom.size() && !teile.fertig();) {
    Rahmenleser::Ergebnis e = teile.lies(strom.sliced(i, std::min(stueck, strom.size() - i)), rahmenMax);
    if (e.rahmen > rahmenMax || e.genommen <= 0) std::abort();
    i += e.genommen;
    dazu(b, std::move(e));
  }

  if (a.rahmen != b.rahmen || a.nachrichten.size() != b.nachrichten.size()) std::abort();
  for (std::size_t k = 0; k < a.nachrichten.size(); ++k) {
    if (!gleich(a.nachrichten[k], b.nachrichten[k])) std::abort();
  }
  if (a.verstoss.has_value() != b.verstoss.has_value()) std::abort();
  if (a.verstoss && (a.verstoss->code != b.verstoss->code || a.verstoss->grund != b.verstoss->grund)) std::abort();
  if (ganz.unfertig() != teile.unfertig() || ganz.imStueckeln() != teile.imStueckeln()) std::abort();
  if (ganz.unfertig() > kelto::relay::grenzen::kRahmenMax) std::abort();
  return 0;
}
