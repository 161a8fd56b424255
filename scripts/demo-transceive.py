#!/usr/bin/python3
"""One signed transceive through the bridge, as an extension and its server would do it.

  demo-transceive.py --bridge PATH --envelope-key env.json --signing-key sign.pem [--remove-card CMD]

Starts the bridge (with the environment it is given: the PC/SC socket and the Secret
Service bus), lists the readers, connects to the first one, asks the command signer
(tools/cardbridge-sign) to encrypt and sign a bundle for that connection's session, sends
it, prints the card's parsed answer, then sends the same signed command again (refused
as a replay), optionally runs a command that takes the card out and waits for the event,
and disconnects. Every message is printed as it goes; the bridge's log goes to standard
error. The exit status is 0 when each step answered as expected.
"""

import argparse
import json
import os
import queue
import struct
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "cardbridge-sign"))
import cardbridge_sign  # noqa: E402

# The record the virtual card holds: a holder name, a card number and a year, 22 bytes.
HOLDER = "ADA LOVELACE"
RECORD = HOLDER.encode().hex().upper() + "5412750012345678" + "07E9"

# The card answers the first SELECT with "not found" and the second with success; the
# record comes back in 8-byte pieces, each fetched with GET RESPONSE after a 61 xx.
CARD_SCRIPT = {
    "atr": "3B 80 01 81",
    "answers": {
        "00A4040007A0000000041010": "6A82",
        "00A4040007A0000000031010": {"response": RECORD + "9000", "chain": 8},
    },
}

# Two alternatives: the first whose answer ends in 90 00 is parsed by its description.
BUNDLE = [
    {"Name": "select-mastercard", "Apdu": "00A4040007A0000000041010", "RequireFingerPrint": 0,
     "ResponseType": "hex", "ResponseDesc": {"ResponseRules": [{"FN": "raw", "FP": "0"}]}},
    {"Name": "select-visa", "Apdu": "00A4040007A0000000031010", "RequireFingerPrint": 0,
     "ResponseType": "hex", "ResponseDesc": {"IsBigEndian": True, "ResponseRules": [
         {"FN": "holder", "FP": "0", "FL": "12", "ResponseType": "userInfo"},
         {"FN": "number", "FP": "12", "FL": "8", "ResponseType": "hex"},
         {"FN": "year", "FP": "20", "FL": "2", "ResponseType": "small_int"},
     ]}},
]


class Bridge:
    def __init__(self, path):
        self.child = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.frames = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        out = self.child.stdout
        while True:
            prefix = out.read(4)
            if len(prefix) < 4:
                self.frames.put(None)
                return
            (length,) = struct.unpack("=I", prefix)
            self.frames.put(json.loads(out.read(length)))

    def send(self, message):
        text = message if isinstance(message, str) else json.dumps(message, separators=(",", ":"))
        print("  -> " + (text if len(text) < 160 else text[:157] + "..."))
        data = text.encode()
        self.child.stdin.write(struct.pack("=I", len(data)) + data)
        self.child.stdin.flush()

    def next(self, timeout=20):
        frame = self.frames.get(timeout=timeout)
        print("  <- " + json.dumps(frame, separators=(",", ":")))
        return frame

    def reply(self, timeout=20):
        """The next frame that is not an event."""
        while True:
            frame = self.next(timeout)
            if frame is None or "e" not in frame:
                return frame

    def close(self):
        self.child.stdin.close()
        while self.frames.get(timeout=20) is not None:
            pass
        return self.child.wait(timeout=20)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bridge")
    parser.add_argument("--envelope-key", help="the envelope key record (JSON)")
    parser.add_argument("--signing-key", help="the signing key's private PEM")
    parser.add_argument("--card-script", help="write the virtual card's script here and exit")
    parser.add_argument("--remove-card", help="a shell command that takes the card out")
    args = parser.parse_args()
    if args.card_script:
        with open(args.card_script, "w", encoding="utf-8") as f:
            json.dump(CARD_SCRIPT, f)
        return 0
    if not (args.bridge and args.envelope_key and args.signing_key):
        parser.error("--bridge, --envelope-key and --signing-key are needed")

    with open(args.envelope_key, encoding="utf-8") as f:
        envelope_key = cardbridge_sign.EnvelopeKey.from_record(f.read())
    with open(args.signing_key, encoding="utf-8") as f:
        signing_key = cardbridge_sign.load_signing_key(f.read())

    ok = True
    bridge = Bridge(args.bridge)
    print("list_readers:")
    bridge.send({"c": 1, "i": "1.list"})
    listing = bridge.reply()
    print("connect to the first reader (the reply carries the session nonce and counter):")
    bridge.send({"c": 2, "i": "1.connect", "r": 0})
    session = bridge.reply()
    if not listing or not session or "sessionNonce" not in session:
        print("demo: no session to sign for", file=sys.stderr)
        bridge.close()
        return 1

    # What the web application's server does with the session values the extension
    # forwards: encrypt the bundle to the envelope key, sign it for this session.
    request = cardbridge_sign.make_transceive_request(
        BUNDLE, envelope_key, signing_key,
        {"sessionNonce": session["sessionNonce"], "nextSessionCounter": session["nextSessionCounter"],
         "readerId": listing["d"][0]["readerId"]},
        any_card=True, correlation_id="1.transceive")
    print("transceive, signed by the server for this session (SELECT alternatives, a 61 xx chain):")
    bridge.send(request)
    answer = bridge.reply()
    result = json.loads(answer["d"]) if answer and "d" in answer else None
    if result is None:
        ok = False
    else:
        fields = result.get("cmdRes", {})
        print(f"  the card's answer to command {result.get('cmdIdx')} ({BUNDLE[result.get('cmdIdx', 0)]['Name']}),"
              " parsed by the bundle's rules:")
        for name, values in fields.items():
            print(f"    {name:8} {', '.join(str(v) for v in values)}")
        ok = ok and fields.get("holder") == [HOLDER] and fields.get("year") == ["2025"]

    print("the same signed command again (refused: its counter is used):")
    bridge.send(request)
    again = bridge.reply()
    ok = ok and again is not None and again.get("error", {}).get("code") == "replay"

    if args.remove_card:
        print("the card is taken out while connected (an event, not a reply):")
        subprocess.run(args.remove_card, shell=True, check=False, stdout=sys.stderr)
        event = bridge.next()
        ok = ok and event is not None and event.get("e") == 2

    print("disconnect:")
    bridge.send({"c": 3, "i": "1.disconnect", "r": 0})
    bridge.reply()
    status = bridge.close()
    print(f"  (bridge exit status {status})")
    return 0 if ok and status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
