// Recipe texts arrive inside attachment messages from peers: every fault must leave as
// RezeptFormatException, and every accepted recipe must survive its own text unchanged.
#include "core/anhang/rezept.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString text =
      QString::fromUtf8(QByteArrayView(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
  try {
    const kelto::Rezept rezept = kelto::Rezept::ausText(text);
    const QString geschrieben = rezept.alsText();
    const kelto::Rezept wieder = kelto::Rezept::ausText(geschrieben);
    check(wieder == rezept);
    check(wieder.alsText() == geschrieben);
    check(!rezept.stuecke().empty() && rezept.stuecke().size() <= 256);
    check(!rezept.name().isEmpty() && rezept.name().size() <= 255);
  } catch (const kelto::RezeptFormatException& e) {
    check(e.text().startsWith(QLatin1String("RezeptFormatException: ")));
  }
  return 0;
}
