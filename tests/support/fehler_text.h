#pragma once

#include "base/errors.h"

#include <QString>

namespace kelto::test {

// The text form of the failure `aufruf` raises, or "kein Fehler".
template <typename F>
QString fehlerTextVon(F aufruf) {
  try {
    aufruf();
  } catch (const KeltoException& e) {
    return e.text();
  }
  return QStringLiteral("kein Fehler");
}

}  // namespace kelto::test
