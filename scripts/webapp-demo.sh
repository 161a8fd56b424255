#!/usr/bin/env bash
# The example web application (examples/webapp) in a real browser, in a scratch folder
# that is removed afterwards: a private PC/SC service with the virtual card, a private
# Secret Service with the application's keys provisioned, the application's server, and
# headless Chromium (or Firefox ESR) with the example extension and the bridge registered
# in a private profile. The page lists the readers, connects, runs the reads its server
# signs and shows the card's fields; screenshots before the read, at the fingerprint
# prompt and after it are saved.
#
#   scripts/webapp-demo.sh [--browser chromium|firefox] [--out DIR]    (DIR: build/webapp-demo)
set -euo pipefail
cd "$(dirname "$0")/.."

browser=chromium
out=build/webapp-demo
while [ $# -gt 0 ]; do
  case "$1" in
    --browser) browser=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "usage: $0 [--browser chromium|firefox] [--out DIR]" >&2; exit 2 ;;
  esac
done
mkdir -p "$out"
log=$out/webapp-demo.log
: >"$log"

# One line per step; a step's output goes to the log, which is shown when it fails.
quietly() {
  local what=$1
  shift
  echo "== $what"
  if ! "$@" >>"$log" 2>&1; then
    echo "webapp-demo: $what failed; the log ($log) ends with:" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
}

quietly "packages (with the browsers)" scripts/install-deps.sh --browsers
quietly "building bridge and provision" sh -c \
  'cmake --preset release && cmake --build --preset release --target bridge provision'
exec node scripts/webapp-demo.mjs --browser "$browser" --out "$out" \
  --bridge build/release/src/bridge --provision build/release/src/provision
