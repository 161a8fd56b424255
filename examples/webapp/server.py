#!/usr/bin/python3
"""A reference web application that reads a card through the cardbridge extension.

    server.py --envelope-key envelope.json --signing-key signing.pem [--port 8080]
              [--bind 127.0.0.1 ...] [--extension-id ID] [--ttl-ms 60000]

The server holds the application's keys (the envelope key record and the private signing
key, made with tools/cardbridge-sign), serves the page (static/ and the page library
extension/page/cardbridge-page.js) and signs card commands. The page only reports the
session of its connection (reader id, session nonce, next counter) and the card's parsed
answers; which commands the card runs is the server's choice alone: the page never sends
an APDU or a bundle.

The read, one flow per connection:
  1. POST /api/read/start {readerId, sessionNonce, nextSessionCounter}
       -> {flow, request}: the identity command, signed for "any card" (the server does
          not know the card yet).
  2. POST /api/read/next {flow, result} with the card's answer to it
       -> {request}: the record command (it asks for the user's finger), signed for
          this card's identity only, with the next counter.
  3. POST /api/read/next {flow, result}
       -> {done: true, fields: {...}}
GET /api/config gives the page the extension's id (its externally_connectable route in
Chromium). Standard library only, besides the signer (python3-cryptography, python3-nacl).
"""

import argparse
import http.server
import inspect
import json
import os
import re
import secrets
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "cardbridge-sign"))
import cardbridge_sign  # noqa: E402

STATIC = os.path.join(HERE, "static")
PAGE_LIBRARY = os.path.join(ROOT, "extension", "page")
FILES = {
    "/": (STATIC, "index.html"),
    "/index.html": (STATIC, "index.html"),
    "/app.js": (STATIC, "app.js"),
    "/style.css": (STATIC, "style.css"),
    "/cardbridge-page.js": (PAGE_LIBRARY, "cardbridge-page.js"),
}
TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8"}

# The signer takes the card identity as arguments of the request (card_uuid, zemo_id)
# apart from the session the page reports; earlier signers took it in the Session.
IDENTITY_AS_ARGUMENTS = "card_uuid" in inspect.signature(cardbridge_sign.build_transceive_request).parameters

MAX_BODY = 64 * 1024
FLOW_SECONDS = 300
MAX_FLOWS = 1000
READER_ID = re.compile(r"[A-Za-z0-9_-]{22}")
SESSION_NONCE = re.compile(r"[A-Za-z0-9_-]{43}")
HEX = re.compile(r"[0-9A-Fa-f]*")

# The commands the server chooses. The identity command answers the card's two UUIDs.
IDENTITY_BUNDLE = [
    {"Name": "identity", "Apdu": "80CA000020", "RequireFingerPrint": 0, "ResponseType": "hex",
     "ResponseDesc": {"ResponseRules": [
         {"FN": "cardUuid", "FP": "0", "FL": "16", "ResponseType": "hex"},
         {"FN": "zemoId", "FP": "16", "FL": "16", "ResponseType": "hex"},
     ]}},
]
# The holder's record: name (12 bytes of text), card number (8 bytes), year (2 bytes).
RECORD_BUNDLE = [
    {"Name": "holder-record", "Apdu": "00B2010C00", "RequireFingerPrint": 1, "ResponseType": "hex",
     "ResponseDesc": {"IsBigEndian": True, "ResponseRules": [
         {"FN": "holder", "FP": "0", "FL": "12", "ResponseType": "userInfo"},
         {"FN": "number", "FP": "12", "FL": "8", "ResponseType": "hex"},
         {"FN": "year", "FP": "20", "FL": "2", "ResponseType": "small_int"},
     ]}},
]


class Refused(Exception):
    """A request the server does not serve: HTTP status and a plain message."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


def uuid_of_hex(text):
    if not isinstance(text, str) or len(text) != 32 or not HEX.fullmatch(text):
        raise Refused(422, "the card's identity answer is not two UUIDs")
    t = text.lower()
    return f"{t[0:8]}-{t[8:12]}-{t[12:16]}-{t[16:20]}-{t[20:32]}"


def one_field(result, name):
    """The single value of a parsed field of the card's answer."""
    fields = result.get("cmdRes") if isinstance(result, dict) else None
    values = fields.get(name) if isinstance(fields, dict) else None
    if not isinstance(values, list) or len(values) != 1 or not isinstance(values[0], str):
        raise Refused(422, f"the card's answer has no field {name}")
    return values[0]


class Application:
    """The keys and the flows in progress; every flow is the server's own state."""

    def __init__(self, envelope_key, signing_key, ttl_ms, extension_id):
        self.envelope_key = envelope_key
        self.signing_key = signing_key
        self.ttl_ms = ttl_ms
        self.extension_id = extension_id
        self.flows = {}
        self.lock = threading.Lock()

    def sign(self, flow, bundle):
        """Signs the bundle for the flow's connection and next counter. Identity and expiry
        are the server's: the flow's card identity (or any card before it is known), and now
        plus the server's time to live."""
        now = int(time.time() * 1000)
        identity = flow.get("identity")
        card = {"card_uuid": identity[0], "zemo_id": identity[1]} if identity else {}
        session = cardbridge_sign.Session(
            session_nonce=flow["sessionNonce"], counter=flow["counter"], reader_id=flow["readerId"],
            **({} if IDENTITY_AS_ARGUMENTS else card))
        request = cardbridge_sign.build_transceive_request(
            bundle, self.envelope_key, self.signing_key, session, now=now, expires_at=now + self.ttl_ms,
            any_card=identity is None, **(card if IDENTITY_AS_ARGUMENTS else {}))
        flow["counter"] += 1
        return request

    def start(self, body):
        reader_id = body.get("readerId")
        nonce = body.get("sessionNonce")
        counter = body.get("nextSessionCounter")
        if not isinstance(reader_id, str) or not READER_ID.fullmatch(reader_id):
            raise Refused(400, "readerId is not a reader id")
        if not isinstance(nonce, str) or not SESSION_NONCE.fullmatch(nonce):
            raise Refused(400, "sessionNonce is not a session nonce")
        if type(counter) is not int or not 1 <= counter <= 2**53 - 1:
            raise Refused(400, "nextSessionCounter is not a counter")
        flow = {"readerId": reader_id, "sessionNonce": nonce, "counter": counter, "step": "identity",
                "identity": None, "created": time.monotonic(), "lock": threading.Lock()}
        request = self.sign(flow, IDENTITY_BUNDLE)  # before the flow is kept: it may be refused
        token = secrets.token_urlsafe(18)
        with self.lock:
            self._expire()
            if len(self.flows) >= MAX_FLOWS:
                raise Refused(503, "too many reads in progress")
            self.flows[token] = flow
        return {"flow": token, "request": request}

    def next(self, body):
        token = body.get("flow")
        result = body.get("result")
        with self.lock:
            self._expire()
            flow = self.flows.get(token) if isinstance(token, str) else None
        if flow is None:
            raise Refused(404, "no such read in progress (it may have expired): start again")
        with flow["lock"]:
            if flow["step"] == "identity":
                identity = (uuid_of_hex(one_field(result, "cardUuid")), uuid_of_hex(one_field(result, "zemoId")))
                flow["identity"] = identity
                flow["step"] = "record"
                return {"request": self.sign(flow, RECORD_BUNDLE)}
            if flow["step"] == "record":
                fields = {
                    "holder": one_field(result, "holder"),
                    "number": one_field(result, "number"),
                    "year": one_field(result, "year"),
                    "cardUuid": flow["identity"][0],
                    "zemoId": flow["identity"][1],
                }
                with self.lock:
                    self.flows.pop(token, None)
                flow["step"] = "done"
                return {"done": True, "fields": fields}
        raise Refused(409, "this read has ended: start again")

    def _expire(self):
        old = [t for t, f in self.flows.items() if time.monotonic() - f["created"] > FLOW_SECONDS]
        for t in old:
            del self.flows[t]


class Handler(http.server.BaseHTTPRequestHandler):
    app = None  # set by main
    server_version = "cardbridge-webapp"
    sys_version = ""

    def log_message(self, fmt, *args):  # one short line per request on standard error
        sys.stderr.write("webapp: %s %s\n" % (self.address_string(), fmt % args))

    def send(self, status, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Content-Security-Policy", "default-src 'self'; img-src 'self' data:")
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/api/config":
            self.send(200, {"extensionId": self.app.extension_id})
            return
        entry = FILES.get(path)
        if entry is None:
            self.send(404, {"error": "not found"})
            return
        folder, name = entry
        with open(os.path.join(folder, name), "rb") as f:
            self.send(200, f.read(), TYPES[os.path.splitext(name)[1]])

    def do_POST(self):
        routes = {"/api/read/start": self.app.start, "/api/read/next": self.app.next}
        handler = routes.get(self.path)
        if handler is None:
            self.send(404, {"error": "not found"})
            return
        try:
            length = int(self.headers.get("Content-Length") or "-1")
            if not 0 <= length <= MAX_BODY:
                raise Refused(413, "the request body is missing or too large")
            if (self.headers.get("Content-Type") or "").split(";")[0].strip() != "application/json":
                raise Refused(415, "send JSON")
            try:
                body = json.loads(self.rfile.read(length))
            except ValueError:
                raise Refused(400, "the body is not JSON") from None
            if not isinstance(body, dict):
                raise Refused(400, "the body is not a JSON object")
            self.send(200, handler(body))
        except Refused as refused:
            self.send(refused.status, {"error": str(refused)})
        except cardbridge_sign.SignerError as error:
            self.send(400, {"error": f"cannot sign: {error}"})


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--envelope-key", required=True, help="the envelope key record (JSON, with its secret)")
    parser.add_argument("--signing-key", required=True, help="the private signing key (PEM)")
    parser.add_argument("--port", type=int, default=8080, help="0: any free port (printed)")
    parser.add_argument("--bind", action="append", help="address to listen on (repeatable; default 127.0.0.1)")
    parser.add_argument("--extension-id", default="eceaahlkhifjbmojpapoepdefjddbjhb",
                        help="the Chromium extension's id, for its externally_connectable route")
    parser.add_argument("--ttl-ms", type=int, default=60000, help="lifetime of each signed command")
    args = parser.parse_args()

    with open(args.envelope_key, encoding="utf-8") as f:
        envelope_key = cardbridge_sign.EnvelopeKey.from_record(f.read())
    with open(args.signing_key, encoding="utf-8") as f:
        signing_key = cardbridge_sign.load_signing_key(f.read())
    Handler.app = Application(envelope_key, signing_key, args.ttl_ms, args.extension_id)

    port = args.port
    servers = []
    for address in args.bind or ["127.0.0.1"]:
        server = http.server.ThreadingHTTPServer((address, port), Handler)
        server.daemon_threads = True
        port = server.server_address[1]
        servers.append(server)
    for server in servers[1:]:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"listening on port {port}: " + " ".join(f"http://{s.server_address[0]}:{port}/" for s in servers), flush=True)
    try:
        servers[0].serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
