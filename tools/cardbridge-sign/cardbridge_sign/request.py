"""The transceive request: session values in, the complete request JSON out.

The flow on the web application's side:
  1. the extension sends list_readers and connect; connect answers "sessionNonce" and
     "nextSessionCounter" for the chosen reader;
  2. the server builds the request here from the bundle, its envelope key, its signing
     key and those session values, and hands it to the extension;
  3. the next command on the same connection carries the next counter (counter + 1).
"""

import re
from dataclasses import dataclass

from .bundle import bundle_text, check_bundle
from .codec import (MAX_FRAME_BYTES, MAX_SAFE_INTEGER, SignerError, b64_decode_exact,
                    b64_encode, b64url_decode_fixed, compact_json, is_contract_version, is_integer,
                    is_integral_number, is_key_id, parse_json, require_safe_count, uuid_decode,
                    uuid_encode)
from .envelope import EnvelopeKey, encrypt_envelope, open_envelope
from .records import now_ms
from .signing import (ALGORITHM, PublicSigningKey, SigningKey, build_signed_input,
                      load_public_signing_key, load_signing_key, modulus_bytes)

CONTRACT_VERSION = "v1"
TRANSCEIVE = 4
DEFAULT_TTL_MS = 120_000
SIGNATURE_MEMBERS = ("algorithm", "signingKeyId", "envelopeKeyId", "contractVersion",
                     "sessionNonce", "sessionCounter", "cardUuid", "zemoId", "expiresAt", "value")
_READER_ID = re.compile(r"[0-9A-Za-z_-]{8,64}", re.ASCII)
_CORRELATION = re.compile(r"[0-9]+\.(.+)", re.ASCII | re.DOTALL)
# Characters the bridge treats as white space inside a correlation id's tag.
_TAG_SPACE = re.compile("[\t\n\x0b\x0c\r \u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff]")
_SESSION_KEYS = frozenset(("sessionNonce", "nextSessionCounter", "sessionCounter", "readerId", "r",
                           "i", "d"))
# What only the server decides. The session arrives through the extension, so a page could
# put anything there: a zero identity (any card) or an expiry of years.
_SERVER_ONLY = {"cardUuid": "card_uuid (--card-uuid)", "zemoId": "zemo_id (--zemo-id)",
                "expiresAt": "expires_at or ttl_ms (--expires-at, --ttl-ms)"}


def is_correlation_id(text):
    """Digits, '.', then a tag of one or more characters without white space."""
    if not isinstance(text, str):
        return False
    m = _CORRELATION.fullmatch(text)
    return m is not None and _TAG_SPACE.search(m.group(1)) is None


@dataclass(frozen=True)
class Session:
    """The connection a command is meant for, as the extension passes it on.

    session_nonce, counter: "sessionNonce" and "nextSessionCounter" from connect
        (the counter of a later command on the same connection is one more each time);
    reader_id or reader_index: the reader, as "readerId" (from list_readers) or as
        the caller's list position "r";
    correlation_id: optional "i"; the extension supplies it when absent.

    These values come from the user's machine and only say which connection to sign for:
    a wrong one gives a command the bridge refuses. The card identity and the expiry are
    not here: they are the server's own (make_transceive_request's card_uuid, zemo_id,
    any_card, expires_at, ttl_ms).
    """
    session_nonce: str
    counter: int
    reader_id: str = None
    reader_index: int = None
    correlation_id: str = None

    def __post_init__(self):
        b64url_decode_fixed(self.session_nonce, 32, "sessionNonce")
        require_safe_count(self.counter, "session counter")
        if (self.reader_id is None) == (self.reader_index is None):
            raise SignerError("the session names its reader by exactly one of readerId and r")
        if self.reader_id is not None and (not isinstance(self.reader_id, str)
                                           or _READER_ID.fullmatch(self.reader_id) is None):
            raise SignerError("readerId must be 8 to 64 characters from A-Z a-z 0-9 _ -")
        if self.reader_index is not None and (not is_integer(self.reader_index) or self.reader_index < 0):
            raise SignerError("r must be an integer, 0 or more")
        if self.correlation_id is not None and not is_correlation_id(self.correlation_id):
            raise SignerError("correlation id must be digits, '.', and a tag without white space")

    @classmethod
    def from_json(cls, value):
        """From a JSON object (dict or text): the connect reply's "sessionNonce" and
        "nextSessionCounter" (or "sessionCounter"), plus "readerId" or "r", and
        optionally "i". The connect reply's "d" (the ATR) is ignored. "cardUuid", "zemoId"
        and "expiresAt" are refused: the server gives those itself. Other members are
        refused as likely mistakes."""
        doc = parse_json(value, "session") if isinstance(value, (str, bytes, bytearray)) else value
        if not isinstance(doc, dict):
            raise SignerError("session must be a JSON object")
        for name, option in _SERVER_ONLY.items():
            if name in doc:
                raise SignerError(f"session: {name} is not taken from the session, which the user's "
                                  f"machine can change; the server gives it as {option}")
        unknown = sorted(set(doc) - _SESSION_KEYS)
        if unknown:
            raise SignerError(f"session: unknown member {unknown[0]!r}")
        if "sessionNonce" not in doc:
            raise SignerError("session: sessionNonce is missing (from the connect reply)")
        if ("nextSessionCounter" in doc) == ("sessionCounter" in doc):
            raise SignerError("session: give exactly one of nextSessionCounter and sessionCounter")
        counter = doc.get("nextSessionCounter", doc.get("sessionCounter"))
        return cls(session_nonce=doc["sessionNonce"], counter=counter,
                   reader_id=doc.get("readerId"), reader_index=doc.get("r"),
                   correlation_id=doc.get("i"))


def _envelope_key(value):
    if isinstance(value, EnvelopeKey):
        return value
    return EnvelopeKey.from_record(value)


def _signing_key(value):
    if isinstance(value, SigningKey):
        return value
    return load_signing_key(value)


def card_identity(card_uuid=None, zemo_id=None, any_card=False):
    """The 32 bytes of cardUuid and zemoId a command is signed for. The all-zero identity
    runs on whatever card is connected, so it is given only by any_card, never by zero
    UUIDs (which a value passed along from the user's machine could be)."""
    if (card_uuid is None) != (zemo_id is None):
        raise SignerError("cardUuid and zemoId go together")
    if card_uuid is not None and any_card:
        raise SignerError("a card identity and any_card exclude each other")
    if any_card:
        return bytes(32)
    if card_uuid is None:
        raise SignerError("no card identity: give card_uuid and zemo_id (--card-uuid, --zemo-id), "
                          "or sign for any card (any_card / --any-card) on purpose")
    identity = uuid_decode(card_uuid, "cardUuid") + uuid_decode(zemo_id, "zemoId")
    if identity == bytes(32):
        raise SignerError("the all-zero card identity means any card: use any_card (--any-card) "
                          "if that is meant")
    return identity


def command_expiry(now, expires_at=None, ttl_ms=None):
    """expires_at, else now + ttl_ms, else now + 120 s; in the future and at most 2^53 - 1."""
    if expires_at is not None and ttl_ms is not None:
        raise SignerError("give an expiry time or a ttl, not both")
    if expires_at is None:
        ttl_ms = DEFAULT_TTL_MS if ttl_ms is None else ttl_ms
        if not is_integer(ttl_ms) or ttl_ms <= 0:
            raise SignerError("ttl must be a positive number of milliseconds")
        expires_at = now + ttl_ms
    require_safe_count(expires_at, "expiresAt")
    if expires_at <= now:
        raise SignerError("expiresAt is not in the future")
    return expires_at


def build_transceive_request(bundle, envelope_key, signing_key, session, *, now=None,
                             card_uuid=None, zemo_id=None, any_card=False, ttl_ms=None,
                             expires_at=None, counter=None, correlation_id=None,
                             suppress_extension_prompt=None, check=True,
                             contract_version=CONTRACT_VERSION, nonce_text=None):
    """The transceive request as a dict (see make_transceive_request)."""
    key = _envelope_key(envelope_key)
    signer = _signing_key(signing_key)
    if not isinstance(session, Session):
        session = Session.from_json(session)
    now = now_ms() if now is None else now
    if not is_contract_version(contract_version):
        raise SignerError("contract version must be 'v' and digits, at most 32 characters")

    usable, reason = key.meta.admissible(now)
    if not usable:
        raise SignerError(f"envelope key {key.key_id!r} is not usable now ({reason})")

    identity = card_identity(card_uuid, zemo_id, any_card)
    counter = session.counter if counter is None else require_safe_count(counter, "counter")
    expires_at = command_expiry(now, expires_at, ttl_ms)

    cid = correlation_id if correlation_id is not None else session.correlation_id
    if cid is not None and not is_correlation_id(cid):
        raise SignerError("correlation id must be digits, '.', and a tag without white space")
    if suppress_extension_prompt is not None and not isinstance(suppress_extension_prompt, bool):
        raise SignerError("suppressExtensionPrompt must be true or false")

    plaintext, parsed = bundle_text(bundle)
    if check:
        check_bundle(parsed)
    nonce = b64url_decode_fixed(session.session_nonce, 32, "sessionNonce")
    card_bytes, zemo_bytes = identity[:16], identity[16:]
    signed = build_signed_input(contract_version=contract_version, signing_key_id=signer.key_id,
                                envelope_key_id=key.key_id, nonce=nonce, counter=counter,
                                card_uuid=card_bytes, zemo_id=zemo_bytes, expires_at=expires_at,
                                plaintext=plaintext)
    signature = {
        "algorithm": ALGORITHM,
        "signingKeyId": signer.key_id,
        "envelopeKeyId": key.key_id,
        "contractVersion": contract_version,
        "sessionNonce": session.session_nonce,
        "sessionCounter": counter,
        "cardUuid": uuid_encode(card_bytes),
        "zemoId": uuid_encode(zemo_bytes),
        "expiresAt": expires_at,
        "value": b64_encode(signer.sign(signed)),
    }
    request = {"c": TRANSCEIVE}
    if cid is not None:
        request["i"] = cid
    if session.reader_id is not None:
        request["readerId"] = session.reader_id
    else:
        request["r"] = session.reader_index
    request["a"] = encrypt_envelope(key.secret, plaintext, nonce_text=nonce_text)
    if suppress_extension_prompt is not None:
        request["suppressExtensionPrompt"] = suppress_extension_prompt
    request["signature"] = signature
    size = len(compact_json(request).encode("utf-8"))
    if size > MAX_FRAME_BYTES:
        raise SignerError(f"the request is {size} bytes; one message holds at most "
                          f"{MAX_FRAME_BYTES} (make the bundle smaller)")
    return request


def make_transceive_request(bundle, envelope_key, signing_key, session, **options):
    """The complete transceive request as compact JSON text.

    bundle: a list of command objects or the bundle's JSON text (kept byte for byte);
    envelope_key: an EnvelopeKey or its key record text;
    signing_key: a SigningKey or its PEM text;
    session: a Session, or its JSON (dict or text) as Session.from_json takes it: the
        connection's nonce, counter and reader, as the extension passed them on.
    The server's own decisions, never taken from the session: card_uuid and zemo_id (the
    card identity; UUID text, either case) or any_card=True (the all-zero identity, valid on
    whichever card is connected); expires_at (ms) or ttl_ms (without either: now + 120000).
    Other options: now (ms); counter (overrides the session's); correlation_id,
    suppress_extension_prompt, check (command-level bundle checks, default on),
    contract_version ("v1"), nonce_text (envelope nonce).
    """
    return compact_json(build_transceive_request(bundle, envelope_key, signing_key, session,
                                                 **options))


@dataclass(frozen=True)
class OpenedRequest:
    """A transceive request taken apart and checked."""
    request: dict
    bundle_text: bytes
    bundle: object
    nonce: bytes
    counter: int
    card_uuid: bytes
    zemo_id: bytes
    expires_at: int


def open_transceive_request(request, envelope_key, public_key, *, now=None,
                            contract_version=CONTRACT_VERSION):
    """Decrypt and verify a transceive request as the bridge would, short of the session
    state and the key store: shape, contract version, envelope key id, envelope,
    signing key id, signature (exact length, salt exactly 32), expiry (skipped when
    now is False). Raises SignerError naming the first failing check."""
    doc = parse_json(request, "request") if isinstance(request, (str, bytes, bytearray)) else request
    if not isinstance(doc, dict) or doc.get("c") != TRANSCEIVE or isinstance(doc.get("c"), bool):
        raise SignerError("not a transceive request (\"c\" must be 4)")
    envelope = doc.get("a")
    sig = doc.get("signature")
    if not isinstance(sig, dict) or set(sig) != set(SIGNATURE_MEMBERS) or len(sig) != 10:
        raise SignerError("signature: must have exactly the members " + ", ".join(SIGNATURE_MEMBERS))
    if sig["algorithm"] != ALGORITHM:
        raise SignerError(f"signature: algorithm must be {ALGORITHM}")
    for name in ("signingKeyId", "envelopeKeyId"):
        if not is_key_id(sig[name]):
            raise SignerError(f"signature: {name} is not a key id")
    if not is_contract_version(sig["contractVersion"]) or sig["contractVersion"] != contract_version:
        raise SignerError("signature: version_mismatch (contractVersion)")
    key = _envelope_key(envelope_key)
    pub = public_key if isinstance(public_key, PublicSigningKey) else load_public_signing_key(public_key)
    if sig["envelopeKeyId"] != key.key_id:
        raise SignerError("envelope: envelopeKeyId names another envelope key")
    plaintext = open_envelope(key, envelope)
    if sig["signingKeyId"] != pub.key_id:
        raise SignerError("signature: key_mismatch (signingKeyId is not this key's id)")
    nonce = b64url_decode_fixed(sig["sessionNonce"], 32, "signature: sessionNonce")
    counter, expires_at = sig["sessionCounter"], sig["expiresAt"]
    for what, value in (("sessionCounter", counter), ("expiresAt", expires_at)):
        if not is_integral_number(value) or not 1 <= value <= MAX_SAFE_INTEGER:
            raise SignerError(f"signature: {what} must be an integer from 1 to 2^53 - 1")
    counter, expires_at = int(counter), int(expires_at)
    for what in ("cardUuid", "zemoId"):
        if not isinstance(sig[what], str) or sig[what] != sig[what].lower():
            raise SignerError(f"signature: {what} must be a lower-case UUID")
    card_uuid = uuid_decode(sig["cardUuid"], "signature: cardUuid")
    zemo_id = uuid_decode(sig["zemoId"], "signature: zemoId")
    value = b64_decode_exact(sig["value"], "signature: value")
    if len(value) != modulus_bytes(pub.public_key):
        raise SignerError("signature: bad_length (not the key's modulus length)")
    signed = build_signed_input(contract_version=sig["contractVersion"],
                                signing_key_id=sig["signingKeyId"],
                                envelope_key_id=sig["envelopeKeyId"], nonce=nonce, counter=counter,
                                card_uuid=card_uuid, zemo_id=zemo_id, expires_at=expires_at,
                                plaintext=plaintext)
    if not pub.verify(signed, value):
        raise SignerError("signature: verification_failed")
    if now is not False:
        now = now_ms() if now is None else now
        if not (now != 0 and now < expires_at):
            raise SignerError("signature: expired")
    parsed = parse_json(plaintext, "bundle")
    return OpenedRequest(doc, plaintext, parsed, nonce, counter, card_uuid, zemo_id, expires_at)
