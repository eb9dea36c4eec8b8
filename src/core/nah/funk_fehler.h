#pragma once

#include "base/errors.h"
#include "core/nah/wegwahl.h"

#include <QString>

namespace kelto {

// A failure of the nearby radio. Text form "FunkFehler(CODE): text". Codes that refuse
// before anything is handed to the radio say `nichtsHinaus`; "FUNK" does only when it asks
// for a smaller MTU ("ZU_GROSS:n"), and any other code does not.
class FunkFehler : public KeltoException, public Ausgangsfehler {
 public:
  FunkFehler(QString code, QString text);

  const QString& code() const { return _code; }
  bool nichtsHinaus() const override;

 private:
  QString _code;
};

}  // namespace kelto
