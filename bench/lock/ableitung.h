#pragma once

#include "core/lock/unlock_factor.h"

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

namespace kelto::bench {

// One Argon2id derivation at the parameters of every new passphrase slot, per iteration.
inline void eineAbleitung(benchmark::State& state) {
  PassphraseFactor faktor(QStringLiteral("Benchmark-Passwort-0"));
  const Argon2Params params = Argon2Params::owasp();
  for (auto _ : state) benchmark::DoNotOptimize(QCoro::waitFor(faktor.deriveKek(params, std::nullopt)));
}

}  // namespace kelto::bench
