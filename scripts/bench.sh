#!/usr/bin/env bash
# Builds and runs every benchmark in full (not part of CI).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target kelto_benchmarks
for bin in $(find build/default/bench -type f -executable -name 'bench_*' | sort); do
  echo "== $bin"
  "$bin" "$@"
done
