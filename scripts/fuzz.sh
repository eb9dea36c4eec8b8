#!/usr/bin/env bash
# Runs every libFuzzer target of the fuzz build for the given number of seconds on its
# seed corpus (fuzz/corpus/NAME); new inputs go to build/fuzz/corpus/NAME.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
mapfile -t targets < <(find build/fuzz/fuzz -type f -executable -name 'fuzz_*' | sort)
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no targets built (cmake --build --preset fuzz)"; exit 1; }
for bin in "${targets[@]}"; do
  name=$(basename "$bin"); name=${name#fuzz_}
  work="build/fuzz/corpus/$name"; mkdir -p "$work"
  seeds="fuzz/corpus/$name"; mkdir -p "$seeds"
  echo "fuzz: $name for ${seconds}s"
  "$bin" -max_total_time="$seconds" -print_final_stats=0 "$work" "$seeds" > "build/fuzz/$name.log" 2>&1 \
    || { tail -n 60 "build/fuzz/$name.log"; echo "fuzz target $name failed"; exit 1; }
done
