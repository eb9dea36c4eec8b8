#!/usr/bin/env bash
# Runs every libFuzzer target of the fuzz build for the given number of seconds on its
# seed corpus (fuzz/corpus/NAME); new inputs go to build/fuzz/corpus/NAME.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shopt -s nullglob
targets=(build/fuzz/fuzz/*/fuzz_* build/fuzz/fuzz/fuzz_*)
for bin in "${targets[@]}"; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin"); name=${name#fuzz_}
  work="build/fuzz/corpus/$name"; mkdir -p "$work"
  seeds="fuzz/corpus/$name"; mkdir -p "$seeds"
  echo "fuzz: $name for ${seconds}s"
  "$bin" -max_total_time="$seconds" -print_final_stats=0 "$work" "$seeds" > "build/fuzz/$name.log" 2>&1 \
    || { tail -n 60 "build/fuzz/$name.log"; echo "fuzz target $name failed"; exit 1; }
done
