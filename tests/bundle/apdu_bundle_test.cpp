/*
 * Tests the parser that turns a JSON array of command objects into a we_apdu_bundle. The tests
 * cover which values each key accepts or refuses, the order in which checks report the first
 * error, what is stored for each field, and that every failure leaves the outputs empty. Helpers
 * build command text by applying per-key changes to one valid default command. run parses each
 * Case through apdu_test::Bundle and compares status, key and reason. Later tests call the C entry
 * points directly: we_apdu_bundle_from_json, we_apdu_bundle_take_json and
 * we_response_desc_from_json. The fault tests arm we_alloc_fail_after_here around a single call
 * and disarm it with -1 right after.
 */
#include "bundle/apdu_bundle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "apdu_test_support.h"
#include "platform/alloc.h"

namespace {

using apdu_test::Bundle;
using apdu_test::JsonDoc;
using apdu_test::str;

// Short aliases keep the case tables below on one line per case.
constexpr int OK = WE_APDU_OK;
constexpr int INVALID = WE_APDU_INVALID;

// One command object built from the defaults below; a change replaces the member of the
// same key (kRemove drops it) or is appended at the end.
constexpr const char* kRemove = nullptr;
// Both fields are raw JSON text that is spliced in verbatim, so a string value must carry its own
// quotes (R"("x")"), while numbers, null and objects are written bare.
struct Member {
  const char* key;
  const char* value;
};

// Changes are applied in order to a copy of the defaults. Take command({{"Timeout","7"}}) as an
// example: Timeout is not a default, so the result is the five defaults followed by ,"Timeout":7.
// Keys are never escaped, and one key can appear at most once, so duplicate-key inputs have to be
// written out as raw text.
std::string command(std::vector<Member> changes = {}) {
  // With no changes these five members form a command the parser accepts (the "valid command"
  // case). Every test that varies one key relies on the rest staying valid.
  std::vector<std::pair<std::string, std::string>> members = {
      {"Name", R"("Select")"},
      {"Apdu", R"("00A4040007A0000000041010")"},
      {"RequireFingerPrint", "0"},
      {"ResponseType", R"("hex")"},
      {"ResponseDesc", R"({"ResponseRules":[{"FN":"fci","FP":"0"}]})"},
  };
  for (const Member& change : changes) {
    bool replaced = false;
    // The match is exact and case-sensitive. So a change for "name" or "RequireFingerprint" is
    // appended next to the default "Name" or "RequireFingerPrint" rather than replacing it, which
    // the unknown_key cases depend on.
    for (size_t i = 0; i < members.size(); ++i) {
      if (members[i].first == change.key) {
        if (change.value == kRemove) {
          // The erase shifts later members down, and the break right after keeps the loop from
          // using the stale index.
          members.erase(members.begin() + static_cast<long>(i));
        } else {
          members[i].second = change.value;
        }
        replaced = true;
        break;
      }
    }
    // Removing a key that is not present does nothing. New keys go after all defaults, so for
    // example an added responsePlan follows ResponseDesc in member order, which matters for the
    // order-of-checks cases.
    if (!replaced && change.value != kRemove) members.emplace_back(change.key, change.value);
  }
  std::string text = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) text += ",";
    text += "\"" + members[i].first + "\":" + members[i].second;
  }
  return text + "}";
}

// Wraps a single command in an array, the smallest input that can pass the bundle-level checks.
std::string bundle(std::vector<Member> changes = {}) { return "[" + command(std::move(changes)) + "]"; }

// Replaces the default ResponseDesc with an object holding only the given members. For example,
// desc("") gives "ResponseDesc":{}. The temporary's c_str() lives to the end of the full
// expression, and command copies it into its own strings before that.
std::string desc(const char* members) {
  return bundle({{"ResponseDesc", (std::string("{") + members + "}").c_str()}});
}

// A key or reason of nullptr means the parser must report none. status is compared with the
// WE_APDU_* codes.
struct Case {
  const char* name;
  std::string json;
  int status;
  const char* key;
  const char* reason;
};

// Each case gets a fresh Bundle, so one case's output can never carry over into the next.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Attaches the case name and the full JSON to any failure inside this iteration.
    SCOPED_TRACE(std::string(c.name) + ": " + c.json);
    Bundle parsed(c.json);
    EXPECT_EQ(parsed.error.status, c.status);
    EXPECT_EQ(str(parsed.error.key), str(c.key));
    EXPECT_EQ(str(parsed.error.reason), str(c.reason));
    // On success at least one command must exist, because an empty array is itself refused
    // (empty_bundle).
    if (c.status == OK) {
      EXPECT_GE(parsed.bundle.count, 1u);
      EXPECT_NE(parsed.bundle.commands, nullptr);
    } else {
      // A failed parse leaves nothing behind.
      EXPECT_EQ(parsed.bundle.count, 0u);
      // json is the bundle's own tree that the command views point into. It must also be empty
      // after a failure, so nothing parsed before the fault is kept.
      EXPECT_EQ(parsed.bundle.commands, nullptr);
      EXPECT_EQ(parsed.bundle.json.count, 0u);
    }
  }
}

// The table records per-key rules. Apdu allows whitespace between hex pairs but not inside one.
// RequireFingerPrint takes only the numbers 0 or 1, including integral forms like 1.0. RequireData
// allows null, string, boolean or object, but not a number or array. ResponseType names are
// case-sensitive. Timeout must be integral within 0..120000, and 1e300 counts as wrong_type rather
// than out of range. An unknown key that is a contract key of another level is reported by name; a
// stranger key has a null key.
TEST(ApduBundleContract, EveryKeyAcceptsAndRefusesAsSpecified) {
  // clang-format off
  const std::vector<Case> cases = {
      {"valid command", bundle(), OK, nullptr, nullptr},
      {"empty bundle", "[]", INVALID, nullptr, "empty_bundle"},
      {"element not object", "[1]", INVALID, nullptr, "not_object"},
      {"element array", "[[]]", INVALID, nullptr, "not_object"},
      {"second element not object", "[" + command() + ",\"x\"]", INVALID, nullptr, "not_object"},
      {"empty object", "[{}]", INVALID, "Name", "missing_key"},

      {"Name number", bundle({{"Name", "5"}}), INVALID, "Name", "wrong_type"},
      {"Name null", bundle({{"Name", "null"}}), INVALID, "Name", "wrong_type"},
      {"Name empty", bundle({{"Name", R"("")"}}), INVALID, "Name", "empty_value"},
      {"Name absent", bundle({{"Name", kRemove}}), INVALID, "Name", "missing_key"},

      {"Apdu number", bundle({{"Apdu", "0"}}), INVALID, "Apdu", "wrong_type"},
      {"Apdu absent", bundle({{"Apdu", kRemove}}), INVALID, "Apdu", "missing_key"},
      {"Apdu empty", bundle({{"Apdu", R"("")"}}), INVALID, "Apdu", "empty_value"},
      {"Apdu spaces only", bundle({{"Apdu", R"("   \t ")"}}), INVALID, "Apdu", "empty_value"},
      {"Apdu spaced pairs", bundle({{"Apdu", R"(" 00 A4\t04\r\n00 ")"}}), OK, nullptr, nullptr},
      {"Apdu lower case", bundle({{"Apdu", R"("00a4")"}}), OK, nullptr, nullptr},
      {"Apdu space inside pair", bundle({{"Apdu", R"("0 0A4")"}}), INVALID, "Apdu", "bad_hex"},
      {"Apdu odd digits", bundle({{"Apdu", R"("00A")"}}), INVALID, "Apdu", "bad_hex"},
      {"Apdu non-hex", bundle({{"Apdu", R"("0G")"}}), INVALID, "Apdu", "bad_hex"},
      {"Apdu 0x prefix", bundle({{"Apdu", R"("0x00")"}}), INVALID, "Apdu", "bad_hex"},

      {"fingerprint 1", bundle({{"RequireFingerPrint", "1"}}), OK, nullptr, nullptr},
      {"fingerprint 1.0", bundle({{"RequireFingerPrint", "1.0"}}), OK, nullptr, nullptr},
      {"fingerprint true", bundle({{"RequireFingerPrint", "true"}}), INVALID, "RequireFingerPrint", "bad_fingerprint_flag"},
      {"fingerprint false", bundle({{"RequireFingerPrint", "false"}}), INVALID, "RequireFingerPrint", "bad_fingerprint_flag"},
      {"fingerprint 2", bundle({{"RequireFingerPrint", "2"}}), INVALID, "RequireFingerPrint", "bad_fingerprint_flag"},
      {"fingerprint -1", bundle({{"RequireFingerPrint", "-1"}}), INVALID, "RequireFingerPrint", "bad_fingerprint_flag"},
      {"fingerprint 0.5", bundle({{"RequireFingerPrint", "0.5"}}), INVALID, "RequireFingerPrint", "bad_fingerprint_flag"},
      {"fingerprint string", bundle({{"RequireFingerPrint", R"("1")"}}), INVALID, "RequireFingerPrint", "bad_fingerprint_flag"},
      {"fingerprint null", bundle({{"RequireFingerPrint", "null"}}), INVALID, "RequireFingerPrint", "bad_fingerprint_flag"},
      {"fingerprint absent", bundle({{"RequireFingerPrint", kRemove}}), INVALID, "RequireFingerPrint", "missing_key"},

      {"RequireData null", bundle({{"RequireData", "null"}}), OK, nullptr, nullptr},
      {"RequireData string", bundle({{"RequireData", R"("anything")"}}), OK, nullptr, nullptr},
      {"RequireData true", bundle({{"RequireData", "true"}}), OK, nullptr, nullptr},
      {"RequireData false", bundle({{"RequireData", "false"}}), OK, nullptr, nullptr},
      {"RequireData empty object", bundle({{"RequireData", "{}"}}), OK, nullptr, nullptr},
      {"RequireData number", bundle({{"RequireData", "0"}}), INVALID, "RequireData", "wrong_type"},
      {"RequireData empty array", bundle({{"RequireData", "[]"}}), INVALID, "RequireData", "wrong_type"},

      {"ResponseType Hex", bundle({{"ResponseType", R"("Hex")"}}), OK, nullptr, nullptr},
      {"ResponseType userData", bundle({{"ResponseType", R"("userData")"}}), OK, nullptr, nullptr},
      {"ResponseType HEX", bundle({{"ResponseType", R"("HEX")"}}), INVALID, "ResponseType", "unregistered_type"},
      {"ResponseType String", bundle({{"ResponseType", R"("String")"}}), INVALID, "ResponseType", "unregistered_type"},
      {"ResponseType empty", bundle({{"ResponseType", R"("")"}}), INVALID, "ResponseType", "unregistered_type"},
      {"ResponseType number", bundle({{"ResponseType", "2"}}), INVALID, "ResponseType", "wrong_type"},
      {"ResponseType absent", bundle({{"ResponseType", kRemove}}), INVALID, "ResponseType", "missing_key"},

      {"ResponseDesc array", bundle({{"ResponseDesc", "[]"}}), INVALID, "ResponseDesc", "not_object"},
      {"ResponseDesc string", bundle({{"ResponseDesc", R"("x")"}}), INVALID, "ResponseDesc", "not_object"},
      {"responsePlan number", bundle({{"ResponseDesc", kRemove}, {"responsePlan", "1"}}), INVALID, "responsePlan", "not_object"},
      {"responsePlan only",
       bundle({{"ResponseDesc", kRemove},
               {"responsePlan", R"({"version":2,"root":{"rules":[{"FN":"a","FP":"0"}]}})"}}),
       OK, nullptr, nullptr},

      {"Timeout null", bundle({{"Timeout", "null"}}), OK, nullptr, nullptr},
      {"Timeout 0", bundle({{"Timeout", "0"}}), OK, nullptr, nullptr},
      {"Timeout 120000", bundle({{"Timeout", "120000"}}), OK, nullptr, nullptr},
      {"Timeout 120000.0", bundle({{"Timeout", "120000.0"}}), OK, nullptr, nullptr},
      {"Timeout 120001", bundle({{"Timeout", "120001"}}), INVALID, "Timeout", "timeout_range"},
      {"Timeout -1", bundle({{"Timeout", "-1"}}), INVALID, "Timeout", "timeout_range"},
      {"Timeout 1.5", bundle({{"Timeout", "1.5"}}), INVALID, "Timeout", "wrong_type"},
      {"Timeout 1e300", bundle({{"Timeout", "1e300"}}), INVALID, "Timeout", "wrong_type"},
      {"Timeout string", bundle({{"Timeout", R"("5")"}}), INVALID, "Timeout", "wrong_type"},
      {"Timeout true", bundle({{"Timeout", "true"}}), INVALID, "Timeout", "wrong_type"},

      {"Channel string", bundle({{"Channel", R"("contact")"}}), OK, nullptr, nullptr},
      {"Channel number", bundle({{"Channel", "1"}}), INVALID, "Channel", "wrong_type"},

      {"contract key FN at command level", bundle({{"FN", R"("x")"}}), INVALID, "FN", "unknown_key"},
      {"contract key version at command level", bundle({{"version", "2"}}), INVALID, "version", "unknown_key"},
      {"stranger key", bundle({{"Foo", "1"}}), INVALID, nullptr, "unknown_key"},
      {"lower-case name", bundle({{"name", R"("x")"}}), INVALID, nullptr, "unknown_key"},
      {"capital ResponsePlan", bundle({{"ResponsePlan", "{}"}}), INVALID, nullptr, "unknown_key"},
      {"lower-case p in fingerprint", bundle({{"RequireFingerprint", "0"}}), INVALID, nullptr, "unknown_key"},
      {"key with trailing NUL", bundle({{"Name\\u0000", R"("x")"}}), INVALID, nullptr, "unknown_key"},
      {"empty key", bundle({{"", "1"}}), INVALID, nullptr, "unknown_key"},
  };
  // clang-format on
  run(cases);
}

// Pins down which error wins when several apply. Duplicates are found before the repeated member's
// value is checked, and the walk over members stops at the first bad key or value. After the walk,
// required keys are checked in the order Name, Apdu, RequireFingerPrint, ResponseType. Next comes
// plan presence, where no_plan and dual_plan are decided before either plan's content is read, and
// only then is the description parsed.
TEST(ApduBundleContract, ChecksRunInTheSpecifiedOrder) {
  // A rule with only FP is enough for a valid description ("rules only"), and the plan mirrors
  // that shape for the dual_plan case.
  const std::string rules = R"({"ResponseRules":[{"FP":"0"}]})";
  // Added as responsePlan next to the default ResponseDesc, this plan is valid on its own, so the
  // only fault is having both.
  const std::string plan = R"({"version":2,"root":{"rules":[{"FP":"0"}]}})";
  // clang-format off
  const std::vector<Case> cases = {
      {"duplicate before value", R"([{"Name":"a","Name":5}])", INVALID, "Name", "duplicate_key"},
      {"value of first occurrence first", R"([{"Timeout":1.5,"Timeout":1}])", INVALID, "Timeout", "wrong_type"},
      {"duplicate of valid Timeout with bad value", R"([{"Timeout":1,"Timeout":1.5}])", INVALID, "Timeout", "duplicate_key"},
      {"duplicate null Timeout", R"([{"Timeout":null,"Timeout":null}])", INVALID, "Timeout", "duplicate_key"},
      {"duplicate RequireData", R"([{"RequireData":null,"RequireData":null}])", INVALID, "RequireData", "duplicate_key"},
      {"member error before after-walk errors", R"([{"Apdu":"zz","Name":5}])", INVALID, "Name", "wrong_type"},
      {"unknown key ends walk before later bad value", R"([{"Foo":1,"Name":5}])", INVALID, nullptr, "unknown_key"},
      {"bad value ends walk before later unknown key", R"([{"Name":5,"FN":1}])", INVALID, "Name", "wrong_type"},
      {"Name checked before Apdu", R"([{"RequireFingerPrint":0}])", INVALID, "Name", "missing_key"},
      {"empty Name before missing Apdu", R"([{"Name":""}])", INVALID, "Name", "empty_value"},
      {"Apdu before fingerprint flag", R"([{"Name":"a"}])", INVALID, "Apdu", "missing_key"},
      {"bad hex before fingerprint flag", R"([{"Name":"a","Apdu":"0"}])", INVALID, "Apdu", "bad_hex"},
      {"fingerprint flag before type", R"([{"Name":"a","Apdu":"00"}])", INVALID, "RequireFingerPrint", "missing_key"},
      {"type before plan", R"([{"Name":"a","Apdu":"00","RequireFingerPrint":0}])", INVALID, "ResponseType", "missing_key"},
      {"no plan", R"([{"Name":"a","Apdu":"00","RequireFingerPrint":0,"ResponseType":"hex"}])", INVALID, nullptr, "no_plan"},
      {"dual plan", bundle({{"responsePlan", plan.c_str()}}), INVALID, nullptr, "dual_plan"},
      {"dual plan although both malformed",
       bundle({{"ResponseDesc", R"({"Foo":1})"}, {"responsePlan", R"({"version":1})"}}), INVALID, nullptr, "dual_plan"},
      {"description parsed after the walk", bundle({{"ResponseDesc", "{}"}, {"Timeout", "1.5"}}), INVALID, "Timeout", "wrong_type"},
      {"first command's error wins", "[" + command({{"Name", "1"}}) + "," + command({{"Apdu", "1"}}) + "]", INVALID, "Name", "wrong_type"},
      {"error in third command",
       "[" + command() + "," + command() + "," + command({{"ResponseDesc", R"({"ResponseRules":[{"FN":"a"},{"FP":7}]})"}}) + "]",
       INVALID, "FP", "not_number_or_pattern"},
      {"plan error passed through", bundle({{"ResponseDesc", kRemove}, {"responsePlan", R"({"version":1,"root":{}})"}}),
       INVALID, nullptr, "bad_version"},
      {"rules only", bundle({{"ResponseDesc", rules.c_str()}}), OK, nullptr, nullptr},
  };
  // clang-format on
  run(cases);
}

// The cases show the description rules. ResponseRules is required and must be a non-empty array of
// objects, though an empty rule object passes here. Padding is two hex digits, optionally behind a
// lower-case "0x". IsBigEndian is a boolean or the number 0 or 1, and null is refused. Split is
// hex pairs up to 32 bytes, and a 33rd byte is wrong_type. SplitLengthPos is a non-negative
// integer that is allowed even without Split.
TEST(ApduBundleContract, ResponseDescKeys) {
  // clang-format off
  const std::vector<Case> cases = {
      {"empty description", desc(""), INVALID, "ResponseRules", "missing_key"},
      {"no rules", desc(R"("Split":"6F")"), INVALID, "ResponseRules", "missing_key"},
      {"empty rules", desc(R"("ResponseRules":[])"), INVALID, "ResponseRules", "empty_rules"},
      {"rules object", desc(R"("ResponseRules":{})"), INVALID, "ResponseRules", "not_array"},
      {"rules null", desc(R"("ResponseRules":null)"), INVALID, "ResponseRules", "not_array"},
      {"rule not object", desc(R"("ResponseRules":[{"FP":"0"},1])"), INVALID, nullptr, "not_object"},
      {"empty rule accepted", desc(R"("ResponseRules":[{}])"), OK, nullptr, nullptr},
      {"rule error unchanged", desc(R"("ResponseRules":[{"FN":"a","FN":"b"}])"), INVALID, "FN", "duplicate_key"},
      {"duplicate rules key", desc(R"("ResponseRules":[],"ResponseRules":[])"), INVALID, "ResponseRules", "duplicate_key"},
      {"duplicate Split", desc(R"("Split":"6F","ResponseRules":[{}],"Split":"6F")"), INVALID, "Split", "duplicate_key"},
      {"contract key FN", desc(R"("ResponseRules":[{}],"FN":"a")"), INVALID, "FN", "unknown_key"},
      {"contract key Name", desc(R"("Name":"a","ResponseRules":[{}])"), INVALID, "Name", "unknown_key"},
      {"stranger key", desc(R"("ResponseRules":[{}],"Bar":1)"), INVALID, nullptr, "unknown_key"},

      {"padding 0x20", desc(R"("ResponseRules":[{}],"LeftPadding":"0x20")"), OK, nullptr, nullptr},
      {"padding 20", desc(R"("ResponseRules":[{}],"RightPadding":"20")"), OK, nullptr, nullptr},
      {"padding ff", desc(R"("ResponseRules":[{}],"LeftPadding":"ff")"), OK, nullptr, nullptr},
      {"padding null", desc(R"("ResponseRules":[{}],"LeftPadding":null)"), OK, nullptr, nullptr},
      {"padding 0X20", desc(R"("ResponseRules":[{}],"LeftPadding":"0X20")"), INVALID, "LeftPadding", "bad_padding"},
      {"padding 2", desc(R"("ResponseRules":[{}],"RightPadding":"2")"), INVALID, "RightPadding", "bad_padding"},
      {"padding 0x2", desc(R"("ResponseRules":[{}],"LeftPadding":"0x2")"), INVALID, "LeftPadding", "bad_padding"},
      {"padding 020", desc(R"("ResponseRules":[{}],"LeftPadding":"020")"), INVALID, "LeftPadding", "bad_padding"},
      {"padding number", desc(R"("ResponseRules":[{}],"RightPadding":32)"), INVALID, "RightPadding", "wrong_type"},

      {"endian true", desc(R"("ResponseRules":[{}],"IsBigEndian":true)"), OK, nullptr, nullptr},
      {"endian 0", desc(R"("ResponseRules":[{}],"IsBigEndian":0)"), OK, nullptr, nullptr},
      {"endian 1.0", desc(R"("ResponseRules":[{}],"IsBigEndian":1.0)"), OK, nullptr, nullptr},
      {"endian null", desc(R"("ResponseRules":[{}],"IsBigEndian":null)"), INVALID, "IsBigEndian", "bad_endian"},
      {"endian 2", desc(R"("ResponseRules":[{}],"IsBigEndian":2)"), INVALID, "IsBigEndian", "bad_endian"},
      {"endian string", desc(R"("ResponseRules":[{}],"IsBigEndian":"true")"), INVALID, "IsBigEndian", "bad_endian"},

      {"Split null", desc(R"("ResponseRules":[{}],"Split":null)"), OK, nullptr, nullptr},
      {"Split 32 bytes", desc(R"("ResponseRules":[{}],"Split":"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F")"), OK, nullptr, nullptr},
      {"Split 33 bytes", desc(R"("ResponseRules":[{}],"Split":"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20")"), INVALID, "Split", "wrong_type"},
      {"Split empty", desc(R"("ResponseRules":[{}],"Split":"")"), INVALID, "Split", "empty_value"},
      {"Split white space", desc(R"("ResponseRules":[{}],"Split":" \t ")"), INVALID, "Split", "empty_value"},
      {"Split odd digits", desc(R"("ResponseRules":[{}],"Split":"6F0")"), INVALID, "Split", "wrong_type"},
      {"Split space in pair", desc(R"("ResponseRules":[{}],"Split":"6 F")"), INVALID, "Split", "wrong_type"},
      {"Split number", desc(R"("ResponseRules":[{}],"Split":6)"), INVALID, "Split", "wrong_type"},

      {"length pos null", desc(R"("ResponseRules":[{}],"SplitLengthPos":null)"), OK, nullptr, nullptr},
      {"length pos 0", desc(R"("ResponseRules":[{}],"Split":"70","SplitLengthPos":0)"), OK, nullptr, nullptr},
      {"length pos without Split", desc(R"("ResponseRules":[{}],"SplitLengthPos":3)"), OK, nullptr, nullptr},
      {"length pos -1", desc(R"("ResponseRules":[{}],"SplitLengthPos":-1)"), INVALID, "SplitLengthPos", "bad_length_pos"},
      {"length pos 1.5", desc(R"("ResponseRules":[{}],"SplitLengthPos":1.5)"), INVALID, "SplitLengthPos", "wrong_type"},
      {"length pos string", desc(R"("ResponseRules":[{}],"SplitLengthPos":"1")"), INVALID, "SplitLengthPos", "wrong_type"},
      {"length pos true", desc(R"("ResponseRules":[{}],"SplitLengthPos":true)"), INVALID, "SplitLengthPos", "wrong_type"},
  };
  // clang-format on
  run(cases);
}

TEST(ApduBundleContract, NullInputIsNotAnArray) {
  we_apdu_error error{};
  // The record is deliberately filled with a non-zero pattern, so the zero count and null commands
  // checked below must come from the parser resetting it on entry, not from initialisation.
  we_apdu_bundle parsed;
  std::memset(&parsed, 0xA5, sizeof(parsed));  // set empty on entry, whatever it held
  we_apdu_bundle_from_json(&error, nullptr, &parsed);
  EXPECT_EQ(error.status, INVALID);
  EXPECT_EQ(error.key, nullptr);
  EXPECT_EQ(str(error.reason), "not_array");
  EXPECT_EQ(parsed.count, 0u);
  EXPECT_EQ(parsed.commands, nullptr);
  // Destroying a record that a failed parse has emptied is part of the expected cleanup path.
  we_apdu_bundle_destroy(&parsed);
}

// A description that fails leaves no trace of the members read before the fault, whatever
// kind of fault it is.
TEST(ApduBundleContract, FailedDescriptionIsLeftEmpty) {
  // This local Case shadows the file-level one and calls we_response_desc_from_json directly on a
  // parsed object, without a surrounding command.
  struct Case {
    const char* text;
    const char* key;
    const char* reason;
  };
  // These members set every optional description field before the fault, so any of them surviving
  // a failure would show up in the byte comparison below.
  const char* const good = R"("LeftPadding":"0x11","IsBigEndian":1,"Split":"6F","SplitLengthPos":2)";
  // Used only after the loop, to show that the same good members are kept when the rule list is
  // valid.
  const std::string rules = R"("ResponseRules":[{"FN":"a","FP":"0"}])";
  // clang-format off
  const std::vector<Case> cases = {
      {R"("Bogus":1)", nullptr, "unknown_key"},
      {R"("LeftPadding":"00")", "LeftPadding", "duplicate_key"},
      {R"("RightPadding":"0x1")", "RightPadding", "bad_padding"},
      {R"("ResponseRules":[])", "ResponseRules", "empty_rules"},
      {R"("ResponseRules":[{"FN":"a","FP":"0"},7])", nullptr, "not_object"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The faulty member always comes after the good ones. For example, "LeftPadding":"00" repeats
    // the key, giving duplicate_key only after 0x11 was already read.
    JsonDoc doc(std::string("{") + good + "," + c.text + "}");
    ASSERT_NE(doc.object(), nullptr);
    we_apdu_error error{};
    we_response_desc desc;
    // As with the bundle, the output starts as garbage, so a pass proves the function clears it.
    std::memset(&desc, 0xA5, sizeof(desc));
    we_response_desc_from_json(&error, doc.object(), &desc);
    EXPECT_EQ(error.status, INVALID);
    EXPECT_EQ(str(error.key), str(c.key));
    EXPECT_EQ(str(error.reason), c.reason);
    we_response_desc empty;
    std::memset(&empty, 0, sizeof(empty));
    // memcmp covers the whole struct, padding bytes included. The function must therefore wipe the
    // object completely, not just reset the fields it had set.
    EXPECT_EQ(std::memcmp(&desc, &empty, sizeof(desc)), 0);
    we_response_desc_destroy(&desc);
  }
  // The same members before a good rule list are kept.
  JsonDoc doc(std::string("{") + good + "," + rules + "}");
  we_apdu_error error{};
  we_response_desc desc{};
  // Here desc starts zeroed with {} rather than with the 0xA5 pattern.
  we_response_desc_from_json(&error, doc.object(), &desc);
  ASSERT_EQ(error.status, OK);
  // "0x11" is stored as 0x11, IsBigEndian 1 as true, and "Split":"6F" sets hasSplit.
  EXPECT_EQ(desc.leftPadding, 0x11);
  EXPECT_TRUE(desc.bigEndian);
  EXPECT_TRUE(desc.hasSplit);
  EXPECT_EQ(desc.lengthPos, 2u);
  EXPECT_EQ(desc.ruleCount, 1u);
  we_response_desc_destroy(&desc);
}

// EXPECT_EQ on the raw pointers compares addresses, not text. The key must therefore be the
// library's own constant, which stays valid after Bundle has released the input.
TEST(ApduBundleContract, ErrorKeysAreTheProgramsOwnStrings) {
  // The key is a static contract string, never a pointer into the (released) input.
  Bundle parsed(bundle({{"Timeout", "1.5"}}));
  ASSERT_EQ(str(parsed.error.key), "Timeout");
  EXPECT_EQ(parsed.error.key, WE_KEY_TIMEOUT);
  // SB is a contract key of another level, so it is refused as unknown_key but still reported
  // through its constant, unlike a stranger key.
  Bundle unknown(bundle({{"SB", "{}"}}));
  EXPECT_EQ(unknown.error.key, WE_KEY_SB);
}

// Three commands cover both parser kinds. The first has spaced Apdu and a null Timeout, the second
// sets every command and description field, and the third swaps ResponseDesc for a version-2
// responsePlan.
TEST(ApduBundle, StoresEveryCommandField) {
  const std::string text =
      "[" + command({{"Name", R"("Select AID")"}, {"Apdu", R"("00 A4 04 00")"}, {"Timeout", "null"}}) + "," +
      command({{"Name", R"("Read")"},
               {"Apdu", R"("00b2010c00")"},
               {"RequireFingerPrint", "1.0"},
               {"ResponseType", R"("string")"},
               {"Timeout", "120000"},
               {"Channel", R"("contact")"},
               {"ResponseDesc",
                R"({"ResponseRules":[{"FN":"a","FP":"0"},{"FN":"b","FP":"1","ResponseType":"bytes"}],
                                   "LeftPadding":"0x20","RightPadding":"ff","IsBigEndian":1,
                                   "Split":"70 71","SplitLengthPos":1})"}}) +
      "," +
      command(
          {{"ResponseType", R"("dec")"},
           {"Timeout", "7"},
           {"ResponseDesc", kRemove},
           {"responsePlan", R"({"version":2,"LeftPadding":"20","root":{"rules":[{"FN":"x","FP":"0"}]}})"}}) +
      "]";
  JsonDoc doc(text);
  ASSERT_NE(doc.array(), nullptr);
  UTF8String before;
  UTF8String_init(&before);
  // The input is serialised before and after parsing, to show that from_json does not modify the
  // caller's tree.
  ASSERT_TRUE(JsonArray_toString(doc.array(), &before));

  we_apdu_error error{};
  we_apdu_bundle parsed{};
  we_apdu_bundle_from_json(&error, doc.array(), &parsed);
  // The streamed key and reason print only when the assertion fails, naming the member the parser
  // refused.
  ASSERT_EQ(error.status, OK) << str(error.key) << " " << str(error.reason);
  EXPECT_EQ(error.key, nullptr);
  EXPECT_EQ(error.reason, nullptr);

  // The input is left as it was.
  UTF8String after;
  UTF8String_init(&after);
  ASSERT_TRUE(JsonArray_toString(doc.array(), &after));
  EXPECT_EQ(std::string(before.bytes, before.length), std::string(after.bytes, after.length));
  UTF8String_destroy(&before);
  UTF8String_destroy(&after);
  // Views point into the bundle's own copy: the input may go away.
  JsonValue_free(doc.value);
  doc.value = nullptr;

  ASSERT_EQ(parsed.count, 3u);
  const we_apdu_command& first = parsed.commands[0];
  EXPECT_EQ(std::string(first.name, first.nameLength), "Select AID");
  // "00 A4 04 00" becomes the four bytes 00 A4 04 00, so the spaces between pairs do not end up in
  // the bytes.
  EXPECT_EQ(std::vector<uint8_t>(first.apdu, first.apdu + first.apduLength), apdu_test::hex("00A40400"));
  EXPECT_FALSE(first.requireFingerPrint);
  // A null Timeout is stored as the default of 30000 ms.
  EXPECT_EQ(first.timeoutMs, 30000u);
  // ResponseDesc selects the V1 parser, with hasDesc set and no plan.
  EXPECT_EQ(first.parser.kind, WE_PARSER_V1);
  EXPECT_EQ(first.parser.defaultType, WE_TYPE_HEX);
  EXPECT_TRUE(first.parser.hasDesc);
  EXPECT_FALSE(first.parser.hasPlan);
  EXPECT_EQ(first.parser.desc.ruleCount, 1u);
  EXPECT_FALSE(first.parser.desc.hasSplit);
  EXPECT_FALSE(first.parser.desc.hasLengthPos);
  EXPECT_EQ(first.parser.desc.leftPadding, 0);
  EXPECT_FALSE(first.parser.desc.bigEndian);

  const we_apdu_command& second = parsed.commands[1];
  EXPECT_EQ(std::string(second.name, second.nameLength), "Read");
  // Lower-case "00b2010c00" decodes to the same bytes as its upper-case form.
  EXPECT_EQ(std::vector<uint8_t>(second.apdu, second.apdu + second.apduLength), apdu_test::hex("00B2010C00"));
  // RequireFingerPrint 1.0 is stored as true.
  EXPECT_TRUE(second.requireFingerPrint);
  EXPECT_EQ(second.timeoutMs, 120000u);
  EXPECT_EQ(second.parser.defaultType, WE_TYPE_STRING);
  const we_response_desc& d = second.parser.desc;
  ASSERT_EQ(d.ruleCount, 2u);
  EXPECT_EQ(std::string(d.rules[0].name, d.rules[0].nameLength), "a");
  EXPECT_TRUE(d.rules[1].hasType);
  EXPECT_EQ(d.rules[1].type, WE_TYPE_BYTES);
  EXPECT_EQ(d.leftPadding, 0x20);
  // "ff" without a 0x prefix decodes to 0xFF.
  EXPECT_EQ(d.rightPadding, 0xFF);
  EXPECT_TRUE(d.bigEndian);
  ASSERT_TRUE(d.hasSplit);
  // "70 71" in Split becomes a two-byte marker.
  EXPECT_EQ(std::vector<uint8_t>(d.marker, d.marker + d.markerLength), apdu_test::hex("7071"));
  EXPECT_TRUE(d.hasLengthPos);
  EXPECT_EQ(d.lengthPos, 1u);

  const we_apdu_command& third = parsed.commands[2];
  EXPECT_EQ(third.timeoutMs, 7u);
  // A responsePlan selects V2, and the plan's own LeftPadding "20" is decoded into the plan, not
  // into a description.
  EXPECT_EQ(third.parser.kind, WE_PARSER_V2);
  EXPECT_EQ(third.parser.defaultType, WE_TYPE_DEC);
  EXPECT_FALSE(third.parser.hasDesc);
  ASSERT_TRUE(third.parser.hasPlan);
  EXPECT_EQ(third.parser.plan.leftPadding, 0x20);
  EXPECT_EQ(third.parser.plan.ruleTotal, 1u);

  we_apdu_bundle_destroy(&parsed);
  // After destroy the record is back to count 0 and null commands, which is what lets the second
  // destroy below run on it.
  EXPECT_EQ(parsed.count, 0u);
  EXPECT_EQ(parsed.commands, nullptr);
  we_apdu_bundle_destroy(&parsed);  // safe twice
  // A null record pointer is accepted by destroy.
  we_apdu_bundle_destroy(nullptr);
}

// Records the stored values after defaults are applied: an absent, null, 0 or 0.0 Timeout all give
// 30000. Other values are stored as their integer value, so 1e5 gives 100000. The fingerprint flag
// reads 0.0 as false and 1e0 as true.
TEST(ApduBundle, TimeoutAndFingerprintFlagAreStoredAsGiven) {
  struct Case {
    const char* name;
    std::vector<Member> changes;
    uint64_t timeoutMs;
    bool fingerprint;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"Timeout absent", {}, 30000, false},
      {"Timeout null", {{"Timeout", "null"}}, 30000, false},
      {"Timeout 0", {{"Timeout", "0"}}, 30000, false},
      {"Timeout 0.0", {{"Timeout", "0.0"}}, 30000, false},
      {"Timeout 1", {{"Timeout", "1"}}, 1, false},
      {"Timeout 1e5", {{"Timeout", "1e5"}}, 100000, false},
      {"Timeout 120000", {{"Timeout", "120000"}}, 120000, false},
      {"fingerprint 0.0", {{"RequireFingerPrint", "0.0"}}, 30000, false},
      {"fingerprint 1e0", {{"RequireFingerPrint", "1e0"}}, 30000, true},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bundle parsed(bundle(c.changes));
    // The key and reason print only when the assertion fails, naming why an expected-valid variant
    // was refused.
    ASSERT_TRUE(parsed.ok()) << str(parsed.error.key) << " " << str(parsed.error.reason);
    ASSERT_EQ(parsed.bundle.count, 1u);
    EXPECT_EQ(parsed.bundle.commands[0].timeoutMs, c.timeoutMs);
    EXPECT_EQ(parsed.bundle.commands[0].requireFingerPrint, c.fingerprint);
  }
}

TEST(ApduBundle, LongApduAndManyCommandsHaveNoUpperBound) {
  // 140000 hex digits decode to 70000 bytes of 0xAA, well beyond any short length field.
  std::string apdu(2 * 70000, 'A');
  std::string text = "[";
  // 500 commands show that the command count has no small cap either. Only the first command
  // carries the long APDU, which keeps the text size down.
  for (int i = 0; i < 500; ++i) {
    if (i > 0) text += ",";
    text += command({{"Apdu", ("\"" + (i == 0 ? apdu : std::string("00B0")) + "\"").c_str()}});
  }
  text += "]";
  Bundle parsed(text);
  ASSERT_TRUE(parsed.ok()) << str(parsed.error.reason);
  EXPECT_EQ(parsed.bundle.count, 500u);
  EXPECT_EQ(parsed.bundle.commands[0].apduLength, 70000u);
  // Index 69999 is the last decoded byte, so this checks the decode ran to the end.
  EXPECT_EQ(parsed.bundle.commands[0].apdu[69999], 0xAA);
}

TEST(ApduBundle, ReusingAParsedBundleStartsEmpty) {
  Bundle parsed(bundle());
  ASSERT_TRUE(parsed.ok());
  // A second parse into the same record after destroying it; failure leaves it empty.
  parsed.parse(bundle({{"Name", "1"}}));
  EXPECT_EQ(parsed.error.status, INVALID);
  EXPECT_EQ(parsed.bundle.count, 0u);
}

// Taking the parsed tree gives what parsing a copy of it gives, views into the tree
// included, and always leaves the caller's array empty.
TEST(ApduBundle, TakingTheTreeMatchesParsingACopy) {
  // The inputs mix successes and failures, including the bundle-level refusals "[]" and "[1]".
  // They show that taking gives the same result as copying in both cases.
  const std::vector<std::string> texts = {
      bundle(),
      "[" + command() + "," + command({{"Name", R"("Read")"}, {"Timeout", "500"}}) + "]",
      bundle({{"ResponseDesc", R"({"ResponseRules":[{"FN":"s","FS":"84","FL":"2","FV":{"01":"one"}}]})"}}),
      bundle({{"Name", "1"}}),
      "[" + command() + "," + command({{"Apdu", R"("0")"}}) + "]",
      "[]",
      "[1]",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    Bundle copied(text);
    JsonDoc doc(text);
    ASSERT_NE(doc.array(), nullptr);
    // The raw JsonArray is handed to the take function, which moves its items out.
    auto* input = static_cast<JsonArray*>(doc.value->data);
    we_apdu_error error{};
    we_apdu_bundle taken{};
    we_apdu_bundle_take_json(&error, input, &taken);
    // The caller's array is emptied even when the take fails, as the failing texts in the list
    // show.
    EXPECT_EQ(input->count, 0u);
    EXPECT_EQ(input->items, nullptr);
    EXPECT_EQ(error.status, copied.error.status);
    EXPECT_EQ(str(error.key), str(copied.error.key));
    EXPECT_EQ(str(error.reason), str(copied.error.reason));
    ASSERT_EQ(taken.count, copied.bundle.count);
    // json.count must match as well, so taking keeps exactly as much of the tree as copying does.
    EXPECT_EQ(taken.json.count, copied.bundle.json.count);
    for (size_t i = 0; i < taken.count; ++i) {
      const we_apdu_command& mine = taken.commands[i];
      const we_apdu_command& theirs = copied.bundle.commands[i];
      EXPECT_EQ(std::string(mine.name, mine.nameLength), std::string(theirs.name, theirs.nameLength));
      ASSERT_EQ(mine.apduLength, theirs.apduLength);
      EXPECT_EQ(0, std::memcmp(mine.apdu, theirs.apdu, mine.apduLength));
      EXPECT_EQ(mine.timeoutMs, theirs.timeoutMs);
      EXPECT_EQ(mine.parser.kind, theirs.parser.kind);
      EXPECT_EQ(mine.parser.desc.ruleCount, theirs.parser.desc.ruleCount);
      // The views point into the bundle's own tree.
      const auto* first = static_cast<const JsonObject*>(taken.json.items[i].data);
      EXPECT_EQ(mine.name, static_cast<const UTF8String*>(first->pairs[0].value.data)->bytes);
    }
    we_apdu_bundle_destroy(&taken);
  }
  we_apdu_error error{};
  we_apdu_bundle taken{};
  // A null array is refused with not_array, as in from_json.
  we_apdu_bundle_take_json(&error, nullptr, &taken);
  EXPECT_EQ(str(error.reason), "not_array");
}

// The same sweep for taking: the input is emptied on every path, and whatever was taken
// is released (checked by ASan).
TEST(ApduBundleFaults, TakingReportsEveryAllocationFailureCleanly) {
  // The second command's rule with FS, FL and FV makes parsing reach allocations inside rules.
  const std::string text =
      "[" + command() + "," +
      command({{"ResponseDesc", R"({"ResponseRules":[{"FN":"x","FS":"9F 36","FL":"2","FV":{"01":"one"}}]})"}}) + "]";
  bool succeeded = false;
  // k counts up until one run gets through unharmed, which ends the sweep. The 100000 limit only
  // stops a run that never succeeds.
  for (int64_t k = 0; k < 100000 && !succeeded; ++k) {
    SCOPED_TRACE(k);
    // The document is rebuilt on every iteration, because the previous take emptied it.
    JsonDoc doc(text);
    ASSERT_NE(doc.array(), nullptr);
    auto* input = static_cast<JsonArray*>(doc.value->data);
    we_apdu_error error{};
    we_apdu_bundle taken{};
    // Fault injection covers only the take call. It is disarmed with -1 before any assertion, so
    // the test's own allocations are never failed.
    we_alloc_fail_after_here(k);
    we_apdu_bundle_take_json(&error, input, &taken);
    we_alloc_fail_after_here(-1);
    // The input is emptied on the failure paths too.
    EXPECT_EQ(input->count, 0u);
    if (error.status == OK) {
      succeeded = true;
      EXPECT_EQ(taken.count, 2u);
    } else {
      // An allocation failure must surface as WE_APDU_NO_MEMORY, never as a validation error. A
      // key or reason here would show where the two got mixed up.
      ASSERT_EQ(error.status, WE_APDU_NO_MEMORY) << str(error.key) << " " << str(error.reason);
      EXPECT_EQ(taken.count, 0u);
      EXPECT_EQ(taken.commands, nullptr);
      EXPECT_EQ(taken.json.count, 0u);
    }
    // Destroying after every iteration is the path ASan watches for leaks of partially taken
    // trees.
    we_apdu_bundle_destroy(&taken);
  }
  EXPECT_TRUE(succeeded);
}

// Fails the k-th allocation for every k: each run either succeeds or reports status 3
// with no key and no reason, leaving the bundle empty; nothing leaks (checked by ASan).
TEST(ApduBundleFaults, EveryAllocationFailureIsReportedCleanly) {
  // The second command nests splits, children and an SB sub-rule in a version-2 plan. The third
  // packs FM, FC, FV and FD into one rule plus Split and SplitLengthPos, so the sweep passes
  // through every kind of nested allocation.
  const std::string text =
      "[" + command() + "," +
      command({{"ResponseDesc", kRemove},
               {"responsePlan", R"({"version":2,"root":{"split":{"marker":"6F","maxRecords":4},
                  "children":[{"rules":[{"FN":"a","FP":"0","SB":{"1":{"FN":"b","FP":"1","FL":"1"}}}]},
                              {"split":{"marker":"84","maxRecords":2,"lengthPos":1},"children":[{"rules":[{"FS":"84","FL":"2"}]}]}]}})"}}) +
      "," +
      command({{"ResponseDesc",
                R"({"ResponseRules":[{"FN":"x","FS":"9F 36","FL":"2","FM":"true","FC":"Hex|Left:2",
                 "FV":{"01":"one"},"FD":{"1":{"FN":"len","FP":"0","FL":"1"}}}],"Split":"70","SplitLengthPos":1})"}}) +
      "]";
  // One document serves all iterations, because from_json leaves its input unchanged.
  JsonDoc doc(text);
  ASSERT_NE(doc.array(), nullptr);
  bool succeeded = false;
  int failures = 0;
  for (int64_t k = 0; k < 100000 && !succeeded; ++k) {
    we_apdu_error error{};
    we_apdu_bundle parsed{};
    we_alloc_fail_after_here(k);
    we_apdu_bundle_from_json(&error, doc.array(), &parsed);
    we_alloc_fail_after_here(-1);
    if (error.status == OK) {
      succeeded = true;
      EXPECT_EQ(parsed.count, 3u);
    } else {
      ++failures;
      // The trace is opened only in the failure branch, so it tags just those assertions with k.
      SCOPED_TRACE(k);
      ASSERT_EQ(error.status, WE_APDU_NO_MEMORY) << str(error.key) << " " << str(error.reason);
      // Unlike validation errors, a memory failure carries neither key nor reason.
      EXPECT_EQ(error.key, nullptr);
      EXPECT_EQ(error.reason, nullptr);
      EXPECT_EQ(parsed.count, 0u);
      EXPECT_EQ(parsed.commands, nullptr);
    }
    // Release runs on both outcomes, and ASan reports anything a failed attempt left allocated.
    we_apdu_bundle_destroy(&parsed);
  }
  EXPECT_TRUE(succeeded);
  EXPECT_GT(failures, 10);  // the sweep reached allocations inside rules and plans
}

}  // namespace
