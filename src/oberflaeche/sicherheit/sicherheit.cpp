#include "oberflaeche/sicherheit/sicherheit.h"

#include "base/errors.h"
#include "oberflaeche/home/home.h"
#include "oberflaeche/sicherheit/sicherheit_identitaet.h"

namespace kelto {

Sicherheit::Sicherheit(Home& home, SicherheitDienste& dienste) : QObject(&home), h(home), d(dienste) {
  setObjectName(QStringLiteral("sicherheit"));
}

Sicherheit& registriereSicherheit(Home& home, SicherheitDienste& dienste) {
  auto* s = new Sicherheit(home, dienste);
  registriereIdentitaet(*s);
  registriereWiederherstellung(*s);
  registriereSperre(*s);
  registriereEigeneId(*s);
  registriereZugriff(*s);
  registriereEinrichten(*s);
  return *s;
}

QString fehlerText(std::exception_ptr fehler) {
  try {
    std::rethrow_exception(fehler);
  } catch (const KeltoException& e) {
    return e.text();
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("?");
  }
}

}  // namespace kelto
