// Share texts as a user types or pastes them: reading either fails with the share failure or
// gives a share whose own text reads back to the same share.
#include "base/errors.h"
#include "core/crypto/teilgeheimnis.h"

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
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  try {
    const kelto::Teil teil = kelto::Teil::ausText(text);
    const QString kanonisch = teil.alsText();
    check(kelto::Teil::ausText(kanonisch) == teil);
    check(kelto::Teil::ausText(kanonisch.toLower()) == teil);
  } catch (const kelto::TeilgeheimnisException&) {
  }
  return 0;
}
