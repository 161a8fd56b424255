#!/usr/bin/env python3
"""Prints a key record (JSON, no trailing newline) for provisioning.

  make-key-record.py envelope ID            a fresh random 32-byte envelope key
  make-key-record.py signing ID [PEM_OUT]   a fresh RSA-2048 key; the public half goes in
                                            the record, the private key (PEM) to PEM_OUT
Options: --state active|retiring|revoked, --activated-at MS, --expires-at MS (0 = never).
"""

import argparse
import base64
import json
import os
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kind", choices=["envelope", "signing"])
    parser.add_argument("id")
    parser.add_argument("pem_out", nargs="?")
    parser.add_argument("--state", default="active", choices=["active", "retiring", "revoked"])
    parser.add_argument("--activated-at", type=int, default=int(time.time() * 1000) - 60_000)
    parser.add_argument("--expires-at", type=int, default=0)
    args = parser.parse_args()

    record = {
        "v": 1,
        "kind": args.kind,
        "id": args.id,
        "state": args.state,
        "activatedAt": args.activated_at,
        "expiresAt": args.expires_at,
    }
    if args.kind == "envelope":
        record["key"] = base64.b64encode(os.urandom(32)).decode()
    else:
        from cryptography.hazmat.primitives import serialization
        from cryptography.hazmat.primitives.asymmetric import rsa

        private = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        spki = private.public_key().public_bytes(
            serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
        record["spki"] = base64.b64encode(spki).decode()
        if args.pem_out:
            pem = private.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                        serialization.NoEncryption())
            fd = os.open(args.pem_out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "wb") as f:
                f.write(pem)
    sys.stdout.write(json.dumps(record, separators=(",", ":")))


if __name__ == "__main__":
    main()
