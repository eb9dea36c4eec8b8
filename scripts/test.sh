#!/usr/bin/env bash
# Sets up the machine, builds and runs every test. Each stage builds what only it can check:
#   program  the programs and tools as `scripts/run.sh` builds them, in the release
#            configuration (the optimiser's warnings are errors), and the core's soak
#            under relay faults, which needs the optimiser for its thousand texts
#   fuzz     each fuzz target (clang, libFuzzer) for a few seconds
#   windows  the Windows host cross-built with mingw-w64, its tests run under wine in Xvfb
#   asan     the sanitizer build (ASan + UBSan): the whole test suite and a smoke run of
#            each benchmark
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

# Tests that leave most cores idle run beside the next stage's build: the release build's soak
# of the core under relay faults beside the fuzz build, the Windows tests (one wine process at
# a time) beside the sanitizer build. They write their own log, shown when
# they fail; finish() waits for them, at the latest before the script ends.
declare -A side_pids=() side_logs=()
beside() {
  local name=$1 log=$2
  shift 2
  stage "$name (beside the next stage)"
  "$@" > "$log" 2>&1 &
  side_pids[$name]=$!
  side_logs[$name]=$log
}
finish() {
  local name=$1
  [ -n "${side_pids[$name]:-}" ] || return 0
  if ! wait "${side_pids[$name]}"; then
    cat "${side_logs[$name]}"
    echo "$name failed"
    exit 1
  fi
  unset "side_pids[$name]"
  echo "test.sh: $name done at ${SECONDS}s"
  grep -E 'tests passed|Total Test time' "${side_logs[$name]}" || true
}

if [[ $stages == *" program "* ]]; then
  stage "release build"
  cmake --preset program "${extra[@]}" >/dev/null
  cmake --build --preset program -j "$jobs"
  beside "release soak" build/program-ctest.log ctest --preset program
fi

if [[ $stages == *" fuzz "* ]]; then
  stage "fuzz build"
  # A few seconds per target need no optimiser, and unoptimised the fuzz build compiles in half
  # the time; `cmake --preset fuzz` alone configures it with -O1 again for longer runs.
  cmake --preset fuzz -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O0 -gline-tables-only -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -gline-tables-only -DNDEBUG" >/dev/null
  cmake --build --preset fuzz -j "$jobs"
  finish "release soak"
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
  # Windows larger than the largest scaled test window fit on the virtual screen.
  beside "windows tests" build/windows-ctest.log \
    xvfb-run -a -s "-screen 0 2560x1600x24" ctest --preset windows
fi

if [[ $stages == *" asan "* ]]; then
  stage "sanitizer build"
  # A few processes per test binary rather than one per case: see KELTO_TEST_SHARDS.
  # The fuzz stage ran every seed corpus under the sanitizers already: no replay runners then.
  replay=ON
  [[ $stages == *" fuzz "* ]] && replay=OFF
  cmake --preset asan "${extra[@]}" -DKELTO_TEST_SHARDS="${KELTO_TEST_SHARDS:-4}" \
    -DKELTO_FUZZ_REPLAY="$replay" >/dev/null
  cmake --build --preset asan -j "$jobs"
  finish "windows tests"
  stage "sanitizer tests"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  # A few tests spend seconds waiting on a relay or a flood; on a machine of few cores one more
  # process than cores keeps the cores busy meanwhile.
  test_jobs=$jobs
  [ "$jobs" -lt 4 ] && test_jobs=$((jobs + 1))
  ctest --preset asan -j "$test_jobs" > build/asan-ctest.log 2>&1 || {
    cat build/asan-ctest.log
    echo "sanitizer build: tests failed"
    exit 1
  }
  sed -n '/tests passed/,$p' build/asan-ctest.log
  # ctest counts processes; the cases are counted from what the binaries printed.
  { grep -hoE '^\[  PASSED  \] [0-9]+ tests?' build/asan/Testing/Temporary/LastTest.log || true; } |
    awk '{ n += $4 } END { printf "sanitizer tests: %d gtest cases passed\n", n }'
fi
finish "release soak"
finish "windows tests"
stage "end"
