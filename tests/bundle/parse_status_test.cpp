// The shared pieces of bundle parsing: status record, response type names, contract key
// naming, hexadecimal byte strings, padding bytes and byte order.
#include "bundle/parse_status.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "apdu_test_support.h"

namespace {

using apdu_test::hex;
using apdu_test::JsonDoc;
using apdu_test::str;

// Each name is matched exactly and case-sensitively, so "HEX", "DEC", "String", "userdata" and
// "hex " with its trailing space are refused even though close spellings are registered. The
// twenty accepted names fall into ten kinds: for example "text", "image" and "userData" all give
// WE_TYPE_STRING, and "big_int" and "double_int" both give WE_TYPE_DOUBLE_INT.
TEST(ResponseTypes, TwentyNamesMapToTenKinds) {
  struct Case {
    const char* name;
    bool registered;
    we_response_type kind;
  };
  const Case cases[] = {
      {"string", true, WE_TYPE_STRING},
      {"text", true, WE_TYPE_STRING},
      {"string_chunk", true, WE_TYPE_STRING},
      {"image", true, WE_TYPE_STRING},
      {"userData", true, WE_TYPE_STRING},
      {"small_int", true, WE_TYPE_SMALL_INT},
      {"byte", true, WE_TYPE_HEX},
      {"Hex", true, WE_TYPE_HEX},
      {"hex", true, WE_TYPE_HEX},
      {"big_int", true, WE_TYPE_DOUBLE_INT},
      {"double_int", true, WE_TYPE_DOUBLE_INT},
      {"bytes", true, WE_TYPE_BYTES},
      {"bool", true, WE_TYPE_BOOL},
      {"userInfo", true, WE_TYPE_USER_INFO},
      {"Dec", true, WE_TYPE_DEC},
      {"dec", true, WE_TYPE_DEC},
      {"Left", true, WE_TYPE_LEFT},
      {"left", true, WE_TYPE_LEFT},
      {"Right", true, WE_TYPE_RIGHT},
      {"right", true, WE_TYPE_RIGHT},
      {"HEX", false, WE_TYPE_STRING},
      {"String", false, WE_TYPE_STRING},
      {"userdata", false, WE_TYPE_STRING},
      {"", false, WE_TYPE_STRING},
      {"hex ", false, WE_TYPE_STRING},
      {"DEC", false, WE_TYPE_STRING},
  };
  int registered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 99 lies outside the enum, so a refused name must leave the output holding exactly this
    // value.
    we_response_type kind = static_cast<we_response_type>(99);
    EXPECT_EQ(we_response_type_parse(c.name, std::strlen(c.name), &kind), c.registered);
    if (c.registered) {
      EXPECT_EQ(kind, c.kind);
      ++registered;
    } else {
      EXPECT_EQ(kind, 99) << "left untouched";
    }
  }
  // Counting the accepted rows ties the table to the expected total of twenty, so a registered row
  // added or dropped without updating the table fails here.
  EXPECT_EQ(registered, 20);
  we_response_type kind;
  // A null name or a null output pointer makes the call return false.
  EXPECT_FALSE(we_response_type_parse(nullptr, 3, &kind));
  EXPECT_FALSE(we_response_type_parse("hex", 3, nullptr));
  // A name is compared with its length: a prefix of a registered name is not registered.
  EXPECT_FALSE(we_response_type_parse("hexadecimal", 3 + 1, &kind));
  // With length 3 only "hex" of "hexadecimal" is read, so the same pointer that failed above now
  // matches.
  EXPECT_TRUE(we_response_type_parse("hexadecimal", 3, &kind));
}

// Lookup hands back the pointer stored in WE_CONTRACT_KEYS, not the caller's text, so a key can be
// compared by address. The ApduError test relies on this when it checks e.key against WE_KEY_SB.
TEST(ContractKeys, ThirtyTwoKeysNamedByTheirOwnPointers) {
  EXPECT_EQ(WE_CONTRACT_KEY_COUNT, 32u);
  const char* expected[] = {"Name",
                            "Apdu",
                            "RequireFingerPrint",
                            "RequireData",
                            "ResponseType",
                            "ResponseDesc",
                            "responsePlan",
                            "Timeout",
                            "Channel",
                            "ResponseRules",
                            "LeftPadding",
                            "RightPadding",
                            "IsBigEndian",
                            "Split",
                            "SplitLengthPos",
                            "FN",
                            "FP",
                            "FL",
                            "FS",
                            "FM",
                            "FD",
                            "FC",
                            "FV",
                            "SB",
                            "version",
                            "root",
                            "split",
                            "children",
                            "rules",
                            "marker",
                            "lengthPos",
                            "maxRecords"};
  // Index i of the list must hold expected[i], so the order of the list is fixed as well as its
  // contents.
  for (size_t i = 0; i < 32; ++i) {
    SCOPED_TRACE(expected[i]);
    EXPECT_STREQ(WE_CONTRACT_KEYS[i], expected[i]);
    // Looked up from a copy: the result is the list's own string.
    const std::string copy = expected[i];
    EXPECT_EQ(we_contract_key(copy.data(), copy.size()), WE_CONTRACT_KEYS[i]);
  }
  // A different case, an extra or missing character, an empty name and a trailing space all give
  // nullptr.
  for (const char* stranger : {"name", "FNX", "F", "", "Split ", "responseplan", "maxrecords"}) {
    SCOPED_TRACE(stranger);
    EXPECT_EQ(we_contract_key(stranger, std::strlen(stranger)), nullptr);
  }
  // Length 3 includes the NUL byte, so the text is three bytes long and does not equal the
  // two-byte "FN".
  EXPECT_EQ(we_contract_key("FN\0", 3), nullptr) << "compared with the length, not up to a NUL";
}

// A record is ok only when its status is zero and it is not null. clear zeroes the record. set
// fills all three fields, and no_memory gives status 3 with no key and no reason. unknown_key
// reports status 1 with the reason "unknown_key".
TEST(ApduError, HelpersFillTheWholeRecord) {
  we_apdu_error e{7, "x", "y"};
  EXPECT_FALSE(we_apdu_error_ok(&e));
  EXPECT_FALSE(we_apdu_error_ok(nullptr));
  we_apdu_error_clear(&e);
  EXPECT_TRUE(we_apdu_error_ok(&e));
  EXPECT_EQ(e.key, nullptr);
  EXPECT_EQ(e.reason, nullptr);
  we_apdu_error_set(&e, WE_APDU_INVALID, WE_KEY_APDU, WE_REASON_WRONG_TYPE);
  EXPECT_EQ(e.status, 1);
  EXPECT_STREQ(e.key, "Apdu");
  we_apdu_error_no_memory(&e);
  EXPECT_EQ(e.status, 3);
  EXPECT_EQ(e.key, nullptr);
  EXPECT_EQ(e.reason, nullptr);
  UTF8String known;
  UTF8String_init(&known);
  ASSERT_TRUE(UTF8String_pushText(&known, "SB", 2));
  // "SB" is a contract key, so the record points at WE_KEY_SB itself and still holds a valid key
  // after `known` is destroyed below.
  we_apdu_error_unknown_key(&e, &known);
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.key, WE_KEY_SB);
  EXPECT_STREQ(e.reason, "unknown_key");
  UTF8String_destroy(&known);
  UTF8String other;
  UTF8String_init(&other);
  ASSERT_TRUE(UTF8String_pushText(&other, "secret-ish", 10));
  // The text is not in the contract, so the key stays null and nothing in the record points into
  // `other`.
  we_apdu_error_unknown_key(&e, &other);
  EXPECT_EQ(e.key, nullptr) << "a key outside the contract is never echoed";
  UTF8String_destroy(&other);
  we_apdu_error_clear(nullptr);  // null allowed
}

// Hex digits must come in pairs, in either case. Space, tab, newline and carriage return may
// appear before, between or after pairs, but never inside a pair. "0x" prefixes, commas and
// vertical tabs are refused. Empty or all-blank text is well formed and holds zero bytes.
TEST(HexByteStrings, PairsWithWhiteSpaceBetweenPairsOnly) {
  struct Case {
    const char* text;
    bool wellFormed;
    const char* bytes;  // as compact hex
  };
  const Case cases[] = {
      {"00A40400", true, "00A40400"},
      {"00 A4 04 00", true, "00A40400"},
      {"\t00\nA4\r04  00 ", true, "00A40400"},
      {"  ", true, ""},
      {"", true, ""},
      {"aBcD", true, "ABCD"},
      {"0 0", false, ""},
      {"00A", false, ""},
      {"0", false, ""},
      {"0G", false, ""},
      {"0x00", false, ""},
      {"00,01", false, ""},
      {"00\v01", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // 99 is a sentinel. The count is only checked when the text is well formed.
    size_t count = 99;
    EXPECT_EQ(we_hex_measure(c.text, std::strlen(c.text), &count), c.wellFormed);
    if (!c.wellFormed) continue;
    const std::vector<uint8_t> want = hex(c.bytes);
    EXPECT_EQ(count, want.size());
    // One byte past count is filled with 0xEE so that a decode writing beyond count changes it and
    // fails the check below.
    std::vector<uint8_t> got(count + 1, 0xEE);
    we_hex_decode(c.text, std::strlen(c.text), got.data());
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + static_cast<long>(count)), want);
    EXPECT_EQ(got[count], 0xEE) << "writes exactly count bytes";
  }
}

// Unlike we_hex_measure, the pattern form refuses empty and all-blank text with WE_HEX_EMPTY. It
// accepts at most WE_PATTERN_MAX bytes: 64 'f' digits give 32 bytes of 0xFF, while 66 digits give
// 33 bytes and WE_HEX_TOO_LONG. A single digit is WE_HEX_MALFORMED.
TEST(HexByteStrings, PatternFormHoldsOneToThirtyTwoBytes) {
  uint8_t out[WE_PATTERN_MAX];
  size_t n = 0;
  const std::string p32(64, 'f');
  const std::string p33(66, 'f');
  EXPECT_EQ(we_hex_pattern_parse(p32.data(), p32.size(), out, WE_PATTERN_MAX, &n), WE_HEX_OK);
  EXPECT_EQ(n, 32u);
  EXPECT_EQ(out[31], 0xFF);
  EXPECT_EQ(we_hex_pattern_parse(p33.data(), p33.size(), out, WE_PATTERN_MAX, &n), WE_HEX_TOO_LONG);
  EXPECT_EQ(we_hex_pattern_parse("", 0, out, WE_PATTERN_MAX, &n), WE_HEX_EMPTY);
  EXPECT_EQ(we_hex_pattern_parse(" \n", 2, out, WE_PATTERN_MAX, &n), WE_HEX_EMPTY);
  EXPECT_EQ(we_hex_pattern_parse("6", 1, out, WE_PATTERN_MAX, &n), WE_HEX_MALFORMED);
  EXPECT_EQ(we_hex_pattern_parse("6F", 2, out, WE_PATTERN_MAX, &n), WE_HEX_OK);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(out[0], 0x6F);
}

// One row of the padding and byte-order tables. reason is null when ok is true.
struct ValueCase {
  const char* json;  // the value, inside an array
  bool ok;
  const char* reason;
  int expected;  // byte, or 0/1 for the byte order
};

// Each case wraps its value in an array. This returns that element, or null when the document is
// not a non-empty array.
const JsonValue* first(const JsonDoc& doc) {
  return doc.array() != nullptr && doc.array()->count > 0 ? &doc.array()->items[0] : nullptr;
}

// null is accepted and writes 0. Otherwise the value must be a string of exactly two hex digits in
// either case, optionally after a lower-case "0x". "0X20", one or three digits, a bare "0x" and a
// leading space give bad_padding, and any value that is not a string or null gives wrong_type.
// Failures carry the key that the caller passed in.
TEST(PaddingByte, NullOrTwoHexDigitsWithOptionalLowerCasePrefix) {
  const ValueCase cases[] = {
      {"[null]", true, nullptr, 0},
      {R"(["0x20"])", true, nullptr, 0x20},
      {R"(["20"])", true, nullptr, 0x20},
      {R"(["ff"])", true, nullptr, 0xFF},
      {R"(["FF"])", true, nullptr, 0xFF},
      {R"(["0X20"])", false, "bad_padding", 0},
      {R"(["2"])", false, "bad_padding", 0},
      {R"(["0x2"])", false, "bad_padding", 0},
      {R"(["020"])", false, "bad_padding", 0},
      {R"([""])", false, "bad_padding", 0},
      {R"(["0x"])", false, "bad_padding", 0},
      {R"(["0x0x"])", false, "bad_padding", 0},
      {R"([" 20"])", false, "bad_padding", 0},
      {R"(["g0"])", false, "bad_padding", 0},
      {"[32]", false, "wrong_type", 0},
      {"[true]", false, "wrong_type", 0},
      {"[[]]", false, "wrong_type", 0},
      {"[{}]", false, "wrong_type", 0},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.json);
    JsonDoc doc(c.json);
    ASSERT_NE(first(doc), nullptr);
    we_apdu_error e{};
    // 0xAA starts out different from every expected result, so the null case proves that 0 was
    // written.
    uint8_t out = 0xAA;
    EXPECT_EQ(we_padding_from_json(&e, WE_KEY_RIGHT_PADDING, first(doc), &out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.expected);
    } else {
      EXPECT_EQ(e.status, WE_APDU_INVALID);
      EXPECT_EQ(e.key, WE_KEY_RIGHT_PADDING);
      EXPECT_EQ(str(e.reason), str(c.reason));
    }
  }
}

// Only true, false or a number equal to 0 or 1 is accepted, and 1.0 counts as 1. Every other value
// gives bad_endian, including null, strings and arrays, with no separate wrong_type. The key is
// always IsBigEndian, because no key is passed in.
TEST(ByteOrder, BooleansOrIntegralZeroOrOne) {
  const ValueCase cases[] = {
      {"[true]", true, nullptr, 1},
      {"[false]", true, nullptr, 0},
      {"[1]", true, nullptr, 1},
      {"[0]", true, nullptr, 0},
      {"[1.0]", true, nullptr, 1},
      {"[0.0]", true, nullptr, 0},
      {"[2]", false, "bad_endian", 0},
      {"[-1]", false, "bad_endian", 0},
      {"[0.5]", false, "bad_endian", 0},
      {"[null]", false, "bad_endian", 0},
      {R"(["1"])", false, "bad_endian", 0},
      {"[[]]", false, "bad_endian", 0},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.json);
    JsonDoc doc(c.json);
    ASSERT_NE(first(doc), nullptr);
    we_apdu_error e{};
    // Starting from the opposite value means an accepted case passes only if the call wrote the
    // output.
    bool bigEndian = c.expected == 0;  // the opposite of the expected value
    EXPECT_EQ(we_byte_order_from_json(&e, first(doc), &bigEndian), c.ok);
    if (c.ok) {
      EXPECT_EQ(bigEndian, c.expected == 1);
    } else {
      EXPECT_EQ(e.key, WE_KEY_IS_BIG_ENDIAN);
      EXPECT_EQ(str(e.reason), str(c.reason));
    }
  }
}

// A number written without a fraction is taken as it stands, even INT64_MAX. A number written with
// a fraction must be whole and at most 2^53 (9007199254740992) in magnitude, so 2^54 as
// 18014398509481984.0 is refused, and so is 1.5. Strings and null are refused.
TEST(IntegralNumbers, IntegersAndWholeDoublesWithin2To53) {
  struct Case {
    const char* json;
    bool ok;
    int64_t value;
  };
  const Case cases[] = {
      {"[5]", true, 5},
      {"[-5]", true, -5},
      {"[1.0]", true, 1},
      {"[9007199254740992.0]", true, 9007199254740992LL},
      {"[-9007199254740992.0]", true, -9007199254740992LL},
      {"[18014398509481984.0]", false, 0},
      {"[1.5]", false, 0},
      {"[9223372036854775807]", true, INT64_MAX},
      {R"(["1"])", false, 0},
      {"[null]", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    JsonDoc doc(c.json);
    ASSERT_NE(first(doc), nullptr);
    int64_t v = 0;
    EXPECT_EQ(we_integral_from_json(first(doc), &v), c.ok);
    if (c.ok) EXPECT_EQ(v, c.value);
  }
}

}  // namespace
