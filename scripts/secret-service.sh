#!/usr/bin/env bash
# A private Secret Service for tests and benchmarks: its own D-Bus session bus and
# gnome-keyring-daemon with an unlocked "login" collection, everything inside one
# folder. The user's real session bus and keyring are never touched.
#
#   secret-service.sh start DIR [PASSWORD]
#       New bus and keyring in DIR (created if missing). Prints, one per line:
#         DBUS_SESSION_BUS_ADDRESS=<address>
#         WE_DBUS_PID=<pid>
#         WE_KEYRING_PID=<pid>
#   secret-service.sh start-bus DIR
#       Only the bus, no Secret Service on it (prints the first two lines).
#   secret-service.sh start-keyring DIR [PASSWORD]
#       (Re)starts the keyring on the bus of DIR with the data already there; a locked
#       collection comes back unlocked. Prints WE_KEYRING_PID=<pid>.
#   secret-service.sh lock DIR
#       Locks the default collection through the Secret Service API.
#   secret-service.sh delete-collection DIR
#       Deletes the default collection with its items: the service then has none.
#       Restarting the keyring creates a new, empty one.
#   secret-service.sh stop PID...
#       Stops these processes by PID (TERM, then KILL after 3 s).
#
# Exit status 0 on success; on failure a reason on stderr and status 1.
set -euo pipefail

readonly default_password="we-test-keyring"
readonly secrets_name="org.freedesktop.secrets"
readonly secrets_path="/org/freedesktop/secrets"

die() {
  echo "secret-service.sh: $*" >&2
  exit 1
}

# The environment the daemons and our D-Bus calls run with: nothing of the caller's
# desktop session leaks in.
private_env() {
  local dir=$1
  env -i PATH="/usr/bin:/bin:/usr/sbin:/sbin" \
    HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" \
    XDG_CACHE_HOME="$dir/cache" XDG_RUNTIME_DIR="$dir/run" \
    DBUS_SESSION_BUS_ADDRESS="$(cat "$dir/bus.address" 2>/dev/null || true)" \
    "${@:2}"
}

# Closes every descriptor above 2 in the current (sub)shell, so that no daemon keeps
# a caller's pipe open.
close_inherited() {
  local fd
  for fd in /proc/$BASHPID/fd/*; do
    fd=${fd##*/}
    [[ $fd =~ ^[0-9]+$ ]] && ((fd > 2)) && eval "exec $fd>&-" 2>/dev/null || true
  done
}

call() {
  local dir=$1
  shift
  private_env "$dir" timeout 5 dbus-send --session --print-reply --dest="$secrets_name" "$@"
}

default_collection() {
  call "$1" "$secrets_path" org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null |
    sed -n 's/^ *object path "\(.*\)"$/\1/p'
}

collection_locked() {
  call "$1" "$2" org.freedesktop.DBus.Properties.Get \
    string:org.freedesktop.Secret.Collection string:Locked 2>/dev/null |
    sed -n 's/^ *variant *boolean \(true\|false\)$/\1/p'
}

wait_unlocked() {
  local dir=$1 path i
  for ((i = 0; i < 200; i++)); do
    path=$(default_collection "$dir" || true)
    if [[ -n $path && $path != "/" && $(collection_locked "$dir" "$path" || true) == false ]]; then
      return 0
    fi
    sleep 0.05
  done
  return 1
}

start_bus() {
  local dir=$1
  mkdir -p "$dir"/{home,data,config,cache,run}
  chmod 700 "$dir" "$dir"/{home,data,config,cache,run}
  cat >"$dir/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$dir/bus.socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  rm -f "$dir/bus.address" "$dir/bus.pid" "$dir/bus.socket"
  (
    close_inherited
    private_env "$dir" dbus-daemon --config-file="$dir/bus.conf" --fork \
      --print-address=3 --print-pid=4 3>"$dir/bus.address" 4>"$dir/bus.pid" \
      </dev/null >"$dir/bus.log" 2>&1
  ) || die "dbus-daemon did not start (see $dir/bus.log)"
  local address pid
  address=$(head -n1 "$dir/bus.address")
  pid=$(head -n1 "$dir/bus.pid")
  [[ -n $address && -n $pid ]] || die "dbus-daemon printed no address"
  printf '%s\n' "$address" >"$dir/bus.address"
  echo "DBUS_SESSION_BUS_ADDRESS=$address"
  echo "WE_DBUS_PID=$pid"
}

start_keyring() {
  local dir=$1 password=${2:-$default_password}
  [[ -s $dir/bus.address ]] || die "no bus in $dir"
  mkdir -p "$dir/run/keyring"
  chmod 700 "$dir/run/keyring"
  local pid
  # Every byte of standard input is the password of the login collection.
  (umask 077 && printf '%s' "$password" >"$dir/run/password")
  (
    close_inherited
    exec setsid env -i PATH="/usr/bin:/bin" \
      HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" \
      XDG_CACHE_HOME="$dir/cache" XDG_RUNTIME_DIR="$dir/run" \
      DBUS_SESSION_BUS_ADDRESS="$(cat "$dir/bus.address")" \
      gnome-keyring-daemon --foreground --unlock --components=secrets \
      --control-directory="$dir/run/keyring" <"$dir/run/password" >>"$dir/keyring.log" 2>&1
  ) &
  pid=$!  # the subshell execs setsid, which execs env, which execs the daemon: one PID
  local ready=0
  wait_unlocked "$dir" && ready=1
  rm -f "$dir/run/password"
  if ((!ready)); then
    kill "$pid" 2>/dev/null || true
    die "gnome-keyring-daemon did not come up unlocked (see $dir/keyring.log)"
  fi
  echo "$pid" >"$dir/keyring.pid"
  echo "WE_KEYRING_PID=$pid"
}

lock() {
  local dir=$1 path
  path=$(default_collection "$dir")
  [[ -n $path && $path != "/" ]] || die "no default collection"
  call "$dir" "$secrets_path" org.freedesktop.Secret.Service.Lock "array:objpath:$path" >/dev/null ||
    die "lock failed"
  [[ $(collection_locked "$dir" "$path") == true ]] || die "collection still unlocked"
}

delete_collection() {
  local dir=$1 path
  path=$(default_collection "$dir")
  [[ -n $path && $path != "/" ]] || die "no default collection"
  call "$dir" "$path" org.freedesktop.Secret.Collection.Delete >/dev/null || die "delete failed"
  path=$(default_collection "$dir")
  [[ -z $path || $path == "/" ]] || die "default collection still there"
}

stop() {
  local pid i alive
  for pid in "$@"; do
    [[ $pid =~ ^[0-9]+$ ]] || die "not a PID: $pid"
    kill -TERM "$pid" 2>/dev/null || true
  done
  for ((i = 0; i < 60; i++)); do
    alive=0
    for pid in "$@"; do
      # A dead child of someone else stays a zombie until reaped: that counts as gone.
      state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null || echo X)
      [[ $state != X && $state != Z ]] && alive=1
    done
    ((alive)) || return 0
    sleep 0.05
  done
  for pid in "$@"; do kill -KILL "$pid" 2>/dev/null || true; done
}

command=${1:-}
case $command in
  start)
    [[ $# -ge 2 ]] || die "usage: start DIR [PASSWORD]"
    start_bus "$2"
    start_keyring "$2" "${3:-}"
    ;;
  start-bus)
    [[ $# -eq 2 ]] || die "usage: start-bus DIR"
    start_bus "$2"
    ;;
  start-keyring)
    [[ $# -ge 2 ]] || die "usage: start-keyring DIR [PASSWORD]"
    start_keyring "$2" "${3:-}"
    ;;
  lock)
    [[ $# -eq 2 ]] || die "usage: lock DIR"
    lock "$2"
    ;;
  delete-collection)
    [[ $# -eq 2 ]] || die "usage: delete-collection DIR"
    delete_collection "$2"
    ;;
  stop)
    shift
    stop "$@"
    ;;
  *)
    die "usage: secret-service.sh start|start-bus|start-keyring|lock|delete-collection|stop ..."
    ;;
esac
