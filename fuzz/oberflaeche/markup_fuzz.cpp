// Message markup from peers: the parser never fails, its runs hold only text of the
// input in order (markers removed, nothing added), flagged runs are never empty, plain
// neighbours are joined, and the plain rendering agrees with the runs.
#include "oberflaeche/kit/text/formatierung.h"

#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const QList<kelto::Abschnitt> runs = kelto::formatierung::zerlege(text);
  check(!runs.isEmpty());
  // The runs are the input with some marker characters taken out: a subsequence.
  qsizetype pos = 0;
  QString ohneSpoiler;
  for (qsizetype i = 0; i < runs.size(); ++i) {
    const auto& r = runs[i];
    check(!r.text.isEmpty() || runs.size() == 1);
    if (i > 0) check(!(r.schlicht() && runs[i - 1].schlicht()));
    for (const QChar c : r.text) {
      while (pos < text.size() && text[pos] != c) ++pos;
      check(pos < text.size());
      ++pos;
    }
    if (!r.spoiler) ohneSpoiler += r.text;
  }
  if (text.size() > kelto::formatierung::kGrenze) check(runs.size() == 1 && runs[0].text == text);
  // With an empty cover text the plain rendering is the runs without the spoilers.
  check(kelto::formatierung::schlicht(text, u"") == ohneSpoiler);
  return 0;
}
