import base64
import hashlib
import os
import shutil
import subprocess
import tempfile
import unittest

from cryptography.hazmat.primitives import serialization

import vectors
from cardbridge_sign import (DOMAIN_TAG, SALT_MAX, SignerError, build_signed_input,
                             key_id_of_spki, load_signing_key, make_signing_key)

KEYS = {}


def setUpModule():
    # One key per size for the whole module: generating 4096-bit keys is slow.
    for bits in (2048, 3072, 4096):
        KEYS[bits] = make_signing_key(bits)


FIELDS = dict(contract_version="v1", signing_key_id="t8WavYh9qhgG6omki0sFLQ", envelope_key_id="env-1",
              nonce=bytes(range(32)), counter=0x001F203040506070,
              card_uuid=bytes.fromhex("00112233445566778899aabbccddeeff"),
              zemo_id=bytes.fromhex("ffeeddccbbaa99887766554433221100"),
              expires_at=1_700_000_123_456, plaintext=b'[{"Name":"n"}]')


class KeyIdTest(unittest.TestCase):
    def test_fixed_key_matches_openssl(self):
        self.assertEqual(load_signing_key(vectors.FIXED_PEM).key_id, vectors.FIXED_KEY_ID)
        self.assertEqual(key_id_of_spki(base64.b64decode(vectors.FIXED_SPKI_B64)), vectors.FIXED_KEY_ID)

    def test_generated_keys(self):
        for bits, key in KEYS.items():
            with self.subTest(bits=bits):
                spki = key.public.spki
                expected = base64.urlsafe_b64encode(hashlib.sha256(spki).digest()[:16]).decode().rstrip("=")
                self.assertEqual(key.key_id, expected)
                self.assertEqual(len(key.key_id), 22)
                self.assertEqual(key.private_key.key_size, bits)
                # The private PEM read back is the same key.
                self.assertEqual(load_signing_key(key.private_pem()).key_id, key.key_id)

    def test_encrypted_private_pem(self):
        key = KEYS[2048]
        pem = key.private_pem(b"secret words")
        self.assertIn(b"ENCRYPTED", pem)
        self.assertEqual(load_signing_key(pem, b"secret words").key_id, key.key_id)
        for password in (None, b"wrong"):
            with self.subTest(password=password), self.assertRaises(SignerError):
                load_signing_key(pem, password)

    def test_refused_keys(self):
        for bits in (1024, 2047, 8192):
            with self.subTest(bits=bits), self.assertRaises(SignerError):
                make_signing_key(bits)
        for pem in (vectors.SMALL_RSA_PEM, vectors.EC_PEM, b"not a key"):
            with self.assertRaises(SignerError):
                load_signing_key(pem)


class SignedInputTest(unittest.TestCase):
    def test_layout(self):
        data = build_signed_input(**FIELDS)
        expected = vectors.signed_input_literal(b"v1", b"t8WavYh9qhgG6omki0sFLQ", b"env-1", bytes(range(32)),
                                                0x001F203040506070, FIELDS["card_uuid"], FIELDS["zemo_id"],
                                                1_700_000_123_456, b'[{"Name":"n"}]')
        self.assertEqual(data, expected)
        self.assertEqual(len(data), 116 + 2 + 22 + 5 + 14)
        self.assertEqual(data[:26], b"ZEMO-WE-SIGNED-COMMAND-V2\x00")
        self.assertEqual(DOMAIN_TAG, data[:26])
        # Spot checks of the byte order at fixed offsets.
        self.assertEqual(data[26:30], b"\x00\x02v1")
        offset = 26 + 4 + 24 + 7 + 32
        self.assertEqual(data[offset:offset + 8], bytes.fromhex("001F203040506070"))
        self.assertEqual(data[-18:-14], b"\x00\x00\x00\x0e")

    def test_empty_plaintext_and_largest_values(self):
        data = build_signed_input(**{**FIELDS, "plaintext": b"", "counter": 2**53 - 1, "expires_at": 2**53 - 1})
        self.assertEqual(len(data), 116 + 2 + 22 + 5)
        self.assertEqual(data[-4:], bytes(4))

    def test_refused_fields(self):
        cases = {"contract_version": ["", 7], "signing_key_id": ["", "x" * 65, "a b", "caf\u00e9"],
                 "envelope_key_id": ["a/b", None], "nonce": [bytes(31), bytes(33), "x" * 32],
                 "counter": [0, 2**53, -1, True, 1.0], "expires_at": [0, 2**53],
                 "card_uuid": [bytes(15), bytes(17)], "zemo_id": [None],
                 "plaintext": [bytes(1048577)]}
        for name, values in cases.items():
            for value in values:
                with self.subTest(field=name, value=repr(value)[:20]), self.assertRaises(SignerError):
                    build_signed_input(**{**FIELDS, name: value})
        build_signed_input(**{**FIELDS, "plaintext": bytes(1048576)})


class SignatureTest(unittest.TestCase):
    MESSAGE = build_signed_input(**FIELDS)

    def test_salt_is_exactly_32_for_every_size(self):
        for bits, key in KEYS.items():
            with self.subTest(bits=bits):
                sig = key.sign(self.MESSAGE)
                self.assertEqual(len(sig), bits // 8)
                self.assertEqual(vectors.pss_salt_length(key.public.public_key, self.MESSAGE, sig), 32)
                self.assertIsNone(vectors.pss_salt_length(key.public.public_key, self.MESSAGE + b"x", sig))
                self.assertTrue(key.public.verify(self.MESSAGE, sig))
                self.assertFalse(key.public.verify(self.MESSAGE[:-1], sig))

    def test_other_salt_lengths_are_refused_at_32(self):
        key = KEYS[2048]
        for salt in (0, 20, 31, 33, SALT_MAX):
            with self.subTest(salt=salt):
                sig = key.sign(self.MESSAGE, salt_length=salt)
                expected = 256 - 32 - 2 if salt == SALT_MAX else salt
                self.assertEqual(vectors.pss_salt_length(key.public.public_key, self.MESSAGE, sig), expected)
                self.assertTrue(key.public.verify(self.MESSAGE, sig, salt_length=expected))
                self.assertFalse(key.public.verify(self.MESSAGE, sig))

    def test_wrong_length_signatures_are_refused(self):
        key = KEYS[2048]
        sig = key.sign(self.MESSAGE)
        for bad in (sig[1:], sig + b"\0", b"\0" + sig[:-1], bytes(256)):
            with self.subTest(size=len(bad)):
                self.assertFalse(key.public.verify(self.MESSAGE, bad))
        self.assertFalse(KEYS[3072].public.verify(self.MESSAGE, sig))

    def test_refused_salt_arguments(self):
        for salt in (-1, "32", None, True):
            with self.subTest(salt=salt), self.assertRaises(SignerError):
                KEYS[2048].sign(self.MESSAGE, salt_length=salt)

    @unittest.skipUnless(shutil.which("openssl"), "openssl command line not installed")
    def test_openssl_verifies_with_salt_32_only(self):
        key = load_signing_key(vectors.FIXED_PEM)
        with tempfile.TemporaryDirectory() as tmp:
            pub, msg = os.path.join(tmp, "pub.pem"), os.path.join(tmp, "msg")
            with open(pub, "wb") as f:
                f.write(key.private_key.public_key().public_bytes(
                    serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
            with open(msg, "wb") as f:
                f.write(self.MESSAGE)
            for salt, ok in ((32, True), (20, False), (33, False)):
                sig = os.path.join(tmp, f"sig{salt}")
                with open(sig, "wb") as f:
                    f.write(key.sign(self.MESSAGE, salt_length=salt))
                result = subprocess.run(
                    ["openssl", "dgst", "-sha256", "-sigopt", "rsa_padding_mode:pss", "-sigopt",
                     "rsa_pss_saltlen:32", "-sigopt", "rsa_mgf1_md:sha256", "-verify", pub,
                     "-signature", sig, msg], capture_output=True)
                with self.subTest(salt=salt):
                    self.assertEqual(result.returncode == 0, ok, result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
