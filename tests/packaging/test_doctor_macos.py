"""The doctor's macOS checks, run here with WE_HOST_SYSTEM=Darwin: the PC/SC check against the
model of the PCSC framework loaded in the framework's place (32-bit DWORD and LONG, int32_t
contexts), and the key-store check against a stand-in for the security tool that records how
it was called."""

import ctypes
import importlib.util
import io
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

from support import SOURCE_DIR

MODEL = os.environ.get("WE_PCSC_FRAMEWORK_MODEL") or os.path.join(
    SOURCE_DIR, "build", "release", "tests", "libwe_pcsc_framework_model.so")
DOCTOR = os.path.join(SOURCE_DIR, "scripts", "doctor.py")
ATR = bytes.fromhex("3B8F8001804F0CA000000306030001000000006A")


def load_doctor():
    found = importlib.util.spec_from_file_location("doctor_macos", DOCTOR)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def findings(text):
    """(kind, text) of each ok, note and PROBLEM line of a report."""
    return [(m.group(1).strip(), m.group(2)) for m in re.finditer(r"^  (ok|note|PROBLEM) +(.*)$", text, re.MULTILINE)]


@unittest.skipUnless(os.path.exists(MODEL), f"the model PCSC framework is not built ({MODEL})")
class DoctorPcscOnMacos(unittest.TestCase):
    def setUp(self):
        self.doctor = load_doctor()
        # The doctor opens the same library by its path: one model, shared with this test.
        self.model = ctypes.CDLL(MODEL)
        self.model.we_pcsc_model_insert_card.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t]
        self.model.we_pcsc_model_reset()

    def check(self, system="Darwin"):
        out = io.StringIO()
        with mock.patch.dict(os.environ, {"WE_HOST_SYSTEM": system, "WE_PCSC_LIBRARY": MODEL}):
            report = self.doctor.Report(out)
            self.doctor.check_pcsc(report)
        return out.getvalue(), report.problems

    def test_readers_and_cards_read_with_the_framework_widths(self):
        self.model.we_pcsc_model_add_reader(b"Maker Reader 0")
        self.model.we_pcsc_model_add_reader(b"Maker Reader 1")
        self.model.we_pcsc_model_insert_card(b"Maker Reader 1", ATR, len(ATR))
        text, problems = self.check()
        self.assertIn("== Smart-card service (PCSC framework)", text)
        self.assertEqual(findings(text), [
            ("ok", "the smart-card service answers"),
            ("ok", "reader 'Maker Reader 0': no card"),
            ("ok", f"reader 'Maker Reader 1': card present (ATR {ATR.hex(' ').upper()})"),
        ])
        self.assertEqual(problems, 0)
        self.assertEqual(self.model.we_pcsc_model_open_contexts(), 0)

    def test_the_linux_widths_misread_the_framework(self):
        # What the check read before it knew the framework's widths: the record's fields land
        # at other offsets, so the card goes unseen. (Shows that the test above can fail.)
        self.model.we_pcsc_model_add_reader(b"Maker Reader 0")
        self.model.we_pcsc_model_insert_card(b"Maker Reader 0", ATR, len(ATR))
        with mock.patch.object(self.doctor.PCSC_LINUX, "scope", self.doctor.PCSC_MACOS.scope):
            text, _ = self.check(system="Linux")
        self.assertIn("reader 'Maker Reader 0'", text)
        self.assertNotIn(f"card present (ATR {ATR.hex(' ').upper()})", text)

    def test_no_reader_and_no_service_give_the_macos_advice(self):
        text, problems = self.check()
        self.assertEqual(problems, 1)
        self.assertIn("PROBLEM  the smart-card service sees no reader", text)
        self.assertIn("maker's driver", text)
        self.model.we_pcsc_model_set_service_up(0)
        text, problems = self.check()
        self.assertEqual(problems, 1)
        self.assertIn("PROBLEM  the smart-card service does not answer (macOS runs it while a reader is attached)",
                      text)
        self.assertNotIn("apt", text)
        self.assertNotIn("systemctl", text)

    def test_the_framework_is_loaded_from_its_system_path(self):
        doctor = self.doctor
        with mock.patch.dict(os.environ, {"WE_HOST_SYSTEM": "Darwin"}):
            self.assertEqual(doctor.pcsc_platform().library, "/System/Library/Frameworks/PCSC.framework/PCSC")
            record = doctor.pcsc_platform().reader_state
        # 32-bit DWORDs after the two pointers, the 33-byte ATR after them.
        self.assertEqual([getattr(record, f).offset for f in ("dwCurrentState", "dwEventState", "cbAtr", "rgbAtr")],
                         [16, 20, 24, 28])
        with mock.patch.dict(os.environ, {"WE_HOST_SYSTEM": "Linux"}):
            self.assertEqual(doctor.pcsc_platform().library, "libpcsclite.so.1")


SECURITY = r'''#!/usr/bin/python3
# Stand-in for macOS's security tool: find-generic-password -s SERVICE answers from the
# items in $WE_FAKE_KEYCHAIN (JSON: service -> account), as the real tool prints them.
import json, os, sys
with open(os.environ["WE_FAKE_CALLS"], "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\n")
fail = os.environ.get("WE_FAKE_FAIL")
if fail:
    print(f"security: SecKeychainSearchCopyNext: {fail}", file=sys.stderr)
    sys.exit(51)
items = json.load(open(os.environ["WE_FAKE_KEYCHAIN"]))
service = sys.argv[sys.argv.index("-s") + 1]
if service not in items:
    print("security: SecKeychainSearchCopyNext: The specified item could not be found in the keychain.",
          file=sys.stderr)
    sys.exit(44)
account = items[service]
print('keychain: "/Users/someone/Library/Keychains/login.keychain-db"')
print("version: 512")
print('class: "genp"')
print("attributes:")
print('    0x00000007 <blob>="%s"' % service)
print('    "acct"<blob>="%s"' % account)
print('    "cdat"<timedate>=0x32303236313231373130303030305A00  "20261217100000Z\\000"')
print('    "svce"<blob>="%s"' % service)
if "-g" in sys.argv or "-w" in sys.argv:
    print('password: "SECRET-RECORD-TEXT"')
'''


class DoctorKeychainOnMacos(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.tools = os.path.join(self._tmp.name, "bin")
        os.mkdir(self.tools)
        tool = os.path.join(self.tools, "security")
        with open(tool, "w") as f:
            f.write(SECURITY)
        os.chmod(tool, 0o755)
        self.calls = os.path.join(self._tmp.name, "calls")
        self.keychain = os.path.join(self._tmp.name, "keychain.json")
        self.doctor = load_doctor()

    def tearDown(self):
        self._tmp.cleanup()

    def check(self, items, fail=None, path=None):
        with open(self.keychain, "w") as f:
            json.dump(items, f)
        if os.path.exists(self.calls):
            os.unlink(self.calls)
        env = {"WE_HOST_SYSTEM": "Darwin", "PATH": path if path is not None else f"{self.tools}:/usr/bin:/bin",
               "WE_FAKE_CALLS": self.calls, "WE_FAKE_KEYCHAIN": self.keychain}
        if fail:
            env["WE_FAKE_FAIL"] = fail
        out = io.StringIO()
        with mock.patch.dict(os.environ, env):
            report = self.doctor.Report(out)
            self.doctor.check_keychain(report)
        calls = []
        if os.path.exists(self.calls):
            with open(self.calls) as f:
                calls = [json.loads(line) for line in f]
        return out.getvalue(), report.problems, calls

    def test_records_of_each_kind_found_by_name_and_never_read(self):
        base = self.doctor.SERVICE_BASE
        cases = [
            # items, expected findings (kind, start of text), problems
            ({f"{base}.envelope": "user/env-1", f"{base}.signing": "user/sig-1"},
             [("ok", "envelope key record 'env-1' is in the keychain"),
              ("ok", "signing key record 'sig-1' is in the keychain")], 0),
            ({f"{base}.envelope": "user/env-1", f"{base}.bootstrap": "user/boot-1"},
             [("ok", "envelope key record 'env-1'"), ("ok", "bootstrap key record 'boot-1'")], 0),
            ({f"{base}.signing": "user/sig-1"},
             [("ok", "signing key record 'sig-1'"), ("PROBLEM", "no envelope key record in the keychain")], 1),
            ({}, [("PROBLEM", "no envelope key record"), ("PROBLEM", "no signing or bootstrap key record")], 2),
            ({f"{base}.envelope": "test/env-t", f"{base}.signing": "user/sig-1"},
             [("note", "envelope key record 'env-t' of scope 'test' is in the keychain"),
              ("ok", "signing key record 'sig-1'")], 0),
        ]
        for items, expected, problems in cases:
            with self.subTest(items=items):
                text, count, calls = self.check(items)
                got = findings(text)
                self.assertEqual(got[-1], ("note", "on macOS the records are not read, so whether they are "
                                                   "expired or revoked is not checked here"))
                self.assertEqual(len(got) - 1, len(expected), text)
                for (kind, start), (got_kind, got_text) in zip(expected, got):
                    self.assertEqual(got_kind, kind, text)
                    self.assertTrue(got_text.startswith(start), got_text)
                self.assertEqual(count, problems, text)
                self.assertNotIn("SECRET-RECORD-TEXT", text)
                # One look-up per kind, by service only: never an option that prints the secret.
                self.assertEqual(calls, [["find-generic-password", "-s", f"{base}.{kind}"]
                                         for kind in ("envelope", "signing", "bootstrap")])

    def test_a_keychain_that_cannot_be_searched_or_no_tool(self):
        text, count, calls = self.check({}, fail="User interaction is not allowed.")
        self.assertEqual(count, 1)
        self.assertIn("PROBLEM  the keychain could not be searched for envelope key records "
                      "(security: SecKeychainSearchCopyNext: User interaction is not allowed.)", text)
        self.assertEqual(len(calls), 1)
        text, count, calls = self.check({}, path=os.path.join(self._tmp.name, "empty"))
        self.assertEqual(count, 1)
        self.assertIn("PROBLEM  the security tool is missing", text)

    def test_the_whole_doctor_on_macos_checks_the_keychain_not_the_secret_service(self):
        env = dict(os.environ, WE_HOST_SYSTEM="Darwin", PATH=f"{self.tools}:/usr/bin:/bin",
                   WE_FAKE_CALLS=self.calls, WE_FAKE_KEYCHAIN=self.keychain, HOME=self._tmp.name,
                   WE_PCSC_LIBRARY=MODEL if os.path.exists(MODEL) else "/nonexistent")
        with open(self.keychain, "w") as f:
            json.dump({}, f)
        result = subprocess.run([sys.executable, DOCTOR, "--timeout", "1"], env=env, capture_output=True, text=True,
                                timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("== Smart-card service (PCSC framework)", result.stdout)
        self.assertIn("== Key store (keychain)", result.stdout)
        self.assertNotIn("Secret Service", result.stdout)
        self.assertIn("no envelope key record in the keychain", result.stdout)


if __name__ == "__main__":
    unittest.main()
