#!/usr/bin/env bash
# Runs every libFuzzer target of the fuzz build for the given number of seconds on its
# seed corpus (fuzz/corpus/NAME); new inputs go to build/fuzz/corpus/NAME. Each target
# runs on one core, so as many run side by side as there are cores (KELTO_FUZZ_JOBS).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=${KELTO_FUZZ_JOBS:-$(nproc)}
mapfile -t targets < <(find build/fuzz/fuzz -type f -executable -name 'fuzz_*' | sort)
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no targets built (cmake --build --preset fuzz)"; exit 1; }

fuzz_one() {
  local bin=$1 seconds=$2 name work seeds
  name=$(basename "$bin"); name=${name#fuzz_}
  work="build/fuzz/corpus/$name"; mkdir -p "$work"
  seeds="fuzz/corpus/$name"; mkdir -p "$seeds"
  echo "fuzz: $name for ${seconds}s"
  "$bin" -max_total_time="$seconds" -print_final_stats=0 "$work" "$seeds" > "build/fuzz/$name.log" 2>&1 \
    || { tail -n 60 "build/fuzz/$name.log"; echo "fuzz target $name failed"; return 1; }
}
export -f fuzz_one
# xargs goes on with the other targets after a failure and exits non-zero at the end.
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'fuzz_one "$1" "$2"' _ {} "$seconds" \
  || { echo "fuzz: a target failed"; exit 1; }
