#!/usr/bin/env bash
# Sets up the machine, builds and runs every test. Three stages, each source built once
# per configuration and every test built once:
#   program  the libraries, tools and benchmarks in the release configuration (optimiser
#            warnings are errors), with a smoke run of each benchmark
#   fuzz     each fuzz target (clang, libFuzzer) for a few seconds
#   windows  the Windows host cross-built with mingw-w64, its tests run under wine in Xvfb
#   asan     the sanitizer build (ASan + UBSan) and the whole test suite
# Ends with ctest's summary line of the test suite.
#
#   KELTO_STAGES="program fuzz windows asan"  the stages to run, in this order; "default" (the
#                                             release build with the test suite) is there on request
#   KELTO_STRESS=1                            runs everything under a CPU load (stress-ng with
#                                             KELTO_STRESS_CPUS workers, 16 by default), stopped at the end
#   KELTO_FUZZ_SECONDS=3                      time per fuzz target
#   KELTO_TEST_SHARDS=4                       processes per test binary in the asan stage
#                                             (0: one per test case)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
extra=()
if [ "${CI:-}" = "true" ] || [ "${KELTO_REQUIRE_TESTDATA:-}" = "1" ]; then
  extra+=(-DKELTO_REQUIRE_TESTDATA=ON)
fi
stages=" ${KELTO_STAGES:-program fuzz windows asan} "
mkdir -p build

if [ "${KELTO_STRESS:-}" = "1" ]; then
  stress-ng --cpu "${KELTO_STRESS_CPUS:-16}" --quiet &
  stress_pid=$!
  trap 'kill "$stress_pid" 2>/dev/null || true; wait "$stress_pid" 2>/dev/null || true' EXIT
  trap 'exit 130' INT TERM
  echo "test.sh: under load, stress-ng --cpu ${KELTO_STRESS_CPUS:-16} (pid $stress_pid)"
fi

# Seconds since the start and CPU seconds of the finished child processes (user + system),
# so a slow stage shows in the log, also on a machine whose wall clock other jobs inflate.
cpu_seconds() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.0f", ($16 + $17) / hz }' "/proc/$$/stat"; }
stage() { echo "test.sh: $1 at ${SECONDS}s, $(cpu_seconds) CPU s"; }

if [[ $stages == *" program "* ]]; then
  stage "release build"
  cmake --preset program "${extra[@]}" >/dev/null
  cmake --build --preset program -j "$jobs"
  stage "benchmark smoke runs"
  ctest --preset program -j "$jobs" > build/program-ctest.log 2>&1 || {
    cat build/program-ctest.log
    echo "release build: benchmark smoke runs failed"
    exit 1
  }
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

if [[ $stages == *" windows "* ]]; then
  stage "windows build"
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j "$jobs"
  stage "windows tests"
  # Windows larger than the largest scaled test window fit on the virtual screen.
  xvfb-run -a -s "-screen 0 2560x1600x24" ctest --preset windows > build/windows-ctest.log 2>&1 || {
    cat build/windows-ctest.log
    echo "windows build: tests failed"
    exit 1
  }
  grep -E 'tests passed|Total Test time' build/windows-ctest.log
fi

if [[ $stages == *" asan "* ]]; then
  stage "sanitizer build"
  # A few processes per test binary rather than one per case: see KELTO_TEST_SHARDS.
  cmake --preset asan "${extra[@]}" -DKELTO_TEST_SHARDS="${KELTO_TEST_SHARDS:-4}" >/dev/null
  cmake --build --preset asan -j "$jobs"
  stage "sanitizer tests"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  ctest --preset asan -j "$jobs" > build/asan-ctest.log 2>&1 || {
    cat build/asan-ctest.log
    echo "sanitizer build: tests failed"
    exit 1
  }
  sed -n '/tests passed/,$p' build/asan-ctest.log
  # ctest counts processes; the cases are counted from what the binaries printed.
  { grep -hoE '^\[  PASSED  \] [0-9]+ tests?' build/asan/Testing/Temporary/LastTest.log || true; } |
    awk '{ n += $4 } END { printf "sanitizer tests: %d gtest cases passed\n", n }'
fi
stage "end"
