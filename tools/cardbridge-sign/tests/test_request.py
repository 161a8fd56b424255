import base64
import json
import re
import unittest

from nacl import bindings as sodium

import vectors
from cardbridge_sign import (ANY_CARD, EnvelopeKey, RecordMeta, Session, SignerError,
                             load_signing_key, make_envelope_key,
                             make_signing_key, make_transceive_request, open_transceive_request)

NOW = 1_700_000_000_000
NONCE = bytes(range(7, 39))
NONCE_TEXT = base64.urlsafe_b64encode(NONCE).decode().rstrip("=")
READER = "Ab3_-xYz0123456789abcd"
CARD = "0123abcd-4567-89ef-0011-223344556677"
ZEMO = "fedcba98-7654-3210-ffee-ddccbbaa9988"
BUNDLE = [{"Name": "select", "Apdu": "00 A4 04 00 07 A0 00 00 02 47 10 01", "RequireFingerPrint": 0,
           "ResponseType": "hex", "ResponseDesc": {"ResponseRules": [{"FN": "id"}]}},
          {"Name": "read", "Apdu": "80CA9F7F00", "RequireFingerPrint": 1, "ResponseType": "string",
           "responsePlan": {"version": 2}, "Timeout": 5000}]
SIGNATURE_MEMBERS = ["algorithm", "signingKeyId", "envelopeKeyId", "contractVersion", "sessionNonce",
                     "sessionCounter", "cardUuid", "zemoId", "expiresAt", "value"]

ENVELOPE = EnvelopeKey(RecordMeta("env-main"), bytes(range(200, 232)))
SIGNER = load_signing_key(vectors.FIXED_PEM)


# The card identity is the server's own: an option, never a session member.
IDENTITY = {"card_uuid": CARD, "zemo_id": ZEMO}


def session(**changes):
    doc = {"readerId": READER, "sessionNonce": NONCE_TEXT, "nextSessionCounter": 3}
    doc.update(changes)
    return {k: v for k, v in doc.items() if v is not None}


def signature_shape_ok(sig):
    """The request validator's rules for the signature object, written out here."""
    ident = re.compile(r"[0-9A-Za-z._-]{1,64}")
    uuid = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")
    def count(v):
        return isinstance(v, int) and not isinstance(v, bool) and 1 <= v <= 2**53 - 1
    return (len(sig) == 10 and set(sig) == set(SIGNATURE_MEMBERS)
            and sig["algorithm"] == "RSA-PSS-SHA256"
            and ident.fullmatch(sig["signingKeyId"]) and ident.fullmatch(sig["envelopeKeyId"])
            and re.fullmatch(r"v[0-9]+", sig["contractVersion"])
            and re.fullmatch(r"[0-9A-Za-z_-]{43}", sig["sessionNonce"])
            and count(sig["sessionCounter"]) and count(sig["expiresAt"])
            and uuid.fullmatch(sig["cardUuid"]) and uuid.fullmatch(sig["zemoId"])
            and re.fullmatch(r"[A-Za-z0-9+/]+={0,2}", sig["value"])) is not None


class RequestTest(unittest.TestCase):
    def make(self, bundle=BUNDLE, sess=None, **options):
        options.setdefault("now", NOW)
        if "any_card" not in options:
            options = {**IDENTITY, **options}
        return json.loads(make_transceive_request(bundle, ENVELOPE, SIGNER, sess or session(), **options))

    def test_request_shape(self):
        req = self.make(correlation_id="12.abc")
        self.assertEqual(list(req), ["c", "i", "readerId", "a", "signature"])
        self.assertEqual((req["c"], req["i"], req["readerId"]), (4, "12.abc", READER))
        self.assertEqual(list(req["signature"]), SIGNATURE_MEMBERS)
        self.assertTrue(signature_shape_ok(req["signature"]))
        sig = req["signature"]
        self.assertEqual((sig["signingKeyId"], sig["envelopeKeyId"], sig["contractVersion"]),
                         (vectors.FIXED_KEY_ID, "env-main", "v1"))
        self.assertEqual((sig["sessionNonce"], sig["sessionCounter"], sig["cardUuid"], sig["zemoId"]),
                         (NONCE_TEXT, 3, CARD, ZEMO))
        self.assertEqual(sig["expiresAt"], NOW + 120_000)
        self.assertNotIn("i", self.make())

    def test_envelope_and_signature_check_out_independently(self):
        """Decrypt with libsodium directly and verify over a signed input assembled by the
        test itself: nothing of the signer's own decoding is trusted."""
        req = self.make()
        env = req["a"]
        prefix = env[:24].encode("ascii")
        plaintext = sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(
            base64.b64decode(env[24:], validate=True), prefix, prefix, ENVELOPE.secret)
        self.assertEqual(json.loads(plaintext), BUNDLE)
        sig = req["signature"]
        signed = vectors.signed_input_literal(
            b"v1", vectors.FIXED_KEY_ID.encode(), b"env-main", NONCE, 3,
            bytes.fromhex(CARD.replace("-", "")), bytes.fromhex(ZEMO.replace("-", "")), NOW + 120_000, plaintext)
        value = base64.b64decode(sig["value"], validate=True)
        self.assertEqual(len(value), 256)
        self.assertEqual(vectors.pss_salt_length(SIGNER.private_key.public_key(), signed, value), 32)

    def test_bundle_text_is_sealed_byte_for_byte(self):
        text = '[ {"Name":"n", "Apdu":"00B0000000", "RequireFingerPrint":0, "ResponseType":"Hex",\n"ResponseDesc":{"ResponseRules":[{}]}} ]'
        opened = open_transceive_request(self.make(text), ENVELOPE, SIGNER.public, now=NOW)
        self.assertEqual(opened.bundle_text, text.encode())
        opened = open_transceive_request(self.make(text.encode()), ENVELOPE, SIGNER.public, now=NOW)
        self.assertEqual(opened.bundle_text, text.encode())

    def test_session_from_connect_reply(self):
        reply = {"i": "7.conn", "d": "3B8F8001", "sessionNonce": NONCE_TEXT, "nextSessionCounter": 1}
        sess = Session.from_json(json.dumps({**reply, "readerId": READER}))
        self.assertEqual((sess.counter, sess.correlation_id, sess.reader_id), (1, "7.conn", READER))
        req = self.make(sess=sess, any_card=True)
        self.assertEqual(req["i"], "7.conn")
        self.assertEqual((req["signature"]["cardUuid"], req["signature"]["zemoId"]), (ANY_CARD, ANY_CARD))
        req = self.make(sess=session(readerId=None, r=2, sessionCounter=9, nextSessionCounter=None))
        self.assertEqual((req["r"], req["signature"]["sessionCounter"]), (2, 9))
        self.assertNotIn("readerId", req)

    def test_options(self):
        req = self.make(counter=4, expires_at=NOW + 5, suppress_extension_prompt=False)
        self.assertEqual(list(req), ["c", "readerId", "a", "suppressExtensionPrompt", "signature"])
        self.assertEqual((req["signature"]["sessionCounter"], req["signature"]["expiresAt"]), (4, NOW + 5))
        self.assertEqual(self.make(ttl_ms=1)["signature"]["expiresAt"], NOW + 1)
        self.assertEqual(self.make(expires_at=2**53 - 1)["signature"]["expiresAt"], 2**53 - 1)
        req = self.make(card_uuid=CARD.upper(), zemo_id=ZEMO.upper())
        self.assertEqual((req["signature"]["cardUuid"], req["signature"]["zemoId"]), (CARD, ZEMO))
        # Half of the identity may be zero: only the whole zero identity means any card.
        req = self.make(card_uuid=ANY_CARD)
        self.assertEqual((req["signature"]["cardUuid"], req["signature"]["zemoId"]), (ANY_CARD, ZEMO))
        # Keys given as record text and PEM work the same as objects.
        req = json.loads(make_transceive_request(BUNDLE, ENVELOPE.record(), vectors.FIXED_PEM, session(), now=NOW,
                                                 **IDENTITY))
        open_transceive_request(req, ENVELOPE, SIGNER.public, now=NOW)

    def test_the_session_chooses_neither_card_nor_expiry(self):
        """The session comes through the user's machine: a page that writes a zero identity
        or a far expiry into it must not get a command valid on any card or for years."""
        cases = {
            "zero identity": session(cardUuid=ANY_CARD, zemoId=ANY_CARD),
            "an identity": session(cardUuid=CARD, zemoId=ZEMO),
            "half an identity": session(zemoId=ZEMO),
            "far expiry": session(expiresAt=2**53 - 1),
            "near expiry": session(expiresAt=NOW + 5),
        }
        for name, sess in cases.items():
            for options in ({}, {"any_card": True}, {"ttl_ms": 1000}):
                with self.subTest(case=name, options=options), \
                        self.assertRaisesRegex(SignerError, "not taken from the session"):
                    self.make(sess=sess, **options)
            with self.subTest(case=name, via="Session.from_json"), \
                    self.assertRaisesRegex(SignerError, "not taken from the session"):
                Session.from_json(json.dumps(sess))
        # Without them the server's own choices hold: its identity, 120 s.
        sig = self.make()["signature"]
        self.assertEqual((sig["cardUuid"], sig["zemoId"], sig["expiresAt"]), (CARD, ZEMO, NOW + 120_000))

    def test_zero_identity_only_by_any_card(self):
        for upper in (False, True):
            zero = ANY_CARD.upper() if upper else ANY_CARD
            with self.subTest(upper=upper), self.assertRaisesRegex(SignerError, "any_card"):
                self.make(card_uuid=zero, zemo_id=zero)
        sig = self.make(any_card=True)["signature"]
        self.assertEqual((sig["cardUuid"], sig["zemoId"]), (ANY_CARD, ANY_CARD))

    def test_fresh_envelope_each_time(self):
        a, b = self.make(), self.make()
        self.assertNotEqual(a["a"][:24], b["a"][:24])

    def test_refused_sessions(self):
        cases = {
            "no card identity": (session(), {"card_uuid": None, "zemo_id": None}),
            "identity and any_card": (session(), {"any_card": True, **IDENTITY}),
            "half an identity": (session(), {"zemo_id": None}),
            "half an identity and any_card": (session(), {"any_card": True, "card_uuid": CARD}),
            "short nonce": (session(sessionNonce=NONCE_TEXT[:-1]), {}),
            "padded nonce": (session(sessionNonce=NONCE_TEXT + "="), {}),
            "standard base64 nonce": (session(sessionNonce="+" + NONCE_TEXT[1:]), {}),
            "counter 0": (session(nextSessionCounter=0), {}),
            "counter 2^53": (session(nextSessionCounter=2**53), {}),
            "counter text": (session(nextSessionCounter="1"), {}),
            "two counters": (session(sessionCounter=3), {}),
            "no counter": (session(nextSessionCounter=None), {}),
            "readerId and r": (session(r=0), {}),
            "no reader": (session(readerId=None), {}),
            "short reader id": (session(readerId="abc"), {}),
            "negative r": (session(readerId=None, r=-1), {}),
            "bad uuid": (session(), {"card_uuid": "0123abcd456789ef0011223344556677"}),
            "unknown member": (session(nonce=NONCE_TEXT), {}),
            "bad correlation id": (session(i="7"), {}),
            "expired": (session(), {"expires_at": NOW}),
            "expiry past 2^53": (session(), {"expires_at": 2**53}),
            "bad ttl": (session(), {"ttl_ms": 0}),
            "ttl and expiry": (session(), {"ttl_ms": 5, "expires_at": NOW + 5}),
            "ttl past 2^53": (session(), {"ttl_ms": 2**53 - NOW}),
            "counter option 0": (session(), {"counter": 0}),
            "contract version": (session(), {"contract_version": "1"}),
            "prompt flag not bool": (session(), {"suppress_extension_prompt": 1}),
        }
        for name, (sess, options) in cases.items():
            with self.subTest(case=name), self.assertRaises(SignerError):
                self.make(sess=sess, **options)

    def test_unusable_envelope_keys_are_refused(self):
        for meta in (RecordMeta("e", "revoked"), RecordMeta("e", expires_at=NOW),
                     RecordMeta("e", activated_at=NOW + 1)):
            with self.subTest(meta=meta), self.assertRaises(SignerError):
                make_transceive_request(BUNDLE, EnvelopeKey(meta, bytes(32)), SIGNER, session(), now=NOW,
                                        **IDENTITY)
        make_transceive_request(BUNDLE, EnvelopeKey(RecordMeta("e", "retiring"), bytes(32)), SIGNER,
                                session(), now=NOW, **IDENTITY)

    def test_request_must_fit_one_frame(self):
        big = [dict(BUNDLE[0], Name="x" * 800_000)]
        with self.assertRaisesRegex(SignerError, "1048576"):
            self.make(big)
        self.make([dict(BUNDLE[0], Name="x" * 500_000)])


class BundleCheckTest(unittest.TestCase):
    def cmd(self, **changes):
        c = {"Name": "n", "Apdu": "00A40400", "RequireFingerPrint": 0, "ResponseType": "hex",
             "ResponseDesc": {"ResponseRules": [{}]}}
        c.update(changes)
        return {k: v for k, v in c.items() if v is not None}

    def sign(self, bundle, **options):
        return make_transceive_request(bundle, ENVELOPE, SIGNER, session(), now=NOW, **IDENTITY, **options)

    def test_refused_bundles(self):
        cases = {
            "object": ({"Name": "n"}, "not_array"), "empty": ([], "empty_bundle"),
            "number element": ([1], "not_object"), "empty command": ([{}], "Name missing_key"),
            "empty name": ([self.cmd(Name="")], "Name empty_value"),
            "no apdu": ([self.cmd(Apdu=None)], "Apdu missing_key"),
            "space in a byte": ([self.cmd(Apdu="0 0A4")], "Apdu bad_hex"),
            "odd digits": ([self.cmd(Apdu="00A")], "Apdu bad_hex"),
            "blank apdu": ([self.cmd(Apdu="  ")], "Apdu empty_value"),
            "flag true": ([self.cmd(RequireFingerPrint=True)], "bad_fingerprint_flag"),
            "flag 2": ([self.cmd(RequireFingerPrint=2)], "bad_fingerprint_flag"),
            "no flag": ([self.cmd(RequireFingerPrint=None)], "RequireFingerPrint missing_key"),
            "HEX": ([self.cmd(ResponseType="HEX")], "unregistered_type"),
            "no type": ([self.cmd(ResponseType=None)], "ResponseType missing_key"),
            "both plans": ([self.cmd(responsePlan={})], "dual_plan"),
            "no plan": ([self.cmd(ResponseDesc=None)], "no_plan"),
            "desc array": ([self.cmd(ResponseDesc=[])], "ResponseDesc not_object"),
            "timeout high": ([self.cmd(Timeout=120001)], "timeout_range"),
            "timeout negative": ([self.cmd(Timeout=-1)], "timeout_range"),
            "timeout 1.5": ([self.cmd(Timeout=1.5)], "Timeout wrong_type"),
            "RequireData number": ([self.cmd(RequireData=1)], "RequireData wrong_type"),
            "RequireData array": ([self.cmd(RequireData=[])], "RequireData wrong_type"),
            "FN at command level": ([self.cmd(FN="x")], "FN unknown_key"),
            "fault in third command": ([self.cmd(), self.cmd(), self.cmd(Channel=1)], "command 2: Channel wrong_type"),
            "duplicate key": ('[{"Name":"a","Name":"b"}]', "duplicate key"),
            "not json": ("[", "not valid JSON"),
        }
        for name, (bundle, message) in cases.items():
            with self.subTest(case=name), self.assertRaisesRegex(SignerError, message):
                self.sign(bundle)

    def test_accepted_bundles(self):
        for changes in ({"Apdu": "00 a4\t04\n00\r"}, {"RequireFingerPrint": 1.0}, {"Timeout": None},
                        {"Timeout": 0}, {"Timeout": 120000}, {"RequireData": {}}, {"RequireData": "x"},
                        {"RequireData": None}, {"RequireData": False}, {"ResponseType": "Hex"},
                        {"Channel": "c"}):
            with self.subTest(changes=changes):
                self.sign([self.cmd(**changes)])

    def test_unchecked_bundles_can_be_signed_on_purpose(self):
        req = self.sign({"not": "a bundle"}, check=False)
        self.assertEqual(open_transceive_request(req, ENVELOPE, SIGNER.public, now=NOW).bundle, {"not": "a bundle"})


class OpenRequestTest(unittest.TestCase):
    """open_transceive_request refuses what the bridge refuses."""

    @classmethod
    def setUpClass(cls):
        cls.req = json.loads(make_transceive_request(BUNDLE, ENVELOPE, SIGNER, session(), now=NOW, **IDENTITY))

    def variant(self, **sig_changes):
        req = json.loads(json.dumps(self.req))
        req["signature"].update(sig_changes)
        return req

    def test_round_trip(self):
        opened = open_transceive_request(json.dumps(self.req), ENVELOPE, SIGNER.public.record(), now=NOW)
        self.assertEqual((opened.bundle, opened.nonce, opened.counter), (BUNDLE, NONCE, 3))
        self.assertEqual(opened.card_uuid, bytes.fromhex(CARD.replace("-", "")))

    def test_changed_fields_fail_verification(self):
        sig = self.req["signature"]
        other_value = base64.b64encode(SIGNER.sign(b"other")).decode()
        salt20 = base64.b64encode(SIGNER.sign(b"x", salt_length=20)).decode()
        cases = {
            "counter": ({"sessionCounter": 4}, "verification_failed"),
            "expiry": ({"expiresAt": sig["expiresAt"] + 1}, "verification_failed"),
            "card": ({"cardUuid": ZEMO}, "verification_failed"),
            "zero card": ({"cardUuid": ANY_CARD, "zemoId": ANY_CARD}, "verification_failed"),
            "nonce": ({"sessionNonce": "A" + NONCE_TEXT[1:]}, "verification_failed"),
            "other signature": ({"value": other_value}, "verification_failed"),
            "salt 20": ({"value": salt20}, "verification_failed"),
            "255 bytes": ({"value": base64.b64encode(base64.b64decode(sig["value"])[1:]).decode()}, "bad_length"),
            "signing key id": ({"signingKeyId": "abc"}, "key_mismatch"),
            "envelope key id": ({"envelopeKeyId": "env-other"}, "another envelope key"),
            "contract version": ({"contractVersion": "v2"}, "version_mismatch"),
            "algorithm": ({"algorithm": "RSA-PSS-SHA512"}, "algorithm"),
            "upper-case uuid": ({"cardUuid": CARD.upper()}, "lower-case"),
        }
        for name, (changes, message) in cases.items():
            with self.subTest(case=name), self.assertRaisesRegex(SignerError, message):
                open_transceive_request(self.variant(**changes), ENVELOPE, SIGNER.public, now=NOW)

    def test_envelope_swapped_between_requests(self):
        other = json.loads(make_transceive_request([dict(BUNDLE[0], Apdu="00B0000000")], ENVELOPE, SIGNER,
                                                   session(), now=NOW, **IDENTITY))
        req = json.loads(json.dumps(self.req))
        req["a"] = other["a"]
        with self.assertRaisesRegex(SignerError, "verification_failed"):
            open_transceive_request(req, ENVELOPE, SIGNER.public, now=NOW)
        with self.assertRaisesRegex(SignerError, "authenticate"):
            open_transceive_request(self.req, EnvelopeKey(RecordMeta("env-main"), bytes(32)), SIGNER.public, now=NOW)

    def test_expiry(self):
        expires = self.req["signature"]["expiresAt"]
        open_transceive_request(self.req, ENVELOPE, SIGNER.public, now=expires - 1)
        open_transceive_request(self.req, ENVELOPE, SIGNER.public, now=False)
        for now in (expires, expires + 1):
            with self.subTest(now=now), self.assertRaisesRegex(SignerError, "expired"):
                open_transceive_request(self.req, ENVELOPE, SIGNER.public, now=now)

    def test_other_key_sizes(self):
        for bits in (3072, 4096):
            with self.subTest(bits=bits):
                key = make_signing_key(bits)
                req = make_transceive_request(BUNDLE, make_envelope_key("e"), key, session(), now=NOW, **IDENTITY)
                value = base64.b64decode(json.loads(req)["signature"]["value"])
                self.assertEqual(len(value), bits // 8)


if __name__ == "__main__":
    unittest.main()
