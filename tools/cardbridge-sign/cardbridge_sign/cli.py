"""Command line of cardbridge-sign. Results go to standard output, guidance and errors
to standard error.

Exit status: 0 done; 1 an input was refused or a file could not be read or written;
2 bad command line; 3 (inspect) the request does not verify.
"""

import argparse
import json
import os
import sys

from .codec import SignerError, b64_encode, compact_json, parse_json
from .envelope import EnvelopeKey, make_envelope_key
from .records import (CURRENT_BOOTSTRAP_ID, DEFAULT_SERVICE_BASE, FALLBACK_SIGNING_ID, RecordMeta,
                      bootstrap_record, parse_record, provision_hint, record_text)
from .request import DEFAULT_TTL_MS, Session, make_transceive_request, open_transceive_request
from .signing import KEY_SIZES, load_public_signing_key, load_signing_key, make_signing_key

PROG = "cardbridge-sign"
EXIT_OK, EXIT_INPUT, EXIT_USAGE, EXIT_UNVERIFIED = 0, 1, 2, 3


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        print(f"{PROG}: usage error: {message}", file=sys.stderr)
        sys.exit(EXIT_USAGE)


def _read(path, what):
    try:
        if path == "-":
            return sys.stdin.buffer.read()
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise SignerError(f"cannot read {what} {path!r}: {e.strerror}") from None


def _write(path, data, *, secret, force):
    """Write to a file (or standard output for "-"). Secret files are made 0600.

    A symbolic link is never followed: a new file is created with O_EXCL|O_NOFOLLOW, so a
    link (even one pointing nowhere) counts as an existing file; --force replaces a
    regular file by writing a new one beside it and renaming it over, and refuses a link.
    """
    if isinstance(data, str):
        data = data.encode("utf-8")
    if path == "-":
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()
        return
    mode = 0o600 if secret else 0o644
    try:
        if not force:
            _write_new(path, data, mode, secret)
            return
        if os.path.islink(path):
            raise SignerError(f"{path!r} is a symbolic link; not replaced")
        folder, name = os.path.split(path)
        temporary = os.path.join(folder, f".{name}.{os.urandom(6).hex()}.tmp")
        _write_new(temporary, data, mode, secret)
        try:
            os.rename(temporary, path)
        except OSError:
            os.unlink(temporary)
            raise
    except FileExistsError:
        raise SignerError(f"{path!r} exists; pass --force to replace it") from None
    except OSError as e:
        raise SignerError(f"cannot write {path!r}: {e.strerror}") from None


def _write_new(path, data, mode, secret):
    """Create path (never through a link), write and sync it; removed again on failure."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, mode)
    try:
        with os.fdopen(fd, "wb") as f:
            if secret:
                os.fchmod(f.fileno(), 0o600)
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
    except BaseException:
        os.unlink(path)
        raise


def _note(args, *lines):
    if not args.quiet:
        for line in lines:
            print(line, file=sys.stderr)


def _passphrase(args):
    name = getattr(args, "passphrase_env", None)
    if not name:
        return None
    value = os.environ.get(name)
    if not value:
        raise SignerError(f"environment variable {name} is not set or empty")
    return value.encode("utf-8")


def _meta(args, default_id):
    return RecordMeta(args.id or default_id, args.state, args.activated_at, args.expires_at)


def _json_arg(value, what):
    """Inline JSON (starting with '{') or a file name ("-": standard input)."""
    if value.lstrip().startswith("{"):
        return value
    return _read(value, what)


def cmd_keygen_envelope(args):
    key = make_envelope_key(args.id, state=args.state, activated_at=args.activated_at,
                            expires_at=args.expires_at)
    _write(args.out, key.record() + "\n", secret=True, force=args.force)
    _note(args, f"envelope key id: {key.key_id}",
          "the record holds the secret: keep it on the server and provision the same record on",
          "each user's machine", *provision_hint("envelope", key.key_id, args.out, args.service_base))
    return EXIT_OK


def cmd_keygen_signing(args):
    if args.private_out == "-" and args.record_out == "-":
        raise SignerError("the private key and the record cannot both go to standard output")
    key = make_signing_key(args.bits)
    _write(args.private_out, key.private_pem(_passphrase(args)), secret=True, force=args.force)
    _emit_public_record(args, key.public)
    return EXIT_OK


def _emit_public_record(args, public):
    meta = _meta(args, FALLBACK_SIGNING_ID)
    text = record_text("signing", meta, spki=b64_encode(public.spki))
    _write(args.record_out, text + "\n", secret=False, force=args.force)
    _note(args, f"signing key id (signingKeyId): {public.key_id}",
          *provision_hint("signing", meta.id, args.record_out, args.service_base))


def cmd_public_record(args):
    _emit_public_record(args, load_public_signing_key(_read(args.key, "key")))
    return EXIT_OK


def cmd_key_id(args):
    data = _read(args.key, "key")
    if data.startswith(b"{"):
        kind, meta, _ = parse_record(data)
        if kind != "signing":  # an envelope key's id is its record id
            print(meta.id)
            return EXIT_OK
    print(load_public_signing_key(data).key_id)
    return EXIT_OK


def cmd_bootstrap_record(args):
    if len(args.apdu) != 3:
        raise SignerError("a bootstrap record needs exactly three --apdu")
    meta = _meta(args, CURRENT_BOOTSTRAP_ID)
    text = bootstrap_record(args.version, args.apdu, args.generation, meta)
    _write(args.out, text + "\n", secret=False, force=args.force)
    _note(args, *provision_hint("bootstrap", meta.id, args.out, args.service_base))
    return EXIT_OK


def cmd_restate(args):
    """The same record with a new state or new times (rotation, revocation)."""
    text = _read(args.record, "record")
    kind, meta, _ = parse_record(text)
    doc = parse_json(text, "record")
    doc["state"] = args.state or meta.state
    if args.activated_at is not None:
        doc["activatedAt"] = args.activated_at
    if args.expires_at is not None:
        doc["expiresAt"] = args.expires_at
    text = compact_json(doc)
    parse_record(text, kind)
    _write(args.out, text + "\n", secret=(kind == "envelope"), force=args.force)
    _note(args, *provision_hint(kind, meta.id, args.out, args.service_base))
    return EXIT_OK


def cmd_sign(args):
    stdin_users = [n for n, v in (("--bundle", args.bundle), ("--session", args.session)) if v == "-"]
    if len(stdin_users) > 1:
        raise SignerError("only one of --bundle and --session can read standard input")
    bundle = _read(args.bundle, "bundle")
    envelope_key = EnvelopeKey.from_record(_read(args.envelope_key, "envelope key record"))
    signing_key = load_signing_key(_read(args.signing_key, "signing key"), _passphrase(args))
    session = Session.from_json(_json_arg(args.session, "session"))
    options = {"any_card": args.any_card, "check": not args.no_bundle_check,
               "card_uuid": args.card_uuid, "zemo_id": args.zemo_id}
    if args.counter is not None:
        options["counter"] = args.counter
    if args.expires_at is not None:
        options["expires_at"] = args.expires_at
    if args.ttl_ms is not None:
        options["ttl_ms"] = args.ttl_ms
    if args.correlation_id is not None:
        options["correlation_id"] = args.correlation_id
    if args.suppress_extension_prompt:
        options["suppress_extension_prompt"] = True
    text = make_transceive_request(bundle, envelope_key, signing_key, session, **options)
    _write("-", text + "\n", secret=False, force=True)
    return EXIT_OK


def cmd_inspect(args):
    request = _read(args.request, "request")
    envelope_key = EnvelopeKey.from_record(_read(args.envelope_key, "envelope key record"))
    public = load_public_signing_key(_read(args.public_key, "public key"))
    now = False if args.ignore_expiry else args.now
    try:
        opened = open_transceive_request(request, envelope_key, public, now=now)
    except SignerError as e:
        print(f"{PROG}: not verified: {e}", file=sys.stderr)
        return EXIT_UNVERIFIED
    sig = opened.request["signature"]
    summary = {"verified": True, "signingKeyId": sig["signingKeyId"],
               "envelopeKeyId": sig["envelopeKeyId"], "sessionNonce": sig["sessionNonce"],
               "sessionCounter": opened.counter, "cardUuid": sig["cardUuid"],
               "zemoId": sig["zemoId"], "expiresAt": opened.expires_at, "bundle": opened.bundle}
    print(json.dumps(summary, indent=2, ensure_ascii=False))
    return EXIT_OK


def _record_options(p, default_id):
    p.add_argument("--id", help=f"record id (default: {default_id})")
    p.add_argument("--state", choices=("active", "retiring", "revoked"), default="active")
    p.add_argument("--activated-at", type=int, default=0, metavar="MS",
                   help="usable from this time, ms since the epoch (default 0)")
    p.add_argument("--expires-at", type=int, default=0, metavar="MS",
                   help="unusable from this time, ms since the epoch (default 0: never)")


def _common(p):
    p.add_argument("--force", action="store_true", help="replace existing output files")
    p.add_argument("--quiet", action="store_true", help="no guidance on standard error")
    p.add_argument("--service-base", default=DEFAULT_SERVICE_BASE,
                   help="the bridge's key-store service base, for the printed hints")


def build_parser():
    parser = _Parser(prog=PROG, description="Keys and signed transceive requests for cardbridge.")
    sub = parser.add_subparsers(dest="command", required=True, parser_class=_Parser)

    p = sub.add_parser("keygen-envelope", help="new envelope key record (holds the secret)")
    _record_options(p, "envelope-<random>")
    p.add_argument("--out", default="-", help="record file, created 0600 (default: standard output)")
    _common(p)
    p.set_defaults(run=cmd_keygen_envelope)

    p = sub.add_parser("keygen-signing", help="new RSA signing key: private PEM and public record")
    p.add_argument("--bits", type=int, choices=KEY_SIZES, default=2048)
    p.add_argument("--private-out", required=True, help="private key PEM file, created 0600")
    p.add_argument("--record-out", default="-", help="public key record (default: standard output)")
    p.add_argument("--passphrase-env", metavar="VAR", help="encrypt the PEM with the passphrase in $VAR")
    _record_options(p, FALLBACK_SIGNING_ID)
    _common(p)
    p.set_defaults(run=cmd_keygen_signing)

    p = sub.add_parser("public-record", help="signing key record for an existing key")
    p.add_argument("--key", required=True, help="private or public PEM, or DER SubjectPublicKeyInfo")
    p.add_argument("--record-out", default="-")
    _record_options(p, FALLBACK_SIGNING_ID)
    _common(p)
    p.set_defaults(run=cmd_public_record)

    p = sub.add_parser("key-id", help="print the key id of a key or key record")
    p.add_argument("key", help="PEM, DER SPKI, signing record or envelope record")
    p.set_defaults(run=cmd_key_id)

    p = sub.add_parser("bootstrap-record", help="card bootstrap record")
    p.add_argument("--version", type=int, choices=(1, 2), required=True,
                   help="2: the card answers its identity; 1: the card answers the signing key")
    p.add_argument("--apdu", action="append", default=[], metavar="HEX", help="three times, in order")
    p.add_argument("--generation", required=True)
    p.add_argument("--out", default="-")
    _record_options(p, CURRENT_BOOTSTRAP_ID)
    _common(p)
    p.set_defaults(run=cmd_bootstrap_record)

    p = sub.add_parser("restate", help="a record with a new state or times (rotation, revocation)")
    p.add_argument("record")
    p.add_argument("--state", choices=("active", "retiring", "revoked"))
    p.add_argument("--activated-at", type=int, metavar="MS")
    p.add_argument("--expires-at", type=int, metavar="MS")
    p.add_argument("--out", default="-")
    _common(p)
    p.set_defaults(run=cmd_restate)

    p = sub.add_parser("sign", help="signed transceive request JSON on standard output")
    p.add_argument("--bundle", required=True, help="bundle JSON file ('-': standard input)")
    p.add_argument("--envelope-key", required=True, help="envelope key record file")
    p.add_argument("--signing-key", required=True, help="private key PEM file")
    p.add_argument("--passphrase-env", metavar="VAR", help="the PEM's passphrase is in $VAR")
    p.add_argument("--session", required=True,
                   help="session JSON inline or in a file, as the extension passes it on: "
                        "sessionNonce, nextSessionCounter, readerId or r, optional i")
    p.add_argument("--card-uuid", metavar="UUID", help="the card identity's cardUuid (with --zemo-id)")
    p.add_argument("--zemo-id", metavar="UUID", help="the card identity's zemoId (with --card-uuid)")
    p.add_argument("--counter", type=int, help="counter to sign (overrides the session's)")
    when = p.add_mutually_exclusive_group()
    when.add_argument("--expires-at", type=int, metavar="MS", help="expiry, ms since the epoch")
    when.add_argument("--ttl-ms", type=int, metavar="MS",
                      help=f"expiry relative to now (default {DEFAULT_TTL_MS})")
    p.add_argument("--any-card", action="store_true",
                   help="sign without a card identity: valid on whichever card is connected")
    p.add_argument("--correlation-id", metavar="ID", help='"i" of the request, e.g. 7.req-1')
    p.add_argument("--suppress-extension-prompt", action="store_true")
    p.add_argument("--no-bundle-check", action="store_true",
                   help="sign a bundle even if it breaks the command rules (for testing the bridge)")
    p.set_defaults(run=cmd_sign)

    p = sub.add_parser("inspect", help="decrypt and verify a transceive request")
    p.add_argument("--request", required=True, help="request JSON file ('-': standard input)")
    p.add_argument("--envelope-key", required=True, help="envelope key record file")
    p.add_argument("--public-key", required=True, help="signing record, public or private PEM")
    p.add_argument("--now", type=int, metavar="MS", help="check expiry against this time")
    p.add_argument("--ignore-expiry", action="store_true")
    p.set_defaults(run=cmd_inspect)
    return parser


def main(argv=None):
    args = build_parser().parse_args(argv)
    try:
        return args.run(args)
    except SignerError as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return EXIT_INPUT
    except BrokenPipeError:
        return EXIT_INPUT
