"""Text codecs and value rules shared by the key records and the transceive request.

Every decoder here is strict: it accepts only the one canonical spelling the bridge
produces or expects, so a value that round-trips here is read the same way there.
"""

import base64
import json
import re


class SignerError(ValueError):
    """An input (key, record, bundle, session value) that the bridge would refuse."""


# Limits of the bridge's wire contract.
MAX_SAFE_INTEGER = 2**53 - 1   # largest counter and expiry a command may carry
MAX_FRAME_BYTES = 1048576      # largest native-messaging payload
MAX_PLAINTEXT_BYTES = 1048576  # largest bundle text in the signed input
MAX_RECORD_TIME = 2**63 - 1   # largest activatedAt/expiresAt of a key record the bridge reads

_KEY_ID = re.compile(r"[A-Za-z0-9._-]{1,64}", re.ASCII)
_STD_B64 = re.compile(r"(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?", re.ASCII)
_URL_B64 = re.compile(r"[A-Za-z0-9_-]*", re.ASCII)
_UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", re.ASCII)
_CONTRACT = re.compile(r"v[0-9]+", re.ASCII)

ANY_CARD = "00000000-0000-0000-0000-000000000000"


def is_key_id(text):
    """Key ids and record ids: 1 to 64 of A-Z a-z 0-9 '.' '-' '_'."""
    return isinstance(text, str) and _KEY_ID.fullmatch(text) is not None


def require_key_id(text, what):
    if not is_key_id(text):
        raise SignerError(f"{what} must be 1 to 64 characters from A-Z a-z 0-9 . - _")
    return text


def is_contract_version(text):
    return isinstance(text, str) and len(text) <= 32 and _CONTRACT.fullmatch(text) is not None


def b64_encode(data):
    """Padded standard Base64."""
    return base64.b64encode(bytes(data)).decode("ascii")


def b64_decode_exact(text, what):
    """Padded standard Base64, canonical spelling only (no line breaks, no stray bits)."""
    if not isinstance(text, str) or _STD_B64.fullmatch(text) is None:
        raise SignerError(f"{what} is not padded standard Base64")
    data = base64.b64decode(text, validate=True)
    if base64.b64encode(data).decode("ascii") != text:
        raise SignerError(f"{what} is not canonical Base64")
    return data


def b64url_encode(data):
    """Unpadded URL-safe Base64."""
    return base64.urlsafe_b64encode(bytes(data)).rstrip(b"=").decode("ascii")


def b64url_decode_fixed(text, size, what):
    """Unpadded URL-safe Base64 of exactly `size` bytes, canonical spelling only."""
    if not isinstance(text, str) or _URL_B64.fullmatch(text) is None:
        raise SignerError(f"{what} is not unpadded URL-safe Base64")
    if len(text) != (size * 4 + 2) // 3:
        raise SignerError(f"{what} must be {(size * 4 + 2) // 3} characters ({size} bytes)")
    data = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    if len(data) != size or b64url_encode(data) != text:
        raise SignerError(f"{what} is not canonical Base64url")
    return data


def uuid_decode(text, what):
    """Canonical UUID text (8-4-4-4-12 hex digits) to 16 bytes; upper case is folded."""
    if not isinstance(text, str):
        raise SignerError(f"{what} must be a UUID text")
    lowered = text.lower()
    if len(lowered) != 36 or _UUID.fullmatch(lowered) is None:
        raise SignerError(f"{what} must be a UUID in the form xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx")
    return bytes.fromhex(lowered.replace("-", ""))


def uuid_encode(data):
    """16 bytes to lower-case canonical UUID text."""
    h = bytes(data).hex()
    if len(h) != 32:
        raise SignerError("a card identity half must be 16 bytes")
    return f"{h[0:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:32]}"


def is_integer(value):
    """A JSON integer as Python reads it (bool is not a number here)."""
    return isinstance(value, int) and not isinstance(value, bool)


def is_integral_number(value):
    """An integer, or a float with an integral value of at most 2^53 in magnitude."""
    if is_integer(value):
        return True
    return isinstance(value, float) and value.is_integer() and abs(value) <= 2**53


def require_safe_count(value, what):
    """An integer from 1 to 2^53 - 1 (counters and expiry times)."""
    if not is_integer(value) or not 1 <= value <= MAX_SAFE_INTEGER:
        raise SignerError(f"{what} must be an integer from 1 to {MAX_SAFE_INTEGER}")
    return value


def _no_duplicates(pairs):
    seen = {}
    for key, value in pairs:
        if key in seen:
            raise SignerError(f"duplicate key {json.dumps(key)}")
        seen[key] = value
    return seen


def _no_constant(name):
    raise SignerError(f"{name} is not JSON")


def parse_json(text, what):
    """One JSON document, refusing duplicate keys and NaN/Infinity, which the bridge refuses."""
    if isinstance(text, (bytes, bytearray)):
        try:
            text = bytes(text).decode("utf-8")
        except UnicodeDecodeError:
            raise SignerError(f"{what} is not UTF-8") from None
    if not isinstance(text, str):
        raise SignerError(f"{what} must be JSON text")
    try:
        return json.loads(text, object_pairs_hook=_no_duplicates, parse_constant=_no_constant)
    except SignerError as e:
        raise SignerError(f"{what}: {e}") from None
    except (ValueError, RecursionError) as e:
        raise SignerError(f"{what} is not valid JSON ({e})") from None


def compact_json(value):
    """Compact JSON text, UTF-8 kept as is."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False, allow_nan=False)
