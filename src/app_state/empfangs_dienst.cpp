/*
 * Starts and stops a native receive service over a channel and keeps in _laeuft whether it counts
 * as running: a start that ends without a ChannelException sets it.
 */
#include "app_state/empfangs_dienst.h"

#include <QVariantMap>

namespace kelto {

QCoro::Task<> EmpfangsDienst::starte(QString text, QString titel) {
  const QVariantMap argument{{QStringLiteral("titel"), titel}, {QStringLiteral("text"), text}};
  const QString methode = QStringLiteral("starte");
  try {
    co_await _kanaele.call(QString::fromLatin1(kKanal), methode, argument);
    _laeuft = true;
  } catch (const ChannelException&) {
    _laeuft = false;
  }
}

QCoro::Task<> EmpfangsDienst::stoppe() {
  const QString methode = QStringLiteral("stoppe");
  try {
    co_await _kanaele.call(QString::fromLatin1(kKanal), methode);
  } catch (const ChannelException&) {
    // Stopping never fails outward.
  }
  // Reached after a swallowed refusal too, so the flag falls in both cases.
  _laeuft = false;
}

}  // namespace kelto
