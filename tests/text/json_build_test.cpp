// JSON serialisation, copying, building, lookup, integer conversion and wiping.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/alloc.h"
#include "text/json.h"
#include "text/json_test_util.h"

// Observes wiping: every sodium_memzero call made by the library while recording is on
// is noted with its range. Defined in the test program, it takes the place of
// libsodium's own definition, and zeroes exactly as that does.
namespace {
// One recorded zeroing. collect_strings reuses this type for the string ranges it expects to see
// zeroed, leaving head empty.
struct ZeroedRange {
  const void* start;
  size_t length;
  char head[32];  // the first bytes as they were just before zeroing
};
// Only calls made while g_recording is set are noted. Calls beyond the 4096 slots are still zeroed
// but not recorded. Each test clears g_zeroed_count before it starts recording.
bool g_recording = false;
ZeroedRange g_zeroed[4096];
size_t g_zeroed_count = 0;
}  // namespace

// Up to 32 leading bytes are copied before zeroing, so FailedParseZeroesWhatItDecoded can find the
// secret text among the recorded heads. Writing through a volatile pointer keeps the compiler from
// dropping the zeroing loop.
extern "C" void sodium_memzero(void* const pnt, const size_t len) {
  if (g_recording && g_zeroed_count < sizeof g_zeroed / sizeof g_zeroed[0]) {
    ZeroedRange& r = g_zeroed[g_zeroed_count++];
    r = {pnt, len, {}};
    std::memcpy(r.head, pnt, len < sizeof r.head ? len : sizeof r.head);
  }
  volatile unsigned char* p = static_cast<volatile unsigned char*>(pnt);
  for (size_t i = 0; i < len; ++i) p[i] = 0;
}

namespace {

using we_test::array_of;
using we_test::bytes_of;
using we_test::JsonPtr;
using we_test::number_of;
using we_test::object_of;
using we_test::parse_json;
using we_test::string_of;
using we_test::to_text;

class JsonBuildTest : public ::testing::Test {
 protected:
  // Passing -1 switches allocation-failure injection off after every test. A test that stops
  // between setting a budget and clearing it therefore leaves no failing allocations for later
  // tests.
  void TearDown() override { we_alloc_fail_after_here(-1); }
};

// A value owned by one test scope.
struct Val {
  JsonValue v;
  Val() { JsonValue_init(&v); }
  ~Val() { JsonValue_destroy(&v); }
};

TEST_F(JsonBuildTest, BuiltObjectSerialisesCompactlyInInsertionOrder) {
  Val arr, one, two_and_half, yes, obj;
  ASSERT_TRUE(JsonValue_initArray(&arr.v));
  ASSERT_TRUE(JsonValue_initInt64(&one.v, 1));
  ASSERT_TRUE(JsonValue_initDouble(&two_and_half.v, 2.5));
  JsonValue_initBool(&yes.v, true);
  ASSERT_TRUE(JsonArray_append(static_cast<JsonArray*>(arr.v.data), &one.v));
  ASSERT_TRUE(JsonArray_append(static_cast<JsonArray*>(arr.v.data), &two_and_half.v));
  ASSERT_TRUE(JsonValue_initObject(&obj.v));
  auto* o = static_cast<JsonObject*>(obj.v.data);
  ASSERT_TRUE(JsonObject_appendKeyValue(o, "a", &arr.v));
  ASSERT_TRUE(JsonObject_appendKeyValue(o, "b", &yes.v));
  EXPECT_EQ(to_text(&obj.v), "{\"a\":[1,2.5],\"b\":true}");
  // The appended values are copies: the caller's array is unchanged and still its own.
  EXPECT_EQ(to_text(&arr.v), "[1,2.5]");
  EXPECT_NE(o->pairs[0].value.data, arr.v.data);
}

TEST_F(JsonBuildTest, RoundTripTable) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"{}", "{}"},
      {"[ ]", "[]"},
      {" { \"a\" : [ 1 , 2 ] , \"b\" : { } } ", "{\"a\":[1,2],\"b\":{}}"},
      {"[true,false,null]", "[true,false,null]"},
      {"[1.5,0.1,1e21,-0.0,-0,1E2,2.50]", "[1.5,0.10000000000000001,1e+21,-0,0,100,2.5]"},
      {"9223372036854775808", "9.2233720368547758e+18"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775807", "9223372036854775807"},
      {"1e-7", "9.9999999999999995e-08"},
      {"123456789012345678", "123456789012345678"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"\"\\u002F/\\/\"", "\"///\""},
      {"\"\\u0000\"", "\"\\u0000\""},
      {"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
      {"\"\\u00E9\\u007F\"", "\"\xC3\xA9\x7F\""},
      {"{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}"},
      {"[[[]],{\"\":[{}]}]", "[[[]],{\"\":[{}]}]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    JsonPtr v = parse_json(c.in);
    ASSERT_TRUE(v);
    EXPECT_EQ(to_text(v.get()), c.out);
  }
}

TEST_F(JsonBuildTest, StringEscapes) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* json;  // null when serialisation must fail
  };
  const Case cases[] = {
      {"worked example", "\n\"\x01/", "\"\\n\\\"\\u0001/\""},
      {"short escapes", "\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {"quote and backslash", "\"\\", "\"\\\"\\\\\""},
      {"NUL", std::string("\0", 1), "\"\\u0000\""},
      {"0x0B", "\x0B", "\"\\u000B\""},
      {"0x1F", "\x1F", "\"\\u001F\""},
      {"0x1A upper-case hex", "\x1A", "\"\\u001A\""},
      {"DEL unchanged", "\x7F", "\"\x7F\""},
      {"slash unchanged", "/", "\"/\""},
      {"valid UTF-8 unchanged", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"empty", "", "\"\""},
      {"lone FF", "\xFF", nullptr},
      {"lone continuation", "a\x80", nullptr},
      {"cut sequence", "\xE2\x82", nullptr},
      {"encoded surrogate", "\xED\xA0\x80", nullptr},
      {"overlong", "\xC0\x80", nullptr},
      {"above U+10FFFF", "\xF4\x90\x80\x80", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UTF8String s;
    UTF8String_init(&s);
    // The push is skipped for the empty case because a count of 0 reads the data as NUL-terminated
    // text, as the "x=" push further down shows.
    if (!c.bytes.empty()) ASSERT_TRUE(UTF8String_pushText(&s, c.bytes.data(), c.bytes.size()));
    UTF8String out;
    UTF8String_init(&out);
    const bool ok = JsonString_toString(&s, &out);
    EXPECT_EQ(ok, c.json != nullptr);
    if (c.json != nullptr) EXPECT_EQ(bytes_of(out), c.json);
    UTF8String_destroy(&out);
    UTF8String_destroy(&s);
  }
}

// One string that cannot be serialised makes the whole container fail, whether it sits in a value
// or in a key. The count of 1 passes the single 0xFF byte.
TEST_F(JsonBuildTest, UnserialisableStringFailsTheWholeTree) {
  Val arr;
  ASSERT_TRUE(JsonValue_initArray(&arr.v));
  ASSERT_TRUE(JsonArray_appendString(static_cast<JsonArray*>(arr.v.data), "ok", 0));
  ASSERT_TRUE(JsonArray_appendString(static_cast<JsonArray*>(arr.v.data), "\xFF", 1));
  EXPECT_EQ(to_text(&arr.v), std::nullopt);
  Val obj;
  ASSERT_TRUE(JsonValue_initObject(&obj.v));
  Val n;
  ASSERT_TRUE(JsonValue_initInt64(&n.v, 1));
  ASSERT_TRUE(JsonObject_appendKeyValue(static_cast<JsonObject*>(obj.v.data), "\xC3", &n.v));
  EXPECT_EQ(to_text(&obj.v), std::nullopt);  // keys are checked as well
}

// The output must match printf's %.17g exactly, including for DBL_MIN and the subnormal 5e-324.
// The random pass uses the fixed seed 12345, so a failure repeats from run to run. Patterns that
// decode to NaN or infinity are skipped.
TEST_F(JsonBuildTest, DoublesUseSeventeenSignificantDigits) {
  const double cases[] = {1.5,      0.1,      1e21,   -0.0,    100.0,   1e-7,          DBL_MAX,     DBL_MIN,
                          5e-324,   -2.5e-10, 1.0 / 3, 2.0 / 3, 123e45, 9007199254740993.0, 0.30000000000000004};
  for (double d : cases) {
    SCOPED_TRACE(d);
    Val v;
    ASSERT_TRUE(JsonValue_initDouble(&v.v, d));
    char expected[64];
    std::snprintf(expected, sizeof expected, "%.17g", d);
    EXPECT_EQ(to_text(&v.v), expected);
  }
  // Any finite double, by its bit pattern.
  std::mt19937_64 random(12345);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = random();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    Val v;
    ASSERT_TRUE(JsonValue_initDouble(&v.v, d));
    char expected[64];
    std::snprintf(expected, sizeof expected, "%.17g", d);
    ASSERT_EQ(to_text(&v.v), expected) << "bits " << bits;
  }
}

// Either outcome passes: refusing the value at init, or serialising it to text that parses.
TEST_F(JsonBuildTest, NonFiniteDoublesAreNotWrittenAsJson) {
  // "nan" or "inf" would make the whole output unparsable for the peer.
  const double cases[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
  for (double d : cases) {
    SCOPED_TRACE(d);
    Val v;
    if (!JsonValue_initDouble(&v.v, d)) continue;  // refusing to build one is fine too
    const std::optional<std::string> text = to_text(&v.v);
    if (text) EXPECT_TRUE(we_test::accepts(*text)) << *text;
  }
}

TEST_F(JsonBuildTest, IntegersUseDecimal) {
  const int64_t cases[] = {0, 1, -1, 42, INT64_MAX, INT64_MIN, 1000000000000};
  for (int64_t n : cases) {
    SCOPED_TRACE(n);
    Val v;
    ASSERT_TRUE(JsonValue_initInt64(&v.v, n));
    EXPECT_EQ(to_text(&v.v), std::to_string(n));
    EXPECT_TRUE(JsonValue_isInteger(&v.v));
  }
}

// 42 is not a known kind, so the serialiser falls back to writing null.
TEST_F(JsonBuildTest, UnknownKindIsWrittenAsNull) {
  JsonValue v{42, nullptr};
  EXPECT_EQ(to_text(&v), "null");
}

// JsonValue_toString appends to the output it is given rather than replacing it.
TEST_F(JsonBuildTest, SerialisationAppendsToExistingOutput) {
  JsonPtr v = parse_json("[1]");
  ASSERT_TRUE(v);
  UTF8String out;
  UTF8String_init(&out);
  ASSERT_TRUE(UTF8String_pushText(&out, "x=", 0));
  ASSERT_TRUE(JsonValue_toString(v.get(), &out));
  EXPECT_EQ(bytes_of(out), "x=[1]");
  UTF8String_destroy(&out);
}

// JsonArray_appendBytes adds exactly one element: an array of integers from 0 to 255.
TEST_F(JsonBuildTest, AppendBytesAddsOneArrayOfIntegers) {
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    const char* json;
  };
  const Case cases[] = {
      {"worked example", {0x00, 0x9F}, "[[0,159]]"},
      {"empty", {}, "[[]]"},
      {"extremes", {0xFF, 0x01, 0x80}, "[[255,1,128]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonArray a;
    JsonArray_init(&a);
    const unsigned char dummy = 0;
    // The dummy byte means the call never receives the data() of an empty vector, which may be
    // null.
    ASSERT_TRUE(JsonArray_appendBytes(&a, c.bytes.empty() ? &dummy : c.bytes.data(), c.bytes.size()));
    ASSERT_EQ(a.count, 1u);
    ASSERT_EQ(a.items[0].type, JSON_ARRAY);
    for (size_t i = 0; i < c.bytes.size(); ++i) {
      const JsonValue& e = array_of(&a.items[0])->items[i];
      EXPECT_TRUE(JsonValue_isInteger(&e));
    }
    UTF8String out;
    UTF8String_init(&out);
    ASSERT_TRUE(JsonArray_toString(&a, &out));
    EXPECT_EQ(bytes_of(out), c.json);
    UTF8String_destroy(&out);
    JsonArray_destroy(&a);
  }
}

TEST_F(JsonBuildTest, AppendStringCountZeroMeansNulTerminated) {
  JsonArray a;
  JsonArray_init(&a);
  ASSERT_TRUE(JsonArray_appendString(&a, "abc", 0));
  ASSERT_TRUE(JsonArray_appendString(&a, "a\0b", 3));
  ASSERT_TRUE(JsonArray_appendString(&a, "", 0));
  ASSERT_EQ(a.count, 3u);
  EXPECT_EQ(bytes_of(*string_of(&a.items[0])), "abc");
  EXPECT_EQ(bytes_of(*string_of(&a.items[1])), std::string("a\0b", 3));
  EXPECT_EQ(a.items[2].type, JSON_STRING);
  EXPECT_EQ(string_of(&a.items[2])->length, 0u);
  UTF8String out;
  UTF8String_init(&out);
  ASSERT_TRUE(JsonArray_toString(&a, &out));
  EXPECT_EQ(bytes_of(out), "[\"abc\",\"a\\u0000b\",\"\"]");
  UTF8String_destroy(&out);
  JsonArray_destroy(&a);
}

// Capacity doubles from 1, going 1, 2, 4, 8, 16 as the count goes from 1 to 9. Destroy resets the
// count and the element pointer, which is what lets the second destroy do no harm.
TEST_F(JsonBuildTest, ContainersGrowToNextPowerOfTwo) {
  JsonArray a;
  JsonArray_init(&a);
  JsonObject o;
  JsonObject_init(&o);
  Val n;
  ASSERT_TRUE(JsonValue_initInt64(&n.v, 7));
  const size_t expected_capacity[] = {1, 2, 4, 4, 8, 8, 8, 8, 16};
  for (size_t i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(JsonArray_append(&a, &n.v));
    ASSERT_TRUE(JsonObject_appendKeyValue(&o, "k", &n.v));
    EXPECT_EQ(a.count, i + 1);
    EXPECT_EQ(a.capacity, expected_capacity[i]);
    EXPECT_EQ(o.count, i + 1);
    EXPECT_EQ(o.capacity, expected_capacity[i]);
  }
  JsonArray_destroy(&a);
  JsonObject_destroy(&o);
  EXPECT_EQ(a.count, 0u);
  EXPECT_EQ(a.items, nullptr);
  EXPECT_EQ(o.count, 0u);
  EXPECT_EQ(o.pairs, nullptr);
  JsonArray_destroy(&a);  // twice is safe
  JsonObject_destroy(&o);
}

// With a budget of k, k allocations succeed and the next one fails; the later comment on budget 1
// shows this. Budgets 0 to 9 are tried in turn. When an append succeeds, its new element is
// destroyed and the count set back to 1, so each budget starts from the same one-element
// containers.
TEST_F(JsonBuildTest, FailedAppendLeavesContainerAsItWas) {
  JsonPtr v = parse_json("{\"a\":[1,2],\"b\":\"text\"}");
  ASSERT_TRUE(v);
  JsonValue member;
  ASSERT_TRUE(JsonObject_getValue(object_of(v.get()), &member, "a"));
  JsonObject o;
  JsonObject_init(&o);
  JsonArray a;
  JsonArray_init(&a);
  ASSERT_TRUE(JsonObject_appendKeyValue(&o, "first", &member));
  // The array holds a copy of the whole parsed document, while the object holds a copy of member
  // "a".
  ASSERT_TRUE(JsonArray_append(&a, v.get()));
  // Every budget short of success leaves the containers holding exactly the first element.
  for (int64_t k = 0; k < 10; ++k) {
    SCOPED_TRACE(k);
    we_alloc_fail_after_here(k);
    const bool appended_pair = JsonObject_appendKeyValue(&o, "second", v.get());
    const bool appended_value = JsonArray_append(&a, v.get());
    we_alloc_fail_after_here(-1);
    if (appended_pair) {
      EXPECT_EQ(o.count, 2u);
      JsonPair_destroy(&o.pairs[1]);
      o.count = 1;
    }
    if (appended_value) {
      EXPECT_EQ(a.count, 2u);
      JsonValue_destroy(&a.items[1]);
      a.count = 1;
    }
    ASSERT_EQ(o.count, 1u);
    ASSERT_EQ(a.count, 1u);
    UTF8String out;
    UTF8String_init(&out);
    ASSERT_TRUE(JsonObject_toString(&o, &out));
    EXPECT_EQ(bytes_of(out), "{\"first\":[1,2]}");
    UTF8String_destroy(&out);
  }
  JsonObject_destroy(&o);
  JsonArray_destroy(&a);
}

// The taking appends move a value in without copying it and leave the caller's value null;
// a failed one wipes and releases the value (nothing of it is left with the caller).
TEST_F(JsonBuildTest, TakingAppendsMoveTheValue) {
  // The record pointer is saved before the take so the test can show the object holds that same
  // record, not a duplicate.
  JsonObject object;
  JsonObject_init(&object);
  JsonValue text;
  ASSERT_TRUE(JsonValue_initString(&text, "secret", 6));
  void* record = text.data;
  ASSERT_TRUE(JsonObject_takeKeyValue(&object, "k", &text));
  EXPECT_EQ(text.type, JSON_NULL);
  EXPECT_EQ(text.data, nullptr);
  EXPECT_EQ(object.pairs[0].value.data, record);  // the same record, not a copy

  JsonArray array;
  JsonArray_init(&array);
  JsonValue number;
  ASSERT_TRUE(JsonValue_initInt64(&number, 42));
  ASSERT_TRUE(JsonArray_take(&array, &number));
  EXPECT_EQ(number.data, nullptr);
  JsonValue array_value{JSON_ARRAY, nullptr};
  // An array value is built by hand. A JsonArray record is allocated and the local array is moved
  // into it bitwise, so its items now belong to the record. The local `array` is therefore never
  // destroyed.
  array_value.data = we_calloc(1, sizeof(JsonArray));
  ASSERT_NE(array_value.data, nullptr);
  *static_cast<JsonArray*>(array_value.data) = array;
  ASSERT_TRUE(JsonObject_takeKeyValue(&object, "a", &array_value));

  JsonObject more;
  JsonObject_init(&more);
  JsonValue flag;
  JsonValue_initBool(&flag, true);
  ASSERT_TRUE(JsonObject_takeKeyValue(&more, "t", &flag));
  // All pairs of `more` move into `object`, which leaves `more` empty with a null pair pointer, so
  // it needs no destroy.
  ASSERT_TRUE(JsonObject_takePairs(&object, &more));
  EXPECT_EQ(more.count, 0u);
  EXPECT_EQ(more.pairs, nullptr);
  JsonValue whole{JSON_OBJECT, &object};
  EXPECT_EQ(we_test::to_text(&whole), std::optional<std::string>(R"({"k":"secret","a":[42],"t":true})"));

  // Out of memory: the value is gone (wiped and freed), the object unchanged.
  JsonValue lost;
  ASSERT_TRUE(JsonValue_initString(&lost, "x", 1));
  // A full object means the take has to allocate, so a budget of 0 makes that growth fail.
  ASSERT_EQ(object.count, object.capacity);  // the next append must grow
  we_alloc_fail_after_here(0);
  EXPECT_FALSE(JsonObject_takeKeyValue(&object, "l", &lost));
  we_alloc_fail_after_here(-1);
  // The failed take has released the value, so the caller has nothing left to destroy.
  EXPECT_EQ(lost.data, nullptr);
  EXPECT_EQ(object.count, 3u);
  JsonObject_destroy(&object);
}

TEST_F(JsonBuildTest, DeepCopyIsIndependent) {
  const char* text =
      "{\"s\":\"str\\u0000ing\",\"n\":[1,2.5,-0.0,9223372036854775808],\"o\":{\"x\":null,\"y\":[true,false]},"
      "\"e\":{},\"a\":[]}";
  JsonPtr source = parse_json(text);
  ASSERT_TRUE(source);
  const std::optional<std::string> before = to_text(source.get());
  ASSERT_TRUE(before);
  JsonValue copy;
  // Filling with 0x5A shows JsonValue_copy neither reads nor frees what was in the destination.
  std::memset(&copy, 0x5A, sizeof copy);  // treated as uninitialised
  ASSERT_TRUE(JsonValue_copy(&copy, source.get()));
  EXPECT_TRUE(JsonValue_equals(&copy, source.get()));
  EXPECT_NE(copy.data, source->data);
  const JsonObject* co = object_of(&copy);
  const JsonObject* so = object_of(source.get());
  EXPECT_NE(co->pairs, so->pairs);
  EXPECT_NE(co->pairs[0].key.bytes, so->pairs[0].key.bytes);
  EXPECT_NE(co->pairs[0].value.data, so->pairs[0].value.data);
  // Copies allocate element arrays of exactly the source count, and empty containers get null
  // element arrays.
  EXPECT_EQ(co->capacity, so->count);  // exact-size element arrays
  EXPECT_EQ(object_of(&co->pairs[3].value)->pairs, nullptr);
  EXPECT_EQ(array_of(&co->pairs[4].value)->items, nullptr);
  source.reset();  // the copy must not share anything with the freed source
  EXPECT_EQ(to_text(&copy), before);
  JsonValue_destroy(&copy);
}

TEST_F(JsonBuildTest, CopyOfLiterals) {
  const int32_t kinds[] = {JSON_NULL, JSON_FALSE, JSON_TRUE};
  for (int32_t kind : kinds) {
    SCOPED_TRACE(kind);
    JsonValue src{kind, nullptr};
    // The destination holds an object type with the bogus pointer 0x1. The copy must overwrite it
    // without freeing it, since freeing 0x1 would crash.
    JsonValue dst{JSON_OBJECT, reinterpret_cast<void*>(0x1)};
    ASSERT_TRUE(JsonValue_copy(&dst, &src));
    EXPECT_EQ(dst.type, kind);
    EXPECT_EQ(dst.data, nullptr);
  }
}

TEST_F(JsonBuildTest, PairCopyAndAppendPair) {
  JsonPtr v = parse_json("{\"key\":[\"v\"]}");
  ASSERT_TRUE(v);
  const JsonPair* src = &object_of(v.get())->pairs[0];
  JsonPair copy;
  ASSERT_TRUE(JsonPair_copy(&copy, src));
  EXPECT_TRUE(UTF8String_matches(&copy.key, "key"));
  EXPECT_NE(copy.key.bytes, src->key.bytes);
  JsonObject o;
  JsonObject_init(&o);
  // appendPair copies the pair, so the local copy is destroyed straight after and the object still
  // serialises correctly.
  ASSERT_TRUE(JsonObject_appendPair(&o, &copy));
  JsonPair_destroy(&copy);
  JsonPair_destroy(&copy);  // twice is safe
  UTF8String out;
  UTF8String_init(&out);
  ASSERT_TRUE(JsonObject_toString(&o, &out));
  EXPECT_EQ(bytes_of(out), "{\"key\":[\"v\"]}");
  UTF8String_destroy(&out);
  JsonObject_destroy(&o);

  we_alloc_fail_after_here(1);  // the key copy succeeds, the value copy fails
  JsonPair failed;
  EXPECT_FALSE(JsonPair_copy(&failed, src));
  we_alloc_fail_after_here(-1);
  // After a failed copy the pair is fully reset: the key buffer already copied is gone and the
  // value is null.
  EXPECT_EQ(failed.key.bytes, nullptr);
  EXPECT_EQ(failed.value.type, JSON_NULL);
  EXPECT_EQ(failed.value.data, nullptr);
}

// Lookup returns the first exact byte match, so "a" gives 1, not 3. Case matters, "ab" does not
// match "a", and the empty key is found. `out` starts as JSON_TRUE so that a stale value cannot
// pass for a found one.
TEST_F(JsonBuildTest, LookupFindsFirstExactMatch) {
  JsonPtr v = parse_json("{\"a\":1,\"ab\":2,\"a\":3,\"\":4,\"A\":5}");
  ASSERT_TRUE(v);
  const JsonObject* o = object_of(v.get());
  struct Case {
    const char* name;
    bool found;
    int64_t value;
  };
  const Case cases[] = {{"a", true, 1}, {"ab", true, 2}, {"", true, 4}, {"A", true, 5}, {"b", false, 0}, {"abc", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonValue out{JSON_TRUE, nullptr};
    EXPECT_EQ(JsonObject_getValue(o, &out, c.name), c.found);
    if (!c.found) continue;
    ASSERT_EQ(out.type, JSON_NUMBER);
    EXPECT_EQ(number_of(&out)->int64Value, c.value);
  }
  // A borrowed view: the same record as inside the object.
  JsonValue view;
  ASSERT_TRUE(JsonObject_getValue(o, &view, "ab"));
  // The value returned is a borrowed view of the record inside the object, so the caller must not
  // destroy it.
  EXPECT_EQ(view.data, o->pairs[1].value.data);

  JsonPtr nul_key = parse_json("{\"a\\u0000\":1}");
  ASSERT_TRUE(nul_key);
  JsonValue out;
  EXPECT_FALSE(JsonObject_getValue(object_of(nul_key.get()), &out, "a"));  // content holding NUL never matches
}

// setValue replaces only the first "a", keeping the position and the later duplicate. For an
// absent key it returns false and changes nothing. getFirstValue on an empty object returns false.
TEST_F(JsonBuildTest, FirstValueAndSetValue) {
  JsonPtr v = parse_json("{\"a\":1,\"b\":2,\"a\":3}");
  ASSERT_TRUE(v);
  auto* o = static_cast<JsonObject*>(v->data);
  JsonValue first;
  ASSERT_TRUE(JsonObject_getFirstValue(o, &first));
  EXPECT_EQ(number_of(&first)->int64Value, 1);
  Val s;
  ASSERT_TRUE(JsonValue_initString(&s.v, "new", 0));
  ASSERT_TRUE(JsonObject_setValue(o, "a", &s.v));
  EXPECT_EQ(to_text(v.get()), "{\"a\":\"new\",\"b\":2,\"a\":3}");
  EXPECT_FALSE(JsonObject_setValue(o, "zzz", &s.v));
  EXPECT_EQ(to_text(v.get()), "{\"a\":\"new\",\"b\":2,\"a\":3}");
  JsonObject empty;
  JsonObject_init(&empty);
  EXPECT_FALSE(JsonObject_getFirstValue(&empty, &first));
}

// isInteger and toInt64 accept only numbers parsed as integers. toIntegral also accepts doubles
// with no fraction up to 2^53 in magnitude. 9007199254740994.0 is exactly representable but still
// refused, and 2^63 is refused. -0.0 gives 0, and every non-number is refused. The 777 sentinel is
// compared only on success.
TEST_F(JsonBuildTest, IntegerConversions) {
  struct Case {
    const char* json;
    bool is_integer;
    bool int64_ok;
    bool integral_ok;
    int64_t value;
  };
  const Case cases[] = {
      {"42", true, true, true, 42},
      {"-9223372036854775808", true, true, true, INT64_MIN},
      {"9223372036854775807", true, true, true, INT64_MAX},
      {"3.0", false, false, true, 3},
      {"-3.0", false, false, true, -3},
      {"0.0", false, false, true, 0},
      {"-0.0", false, false, true, 0},
      {"1e2", false, false, true, 100},
      {"3.5", false, false, false, 0},
      {"-0.5", false, false, false, 0},
      {"1e300", false, false, false, 0},
      {"9007199254740992.0", false, false, true, 9007199254740992},
      {"-9007199254740992.0", false, false, true, -9007199254740992},
      {"9007199254740994.0", false, false, false, 0},
      {"-9007199254740994.0", false, false, false, 0},
      {"9223372036854775808", false, false, false, 0},
      {"\"1\"", false, false, false, 0},
      {"true", false, false, false, 0},
      {"false", false, false, false, 0},
      {"null", false, false, false, 0},
      {"[1]", false, false, false, 0},
      {"{}", false, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    JsonPtr v = parse_json(c.json);
    ASSERT_TRUE(v);
    EXPECT_EQ(JsonValue_isInteger(v.get()), c.is_integer);
    int64_t out = 777;
    EXPECT_EQ(JsonValue_toInt64(v.get(), &out), c.int64_ok);
    if (c.int64_ok) EXPECT_EQ(out, c.value);
    out = 777;
    EXPECT_EQ(JsonValue_toIntegral(v.get(), &out), c.integral_ok);
    if (c.integral_ok) EXPECT_EQ(out, c.value);
  }
  Val nan;
  ASSERT_TRUE(JsonValue_initDouble(&nan.v, std::numeric_limits<double>::quiet_NaN()));
  int64_t out = 0;
  EXPECT_FALSE(JsonValue_toIntegral(&nan.v, &out));
  Val inf;
  ASSERT_TRUE(JsonValue_initDouble(&inf.v, std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(JsonValue_toIntegral(&inf.v, &out));
}

// An integer equals the same double, but two int64 values that would round to the same double
// compare unequal. Arrays and objects compare in order. Each pair is checked both ways to show the
// comparison is symmetric.
TEST_F(JsonBuildTest, EqualsTable) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"1", "1", true},
      {"1", "1.0", true},  // the integer takes part through its double
      {"1", "2", false},
      {"9223372036854775807", "9223372036854775806", false},  // compared as integers, not doubles
      {"\"a\"", "\"a\"", true},
      {"\"a\"", "\"a\\u0000\"", false},
      {"[1,2]", "[1,2]", true},
      {"[1,2]", "[2,1]", false},
      {"[1]", "[1,1]", false},
      {"{\"a\":1,\"b\":2}", "{\"a\":1,\"b\":2}", true},
      {"{\"a\":1,\"b\":2}", "{\"b\":2,\"a\":1}", false},
      {"{\"a\":1}", "{\"A\":1}", false},
      {"null", "null", true},
      {"null", "false", false},
      {"true", "true", true},
      {"[]", "{}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    JsonPtr a = parse_json(c.a);
    JsonPtr b = parse_json(c.b);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(JsonValue_equals(a.get(), b.get()), c.equal);
    EXPECT_EQ(JsonValue_equals(b.get(), a.get()), c.equal);
  }
}

// The content of every string in a tree, keys included.
void collect_strings(const JsonValue* v, std::vector<ZeroedRange>* out) {
  if (v->type == JSON_STRING) {
    const UTF8String* s = string_of(v);
    // Empty strings whose bytes pointer is null are skipped, since there is nothing to zero.
    if (s->bytes != nullptr) out->push_back({s->bytes, s->length});
  } else if (v->type == JSON_ARRAY) {
    const JsonArray* a = array_of(v);
    for (size_t i = 0; i < a->count; ++i) collect_strings(&a->items[i], out);
  } else if (v->type == JSON_OBJECT) {
    const JsonObject* o = object_of(v);
    for (size_t i = 0; i < o->count; ++i) {
      if (o->pairs[i].key.bytes != nullptr) out->push_back({o->pairs[i].key.bytes, o->pairs[i].key.length, {}});
      collect_strings(&o->pairs[i].value, out);
    }
  }
}

// Whether a recorded zeroing covered the whole range.
bool was_zeroed(const ZeroedRange& r) {
  for (size_t i = 0; i < g_zeroed_count; ++i) {
    const auto* start = static_cast<const char*>(g_zeroed[i].start);
    const auto* want = static_cast<const char*>(r.start);
    if (start <= want && want + r.length <= start + g_zeroed[i].length) return true;
  }
  return false;
}

TEST_F(JsonBuildTest, WipeZeroesEveryStringBeforeFreeing) {
  const char* text =
      "{\"envelopeKey\":\"c2VjcmV0LWtleS1tYXRlcmlhbA\",\"nested\":{\"kid\":[\"one\",\"two\",{\"deep\":\"three\"}]},"
      "\"n\":5,\"t\":true,\"z\":null,\"e\":\"\"}";
  JsonPtr v = parse_json(text);
  ASSERT_TRUE(v);
  std::vector<ZeroedRange> strings;
  collect_strings(v.get(), &strings);
  // The keys are envelopeKey, nested, kid, deep, n, t, z and e. The non-empty values are the
  // envelopeKey value, one, two and three. The empty "e" value may have no bytes at all, hence the
  // lower bound.
  ASSERT_GE(strings.size(), 12u);  // 8 keys and 4 non-empty string values
  g_zeroed_count = 0;
  g_recording = true;
  JsonValue_wipe(v.get());
  g_recording = false;
  for (const ZeroedRange& r : strings) {
    SCOPED_TRACE(std::to_string(r.length) + " bytes");
    EXPECT_TRUE(was_zeroed(r));
  }
  // After wiping, the value itself is reset to a null JSON value, not only freed.
  EXPECT_EQ(v->type, JSON_NULL);
  EXPECT_EQ(v->data, nullptr);
  JsonValue_wipe(v.get());  // wiping a null value is harmless
  EXPECT_EQ(v->type, JSON_NULL);
}

TEST_F(JsonBuildTest, MeasureMatchesTheSerialisedLength) {
  const char* docs[] = {
      "null", "true", "false", "0", "-12", "1.5", "0.1", "1e300", "\"\"", "[]", "{}", "[[],{}]",
      "\"a\\u0000b\\u001f\\n\\t\\\"\\\\/\\u00e9\\ud83d\\ude00\\u007f\"",
      "{\"k\":[1,2.5,\"x\",null,{\"\":true}],\"\\r\":{}}",
  };
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    JsonPtr v = parse_json(doc);
    ASSERT_TRUE(v);
    UTF8String out;
    UTF8String_init(&out);
    ASSERT_TRUE(JsonValue_toString(v.get(), &out));
    // Starting at 3 shows JsonValue_measure adds the serialised length to what is already in the
    // count.
    size_t length = 3;  // measuring adds to what is there
    EXPECT_TRUE(JsonValue_measure(v.get(), &length));
    EXPECT_EQ(length, out.length + 3);
    UTF8String_destroy(&out);
  }
  // What cannot be serialised cannot be measured either.
  JsonValue bad;
  // Invalid UTF-8 and NaN both make measuring fail, as they make serialising fail. `bad` is
  // destroyed before it is reused.
  ASSERT_TRUE(JsonValue_initString(&bad, "\xFF", 1));
  size_t length = 0;
  EXPECT_FALSE(JsonValue_measure(&bad, &length));
  JsonValue_destroy(&bad);
  ASSERT_TRUE(JsonValue_initDouble(&bad, std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(JsonValue_measure(&bad, &length));
  JsonValue_destroy(&bad);
}

// A document that fails to parse may carry a secret: whatever was decoded before the
// failure is zeroed before it is freed.
TEST_F(JsonBuildTest, FailedParseZeroesWhatItDecoded) {
  constexpr const char* kSecret = "SECRET-MATERIAL";
  // Each document breaks at a different point after the secret has been read. The breaks are a cut
  // literal, a trailing comma, a missing comma, an unclosed object, trailing text, and a bad
  // escape inside the secret string itself. Any recorded head beginning with the secret counts as
  // a match.
  const char* cases[] = {
      R"({"key":"SECRET-MATERIAL","x":tru)",
      R"(["SECRET-MATERIAL",])",
      R"({"SECRET-MATERIAL":1 2})",
      R"({"a":{"b":["SECRET-MATERIAL"]})",
      R"("SECRET-MATERIAL" x)",
      R"({"key":"SECRET-MATERIAL\q"})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    g_zeroed_count = 0;
    g_recording = true;
    JsonByteStream stream;
    JsonByteStream_loadFromBuffer(&stream, text, std::strlen(text));
    JsonValue* value = nullptr;
    const bool parsed = JsonValue_parse(&value, true, &stream);
    g_recording = false;
    ASSERT_FALSE(parsed);
    EXPECT_EQ(value, nullptr);
    bool secret_zeroed = false;
    for (size_t i = 0; i < g_zeroed_count; ++i) {
      if (std::strncmp(g_zeroed[i].head, kSecret, std::strlen(kSecret)) == 0) secret_zeroed = true;
    }
    EXPECT_TRUE(secret_zeroed);
  }
}

// The six strings are the keys secret, list and k and the values value, a and b. JsonObject_wipe
// empties the object to count 0, capacity 0 and null pairs, but the owning value keeps its record,
// which serialises as {}.
TEST_F(JsonBuildTest, ObjectWipeKeepsTheObjectRecord) {
  JsonPtr v = parse_json("{\"secret\":\"value\",\"list\":[\"a\",{\"k\":\"b\"}]}");
  ASSERT_TRUE(v);
  std::vector<ZeroedRange> strings;
  collect_strings(v.get(), &strings);
  ASSERT_EQ(strings.size(), 6u);
  auto* o = static_cast<JsonObject*>(v->data);
  g_zeroed_count = 0;
  g_recording = true;
  JsonObject_wipe(o);
  g_recording = false;
  for (const ZeroedRange& r : strings) EXPECT_TRUE(was_zeroed(r));
  EXPECT_EQ(o->count, 0u);
  EXPECT_EQ(o->capacity, 0u);
  EXPECT_EQ(o->pairs, nullptr);
  EXPECT_EQ(v->type, JSON_OBJECT);  // the object itself stays with its owner
  EXPECT_EQ(v->data, o);
  EXPECT_EQ(to_text(v.get()), "{}");
}

// The copy is deep, so wiping it leaves every string of the source readable.
TEST_F(JsonBuildTest, WipeOfCopiedSecretsLeavesTheSourceIntact) {
  JsonPtr v = parse_json("{\"k\":\"secret\"}");
  ASSERT_TRUE(v);
  JsonValue copy;
  ASSERT_TRUE(JsonValue_copy(&copy, v.get()));
  JsonValue_wipe(&copy);
  EXPECT_EQ(copy.type, JSON_NULL);
  EXPECT_EQ(to_text(v.get()), "{\"k\":\"secret\"}");
}

}  // namespace
