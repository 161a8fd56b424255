#!/usr/bin/env bash
# A private PC/SC stack for the demo and manual tests: its own pcscd, socket-activated on
# DIR/pcscd.comm, with the vpcd virtual reader on a free port pair and scripted virtual
# cards (scripts/vcard.py) in its slots "Virtual PCD 00 00" and "Virtual PCD 00 01".
# Everything lives in DIR; the system's pcscd is never touched. Clients reach it with
# PCSCLITE_CSOCK_NAME=DIR/pcscd.comm.
#
#   pcsc-stack.sh start DIR [CARD.json [CARD1.json]]
#       Starts the daemon and a card in slot 0 (and one in slot 1 when CARD1.json is
#       given; "-" for CARD.json is the default card). Returns once PC/SC reports the
#       cards present. Prints lines to load with  set -a; eval "$(...)"; set +a :
#         PCSCLITE_CSOCK_NAME=DIR/pcscd.comm
#         WE_VCARD_CONTROL=DIR/card0.ctl   (line-based JSON, see scripts/vcard.py)
#         WE_VPCD_PORT=<slot 0 port>
#         WE_PCSCD_PID=<pid>
#         WE_VCARD_PID=<pid>
#   pcsc-stack.sh remove DIR [SLOT]      card out; returns once the reader is empty
#   pcsc-stack.sh insert DIR [SLOT]      card in; returns once it is present
#   pcsc-stack.sh set DIR CARD.json [SLOT]   replaces the card's script
#   pcsc-stack.sh log DIR [SLOT]         command APDUs the card received, one per line
#   pcsc-stack.sh status DIR             each reader with its state and ATR, via PC/SC
#   pcsc-stack.sh restart-pcscd DIR      new daemon, same socket and ports; returns once
#                                        the inserted cards are present again
#   pcsc-stack.sh stop DIR               stops the cards and the daemon by PID (TERM,
#                                        KILL after 3 s); DIR and its logs stay
#
# Exit status 0 on success; on failure a reason on stderr and status 1.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly vcard="$here/vcard.py"
readonly wait_s=5

# The system's Python (a version manager's shim on PATH can take a second to start);
# -I keeps the caller's Python settings and user packages out.
if [[ -x /usr/bin/python3 ]]; then python=(/usr/bin/python3 -I); else python=(python3 -I); fi

die() {
  echo "pcsc-stack.sh: $*" >&2
  exit 1
}

# Helpers that need sockets or the PC/SC library, in one small Python program:
#   ports                      a free port pair below the ephemeral range
#   launch DIR PORT PCSCD      socket-activated pcscd, detached; prints its pid
#   ready DIR PID PORT         waits until pcscd answers and vpcd listens on both ports
#   card DIR SLOT present|empty   waits for that state of the slot's reader
#   status DIR                 one line per reader: name, state, ATR
#   ctl SOCKET REQUEST         one control request; prints the reply, fails on "ok": false
read -r -d '' helper <<'PY' || true
import ctypes, json, os, random, socket, sys, time

WAIT_S = float(os.environ.get("WE_WAIT_S", "5"))
READERS = ["Virtual PCD 00 00", "Virtual PCD 00 01"]

def port_free(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind(("0.0.0.0", port))  # vpcd binds the wildcard address
        return True
    except OSError:
        return False
    finally:
        s.close()

def ports():
    try:
        low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    last = low - 2 if low > 10100 else 65000
    for _ in range(500):
        p = random.randint(10000, last)
        if port_free(p) and port_free(p + 1):
            print(p)
            return 0
    print("no free port pair", file=sys.stderr)
    return 1

def launch(d, port, pcscd, driver):
    conf = os.path.join(d, "reader.conf")
    with open(conf, "w") as f:
        f.write(f'FRIENDLYNAME "Virtual PCD"\nDEVICENAME /dev/null:{port}\nLIBPATH {driver}\nCHANNELID {port}\n')
    path = os.path.join(d, "pcscd.comm")
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.listen(64)
    log = os.open(os.path.join(d, "pcscd.log"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    null = os.open("/dev/null", os.O_RDONLY)
    pid = os.fork()
    if pid == 0:
        try:
            os.setsid()
            os.dup2(null, 0)
            os.dup2(log, 1)
            os.dup2(log, 2)
            if s.fileno() != 3:
                os.dup2(s.fileno(), 3)
            os.set_inheritable(3, True)  # dup2 onto itself would keep close-on-exec
            os.closerange(4, 65536)
            env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LISTEN_FDS": "1", "LISTEN_PID": str(os.getpid())}
            os.execve(pcscd, ["pcscd", "--foreground", "-i", "--config", conf], env)
        finally:
            os._exit(127)
    print(pid)
    return 0

def listening(pid, port):
    inodes = set()
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[3] == "0A" and int(fields[1].split(":")[1], 16) == port:
                inodes.add(f"socket:[{fields[9]}]")
    fds = f"/proc/{pid}/fd"
    try:
        return any(os.readlink(os.path.join(fds, fd)) in inodes for fd in os.listdir(fds))
    except OSError:
        return False

class ReaderState(ctypes.Structure):
    _fields_ = [("szReader", ctypes.c_char_p), ("pvUserData", ctypes.c_void_p),
                ("dwCurrentState", ctypes.c_ulong), ("dwEventState", ctypes.c_ulong),
                ("cbAtr", ctypes.c_ulong), ("rgbAtr", ctypes.c_ubyte * 33)]

STATE_UNAWARE, STATE_CHANGED, STATE_UNKNOWN, STATE_EMPTY, STATE_PRESENT = 0, 2, 4, 0x10, 0x20
E_TIMEOUT = 0x8010000A

def pcsc(d):
    # The library reads the socket path once, at its first call: set it before loading.
    os.environ["PCSCLITE_CSOCK_NAME"] = os.path.join(d, "pcscd.comm")
    lib = ctypes.CDLL("libpcsclite.so.1")
    lib.SCardEstablishContext.restype = ctypes.c_long
    lib.SCardReleaseContext.restype = ctypes.c_long
    lib.SCardGetStatusChange.restype = ctypes.c_long
    lib.SCardGetStatusChange.argtypes = [ctypes.c_long, ctypes.c_ulong, ctypes.POINTER(ReaderState), ctypes.c_ulong]
    return lib

def context(lib):
    ctx = ctypes.c_long(0)
    rv = lib.SCardEstablishContext(2, None, None, ctypes.byref(ctx))  # SCARD_SCOPE_SYSTEM
    return ctx.value if rv == 0 else None

def ready(d, pid, port):
    lib = pcsc(d)
    end = time.monotonic() + WAIT_S
    while True:
        ctx = context(lib)
        if ctx is not None:
            lib.SCardReleaseContext(ctx)
            break
        if time.monotonic() > end:
            print("pcscd does not answer", file=sys.stderr)
            return 1
        time.sleep(0.005)
    while not (listening(pid, port) and listening(pid, port + 1)):
        if time.monotonic() > end:
            print(f"vpcd does not listen on port {port}", file=sys.stderr)
            return 1
        time.sleep(0.005)
    return 0

def card(d, slot, want):
    lib = pcsc(d)
    flag = STATE_PRESENT if want == "present" else STATE_EMPTY
    end = time.monotonic() + WAIT_S
    while time.monotonic() < end:
        ctx = context(lib)
        if ctx is None:
            time.sleep(0.02)
            continue
        state = ReaderState(READERS[slot].encode(), None, STATE_UNAWARE, 0, 0)
        try:
            while True:
                left = end - time.monotonic()
                if state.dwCurrentState != STATE_UNAWARE and left <= 0:
                    break
                wait = 0 if state.dwCurrentState == STATE_UNAWARE else int(left * 1000) + 1
                rv = lib.SCardGetStatusChange(ctx, wait, ctypes.byref(state), 1)
                if rv != 0 or state.dwEventState & STATE_UNKNOWN:
                    break
                if state.dwEventState & flag:
                    return 0
                state.dwCurrentState = state.dwEventState & ~STATE_CHANGED
        finally:
            lib.SCardReleaseContext(ctx)
        time.sleep(0.02)
    print(f"{READERS[slot]}: card not {want}", file=sys.stderr)
    return 1

def status(d):
    lib = pcsc(d)
    ctx = context(lib)
    if ctx is None:
        print("pcscd does not answer", file=sys.stderr)
        return 1
    try:
        for name in READERS:
            state = ReaderState(name.encode(), None, STATE_UNAWARE, 0, 0)
            if lib.SCardGetStatusChange(ctx, 0, ctypes.byref(state), 1) != 0:
                continue
            word = "present" if state.dwEventState & STATE_PRESENT else "empty"
            atr = bytes(state.rgbAtr[: state.cbAtr]).hex().upper()
            print(f"{name}: {word}" + (f" {atr}" if atr and word == "present" else ""))
    finally:
        lib.SCardReleaseContext(ctx)
    return 0

def ctl(path, request):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(WAIT_S)
    try:
        s.connect(path)
        s.sendall(request.encode() + b"\n")
        reply = b""
        while b"\n" not in reply:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    except OSError as error:
        print(f"{path}: {error}", file=sys.stderr)
        return 1
    finally:
        s.close()
    line = reply.split(b"\n", 1)[0].decode()
    print(line)
    try:
        return 0 if json.loads(line).get("ok") else 1
    except ValueError:
        return 1

command, args = sys.argv[1], sys.argv[2:]
if command == "ports":
    sys.exit(ports())
if command == "launch":
    sys.exit(launch(args[0], int(args[1]), args[2], args[3]))
if command == "ready":
    sys.exit(ready(args[0], int(args[1]), int(args[2])))
if command == "card":
    sys.exit(card(args[0], int(args[1]), args[2]))
if command == "status":
    sys.exit(status(args[0]))
if command == "ctl":
    sys.exit(ctl(args[0], args[1]))
sys.exit(2)
PY

py() { WE_WAIT_S=$wait_s "${python[@]}" -c "$helper" "$@"; }

find_first() {
  local path
  for path in "$@"; do
    [[ -e $path ]] && { echo "$path"; return 0; }
  done
  return 1
}

pcscd_binary() {
  find_first /usr/sbin/pcscd /sbin/pcscd /usr/local/sbin/pcscd /usr/bin/pcscd || die "pcscd is not installed"
}

vpcd_driver() {
  find_first /usr/lib/pcsc/drivers/serial/libifdvpcd.so /usr/local/lib/pcsc/drivers/serial/libifdvpcd.so \
    /usr/lib/x86_64-linux-gnu/pcsc/drivers/serial/libifdvpcd.so || die "vsmartcard-vpcd is not installed"
}

# Closes every descriptor above 2 in the current (sub)shell, so that no daemon keeps a
# caller's pipe open.
close_inherited() {
  local fd
  for fd in "/proc/$BASHPID/fd/"*; do
    fd=${fd##*/}
    [[ $fd =~ ^[0-9]+$ ]] && ((fd > 2)) && eval "exec $fd>&-" 2>/dev/null || true
  done
}

# Running (not gone, not a zombie waiting for its parent).
alive() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null || echo X)
  [[ $state != X && $state != Z ]]
}

stop_pids() {
  local pid i any
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; done
  for ((i = 0; i < 150; i++)); do
    any=0
    for pid in "$@"; do alive "$pid" && any=1; done
    ((any)) || return 0
    sleep 0.02
  done
  for pid in "$@"; do kill -KILL "$pid" 2>/dev/null || true; done
}

pid_of() { cat "$1/$2.pid" 2>/dev/null || true; }

check_slot() { [[ $1 == 0 || $1 == 1 ]] || die "slot must be 0 or 1"; }

start_pcscd() {
  local dir=$1 port=$2 pid
  pid=$(close_inherited; py launch "$dir" "$port" "$(pcscd_binary)" "$(vpcd_driver)") || die "pcscd did not start"
  echo "$pid" >"$dir/pcscd.pid"
  if ! py ready "$dir" "$pid" "$port"; then
    stop_pids "$pid"
    rm -f "$dir/pcscd.pid"
    return 1
  fi
}

start_card() {
  local dir=$1 slot=$2 script=$3 port=$4
  local args=(--port "$((port + slot))" --control "$dir/card$slot.ctl")
  if [[ $script != - ]]; then
    [[ -r $script ]] || die "cannot read $script"
    args+=(--script "$script")
  fi
  rm -f "$dir/card$slot.ctl"
  (
    close_inherited
    # Not a process-group leader here, so setsid runs the card in place: $! is its pid.
    exec setsid "${python[@]}" "$vcard" "${args[@]}" </dev/null >>"$dir/card$slot.log" 2>&1
  ) &
  echo $! >"$dir/card$slot.pid"
  local i
  for ((i = 0; i < wait_s * 100; i++)); do
    [[ -S $dir/card$slot.ctl ]] && py ctl "$dir/card$slot.ctl" '{"cmd": "status"}' >/dev/null 2>&1 && return 0
    alive "$(pid_of "$dir" "card$slot")" || die "vcard.py exited (see $dir/card$slot.log)"
    sleep 0.01
  done
  die "vcard.py control socket not ready"
}

start() {
  local dir=$1 script0=${2:--} script1=${3:-}
  mkdir -p "$dir"
  chmod 700 "$dir"
  dir=$(cd "$dir" && pwd)
  [[ -n $(pid_of "$dir" pcscd) ]] && alive "$(pid_of "$dir" pcscd)" && die "a stack already runs in $dir"
  local port attempt up=0
  # A port pair taken between the check and the daemon's bind: pick another.
  for ((attempt = 0; attempt < 5 && !up; attempt++)); do
    port=$(py ports) || die "no free port pair"
    start_pcscd "$dir" "$port" && up=1
  done
  ((up)) || die "pcscd did not come up with its reader (see $dir/pcscd.log)"
  echo "$port" >"$dir/port"
  start_card "$dir" 0 "$script0" "$port"
  [[ -n $script1 ]] && start_card "$dir" 1 "$script1" "$port"
  py card "$dir" 0 present >/dev/null || die "card 0 not seen present (see $dir/pcscd.log)"
  if [[ -n $script1 ]]; then
    py card "$dir" 1 present >/dev/null || die "card 1 not seen present (see $dir/pcscd.log)"
  fi
  printf 'PCSCLITE_CSOCK_NAME=%q\n' "$dir/pcscd.comm"
  printf 'WE_VCARD_CONTROL=%q\n' "$dir/card0.ctl"
  echo "WE_VPCD_PORT=$port"
  echo "WE_PCSCD_PID=$(pid_of "$dir" pcscd)"
  echo "WE_VCARD_PID=$(pid_of "$dir" card0)"
}

control() {
  local dir=$1 slot=$2 request=$3
  check_slot "$slot"
  [[ -S $dir/card$slot.ctl ]] || die "no card in slot $slot of $dir"
  py ctl "$dir/card$slot.ctl" "$request"
}

pcscd_up() { local pid; pid=$(pid_of "$1" pcscd); [[ -n $pid ]] && alive "$pid"; }

stop() {
  local dir=$1 pids=() name pid
  for name in card0 card1 pcscd; do
    pid=$(pid_of "$dir" "$name")
    [[ -n $pid ]] && pids+=("$pid")
  done
  ((${#pids[@]})) && stop_pids "${pids[@]}"
  rm -f "$dir"/card0.pid "$dir"/card1.pid "$dir"/pcscd.pid "$dir"/pcscd.comm "$dir"/card0.ctl "$dir"/card1.ctl
}

command=${1:-}
# Absolute: pcscd resolves its paths after changing to /.
if [[ $# -ge 2 && $command != start ]]; then
  [[ -d $2 ]] || die "no folder $2"
  set -- "$1" "$(cd "$2" && pwd)" "${@:3}"
fi
case $command in
  start)
    [[ $# -ge 2 && $# -le 4 ]] || die "usage: start DIR [CARD.json [CARD1.json]]"
    start "$2" "${3:-}" "${4:-}"
    ;;
  remove | insert)
    [[ $# -ge 2 && $# -le 3 ]] || die "usage: $command DIR [SLOT]"
    slot=${3:-0}
    control "$2" "$slot" "{\"cmd\": \"$command\"}" >/dev/null || die "$command failed"
    want=present
    [[ $command == remove ]] && want=empty
    if pcscd_up "$2"; then py card "$2" "$slot" "$want" >/dev/null || die "card not seen $want"; fi
    ;;
  set)
    [[ $# -ge 3 && $# -le 4 ]] || die "usage: set DIR CARD.json [SLOT]"
    script=$("${python[@]}" -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1]))))' "$3") ||
      die "cannot read $3"
    control "$2" "${4:-0}" "{\"cmd\": \"set\", \"script\": $script}" >/dev/null || die "the card refused $3"
    ;;
  log)
    [[ $# -ge 2 && $# -le 3 ]] || die "usage: log DIR [SLOT]"
    reply=$(control "$2" "${3:-0}" '{"cmd": "log"}') || die "log failed"
    "${python[@]}" -c 'import json,sys; print("\n".join(json.loads(sys.argv[1])["apdus"]))' "$reply" | sed '/^$/d'
    ;;
  status)
    [[ $# -eq 2 ]] || die "usage: status DIR"
    py status "$2"
    ;;
  restart-pcscd)
    [[ $# -eq 2 ]] || die "usage: restart-pcscd DIR"
    dir=$2
    [[ -r $dir/port ]] || die "no stack in $dir"
    pid=$(pid_of "$dir" pcscd)
    [[ -n $pid ]] && stop_pids "$pid"
    start_pcscd "$dir" "$(cat "$dir/port")" || die "pcscd did not come back (see $dir/pcscd.log)"
    for slot in 0 1; do
      [[ -S $dir/card$slot.ctl ]] || continue
      if control "$dir" "$slot" '{"cmd": "status"}' | grep -q '"inserted": true'; then
        py card "$dir" "$slot" present >/dev/null || die "card $slot not back (see $dir/pcscd.log)"
      fi
    done
    echo "WE_PCSCD_PID=$(pid_of "$dir" pcscd)"
    ;;
  stop)
    [[ $# -eq 2 ]] || die "usage: stop DIR"
    stop "$2"
    ;;
  *)
    die "usage: pcsc-stack.sh start|remove|insert|set|log|status|restart-pcscd|stop DIR ..."
    ;;
esac
