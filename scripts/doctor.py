#!/usr/bin/python3
"""cardbridge doctor: finds out why a browser cannot reach the smart card, and says what to fix.

Checks, in order: the PC/SC service (pcscd) with its readers and cards; the Secret Service
with its default collection and the provisioned key records (ids and states only, never key
material: records cross the bus only encrypted, and are read in place and wiped); each
browser's native-messaging manifest for the bridge; that each bridge a manifest names
answers a version request; browsers installed as a Snap or Flatpak. On macOS the PCSC
framework's service, and the keychain for a key record of each kind (found by name only:
never read, so their states are not checked).

Exit status 0 when all is well, 1 when something needs fixing, 2 for a usage error.
"""

import argparse
import ctypes
import hashlib
import hmac
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import time

# Build-time settings: the copy CMake installs has them filled in; a checkout runs with the
# build's defaults.
SERVICE_BASE = "@WE_DOCTOR_SERVICE_BASE@"
INSTALLED = not SERVICE_BASE.startswith("@")
if not INSTALLED:
    SERVICE_BASE = "org.cardbridge"
# The commands the advice names: the installed ones, or those of this checkout.
INSTALL_HOST = "cardbridge-install-host" if INSTALLED else "scripts/install-host.sh"
PROVISION = "cardbridge-provision" if INSTALLED else "build/release/src/provision"
HOST_NAME = "org.cardbridge.bridge"
VERSION_REQUEST = b'{"c":10,"i":"1.a"}'

BROWSERS = {
    # name: (label, per-user folder under the config home or HOME, system folder, programs)
    "chromium": ("Chromium", ("config", "chromium/NativeMessagingHosts"), "etc/chromium/native-messaging-hosts",
                 ["chromium", "chromium-browser", "/usr/lib/chromium/chromium"]),
    "chrome": ("Google Chrome", ("config", "google-chrome/NativeMessagingHosts"), "etc/opt/chrome/native-messaging-hosts",
               ["google-chrome", "google-chrome-stable", "/opt/google/chrome/chrome"]),
    "firefox": ("Firefox", ("home", ".mozilla/native-messaging-hosts"), "usr/lib/mozilla/native-messaging-hosts",
                ["firefox", "firefox-esr"]),
}
# On macOS (uname -s is Darwin): (per-user folder under HOME, system folder).
MACOS_FOLDERS = {
    "chromium": ("Library/Application Support/Chromium/NativeMessagingHosts",
                 "Library/Application Support/Chromium/NativeMessagingHosts"),
    "chrome": ("Library/Application Support/Google/Chrome/NativeMessagingHosts",
               "Library/Google/Chrome/NativeMessagingHosts"),
    "firefox": ("Library/Application Support/Mozilla/NativeMessagingHosts",
                "Library/Application Support/Mozilla/NativeMessagingHosts"),
}
SANDBOXED = {
    # name: (snap names, flatpak application ids)
    "chromium": (["chromium"], ["org.chromium.Chromium"]),
    "chrome": ([], ["com.google.Chrome"]),
    "firefox": (["firefox"], ["org.mozilla.firefox"]),
}
CHROMIUM_ID = re.compile(r"^[a-p]{32}$")
# The Secret Service's encrypted transfer: Diffie-Hellman in the 1024-bit MODP group of
# RFC 2409 (generator 2), HKDF-SHA256 of the shared secret to an AES-128 key, CBC with
# PKCS#7 padding. The doctor never opens a "plain" session: key records hold secrets.
SECRET_ALGORITHM = "dh-ietf1024-sha256-aes128-cbc-pkcs7"
DH_PRIME = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF", 16)


class Report:
    def __init__(self, out):
        self.out = out
        self.problems = 0

    def section(self, title):
        print(f"\n== {title}", file=self.out)

    def ok(self, text):
        print(f"  ok       {text}", file=self.out)

    def note(self, text):
        print(f"  note     {text}", file=self.out)

    def problem(self, text, fix):
        self.problems += 1
        print(f"  PROBLEM  {text}", file=self.out)
        print(f"           fix: {fix}", file=self.out)


# ---- PC/SC -------------------------------------------------------------------------------

def reader_state_type(dword):
    """SCARD_READERSTATE with the platform's DWORD. Every field before the ATR is aligned
    whether or not the platform packs the record, and one record is passed at a time."""
    class ReaderState(ctypes.Structure):
        _fields_ = [("szReader", ctypes.c_char_p), ("pvUserData", ctypes.c_void_p),
                    ("dwCurrentState", dword), ("dwEventState", dword),
                    ("cbAtr", dword), ("rgbAtr", ctypes.c_ubyte * 33)]
    return ReaderState


class PcscPlatform:
    """The PC/SC client library of a system, its integer widths and what to tell the user.
    pcsc-lite makes DWORD and LONG unsigned long and long (64-bit on 64-bit Linux) and its
    context a LONG; the macOS PCSC framework makes DWORD and LONG 32-bit and its context an
    int32_t."""

    def __init__(self, library, dword, long, context, scope, texts):
        self.library, self.dword, self.long, self.context, self.scope = library, dword, long, context, scope
        self.reader_state = reader_state_type(dword)
        self.texts = texts


PCSC_LINUX = PcscPlatform(
    "libpcsclite.so.1", ctypes.c_ulong, ctypes.c_long, ctypes.c_long, 2, {  # SCARD_SCOPE_SYSTEM
        "section": "Smart-card service (pcscd)",
        "no library": ("the PC/SC client library is missing", "install it: sudo apt install libpcsclite1 pcscd"),
        "no service": ("pcscd does not answer: the smart-card service is not running",
                       "install and start it: sudo apt install pcscd && sudo systemctl enable --now pcscd.socket"),
        "refused": ("pcscd refused a connection (PC/SC code 0x{rv:08X})",
                    "restart it: sudo systemctl restart pcscd; see journalctl -u pcscd"),
        "answers": "pcscd answers",
        "no reader": ("pcscd sees no smart-card reader",
                      "plug the reader in; if it still does not show, install its driver (most USB readers: "
                      "sudo apt install libccid) and restart pcscd"),
        "no listing": ("pcscd did not list its readers (PC/SC code 0x{rv:08X})", "restart it: sudo systemctl restart pcscd"),
    })
PCSC_MACOS = PcscPlatform(
    "/System/Library/Frameworks/PCSC.framework/PCSC", ctypes.c_uint32, ctypes.c_int32, ctypes.c_int32,
    0, {  # SCARD_SCOPE_USER, as the bridge asks
        "section": "Smart-card service (PCSC framework)",
        "no library": ("the PCSC framework cannot be loaded",
                       "it is part of macOS: check that /System/Library/Frameworks/PCSC.framework is there"),
        "no service": ("the smart-card service does not answer (macOS runs it while a reader is attached)",
                       "plug the reader in; if it is plugged in, unplug it and plug it in again"),
        "refused": ("the smart-card service refused a connection (PC/SC code 0x{rv:08X})",
                    "unplug the reader and plug it in again; if that does not help, restart the Mac"),
        "answers": "the smart-card service answers",
        "no reader": ("the smart-card service sees no reader",
                      "plug the reader in; a reader macOS does not know needs its maker's driver"),
        "no listing": ("the smart-card service did not list its readers (PC/SC code 0x{rv:08X})",
                       "unplug the reader and plug it in again"),
    })

SCARD_STATE_EMPTY, SCARD_STATE_PRESENT, SCARD_STATE_EXCLUSIVE, SCARD_STATE_MUTE = 0x10, 0x20, 0x80, 0x200
SCARD_E_NO_SERVICE, SCARD_E_NO_READERS, SCARD_E_TIMEOUT = 0x8010001D, 0x8010002E, 0x8010000A


def pcsc_platform():
    return PCSC_MACOS if host_system() == "Darwin" else PCSC_LINUX


def check_pcsc(report):
    platform = pcsc_platform()
    texts = platform.texts

    def problem(key, **values):
        text, fix = texts[key]
        report.problem(text.format(**values), fix)

    report.section(texts["section"])
    try:
        # WE_PCSC_LIBRARY: another library of the same widths in its place (tests).
        lib = ctypes.CDLL(os.environ.get("WE_PCSC_LIBRARY") or platform.library)
    except OSError:
        problem("no library")
        return
    dword, context = platform.dword, platform.context
    lib.SCardEstablishContext.restype = platform.long
    lib.SCardEstablishContext.argtypes = [dword, ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(context)]
    lib.SCardReleaseContext.restype = platform.long
    lib.SCardReleaseContext.argtypes = [context]
    lib.SCardListReaders.restype = platform.long
    lib.SCardListReaders.argtypes = [context, ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(dword)]
    lib.SCardGetStatusChange.restype = platform.long
    lib.SCardGetStatusChange.argtypes = [context, dword, ctypes.POINTER(platform.reader_state), dword]
    ctx = context(0)
    rv = lib.SCardEstablishContext(platform.scope, None, None, ctypes.byref(ctx)) & 0xFFFFFFFF
    if rv != 0:
        problem("no service" if rv == SCARD_E_NO_SERVICE else "refused", rv=rv)
        return
    try:
        report.ok(texts["answers"])
        size = dword(0)
        rv = lib.SCardListReaders(ctx, None, None, ctypes.byref(size)) & 0xFFFFFFFF
        names = []
        if rv == 0 and size.value:
            buffer = ctypes.create_string_buffer(size.value)
            rv = lib.SCardListReaders(ctx, None, buffer, ctypes.byref(size)) & 0xFFFFFFFF
            names = [n.decode(errors="replace") for n in buffer.raw[:size.value].split(b"\0") if n]
        if rv == SCARD_E_NO_READERS or (rv == 0 and not names):
            problem("no reader")
            return
        if rv != 0:
            problem("no listing", rv=rv)
            return
        cards = 0
        for name in names:
            state = platform.reader_state(name.encode(), None, 0, 0, 0)
            rv = lib.SCardGetStatusChange(ctx, 0, ctypes.byref(state), 1) & 0xFFFFFFFF
            if rv not in (0, SCARD_E_TIMEOUT):
                report.note(f"reader '{name}': state unknown (PC/SC code 0x{rv:08X})")
                continue
            events = state.dwEventState
            if events & SCARD_STATE_PRESENT:
                cards += 1
                atr = bytes(state.rgbAtr[:min(state.cbAtr, 33)]).hex(" ").upper()
                extra = ""
                if events & SCARD_STATE_MUTE:
                    extra = " but it does not answer (mute: turn it round or try another card)"
                elif events & SCARD_STATE_EXCLUSIVE:
                    extra = ", held exclusively by another program"
                report.ok(f"reader '{name}': card present (ATR {atr}){extra}")
            else:
                report.ok(f"reader '{name}': no card")
        if not cards:
            report.note("no card in any reader: insert the card before using it in the browser")
    finally:
        lib.SCardReleaseContext(ctx)


# ---- Secret Service ----------------------------------------------------------------------

def check_secret_service(report):
    report.section("Key store (Secret Service)")
    try:
        import dbus
    except ImportError:
        report.problem("the doctor needs Python's D-Bus module", "install it: sudo apt install python3-dbus")
        return
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS") and not os.path.exists(
            f"/run/user/{os.getuid()}/bus"):
        report.problem("no D-Bus session bus: the bridge finds its keys only inside a desktop session",
                       "run this (and the browser) in your desktop session, not over a bare ssh or sudo")
        return
    timeout = 5
    try:
        bus = dbus.SessionBus()
        service = bus.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets")
        api = dbus.Interface(service, "org.freedesktop.Secret.Service")
        default = str(api.ReadAlias("default", timeout=timeout))
    except dbus.exceptions.DBusException as e:
        report.problem(f"no Secret Service answers on the session bus ({e.get_dbus_name()})",
                       "install and start a keyring: sudo apt install gnome-keyring, then log in again")
        return
    report.ok("the Secret Service answers")
    if default == "/":
        report.problem("the Secret Service has no default keyring",
                       "create one and make it the default (Passwords and Keys / seahorse)")
        return
    properties = dbus.Interface(bus.get_object("org.freedesktop.secrets", default), "org.freedesktop.DBus.Properties")
    try:
        locked = bool(properties.Get("org.freedesktop.Secret.Collection", "Locked", timeout=timeout))
    except dbus.exceptions.DBusException as e:
        report.problem(f"the default keyring cannot be read ({e.get_dbus_name()})", "restart the keyring: log in again")
        return
    if locked:
        report.problem("the default keyring is locked: the bridge never asks to unlock it, so it finds no keys",
                       "unlock it (log in again, or open Passwords and Keys / seahorse and unlock 'Login')")
        return
    report.ok("the default keyring is unlocked")
    check_key_records(report, bus, api, timeout)


def check_key_records(report, bus, api, timeout):
    import dbus
    unlocked, locked = api.SearchItems({"xdg:schema": f"{SERVICE_BASE}.KeyRecord"}, timeout=timeout)
    records = []
    if unlocked:
        try:
            session = EncryptedSession(bus, api, timeout)
        except ImportError:
            report.problem("the doctor needs the Mbed TLS library (libmbedcrypto) to read key records encrypted",
                           "install it: sudo apt install libmbedcrypto7")
            return
        except dbus.exceptions.DBusException as e:
            report.problem(f"the Secret Service offers no encrypted session ({e.get_dbus_name()}), and the "
                           "doctor does not read key records in the clear",
                           f"use a Secret Service that offers {SECRET_ALGORITHM} (gnome-keyring does)")
            return
        try:
            secrets = api.GetSecrets(unlocked, session.path, timeout=timeout, byte_arrays=True)
        finally:
            session.close()
        for path in unlocked:
            attributes = dbus.Interface(bus.get_object("org.freedesktop.secrets", path),
                                        "org.freedesktop.DBus.Properties").Get(
                "org.freedesktop.Secret.Item", "Attributes", timeout=timeout)
            kind = str(attributes.get("service", "")).removeprefix(SERVICE_BASE + ".")
            scope, _, key_id = str(attributes.get("account", "")).partition("/")
            value, length = session.decrypt(secrets[path]) if path in secrets else (bytearray(), 0)
            try:
                records.append((kind, scope, key_id, record_state(value, length)))
            finally:
                value[:] = bytes(len(value))  # only the state leaves this function
    if locked:
        report.problem(f"{len(locked)} key record(s) are in a locked keyring",
                       "unlock that keyring, or provision the records again into the default one")
    now = int(time.time() * 1000)
    usable = {"envelope": 0, "signing": 0, "bootstrap": 0}
    for kind, scope, key_id, state in sorted(records, key=lambda r: r[:3]):
        if scope != "user":
            continue  # the provisioning tool's test scope: never read by the bridge
        verdict = judge(state, now)
        if verdict in ("active", "retiring"):
            report.ok(f"{kind} key record '{key_id}': {verdict}")
            if kind in usable:
                usable[kind] += 1
        else:
            report.note(f"{kind} key record '{key_id}': {verdict}")
    provision = f"{PROVISION} put < RECORD.json (records come from the web application's operator)"
    if not usable["envelope"]:
        report.problem("no usable envelope key record: the bridge cannot open any command",
                       f"store the envelope key record: {provision}")
    if not usable["signing"] and not usable["bootstrap"]:
        report.problem("no usable signing or bootstrap key record: the bridge cannot check any command's signature",
                       f"store the signing key record: {provision}")


# ---- Keychain (macOS) --------------------------------------------------------------------

def check_keychain(report):
    """The key records are generic-password items of the user's keychain: service
    SERVICE_BASE.<kind>, account <scope>/<key id>. The security tool finds one of each kind
    by its service, without the options that print the secret (-g, -w): reading a record
    would make the keychain ask the user (its access list trusts the program that wrote it),
    so their states are not read. The tool shows the first matching item only."""
    report.section("Key store (keychain)")
    security = shutil.which("security", path=os.environ.get("PATH", "/usr/bin:/bin"))
    if not security:
        report.problem("the security tool is missing, so the keychain cannot be searched",
                       "it is part of macOS: run the doctor with /usr/bin on PATH")
        return
    found = set()
    for kind in ("envelope", "signing", "bootstrap"):
        try:
            result = subprocess.run([security, "find-generic-password", "-s", f"{SERVICE_BASE}.{kind}"],
                                    capture_output=True, text=True, timeout=10, stdin=subprocess.DEVNULL)
        except (OSError, subprocess.TimeoutExpired) as e:
            report.problem(f"the keychain could not be searched ({e})", "unlock the login keychain, then run the doctor again")
            return
        if result.returncode == 44:  # errSecItemNotFound
            continue
        account = KEYCHAIN_ACCOUNT.search(result.stdout) if result.returncode == 0 else None
        if not account:
            reason = (result.stderr.strip().splitlines() or [f"exit status {result.returncode}"])[-1]
            report.problem(f"the keychain could not be searched for {kind} key records ({reason})",
                           "unlock the login keychain (Keychain Access), then run the doctor again")
            return
        scope, _, key_id = account.group(1).partition("/")
        found.add(kind)
        if scope == "user":
            report.ok(f"{kind} key record '{key_id}' is in the keychain")
        else:
            report.note(f"{kind} key record '{key_id}' of scope '{scope}' is in the keychain: the bridge reads scope "
                        "'user' only (and the security tool shows one record of each kind)")
    provision = f"{PROVISION} put < RECORD.json (records come from the web application's operator)"
    if "envelope" not in found:
        report.problem("no envelope key record in the keychain: the bridge cannot open any command",
                       f"store the envelope key record: {provision}")
    if "signing" not in found and "bootstrap" not in found:
        report.problem("no signing or bootstrap key record in the keychain: the bridge cannot check any command's "
                       "signature", f"store the signing key record: {provision}")
    report.note("on macOS the records are not read, so whether they are expired or revoked is not checked here")


# The account attribute in what security find-generic-password prints: "acct"<blob>="user/id",
# or the bytes in hexadecimal followed by the text.
KEYCHAIN_ACCOUNT = re.compile(r'^\s*"acct"<blob>=(?:0x[0-9A-Fa-f]+\s+)?"(.*)"\s*$', re.MULTILINE)


class EncryptedSession:
    """A Secret Service session whose secrets cross the bus only encrypted. decrypt() gives
    the plaintext in a bytearray the caller wipes: no other copy is made. The key exchange and
    HKDF use Python's own integers and hmac; AES comes from the Mbed TLS library the bridge
    itself links, so the doctor needs no cryptography package of its own."""

    def __init__(self, bus, api, timeout):
        import dbus
        self.bus, self.timeout = bus, timeout
        self.aes = _mbedcrypto()
        private = int.from_bytes(os.urandom(128), "big") % (DH_PRIME - 3) + 2
        public = pow(2, private, DH_PRIME).to_bytes(128, "big")
        output, self.path = api.OpenSession(SECRET_ALGORITHM, dbus.ByteArray(public), timeout=timeout,
                                            byte_arrays=True)
        peer = int.from_bytes(bytes(output), "big")
        if not 1 < peer < DH_PRIME - 1:
            self.close()
            raise dbus.exceptions.DBusException("the service's public key is not usable",
                                                name="org.freedesktop.DBus.Error.InvalidArgs")
        shared = pow(peer, private, DH_PRIME).to_bytes(128, "big")
        # HKDF-SHA256 without salt or info, 16 bytes: one block of the expand step.
        prk = hmac.new(bytes(32), shared, hashlib.sha256).digest()
        self.key = hmac.new(prk, b"\x01", hashlib.sha256).digest()[:16]

    def decrypt(self, secret):
        """(bytearray, length of the record in it) of a Secret structure; (empty, 0) when it
        does not decrypt."""
        iv, ciphertext = bytearray(secret[1]), bytes(secret[2])
        if len(iv) != 16 or not ciphertext or len(ciphertext) % 16:
            return bytearray(), 0
        plain = bytearray(len(ciphertext))
        context = ctypes.create_string_buffer(_AES_CONTEXT_BYTES)
        self.aes.mbedtls_aes_init(context)
        try:
            key = (ctypes.c_ubyte * 16).from_buffer_copy(self.key)
            if self.aes.mbedtls_aes_setkey_dec(context, key, 128) != 0:
                return bytearray(), 0
            out = (ctypes.c_ubyte * len(plain)).from_buffer(plain)
            status = self.aes.mbedtls_aes_crypt_cbc(context, _MBEDTLS_AES_DECRYPT, len(ciphertext),
                                                    (ctypes.c_ubyte * 16).from_buffer(iv), ciphertext, out)
            del out
            ctypes.memset(key, 0, 16)
        finally:
            self.aes.mbedtls_aes_free(context)  # wipes the round keys
        if status != 0:
            return plain, 0
        length = len(plain)
        pad = plain[length - 1]
        if not 1 <= pad <= 16 or any(plain[i] != pad for i in range(length - pad, length)):
            return plain, 0
        return plain, length - pad

    def close(self):
        import dbus
        try:
            self.bus.get_object("org.freedesktop.secrets", self.path).Close(
                dbus_interface="org.freedesktop.Secret.Session", timeout=self.timeout)
        except dbus.exceptions.DBusException:
            pass


_MBEDTLS_AES_DECRYPT = 0
_AES_CONTEXT_BYTES = 1024  # mbedtls_aes_context is under 300 bytes in 2.28; room to spare


def _mbedcrypto():
    """The Mbed TLS crypto library (the bridge's own dependency), for AES-CBC."""
    import ctypes.util
    name = ctypes.util.find_library("mbedcrypto")
    if not name:
        raise ImportError("libmbedcrypto")
    lib = ctypes.CDLL(name)
    lib.mbedtls_aes_init.argtypes = lib.mbedtls_aes_free.argtypes = [ctypes.c_void_p]
    lib.mbedtls_aes_setkey_dec.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint]
    lib.mbedtls_aes_crypt_cbc.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_size_t, ctypes.c_void_p,
                                          ctypes.c_char_p, ctypes.c_void_p]
    return lib


_RECORD_TIMES = ("activatedAt", "expiresAt")
_STATES = ("active", "retiring", "revoked")


def record_state(value, length):
    """The "state", "activatedAt" and "expiresAt" of the key record in value[:length], or None
    when it is not a JSON object. The record is read in place: no copy of it (nor of its key
    material) is made, only of these three members' values."""
    ws = b" \t\r\n"

    def skip_ws(i):
        while i < length and value[i] in ws:
            i += 1
        return i

    def string_end(i):  # value[i] is '"': the index after the closing quote, or -1
        i += 1
        while i < length:
            if value[i] == 0x5C:  # backslash: the next byte is escaped
                i += 2
            elif value[i] == 0x22:
                return i + 1
            elif value[i] < 0x20:
                return -1
            else:
                i += 1
        return -1

    def value_end(i):  # the index after the JSON value at i, or -1
        if i >= length:
            return -1
        if value[i] == 0x22:
            return string_end(i)
        if value[i] in b"[{":
            depth = 0
            while i < length:
                c = value[i]
                if c == 0x22:
                    i = string_end(i)
                    if i < 0:
                        return -1
                    continue
                if c in b"[{":
                    depth += 1
                elif c in b"]}":
                    depth -= 1
                    if depth == 0:
                        return i + 1
                i += 1
            return -1
        start = i
        while i < length and value[i] not in b",}] \t\r\n":
            i += 1
        return i if i > start else -1

    state = {"state": None, "activatedAt": None, "expiresAt": None}
    i = skip_ws(0)
    if i >= length or value[i] != 0x7B:  # '{'
        return None
    i = skip_ws(i + 1)
    if i < length and value[i] == 0x7D:
        i += 1
    else:
        while True:
            if i >= length or value[i] != 0x22:
                return None
            name_end = string_end(i)
            if name_end < 0:
                return None
            quoted = bytes(value[i:name_end])  # a member name: never key material
            try:
                name = json.loads(quoted) if b"\\" in quoted else quoted[1:-1].decode()
            except ValueError:
                return None
            i = skip_ws(name_end)
            if i >= length or value[i] != 0x3A:  # ':'
                return None
            start = skip_ws(i + 1)
            end = value_end(start)
            if end < 0:
                return None
            if name == "state":
                # Short enough for a state word only; anything longer is no state anyway.
                text = bytes(value[start:end]) if value[start] == 0x22 and end - start <= 64 else b'""'
                try:
                    word = json.loads(text)
                except ValueError:
                    return None
                state["state"] = word if word in _STATES else "?"
            elif name in _RECORD_TIMES:
                digits = bytes(value[start:end]) if end - start <= 21 else b""
                state[name] = int(digits) if re.fullmatch(rb"-?[0-9]+", digits) else "?"
            i = skip_ws(end)
            if i < length and value[i] == 0x2C:  # ','
                i = skip_ws(i + 1)
                continue
            if i < length and value[i] == 0x7D:
                i += 1
                break
            return None
    return state if skip_ws(i) == length else None


def judge(state, now):
    if state is None:
        return "unreadable (not a key record: provision it again)"
    name = state.get("state")
    if name not in ("active", "retiring", "revoked"):
        return "malformed state (provision it again)"
    if name == "revoked":
        return "revoked"
    expires, activated = state.get("expiresAt"), state.get("activatedAt")
    if isinstance(expires, int) and expires and now >= expires:
        return "expired"
    if isinstance(activated, int) and activated > now:
        return "not active yet"
    return name


# ---- Browsers ----------------------------------------------------------------------------

def host_system():
    """What uname -s prints, or WE_HOST_SYSTEM when set (for tests)."""
    return os.environ.get("WE_HOST_SYSTEM") or os.uname().sysname


def manifest_folders(browser, root, home, config_home, user_data_dir):
    label, (base, relative), system, _ = BROWSERS[browser]
    if host_system() == "Darwin":
        base, relative, system = "home", *MACOS_FOLDERS[browser]
    folders = []
    if user_data_dir and browser != "firefox":
        folders.append(os.path.join(user_data_dir, "NativeMessagingHosts"))
    elif home:
        folders.append(os.path.join(config_home if base == "config" else home, relative))
    folders.append(os.path.join(root, system))
    return folders


def installed(browser, root, path):
    for program in BROWSERS[browser][3]:
        if program.startswith("/"):
            if os.path.exists(os.path.join(root, program.lstrip("/"))):
                return True
        elif root == "/" and shutil.which(program, path=path):
            return True
        elif root != "/" and any(os.path.exists(os.path.join(root, d, program)) for d in ("usr/bin", "bin")):
            return True
    return False


def sandboxed(browser, root, home):
    """How the browser is installed in a sandbox, if it is."""
    snaps, flatpaks = SANDBOXED[browser]
    found = []
    for snap in snaps:
        if os.path.exists(os.path.join(root, "snap", snap)) or os.path.exists(os.path.join(root, "snap/bin", snap)):
            found.append("Snap")
    for app in flatpaks:
        places = [os.path.join(root, "var/lib/flatpak/app", app)]
        if home:
            places.append(os.path.join(home, ".local/share/flatpak/app", app))
        if any(os.path.exists(p) for p in places):
            found.append("Flatpak")
    return sorted(set(found))


def check_browsers(report, args):
    home = os.environ.get("HOME", "")
    config_home = os.environ.get("XDG_CONFIG_HOME") or (os.path.join(home, ".config") if home else "")
    root = args.system_root
    path = os.environ.get("PATH", "/usr/bin:/bin")
    chosen = args.browser or []
    if not chosen:
        for browser in BROWSERS:
            present = any(os.path.exists(os.path.join(f, f"{HOST_NAME}.json"))
                          for f in manifest_folders(browser, root, home, config_home, args.chromium_user_data_dir))
            if present or installed(browser, root, path) or sandboxed(browser, root, home):
                chosen.append(browser)
    bridges = {}
    report.section("Browser manifests")
    if not chosen:
        report.problem("no supported browser found (Chromium, Google Chrome, Firefox) and no manifest of the bridge",
                       f"install a browser, then: {INSTALL_HOST} --browser NAME --extension-id ID")
    expected_chromium = [i for i in args.extension_id if CHROMIUM_ID.match(i)]
    expected_firefox = [i for i in args.extension_id if not CHROMIUM_ID.match(i)]
    for browser in chosen:
        label = BROWSERS[browser][0]
        for kind in sandboxed(browser, root, home):
            report.problem(f"{label} is installed as a {kind}: its sandbox keeps native-messaging hosts out "
                           "unless it is set up for them",
                           f"use the Debian package of {label} (or the browser's documented way to let its {kind} "
                           "start native hosts)")
        folders = manifest_folders(browser, root, home, config_home, args.chromium_user_data_dir)
        found = [os.path.join(f, f"{HOST_NAME}.json") for f in folders if os.path.exists(os.path.join(f, f"{HOST_NAME}.json"))]
        if not found:
            report.problem(f"{label}: no manifest for {HOST_NAME} (looked in {', '.join(folders)})",
                           f"{INSTALL_HOST} --browser {browser} --extension-id ID")
            continue
        for index, manifest_path in enumerate(found):
            prefix = f"{label}: {manifest_path}"
            if index:
                report.note(f"{prefix} is shadowed by {found[0]}, which {label} reads first")
            expected = expected_firefox if browser == "firefox" else expected_chromium
            bridge = check_manifest(report, prefix, manifest_path, browser, expected)
            if bridge and index == 0:
                bridges.setdefault(bridge, []).append(label)
    return bridges


def check_manifest(report, prefix, manifest_path, browser, expected):
    reinstall = f"{INSTALL_HOST} --browser {browser} --extension-id ID"
    try:
        with open(manifest_path, encoding="utf-8") as f:
            manifest = json.load(f)
        if not isinstance(manifest, dict):
            raise ValueError("not an object")
    except (OSError, ValueError) as e:
        report.problem(f"{prefix} is not a readable JSON manifest ({e})", reinstall)
        return None
    problems = []
    if manifest.get("name") != HOST_NAME:
        problems.append(f"its name is {manifest.get('name')!r}, not {HOST_NAME!r}")
    if manifest.get("type") != "stdio":
        problems.append('its type is not "stdio"')
    bridge = manifest.get("path")
    if not isinstance(bridge, str) or not os.path.isabs(bridge):
        problems.append(f"its path {bridge!r} is not absolute")
        bridge = None
    elif not os.path.exists(bridge):
        problems.append(f"its path {bridge} does not exist (the bridge was moved or removed)")
        bridge = None
    elif not os.path.isfile(bridge) or not os.access(bridge, os.X_OK):
        problems.append(f"its path {bridge} is not an executable program")
        bridge = None
    key = "allowed_extensions" if browser == "firefox" else "allowed_origins"
    allowed = manifest.get(key)
    if not isinstance(allowed, list) or not allowed:
        problems.append(f"it allows no extension ({key} missing or empty)")
        allowed = []
    ids = [a.removeprefix("chrome-extension://").rstrip("/") if isinstance(a, str) else a for a in allowed]
    missing = [i for i in expected if i not in ids]
    if missing:
        problems.append(f"it does not allow the extension {', '.join(missing)} (it allows {', '.join(map(str, ids)) or 'none'})")
    if problems:
        for text in problems:
            report.problem(f"{prefix}: {text}", reinstall)
        return None
    report.ok(f"{prefix}: bridge {bridge}, allows {', '.join(ids)}")
    return bridge


def ask_version(bridge, timeout):
    """The bridge's version reply, or the reason there is none."""
    try:
        process = subprocess.Popen([bridge], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   cwd=os.path.dirname(bridge))
    except OSError as e:
        return None, f"it did not start ({e.strerror})"
    try:
        out, err = process.communicate(struct.pack("=I", len(VERSION_REQUEST)) + VERSION_REQUEST, timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        return None, f"no answer within {timeout} s"
    last = (err.decode(errors="replace").strip().splitlines() or ["(no log)"])[-1]
    if len(out) >= 4:
        (length,) = struct.unpack("=I", out[:4])
        try:
            reply = json.loads(out[4:4 + length])
            if isinstance(reply, dict) and "verNat" in reply:
                return reply, None
        except ValueError:
            pass
    return None, f"no version reply (exit status {process.returncode}; its log: {last})"


def check_bridges(report, bridges, timeout):
    report.section("Bridge")
    if not bridges:
        report.note("no manifest names a usable bridge: nothing to start")
        return
    for bridge, labels in bridges.items():
        reply, reason = ask_version(bridge, timeout)
        if reply:
            report.ok(f"{bridge} (for {', '.join(labels)}) answers: version {reply.get('verNat')}, "
                      f"contract {reply.get('contractNat')}")
        else:
            report.problem(f"{bridge} (for {', '.join(labels)}) did not answer a version request: {reason}",
                           "fix what the log names (often pcscd, above); reinstall the bridge if it does not start")


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="cardbridge-doctor", description=__doc__.split("\n\n")[0],
        epilog="Exit status 0 when all is well, 1 when something needs fixing.")
    parser.add_argument("--browser", action="append", choices=sorted(BROWSERS),
                        help="check this browser (repeatable; default: the browsers found)")
    parser.add_argument("--extension-id", action="append", default=[], metavar="ID",
                        help="an extension the manifests must allow (repeatable)")
    parser.add_argument("--chromium-user-data-dir", metavar="DIR",
                        help="Chromium or Chrome runs with --user-data-dir=DIR: its manifests are in DIR")
    parser.add_argument("--system-root", default="/", metavar="DIR", help=argparse.SUPPRESS)
    parser.add_argument("--timeout", type=float, default=10, help="seconds to wait for the bridge (default 10)")
    args = parser.parse_args(argv)

    report = Report(sys.stdout)
    print(f"cardbridge doctor: native-messaging host {HOST_NAME}, key store {SERVICE_BASE}")
    check_pcsc(report)
    if host_system() == "Darwin":
        check_keychain(report)
    else:
        check_secret_service(report)
    bridges = check_browsers(report, args)
    check_bridges(report, bridges, args.timeout)
    print()
    if report.problems:
        print(f"{report.problems} problem(s) found: fix them in the order shown (the first often causes the later ones).")
        return 1
    print("All is well.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
