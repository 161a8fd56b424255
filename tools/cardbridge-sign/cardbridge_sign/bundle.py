"""APDU bundles: the plaintext of a command envelope.

`bundle_text` turns a bundle (Python list or JSON text) into the exact bytes that get
sealed and signed. `check_bundle` applies the bridge's command-level rules so that a
mistake is reported here, with the command's position, rather than as "invalid_bundle"
from the user's machine. The rule objects inside "ResponseDesc" and "responsePlan" are
checked only by the bridge.
"""

from .codec import (MAX_PLAINTEXT_BYTES, SignerError, compact_json, is_integral_number,
                    parse_json)

COMMAND_KEYS = ("Name", "Apdu", "RequireFingerPrint", "RequireData", "ResponseType",
                "ResponseDesc", "responsePlan", "Timeout", "Channel")
RESPONSE_TYPES = frozenset((
    "string", "text", "string_chunk", "image", "userData", "small_int", "byte", "Hex", "hex",
    "big_int", "double_int", "bytes", "bool", "userInfo", "Dec", "dec", "Left", "left",
    "Right", "right"))
MAX_TIMEOUT_MS = 120000
_HEX_DIGITS = frozenset("0123456789abcdefABCDEF")
_HEX_SPACE = frozenset("\t\n\r ")


def decode_hex_bytes(text):
    """Hex byte pairs, with tab, LF, CR or space allowed between pairs only; None when malformed."""
    out = bytearray()
    i = 0
    while i < len(text):
        ch = text[i]
        if ch in _HEX_SPACE:
            i += 1
            continue
        if ch not in _HEX_DIGITS or i + 1 >= len(text) or text[i + 1] not in _HEX_DIGITS:
            return None
        out.append(int(text[i:i + 2], 16))
        i += 2
    return bytes(out)


def bundle_text(bundle):
    """(UTF-8 bytes, parsed value) of the bundle. JSON text (str or bytes) is kept byte for
    byte; a Python value (normally a list of dicts) is written as compact JSON."""
    if isinstance(bundle, (bytes, bytearray)):
        data = bytes(bundle)
        parsed = parse_json(data, "bundle")
    elif isinstance(bundle, str):
        data = bundle.encode("utf-8")
        parsed = parse_json(bundle, "bundle")
    else:
        parsed = list(bundle) if isinstance(bundle, tuple) else bundle
        try:
            data = compact_json(parsed).encode("utf-8")
        except (TypeError, ValueError) as e:
            raise SignerError(f"bundle cannot be written as JSON ({e})") from None
    if len(data) > MAX_PLAINTEXT_BYTES:
        raise SignerError(f"the bundle text exceeds {MAX_PLAINTEXT_BYTES} bytes")
    return data, parsed


def check_bundle(parsed):
    """Raise SignerError naming the first command-level fault the bridge would report."""
    if not isinstance(parsed, list):
        raise SignerError("bundle: not_array (a bundle is a JSON array of commands)")
    if not parsed:
        raise SignerError("bundle: empty_bundle")
    for index, command in enumerate(parsed):
        _check_command(index, command)


def _fail(index, key, reason):
    where = f"bundle command {index}"
    raise SignerError(f"{where}: {key} {reason}" if key else f"{where}: {reason}")


def _check_command(index, command):
    if not isinstance(command, dict):
        _fail(index, None, "not_object")
    for key, value in command.items():
        if key not in COMMAND_KEYS:
            _fail(index, key, "unknown_key")
        if key in ("Name", "Apdu", "Channel") and not isinstance(value, str):
            _fail(index, key, "wrong_type")
        elif key == "RequireFingerPrint":
            if not is_integral_number(value) or value not in (0, 1):
                _fail(index, key, "bad_fingerprint_flag (must be the number 0 or 1)")
        elif key == "RequireData" and (isinstance(value, list) or (
                isinstance(value, (int, float)) and not isinstance(value, bool))):
            _fail(index, key, "wrong_type")
        elif key == "ResponseType":
            if not isinstance(value, str):
                _fail(index, key, "wrong_type")
            if value not in RESPONSE_TYPES:
                _fail(index, key, "unregistered_type")
        elif key in ("ResponseDesc", "responsePlan") and not isinstance(value, dict):
            _fail(index, key, "not_object")
        elif key == "Timeout" and value is not None:
            if not is_integral_number(value):
                _fail(index, key, "wrong_type")
            if not 0 <= value <= MAX_TIMEOUT_MS:
                _fail(index, key, "timeout_range")
    if "Name" not in command:
        _fail(index, "Name", "missing_key")
    if command["Name"] == "":
        _fail(index, "Name", "empty_value")
    if "Apdu" not in command:
        _fail(index, "Apdu", "missing_key")
    apdu = decode_hex_bytes(command["Apdu"])
    if apdu is None:
        _fail(index, "Apdu", "bad_hex")
    if not apdu:
        _fail(index, "Apdu", "empty_value")
    for key in ("RequireFingerPrint", "ResponseType"):
        if key not in command:
            _fail(index, key, "missing_key")
    has_desc, has_plan = "ResponseDesc" in command, "responsePlan" in command
    if has_desc and has_plan:
        _fail(index, None, "dual_plan (ResponseDesc and responsePlan both given)")
    if not has_desc and not has_plan:
        _fail(index, None, "no_plan (ResponseDesc or responsePlan is needed)")
