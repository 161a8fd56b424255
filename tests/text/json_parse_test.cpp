// The JSON parser: documents, limits, numbers, strings and the cursor.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "platform/alloc.h"
#include "text/json.h"
#include "text/json_test_util.h"

namespace {

using we_test::accepts;
using we_test::array_of;
using we_test::bytes_of;
using we_test::number_of;
using we_test::object_of;
using we_test::parse_json;
using we_test::string_of;
using we_test::to_text;

// Each case is judged twice: the accept or reject verdict must match, and the clean flag that
// accepts fills in must come back true for rejected inputs as well as accepted ones.
TEST(JsonParse, DocumentsAcceptedAndRejected) {
  struct Case {
    const char* name;
    // The text is a std::string rather than a C string so that cases such as the NUL ones can
    // carry embedded zero bytes, built with the explicit-length constructor.
    std::string text;
    bool ok;
  };
  // Only space, tab, carriage return and line feed count as whitespace; form feed, vertical tab
  // and a byte order mark are rejected. Exactly one value may appear, so anything after it other
  // than whitespace fails. Duplicate keys are allowed.
  const Case cases[] = {
      {"empty object", "{}", true},
      {"empty array with a space", "[ ]", true},
      {"number with spaces around", " 1 ", true},
      {"empty string", "\"\"", true},
      {"all four whitespace bytes", " \t\r\n[\t1\r,\n2 ]\n\r\t ", true},
      {"literals", "[true,false,null]", true},
      {"nested", "{\"a\":[1,{\"b\":null}],\"c\":\"d\"}", true},
      {"top-level literal", "null", true},
      {"top-level negative number", "-12", true},
      {"array holding 1", "[1]", true},
      {"object member value ends at brace", "{\"a\":1}", true},
      {"empty key", "{\"\":0}", true},
      {"duplicate members", "{\"a\":1,\"a\":2}", true},

      {"empty input", "", false},
      {"only spaces", "    ", false},
      {"trailing comma in array", "[1,]", false},
      {"trailing comma in object", "{\"a\":1,}", false},
      {"trailing comma with spaces", "[1 , ]", false},
      {"leading comma", "[,1]", false},
      {"double comma", "[1,,2]", false},
      {"number then brace", "1}", false},
      {"number then bracket", "1]", false},
      {"number then comma", "1,", false},
      {"two values", "1 2", false},
      {"two arrays", "[1] [2]", false},
      {"array then garbage", "[1]x", false},
      {"object closed twice", "{}}", false},
      {"elements separated by space", "[1 2]", false},
      {"members separated by space", "{\"a\":1 \"b\":2}", false},
      {"true followed by a letter", "truex", false},
      {"true followed by a letter in array", "[truex]", false},
      {"true with capital", "True", false},
      {"cut literal", "tru", false},
      {"cut null", "nul", false},
      {"nulls", "nulls", false},
      {"unclosed array", "[", false},
      {"unclosed nested", "[[1]", false},
      {"lone closer", "]", false},
      {"unclosed object", "{", false},
      {"key without value", "{\"a\"}", false},
      {"key with colon and no value", "{\"a\":}", false},
      {"number key", "{1:2}", false},
      {"single-quoted", "{'a':1}", false},
      {"bare key", "{a:1}", false},
      {"missing colon", "{\"a\" 1}", false},
      {"unterminated string", "\"abc", false},
      {"form feed is not whitespace", "\f1", false},
      {"vertical tab is not whitespace", "[\v1]", false},
      {"byte order mark", "\xEF\xBB\xBF{}", false},
      {"NUL after document", std::string("{}\0", 3), false},
      {"NUL document", std::string("\0", 1), false},
      {"comment", "[1]//c", false},
      {"array then object", "[]{}", false},
      {"colon in array", "[1:2]", false},
      {"comma in object without member", "{,}", false},
      {"lone minus", "-", false},
      {"NaN", "NaN", false},
      {"Infinity", "[Infinity]", false},
      {"plus sign", "+1", false},
      {"hex", "0x10", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting the flag at false means a call that never writes it fails the check instead of
    // passing by default.
    bool clean = false;
    EXPECT_EQ(accepts(c.text, &clean), c.ok);
    EXPECT_TRUE(clean) << "failed parse left a result";
  }
}

// Gives depth openers followed by depth closers, so the innermost array is empty; depth 3 gives
// "[[[]]]", three containers.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Each level is an object with the single key "k" wrapping the next, and the innermost holds the
// number 1; depth 2 gives {"k":{"k":1}}.
std::string nested_objects(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{\"k\":";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

// Alternating containers, starting with an array or an object.
std::string nested_mix(int depth, bool array_first) {
  // Openers are appended left to right while each closer is inserted at the front, so the closers
  // mirror the openers in reverse order.
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    // Even levels are arrays when array_first is true and objects when it is false; depth 3 from
    // an array gives [{"k":[0]}].
    const bool array = (i % 2 == 0) == array_first;
    open += array ? "[" : "{\"k\":";
    close.insert(0, array ? "]" : "}");
  }
  return open + "0" + close;
}

// The limit counts containers open at the same time, whatever their kind, so 64 passes and 65
// fails for arrays, objects and both alternations. The outer array in "[1," + nested_arrays(63) +
// ",2]" brings the total to exactly 64.
TEST(JsonParse, NestingLimitIs64Containers) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"arrays 1", nested_arrays(1), true},
      {"arrays 63", nested_arrays(63), true},
      {"arrays 64", nested_arrays(64), true},
      {"arrays 65", nested_arrays(65), false},
      {"arrays 1000", nested_arrays(1000), false},
      {"objects 64", nested_objects(64), true},
      {"objects 65", nested_objects(65), false},
      {"mix from array 64", nested_mix(64, true), true},
      {"mix from array 65", nested_mix(65, true), false},
      {"mix from object 64", nested_mix(64, false), true},
      {"mix from object 65", nested_mix(65, false), false},
      {"array 64 deep with elements", "[1," + nested_arrays(63) + ",2]", true},
      {"array 65 deep after an element", "[1," + nested_arrays(64) + "]", false},
      {"unclosed 65 deep", std::string(65, '['), false},
      {"100000 deep unclosed", std::string(100000, '['), false},
      {"100000 deep objects unclosed", [] {
         // 100000 object openers, each with a key and colon but no value, and no closers at all.
         std::string s;
         for (int i = 0; i < 100000; ++i) s += "{\"a\":";
         return s;
       }(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool clean = false;
    EXPECT_EQ(accepts(c.text, &clean), c.ok);
    EXPECT_TRUE(clean);
  }
}

// Walks the deepest accepted document one level at a time to show that every level was built, not
// merely checked. It then shows that serialising reproduces the input byte for byte.
TEST(JsonParse, DeepestAcceptedTreeIsComplete) {
  we_test::JsonPtr v = parse_json(nested_mix(64, true));
  ASSERT_TRUE(v);
  const JsonValue* cursor = v.get();
  int containers = 0;
  // The loop stops at the first value that is not a container, which should be the 0 at the
  // bottom.
  while (cursor->type == JSON_ARRAY || cursor->type == JSON_OBJECT) {
    ++containers;
    if (cursor->type == JSON_ARRAY) {
      ASSERT_EQ(array_of(cursor)->count, 1u);
      cursor = &array_of(cursor)->items[0];
    } else {
      ASSERT_EQ(object_of(cursor)->count, 1u);
      EXPECT_TRUE(UTF8String_matches(&object_of(cursor)->pairs[0].key, "k"));
      cursor = &object_of(cursor)->pairs[0].value;
    }
  }
  // The counted depth must match the 64 levels nested_mix was asked for.
  EXPECT_EQ(containers, 64);
  ASSERT_EQ(cursor->type, JSON_NUMBER);
  EXPECT_EQ(number_of(cursor)->int64Value, 0);
  // An exact text match means the serialiser adds no whitespace to this shape.
  EXPECT_EQ(to_text(v.get()), nested_mix(64, true));
}

// The limit counts every character of the token, including the leading "0." and any minus sign.
// "-0." followed by 253 ones is therefore exactly 256 characters and passes.
TEST(JsonParse, NumberTokenLimitIs256Characters) {
  const std::string zero_point_254 = "0." + std::string(254, '7');  // 256 characters
  const std::string zero_point_255 = "0." + std::string(255, '7');  // 257
  const std::string int_256 = "1" + std::string(255, '0');         // 1e255 as a double
  const std::string int_257 = "1" + std::string(256, '0');
  // This check guards the length arithmetic, so the boundary cases really sit at 256 and 257
  // characters.
  ASSERT_EQ(zero_point_254.size(), 256u);
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"256 characters", zero_point_254, true},
      {"257 characters", zero_point_255, false},
      {"256 in an array", "[" + zero_point_254 + "]", true},
      {"257 in an array", "[" + zero_point_255 + "]", false},
      {"256 as member value", "{\"n\":" + zero_point_254 + "}", true},
      {"256 with leading minus", "-0." + std::string(253, '1'), true},
      {"257 with leading minus", "-0." + std::string(254, '1'), false},
      {"256-digit integer", int_256, true},
      {"257-digit integer", int_257, false},
      {"very long token", std::string(100000, '1'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool clean = false;
    EXPECT_EQ(accepts(c.text, &clean), c.ok);
    EXPECT_TRUE(clean);
  }
  // A 256-digit integer cannot fit in int64, so it is stored as a non-integer number whose double
  // is 1e255.
  we_test::JsonPtr v = parse_json(int_256);
  ASSERT_TRUE(v);
  EXPECT_FALSE(number_of(v.get())->isInteger);
  EXPECT_DOUBLE_EQ(number_of(v.get())->doubleValue, 1e255);
}

// Every text is tried at the top level, as an array element and as a member value. The verdict
// must be the same in all three, since the number ends at a different byte in each: end of input,
// ']' or '}'.
TEST(JsonParse, NumberGrammar) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"0", true},       {"-0", true},       {"0.5e-3", true},  {"1E2", true},      {"1e+2", true},
      {"1E-2", true},    {"12.34", true},    {"-0.0", true},    {"0e0", true},      {"10", true},
      {"1.5e010", true}, {"-123", true},

      {"01", false},     {"-", false},       {"1.", false},     {".5", false},      {"+1", false},
      {"1e", false},     {"1e+", false},     {"1.5.2", false},  {"-01", false},     {"00", false},
      {"1ea", false},    {"1.e5", false},    {"- 1", false},    {"--1", false},     {"1e5.0", false},
      {"0x1", false},    {"1a", false},      {"2.", false},     {"1e-", false},     {"-.5", false},
      {"1E+-2", false},  {"Infinity", false}, {"-Infinity", false}, {"1/2", false}, {"1_000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(accepts(c.text), c.ok);
    // Wrapping the number changes what follows it, so a grammar check that depends on reaching end
    // of input would show up as a mismatch here.
    EXPECT_EQ(accepts(std::string("[") + c.text + "]"), c.ok);
    EXPECT_EQ(accepts(std::string("{\"n\":") + c.text + "}"), c.ok);
  }
}

// Inside an array, a number may be followed only by one of the four whitespace bytes, a comma, or
// a closing bracket or brace. A colon, quote, form feed, letter or NUL after the digits makes the
// document malformed.
TEST(JsonParse, NumberTerminators) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"tab", "[1\t]", true},       {"line feed", "[1\n]", true}, {"carriage return", "[1\r]", true},
      {"space", "[1 ]", true},      {"comma", "[1,2]", true},     {"bracket", "[1]", true},
      {"brace", "{\"a\":1}", true}, {"colon", "[1:]", false},     {"quote", "[1\"\"]", false},
      {"form feed", "[1\f]", false}, {"letter", "[1x]", false},   {"NUL", std::string("[1\0]", 4), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(accepts(c.text), c.ok);
  }
}

// A number with no fraction or exponent that fits in int64 sets isInteger and fills both fields. A
// fraction, an exponent or an int64 overflow clears isInteger and leaves int64Value at 0. Values
// beyond double range are rejected, and so is 1e-400, which underflows. The smallest normal double
// is accepted.
TEST(JsonParse, NumberConversion) {
  struct Case {
    const char* text;
    bool ok;
    bool integer;
    int64_t i;
    double d;
  };
  const Case cases[] = {
      {"0", true, true, 0, 0.0},
      {"-0", true, true, 0, 0.0},
      {"42", true, true, 42, 42.0},
      {"-17", true, true, -17, -17.0},
      {"9223372036854775807", true, true, INT64_MAX, 9223372036854775807.0},
      {"-9223372036854775808", true, true, INT64_MIN, -9223372036854775808.0},
      {"9223372036854775808", true, false, 0, 9.2233720368547758e18},
      {"-9223372036854775809", true, false, 0, -9223372036854775809.0},
      {"100000000000000000000", true, false, 0, 1e20},
      {"1.0", true, false, 0, 1.0},
      {"1E2", true, false, 0, 100.0},
      {"1e0", true, false, 0, 1.0},
      {"0.5e-3", true, false, 0, 0.0005},
      {"-0.0", true, false, 0, -0.0},
      {"2.5", true, false, 0, 2.5},
      {"1e308", true, false, 0, 1e308},
      {"-1.7976931348623157e308", true, false, 0, -1.7976931348623157e308},
      {"2.2250738585072014e-308", true, false, 0, 2.2250738585072014e-308},
      {"1e400", false, false, 0, 0},
      {"-1e400", false, false, 0, 0},
      {"1e-400", false, false, 0, 0},
      {"1.8e308", false, false, 0, 0},
      {"123e-10000000", false, false, 0, 0},
      {"1e99999999999999999999", false, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    we_test::JsonPtr v = parse_json(c.text);
    // Rejected inputs must give no value at all; they skip the field checks below.
    ASSERT_EQ(v != nullptr, c.ok);
    if (!c.ok) continue;
    ASSERT_EQ(v->type, JSON_NUMBER);
    const JsonNumber* n = number_of(v.get());
    EXPECT_EQ(n->isInteger, c.integer);
    EXPECT_EQ(n->int64Value, c.i);
    // Doubles are compared exactly because each expected value is written so that it converts to
    // the same double the parser should produce.
    EXPECT_EQ(n->doubleValue, c.d);
    // The sign is checked separately because -0.0 == 0.0 holds. "-0.0" must keep its negative
    // sign, while the integer "-0" has a double of plain 0.0 with no sign bit.
    EXPECT_EQ(std::signbit(n->doubleValue), std::signbit(c.d));
  }
}

TEST(JsonParse, StringDecoding) {
  struct Case {
    const char* name;
    std::string json;  // the string token
    bool ok;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", "\"\"", true, ""},
      {"plain", "\"abc\"", true, "abc"},
      {"escape of code point 0", "\"a\\u0000b\"", true, std::string("a\0b", 3)},
      {"short escapes", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", true, "\"\\/\b\f\n\r\t"},
      {"lower-case hex", "\"\\u00e9\"", true, "\xC3\xA9"},
      {"upper-case hex", "\"\\u00E9\"", true, "\xC3\xA9"},
      {"euro", "\"\\u20AC\"", true, "\xE2\x82\xAC"},
      {"U+FFFF", "\"\\uFFFF\"", true, "\xEF\xBF\xBF"},
      {"U+007F", "\"\\u007f\"", true, "\x7F"},
      {"surrogate pair", "\"\\uD83D\\uDE00\"", true, "\xF0\x9F\x98\x80"},
      {"lower-case surrogate pair", "\"\\ud83d\\ude00\"", true, "\xF0\x9F\x98\x80"},
      {"highest pair", "\"\\uDBFF\\uDFFF\"", true, "\xF4\x8F\xBF\xBF"},
      {"lowest pair", "\"\\uD800\\uDC00\"", true, "\xF0\x90\x80\x80"},
      {"raw two-byte UTF-8", "\"\xC3\xA9\"", true, "\xC3\xA9"},
      {"raw four-byte UTF-8", "\"\xF0\x9F\x98\x80\"", true, "\xF0\x9F\x98\x80"},
      {"raw DEL", "\"\x7F\"", true, "\x7F"},
      {"raw slash", "\"a/b\"", true, "a/b"},
      // A quote closes the string unless an odd run of backslashes stands before it.
      {"escaped backslash before the closing quote", "\"a\\\\\"", true, "a\\"},
      {"two escaped backslashes before the closing quote", "\"\\\\\\\\\"", true, "\\\\"},
      {"escaped quote inside", "\"\\\"x\"", true, "\"x"},
      {"escaped backslash then escaped quote", "\"\\\\\\\"\"", true, "\\\""},
      {"escaped quote and backslash around text", "\"x\\\"y\\\\\"", true, "x\"y\\"},
      {"escape then escaped backslash", "\"\\u0041\\\\\"", true, "A\\"},

      {"lone low surrogate", "\"\\uDE00\"", false, ""},
      {"high surrogate then space", "\"\\uD83D \"", false, ""},
      {"high surrogate at end", "\"\\uD83D\"", false, ""},
      {"high then ASCII escape", "\"\\uD83D\\u0041\"", false, ""},
      {"high then high", "\"\\uD83D\\uD83D\"", false, ""},
      {"high then short escape", "\"\\uD800\\n\"", false, ""},
      {"inverted pair", "\"\\uDE00\\uD83D\"", false, ""},
      {"raw tab", "\"a\tb\"", false, ""},
      {"raw line feed", "\"a\nb\"", false, ""},
      {"raw NUL", std::string("\"a\0b\"", 5), false, ""},
      {"raw 0x1F", "\"\x1F\"", false, ""},
      {"raw C0 80", "\"\xC0\x80\"", false, ""},
      {"raw encoded surrogate", "\"\xED\xA0\x80\"", false, ""},
      {"raw above U+10FFFF", "\"\xF4\x90\x80\x80\"", false, ""},
      {"raw lone continuation", "\"\x80\"", false, ""},
      {"raw FF", "\"\xFF\"", false, ""},
      {"raw lead before quote", "\"\xE2\x82\"", false, ""},
      {"raw lead at end of input", "\"\xE2\x82", false, ""},
      {"escape u with three digits", "\"\\u123\"", false, ""},
      {"escape u with a non-hex digit", "\"\\u12G4\"", false, ""},
      {"escape u cut by end of input", "\"\\u12", false, ""},
      {"escape capital U", "\"\\U0041\"", false, ""},
      {"escape a", "\"\\a\"", false, ""},
      {"escape single quote", "\"\\'\"", false, ""},
      {"escape x", "\"\\x41\"", false, ""},
      {"escape zero", "\"\\0\"", false, ""},
      {"backslash at end of input", "\"\\", false, ""},
      {"unterminated", "\"abc", false, ""},
      {"only an escaped quote", "\"\\\"", false, ""},
      {"escaped backslash and escaped quote, unterminated", "\"\\\\\\\"", false, ""},
      {"escaped quote at the end of the input", "\"a\\\"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same token is parsed in three places, so the decoding rules must hold for keys as well
    // as for values.
    for (int wrap = 0; wrap < 3; ++wrap) {
      // As a document, as an array element and as an object key.
      const std::string text = wrap == 0 ? c.json : wrap == 1 ? "[" + c.json + "]" : "{" + c.json + ":0}";
      we_test::JsonPtr v = parse_json(text);
      // The form number in the message shows which of the three wrappings disagreed.
      ASSERT_EQ(v != nullptr, c.ok) << "form " << wrap;
      if (!c.ok) continue;
      const UTF8String* s = nullptr;
      if (wrap == 0) s = string_of(v.get());
      if (wrap == 1) s = string_of(&array_of(v.get())->items[0]);
      // A key is decoded into the pair's key string rather than into a JsonValue.
      if (wrap == 2) s = &object_of(v.get())->pairs[0].key;
      EXPECT_EQ(bytes_of(*s), c.bytes);
      // The length is checked separately because decoded content may contain NUL bytes.
      EXPECT_EQ(s->length, c.bytes.size());
      // The bytes pointer may be null, as for an empty string. When it is not null, a zero byte
      // must follow the content even if the content itself contains zeros.
      if (s->bytes != nullptr) {
        EXPECT_EQ(s->bytes[s->length], '\0');
      }
    }
  }
}

// Members stay in input order, and a repeated key gives a separate pair rather than replacing the
// earlier one. A null literal carries no data, and an empty object has a count of 0.
TEST(JsonParse, ModelOfAnObject) {
  we_test::JsonPtr v = parse_json("{\"a\":1,\"a\":[true,false,null],\"b\":\"x\",\"c\":{}}");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->type, JSON_OBJECT);
  const JsonObject* o = object_of(v.get());
  ASSERT_EQ(o->count, 4u);
  EXPECT_TRUE(UTF8String_matches(&o->pairs[0].key, "a"));
  EXPECT_TRUE(UTF8String_matches(&o->pairs[1].key, "a"));
  EXPECT_TRUE(UTF8String_matches(&o->pairs[2].key, "b"));
  EXPECT_TRUE(UTF8String_matches(&o->pairs[3].key, "c"));
  EXPECT_EQ(o->pairs[0].value.type, JSON_NUMBER);
  ASSERT_EQ(o->pairs[1].value.type, JSON_ARRAY);
  const JsonArray* a = array_of(&o->pairs[1].value);
  ASSERT_EQ(a->count, 3u);
  EXPECT_EQ(a->items[0].type, JSON_TRUE);
  EXPECT_EQ(a->items[1].type, JSON_FALSE);
  EXPECT_EQ(a->items[2].type, JSON_NULL);
  EXPECT_EQ(a->items[2].data, nullptr);
  EXPECT_EQ(o->pairs[2].value.type, JSON_STRING);
  ASSERT_EQ(o->pairs[3].value.type, JSON_OBJECT);
  EXPECT_EQ(object_of(&o->pairs[3].value)->count, 0u);
}

// Element storage starts at one slot and doubles when full, so 3 items give capacity 4, 5 give 8
// and 9 give 16. An empty array allocates no storage at all.
TEST(JsonParse, ContainerCapacityGrowsByPowersOfTwo) {
  struct Case {
    const char* text;
    size_t count;
    size_t capacity;
  };
  const Case cases[] = {
      {"[1]", 1, 1}, {"[1,2]", 2, 2}, {"[1,2,3]", 3, 4}, {"[1,2,3,4,5]", 5, 8}, {"[1,2,3,4,5,6,7,8,9]", 9, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    we_test::JsonPtr v = parse_json(c.text);
    ASSERT_TRUE(v);
    EXPECT_EQ(array_of(v.get())->count, c.count);
    EXPECT_EQ(array_of(v.get())->capacity, c.capacity);
    // Each element is checked as well, to show that the values survive every reallocation.
    for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(number_of(&array_of(v.get())->items[i])->int64Value, int64_t(i + 1));
  }
  we_test::JsonPtr e = parse_json("[]");
  ASSERT_TRUE(e);
  EXPECT_EQ(array_of(e.get())->count, 0u);
  EXPECT_EQ(array_of(e.get())->items, nullptr);
}

// With false as the second argument and target pointing at a caller-owned value, parsing fills
// that value in place and leaves target unchanged. Spaces before and after the array are accepted.
TEST(JsonParse, ParseIntoCallerValue) {
  const char text[] = " [1,\"two\"] ";
  JsonByteStream stream;
  // sizeof minus one leaves the array's terminating NUL out of the input, because a NUL after the
  // document would make it malformed.
  JsonByteStream_loadFromBuffer(&stream, text, sizeof text - 1);
  JsonValue value;
  JsonValue_init(&value);
  JsonValue* target = &value;
  ASSERT_TRUE(JsonValue_parse(&target, false, &stream));
  EXPECT_EQ(target, &value);
  ASSERT_EQ(value.type, JSON_ARRAY);
  EXPECT_EQ(to_text(&value), "[1,\"two\"]");
  JsonValue_destroy(&value);
  // Destroy resets the value to JSON_NULL with null data, which is what allows the second destroy
  // below.
  EXPECT_EQ(value.type, JSON_NULL);
  EXPECT_EQ(value.data, nullptr);
  JsonValue_destroy(&value);  // twice is safe

  const char bad[] = "[1,";
  // The same stream is reused by loading it again, which resets its cursor over the new bytes.
  JsonByteStream_loadFromBuffer(&stream, bad, sizeof bad - 1);
  JsonValue_init(&value);
  target = &value;
  EXPECT_FALSE(JsonValue_parse(&target, false, &stream));
  // A failed parse into a caller value leaves that value as JSON_NULL with no data.
  EXPECT_EQ(value.type, JSON_NULL);
  EXPECT_EQ(value.data, nullptr);
}

// JsonObject_parse requires '{' as the very first byte, with no whitespace skipped. It consumes
// input up to and including the closing brace and leaves the rest. For "{\"a\":1}garbage", 7 bytes
// remain; for "{ } \n", 2 remain.
TEST(JsonParse, ObjectParseStartsAtBraceAndStopsAfterIt) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    size_t remaining;  // bytes left after the closing brace
    size_t count;
  };
  const Case cases[] = {
      {"empty object", "{}", true, 0, 0},
      {"trailing bytes are not examined", "{\"a\":1}garbage", true, 7, 1},
      {"trailing whitespace left", "{ } \n", true, 2, 0},
      {"leading space refused", " {}", false, 0, 0},
      {"array refused", "[]", false, 0, 0},
      {"unclosed", "{\"a\":1", false, 0, 0},
      {"empty input", "", false, 0, 0},
      {"depth counts from 1", nested_objects(64), true, 0, 1},
      {"65 levels", nested_objects(65), false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonByteStream stream;
    JsonByteStream_loadFromBuffer(&stream, c.text.data(), c.text.size());
    // The output pointer starts as a non-null value, so a failure that did not write null to it
    // would be caught.
    JsonObject* o = reinterpret_cast<JsonObject*>(0x1);
    const bool ok = JsonObject_parse(&o, &stream);
    EXPECT_EQ(ok, c.ok);
    if (!ok) {
      EXPECT_EQ(o, nullptr);
      continue;
    }
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->count, c.count);
    EXPECT_EQ(stream.remaining, c.remaining);
    // The object came back as a separate allocation, so its contents are destroyed first and then
    // the block itself is released with we_free.
    JsonObject_destroy(o);
    we_free(o);
  }
}

// Like the object entry point, this requires '[' as the first byte. Its depth includes the outer
// array, so 64 levels pass and 65 fail.
TEST(JsonParse, ArrayParseStartsAtBracket) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    size_t count;
  };
  const Case cases[] = {
      {"empty", "[]", true, 0},
      {"two", "[1,[2]]", true, 2},
      {"leading space", " []", false, 0},
      {"object", "{}", false, 0},
      {"64 deep", nested_arrays(64), true, 1},
      {"65 deep", nested_arrays(65), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonByteStream stream;
    JsonByteStream_loadFromBuffer(&stream, c.text.data(), c.text.size());
    JsonArray* a = reinterpret_cast<JsonArray*>(0x1);
    const bool ok = JsonArray_parse(&a, &stream);
    EXPECT_EQ(ok, c.ok);
    if (!ok) {
      EXPECT_EQ(a, nullptr);
      continue;
    }
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->count, c.count);
    JsonArray_destroy(a);
    we_free(a);
  }
}

// peek never consumes input. skip and read fail without moving when asked for more than remains.
// skipWhitespace returns false once the input is exhausted, even if it consumed spaces to get
// there.
TEST(JsonByteStream, CursorOperations) {
  const char text[] = " \t\r\nab";
  JsonByteStream s;
  // The length is 6 so that the array's terminating NUL is not part of the stream.
  JsonByteStream_loadFromBuffer(&s, text, 6);
  EXPECT_EQ(s.length, 6u);
  EXPECT_EQ(s.remaining, 6u);
  unsigned char c = 0;
  ASSERT_TRUE(JsonByteStream_peek(&s, &c));
  EXPECT_EQ(c, ' ');
  EXPECT_TRUE(JsonByteStream_skipWhitespace(&s));
  EXPECT_EQ(s.remaining, 2u);
  ASSERT_TRUE(JsonByteStream_peek(&s, &c));
  EXPECT_EQ(c, 'a');
  EXPECT_EQ(s.remaining, 2u);  // peek does not consume
  EXPECT_FALSE(JsonByteStream_skip(&s, 3));
  EXPECT_EQ(s.remaining, 2u);  // a failed call moves nothing
  char two[2] = {};
  EXPECT_FALSE(JsonByteStream_read(&s, two, 3));
  EXPECT_TRUE(JsonByteStream_read(&s, two, 2));
  EXPECT_EQ(std::string(two, 2), "ab");
  EXPECT_EQ(s.remaining, 0u);
  EXPECT_FALSE(JsonByteStream_peek(&s, &c));
  EXPECT_FALSE(JsonByteStream_skipWhitespace(&s));
  // Skipping zero bytes succeeds even at the end of input.
  EXPECT_TRUE(JsonByteStream_skip(&s, 0));

  JsonByteStream_loadFromBuffer(&s, "   ", 3);
  EXPECT_FALSE(JsonByteStream_skipWhitespace(&s));  // exhausted
  EXPECT_EQ(s.remaining, 0u);

  JsonByteStream_loadFromBuffer(&s, "\f", 1);
  // skipWhitespace returns true when it stops at a byte that is not whitespace, here without
  // moving.
  EXPECT_TRUE(JsonByteStream_skipWhitespace(&s));  // form feed is not whitespace
  EXPECT_EQ(s.remaining, 1u);

  // A null buffer gives an empty stream whatever length is passed.
  JsonByteStream_loadFromBuffer(&s, nullptr, 10);
  EXPECT_EQ(s.length, 0u);
  EXPECT_EQ(s.remaining, 0u);
  EXPECT_FALSE(JsonByteStream_peek(&s, &c));
  EXPECT_FALSE(JsonByteStream_skipWhitespace(&s));
  JsonValue* v = reinterpret_cast<JsonValue*>(0x1);
  // Parsing an empty stream fails and writes null to the output.
  EXPECT_FALSE(JsonValue_parse(&v, true, &s));
  EXPECT_EQ(v, nullptr);

  JsonByteStream_loadFromBuffer(&s, text, 6);
  // Destroy clears every field, including the base and cursor pointers.
  JsonByteStream_destroy(&s);
  EXPECT_EQ(s.length, 0u);
  EXPECT_EQ(s.base, nullptr);
  EXPECT_EQ(s.remaining, 0u);
  EXPECT_EQ(s.cursor, nullptr);
}

// Each input is a string_view over the start of a longer string. Results that looked past the
// slice would differ: "12" would become 12345, a cut string or literal would be accepted, and the
// extra ']' bytes would be rejected.
TEST(JsonParse, BytesAfterTheBufferAreNeverRead) {
  // The input is a slice of a larger buffer; the parser must stop at its length.
  const std::string backing = "[1,2]]]]";
  EXPECT_TRUE(accepts(std::string_view(backing.data(), 5)));
  const std::string number = "12345";
  we_test::JsonPtr v = parse_json(std::string_view(number.data(), 2));
  ASSERT_TRUE(v);
  EXPECT_EQ(number_of(v.get())->int64Value, 12);
  const std::string str = "\"abc\"";
  EXPECT_FALSE(accepts(std::string_view(str.data(), 4)));
  const std::string lit = "true";
  EXPECT_FALSE(accepts(std::string_view(lit.data(), 3)));
}

}  // namespace
