#!/usr/bin/env bash
# Runs the keychain test binary twice: without any session bus (the secret storage must
# report itself as not answering, never fall back to a file), and inside a private session
# bus with a fresh, unlocked gnome-keyring. Where the bus or the keyring cannot start, the
# tests of that run skip and say why.
set -u
bin="$1"
status=0

env DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/kelto-bus" \
  KELTO_SCHLUESSELBUND=ohne "$bin" --gtest_filter='*OhneDienst*' || status=1

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
if ! command -v dbus-run-session >/dev/null || ! command -v gnome-keyring-daemon >/dev/null; then
  KELTO_KEIN_SCHLUESSELBUND="dbus-run-session oder gnome-keyring-daemon fehlt" "$bin" --gtest_filter='*MitDienst*' ||
    status=1
elif ! dbus-run-session -- true >/dev/null 2>&1; then
  KELTO_KEIN_SCHLUESSELBUND="keine Sitzungs-D-Bus" "$bin" --gtest_filter='*MitDienst*' || status=1
else
  mkdir -p "$home/run" "$home/data/keyrings" && chmod 700 "$home/run"
  # The login keyring, made and unlocked with a throwaway password, is the default collection:
  # nothing has to be asked of a user. Without a display the keyring's unlock prompt cannot
  # show, so a read of a locked entry is refused as if the person had cancelled the prompt.
  printf login > "$home/data/keyrings/default"
  env -u DISPLAY -u WAYLAND_DISPLAY \
    HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" dbus-run-session -- bash -c '
    if printf kelto-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; then
      export KELTO_SCHLUESSELBUND=mit
    else
      export KELTO_KEIN_SCHLUESSELBUND="gnome-keyring startet nicht"
    fi
    exec "$1" --gtest_filter="*MitDienst*"' _ "$bin" || status=1
fi
exit $status
