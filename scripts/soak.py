#!/usr/bin/python3
"""A long session against one bridge: steady mixed load, disruptions, memory watched.

  soak.py [--bridge PATH] [--provision PATH] [--seconds 600] [--sample 2]
          [--requests N] [--mix KIND,...] [--disrupt-every 30] [--check [--max-growth KB]] [--json FILE] [--wrap 'CMD ...']

Starts a private Secret Service (scripts/secret-service.sh) and a private PC/SC stack
(scripts/pcsc-stack.sh: pcscd, vpcd, a virtual card in each of two slots), provisions an
envelope key and a signing key made by the command signer (tools/cardbridge-sign), starts
one bridge and, for the given time (or number of requests), sends it one request at a time, in a fixed mix:

  transceive   a signed bundle (two SELECT alternatives, a 61 xx chain) on the first
               reader's connection, signed for its session by the command signer
  list         list_readers
  connect      connect to the second reader, then
  disconnect   close it again
  version      the version request

Every --disrupt-every seconds one disruption, in turn: the second card is taken out and
put back, or pcscd is restarted (the connections are lost; the first reader is connected
again). Errors while a disruption is under way, and until the next successful request of
each kind after it, are counted apart as expected.

Every --sample seconds the bridge's resident memory, open descriptors and threads are read
from /proc. At the end it prints the requests answered, the errors by code, the events,
the samples, the growth of resident memory per 1,000 requests (least squares over the
samples after the first 20 % of the run) and p50/p99 latency per request kind.

With --check it exits 1 unless every request had exactly one reply, no unexpected error
came back and the bridge ended with status 0; with --max-growth KB also unless resident
memory grew by at most KB per 1,000 requests. It exits 77 when pcscd, vpcd or
gnome-keyring-daemon is not installed. --wrap runs the bridge under another program (e.g. valgrind); its output goes
to the bridge's log, kept with --keep.
"""

import argparse
import importlib.util
import json
import os
import queue
import shlex
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "cardbridge-sign"))
import cardbridge_sign  # noqa: E402

SIGNER = os.path.join(ROOT, "tools", "cardbridge-sign", "cardbridge-sign")
PCSC_STACK = os.path.join(HERE, "pcsc-stack.sh")
SECRET_SERVICE = os.path.join(HERE, "secret-service.sh")
ENVELOPE_ID = "soak-envelope"

# The card and the bundle of the demo's transceive: a record read through two SELECT
# alternatives, the second answered in 8-byte pieces behind 61 xx.
_spec = importlib.util.spec_from_file_location("demo_transceive", os.path.join(HERE, "demo-transceive.py"))
_demo = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_demo)
CARD_SCRIPT, BUNDLE = _demo.CARD_SCRIPT, _demo.BUNDLE

# One round of the load: transceives dominate, as in a browser session.
MIX = ["transceive", "transceive", "list", "transceive", "connect", "disconnect", "transceive",
       "version", "transceive", "list"]
KINDS = ["transceive", "list", "connect", "disconnect", "version"]
# pcscd restarts take the connections; these codes may answer while one is under way.
COMMAND = {"list": 1, "connect": 2, "disconnect": 3, "version": 10}


class Failure(Exception):
    pass


def run(cmd, env=None, stdin=None):
    r = subprocess.run(cmd, env=env, input=stdin, capture_output=True, text=True)
    if r.returncode != 0:
        raise Failure(f"{' '.join(cmd)}: {r.stderr.strip()}")
    return r.stdout


def key_values(text):
    out = {}
    for line in text.splitlines():
        if "=" in line:
            k, v = line.split("=", 1)
            out[k.strip()] = v.strip()
    return out


def percentile(values, p):
    if not values:
        return 0.0
    s = sorted(values)
    k = min(len(s) - 1, max(0, int(round(p / 100.0 * (len(s) - 1)))))
    return s[k]


def slope(points):
    """Least-squares slope of y over x."""
    n = len(points)
    if n < 2:
        return 0.0
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    if sxx == 0:
        return 0.0
    return sum((x - mx) * (y - my) for x, y in points) / sxx


class Bridge(_demo.Bridge):
    """The demo's bridge on pipes (frames read on a thread), quiet, its log to a file."""

    def __init__(self, argv, env, log_path):
        self.log = open(log_path, "wb")
        self.child = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=self.log, env=env)
        self.frames = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def send(self, message):
        data = json.dumps(message, separators=(",", ":")).encode()
        self.child.stdin.write(struct.pack("=I", len(data)) + data)
        self.child.stdin.flush()

    def close(self, timeout):
        self.child.stdin.close()
        rest = []
        deadline = time.monotonic() + timeout
        while True:
            try:
                frame = self.frames.get(timeout=max(0.1, deadline - time.monotonic()))
            except queue.Empty:
                break
            if frame is None:
                break
            rest.append(frame)
        try:
            status = self.child.wait(timeout=max(1.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            self.child.kill()
            status = self.child.wait()
        self.log.close()
        return status, rest


def proc_sample(pid):
    rss = threads = 0
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return rss, fds, threads


class Soak:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.env = dict(os.environ)
        self.daemons = []
        self.pcsc_dir = os.path.join(work, "pcsc")
        self.answered = 0
        self.sent = 0
        self.replies = {}        # correlation id -> replies seen
        self.latency = {k: [] for k in KINDS}
        self.errors = {}         # (kind, code) -> count, outside disruptions
        self.expected = {}       # (kind, code) -> count, during disruptions
        self.events = {}
        self.samples = []        # (seconds, requests answered, rss kB, fds, threads)
        self.disruptions = {"card removed and put back": 0, "pcscd restarted": 0}
        self.recovering = set()  # kinds not yet answered without error since a disruption
        self.session = None      # the first reader's connection: nonce, next counter
        self.reader_id = None
        self.second_open = False

    # ---- the private stack ----------------------------------------------------------

    def start_services(self):
        out = run([SECRET_SERVICE, "start", os.path.join(self.work, "keyring")])
        kv = key_values(out)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = kv["DBUS_SESSION_BUS_ADDRESS"]
        self.daemons += [kv["WE_DBUS_PID"], kv["WE_KEYRING_PID"]]
        run([SIGNER, "keygen-envelope", "--id", ENVELOPE_ID, "--quiet", "--force", "--out",
             os.path.join(self.work, "env.json")])
        run([SIGNER, "keygen-signing", "--quiet", "--force", "--bits", "2048", "--private-out",
             os.path.join(self.work, "sign.pem"), "--record-out", os.path.join(self.work, "sign.json")])
        for record in ("env.json", "sign.json"):
            with open(os.path.join(self.work, record), encoding="utf-8") as f:
                run([self.args.provision, "put"], env=self.env, stdin=f.read())
        with open(os.path.join(self.work, "env.json"), encoding="utf-8") as f:
            self.envelope_key = cardbridge_sign.EnvelopeKey.from_record(f.read())
        with open(os.path.join(self.work, "sign.pem"), encoding="utf-8") as f:
            self.signing_key = cardbridge_sign.load_signing_key(f.read())
        card = os.path.join(self.work, "card.json")
        with open(card, "w", encoding="utf-8") as f:
            json.dump(CARD_SCRIPT, f)
        os.makedirs(self.pcsc_dir, exist_ok=True)
        kv = key_values(run([PCSC_STACK, "start", self.pcsc_dir, card, card]))
        self.env["PCSCLITE_CSOCK_NAME"] = kv["PCSCLITE_CSOCK_NAME"]
        self.vcard_control = kv.get("WE_VCARD_CONTROL")

    def stop_services(self):
        subprocess.run([PCSC_STACK, "stop", self.pcsc_dir], capture_output=True)
        if self.daemons:
            subprocess.run([SECRET_SERVICE, "stop"] + self.daemons, capture_output=True)

    def clear_card_log(self):
        """The virtual card keeps every command it saw; a long run empties it now and then."""
        if not self.vcard_control:
            return
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(2)
                s.connect(self.vcard_control)
                s.sendall(b'{"cmd": "clear_log"}\n')
                s.recv(4096)
        except OSError:
            pass

    # ---- requests -----------------------------------------------------------------

    def request(self, kind, message, disrupted=False):
        """Sends one request and waits for its reply; events on the way are counted."""
        self.sent += 1
        cid = f"1.{kind}{self.sent}"  # one caller: "1."
        message["i"] = cid
        self.replies[cid] = 0
        start = time.monotonic()
        self.bridge.send(message)
        deadline = start + self.args.reply_timeout
        while True:
            try:
                frame = self.bridge.frames.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                raise Failure(f"no reply to {cid} within {self.args.reply_timeout} s")
            if frame is None:
                raise Failure(f"the bridge ended before replying to {cid}")
            if "e" in frame:
                self.events[frame["e"]] = self.events.get(frame["e"], 0) + 1
                continue
            got = frame.get("i")
            if got in self.replies:
                self.replies[got] += 1
            if got != cid:
                raise Failure(f"reply to {got!r} while waiting for {cid}")
            break
        elapsed = time.monotonic() - start
        self.answered += 1
        self.latency[kind].append(elapsed)
        error = frame.get("error")
        if error is not None:
            key = (kind, error.get("code", "?"))
            book = self.expected if (disrupted or kind in self.recovering) else self.errors
            book[key] = book.get(key, 0) + 1
        else:
            self.recovering.discard(kind)
        return frame

    def connect_first(self):
        listing = self.request("list", {"c": 1})
        readers = listing.get("d") or []
        if readers:
            self.reader_id = readers[0].get("readerId")
        reply = self.request("connect", {"c": 2, "r": 0})
        if "sessionNonce" in reply:
            self.session = {"sessionNonce": reply["sessionNonce"], "counter": reply["nextSessionCounter"]}
        else:
            self.session = None

    def transceive(self):
        if self.session is None:
            self.connect_first()
            if self.session is None:
                return
        counter = self.session["counter"]
        self.session["counter"] += 1
        request = cardbridge_sign.build_transceive_request(
            BUNDLE, self.envelope_key, self.signing_key,
            {"sessionNonce": self.session["sessionNonce"], "nextSessionCounter": counter,
             "readerId": self.reader_id},
            any_card=True, ttl_ms=600000)
        request.pop("i", None)
        reply = self.request("transceive", request)
        if "error" in reply and reply["error"].get("code") in self.args.lost_codes:
            # The connection went with a disruption: connect again.
            self.session = None
        elif "error" not in reply:
            result = json.loads(reply["d"])
            if result.get("cmdRes", {}).get("year") != ["2025"]:
                raise Failure(f"unexpected transceive result {reply['d']}")

    def step(self, kind):
        if kind == "transceive":
            self.transceive()
        elif kind == "list":
            self.request("list", {"c": 1})
        elif kind == "connect":
            reply = self.request("connect", {"c": 2, "r": 1})
            self.second_open = "error" not in reply
        elif kind == "disconnect":
            self.request("disconnect", {"c": 3, "r": 1})
            self.second_open = False
        else:
            self.request("version", {"c": 10})

    # ---- disruptions --------------------------------------------------------------

    def disrupt(self, number):
        if number % 2 == 0:
            # The second card goes while the bridge holds it; the requests meanwhile may fail.
            self.step("connect")
            run([PCSC_STACK, "remove", self.pcsc_dir, "1"])
            self.request("connect", {"c": 2, "r": 1}, disrupted=True)
            self.request("disconnect", {"c": 3, "r": 1}, disrupted=True)
            run([PCSC_STACK, "insert", self.pcsc_dir, "1"])
            self.disruptions["card removed and put back"] += 1
        else:
            run([PCSC_STACK, "restart-pcscd", self.pcsc_dir])
            self.disruptions["pcscd restarted"] += 1
            self.session = None
        self.recovering = set(KINDS)
        self.clear_card_log()

    # ---- the run ------------------------------------------------------------------

    def sample(self, start):
        try:
            rss, fds, threads = proc_sample(self.bridge.child.pid)
        except OSError:
            return
        self.samples.append((time.monotonic() - start, self.answered, rss, fds, threads))

    def sampler(self, start, stop):
        while not stop.wait(self.args.sample):
            self.sample(start)

    def soak(self):
        argv = shlex.split(self.args.wrap) + [self.args.bridge] if self.args.wrap else [self.args.bridge]
        self.bridge = Bridge(argv, self.env, os.path.join(self.work, "bridge.log"))
        self.connect_first()
        if self.session is None:
            raise Failure("the first connect gave no session")
        start = time.monotonic()
        self.sample(start)
        stop = threading.Event()
        sampler = threading.Thread(target=self.sampler, args=(start, stop), daemon=True)
        sampler.start()
        end = start + self.args.seconds
        next_disruption = start + self.args.disrupt_every if self.args.disrupt_every > 0 else end + 1
        disruptions = 0
        k = 0
        try:
            while time.monotonic() < end and (not self.args.requests or self.answered < self.args.requests):
                if time.monotonic() >= next_disruption:
                    self.disrupt(disruptions)
                    disruptions += 1
                    next_disruption += self.args.disrupt_every
                self.step(self.args.mix[k % len(self.args.mix)])
                k += 1
        finally:
            stop.set()
            sampler.join()
        self.sample(start)
        self.duration = time.monotonic() - start
        status, rest = self.bridge.close(self.args.reply_timeout + 30)
        for frame in rest:
            if "e" in frame:
                self.events[frame["e"]] = self.events.get(frame["e"], 0) + 1
            elif frame.get("i") in self.replies:
                self.replies[frame["i"]] += 1
        self.status = status

    # ---- the report ---------------------------------------------------------------

    def growth(self):
        """kB of resident memory per 1,000 requests, after the first 20 % of the run."""
        if not self.samples:
            return 0.0
        skip = self.samples[-1][0] * 0.2
        points = [(n, rss) for t, n, rss, _, _ in self.samples if t >= skip]
        return slope(points) * 1000

    def report(self):
        bad_replies = {cid: n for cid, n in self.replies.items() if n != 1}
        lines = []
        lines.append(f"soak: {self.duration:.0f} s, {self.sent} requests sent, {self.answered} answered, "
                     f"{sum(1 for n in self.replies.values() if n == 1)} with exactly one reply, "
                     f"bridge exit status {self.status}")
        lines.append("disruptions: " + ", ".join(f"{k} x{v}" for k, v in self.disruptions.items()))
        lines.append("events: " + (", ".join(f"e={k} x{v}" for k, v in sorted(self.events.items())) or "none"))
        fmt = lambda book: ", ".join(f"{k}/{c} x{n}" for (k, c), n in sorted(book.items())) or "none"
        lines.append("errors: " + fmt(self.errors))
        lines.append("errors expected during disruptions: " + fmt(self.expected))
        lines.append("")
        lines.append("| kind | requests | p50 ms | p99 ms |")
        lines.append("|---|---:|---:|---:|")
        for kind in KINDS:
            v = self.latency[kind]
            lines.append(f"| {kind} | {len(v)} | {percentile(v, 50) * 1000:.2f} | {percentile(v, 99) * 1000:.2f} |")
        lines.append("")
        first, last = self.samples[0], self.samples[-1]
        lines.append("| | at start | at end | max |")
        lines.append("|---|---:|---:|---:|")
        lines.append(f"| resident memory (kB) | {first[2]} | {last[2]} | {max(s[2] for s in self.samples)} |")
        lines.append(f"| descriptors | {first[3]} | {last[3]} | {max(s[3] for s in self.samples)} |")
        lines.append(f"| threads | {first[4]} | {last[4]} | {max(s[4] for s in self.samples)} |")
        lines.append("")
        lines.append(f"growth: {self.growth():.1f} kB of resident memory per 1,000 requests "
                     f"(least squares over the last 80 % of {len(self.samples)} samples)")
        if bad_replies:
            shown = ", ".join(f"{cid} x{n}" for cid, n in list(bad_replies.items())[:10])
            lines.append(f"requests without exactly one reply: {len(bad_replies)} ({shown})")
        return "\n".join(lines), bad_replies

    def as_json(self):
        return {
            "seconds": self.duration, "sent": self.sent, "answered": self.answered,
            "exit_status": self.status,
            "errors": {f"{k}/{c}": n for (k, c), n in self.errors.items()},
            "expected_errors": {f"{k}/{c}": n for (k, c), n in self.expected.items()},
            "events": self.events, "disruptions": self.disruptions,
            "growth_kb_per_1000": self.growth(),
            "latency_ms": {k: {"n": len(v), "p50": percentile(v, 50) * 1000, "p99": percentile(v, 99) * 1000}
                           for k, v in self.latency.items()},
            "samples": [{"s": round(t, 2), "answered": n, "rss_kb": r, "fds": f, "threads": th}
                        for t, n, r, f, th in self.samples],
        }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bridge", default=os.path.join(ROOT, "build", "release", "src", "bridge"))
    parser.add_argument("--provision", default=None, help="default: beside the bridge")
    parser.add_argument("--seconds", type=float, default=600)
    parser.add_argument("--requests", type=int, default=0, help="stop after this many requests too")
    parser.add_argument("--mix", default=",".join(MIX),
                        help="the kinds of one round, comma-separated (default: %(default)s)")
    parser.add_argument("--sample", type=float, default=2, help="seconds between samples")
    parser.add_argument("--disrupt-every", type=float, default=30, help="seconds; 0: none")
    parser.add_argument("--reply-timeout", type=float, default=30)
    parser.add_argument("--check", action="store_true",
                        help="exit 1 unless every request had one reply, no unexpected error, status 0")
    parser.add_argument("--max-growth", type=float, default=None, metavar="KB",
                        help="with --check: also fail when memory grew more than KB per 1,000 requests")
    parser.add_argument("--json", help="write the figures and samples here")
    parser.add_argument("--wrap", help="run the bridge under this command (split like a shell)")
    parser.add_argument("--keep", help="keep the work folder (logs) here instead of removing it")
    args = parser.parse_args()
    args.bridge = os.path.abspath(args.bridge)
    args.mix = args.mix.split(",")
    if not args.mix or any(k not in KINDS for k in args.mix):
        parser.error(f"--mix takes kinds of {', '.join(KINDS)}")
    if args.provision is None:
        args.provision = os.path.join(os.path.dirname(args.bridge), "provision")
    # What answers a transceive whose connection a disruption took away.
    args.lost_codes = {"not_connected", "card_removed", "reader_unavailable", "no_connection",
                       "invalid_session", "session_mismatch"}

    missing = [p for p in ("/usr/sbin/pcscd", "/usr/bin/gnome-keyring-daemon", "/usr/bin/dbus-daemon")
               if not os.path.exists(p)]
    if not any(os.path.exists(f"{lib}/pcsc/drivers/serial/libifdvpcd.so")
               for lib in ("/usr/lib", "/usr/local/lib", "/usr/lib/x86_64-linux-gnu")):
        missing.append("vpcd")
    if missing:
        print(f"soak: skipped: {', '.join(missing)} missing", file=sys.stderr)
        return 77
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
        work = args.keep
    else:
        work = tempfile.mkdtemp(prefix="we-soak.")
    soak = Soak(args, work)
    try:
        soak.start_services()
        soak.soak()
    except Failure as e:
        print(f"soak: {e}", file=sys.stderr)
        return 1
    finally:
        soak.stop_services()
        if not args.keep:
            subprocess.run(["rm", "-rf", work])
    text, bad_replies = soak.report()
    print(text)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(soak.as_json(), f, indent=1)
    if args.check:
        problems = []
        if bad_replies:
            problems.append(f"{len(bad_replies)} requests without exactly one reply")
        if soak.errors:
            problems.append("unexpected errors")
        if soak.status != 0:
            problems.append(f"bridge exit status {soak.status}")
        if args.max_growth is not None and soak.growth() > args.max_growth:
            problems.append(f"growth {soak.growth():.1f} kB per 1,000 requests > {args.max_growth}")
        if problems:
            print("soak: FAILED: " + "; ".join(problems), file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
