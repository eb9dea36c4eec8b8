#pragma once

namespace kelto::test {

// After the application object exists: starts GoogleTest, seeds the test-only generator
// (printing the seed for replay with KELTO_TEST_SEED) and runs every test.
int runAllTests(int& argc, char** argv);

}  // namespace kelto::test
