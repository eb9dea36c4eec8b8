#!/usr/bin/env bash
# Sets up the machine, builds the program and the local relay (not the tests) and starts the
# program. Unless KELTO_RELAY names a relay, a local kelto-relay serves it: its data and its
# CA are made on first run under the user's data folder, TLS on loopback, and it stops when
# the program ends; a second run for the same data folder uses the relay that runs already
# (scripts/lokales_relay.sh). KELTO_BUILD_JOBS sets the number of build jobs (default: every
# core).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset program >/dev/null
cmake --build --preset program -j "${KELTO_BUILD_JOBS:-$(nproc)}" --target kelto kelto-relay

daten="${XDG_DATA_HOME:-$HOME/.local/share}/com.kelto/kelto"
mkdir -p "$daten"
if [ ! -O "$daten" ]; then
  echo "The data folder $daten belongs to another user; Kelto uses only a folder of your own." >&2
  exit 1
fi
chmod 700 "$daten"

if [ -z "${KELTO_RELAY:-}" ]; then
  # shellcheck source=scripts/lokales_relay.sh
  source scripts/lokales_relay.sh
  lokales_relay build/program/tools/relay/kelto-relay "$daten" || exit 1
fi

# A second start for a data folder whose program runs brings that window to the front.
build/program/src/kelto "$@"
