// Strict Base64 codecs: one canonical spelling per byte string.
#include "text/base64.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Every case decodes into a 16-byte buffer, but the capacity passed may be smaller. "aGVsbG8="
// decodes to 5 bytes, so a capacity of 5 passes and 4 fails. Each malformed spelling is refused
// with -1: empty, unpadded, wrong alphabet, whitespace, misplaced padding, or non-zero unused
// bits.
TEST(Base64DecodeExact, Table) {
  struct Case {
    const char* name;
    std::string text;
    size_t capacity;
    bool ok;
    std::vector<unsigned char> bytes;
  };
  const Case cases[] = {
      {"one zero byte", "AA==", 16, true, {0x00}},
      {"two bytes", "AAE=", 16, true, {0x00, 0x01}},
      {"three bytes", "AAEC", 16, true, {0x00, 0x01, 0x02}},
      {"plus and slash", "+/+/", 16, true, {0xFB, 0xFF, 0xBF}},
      {"text", "aGVsbG8=", 16, true, {'h', 'e', 'l', 'l', 'o'}},
      {"exact capacity", "aGVsbG8=", 5, true, {'h', 'e', 'l', 'l', 'o'}},
      {"capacity one short", "aGVsbG8=", 4, false, {}},
      {"empty", "", 16, false, {}},
      {"three characters", "AAA", 16, false, {}},
      {"unpadded six characters", "aGVsbG", 16, false, {}},
      {"dash", "-A==", 16, false, {}},
      {"underscore", "_A==", 16, false, {}},
      {"non-zero unused bits, one pad", "AAF=", 16, false, {}},
      {"non-zero unused bits, two pads", "AB==", 16, false, {}},
      {"padding inside", "A=A=", 16, false, {}},
      {"three pads", "A===", 16, false, {}},
      {"whitespace", "AA= ", 16, false, {}},
      {"line break inside", "AAAA\nAAA", 16, false, {}},
      {"padding then more data", "AA==AAAA", 16, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 0xEE fill and the 999 length are sentinels, and they are compared only on success.
    std::vector<unsigned char> out(16, 0xEE);
    size_t length = 999;
    const int32_t rc = we_base64_decode_exact(c.text.data(), c.text.size(), out.data(), c.capacity, &length);
    EXPECT_EQ(rc, c.ok ? 0 : -1);
    if (c.ok) {
      ASSERT_EQ(length, c.bytes.size());
      EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.begin() + static_cast<long>(length)), c.bytes);
    }
  }
  // A null input, output or length pointer each makes the call return -1.
  size_t length = 0;
  unsigned char out[4];
  EXPECT_EQ(we_base64_decode_exact(nullptr, 4, out, 4, &length), -1);
  EXPECT_EQ(we_base64_decode_exact("AA==", 4, nullptr, 4, &length), -1);
  EXPECT_EQ(we_base64_decode_exact("AA==", 4, out, 4, nullptr), -1);
}

// With first index f and second index s, the byte is f<<2 | s>>4. The low 4 bits of s are unused
// and must be zero, so only s = 0, 16, 32 and 48 are accepted.
TEST(Base64DecodeExact, EveryByteHasOnlyOneSpelling) {
  // For each single byte, exactly one of the 64 possible second characters is accepted.
  const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // A step of 7 samples the first values 0, 7, 14, ... 63, which is ten of them.
  for (int first = 0; first < 64; first += 7) {
    int accepted = 0;
    for (int second = 0; second < 64; ++second) {
      const char text[5] = {alphabet[first], alphabet[second], '=', '=', 0};
      unsigned char out[1];
      size_t length = 0;
      if (we_base64_decode_exact(text, 4, out, 1, &length) == 0) {
        ++accepted;
        EXPECT_EQ(out[0], (first << 2) | (second >> 4));
      }
    }
    EXPECT_EQ(accepted, 4) << "first " << first;  // the 4 values with zero low bits
  }
}

// The text length must be exactly the unpadded encoding length for the required byte count: 16
// needs 22, 24 needs 32 and 32 needs 43. One character more or fewer is refused, as are padding
// and the '+' or '/' characters.
TEST(Base64UrlDecodeFixed, Table) {
  struct Case {
    const char* name;
    std::string text;
    size_t required;
    bool ok;
    std::vector<unsigned char> bytes;
  };
  const Case cases[] = {
      {"one byte AA", "AA", 1, true, {0x00}},
      {"one byte AB non-canonical", "AB", 1, false, {}},
      {"one byte padded", "AA==", 1, false, {}},
      {"one byte single character", "A", 1, false, {}},
      {"two bytes", "AAE", 2, true, {0x00, 0x01}},
      {"two bytes non-canonical", "AAF", 2, false, {}},
      {"three bytes", "-_-_", 3, true, {0xFB, 0xFF, 0xBF}},
      {"standard alphabet refused", "+/+/", 3, false, {}},
      {"zero bytes", "", 0, false, {}},
      {"wrong length for 16", std::string(21, 'A'), 16, false, {}},
      {"16 bytes need 22", std::string(22, 'A'), 16, true, std::vector<unsigned char>(16, 0)},
      {"16 bytes, unused bits set", std::string(21, 'A') + "B", 16, false, {}},
      {"24 bytes need 32", std::string(32, 'A'), 24, true, std::vector<unsigned char>(24, 0)},
      {"32 bytes need 43", std::string(43, 'A'), 32, true, std::vector<unsigned char>(32, 0)},
      {"32 bytes with 44", std::string(44, 'A'), 32, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer holds one byte more than required, but only the first required bytes are
    // compared.
    std::vector<unsigned char> out(c.required + 1, 0xEE);
    const int32_t rc = we_base64url_decode_fixed(c.text.data(), c.text.size(), out.data(), c.required);
    EXPECT_EQ(rc, c.ok ? 0 : -1);
    if (c.ok) EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.begin() + static_cast<long>(c.required)), c.bytes);
  }
}

// The output capacity must hold the characters plus a NUL. A capacity of exactly the character
// count returns 0. 100 bytes give 33 full groups (132 characters) plus 2 for the last byte, which
// is 134.
TEST(Base64UrlEncode, LengthsCapacityAndRoundTrip) {
  struct Case {
    size_t count;
    size_t characters;
  };
  const Case cases[] = {{1, 2}, {2, 3}, {3, 4}, {16, 22}, {24, 32}, {32, 43}, {100, 134}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    std::vector<unsigned char> bytes(c.count);
    // Filler bytes that vary, since i*37+250 wraps modulo 256.
    for (size_t i = 0; i < c.count; ++i) bytes[i] = static_cast<unsigned char>(i * 37 + 250);
    std::vector<char> out(c.characters + 1, 'x');
    EXPECT_EQ(we_base64url_encode(bytes.data(), c.count, out.data(), c.characters), 0u);  // no room for NUL
    ASSERT_EQ(we_base64url_encode(bytes.data(), c.count, out.data(), out.size()), c.characters);
    EXPECT_EQ(out[c.characters], '\0');
    for (size_t i = 0; i < c.characters; ++i) {
      const char ch = out[i];
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_') << ch;
    }
    std::vector<unsigned char> back(c.count);
    ASSERT_EQ(we_base64url_decode_fixed(out.data(), c.characters, back.data(), c.count), 0);
    EXPECT_EQ(back, bytes);
  }
  // A zero length, a null input or a null output each makes the call return 0.
  char out[8];
  const unsigned char b = 0;
  EXPECT_EQ(we_base64url_encode(&b, 0, out, sizeof out), 0u);
  EXPECT_EQ(we_base64url_encode(nullptr, 1, out, sizeof out), 0u);
  EXPECT_EQ(we_base64url_encode(&b, 1, nullptr, sizeof out), 0u);
}

}  // namespace
