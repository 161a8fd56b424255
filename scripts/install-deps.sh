#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git
  libsodium-dev libmbedtls-dev
  libgtest-dev libgmock-dev libbenchmark-dev rapidjson-dev
  libsecret-1-dev gnome-keyring dbus-daemon
  pcscd libpcsclite-dev vsmartcard-vpcd
  python3 python3-cryptography python3-nacl faketime
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo -n)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
