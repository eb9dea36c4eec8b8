// Test entry point: a QCoreApplication for the event loop, and a printed seed for the
// test-only random generator (replay a run with KELTO_TEST_SEED=<seed>).
#include "support/test_random.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QCoreApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  const auto seed = kelto::test::initTestSeed();
  std::printf("test seed: %llu (set KELTO_TEST_SEED to replay)\n", static_cast<unsigned long long>(seed));
  return RUN_ALL_TESTS();
}
