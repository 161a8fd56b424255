"""The manual pages (packaging/man) beside the commands they describe: every command and
option a command's own help offers is in its page, and groff renders each page without a
warning. And LICENSE is the Apache License 2.0 as Debian ships it."""

import os
import re
import shutil
import subprocess
import unittest

from support import SOURCE_DIR

MAN_DIR = os.path.join(SOURCE_DIR, "packaging", "man")
SIGNER = os.path.join(SOURCE_DIR, "tools", "cardbridge-sign", "cardbridge-sign")
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else "python3"
ENV = {"PATH": "/usr/bin:/bin", "PYTHONDONTWRITEBYTECODE": "1"}


def help_text(*command):
    result = subprocess.run(command, capture_output=True, text=True, timeout=60, env=ENV, stdin=subprocess.DEVNULL)
    assert result.returncode == 0, result.stderr
    return result.stdout


def long_options(text):
    return set(re.findall(r"(?<![\w-])--[a-z][a-z-]*[a-z]", text))


def page(name):
    with open(os.path.join(MAN_DIR, name), encoding="utf-8") as f:
        return f.read()


def roff(word):
    return word.replace("-", r"\-")


class ManualPages(unittest.TestCase):
    def assert_documented(self, page_name, words):
        source = page(page_name)
        self.assertTrue(words)
        for word in sorted(words):
            with self.subTest(page=page_name, word=word):
                # The word as roff writes it, not as the start of a longer option.
                found = re.search(re.escape(roff(word)) + r"(?![a-z]|\\-[a-z])", source)
                self.assertIsNotNone(found, f"{word} is not in {page_name}")

    def test_install_host(self):
        text = help_text(os.path.join(SOURCE_DIR, "scripts", "install-host.sh"), "--help")
        self.assert_documented("cardbridge-install-host.1", long_options(text) | {"install", "uninstall"})
        # Uninstall takes the options of the usage line that starts with it.
        usage = re.search(r"^\s*install-host\.sh uninstall .*?(?=\n\s*\n)", text, re.M | re.S).group(0)
        self.assert_documented("cardbridge-uninstall-host.1", long_options(usage))

    def test_doctor(self):
        text = help_text(PYTHON, os.path.join(SOURCE_DIR, "scripts", "doctor.py"), "--help")
        self.assert_documented("cardbridge-doctor.1", long_options(text) | {"chromium", "chrome", "firefox"})

    def test_signer(self):
        text = help_text(SIGNER, "--help")
        commands = set(re.search(r"\{([a-z,-]+)\}", text).group(1).split(","))
        self.assert_documented("cardbridge-sign.1", commands)
        options = set()
        for command in commands:
            options |= long_options(help_text(SIGNER, command, "--help"))
        self.assert_documented("cardbridge-sign.1", options)

    def test_provision(self):
        with open(os.path.join(SOURCE_DIR, "src", "provision", "provision.h")) as f:
            words = set(re.findall(r'WE_PROVISION_[A-Z]+\[\] = "([a-z]+)";', f.read()))
        self.assertEqual(words, {"put", "delete"})
        self.assert_documented("cardbridge-provision.1", {f"cardbridge-provision {w}" for w in words})

    def test_pages_render_without_warnings(self):
        if not shutil.which("groff"):
            self.skipTest("groff is not installed (package groff-base)")
        for name in sorted(os.listdir(MAN_DIR)):
            with self.subTest(name):
                source = page(name)
                self.assertRegex(source, r"^\.TH " + re.escape(roff(name.rsplit(".", 1)[0]).upper()) +
                                 r" " + name.rsplit(".", 1)[1] + " ")
                result = subprocess.run(["groff", "-man", "-ww", "-z", "-Tutf8"], input=source, capture_output=True,
                                        text=True, timeout=60)
                self.assertEqual((result.returncode, result.stderr), (0, ""))


class Licence(unittest.TestCase):
    def test_license_is_the_apache_license(self):
        with open(os.path.join(SOURCE_DIR, "LICENSE"), encoding="utf-8") as f:
            text = f.read()
        self.assertIn("Apache License\n                           Version 2.0, January 2004", text)
        debian_copy = "/usr/share/common-licenses/Apache-2.0"
        if os.path.exists(debian_copy):
            with open(debian_copy, encoding="utf-8") as f:
                self.assertEqual(text, f.read())


if __name__ == "__main__":
    unittest.main()
