#!/usr/bin/env python3
"""A scriptable virtual smart card for the vpcd virtual reader (tests and the demo).

The card connects to one vpcd slot (TCP, 127.0.0.1:PORT; slot n of a reader listens
on its base port + n) and is present while that connection is open. Standard library
only.

    vcard.py --port PORT [--host HOST] [--script FILE] [--control SOCKET] [--removed]

--script FILE   JSON card script (format below); without it the card has the default
                ATR and answers every command with the default status word.
--control PATH  Unix socket for run-time control (line-based JSON, below).
--removed       Start with the card out of the reader (insert it through the control
                socket).

Card script (every key optional):

    {
      "atr": "3B 80 01 81",      ATR, hex (spaces allowed); this one negotiates T=1
      "default": "6D00",         answer to commands no prefix matches
      "chain": 0,                chunk size for long answers (0: never chained)
      "delay_ms": 0,             wait this long before every answer, GET RESPONSE
                                 chunks included (a slow card); an answer's own
                                 "delay_ms" replaces it
      "answers": {               hex prefix of the command APDU -> answer
        "00A4040007A0000000031010": "6F10840107A50B9000",
        "80CA9F17": ["6A88", "9F1701039000"],
        "00B2": {"response": "<long data>9000", "chain": 16},
        "80AE": {"response": "6985", "delay_ms": 200},
        "00B0": [{"response": "9000"}, {"remove": true}]
      }
    }

The longest matching prefix wins. An answer is a hex response, a list of answers
consumed one per command (the last one then repeats), or an object with:
  "response"  hex response APDU (data + status word)
  "delay_ms"  wait this long before answering (the control socket stays live meanwhile)
  "chain"     if the data is longer than this, send it in chunks: each chunk ends with
              61 xx (xx: bytes left, 00 for 256 or more) and the next one is fetched
              with GET RESPONSE (00 C0 00 00 Le, at most Le bytes, Le 00 = 256); the
              last chunk ends with the response's own status word
  "remove"    true: the card leaves the reader instead of answering (insert it again
              through the control socket)
A GET RESPONSE with no chained answer pending is looked up like any other command.
Any other command drops a pending chain.

Control socket: one JSON object per line in, one per line out, {"ok": true, ...} or
{"ok": false, "error": "..."}:
  {"cmd": "status"}               -> "inserted", "connected", "powered", "port"
  {"cmd": "remove"}               close the reader connection; stays out until insert
  {"cmd": "insert"}               connect again (retried every 50 ms until the reader
                                  listens) -> "connected"
  {"cmd": "set", "script": {...}} replace the whole card script (ATR from the next
                                  power-up); answer lists start again
  {"cmd": "log"}                  -> "apdus": command APDUs received, in order,
                                  uppercase hex
  {"cmd": "events"}               -> "events": connected, disconnected, power_on,
                                  power_off, reset, atr, in order
  {"cmd": "clear_log"}            empty both logs
  {"cmd": "quit"}                 answer, then exit
The card also exits cleanly on SIGTERM and SIGINT. When the reader goes away (pcscd
stopped), an inserted card keeps trying to reconnect, so it comes back with the daemon.
"""

import argparse
import json
import os
import selectors
import signal
import socket
import sys
import time

DEFAULT_ATR = "3B800181"
DEFAULT_ANSWER = "6D00"
RETRY_S = 0.05  # reconnect interval while the reader is not listening
IO_TIMEOUT_S = 5.0

CTRL_POWER_OFF = 0x00
CTRL_POWER_ON = 0x01
CTRL_RESET = 0x02
CTRL_GET_ATR = 0x04

INS_GET_RESPONSE = 0xC0


class ScriptError(Exception):
    pass


def parse_hex(text, what):
    if not isinstance(text, str):
        raise ScriptError(f"{what}: expected a hex string")
    cleaned = "".join(text.split())
    try:
        return bytes.fromhex(cleaned)
    except ValueError:
        raise ScriptError(f"{what}: not hex: {text!r}") from None


def parse_step(value, what, default_chain, default_delay=0.0):
    """One answer: a hex string or an object."""
    if isinstance(value, str):
        value = {"response": value}
    if not isinstance(value, dict):
        raise ScriptError(f"{what}: expected a hex string or an object")
    unknown = set(value) - {"response", "delay_ms", "chain", "remove"}
    if unknown:
        raise ScriptError(f"{what}: unknown keys {sorted(unknown)}")
    remove = bool(value.get("remove", False))
    response = parse_hex(value.get("response", ""), what)
    if not remove and len(response) < 2:
        raise ScriptError(f"{what}: a response needs at least a status word")
    delay = value.get("delay_ms", default_delay * 1000.0)
    chain = value.get("chain", default_chain)
    if not isinstance(delay, (int, float)) or delay < 0:
        raise ScriptError(f"{what}: delay_ms must be a number >= 0")
    if not isinstance(chain, int) or chain < 0 or chain > 256:
        raise ScriptError(f"{what}: chain must be an integer 0..256")
    return {"response": response, "delay": delay / 1000.0, "chain": chain, "remove": remove}


class Script:
    def __init__(self, data):
        if data is None:
            data = {}
        if not isinstance(data, dict):
            raise ScriptError("the script must be a JSON object")
        unknown = set(data) - {"atr", "default", "chain", "answers", "delay_ms"}
        if unknown:
            raise ScriptError(f"unknown keys {sorted(unknown)}")
        self.atr = parse_hex(data.get("atr", DEFAULT_ATR), "atr")
        if not 2 <= len(self.atr) <= 33:
            raise ScriptError("atr: 2 to 33 bytes")
        chain = data.get("chain", 0)
        delay = data.get("delay_ms", 0)
        if not isinstance(delay, (int, float)) or delay < 0:
            raise ScriptError("delay_ms must be a number >= 0")
        self.delay = delay / 1000.0
        self.default = parse_step(data.get("default", DEFAULT_ANSWER), "default", 0, self.delay)
        answers = data.get("answers", {})
        if not isinstance(answers, dict):
            raise ScriptError("answers: expected an object of prefix -> answer")
        self.rules = []  # (prefix, steps, [next index])
        for prefix_text, value in answers.items():
            prefix = parse_hex(prefix_text, f"prefix {prefix_text!r}")
            items = value if isinstance(value, list) else [value]
            if not items:
                raise ScriptError(f"answer for {prefix_text}: empty list")
            steps = [parse_step(v, f"answer for {prefix_text}", chain, self.delay) for v in items]
            self.rules.append((prefix, steps, [0]))
        # Longest prefix first; equal lengths keep the script's order.
        self.rules.sort(key=lambda rule: -len(rule[0]))

    def answer(self, apdu):
        for prefix, steps, index in self.rules:
            if apdu.startswith(prefix):
                step = steps[min(index[0], len(steps) - 1)]
                index[0] += 1
                return step
        return self.default


def set_fast_ack(sock):
    # vpcd writes length and payload separately: without these every APDU waits for
    # a delayed ACK (~40 ms). QUICKACK is not sticky, so it is set after every read.
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if hasattr(socket, "TCP_QUICKACK"):
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)


class Card:
    def __init__(self, args, script):
        self.host = args.host
        self.port = args.port
        self.script = script
        self.inserted = not args.removed
        self.sock = None
        self.inbuf = b""
        self.powered = False
        self.chain_rest = None  # (remaining data, final status word, chunk size)
        self.pending = None  # (due time, response bytes) of a delayed answer
        self.next_retry = 0.0
        self.apdus = []
        self.events = []
        self.stopping = False
        self.sel = selectors.DefaultSelector()
        self.control_path = args.control
        self.control = None
        self.clients = {}  # socket -> input buffer

    # ---- reader connection -------------------------------------------------------

    def connect(self):
        if self.sock is not None or not self.inserted:
            return
        try:
            sock = socket.create_connection((self.host, self.port), timeout=1.0)
        except OSError:
            self.next_retry = time.monotonic() + RETRY_S
            return
        sock.settimeout(IO_TIMEOUT_S)
        set_fast_ack(sock)
        self.sock = sock
        self.inbuf = b""
        self.powered = False
        self.chain_rest = None
        self.pending = None
        self.sel.register(sock, selectors.EVENT_READ, "card")
        self.events.append("connected")

    def disconnect(self):
        if self.sock is None:
            return
        self.sel.unregister(self.sock)
        try:
            self.sock.close()
        except OSError:
            pass
        self.sock = None
        self.inbuf = b""
        self.powered = False
        self.chain_rest = None
        self.pending = None
        self.events.append("disconnected")
        self.next_retry = time.monotonic() + RETRY_S

    def send_frame(self, payload):
        try:
            self.sock.sendall(len(payload).to_bytes(2, "big") + payload)
        except OSError:
            self.disconnect()

    def on_card_readable(self):
        try:
            data = self.sock.recv(65536)
        except OSError:
            data = b""
        if not data:
            self.disconnect()  # reader gone (pcscd stopped); reconnects while inserted
            return
        if hasattr(socket, "TCP_QUICKACK"):
            try:
                self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
            except OSError:
                pass
        self.inbuf += data
        self.process_frames()

    def process_frames(self):
        # Frames wait while an answer is delayed (vpcd does not pipeline, but be exact).
        while self.sock is not None and self.pending is None and len(self.inbuf) >= 2:
            size = int.from_bytes(self.inbuf[:2], "big")
            if len(self.inbuf) < 2 + size:
                break
            payload = self.inbuf[2 : 2 + size]
            self.inbuf = self.inbuf[2 + size :]
            self.on_message(payload)

    def on_message(self, payload):
        if len(payload) == 1:
            code = payload[0]
            if code == CTRL_POWER_OFF:
                self.powered = False
                self.chain_rest = None
                self.events.append("power_off")
            elif code == CTRL_POWER_ON:
                self.powered = True
                self.events.append("power_on")
            elif code == CTRL_RESET:
                self.powered = True
                self.chain_rest = None
                self.events.append("reset")
            elif code == CTRL_GET_ATR:
                self.events.append("atr")
                self.send_frame(self.script.atr)
            return
        self.apdus.append(payload.hex().upper())
        self.on_apdu(payload)

    def on_apdu(self, apdu):
        if self.chain_rest is not None and len(apdu) >= 4 and apdu[1] == INS_GET_RESPONSE:
            if apdu[2] == 0 and apdu[3] == 0:
                le = apdu[4] if len(apdu) >= 5 else 0
                self.answer(self.next_chunk(le if le != 0 else 256), self.script.delay)
                return
        self.chain_rest = None
        step = self.script.answer(apdu)
        if step["remove"]:
            self.inserted = False
            self.disconnect()
            return
        self.answer(self.first_chunk(step), step["delay"])

    def answer(self, response, delay):
        if delay > 0:
            self.pending = (time.monotonic() + delay, response)
        else:
            self.send_frame(response)

    def first_chunk(self, step):
        response = step["response"]
        data, sw = response[:-2], response[-2:]
        chunk = step["chain"]
        if chunk == 0 or len(data) <= chunk:
            return response
        self.chain_rest = (data, sw, chunk)
        return self.next_chunk(chunk)

    def next_chunk(self, limit):
        data, sw, chunk = self.chain_rest
        size = min(limit, chunk)
        part, rest = data[:size], data[size:]
        if not rest:
            self.chain_rest = None
            return part + sw
        self.chain_rest = (rest, sw, chunk)
        return part + bytes([0x61, len(rest) if len(rest) < 256 else 0])

    def flush_pending(self):
        if self.pending is not None and time.monotonic() >= self.pending[0]:
            response = self.pending[1]
            self.pending = None
            self.send_frame(response)
            self.process_frames()

    # ---- control socket ----------------------------------------------------------

    def open_control(self):
        if not self.control_path:
            return
        try:
            os.unlink(self.control_path)
        except FileNotFoundError:
            pass
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.bind(self.control_path)
        sock.listen(8)
        sock.setblocking(False)
        self.control = sock
        self.sel.register(sock, selectors.EVENT_READ, "listen")

    def close_control(self):
        for client in list(self.clients):
            self.drop_client(client)
        if self.control is not None:
            self.sel.unregister(self.control)
            self.control.close()
            self.control = None
            try:
                os.unlink(self.control_path)
            except OSError:
                pass

    def drop_client(self, client):
        self.sel.unregister(client)
        client.close()
        del self.clients[client]

    def on_accept(self):
        try:
            client, _ = self.control.accept()
        except OSError:
            return
        client.settimeout(IO_TIMEOUT_S)
        self.clients[client] = b""
        self.sel.register(client, selectors.EVENT_READ, "client")

    def on_client_readable(self, client):
        try:
            data = client.recv(65536)
        except OSError:
            data = b""
        if not data:
            self.drop_client(client)
            return
        buf = self.clients[client] + data
        while b"\n" in buf and not self.stopping:
            line, buf = buf.split(b"\n", 1)
            if line.strip():
                try:
                    reply = self.on_command(line)
                except Exception as error:  # a bad request must not take the card down
                    reply = {"ok": False, "error": f"{type(error).__name__}: {error}"}
                try:
                    client.sendall(json.dumps(reply).encode() + b"\n")
                except OSError:
                    self.drop_client(client)
                    return
        self.clients[client] = buf

    def on_command(self, line):
        try:
            request = json.loads(line)
            command = request["cmd"]
        except (ValueError, KeyError, TypeError):
            return {"ok": False, "error": "expected {\"cmd\": ...}"}
        if command == "status":
            return {
                "ok": True,
                "inserted": self.inserted,
                "connected": self.sock is not None,
                "powered": self.powered,
                "port": self.port,
            }
        if command == "remove":
            self.inserted = False
            self.disconnect()
            return {"ok": True}
        if command == "insert":
            self.inserted = True
            self.connect()
            return {"ok": True, "connected": self.sock is not None}
        if command == "set":
            try:
                self.script = Script(request.get("script"))
            except ScriptError as error:
                return {"ok": False, "error": str(error)}
            self.chain_rest = None
            return {"ok": True}
        if command == "log":
            return {"ok": True, "apdus": self.apdus}
        if command == "events":
            return {"ok": True, "events": self.events}
        if command == "clear_log":
            self.apdus = []
            self.events = []
            return {"ok": True}
        if command == "quit":
            self.stopping = True
            return {"ok": True}
        return {"ok": False, "error": f"unknown command {command!r}"}

    # ---- loop --------------------------------------------------------------------

    def run(self):
        wake_r, wake_w = socket.socketpair()
        wake_r.setblocking(False)
        wake_w.setblocking(False)
        signal.set_wakeup_fd(wake_w.fileno(), warn_on_full_buffer=False)

        def on_signal(_signum, _frame):
            self.stopping = True

        signal.signal(signal.SIGTERM, on_signal)
        signal.signal(signal.SIGINT, on_signal)
        signal.signal(signal.SIGPIPE, signal.SIG_IGN)
        self.sel.register(wake_r, selectors.EVENT_READ, "wake")
        self.open_control()
        self.connect()
        while not self.stopping:
            timeout = None
            now = time.monotonic()
            if self.pending is not None:
                timeout = max(0.0, self.pending[0] - now)
            if self.inserted and self.sock is None:
                retry = max(0.0, self.next_retry - now)
                timeout = retry if timeout is None else min(timeout, retry)
            for key, _ in self.sel.select(timeout):
                kind = key.data
                if kind == "wake":
                    try:
                        while wake_r.recv(64):
                            pass
                    except OSError:
                        pass
                elif kind == "card" and self.sock is not None and key.fileobj is self.sock:
                    self.on_card_readable()
                elif kind == "listen":
                    self.on_accept()
                elif kind == "client" and key.fileobj in self.clients:
                    self.on_client_readable(key.fileobj)
                if self.stopping:
                    break
            self.flush_pending()
            if self.inserted and self.sock is None and time.monotonic() >= self.next_retry:
                self.connect()
        self.disconnect()
        self.close_control()
        signal.set_wakeup_fd(-1)
        wake_r.close()
        wake_w.close()


def main():
    parser = argparse.ArgumentParser(description="Scriptable virtual card for vpcd")
    parser.add_argument("--port", type=int, required=True, help="vpcd slot port")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--script", help="JSON card script")
    parser.add_argument("--control", help="Unix socket for run-time control")
    parser.add_argument("--removed", action="store_true", help="start out of the reader")
    args = parser.parse_args()
    try:
        data = None
        if args.script:
            with open(args.script, encoding="utf-8") as f:
                data = json.load(f)
        script = Script(data)
    except (OSError, ValueError, ScriptError) as error:
        print(f"vcard.py: {error}", file=sys.stderr)
        return 2
    Card(args, script).run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
