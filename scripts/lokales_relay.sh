# The local relay of a data folder, for scripts/run.sh (sourced, not run).
#
# lokales_relay RELAY_PROGRAM DATA_FOLDER
#   Uses the kelto-relay that already serves DATA_FOLDER/relay (a second run of the program
#   for the same data folder), or starts one on 127.0.0.1:${KELTO_RELAY_PORT:-8443} with its
#   data and its test CA under DATA_FOLDER/relay (made on first run). Either way KELTO_RELAY
#   and KELTO_RELAY_CA point at it afterwards. relay_pid is the process of a relay started
#   here, stopped when the calling shell exits; it is empty when a running relay was reused.
#   On failure it says why, in English, and returns 1; the relay's own words are in
#   DATA_FOLDER/relay/relay.log.

# The process of the relay that announced itself in the ready line $1, when it still runs
# and serves the relay data folder $2.
_kelto_relay_laufend() {
  local zeile pid frueher=""
  zeile=$(head -n 1 "$1" 2>/dev/null) || return 1
  pid=$(printf '%s' "$zeile" | sed -n 's/.*"pid":\([0-9][0-9]*\).*/\1/p')
  [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] || return 1
  # A process of that number may be another one by now: it must be a kelto-relay whose
  # --daten is this folder.
  while IFS= read -r -d '' teil; do
    if [ "$frueher" = "--daten" ] && [ "$(realpath -m -- "$teil")" = "$(realpath -m -- "$2")" ] &&
      [ "$(basename -- "$(readlink "/proc/$pid/exe" 2>/dev/null || true)")" = "kelto-relay" ]; then
      printf '%s\n' "$pid"
      return 0
    fi
    frueher="$teil"
  done < "/proc/$pid/cmdline"
  return 1
}

# The port in the ready line $1.
_kelto_relay_port() {
  head -n 1 "$1" | sed -n 's/.*"relay":"[^"]*:\([0-9][0-9]*\)\/[^"]*".*/\1/p'
}

# Why the relay at $1 (the relay folder) ended at start with exit code $2, port $3.
_kelto_relay_grund() {
  local log="$1/relay.log"
  case "$2" in
    3) echo "kelto-relay could not listen on 127.0.0.1:$3: another program uses that port." \
         "Set KELTO_RELAY_PORT to a free port (or KELTO_RELAY to use another relay); see $log" ;;
    4) echo "kelto-relay could not use its data folder $1/daten: another kelto-relay holds it" \
         "without having announced itself (started by hand?), or the folder cannot be written; see $log" ;;
    5) echo "kelto-relay could not read its certificate or key in $1/zertifikate;" \
         "delete that folder to have them made anew; see $log" ;;
    *) echo "kelto-relay ended at start with exit code $2; see $log" ;;
  esac
}

lokales_relay() {
  local programm="$1" ordner="$2/relay"
  local log="$ordner/relay.log" bereit="$ordner/bereit" pid port code=0 gewartet=0
  relay_pid=""
  if pid=$(_kelto_relay_laufend "$bereit" "$ordner/daten"); then
    port=$(_kelto_relay_port "$bereit")
    echo "Using the kelto-relay that already serves this data folder (process $pid, port $port)." >&2
  else
    mkdir -p "$ordner/daten"
    chmod 700 "$ordner" "$ordner/daten"
    if [ ! -f "$ordner/zertifikate/ca.pem" ] &&
      ! "$programm" zertifikate --ziel "$ordner/zertifikate" --name localhost --name 127.0.0.1 2>>"$log"; then
      echo "kelto-relay could not make its test certificates in $ordner/zertifikate; see $log" >&2
      return 1
    fi
    port="${KELTO_RELAY_PORT:-8443}"
    # The ready line goes to a file of this start and replaces the old one once it is there,
    # so that a start that fails leaves the line of a relay that runs as it was.
    local neu="$bereit.$$"
    "$programm" --lauschen "127.0.0.1:$port" --daten "$ordner/daten" \
      --zertifikat "$ordner/zertifikate/relay.pem" --schluessel "$ordner/zertifikate/relay.key" \
      --name localhost --log-datei "$log" > "$neu" 2>>"$log" &
    relay_pid=$!
    trap '[ -z "$relay_pid" ] || { kill "$relay_pid" 2>/dev/null; wait "$relay_pid" 2>/dev/null; } || true' EXIT
    # The relay prints one line when it listens.
    until grep -q '"bereit":true' "$neu" 2>/dev/null; do
      if ! kill -0 "$relay_pid" 2>/dev/null; then
        wait "$relay_pid" || code=$?
        relay_pid=""
        rm -f "$neu"
        _kelto_relay_grund "$ordner" "$code" "$port" >&2
        return 1
      fi
      gewartet=$((gewartet + 1))
      [ "$gewartet" -eq 100 ] && echo "Waiting for kelto-relay to listen; see $log" >&2
      sleep 0.1
    done
    mv -f "$neu" "$bereit"
    port=$(_kelto_relay_port "$bereit")
  fi
  export KELTO_RELAY="https://localhost:$port"
  export KELTO_RELAY_CA="$ordner/zertifikate/ca.pem"
}
