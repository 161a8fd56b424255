#!/usr/bin/python3
"""Writes the seeds of signed_command_fuzz with the project's own signer (cardbridge-sign)
and the fixed test keys of fuzz/keys. Run from anywhere:

    fuzz/make_signed_command_seeds.py

Each seed is the target's three header bytes, a transceive request as the signer makes
it, and (for the modes where the target seals and signs itself) a zero byte and the
bundle text. The connection values (nonce, card identity, time) are the target's fixed
ones.
"""
import base64
import json
import os
import sys

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "cardbridge-sign"))

from cardbridge_sign import EnvelopeKey, load_signing_key, make_transceive_request  # noqa: E402

NOW = 1_700_000_000_000
NONCE = base64.urlsafe_b64encode(bytes((i * 37 + 11) & 0xFF for i in range(32))).rstrip(b"=").decode()
CARD_UUID = "00112233-4455-6677-8899-aabbccddeeff"
ZEMO_ID = "f0e1d2c3-b4a5-9687-7869-5a4b3c2d1e0f"

# Header byte 0
SEAL, SIGN = 1, 2
SALT_ZERO = 2 << 2
CLOCK_ZERO, CLOCK_MAX, CLOCK_AT_EXPIRY = 13 << 4, 14 << 4, 15 << 4
# Header byte 1: session (bits 0-2) and envelope record (bits 3-4)
FULL, NO_IDENTITY, FALLBACK, FALLBACK_GONE, EXHAUSTED, ENDED, NO_KEY, KEY_EXPIRED = range(8)
ENV_REVOKED, ENV_EXPIRED, ENV_MISSING = 1 << 3, 2 << 3, 3 << 3
# Header byte 2: next counter index (1, 2, 3, 1000, 2^53-2, 2^53-1) in bits 0-2; bits 3-7
# decide again with the plaintext block refused (1) or (k - 2)(k - 1) / 2 allocations served
NEXT_1, NEXT_2, NEXT_MAX = 0, 1, 5
NO_BLOCK = 1 << 3


def served(k):
    """Header bits for the k-th budget: (k)(k + 1) / 2 allocations served."""
    return (k + 2) << 3

SELECT = '{"Name":"Select","Apdu":"00A4040007A0000000041010","RequireFingerPrint":0,' \
         '"ResponseType":"hex","ResponseDesc":{"ResponseRules":[{"FN":"fci","FP":"0"}]}}'
READ = '{"Name":"Read","Apdu":"00B2010C00","RequireFingerPrint":1,"ResponseType":"hex",' \
       '"Timeout":5000,"ResponseDesc":{"ResponseRules":[{"FN":"rec","FP":"2"}]}}'
BUNDLES = {
    "select": "[" + SELECT + "]",
    "alternatives": "[" + SELECT + "," + READ + "]",
}


def bundle_from(corpus_file):
    """The bundle text of a bundle_fuzz seed (two length bytes, the text, a response)."""
    data = open(os.path.join(HERE, "corpus", "bundle_fuzz", corpus_file), "rb").read()
    length = data[0] << 8 | data[1]
    return data[2:2 + length].decode()


def main():
    envelope_key = EnvelopeKey.from_record(open(os.path.join(HERE, "keys", "envelope.json")).read())
    signing_key = load_signing_key(open(os.path.join(HERE, "keys", "signing.pem"), "rb").read())
    for name in ("records_plan", "records_v1", "counter_log", "mixed", "fci"):
        BUNDLES[name] = bundle_from(name)
    out = os.path.join(HERE, "corpus", "signed_command_fuzz")
    os.makedirs(out, exist_ok=True)

    def request(bundle, counter=1, any_card=False, check=True, **options):
        session = {"sessionNonce": NONCE, "nextSessionCounter": counter, "r": 0}
        if not any_card:
            options.update(card_uuid=CARD_UUID, zemo_id=ZEMO_ID)
        return make_transceive_request(bundle, envelope_key, signing_key, session, now=NOW, any_card=any_card,
                                       check=check, nonce_text="00112233445566778899aabb", **options)

    def write(name, header, text, plaintext=None):
        data = bytes(header) + text.encode()
        if plaintext is not None:
            data += b"\0" + plaintext.encode()
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)

    select = request(BUNDLES["select"])
    # As the signer made them: accepted, then refused for the session, time or store.
    write("signer_accepted", [0, FULL, NEXT_1], select)
    write("signer_any_card", [0, NO_IDENTITY, NEXT_1], request(BUNDLES["select"], any_card=True))
    write("signer_card_mismatch", [0, NO_IDENTITY, NEXT_1], select)
    write("signer_counter_gap", [0, FULL, NEXT_1], request(BUNDLES["select"], counter=2))
    write("signer_counter_consumed", [0, FULL, NEXT_2], select)
    write("signer_last_counter", [0, FULL, NEXT_MAX], request(BUNDLES["select"], counter=2**53 - 1))
    write("signer_expired", [CLOCK_AT_EXPIRY, FULL, NEXT_1], select)
    write("signer_clock_zero", [CLOCK_ZERO, FULL, NEXT_1], select)
    write("signer_fallback", [0, FALLBACK, NEXT_1], select)
    write("signer_fallback_revoked", [0, FALLBACK_GONE, NEXT_1], select)
    write("signer_exhausted", [0, EXHAUSTED, NEXT_1], select)
    write("signer_ended", [0, ENDED, NEXT_1], select)
    write("signer_no_key", [0, NO_KEY, NEXT_1], select)
    write("signer_key_expired", [0, KEY_EXPIRED, NEXT_1], select)
    write("signer_envelope_revoked", [0, FULL | ENV_REVOKED, NEXT_1], select)
    write("signer_envelope_expired", [0, FULL | ENV_EXPIRED, NEXT_1], select)
    write("signer_envelope_missing", [0, FULL | ENV_MISSING, NEXT_1], select)
    # The target seals and signs the bundle after the zero byte itself.
    for name, bundle in BUNDLES.items():
        write("resign_" + name, [SEAL | SIGN, FULL, NEXT_1], request(bundle), bundle)
    write("resign_salt_zero", [SEAL | SIGN | SALT_ZERO, FULL, NEXT_1], select, BUNDLES["select"])
    write("resign_clock_max", [SEAL | SIGN | CLOCK_MAX, FULL, NEXT_1],
          request(BUNDLES["select"], expires_at=2**53 - 1), BUNDLES["select"])
    for name, plaintext in (("not_json", "[{"), ("not_array", '{"Apdu":"00"}'), ("empty_array", "[]"),
                            ("empty", ""), ("bad_apdu", '[{"Name":"x","Apdu":"0G"}]')):
        write("resign_" + name, [SEAL | SIGN, FULL, NEXT_1], request(BUNDLES["select"]), plaintext)
    # Memory running out on the way.
    write("starved_block", [SEAL | SIGN, FULL, NEXT_1 | NO_BLOCK], select, BUNDLES["select"])
    for k in (0, 2, 5, 9, 14, 20, 29):
        write(f"starved_{k}", [SEAL | SIGN, FULL, NEXT_1 | served(k)], select, BUNDLES["records_plan"])
    write("starved_fallback", [SEAL | SIGN, FALLBACK, NEXT_1 | served(2)], select, BUNDLES["select"])
    # Signed, but the envelope is someone else's text.
    doc = json.loads(select)
    doc["a"] = doc["a"][:24] + "AAAA" + doc["a"][28:]
    write("sign_only_bad_envelope", [SIGN, FULL, NEXT_1], json.dumps(doc, separators=(",", ":")))
    # Members as numbers written otherwise.
    doc = json.loads(select)
    text = json.dumps(doc, separators=(",", ":")).replace('"sessionCounter":1', '"sessionCounter":1.0')
    write("resign_counter_float", [SEAL | SIGN, FULL, NEXT_1], text, BUNDLES["select"])
    write("not_an_object", [0, FULL, NEXT_1], "[1,2]")


if __name__ == "__main__":
    main()
