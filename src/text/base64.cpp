#include "text/base64.h"

#include <sodium.h>

#include <cstdint>

namespace {

constexpr int kUrlSafeNoPadding = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

// Character values computed without branches, so that decoding takes the same time
// whatever the characters: key records carry secrets in Base64. All ones when
// low <= c <= high (c a byte), else zero; C++20 shifts a negative value arithmetically.
// 16 bits are enough for every intermediate value, and let the compiler work on many
// characters at once (decode_run).
constexpr int16_t within(int16_t c, int16_t low, int16_t high) {
  return static_cast<int16_t>(((low - 1 - c) & (c - (high + 1))) >> 8);
}

// Value 0-63 of one character of the alphabet whose last two characters are c62 and c63;
// any other character gives all bits set (kInvalid among them).
constexpr uint8_t kInvalid = 0x40;
constexpr uint8_t char_value(unsigned char ch, int16_t c62, int16_t c63) {
  const int16_t c = ch;
  int16_t value = -1;
  value = static_cast<int16_t>(value + (within(c, 'A', 'Z') & (c - 'A' + 1)));
  value = static_cast<int16_t>(value + (within(c, 'a', 'z') & (c - 'a' + 27)));
  value = static_cast<int16_t>(value + (within(c, '0', '9') & (c - '0' + 53)));
  value = static_cast<int16_t>(value + (within(c, c62, c62) & 63));
  value = static_cast<int16_t>(value + (within(c, c63, c63) & 64));
  return static_cast<uint8_t>(value);
}
constexpr uint8_t standard_value(unsigned char c) { return char_value(c, '+', '/'); }
constexpr uint8_t urlsafe_value(unsigned char c) { return char_value(c, '-', '_'); }

constexpr bool values_hold() {
  constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  int standard = 0;
  int urlsafe = 0;
  for (int c = 0; c < 256; ++c) {
    const auto ch = static_cast<unsigned char>(c);
    const uint32_t s = standard_value(ch);
    const uint32_t u = urlsafe_value(ch);
    if ((s & kInvalid) != 0 && s != 0xFF) return false;
    if ((u & kInvalid) != 0 && u != 0xFF) return false;
    if ((s & kInvalid) == 0 && (s > 63 || kStandard[s] != c)) return false;
    if ((u & kInvalid) == 0 && (u > 63 || kUrlSafe[u] != c)) return false;
    standard += (s & kInvalid) == 0;
    urlsafe += (u & kInvalid) == 0;
  }
  return standard == 64 && urlsafe == 64;
}
static_assert(values_hold(), "Base64 character values");

// Characters per run of decode_run: sixteen groups.
constexpr size_t kRunChars = 64;

// Decodes one run of kRunChars characters into kRunChars / 4 * 3 bytes; returns the
// kInvalid bits of its characters. The values go through a buffer so that the loop
// computing them has a fixed count and no other work, which the compiler vectorises; the
// caller wipes the buffer.
template <uint8_t (*Value)(unsigned char)>
uint8_t decode_run(const unsigned char* in, unsigned char* output, uint8_t (&values)[kRunChars]) {
  for (size_t i = 0; i < kRunChars; ++i) values[i] = Value(in[i]);
  uint8_t invalid = 0;
  for (size_t i = 0; i < kRunChars; ++i) invalid |= values[i];
  for (size_t g = 0; g < kRunChars / 4; ++g) {
    const uint32_t group = static_cast<uint32_t>(values[4 * g] & 0x3F) << 18 |
                           static_cast<uint32_t>(values[4 * g + 1] & 0x3F) << 12 |
                           static_cast<uint32_t>(values[4 * g + 2] & 0x3F) << 6 | (values[4 * g + 3] & 0x3Fu);
    output[3 * g] = static_cast<unsigned char>(group >> 16);
    output[3 * g + 1] = static_cast<unsigned char>(group >> 8);
    output[3 * g + 2] = static_cast<unsigned char>(group);
  }
  return invalid & kInvalid;
}

// Decodes `length` characters (no padding; length % 4 is 0, 2 or 3) into output, which
// has room for length * 6 / 8 bytes. The bits of the last character that make no whole
// byte must be zero (one canonical spelling). False for any other character; what was
// written is wiped then. Only the length decides the branches taken.
template <uint8_t (*Value)(unsigned char)>
bool decode_characters(const char* text, size_t length, unsigned char* output) {
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  uint32_t invalid = 0;  // kInvalid for a character outside the alphabet, or unused bits set
  size_t produced = 0;
  size_t i = 0;
  // Runs of sixteen groups, then single groups: four characters, three bytes.
  if (length >= kRunChars) {
    uint8_t values[kRunChars];
    for (; i + kRunChars <= length; i += kRunChars) {
      invalid |= decode_run<Value>(in + i, output + produced, values);
      produced += kRunChars / 4 * 3;
    }
    sodium_memzero(values, sizeof values);
  }
  for (; i + 4 <= length; i += 4) {
    const uint32_t a = Value(in[i]);
    const uint32_t b = Value(in[i + 1]);
    const uint32_t c = Value(in[i + 2]);
    const uint32_t d = Value(in[i + 3]);
    invalid |= (a | b | c | d) & kInvalid;
    const uint32_t group = (a & 0x3F) << 18 | (b & 0x3F) << 12 | (c & 0x3F) << 6 | (d & 0x3F);
    output[produced] = static_cast<unsigned char>(group >> 16);
    output[produced + 1] = static_cast<unsigned char>(group >> 8);
    output[produced + 2] = static_cast<unsigned char>(group);
    produced += 3;
  }
  // The last two or three characters: one or two bytes.
  const size_t rest = length - i;
  if (rest == 1) invalid |= kInvalid;
  if (rest >= 2) {
    const uint32_t a = Value(in[i]);
    const uint32_t b = Value(in[i + 1]);
    const uint32_t c = rest == 3 ? Value(in[i + 2]) : 0;
    invalid |= (a | b | c) & kInvalid;
    const uint32_t group = (a & 0x3F) << 18 | (b & 0x3F) << 12 | (c & 0x3F) << 6;
    output[produced++] = static_cast<unsigned char>(group >> 16);
    if (rest == 3) output[produced++] = static_cast<unsigned char>(group >> 8);
    invalid |= rest == 3 ? c & 0x03 : b & 0x0F;  // the unused low bits
  }
  if (invalid != 0) {
    sodium_memzero(output, produced);
    return false;
  }
  return true;
}

// Encoded length without padding for n bytes.
bool unpadded_length(size_t n, size_t* out) {
  if (n > (SIZE_MAX / 4) - 1) return false;
  size_t length = (n / 3) * 4;
  if (n % 3 == 1) length += 2;
  if (n % 3 == 2) length += 3;
  *out = length;
  return true;
}

}  // namespace

int32_t we_base64_decode_exact(const char* text, size_t text_length, unsigned char* output, size_t capacity,
                               size_t* decoded_length) {
  if (text == nullptr || output == nullptr || decoded_length == nullptr) return -1;
  if (text_length < 4 || text_length % 4 != 0) return -1;
  size_t padding = 0;
  if (text[text_length - 1] == '=') padding = text[text_length - 2] == '=' ? 2 : 1;
  const size_t expected = text_length / 4 * 3 - padding;
  if (expected > capacity) return -1;
  if (!decode_characters<standard_value>(text, text_length - padding, output)) return -1;
  *decoded_length = expected;
  return 0;
}

int32_t we_base64url_decode_fixed(const char* text, size_t text_length, unsigned char* output, size_t required) {
  if (text == nullptr || output == nullptr || required == 0) return -1;
  size_t expected_length = 0;
  if (!unpadded_length(required, &expected_length) || text_length != expected_length) return -1;
  return decode_characters<urlsafe_value>(text, text_length, output) ? 0 : -1;
}

size_t we_base64url_encode(const unsigned char* bytes, size_t count, char* output, size_t capacity) {
  constexpr size_t kMaxCount = (static_cast<size_t>(1) << 62) - 1;
  if (bytes == nullptr || output == nullptr || count == 0 || count > kMaxCount) return 0;
  size_t length = 0;
  if (!unpadded_length(count, &length) || length >= capacity) return 0;
  sodium_bin2base64(output, capacity, bytes, count, kUrlSafeNoPadding);
  return output[length] == '\0' ? length : 0;
}
