"""The example web application's server: it signs only the commands it chose, for the
session the page reports, the first for any card and the later ones bound to the card's
identity; it refuses what does not fit. The requests are opened and verified with the
signer as the bridge would (tools/cardbridge-sign).

    python3 -m unittest -v test_server      (in examples/webapp)
"""

import base64
import http.client
import json
import os
import threading
import time
import unittest

import server
from server import IDENTITY_BUNDLE, RECORD_BUNDLE, Application, Handler, Refused, cardbridge_sign

READER = "AbCdEfGhIjKlMnOpQrStUv"
NONCE = base64.urlsafe_b64encode(bytes(range(32))).decode().rstrip("=")
CARD_UUID = "5f0c2a61-8d3e-4b7a-9c12-3e4f5a6b7c8d"
ZEMO_ID = "0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9"
ANY = bytes(16)
KEYS = {}


def keys():
    if not KEYS:
        KEYS["envelope"] = cardbridge_sign.make_envelope_key("test-envelope")
        KEYS["signing"] = cardbridge_sign.make_signing_key(2048)
    return KEYS["envelope"], KEYS["signing"]


def identity_answer(card=CARD_UUID, zemo=ZEMO_ID):
    return {"cmdIdx": 0, "cmdRes": {"cardUuid": [card.replace("-", "").upper()], "zemoId": [zemo.replace("-", "").upper()]}}


class ServerTest(unittest.TestCase):
    def setUp(self):
        envelope, signing = keys()
        self.app = Application(envelope, signing, 60000, "ext")
        self.envelope = envelope
        self.public = signing.public

    def opened(self, request):
        return cardbridge_sign.open_transceive_request(request, self.envelope, self.public)

    def start(self, **extra):
        body = {"readerId": READER, "sessionNonce": NONCE, "nextSessionCounter": 4, **extra}
        return self.app.start(body)

    def test_identity_first_for_any_card_then_commands_bound_to_the_card(self):
        before = int(time.time() * 1000)
        first = self.start()
        opened = self.opened(first["request"])
        self.assertEqual(json.loads(opened.bundle_text), IDENTITY_BUNDLE)
        self.assertEqual((opened.counter, opened.card_uuid, opened.zemo_id), (4, ANY, ANY))
        self.assertEqual(first["request"]["readerId"], READER)
        self.assertNotIn("i", first["request"])  # the extension chooses the correlation id
        self.assertTrue(before + 60000 <= opened.expires_at <= int(time.time() * 1000) + 60000)

        second = self.app.next({"flow": first["flow"], "result": identity_answer()})
        opened = self.opened(second["request"])
        self.assertEqual(json.loads(opened.bundle_text), RECORD_BUNDLE)
        self.assertEqual(opened.counter, 5)
        self.assertEqual(cardbridge_sign.uuid_encode(opened.card_uuid), CARD_UUID)
        self.assertEqual(cardbridge_sign.uuid_encode(opened.zemo_id), ZEMO_ID)

        done = self.app.next({"flow": first["flow"], "result": {"cmdIdx": 0, "cmdRes": {
            "holder": ["ADA LOVELACE"], "number": ["5412750012345678"], "year": ["2025"]}}})
        self.assertEqual(done, {"done": True, "fields": {"holder": "ADA LOVELACE", "number": "5412750012345678",
                                                         "year": "2025", "cardUuid": CARD_UUID, "zemoId": ZEMO_ID}})
        with self.assertRaises(Refused) as ended:
            self.app.next({"flow": first["flow"], "result": identity_answer()})
        self.assertEqual(ended.exception.status, 404)

    def test_the_page_cannot_choose_commands_identity_or_expiry(self):
        # Whatever else the page sends with its session is not used.
        first = self.start(bundle=[{"Apdu": "00E40000"}], cardUuid=CARD_UUID, zemoId=ZEMO_ID, expiresAt=2**52, i="7.x")
        opened = self.opened(first["request"])
        self.assertEqual(json.loads(opened.bundle_text), IDENTITY_BUNDLE)
        self.assertEqual((opened.card_uuid, opened.zemo_id), (ANY, ANY))
        self.assertLess(opened.expires_at, int(time.time() * 1000) + 61000)
        self.assertNotIn("i", first["request"])

    def test_sessions_and_answers_that_do_not_fit_are_refused(self):
        for body in [
            {"readerId": "short", "sessionNonce": NONCE, "nextSessionCounter": 1},
            {"readerId": READER, "sessionNonce": NONCE[:42], "nextSessionCounter": 1},
            {"readerId": READER, "sessionNonce": NONCE, "nextSessionCounter": 0},
            {"readerId": READER, "sessionNonce": NONCE, "nextSessionCounter": True},
            {"readerId": READER, "sessionNonce": NONCE, "nextSessionCounter": 2**53},
            {"readerId": READER, "sessionNonce": NONCE},
        ]:
            with self.subTest(body=body), self.assertRaises(Refused) as refused:
                self.app.start(body)
            self.assertEqual(refused.exception.status, 400)
        # A nonce of the right form that is not canonical Base64url: the signer refuses it,
        # and no flow is kept for it.
        with self.assertRaises(cardbridge_sign.SignerError):
            self.app.start({"readerId": READER, "sessionNonce": "N" * 43, "nextSessionCounter": 1})
        self.assertEqual(self.app.flows, {})
        flow = self.start()["flow"]
        for result in [None, {"cmdRes": {}}, identity_answer(card="not-a-uuid"),
                       {"cmdRes": {"cardUuid": ["00" * 16, "11" * 16], "zemoId": ["00" * 16]}}]:
            with self.subTest(result=result), self.assertRaises(Refused) as refused:
                self.app.next({"flow": flow, "result": result})
            self.assertEqual(refused.exception.status, 422)
        for token in ["nope", None, 5]:
            with self.subTest(token=token), self.assertRaises(Refused):
                self.app.next({"flow": token, "result": identity_answer()})


class HttpTest(unittest.TestCase):
    """The HTTP surface: pages, JSON only, bounded bodies."""

    @classmethod
    def setUpClass(cls):
        envelope, signing = keys()
        Handler.app = Application(envelope, signing, 60000, "ext-id")
        Handler.log_message = lambda *a: None
        cls.httpd = server.http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=cls.httpd.serve_forever, daemon=True).start()

    @classmethod
    def tearDownClass(cls):
        cls.httpd.shutdown()
        cls.httpd.server_close()

    def call(self, method, path, body=None, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.httpd.server_address[1], timeout=10)
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        data = response.read()
        connection.close()
        return response.status, response.getheader("Content-Type"), data

    def test_pages_and_config(self):
        for path, kind in [("/", "text/html"), ("/app.js", "text/javascript"), ("/cardbridge-page.js", "text/javascript")]:
            status, content_type, _ = self.call("GET", path)
            self.assertEqual((status, content_type.split(";")[0]), (200, kind), path)
        self.assertEqual(self.call("GET", "/api/config")[2], b'{"extensionId": "ext-id"}')
        for path in ["/../server.py", "/server.py", "/static/app.js"]:
            self.assertEqual(self.call("GET", path)[0], 404, path)

    def test_requests_that_are_not_small_json_objects(self):
        json_type = {"Content-Type": "application/json"}
        cases = [
            ({"Content-Type": "text/plain"}, b"{}", 415),
            (json_type, b"not json", 400),
            (json_type, b"[]", 400),
            (json_type, b"{" + b" " * server.MAX_BODY + b"}", 413),
        ]
        for headers, body, status in cases:
            with self.subTest(status=status):
                self.assertEqual(self.call("POST", "/api/read/start", body, headers)[0], status)
        session = json.dumps({"readerId": READER, "sessionNonce": NONCE, "nextSessionCounter": 1}).encode()
        status, _, data = self.call("POST", "/api/read/start", session, json_type)
        self.assertEqual(status, 200)
        self.assertEqual(set(json.loads(data)), {"flow", "request"})
        self.assertEqual(self.call("POST", "/api/sign", session, json_type)[0], 404)


if __name__ == "__main__":
    unittest.main()
