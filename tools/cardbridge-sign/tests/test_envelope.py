import base64
import re
import unittest

from nacl import bindings as sodium

import vectors
from cardbridge_sign import SignerError, encrypt_envelope, make_envelope_key, open_envelope

KEY = bytes(range(100, 132))
PLAINTEXT = b'[{"Name":"select","Apdu":"00A40400"}]'


def split(envelope):
    return envelope[:24], base64.b64decode(envelope[24:], validate=True)


class PrimitiveTest(unittest.TestCase):
    """The reference code of the tests and libsodium agree with the published vectors."""

    def test_hchacha20_vector(self):
        self.assertEqual(vectors.hchacha20(vectors.HCHACHA_KEY, vectors.HCHACHA_NONCE), vectors.HCHACHA_OUT)

    def test_xchacha20poly1305_vector(self):
        args = (vectors.AEAD_PLAINTEXT, vectors.AEAD_AAD, vectors.AEAD_NONCE, vectors.AEAD_KEY)
        self.assertEqual(sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(*args), vectors.AEAD_SEALED)
        self.assertEqual(vectors.xchacha_encrypt(vectors.AEAD_KEY, vectors.AEAD_NONCE,
                                                 vectors.AEAD_PLAINTEXT, vectors.AEAD_AAD), vectors.AEAD_SEALED)


class EnvelopeFormatTest(unittest.TestCase):
    def test_text_shape(self):
        for plaintext in (b"", b"[1]", PLAINTEXT, bytes(1000)):
            with self.subTest(size=len(plaintext)):
                env = encrypt_envelope(KEY, plaintext)
                self.assertRegex(env, r"\A[0-9a-f]{24}(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?\Z")
                self.assertGreaterEqual(len(env), 48)
                self.assertEqual(len(split(env)[1]), len(plaintext) + 16)

    def test_prefix_ascii_is_nonce_and_associated_data(self):
        """Decrypted by the independent XChaCha20-Poly1305: the 24 ASCII bytes of the prefix
        are the nonce and the associated data; the hex-decoded prefix is neither."""
        env = encrypt_envelope(KEY, PLAINTEXT, nonce_text="00112233445566778899aabb")
        prefix, sealed = split(env)
        self.assertEqual(prefix, "00112233445566778899aabb")
        ascii_nonce = prefix.encode("ascii")
        self.assertEqual(vectors.xchacha_decrypt(KEY, ascii_nonce, sealed, ascii_nonce), PLAINTEXT)
        self.assertIsNone(vectors.xchacha_decrypt(KEY, ascii_nonce, sealed, b""))
        self.assertIsNone(vectors.xchacha_decrypt(KEY, ascii_nonce, sealed, bytes.fromhex(prefix)))
        self.assertEqual(sealed, vectors.xchacha_encrypt(KEY, ascii_nonce, PLAINTEXT, ascii_nonce))

    def test_independent_envelope_opens_here(self):
        nonce = b"0123456789abcdef01234567"
        env = nonce.decode() + base64.b64encode(vectors.xchacha_encrypt(KEY, nonce, PLAINTEXT, nonce)).decode()
        self.assertEqual(open_envelope(KEY, env), PLAINTEXT)

    def test_nonces_are_random_lower_case_hex(self):
        prefixes = {encrypt_envelope(KEY, b"[]")[:24] for _ in range(200)}
        self.assertEqual(len(prefixes), 200)
        self.assertTrue(all(re.fullmatch(r"[0-9a-f]{24}", p) for p in prefixes))
        # Each hex digit position sees more than one value: the 12 random bytes fill all 24.
        for i in range(24):
            self.assertGreater(len({p[i] for p in prefixes}), 4)

    def test_envelope_key_object_is_accepted(self):
        key = make_envelope_key("env-a")
        self.assertEqual(open_envelope(key, encrypt_envelope(key, PLAINTEXT)), PLAINTEXT)


class RefusedEnvelopeTest(unittest.TestCase):
    def setUp(self):
        self.env = encrypt_envelope(KEY, PLAINTEXT, nonce_text="0123456789abcdef01234567")

    def reseal(self, prefix, sealed):
        return prefix + base64.b64encode(sealed).decode()

    def test_tampering_is_detected(self):
        prefix, sealed = split(self.env)
        flipped_tag = sealed[:-1] + bytes([sealed[-1] ^ 1])
        flipped_body = bytes([sealed[0] ^ 0x80]) + sealed[1:]
        cases = {
            "tag": self.reseal(prefix, flipped_tag),
            "ciphertext": self.reseal(prefix, flipped_body),
            "nonce": self.reseal("1" + prefix[1:], sealed),
            "truncated": self.reseal(prefix, sealed[:-1]),
            "wrong associated data": encrypt_envelope(KEY, PLAINTEXT, nonce_text=prefix,
                                                      aad=bytes.fromhex(prefix)),
            "empty associated data": encrypt_envelope(KEY, PLAINTEXT, aad=b""),
            "other key": encrypt_envelope(bytes(32), PLAINTEXT),
            "upper-case prefix": self.reseal(prefix.upper(), sealed),
            "47 characters": self.env[:24] + "A" * 23,
            "only a tag's worth missing": prefix + base64.b64encode(bytes(15)).decode(),
            "not base64": prefix + "!" * 24,
            "unpadded": self.env.rstrip("="),
        }
        self.assertNotEqual(self.env, self.env.rstrip("="), "the test needs a padded envelope")
        for name, env in cases.items():
            with self.subTest(case=name), self.assertRaises(SignerError):
                open_envelope(KEY, env)
        self.assertEqual(open_envelope(KEY, self.env), PLAINTEXT)

    def test_refused_arguments(self):
        for bad in ("0123456789ABCDEF01234567", "0123", "0123456789abcdef0123456g", 7):
            with self.subTest(nonce=bad), self.assertRaises(SignerError):
                encrypt_envelope(KEY, PLAINTEXT, nonce_text=bad)
        for key in (bytes(31), bytes(33), "k" * 32):
            with self.subTest(key=key), self.assertRaises(SignerError):
                encrypt_envelope(key, PLAINTEXT)


if __name__ == "__main__":
    unittest.main()
