// Rule objects: grammar and errors, application to records (locators, lengths, repetition,
// dynamics, value maps, conversion chains, sub-blocks) and the per-parse limits.
#include "bundle/rule.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "apdu_test_support.h"
#include "platform/alloc.h"

namespace {

using apdu_test::hex;
using apdu_test::JsonDoc;
using apdu_test::str;

// A rule parsed from JSON text; the document outlives the rule's views.
struct ParsedRule {
  // Declared before rule so the constructor builds the document before we_rule_from_json reads
  // doc.object(). The rule keeps views into this text, so it must not be destroyed first.
  JsonDoc doc;
  // Value-initialised so every field starts at zero. The checks made after a refused parse (null
  // subRules, zero subRuleCount) then read defined values.
  we_rule rule{};
  we_apdu_error error{};
  // Nesting defaults to the top level. The grammar cases pass 1 to parse as a sub-block rule,
  // where FP must be numeric and a pattern there is refused with sb_fp_not_numeric.
  explicit ParsedRule(const std::string& text, int32_t nesting = WE_RULE_TOP) : doc(text) {
    we_rule_from_json(&error, doc.object(), nesting, &rule);
  }
  // Runs whether or not the parse succeeded. The allocation-failure test frees a rule after a
  // failed parse, and frees it twice.
  ~ParsedRule() { we_rule_free_contents(&rule); }
  bool ok() const { return error.status == WE_APDU_OK; }
};

// Outcome of one application. status stays -1 when the rule text failed to parse, so that case
// cannot look like success (0). json is the whole parse result serialised, "{}" when nothing was
// stored. counters are read after the call.
struct Applied {
  int32_t status = -1;
  std::string reason;
  std::string json;
  bool matched = false;
  we_parse_counters counters{};
};

// Arguments passed to we_apply_rule. type is used when the rule has no ResponseType. left and
// right are padding bytes. bigEndian is the byte order for the call. presetApplications starts the
// application counter near its limit.
struct Options {
  we_response_type type = WE_TYPE_HEX;
  uint8_t left = 0;
  uint8_t right = 0;
  bool bigEndian = false;
  uint32_t presetApplications = 0;
};

// Parses the rule, applies it once to the record with a fresh result and fresh counters, then
// serialises the result. A parse failure records a gtest failure with the key and reason, and
// returns the default Applied.
Applied apply_text(const std::string& ruleText, const std::vector<uint8_t>& record, Options o = {}) {
  Applied a;
  ParsedRule r(ruleText);
  EXPECT_TRUE(r.ok()) << ruleText << " -> " << str(r.error.key) << "/" << str(r.error.reason);
  if (!r.ok()) return a;
  we_parse_result result;
  we_parse_result_init(&result);
  we_parse_counters_init(&a.counters);
  // Starting the counter high lets the limit tests reach WE_MAX_RULE_APPLICATIONS with a single
  // rule, instead of building that many.
  a.counters.ruleApplications = o.presetApplications;
  // Result and counters travel together in the context, so sub-blocks applied from inside this
  // call store into the same result and add to the same counters.
  we_rule_context context{&result, &a.counters};
  we_apdu_error error{};
  // The rule's own ResponseType takes precedence over the option's type, as the V1 loop does for
  // each rule. Padding, byte order and the record are passed unchanged.
  we_apply_rule(&error, &r.rule, r.rule.hasType ? r.rule.type : o.type, o.left, o.right, o.bigEndian,
                record.data(), record.size(), &context, &a.matched);
  a.status = error.status;
  a.reason = str(error.reason);
  JsonObject object;
  JsonObject_init(&object);
  // Serialised even when the application reported an error. Values stored before the failure stay
  // visible, as in the truncated repeated-field case that keeps "0001".
  EXPECT_EQ(we_parse_result_to_json(&result, &object), 0);
  a.json = apdu_test::object_text(&object);
  JsonObject_destroy(&object);
  we_parse_result_destroy(&result);
  return a;
}

// Byte i holds i mod 256, so a field's hex text shows its own offsets. For example, counting(10)
// read at 7 for 3 bytes gives "070809".
std::vector<uint8_t> counting(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i);
  return out;
}

// Rule grammar ----------------------------------------------------------------------------

struct ParseCase {
  const char* json;
  int32_t nesting;
  // Raw status: 0 for an accepted rule, 1 for a refused one.
  int32_t status;
  // Expected error key, or nullptr when the error carries none. Only keys the program knows are
  // reported: "Name" is named, "XX" and "fn" are not.
  const char* key;
  const char* reason;
};

TEST(RuleParse, AcceptedAndRefusedValues) {
  // 33 bytes written as 66 hex digits. Both FP and FS refuse a pattern this long.
  const std::string pattern33 = "\"" + std::string(66, 'A') + "\"";
  const std::string fp33 = R"({"FP":)" + pattern33 + "}";
  const std::string fs33 = R"({"FS":)" + pattern33 + "}";
  // An "@" name of 63 characters is accepted and one of 64 is refused, which bounds dynamic names.
  const std::string fm63 = R"({"FM":"@)" + std::string(63, 'n') + "\"}";
  const std::string fm64 = R"({"FM":"@)" + std::string(64, 'n') + "\"}";
  // Seventeen dynamic definitions keyed "0" to "16", each one byte at position 0. Seventeen are
  // refused.
  std::string fd17 = R"({"FD":{)";
  for (int i = 0; i < 17; ++i)
    fd17 += (i ? "," : "") + ("\"" + std::to_string(i) + R"(":{"FL":"1","FP":"0"})");
  fd17 += "}}";
  std::string fd16 = fd17;
  // Finds the text of the last member, including its leading comma, and erases exactly that many
  // characters. This leaves keys 0 to 15, which are accepted.
  fd16.replace(fd16.find(R"(,"16")"), std::string(R"(,"16":{"FL":"1","FP":"0"})").size(), "");
  // Seventeen chained conversion steps, refused with wrong_type.
  const std::string fc17 = R"({"FC":"Hex|Hex|Hex|Hex|Hex|Hex|Hex|Hex|Hex|Hex|Hex|Hex|Hex|Hex|Hex|Hex|Hex"})";
  // Cases run in order. Unknown and duplicate keys are reported before any value is checked:
  // {"FN":1,"Bogus":1} gives unknown_key, not wrong_type, and "maxRecords" is reported ahead of
  // the later duplicate FN. An FP digit string from -65536 to 65536 is a number. "65537" is
  // refused, while the longer "655370" is read as a three-byte hex pattern. In a stored-length
  // object, a missing FP is reported under FP and a missing FL under FL.
  const std::vector<ParseCase> cases = {
      {"{}", 0, 0, nullptr, nullptr},
      {R"({"FN":"a","FP":"0","FL":"1","FM":"true","FC":"Hex","FV":{},"ResponseType":"hex"})", 0, 0, nullptr,
       nullptr},
      // Keys before values.
      {R"({"XX":1})", 0, 1, nullptr, "unknown_key"},
      {R"({"Name":"x"})", 0, 1, "Name", "unknown_key"},
      {R"({"fn":"x"})", 0, 1, nullptr, "unknown_key"},
      {R"({"FN":"a","FN":"b"})", 0, 1, "FN", "duplicate_key"},
      {R"({"FP":5,"FN":"a","FN":"b"})", 0, 1, "FN", "duplicate_key"},
      {R"({"FN":1,"Bogus":1})", 0, 1, nullptr, "unknown_key"},
      {R"({"FN":"a","maxRecords":1,"FN":"b"})", 0, 1, "maxRecords", "unknown_key"},
      // FN.
      {R"({"FN":1})", 0, 1, "FN", "wrong_type"},
      {R"({"FN":null})", 0, 1, "FN", "wrong_type"},
      {R"({"FN":""})", 0, 0, nullptr, nullptr},
      // FP: number first, else pattern.
      {R"({"FP":5})", 0, 1, "FP", "not_number_or_pattern"},
      {R"({"FP":""})", 0, 1, "FP", "not_number_or_pattern"},
      {R"({"FP":"65536"})", 0, 0, nullptr, nullptr},
      {R"({"FP":"-65536"})", 0, 0, nullptr, nullptr},
      {R"({"FP":"65537"})", 0, 1, "FP", "not_number_or_pattern"},
      {R"({"FP":"655370"})", 0, 0, nullptr, nullptr},
      {R"({"FP":"9 000"})", 0, 1, "FP", "not_number_or_pattern"},
      {R"({"FP":"0x12"})", 0, 1, "FP", "not_number_or_pattern"},
      {R"({"FP":"-"})", 0, 1, "FP", "not_number_or_pattern"},
      {fp33.c_str(), 0, 1, "FP", "not_number_or_pattern"},
      {R"({"FP":"A0"})", 1, 1, "FP", "sb_fp_not_numeric"},
      {R"({"FP":"12"})", 1, 0, nullptr, nullptr},
      // FL strings and the stored-length object.
      {R"({"FL":3})", 0, 1, "FL", "not_number_or_pattern"},
      {R"({"FL":[]})", 0, 1, "FL", "not_number_or_pattern"},
      {R"({"FL":"9F 3"})", 0, 1, "FL", "not_number_or_pattern"},
      {R"({"FL":{"FP":"1","FL":"2"}})", 0, 0, nullptr, nullptr},
      {R"({"FL":{}})", 0, 1, "FL", "missing_key"},
      {R"({"FL":{"FP":"1"}})", 0, 1, "FL", "missing_key"},
      {R"({"FL":{"FL":"1"}})", 0, 1, "FP", "missing_key"},
      {R"({"FL":{"FP":"1","FL":"2","X":"1"}})", 0, 1, nullptr, "unknown_key"},
      {R"({"FL":{"FP":"1","FN":"2"}})", 0, 1, "FN", "unknown_key"},
      {R"({"FL":{"FP":"1","FP":"2"}})", 0, 1, "FP", "duplicate_key"},
      {R"({"FL":{"FP":1,"FL":"2"}})", 0, 1, "FP", "wrong_type"},
      {R"({"FL":{"FP":"","FL":"2"}})", 0, 1, "FP", "wrong_type"},
      {R"({"FL":{"FP":"1","FL":"65537"}})", 0, 1, "FL", "wrong_type"},
      {R"({"FL":{"FP":"1","FL":"AB"}})", 0, 1, "FL", "wrong_type"},
      {R"({"FL":{"FP":"-65536","FL":"-65536"}})", 0, 0, nullptr, nullptr},
      // FS.
      {R"({"FS":""})", 0, 1, "FS", "empty_value"},
      {R"({"FS":" \t"})", 0, 1, "FS", "empty_value"},
      {R"({"FS":"9F36"})", 0, 0, nullptr, nullptr},
      {R"({"FS":1})", 0, 1, "FS", "wrong_type"},
      {R"({"FS":"9G"})", 0, 1, "FS", "wrong_type"},
      {R"({"FS":"9F3"})", 0, 1, "FS", "wrong_type"},
      {fs33.c_str(), 0, 1, "FS", "wrong_type"},
      // FM.
      {R"({"FM":""})", 0, 1, "FM", "empty_value"},
      {R"({"FM":"TRUE"})", 0, 1, "FM", "wrong_type"},
      {R"({"FM":true})", 0, 1, "FM", "wrong_type"},
      {R"({"FM":3})", 0, 1, "FM", "wrong_type"},
      {R"({"FM":"@"})", 0, 1, "FM", "wrong_type"},
      {fm63.c_str(), 0, 0, nullptr, nullptr},
      {fm64.c_str(), 0, 1, "FM", "wrong_type"},
      {R"({"FM":"-9223372036854775808"})", 0, 0, nullptr, nullptr},
      {R"({"FM":"9223372036854775808"})", 0, 1, "FM", "wrong_type"},
      {R"({"FM":"1x"})", 0, 1, "FM", "wrong_type"},
      // FD.
      {R"({"FD":{}})", 0, 1, "FD", "empty_value"},
      {R"({"FD":1})", 0, 1, "FD", "wrong_type"},
      {fd17.c_str(), 0, 1, "FD", "wrong_type"},
      {fd16.c_str(), 0, 0, nullptr, nullptr},
      {R"({"FD":{"a":{"FL":"1","FP":"0"}}})", 0, 1, "FD", "wrong_type"},
      {R"({"FD":{"":{"FL":"1","FP":"0"}}})", 0, 1, "FD", "wrong_type"},
      {R"({"FD":{"1":1}})", 0, 1, nullptr, "not_object"},
      {R"({"FD":{"1":{"FP":"0"}}})", 0, 1, "FL", "missing_key"},
      {R"({"FD":{"1":{"FL":"A0","FP":"0"}}})", 0, 1, "FL", "wrong_type"},
      {R"({"FD":{"1":{"FL":{"FP":"0","FL":"1"},"FP":"0"}}})", 0, 1, "FL", "wrong_type"},
      {R"({"FD":{"1":{"FL":"1"}}})", 0, 1, "FP", "missing_key"},
      {R"({"FD":{"1":{"FL":"1","FP":"A0"}}})", 0, 1, "FP", "wrong_type"},
      {R"({"FD":{"1":{"FL":"1","FP":"0","FN":3}}})", 0, 1, "FN", "wrong_type"},
      {R"({"FD":{"1":{"FL":"1","FP":"0","XX":3}}})", 0, 1, nullptr, "unknown_key"},
      {R"({"FD":{"1":{"FL":"1","FP":"0","SB":{"1":{"FP":"0"}}}}})", 0, 0, nullptr, nullptr},
      // FC.
      {R"({"FC":1})", 0, 1, "FC", "wrong_type"},
      {R"({"FC":"HEX"})", 0, 1, "FC", "unregistered_type"},
      {fc17.c_str(), 0, 1, "FC", "wrong_type"},
      {R"({"FC":"Left:@"})", 0, 1, "FC", "wrong_type"},
      // FV.
      {R"({"FV":{"01":"x"}})", 0, 0, nullptr, nullptr},
      {R"({"FV":{"01":1}})", 0, 1, "FV", "wrong_type"},
      {R"({"FV":[]})", 0, 1, "FV", "wrong_type"},
      // SB.
      {R"({"SB":{}})", 0, 1, "SB", "empty_value"},
      {R"({"SB":[]})", 0, 1, "SB", "wrong_type"},
      {R"({"SB":{"a":{}}})", 0, 1, "SB", "wrong_type"},
      {R"({"SB":{"1":1}})", 0, 1, nullptr, "not_object"},
      {R"({"SB":{"1":{"FP":"A0"}}})", 0, 1, "FP", "sb_fp_not_numeric"},
      {R"({"SB":{"1":{"FN":1}}})", 0, 1, "FN", "wrong_type"},
      {R"({"SB":{"1":{"FS":"A0","FL":"1"}}})", 0, 0, nullptr, nullptr},
      {R"({"SB":{"1":{"FP":"0"},"2":{"SB":{"1":{"FP":"A0"}}}}})", 0, 1, "FP", "sb_fp_not_numeric"},
      // ResponseType.
      {R"({"ResponseType":"HEX"})", 0, 1, "ResponseType", "unregistered_type"},
      {R"({"ResponseType":1})", 0, 1, "ResponseType", "wrong_type"},
      {R"({"ResponseType":"Dec"})", 0, 0, nullptr, nullptr},
  };
  // Each case is parsed at its own nesting level. Status, key and reason are compared as strings,
  // so a null pointer matches an expected nullptr.
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.json);
    ParsedRule r(c.json, c.nesting);
    // The JSON text itself must parse, so every refusal comes from the rule reader and not from
    // the document.
    ASSERT_NE(r.doc.object(), nullptr);
    EXPECT_EQ(r.error.status, c.status);
    EXPECT_EQ(str(r.error.key), str(c.key));
    EXPECT_EQ(str(r.error.reason), str(c.reason));
    // Every expected key must be one that we_contract_key recognises. This ties the reported keys
    // to the program's own list.
    if (c.key != nullptr) EXPECT_NE(we_contract_key(c.key, std::strlen(c.key)), nullptr);
    // A refused rule must hold no sub-rule array and a zero count, so freeing it afterwards does
    // nothing harmful.
    if (c.status != 0) {
      EXPECT_EQ(r.rule.subRules, nullptr) << "a failed parse releases the rule";
      EXPECT_EQ(r.rule.subRuleCount, 0u);
    }
  }
}

// A null object is refused as not_object with WE_APDU_INVALID and no key. The rule is left
// uninitialised on purpose.
TEST(RuleParse, NullObjectIsNotAnObject) {
  we_rule rule;
  we_apdu_error error{};
  we_rule_from_json(&error, nullptr, WE_RULE_TOP, &rule);
  EXPECT_EQ(error.status, WE_APDU_INVALID);
  EXPECT_EQ(error.key, nullptr);
  EXPECT_STREQ(error.reason, "not_object");
}

// The key is compared by pointer with WE_KEY_FN, not by text. The error can then outlive the JSON
// document it came from.
TEST(RuleParse, ErrorKeysAreTheProgramsOwnStrings) {
  ParsedRule r(R"({"FN":"a","FN":"b"})");
  ASSERT_EQ(r.error.status, WE_APDU_INVALID);
  EXPECT_EQ(r.error.key, WE_KEY_FN) << "never a pointer into the input";
}

TEST(RuleParse, StoresEveryMember) {
  // FP holds a space, so it is read as a two-byte pattern and not as the number 9000.
  ParsedRule r(R"({"FN":"tag","FP":"90 00","FL":{"FL":"2","FP":"-3"},"FS":"9F36","FM":"@cnt",
      "FD":{"2":{"FN":"cnt","FL":"1","FP":"0","FS":"AA"},"1":{"FL":"4","FP":"1"}},
      "FC":"Hex|Left:@cnt","FV":{"01":"one"},"SB":{"5":{"FN":"s","FP":"3"},"1":{"FN":"t"}},"ResponseType":"bytes"})");
  ASSERT_TRUE(r.ok()) << str(r.error.key) << "/" << str(r.error.reason);
  const we_rule& x = r.rule;
  EXPECT_TRUE(x.hasName);
  EXPECT_EQ(std::string(x.name, x.nameLength), "tag");
  // "90 00" contains whitespace between byte pairs, so it becomes the pattern 90 00.
  EXPECT_EQ(x.positionKind, WE_POSITION_PATTERN);
  ASSERT_EQ(x.positionPatternLength, 2u);
  EXPECT_EQ(x.positionPattern[0], 0x90);
  EXPECT_EQ(x.positionPattern[1], 0x00);
  EXPECT_EQ(x.lengthKind, WE_LENGTH_STORED);
  // In the stored-length object, the inner FL is the size of the length field (2) and the inner FP
  // is where it sits (-3).
  EXPECT_EQ(x.lengthFieldSize, 2);
  EXPECT_EQ(x.lengthFieldPosition, -3);
  EXPECT_TRUE(x.hasSearch);
  EXPECT_EQ(x.searchLength, 2u);
  // "@cnt" makes repetition come from a dynamic, and the stored name drops the "@".
  EXPECT_EQ(x.repeatKind, WE_REPEAT_DYNAMIC);
  EXPECT_STREQ(x.repeatDynamic, "cnt");
  // FD members are kept in document order, so "2" (named cnt, 1 byte) comes before "1" (unnamed, 4
  // bytes at 1).
  ASSERT_EQ(x.dynamicDefCount, 2u);
  // Document order, not sorted by key.
  EXPECT_EQ(std::string(x.dynamicDefs[0].name, x.dynamicDefs[0].nameLength), "cnt");
  EXPECT_EQ(x.dynamicDefs[0].length, 1);
  EXPECT_FALSE(x.dynamicDefs[1].hasName);
  EXPECT_EQ(x.dynamicDefs[1].length, 4);
  EXPECT_EQ(x.dynamicDefs[1].position, 1);
  EXPECT_TRUE(x.hasConversion);
  // "Hex|Left:@cnt" splits on "|" into two steps.
  EXPECT_EQ(x.conversionStepCount, 2u);
  EXPECT_TRUE(x.hasValueMap);
  EXPECT_EQ(x.valueMap->count, 1u);
  // SB members are also kept in document order: "5" (s, position 3) first, then "1" (t).
  ASSERT_EQ(x.subRuleCount, 2u);
  EXPECT_EQ(std::string(x.subRules[0].name, x.subRules[0].nameLength), "s");
  EXPECT_EQ(x.subRules[0].position, 3);
  EXPECT_EQ(std::string(x.subRules[1].name, x.subRules[1].nameLength), "t");
  EXPECT_TRUE(x.hasType);
  EXPECT_EQ(x.type, WE_TYPE_BYTES);
}

// Each FP text is sent through JsonValue_toString first. Tabs, newlines and carriage returns then
// arrive as proper JSON escapes, and the reader sees them as raw whitespace.
TEST(RuleParse, NumberOrPatternReading) {
  struct Case {
    const char* fp;
    int32_t kind;
    int64_t number;
    const char* pattern;
  };
  // "700000" is above 65536 and has an even digit count, so it becomes a three-byte pattern.
  // Leading zeros and a sign still give a number, so 32 digits ending in 65536 read as 65536.
  // Whitespace around and inside "9F36" gives a pattern.
  const Case cases[] = {
      {"9000", WE_POSITION_NUMBER, 9000, ""},
      {"90 00", WE_POSITION_PATTERN, 0, "9000"},
      {"700000", WE_POSITION_PATTERN, 0, "700000"},
      {"+12", WE_POSITION_NUMBER, 12, ""},
      {"-0", WE_POSITION_NUMBER, 0, ""},
      {"00000000000000000000000000065536", WE_POSITION_NUMBER, 65536, ""},
      {"\t9F\n36\r", WE_POSITION_PATTERN, 0, "9F36"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fp);
    JsonValue text;
    ASSERT_TRUE(JsonValue_initString(&text, c.fp, std::strlen(c.fp)));
    UTF8String serialised;
    UTF8String_init(&serialised);
    ASSERT_TRUE(JsonValue_toString(&text, &serialised));
    // The FP member is built from the serialised string, quotes included, so the escaped
    // characters survive into the document.
    ParsedRule r(std::string(R"({"FP":)") + std::string(serialised.bytes, serialised.length) + "}");
    UTF8String_destroy(&serialised);
    JsonValue_destroy(&text);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.rule.positionKind, c.kind);
    // The number is only compared for numeric kinds. For patterns the stored number is not
    // specified here.
    if (c.kind == WE_POSITION_NUMBER) EXPECT_EQ(r.rule.position, c.number);
    // For numeric kinds the expected pattern is hex(""), so the pattern must also be empty.
    EXPECT_EQ(
        std::vector<uint8_t>(r.rule.positionPattern, r.rule.positionPattern + r.rule.positionPatternLength),
        hex(c.pattern));
  }
}

// Locators and lengths at the record edges -------------------------------------------------

struct ApplyCase {
  // Label shown by SCOPED_TRACE when a case fails.
  const char* name;
  std::string rule;
  std::vector<uint8_t> record;
  int32_t status;
  const char* reason;
  // Expected serialised result. "{}" means nothing was stored.
  const char* json;
};

// Applies each case with the same call options and checks status, reason and result text.
void run(const std::vector<ApplyCase>& cases, Options o = {}) {
  for (const ApplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Applied a = apply_text(c.rule, c.record, o);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.reason, str(c.reason));
    EXPECT_EQ(a.json, c.json);
    // matched must be true exactly when something was stored. A clean run that stores nothing
    // reports no match.
    EXPECT_EQ(a.matched, std::string(c.json) != "{}");
  }
}

TEST(RuleApply, NumericPositionAndLength) {
  // Worked examples on bytes 00..09: FP 2 FL 3 gives 020304. FP 8 FL 3 needs byte 10, so it is out
  // of range. FL -3 ends three bytes before the record end: from 2 to 7 gives 0203040506. FP -4
  // starts at 10-4=6.
  const auto r10 = counting(10);
  // A position equal to the record length stores nothing without an error, but a field that starts
  // inside and runs past the end is an error. With no FL, a numeric position reads to the end,
  // though a negative position without FL stores nothing.
  run({
      {"inside", R"({"FN":"f","FP":"2","FL":"3"})", r10, 0, nullptr, R"({"f":["020304"]})"},
      {"ends exactly at the end", R"({"FN":"f","FP":"7","FL":"3"})", r10, 0, nullptr, R"({"f":["070809"]})"},
      {"one past the end", R"({"FN":"f","FP":"8","FL":"3"})", r10, 2, "field_out_of_range", "{}"},
      {"short record", R"({"FN":"f","FP":"2","FL":"3"})", counting(4), 2, "field_out_of_range", "{}"},
      {"position at the length finds nothing", R"({"FN":"f","FP":"2","FL":"3"})", counting(2), 0, nullptr,
       "{}"},
      {"no length runs to the end", R"({"FN":"f","FP":"9"})", r10, 0, nullptr, R"({"f":["09"]})"},
      {"position equal to the length", R"({"FN":"f","FP":"10"})", r10, 0, nullptr, "{}"},
      {"zero length", R"({"FN":"f","FP":"0","FL":"0"})", r10, 0, nullptr, "{}"},
      {"negative length trims the end", R"({"FN":"f","FP":"2","FL":"-3"})", r10, 0, nullptr,
       R"({"f":["0203040506"]})"},
      {"negative length to an empty field", R"({"FN":"f","FP":"5","FL":"-5"})", r10, 0, nullptr, "{}"},
      {"negative length past the start", R"({"FN":"f","FP":"6","FL":"-5"})", r10, 2, "field_out_of_range",
       "{}"},
      {"negative position", R"({"FN":"f","FP":"-4","FL":"2"})", r10, 0, nullptr, R"({"f":["0607"]})"},
      {"negative position at the end", R"({"FN":"f","FP":"-2","FL":"2"})", r10, 0, nullptr,
       R"({"f":["0809"]})"},
      {"negative position one past", R"({"FN":"f","FP":"-1","FL":"2"})", r10, 2, "field_out_of_range", "{}"},
      {"negative position whole record", R"({"FN":"f","FP":"-10","FL":"10"})", r10, 0, nullptr,
       R"({"f":["00010203040506070809"]})"},
      {"negative position before the start", R"({"FN":"f","FP":"-11","FL":"1"})", r10, 2,
       "field_out_of_range", "{}"},
      {"negative position without length", R"({"FN":"f","FP":"-4"})", r10, 0, nullptr, "{}"},
      {"negative position zero length", R"({"FN":"f","FP":"-4","FL":"0"})", r10, 0, nullptr, "{}"},
      {"no locator", R"({"FN":"f","FL":"2"})", r10, 0, nullptr, "{}"},
      {"unnamed rule stores under the empty name", R"({"FP":"0","FL":"1"})", r10, 0, nullptr,
       R"({"":["00"]})"},
      {"empty record", R"({"FN":"f","FP":"0"})", {}, 0, nullptr, "{}"},
  });
}

TEST(RuleApply, LargestPositionsReachTheEndOfA64KiBRecord) {
  // 65537 bytes, so index 65536 exists. Only the last byte and index 1 are marked, which makes the
  // results show which byte each position reached.
  std::vector<uint8_t> record(65537, 0);
  record[65536] = 0x5A;
  record[1] = 0xA5;
  // -65536 counts back from the length 65537 and reaches index 1. In a 65536-byte record, position
  // 65536 equals the length and finds nothing.
  run({
      {"65536 is the last byte", R"({"FN":"f","FP":"65536","FL":"1"})", record, 0, nullptr,
       R"({"f":["5A"]})"},
      {"-65536 is the second byte", R"({"FN":"f","FP":"-65536","FL":"1"})", record, 0, nullptr,
       R"({"f":["A5"]})"},
      {"65536 past a 64 KiB record finds nothing", R"({"FN":"f","FP":"65536","FL":"1"})",
       std::vector<uint8_t>(65536, 0), 0, nullptr, "{}"},
  });
}

TEST(RuleApply, LengthPatternAfterNumericPosition) {
  // A pattern FL ends the field just before the first occurrence at or after the position: FP 1 in
  // 01 02 03 FF gives 0203. A pattern found before the position, missing, or right at it stores
  // nothing. With FM true and a numeric position, only one value is stored.
  run({
      {"ends before the pattern", R"({"FN":"f","FP":"1","FL":"FF"})", hex("010203FF0405FF"), 0, nullptr,
       R"({"f":["0203"]})"},
      {"pattern at the record start finds nothing", R"({"FN":"f","FP":"0","FL":"FF"})", hex("FF01"), 0,
       nullptr, "{}"},
      {"pattern before the position finds nothing", R"({"FN":"f","FP":"4","FL":"FF"})", hex("010203FF0405"),
       0, nullptr, "{}"},
      {"pattern right at the position gives an empty field", R"({"FN":"f","FP":"3","FL":"FF"})",
       hex("010203FF04"), 0, nullptr, "{}"},
      {"pattern missing", R"({"FN":"f","FP":"1","FL":"FF"})", hex("010203"), 0, nullptr, "{}"},
      {"repeats from the pattern", R"({"FN":"f","FP":"0","FL":"FF","FM":"true"})", hex("0102FF03FF"), 0,
       nullptr, R"({"f":["0102"]})"},
  });
}

TEST(RuleApply, StoredLength) {
  // The stored length is read as an unsigned big-endian number. 00 03 gives 3, so the field at 2
  // is AABBCC. Sizes 0 and 5 fail at application time, and 4 is accepted. FFFFFFFF is compared
  // with the record, not trusted, and a negative length-field position is refused.
  run({
      {"one-byte length", R"({"FN":"f","FP":"1","FL":{"FP":"0","FL":"1"}})", hex("02AABBCC"), 0, nullptr,
       R"({"f":["AABB"]})"},
      {"two bytes read big-endian whatever the order", R"({"FN":"f","FP":"2","FL":{"FP":"0","FL":"2"}})",
       hex("0003AABBCC"), 0, nullptr, R"({"f":["AABBCC"]})"},
      {"length field ends at the record end", R"({"FN":"f","FP":"0","FL":{"FP":"3","FL":"1"}})",
       hex("AABBCC01"), 0, nullptr, R"({"f":["AA"]})"},
      {"length field one past the end", R"({"FN":"f","FP":"0","FL":{"FP":"3","FL":"2"}})", hex("AABBCC01"), 2,
       "field_out_of_range", "{}"},
      {"size 0", R"({"FN":"f","FP":"0","FL":{"FP":"0","FL":"0"}})", hex("01AA"), 2, "field_out_of_range",
       "{}"},
      {"size 4", R"({"FN":"f","FP":"4","FL":{"FP":"0","FL":"4"}})", hex("00000001AA"), 0, nullptr,
       R"({"f":["AA"]})"},
      {"size 5", R"({"FN":"f","FP":"0","FL":{"FP":"0","FL":"5"}})", hex("0000000001AA"), 2,
       "field_out_of_range", "{}"},
      {"negative position", R"({"FN":"f","FP":"0","FL":{"FP":"-1","FL":"1"}})", hex("01AA"), 2,
       "field_out_of_range", "{}"},
      {"read even without a locator", R"({"FN":"f","FL":{"FP":"9","FL":"1"}})", hex("01AA"), 2,
       "field_out_of_range", "{}"},
      {"huge stored length is checked", R"({"FN":"f","FP":"4","FL":{"FP":"0","FL":"4"}})", hex("FFFFFFFFAA"),
       2, "field_out_of_range", "{}"},
  });
  Options o;
  // Already the default, set to make the call's byte order visible. The stored length 00 01 still
  // reads as 1 and gives "AA". Read the other way it would be 256 and run past the record.
  o.bigEndian = false;
  run({{"little-endian call", R"({"FN":"f","FP":"2","FL":{"FP":"0","FL":"2"}})", hex("0001AABB"), 0, nullptr,
        R"({"f":["AA"]})"}},
      o);
}

TEST(RuleApply, PatternLocatorsAndRepetition) {
  // FS places the field right after the pattern. With FM true the search resumes after the field:
  // in AAAAAAAA, matches at 0 and 2 give two AA values. A truncated repeat is an error but keeps
  // the values already stored. FS takes precedence over FP. With FS, a pattern FL ends at the last
  // occurrence, so a repeated search stops after one value.
  run({
      {"FS then length", R"({"FN":"t","FS":"9F36","FL":"2"})", hex("019F360001"), 0, nullptr,
       R"({"t":["0001"]})"},
      {"FS ending exactly at the end", R"({"FN":"t","FS":"9F36","FL":"2"})", hex("9F360001"), 0, nullptr,
       R"({"t":["0001"]})"},
      {"FS one past the end", R"({"FN":"t","FS":"9F36","FL":"2"})", hex("9F3600"), 2, "field_out_of_range",
       "{}"},
      {"FS repeated", R"({"FN":"t","FS":"9F36","FL":"2","FM":"true"})", hex("9F36000100119F3600029F36FFFF"),
       0, nullptr, R"({"t":["0001","0002","FFFF"]})"},
      {"FS repeated with a truncated last field", R"({"FN":"t","FS":"9F36","FL":"2","FM":"true"})",
       hex("9F3600019F3600"), 2, "field_out_of_range", R"({"t":["0001"]})"},
      {"without FM only the first", R"({"FN":"t","FS":"9F36","FL":"2"})", hex("9F3600019F360002"), 0, nullptr,
       R"({"t":["0001"]})"},
      {"FM number does not repeat the field", R"({"FN":"t","FS":"9F36","FL":"2","FM":"5"})",
       hex("9F3600019F360002"), 0, nullptr, R"({"t":["0001"]})"},
      {"pattern without length", R"({"FN":"t","FS":"9F36"})", hex("9F360001"), 0, nullptr, "{}"},
      {"pattern with zero length", R"({"FN":"t","FS":"9F36","FL":"0","FM":"true"})", hex("9F360001"), 0,
       nullptr, "{}"},
      {"pattern with negative length", R"({"FN":"t","FS":"9F36","FL":"-1"})", hex("9F360001"), 2,
       "field_out_of_range", "{}"},
      {"pattern absent", R"({"FN":"t","FS":"9F36","FL":"1"})", hex("9F0036"), 0, nullptr, "{}"},
      {"FP pattern", R"({"FN":"t","FP":"A5","FL":"1"})", hex("00A5EE"), 0, nullptr, R"({"t":["EE"]})"},
      {"FS wins over FP", R"({"FN":"t","FS":"A5","FP":"0","FL":"1"})", hex("00A5EE"), 0, nullptr,
       R"({"t":["EE"]})"},
      {"resume after the field", R"({"FN":"t","FS":"AA","FL":"1","FM":"true"})", hex("AAAAAAAA"), 0, nullptr,
       R"({"t":["AA","AA"]})"},
      {"overlapping pattern", R"({"FN":"t","FS":"AAAB","FL":"1"})", hex("AAAAAB07"), 0, nullptr,
       R"({"t":["07"]})"},
      {"length pattern ends at its last occurrence", R"({"FN":"t","FS":"A0","FL":"FF"})", hex("A00102FF03FF"),
       0, nullptr, R"({"t":["0102FF03"]})"},
      {"length pattern before the field finds nothing", R"({"FN":"t","FS":"A0","FL":"FF"})", hex("FFA001"), 0,
       nullptr, "{}"},
      {"length pattern repeated stops at the end", R"({"FN":"t","FS":"A0","FL":"FF","FM":"true"})",
       hex("A001FFA002FF"), 0, nullptr, R"({"t":["01FFA002"]})"},
  });
}

TEST(RuleApply, DynamicsInsideAndOutsideTheRecord) {
  // Default string type, so captured bytes 41 42 43 convert to text and "Left:@n" keeps n
  // characters.
  Options text;
  text.type = WE_TYPE_STRING;
  // Dynamics are read at the field base plus their FP, and their lengths push the field start
  // forward. For 02 41 42 43, n=2, the field is 414243 and Left:2 gives "AB". When two definitions
  // share a name the first value wins, and an empty capture leaves the name unresolved. On repeat
  // the search resumes at pattern end plus field length, without the header: in AA 00 AA 01 00 the
  // second search starts at index 2 and finds the AA there.
  run(
      {
          {"length from a dynamic",
           R"({"FN":"v","FP":"0","FD":{"1":{"FN":"n","FL":"1","FP":"0"}},"FC":"Left:@n"})", hex("02414243"),
           0, nullptr, R"({"v":["AB"]})"},
          {"dynamic ending at the record end",
           R"({"FN":"v","FP":"0","FL":"1","FD":{"1":{"FN":"n","FL":"1","FP":"3"}},"FC":"Left:@n","ResponseType":"hex"})",
           hex("AA414201"), 0, nullptr, R"({"v":["4"]})"},
          {"dynamic one past the end",
           R"({"FN":"v","FP":"0","FL":"1","FD":{"1":{"FN":"n","FL":"2","FP":"3"}}})", hex("AA414201"), 2,
           "dynamic_out_of_range", "{}"},
          {"dynamic relative to the pattern end",
           R"({"FN":"v","FS":"A5","FL":"2","FD":{"1":{"FN":"n","FL":"1","FP":"0"}},"FC":"Left:@n"})",
           hex("00A5014142"), 0, nullptr, R"({"v":["A"]})"},
          {"dynamic before the field base",
           R"({"FN":"v","FS":"A5","FL":"1","FD":{"1":{"FL":"1","FP":"-1"}}})", hex("00A54142"), 2,
           "dynamic_out_of_range", "{}"},
          {"negative dynamic length", R"({"FN":"v","FP":"4","FD":{"1":{"FL":"-4","FP":"0"}}})",
           hex("4142434445"), 2, "dynamic_out_of_range", "{}"},
          {"negative dynamic length with a pattern",
           R"({"FN":"v","FS":"41","FL":"1","FD":{"1":{"FL":"-2","FP":"0"}}})", hex("414243"), 2,
           "dynamic_out_of_range", "{}"},
          {"dynamics pushing the field past the end",
           R"({"FN":"v","FP":"0","FD":{"1":{"FL":"3","FP":"0"},"2":{"FL":"3","FP":"0"}}})", hex("41424344"),
           2, "field_out_of_range", "{}"},
          {"dynamics pushing a sized field past the end",
           R"({"FN":"v","FP":"0","FL":"1","FD":{"1":{"FL":"4","FP":"0"}}})", hex("41424344"), 2,
           "field_out_of_range", "{}"},
          {"unresolved dynamic", R"({"FN":"v","FP":"0","FC":"Left:@n"})", hex("41"), 2, "dynamic_unresolved",
           "{}"},
          {"empty capture is unresolved",
           R"({"FN":"v","FP":"0","FD":{"1":{"FN":"n","FL":"0","FP":"0"}},"FC":"Left:@n"})", hex("41"), 2,
           "dynamic_unresolved", "{}"},
          {"first of two same-named dynamics",
           R"({"FN":"v","FP":"0","FD":{"1":{"FN":"n","FL":"1","FP":"0"},"2":{"FN":"n","FL":"1","FP":"1"}},"FC":"Left:@n"})",
           hex("0103414243"), 0, nullptr, R"({"v":["A"]})"},
          {"skipped header repeated",
           R"({"FN":"v","FS":"AA","FL":"1","FM":"true","FD":{"1":{"FL":"1","FP":"0"}},"ResponseType":"hex"})",
           hex("AA0102AA0304"), 0, nullptr, R"({"v":["02","04"]})"},
          {"resume excludes the header bytes",
           R"({"FN":"v","FS":"AA","FL":"1","FM":"true","FD":{"1":{"FL":"1","FP":"0"}},"ResponseType":"hex"})",
           hex("AA00AA0100"), 0, nullptr, R"({"v":["AA","00"]})"},
      },
      text);
}

TEST(RuleApply, DynamicHeadersAndLengthPatterns) {
  // Sixty-four characters, one more than a name can hold.
  const std::string name64(64, 'n');
  // Numeric position: the field starts at P plus the header size D, and the first length pattern
  // must not lie before it. With FP 1 and a 2-byte header in 01 02 03 04 FF, the field starts at 3
  // and ends at FF, giving "04". Pattern locator: the last occurrence ends the field, and one
  // inside the header finds nothing.
  run({
      // A definition whose name cannot be stored still skips its header bytes, silently.
      {"unstorable name still skips its bytes",
       R"({"FN":"v","FP":"0","FD":{"1":{"FN":")" + name64 + R"(","FL":"1","FP":"0"}}})", hex("010203"), 0,
       nullptr, R"({"v":["0203"]})"},
      {"unnamed definition skips its bytes", R"({"FN":"v","FP":"0","FD":{"1":{"FL":"2","FP":"0"}}})",
       hex("010203"), 0, nullptr, R"({"v":["03"]})"},
      // Numeric position: the first occurrence of the length pattern must not lie before P+D.
      {"numeric position, header, then length pattern",
       R"({"FN":"f","FP":"1","FL":"FF","FD":{"1":{"FL":"2","FP":"0"}}})", hex("01020304FF"), 0, nullptr,
       R"({"f":["04"]})"},
      {"length pattern right after the header gives an empty field",
       R"({"FN":"f","FP":"1","FL":"FF","FD":{"1":{"FL":"2","FP":"0"}}})", hex("010203FF04"), 0, nullptr, "{}"},
      {"first length pattern inside the header finds nothing",
       R"({"FN":"f","FP":"1","FL":"FF","FD":{"1":{"FL":"2","FP":"0"}}})", hex("0102FF03FF"), 0, nullptr, "{}"},
      // Pattern locator: the last occurrence of the length pattern ends the field.
      {"pattern, header, then length pattern",
       R"({"FN":"t","FS":"A0","FL":"FF","FD":{"1":{"FL":"1","FP":"0"}}})", hex("A0010203FF"), 0, nullptr,
       R"({"t":["0203"]})"},
      {"last length pattern right after the header",
       R"({"FN":"t","FS":"A0","FL":"FF","FD":{"1":{"FL":"1","FP":"0"}}})", hex("A001FF"), 0, nullptr, "{}"},
      {"last length pattern inside the header finds nothing",
       R"({"FN":"t","FS":"A0","FL":"FF","FD":{"1":{"FL":"1","FP":"0"}}})", hex("A0FF01"), 0, nullptr, "{}"},
  });
}

TEST(RuleApply, ValueMapHitsAndMisses) {
  // Hex fields are looked up by their hex text. A single byte in bytes type is looked up by its
  // decimal value ("1", "255"), while several bytes are looked up by their raw characters (41 42
  // as "AB"). A miss keeps the converted value, a hit then passes through FC, and an empty mapped
  // or converted value is neither looked up nor stored.
  run({
      {"hex hit", R"({"FN":"v","FP":"0","FL":"1","FV":{"01":"one"}})", hex("01"), 0, nullptr,
       R"({"v":["one"]})"},
      {"hex miss", R"({"FN":"v","FP":"0","FL":"1","FV":{"01":"one"}})", hex("02"), 0, nullptr,
       R"({"v":["02"]})"},
      {"bytes looked up by decimal",
       R"({"FN":"v","FP":"0","FL":"1","FV":{"1":"one"},"ResponseType":"bytes"})", hex("01"), 0, nullptr,
       R"({"v":["one"]})"},
      {"bytes 255 by decimal", R"({"FN":"v","FP":"0","FL":"1","FV":{"255":"max"},"ResponseType":"bytes"})",
       hex("FF"), 0, nullptr, R"({"v":["max"]})"},
      {"bytes miss stays a byte", R"({"FN":"v","FP":"0","FL":"1","FV":{"01":"one"},"ResponseType":"bytes"})",
       hex("01"), 0, nullptr, R"({"v":[[1]]})"},
      {"several bytes looked up raw",
       R"({"FN":"v","FP":"0","FL":"2","FV":{"AB":"raw"},"ResponseType":"bytes"})", hex("4142"), 0, nullptr,
       R"({"v":["raw"]})"},
      {"first of duplicate members", R"({"FN":"v","FP":"0","FL":"1","FV":{"01":"a","01":"b"}})", hex("01"), 0,
       nullptr, R"({"v":["a"]})"},
      {"map then chain", R"({"FN":"v","FP":"0","FL":"1","FV":{"01":"abc"},"FC":"Left:1"})", hex("01"), 0,
       nullptr, R"({"v":["a"]})"},
      {"mapped to empty stores nothing", R"({"FN":"v","FP":"0","FL":"1","FV":{"01":""}})", hex("01"), 0,
       nullptr, "{}"},
      {"each repetition is mapped by the rule's own type",
       R"({"FN":"v","FS":"AA","FL":"1","FM":"true","FV":{"01":"one","02":"two"}})", hex("AA01AA02AA03"), 0,
       nullptr, R"({"v":["one","two","03"]})"},
      {"empty value is not looked up", R"({"FN":"v","FP":"0","FL":"1","FV":{"":"x"},"ResponseType":"text"})",
       hex("00"), 0, nullptr, "{}"},
  });
}

TEST(RuleApply, ConvertedToEmptyStoresNothing) {
  Options o;
  o.type = WE_TYPE_STRING;
  // With a left padding of space, a lone 20 strips to empty text and stores nothing. FF is not
  // valid UTF-8, so its conversion error becomes the rule's error.
  o.left = 0x20;
  run({{"only a padding byte", R"({"FN":"v","FP":"0","FL":"1"})", hex("20"), 0, nullptr, "{}"},
       {"conversion error surfaces", R"({"FN":"v","FP":"0","FL":"1"})", hex("FF"), 2, "text_not_utf8", "{}"}},
      o);
}

// Sub-blocks --------------------------------------------------------------------------------

TEST(RuleApply, SubBlockStridesAndEarlyStop) {
  // FM gives the repetition count and FL the stride. Each sub-rule's numeric position, negative
  // ones included, is shifted by repetition times stride. A parent that stores no value of its own
  // records "1" once a sub-rule matched. A count of 0, or FM true, runs nothing, and no FM runs
  // once. FS sub-rules search the same bytes every time. After a pattern locator, sub-rules read
  // from the pattern end, so position 0 is the 07 after A5.
  run({
      {"three repetitions with stride 4",
       R"({"FN":"p","FM":"3","FL":"4","SB":{"1":{"FN":"s","FP":"0","FL":"1"}}})", counting(12), 0, nullptr,
       R"({"s":["00","04","08"],"p":["1"]})"},
      {"runs while repetitions match",
       R"({"FN":"p","FM":"5","FL":"4","SB":{"1":{"FN":"s","FP":"1","FL":"2"}}})", counting(7), 0, nullptr,
       R"({"s":["0102","0506"],"p":["1"]})"},
      {"parent that stored a value stores no 1",
       R"({"FN":"p","FP":"0","FL":"2","FM":"2","SB":{"1":{"FN":"s","FP":"0","FL":"1"}}})", counting(4), 0,
       nullptr, R"({"p":["0001"],"s":["00","02"]})"},
      {"no match at all stores nothing", R"({"FN":"p","FM":"2","SB":{"1":{"FN":"s","FP":"9","FL":"1"}}})",
       counting(4), 0, nullptr, "{}"},
      {"count 0 skips", R"({"FN":"p","FM":"0","SB":{"1":{"FN":"s","FP":"0","FL":"1"}}})", counting(4), 0,
       nullptr, "{}"},
      {"FM true gives count 0", R"({"FN":"p","FM":"true","SB":{"1":{"FN":"s","FP":"0","FL":"1"}}})",
       counting(4), 0, nullptr, "{}"},
      {"no FM gives one repetition", R"({"FN":"p","FL":"1","SB":{"1":{"FN":"s","FP":"0","FL":"1"}}})",
       counting(4), 0, nullptr, R"({"s":["00"],"p":["1"]})"},
      {"count from a dynamic",
       R"({"FN":"p","FM":"@n","FL":"2","FD":{"1":{"FN":"n","FL":"1","FP":"0"}},"SB":{"1":{"FN":"s","FP":"2","FL":"1"}}})",
       hex("0200AABBCCDDEE"), 0, nullptr, R"({"s":["AA","CC"],"p":["1"]})"},
      {"missing dynamic counts 1", R"({"FN":"p","FM":"@n","FL":"2","SB":{"1":{"FN":"s","FP":"2","FL":"1"}}})",
       hex("0200AABBCCDDEE"), 0, nullptr, R"({"s":["AA"],"p":["1"]})"},
      {"sub-block dynamic out of range",
       R"({"FN":"p","FD":{"1":{"FL":"9","FP":"0"}},"SB":{"1":{"FN":"s","FP":"0"}}})", hex("0102"), 2,
       "dynamic_out_of_range", "{}"},
      {"sub-block on the rest after the pattern",
       R"({"FN":"p","FS":"A5","FL":"0","SB":{"1":{"FN":"s","FP":"0","FL":"1"}}})", hex("01A507"), 0, nullptr,
       R"({"s":["07"],"p":["1"]})"},
      {"stride from a stored length",
       R"({"FN":"p","FM":"2","FL":{"FP":"0","FL":"1"},"SB":{"1":{"FN":"s","FP":"1","FL":"1"}}})",
       hex("02AABBCC"), 0, nullptr, R"({"s":["AA","CC"],"p":["1"]})"},
      {"sub-rules with FS are not shifted",
       R"({"FN":"p","FM":"3","FL":"1","SB":{"1":{"FN":"s","FS":"BB","FL":"1"}}})", hex("AABBCC"), 0, nullptr,
       R"({"s":["CC","CC","CC"],"p":["1"]})"},
      {"negative sub-rule position shifted",
       R"({"FN":"p","FM":"2","FL":"1","SB":{"1":{"FN":"s","FP":"-2","FL":"1"}}})", counting(4), 0, nullptr,
       R"({"s":["02","03"],"p":["1"]})"},
  });
}

TEST(RuleApply, SubBlockStopsAtTheFirstRepetitionWithoutAMatch) {
  // Repetition 1 reads a NUL that converts to empty text; repetition 2 would match again.
  Options o;
  o.type = WE_TYPE_STRING;
  // Repetition 0 reads 41 ("A"). Repetition 1 reads 00, which converts to empty text and counts as
  // no match, so the byte 43 at offset 8 is never reached.
  const Applied a = apply_text(R"({"FN":"p","FM":"3","FL":"4","SB":{"1":{"FN":"s","FP":"0","FL":"1"}}})",
                               hex("41FFFFFF00FFFFFF43"), o);
  EXPECT_EQ(a.status, 0) << a.reason;
  EXPECT_EQ(a.json, R"({"s":["A"],"p":["1"]})");
  EXPECT_EQ(a.counters.ruleApplications, 3u) << "the parent and two repetitions";
}

TEST(RuleApply, SubRulesUseParentTypeButNoPaddingAndLittleEndian) {
  Options o;
  o.type = WE_TYPE_SMALL_INT;
  // Sub-rules take the parent's type but always little-endian and without padding. 01 00 gives 256
  // for the parent and 1 for the sub-rule.
  o.bigEndian = true;
  run({{"little-endian inside", R"({"FN":"p","FP":"0","FL":"2","SB":{"1":{"FN":"s","FP":"0","FL":"2"}}})",
        hex("0100"), 0, nullptr, R"({"p":["256"],"s":["1"]})"},
       {"own type wins", R"({"FN":"p","SB":{"1":{"FN":"s","FP":"0","FL":"2","ResponseType":"hex"}}})",
        hex("0100"), 0, nullptr, R"({"s":["0100"],"p":["1"]})"}},
      o);
  Options hexType;
  // The parent's value-map hit stores "one", but the sub-rule is still given hex and reads 02 as
  // "02".
  run({{"a value-map hit does not change the type passed down",
        R"({"FN":"p","FP":"0","FL":"1","FV":{"01":"one"},"SB":{"1":{"FN":"s","FP":"1","FL":"1"}}})",
        hex("0102"), 0, nullptr, R"({"p":["one"],"s":["02"]})"}},
      hexType);
  Options padded;
  padded.type = WE_TYPE_STRING;
  padded.left = 0x20;
  padded.right = 0x20;
  // The parent strips the spaces around 41 to "A". The sub-rule reads the same three bytes without
  // padding and keeps " A ".
  run({{"padding not passed down", R"({"FN":"p","FP":"0","FL":"3","SB":{"1":{"FN":"s","FP":"0","FL":"3"}}})",
        hex("204120"), 0, nullptr, R"({"p":["A"],"s":[" A "]})"}},
      padded);
}

TEST(RuleApply, SubBlockCountAndStrideLimits) {
  // A sub-rule that matches in every repetition (stride 0 keeps it on the same byte).
  const std::string sub = R"("SB":{"1":{"FN":"s","FP":"0","FL":"1"}})";
  const auto r = counting(4);
  // A count of 1024 is accepted and gives 1 + 1024 applications.
  Applied a = apply_text(R"({"FN":"p","FM":"1024",)" + sub + "}", r);
  EXPECT_EQ(a.status, 0) << a.reason;
  EXPECT_EQ(a.counters.ruleApplications, 1025u);
  // 1025, -1 and the smallest int64 are refused before any repetition runs, so only the parent was
  // counted.
  a = apply_text(R"({"FN":"p","FM":"1025",)" + sub + "}", r);
  EXPECT_EQ(a.reason, "count_out_of_range");
  EXPECT_EQ(a.counters.ruleApplications, 1u) << "nothing applied";
  a = apply_text(R"({"FN":"p","FM":"-1",)" + sub + "}", r);
  EXPECT_EQ(a.reason, "count_out_of_range");
  a = apply_text(R"({"FN":"p","FM":"-9223372036854775808",)" + sub + "}", r);
  EXPECT_EQ(a.reason, "count_out_of_range");
  // The stride follows the same range: 1024 is accepted, 1025 and -1 are refused.
  a = apply_text(R"({"FN":"p","FL":"1024",)" + sub + "}", r);
  EXPECT_EQ(a.status, 0) << a.reason;
  a = apply_text(R"({"FN":"p","FL":"1025",)" + sub + "}", r);
  EXPECT_EQ(a.reason, "count_out_of_range");
  a = apply_text(R"({"FN":"p","FL":"-1",)" + sub + "}", r);
  EXPECT_EQ(a.reason, "count_out_of_range");
  // The stride is validated even when a count of 0 would run nothing.
  a = apply_text(R"({"FN":"p","FM":"0","FL":"-1",)" + sub + "}", r);
  EXPECT_EQ(a.reason, "count_out_of_range") << "checked before a count of 0 skips";
  // The largest count and stride together stay within the record bounds.
  a = apply_text(R"({"FN":"p","FM":"1024","FL":"1024",)" + sub + "}", counting(3000));
  EXPECT_EQ(a.status, 0) << a.reason;
  EXPECT_EQ(a.json, R"({"s":["00","00","00"],"p":["1"]})");
}

std::string nested(int depth) {
  std::string rule = R"({"FN":"leaf","FP":"0","FL":"1"})";
  // Each pass wraps the rule in one more sub-block layer. The innermost parent is n0 and the
  // outermost is n(depth-1).
  for (int i = 0; i < depth; ++i) rule = R"({"FN":"n)" + std::to_string(i) + R"(","SB":{"1":)" + rule + "}}";
  return rule;
}

TEST(RuleApply, SubBlockDepthReachedAndExceeded) {
  // Eight sub-block layers are allowed. The leaf is still reached, and the depth counter is back
  // to 0 afterwards.
  Applied a = apply_text(nested(8), counting(2));
  EXPECT_EQ(a.status, 0) << a.reason;
  EXPECT_NE(a.json.find(R"("leaf":["00"])"), std::string::npos);
  EXPECT_EQ(a.counters.subBlockDepth, 0u) << "depth is given back";
  // A ninth layer is refused with a data error, not an invalid rule, because it is found while
  // applying.
  a = apply_text(nested(9), counting(2));
  EXPECT_EQ(a.status, WE_APDU_DATA);
  EXPECT_EQ(a.reason, "sb_depth_exceeded");
}

TEST(RuleApply, RuleApplicationsReachedAndExceeded) {
  Options o;
  // One application remains before the limit, so this rule reaches it exactly.
  o.presetApplications = WE_MAX_RULE_APPLICATIONS - 1;
  Applied a = apply_text(R"({"FN":"f","FP":"0","FL":"1"})", counting(2), o);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.counters.ruleApplications, WE_MAX_RULE_APPLICATIONS);
  // The counter already at the limit refuses the next application, and nothing is stored.
  o.presetApplications = WE_MAX_RULE_APPLICATIONS;
  a = apply_text(R"({"FN":"f","FP":"0","FL":"1"})", counting(2), o);
  EXPECT_EQ(a.reason, "rule_applications_exceeded");
  EXPECT_EQ(a.json, "{}");
  // Reached through sub-blocks: 1 + 1023 x 4 = 4093 applications pass, 1 + 1024 x 4 fail.
  const std::string four =
      R"("SB":{"1":{"FP":"0","FL":"1"},"2":{"FP":"0","FL":"1"},"3":{"FP":"0","FL":"1"},"4":{"FP":"0","FL":"1"}})";
  // No FL means stride 0, so all four sub-rules match the single byte in every repetition: 1 +
  // 1023 x 4 = 4093.
  a = apply_text(R"({"FM":"1023",)" + four + "}", counting(1));
  EXPECT_EQ(a.status, 0) << a.reason;
  EXPECT_EQ(a.counters.ruleApplications, 4093u);
  a = apply_text(R"({"FM":"1024",)" + four + "}", counting(1));
  EXPECT_EQ(a.reason, "rule_applications_exceeded");
}

TEST(RuleApply, V1LoopAppliesEachRuleWithItsOwnTypeAndStopsAtTheFirstError) {
  // Parsed from one array. Each element is read as a separate top-level rule.
  JsonDoc doc(R"([{"FN":"a","FP":"0","FL":"1"},{"FN":"b","FP":"0","FL":"2","ResponseType":"small_int"},
                  {"FN":"c","FP":"9","FL":"1"},{"FN":"d","FP":"0","FL":"1"}])");
  ASSERT_NE(doc.array(), nullptr);
  we_rule rules[4];
  for (size_t i = 0; i < 4; ++i) {
    we_apdu_error e{};
    we_rule_from_json(&e, static_cast<const JsonObject*>(doc.array()->items[i].data), WE_RULE_TOP, &rules[i]);
    ASSERT_EQ(e.status, 0);
  }
  we_parse_result result;
  we_parse_result_init(&result);
  we_parse_counters counters;
  we_parse_counters_init(&counters);
  we_apdu_error error{};
  const auto rec = hex("0102");
  // The call type is hex and the order big-endian. Rule b's small_int reads 01 02 as 258. Rule c's
  // position 9 is past the 2-byte record and stores nothing without an error, so d still runs.
  we_parser_v1_apply_rules(&error, rules, 4, WE_TYPE_HEX, 0, 0, true, rec.data(), rec.size(), &result,
                           &counters);
  EXPECT_EQ(error.status, 0);
  EXPECT_EQ(counters.ruleApplications, 4u);
  JsonObject o;
  JsonObject_init(&o);
  ASSERT_EQ(we_parse_result_to_json(&result, &o), 0);
  EXPECT_EQ(apdu_test::object_text(&o), R"({"a":["01"],"b":["258"],"d":["01"]})");
  JsonObject_destroy(&o);
  // A one-byte record makes b fail; d is never applied.
  const auto shortRec = hex("01");
  // Result and counters are reset so the second run's counts start from zero.
  we_parse_result_destroy(&result);
  we_parse_result_init(&result);
  we_parse_counters_init(&counters);
  // Rule a succeeds, rule b needs two bytes of a one-byte record, and the loop returns at once.
  we_parser_v1_apply_rules(&error, rules, 4, WE_TYPE_HEX, 0, 0, true, shortRec.data(), shortRec.size(),
                           &result, &counters);
  EXPECT_EQ(error.status, WE_APDU_DATA);
  EXPECT_STREQ(error.reason, "field_out_of_range");
  EXPECT_EQ(counters.ruleApplications, 2u) << "stops at the first error";
  we_parse_result_destroy(&result);
  for (auto& r : rules) we_rule_free_contents(&r);
}

// Work bounds ---------------------------------------------------------------------------------

TEST(RuleWork, RepeatedScansOfALargeRecordHitTheWorkLimit) {
  // Every pass finds a one-byte field that converts to empty text, so nothing is stored and
  // the result limit never stops the parse: only the work limit does.
  std::string rules = "[";
  // Each of the 4096 rules repeatedly finds 00 in a record of zeros.
  for (int i = 0; i < 4096; ++i) rules += std::string(i ? "," : "") + R"({"FS":"00","FL":"1","FM":"true"})";
  rules += "]";
  JsonDoc doc(rules);
  ASSERT_NE(doc.array(), nullptr);
  std::vector<we_rule> parsed(4096);
  for (size_t i = 0; i < parsed.size(); ++i) {
    we_apdu_error e{};
    we_rule_from_json(&e, static_cast<const JsonObject*>(doc.array()->items[i].data), WE_RULE_TOP,
                      &parsed[i]);
    ASSERT_EQ(e.status, 0);
  }
  const std::vector<uint8_t> zeros(65536, 0);
  we_parse_result result;
  we_parse_result_init(&result);
  we_parse_counters counters;
  we_parse_counters_init(&counters);
  we_apdu_error error{};
  // String type turns each 00 into empty text, so every pass matches but stores nothing.
  we_parser_v1_apply_rules(&error, parsed.data(), parsed.size(), WE_TYPE_STRING, 0, 0, false, zeros.data(),
                           zeros.size(), &result, &counters);
  EXPECT_EQ(error.status, WE_APDU_DATA);
  EXPECT_STREQ(error.reason, "work_limit_exceeded");
  EXPECT_LT(counters.ruleApplications, 4096u) << "stopped well before the application limit";
  // No value was stored, so only the work limit can have stopped the parse.
  EXPECT_TRUE(we_parse_result_is_empty(&result));
  we_parse_result_destroy(&result);
  for (auto& r : parsed) we_rule_free_contents(&r);
}

TEST(RuleWork, ARealisticRepeatedSearchStaysWellInsideTheLimit) {
  // 4000 tagged two-byte fields in a 64 KiB record.
  std::vector<uint8_t> record(65536, 0x11);
  // A 9F36 tag every 16 bytes, followed by i as two big-endian bytes. The 0x11 filler never forms
  // the tag.
  for (size_t i = 0; i < 4000; ++i) {
    record[i * 16] = 0x9F;
    record[i * 16 + 1] = 0x36;
    record[i * 16 + 2] = static_cast<uint8_t>(i >> 8);
    record[i * 16 + 3] = static_cast<uint8_t>(i);
  }
  const Applied a = apply_text(R"({"FN":"t","FS":"9F36","FL":"2","FM":"true"})", record);
  EXPECT_EQ(a.status, 0) << a.reason;
  EXPECT_EQ(a.counters.ruleApplications, 1u);
  // A single repeated search over 64 KiB uses under a fiftieth of the work budget.
  EXPECT_LT(a.counters.work, WE_MAX_PARSE_WORK / 50);
  EXPECT_NE(a.json.find(R"("0F9F"])"), std::string::npos) << "the 4000th value, 3999 = 0x0F9F";
}

TEST(RuleWork, HugeValueMapsAreCharged) {
  std::string map = "{";
  // Names run from 100000 to 119999, all six characters, matching the length of a three-byte hex
  // value.
  for (int i = 0; i < 20000; ++i)
    map += std::string(i ? "," : "") + "\"" + std::to_string(100000 + i) + "\":\"v\"";
  map += "}";
  std::vector<uint8_t> record(65536, 0xAA);
  // Each pass looks up a six-character hex value among 20000 names of that length.
  const Applied a = apply_text(R"({"FN":"t","FS":"AA","FL":"3","FM":"true","FV":)" + map + "}", record);
  EXPECT_EQ(a.status, WE_APDU_DATA);
  EXPECT_EQ(a.reason, "work_limit_exceeded");
}

// Searching -----------------------------------------------------------------------------------

TEST(ByteSearch, FirstAndLastOccurrences) {
  struct Case {
    const char* data;
    size_t from;
    const char* pattern;
    size_t first;
    size_t last;
  };
  // Value both searches return when there is no occurrence.
  const size_t none = SIZE_MAX;
  // we_bytes_find starts at from. we_bytes_find_last always scans the whole data: in 0102030102
  // from 4 the first is none but the last is 3, and for 01 from 3 the first is none but the last
  // is 0.
  const Case cases[] = {
      {"AAAAAB", 0, "AAAB", 1, 1},       {"AAAB", 0, "AAAB", 0, 0},       {"AAA", 0, "AAAB", none, none},
      {"0102030102", 0, "0102", 0, 3},   {"0102030102", 1, "0102", 3, 3}, {"0102030102", 4, "0102", none, 3},
      {"ABABABAC", 0, "ABAC", 2, 2},     {"", 0, "01", none, none},       {"01", 3, "01", none, 0},
      {"0000000001", 0, "000001", 2, 2}, {"FF00FF", 0, "FF", 0, 2},       {"CABACABA", 0, "BACA", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.data) + " / " + c.pattern);
    const auto d = hex(c.data);
    const auto p = hex(c.pattern);
    EXPECT_EQ(we_bytes_find(d.data(), d.size(), c.from, p.data(), p.size()), c.first);
    EXPECT_EQ(we_bytes_find_last(d.data(), d.size(), p.data(), p.size()), c.last);
  }
  // Agrees with a plain search on random data.
  uint32_t seed = 7;
  // Fixed-seed linear congruential generator, so every round is the same on every run.
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 300; ++round) {
    // Up to 199 bytes, possibly empty, drawn from only three values so matches are frequent.
    // Patterns are 1 to 5 bytes.
    std::vector<uint8_t> data(next() % 200);
    for (auto& b : data) b = static_cast<uint8_t>(next() % 3);
    std::vector<uint8_t> pat(1 + next() % 5);
    for (auto& b : pat) b = static_cast<uint8_t>(next() % 3);
    size_t first = none;
    size_t last = none;
    // Plain scan used as the reference: every start where the whole pattern fits.
    for (size_t i = 0; i + pat.size() <= data.size(); ++i) {
      if (std::memcmp(&data[i], pat.data(), pat.size()) == 0) {
        if (first == none) first = i;
        last = i;
      }
    }
    ASSERT_EQ(we_bytes_find(data.data(), data.size(), 0, pat.data(), pat.size()), first);
    ASSERT_EQ(we_bytes_find_last(data.data(), data.size(), pat.data(), pat.size()), last);
  }
}

// Allocation failures ---------------------------------------------------------------------------

// A parent with a two-repetition sub-block holding a repeated tag search with dynamics, a
// value map and a chain, a nested sub-block and a bytes field.
const char* kFaultRule =
    R"({"FN":"top","FM":"2","FL":"4","SB":{
        "1":{"FN":"tag","FS":"9F36","FL":"2","FM":"true","FD":{"1":{"FN":"n","FL":"1","FP":"0"}},
             "FC":"Left:@n","FV":{"0001":"one"}},
        "2":{"FN":"s","FP":"0","FL":"1","SB":{"1":{"FN":"t","FP":"1","FL":"1"}}},
        "3":{"FN":"u","FP":"2","FL":"1","ResponseType":"bytes"}}})";

TEST(RuleFaults, ParsingUnderEveryAllocationFailure) {
  JsonDoc doc(kFaultRule);
  ASSERT_NE(doc.object(), nullptr);
  bool completed = false;
  // k counts upward until a parse completes without a failure. Each allocation failure point the
  // parse reaches is then exercised, and the bound of 1000 stops a parse that never completes.
  for (int64_t k = 0; !completed; ++k) {
    SCOPED_TRACE(k);
    ASSERT_LT(k, 1000);
    we_rule rule;
    we_apdu_error error{};
    we_alloc_fail_after_here(k);
    we_rule_from_json(&error, doc.object(), WE_RULE_TOP, &rule);
    // Turned off at once, so the checks below and the next round allocate normally.
    we_alloc_fail_after_here(-1);
    completed = error.status == WE_APDU_OK;
    if (!completed) {
      // An allocation failure is reported as no memory, with no key or reason, and leaves no
      // sub-rule array.
      EXPECT_EQ(error.status, WE_APDU_NO_MEMORY);
      EXPECT_EQ(error.key, nullptr);
      EXPECT_EQ(error.reason, nullptr);
      EXPECT_EQ(rule.subRules, nullptr);
    } else {
      // The completed parse holds the three sub-rules tag, s and u.
      EXPECT_EQ(rule.subRuleCount, 3u);
    }
    we_rule_free_contents(&rule);
    // A second free after the first must be harmless.
    we_rule_free_contents(&rule);  // safe twice
  }
}

TEST(RuleFaults, ApplicationUnderEveryAllocationFailure) {
  ParsedRule r(kFaultRule);
  ASSERT_TRUE(r.ok()) << str(r.error.key) << "/" << str(r.error.reason);
  // 9F 36 02 00 01 9F 36 01 00 02 00 AA. Tag match at 0 gives n=2 and field 0001, mapped to "one",
  // cut to "on". The search resumes at 4 and finds the tag at 5: n=1, field 0002, cut to "0".
  const auto record = hex("9F360200019F3601000200AA");
  // The reference outcome without failures. Each repetition searches the whole record
  // again (the tag rule has no numeric position to shift).
  const Applied reference = apply_text(kFaultRule, record);
  ASSERT_EQ(reference.status, 0) << reference.reason;
  // Both repetitions repeat the same tag values. s reads offsets 0 and 4 (9F, 01), u reads 2 and 6
  // as bytes [2] and [54], and t reads offset 1 (36) both times.
  ASSERT_EQ(reference.json,
            R"({"tag":["on","0","on","0"],"s":["9F","01"],"t":["36","36"],"u":[[2],[54]],"top":["1"]})");
  bool completed = false;
  for (int64_t k = 0; !completed; ++k) {
    SCOPED_TRACE(k);
    ASSERT_LT(k, 1000);
    we_parse_result result;
    we_parse_result_init(&result);
    we_parse_counters counters;
    we_parse_counters_init(&counters);
    we_rule_context context{&result, &counters};
    we_apdu_error error{};
    bool matched = false;
    we_alloc_fail_after_here(k);
    // Hex type, no padding, little-endian, and fresh counters each round.
    we_apply_rule(&error, &r.rule, WE_TYPE_HEX, 0, 0, false, record.data(), record.size(), &context,
                  &matched);
    we_alloc_fail_after_here(-1);
    completed = error.status == WE_APDU_OK;
    if (!completed) {
      EXPECT_EQ(error.status, WE_APDU_NO_MEMORY);
      EXPECT_EQ(error.reason, nullptr);
      // Even when an allocation fails inside a sub-block, the depth counter is given back.
      EXPECT_EQ(counters.subBlockDepth, 0u);
    } else {
      JsonObject o;
      JsonObject_init(&o);
      ASSERT_EQ(we_parse_result_to_json(&result, &o), 0);
      // Once no failure is injected, the outcome must equal the reference exactly.
      EXPECT_EQ(apdu_test::object_text(&o), reference.json);
      JsonObject_destroy(&o);
    }
    we_parse_result_destroy(&result);
  }
}

}  // namespace
