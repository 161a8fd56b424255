// Fuzz target: reader id texts and the strict Base64 codecs. Each accepts exactly one
// spelling per byte string, so whatever decodes must encode back to the same text, and
// whatever encodes must decode back to the same bytes. The first byte gives the length
// asked of the fixed-length URL-safe decoder (1-64); the rest is the text. The request
// validator's shape checks of the same values never refuse a text these decoders accept.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "card/reader_db.h"
#include "platform/alloc.h"
#include "protocol/inbound.h"
#include "text/base64.h"

namespace {

void check_reader_id(const char* text, size_t length) {
  we_reader_id id{};
  if (we_reader_id_decode(text, length, &id) == 0) {
    char again[WE_READER_ID_TEXT_LENGTH + 1];
    we_reader_id_encode(&id, again);
    if (length != WE_READER_ID_TEXT_LENGTH || std::memcmp(again, text, length) != 0) std::abort();
    if (!we::reader_id_valid(std::string_view(text, length))) std::abort();
  }
  // Any 16 bytes give a text that decodes to them.
  if (length >= WE_READER_ID_BYTES) {
    we_reader_id bytes{};
    std::memcpy(bytes.bytes, text, WE_READER_ID_BYTES);
    char encoded[WE_READER_ID_TEXT_LENGTH + 1];
    we_reader_id_encode(&bytes, encoded);
    if (std::strlen(encoded) != WE_READER_ID_TEXT_LENGTH) std::abort();
    we_reader_id decoded{};
    if (we_reader_id_decode(encoded, WE_READER_ID_TEXT_LENGTH, &decoded) != 0 ||
        std::memcmp(decoded.bytes, bytes.bytes, WE_READER_ID_BYTES) != 0) {
      std::abort();
    }
  }
}

void check_standard(const char* text, size_t length) {
  const size_t capacity = length / 4 * 3 + 1;
  auto* bytes = static_cast<unsigned char*>(we_malloc(capacity));
  if (bytes == nullptr) return;
  size_t decoded = 0;
  if (we_base64_decode_exact(text, length, bytes, capacity, &decoded) == 0) {
    // The one canonical spelling of the decoded bytes is the text itself.
    const size_t encodedSize = sodium_base64_encoded_len(decoded, sodium_base64_VARIANT_ORIGINAL);
    auto* again = static_cast<char*>(we_malloc(encodedSize));
    if (again != nullptr) {
      sodium_bin2base64(again, encodedSize, bytes, decoded, sodium_base64_VARIANT_ORIGINAL);
      if (std::strlen(again) != length || std::memcmp(again, text, length) != 0) std::abort();
      // A signature value or an envelope body in this spelling passes the request's shape checks.
      if (length != 0 && !we::signature_value_valid(std::string_view(text, length))) std::abort();
      if (length >= 24) {
        auto* envelope = static_cast<char*>(we_malloc(24 + length));
        if (envelope != nullptr) {
          std::memset(envelope, 'a', 24);
          std::memcpy(envelope + 24, text, length);
          if (!we::envelope_valid(std::string_view(envelope, 24 + length))) std::abort();
          we_free(envelope);
        }
      }
      // Decoding that text again gives the same bytes.
      auto* twice = static_cast<unsigned char*>(we_malloc(capacity));
      size_t decodedTwice = 0;
      if (twice != nullptr) {
        if (we_base64_decode_exact(again, length, twice, capacity, &decodedTwice) != 0 || decodedTwice != decoded ||
            std::memcmp(twice, bytes, decoded) != 0) {
          std::abort();
        }
        we_free(twice);
      }
      we_free(again);
    }
  }
  we_free(bytes);
}

void check_urlsafe(const char* text, size_t length, size_t required) {
  unsigned char bytes[64];
  if (we_base64url_decode_fixed(text, length, bytes, required) == 0) {
    char again[96];
    const size_t written = we_base64url_encode(bytes, required, again, sizeof again);
    if (written != length || std::memcmp(again, text, length) != 0) std::abort();
    // A session nonce that decodes passes the request's shape check.
    if (required == 32 && !we::nonce_valid(std::string_view(text, length))) std::abort();
    unsigned char twice[64];
    if (we_base64url_decode_fixed(again, written, twice, required) != 0 || std::memcmp(twice, bytes, required) != 0) {
      std::abort();
    }
  }
  // Any bytes encode to a text that decodes back to them.
  if (length >= required) {
    char encoded[96];
    const auto* raw = reinterpret_cast<const unsigned char*>(text);
    const size_t written = we_base64url_encode(raw, required, encoded, sizeof encoded);
    if (written == 0) std::abort();
    unsigned char decoded[64];
    if (we_base64url_decode_fixed(encoded, written, decoded, required) != 0 ||
        std::memcmp(decoded, raw, required) != 0) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const size_t required = static_cast<size_t>(data[0] % 64) + 1;
  const auto* text = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;
  check_reader_id(text, length);
  check_standard(text, length);
  check_urlsafe(text, length, required);
  return 0;
}
