#!/usr/bin/env bash
# Sets up the machine, builds and runs every test: the sanitizer build, each fuzz target
# for a few seconds, and the default build. Ends with ctest's summary line.
#
#   KELTO_STAGES="asan fuzz default"  the stages to run, in this order (default: all three)
#   KELTO_STRESS=1                    runs everything under a CPU load (stress-ng with
#                                     KELTO_STRESS_CPUS workers, 16 by default), stopped at the end
#   KELTO_FUZZ_SECONDS=3              time per fuzz target
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
extra=()
if [ "${CI:-}" = "true" ] || [ "${KELTO_REQUIRE_TESTDATA:-}" = "1" ]; then
  extra+=(-DKELTO_REQUIRE_TESTDATA=ON)
fi
stages=" ${KELTO_STAGES:-asan fuzz default} "
mkdir -p build

if [ "${KELTO_STRESS:-}" = "1" ]; then
  stress-ng --cpu "${KELTO_STRESS_CPUS:-16}" --quiet &
  stress_pid=$!
  trap 'kill "$stress_pid" 2>/dev/null || true; wait "$stress_pid" 2>/dev/null || true' EXIT
  trap 'exit 130' INT TERM
  echo "test.sh: under load, stress-ng --cpu ${KELTO_STRESS_CPUS:-16} (pid $stress_pid)"
fi

# Seconds since the start, so a slow stage shows in the log.
stage() { echo "test.sh: $1 at ${SECONDS}s"; }

if [[ $stages == *" asan "* ]]; then
  stage "sanitizer build"
  cmake --preset asan "${extra[@]}" >/dev/null
  cmake --build --preset asan -j "$jobs"
  stage "sanitizer tests"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  ctest --preset asan -j "$jobs" > build/asan-ctest.log 2>&1 || {
    cat build/asan-ctest.log
    echo "sanitizer build: tests failed"
    exit 1
  }
  tail -n 3 build/asan-ctest.log
fi

if [[ $stages == *" fuzz "* ]]; then
  stage "fuzz build"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs"
  stage "fuzzing"
  bash scripts/fuzz.sh "${KELTO_FUZZ_SECONDS:-3}"
fi

if [[ $stages == *" default "* ]]; then
  stage "default build"
  cmake --preset default "${extra[@]}" >/dev/null
  cmake --build --preset default -j "$jobs"
  stage "default tests"
  ctest --preset default -j "$jobs"
fi
