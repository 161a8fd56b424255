/*
 * Implements growable, NUL-terminated byte strings and 16-bit unit strings, plus UTF-8 encoding,
 * decoding and validation. Every push first passes a capacity check (reserve_more for bytes,
 * UTF16String_assertCapacity for units). That check sizes the buffer to the next power of two of
 * length plus more plus one, so writing the terminator at bytes[length] after a push stays in
 * bounds. Hex decoding is shared by both widths through hex_to_bytes. UTF-16 reaches UTF-8 by
 * pairing surrogates and passing each code point to UTF8String_pushCodepoint.
 */
#include "text/utf8_string.h"

#include <cstdio>
#include <cstring>

#include "platform/alloc.h"

namespace {

// Indexed by a nibble 0-15, so hex output is always uppercase: byte 0x3F gives "3F".
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Makes room for `more` content bytes plus the terminator, growing to a power of two.
bool reserve_more(UTF8String* s, size_t more) {
  // Needed is length plus more plus one for the terminator; if either addition overflows, it fails
  // before allocating and leaves the string unchanged.
  size_t needed = 0;
  if (we_size_add_overflows(s->length, more, &needed) || we_size_add_overflows(needed, 1, &needed)) return false;
  // Growth happens only when needed exceeds capacity: length 5 with 3 more needs 9, so capacity 8
  // grows to 16.
  if (s->bytes != nullptr && needed <= s->capacity) return true;
  size_t capacity = 0;
  if (!next_power_of_two(needed, &capacity)) return false;
  // A first block comes from we_malloc: the same as we_realloc of null, and cheaper.
  auto* grown = static_cast<char*>(s->bytes == nullptr ? we_malloc(capacity) : we_realloc(s->bytes, capacity));
  if (grown == nullptr) return false;
  s->bytes = grown;
  s->capacity = capacity;
  return true;
}

// Shared by both string widths: even length >= 2 of hex digits into a new byte array.
template <typename Unit>
bool hex_to_bytes(const Unit* units, size_t count, unsigned char** out, size_t* out_length) {
  // Each byte needs two digits, so empty or odd input fails at once: "ABC" is refused, while
  // "0aFF" gives 0x0A, 0xFF.
  if (units == nullptr || count < 2 || count % 2 != 0) return false;
  for (size_t i = 0; i < count; ++i) {
    // Units above 0x7F are refused before the cast to unsigned char, so a 16-bit unit such as
    // 0x130 cannot truncate to '0' and pass. All digits are checked before allocating, so bad
    // input allocates nothing.
    if (units[i] > 0x7F || we_hex_digit_value(static_cast<unsigned char>(units[i])) < 0) return false;
  }
  auto* bytes = static_cast<unsigned char*>(we_malloc(count / 2));
  if (bytes == nullptr) return false;
  for (size_t i = 0; i < count / 2; ++i) {
    bytes[i] = static_cast<unsigned char>(we_hex_digit_value(static_cast<unsigned char>(units[2 * i])) << 4 |
                                          we_hex_digit_value(static_cast<unsigned char>(units[2 * i + 1])));
  }
  *out = bytes;
  *out_length = count / 2;
  return true;
}

}  // namespace

bool UTF8String_reserve(UTF8String* string, size_t more) { return reserve_more(string, more); }

void UTF8String_init(UTF8String* string) {
  string->length = 0;
  string->capacity = 0;
  string->bytes = nullptr;
}

void UTF8String_destroy(UTF8String* string) {
  if (string->bytes != nullptr) {
    we_free(string->bytes);
    string->bytes = nullptr;
  }
}

bool UTF8String_copy(UTF8String* destination, const UTF8String* source) {
  // Initialising first means an empty source, or any failure, leaves the destination with null
  // bytes and zero length and capacity.
  UTF8String_init(destination);
  if (source->length == 0) return true;
  size_t size = 0;
  if (we_size_add_overflows(source->length, 1, &size)) return false;
  auto* bytes = static_cast<char*>(we_malloc(size));
  if (bytes == nullptr) return false;
  std::memcpy(bytes, source->bytes, source->length);
  bytes[source->length] = '\0';
  destination->bytes = bytes;
  destination->length = source->length;
  // This capacity is exact (content plus terminator), not a power of two; the next push grows it
  // through reserve_more.
  destination->capacity = size;
  return true;
}

void UTF8String_makeTemporary(UTF8String* string, const char* text) {
  const size_t n = std::strlen(text);
  string->length = n;
  string->capacity = n;
  string->bytes = const_cast<char*>(text);
}

bool UTF8String_pushByte(UTF8String* string, unsigned char byte) {
  if (!reserve_more(string, 1)) return false;
  string->bytes[string->length++] = static_cast<char>(byte);
  string->bytes[string->length] = '\0';
  return true;
}

bool UTF8String_pushText(UTF8String* string, const char* text, size_t count) {
  // Count 0 means the text is measured with strlen, so text holding a NUL is cut at it unless its
  // real count is passed.
  if (count == 0) {
    count = std::strlen(text);
    if (count == 0) return true;
  }
  if (!reserve_more(string, count)) return false;
  std::memcpy(string->bytes + string->length, text, count);
  string->length += count;
  string->bytes[string->length] = '\0';
  return true;
}

bool UTF8String_pushBytesAsHex(UTF8String* string, size_t count, const unsigned char* data) {
  size_t chars = 0;
  // Two characters per byte; the checked multiply makes a huge count fail instead of wrapping.
  if (we_size_mul_overflows(count, 2, &chars) || !reserve_more(string, chars)) return false;
  char* out = string->bytes + string->length;
  for (size_t i = 0; i < count; ++i) {
    *out++ = kHexDigits[data[i] >> 4];
    *out++ = kHexDigits[data[i] & 0x0F];
  }
  string->length += chars;
  string->bytes[string->length] = '\0';
  return true;
}

bool UTF8String_pushCodepoint(UTF8String* string, uint32_t cp) {
  // Code points past U+10FFFF and the surrogates D800-DFFF have no UTF-8 form and are refused
  // before any byte is written.
  if (cp >= 0x110000 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  if (cp < 0x80) return UTF8String_pushByte(string, static_cast<unsigned char>(cp));
  // Two bytes hold 11 bits: U+00E9 gives 0xC0|(0xE9>>6)=0xC3, then 0x80|(0xE9&0x3F)=0xA9. The &&
  // chain stops at a failed push, and bytes already pushed stay in the string.
  if (cp < 0x800) {
    return UTF8String_pushByte(string, static_cast<unsigned char>(0xC0 | (cp >> 6))) &&
           UTF8String_pushByte(string, static_cast<unsigned char>(0x80 | (cp & 0x3F)));
  }
  if (cp <= 0xFFFF) {
    return UTF8String_pushByte(string, static_cast<unsigned char>(0xE0 | (cp >> 12))) &&
           UTF8String_pushByte(string, static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F))) &&
           UTF8String_pushByte(string, static_cast<unsigned char>(0x80 | (cp & 0x3F)));
  }
  return UTF8String_pushByte(string, static_cast<unsigned char>(0xF0 | (cp >> 18))) &&
         UTF8String_pushByte(string, static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F))) &&
         UTF8String_pushByte(string, static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F))) &&
         UTF8String_pushByte(string, static_cast<unsigned char>(0x80 | (cp & 0x3F)));
}

bool UTF8String_matches(const UTF8String* string, const char* text) {
  if (text == nullptr) return false;
  if (string->length == 0) return text[0] == '\0';
  if (string->bytes == nullptr) return false;
  // Content holding a NUL never matches; otherwise strncmp stops at the text's end,
  // so text[length] is read only when the first `length` bytes matched.
  return std::memchr(string->bytes, 0, string->length) == nullptr &&
         std::strncmp(string->bytes, text, string->length) == 0 && text[string->length] == '\0';
}

bool UTF8String_equals(const UTF8String* a, const UTF8String* b) {
  if (a->length != b->length) return false;
  // Length 0 returns true without touching bytes, which may be null when empty; otherwise the
  // comparison is bytewise, so embedded NULs count.
  return a->length == 0 || std::memcmp(a->bytes, b->bytes, a->length) == 0;
}

bool UTF8String_pushInteger(UTF8String* string, int32_t value) {
  // 16 bytes hold the longest int32 text, "-2147483648" (11 characters), plus the terminator.
  char buffer[16];
  const int n = std::snprintf(buffer, sizeof buffer, "%d", static_cast<int>(value));
  return n > 0 && UTF8String_pushText(string, buffer, static_cast<size_t>(n));
}

bool UTF8String_hexToByteArray(const UTF8String* string, unsigned char** out, size_t* out_length) {
  return hex_to_bytes(reinterpret_cast<const unsigned char*>(string->bytes), string->length, out, out_length);
}

bool UTF8String_removeMatches(UTF8String* string, unsigned char byte) {
  // With no occurrence, the buffer and its capacity stay as they are.
  if (string->bytes == nullptr || std::memchr(string->bytes, byte, string->length) == nullptr) return true;
  size_t kept = 0;
  for (size_t i = 0; i < string->length; ++i) kept += static_cast<unsigned char>(string->bytes[i]) != byte;
  // The exact-size copy is filled before the old buffer is freed, so an allocation failure leaves
  // the string untouched: "a:b:c" without ':' keeps 3 bytes in a 4-byte block.
  auto* bytes = static_cast<char*>(we_malloc(kept + 1));
  if (bytes == nullptr) return false;
  size_t j = 0;
  for (size_t i = 0; i < string->length; ++i) {
    if (static_cast<unsigned char>(string->bytes[i]) != byte) bytes[j++] = string->bytes[i];
  }
  bytes[j] = '\0';
  we_free(string->bytes);
  string->bytes = bytes;
  string->length = kept;
  string->capacity = kept + 1;
  return true;
}

bool UTF8_validateTransformation(const unsigned char* p, size_t* length, uint32_t* codepoint) {
  const size_t available = *length;
  // Only multi-byte sequences are decoded here, and those need at least two bytes; the caller
  // handles ASCII.
  if (available < 2) return false;
  const unsigned char lead = p[0];
  size_t n = 0;
  uint32_t cp = 0;
  uint32_t minimum = 0;
  // The lead byte's top bits fix the length (11110xxx gives 4, 1110xxxx gives 3, 110xxxxx gives
  // 2). A continuation byte, or a byte of 0xF8 or above, is refused as a lead.
  if ((lead & 0xF8) == 0xF0) {
    n = 4;
    cp = lead & 0x07;
    minimum = 0x10000;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3;
    cp = lead & 0x0F;
    minimum = 0x800;
  } else if ((lead & 0xE0) == 0xC0) {
    n = 2;
    cp = lead & 0x1F;
    minimum = 0x80;
  } else {
    return false;
  }
  if (available < n) return false;
  for (size_t i = 1; i < n; ++i) {
    // Each continuation must start with bits 10, and it adds six bits to the code point.
    if ((p[i] & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // The minimum refuses overlong forms: C0 80 decodes to 0, which is below 0x80, and fails.
  if (cp < minimum || cp >= 0x110000 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  *length = n;
  if (codepoint != nullptr) *codepoint = cp;
  return true;
}

bool we_utf8_validate(const void* pointer, size_t length) {
  const auto* p = static_cast<const unsigned char*>(pointer);
  size_t i = 0;
  while (i < length) {
    // Skip ASCII runs eight bytes at a time.
    while (i + 8 <= length) {
      // memcpy reads the word without an alignment requirement. If any byte has its high bit set,
      // the mask is nonzero, and that word is checked byte by byte.
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i >= length) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    // The sequence may use at most the bytes left; on success n becomes its length, such as 3 for
    // E2 82 AC.
    size_t n = length - i;
    if (!UTF8_validateTransformation(p + i, &n, nullptr)) return false;
    i += n;
  }
  return true;
}

bool next_power_of_two(size_t value, size_t* out) {
  constexpr size_t kTop = static_cast<size_t>(1) << 63;
  if (value > kTop) return false;
  if (value <= 1) {
    *out = 1;
    return true;
  }
  *out = static_cast<size_t>(1) << (64 - __builtin_clzll(value - 1));
  return true;
}

// ---- UTF16String -----------------------------------------------------------

void UTF16String_init(UTF16String* string) {
  string->count = 0;
  string->capacity = 0;
  string->units = nullptr;
}

void UTF16String_destroy(UTF16String* string) {
  if (string->units != nullptr) {
    we_free(string->units);
    string->units = nullptr;
  }
}

// Same rule as reserve_more, counted in units: count plus more plus a terminating 0 unit, rounded
// to a power of two, with the byte size overflow-checked.
bool UTF16String_assertCapacity(UTF16String* string, size_t more) {
  size_t needed = 0;
  if (we_size_add_overflows(string->count, more, &needed) || we_size_add_overflows(needed, 1, &needed)) return false;
  if (string->units != nullptr && needed <= string->capacity) return true;
  size_t capacity = 0;
  size_t bytes = 0;
  if (!next_power_of_two(needed, &capacity) || we_size_mul_overflows(capacity, sizeof(uint16_t), &bytes)) return false;
  auto* grown = static_cast<uint16_t*>(we_realloc(string->units, bytes));
  if (grown == nullptr) return false;
  string->units = grown;
  string->capacity = capacity;
  return true;
}

bool UTF16String_copy(UTF16String* destination, const UTF16String* source) {
  UTF16String_init(destination);
  if (source->count == 0) return true;
  if (!UTF16String_assertCapacity(destination, source->count)) return false;
  std::memcpy(destination->units, source->units, source->count * sizeof(uint16_t));
  destination->count = source->count;
  destination->units[destination->count] = 0;
  return true;
}

bool UTF16String_pushWideChar(UTF16String* string, uint16_t unit) {
  if (!UTF16String_assertCapacity(string, 1)) return false;
  string->units[string->count++] = unit;
  string->units[string->count] = 0;
  return true;
}

bool UTF16String_pushText(UTF16String* string, const char* text, size_t count) {
  if (count == 0) {
    count = std::strlen(text);
    if (count == 0) return true;
  }
  if (!UTF16String_assertCapacity(string, count)) return false;
  // Each byte is widened to a unit of the same value without UTF-8 decoding, so byte 0xC3 becomes
  // unit 0x00C3.
  for (size_t i = 0; i < count; ++i) string->units[string->count++] = static_cast<unsigned char>(text[i]);
  string->units[string->count] = 0;
  return true;
}

bool UTF16String_pushBytesAsHex(UTF16String* string, size_t count, const unsigned char* data) {
  size_t units = 0;
  if (we_size_mul_overflows(count, 2, &units) || !UTF16String_assertCapacity(string, units)) return false;
  for (size_t i = 0; i < count; ++i) {
    string->units[string->count++] = static_cast<uint16_t>(kHexDigits[data[i] >> 4]);
    string->units[string->count++] = static_cast<uint16_t>(kHexDigits[data[i] & 0x0F]);
  }
  string->units[string->count] = 0;
  return true;
}

bool UTF16String_hexToByteArray(const UTF16String* string, unsigned char** out, size_t* out_length) {
  return hex_to_bytes(string->units, string->count, out, out_length);
}

bool UTF16String_matches(const UTF16String* string, const char* text) {
  const size_t n = std::strlen(text);
  // The lengths are compared first, so units are read only within count; bytes are widened as in
  // UTF16String_pushText.
  if (n != string->count) return false;
  for (size_t i = 0; i < n; ++i) {
    if (string->units[i] != static_cast<unsigned char>(text[i])) return false;
  }
  return true;
}

bool UTF16String_toUTF8(const UTF16String* string, UTF8String* out) {
  for (size_t i = 0; i < string->count; ++i) {
    uint32_t cp = string->units[i];
    // A high surrogate must be followed by a low one: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600, which uses two units.
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= string->count) return false;
      const uint32_t low = string->units[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return false;
    }
    if (!UTF8String_pushCodepoint(out, cp)) return false;
  }
  return true;
}
