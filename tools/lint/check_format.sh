#!/usr/bin/env bash
# Fails when a C++ source of the project differs from what clang-format makes of it.
set -euo pipefail
cd "${1:-$(dirname "$0")/../..}"
find src tests tools bench fuzz \( -name '*.cpp' -o -name '*.h' \) -print0 \
  | xargs -0 -r clang-format --dry-run --Werror
