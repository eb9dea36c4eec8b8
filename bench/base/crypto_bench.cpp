/*
 * Measures a SHA-256 hash, an AES-GCM seal and an Argon2id derivation over fixed inputs, so that
 * every iteration repeats the same work; the hash and the seal share one buffer of 1 MiB and
 * report throughput beside the time per call.
 */
#include "base/crypto.h"

#include <benchmark/benchmark.h>

namespace {

using namespace kelto;

const QByteArray kOneMiB(1 << 20, '\x5a');

void sha256OneMiB(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(crypto::sha256(kOneMiB));
  state.SetBytesProcessed(state.iterations() * kOneMiB.size());
}
BENCHMARK(sha256OneMiB);

void aesGcmSealOneMiB(benchmark::State& state) {
  const QByteArray key(32, '\x01');
  const QByteArray nonce(12, '\x02');
  for (auto _ : state) benchmark::DoNotOptimize(crypto::aesGcmSeal(key, nonce, kOneMiB));
  state.SetBytesProcessed(state.iterations() * kOneMiB.size());
}
BENCHMARK(aesGcmSealOneMiB);

// The defaults of Argon2Params: 64 MiB, 3 iterations, one lane.
void argon2id64MiB3Iterations(benchmark::State& state) {
  // The memory cost counts in KiB: 65536 / 1024 = 64 MiB.
  const crypto::Argon2Params params{3, 65536, 1, 32};
  const QByteArray password("correct horse battery staple");
  const QByteArray salt(16, '\x03');
  for (auto _ : state) benchmark::DoNotOptimize(crypto::argon2id(password, salt, params));
}
BENCHMARK(argon2id64MiB3Iterations)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
