// Fuzz target: opening envelopes with a fixed key. With an even first byte the rest is an
// envelope text, opened as is. With an odd first byte the rest is a plaintext, sealed
// under a nonce taken from its own hash (so runs stay deterministic) and opened again: it
// must come back unchanged, and any one changed character must be refused.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "auth/signed_command.h"
#include "platform/alloc.h"

namespace {

constexpr unsigned char kKey[WE_ENVELOPE_SECRET_BYTES] = {
    0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f,
    0x01, 0x12, 0x23, 0x34, 0x45, 0x56, 0x67, 0x78, 0x89, 0x9a, 0xab, 0xbc, 0xcd, 0xde, 0xef, 0xf0,
};
constexpr size_t kNonceChars = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;

void open_as_is(const char* text, size_t length) {
  unsigned char* plaintext = nullptr;
  size_t plaintextLength = 0;
  const we_envelope_result rc = we_envelope_open(text, length, kKey, &plaintext, &plaintextLength);
  if (rc == WE_ENVELOPE_OK) {
    if (plaintext == nullptr) std::abort();
  } else if (plaintext != nullptr || plaintextLength != 0) {
    std::abort();
  }
  we_envelope_plaintext_release(&plaintext, &plaintextLength);
  we_envelope_plaintext_release(&plaintext, &plaintextLength);  // safe twice
}

void seal_and_open(const uint8_t* message, size_t size) {
  // The nonce: 24 lowercase hex characters, also the associated data.
  unsigned char digest[crypto_generichash_BYTES];
  crypto_generichash(digest, sizeof digest, message, size, nullptr, 0);
  char nonce[kNonceChars + 1];
  sodium_bin2hex(nonce, sizeof nonce, digest, kNonceChars / 2);
  const size_t sealedLength = size + crypto_aead_xchacha20poly1305_ietf_ABYTES;
  auto* sealed = static_cast<unsigned char*>(we_malloc(sealedLength));
  const size_t textCapacity = kNonceChars + sodium_base64_encoded_len(sealedLength, sodium_base64_VARIANT_ORIGINAL);
  auto* text = static_cast<char*>(we_malloc(textCapacity));
  if (sealed == nullptr || text == nullptr) std::abort();
  const auto* nonceBytes = reinterpret_cast<const unsigned char*>(nonce);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed, &written, message, size, nonceBytes, kNonceChars, nullptr,
                                             nonceBytes, kKey);
  std::memcpy(text, nonce, kNonceChars);
  sodium_bin2base64(text + kNonceChars, textCapacity - kNonceChars, sealed, sealedLength,
                    sodium_base64_VARIANT_ORIGINAL);
  const size_t length = std::strlen(text);

  unsigned char* plaintext = nullptr;
  size_t plaintextLength = 0;
  if (we_envelope_open(text, length, kKey, &plaintext, &plaintextLength) != WE_ENVELOPE_OK ||
      plaintextLength != size || (size != 0 && std::memcmp(plaintext, message, size) != 0)) {
    std::abort();
  }
  we_envelope_plaintext_release(&plaintext, &plaintextLength);

  // One changed character (picked by the digest) must never open.
  const size_t at = digest[31] % length;
  text[at] = text[at] == 'A' ? 'B' : 'A';
  if (we_envelope_open(text, length, kKey, &plaintext, &plaintextLength) == WE_ENVELOPE_OK) std::abort();
  if (plaintext != nullptr) std::abort();

  we_free(text);
  we_free(sealed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  if (sodium_init() < 0) std::abort();
  if ((data[0] & 1) == 0) {
    open_as_is(reinterpret_cast<const char*>(data + 1), size - 1);
  } else {
    seal_and_open(data + 1, size - 1);
  }
  return 0;
}
