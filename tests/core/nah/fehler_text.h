#pragma once

#include "base/errors.h"

#include <QString>

namespace kelto::test {

// The text form of the failure that `tu` raises, or "kein Fehler".
template <typename F>
QString fehlerText(F&& tu) {
  try {
    tu();
  } catch (const KeltoException& e) {
    return e.text();
  }
  return QStringLiteral("kein Fehler");
}

}  // namespace kelto::test
