// Conversions by response type, FC chains, dynamics and the parse result.
#include "bundle/field_value.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "apdu_test_support.h"
#include "platform/alloc.h"
#include "text/json.h"

namespace {

using apdu_test::hex;

// Text values render as their text, byte values as "bytes:" and upper-case hex.
std::string render(const we_value& v) {
  // Byte values are shown as "bytes:" followed by upper-case hex, so they cannot be mistaken for
  // text with the same characters.
  if (v.kind == WE_VALUE_BYTES) {
    std::string out = "bytes:";
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < v.bytesLength; ++i) {
      out += digits[v.bytes[i] >> 4];
      out += digits[v.bytes[i] & 15];
    }
    return out;
  }
  // A freshly initialised value may have a null text pointer; it renders as the empty string.
  return std::string(v.text.bytes == nullptr ? "" : v.text.bytes, v.text.length);
}

// Result of one conversion: the status, the reason ("" when none) and the rendered value.
struct Converted {
  int32_t status;
  std::string reason;
  std::string value;
};

// The defaults mean both padding bytes are 0, the order is little-endian, and the argument is -1,
// which the tables use for "no argument".
Converted convert(we_response_type kind, const std::vector<uint8_t>& bytes, uint8_t left = 0,
                  uint8_t right = 0, bool bigEndian = false, int64_t arg = -1) {
  we_value v;
  we_value_init(&v);
  const char* reason = nullptr;
  // The value is rendered before it is destroyed, so the caller keeps only the string copy.
  const int32_t rc = we_convert(kind, bytes.data(), bytes.size(), left, right, bigEndian, arg, &v, &reason);
  Converted c{rc, reason == nullptr ? "" : reason, render(v)};
  we_value_destroy(&v);
  return c;
}

// The raw characters of s as bytes, with no hex decoding.
std::vector<uint8_t> text_bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

struct ConvertCase {
  const char* name;
  we_response_type kind;
  std::vector<uint8_t> bytes;
  uint8_t left;
  uint8_t right;
  bool bigEndian;
  int64_t arg;
  int32_t status;
  const char* reason;
  std::string value;
};

// On failure, the value must stay empty, so a conversion never leaves partial output behind.
void run_table(const std::vector<ConvertCase>& cases) {
  for (const ConvertCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Converted got = convert(c.kind, c.bytes, c.left, c.right, c.bigEndian, c.arg);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.reason, c.reason);
    if (c.status == WE_APDU_OK) {
      EXPECT_EQ(got.value, c.value);
    } else {
      EXPECT_EQ(got.value, "") << "a failed conversion leaves the value empty";
    }
  }
}

// The left padding byte is dropped only if the first byte equals it, then the right one is checked
// on what is left. A lone 20 with both pads at 20 is removed once and gives empty text. The UTF-8
// check follows. userInfo skips the padding step but still checks UTF-8.
TEST(ConvertString, DropsOnePaddingByteAtEachEndAndChecksUtf8) {
  run_table({
      {"default padding drops one NUL each end", WE_TYPE_STRING, hex("00414200"), 0, 0, false, -1, 0, "",
       "AB"},
      {"single NUL gives empty text", WE_TYPE_STRING, hex("00"), 0, 0, false, -1, 0, "", ""},
      {"empty field gives empty text", WE_TYPE_STRING, {}, 0, 0, false, -1, 0, "", ""},
      {"only one byte dropped each end", WE_TYPE_STRING, hex("0000410000"), 0, 0, false, -1, 0, "",
       std::string("\0A\0", 3)},
      {"custom padding bytes", WE_TYPE_STRING, hex("2041422E"), 0x20, 0x2E, false, -1, 0, "", "AB"},
      {"left only when first byte matches", WE_TYPE_STRING, hex("414220"), 0x20, 0x20, false, -1, 0, "",
       "AB"},
      {"right checked after left", WE_TYPE_STRING, hex("20"), 0x20, 0x20, false, -1, 0, "", ""},
      {"two-byte UTF-8 kept", WE_TYPE_STRING, hex("C3A9"), 0, 0, false, -1, 0, "", "\xC3\xA9"},
      {"truncated UTF-8 refused", WE_TYPE_STRING, hex("41C3"), 0, 0, false, -1, 2, "text_not_utf8", ""},
      {"lone continuation byte refused", WE_TYPE_STRING, hex("80"), 0, 0, false, -1, 2, "text_not_utf8", ""},
      {"userInfo keeps the padding bytes", WE_TYPE_USER_INFO, hex("00414200"), 0, 0, false, -1, 0, "",
       std::string("\0AB\0", 4)},
      {"userInfo checks UTF-8", WE_TYPE_USER_INFO, hex("FF"), 0, 0, false, -1, 2, "text_not_utf8", ""},
  });
}

// small_int reads the first two bytes as a signed 16-bit number: FFFE is -2 big-endian and -257
// little-endian (FEFF). double_int reads two such halves and joins their decimal texts: 0001 and
// 0002 give "12", and FFFF and 0001 give "-11".
TEST(ConvertIntegers, SmallIntAndDoubleIntFollowByteOrder) {
  run_table({
      {"small_int big-endian FFFE", WE_TYPE_SMALL_INT, hex("FFFE"), 0, 0, true, -1, 0, "", "-2"},
      {"small_int little-endian FFFE", WE_TYPE_SMALL_INT, hex("FFFE"), 0, 0, false, -1, 0, "", "-257"},
      {"small_int max", WE_TYPE_SMALL_INT, hex("7FFF"), 0, 0, true, -1, 0, "", "32767"},
      {"small_int min", WE_TYPE_SMALL_INT, hex("0080"), 0, 0, false, -1, 0, "", "-32768"},
      {"small_int ignores further bytes", WE_TYPE_SMALL_INT, hex("0001FF"), 0, 0, true, -1, 0, "", "1"},
      {"small_int one byte", WE_TYPE_SMALL_INT, hex("01"), 0, 0, true, -1, 2, "short_field", ""},
      {"small_int empty", WE_TYPE_SMALL_INT, {}, 0, 0, true, -1, 2, "short_field", ""},
      {"double_int big-endian", WE_TYPE_DOUBLE_INT, hex("00010002"), 0, 0, true, -1, 0, "", "12"},
      {"double_int negative first", WE_TYPE_DOUBLE_INT, hex("FFFF0001"), 0, 0, true, -1, 0, "", "-11"},
      {"double_int little-endian", WE_TYPE_DOUBLE_INT, hex("01000200"), 0, 0, false, -1, 0, "", "12"},
      {"double_int extremes", WE_TYPE_DOUBLE_INT, hex("80007FFF"), 0, 0, true, -1, 0, "", "-3276832767"},
      {"double_int three bytes", WE_TYPE_DOUBLE_INT, hex("000100"), 0, 0, true, -1, 2, "short_field", ""},
  });
}

// hex ignores the padding bytes and writes upper case. bool looks only at the first byte, non-zero
// giving "1", and needs at least one byte.
TEST(ConvertBytes, HexBytesAndBool) {
  run_table({
      {"hex upper case", WE_TYPE_HEX, hex("01ABff"), 0, 0, false, -1, 0, "", "01ABFF"},
      {"hex empty", WE_TYPE_HEX, {}, 0, 0, false, -1, 0, "", ""},
      {"hex ignores padding", WE_TYPE_HEX, hex("00"), 0, 0, false, -1, 0, "", "00"},
      {"bytes raw", WE_TYPE_BYTES, hex("000102"), 0, 0, false, -1, 0, "", "bytes:000102"},
      {"bool zero", WE_TYPE_BOOL, hex("00"), 0, 0, false, -1, 0, "", "0"},
      {"bool two", WE_TYPE_BOOL, hex("02"), 0, 0, false, -1, 0, "", "1"},
      {"bool looks at the first byte only", WE_TYPE_BOOL, hex("0001"), 0, 0, false, -1, 0, "", "0"},
      {"bool empty", WE_TYPE_BOOL, {}, 0, 0, false, -1, 2, "short_field", ""},
  });
}

// dec reads the field as hexadecimal text: leading white space, one optional sign, an optional 0x
// prefix, then digits until the first non-hex character. "12G4" stops at G and gives 18. No digits
// gives 0. The value must fit int64, so -2^63 is accepted and 2^63 is not.
TEST(ConvertDec, HexNumberTextToDecimal) {
  // Short alias used to build text inputs.
  const auto t = text_bytes;
  run_table({
      {"1A", WE_TYPE_DEC, t("1A"), 0, 0, false, -1, 0, "", "26"},
      {"-0x10", WE_TYPE_DEC, t("-0x10"), 0, 0, false, -1, 0, "", "-16"},
      {"0XfF", WE_TYPE_DEC, t("0XfF"), 0, 0, false, -1, 0, "", "255"},
      {"leading white space and plus", WE_TYPE_DEC, t(" \t\v\f\r\n+ff"), 0, 0, false, -1, 0, "", "255"},
      {"int64 max", WE_TYPE_DEC, t("7FFFFFFFFFFFFFFF"), 0, 0, false, -1, 0, "", "9223372036854775807"},
      {"2^63 positive overflows", WE_TYPE_DEC, t("8000000000000000"), 0, 0, false, -1, 2, "number_overflow",
       ""},
      {"-2^63 accepted", WE_TYPE_DEC, t("-8000000000000000"), 0, 0, false, -1, 0, "", "-9223372036854775808"},
      {"-2^63-1 overflows", WE_TYPE_DEC, t("-8000000000000001"), 0, 0, false, -1, 2, "number_overflow", ""},
      {"17 digits overflow", WE_TYPE_DEC, t("10000000000000000"), 0, 0, false, -1, 2, "number_overflow", ""},
      {"leading zeros do not overflow", WE_TYPE_DEC, t("00000000000000000001"), 0, 0, false, -1, 0, "", "1"},
      {"stops at a non-digit", WE_TYPE_DEC, t("12G4"), 0, 0, false, -1, 0, "", "18"},
      {"letters beyond F give 0", WE_TYPE_DEC, t("XYZ"), 0, 0, false, -1, 0, "", "0"},
      {"empty gives 0", WE_TYPE_DEC, {}, 0, 0, false, -1, 0, "", "0"},
      {"prefix alone gives 0", WE_TYPE_DEC, t("0x"), 0, 0, false, -1, 0, "", "0"},
      {"minus zero", WE_TYPE_DEC, t("-0"), 0, 0, false, -1, 0, "", "0"},
      {"stops at NUL", WE_TYPE_DEC, hex("31410046"), 0, 0, false, -1, 0, "", "26"},
      {"sign after space only once", WE_TYPE_DEC, t("--1"), 0, 0, false, -1, 0, "", "0"},
  });
}

// Left and right keep the first or last arg bytes. A missing argument, or one past the length,
// keeps everything. Cutting inside a multi-byte character fails the UTF-8 check.
TEST(ConvertLeftRight, TakesTheFirstOrLastBytes) {
  const auto t = text_bytes;
  run_table({
      {"left 2", WE_TYPE_LEFT, t("ABCD"), 0, 0, false, 2, 0, "", "AB"},
      {"left 0", WE_TYPE_LEFT, t("ABCD"), 0, 0, false, 0, 0, "", ""},
      {"left exactly the length", WE_TYPE_LEFT, t("ABCD"), 0, 0, false, 4, 0, "", "ABCD"},
      {"left beyond the length", WE_TYPE_LEFT, t("ABCD"), 0, 0, false, 9, 0, "", "ABCD"},
      {"left without argument", WE_TYPE_LEFT, t("ABCD"), 0, 0, false, -1, 0, "", "ABCD"},
      {"right 2", WE_TYPE_RIGHT, t("ABCD"), 0, 0, false, 2, 0, "", "CD"},
      {"right 4", WE_TYPE_RIGHT, t("ABCD"), 0, 0, false, 4, 0, "", "ABCD"},
      {"right 5", WE_TYPE_RIGHT, t("ABCD"), 0, 0, false, 5, 0, "", "ABCD"},
      {"right splitting a character", WE_TYPE_RIGHT, hex("C3A9"), 0, 0, false, 1, 2, "text_not_utf8", ""},
      {"left splitting a character", WE_TYPE_LEFT, hex("C3A9"), 0, 0, false, 1, 2, "text_not_utf8", ""},
      {"left keeps NUL bytes", WE_TYPE_LEFT, hex("00410042"), 0, 0, false, 3, 0, "", std::string("\0A\0", 3)},
  });
}

TEST(ConvertHex, OutputLargerThanAResultIsRefused) {
  // Hex doubles the bytes; a value that no result could hold is refused before allocating.
  std::vector<uint8_t> largest(WE_VALUE_MAX_BYTES / 2, 0xAB);
  Converted ok = convert(WE_TYPE_HEX, largest);
  EXPECT_EQ(ok.status, WE_APDU_OK);
  EXPECT_EQ(ok.value.size(), WE_VALUE_MAX_BYTES);
  largest.push_back(0);
  Converted refused = convert(WE_TYPE_HEX, largest);
  EXPECT_EQ(refused.status, WE_APDU_DATA);
  EXPECT_EQ(refused.reason, "result_too_large");
}

// With the very first allocation failing, each response type value from 0 to 9 reports no memory
// and leaves an empty text value.
TEST(ConvertFaults, EveryAllocationFailureIsReportedAsNoMemory) {
  // These four bytes are long enough for the two- and four-byte integer types and are valid text,
  // so allocation is the failure being tested.
  const std::vector<uint8_t> bytes = hex("31413141");
  // The loop walks the numeric response type values 0 to 9 by casting the counter.
  for (int kind = 0; kind <= 9; ++kind) {
    SCOPED_TRACE(kind);
    we_alloc_fail_after_here(0);
    we_value v;
    we_value_init(&v);
    const char* reason = nullptr;
    const int32_t rc = we_convert(static_cast<we_response_type>(kind), bytes.data(), bytes.size(), 0, 0,
                                  false, -1, &v, &reason);
    we_alloc_fail_after_here(-1);
    EXPECT_EQ(rc, WE_APDU_NO_MEMORY);
    EXPECT_TRUE(we_value_is_empty(&v));
    EXPECT_EQ(v.kind, WE_VALUE_TEXT);
    we_value_destroy(&v);
  }
}

// FC chains -------------------------------------------------------------------------------

struct FcParseCase {
  // Chain text; count is the number of steps expected when parsing succeeds.
  const char* text;
  int32_t status;
  const char* reason;
  size_t count;
};

// Steps are separated by '|' or nested in parentheses, and empty pieces and extra parentheses
// vanish, so "((|Hex||))" is one step. Type names are case-sensitive. An argument is either a
// signed int64 with an optional sign, or @ and a name of 1 to 63 characters. More than 16 steps is
// wrong_type, and an empty argument after ':' is unregistered_type.
TEST(FcParse, GrammarAndLimits) {
  std::string sixteen;
  // Exactly 16 steps, the most a chain accepts; seventeen adds one more.
  for (int i = 0; i < 16; ++i) sixteen += i == 0 ? "Hex" : "|Hex";
  const std::string seventeen = sixteen + "|Hex";
  const std::string name63 = "Left:@" + std::string(63, 'n');
  const std::string name64 = "Left:@" + std::string(64, 'n');
  // An unregistered type early in a long chain is reported before the step count.
  const std::string earlyBad =
      "Hex|Hex|HEX" + std::string("|Hex").append("|Hex|Hex|Hex|Hex|Hex|Hex|Hex|Hex|Hex|Hex|Hex|Hex|Hex");
  const std::vector<FcParseCase> cases = {
      {"", 0, nullptr, 0},
      {"Hex", 0, nullptr, 1},
      {"Hex(Left:4)", 0, nullptr, 2},
      {"Hex|Left:4", 0, nullptr, 2},
      {"((|Hex||))", 0, nullptr, 1},
      {sixteen.c_str(), 0, nullptr, 16},
      {seventeen.c_str(), 1, "wrong_type", 0},
      {earlyBad.c_str(), 1, "unregistered_type", 0},
      {"HEX", 1, "unregistered_type", 0},
      {"String", 1, "unregistered_type", 0},
      {"Hex:", 1, "unregistered_type", 0},
      {":4", 1, "unregistered_type", 0},
      {"Left:@", 1, "wrong_type", 0},
      {name63.c_str(), 0, nullptr, 1},
      {name64.c_str(), 1, "wrong_type", 0},
      {"Left:-5", 0, nullptr, 1},
      {"Left:+7", 0, nullptr, 1},
      {"Left:+", 1, "wrong_type", 0},
      {"Left:-", 1, "wrong_type", 0},
      {"Left:1x", 1, "wrong_type", 0},
      {"Left:4:2", 1, "wrong_type", 0},
      {"Left: 4", 1, "wrong_type", 0},
      {"Left:9223372036854775807", 0, nullptr, 1},
      {"Left:9223372036854775808", 1, "wrong_type", 0},
      {"Left:-9223372036854775808", 0, nullptr, 1},
      {"Left:-9223372036854775809", 1, "wrong_type", 0},
  };
  // Each case parses into a full-size step array, so only the chain's own limit applies.
  for (const FcParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    we_fc_step steps[WE_FC_MAX_STEPS];
    // The count starts at 99, so a successful parse is seen to overwrite it.
    size_t count = 99;
    const char* reason = nullptr;
    EXPECT_EQ(we_fc_parse(c.text, std::strlen(c.text), steps, WE_FC_MAX_STEPS, &count, &reason), c.status);
    EXPECT_STREQ(reason, c.reason);
    // The count is checked only on success, because a failed parse need not set it.
    if (c.status == 0) EXPECT_EQ(count, c.count);
  }
}

// A parenthesised step follows its outer step, so "Hex(Left:4)" gives Hex then Left. A number
// argument fills number, @name fills dynamicName with isDynamic set, and INT64_MIN parses as a
// literal.
TEST(FcParse, StepFields) {
  const char* text = "Hex(Left:4)|Right:@len|bytes:-9223372036854775808";
  we_fc_step steps[WE_FC_MAX_STEPS];
  size_t count = 0;
  const char* reason = nullptr;
  ASSERT_EQ(we_fc_parse(text, std::strlen(text), steps, WE_FC_MAX_STEPS, &count, &reason), 0);
  ASSERT_EQ(count, 4u);
  EXPECT_EQ(steps[0].type, WE_TYPE_HEX);
  EXPECT_FALSE(steps[0].hasArg);
  EXPECT_EQ(steps[1].type, WE_TYPE_LEFT);
  EXPECT_TRUE(steps[1].hasArg);
  EXPECT_FALSE(steps[1].isDynamic);
  EXPECT_EQ(steps[1].number, 4);
  EXPECT_EQ(steps[2].type, WE_TYPE_RIGHT);
  EXPECT_TRUE(steps[2].isDynamic);
  EXPECT_STREQ(steps[2].dynamicName, "len");
  EXPECT_EQ(steps[3].type, WE_TYPE_BYTES);
  EXPECT_EQ(steps[3].number, INT64_MIN);
}

// startAsBytes picks a bytes start value, otherwise userInfo text; value is the rendering expected
// after the chain.
struct FcApplyCase {
  const char* name;
  const char* chain;
  bool startAsBytes;
  std::vector<uint8_t> start;
  int32_t status;
  const char* reason;
  std::string value;
};

// "Hex:4" on bytes 010203 first converts to "010203", then keeps four characters, "0102".
// Left:@len gives "AB" from "ABCD", so the argument taken from the dynamic {2, 9} is 2. A failing
// step returns status 2 and leaves the value as it was before that step.
TEST(FcApply, StepsConvertTruncateAndResolveDynamics) {
  we_dynamics dynamics;
  we_dynamics_init(&dynamics);
  const uint8_t two[] = {2, 9};
  // The dynamic is stored under the three-byte name "len".
  ASSERT_EQ(we_dynamics_add(&dynamics, "len", 3, two, 2), 0);
  // A zero-length dynamic with a null pointer is accepted here, but resolving it later still fails
  // with dynamic_unresolved.
  ASSERT_EQ(we_dynamics_add(&dynamics, "empty", 5, nullptr, 0), 0);
  const std::vector<FcApplyCase> cases = {
      {"hex then truncate to 4", "Hex:4", true, hex("010203"), 0, nullptr, "0102"},
      {"bytes keeps the first two", "bytes:2", true, hex("010203"), 0, nullptr, "bytes:0102"},
      {"bytes argument beyond the length", "bytes:9", true, hex("010203"), 0, nullptr, "bytes:010203"},
      {"text to hex to right", "Hex|Right:2", false, text_bytes("ABC"), 0, nullptr, "43"},
      {"left by dynamic", "Left:@len", false, text_bytes("ABCD"), 0, nullptr, "AB"},
      {"negative argument means none", "Left:-3", false, text_bytes("ABCD"), 0, nullptr, "ABCD"},
      {"missing dynamic", "Left:@nope", false, text_bytes("ABCD"), 2, "dynamic_unresolved", "ABCD"},
      {"empty dynamic", "Left:@empty", false, text_bytes("ABCD"), 2, "dynamic_unresolved", "ABCD"},
      {"cut inside a character", "text:1", false, hex("C3A9"), 2, "text_not_utf8", "\xC3\xA9"},
      {"conversion failure keeps the value", "small_int", false, text_bytes("A"), 2, "short_field", "A"},
      {"bytes value through dec", "dec", true, text_bytes("ff"), 0, nullptr, "255"},
      {"zero argument empties", "Hex:0", true, hex("01"), 0, nullptr, ""},
  };
  for (const FcApplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    we_fc_step steps[WE_FC_MAX_STEPS];
    size_t count = 0;
    const char* reason = nullptr;
    ASSERT_EQ(we_fc_parse(c.chain, std::strlen(c.chain), steps, WE_FC_MAX_STEPS, &count, &reason), 0);
    we_value v;
    we_value_init(&v);
    // The start value comes from bytes or userInfo, so no padding byte is dropped before the chain
    // runs.
    ASSERT_EQ(we_convert(c.startAsBytes ? WE_TYPE_BYTES : WE_TYPE_USER_INFO, c.start.data(), c.start.size(),
                         0, 0, false, -1, &v, &reason),
              0);
    // Applied with zero padding bytes and little-endian order.
    EXPECT_EQ(we_fc_apply(steps, count, &dynamics, 0, 0, false, &v, &reason), c.status);
    EXPECT_STREQ(reason, c.reason);
    EXPECT_EQ(render(v), c.value);
    we_value_destroy(&v);
  }
  we_dynamics_destroy(&dynamics);
}

// Without a dynamics table, any @name argument fails as a data error instead of being skipped.
TEST(FcApply, DynamicWithoutTableIsUnresolved) {
  we_fc_step steps[WE_FC_MAX_STEPS];
  size_t count = 0;
  const char* reason = nullptr;
  ASSERT_EQ(we_fc_parse("Left:@x", 7, steps, WE_FC_MAX_STEPS, &count, &reason), 0);
  we_value v;
  we_value_init(&v);
  EXPECT_EQ(we_fc_apply(steps, count, nullptr, 0, 0, false, &v, &reason), WE_APDU_DATA);
  EXPECT_STREQ(reason, "dynamic_unresolved");
  we_value_destroy(&v);
}

TEST(FcApply, RepeatedHexGrowthStopsAtTheResultLimit) {
  // Each Hex step doubles the value; a chain cannot build values larger than a result.
  std::vector<uint8_t> start(40000, 0x41);
  we_value v;
  we_value_init(&v);
  const char* reason = nullptr;
  ASSERT_EQ(we_convert(WE_TYPE_USER_INFO, start.data(), start.size(), 0, 0, false, -1, &v, &reason), 0);
  const char* chain = "Hex|Hex|Hex|Hex|Hex|Hex|Hex|Hex|Hex|Hex|Hex|Hex|Hex|Hex|Hex|Hex";
  we_fc_step steps[WE_FC_MAX_STEPS];
  size_t count = 0;
  ASSERT_EQ(we_fc_parse(chain, std::strlen(chain), steps, WE_FC_MAX_STEPS, &count, &reason), 0);
  EXPECT_EQ(we_fc_apply(steps, count, nullptr, 0, 0, false, &v, &reason), WE_APDU_DATA);
  EXPECT_STREQ(reason, "result_too_large");
  // 40000 -> 80000 -> 160000 -> 320000; the next step would exceed the limit.
  EXPECT_EQ(v.text.length, 320000u);
  we_value_destroy(&v);
}

// Dynamics -------------------------------------------------------------------------------

TEST(Dynamics, SixteenSlotsNamesAndFirstMatch) {
  // Names may repeat and the first entry wins. The store refuses null, empty and 64-byte names
  // with status 1 but takes 63 bytes. An empty value is stored yet reads back as null. By the
  // count check below there are four entries: x twice, the 63-byte name and "e".
  we_dynamics d;
  we_dynamics_init(&d);
  const uint8_t a[] = {1};
  const uint8_t b[] = {2};
  EXPECT_EQ(we_dynamics_add(&d, "x", 1, a, 1), 0);
  EXPECT_EQ(we_dynamics_add(&d, "x", 1, b, 1), 0);
  // n receives the length of the value returned.
  size_t n = 0;
  const uint8_t* got = we_dynamics_get(&d, "x", &n);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got[0], 1) << "names are not unique: the first entry wins";
  EXPECT_NE(got, a) << "we_dynamics_add stores a copy";
  EXPECT_EQ(we_dynamics_add(&d, nullptr, 0, a, 1), 1);
  EXPECT_EQ(we_dynamics_add(&d, "", 0, a, 1), 1);
  const std::string name63(63, 'n');
  const std::string name64(64, 'n');
  EXPECT_EQ(we_dynamics_add(&d, name64.data(), name64.size(), a, 1), 1);
  EXPECT_EQ(we_dynamics_add(&d, name63.data(), name63.size(), a, 1), 0);
  EXPECT_EQ(we_dynamics_add(&d, "e", 1, nullptr, 0), 0);
  got = we_dynamics_get(&d, "e", &n);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(d.count, 4u);
  while (d.count < WE_DYNAMICS_SLOTS) ASSERT_EQ(we_dynamics_add(&d, "f", 1, a, 1), 0);
  // Once all WE_DYNAMICS_SLOTS are used, add returns 1 and the name cannot be found.
  EXPECT_EQ(we_dynamics_add(&d, "g", 1, a, 1), 1) << "a 17th dynamic is not stored";
  EXPECT_EQ(we_dynamics_get(&d, "g", &n), nullptr);
  EXPECT_EQ(we_dynamics_get(nullptr, "x", &n), nullptr);
  EXPECT_EQ(we_dynamics_get(&d, nullptr, &n), nullptr);
  // A view borrows the caller's bytes.
  we_dynamics v;
  we_dynamics_init(&v);
  EXPECT_EQ(we_dynamics_add_view(&v, "v", 1, b, 1), 0);
  EXPECT_EQ(we_dynamics_get(&v, "v", &n), b);
  we_dynamics_destroy(&v);
  we_dynamics_destroy(&d);
  we_dynamics_destroy(&d);  // safe twice
  // Destroying twice is harmless and leaves the count at zero.
  EXPECT_EQ(d.count, 0u);
}

// A failed copy reports no memory and adds no entry.
TEST(Dynamics, FailedCopyIsReportedAndNothingStored) {
  we_dynamics d;
  we_dynamics_init(&d);
  const uint8_t a[] = {1};
  we_alloc_fail_after_here(0);
  const int32_t rc = we_dynamics_add(&d, "x", 1, a, 1);
  we_alloc_fail_after_here(-1);
  EXPECT_EQ(rc, WE_APDU_NO_MEMORY);
  EXPECT_EQ(d.count, 0u);
  we_dynamics_destroy(&d);
}

// Parse result ----------------------------------------------------------------------------

struct Result {
  // we_parse_result owns its fields and is released when the wrapper goes out of scope.
  we_parse_result r;
  Result() { we_parse_result_init(&r); }
  ~Result() { we_parse_result_destroy(&r); }
  // Empty text skips pushText, so an initialised, empty value is appended. The local value is
  // destroyed right after the append, so the result must hold its own copy.
  int32_t text(const std::string& name, const std::string& text, const char** reason = nullptr) {
    we_value v;
    we_value_init(&v);
    if (!text.empty()) EXPECT_TRUE(UTF8String_pushText(&v.text, text.data(), text.size()));
    const int32_t rc = we_parse_result_append(&r, name.data(), name.size(), &v, reason);
    we_value_destroy(&v);
    return rc;
  }
  // Builds a bytes value through we_convert so it has the same form the parser produces.
  int32_t bytes(const std::string& name, const std::vector<uint8_t>& b, const char** reason = nullptr) {
    we_value v;
    we_value_init(&v);
    const char* ignored = nullptr;
    EXPECT_EQ(we_convert(WE_TYPE_BYTES, b.data(), b.size(), 0, 0, false, -1, &v, &ignored), 0);
    const int32_t rc = we_parse_result_append(&r, name.data(), name.size(), &v, reason);
    we_value_destroy(&v);
    return rc;
  }
  // Serialises into a fresh object and returns its text, the form compared against total.
  std::string json() {
    JsonObject o;
    JsonObject_init(&o);
    EXPECT_EQ(we_parse_result_to_json(&r, &o), 0);
    std::string s = apdu_test::object_text(&o);
    JsonObject_destroy(&o);
    return s;
  }
};

// An empty result counts 2 bytes for "{}". Fields keep the order of first appearance, text values
// become strings, bytes values become number arrays, and an empty name is allowed.
TEST(ParseResult, FieldsInOrderOfFirstAppearanceWithMixedValues) {
  Result res;
  EXPECT_TRUE(we_parse_result_is_empty(&res.r));
  EXPECT_EQ(res.r.total, 2u);
  EXPECT_EQ(res.text("a", "A"), 0);
  EXPECT_EQ(res.text("b", "x"), 0);
  EXPECT_EQ(res.bytes("a", hex("0102")), 0);
  EXPECT_EQ(res.text("", "anon"), 0);
  EXPECT_FALSE(we_parse_result_is_empty(&res.r));
  const std::string json = res.json();
  EXPECT_EQ(json, R"({"a":["A",[1,2]],"b":["x"],"":["anon"]})");
  EXPECT_EQ(res.r.total, json.size());
}

// Escaped quotes, backslashes, slashes, control characters, NUL and multi-byte UTF-8 must all be
// counted to match the serialised length exactly.
TEST(ParseResult, TotalTracksTheSerialisedSizeExactly) {
  Result res;
  std::string controls;
  for (int c = 1; c < 0x20; ++c) controls += static_cast<char>(c);
  ASSERT_EQ(res.text("esc", "\"\\/\b\t\n\f\r"), 0);
  ASSERT_EQ(res.text("ctl", controls), 0);
  ASSERT_EQ(res.text("ctl", std::string("\0z", 2)), 0);
  ASSERT_EQ(res.text("utf", "\xC3\xA9\xE2\x82\xAC\x7F"), 0);
  ASSERT_EQ(res.bytes("num", hex("00090A63646DFF")), 0);
  ASSERT_EQ(res.bytes("num", {}), 0);
  ASSERT_EQ(res.bytes("one", hex("07")), 0);
  EXPECT_EQ(res.r.total, res.json().size());
}

TEST(ParseResult, LimitReachedExactlyAndExceededByOne) {
  // One field "n" with one text value of k bytes serialises to {"n":["..."]}: 10 + k.
  const size_t exact = WE_PARSE_RESULT_MAX_BYTES - 10;
  {
    Result res;
    EXPECT_EQ(res.text("n", std::string(exact, 'a')), 0);
    EXPECT_EQ(res.r.total, WE_PARSE_RESULT_MAX_BYTES);
    EXPECT_EQ(res.json().size(), WE_PARSE_RESULT_MAX_BYTES);
    const char* reason = nullptr;
    // Even an empty value under a new name adds bytes, so it is refused once the result is full.
    EXPECT_EQ(res.text("m", "", &reason), WE_APDU_DATA) << "a new field needs room too";
    EXPECT_STREQ(reason, "result_too_large");
  }
  {
    Result res;
    ASSERT_EQ(res.text("n", "b"), 0);
    const size_t before = res.r.total;
    const char* reason = nullptr;
    // A second value adds a comma and its quotes: bring total to 524289.
    const size_t k = WE_PARSE_RESULT_MAX_BYTES + 1 - before - 3;
    EXPECT_EQ(res.text("n", std::string(k, 'c'), &reason), WE_APDU_DATA);
    EXPECT_STREQ(reason, "result_too_large");
    EXPECT_EQ(res.r.total, before) << "a refused append changes nothing";
    EXPECT_EQ(res.json(), R"({"n":["b"]})");
    EXPECT_EQ(res.text("n", std::string(k - 1, 'c')), 0);
    EXPECT_EQ(res.r.total, WE_PARSE_RESULT_MAX_BYTES);
  }
}

// 3000 names are each appended twice; the second round must extend existing fields, not add new
// ones.
TEST(ParseResult, ManyFieldsKeepTheirValues) {
  Result res;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(res.text("f" + std::to_string(i), std::to_string(i + round)), 0);
  }
  ASSERT_EQ(res.r.count, 3000u);
  for (size_t i = 0; i < res.r.count; ++i) {
    const we_parse_field& f = res.r.fields[i];
    ASSERT_EQ(std::string(f.name, f.nameLength), "f" + std::to_string(i));
    ASSERT_EQ(f.values.count, 2u);
  }
  EXPECT_EQ(res.r.total, res.json().size());
}

// Names are compared by length and every byte, so a NUL inside a name does not end it.
TEST(ParseResult, NamesDifferingOnlyAfterANulAreDistinct) {
  Result res;
  ASSERT_EQ(res.text(std::string("a\0b", 3), "1"), 0);
  ASSERT_EQ(res.text(std::string("a\0c", 3), "2"), 0);
  ASSERT_EQ(res.text("a", "3"), 0);
  EXPECT_EQ(res.r.count, 3u);
}

TEST(ParseResult, AllocationFailuresLeaveTheResultAsItWas) {
  // Fail the k-th allocation of a series of appends; the result must equal the appends that
  // succeeded, in every case.
  bool completed = false;
  for (int64_t k = 0; !completed; ++k) {
    SCOPED_TRACE(k);
    Result res;
    // The model mirrors only the appends that succeed, merging repeated names in first-appearance
    // order.
    std::vector<std::pair<std::string, std::string>> model;  // field name -> values text
    auto add = [&](const std::string& name, const std::string& valueJson) {
      for (auto& f : model) {
        if (f.first == name) {
          f.second += "," + valueJson;
          return;
        }
      }
      model.emplace_back(name, valueJson);
    };
    // Values and names are built before the budget is set: only the appends may fail.
    we_value bytes;
    we_value text;
    we_value_init(&bytes);
    we_value_init(&text);
    const uint8_t raw[] = {1, 2};
    const char* reason = nullptr;
    ASSERT_EQ(we_convert(WE_TYPE_BYTES, raw, 2, 0, 0, false, -1, &bytes, &reason), 0);
    ASSERT_TRUE(UTF8String_pushText(&text.text, "x", 1));
    std::vector<std::string> names;
    // 24 appends over 11 names, so some appends create fields and others extend them.
    for (int i = 0; i < 24; ++i) names.push_back("n" + std::to_string(i % 11));
    we_alloc_fail_after_here(k);
    int32_t rc = 0;
    for (int i = 0; i < 24 && rc == 0; ++i) {
      const std::string& name = names[i];
      // Every third append is a bytes value, which mixes both value kinds within a field.
      const bool isBytes = i % 3 == 0;
      rc = we_parse_result_append(&res.r, name.data(), name.size(), isBytes ? &bytes : &text, &reason);
      if (rc == 0) add(name, isBytes ? "[1,2]" : "\"x\"");
    }
    we_alloc_fail_after_here(-1);
    we_value_destroy(&bytes);
    we_value_destroy(&text);
    // The loop ends once the budget k is large enough for all 24 appends to succeed.
    completed = rc == 0;
    if (!completed) EXPECT_EQ(rc, WE_APDU_NO_MEMORY);
    std::string expected = "{";
    for (size_t i = 0; i < model.size(); ++i) {
      expected += (i > 0 ? ",\"" : "\"") + model[i].first + "\":[" + model[i].second + "]";
    }
    expected += "}";
    const std::string after = res.json();
    EXPECT_EQ(after, expected);
    EXPECT_EQ(res.r.total, after.size());
    // Bounds the search for that budget so the loop cannot run forever.
    ASSERT_LT(k, 10000);
  }
}

// A failed allocation during conversion to JSON reports no memory.
TEST(ParseResult, ToJsonFailureReportsNoMemory) {
  Result res;
  ASSERT_EQ(res.text("a", "A"), 0);
  JsonObject o;
  JsonObject_init(&o);
  we_alloc_fail_after_here(0);
  const int32_t rc = we_parse_result_to_json(&res.r, &o);
  we_alloc_fail_after_here(-1);
  EXPECT_EQ(rc, WE_APDU_NO_MEMORY);
  JsonObject_destroy(&o);
}

// Charges are accepted while the running work stays at or under WE_MAX_PARSE_WORK, so reaching the
// limit exactly succeeds. The next unit fails with work_limit_exceeded. A UINT64_MAX charge on
// fresh counters is refused rather than wrapping the sum.
TEST(ParseCounters, WorkIsChargedUpToTheLimit) {
  we_parse_counters c;
  we_parse_counters_init(&c);
  we_apdu_error e{};
  EXPECT_TRUE(we_parse_charge_work(&e, &c, WE_MAX_PARSE_WORK - 1));
  EXPECT_TRUE(we_parse_charge_work(&e, &c, 1));
  EXPECT_EQ(c.work, WE_MAX_PARSE_WORK);
  EXPECT_FALSE(we_parse_charge_work(&e, &c, 1));
  EXPECT_EQ(e.status, WE_APDU_DATA);
  EXPECT_STREQ(e.reason, "work_limit_exceeded");
  we_parse_counters_init(&c);
  EXPECT_FALSE(we_parse_charge_work(&e, &c, UINT64_MAX)) << "no wrap-around";
}

}  // namespace
