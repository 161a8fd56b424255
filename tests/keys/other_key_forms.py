#!/usr/bin/python3
"""The other spellings of one RSA public key, for the key-record tests.

Argument: the key's DER SubjectPublicKeyInfo in hex. Prints one line per form, "NAME HEX",
made here with python3-cryptography and plain byte edits, apart from the C++ under test:
  spki            the SubjectPublicKeyInfo as python3-cryptography writes it (DER)
  pkcs1           the bare PKCS#1 RSAPublicKey (DER)
  pem             the SubjectPublicKeyInfo as PEM text
  pem_nul         the same PEM text followed by one NUL byte (as C string parsers want it)
  long_length     the same DER with the outer length in a longer form than needed (BER)
  no_null_params  the AlgorithmIdentifier without its NULL parameters
  trailing_byte   the DER followed by one zero byte
"""
import sys

from cryptography.hazmat.primitives import serialization


def der_header(data: bytes, at: int):
    """(tag, header length, content length) of the DER element at `at`."""
    tag, first = data[at], data[at + 1]
    if first < 0x80:
        return tag, 2, first
    count = first & 0x7F
    return tag, 2 + count, int.from_bytes(data[at + 2:at + 2 + count], "big")


def encode_length(length: int) -> bytes:
    if length < 0x80:
        return bytes([length])
    body = length.to_bytes((length.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def main() -> int:
    spki = bytes.fromhex(sys.argv[1])
    key = serialization.load_der_public_key(spki)
    pkcs1 = key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.PKCS1)
    pem = key.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)

    tag, header, content = der_header(spki, 0)
    body = spki[header:]
    assert tag == 0x30 and len(body) == content
    long_length = bytes([0x30, 0x84]) + content.to_bytes(4, "big") + body

    # SEQUENCE { SEQUENCE { OID rsaEncryption, NULL }, BIT STRING }: drop the NULL (05 00).
    alg_tag, alg_header, alg_content = der_header(body, 0)
    algorithm = body[alg_header:alg_header + alg_content]
    assert alg_tag == 0x30 and algorithm.endswith(b"\x05\x00")
    bare = algorithm[:-2]
    inner = bytes([0x30]) + encode_length(len(bare)) + bare + body[alg_header + alg_content:]
    no_null_params = bytes([0x30]) + encode_length(len(inner)) + inner

    forms = {
        "spki": key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo),
        "pkcs1": pkcs1,
        "pem": pem,
        "pem_nul": pem + b"\0",
        "long_length": long_length,
        "no_null_params": no_null_params,
        "trailing_byte": spki + b"\0",
    }
    for name, data in forms.items():
        print(name, data.hex())
    return 0


if __name__ == "__main__":
    sys.exit(main())
