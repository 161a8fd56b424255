#!/usr/bin/python3
"""Writes the seeds of bundle_exec_fuzz: a bundle choice, the hooks byte and the card's
answers in the target's encoding (see the top of bundle_exec_fuzz.cpp)."""
import os

HERE = os.path.dirname(os.path.realpath(__file__))
OUT = os.path.join(HERE, "corpus", "bundle_exec_fuzz")


def answer(hex_text):
    data = bytes.fromhex(hex_text)
    assert len(data) < 0x40
    return bytes([len(data)]) + data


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


if __name__ == "__main__":
    main()
