#!/usr/bin/env bash
# Sets up the machine, builds and runs every test: the default build, the sanitizer
# build, and each fuzz target for a few seconds. Ends with ctest's summary line.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
extra=()
if [ "${CI:-}" = "true" ] || [ "${KELTO_REQUIRE_TESTDATA:-}" = "1" ]; then
  extra+=(-DKELTO_REQUIRE_TESTDATA=ON)
fi

cmake --preset asan "${extra[@]}" >/dev/null
cmake --build --preset asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --preset asan -j "$jobs" > build/asan-ctest.log 2>&1 || { cat build/asan-ctest.log; echo "sanitizer build: tests failed"; exit 1; }
tail -n 3 build/asan-ctest.log

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
bash scripts/fuzz.sh "${KELTO_FUZZ_SECONDS:-3}"

cmake --preset default "${extra[@]}" >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"
