/*
 * Runs all tests with a seeded generator; InitGoogleTest comes first and removes the flags it
 * knows from argc and argv.
 */
#include "support/run_all_tests.h"

#include "support/test_random.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace kelto::test {

int runAllTests(int& argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const auto seed = initTestSeed();
  std::printf("test seed: %llu (set KELTO_TEST_SEED to replay)\n", static_cast<unsigned long long>(seed));
  return RUN_ALL_TESTS();
}

}  // namespace kelto::test
