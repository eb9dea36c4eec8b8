#!/usr/bin/env bash
# Sets up the machine, builds everything and starts the program's main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
if [ -x build/default/src/host/kelto ]; then
  exec build/default/src/host/kelto "$@"
fi
echo "Built the libraries, tests and tools. The desktop program does not exist yet; the local relay is build/default/tools/relay/kelto-relay (see README)."
