#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

namespace kelto::test {

// Drives the event loop until a condition holds; `grenze` only guards against a hang. The
// loop sleeps until something happens, then handles all that follows before it looks again
// (processEvents with a time limit alone returns at once when nothing is pending, and would spin
// and take the processor from the relays and cores under test); the timer wakes it for
// conditions no event announces.
template <typename Bedingung>
bool warteBis(Bedingung b, qint64 grenzeMs = 60'000) {
  QTimer wecker;
  wecker.start(20);
  QElapsedTimer w;
  w.start();
  // Each look at the condition is its only one: a condition may take what it found.
  bool erfuellt = b();
  while (!erfuellt && w.elapsed() < grenzeMs) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);  // and what followed from it
    erfuellt = b();
  }
  return erfuellt;
}

}  // namespace kelto::test
