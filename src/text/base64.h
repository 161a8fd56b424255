// Strict Base64 codecs: one canonical spelling per byte string. Decoding takes the same
// time whatever the characters (key records carry secrets in Base64).
#pragma once

#include <cstddef>
#include <cstdint>

// Standard alphabet with '=' padding. 0 or -1.
[[nodiscard]] int32_t we_base64_decode_exact(const char* text, size_t text_length, unsigned char* output,
                                             size_t capacity, size_t* decoded_length);
// URL-safe alphabet, no padding, exactly `required` bytes. 0 or -1.
[[nodiscard]] int32_t we_base64url_decode_fixed(const char* text, size_t text_length, unsigned char* output,
                                                size_t required);
// URL-safe, no padding, NUL-terminated. Characters written, 0 on failure.
[[nodiscard]] size_t we_base64url_encode(const unsigned char* bytes, size_t count, char* output, size_t capacity);
