#!/usr/bin/env bash
# Runs a test binary on a desktop of its own: a virtual X screen (Xvfb) with the small window
# manager twm, so that minimising and restoring go through a window manager as on a person's
# desktop, and a private session bus as the desktop's (the tests start a bus of their own for
# the services they play). Where Xvfb, twm, xdotool or the bus is missing the tests skip and
# say why; a screen that does not start is a failure.
set -u
bin="$1"
shift
fehlt=""
for p in Xvfb twm xdotool dbus-daemon dbus-run-session; do command -v "$p" >/dev/null || fehlt="$fehlt $p"; done
if [ -n "$fehlt" ]; then
  KELTO_KEIN_SCHREIBTISCH="es fehlt:$fehlt" exec "$bin" "$@"
fi
dir=$(mktemp -d)
xvfb=""
wm=""
ende() {
  [ -n "$wm" ] && kill "$wm" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$dir"
}
trap ende EXIT
# Xvfb picks a free display and writes its number once it takes clients; the read waits for it.
mkfifo "$dir/anzeige"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$dir/anzeige" >"$dir/xvfb.log" 2>&1 &
xvfb=$!
read -r n <"$dir/anzeige" || true
if [ -z "${n:-}" ]; then
  cat "$dir/xvfb.log"
  echo "mit_schreibtisch: Xvfb started no screen"
  exit 1
fi
# twm's own defaults name fonts a bare X server lacks; "fixed" is built into Xvfb. New windows
# are placed at once rather than by hand.
printf '%s\n' 'TitleFont "fixed"' 'ResizeFont "fixed"' 'MenuFont "fixed"' 'IconFont "fixed"' \
  'IconManagerFont "fixed"' 'NoTitle' 'RandomPlacement' >"$dir/twmrc"
DISPLAY=":$n" twm -f "$dir/twmrc" >"$dir/twm.log" 2>&1 &
wm=$!
DISPLAY=":$n" QT_QPA_PLATFORM=xcb KELTO_SCHREIBTISCH=1 dbus-run-session -- "$bin" "$@"
status=$?
[ $status -ne 0 ] && cat "$dir/twm.log"
exit $status
