"""Envelope keys and command envelopes.

An envelope is the text in "a" of a transceive request:

    24 lower-case hex characters  ||  padded standard Base64 of (ciphertext || 16-byte tag)

The 24 ASCII bytes of the hex prefix are used as they are (not hex-decoded) both as the
XChaCha20-Poly1305 (IETF) nonce and as the associated data. The plaintext is the bundle's
JSON text.
"""

import re
import secrets
from dataclasses import dataclass, field

from nacl import bindings as sodium
from nacl.exceptions import CryptoError

from .codec import SignerError, b64_decode_exact, b64_encode
from .records import RecordMeta, parse_record, record_text

KEY_BYTES = 32
NONCE_CHARS = 24
TAG_BYTES = 16
MIN_ENVELOPE_CHARS = 48
_NONCE_TEXT = re.compile(r"[0-9a-f]{24}", re.ASCII)


@dataclass(frozen=True)
class EnvelopeKey:
    """A symmetric envelope key and its record metadata."""
    meta: RecordMeta
    secret: bytes = field(repr=False)

    def __post_init__(self):
        self.meta.check()
        if not isinstance(self.secret, bytes) or len(self.secret) != KEY_BYTES:
            raise SignerError("an envelope key is exactly 32 bytes")

    @property
    def key_id(self):
        """The "envelopeKeyId" of commands sealed with this key: the record's id."""
        return self.meta.id

    def record(self):
        """The key record JSON for `provision put` (it holds the secret)."""
        return record_text("envelope", self.meta, key=b64_encode(self.secret))

    @classmethod
    def from_record(cls, text):
        _, meta, fields = parse_record(text, "envelope")
        return cls(meta, fields["key"])


def new_envelope_key_id():
    return "envelope-" + secrets.token_hex(8)


def make_envelope_key(key_id=None, *, state="active", activated_at=0, expires_at=0):
    """A fresh random envelope key. Without a key id one is made up ("envelope-" and 16
    random hex digits); any id from A-Z a-z 0-9 . - _ (1-64 characters) works."""
    meta = RecordMeta(key_id or new_envelope_key_id(), state, activated_at, expires_at)
    return EnvelopeKey(meta, secrets.token_bytes(KEY_BYTES))


def new_nonce_text():
    """24 lower-case hex characters from 12 random bytes."""
    return secrets.token_hex(NONCE_CHARS // 2)


def encrypt_envelope(secret, plaintext, *, nonce_text=None, aad=None):
    """Seal plaintext bytes into envelope text.

    nonce_text: the 24-character prefix (random when None). aad: associated data,
    the prefix itself when None; tests pass something else to build refused envelopes.
    """
    if isinstance(secret, EnvelopeKey):
        secret = secret.secret
    if not isinstance(secret, (bytes, bytearray)) or len(secret) != KEY_BYTES:
        raise SignerError("an envelope key is exactly 32 bytes")
    nonce_text = new_nonce_text() if nonce_text is None else nonce_text
    if not isinstance(nonce_text, str) or _NONCE_TEXT.fullmatch(nonce_text) is None:
        raise SignerError("the envelope nonce must be 24 lower-case hexadecimal characters")
    nonce = nonce_text.encode("ascii")
    sealed = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(
        bytes(plaintext), nonce if aad is None else bytes(aad), nonce, bytes(secret))
    return nonce_text + b64_encode(sealed)


def open_envelope(secret, envelope):
    """The plaintext of envelope text, or SignerError when it is malformed or does not
    authenticate under this key."""
    if isinstance(secret, EnvelopeKey):
        secret = secret.secret
    if not isinstance(envelope, str) or len(envelope) < MIN_ENVELOPE_CHARS:
        raise SignerError("an envelope has at least 48 characters")
    nonce_text = envelope[:NONCE_CHARS]
    if _NONCE_TEXT.fullmatch(nonce_text) is None:
        raise SignerError("an envelope begins with 24 lower-case hexadecimal characters")
    sealed = b64_decode_exact(envelope[NONCE_CHARS:], "envelope body")
    if len(sealed) < TAG_BYTES:
        raise SignerError("an envelope body holds at least the 16-byte tag")
    nonce = nonce_text.encode("ascii")
    try:
        return sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(sealed, nonce, nonce, bytes(secret))
    except CryptoError:
        raise SignerError("the envelope does not authenticate under this key") from None
