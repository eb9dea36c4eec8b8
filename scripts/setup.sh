#!/usr/bin/env bash
# Installs everything the build, the tests and the program need on Debian 12.
# Idempotent: when every package is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  clang libclang-rt-14-dev clang-format lld
  qt6-base-dev qt6-base-dev-tools libqt6core6 libqt6network6 libqt6widgets6
  qt6-websockets-dev qt6-httpserver-dev qcoro-qt6-dev qtkeychain-qt6-dev
  libsodium-dev libssl-dev libargon2-dev libsecp256k1-dev libqrencode-dev
  libhidapi-dev
  libprotobuf-dev protobuf-compiler nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev
  dbus-daemon gnome-keyring libsecret-1-0
  xdg-utils libglib2.0-bin
  zbar-tools fonts-noto-color-emoji
  libimage-exiftool-perl imagemagick webp ffmpeg libheif-examples icc-profiles-free
  openssl ca-certificates python3
  stress-ng
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 xvfb xauth
  twm xdotool
)
BACKPORTS=(libsqlcipher-dev)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}" "${BACKPORTS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "setup: installing ${missing[*]}"

# bookworm-backports carries SQLCipher 4.6; take the mirror from the machine's own Debian source.
if ! grep -rqs "bookworm-backports" /etc/apt/sources.list /etc/apt/sources.list.d/; then
  mirror=$( { grep -hsE '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | sed 's/^URIs:[[:space:]]*//';
              grep -hsE '^deb[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null \
                | sed -E 's/^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?//'; } \
            | tr ' ' '\n' | grep -E '^https?://' | grep -v -- '-security' | sed -n 1p || true)
  mirror=${mirror:-http://deb.debian.org/debian}
  echo "deb ${mirror%/} bookworm-backports main" | $SUDO tee /etc/apt/sources.list.d/kelto-backports.list >/dev/null
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${PACKAGES[@]}"
$SUDO apt-get install -y -qq --no-install-recommends -t bookworm-backports "${BACKPORTS[@]}"
