"""RSA signing keys, key ids, the signed input and RSA-PSS signatures.

Signatures are RSASSA-PSS with SHA-256, MGF1 with SHA-256 and a salt of exactly 32
bytes; the bridge refuses any other salt length. A key's id ("signingKeyId") is the
first 16 bytes of the SHA-256 digest of its DER SubjectPublicKeyInfo, as unpadded
URL-safe Base64 (22 characters).
"""

import hashlib
import struct
from dataclasses import dataclass

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

from .codec import (MAX_PLAINTEXT_BYTES, SignerError, b64_encode, b64url_encode,
                    is_key_id, require_safe_count)
from .records import (FALLBACK_SIGNING_ID, RecordMeta, load_rsa_spki, parse_record,
                      record_text, spki_der_of)

ALGORITHM = "RSA-PSS-SHA256"
SALT_BYTES = 32
KEY_SIZES = (2048, 3072, 4096)
DOMAIN_TAG = b"ZEMO-WE-SIGNED-COMMAND-V2\x00"
SALT_MAX = "max"  # the largest salt the key allows, for building refused signatures


def key_id_of_spki(der):
    """22-character key id of a DER SubjectPublicKeyInfo."""
    return b64url_encode(hashlib.sha256(bytes(der)).digest()[:16])


def modulus_bytes(key):
    return (key.key_size + 7) // 8


@dataclass(frozen=True)
class PublicSigningKey:
    """A signing public key: what the bridge holds to verify commands."""
    public_key: rsa.RSAPublicKey

    @property
    def spki(self):
        return spki_der_of(self.public_key)

    @property
    def key_id(self):
        return key_id_of_spki(self.spki)

    def record(self, record_id=FALLBACK_SIGNING_ID, *, state="active", activated_at=0, expires_at=0):
        """The signing key record for `provision put`. The bridge uses a stored signing
        key only under the record id "fallback", the default here."""
        return record_text("signing", RecordMeta(record_id, state, activated_at, expires_at),
                           spki=b64_encode(self.spki))

    def verify(self, data, signature, salt_length=SALT_BYTES):
        """True when signature is a valid RSA-PSS-SHA256 signature of data with exactly
        salt_length bytes of salt and exactly the modulus length."""
        if len(signature) != modulus_bytes(self.public_key):
            return False
        try:
            self.public_key.verify(bytes(signature), bytes(data), _pss(salt_length), hashes.SHA256())
        except InvalidSignature:
            return False
        return True


@dataclass(frozen=True)
class SigningKey:
    """An RSA private signing key, kept by the web application's server."""
    private_key: rsa.RSAPrivateKey

    def __post_init__(self):
        if not isinstance(self.private_key, rsa.RSAPrivateKey):
            raise SignerError("a signing key must be an RSA private key")
        if not 256 <= modulus_bytes(self.private_key) <= 512:
            raise SignerError("a signing key must have a 2048 to 4096 bit modulus")

    @property
    def public(self):
        return PublicSigningKey(self.private_key.public_key())

    @property
    def key_id(self):
        return self.public.key_id

    def private_pem(self, passphrase=None):
        """PKCS#8 PEM, encrypted when a passphrase (bytes) is given."""
        enc = (serialization.BestAvailableEncryption(passphrase) if passphrase
               else serialization.NoEncryption())
        return self.private_key.private_bytes(serialization.Encoding.PEM,
                                              serialization.PrivateFormat.PKCS8, enc)

    def sign(self, data, salt_length=SALT_BYTES):
        """RSA-PSS-SHA256 signature of data. salt_length other than 32 (or SALT_MAX)
        makes signatures the bridge refuses; only tests want that."""
        return self.private_key.sign(bytes(data), _pss(salt_length), hashes.SHA256())


def _pss(salt_length):
    if salt_length == SALT_MAX:
        salt_length = padding.PSS.MAX_LENGTH
    elif not isinstance(salt_length, int) or isinstance(salt_length, bool) or salt_length < 0:
        raise SignerError("salt length must be a byte count or \"max\"")
    return padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=salt_length)


def make_signing_key(bits=2048):
    if bits not in KEY_SIZES:
        raise SignerError("signing key size must be 2048, 3072 or 4096 bits")
    return SigningKey(rsa.generate_private_key(public_exponent=65537, key_size=bits))


def load_signing_key(pem, passphrase=None):
    """A private key from PEM (PKCS#8 or PKCS#1)."""
    if isinstance(pem, str):
        pem = pem.encode("utf-8")
    try:
        key = serialization.load_pem_private_key(bytes(pem), password=passphrase)
    except TypeError:
        raise SignerError("signing key: the PEM is encrypted but no passphrase was given"
                          if passphrase is None else
                          "signing key: a passphrase was given but the PEM is not encrypted") from None
    except ValueError:
        raise SignerError("signing key is not a readable PEM private key "
                          "(wrong passphrase or not PEM)") from None
    return SigningKey(key)


def load_public_signing_key(data):
    """A public signing key from a signing key record, a public or private PEM, or DER SPKI."""
    if isinstance(data, str):
        data = data.encode("utf-8")
    data = bytes(data)
    if data.startswith(b"{"):
        _, _, fields = parse_record(data, "signing")
        return PublicSigningKey(fields["public_key"])
    if b"-----BEGIN" in data:
        if b"PRIVATE KEY-----" in data:
            return load_signing_key(data).public
        try:
            key = serialization.load_pem_public_key(data)
        except ValueError:
            raise SignerError("not a readable PEM public key") from None
        return PublicSigningKey(load_rsa_spki(spki_der_of(key), "public key"))
    return PublicSigningKey(load_rsa_spki(data, "public key"))


def build_signed_input(*, contract_version, signing_key_id, envelope_key_id, nonce, counter,
                       card_uuid, zemo_id, expires_at, plaintext):
    """The bytes that a command's signature covers (big-endian integers, no padding):

    domain tag "ZEMO-WE-SIGNED-COMMAND-V2" NUL | u16 len + contract version |
    u16 len + signingKeyId | u16 len + envelopeKeyId | 32-byte session nonce |
    u64 counter | 16-byte cardUuid | 16-byte zemoId | u64 expiresAt |
    u32 len + bundle text.
    """
    if not isinstance(contract_version, str) or not contract_version:
        raise SignerError("contract version must be non-empty text")
    version = contract_version.encode("utf-8")
    if len(version) > 0xFFFF:
        raise SignerError("contract version is too long")
    for what, text in (("signingKeyId", signing_key_id), ("envelopeKeyId", envelope_key_id)):
        if not is_key_id(text):
            raise SignerError(f"{what} must be 1 to 64 characters from A-Z a-z 0-9 . - _")
    for what, value, size in (("session nonce", nonce, 32), ("cardUuid", card_uuid, 16),
                              ("zemoId", zemo_id, 16)):
        if not isinstance(value, (bytes, bytearray)) or len(value) != size:
            raise SignerError(f"{what} must be {size} bytes")
    require_safe_count(counter, "sessionCounter")
    require_safe_count(expires_at, "expiresAt")
    plaintext = bytes(plaintext)
    if len(plaintext) > MAX_PLAINTEXT_BYTES:
        raise SignerError(f"the bundle text exceeds {MAX_PLAINTEXT_BYTES} bytes")
    skid = signing_key_id.encode("ascii")
    ekid = envelope_key_id.encode("ascii")
    return b"".join((
        DOMAIN_TAG,
        struct.pack(">H", len(version)), version,
        struct.pack(">H", len(skid)), skid,
        struct.pack(">H", len(ekid)), ekid,
        bytes(nonce),
        struct.pack(">Q", counter),
        bytes(card_uuid), bytes(zemo_id),
        struct.pack(">Q", expires_at),
        struct.pack(">I", len(plaintext)), plaintext,
    ))
