/*
 * Tests version-2 response plans from two sides. we_plan_v2_from_json validates a JSON plan into a
 * tree of split nodes and rule leaves and reports the first error as a status, key and reason.
 * parse_response runs a bundle built around such a plan against response bytes and gives either
 * exact result JSON or a data-error reason. Small string builders compose the plan JSON used by
 * the tables. A randomized test at the end checks two-level cutting against a naive model written
 * from the cutting rules.
 */
#include "bundle/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "apdu_test_support.h"

namespace {

using apdu_test::Bundle;
using apdu_test::hex;
using apdu_test::JsonDoc;
using apdu_test::parse_response;
using apdu_test::str;
using apdu_test::with_plan;

constexpr int OK = WE_APDU_OK;
constexpr int INVALID = WE_APDU_INVALID;
constexpr int DATA = WE_APDU_DATA;

// A leaf that stores each record it sees, whole, as hex under "r".
constexpr const char* kDumpLeaf = R"({"rules":[{"FN":"r","FP":"0"}]})";

// Builds a split node: splitMembers go inside "split" and children are joined into "children".
// Passing "" for children gives an empty array.
std::string split(const std::string& splitMembers, const std::string& children = kDumpLeaf) {
  return R"({"split":{)" + splitMembers + R"(},"children":[)" + children + "]}";
}

// Wraps a root node in a plan with version 2 and no other plan keys.
std::string plan(const std::string& root) { return R"({"version":2,"root":)" + root + "}"; }

// A chain of nodes: splits down to a leaf at the given depth (the root is depth 1).
std::string chain(int depth) {
  // Each level adds a split with marker 6F and maxRecords 1, so chain(8) is seven splits above one
  // leaf.
  if (depth == 1) return kDumpLeaf;
  return split(R"("marker":"6F","maxRecords":1)", chain(depth - 1));
}

// One rule with a sub-block of n sub-rules: n + 1 rules in all.
std::string rule_with_sub_block(int n) {
  // Sub-rule keys are decimal strings. For example, n = 2 gives
  // {"FN":"a","FP":"0","SB":{"0":{"FP":"0"},"1":{"FP":"0"}}}.
  std::string rule = R"({"FN":"a","FP":"0","SB":{)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) rule += ",";
    rule += "\"" + std::to_string(i) + R"(":{"FP":"0"})";
  }
  return rule + "}}";
}

// Joins the given rule texts unchanged, so a case can slip in a non-object element such as "1".
std::string leaf_of(const std::vector<std::string>& rules) {
  std::string leaf = R"({"rules":[)";
  for (size_t i = 0; i < rules.size(); ++i) leaf += (i > 0 ? "," : "") + rules[i];
  return leaf + "]}";
}

// One validation row. key and reason are null for a plan that is accepted.
struct Case {
  const char* name;
  std::string json;
  int status;
  const char* key;
  const char* reason;
};

// Values are checked as members appear and missing keys only afterwards, so {"root":1,"root":1}
// reports root/wrong_type rather than a missing version. Keys outside the contract are reported
// with a null key, and contract keys in the wrong place name themselves. A node holding both rules
// and split reports under "split". A plan may be 8 levels deep and hold 1024 rules in total,
// counting sub-block rules and counting across leaves: 1000 + 24 is accepted, 1000 + 30 is not.
// Elements are checked in order, so the rule limit or a bad element wins depending on which comes
// first.
TEST(PlanValidation, KeysValuesAndStructure) {
  const std::string leaf = kDumpLeaf;
  // clang-format off
  const std::vector<Case> cases = {
      {"minimal leaf plan", plan(leaf), OK, nullptr, nullptr},
      {"version 2.0", R"({"version":2.0,"root":)" + leaf + "}", OK, nullptr, nullptr},
      {"paddings and byte order", R"({"root":)" + leaf + R"(,"IsBigEndian":true,"LeftPadding":"0x20","RightPadding":null,"version":2})", OK, nullptr, nullptr},
      {"empty plan", "{}", INVALID, "version", "missing_key"},
      {"no version", R"({"root":)" + leaf + "}", INVALID, "version", "missing_key"},
      {"version 1", R"({"version":1,"root":)" + leaf + "}", INVALID, nullptr, "bad_version"},
      {"version 3 without root", R"({"version":3})", INVALID, nullptr, "bad_version"},
      {"version string", R"({"version":"2","root":)" + leaf + "}", INVALID, "version", "wrong_type"},
      {"version 2.5", R"({"version":2.5,"root":)" + leaf + "}", INVALID, "version", "wrong_type"},
      {"no root", R"({"version":2})", INVALID, "root", "missing_key"},
      {"root array", R"({"version":2,"root":[]})", INVALID, "root", "wrong_type"},
      {"duplicate version", R"({"version":2,"version":2,"root":)" + leaf + "}", INVALID, "version", "duplicate_key"},
      {"duplicate root before its value", R"({"root":1,"root":1})", INVALID, "root", "wrong_type"},
      {"contract key in plan", R"({"version":2,"rules":[],"root":)" + leaf + "}", INVALID, "rules", "unknown_key"},
      {"stranger key in plan", R"({"version":2,"Version":2})", INVALID, nullptr, "unknown_key"},
      {"bad padding", R"({"version":2,"LeftPadding":"0X20"})", INVALID, "LeftPadding", "bad_padding"},
      {"padding number", R"({"version":2,"RightPadding":32})", INVALID, "RightPadding", "wrong_type"},
      {"bad byte order", R"({"version":2,"IsBigEndian":null})", INVALID, "IsBigEndian", "bad_endian"},

      {"empty node", plan("{}"), INVALID, "rules", "missing_key"},
      {"rules and split", plan(R"({"rules":[{}],"split":{"marker":"6F","maxRecords":1}})"), INVALID, "split", "split_and_rules"},
      {"rules and children", plan(R"({"children":[],"rules":[{}]})"), INVALID, "split", "split_and_rules"},
      {"children only", plan(R"({"children":[)" + leaf + "]}"), INVALID, "split", "missing_key"},
      {"split only", plan(R"({"split":{"marker":"6F","maxRecords":1}})"), INVALID, "children", "missing_key"},
      {"rules empty", plan(R"({"rules":[]})"), INVALID, "rules", "empty_rules"},
      {"rules object", plan(R"({"rules":{}})"), INVALID, "rules", "wrong_type"},
      {"rule not object", plan(R"({"rules":[{},2]})"), INVALID, nullptr, "not_object"},
      {"rule error unchanged", plan(R"({"rules":[{"FP":7}]})"), INVALID, "FP", "not_number_or_pattern"},
      {"split array", plan(R"({"split":[],"children":[]})"), INVALID, "split", "wrong_type"},
      {"children object", plan(R"({"split":{},"children":{}})"), INVALID, "children", "wrong_type"},
      {"duplicate rules", plan(R"({"rules":[{}],"rules":[{}]})"), INVALID, "rules", "duplicate_key"},
      {"contract key in node", plan(R"({"rules":[{}],"marker":"6F"})"), INVALID, "marker", "unknown_key"},
      {"stranger key in node", plan(R"({"leaf":true})"), INVALID, nullptr, "unknown_key"},
      {"empty children", plan(split(R"("marker":"6F","maxRecords":1)", "")), INVALID, "children", "empty_children"},
      {"split checked before empty children", plan(split("", "")), INVALID, "marker", "missing_key"},
      {"child not object", plan(split(R"("marker":"6F","maxRecords":1)", leaf + ",[]")), INVALID, nullptr, "not_object"},
      {"child error unchanged", plan(split(R"("marker":"6F","maxRecords":1)", "{}")), INVALID, "rules", "missing_key"},

      {"split empty object", plan(split("")), INVALID, "marker", "missing_key"},
      {"split without marker", plan(split(R"("maxRecords":1)")), INVALID, "marker", "missing_key"},
      {"split without maxRecords", plan(split(R"("marker":"6F")")), INVALID, "maxRecords", "missing_key"},
      {"marker spaced pairs", plan(split(R"("marker":" 6F\t70 ","maxRecords":1)")), OK, nullptr, nullptr},
      {"marker empty", plan(split(R"("marker":"","maxRecords":1)")), INVALID, "marker", "empty_value"},
      {"marker white space", plan(split(R"("marker":"  ","maxRecords":1)")), INVALID, "marker", "empty_value"},
      {"marker odd digits", plan(split(R"("marker":"6F7","maxRecords":1)")), INVALID, "marker", "wrong_type"},
      {"marker 33 bytes", plan(split(R"("marker":"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20","maxRecords":1)")), INVALID, "marker", "wrong_type"},
      {"marker number", plan(split(R"("marker":6,"maxRecords":1)")), INVALID, "marker", "wrong_type"},
      {"lengthPos 0", plan(split(R"("marker":"6F","maxRecords":1,"lengthPos":0)")), OK, nullptr, nullptr},
      {"lengthPos null", plan(split(R"("marker":"6F","maxRecords":1,"lengthPos":null)")), INVALID, "lengthPos", "wrong_type"},
      {"lengthPos -1", plan(split(R"("marker":"6F","maxRecords":1,"lengthPos":-1)")), INVALID, "lengthPos", "bad_length_pos"},
      {"lengthPos 1.5", plan(split(R"("marker":"6F","maxRecords":1,"lengthPos":1.5)")), INVALID, "lengthPos", "wrong_type"},
      {"maxRecords 1", plan(split(R"("marker":"6F","maxRecords":1)")), OK, nullptr, nullptr},
      {"maxRecords 256", plan(split(R"("marker":"6F","maxRecords":256)")), OK, nullptr, nullptr},
      {"maxRecords 0", plan(split(R"("marker":"6F","maxRecords":0)")), INVALID, "maxRecords", "bad_max_records"},
      {"maxRecords 257", plan(split(R"("marker":"6F","maxRecords":257)")), INVALID, "maxRecords", "bad_max_records"},
      {"maxRecords -3", plan(split(R"("marker":"6F","maxRecords":-3)")), INVALID, "maxRecords", "bad_max_records"},
      {"maxRecords string", plan(split(R"("marker":"6F","maxRecords":"2")")), INVALID, "maxRecords", "wrong_type"},
      {"maxRecords 1.5", plan(split(R"("marker":"6F","maxRecords":1.5)")), INVALID, "maxRecords", "wrong_type"},
      {"duplicate marker", plan(split(R"("marker":"6F","marker":"6F","maxRecords":1)")), INVALID, "marker", "duplicate_key"},
      {"contract key in split", plan(split(R"("marker":"6F","maxRecords":1,"Split":"6F")")), INVALID, "Split", "unknown_key"},

      {"depth 8 accepted", plan(chain(8)), OK, nullptr, nullptr},
      {"depth 9 refused", plan(chain(9)), INVALID, nullptr, "depth_exceeded"},
      {"1024 rules accepted", plan(leaf_of({rule_with_sub_block(1023)})), OK, nullptr, nullptr},
      {"sub-block of 1024 rules refused", plan(leaf_of({rule_with_sub_block(1024)})), INVALID, "rules", "too_many_rules"},
      {"1024 plain rules", plan(leaf_of(std::vector<std::string>(1024, "{}"))), OK, nullptr, nullptr},
      {"1025 plain rules", plan(leaf_of(std::vector<std::string>(1025, "{}"))), INVALID, "rules", "too_many_rules"},
      {"limit reached before a later bad element",
       plan(leaf_of([] { std::vector<std::string> r(2000, "{}"); r[1500] = "1"; return r; }())),
       INVALID, "rules", "too_many_rules"},
      {"bad element before the limit",
       plan(leaf_of([] { std::vector<std::string> r(2000, "{}"); r[1000] = "1"; return r; }())),
       INVALID, nullptr, "not_object"},
      {"a huge leaf stops at the limit", plan(leaf_of(std::vector<std::string>(200000, "{}"))), INVALID, "rules", "too_many_rules"},
      {"many children stop at the limit",
       plan(split(R"("marker":"6F","maxRecords":1)", [] { std::string c = kDumpLeaf;
          // Five thousand one-rule leaves: the running total passes 1024 at the 1025th child, so
          // the error is the rule limit.
          for (int i = 1; i < 5000; ++i) c += std::string(",") + kDumpLeaf; return c; }())),
       INVALID, "rules", "too_many_rules"},
      {"second leaf fills the plan exactly",
       plan(split(R"("marker":"6F","maxRecords":1)", leaf_of(std::vector<std::string>(1000, "{}")) + "," +
                                                     leaf_of(std::vector<std::string>(24, "{}")))),
       OK, nullptr, nullptr},
      {"second leaf one past the limit",
       plan(split(R"("marker":"6F","maxRecords":1)", leaf_of(std::vector<std::string>(1000, "{}")) + "," +
                                                     leaf_of(std::vector<std::string>(30, "{}")))),
       INVALID, "rules", "too_many_rules"},
      {"rules counted across leaves",
       plan(split(R"("marker":"6F","maxRecords":1)", leaf_of({rule_with_sub_block(511)}) + "," + leaf_of({rule_with_sub_block(512)}))),
       INVALID, "rules", "too_many_rules"},
  };
  // clang-format on
  for (const Case& c : cases) {
    // The plan text is cut to 300 characters because some plans here run to hundreds of kilobytes.
    SCOPED_TRACE(std::string(c.name) + ": " + c.json.substr(0, 300));
    JsonDoc doc(c.json);
    ASSERT_NE(doc.object(), nullptr);
    we_apdu_error error{};
    we_plan_v2 parsed;
    std::memset(&parsed, 0x5A, sizeof(parsed));  // zeroed on entry, whatever it held
    // Evaluation starts from the 0x5A fill, so the checks on failure below cannot pass by chance.
    we_plan_v2_from_json(&error, doc.object(), &parsed);
    EXPECT_EQ(error.status, c.status);
    EXPECT_EQ(str(error.key), str(c.key));
    EXPECT_EQ(str(error.reason), str(c.reason));
    if (c.status != OK) {
      // Released and zeroed on failure.
      EXPECT_EQ(parsed.root.children, nullptr);
      EXPECT_EQ(parsed.root.rules, nullptr);
      EXPECT_EQ(parsed.ruleTotal, 0u);
    }
    // The second destroy checks that destroying an already destroyed plan is accepted without
    // error.
    we_plan_v2_destroy(&parsed);
    we_plan_v2_destroy(&parsed);
  }
}

// A null object gives not_object with no key. ruleTotal counts every rule in every sub-block, and
// we_v2_count_rule counts one rule together with all rules nested under it.
TEST(PlanValidation, NullObjectAndRuleCounting) {
  we_apdu_error error{};
  we_plan_v2 parsed{};
  we_plan_v2_from_json(&error, nullptr, &parsed);
  EXPECT_EQ(error.status, INVALID);
  EXPECT_EQ(error.key, nullptr);
  EXPECT_EQ(str(error.reason), "not_object");

  // Nested sub-blocks count at every level: 1 + (1 + 2) + 1.
  JsonDoc doc(plan(leaf_of(
      {R"({"FP":"0","SB":{"0":{"FP":"0","SB":{"0":{"FP":"0"},"1":{"FP":"1"}}}}})", R"({"FP":"1"})"})));
  we_plan_v2_from_json(&error, doc.object(), &parsed);
  ASSERT_EQ(error.status, OK) << str(error.reason);
  EXPECT_EQ(parsed.ruleTotal, 5u);
  // The first rule counts itself, its one sub-rule and that sub-rule's two sub-rules: 4.
  EXPECT_EQ(we_v2_count_rule(&parsed.root.rules[0]), 4u);
  EXPECT_EQ(we_v2_count_rule(&parsed.root.rules[1]), 1u);
  we_plan_v2_destroy(&parsed);
}

// The spaced marker "70 71" is stored as the two bytes 70 71. hasLengthPos records that lengthPos
// was given, and ruleTotal sums both one-rule leaves.
TEST(PlanValidation, StoresSplitFields) {
  JsonDoc doc(plan(
      split(R"("marker":"70 71","maxRecords":12,"lengthPos":3)", std::string(kDumpLeaf) + "," + kDumpLeaf)));
  we_apdu_error error{};
  we_plan_v2 parsed{};
  we_plan_v2_from_json(&error, doc.object(), &parsed);
  ASSERT_EQ(error.status, OK);
  ASSERT_TRUE(parsed.root.isSplit);
  EXPECT_EQ(std::vector<uint8_t>(parsed.root.marker, parsed.root.marker + parsed.root.markerLength),
            hex("7071"));
  EXPECT_EQ(parsed.root.maxRecords, 12u);
  EXPECT_TRUE(parsed.root.hasLengthPos);
  EXPECT_EQ(parsed.root.lengthPos, 3u);
  ASSERT_EQ(parsed.root.childCount, 2u);
  EXPECT_FALSE(parsed.root.children[1].isSplit);
  EXPECT_EQ(parsed.root.children[1].ruleCount, 1u);
  EXPECT_EQ(parsed.ruleTotal, 2u);
  we_plan_v2_destroy(&parsed);
  // Destroy leaves the children pointer null.
  EXPECT_EQ(parsed.root.children, nullptr);
}

// One evaluation row: the root node JSON, the response body as hex, and the expected status,
// reason and result text.
struct EvalCase {
  const char* name;
  std::string root;
  std::string body;
  int status;
  const char* reason;
  std::string text;  // exact result JSON, "(none)" for no object
};

// Each row gets a bundle whose only command uses the row's plan. The bundle must parse, so a
// mistake in a row's plan stops at the ASSERT rather than showing up as an evaluation error. Data
// errors never carry a key, hence the null check.
void run_eval(const std::vector<EvalCase>& cases) {
  for (const EvalCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.root.substr(0, 300));
    Bundle parsed(with_plan(plan(c.root)));
    ASSERT_TRUE(parsed.ok()) << str(parsed.error.key) << " " << str(parsed.error.reason);
    const auto result = parse_response(&parsed.bundle.commands[0].parser, hex(c.body));
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.key, nullptr);
    EXPECT_EQ(str(result.reason), str(c.reason));
    EXPECT_EQ(result.text, c.text);
  }
}

std::string repeat(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// The expected dump of n records each holding the given hex text.
std::string dump(const std::string& record, int n) {
  std::string out = R"({"r":[)";
  for (int i = 0; i < n; ++i) out += (i > 0 ? ",\"" : "\"") + record + "\"";
  return out + "]}";
}

// Without lengthPos, a record runs from one marker to the next marker or the end of the input.
// With lengthPos, a segment starts at the marker and the byte lengthPos past the segment start
// gives the payload length. For example, in "70 02 AA BB 70 01 CC" with lengthPos 1, the length
// byte at 1 is 2, so the segment ends at 1 + 2 + 1 = 4, where 70 starts the next record. That
// record's length byte at 5 is 1, so it ends at 7, the end of the input. A segment that does not
// begin with the marker continues the current record. The root must begin with its marker, while a
// child split skips any bytes before its first marker and gives no_record when it finds none.
TEST(PlanEvaluation, CuttingWithAndWithoutLengthBytes) {
  const std::string m6F3 = R"("marker":"6F","maxRecords":3)";
  const std::string len70 = R"("marker":"70","maxRecords":8,"lengthPos":1)";
  // clang-format off
  const std::vector<EvalCase> cases = {
      {"root leaf sees the whole body", kDumpLeaf, "01 02 03", OK, nullptr, R"({"r":["010203"]})"},
      {"three records", split(m6F3), "6F01 6F02 6F03", OK, nullptr, R"({"r":["6F01","6F02","6F03"]})"},
      {"marker alone is a record", split(m6F3), "6F 6F01", OK, nullptr, R"({"r":["6F","6F01"]})"},
      {"multi-byte marker", split(R"("marker":"9F36","maxRecords":4)"), "9F3601 9F36 9F3602 03", OK, nullptr,
       R"({"r":["9F3601","9F36","9F360203"]})"},
      {"leading bytes at the root", split(m6F3), "90 6F01", DATA, "leading_bytes", "(none)"},
      {"input shorter than marker at the root", split(R"("marker":"6F70","maxRecords":3)"), "6F", DATA, "leading_bytes", "(none)"},
      {"max records exceeded", split(R"("marker":"6F","maxRecords":2)"), "6F01 6F02 6F03", DATA, "max_records_exceeded", "(none)"},

      {"length bytes", split(len70), "70 02 AA BB 70 01 CC", OK, nullptr, R"({"r":["7002AABB","7001CC"]})"},
      {"segment without marker continues the record", split(len70), "70 01 AA 05 01 BB", OK, nullptr, R"({"r":["7001AA0501BB"]})"},
      {"zero length segments", split(len70), "70 00 70 00", OK, nullptr, R"({"r":["7000","7000"]})"},
      {"marker byte is the length byte", split(R"("marker":"01","maxRecords":8,"lengthPos":0)"), "01 AA 01 BB 00", OK,
       nullptr, R"({"r":["01AA","01BB00"]})"},
      {"declared length exceeds payload", split(len70), "70 05 AA", DATA, "declared_length_exceeds_payload", "(none)"},
      {"missing length byte", split(len70), "70", DATA, "missing_length_byte", "(none)"},
      {"missing length byte in a continuation", split(len70), "70 01 AA 05", DATA, "missing_length_byte", "(none)"},
      {"huge length position", split(R"("marker":"70","maxRecords":8,"lengthPos":9007199254740992)"), "70 01 02",
       DATA, "missing_length_byte", "(none)"},
      {"length mode max records", split(R"("marker":"70","maxRecords":1,"lengthPos":1)"), "70 00 70 00", DATA,
       "max_records_exceeded", "(none)"},
      {"length mode leading bytes", split(len70), "01 70 00", DATA, "leading_bytes", "(none)"},
      {"two-byte marker: a segment starting with its first byte only continues the record",
       split(R"("marker":"7071","maxRecords":8,"lengthPos":2)"), "70 71 01 AA 70 72 00", OK, nullptr,
       R"({"r":["707101AA707200"]})"},

      {"child split skips bytes before its first marker",
       split(R"("marker":"6F","maxRecords":4)", split(R"("marker":"70","maxRecords":4)")),
       "6F 01 02 70 AA 70 BB 6F 70 CC", OK, nullptr, R"({"r":["70AA","70BB","70CC"]})"},
      {"no record below the root",
       split(R"("marker":"6F","maxRecords":4)", split(R"("marker":"70","maxRecords":4)")),
       "6F 70 01 6F 02", DATA, "no_record", "(none)"},
      {"every child sees every record",
       split(R"("marker":"6F","maxRecords":4)", std::string(kDumpLeaf) + R"(,{"rules":[{"FN":"s","FP":"1","FL":"1"}]})"),
       "6F 01 6F 02", OK, nullptr, R"({"r":["6F01","6F02"],"s":["01","02"]})"},
      {"default padding bytes are NUL",
       std::string(R"({"rules":[{"FN":"t","FP":"0","ResponseType":"string"}]})"),
       "00 41 42 00", OK, nullptr, R"({"t":["AB"]})"},
  };
  // clang-format on
  run_eval(cases);
}

// 256 records exactly fill maxRecords 256. The 257th record is refused, and no partial result is
// returned.
TEST(PlanEvaluation, MaxRecordsBoundary) {
  const std::string root = split(R"("marker":"6F","maxRecords":256)");
  const std::vector<EvalCase> cases = {
      {"256 records", root, repeat("6F01", 256), OK, nullptr, dump("6F01", 256)},
      {"257 records", root, repeat("6F01", 257), DATA, "max_records_exceeded", "(none)"},
  };
  run_eval(cases);
}

// The root has 1024 visits in its budget. Each root record and each child record costs one visit:
// full costs 4 × (1 + 255) = 1024, while over costs 3 × 256 + (1 + 256) = 1025.
TEST(PlanEvaluation, RecordVisitsBoundary) {
  // Four root records (4 visits), each cut by the child into 255 records: 1024 visits.
  const std::string root =
      split(R"("marker":"6F","maxRecords":256)", split(R"("marker":"70","maxRecords":256)"));
  const std::string full = repeat("6F" + repeat("7001", 255), 4);
  const std::string over = repeat("6F" + repeat("7001", 255), 3) + "6F" + repeat("7001", 256);
  // With length bytes every segment is a visit: each root record holds one child record
  // of 127 segments, so nine root records need 9 + 9 * 127 visits.
  const std::string lengthRoot = split(R"("marker":"6F","maxRecords":256,"lengthPos":1)",
                                       split(R"("marker":"70","maxRecords":1,"lengthPos":1)"));
  // Each root record here costs 1 + 127 = 128 visits, so nine root records cost 1152 and pass the
  // 1024 limit, while two cost 256 and fit.
  const std::vector<EvalCase> cases = {
      {"1024 visits", root, full, OK, nullptr, dump("7001", 1020)},
      {"1025 visits", root, over, DATA, "record_visits_exceeded", "(none)"},
      {"segments count as visits", lengthRoot, repeat("6F FE 70 00" + repeat("01 00", 126), 9), DATA,
       "record_visits_exceeded", "(none)"},
      {"one record of many segments", lengthRoot, repeat("6F FE 70 00" + repeat("01 00", 126), 2), OK,
       nullptr,
       R"({"r":[")" + repeat("7000" + repeat("0100", 126), 1) + R"(",")" +
           repeat("7000" + repeat("0100", 126), 1) + R"("]})"},
  };
  run_eval(cases);
}

// The body cuts at 20 into two records. t reads 20 41 42 2E and drops the left padding 20 and
// right padding 2E, leaving "AB". n reads 01 02 big-endian as 258, and FF FE as the signed value
// -2.
TEST(PlanEvaluation, PlanPaddingAndByteOrderReachEveryLeaf) {
  Bundle parsed(with_plan(
      R"({"version":2,"LeftPadding":"0x20","RightPadding":"2E","IsBigEndian":true,
          "root":{"split":{"marker":"20","maxRecords":2},"children":[{"rules":[
            {"FN":"t","FP":"0","FL":"4","ResponseType":"string"},
            {"FN":"n","FP":"4","FL":"2","ResponseType":"small_int"}]}]}})"));
  ASSERT_TRUE(parsed.ok()) << str(parsed.error.key) << " " << str(parsed.error.reason);
  const auto result =
      parse_response(&parsed.bundle.commands[0].parser, hex("20 41 42 2E 01 02 20 43 44 2E FF FE"));
  EXPECT_EQ(result.status, OK) << str(result.reason);
  EXPECT_EQ(result.text, R"({"t":["AB","CD"],"n":["258","-2"]})");
}

// Sibling split nodes each search the whole record they are given, so the bytes they pass
// over are charged to the parse's work budget: 1023 searches of a record fit in it when
// the record is half the budget's share per search, and not when it is one and a half.
TEST(PlanEvaluation, MarkerSearchesAreChargedToTheWorkBudget) {
  constexpr size_t kSearches = 1023;
  const std::string marker = repeat("00", 31) + "01";
  std::string children;
  for (size_t i = 0; i < kSearches; ++i) {
    children +=
        (i ? "," : "") + (R"({"split":{"marker":")" + marker +
                          R"(","maxRecords":1},"children":[{"rules":[{"FN":"a","FP":"0","FL":"1"}]}]})");
  }
  Bundle parsed(with_plan(R"({"version":2,"root":{"split":{"marker":"02","maxRecords":1},"children":[)" +
                          children + "]}}"));
  ASSERT_TRUE(parsed.ok()) << str(parsed.error.key) << " " << str(parsed.error.reason);
  // Every child must search nearly the whole record for its 32-byte marker, so the work is about
  // kSearches × size. Half a share per search uses about half of WE_MAX_PARSE_WORK, and one and a
  // half shares passes it.
  const size_t share = static_cast<size_t>(WE_MAX_PARSE_WORK / kSearches);
  for (const size_t size : {share / 2, share + share / 2}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> body(size, 0);
    // The root marker 02 sits at byte 0, so the whole body is one root record.
    body[0] = 0x02;
    // The only place 31 zero bytes are followed by 01 is the final 32 bytes, so each child's
    // single record is those bytes and its leaf reads its first byte as "00".
    body[size - 1] = 0x01;
    const auto result = parse_response(&parsed.bundle.commands[0].parser, body);
    if (size < share) {
      EXPECT_EQ(result.status, OK) << str(result.reason);
      EXPECT_EQ(result.text, R"({"a":[)" + repeat(R"("00",)", kSearches - 1) + R"("00"]})");
    } else {
      EXPECT_EQ(result.status, DATA);
      EXPECT_EQ(str(result.reason), "work_limit_exceeded");
      EXPECT_EQ(result.text, "(none)");
    }
  }
}

// Leaves at any depth convert with the command's "ResponseType" unless a rule names its own.
TEST(PlanEvaluation, CommandResponseTypeReachesEveryLeaf) {
  // The body "6F 70 41 42" is one root record. The child split finds 70 at offset 1, and both
  // rules read 41 42. The v rule takes the command's type, while h keeps hex. For small_int the
  // plan sets no IsBigEndian, so the value is read low byte first: 0x42 × 256 + 0x41 = 16961.
  const std::string root = split(R"("marker":"6F","maxRecords":4)",
                                 split(R"("marker":"70","maxRecords":4)",
                                       R"({"rules":[{"FN":"v","FP":"1","FL":"2"},
                                                    {"FN":"h","FP":"1","FL":"2","ResponseType":"hex"}]})"));
  struct Case {
    const char* type;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"hex", R"({"v":["4142"],"h":["4142"]})"},
      {"string", R"({"v":["AB"],"h":["4142"]})"},
      {"bytes", R"({"v":[[65,66]],"h":["4142"]})"},
      {"small_int", R"({"v":["16961"],"h":["4142"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Bundle parsed(with_plan(plan(root), c.type));
    ASSERT_TRUE(parsed.ok()) << str(parsed.error.key) << " " << str(parsed.error.reason);
    const auto result = parse_response(&parsed.bundle.commands[0].parser, hex("6F 70 41 42"));
    EXPECT_EQ(result.status, OK) << str(result.reason);
    EXPECT_EQ(result.text, c.text);
  }
}

TEST(PlanEvaluation, EightLevelsDeep) {
  // Each level cuts at 6F; the records shrink by nothing, so the leaf sees the whole body.
  Bundle parsed(with_plan(plan(chain(8))));
  ASSERT_TRUE(parsed.ok());
  const auto result = parse_response(&parsed.bundle.commands[0].parser, hex("6F0102"));
  EXPECT_EQ(result.status, OK);
  EXPECT_EQ(result.text, R"({"r":["6F0102"]})");
}

}  // namespace

namespace {

// A plain model of split-node cutting, written straight from the rules with naive
// searches, against which a two-level plan is compared on many small random bodies.
using Bytes = std::vector<uint8_t>;

// Mirrors the split members a plan node carries. lengthPos is only used when hasLengthPos is true.
struct ModelSplit {
  Bytes marker;
  bool hasLengthPos;
  size_t lengthPos;
  size_t maxRecords;
};

// A naive scan that returns the first index at or after `from` where the marker matches, or
// SIZE_MAX when none is found.
size_t model_find(const Bytes& input, size_t from, const Bytes& marker) {
  for (size_t i = from; i + marker.size() <= input.size(); ++i) {
    if (std::equal(marker.begin(), marker.end(), input.begin() + static_cast<long>(i))) return i;
  }
  return SIZE_MAX;
}

// True when the whole marker fits at `at` and matches there.
bool model_at(const Bytes& input, size_t at, const Bytes& marker) {
  return at + marker.size() <= input.size() &&
         std::equal(marker.begin(), marker.end(), input.begin() + static_cast<long>(at));
}

// Records of the input, or the reason of a cutting error.
std::string model_cut(const Bytes& input, const ModelSplit& split, bool isRoot, std::vector<Bytes>* records) {
  // Empty input gives no records and no error.
  const size_t n = input.size();
  if (n == 0) return "";
  size_t f = 0;
  if (isRoot) {
    if (!model_at(input, 0, split.marker)) return "leading_bytes";
  } else {
    f = model_find(input, 0, split.marker);
    if (f == SIZE_MAX) return "no_record";
  }
  while (f < n) {
    size_t end = n;
    if (split.hasLengthPos) {
      size_t segment = f;
      for (;;) {
        // The length byte would lie at or past the end of the input.
        if (segment + split.lengthPos >= n) return "missing_length_byte";
        // For example, with a segment at 0, lengthPos 1 and a length byte of 2, the segment ends
        // at 0 + 1 + 2 + 1 = 4.
        const size_t e = segment + split.lengthPos + input[segment + split.lengthPos] + 1;
        if (e > n) return "declared_length_exceeds_payload";
        // An end exactly at n closes the last record, and a marker at e starts a new one. Anything
        // else is a continuation segment of the same record.
        if (e == n || model_at(input, e, split.marker)) {
          end = e;
          break;
        }
        segment = e;
      }
    } else {
      // Searching past the marker's own bytes keeps the marker from matching itself, so the next
      // record starts at a later occurrence.
      const size_t next = model_find(input, f + split.marker.size(), split.marker);
      if (next != SIZE_MAX) end = next;
    }
    // The check comes before the append, so maxRecords records are allowed and the next one is the
    // error.
    if (records->size() >= split.maxRecords) return "max_records_exceeded";
    records->emplace_back(input.begin() + static_cast<long>(f), input.begin() + static_cast<long>(end));
    f = end;
  }
  return "";
}

// Gives two upper-case digits per byte, the form the dump leaf writes.
std::string hex_text(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// lengthPos is emitted only when hasLengthPos is set, matching how the model reads it.
std::string split_members(const ModelSplit& split) {
  return R"("marker":")" + hex_text(split.marker) + R"(","maxRecords":)" + std::to_string(split.maxRecords) +
         (split.hasLengthPos ? R"(,"lengthPos":)" + std::to_string(split.lengthPos) : "");
}

// The fixed seed makes a failing round reproduce. Markers are one or two bytes drawn from 6F/70,
// or from 01/02 in low rounds. lengthPos is 0 to 2, maxRecords is 1 to 4, and bodies are 1 to 14
// bytes.
TEST(PlanEvaluation, CuttingAgreesWithAPlainModel) {
  std::mt19937 random(20261217);
  bool low = false;
  auto make_split = [&random, &low] {
    ModelSplit split{};
    split.marker.resize(1 + random() % 2);
    for (uint8_t& b : split.marker) b = static_cast<uint8_t>(low ? 1 + random() % 2 : 0x6F + random() % 2);
    split.hasLengthPos = random() % 2 == 0;
    split.lengthPos = random() % 3;
    split.maxRecords = 1 + random() % 4;
    return split;
  };
  for (int round = 0; round < 4000; ++round) {
    // The root dumps each of its records under "r" and cuts each again for a child that
    // dumps under "s". With low marker bytes, length bytes often fall on marker bytes and
    // still fit the body.
    low = random() % 2 == 0;
    const ModelSplit outer = make_split();
    const ModelSplit inner = make_split();
    Bytes body(1 + random() % 14);
    for (uint8_t& b : body) {
      // In low rounds, body bytes 0 to 3 often equal marker bytes and make small length bytes.
      // Otherwise about a third of the bytes are 6F or 70 and the rest are 0 to 4.
      b = static_cast<uint8_t>(low ? random() % 4 : random() % 3 == 0 ? 0x6F + random() % 2 : random() % 5);
    }

    std::vector<Bytes> outerRecords;
    // The root is cut first, and each outer record is then cut for the inner split. The loop stops
    // at the first error.
    std::string error = model_cut(body, outer, true, &outerRecords);
    std::vector<std::string> r;
    std::vector<std::string> s;
    for (size_t i = 0; i < outerRecords.size() && error.empty(); ++i) {
      r.push_back(hex_text(outerRecords[i]));
      std::vector<Bytes> innerRecords;
      error = model_cut(outerRecords[i], inner, false, &innerRecords);
      for (const Bytes& record : innerRecords) s.push_back(hex_text(record));
    }
    std::string fields;
    // "r" comes before "s", and a field with no values is left out. With no fields at all the
    // expected text is "(none)".
    for (const auto& [name, values] : {std::pair{"r", r}, std::pair{"s", s}}) {
      if (values.empty()) continue;
      fields += std::string(fields.empty() ? "" : ",") + "\"" + name + "\":[";
      for (size_t i = 0; i < values.size(); ++i) fields += (i > 0 ? ",\"" : "\"") + values[i] + "\"";
      fields += "]";
    }
    const std::string expected = fields.empty() ? "(none)" : "{" + fields + "}";

    // The root split has two children: the dump leaf under "r", and the inner split whose leaf
    // dumps under "s".
    const std::string root =
        split(split_members(outer),
              std::string(kDumpLeaf) + "," + split(split_members(inner), R"({"rules":[{"FN":"s","FP":"0"}]})"));
    SCOPED_TRACE(root + " on " + hex_text(body));
    Bundle parsed(with_plan(plan(root)));
    ASSERT_TRUE(parsed.ok()) << str(parsed.error.key) << " " << str(parsed.error.reason);
    // The parser's result is handed to expect_outcome with the model's error reason, which is
    // empty when cutting succeeds, and the expected text.
    expect_outcome(parse_response(&parsed.bundle.commands[0].parser, body), error, expected);
  }
}

}  // namespace
