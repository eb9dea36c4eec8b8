#!/usr/bin/env bash
# The local relay of scripts/run.sh, with the real kelto-relay over a data folder of its own:
# the first run starts it, a second run for the same folder uses it instead of starting
# another, a start that fails says why in English and leaves the running relay's ready line
# alone, and once the relay is gone the next run starts a new one.
# Usage: lokales_relay_test.sh KELTO_RELAY_PROGRAM
set -euo pipefail
relay="$1"
skript="$(cd "$(dirname "$0")/../.." && pwd)/scripts/lokales_relay.sh"
tmp=$(mktemp -d)
ordner="$tmp/kelto"
trap 'rm -rf "$tmp"' EXIT
fehler=0
pruefe() { # message, then the command that must succeed
  local was="$1"
  shift
  if ! "$@"; then
    echo "FAILED: $was" >&2
    fehler=1
  fi
}
# One run of the helper in a shell of its own, as a second run.sh is: prints what it set.
zweiter_lauf() {
  bash -c 'set -euo pipefail; source "$1"; lokales_relay "$2" "$3"
           printf "%s|%s|%s\n" "$KELTO_RELAY" "$KELTO_RELAY_CA" "$relay_pid"' _ "$skript" "$relay" "$1"
}
# The relay processes serving the relay data folder $1.
relays_fuer() { pgrep -f -- "--daten $1/relay/daten " | wc -l; }

unset KELTO_RELAY KELTO_RELAY_CA
# shellcheck source=../../scripts/lokales_relay.sh
source "$skript"
export KELTO_RELAY_PORT=0
lokales_relay "$relay" "$ordner"
erster="$relay_pid"
erste_url="$KELTO_RELAY"
trap '{ kill "$erster" && wait "$erster"; } 2>/dev/null || true; rm -rf "$tmp"' EXIT
port="${erste_url##*:}"
pruefe "the first run starts a relay" test -n "$erster"
pruefe "the relay's port is the one it bound" test "$erste_url" != "https://localhost:0"
pruefe "the relay answers over TLS as localhost under its test CA" \
  openssl s_client -connect "127.0.0.1:$port" -servername localhost -verify_hostname localhost \
  -CAfile "$KELTO_RELAY_CA" -verify_return_error </dev/null >/dev/null 2>&1
bereit_vorher=$(cat "$ordner/relay/bereit")

ausgabe=$(zweiter_lauf "$ordner" 2>"$tmp/gesagt") || { echo "FAILED: a run exited with $?:" >&2; cat "$tmp/gesagt" >&2; fehler=1; }
pruefe "a second run uses the running relay and starts none" \
  test "$ausgabe" = "$erste_url|$ordner/relay/zertifikate/ca.pem|"
pruefe "it says so" grep -q "Using the kelto-relay that already serves this data folder (process $erster" "$tmp/gesagt"
pruefe "one relay serves the folder" test "$(relays_fuer "$ordner")" -eq 1
pruefe "the first relay still runs" kill -0 "$erster"

# Another data folder on the port the first relay holds: the cause, in English, and its log.
if KELTO_RELAY_PORT="$port" zweiter_lauf "$tmp/anderer" >/dev/null 2>"$tmp/gesagt"; then
  echo "FAILED: a relay on a taken port was taken for started" >&2
  fehler=1
fi
pruefe "the failed start names the taken port" \
  grep -q "kelto-relay could not listen on 127.0.0.1:$port: another program uses that port" "$tmp/gesagt"
pruefe "its log says why" test -s "$tmp/anderer/relay/relay.log"
pruefe "nothing else was printed" test "$(wc -l < "$tmp/gesagt")" -eq 1
pruefe "the first relay's ready line stays" test "$(cat "$ordner/relay/bereit")" = "$bereit_vorher"

# Once the relay is gone, its old ready line is not taken for a running relay.
kill "$erster"
wait "$erster" || true
relay_pid=""
ausgabe=$(zweiter_lauf "$ordner" 2>"$tmp/gesagt") || { echo "FAILED: a run exited with $?:" >&2; cat "$tmp/gesagt" >&2; fehler=1; }
neuer="${ausgabe##*|}"
pruefe "after the relay ended, the next run starts a new one" test -n "$neuer"
pruefe "and says nothing of reusing" test ! -s "$tmp/gesagt"

exit "$fehler"
