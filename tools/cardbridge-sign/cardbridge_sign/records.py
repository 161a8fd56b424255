"""Key records: the JSON documents that `provision put` stores and the bridge reads.

There are three kinds. Each record has exactly the members of its kind, in this order:

    envelope   v kind id state activatedAt expiresAt key
    signing    v kind id state activatedAt expiresAt spki
    bootstrap  v kind id state activatedAt expiresAt apdus generation

The bridge looks up a signing record only under the id "fallback" and a bootstrap
record only under the id "current"; an envelope record under the "envelopeKeyId" that
each command names.
"""

import re
import time
from dataclasses import dataclass

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

from .codec import (MAX_RECORD_TIME, SignerError, b64_decode_exact, compact_json,
                    is_integer, is_key_id, parse_json, require_key_id)

KINDS = ("envelope", "signing", "bootstrap")
STATES = ("active", "retiring", "revoked")
FALLBACK_SIGNING_ID = "fallback"
CURRENT_BOOTSTRAP_ID = "current"
DEFAULT_SERVICE_BASE = "org.cardbridge"

_MEMBERS = {
    "envelope": ("v", "kind", "id", "state", "activatedAt", "expiresAt", "key"),
    "signing": ("v", "kind", "id", "state", "activatedAt", "expiresAt", "spki"),
    "bootstrap": ("v", "kind", "id", "state", "activatedAt", "expiresAt", "apdus", "generation"),
}
_HEX = re.compile(r"(?:[0-9A-Fa-f]{2}){1,261}", re.ASCII)


def now_ms():
    """Wall clock in milliseconds since the Unix epoch."""
    return time.time_ns() // 1_000_000


@dataclass(frozen=True)
class RecordMeta:
    """The members every record has besides its key material."""
    id: str
    state: str = "active"
    activated_at: int = 0
    expires_at: int = 0  # 0: never expires

    def check(self):
        require_key_id(self.id, "record id")
        if self.state not in STATES:
            raise SignerError("record state must be active, retiring or revoked")
        for name, value in (("activatedAt", self.activated_at), ("expiresAt", self.expires_at)):
            if not is_integer(value) or not 0 <= value <= MAX_RECORD_TIME:
                raise SignerError(f"record {name} must be an integer of milliseconds from 0 to "
                                  f"{MAX_RECORD_TIME}")
        return self

    def admissible(self, now):
        """(usable, reason): the bridge's time and state rule for a loaded key.
        A retiring key is usable; an expired key is reported like a revoked one."""
        if self.state == "revoked":
            return False, "key_revoked"
        if self.expires_at != 0 and now >= self.expires_at:
            return False, "key_revoked"
        if now < self.activated_at:
            return False, "key_unavailable"
        return True, None


def record_text(kind, meta, **material):
    """Compact record JSON with the members in the order the bridge examines them."""
    meta.check()
    if kind not in KINDS:
        raise SignerError("record kind must be envelope, signing or bootstrap")
    doc = {"v": material.pop("v", 1), "kind": kind, "id": meta.id, "state": meta.state,
           "activatedAt": meta.activated_at, "expiresAt": meta.expires_at}
    doc.update(material)
    if tuple(doc) != _MEMBERS[kind]:
        raise SignerError(f"{kind} record members are {', '.join(_MEMBERS[kind])}")
    text = compact_json(doc)
    parse_record(text, kind)  # never hand out a record the bridge would refuse
    return text


def spki_der_of(public_key):
    return public_key.public_bytes(serialization.Encoding.DER,
                                   serialization.PublicFormat.SubjectPublicKeyInfo)


def load_rsa_spki(der, what="spki"):
    """An RSA SubjectPublicKeyInfo of 1-1024 bytes whose modulus is 256-512 bytes."""
    if not 1 <= len(der) <= 1024:
        raise SignerError(f"{what} must be 1 to 1024 bytes of DER")
    try:
        key = serialization.load_der_public_key(bytes(der))
    except ValueError:
        raise SignerError(f"{what} is not a DER SubjectPublicKeyInfo") from None
    if not isinstance(key, rsa.RSAPublicKey):
        raise SignerError(f"{what} is not an RSA key")
    if not 256 <= (key.key_size + 7) // 8 <= 512:
        raise SignerError(f"{what}: the RSA modulus must be 2048 to 4096 bits")
    # The key id hashes these exact bytes; a second spelling of the same key would give
    # the signer and the bridge different ids.
    if spki_der_of(key) != bytes(der):
        raise SignerError(f"{what} is not in canonical DER")
    return key


def parse_record(text, kind=None):
    """Check a record as the bridge does; returns (kind, meta, fields).

    fields: envelope {"key": 32 bytes}; signing {"spki": DER bytes, "public_key": key};
    bootstrap {"v": 1 or 2, "apdus": [3 x bytes], "generation": text}.
    """
    if isinstance(text, (bytes, bytearray)):
        try:
            text = bytes(text).decode("utf-8")
        except UnicodeDecodeError:
            raise SignerError("key record is not UTF-8") from None
    # The record text itself must open the document; only whitespace may follow it.
    if not isinstance(text, str) or not text.startswith("{"):
        raise SignerError("key record must begin with '{'")
    doc = parse_json(text, "key record")
    if not isinstance(doc, dict):
        raise SignerError("key record must be a JSON object")
    got_kind = doc.get("kind")
    if kind is None:
        kind = got_kind
    if kind not in KINDS or got_kind != kind:
        raise SignerError(f"key record kind must be {kind!r}" if kind in KINDS
                          else "key record kind must be envelope, signing or bootstrap")
    if set(doc) != set(_MEMBERS[kind]):
        raise SignerError(f"{kind} record must have exactly the members {', '.join(_MEMBERS[kind])}")
    v = doc["v"]
    if not is_integer(v) or v not in ((1, 2) if kind == "bootstrap" else (1,)):
        raise SignerError(f"{kind} record \"v\" must be " + ("1 or 2" if kind == "bootstrap" else "1"))
    if not is_key_id(doc["id"]):
        raise SignerError("record id must be 1 to 64 characters from A-Z a-z 0-9 . - _")
    if doc["state"] not in STATES:
        raise SignerError("record state must be active, retiring or revoked")
    meta = RecordMeta(doc["id"], doc["state"], doc["activatedAt"], doc["expiresAt"]).check()
    if kind == "envelope":
        key = b64_decode_exact(doc["key"], "envelope record \"key\"")
        if len(key) != 32:
            raise SignerError("envelope record \"key\" must hold exactly 32 bytes")
        return kind, meta, {"key": key}
    if kind == "signing":
        der = b64_decode_exact(doc["spki"], "signing record \"spki\"")
        return kind, meta, {"spki": der, "public_key": load_rsa_spki(der, "signing record \"spki\"")}
    apdus = doc["apdus"]
    if not isinstance(apdus, list) or len(apdus) != 3:
        raise SignerError("bootstrap record \"apdus\" must be an array of 3 strings")
    decoded = []
    for item in apdus:
        if not isinstance(item, str) or _HEX.fullmatch(item) is None:
            raise SignerError("each bootstrap APDU must be 2 to 522 hexadecimal digits (1 to 261 bytes)")
        decoded.append(bytes.fromhex(item))
    generation = doc["generation"]
    if not isinstance(generation, str) or not is_key_id(generation) or len(generation) > 32:
        raise SignerError("bootstrap \"generation\" must be 1 to 32 characters from A-Z a-z 0-9 . - _")
    return kind, meta, {"v": v, "apdus": decoded, "generation": generation}


def bootstrap_record(version, apdus, generation, meta=None):
    """Record text of a card bootstrap description. version 2: the card answers its
    identity (cardUuid, zemoId); version 1: the card answers the session's signing key."""
    meta = meta or RecordMeta(CURRENT_BOOTSTRAP_ID)
    if version not in (1, 2) or isinstance(version, bool):
        raise SignerError("bootstrap version must be 1 (key) or 2 (identity)")
    hexes = []
    for apdu in apdus:
        try:
            data = bytes.fromhex(apdu) if isinstance(apdu, str) else bytes(apdu)
        except (ValueError, TypeError):
            raise SignerError("each bootstrap APDU must be hexadecimal bytes") from None
        hexes.append(data.hex().upper())
    return record_text("bootstrap", meta, v=version, apdus=hexes, generation=generation)


def provision_hint(kind, record_id, path=None, service_base=DEFAULT_SERVICE_BASE):
    """Lines telling an operator how to store and remove a record with `provision`."""
    source = path if path and path != "-" else "RECORD_FILE"
    lines = [f"store it:      provision put < {source}",
             f"key store:     service {service_base}.{kind}, account user/{record_id}",
             f"remove it:     provision delete {kind} {record_id}"]
    if kind == "signing" and record_id != FALLBACK_SIGNING_ID:
        lines.append("note: the bridge uses a stored signing key only under the id \"fallback\"")
    if kind == "bootstrap" and record_id != CURRENT_BOOTSTRAP_ID:
        lines.append("note: the bridge reads a bootstrap record only under the id \"current\"")
    return lines
