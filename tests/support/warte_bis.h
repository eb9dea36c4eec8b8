#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

namespace kelto::test {

// Drives the event loop until a condition holds; the minute only guards against a hang. The
// loop sleeps until something happens, then handles all that follows before it looks again
// (processEvents with a time limit alone returns at once when nothing is pending, and would spin
// and take the processor from the relays and cores under test); the timer wakes it for
// conditions no event announces.
template <typename Bedingung>
bool warteBis(Bedingung b) {
  QTimer wecker;
  wecker.start(20);
  QElapsedTimer w;
  w.start();
  while (!b() && w.elapsed() < 60'000) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);  // and what followed from it
  }
  return b();
}

}  // namespace kelto::test
