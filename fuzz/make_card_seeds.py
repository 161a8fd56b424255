#!/usr/bin/python3
"""Writes the seeds of the targets that talk to the card double (fuzz/card_double.h):
bundle_exec_fuzz (a bundle choice, the hooks byte, the card's answers) and
security_session_fuzz (the store byte and the card's answers); and those of
reader_db_fuzz (series of reader listings)."""
import base64
import json
import os

HERE = os.path.dirname(os.path.realpath(__file__))
OUT = os.path.join(HERE, "corpus", "bundle_exec_fuzz")
SESSION_OUT = os.path.join(HERE, "corpus", "security_session_fuzz")


def answer(hex_text):
    data = bytes.fromhex(hex_text)
    assert len(data) < 0x40
    return bytes([len(data)]) + data


def chained(data, sw="9000", chunk=60):
    """Data sent in pieces: each but the last ends with 61 xx, the last with the status word."""
    out = b""
    while len(data) > chunk:
        piece, data = data[:chunk], data[chunk:]
        left = len(data) + 2 if len(data) + 2 < 256 else 0
        out += bytes([len(piece) + 2]) + piece + bytes([0x61, min(left, 255)])
    return out + bytes([len(data) + 2]) + data + bytes.fromhex(sw)


def long_answer(length, filler, sw):
    return bytes([0x40 | (length >> 16), (length >> 8) & 0xFF, length & 0xFF, filler]) + bytes.fromhex(sw)


def failure(index):
    return bytes([0x80 | index])


def clock(steps):
    return bytes([0xC0 | steps])


HOOKS, SEND, REFUSE_TIMEOUT, NOT_A_CODE = 1, 0, 2 << 1, 7 << 1
SEEDS = {
    "select_9000": (0, 0, answer("6F0A8407A0000000041010" + "9000")),
    "select_6A82": (0, 0, answer("6A82")),
    "select_warning": (0, 0, answer("AABB6283")),
    "select_short": (0, 0, answer("90")),
    "select_chain": (0, 0, answer("0102610A") + answer("030405060708090A0B0C9000")),
    "select_chain_le00": (0, 0, answer("6100") + long_answer(254, 0x5A, "9000")),
    "select_chain_limit": (0, 0, answer("01610A") * 34),
    "select_overflow": (0, 0, long_answer(0x10000, 0x11, "9000")),
    "select_overflow_chain": (0, 0, long_answer(0xFFF0, 0x11, "6100") + long_answer(0x20, 0x22, "9000")),
    "select_comm_error": (0, 0, failure(0)),
    "select_removed": (0, 0, failure(1)),
    "select_timeout_in_chain": (0, 0, answer("0161FF") + clock(63) + answer("029000")),
    "alternatives_second": (1, 0, answer("6A82") + answer("414243449000")),
    "alternatives_third_plan": (1, 0, answer("6A82") + failure(0) + answer("9F1701039000")),
    "alternatives_all_fail": (1, 0, answer("6A82") + answer("6A82") + failure(0)),
    "alternatives_last_raw": (1, 0, answer("6A82") + answer("6A82") + answer("6985")),
    "records_v1": (2, 0, answer("70105A0854133300000001235F2403271231700A5F20074A20534D4954489000")),
    "records_plan": (3, 0, answer("70105A0854133300000001235F2403271231700A5F20074A20534D4954489000")),
    "fci": (4, 0, answer("6F1F8407A0000000041010A514500A4D6173746572436172648701015F2D02656E9000")),
    "status": (5, 0, answer("9F170103C1020102C20101C30431413242DF0101009000")),
    "counter_log": (6, 0, answer("9F360200019F3602002A9F360201009000")),
    "mixed": (7, 0, answer("6A82") + answer("6F0102840203049000") + answer("70059F360201007003010203")),
    "fingerprint_send": (8, HOOKS | SEND, answer("9000") + answer("01029000")),
    "fingerprint_refused": (8, HOOKS | REFUSE_TIMEOUT, answer("9000")),
    "fingerprint_not_a_code": (8, HOOKS | NOT_A_CODE, answer("9000")),
    "fingerprint_slow": (8, HOOKS | SEND, answer("6300") + clock(10) + answer("019000") + answer("6A82")),
    "padding": (9, 0, answer("0102030405069000")),
}


def served(k):
    """Hooks-byte bits asking for a second run with the k-th budget, k(k + 1) / 2 allocations."""
    return (k + 1) << 4


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, k in (("records_plan", 0), ("records_plan", 2), ("mixed", 5), ("status", 9), ("fci", 14)):
        bundle, hooks, answers = SEEDS[name]
        SEEDS[f"{name}_starved_{k}"] = (bundle, hooks | served(k), answers)
    SEEDS["select_6A82_starved_0"] = (0, served(0), answer("6A82"))
    for name, (bundle, hooks, answers) in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(bytes([bundle, hooks]) + answers)
    # A bundle of the input's own: two alternatives, the first chained.
    text = (b'[{"Name":"a","Apdu":"00B0000000","RequireFingerPrint":0,"ResponseType":"hex",'
            b'"ResponseDesc":{"ResponseRules":[{"FN":"a","FP":"0"}]}},{"Name":"b","Apdu":"00B0000001",'
            b'"RequireFingerPrint":1,"ResponseType":"dec","ResponseDesc":{"ResponseRules":[{"FN":"b","FP":"0",'
            b'"FL":"2"}]}}]')
    with open(os.path.join(OUT, "own_bundle"), "wb") as f:
        f.write(bytes([0xFF, HOOKS, len(text) >> 8, len(text) & 0xFF]) + text + answer("6A82") +
                answer("00016102") + answer("02039000"))


# security_session_fuzz: byte 0 bits 0-1 bootstrap (none, key, identity, revoked), bit 2
# the fallback record, bits 4-7 the allocation budget.
NONE, KEY, IDENTITY, REVOKED, FALLBACK = 0, 1, 2, 3, 4
CARD_UUID = bytes.fromhex("00112233445566778899aabbccddeeff")
ZEMO_ID = bytes.fromhex("f0e1d2c3b4a5968778695a4b3c2d1e0f")


def session_seeds():
    spki = base64.b64decode(json.load(open(os.path.join(HERE, "keys", "signing.json")))["spki"])
    half = len(spki) // 2
    identity = answer("9000") + answer(CARD_UUID.hex() + "9000") + answer(ZEMO_ID.hex() + "9000")
    key = answer("9000") + chained(spki[:half]) + chained(spki[half:])
    return {
        "none": (NONE, b""),
        "fallback_only": (FALLBACK, b""),
        "identity": (IDENTITY, identity),
        "identity_fallback": (IDENTITY | FALLBACK, identity),
        "identity_chained": (IDENTITY, answer("9000") + answer(CARD_UUID[:4].hex() + "610C") +
                             answer(CARD_UUID[4:].hex() + "9000") + answer(ZEMO_ID.hex() + "9000")),
        "identity_short": (IDENTITY, answer("9000") + answer(CARD_UUID[:15].hex() + "9000")),
        "identity_select_refused": (IDENTITY | FALLBACK, answer("6A82")),
        "identity_removed": (IDENTITY, answer("9000") + failure(1)),
        "identity_timeout": (IDENTITY, answer("9000") + clock(8) + answer(CARD_UUID.hex() + "9000")),
        "key": (KEY, key),
        "key_fallback": (KEY | FALLBACK, key),
        "key_one_answer": (KEY, answer("9000") + chained(spki) + answer("9000")),
        "key_trailing_byte": (KEY, answer("9000") + chained(spki[:half]) + chained(spki[half:] + b"\0")),
        "key_truncated": (KEY, answer("9000") + chained(spki[:half]) + chained(spki[half:-1])),
        "key_too_long": (KEY, answer("9000") + long_answer(1100, 0x30, "9000") + answer("9000")),
        "revoked": (REVOKED | FALLBACK, identity),
        "identity_starved": (IDENTITY | FALLBACK | 1 << 4, identity),
        "key_starved": (KEY | 2 << 4, key),
        "fallback_starved": (FALLBACK | 1 << 4, b""),
    }


# reader_db_fuzz: listings of (present, name, ATR); memory 0 all, 1 none, 2 one, 3 three.
def listing(readers, memory=0):
    out = bytes([len(readers) | memory << 6])
    for present, name, atr in readers:
        atr = bytes.fromhex(atr)
        out += bytes([(1 if present else 0) | len(atr) << 1])
        out += bytes([0xFF]) if name is None else bytes([len(name)]) + name.encode()
        out += atr
    return out


ATR = "3B8F8001804F0CA000000306030001000000006A"
READER_SEEDS = {
    "one_reader": listing([(True, "ACS ACR39U 00 00", ATR)]),
    "appear_stay_leave": listing([(False, "R0", "")]) + listing([(True, "R0", ATR), (True, "R1", "3B00")]) +
                         listing([(True, "R1", "3B00")]) + listing([]),
    "duplicate_names": listing([(True, "R", "3B01"), (False, "R", "3B02"), (True, "S", "")]) +
                       listing([(False, "S", ""), (True, "R", "3B03")]),
    "null_and_empty_names": listing([(True, None, "3B"), (True, "", "3B"), (True, "x", "")]) +
                            listing([(False, None, "")]),
    "long_atr": listing([(True, "R", "3B" * 40)]),
    "embedded_zero": listing([(True, "R\0hidden", ""), (True, "R", "")]),
    "out_of_memory": listing([(True, "R0", ATR)]) + listing([(True, "R0", ""), (True, "R1", "")], memory=1) +
                     listing([(True, "R1", "")], memory=2) + listing([(True, "R2", ""), (True, "R3", "")], memory=3) +
                     listing([(True, "R1", "")]),
    "many": listing([(i % 2 == 0, f"Reader {i:02d}", "3B%02X" % i) for i in range(40)]) +
            listing([(True, f"Reader {i:02d}", "") for i in range(20, 60)]),
}


if __name__ == "__main__":
    main()
    reader_out = os.path.join(HERE, "corpus", "reader_db_fuzz")
    os.makedirs(reader_out, exist_ok=True)
    for name, data in READER_SEEDS.items():
        with open(os.path.join(reader_out, name), "wb") as f:
            f.write(data)
    os.makedirs(SESSION_OUT, exist_ok=True)
    for name, (store, answers) in session_seeds().items():
        with open(os.path.join(SESSION_OUT, name), "wb") as f:
            f.write(bytes([store]) + answers)
