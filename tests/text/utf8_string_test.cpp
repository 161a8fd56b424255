// UTF8String growth and pushes, hexadecimal, code points, matching, UTF-8 validation,
// next_power_of_two, and the 16-bit variant.
#include "text/utf8_string.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/alloc.h"

namespace {

// Copies exactly length bytes, so embedded NULs survive. A string whose bytes is still null reads
// as empty.
std::string content(const UTF8String& s) { return s.bytes ? std::string(s.bytes, s.length) : std::string(); }

// Owns a string for one test scope.
struct Str {
  UTF8String s;
  Str() { UTF8String_init(&s); }
  ~Str() { UTF8String_destroy(&s); }
};

class Utf8StringTest : public ::testing::Test {
 protected:
  // Passing -1 turns off injected allocation failure, as each test does after arming it with 0.
  // Doing it here too stops a test that ended early from leaving failure armed for the next test.
  void TearDown() override { we_alloc_fail_after_here(-1); }
};

TEST_F(Utf8StringTest, InitAndDestroy) {
  UTF8String s;
  // Filling with 0x5A shows that init sets every field itself rather than relying on zeroed
  // memory.
  std::memset(&s, 0x5A, sizeof s);
  UTF8String_init(&s);
  EXPECT_EQ(s.length, 0u);
  EXPECT_EQ(s.capacity, 0u);
  EXPECT_EQ(s.bytes, nullptr);
  // After destroy, bytes is null again, which is why a repeated destroy, as at the end of this
  // test, does nothing.
  UTF8String_destroy(&s);  // nothing allocated: harmless
  // A count of 0 pushes up to the first NUL, so this adds the three bytes "abc".
  ASSERT_TRUE(UTF8String_pushText(&s, "abc", 0));
  UTF8String_destroy(&s);
  EXPECT_EQ(s.bytes, nullptr);
  UTF8String_destroy(&s);  // twice is safe
}

// Capacity is the smallest power of two strictly above length, which leaves room for the
// terminator. Traced: length 3 needs 4 and gets 4; length 4 needs 5 and gets 8; length 8 needs 9
// and gets 16; length 16 needs 17 and gets 32.
TEST_F(Utf8StringTest, GrowthIsByPowersOfTwoWithTerminator) {
  struct Step {
    const char* text;  // pushed with its length
    size_t length;
    size_t capacity;
  };
  const Step steps[] = {
      {"a", 1, 2},  {"b", 2, 4},  {"c", 3, 4},       {"d", 4, 8},        {"efg", 7, 8},
      {"h", 8, 16}, {"", 8, 16}, {"ijklmnop", 16, 32}, {"q", 17, 32},
  };
  Str s;
  std::string expected;
  for (const Step& st : steps) {
    SCOPED_TRACE(expected + "+" + st.text);
    // The empty step pushes nothing, so length stays 8 and capacity stays 16.
    if (st.text[0] == '\0') {
      ASSERT_TRUE(UTF8String_pushText(&s.s, "", 0));
    } else {
      ASSERT_TRUE(UTF8String_pushText(&s.s, st.text, std::strlen(st.text)));
    }
    expected += st.text;
    EXPECT_EQ(s.s.length, st.length);
    EXPECT_EQ(s.s.capacity, st.capacity);
    EXPECT_EQ(content(s.s), expected);
    // capacity always exceeds length, so bytes[length] is inside the buffer and must hold the
    // terminator.
    EXPECT_EQ(s.s.bytes[s.s.length], '\0');
  }
}

// From empty, capacity is the next power of two of length + 1. For example, 1023 bytes need 1024
// and get 1024, while 1024 bytes need 1025 and get 2048.
TEST_F(Utf8StringTest, PushTextCapacityFromEmpty) {
  struct Case {
    const char* name;
    std::string text;
    size_t capacity;
  };
  const Case cases[] = {
      {"one byte", "x", 2},          {"three bytes", "xyz", 4},     {"four bytes", "wxyz", 8},
      {"seven bytes", "1234567", 8}, {"eight bytes", "12345678", 16}, {"1023 bytes", std::string(1023, 'k'), 1024},
      {"1024 bytes", std::string(1024, 'k'), 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Str s;
    ASSERT_TRUE(UTF8String_pushText(&s.s, c.text.data(), c.text.size()));
    EXPECT_EQ(s.s.length, c.text.size());
    EXPECT_EQ(s.s.capacity, c.capacity);
    EXPECT_EQ(content(s.s), c.text);
  }
}

// The empty push allocates nothing, so bytes stays null. An explicit count copies NUL bytes
// verbatim, so the final length is 2 + 3 = 5.
TEST_F(Utf8StringTest, PushTextCountZeroMeansNulTerminated) {
  Str s;
  ASSERT_TRUE(UTF8String_pushText(&s.s, "", 0));
  EXPECT_EQ(s.s.bytes, nullptr);  // nothing allocated
  EXPECT_EQ(s.s.length, 0u);
  EXPECT_EQ(s.s.capacity, 0u);
  ASSERT_TRUE(UTF8String_pushText(&s.s, "ab\0cd", 0));  // stops at the NUL
  EXPECT_EQ(content(s.s), "ab");
  ASSERT_TRUE(UTF8String_pushText(&s.s, "x\0y", 3));  // explicit count keeps the NUL
  EXPECT_EQ(s.s.length, 5u);
  EXPECT_EQ(content(s.s), std::string("abx\0y", 5));
}

// Byte 0 is stored like any other byte. 256 bytes plus the terminator need 257, which rounds up to
// a capacity of 512.
TEST_F(Utf8StringTest, PushByteAcceptsEveryValue) {
  Str s;
  for (int b = 0; b < 256; ++b) ASSERT_TRUE(UTF8String_pushByte(&s.s, static_cast<unsigned char>(b)));
  ASSERT_EQ(s.s.length, 256u);
  EXPECT_EQ(s.s.capacity, 512u);
  for (int b = 0; b < 256; ++b) EXPECT_EQ(static_cast<unsigned char>(s.s.bytes[b]), b);
  EXPECT_EQ(s.s.bytes[256], '\0');
}

// Each input byte becomes two hex characters, high nibble first. Capacity follows the same length
// + 1 rule: 4 characters need 5 and get 8, 16 need 17 and get 32, 6 need 7 and get 8, and 2 need 3
// and get 4.
TEST_F(Utf8StringTest, HexIsUpperCaseHighNibbleFirst) {
  struct Case {
    const char* name;
    std::vector<unsigned char> data;
    const char* hex;
    size_t capacity;
  };
  const Case cases[] = {
      {"0A FF", {0x0A, 0xFF}, "0AFF", 8},
      {"all nibbles", {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, "0123456789ABCDEF", 32},
      {"zero and high bit", {0x00, 0x80, 0x7F}, "00807F", 8},
      {"one byte", {0x9F}, "9F", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Str s;
    ASSERT_TRUE(UTF8String_pushBytesAsHex(&s.s, c.data.size(), c.data.data()));
    EXPECT_EQ(content(s.s), c.hex);
    EXPECT_EQ(s.s.length, std::strlen(c.hex));
    EXPECT_EQ(s.s.capacity, c.capacity);
    EXPECT_EQ(s.s.bytes[s.s.length], '\0');
  }
}

// Unlike an empty pushText, an empty hex push still allocates, so bytes becomes a valid empty C
// string. none supplies a non-null data pointer.
TEST_F(Utf8StringTest, HexOfNothingStillMakesTheTerminator) {
  Str s;
  const unsigned char none[1] = {0};
  ASSERT_TRUE(UTF8String_pushBytesAsHex(&s.s, 0, none));
  ASSERT_NE(s.s.bytes, nullptr);
  EXPECT_EQ(s.s.length, 0u);
  EXPECT_GE(s.s.capacity, 1u);
  EXPECT_EQ(s.s.bytes[0], '\0');
}

// The cases sit on every encoding boundary: 1 byte up to 0x7F, 2 up to 0x7FF, 3 up to 0xFFFF and 4
// up to 0x10FFFF. Surrogates D800 to DFFF and values above 0x10FFFF are refused. For example,
// 0x1F600 is encoded as F0 9F 98 80.
TEST_F(Utf8StringTest, PushCodepointEncodings) {
  struct Case {
    uint32_t cp;
    bool ok;
    std::string bytes;
  };
  const Case cases[] = {
      {0x0, true, std::string("\0", 1)},
      {0x41, true, "A"},
      {0x7F, true, "\x7F"},
      {0x80, true, "\xC2\x80"},
      {0x7FF, true, "\xDF\xBF"},
      {0x800, true, "\xE0\xA0\x80"},
      {0xD7FF, true, "\xED\x9F\xBF"},
      {0xD800, false, ""},
      {0xDBFF, false, ""},
      {0xDC00, false, ""},
      {0xDFFF, false, ""},
      {0xE000, true, "\xEE\x80\x80"},
      {0xFFFF, true, "\xEF\xBF\xBF"},
      {0x10000, true, "\xF0\x90\x80\x80"},
      {0x1F600, true, "\xF0\x9F\x98\x80"},
      {0x10FFFF, true, "\xF4\x8F\xBF\xBF"},
      {0x110000, false, ""},
      {0xFFFFFFFF, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cp);
    Str s;
    // The leading '<' shows that a refused code point leaves the existing content and length
    // untouched.
    ASSERT_TRUE(UTF8String_pushByte(&s.s, '<'));
    EXPECT_EQ(UTF8String_pushCodepoint(&s.s, c.cp), c.ok);
    EXPECT_EQ(content(s.s), "<" + c.bytes);
    EXPECT_EQ(s.s.length, 1 + c.bytes.size());
  }
}

// A copy allocates exactly length + 1 bytes in fresh memory, not a power of two. For example,
// "abc" gives capacity 4 and 100 bytes give 101.
TEST_F(Utf8StringTest, CopyIsExactSize) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {{"short", "abc"}, {"with NUL", std::string("a\0b", 3)}, {"long", std::string(100, 'q')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Str src;
    ASSERT_TRUE(UTF8String_pushText(&src.s, c.text.data(), c.text.size()));
    UTF8String dst;
    // The 0x77 fill shows that copy overwrites every field of dst without using its old values.
    std::memset(&dst, 0x77, sizeof dst);  // treated as uninitialised
    ASSERT_TRUE(UTF8String_copy(&dst, &src.s));
    EXPECT_EQ(content(dst), c.text);
    EXPECT_EQ(dst.capacity, c.text.size() + 1);
    EXPECT_EQ(dst.bytes[dst.length], '\0');
    EXPECT_NE(dst.bytes, src.s.bytes);
    UTF8String_destroy(&dst);
  }
}

// An empty source gives an all-zero destination with no allocation, so dst needs no destroy.
TEST_F(Utf8StringTest, CopyOfEmptyIsAllZero) {
  UTF8String src, dst;
  UTF8String_init(&src);
  std::memset(&dst, 0x77, sizeof dst);
  ASSERT_TRUE(UTF8String_copy(&dst, &src));
  EXPECT_EQ(dst.length, 0u);
  EXPECT_EQ(dst.capacity, 0u);
  EXPECT_EQ(dst.bytes, nullptr);
}

// Armed with 0, the next allocation fails. copy must still leave dst in the empty state so that
// the destroy afterwards has nothing to free.
TEST_F(Utf8StringTest, CopyFailureLeavesDestinationAllZero) {
  Str src;
  ASSERT_TRUE(UTF8String_pushText(&src.s, "secret", 0));
  UTF8String dst;
  std::memset(&dst, 0x77, sizeof dst);
  we_alloc_fail_after_here(0);
  EXPECT_FALSE(UTF8String_copy(&dst, &src.s));
  we_alloc_fail_after_here(-1);
  EXPECT_EQ(dst.length, 0u);
  EXPECT_EQ(dst.capacity, 0u);
  EXPECT_EQ(dst.bytes, nullptr);
  UTF8String_destroy(&dst);
}

// makeTemporary points bytes at the caller's array without copying and sets both length and
// capacity to 8. The test never destroys t; it only copies it into an owned string.
TEST_F(Utf8StringTest, TemporaryBorrowsTextAndCanBeCopied) {
  const char text[] = "borrowed";
  UTF8String t;
  UTF8String_makeTemporary(&t, text);
  EXPECT_EQ(t.bytes, text);
  EXPECT_EQ(t.length, 8u);
  EXPECT_EQ(t.capacity, 8u);
  EXPECT_TRUE(UTF8String_matches(&t, "borrowed"));
  UTF8String copy;
  ASSERT_TRUE(UTF8String_copy(&copy, &t));
  EXPECT_EQ(content(copy), "borrowed");
  EXPECT_NE(copy.bytes, text);
  EXPECT_TRUE(UTF8String_equals(&copy, &t));
  UTF8String_destroy(&copy);
}

// Every failed push must be all-or-nothing: afterwards the pointer, content, capacity 4 and
// terminator are exactly as before.
TEST_F(Utf8StringTest, FailedPushLeavesStringAsItWas) {
  Str s;
  ASSERT_TRUE(UTF8String_pushText(&s.s, "abc", 3));  // capacity 4: every further byte needs growth
  char* const before = s.s.bytes;
  we_alloc_fail_after_here(0);
  EXPECT_FALSE(UTF8String_pushByte(&s.s, 'd'));
  EXPECT_FALSE(UTF8String_pushText(&s.s, "defgh", 5));
  const unsigned char data[3] = {1, 2, 3};
  EXPECT_FALSE(UTF8String_pushBytesAsHex(&s.s, 3, data));
  EXPECT_FALSE(UTF8String_pushCodepoint(&s.s, 0x1F600));
  we_alloc_fail_after_here(-1);
  EXPECT_EQ(s.s.bytes, before);
  EXPECT_EQ(content(s.s), "abc");
  EXPECT_EQ(s.s.capacity, 4u);
  EXPECT_EQ(s.s.bytes[3], '\0');
}

// With "ab" in capacity 4, pushing '!' makes length 3 and fits with its terminator, so nothing is
// allocated. '?' would need 5 bytes, so it must grow and fails under injection.
TEST_F(Utf8StringTest, PushWithinCapacityAllocatesNothing) {
  Str s;
  ASSERT_TRUE(UTF8String_pushText(&s.s, "ab", 2));  // capacity 4
  we_alloc_fail_after_here(0);
  EXPECT_TRUE(UTF8String_pushByte(&s.s, '!'));
  EXPECT_FALSE(UTF8String_pushByte(&s.s, '?'));
  we_alloc_fail_after_here(-1);
  EXPECT_EQ(content(s.s), "ab!");
}

// matches compares the whole stored content with a NUL-terminated text. Content holding a NUL can
// never match, because the text stops at its first NUL and the lengths then differ: "a\0" has
// length 2 but "a" has length 1.
TEST_F(Utf8StringTest, MatchesTable) {
  struct Case {
    const char* name;
    std::string content;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"ab vs ab", "ab", "ab", true},
      {"ab vs a", "ab", "a", false},
      {"ab vs abc", "ab", "abc", false},
      {"ab vs aB", "ab", "aB", false},
      {"empty vs empty", "", "", true},
      {"empty vs a", "", "a", false},
      {"content with NUL never matches", std::string("a\0", 2), "a", false},
      {"NUL in the middle", std::string("a\0b", 3), "a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Str s;
    // Empty content is never pushed, so matching also covers a string whose bytes is still null.
    if (!c.content.empty()) ASSERT_TRUE(UTF8String_pushText(&s.s, c.content.data(), c.content.size()));
    EXPECT_EQ(UTF8String_matches(&s.s, c.text), c.matches);
  }
}

// equals compares the stored lengths and all bytes, including those after a NUL. "a\0b" and "a\0c"
// differ at the third byte, and "a" differs from both by length.
TEST_F(Utf8StringTest, EqualsComparesLengthAndBytes) {
  Str a, b, c, d;
  ASSERT_TRUE(UTF8String_pushText(&a.s, "a\0b", 3));
  ASSERT_TRUE(UTF8String_pushText(&b.s, "a\0b", 3));
  ASSERT_TRUE(UTF8String_pushText(&c.s, "a\0c", 3));
  ASSERT_TRUE(UTF8String_pushText(&d.s, "a", 1));
  EXPECT_TRUE(UTF8String_equals(&a.s, &b.s));
  EXPECT_FALSE(UTF8String_equals(&a.s, &c.s));
  EXPECT_FALSE(UTF8String_equals(&a.s, &d.s));
}

// INT32_MIN has no positive counterpart in int32_t, so this case checks that the most negative
// value is printed in full.
TEST_F(Utf8StringTest, PushIntegerDecimal) {
  const int32_t values[] = {0, 7, -1, 2147483647, INT32_MIN};
  const char* texts[] = {"0", "7", "-1", "2147483647", "-2147483648"};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(texts[i]);
    Str s;
    ASSERT_TRUE(UTF8String_pushInteger(&s.s, values[i]));
    EXPECT_EQ(content(s.s), texts[i]);
  }
}

// Decoding accepts upper- and lower-case digits. It needs a non-empty, even number of characters,
// all of them hex digits. out is freed with we_free in every case.
TEST_F(Utf8StringTest, HexToByteArrayTable) {
  struct Case {
    const char* name;
    const char* hex;
    bool ok;
    std::vector<unsigned char> bytes;
  };
  const Case cases[] = {
      {"upper", "0AFF", true, {0x0A, 0xFF}},
      {"lower", "deadbeef", true, {0xDE, 0xAD, 0xBE, 0xEF}},
      {"mixed", "aB", true, {0xAB}},
      {"odd length", "ABC", false, {}},
      {"too short", "A", false, {}},
      {"empty", "", false, {}},
      {"bad character", "0G", false, {}},
      {"space", "0 ", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UTF8String t;
    UTF8String_makeTemporary(&t, c.hex);
    unsigned char* out = nullptr;
    size_t out_length = 0;
    EXPECT_EQ(UTF8String_hexToByteArray(&t, &out, &out_length), c.ok);
    if (c.ok) {
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(std::vector<unsigned char>(out, out + out_length), c.bytes);
    }
    we_free(out);
  }
}

// Every '-' is dropped and the buffer shrinks to exactly length + 1, so "abc" ends with capacity
// 4. A call that finds nothing to remove still reports success.
TEST_F(Utf8StringTest, RemoveMatchesShrinksToExactSize) {
  Str s;
  ASSERT_TRUE(UTF8String_pushText(&s.s, "a-b-c--", 0));
  ASSERT_TRUE(UTF8String_removeMatches(&s.s, '-'));
  EXPECT_EQ(content(s.s), "abc");
  EXPECT_EQ(s.s.capacity, 4u);
  EXPECT_EQ(s.s.bytes[3], '\0');
  ASSERT_TRUE(UTF8String_removeMatches(&s.s, 'z'));  // nothing removed
  EXPECT_EQ(content(s.s), "abc");
}

// Only shortest forms of U+0000 to U+10FFFF, excluding surrogates, are valid. C0 and C1 leads are
// always overlong, E0 needs a second byte of at least A0, ED one of at most 9F, F0 one of at least
// 90 and F4 one of at most 8F. F5 and higher leads are refused. A sequence cut short by the end of
// input is invalid, but NUL bytes are valid.
TEST(Utf8Validate, Table) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"NUL bytes", std::string("\0\0\0", 3), true},
      {"ASCII", "hello\x7F", true},
      {"C2 80", "\xC2\x80", true},
      {"DF BF", "\xDF\xBF", true},
      {"E0 A0 80", "\xE0\xA0\x80", true},
      {"ED 9F BF (below surrogates)", "\xED\x9F\xBF", true},
      {"EE 80 80 (above surrogates)", "\xEE\x80\x80", true},
      {"EF BF BF", "\xEF\xBF\xBF", true},
      {"F0 90 80 80", "\xF0\x90\x80\x80", true},
      {"F4 8F BF BF", "\xF4\x8F\xBF\xBF", true},
      {"mixed text", "a\xC3\xA9z\xE2\x82\xAC\xF0\x9F\x98\x80!", true},
      {"C0 80 overlong NUL", "\xC0\x80", false},
      {"C1 BF overlong", "\xC1\xBF", false},
      {"E0 9F BF overlong", "\xE0\x9F\xBF", false},
      {"ED A0 80 surrogate", "\xED\xA0\x80", false},
      {"ED BF BF surrogate", "\xED\xBF\xBF", false},
      {"F0 8F BF BF overlong", "\xF0\x8F\xBF\xBF", false},
      {"F4 90 80 80 above range", "\xF4\x90\x80\x80", false},
      {"F5 80 80 80", "\xF5\x80\x80\x80", false},
      {"F8 88 80 80 80 five bytes", "\xF8\x88\x80\x80\x80", false},
      {"FC six bytes", "\xFC\x83\xBF\xBF\xBF\xBF", false},
      {"FF", "\xFF", false},
      {"FE", "\xFE", false},
      {"lone continuation 80", "\x80", false},
      {"continuation after ASCII", "a\xBF", false},
      {"E2 82 cut at end", "\xE2\x82", false},
      {"F0 9F 98 cut at end", "\xF0\x9F\x98", false},
      {"C3 cut at end", "\xC3", false},
      {"C3 followed by ASCII", "\xC3(", false},
      {"E2 28 A1 bad second byte", "\xE2\x28\xA1", false},
      {"E2 82 28 bad third byte", "\xE2\x82\x28", false},
      {"valid then invalid", "\xC2\x80\xC0\x80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(we_utf8_validate(c.bytes.data(), c.bytes.size()), c.valid);
  }
}

TEST(Utf8Validate, LengthNotNulDecides) {
  const char text[] = "ab\xC3\xA9";
  EXPECT_TRUE(we_utf8_validate(text, 4));
  // A length of 3 ends right after the C3 lead of C3 A9, while a length of 2 stops before that
  // lead.
  EXPECT_FALSE(we_utf8_validate(text, 3));  // the sequence is cut by the length
  EXPECT_TRUE(we_utf8_validate(text, 2));
}

// length goes in as the number of bytes available and comes back as the sequence length on
// success. An ASCII lead is refused, so only multi-byte sequences pass. The 0xDEADBEEF sentinel
// proves that cp is written on success; on failure, neither output is checked.
TEST(Utf8DecodeOne, Table) {
  struct Case {
    const char* name;
    std::string bytes;
    size_t available;
    bool ok;
    size_t length;
    uint32_t cp;
  };
  const Case cases[] = {
      {"available 1 with valid 2-byte lead", "\xC3\xA9", 1, false, 0, 0},
      {"available 2 with 3-byte lead", "\xE2\x82\xAC", 2, false, 0, 0},
      {"available 3 with 4-byte lead", "\xF0\x9F\x98\x80", 3, false, 0, 0},
      {"ASCII lead", "ab", 2, false, 0, 0},
      {"continuation lead", "\x80\x80", 2, false, 0, 0},
      {"C3 A9", "\xC3\xA9", 2, true, 2, 0xE9},
      {"C3 A9 with more available", "\xC3\xA9xyz", 5, true, 2, 0xE9},
      {"E2 82 AC", "\xE2\x82\xAC", 3, true, 3, 0x20AC},
      {"F0 9F 98 80", "\xF0\x9F\x98\x80", 4, true, 4, 0x1F600},
      {"F4 8F BF BF", "\xF4\x8F\xBF\xBF", 4, true, 4, 0x10FFFF},
      {"C0 80", "\xC0\x80", 2, false, 0, 0},
      {"ED A0 80", "\xED\xA0\x80", 3, false, 0, 0},
      {"F4 90 80 80", "\xF4\x90\x80\x80", 4, false, 0, 0},
      {"F7 BF BF BF", "\xF7\xBF\xBF\xBF", 4, false, 0, 0},
      {"F8 lead", "\xF8\x88\x80\x80\x80", 5, false, 0, 0},
      {"second byte not continuation", "\xC3\xC3", 2, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t length = c.available;
    uint32_t cp = 0xDEADBEEF;
    const bool ok =
        UTF8_validateTransformation(reinterpret_cast<const unsigned char*>(c.bytes.data()), &length, &cp);
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(length, c.length);
      EXPECT_EQ(cp, c.cp);
    }
  }
  // cp may be null when only the sequence length is wanted.
  size_t length = 2;
  EXPECT_TRUE(UTF8_validateTransformation(reinterpret_cast<const unsigned char*>("\xC2\x80"), &length, nullptr));
  EXPECT_EQ(length, 2u);
}

// The result is the smallest power of two at least equal to value, and 0 maps to 1. With the
// 64-bit size_t this table assumes, anything above 2^63 fails. The 12345 sentinel shows that out
// is left unwritten on failure.
TEST(NextPowerOfTwo, Table) {
  constexpr size_t two63 = size_t{1} << 63;
  struct Case {
    size_t value;
    bool ok;
    size_t result;
  };
  const Case cases[] = {
      {0, true, 1},
      {1, true, 1},
      {2, true, 2},
      {3, true, 4},
      {4, true, 4},
      {5, true, 8},
      {1000, true, 1024},
      {1025, true, 2048},
      {(size_t{1} << 32) + 1, true, size_t{1} << 33},
      {two63 - 1, true, two63},
      {two63, true, two63},
      {two63 + 1, false, 0},
      {SIZE_MAX, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    size_t out = 12345;
    EXPECT_EQ(next_power_of_two(c.value, &out), c.ok);
    EXPECT_EQ(out, c.ok ? c.result : size_t{12345});
  }
}

// A failed unit push reports not ok with an empty result. The content is copied out before Str's
// destructor frees the buffer.
std::string utf16_to_utf8(const std::vector<uint16_t>& units, bool* ok) {
  UTF16String w;
  UTF16String_init(&w);
  for (uint16_t u : units) {
    if (!UTF16String_pushWideChar(&w, u)) {
      *ok = false;
      UTF16String_destroy(&w);
      return "";
    }
  }
  Str out;
  *ok = UTF16String_toUTF8(&w, &out.s);
  UTF16String_destroy(&w);
  return content(out.s);
}

// A valid pair is joined into one code point: D83D DE00 becomes U+1F600 (F0 9F 98 80), and DBFF
// DFFF becomes U+10FFFF. A high surrogate at the end or before a non-low unit fails, as do a lone
// low surrogate and a low-before-high order. Output is ignored on failure.
TEST(Utf16String, ToUtf8JoinsSurrogatePairsAndRejectsLoneOnes) {
  struct Case {
    const char* name;
    std::vector<uint16_t> units;
    bool ok;
    std::string utf8;
  };
  const Case cases[] = {
      {"ASCII", {'h', 'i'}, true, "hi"},
      {"BMP", {0xE9, 0x20AC}, true, "\xC3\xA9\xE2\x82\xAC"},
      {"pair", {0xD83D, 0xDE00}, true, "\xF0\x9F\x98\x80"},
      {"max pair", {0xDBFF, 0xDFFF}, true, "\xF4\x8F\xBF\xBF"},
      {"lone high", {0xD83D}, false, ""},
      {"lone high then ASCII", {0xD83D, 'a'}, false, ""},
      {"lone low", {0xDE00}, false, ""},
      {"inverted pair", {0xDE00, 0xD83D}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool ok = false;
    const std::string got = utf16_to_utf8(c.units, &ok);
    EXPECT_EQ(ok, c.ok);
    if (c.ok) EXPECT_EQ(got, c.utf8);
  }
}

// Each ASCII character becomes one unit and the hex push adds four, giving count 6 with the
// terminator at units[6]. matches rejects text one unit shorter or longer than the content.
TEST(Utf16String, TextHexAndMatching) {
  UTF16String w;
  UTF16String_init(&w);
  ASSERT_TRUE(UTF16String_pushText(&w, "AB", 0));
  const unsigned char data[2] = {0x0A, 0xFF};
  ASSERT_TRUE(UTF16String_pushBytesAsHex(&w, 2, data));
  EXPECT_EQ(w.count, 6u);
  EXPECT_EQ(w.units[6], 0);
  EXPECT_TRUE(UTF16String_matches(&w, "AB0AFF"));
  EXPECT_FALSE(UTF16String_matches(&w, "AB0AF"));
  EXPECT_FALSE(UTF16String_matches(&w, "AB0AFFF"));

  UTF16String copy;
  ASSERT_TRUE(UTF16String_copy(&copy, &w));
  EXPECT_TRUE(UTF16String_matches(&copy, "AB0AFF"));
  UTF16String_destroy(&copy);

  UTF16String hex;
  UTF16String_init(&hex);
  // Decoding mixed-case hex from 16-bit units follows the 8-bit rules: "0aFf" gives 0A FF.
  ASSERT_TRUE(UTF16String_pushText(&hex, "0aFf", 0));
  unsigned char* out = nullptr;
  size_t out_length = 0;
  ASSERT_TRUE(UTF16String_hexToByteArray(&hex, &out, &out_length));
  ASSERT_EQ(out_length, 2u);
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(out[1], 0xFF);
  we_free(out);
  UTF16String_destroy(&hex);
  UTF16String_destroy(&w);
}

}  // namespace
