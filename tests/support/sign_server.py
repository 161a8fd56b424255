#!/usr/bin/python3
"""Signs transceive requests for tests that need many of them quickly: one process of the
command signer (tools/cardbridge-sign) that stays up, instead of one process per request.

    sign_server.py ENVELOPE_RECORD_FILE SIGNING_KEY_PEM_FILE

One JSON object per line on standard input:
    {"bundle": [...], "session": {"sessionNonce": ..., "readerId" or "r": ...},
     "counter": N, "ttl_ms": MS (optional)}
One line per request on standard output: the request JSON (signed for any card, without
"i"), or {"error": "..."} when the signer refused it.
"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "tools",
                                "cardbridge-sign"))

from cardbridge_sign.codec import SignerError  # noqa: E402
from cardbridge_sign.envelope import EnvelopeKey  # noqa: E402
from cardbridge_sign.request import make_transceive_request  # noqa: E402
from cardbridge_sign.signing import load_signing_key  # noqa: E402


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        envelope_key = EnvelopeKey.from_record(f.read())
    with open(sys.argv[2], encoding="utf-8") as f:
        signing_key = load_signing_key(f.read())
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            job = json.loads(line)
            session = dict(job["session"])
            session["nextSessionCounter"] = job["counter"]
            options = {"any_card": True}
            if "ttl_ms" in job:
                options["ttl_ms"] = job["ttl_ms"]
            out = make_transceive_request(job["bundle"], envelope_key, signing_key, session, **options)
        except (SignerError, KeyError, TypeError, ValueError) as e:
            out = json.dumps({"error": str(e)})
        sys.stdout.write(out + "\n")
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
