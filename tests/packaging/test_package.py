"""The Debian packages of this build (cpack -G DEB): cardbridge for the user's desktop and
cardbridge-sign for the web application's server. Their dependencies and file lists,
lintian's verdict, and, each unpacked alone into a scratch root with dpkg -x, the bridge
inside answering a version request and the tools inside finding each other."""

import gzip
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
    "usr/bin/cardbridge-install-host": "../lib/cardbridge/install-host.sh",
    "usr/bin/cardbridge-uninstall-host": "../lib/cardbridge/uninstall-host.sh",
    "usr/bin/cardbridge-doctor": "../lib/cardbridge/doctor",
}
PROGRAMS = ["bridge", "provision", "install-host.sh", "uninstall-host.sh", "doctor"]
SIGNER_MODULE_DIR = "usr/lib/python3/dist-packages/cardbridge_sign"
# Every package carries these, beside its own name.
DOCS = ["copyright", "changelog.gz"]
# What lintian may still say about the packages, and why it stays. Errors and warnings are
# never accepted.
LINTIAN_EXPLAINED = {
    # The stripped programs keep the compiler's version note: a few bytes, no harm.
    "binary-has-unneeded-section",
}
if os.environ.get("WE_FORTIFY", "ON") != "ON":
    # The sanitizer builds leave _FORTIFY_SOURCE off (they check the same bounds
    # themselves); the optimised build, the one that is shipped, has it.
    LINTIAN_EXPLAINED.add("hardening-no-fortify-functions")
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
        # Built under the strictest umask: what lands in the packages must not depend on it.
        run("cpack", "-G", "DEB", "--config", os.path.join(BINARY_DIR, "CPackConfig.cmake"), "-B", out,
            preexec_fn=lambda: os.umask(0o077))
        debs = sorted(n for n in os.listdir(out) if n.endswith(".deb"))
        arch = run("dpkg", "--print-architecture").stdout.strip()
        assert debs == ["cardbridge-sign_1.0.0_all.deb", f"cardbridge_1.0.0_{arch}.deb"], debs
        cls.debs = [os.path.join(out, n) for n in debs]
        cls.signer_deb, cls.deb = cls.debs
        # Each package alone, as on a machine that has only that one.
        cls.root = os.path.join(cls._tmp.name, "root")
        run("dpkg", "-x", cls.deb, cls.root)
        cls.signer_root = os.path.join(cls._tmp.name, "signer-root")
        run("dpkg", "-x", cls.signer_deb, cls.signer_root)

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def field(self, name, deb=None):
        return run("dpkg-deb", "-f", deb or self.deb, name).stdout.strip()

    def dependencies(self, deb):
        depends = [d.strip() for d in self.field("Depends", deb).split(",")]
        return depends, {re.split(r"[ (]", d)[0] for d in depends}

    def contents(self, deb):
        """(regular files, links with their targets) of a package; every file is root's, and
        every folder is one every user's browser can enter, whatever the builder's umask."""
        files, links = set(), {}
        for line in run("dpkg-deb", "-c", deb).stdout.splitlines():
            mode, path = line.split()[0], line.split()[5].removeprefix("./")
            if mode.startswith("l"):
                links[path] = line.split(" -> ")[1]
            elif mode.startswith("-"):
                files.add(path)
                self.assertEqual(line.split()[1], "root/root", line)
                self.assertIn(mode, ("-rw-r--r--", "-rwxr-xr-x"), line)
            else:
                self.assertEqual(mode, "drwxr-xr-x", line)
        return files, links

    def test_control_fields_and_dependencies(self):
        self.assertEqual(self.field("Package"), "cardbridge")
        self.assertEqual(self.field("Version"), "1.0.0")
        self.assertEqual(self.field("Architecture"), run("dpkg", "--print-architecture").stdout.strip())
        depends, names = self.dependencies(self.deb)
        # The daemon, the client libraries the programs link, the doctor's Python modules.
        for needed in ("pcscd", "libpcsclite1", "libsecret-1-0", "libglib2.0-0", "libsodium23", "libc6",
                       "libstdc++6", "python3", "python3-dbus"):
            self.assertIn(needed, names)
        self.assertTrue(any(n.startswith("libmbedcrypto") for n in names), depends)
        # The signer's crypto is the server's business, not the desktop's.
        for server_only in ("python3-cryptography", "python3-nacl", "cardbridge-sign"):
            self.assertNotIn(server_only, names)
        # Nothing a build needs leaks into the run-time dependencies.
        self.assertFalse([n for n in names if n.endswith("-dev")], depends)
        self.assertIn("gnome-keyring | org.freedesktop.secrets", self.field("Recommends"))

    def test_signer_package_fields_and_dependencies(self):
        deb = self.signer_deb
        self.assertEqual(self.field("Package", deb), "cardbridge-sign")
        self.assertEqual(self.field("Version", deb), "1.0.0")
        self.assertEqual(self.field("Architecture", deb), "all")
        # Python and its two crypto modules, and nothing of the desktop side.
        self.assertEqual(self.dependencies(deb)[1], {"python3", "python3-cryptography", "python3-nacl"})
        self.assertEqual(self.field("Recommends", deb), "")
        for name in ("Source", "Maintainer", "Section"):
            self.assertEqual(self.field(name, deb), self.field(name), name)
        self.assertEqual(self.field("Source"), "cardbridge")

    def test_file_list(self):
        files, links = self.contents(self.deb)
        expected = {f"usr/lib/cardbridge/{p}" for p in PROGRAMS} | {
            "usr/share/cardbridge/manifests/chromium.json.in", "usr/share/cardbridge/manifests/firefox.json.in"}
        expected |= {f"usr/share/doc/cardbridge/{d}" for d in DOCS}
        # A manual page for every command on PATH, and one about the whole (and the bridge).
        expected |= {f"usr/share/man/man1/{os.path.basename(link)}.1.gz" for link in LINKS}
        expected.add("usr/share/man/man7/cardbridge.7.gz")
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

    def test_signer_file_list(self):
        files, links = self.contents(self.signer_deb)
        modules = {f"{SIGNER_MODULE_DIR}/{n}"
                   for n in os.listdir(os.path.join(SIGNER_DIR, "cardbridge_sign")) if n.endswith(".py")}
        self.assertEqual(files, modules | {"usr/bin/cardbridge-sign", "usr/share/man/man1/cardbridge-sign.1.gz"} |
                         {f"usr/share/doc/cardbridge-sign/{d}" for d in DOCS})
        self.assertEqual(links, {})
        self.assertTrue(os.access(os.path.join(self.signer_root, "usr/bin/cardbridge-sign"), os.X_OK))

    def test_documents(self):
        for deb, root in ((self.deb, self.root), (self.signer_deb, self.signer_root)):
            package = self.field("Package", deb)
            with self.subTest(package):
                doc = os.path.join(root, "usr/share/doc", package)
                with open(os.path.join(doc, "copyright")) as f:
                    copyright_text = f.read()
                self.assertTrue(copyright_text.startswith(
                    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
                self.assertIn("\nLicense: Apache-2.0\n", copyright_text)
                self.assertIn("/usr/share/common-licenses/Apache-2.0", copyright_text)
                # The changelog's newest entry is this version, released by the maintainer.
                with gzip.open(os.path.join(doc, "changelog.gz"), "rt") as f:
                    changelog = f.read()
                self.assertTrue(changelog.startswith(f"cardbridge ({self.field('Version', deb)}) "), changelog)
                self.assertIn(f" -- {self.field('Maintainer', deb)}  ", changelog)
                # Compressed pages and changelog hold no file name and no time stamp
                # (gzip -n), so that two builds give the same bytes.
                for folder, _, names in os.walk(root):
                    for name in names:
                        if name.endswith(".gz"):
                            with open(os.path.join(folder, name), "rb") as f:
                                header = f.read(10)
                            self.assertEqual(header[:3], b"\x1f\x8b\x08", name)
                            self.assertEqual(header[3] & 0x08, 0, f"{name} keeps its file name")
                            self.assertEqual(header[4:8], bytes(4), f"{name} keeps a time stamp")

    def test_lintian(self):
        if not shutil.which("lintian"):
            if os.environ.get("CI"):
                self.fail("lintian is not installed (scripts/install-deps.sh installs it)")
            self.skipTest("lintian is not installed (package lintian)")
        # --fail-on error,warning: any error or warning fails; the informational tags are
        # listed too, and each must be one of those explained above.
        result = subprocess.run(["lintian", "--fail-on", "error,warning", "--info", "--display-info", *self.debs],
                                capture_output=True, text=True, timeout=600)
        tags = re.findall(r"^([EWIPX]): (\S+): (\S+)(.*)$", result.stdout, re.M)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual([t for t in tags if t[0] in "EW"], [], result.stdout)
        unexplained = [t for t in tags if t[2] not in LINTIAN_EXPLAINED]
        self.assertEqual(unexplained, [], result.stdout)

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
        # The signer under that prefix finds its module there, not in the source tree.
        signer = os.path.join(destdir, "opt/cardbridge/bin/cardbridge-sign")
        self.assertIn("opt/cardbridge/lib/python3/dist-packages/cardbridge_sign/cli.py", files)
        result = subprocess.run([signer, "--help"], capture_output=True, text=True, timeout=60,
                                env={"PATH": "/usr/bin:/bin", "PYTHONDONTWRITEBYTECODE": "1"})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("keygen-envelope", result.stdout)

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

        signer_bin = os.path.join(self.signer_root, "usr/bin")
        for tool in (os.path.join(signer_bin, "cardbridge-sign"), os.path.join(bin_dir, "cardbridge-doctor")):
            with self.subTest(tool):
                result = subprocess.run([tool, "--help"], env=env, capture_output=True, text=True, timeout=60)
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
