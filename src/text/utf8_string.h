// UTF8String: length-counted, NUL-terminated, growable byte string, and UTF-8 validation.
#pragma once

#include <cstddef>
#include <cstdint>

// Owned by whoever declares it. After a successful push or copy, bytes[length] == 0.
// A temporary string (UTF8String_makeTemporary) borrows caller text: never push to,
// destroy or free it.
struct UTF8String {
  size_t length;    // content bytes, excluding the terminator
  size_t capacity;  // bytes allocated (content plus terminator)
  char* bytes;      // heap buffer or null
};

void UTF8String_init(UTF8String* string);
// Frees bytes; length and capacity stay, so re-init before reuse. Safe on an initialised string.
void UTF8String_destroy(UTF8String* string);
// Destination treated as uninitialised. On failure it is all zero.
[[nodiscard]] bool UTF8String_copy(UTF8String* destination, const UTF8String* source);
void UTF8String_makeTemporary(UTF8String* string, const char* text);
// Ensures room for `more` further content bytes plus the terminator (power-of-two growth).
[[nodiscard]] bool UTF8String_reserve(UTF8String* string, size_t more);
[[nodiscard]] bool UTF8String_pushByte(UTF8String* string, unsigned char byte);
// count 0 means NUL-terminated text.
[[nodiscard]] bool UTF8String_pushText(UTF8String* string, const char* text, size_t count);
[[nodiscard]] bool UTF8String_pushBytesAsHex(UTF8String* string, size_t count, const unsigned char* data);
[[nodiscard]] bool UTF8String_pushCodepoint(UTF8String* string, uint32_t codepoint);
bool UTF8String_matches(const UTF8String* string, const char* text);
bool UTF8String_equals(const UTF8String* a, const UTF8String* b);
[[nodiscard]] bool UTF8String_pushInteger(UTF8String* string, int32_t value);
// Even length >= 2, hex digits of either case; *out allocated with we_malloc.
[[nodiscard]] bool UTF8String_hexToByteArray(const UTF8String* string, unsigned char** out, size_t* out_length);
[[nodiscard]] bool UTF8String_removeMatches(UTF8String* string, unsigned char byte);

// Value 0-15 of one hexadecimal digit of either case, or -1.
constexpr int we_hex_digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes exactly one multi-byte sequence; *length is bytes available on entry and the
// sequence length (2-4) on success.
[[nodiscard]] bool UTF8_validateTransformation(const unsigned char* pointer, size_t* length, uint32_t* codepoint);
[[nodiscard]] bool we_utf8_validate(const void* pointer, size_t length);
// Smallest power of two >= value (1 for 0); false when value > 2^63.
[[nodiscard]] bool next_power_of_two(size_t value, size_t* out);

// 16-bit variant carried by the library for completeness.
struct UTF16String {
  size_t count;
  size_t capacity;
  uint16_t* units;
};
void UTF16String_init(UTF16String* string);
void UTF16String_destroy(UTF16String* string);
[[nodiscard]] bool UTF16String_copy(UTF16String* destination, const UTF16String* source);
[[nodiscard]] bool UTF16String_assertCapacity(UTF16String* string, size_t more);
[[nodiscard]] bool UTF16String_pushWideChar(UTF16String* string, uint16_t unit);
[[nodiscard]] bool UTF16String_pushText(UTF16String* string, const char* text, size_t count);
[[nodiscard]] bool UTF16String_pushBytesAsHex(UTF16String* string, size_t count, const unsigned char* data);
[[nodiscard]] bool UTF16String_hexToByteArray(const UTF16String* string, unsigned char** out, size_t* out_length);
bool UTF16String_matches(const UTF16String* string, const char* text);
[[nodiscard]] bool UTF16String_toUTF8(const UTF16String* string, UTF8String* out);
