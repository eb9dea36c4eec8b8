/*
 * Turns the process's open-file limit into a bound on connections and counts accepted sockets
 * until Qt destroys them. Sockets that go within one turn of the loop are announced together by a
 * single queued signal.
 */
#include "pforte.h"

#include "grenzen.h"

#include <QAbstractSocket>

#include <sys/resource.h>

#include <algorithm>
#include <utility>

namespace kelto::relay {

std::int64_t hebeDateiGrenze() {
  rlimit grenze{};
  if (::getrlimit(RLIMIT_NOFILE, &grenze) != 0) return grenzen::kVerbindungenMax;
  if (grenze.rlim_cur != grenze.rlim_max) {
    rlimit hoeher = grenze;
    hoeher.rlim_cur = grenze.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &hoeher) == 0) grenze = hoeher;
  }
  // Caught before the cast, which could make a negative limit of it.
  if (grenze.rlim_cur == RLIM_INFINITY) return INT64_MAX;
  return static_cast<std::int64_t>(grenze.rlim_cur);
}

std::int64_t verbindungenBei(std::int64_t dateiGrenze) {
  const std::int64_t rand = std::max(grenzen::kDeskriptorRand, dateiGrenze / grenzen::kDeskriptorRandTeil);
  // A limit below the margin gives a negative difference; the lower bound still leaves one
  // connection.
  return std::clamp<std::int64_t>(dateiGrenze - rand, 1, grenzen::kVerbindungenMax);
}

void Pforte::herein(QAbstractSocket* socket) {
  ++_offen;
  // The socket closes its descriptor as it is destroyed; the listeners try again once the turn
  // that destroyed it is over.
  connect(socket, &QObject::destroyed, this, [this] {
    --_offen;
    if (std::exchange(_freiGeplant, true)) return;
    QMetaObject::invokeMethod(
        this,
        [this] {
          // Cleared before the signal, so that a socket destroyed by a receiver plans another one.
          _freiGeplant = false;
          Q_EMIT frei();
        },
        Qt::QueuedConnection);
  });
}

}  // namespace kelto::relay
