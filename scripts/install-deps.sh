#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when missing.
#   scripts/install-deps.sh              build, tests and demo
#   scripts/install-deps.sh --browsers   also the browsers of the browser end-to-end tests
#                                        (tests/browser: chromium, firefox-esr, node; ~650 MB
#                                        on disk); always when CI is set, so CI runs them
#                                        (CI also gets clang for the fuzz targets)
# One line per step; the package manager's output goes to build/logs/install-deps.log
# (WE_LOG_DIR sets another folder) and is shown when a step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/steps.sh

packages=(
  g++ cmake ninja-build pkg-config git
  libsodium-dev libmbedtls-dev
  libgtest-dev libgmock-dev libbenchmark-dev rapidjson-dev
  libsecret-1-dev gnome-keyring dbus-daemon
  pcscd libpcsclite-dev vsmartcard-vpcd
  python3 python3-cryptography python3-nacl python3-dbus
  dpkg-dev file lintian
)
# The libFuzzer build of scripts/fuzz.sh, which CI runs: clang and its runtime libraries.
if [ -n "${CI:-}" ]; then
  packages+=(clang libclang-rt-dev)
fi
if [ "${1:-}" = "--browsers" ] || [ -n "${CI:-}" ]; then
  packages+=(chromium firefox-esr)
  # Any Node from 18 on runs the browser tests; keep one that is already there.
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

steps_log "${WE_LOG_DIR:-build/logs}/install-deps.log"
echo "Installing the missing Debian packages: ${missing[*]}"
sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo -n)
# Another apt run (an unattended upgrade) may hold the lock for a while: wait for it.
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300)
step "updating the package lists" "${apt[@]}" update
step "downloading and installing" "${apt[@]}" install -y --no-install-recommends "${missing[@]}"
