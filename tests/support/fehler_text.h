#pragma once

#include "base/errors.h"

#include <QString>

namespace kelto::test {

// The text form of the failure of kind E that `aufruf` raises, or "kein Fehler". A failure of
// another kind escapes and fails the test.
template <typename E = KeltoException, typename F>
QString fehlerTextVon(F aufruf) {
  try {
    aufruf();
  } catch (const E& e) {
    return e.text();
  }
  return QStringLiteral("kein Fehler");
}

}  // namespace kelto::test
