"""Command signer for web-application servers that drive smart cards through cardbridge.

Typical use on the server:

    from cardbridge_sign import EnvelopeKey, load_signing_key, make_transceive_request
    request_json = make_transceive_request(
        bundle, EnvelopeKey.from_record(envelope_record_text), load_signing_key(pem),
        {"readerId": reader_id, "sessionNonce": nonce, "nextSessionCounter": counter},
        card_uuid=card_uuid, zemo_id=zemo_id)

The session is what the extension passed on from connect; the card identity and the expiry
are the server's own arguments, never read from it.
"""

__license__ = "Apache-2.0"  # the whole of cardbridge; the text is LICENSE at the top of the source tree

from .bundle import bundle_text, check_bundle, decode_hex_bytes
from .codec import ANY_CARD, SignerError, b64url_encode, uuid_decode, uuid_encode
from .envelope import (EnvelopeKey, encrypt_envelope, make_envelope_key, new_nonce_text,
                       open_envelope)
from .records import (CURRENT_BOOTSTRAP_ID, DEFAULT_SERVICE_BASE, FALLBACK_SIGNING_ID, RecordMeta,
                      bootstrap_record, now_ms, parse_record, provision_hint)
from .request import (CONTRACT_VERSION, DEFAULT_TTL_MS, OpenedRequest, Session,
                      build_transceive_request, is_correlation_id, make_transceive_request,
                      open_transceive_request)
from .signing import (ALGORITHM, DOMAIN_TAG, SALT_BYTES, SALT_MAX, PublicSigningKey, SigningKey,
                      build_signed_input, key_id_of_spki, load_public_signing_key,
                      load_signing_key, make_signing_key)

__all__ = [
    "ALGORITHM", "ANY_CARD", "CONTRACT_VERSION", "CURRENT_BOOTSTRAP_ID", "DEFAULT_SERVICE_BASE",
    "DEFAULT_TTL_MS", "DOMAIN_TAG", "EnvelopeKey", "FALLBACK_SIGNING_ID", "OpenedRequest",
    "PublicSigningKey", "RecordMeta", "SALT_BYTES", "SALT_MAX", "Session", "SignerError",
    "SigningKey", "b64url_encode", "bootstrap_record", "build_signed_input",
    "build_transceive_request", "bundle_text", "check_bundle", "decode_hex_bytes",
    "encrypt_envelope", "is_correlation_id", "key_id_of_spki", "load_public_signing_key",
    "load_signing_key", "make_envelope_key", "make_signing_key", "make_transceive_request",
    "new_nonce_text", "now_ms", "open_envelope", "open_transceive_request", "parse_record",
    "provision_hint", "uuid_decode", "uuid_encode",
]
