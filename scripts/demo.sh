#!/usr/bin/env bash
# Builds both programs and shows them working against real services, in a scratch
# folder that is removed afterwards:
#   1. provision stores an envelope key and a signing key in a private Secret Service
#      (its own D-Bus and keyring; the user's keyring is never touched), then deletes one;
#   2. the bridge answers native-messaging requests over pipes, with its log;
#   3. the bridge with a private PC/SC service (its own pcscd with the vpcd virtual reader
#      and a scripted virtual card; the system's pcscd is never touched): list_readers,
#      connect with its session nonce, disconnect, and the event of a card taken out.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
. scripts/steps.sh
steps_log build/logs/demo-build.log
step "== configuring (release)" cmake --preset release
step "== building bridge and provision" cmake --build --preset release --target bridge provision
bridge=build/release/src/bridge
provision=build/release/src/provision

work=$(mktemp -d)
pids=()
pcsc_started=
cleanup() {
  [ -n "$pcsc_started" ] && scripts/pcsc-stack.sh stop "$work/pcsc" >/dev/null 2>&1 || true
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
echo "== starting a private PC/SC service (pcscd + vpcd + a virtual card) in $work/pcsc"
mkdir -p "$work/pcsc"
printf '{"atr": "3B 80 01 81"}' >"$work/card.json"
pcsc_started=1
set -a
eval "$(scripts/pcsc-stack.sh start "$work/pcsc" "$work/card.json")"
set +a
scripts/pcsc-stack.sh status "$work/pcsc"

echo
echo "== bridge: version, a bad command, a request that is not JSON"
echo "   (replies on standard output, one JSON per line; the bridge's log follows)"
run scripts/nmclient.py --bridge "$bridge" \
  '{"c":10,"i":"1.version"}' \
  '{"c":99,"i":"1.bad"}' \
  'not json'

echo
echo "== bridge: list_readers, connect (the reply carries the session nonce), connect again"
echo "   (a new nonce), another caller (sharing_violation), disconnect"
run scripts/nmclient.py --bridge "$bridge" \
  '{"c":1,"i":"1.list"}' \
  '{"c":2,"i":"1.connect","r":0}' \
  '{"c":2,"i":"1.again","r":0}' \
  '{"c":2,"i":"2.other","r":0}' \
  '{"c":3,"i":"1.disconnect","r":0}'

echo
echo "== bridge: a connection open while the card is taken out: the card-removed event"
echo "   (the card leaves the reader a few seconds after the connect was sent)"
take_card_out() {
  echo '{"c":2,"i":"1.connect","r":0}'
  sleep 3
  scripts/pcsc-stack.sh remove "$work/pcsc" >&2
  sleep 1
}
take_card_out | run scripts/nmclient.py --bridge "$bridge" --count 2 --hold 5

echo
echo "== a signed transceive: the server's keys provisioned, then list_readers, connect, a"
echo "   transceive encrypted and signed for the connection's session by the command signer"
echo "   (tools/cardbridge-sign), the card's answer parsed by the bundle's rules, the same"
echo "   command refused as a replay, the card taken out (an event), disconnect"
signer=tools/cardbridge-sign/cardbridge-sign
"$signer" keygen-envelope --id demo-envelope --quiet --out "$work/env.json"
"$signer" keygen-signing --quiet --bits 2048 --private-out "$work/sign.pem" --record-out "$work/sign.json"
run "$provision" put <"$work/env.json"
run "$provision" put <"$work/sign.json"
scripts/demo-transceive.py --card-script "$work/card-tx.json"
scripts/pcsc-stack.sh set "$work/pcsc" "$work/card-tx.json"
scripts/pcsc-stack.sh insert "$work/pcsc"
run scripts/demo-transceive.py --bridge "$bridge" --envelope-key "$work/env.json" \
  --signing-key "$work/sign.pem" --remove-card "scripts/pcsc-stack.sh remove '$work/pcsc'"
