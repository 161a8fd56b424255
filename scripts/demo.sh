#!/usr/bin/env bash
# Builds both programs and shows them working against real services, in a scratch
# folder that is removed afterwards:
#   1. provision stores an envelope key and a signing key in a private Secret Service
#      (its own D-Bus and keyring; the user's keyring is never touched), then deletes one;
#   2. the bridge answers native-messaging requests over pipes, with its log.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
echo "== building (release)"
cmake --preset release >/dev/null
cmake --build --preset release --target bridge provision >/dev/null
bridge=build/release/src/bridge
provision=build/release/src/provision

work=$(mktemp -d)
pids=()
cleanup() {
  [ ${#pids[@]} -gt 0 ] && scripts/secret-service.sh stop "${pids[@]}" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== starting a private Secret Service in $work"
while IFS='=' read -r name value; do
  case "$name" in
    DBUS_SESSION_BUS_ADDRESS) export DBUS_SESSION_BUS_ADDRESS="$value" ;;
    WE_DBUS_PID | WE_KEYRING_PID) pids+=("$value") ;;
  esac
done < <(scripts/secret-service.sh start "$work/keyring")

run() {  # prints the command, its output and its exit status
  echo "\$ $*"
  set +e
  "$@"
  local status=$?
  set -e
  echo "  (exit status $status)"
}

echo
echo "== provision: store, replace and delete key records"
scripts/make-key-record.py envelope demo-envelope >"$work/envelope.json"
scripts/make-key-record.py signing fallback "$work/signing.pem" >"$work/signing.json"
run "$provision" put <"$work/envelope.json"
run "$provision" put <"$work/signing.json"
run "$provision" put <"$work/signing.json"
printf '{"v":1,"kind":"envelope"}' >"$work/bad.json"
run "$provision" put <"$work/bad.json"
run "$provision" delete envelope demo-envelope
run "$provision" delete envelope demo-envelope

echo
echo "== bridge: version, a card command (no card service wired yet), a bad request"
echo "   (replies on standard output, one JSON per line; the bridge's log follows)"
run scripts/nmclient.py --bridge "$bridge" \
  '{"c":10,"i":"1.version"}' \
  '{"c":1,"i":"1.list"}' \
  '{"c":99,"i":"1.bad"}' \
  'not json'
