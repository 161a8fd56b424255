import base64
import json
import unittest

import vectors
from cardbridge_sign import (EnvelopeKey, RecordMeta, SignerError, bootstrap_record,
                             load_public_signing_key, make_envelope_key, parse_record)
from cardbridge_sign.records import provision_hint

KEY_B64 = base64.b64encode(bytes(range(32))).decode()


def envelope_doc(**changes):
    doc = {"v": 1, "kind": "envelope", "id": "env-1", "state": "active", "activatedAt": 0,
           "expiresAt": 0, "key": KEY_B64}
    doc.update(changes)
    return doc


class EnvelopeRecordTest(unittest.TestCase):
    def test_generated_record_has_the_members_in_order(self):
        key = make_envelope_key("env-7", state="retiring", activated_at=5, expires_at=9)
        text = key.record()
        doc = json.loads(text)
        self.assertEqual(list(doc), ["v", "kind", "id", "state", "activatedAt", "expiresAt", "key"])
        self.assertEqual((doc["v"], doc["kind"], doc["id"], doc["state"]), (1, "envelope", "env-7", "retiring"))
        self.assertEqual((doc["activatedAt"], doc["expiresAt"]), (5, 9))
        self.assertEqual(base64.b64decode(doc["key"], validate=True), key.secret)
        self.assertTrue(text.startswith("{") and "\n" not in text)
        self.assertEqual(EnvelopeKey.from_record(text), key)

    def test_generated_keys_differ_and_get_an_id(self):
        a, b = make_envelope_key(), make_envelope_key()
        self.assertNotEqual(a.secret, b.secret)
        self.assertNotEqual(a.key_id, b.key_id)
        self.assertRegex(a.key_id, r"\Aenvelope-[0-9a-f]{16}\Z")

    def test_refused_envelope_records(self):
        doc = envelope_doc()
        base = json.dumps(doc)
        cases = {
            "extra member": json.dumps(envelope_doc(x=1)),
            "missing member": json.dumps({k: v for k, v in doc.items() if k != "state"}),
            "member twice": base[:-1] + ', "id": "other"}',
            "v 2": json.dumps(envelope_doc(v=2)),
            "v 1.0": base.replace('"v": 1', '"v": 1.0'),
            "v 1e0": base.replace('"v": 1', '"v": 1e0'),
            "v true": json.dumps(envelope_doc(v=True)),
            "kind signing": json.dumps(envelope_doc(kind="signing")),
            "id of 65": json.dumps(envelope_doc(id="x" * 65)),
            "id with space": json.dumps(envelope_doc(id="a b")),
            "id with slash": json.dumps(envelope_doc(id="a/b")),
            "id not ASCII": json.dumps(envelope_doc(id="caf\u00e9")),
            "state unknown": json.dumps(envelope_doc(state="Active")),
            "negative time": json.dumps(envelope_doc(activatedAt=-1)),
            "fraction time": base.replace('"expiresAt": 0', '"expiresAt": 0.5'),
            # The bridge reads record times as signed 64-bit numbers.
            "activatedAt 2^63": json.dumps(envelope_doc(activatedAt=2**63)),
            "expiresAt 2^63": json.dumps(envelope_doc(expiresAt=2**63)),
            "expiresAt 2^64 - 1": json.dumps(envelope_doc(expiresAt=2**64 - 1)),
            "key 31 bytes": json.dumps(envelope_doc(key=base64.b64encode(bytes(31)).decode())),
            "key 33 bytes": json.dumps(envelope_doc(key=base64.b64encode(bytes(33)).decode())),
            "key unpadded": json.dumps(envelope_doc(key=KEY_B64.rstrip("="))),
            "key url alphabet": json.dumps(envelope_doc(key=base64.urlsafe_b64encode(b"\xfb\xff" * 16).decode())),
            "leading space": " " + base,
            "leading line feed": "\n" + base,
            "trailing text": base + " x",
            "array": "[" + base + "]",
        }
        for name, text in cases.items():
            with self.subTest(case=name), self.assertRaises(SignerError):
                parse_record(text, "envelope")
        self.assertEqual(parse_record(json.dumps(envelope_doc(id="x" * 64)), "envelope")[1].id, "x" * 64)
        largest = parse_record(json.dumps(envelope_doc(activatedAt=2**63 - 1, expiresAt=2**63 - 1)), "envelope")
        self.assertEqual((largest[1].activated_at, largest[1].expires_at), (2**63 - 1, 2**63 - 1))

    def test_trailing_whitespace_is_accepted(self):
        kind, meta, fields = parse_record(json.dumps(envelope_doc()) + " \n\r\t\n", "envelope")
        self.assertEqual((kind, meta.id, fields["key"]), ("envelope", "env-1", bytes(range(32))))


class AdmissibleTest(unittest.TestCase):
    def test_time_and_state_rule(self):
        now = 1_700_000_000_000
        cases = [
            (RecordMeta("k"), True, None),
            (RecordMeta("k", "retiring"), True, None),
            (RecordMeta("k", "revoked"), False, "key_revoked"),
            (RecordMeta("k", expires_at=now), False, "key_revoked"),
            (RecordMeta("k", expires_at=now + 1), True, None),
            (RecordMeta("k", activated_at=now + 1), False, "key_unavailable"),
            (RecordMeta("k", activated_at=now), True, None),
            (RecordMeta("k", "revoked", activated_at=now + 1), False, "key_revoked"),
        ]
        for meta, ok, reason in cases:
            with self.subTest(meta=meta):
                self.assertEqual(meta.admissible(now), (ok, reason))


class SigningRecordTest(unittest.TestCase):
    def test_record_of_the_fixed_key(self):
        public = load_public_signing_key(vectors.FIXED_PEM)
        text = public.record()
        doc = json.loads(text)
        self.assertEqual(list(doc), ["v", "kind", "id", "state", "activatedAt", "expiresAt", "spki"])
        self.assertEqual(doc["id"], "fallback")
        self.assertEqual(doc["spki"], vectors.FIXED_SPKI_B64)
        self.assertEqual(load_public_signing_key(text).key_id, vectors.FIXED_KEY_ID)

    def test_refused_public_keys(self):
        from cryptography.hazmat.primitives import serialization
        for name, pem in (("rsa 1024", vectors.SMALL_RSA_PEM), ("ec", vectors.EC_PEM)):
            der = serialization.load_pem_private_key(pem, None).public_key().public_bytes(
                serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
            doc = {"v": 1, "kind": "signing", "id": "fallback", "state": "active",
                   "activatedAt": 0, "expiresAt": 0, "spki": base64.b64encode(der).decode()}
            with self.subTest(key=name):
                with self.assertRaises(SignerError):
                    parse_record(json.dumps(doc), "signing")
                with self.assertRaises(SignerError):
                    load_public_signing_key(pem)
        doc["spki"] = base64.b64encode(b"\x30\x03\x02\x01\x01").decode()
        with self.assertRaises(SignerError):
            parse_record(json.dumps(doc), "signing")


class BootstrapRecordTest(unittest.TestCase):
    APDUS = ["00A4040007A0000002471001", "80CA9F7F00", "80CA010000"]

    def test_identity_and_key_bootstrap(self):
        for version in (1, 2):
            with self.subTest(version=version):
                text = bootstrap_record(version, self.APDUS, "gen-1")
                doc = json.loads(text)
                self.assertEqual(list(doc), ["v", "kind", "id", "state", "activatedAt", "expiresAt",
                                             "apdus", "generation"])
                self.assertEqual((doc["v"], doc["id"], doc["apdus"]), (version, "current", self.APDUS))
                _, _, fields = parse_record(text, "bootstrap")
                self.assertEqual(fields["apdus"][0], bytes.fromhex(self.APDUS[0]))

    def test_refused_bootstrap_records(self):
        def doc(**changes):
            d = {"v": 2, "kind": "bootstrap", "id": "current", "state": "active", "activatedAt": 0,
                 "expiresAt": 0, "apdus": self.APDUS, "generation": "g"}
            d.update(changes)
            return json.dumps(d)
        self.assertEqual(parse_record(doc(apdus=["aa", "bb", "Cc"]), "bootstrap")[2]["apdus"], [b"\xaa", b"\xbb", b"\xcc"])
        self.assertEqual(len(parse_record(doc(apdus=["00" * 261] * 3), "bootstrap")[2]["apdus"][0]), 261)
        cases = {"two apdus": doc(apdus=self.APDUS[:2]), "four apdus": doc(apdus=self.APDUS + ["00"]),
                 "odd length": doc(apdus=["000", "00", "00"]), "524 digits": doc(apdus=["00" * 262, "00", "00"]),
                 "empty apdu": doc(apdus=["", "00", "00"]), "spaces": doc(apdus=["00 A4", "00", "00"]),
                 "v 3": doc(v=3), "generation 33": doc(generation="g" * 33), "generation empty": doc(generation="")}
        for name, text in cases.items():
            with self.subTest(case=name), self.assertRaises(SignerError):
                parse_record(text, "bootstrap")
        with self.assertRaises(SignerError):
            bootstrap_record(3, self.APDUS, "g")
        with self.assertRaises(SignerError):
            bootstrap_record(2, self.APDUS, "g g")


class ProvisionHintTest(unittest.TestCase):
    def test_names_the_key_store_item(self):
        lines = provision_hint("envelope", "env-1", "/tmp/r.json", "org.example")
        self.assertIn("provision put < /tmp/r.json", lines[0])
        self.assertIn("service org.example.envelope, account user/env-1", lines[1])
        self.assertIn("provision delete envelope env-1", lines[2])
        self.assertTrue(any("fallback" in l for l in provision_hint("signing", "other")))
        self.assertEqual(len(provision_hint("signing", "fallback")), 3)
        self.assertTrue(any("current" in l for l in provision_hint("bootstrap", "other")))


if __name__ == "__main__":
    unittest.main()
