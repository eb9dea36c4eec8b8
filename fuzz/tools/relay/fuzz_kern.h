#pragma once

#include "base/async/clock.h"
#include "kern/kern.h"

#include <QCoreApplication>

// The server core of a fuzz run: in memory, on a manual clock, without rate limits, living for
// the whole process.
inline kelto::relay::Kern& fuzzKern() {
  using namespace kelto::relay;
  static int argc = 1;
  static char name[] = "fuzz";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  static kelto::async::ManualClock uhr;
  static Log log;
  static Kern k = [] {
    log.setze(LogStufe::fehler, stderr);
    Optionen o;
    o.namen = {QStringLiteral("localhost")};
    o.ohneBremse = true;
    o.testModus = true;
    return Kern(o, uhr, log);
  }();
  return k;
}
