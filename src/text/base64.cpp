#include "text/base64.h"

#include <sodium.h>

namespace {

constexpr int kOriginal = sodium_base64_VARIANT_ORIGINAL;
constexpr int kUrlSafeNoPadding = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
static_assert(kOriginal == 1 && kUrlSafeNoPadding == 7);

// Value of one character in the alphabet, or -1.
int standard_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int urlsafe_value(unsigned char c) {
  if (c == '-') return 62;
  if (c == '_') return 63;
  if (c == '+' || c == '/') return -1;
  return standard_value(c);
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
  const size_t data_length = text_length - padding;
  for (size_t i = 0; i < data_length; ++i) {
    if (standard_value(static_cast<unsigned char>(text[i])) < 0) return -1;
  }
  // The unused low bits of the last data character must be zero (one canonical spelling).
  const int last = standard_value(static_cast<unsigned char>(text[data_length - 1]));
  if (padding == 1 && (last & 0x03) != 0) return -1;
  if (padding == 2 && (last & 0x0F) != 0) return -1;
  const size_t expected = text_length / 4 * 3 - padding;
  if (expected > capacity) return -1;
  size_t produced = 0;
  const char* end = nullptr;
  if (sodium_base642bin(output, capacity, text, text_length, nullptr, &produced, &end, kOriginal) != 0) return -1;
  if (end != text + text_length || produced != expected) return -1;
  *decoded_length = produced;
  return 0;
}

int32_t we_base64url_decode_fixed(const char* text, size_t text_length, unsigned char* output, size_t required) {
  if (text == nullptr || output == nullptr || required == 0) return -1;
  size_t expected_length = 0;
  if (!unpadded_length(required, &expected_length) || text_length != expected_length) return -1;
  for (size_t i = 0; i < text_length; ++i) {
    if (urlsafe_value(static_cast<unsigned char>(text[i])) < 0) return -1;
  }
  const int last = urlsafe_value(static_cast<unsigned char>(text[text_length - 1]));
  if (required % 3 == 1 && (last & 0x0F) != 0) return -1;
  if (required % 3 == 2 && (last & 0x03) != 0) return -1;
  size_t produced = 0;
  const char* end = nullptr;
  if (sodium_base642bin(output, required, text, text_length, nullptr, &produced, &end, kUrlSafeNoPadding) != 0) {
    return -1;
  }
  return end == text + text_length && produced == required ? 0 : -1;
}

size_t we_base64url_encode(const unsigned char* bytes, size_t count, char* output, size_t capacity) {
  constexpr size_t kMaxCount = (static_cast<size_t>(1) << 62) - 1;
  if (bytes == nullptr || output == nullptr || count == 0 || count > kMaxCount) return 0;
  size_t length = 0;
  if (!unpadded_length(count, &length) || length >= capacity) return 0;
  sodium_bin2base64(output, capacity, bytes, count, kUrlSafeNoPadding);
  return output[length] == '\0' ? length : 0;
}
