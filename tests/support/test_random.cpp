/*
 * Keeps one process-wide generator, so bytes repeat between runs only with the same seed and the
 * same order of draws.
 */
#include "support/test_random.h"

#include <QString>
#include <QtGlobal>

#include <chrono>

namespace kelto::test {

std::mt19937_64& rng() {
  static std::mt19937_64 generator;
  return generator;
}

std::uint64_t initTestSeed() {
  bool ok = false;
  std::uint64_t seed = qEnvironmentVariable("KELTO_TEST_SEED").toULongLong(&ok);
  // An unset or non-numeric variable leaves ok false; an explicit 0 still counts as a seed.
  if (!ok) seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  rng().seed(seed);
  return seed;
}

QByteArray randomTestBytes(std::size_t count) {
  QByteArray out(static_cast<qsizetype>(count), Qt::Uninitialized);
  for (auto& c : out) c = static_cast<char>(rng()() & 0xFF);
  return out;
}

}  // namespace kelto::test
