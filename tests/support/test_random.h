#pragma once

#include <QByteArray>

#include <cstdint>
#include <random>

namespace kelto::test {

// Seeds the test-only generator from KELTO_TEST_SEED or the time; returns the seed.
std::uint64_t initTestSeed();
// The test-only generator: reproducible from the printed seed.
std::mt19937_64& rng();
QByteArray randomTestBytes(std::size_t count);

}  // namespace kelto::test
