"""The doctor (scripts/doctor.py) on a healthy stack (private pcscd with the virtual reader
and card, private Secret Service with provisioned keys, manifests in a scratch HOME and a
scratch system root, the real bridge), then with each part broken in turn: it must name
exactly what is wrong and exit 1, and exit 0 only when all is well."""

import hashlib
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from support import SOURCE_DIR, PcscStack, bridge_path, provision_path, sanitizer_env

DOCTOR = os.path.join(SOURCE_DIR, "scripts", "doctor.py")
INSTALL = os.path.join(SOURCE_DIR, "scripts", "install-host.sh")
SECRET_SERVICE = os.path.join(SOURCE_DIR, "scripts", "secret-service.sh")
MAKE_RECORD = os.path.join(SOURCE_DIR, "scripts", "make-key-record.py")
HOST = "org.cardbridge.bridge"
CHROMIUM_ID = "abcdefghijklmnopabcdefghijklmnop"
FIREFOX_ID = "demo@cardbridge.example.org"
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else "python3"


def missing_services():
    missing = PcscStack.missing()
    if missing:
        return missing
    for program in ("/usr/bin/gnome-keyring-daemon", "/usr/bin/dbus-daemon"):
        if not os.path.exists(program):
            return f"{program} is not installed"
    try:
        import dbus  # noqa: F401  (the doctor needs it)
    except ImportError:
        return "python3-dbus is not installed"
    return None


class Doctor(unittest.TestCase):
    def setUp(self):
        missing = missing_services()
        if missing:
            self.skipTest(missing)
        self._tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self._tmp.cleanup)
        self.dir = self._tmp.name
        self.home = os.path.join(self.dir, "home")
        self.root = os.path.join(self.dir, "root")
        os.mkdir(self.home)
        os.mkdir(self.root)

        self.pcsc = PcscStack(os.path.join(self.dir, "pcsc"))
        self.pcsc.start()
        self.addCleanup(self.pcsc.stop)
        result = subprocess.run([SECRET_SERVICE, "start", os.path.join(self.dir, "keyring")], capture_output=True,
                                text=True, timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 0, result.stderr)
        values = dict(line.split("=", 1) for line in result.stdout.splitlines())
        self.addCleanup(subprocess.run, [SECRET_SERVICE, "stop", values["WE_DBUS_PID"], values["WE_KEYRING_PID"]],
                        capture_output=True, timeout=60)
        self.env = {"PATH": "/usr/bin:/bin", "HOME": self.home,
                    "DBUS_SESSION_BUS_ADDRESS": values["DBUS_SESSION_BUS_ADDRESS"],
                    "PCSCLITE_CSOCK_NAME": self.pcsc.env["PCSCLITE_CSOCK_NAME"], **sanitizer_env()}

        self.envelope_record = self.provision("envelope", "env-1")
        self.provision("signing", "fallback", os.path.join(self.dir, "signing.pem"))
        # Chromium per user, Firefox system-wide (in the scratch root).
        self.install("--browser", "chromium", "--extension-id", CHROMIUM_ID)
        self.install("--browser", "firefox", "--extension-id", FIREFOX_ID, "--system", "--root", self.root)
        self.chromium_manifest = os.path.join(self.home, f".config/chromium/NativeMessagingHosts/{HOST}.json")
        self.firefox_manifest = os.path.join(self.root, f"usr/lib/mozilla/native-messaging-hosts/{HOST}.json")

    def provision(self, kind, key_id, *extra, state="active"):
        record = subprocess.run([PYTHON, MAKE_RECORD, kind, key_id, *extra, "--state", state], capture_output=True,
                                text=True, timeout=60, check=True, env=self.env).stdout
        result = subprocess.run([provision_path(), "put"], input=record, capture_output=True, text=True, timeout=60,
                                env=self.env)
        self.assertEqual(result.returncode, 0, result.stdout)
        return record

    def install(self, *args):
        result = subprocess.run([INSTALL, *args, "--bridge", bridge_path()], capture_output=True, text=True,
                                timeout=60, env=self.env)
        self.assertEqual(result.returncode, 0, result.stderr)

    def doctor(self, *extra, env=None):
        environment = dict(self.env)
        environment.update(env or {})
        args = [PYTHON, DOCTOR, "--system-root", self.root, "--browser", "chromium", "--browser", "firefox",
                "--extension-id", CHROMIUM_ID, "--extension-id", FIREFOX_ID, *extra]
        result = subprocess.run(args, capture_output=True, text=True, timeout=120, env=environment,
                                stdin=subprocess.DEVNULL)
        problems = re.findall(r"^  PROBLEM  (.*)$", result.stdout, re.M)
        return result, problems

    def assert_findings(self, expected, *extra, env=None):
        """Exit status 1 and exactly the expected problems (one pattern each, in order)."""
        result, problems = self.doctor(*extra, env=env)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertEqual(len(problems), len(expected), result.stdout)
        for problem, pattern in zip(problems, expected):
            self.assertRegex(problem, pattern)
        self.assertRegex(result.stdout, r"\n\d+ problem\(s\) found")
        return result

    def test_healthy_stack(self):
        result, problems = self.doctor()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(problems, [])
        out = result.stdout
        self.assertIn("ok       pcscd answers", out)
        self.assertIn("reader 'Virtual PCD 00 00': card present (ATR 3B 80 01 81)", out)
        self.assertIn("reader 'Virtual PCD 00 01': no card", out)
        self.assertIn("the default keyring is unlocked", out)
        self.assertIn("envelope key record 'env-1': active", out)
        self.assertIn("signing key record 'fallback': active", out)
        self.assertIn(f"Chromium: {self.chromium_manifest}: bridge {os.path.realpath(bridge_path())}", out)
        self.assertIn(f"Firefox: {self.firefox_manifest}: bridge", out)
        self.assertIn("answers: version 1.0.0, contract v1", out)
        self.assertTrue(out.rstrip().endswith("All is well."), out)
        # Ids and states only: the key material never appears.
        key = json.loads(self.envelope_record)["key"]
        self.assertNotIn(key, out)
        self.assertNotIn(key[:12], out)
        self.assertEqual(result.stderr, "")

    def test_no_key_record_crosses_the_bus_in_the_clear(self):
        """dbus-monitor on the private bus while the doctor reads the key records: neither the
        envelope key nor any record text appears in the traffic. The control, a plain-session
        read of the same records, shows the monitor would see them."""
        if not shutil.which("dbus-monitor") or not shutil.which("dbus-send"):
            self.skipTest("dbus-monitor is not installed (package dbus-bin)")
        import dbus
        address = self.env["DBUS_SESSION_BUS_ADDRESS"]
        record = json.loads(self.envelope_record)
        # The record as stored is its JSON text: the key travels as its Base64 text.
        secrets = {"the envelope key": record["key"].encode(),
                   "a record's text": f'"id":"{record["id"]}","state":"active"'.encode()}
        capture = os.path.join(self.dir, "bus.capture")
        with open(capture, "wb") as out:
            monitor = subprocess.Popen(["dbus-monitor", "--address", address, "--binary"], stdout=out,
                                       stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self.addCleanup(monitor.wait, 10)
        self.addCleanup(monitor.kill)

        def mark(name):
            """Sends a message naming `name` until the monitor has captured it; the capture's
            length there."""
            needle = f"org.cardbridge.mark.{name}".encode()
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                subprocess.run(["dbus-send", f"--bus={address}", "--dest=org.freedesktop.DBus", "--type=method_call",
                                "/", "org.freedesktop.DBus.NameHasOwner", f"string:{needle.decode()}"],
                               capture_output=True, timeout=10)
                with open(capture, "rb") as f:
                    data = f.read()
                if needle in data:
                    return data.index(needle) + len(needle)
                time.sleep(0.05)
            self.fail(f"dbus-monitor did not capture the mark {name}")

        start = mark("start")
        result, problems = self.doctor()
        self.assertEqual((result.returncode, problems), (0, []), result.stdout + result.stderr)
        self.assertIn("envelope key record 'env-1': active", result.stdout)
        self.assertIn("signing key record 'fallback': active", result.stdout)
        end = mark("doctor-done")

        # The control: the same records read through a plain session.
        bus = dbus.bus.BusConnection(address)
        try:
            api = dbus.Interface(bus.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets"),
                                 "org.freedesktop.Secret.Service")
            unlocked, _ = api.SearchItems({"xdg:schema": "org.cardbridge.KeyRecord"})
            _, session = api.OpenSession("plain", dbus.String("", variant_level=1))
            self.assertTrue(api.GetSecrets(unlocked, session))
        finally:
            bus.close()
        mark("control-done")

        with open(capture, "rb") as f:
            data = f.read()
        doctor, control = data[start:end], data[end:]
        self.assertIn(b"GetSecrets", doctor)  # the doctor did read the records, encrypted
        for what, secret in secrets.items():
            with self.subTest(what):
                self.assertFalse(secret in doctor, "seen on the bus while the doctor ran")
                self.assertTrue(secret in control, "the control did not show it: the capture misses secrets")

    def test_no_key_record_stays_in_the_doctors_memory(self):
        """The doctor's record check, run in a process that then searches all of its own
        memory for the envelope key's text. The process is given only a masked prefix and a
        digest of the key, so the one copy it could find is one the check left behind."""
        key = json.loads(self.envelope_record)["key"].encode()
        mask = os.urandom(8)
        masked = bytes(a ^ b for a, b in zip(key[:8], mask))
        probe = r"""
import gc, hashlib, io, runpy, sys
doctor = runpy.run_path(sys.argv[1], run_name="doctor")
report = doctor["Report"](io.StringIO())
doctor["check_secret_service"](report)
prefix = bytes(a ^ b for a, b in zip(bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])))
digest, length = bytes.fromhex(sys.argv[4]), int(sys.argv[5])
gc.collect()
copies = 0
with open("/proc/self/maps") as maps, open("/proc/self/mem", "rb", 0) as mem:
    for line in maps.read().splitlines():
        fields = line.split()
        if "r" not in fields[1] or fields[-1] in ("[vvar]", "[vsyscall]"):
            continue
        start, end = (int(x, 16) for x in fields[0].split("-"))
        try:
            mem.seek(start)
            data = mem.read(end - start)
        except (OSError, OverflowError, ValueError):
            continue
        at = data.find(prefix)
        while at >= 0:
            copies += hashlib.sha256(data[at:at + length]).digest() == digest
            at = data.find(prefix, at + 1)
print(copies)
print(report.out.getvalue())
"""
        result = subprocess.run([PYTHON, "-B", "-c", probe, DOCTOR, masked.hex(), mask.hex(),
                                 hashlib.sha256(key).hexdigest(), str(len(key))],
                                capture_output=True, text=True, timeout=120, env=self.env)
        self.assertEqual(result.returncode, 0, result.stderr)
        copies, _, report = result.stdout.partition("\n")
        self.assertIn("envelope key record 'env-1': active", report)
        self.assertEqual(copies, "0", "copies of the envelope key left in the doctor's memory")

    def test_no_pcscd(self):
        self.pcsc.stop()
        result = self.assert_findings([
            r"pcscd does not answer",
            # Without PC/SC the bridge stops at start-up: the doctor says so, with its log.
            r"did not answer a version request: .*fatal_pcsc_unavailable",
        ])
        self.assertIn("systemctl enable --now pcscd.socket", result.stdout)

    def test_locked_keyring(self):
        result = subprocess.run([SECRET_SERVICE, "lock", os.path.join(self.dir, "keyring")], capture_output=True,
                                text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        result = self.assert_findings([r"the default keyring is locked"])
        self.assertNotIn("key record '", result.stdout)

    def test_no_secret_service_on_the_bus(self):
        result = subprocess.run([SECRET_SERVICE, "start-bus", os.path.join(self.dir, "bare")], capture_output=True,
                                text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        values = dict(line.split("=", 1) for line in result.stdout.splitlines())
        self.addCleanup(subprocess.run, [SECRET_SERVICE, "stop", values["WE_DBUS_PID"]], capture_output=True, timeout=60)
        self.assert_findings([r"no Secret Service answers on the session bus"],
                             env={"DBUS_SESSION_BUS_ADDRESS": values["DBUS_SESSION_BUS_ADDRESS"]})

    def test_missing_and_unusable_keys(self):
        cases = [
            ("no envelope key", ["delete", "envelope", "env-1"], [r"no usable envelope key record"]),
            ("no signing key either", ["delete", "signing", "fallback"],
             [r"no usable envelope key record", r"no usable signing or bootstrap key record"]),
        ]
        for name, command, expected in cases:
            with self.subTest(name):
                result = subprocess.run([provision_path(), *command], capture_output=True, text=True, timeout=60,
                                        env=self.env)
                self.assertEqual(result.returncode, 0, result.stdout)
                self.assert_findings(expected)
        with self.subTest("a revoked envelope key is listed but not usable"):
            self.provision("envelope", "env-1", state="revoked")
            result = self.assert_findings([r"no usable envelope key record",
                                           r"no usable signing or bootstrap key record"])
            self.assertIn("envelope key record 'env-1': revoked", result.stdout)

    def test_key_record_states(self):
        # Read from the encrypted records in place: each state and time as the bridge judges it.
        self.provision("envelope", "env-retiring", state="retiring")
        self.provision("envelope", "env-expired", "--expires-at", "1")
        self.provision("envelope", "env-later", "--activated-at", str(2**62))
        result, problems = self.doctor()
        self.assertEqual((result.returncode, problems), (0, []), result.stdout)
        self.assertIn("ok       envelope key record 'env-retiring': retiring", result.stdout)
        self.assertIn("note     envelope key record 'env-expired': expired", result.stdout)
        self.assertIn("note     envelope key record 'env-later': not active yet", result.stdout)

    def test_manifest_faults(self):
        with open(self.chromium_manifest) as f:
            original = f.read()

        def write(manifest):
            with open(self.chromium_manifest, "w") as f:
                f.write(manifest if isinstance(manifest, str) else json.dumps(manifest))

        manifest = json.loads(original)
        missing_bridge = os.path.join(self.dir, "moved", "bridge")
        not_executable = os.path.join(self.dir, "bridge.txt")
        with open(not_executable, "w") as f:
            f.write("")
        cases = [
            ("manifest missing", None, [r"Chromium: no manifest for org\.cardbridge\.bridge"]),
            ("bridge missing", dict(manifest, path=missing_bridge), [rf"its path {re.escape(missing_bridge)} does not exist"]),
            ("bridge not executable", dict(manifest, path=not_executable), [r"is not an executable program"]),
            ("relative path", dict(manifest, path="bridge"), [r"its path 'bridge' is not absolute"]),
            ("another extension", dict(manifest, allowed_origins=["chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/"]),
             [rf"does not allow the extension {CHROMIUM_ID}"]),
            ("wrong host name", dict(manifest, name="org.example.other"), [r"its name is 'org\.example\.other'"]),
            ("not JSON", "{ not json", [r"is not a readable JSON manifest"]),
        ]
        for name, content, expected in cases:
            with self.subTest(name):
                if content is None:
                    os.unlink(self.chromium_manifest)
                else:
                    write(content)
                self.assert_findings(expected)
        write(original)
        result, problems = self.doctor()
        self.assertEqual((result.returncode, problems), (0, []), result.stdout)

    def test_chromium_with_its_own_user_data_dir(self):
        profile = os.path.join(self.dir, "profile")
        os.mkdir(profile)
        os.unlink(self.chromium_manifest)
        self.install("--browser", "chromium", "--extension-id", CHROMIUM_ID, "--user-data-dir", profile)
        result, problems = self.doctor("--chromium-user-data-dir", profile)
        self.assertEqual((result.returncode, problems), (0, []), result.stdout)
        self.assertIn(f"Chromium: {profile}/NativeMessagingHosts/{HOST}.json: bridge", result.stdout)
        # Without the option the doctor looks where a default Chromium looks, and finds nothing.
        self.assert_findings([r"Chromium: no manifest"])

    def test_sandboxed_browsers(self):
        cases = [
            ("Firefox as a Snap", os.path.join(self.root, "snap", "firefox"), r"Firefox is installed as a Snap"),
            ("Chromium as a Flatpak for this user",
             os.path.join(self.home, ".local/share/flatpak/app/org.chromium.Chromium"),
             r"Chromium is installed as a Flatpak"),
        ]
        for name, folder, pattern in cases:
            with self.subTest(name):
                os.makedirs(folder)
                self.assert_findings([pattern])
                os.rmdir(folder)

    def test_browsers_found_without_being_named(self):
        # No --browser: the browsers with a manifest (or installed in the root) are checked.
        args = [PYTHON, DOCTOR, "--system-root", self.root, "--extension-id", FIREFOX_ID]
        result = subprocess.run(args, capture_output=True, text=True, timeout=120, env=self.env)
        self.assertIn("Firefox: ", result.stdout)
        self.assertIn("Chromium: ", result.stdout)
        self.assertNotIn("Google Chrome", result.stdout)


if __name__ == "__main__":
    unittest.main()
