import json
import os
import stat
import subprocess
import sys
import tempfile
import unittest

import vectors
from cardbridge_sign import (EnvelopeKey, load_public_signing_key, make_signing_key,
                             open_transceive_request, parse_record)

TOOL_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(TOOL_DIR, "cardbridge-sign")
NONCE_TEXT = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"
CARD = "0123abcd-4567-89ef-0011-223344556677"
ZEMO = "fedcba98-7654-3210-ffee-ddccbbaa9988"
ZERO = "00000000-0000-0000-0000-000000000000"
BUNDLE = [{"Name": "select", "Apdu": "00A4040007A0000002471001", "RequireFingerPrint": 0,
           "ResponseType": "hex", "ResponseDesc": {"ResponseRules": [{"FN": "id"}]}}]


def run(*args, stdin=None, module=False, env=None):
    cmd = [sys.executable, "-m", "cardbridge_sign"] if module else [sys.executable, SCRIPT]
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", **(env or {}))
    return subprocess.run(cmd + list(args), input=stdin, capture_output=True, cwd=TOOL_DIR, env=env)


class CliTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.addCleanup(self.tmp.cleanup)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "w" if isinstance(data, str) else "wb") as f:
            f.write(data)
        return self.path(name)

    def ok(self, *args, **kw):
        result = run(*args, **kw)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        return result

    def keys(self):
        self.ok("keygen-envelope", "--id", "env-cli", "--out", self.path("env.json"), "--quiet")
        self.write("sk.pem", make_signing_key(2048).private_pem())
        return self.path("env.json"), self.path("sk.pem")

    def test_keygen_envelope(self):
        result = self.ok("keygen-envelope", "--id", "env-cli", "--out", self.path("env.json"))
        mode = stat.S_IMODE(os.stat(self.path("env.json")).st_mode)
        self.assertEqual(mode, 0o600)
        with open(self.path("env.json"), "rb") as f:
            text = f.read()
        self.assertTrue(text.startswith(b"{") and text.endswith(b"}\n"))
        self.assertEqual(EnvelopeKey.from_record(text).key_id, "env-cli")
        self.assertIn(b"provision put < " + self.path("env.json").encode(), result.stderr)
        self.assertIn(b"account user/env-cli", result.stderr)
        # An existing file is not replaced without --force.
        again = run("keygen-envelope", "--out", self.path("env.json"))
        self.assertEqual(again.returncode, 1)
        self.assertIn(b"--force", again.stderr)
        with open(self.path("env.json"), "rb") as f:
            self.assertEqual(f.read(), text)
        self.ok("keygen-envelope", "--out", self.path("env.json"), "--force", "--quiet")
        with open(self.path("env.json"), "rb") as f:
            self.assertNotEqual(f.read(), text)
        # To standard output when no file is named.
        self.assertEqual(parse_record(self.ok("keygen-envelope").stdout)[0], "envelope")

    def test_keygen_signing(self):
        result = self.ok("keygen-signing", "--bits", "3072", "--private-out", self.path("sk.pem"),
                         "--record-out", self.path("sk.json"))
        self.assertEqual(stat.S_IMODE(os.stat(self.path("sk.pem")).st_mode), 0o600)
        with open(self.path("sk.pem"), "rb") as f:
            pem = f.read()
        with open(self.path("sk.json"), "rb") as f:
            record = f.read()
        kind, meta, fields = parse_record(record)
        self.assertEqual((kind, meta.id, fields["public_key"].key_size), ("signing", "fallback", 3072))
        key_id = load_public_signing_key(pem).key_id
        self.assertEqual(load_public_signing_key(record).key_id, key_id)
        self.assertIn(("signingKeyId): " + key_id).encode(), result.stderr)
        self.assertEqual(self.ok("key-id", self.path("sk.pem")).stdout.decode().strip(), key_id)
        self.assertEqual(self.ok("key-id", self.path("sk.json")).stdout.decode().strip(), key_id)
        self.assertEqual(run("keygen-signing", "--bits", "1024", "--private-out", self.path("x")).returncode, 2)
        self.assertFalse(os.path.exists(self.path("x")))

    def test_encrypted_private_key(self):
        secret = {"CB_PASS": "correct horse"}
        self.ok("keygen-signing", "--private-out", self.path("sk.pem"), "--passphrase-env", "CB_PASS",
                "--quiet", env=secret)
        with open(self.path("sk.pem"), "rb") as f:
            self.assertIn(b"ENCRYPTED", f.read())
        self.ok("keygen-envelope", "--out", self.path("env.json"), "--quiet")
        args = ["sign", "--bundle", self.write("b.json", json.dumps(BUNDLE)), "--envelope-key",
                self.path("env.json"), "--signing-key", self.path("sk.pem"), "--any-card", "--session",
                json.dumps({"r": 0, "sessionNonce": NONCE_TEXT, "nextSessionCounter": 1})]
        self.ok(*args, "--passphrase-env", "CB_PASS", env=secret)
        for extra, env, message in (([], secret, b"no passphrase"),
                                    (["--passphrase-env", "CB_PASS"], {"CB_PASS": "wrong"}, b"wrong passphrase"),
                                    (["--passphrase-env", "CB_UNSET"], secret, b"CB_UNSET is not set")):
            with self.subTest(extra=extra, env=env):
                refused = run(*args, *extra, env=env)
                self.assertEqual(refused.returncode, 1)
                self.assertIn(message, refused.stderr)

    def test_fixed_key_id(self):
        path = self.write("fixed.pem", vectors.FIXED_PEM)
        self.assertEqual(self.ok("key-id", path).stdout.decode().strip(), vectors.FIXED_KEY_ID)
        record = self.ok("public-record", "--key", path, "--quiet").stdout
        self.assertEqual(json.loads(record)["spki"], vectors.FIXED_SPKI_B64)

    def test_sign_and_inspect(self):
        env_path, sk_path = self.keys()
        bundle = self.write("bundle.json", json.dumps(BUNDLE))
        session = self.write("session.json", json.dumps({
            "readerId": "Ab3_-xYz0123456789abcd", "sessionNonce": NONCE_TEXT, "nextSessionCounter": 5}))
        result = self.ok("sign", "--bundle", bundle, "--envelope-key", env_path, "--signing-key", sk_path,
                         "--session", session, "--correlation-id", "3.web", "--ttl-ms", "60000",
                         "--card-uuid", CARD, "--zemo-id", ZEMO)
        self.assertTrue(result.stdout.endswith(b"}\n"))
        self.assertEqual(result.stdout.count(b"\n"), 1)
        req = json.loads(result.stdout)
        self.assertEqual((req["i"], req["signature"]["sessionCounter"]), ("3.web", 5))
        self.assertEqual((req["signature"]["cardUuid"], req["signature"]["zemoId"]), (CARD, ZEMO))
        with open(env_path, "rb") as f:
            env_key = EnvelopeKey.from_record(f.read())
        with open(sk_path, "rb") as f:
            public = load_public_signing_key(f.read())
        self.assertEqual(open_transceive_request(req, env_key, public).bundle, BUNDLE)

        req_path = self.write("req.json", result.stdout)
        inspected = self.ok("inspect", "--request", req_path, "--envelope-key", env_path, "--public-key", sk_path)
        summary = json.loads(inspected.stdout)
        self.assertEqual((summary["verified"], summary["sessionCounter"], summary["bundle"]), (True, 5, BUNDLE))

        req["signature"]["sessionCounter"] = 6
        tampered = self.write("bad.json", json.dumps(req))
        result = run("inspect", "--request", tampered, "--envelope-key", env_path, "--public-key", sk_path)
        self.assertEqual(result.returncode, 3)
        self.assertIn(b"verification_failed", result.stderr)
        expired = run("inspect", "--request", req_path, "--envelope-key", env_path, "--public-key", sk_path,
                      "--now", str(req["signature"]["expiresAt"]))
        self.assertEqual(expired.returncode, 3)

        # Bundle from standard input, session inline, through python3 -m.
        result = self.ok("sign", "--bundle", "-", "--envelope-key", env_path, "--signing-key", sk_path,
                         "--any-card", "--counter", "9", "--session",
                         json.dumps({"r": 1, "sessionNonce": NONCE_TEXT, "nextSessionCounter": 5}),
                         stdin=json.dumps(BUNDLE).encode(), module=True)
        req = json.loads(result.stdout)
        self.assertEqual((req["r"], req["signature"]["sessionCounter"]), (1, 9))

    def test_sign_errors(self):
        env_path, sk_path = self.keys()
        bundle = self.write("bundle.json", json.dumps(BUNDLE))
        good = json.dumps({"r": 0, "sessionNonce": NONCE_TEXT, "nextSessionCounter": 1})
        base = ["sign", "--envelope-key", env_path, "--signing-key", sk_path]
        cases = [
            (base + ["--bundle", bundle, "--session", good], 1, b"card identity"),
            (base + ["--bundle", bundle, "--any-card", "--session", good.replace("1}", "0}")], 1, b"counter"),
            (base + ["--bundle", self.path("missing.json"), "--any-card", "--session", good], 1, b"cannot read"),
            (base + ["--bundle", self.write("bad.json", "[{}]"), "--any-card", "--session", good], 1, b"missing_key"),
            (base + ["--bundle", "-", "--any-card", "--session", "-"], 1, b"standard input"),
            (["sign", "--bundle", bundle, "--envelope-key", sk_path, "--signing-key", sk_path,
              "--any-card", "--session", good], 1, b"key record"),
            (["sign", "--bundle", bundle, "--envelope-key", env_path, "--signing-key", env_path,
              "--any-card", "--session", good], 1, b"PEM"),
            (base + ["--bundle", bundle], 2, b"--session"),
            (base + ["--bundle", bundle, "--session", good, "--ttl-ms", "5", "--expires-at", "9"], 2, b"not allowed"),
            # What the user's machine passes on names the connection, never the card or the expiry.
            (base + ["--bundle", bundle, "--session",
                     good.replace("}", f', "cardUuid": "{ZERO}", "zemoId": "{ZERO}"}}')], 1, b"not taken from the session"),
            (base + ["--bundle", bundle, "--any-card", "--session",
                     good.replace("}", ', "expiresAt": 9007199254740991}')], 1, b"not taken from the session"),
            (base + ["--bundle", bundle, "--session", good, "--card-uuid", ZERO, "--zemo-id", ZERO], 1, b"--any-card"),
            (base + ["--bundle", bundle, "--session", good, "--card-uuid", CARD], 1, b"go together"),
            (base + ["--bundle", bundle, "--session", good, "--any-card", "--card-uuid", CARD, "--zemo-id", ZEMO],
             1, b"exclude each other"),
            (["frobnicate"], 2, b"invalid choice"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args[-3:]):
                result = run(*args, stdin=b"")
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(result.stdout, b"")

    def test_key_files_are_never_written_through_a_link(self):
        victim = self.write("victim.txt", "keep me\n")
        os.symlink(victim, self.path("link.json"))
        os.symlink(self.path("nowhere"), self.path("dangling.json"))
        for target in ("link.json", "dangling.json"):
            for extra in ([], ["--force"]):
                with self.subTest(target=target, extra=extra):
                    result = run("keygen-envelope", "--out", self.path(target), "--quiet", *extra)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertTrue(os.path.islink(self.path(target)))
        with open(victim) as f:
            self.assertEqual(f.read(), "keep me\n")
        self.assertFalse(os.path.exists(self.path("nowhere")))
        result = run("keygen-signing", "--private-out", self.path("link.json"), "--quiet", "--force")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(b"symbolic link", result.stderr)
        with open(victim) as f:
            self.assertEqual(f.read(), "keep me\n")
        # --force replaces a regular file with a new one (a hard link to the old one keeps the
        # old text) and leaves no temporary file behind.
        self.ok("keygen-envelope", "--out", self.path("env.json"), "--quiet")
        os.link(self.path("env.json"), self.path("env-copy.json"))
        self.ok("keygen-envelope", "--out", self.path("env.json"), "--quiet", "--force")
        with open(self.path("env.json"), "rb") as a, open(self.path("env-copy.json"), "rb") as b:
            self.assertNotEqual(a.read(), b.read())
        self.assertEqual(stat.S_IMODE(os.stat(self.path("env.json")).st_mode), 0o600)
        self.assertEqual(sorted(os.listdir(self.dir)),
                         ["dangling.json", "env-copy.json", "env.json", "link.json", "victim.txt"])

    def test_record_times_the_bridge_reads(self):
        self.ok("keygen-envelope", "--expires-at", str(2**63 - 1), "--quiet")
        for option in ("--activated-at", "--expires-at"):
            with self.subTest(option=option):
                result = run("keygen-envelope", option, str(2**63), "--quiet")
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(str(2**63 - 1).encode(), result.stderr)

    def test_bootstrap_and_restate(self):
        result = self.ok("bootstrap-record", "--version", "2", "--apdu", "00A4040007A0000002471001",
                         "--apdu", "80CA9F7F00", "--apdu", "80 CA 01 00 00", "--generation", "g1")
        kind, meta, fields = parse_record(result.stdout)
        self.assertEqual((kind, meta.id, fields["v"], fields["apdus"][2]), ("bootstrap", "current", 2, bytes.fromhex("80CA010000")))
        self.assertIn(b"provision put", result.stderr)
        self.assertEqual(run("bootstrap-record", "--version", "2", "--apdu", "00", "--generation", "g").returncode, 1)

        env_path, sk_path = self.keys()
        self.ok("restate", env_path, "--state", "revoked", "--out", self.path("revoked.json"), "--quiet")
        self.assertEqual(stat.S_IMODE(os.stat(self.path("revoked.json")).st_mode), 0o600)
        with open(self.path("revoked.json"), "rb") as f:
            kind, meta, fields = parse_record(f.read())
        with open(env_path, "rb") as f:
            self.assertEqual(fields["key"], EnvelopeKey.from_record(f.read()).secret)
        self.assertEqual((meta.id, meta.state), ("env-cli", "revoked"))
        result = run("sign", "--bundle", self.write("b.json", json.dumps(BUNDLE)), "--envelope-key",
                     self.path("revoked.json"), "--signing-key", sk_path, "--any-card", "--session",
                     json.dumps({"r": 0, "sessionNonce": NONCE_TEXT, "nextSessionCounter": 1}))
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"key_revoked", result.stderr)

    def test_executable_script(self):
        self.assertTrue(os.access(SCRIPT, os.X_OK))
        with open(SCRIPT, "rb") as f:
            self.assertEqual(f.readline(), b"#!/usr/bin/python3\n")
        self.assertIn(b"keygen-envelope", run("--help").stdout)


if __name__ == "__main__":
    unittest.main()
