#pragma once

#include <QCoreApplication>

namespace kelto::bench {

// The one application object of a benchmark binary, made on first use.
inline void app() {
  static int argc = 1;
  static char name[] = "bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication a(argc, argv);
}

}  // namespace kelto::bench
