#pragma once

#include "base/channels.h"

#include <QString>

#include <qcoro/qcorotask.h>

namespace kelto {

// The native background receive service behind "kelto/empfang": keeps the process alive and
// shows a notice. No piece of the desktop program serves the channel.
class EmpfangsDienst {
 public:
  static constexpr auto kKanal = "kelto/empfang";

  explicit EmpfangsDienst(ChannelRegistry& kanaele = ChannelRegistry::instance()) : _kanaele(kanaele) {}

  // Running afterwards only when the native side accepted; failures are not reported.
  QCoro::Task<> starte(QString text, QString titel);
  QCoro::Task<> stoppe();
  bool laeuft() const { return _laeuft; }

 private:
  ChannelRegistry& _kanaele;
  bool _laeuft = false;
};

}  // namespace kelto
