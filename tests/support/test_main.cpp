// Test entry point: a QCoreApplication for the event loop, and a printed seed for the
// test-only random generator (replay a run with KELTO_TEST_SEED=<seed>).
#include "support/run_all_tests.h"

#include <QCoreApplication>

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QCoreApplication app(argc, argv);
  return kelto::test::runAllTests(argc, argv);
}
