import unittest

import vectors  # noqa: F401  (puts the package on the path)
from cardbridge_sign import codec
from cardbridge_sign.codec import SignerError
from cardbridge_sign.request import is_correlation_id


class KeyIdTest(unittest.TestCase):
    def test_key_id_alphabet_and_length(self):
        cases = [("a", True), ("A.b-c_9", True), ("x" * 64, True), ("x" * 65, False), ("", False),
                 ("a b", False), ("a/b", False), ("caf\u00e9", False), ("a\n", False), (None, False),
                 ("fallback", True)]
        for text, ok in cases:
            with self.subTest(text=text):
                self.assertIs(codec.is_key_id(text), ok)


class Base64Test(unittest.TestCase):
    def test_exact_standard_base64(self):
        self.assertEqual(codec.b64_decode_exact("AAEC", "x"), b"\0\1\2")
        self.assertEqual(codec.b64_decode_exact("AAE=", "x"), b"\0\1")
        self.assertEqual(codec.b64_decode_exact("", "x"), b"")
        for bad in ("AAE", "AA-_", "AAE=\n", " AAEC", "AAF=", "A===", "AA==AA==", "AAEC\n"):
            with self.subTest(text=bad), self.assertRaises(SignerError):
                codec.b64_decode_exact(bad, "x")

    def test_url_base64_of_fixed_size(self):
        data = bytes(range(32))
        text = codec.b64url_encode(data)
        self.assertEqual(len(text), 43)
        self.assertNotIn("=", text)
        self.assertEqual(codec.b64url_decode_fixed(text, 32, "n"), data)
        # The 43rd character carries two unused bits; only the canonical spelling is read.
        last_ok = codec.b64url_encode(b"\0" * 31 + b"\x01")
        self.assertEqual(last_ok[-1], "E")
        for bad in (text[:-1], text + "A", text[:-1] + "+", text.replace(text[0], "/", 1),
                    last_ok[:-1] + "F", text + "="):
            with self.subTest(text=bad), self.assertRaises(SignerError):
                codec.b64url_decode_fixed(bad, 32, "n")


class UuidTest(unittest.TestCase):
    def test_decode_and_encode(self):
        text = "0123abcd-4567-89ef-0011-223344556677"
        data = codec.uuid_decode(text, "u")
        self.assertEqual(data, bytes.fromhex("0123abcd456789ef0011223344556677"))
        self.assertEqual(codec.uuid_encode(data), text)
        # Upper case is read as the same bytes and always written in lower case.
        self.assertEqual(codec.uuid_encode(codec.uuid_decode(text.upper(), "u")), text)

    def test_refused_shapes(self):
        for bad in ("0123abcd456789ef0011223344556677", "0123abcd-4567-89ef-0011-22334455667",
                    "0123abcd-4567-89ef-0011-2233445566778", "0123abcd-4567-89ef-00112-23344556677",
                    "0123abcg-4567-89ef-0011-223344556677", "{0123abcd-4567-89ef-0011-22334455667}", 7):
            with self.subTest(text=bad), self.assertRaises(SignerError):
                codec.uuid_decode(bad, "u")


class CorrelationIdTest(unittest.TestCase):
    def test_correlation_ids(self):
        cases = [("7.x", True), ("12.abc-def", True), ("3.9", True), ("7", False), ("7.", False),
                 ("7.a b", False), ("x.7", False), (".7", False), ("7.a\u00a0b", False),
                 ("7.a\u2028", False), ("7.\ufeff", False), ("7.\u00e9", True), ("7.a\tb", False)]
        for text, ok in cases:
            with self.subTest(text=text):
                self.assertIs(is_correlation_id(text), ok)


class JsonTest(unittest.TestCase):
    def test_strict_json(self):
        self.assertEqual(codec.parse_json('{"a":[1,2.5]}', "x"), {"a": [1, 2.5]})
        for bad in ('{"a":1,"a":2}', "[NaN]", "[Infinity]", "[1] x", b"[\"\xff\"]", "\ufeff[1]", ""):
            with self.subTest(text=bad), self.assertRaises(SignerError):
                codec.parse_json(bad, "x")


if __name__ == "__main__":
    unittest.main()
