#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

namespace kelto::test {

// Drives the event loop until a condition holds; the minute only guards against a hang.
template <typename Bedingung>
bool warteBis(Bedingung b) {
  QElapsedTimer w;
  w.start();
  while (!b() && w.elapsed() < 60'000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return b();
}

}  // namespace kelto::test
