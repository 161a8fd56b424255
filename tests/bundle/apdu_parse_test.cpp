/*
 * Checks response parsing of one-command bundles: each case builds a bundle from description or
 * plan JSON through the shared helpers, parses a hex body with the command's parser, and compares
 * the status, reason and exact result text. Table tests pin down v1 record cutting in marker mode
 * and in length mode, and the limit on visited records. Further tests cover empty bodies, parsers
 * with neither a description nor a plan, errors, and the order of fields. Realistic whole
 * responses are replayed normally and with a failure injected at each allocation point. A
 * randomised test compares the cutting with a naive model written in this file.
 */
#include "bundle/apdu_parse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "apdu_test_support.h"
#include "platform/alloc.h"

namespace {

using apdu_test::Bundle;
using apdu_test::hex;
using apdu_test::parse_response;
using apdu_test::str;
using apdu_test::with_desc;
using apdu_test::with_plan;

// Short names for the two statuses the tables expect: success, and a data error that carries a
// reason.
constexpr int OK = WE_APDU_OK;
constexpr int DATA = WE_APDU_DATA;

// Stores each record, whole, as hex under "r".
constexpr const char* kDumpRules = R"("ResponseRules":[{"FN":"r","FP":"0"}])";

// Wraps the dump rule into a ResponseDesc object and adds any extra members after it. For example,
// split `"Split":"6F"` gives `{"ResponseRules":[...],"Split":"6F"}`, and an empty split gives the
// rules alone.
std::string dump_desc(const std::string& split) {
  return std::string("{") + kDumpRules + (split.empty() ? "" : "," + split) + "}";
}

// Concatenates unit times times; a count of zero or less gives an empty string.
std::string repeat(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// One row of a record-cutting table: the extra description members, the body in hex, and the
// expected status, reason and result text.
struct Case {
  const char* name;
  std::string split;  // extra "ResponseDesc" members
  std::string body;
  int status;
  // Null when no reason is expected; it is compared through str, so null and a missing reason both
  // read "(null)".
  const char* reason;
  std::string text;  // exact result JSON, "(none)" for no object
};

// Each case gets a freshly parsed bundle, so no state is carried from one row to the next. The
// ASSERT stops the whole table at the first description that fails to parse.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Only the first 80 hex characters of the body are traced, which keeps the long repeated
    // bodies of the visit-limit table readable.
    SCOPED_TRACE(std::string(c.name) + " [" + c.split + "] on " + c.body.substr(0, 80));
    Bundle parsed(with_desc(dump_desc(c.split)));
    ASSERT_TRUE(parsed.ok()) << str(parsed.error.key) << " " << str(parsed.error.reason);
    // with_desc always produces a single command, so the parser is always that of commands[0].
    const auto result = parse_response(&parsed.bundle.commands[0].parser, hex(c.body));
    EXPECT_EQ(result.status, c.status);
    // No row in these tables expects an error to name a key, only a reason.
    EXPECT_EQ(result.key, nullptr);
    EXPECT_EQ(str(result.reason), str(c.reason));
    EXPECT_EQ(result.text, c.text);
  }
}

// Without Split, the whole body is one record. With a marker, the bytes before the first marker
// form a record, and each later record starts at a marker. A marker at the current record's start
// does not cut. Only the final piece must reach three bytes. Trace of "01 02 6F 0A 0B 6F 0C":
// "0102" is cut before the first marker, "6F0A0B" runs to the next marker, and the two-byte tail
// "6F0C" is dropped.
TEST(V1Records, MarkerMode) {
  const std::string m = R"("Split":"6F")";
  // clang-format off
  const std::vector<Case> cases = {
      {"no split: one record, however short", "", "01", OK, nullptr, R"({"r":["01"]})"},
      {"no split ignores markers", "", "6F 01 6F 02", OK, nullptr, R"({"r":["6F016F02"]})"},
      {"data first, then marker-led records, short tail dropped", m, "01 02 6F 0A 0B 6F 0C", OK, nullptr,
       R"({"r":["0102","6F0A0B"]})"},
      {"short body without marker", m, "01 02", OK, nullptr, "(none)"},
      {"three bytes without marker", m, "01 02 03", OK, nullptr, R"({"r":["010203"]})"},
      {"body starting with the marker", m, "6F 01 02 6F 03 04", OK, nullptr, R"({"r":["6F0102","6F0304"]})"},
      {"adjacent markers do not cut", m, "6F 6F 01", OK, nullptr, R"({"r":["6F6F01"]})"},
      {"adjacent markers after data", m, "01 6F 6F 02", OK, nullptr, R"({"r":["01","6F6F02"]})"},
      {"two-byte record before a marker is kept", m, "6F 01 6F 02 03", OK, nullptr, R"({"r":["6F01","6F0203"]})"},
      {"trailing marker alone dropped", m, "6F 01 02 6F", OK, nullptr, R"({"r":["6F0102"]})"},
      {"multi-byte marker", R"("Split":"9F 36")", "01 9F 36 02 9F 9F 36 03", OK, nullptr,
       R"({"r":["01","9F36029F","9F3603"]})"},
      {"marker longer than a short body", R"("Split":"9F36")", "9F", OK, nullptr, "(none)"},
      {"marker longer than a 3-byte body", R"("Split":"01020304")", "01 02 03", OK, nullptr, R"({"r":["010203"]})"},
      {"length position without Split has no effect", R"("SplitLengthPos":1)", "70 09", OK, nullptr, R"({"r":["7009"]})"},
  };
  // clang-format on
  run(cases);
}

// In length mode, the byte at marker start plus SplitLengthPos counts the bytes after it, so a
// segment ends at start + pos + length + 1. A record runs over further segments until one ends at
// the body end or at a marker. Trace of "70 02 AA BB 70 01 CC": 0 + 1 + 2 + 1 = 4, where a marker
// starts, then 4 + 1 + 1 + 1 = 7, the body end.
TEST(V1Records, LengthMode) {
  // The marker is 70, and the length byte sits directly after it.
  const std::string l = R"("Split":"70","SplitLengthPos":1)";
  // clang-format off
  const std::vector<Case> cases = {
      {"two records", l, "70 02 AA BB 70 01 CC", OK, nullptr, R"({"r":["7002AABB","7001CC"]})"},
      {"segment not followed by the marker", l, "70 01 AA 05 01 BB", OK, nullptr, R"({"r":["7001AA0501BB"]})"},
      {"bytes before the first marker are a record", l, "01 70 01 AA", OK, nullptr, R"({"r":["01","7001AA"]})"},
      {"no marker, three bytes", l, "01 02 03", OK, nullptr, R"({"r":["010203"]})"},
      {"no marker, two bytes", l, "01 02", OK, nullptr, "(none)"},
      {"marker longer than body", R"("Split":"7071","SplitLengthPos":1)", "70", OK, nullptr, "(none)"},
      {"declared length exceeds payload", l, "70 05 AA", DATA, "declared_length_exceeds_payload", "(none)"},
      {"missing length byte", l, "70", DATA, "missing_length_byte", "(none)"},
      {"missing length byte in a continuation", l, "70 01 AA 05", DATA, "missing_length_byte", "(none)"},
      {"continuation exceeds payload", l, "70 01 AA 05 09", DATA, "declared_length_exceeds_payload", "(none)"},
      {"length position far beyond the body", R"("Split":"70","SplitLengthPos":9007199254740992)", "70 01 02", DATA,
       "missing_length_byte", "(none)"},
      {"length byte 255", l, "70 FF" + repeat("00", 255) + "70 00", OK, nullptr,
       R"({"r":["70FF)" + repeat("00", 255) + R"(","7000"]})"},
      {"length position 0 reads the marker byte", R"("Split":"01","SplitLengthPos":0)", "01 AA 01 BB 00", OK, nullptr,
       R"({"r":["01AA","01BB00"]})"},
      {"earlier error wins over later records", l, "70 00 70 09", DATA, "declared_length_exceeds_payload", "(none)"},
      {"two-byte marker: a segment starting with its first byte only continues the record",
       R"("Split":"7071","SplitLengthPos":2)", "70 71 01 AA 70 72 00", OK, nullptr, R"({"r":["707101AA707200"]})"},
  };
  // clang-format on
  run(cases);
}

// Up to 1024 records are visited; one more fails the whole parse with record_visits_exceeded and
// no object.
TEST(V1Records, RecordVisitLimit) {
  const std::string m = R"("Split":"6F")";
  std::string all = R"({"r":[)";
  // Builds the expected text for 1024 identical records, with commas only between entries.
  for (int i = 0; i < 1024; ++i) all += (i > 0 ? ",\"6F0102\"" : "\"6F0102\"");
  all += "]}";
  const std::vector<Case> cases = {
      {"1024 records", m, repeat("6F0102", 1024), OK, nullptr, all},
      {"1025 records", m, repeat("6F0102", 1025), DATA, "record_visits_exceeded", "(none)"},
      {"far more records", m, repeat("6F0102", 20000), DATA, "record_visits_exceeded", "(none)"},
      // The whole body is cut before any record is visited, so a cutting error far past
      // the visit limit still wins.
      {"cutting error after many records", R"("Split":"70","SplitLengthPos":1)",
       repeat("7000", 5000) + "7009", DATA, "declared_length_exceeds_payload", "(none)"},
      {"many length-mode records", R"("Split":"70","SplitLengthPos":1)", repeat("7000", 5000), DATA,
       "record_visits_exceeded", "(none)"},
  };
  run(cases);
}

// An empty body gives the same one-entry object, with an empty name and an empty array, for a v1
// description, a v2 plan and a parser with neither. In the last case, a non-empty body would
// instead be refused.
TEST(ApduParse, EmptyBodyGivesOneEmptyNamedEmptyArray) {
  Bundle v1(with_desc(dump_desc("")));
  Bundle v2(with_plan(
      R"({"version":2,"root":{"split":{"marker":"6F","maxRecords":1},"children":[{"rules":[{}]}]}})"));
  ASSERT_TRUE(v1.ok());
  ASSERT_TRUE(v2.ok());
  // A zero-initialised parser carries neither a description nor a plan.
  we_response_parser none{};
  const std::vector<const we_response_parser*> parsers = {&v1.bundle.commands[0].parser,
                                                          &v2.bundle.commands[0].parser, &none};
  for (const we_response_parser* parser : parsers) {
    // An empty vector makes parse_response pass a null data pointer with length zero.
    const auto result = parse_response(parser, std::vector<uint8_t>());
    EXPECT_EQ(result.status, OK);
    EXPECT_EQ(result.reason, nullptr);
    EXPECT_EQ(result.text, R"({"":[]})");
  }
}

// With neither a description nor a plan, a non-empty body is refused as invalid with reason
// "no_plan", and no object is returned.
TEST(ApduParse, ParserWithoutDescriptionOrPlan) {
  we_response_parser none{};
  const auto result = parse_response(&none, hex("9000"));
  EXPECT_EQ(result.status, WE_APDU_INVALID);
  EXPECT_EQ(result.key, nullptr);
  EXPECT_EQ(str(result.reason), "no_plan");
  EXPECT_EQ(result.text, "(none)");
}

// Rule a takes one byte at offset 0. Rule b asks for nine bytes of a three-byte body, so the
// record fails with field_out_of_range, and the "a" value already stored is not returned either.
TEST(ApduParse, ErrorsDiscardFieldsAlreadyStored) {
  // The first rule stores a value; the second fails on the same record.
  Bundle parsed(
      with_desc(R"({"ResponseRules":[{"FN":"a","FP":"0","FL":"1"},{"FN":"b","FP":"0","FL":"9"}]})"));
  ASSERT_TRUE(parsed.ok());
  const auto result = parse_response(&parsed.bundle.commands[0].parser, hex("01 02 03"));
  EXPECT_EQ(result.status, DATA);
  EXPECT_EQ(str(result.reason), "field_out_of_range");
  EXPECT_EQ(result.text, "(none)");
}

// The rule's offset lies past the three-byte body, so nothing is stored. That gives status OK with
// no object, unlike an empty body, which gives `{"":[]}`.
TEST(ApduParse, NoFieldGivesNoObject) {
  Bundle parsed(with_desc(R"({"ResponseRules":[{"FN":"a","FP":"10"}]})"));
  ASSERT_TRUE(parsed.ok());
  const auto result = parse_response(&parsed.bundle.commands[0].parser, hex("01 02 03"));
  EXPECT_EQ(result.status, OK);
  EXPECT_EQ(result.reason, nullptr);
  EXPECT_EQ(result.text, "(none)");
}

TEST(ApduParse, FieldsAppearInOrderOfFirstAppearanceAcrossRecords) {
  // Rule b finds nothing in the first record, so "a" comes first although both are named
  // in every record; values of one name collect in record order.
  Bundle parsed(with_desc(
      R"({"ResponseRules":[{"FN":"b","FS":"BB","FL":"1"},{"FN":"a","FP":"1","FL":"1"}],"Split":"6F"})"));
  ASSERT_TRUE(parsed.ok());
  // The records are "6F0102" and "6F03BB04". Rule a reads offset 1 in each, giving 01 then 03;
  // rule b finds BB only in the second record and takes the 04 after it.
  const auto result = parse_response(&parsed.bundle.commands[0].parser, hex("6F 01 02 6F 03 BB 04"));
  EXPECT_EQ(result.status, OK) << str(result.reason);
  EXPECT_EQ(result.text, R"({"a":["01","03"],"b":["04"]})");
}

// Whole responses: a command as the bundle carries it and the card's answer (status word
// removed), to the exact result text.
struct Whole {
  const char* name;
  // The full bundle JSON text, as built by with_desc or with_plan.
  std::string bundle;
  std::string body;
  std::string text;
};

// The same five cases feed both the plain replay and the allocation-fault replay, so each of them
// is parsed many times.
std::vector<Whole> realistic() {
  // SELECT by AID answered with an FCI template: 6F { 84 AID, A5 { 50 label, 87 priority, 5F2D language } }.
  const std::string fci =
      "6F 1F 84 07 A0 00 00 00 04 10 10 A5 14 50 0A 4D 61 73 74 65 72 43 61 72 64 87 01 01 5F 2D 02 65 6E";
  // The aid length is read through an FL object: one byte at position 3, which is the 07 after tag
  // 84. "fciLength" reads the byte at offset 1, 1F, shown as 31.
  const std::string fciRules = R"({"ResponseRules":[
      {"FN":"aid","FS":"84 07","FL":{"FP":"3","FL":"1"},"ResponseType":"hex"},
      {"FN":"label","FS":"50 0A","FL":"10"},
      {"FN":"priority","FS":"87 01","FL":"1","ResponseType":"bytes"},
      {"FN":"language","FS":"5F 2D 02","FL":"2"},
      {"FN":"fciLength","FP":"1","FL":"1","ResponseType":"bytes"}]})";
  // Values of ResponseType "bytes" appear as arrays of numbers; every other type appears as a
  // string.
  const std::string fciText =
      R"({"aid":["A0000000041010"],"label":["MasterCard"],"priority":[[1]],"language":["en"],"fciLength":[[31]]})";

  // READ RECORD of a file of two record templates 70 { 5A PAN, 5F24 expiry } and 70 { 5F20 holder }.
  const std::string records =
      "70 10 5A 08 54 13 33 00 00 00 01 23 5F 24 03 27 12 31 "
      "70 0A 5F 20 07 4A 20 53 4D 49 54 48";
  const std::string recordRules = R"([
      {"FN":"pan","FS":"5A 08","FL":"8"},
      {"FN":"expiry","FS":"5F 24 03","FL":"3"},
      {"FN":"holder","FS":"5F 20 07","FL":"7","ResponseType":"string"}])";
  const std::string recordText = R"({"pan":["5413330000000123"],"expiry":["271231"],"holder":["J SMITH"]})";

  // A status object: try counter, version, life-cycle state, serial as ASCII hex, lock flag.
  const std::string status = "9F 17 01 03 C1 02 01 02 C2 01 01 C3 04 31 41 32 42 DF 01 01 00";
  // With IsBigEndian, the version bytes 01 02 read as small_int give 258. FV maps a converted
  // value to text, so state 01 becomes "personalised", and the bytes value 3 matches the key "3"
  // for pinTriesText.
  const std::string statusRules = R"({"IsBigEndian":true,"ResponseRules":[
      {"FN":"pinTries","FS":"9F 17 01","FL":"1","ResponseType":"bytes"},
      {"FN":"version","FS":"C1 02","FL":"2","ResponseType":"small_int"},
      {"FN":"state","FS":"C2 01","FL":"1","FV":{"01":"personalised","07":"blocked"}},
      {"FN":"serial","FS":"C3 04","FL":"4","ResponseType":"dec"},
      {"FN":"locked","FS":"DF 01 01","FL":"1","ResponseType":"bool"},
      {"FN":"pinTriesText","FS":"9F 17 01","FL":"1","ResponseType":"bytes","FV":{"3":"three"}}]})";
  const std::string statusText =
      R"({"pinTries":[[3]],"version":["258"],"state":["personalised"],"serial":["6699"],"locked":["0"],"pinTriesText":["three"]})";

  // A log of application transaction counters: one value per occurrence of the tag.
  const std::string log = "9F 36 02 00 01 9F 36 02 00 2A 9F 36 02 01 00";
  // FM "true" stores every occurrence of the tag, not only the first. Here IsBigEndian is given as
  // 1, and the three counters 00 01, 00 2A and 01 00 give 1, 42 and 256.
  const std::string logRules =
      R"({"IsBigEndian":1,"ResponseRules":[{"FN":"atc","FS":"9F 36 02","FL":"2","FM":"true","ResponseType":"small_int"}]})";

  // The two record-file cases share their rules and expected text, so v1 length cutting and a v2
  // plan split with a length position must agree.
  return {
      {"FCI template", with_desc(fciRules, "string"), fci, fciText},
      {"record file, v1 length cutting",
       with_desc(R"({"Split":"70","SplitLengthPos":1,"ResponseRules":)" + recordRules + "}"), records,
       recordText},
      {"record file, plan with length bytes",
       with_plan(
           R"({"version":2,"root":{"split":{"marker":"70","lengthPos":1,"maxRecords":16},"children":[{"rules":)" +
           recordRules + "}]}}"),
       records, recordText},
      {"status object", with_desc(statusRules), status, statusText},
      {"counter log", with_desc(logRules), log, R"({"atc":["1","42","256"]})"},
  };
}

TEST(ApduParseWhole, RealisticResponses) {
  for (const Whole& w : realistic()) {
    SCOPED_TRACE(w.name);
    Bundle parsed(w.bundle);
    ASSERT_TRUE(parsed.ok()) << str(parsed.error.key) << " " << str(parsed.error.reason);
    const auto result = parse_response(&parsed.bundle.commands[0].parser, hex(w.body));
    EXPECT_EQ(result.status, OK) << str(result.reason);
    EXPECT_EQ(result.text, w.text);
  }
}

// Fails the k-th allocation of one response parse for every k: each run either gives the
// full result or status 3 with no object; nothing leaks (ASan) or crashes.
TEST(ApduParseFaults, EveryAllocationFailureIsReportedCleanly) {
  // Each case is parsed once per failure point k, starting from the first allocation.
  for (const Whole& w : realistic()) {
    SCOPED_TRACE(w.name);
    Bundle parsed(w.bundle);
    ASSERT_TRUE(parsed.ok());
    const std::vector<uint8_t> body = hex(w.body);
    bool succeeded = false;
    int failures = 0;
    // k rises until one run completes without hitting the budget. The 100000 cap only ends the
    // loop if no run ever succeeds.
    for (int64_t k = 0; k < 100000 && !succeeded; ++k) {
      we_apdu_error error{};
      JsonObject* out = nullptr;
      we_alloc_fail_after_here(k);
      we_apdu_parse(&error, &parsed.bundle.commands[0].parser, body.data(), body.size(), &out);
      // The budget is cleared at once, so the checks and the free that follow allocate normally.
      we_alloc_fail_after_here(-1);
      if (error.status == OK) {
        succeeded = true;
        EXPECT_EQ(apdu_test::object_text(out), w.text);
      } else {
        ++failures;
        SCOPED_TRACE(k);
        EXPECT_EQ(error.status, WE_APDU_NO_MEMORY) << str(error.reason);
        // A no-memory failure carries no reason text, unlike data errors.
        EXPECT_EQ(error.reason, nullptr);
        EXPECT_EQ(out, nullptr);
      }
      // free_object ignores null, so it runs on both the success and the failure path.
      apdu_test::free_object(out);
    }
    EXPECT_TRUE(succeeded);
    // At least one failed run shows that the parse really allocates, so the loop exercised
    // something.
    EXPECT_GT(failures, 0);
  }
  // The empty-body object is built under the same rule.
  bool succeeded = false;
  // Injected failures while building the empty-body object of a zero parser, up to 100 points.
  for (int64_t k = 0; k < 100 && !succeeded; ++k) {
    we_apdu_error error{};
    JsonObject* out = nullptr;
    we_response_parser none{};
    we_alloc_fail_after_here(k);
    we_apdu_parse(&error, &none, nullptr, 0, &out);
    we_alloc_fail_after_here(-1);
    succeeded = error.status == OK;
    if (!succeeded) {
      EXPECT_EQ(error.status, WE_APDU_NO_MEMORY);
      EXPECT_EQ(out, nullptr);
    } else {
      EXPECT_EQ(apdu_test::object_text(out), R"({"":[]})");
    }
    apdu_test::free_object(out);
  }
  EXPECT_TRUE(succeeded);
}

}  // namespace

namespace {

// A plain model of v1 record cutting, written straight from the rules with naive searches,
// against which the cutting is compared on many small random bodies.
using Bytes = std::vector<uint8_t>;

// Naive search: returns the first index at or after from where the marker matches, or SIZE_MAX.
// The `i + size <= body.size()` bound keeps the comparison inside the body.
size_t model_find(const Bytes& body, size_t from, const Bytes& marker) {
  for (size_t i = from; i + marker.size() <= body.size(); ++i) {
    if (std::equal(marker.begin(), marker.end(), body.begin() + static_cast<long>(i))) return i;
  }
  return SIZE_MAX;
}

// True only when the whole marker fits at position at and matches there.
bool model_at(const Bytes& body, size_t at, const Bytes& marker) {
  return at + marker.size() <= body.size() &&
         std::equal(marker.begin(), marker.end(), body.begin() + static_cast<long>(at));
}

// Records of the body, or the reason of a cutting error.
std::string model_cut(const Bytes& body, const Bytes& marker, bool hasLengthPos, size_t p,
                      std::vector<Bytes>* records) {
  // Returns the empty string and fills records on success, or returns the cutting-error reason;
  // records may hold partial output on error, which the caller then ignores.
  const size_t n = body.size();
  const size_t m = marker.size();
  auto range = [&](size_t from, size_t to) {
    records->emplace_back(body.begin() + static_cast<long>(from), body.begin() + static_cast<long>(to));
  };
  if (!hasLengthPos) {
    // A marker longer than the body can never match, and this check also keeps `n - m` in the loop
    // below from wrapping. The body is then one record if it reaches three bytes.
    if (m > n) {
      if (n >= 3) range(0, n);
      return "";
    }
    size_t q = 0;
    size_t s = 0;
    while (q <= n - m) {
      const size_t t = model_find(body, q, marker);
      if (t == SIZE_MAX) break;
      // A marker at the current record start does not cut. Stepping q past it lets the next search
      // find a later occurrence, so "6F 6F 01" stays one record.
      if (t == q) {
        ++q;
        continue;
      }
      // Closes the record from s up to this marker, of any length; the next record begins at the
      // marker.
      range(s, t);
      s = t;
      q = t;
    }
    // Only the last piece must reach three bytes to be kept.
    if (n - s >= 3) range(s, n);
    return "";
  }
  // Length mode with no marker anywhere behaves like marker mode: the whole body is one record if
  // it reaches three bytes.
  size_t u = model_find(body, 0, marker);
  if (u == SIZE_MAX) {
    if (n >= 3) range(0, n);
    return "";
  }
  // Leading bytes before the first marker are a record of any length, so "01 70 01 AA" yields
  // "01".
  if (u > 0) range(0, u);
  for (;;) {
    // Every record ends at the body end or at a marker, so leaving here means u has reached the
    // body end.
    if (!model_at(body, u, marker)) {
      if (n - u >= 3) range(u, n);
      return "";
    }
    size_t segment = u;
    size_t e = 0;
    for (;;) {
      // The length byte must lie inside the body; at segment + p >= n the reason is
      // missing_length_byte.
      if (segment + p >= n) return "missing_length_byte";
      // For example, segment 0, p 1 and a length byte of 2 give e = 0 + 1 + 2 + 1 = 4.
      e = segment + p + body[segment + p] + 1;
      if (e > n) return "declared_length_exceeds_payload";
      // The record ends when the segment ends at the body end or a full marker starts there.
      // Otherwise the next segment starts at e and reads its own length byte, so "70 71 01 AA 70
      // 72 00" under marker 7071 is one record.
      if (e == n || model_at(body, e, marker)) break;
      segment = e;
    }
    range(u, e);
    u = e;
  }
}

// Two upper-case hex digits per byte, the same form as the parser's hex dump.
std::string hex_text(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

TEST(V1Records, CuttingAgreesWithAPlainModel) {
  // A fixed seed draws the same 4000 cases on every run, so a failing case can be reproduced.
  std::mt19937 random(20261216);
  for (int round = 0; round < 4000; ++round) {
    // Small alphabets make markers, adjacent markers and short tails frequent. With low
    // marker bytes, length bytes often fall on marker bytes and still fit the body.
    const bool low = random() % 2 == 0;
    // Marker of one to three bytes, each taken from a pair of values.
    Bytes marker(1 + random() % 3);
    for (uint8_t& b : marker) b = static_cast<uint8_t>(low ? 1 + random() % 2 : 0x6F + random() % 2);
    const bool hasLengthPos = random() % 2 == 0;
    // The length position is 0, 1 or 2; it is used only when hasLengthPos is set.
    const size_t p = random() % 3;
    // Bodies of 1 to 14 bytes.
    Bytes body(1 + random() % 14);
    for (uint8_t& b : body) {
      // In the high alphabet, about one byte in three is drawn from the marker values, and the
      // rest from 0 to 4.
      b = static_cast<uint8_t>(low ? random() % 4 : random() % 3 == 0 ? 0x6F + random() % 2 : random() % 5);
    }

    std::vector<Bytes> records;
    const std::string error = model_cut(body, marker, hasLengthPos, p, &records);
    std::string expected = "(none)";
    // No records means the parser must return no object, written "(none)".
    if (!records.empty()) {
      expected = R"({"r":[)";
      for (size_t i = 0; i < records.size(); ++i) expected += (i > 0 ? ",\"" : "\"") + hex_text(records[i]) + "\"";
      expected += "]}";
    }

    // SplitLengthPos is added only in length mode, so marker mode is tested with Split alone.
    const std::string split = R"("Split":")" + hex_text(marker) + "\"" +
                              (hasLengthPos ? R"(,"SplitLengthPos":)" + std::to_string(p) : "");
    SCOPED_TRACE("[" + split + "] on " + hex_text(body));
    Bundle parsed(with_desc(dump_desc(split)));
    ASSERT_TRUE(parsed.ok()) << str(parsed.error.key) << " " << str(parsed.error.reason);
    // When the model reports an error, expect_outcome requires a data error with that reason and
    // no object; otherwise it requires OK and the exact text.
    expect_outcome(parse_response(&parsed.bundle.commands[0].parser, body), error, expected);
  }
}

}  // namespace
