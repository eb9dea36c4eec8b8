#!/usr/bin/env bash
# Sets up the machine, builds the program and the local relay (not the tests) and starts the
# program. Unless KELTO_RELAY names a relay, a local kelto-relay serves it: its data and its
# CA are made on first run under the user's data folder, TLS on loopback, and it stops when
# the program ends. KELTO_BUILD_JOBS sets the number of build jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset program >/dev/null
cmake --build --preset program -j "${KELTO_BUILD_JOBS:-$(nproc)}" --target kelto kelto-relay

daten="${XDG_DATA_HOME:-$HOME/.local/share}/com.kelto/kelto"
mkdir -p "$daten"
chmod 700 "$daten"

if [ -z "${KELTO_RELAY:-}" ]; then
  relay_ordner="$daten/relay"
  mkdir -p "$relay_ordner/daten"
  chmod 700 "$relay_ordner" "$relay_ordner/daten"
  if [ ! -f "$relay_ordner/zertifikate/ca.pem" ]; then
    build/program/tools/relay/kelto-relay zertifikate --ziel "$relay_ordner/zertifikate" --name localhost --name 127.0.0.1
  fi
  port="${KELTO_RELAY_PORT:-8443}"
  build/program/tools/relay/kelto-relay --lauschen "127.0.0.1:$port" --daten "$relay_ordner/daten" \
    --zertifikat "$relay_ordner/zertifikate/relay.pem" --schluessel "$relay_ordner/zertifikate/relay.key" \
    --name localhost --log-datei "$relay_ordner/relay.log" > "$relay_ordner/bereit" &
  relay_pid=$!
  trap 'kill "$relay_pid" 2>/dev/null; wait "$relay_pid" 2>/dev/null || true' EXIT
  # The relay prints one line when it listens.
  for _ in $(seq 1 100); do
    grep -q '"bereit":true' "$relay_ordner/bereit" 2>/dev/null && break
    kill -0 "$relay_pid" 2>/dev/null || { echo "kelto-relay ended at start; see $relay_ordner/relay.log" >&2; exit 1; }
    sleep 0.1
  done
  export KELTO_RELAY="https://localhost:$port"
  export KELTO_RELAY_CA="$relay_ordner/zertifikate/ca.pem"
fi

build/program/src/kelto "$@"
