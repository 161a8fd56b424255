"""The Debian package of this build (cpack -G DEB): its dependencies and file list, and,
unpacked into a scratch root with dpkg -x, the bridge inside answering a version request
and the tools inside finding each other."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from support import SOURCE_DIR, VERSION_REPLY, PcscStack, ask_version, sanitizer_env, snapshot

BINARY_DIR = os.environ.get("WE_BINARY_DIR") or os.path.join(SOURCE_DIR, "build", "release")
HOST = "org.cardbridge.bridge"
CHROMIUM_IDS = [i for i in os.environ.get("WE_CHROMIUM_EXTENSION_IDS", "").split(",") if i]
FIREFOX_IDS = [i for i in os.environ.get("WE_FIREFOX_EXTENSION_IDS", "").split(",") if i]
SIGNER_DIR = os.path.join(SOURCE_DIR, "tools", "cardbridge-sign")

LINKS = {
    "usr/bin/cardbridge-provision": "../lib/cardbridge/provision",
    "usr/bin/cardbridge-sign": "../lib/cardbridge/cardbridge-sign",
    "usr/bin/cardbridge-install-host": "../lib/cardbridge/install-host.sh",
    "usr/bin/cardbridge-uninstall-host": "../lib/cardbridge/uninstall-host.sh",
    "usr/bin/cardbridge-doctor": "../lib/cardbridge/doctor",
}
PROGRAMS = ["bridge", "provision", "cardbridge-sign", "install-host.sh", "uninstall-host.sh", "doctor"]
SYSTEM_MANIFESTS = {
    "chromium": [f"etc/chromium/native-messaging-hosts/{HOST}.json", f"etc/opt/chrome/native-messaging-hosts/{HOST}.json"],
    "firefox": [f"usr/lib/mozilla/native-messaging-hosts/{HOST}.json"],
}


def run(*args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=300, check=True, **kwargs)


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("cpack", "dpkg-deb", "dpkg-shlibdeps"):
            if not shutil.which(tool):
                raise unittest.SkipTest(f"{tool} is not installed (packages cmake, dpkg-dev)")
        cls._tmp = tempfile.TemporaryDirectory()
        out = os.path.join(cls._tmp.name, "out")
        # Built under the strictest umask: what lands in the package must not depend on it.
        run("cpack", "-G", "DEB", "--config", os.path.join(BINARY_DIR, "CPackConfig.cmake"), "-B", out,
            preexec_fn=lambda: os.umask(0o077))
        debs = [n for n in os.listdir(out) if n.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(out, debs[0])
        cls.root = os.path.join(cls._tmp.name, "root")
        run("dpkg", "-x", cls.deb, cls.root)

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def field(self, name):
        return run("dpkg-deb", "-f", self.deb, name).stdout.strip()

    def test_control_fields_and_dependencies(self):
        self.assertEqual(self.field("Package"), "cardbridge")
        self.assertEqual(self.field("Version"), "1.0.0")
        self.assertEqual(self.field("Architecture"), run("dpkg", "--print-architecture").stdout.strip())
        depends = [d.strip() for d in self.field("Depends").split(",")]
        names = {re.split(r"[ (]", d)[0] for d in depends}
        # The daemon, the client libraries the programs link, the Python modules of the
        # signer and the doctor.
        for needed in ("pcscd", "libpcsclite1", "libsecret-1-0", "libglib2.0-0", "libsodium23", "libc6",
                       "libstdc++6", "python3", "python3-dbus", "python3-cryptography", "python3-nacl"):
            self.assertIn(needed, names)
        self.assertTrue(any(n.startswith("libmbedcrypto") for n in names), depends)
        # Nothing a build needs leaks into the run-time dependencies.
        self.assertFalse([n for n in names if n.endswith("-dev")], depends)
        self.assertIn("gnome-keyring | org.freedesktop.secrets", self.field("Recommends"))

    def test_file_list(self):
        listing = run("dpkg-deb", "-c", self.deb).stdout.splitlines()
        files, links, folders = set(), {}, set()
        for line in listing:
            mode, path = line.split()[0], line.split()[5].removeprefix("./")
            if mode.startswith("l"):
                links[path] = line.split(" -> ")[1]
            elif mode.startswith("-"):
                files.add(path)
                self.assertEqual(line.split()[1], "root/root", line)
                self.assertIn(mode, ("-rw-r--r--", "-rwxr-xr-x"), line)
            else:
                # Every user's browser must enter each folder, whatever the builder's umask.
                folders.add(path)
                self.assertEqual(mode, "drwxr-xr-x", line)
        self.assertIn("usr/lib/cardbridge/", folders)
        signer_modules = {f"usr/lib/cardbridge/cardbridge_sign/{n}"
                          for n in os.listdir(os.path.join(SIGNER_DIR, "cardbridge_sign")) if n.endswith(".py")}
        expected = {f"usr/lib/cardbridge/{p}" for p in PROGRAMS} | signer_modules | {
            "usr/share/cardbridge/manifests/chromium.json.in", "usr/share/cardbridge/manifests/firefox.json.in"}
        if CHROMIUM_IDS:
            expected |= set(SYSTEM_MANIFESTS["chromium"])
        if FIREFOX_IDS:
            expected |= set(SYSTEM_MANIFESTS["firefox"])
        self.assertEqual(files, expected)
        self.assertEqual(links, LINKS)
        for program in PROGRAMS:
            self.assertTrue(os.access(os.path.join(self.root, "usr/lib/cardbridge", program), os.X_OK), program)

        control = os.path.join(self._tmp.name, "control")
        run("dpkg-deb", "-e", self.deb, control)
        conffiles_path = os.path.join(control, "conffiles")
        conffiles = open(conffiles_path).read().split() if os.path.exists(conffiles_path) else []
        self.assertEqual(conffiles, ["/" + m for m in SYSTEM_MANIFESTS["chromium"]] if CHROMIUM_IDS else [])

    def test_packaged_manifests_point_at_the_packaged_bridge(self):
        for browser, ids in (("chromium", CHROMIUM_IDS), ("firefox", FIREFOX_IDS)):
            for relative in SYSTEM_MANIFESTS[browser]:
                path = os.path.join(self.root, relative)
                if not ids:
                    self.assertFalse(os.path.exists(path), path)
                    continue
                with open(path) as f:
                    manifest = json.load(f)
                self.assertEqual(manifest["name"], HOST)
                self.assertEqual(manifest["path"], "/usr/lib/cardbridge/bridge")
                self.assertEqual(manifest["type"], "stdio")
                if browser == "firefox":
                    self.assertEqual(manifest["allowed_extensions"], ids)
                else:
                    self.assertEqual(manifest["allowed_origins"], [f"chrome-extension://{i}/" for i in ids])

    def test_extension_id_settings(self):
        script = os.path.join(SOURCE_DIR, "cmake", "extension_ids.cmake")
        cases = [
            ("WE_CHROMIUM_EXTENSION_IDS", "abcdefghijklmnopabcdefghijklmnoq", "not a Chromium extension id"),
            ("WE_CHROMIUM_EXTENSION_IDS", "abcdef", "not a Chromium extension id"),
            ("WE_FIREFOX_EXTENSION_IDS", "demo@", "not a Firefox add-on id"),
            ("WE_FIREFOX_EXTENSION_IDS", 'de"mo@example.org', "not a Firefox add-on id"),
            ("WE_FIREFOX_EXTENSION_IDS", "demo@example.org;no at sign", "not a Firefox add-on id"),
            ("WE_CHROMIUM_EXTENSION_IDS", "abcdefghijklmnopabcdefghijklmnop;ponmlkjihgfedcbaponmlkjihgfedcba",
             'chromium: ["chrome-extension://abcdefghijklmnopabcdefghijklmnop/", '
             '"chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/"]'),
            ("WE_FIREFOX_EXTENSION_IDS", "demo@example.org;{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}",
             'firefox: ["demo@example.org", "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}"]'),
        ]
        for variable, value, message in cases:
            with self.subTest(variable=variable, value=value):
                result = subprocess.run(["cmake", f"-D{variable}={value}", "-P", script], capture_output=True,
                                        text=True, timeout=60)
                self.assertEqual(result.returncode, 0 if ":" in message else 1, result.stderr)
                self.assertIn(message, " ".join(result.stderr.split()))

    def test_cmake_install_under_another_prefix(self):
        # cmake --install with its own prefix: the programs under it, the manifests in the
        # browsers' system folders naming the bridge under that prefix.
        destdir = os.path.join(self._tmp.name, "destdir")
        run("cmake", "--install", BINARY_DIR, "--prefix", "/opt/cardbridge", env=dict(os.environ, DESTDIR=destdir))
        files = {os.path.relpath(p, destdir) for p in snapshot(destdir)}
        manifests = set()
        if CHROMIUM_IDS:
            manifests |= set(SYSTEM_MANIFESTS["chromium"])
        if FIREFOX_IDS:
            manifests |= set(SYSTEM_MANIFESTS["firefox"])
        self.assertEqual({f for f in files if not f.startswith("opt/cardbridge/")}, manifests)
        for program in PROGRAMS:
            self.assertIn(f"opt/cardbridge/lib/cardbridge/{program}", files)
        for relative in manifests:
            with open(os.path.join(destdir, relative)) as f:
                self.assertEqual(json.load(f)["path"], "/opt/cardbridge/lib/cardbridge/bridge")
        for link, target in LINKS.items():
            path = os.path.join(destdir, "opt/cardbridge", link.removeprefix("usr/"))
            self.assertEqual(os.readlink(path), target)
            self.assertTrue(os.path.exists(path), path)

    def test_unpacked_bridge_answers_a_version_request(self):
        # The bridge starts only with a PC/SC service: a private one.
        missing = PcscStack.missing()
        if missing:
            self.skipTest(missing)
        stack = PcscStack(os.path.join(self._tmp.name, "pcsc"))
        stack.start()
        self.addCleanup(stack.stop)
        env = {"PATH": "/usr/bin:/bin", "PCSCLITE_CSOCK_NAME": stack.env["PCSCLITE_CSOCK_NAME"], **sanitizer_env()}
        replies, status, log = ask_version(os.path.join(self.root, "usr/lib/cardbridge/bridge"), env)
        self.assertEqual(replies, [VERSION_REPLY], log)
        self.assertEqual(status, 0, log)

    def test_unpacked_tools_run_from_their_links(self):
        bin_dir = os.path.join(self.root, "usr/bin")
        home = os.path.join(self._tmp.name, "home")
        os.makedirs(home, exist_ok=True)
        env = {"PATH": "/usr/bin:/bin", "HOME": home, **sanitizer_env()}
        # The installer finds the packaged bridge and templates through its link.
        result = subprocess.run([os.path.join(bin_dir, "cardbridge-install-host"), "--browser", "firefox",
                                 "--extension-id", "demo@cardbridge.example.org"],
                                env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(home, f".mozilla/native-messaging-hosts/{HOST}.json")) as f:
            manifest = json.load(f)
        self.assertEqual(manifest["path"], os.path.realpath(os.path.join(self.root, "usr/lib/cardbridge/bridge")))
        result = subprocess.run([os.path.join(bin_dir, "cardbridge-uninstall-host"), "--browser", "firefox"],
                                env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(snapshot(home), {})

        for tool in ("cardbridge-sign", "cardbridge-doctor"):
            with self.subTest(tool):
                result = subprocess.run([os.path.join(bin_dir, tool), "--help"], env=env, capture_output=True,
                                        text=True, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("usage", result.stdout.lower())
        # The installed doctor carries this build's settings and names the installed commands.
        result = subprocess.run([os.path.join(bin_dir, "cardbridge-doctor"), "--browser", "firefox"],
                                env=dict(env, PCSCLITE_CSOCK_NAME=os.path.join(self._tmp.name, "no-pcscd.comm")),
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 1, result.stdout)
        base = os.environ.get("WE_KEY_STORE_SERVICE_BASE", "org.cardbridge")
        self.assertIn(f"key store {base}\n", result.stdout)
        self.assertIn("fix: cardbridge-install-host --browser firefox --extension-id ID", result.stdout)
        # provision without arguments: its bad-command-line status, not a crash or a missing library.
        result = subprocess.run([os.path.join(bin_dir, "cardbridge-provision")], env=env, capture_output=True,
                                timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 1)


if __name__ == "__main__":
    unittest.main()
