"""scripts/install-host.sh and uninstall-host.sh in a scratch HOME (and a scratch root for
--system): where the manifests land, what they say, what is refused and what uninstall
takes away."""

import importlib.util
import json
import os
import re
import stat
import subprocess
import tempfile
import unittest
from unittest import mock

from support import SOURCE_DIR, bridge_path, snapshot

INSTALL = os.path.join(SOURCE_DIR, "scripts", "install-host.sh")
UNINSTALL = os.path.join(SOURCE_DIR, "scripts", "uninstall-host.sh")
HOST = "org.cardbridge.bridge"
CHROMIUM_ID = "abcdefghijklmnopabcdefghijklmnop"
CHROMIUM_ID_2 = "ponmlkjihgfedcbaponmlkjihgfedcba"
FIREFOX_ID = "demo@cardbridge.example.org"
FIREFOX_UUID = "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}"

# Where each browser reads a per-user manifest, relative to HOME.
USER_PATHS = {
    "chromium": f".config/chromium/NativeMessagingHosts/{HOST}.json",
    "chrome": f".config/google-chrome/NativeMessagingHosts/{HOST}.json",
    "firefox": f".mozilla/native-messaging-hosts/{HOST}.json",
}
SYSTEM_PATHS = {
    "chromium": f"etc/chromium/native-messaging-hosts/{HOST}.json",
    "chrome": f"etc/opt/chrome/native-messaging-hosts/{HOST}.json",
    "firefox": f"usr/lib/mozilla/native-messaging-hosts/{HOST}.json",
}

# The same on macOS (uname -s is Darwin; WE_HOST_SYSTEM stands for it here): per user under
# HOME, system-wide under the root.
MACOS_USER_PATHS = {
    "chromium": f"Library/Application Support/Chromium/NativeMessagingHosts/{HOST}.json",
    "chrome": f"Library/Application Support/Google/Chrome/NativeMessagingHosts/{HOST}.json",
    "firefox": f"Library/Application Support/Mozilla/NativeMessagingHosts/{HOST}.json",
}
MACOS_SYSTEM_PATHS = {
    "chromium": f"Library/Application Support/Chromium/NativeMessagingHosts/{HOST}.json",
    "chrome": f"Library/Google/Chrome/NativeMessagingHosts/{HOST}.json",
    "firefox": f"Library/Application Support/Mozilla/NativeMessagingHosts/{HOST}.json",
}


def load_doctor():
    found = importlib.util.spec_from_file_location("doctor", os.path.join(SOURCE_DIR, "scripts", "doctor.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


class InstallHost(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.home = os.path.join(self._tmp.name, "home")
        os.mkdir(self.home)
        self.bridge = bridge_path()
        # A file the user already had: nothing may change it.
        other = os.path.join(self.home, ".mozilla", "native-messaging-hosts")
        os.makedirs(other)
        with open(os.path.join(other, "com.example.other.json"), "w") as f:
            f.write('{"name": "com.example.other"}')

    def tearDown(self):
        self._tmp.cleanup()

    def run_script(self, script, *args, env=None, umask=None):
        environment = {"PATH": "/usr/bin:/bin", "HOME": self.home}
        environment.update(env or {})
        return subprocess.run([script, *args], env=environment, capture_output=True, text=True,
                              timeout=60, stdin=subprocess.DEVNULL,
                              preexec_fn=None if umask is None else lambda: os.umask(umask))

    def install(self, *args, env=None, umask=None):
        return self.run_script(INSTALL, *args, env=env, umask=umask)

    def assert_manifest(self, path, browser, ids):
        with open(path, encoding="utf-8") as f:
            manifest = json.load(f)
        self.assertEqual(manifest["name"], HOST)
        self.assertEqual(manifest["type"], "stdio")
        self.assertTrue(manifest["description"])
        self.assertTrue(os.path.isabs(manifest["path"]), manifest["path"])
        self.assertEqual(os.path.realpath(manifest["path"]), os.path.realpath(self.bridge))
        if browser == "firefox":
            self.assertEqual(manifest["allowed_extensions"], ids)
            self.assertNotIn("allowed_origins", manifest)
        else:
            self.assertEqual(manifest["allowed_origins"], [f"chrome-extension://{i}/" for i in ids])
            self.assertNotIn("allowed_extensions", manifest)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644)

    def test_per_user_install_for_each_browser_then_uninstall_restores_home(self):
        before = snapshot(self.home)
        result = self.install("--browser", "all", "--extension-id", CHROMIUM_ID, "--extension-id", CHROMIUM_ID_2,
                              "--extension-id", FIREFOX_ID, "--extension-id", FIREFOX_UUID,
                              "--bridge", self.bridge)
        self.assertEqual(result.returncode, 0, result.stderr)
        for browser, relative in USER_PATHS.items():
            path = os.path.join(self.home, relative)
            self.assertIn(path, result.stdout)
            ids = [FIREFOX_ID, FIREFOX_UUID] if browser == "firefox" else [CHROMIUM_ID, CHROMIUM_ID_2]
            self.assert_manifest(path, browser, ids)
        written = set(snapshot(self.home)) - set(before)
        self.assertEqual(written, {os.path.join(self.home, p) for p in USER_PATHS.values()})

        result = self.run_script(UNINSTALL, "--browser", "all")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(snapshot(self.home), before)

    def test_only_the_browsers_named_are_touched(self):
        for browser in USER_PATHS:
            with self.subTest(browser=browser):
                before = snapshot(self.home)
                result = self.install("--browser", browser, "--extension-id", CHROMIUM_ID,
                                      "--extension-id", FIREFOX_ID, "--bridge", self.bridge)
                self.assertEqual(result.returncode, 0, result.stderr)
                written = set(snapshot(self.home)) - set(before)
                self.assertEqual(written, {os.path.join(self.home, USER_PATHS[browser])})
                self.assertEqual(self.run_script(UNINSTALL, "--browser", browser).returncode, 0)
                self.assertEqual(snapshot(self.home), before)

    def test_xdg_config_home_and_a_chromium_user_data_dir(self):
        config = os.path.join(self._tmp.name, "config")
        result = self.install("--browser", "chrome", "--extension-id", CHROMIUM_ID, "--bridge", self.bridge,
                              env={"XDG_CONFIG_HOME": config})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_manifest(os.path.join(config, "google-chrome", "NativeMessagingHosts", f"{HOST}.json"),
                             "chrome", [CHROMIUM_ID])

        profile = os.path.join(self._tmp.name, "profile")
        os.mkdir(profile)
        result = self.install("--browser", "chromium", "--extension-id", CHROMIUM_ID, "--bridge", self.bridge,
                              "--user-data-dir", profile)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_manifest(os.path.join(profile, "NativeMessagingHosts", f"{HOST}.json"), "chromium",
                             [CHROMIUM_ID])

    def test_system_install_into_a_scratch_root(self):
        root = os.path.join(self._tmp.name, "root")
        os.mkdir(root)
        home_before = snapshot(self.home)
        result = self.install("--system", "--root", root, "--browser", "all", "--extension-id", CHROMIUM_ID,
                              "--extension-id", FIREFOX_ID, "--bridge", self.bridge)
        self.assertEqual(result.returncode, 0, result.stderr)
        for browser, relative in SYSTEM_PATHS.items():
            self.assert_manifest(os.path.join(root, relative), browser,
                                 [FIREFOX_ID] if browser == "firefox" else [CHROMIUM_ID])
        self.assertEqual(snapshot(self.home), home_before)
        result = self.run_script(UNINSTALL, "--system", "--root", root, "--browser", "all")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual([p for p in snapshot(root) if os.path.isfile(p)], [])

    def test_macos_folders_per_user_and_system_wide_where_the_doctor_looks(self):
        doctor = load_doctor()
        ids = ("--extension-id", CHROMIUM_ID, "--extension-id", FIREFOX_ID, "--bridge", self.bridge)
        # XDG_CONFIG_HOME means nothing to the browsers on macOS.
        darwin = {"WE_HOST_SYSTEM": "Darwin", "XDG_CONFIG_HOME": os.path.join(self._tmp.name, "config")}
        root = os.path.join(self._tmp.name, "root")
        os.mkdir(root)
        for system, paths, base in ((False, MACOS_USER_PATHS, self.home), (True, MACOS_SYSTEM_PATHS, root)):
            with self.subTest(system=system):
                before = snapshot(self.home)
                options = ("--system", "--root", root) if system else ()
                result = self.install(*options, "--browser", "all", *ids, env=darwin)
                self.assertEqual(result.returncode, 0, result.stderr)
                for browser, relative in paths.items():
                    path = os.path.join(base, relative)
                    self.assert_manifest(path, browser, [FIREFOX_ID] if browser == "firefox" else [CHROMIUM_ID])
                    self.assertIn(f"installed {path}", result.stdout)
                    with mock.patch.dict(os.environ, {"WE_HOST_SYSTEM": "Darwin"}):
                        folders = doctor.manifest_folders(browser, root, self.home, darwin["XDG_CONFIG_HOME"], None)
                    self.assertIn(os.path.dirname(path), folders)
                if not system:
                    self.assertEqual(set(snapshot(self.home)) - set(before),
                                     {os.path.join(self.home, p) for p in paths.values()})
                result = self.run_script(UNINSTALL, *options, "--browser", "all", env=darwin)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(snapshot(self.home), before)
        self.assertEqual([p for p in snapshot(root) if os.path.isfile(p)], [])
        # A Chromium profile of its own is the same folder on either system.
        profile = os.path.join(self._tmp.name, "profile")
        os.mkdir(profile)
        result = self.install("--browser", "chrome", *ids[:2], *ids[4:], "--user-data-dir", profile, env=darwin)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_manifest(os.path.join(profile, "NativeMessagingHosts", f"{HOST}.json"), "chrome", [CHROMIUM_ID])

    def test_the_doctor_looks_where_the_installer_writes_on_linux(self):
        doctor = load_doctor()
        root = os.path.join(self._tmp.name, "root")
        os.mkdir(root)
        config = os.path.join(self.home, ".config")
        with mock.patch.dict(os.environ, {"WE_HOST_SYSTEM": "Linux"}):
            for browser in USER_PATHS:
                folders = doctor.manifest_folders(browser, root, self.home, config, None)
                self.assertEqual(folders, [os.path.dirname(os.path.join(self.home, USER_PATHS[browser])),
                                           os.path.dirname(os.path.join(root, SYSTEM_PATHS[browser]))])

    def test_system_install_under_a_strict_umask_is_readable_by_every_user(self):
        for umask in (0o077, 0o027):
            with self.subTest(umask=oct(umask)):
                root = tempfile.mkdtemp(dir=self._tmp.name)
                result = self.install("--system", "--root", root, "--browser", "all", "--extension-id", CHROMIUM_ID,
                                      "--extension-id", FIREFOX_ID, "--bridge", self.bridge, umask=umask)
                self.assertEqual(result.returncode, 0, result.stderr)
                for browser, relative in SYSTEM_PATHS.items():
                    path = os.path.join(root, relative)
                    self.assert_manifest(path, browser, [FIREFOX_ID] if browser == "firefox" else [CHROMIUM_ID])
                    # Every folder from the root down to the manifest: 0755.
                    level = os.path.dirname(path)
                    while level != root:
                        self.assertEqual(stat.S_IMODE(os.stat(level).st_mode), 0o755, level)
                        level = os.path.dirname(level)
                # Only the manifests and their folders: no temporary file left behind.
                self.assertEqual(sorted(p for p in snapshot(root) if os.path.isfile(p)),
                                 sorted(os.path.join(root, p) for p in SYSTEM_PATHS.values()))

    def test_system_install_refuses_a_folder_other_users_cannot_enter(self):
        root = os.path.join(self._tmp.name, "root")
        private = os.path.join(root, "etc", "opt")
        os.makedirs(private)
        os.chmod(os.path.join(root, "etc"), 0o755)
        os.chmod(private, 0o750)
        result = self.install("--system", "--root", root, "--browser", "all", "--extension-id", CHROMIUM_ID,
                              "--extension-id", FIREFOX_ID, "--bridge", self.bridge)
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn(f"{private} (mode 750) cannot be entered by other users", result.stderr)
        self.assertNotIn("installed", result.stdout)
        # All or nothing: not even the browsers before it got a manifest.
        self.assertEqual([p for p in snapshot(root) if os.path.isfile(p)], [])

    def test_a_link_planted_at_the_manifest_is_replaced_not_followed(self):
        victim = os.path.join(self._tmp.name, "victim")
        with open(victim, "w") as f:
            f.write("keep me")
        path = os.path.join(self.home, USER_PATHS["chromium"])
        os.makedirs(os.path.dirname(path))
        os.symlink(victim, path)
        result = self.install("--browser", "chromium", "--extension-id", CHROMIUM_ID, "--bridge", self.bridge,
                              umask=0o077)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertFalse(os.path.islink(path))
        self.assert_manifest(path, "chromium", [CHROMIUM_ID])
        with open(victim) as f:
            self.assertEqual(f.read(), "keep me")
        self.assertEqual(os.listdir(os.path.dirname(path)), [f"{HOST}.json"])

    def test_a_relative_bridge_path_becomes_absolute(self):
        relative = os.path.relpath(self.bridge, self._tmp.name)
        result = subprocess.run([INSTALL, "--browser", "firefox", "--extension-id", FIREFOX_ID, "--bridge", relative],
                                cwd=self._tmp.name, env={"PATH": "/usr/bin:/bin", "HOME": self.home},
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_manifest(os.path.join(self.home, USER_PATHS["firefox"]), "firefox", [FIREFOX_ID])

    def test_refusals_write_nothing(self):
        not_executable = os.path.join(self._tmp.name, "bridge.txt")
        with open(not_executable, "w") as f:
            f.write("#!/bin/sh\n")
        blocked_home = os.path.join(self._tmp.name, "blocked")
        os.mkdir(blocked_home)
        # A file where the manifest folder's parent should be: that folder cannot be made.
        with open(os.path.join(blocked_home, ".mozilla"), "w") as f:
            f.write("")
        cases = [
            ("bad chromium id: too short", ["--browser", "chromium", "--extension-id", "abcdef"], "not an extension id"),
            ("bad chromium id: letters past p", ["--browser", "chromium", "--extension-id", "abcdefghijklmnopabcdefghijklmnoz"],
             "not an extension id"),
            ("bad chromium id: upper case", ["--browser", "chromium", "--extension-id", CHROMIUM_ID.upper()],
             "not an extension id"),
            ("bad id: a URL", ["--browser", "chromium", "--extension-id", f"chrome-extension://{CHROMIUM_ID}/"],
             "not an extension id"),
            ("bad firefox id: no domain", ["--browser", "firefox", "--extension-id", "demo@"], "not an extension id"),
            ("bad firefox id: a quote", ["--browser", "firefox", "--extension-id", 'de"mo@example.org'],
             "not an extension id"),
            ("bad firefox uuid", ["--browser", "firefox", "--extension-id", "{0f1e2d3c-4b5a}"], "not an extension id"),
            ("one bad id among good ones", ["--browser", "all", "--extension-id", CHROMIUM_ID, "--extension-id",
                                            FIREFOX_ID, "--extension-id", "x y"], "not an extension id"),
            ("firefox without an add-on id", ["--browser", "firefox", "--extension-id", CHROMIUM_ID], "no Firefox add-on id"),
            ("chrome without an extension id", ["--browser", "chrome", "--extension-id", FIREFOX_ID],
             "no Chromium extension id"),
            ("no id at all", ["--browser", "chromium"], "--extension-id"),
            ("no browser", ["--extension-id", CHROMIUM_ID], "--browser"),
            ("unknown browser", ["--browser", "opera", "--extension-id", CHROMIUM_ID], "unknown browser"),
            ("missing bridge", ["--browser", "chromium", "--extension-id", CHROMIUM_ID, "--bridge",
                                os.path.join(self._tmp.name, "nothing-here")], "no bridge program"),
            ("bridge not executable", ["--browser", "chromium", "--extension-id", CHROMIUM_ID, "--bridge",
                                       not_executable], "not executable"),
            ("bridge is a folder", ["--browser", "chromium", "--extension-id", CHROMIUM_ID, "--bridge",
                                    self._tmp.name], "not a file"),
        ]
        before = snapshot(self.home)
        for name, args, message in cases:
            with self.subTest(name):
                if "--bridge" not in args:
                    args = args + ["--bridge", self.bridge]
                result = self.install(*args)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)
                self.assertEqual(snapshot(self.home), before)

        with self.subTest("a folder it cannot write; the other browsers untouched"):
            blocked_before = snapshot(blocked_home)
            result = self.install("--browser", "chromium", "--browser", "firefox", "--extension-id", CHROMIUM_ID,
                                  "--extension-id", FIREFOX_ID, "--bridge", self.bridge, env={"HOME": blocked_home})
            self.assertEqual(result.returncode, 1)
            self.assertIn("cannot create", result.stderr)
            self.assertIn(".mozilla/native-messaging-hosts", result.stderr)
            self.assertEqual([p for p in snapshot(blocked_home) if p.endswith(".json")],
                             [p for p in blocked_before if p.endswith(".json")])

    def test_uninstall_leaves_a_manifest_that_is_not_ours(self):
        path = os.path.join(self.home, USER_PATHS["chromium"])
        os.makedirs(os.path.dirname(path))
        with open(path, "w") as f:
            f.write('{"name": "com.example.impostor"}')
        result = self.run_script(UNINSTALL, "--browser", "chromium")
        self.assertEqual(result.returncode, 1)
        self.assertIn("not a manifest of", result.stderr)
        self.assertTrue(os.path.exists(path))
        # Nothing installed: nothing to do, success.
        result = self.run_script(UNINSTALL, "--browser", "chrome")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("not installed", result.stdout)

    def test_macos_tools_and_a_chain_of_links_to_the_scripts(self):
        # macOS's readlink has no -f (before 12.3) and its stat is BSD's (-f FORMAT, no -c):
        # stand-ins that behave so come first on PATH. The scripts are reached as the package
        # reaches them, through links (here a chain: absolute, then relative).
        tools = os.path.join(self._tmp.name, "bsd-tools")
        os.mkdir(tools)
        write_tool(tools, "readlink", """
for a in "$@"; do case $a in -f|-e|-m|--canonicalize*) echo "readlink: illegal option -- f" >&2; exit 1;; esac; done
exec /usr/bin/readlink "$@"
""")
        write_tool(tools, "stat", """
[ "$1" = -L ] && [ "$2" = -f ] && [ "$3" = %Lp ] && [ $# = 4 ] || { echo "stat: illegal option" >&2; exit 1; }
exec /usr/bin/python3 -c 'import os, sys; print(format(os.stat(sys.argv[1]).st_mode & 0o777, "o"))' "$4"
""")
        links = os.path.join(self._tmp.name, "bin")
        os.mkdir(links)
        hop = os.path.join(self._tmp.name, "hop")
        os.mkdir(hop)
        for script in (INSTALL, UNINSTALL):
            name = os.path.basename(script)
            os.symlink(script, os.path.join(hop, name))
            os.symlink(os.path.join("..", "hop", name), os.path.join(links, name))
        env = {"PATH": f"{tools}:/usr/bin:/bin"}
        for system in ("Darwin", "Linux"):
            with self.subTest(system=system):
                root = tempfile.mkdtemp(dir=self._tmp.name)
                os.chmod(root, 0o755)
                paths = MACOS_SYSTEM_PATHS if system == "Darwin" else SYSTEM_PATHS
                env["WE_HOST_SYSTEM"] = system
                # A browser named twice is written once.
                result = self.run_script(os.path.join(links, "install-host.sh"), "--system", "--root", root,
                                         "--browser", "firefox", "--browser", "all", "--extension-id", CHROMIUM_ID,
                                         "--extension-id", FIREFOX_ID, "--bridge", self.bridge, env=env)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(sorted(result.stdout.splitlines()),
                                 sorted(f"installed {os.path.join(root, p)}" for p in paths.values()))
                for browser, relative in paths.items():
                    self.assert_manifest(os.path.join(root, relative), browser,
                                         [FIREFOX_ID] if browser == "firefox" else [CHROMIUM_ID])
                # The BSD stat is what refuses a folder other users cannot enter.
                scratch = tempfile.mkdtemp(dir=self._tmp.name)
                private = os.path.join(scratch, paths["chromium"].split("/")[0])
                os.mkdir(private, 0o750)
                os.chmod(private, 0o750)
                result = self.run_script(os.path.join(links, "install-host.sh"), "--system", "--root", scratch,
                                         "--browser", "chromium", "--extension-id", CHROMIUM_ID,
                                         "--bridge", self.bridge, env=env)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(f"{private} (mode 750) cannot be entered by other users", result.stderr)
                result = self.run_script(os.path.join(links, "uninstall-host.sh"), "--system", "--root", root,
                                         "--browser", "all", env=env)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual([p for p in snapshot(root) if os.path.isfile(p)], [])

    def test_no_construct_newer_than_the_bash_of_macos(self):
        # macOS ships bash 3.2, which nothing here can run; these are the constructs of later
        # versions that a change to the scripts could bring in.
        newer = [
            (r"\bdeclare\s+-[a-zA-Z]*[Ang]", "associative arrays, declare -g or namerefs (bash 4)"),
            (r"\blocal\s+-[a-zA-Z]*n", "namerefs (bash 4.3)"),
            (r"\b(mapfile|readarray|coproc)\b", "mapfile, readarray, coproc (bash 4)"),
            (r"\$\{[^}]*(,,?|\^\^?)\}", "case changes in expansions (bash 4)"),
            (r"\$\{[^}]*@[QEPAaUuLK]\}", "transformations ${var@Q} (bash 4.4)"),
            (r"&>>", "&>> (bash 4)"),
            (r"\|&", "|& (bash 4)"),
            (r";;&|;&", "case fall-through ;& ;;& (bash 4)"),
            (r"\[-[0-9]+\]\}", "negative array index (bash 4.3)"),
            (r"\bwait\s+-n\b", "wait -n (bash 4.3)"),
            (r"\bshopt\s+-s\s+(globstar|lastpipe)", "globstar, lastpipe (bash 4)"),
            (r"\$\{?EPOCH(SECONDS|REALTIME)", "EPOCHSECONDS (bash 5)"),
            (r"\breadlink\s+-[a-zA-Z]*[fem]", "readlink -f (GNU; macOS before 12.3 has none)"),
            (r"\bstat\s+(-\w+\s+)*-c\b(?!.*\|\|)", "GNU stat -c without the BSD form beside it"),
        ]
        for script in (INSTALL, UNINSTALL):
            with open(script, encoding="utf-8") as f:
                lines = f.read().splitlines()
            # Shell lines only: comments and the Python of the here-document are not bash.
            code, in_python = [], False
            for number, line in enumerate(lines, 1):
                if in_python:
                    in_python = line != "PY"
                    continue
                in_python = "<<'PY'" in line
                if not line.lstrip().startswith("#"):
                    code.append((number, line))
            self.assertGreater(len(code), 0)
            for pattern, what in newer:
                for number, line in code:
                    with self.subTest(script=os.path.basename(script), construct=what):
                        self.assertIsNone(re.search(pattern, line), f"{number}: {line}")


def write_tool(folder, name, body):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh" + body)
    os.chmod(path, 0o755)


if __name__ == "__main__":
    unittest.main()
