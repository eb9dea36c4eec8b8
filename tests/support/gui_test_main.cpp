// Entry point for tests that need a GUI application (the clipboard) on the offscreen
// platform.
#include "support/run_all_tests.h"

#include <QGuiApplication>

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  return kelto::test::runAllTests(argc, argv);
}
