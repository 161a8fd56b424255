"""Shared helpers of the installer, package and doctor tests."""

import json
import os
import struct
import subprocess

SOURCE_DIR = os.environ.get("WE_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
VERSION_REQUEST = '{"c":10,"i":"1.a"}'
VERSION_REPLY = {"i": "1.a", "verNat": "1.0.0", "contractNat": "v1", "minimumExtensionForBridge": "1.0.0"}


def bridge_path():
    """The bridge of this build (CTest sets WE_BRIDGE), else the release build's."""
    return os.environ.get("WE_BRIDGE") or os.path.join(SOURCE_DIR, "build", "release", "src", "bridge")


def provision_path():
    return os.environ.get("WE_PROVISION") or os.path.join(SOURCE_DIR, "build", "release", "src", "provision")


def snapshot(root):
    """Every file under root with its bytes (folders are not listed)."""
    files = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                files[path] = f.read()
    return dict(sorted(files.items()))


def frame(text):
    data = text.encode()
    return struct.pack("=I", len(data)) + data


def frames(data):
    out = []
    while len(data) >= 4:
        (length,) = struct.unpack("=I", data[:4])
        out.append(json.loads(data[4:4 + length]))
        data = data[4 + length:]
    return out


def ask_version(bridge, env):
    """Runs the bridge with one version request; returns (replies, exit status, log)."""
    result = subprocess.run([bridge], input=frame(VERSION_REQUEST), capture_output=True, env=env, timeout=30)
    return frames(result.stdout), result.returncode, result.stderr.decode(errors="replace")


class PcscStack:
    """A private pcscd with the virtual reader and a card (scripts/pcsc-stack.sh)."""

    SCRIPT = os.path.join(SOURCE_DIR, "scripts", "pcsc-stack.sh")

    def __init__(self, folder):
        self.folder = folder
        self.env = {}

    @staticmethod
    def missing():
        """Why the stack cannot run here, or None."""
        if not os.path.exists("/usr/sbin/pcscd"):
            return "pcscd is not installed"
        if not os.path.exists("/usr/lib/pcsc/drivers/serial/libifdvpcd.so"):
            return "vsmartcard-vpcd is not installed"
        return None

    def start(self):
        result = subprocess.run([self.SCRIPT, "start", self.folder], capture_output=True, text=True, timeout=60,
                                stdin=subprocess.DEVNULL)
        if result.returncode != 0:
            raise RuntimeError(f"pcsc-stack.sh start failed: {result.stderr}")
        for line in result.stdout.splitlines():
            name, _, value = line.partition("=")
            self.env[name] = value
        return self.env

    def run(self, *args):
        return subprocess.run([self.SCRIPT, *args, self.folder], capture_output=True, text=True, timeout=60,
                              stdin=subprocess.DEVNULL)

    def stop(self):
        subprocess.run([self.SCRIPT, "stop", self.folder], capture_output=True, timeout=60, stdin=subprocess.DEVNULL)


def sanitizer_env():
    """The sanitizer settings of the test run (suppressions), for programs started with a
    minimal environment."""
    return {k: v for k, v in os.environ.items()
            if k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS")}
