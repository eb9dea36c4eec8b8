/*
 * Builds radio errors and tells from their code, and for one code from the text, whether the
 * failure came before sending.
 */
#include "core/nah/funk_fehler.h"

#include <QStringList>

namespace kelto {

// The base class is initialised first, so `code` is still intact there and is moved from only
// afterwards.
FunkFehler::FunkFehler(QString code, QString text)
    : KeltoException(QStringLiteral("FunkFehler(") + code + QLatin1Char(')'), std::move(text)),
      _code(std::move(code)) {}

bool FunkFehler::nichtsHinaus() const {
  static const QStringList kVorDemSenden = {
      QStringLiteral("NICHT_DA"), QStringLiteral("KEIN_FEUER"), QStringLiteral("ZERLEGEN"),
      QStringLiteral("ZU_GROSS"), QStringLiteral("RECHT"),      QStringLiteral("FORM"),
      QStringLiteral("BESETZT"),  QStringLiteral("ZU_ALT"),     QStringLiteral("VOR_SENDEN")};
  if (kVorDemSenden.contains(_code)) return true;
  return _code == QLatin1String("FUNK") && message().startsWith(QLatin1String("ZU_GROSS:"));
}

}  // namespace kelto
