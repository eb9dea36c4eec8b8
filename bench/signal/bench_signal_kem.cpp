/*
 * Times ML-KEM key generation, encapsulation and decapsulation, and XEdDSA signing and
 * verification, one operation per benchmark. Whatever an operation merely consumes, such as its
 * key pair, ciphertext or signature, is made before the timed loop and so stays out of the figure.
 * DoNotOptimize keeps the compiler from dropping results that nothing reads.
 */
#include "signal/curve.h"
#include "signal/mlkem.h"

#include <benchmark/benchmark.h>

#include <QByteArray>

using namespace kelto::signalproto;

namespace {

// Fixed inputs, so that runs compare.
const QByteArray kD(32, '\x11');
const QByteArray kZ(32, '\x22');
// Stands in for the encapsulation's fresh randomness, so each iteration repeats the same work.
const QByteArray kM(32, '\x33');

void MlKemKeyGen(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kem::keyPairFromSeed(kD, kZ));
}
BENCHMARK(MlKemKeyGen);

void MlKemEncaps(benchmark::State& state) {
  const auto pair = kem::keyPairFromSeed(kD, kZ);
  for (auto _ : state) benchmark::DoNotOptimize(kem::encapsulateWith(pair.publicKey, kM));
}
BENCHMARK(MlKemEncaps);

void MlKemDecaps(benchmark::State& state) {
  const auto pair = kem::keyPairFromSeed(kD, kZ);
  // Made for this same key pair, so the loop times decapsulation of a matching ciphertext, not
  // implicit rejection.
  const auto encapsulation = kem::encapsulateWith(pair.publicKey, kM);
  for (auto _ : state) benchmark::DoNotOptimize(kem::decapsulate(pair.secretKey, encapsulation.ciphertext));
}
BENCHMARK(MlKemDecaps);

// A 33-byte message, the size of a signed pre-key.
void XeddsaSign(benchmark::State& state) {
  const auto k = PrivateKey::deserialize(QByteArray(32, '\x44'));
  const QByteArray message(33, '\x05');
  // XEdDSA's 64 random bytes, fixed here so that the signature repeats.
  const QByteArray Z(64, '\x55');
  for (auto _ : state) benchmark::DoNotOptimize(xeddsa::sign(k, message, Z));
}
BENCHMARK(XeddsaSign);

void XeddsaVerify(benchmark::State& state) {
  const auto k = PrivateKey::deserialize(QByteArray(32, '\x44'));
  const PublicKey publicKey = k.publicKey();
  const QByteArray message(33, '\x05');
  const QByteArray signature = xeddsa::sign(k, message, QByteArray(64, '\x55'));
  for (auto _ : state) {
    const bool ok = publicKey.verifySignature(message, signature);
    // Marks the run as failed, so the time of a rejected signature isn't reported as a result.
    if (!ok) state.SkipWithError("signature does not verify");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(XeddsaVerify);

}  // namespace

BENCHMARK_MAIN();
