// Bundle parsing (a realistic bundle and a large one with many commands and deep rules),
// next to parsing the same JSON text, and whole-response parsing of realistic answers,
// with the most expensive record cutting a description can ask for on a 64 KiB response.
// Prints one ratio line per comparison at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench_report.h"
#include "bundle/apdu_bundle.h"
#include "bundle/apdu_parse.h"
#include "platform/alloc.h"
#include "text/json.h"

namespace {

// Builds the string by appending `unit` the given number of times, reserving the full size first;
// zero times gives an empty string.
std::string repeat(const std::string& unit, size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Turns hex text into bytes, ignoring every character that is not a hex digit, so the spaced body
// constants below work: "6F 1F" gives {0x6F, 0x1F}. Digits pair up in order, and a lone trailing
// digit is dropped because `high` is never consumed.
std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (d < 0) continue;
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + d));
      high = -1;
    }
  }
  return out;
}

// Aborts the whole program unless the text parses and its top level is an array, so a bad fixture
// stops the run instead of timing an error path. The caller owns the result and frees it with
// JsonValue_free.
JsonValue* parse_json(const std::string& text) {
  JsonByteStream stream;
  JsonByteStream_loadFromBuffer(&stream, text.data(), text.size());
  JsonValue* value = nullptr;
  if (!JsonValue_parse(&value, true, &stream) || value->type != JSON_ARRAY) std::abort();
  return value;
}

// Only valid on a value whose type is JSON_ARRAY, which parse_json has already checked.
const JsonArray* array_of(const JsonValue* value) { return static_cast<const JsonArray*>(value->data); }

// Builds one command object. `parser` is spliced in raw as a JSON value, under the key given in
// `parserKey` ("ResponseDesc" or "responsePlan"). `name`, `apdu` and `type` go between quotes
// without escaping, so they must not contain quotes or backslashes.
std::string command(const std::string& name, const std::string& apdu, const std::string& type,
                    const std::string& parserKey, const std::string& parser) {
  return R"({"Name":")" + name + R"(","Apdu":")" + apdu + R"(","RequireFingerPrint":0,"ResponseType":")" +
         type + R"(","Timeout":15000,")" + parserKey + R"(":)" + parser + "}";
}

// Each rules constant is paired with the body after it, and response_parse requires each pair to
// parse with WE_APDU_OK.
const char* kFciRules = R"({"ResponseRules":[
    {"FN":"aid","FS":"84 07","FL":{"FP":"3","FL":"1"},"ResponseType":"hex"},
    {"FN":"label","FS":"50 0A","FL":"10"},
    {"FN":"priority","FS":"87 01","FL":"1","ResponseType":"bytes"},
    {"FN":"language","FS":"5F 2D 02","FL":"2"},
    {"FN":"fciLength","FP":"1","FL":"1","ResponseType":"bytes"}]})";
const char* kFciBody =
    "6F 1F 84 07 A0 00 00 00 04 10 10 A5 14 50 0A 4D 61 73 74 65 72 43 61 72 64 87 01 01 5F 2D 02 65 6E";

const char* kRecordRules = R"([
    {"FN":"pan","FS":"5A 08","FL":"8"},
    {"FN":"expiry","FS":"5F 24 03","FL":"3"},
    {"FN":"holder","FS":"5F 20 07","FL":"7","ResponseType":"string"}])";
const char* kRecordBody =
    "70 10 5A 08 54 13 33 00 00 00 01 23 5F 24 03 27 12 31 70 0A 5F 20 07 4A 20 53 4D 49 54 48";

const char* kStatusRules = R"({"IsBigEndian":true,"ResponseRules":[
    {"FN":"pinTries","FS":"9F 17 01","FL":"1","ResponseType":"bytes"},
    {"FN":"version","FS":"C1 02","FL":"2","ResponseType":"small_int"},
    {"FN":"state","FS":"C2 01","FL":"1","FV":{"01":"personalised","07":"blocked"}},
    {"FN":"serial","FS":"C3 04","FL":"4","ResponseType":"dec"},
    {"FN":"locked","FS":"DF 01 01","FL":"1","ResponseType":"bool"}]})";
const char* kStatusBody = "9F 17 01 03 C1 02 01 02 C2 01 01 C3 04 31 41 32 42 DF 01 01 00";

// A card session as a signer would send it: select, read two record files, get status.
std::string realistic_bundle() {
  // Four commands. The record rules appear twice, once under a v1 "Split" description and once
  // under a version-2 plan, so the bundle exercises both parser forms on the same rules.
  return "[" + command("Select", "00A4040007A000000004101000", "string", "ResponseDesc", kFciRules) + "," +
         command("Read records", "00B2010C00", "hex", "ResponseDesc",
                 std::string(R"({"Split":"70","SplitLengthPos":1,"ResponseRules":)") + kRecordRules + "}") +
         "," +
         command("Read records v2", "00B2020C00", "hex", "responsePlan",
                 std::string(R"({"version":2,"root":{"split":{"marker":"70","lengthPos":1,"maxRecords":16},)"
                             R"("children":[{"rules":)") +
                     kRecordRules + "}]}}") +
         "," + command("Status", "80CA9F7F00", "hex", "ResponseDesc", kStatusRules) + "]";
}

// A rule with every kind of member and a sub-block chain nested to the given depth.
std::string deep_rule(int depth) {
  // Sixteen decode entries keyed "0" to "15", each naming a field d0 to d15.
  std::string fd = R"("FD":{)";
  for (int i = 0; i < 16; ++i) {
    fd += (i ? "," : "") +
          ("\"" + std::to_string(i) + R"(":{"FN":"d)" + std::to_string(i) + R"(","FP":"0","FL":"1"})");
  }
  fd += "}";
  std::string rule =
      R"({"FN":"field)" + std::to_string(depth) +
      R"(","FP":"0","FL":"4","FC":"Hex|Left:4|Right:2|hex|Dec|bytes|Hex|Left:@d1|Right:@d2|text|Hex|Left:8|Right:4|hex|Dec|text",)"
      R"("FV":{"01":"one","02":"two","03":"three"},"ResponseType":"hex",)" +
      fd;
  // Each level above zero nests one more rule under "SB", so deep_rule(8) yields nine nested
  // rules.
  if (depth > 0) rule += R"(,"FM":"2","SB":{"0":)" + deep_rule(depth - 1) + "}";
  return rule + "}";
}

// A plan eight levels deep (the root and seven levels of splits below it, the last holding
// the leaves) with 1024 rules in all.
std::string deep_plan() {
  // A leaf holds 127 "x" rules plus one "y", so 128 rules. Six wrappings and the root make eight
  // levels, and the root's eight copies of the node give 8 × 128 = 1024 rules.
  std::string leaf = R"({"rules":[)" + repeat(R"({"FN":"x","FS":"9F 36","FL":"2","FM":"true"},)", 127) +
                     R"({"FN":"y","FP":"-2","FL":"2"}]})";
  std::string node = leaf;
  for (int level = 0; level < 6; ++level) {
    node = R"({"split":{"marker":"6F","maxRecords":256,"lengthPos":1},"children":[)" + node + "]}";
  }
  const std::string root =
      R"({"split":{"marker":"6F","maxRecords":256},"children":[)" + repeat(node + ",", 7) + node + "]}";
  return R"({"version":2,"root":)" + root + "}";
}

// Many commands with deep rules and plans at the contract's limits, sized to fit in one
// request frame after encryption and Base64 (about 700 KB of plaintext).
std::string large_bundle() {
  // Sixty-four commands in all. The ones with i % 16 == 15 (i = 15, 31, 47, 63) are the four deep
  // plans, and the other sixty carry a nine-level rule beside a flat one. The APDU embeds 10 + i
  // in decimal, at most 73, so it stays ten characters, e.g. i = 0 gives "00B2100C00".
  std::string out = "[";
  for (int i = 0; i < 64; ++i) {
    if (i) out += ",";
    if (i % 16 == 15) {
      out += command("Plan " + std::to_string(i), "00B0000000", "hex", "responsePlan", deep_plan());
    } else {
      out += command("Deep " + std::to_string(i), "00B2" + std::to_string(10 + i) + "0C00", "hex",
                     "ResponseDesc",
                     R"({"Split":"70 71","SplitLengthPos":2,"LeftPadding":"0x20","ResponseRules":[)" +
                         deep_rule(8) + "," + deep_rule(0) + "]}");
    }
  }
  return out + "]";
}

// The JSON is parsed once outside the loop, so only the conversion to a bundle is timed. It is
// compared against json_parse of the same text.
void bundle_parse(benchmark::State& state, const std::string& text) {
  JsonValue* json = parse_json(text);
  for (auto _ : state) {
    we_apdu_error error{};
    we_apdu_bundle bundle{};
    we_apdu_bundle_from_json(&error, array_of(json), &bundle);
    // A refused bundle aborts rather than skipping, so a fixture that no longer passes validation
    // cannot report a fast but meaningless time.
    if (error.status != WE_APDU_OK) {
      std::fprintf(stderr, "bundle refused: %s %s\n", error.key ? error.key : "-",
                   error.reason ? error.reason : "-");
      std::abort();
    }
    benchmark::DoNotOptimize(bundle.count);
    // Each iteration destroys its bundle, so every pass starts from an empty one.
    we_apdu_bundle_destroy(&bundle);
  }
  JsonValue_free(json);
  // Bytes processed are the JSON text size times the iteration count, matching json_parse so the
  // throughput figures compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["bundle_bytes"] = static_cast<double>(text.size());
}

void json_parse(benchmark::State& state, const std::string& text) {
  // Parse and free are both inside the timed loop, giving the reference cost that print_ratio
  // divides by.
  for (auto _ : state) {
    JsonValue* json = parse_json(text);
    benchmark::DoNotOptimize(json);
    JsonValue_free(json);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Built once on first use and shared by both benchmarks of a pair, so they measure the identical
// text.
const std::string& realistic() {
  static const std::string text = realistic_bundle();
  return text;
}
const std::string& large() {
  static const std::string text = large_bundle();
  return text;
}

void BM_BundleParse_Realistic(benchmark::State& state) { bundle_parse(state, realistic()); }
void BM_JsonParse_Realistic(benchmark::State& state) { json_parse(state, realistic()); }
void BM_BundleParse_Large(benchmark::State& state) { bundle_parse(state, large()); }
void BM_JsonParse_Large(benchmark::State& state) { json_parse(state, large()); }

// Parses one response of a one-command bundle repeatedly; expected result status given.
void response_parse(benchmark::State& state, const std::string& bundleText, const std::vector<uint8_t>& body,
                    int32_t expected, const char* expectedReason) {
  // The bundle is built once before the loop, so only we_apdu_parse and the freeing of its output
  // are timed.
  JsonValue* json = parse_json(bundleText);
  we_apdu_error error{};
  we_apdu_bundle bundle{};
  we_apdu_bundle_from_json(&error, array_of(json), &bundle);
  if (error.status != WE_APDU_OK) std::abort();
  for (auto _ : state) {
    JsonObject* out = nullptr;
    we_apdu_parse(&error, &bundle.commands[0].parser, body.data(), body.size(), &out);
    // Every iteration must end with the expected status, and with exactly the expected reason when
    // one is given. The worst-case benchmarks therefore abort if a limit stops the parse for a
    // different reason than the one they claim to measure.
    if (error.status != expected ||
        (expectedReason != nullptr &&
         (error.reason == nullptr || std::string(error.reason) != expectedReason))) {
      std::fprintf(stderr, "unexpected parse outcome %d %s\n", error.status,
                   error.reason ? error.reason : "-");
      std::abort();
    }
    benchmark::DoNotOptimize(out);
    // The output object may be absent, as in the limit cases, and when present it is released in
    // two steps: its contents, then its allocation.
    if (out != nullptr) {
      JsonObject_destroy(out);
      we_free(out);
    }
  }
  we_apdu_bundle_destroy(&bundle);
  JsonValue_free(json);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_ResponseParse_Fci(benchmark::State& state) {
  response_parse(state, "[" + command("Select", "00A4040000", "string", "ResponseDesc", kFciRules) + "]",
                 hex(kFciBody), WE_APDU_OK, nullptr);
}
void BM_ResponseParse_RecordsV1(benchmark::State& state) {
  response_parse(
      state,
      "[" +
          command("Read", "00B2010C00", "hex", "ResponseDesc",
                  std::string(R"({"Split":"70","SplitLengthPos":1,"ResponseRules":)") + kRecordRules + "}") +
          "]",
      hex(kRecordBody), WE_APDU_OK, nullptr);
}
void BM_ResponseParse_RecordsPlan(benchmark::State& state) {
  response_parse(
      state,
      "[" +
          command("Read", "00B2010C00", "hex", "responsePlan",
                  std::string(R"({"version":2,"root":{"split":{"marker":"70","lengthPos":1,"maxRecords":16},)"
                              R"("children":[{"rules":)") +
                      kRecordRules + "}]}}") +
          "]",
      hex(kRecordBody), WE_APDU_OK, nullptr);
}
void BM_ResponseParse_Status(benchmark::State& state) {
  response_parse(state, "[" + command("Status", "80CA9F7F00", "hex", "ResponseDesc", kStatusRules) + "]",
                 hex(kStatusBody), WE_APDU_OK, nullptr);
}

constexpr size_t k64K = 65536;

// The costliest cutting a plan can ask for: the root keeps the whole 64 KiB body as one
// record and 1023 child splits each search all of it for a 32-byte marker that only
// occurs at its end (a near-miss at every position). The searches exhaust the parse's
// work budget just before the last child.
void BM_ResponseParse_WorstPlanScan(benchmark::State& state) {
  // Thirty-one "00" bytes and one "01" make a 32-byte marker.
  const std::string marker = repeat("00", 31) + "01";
  std::string children;
  for (int i = 0; i < 1023; ++i) {
    children += (i ? "," : "") + (R"({"split":{"marker":")" + marker +
                                  R"(","maxRecords":1},"children":[{"rules":[{"FN":"a","FP":"40"}]}]})");
  }
  const std::string plan =
      R"({"version":2,"root":{"split":{"marker":"02","maxRecords":1},"children":[)" + children + "]}}";
  // The body is all zeros except the root's marker at the start and 0x01 at the end. The marker
  // therefore matches only at offset 65504, and at every earlier offset the comparison runs into
  // zeros before failing.
  std::vector<uint8_t> body(k64K, 0);
  body[0] = 0x02;
  body[k64K - 1] = 0x01;
  response_parse(state, "[" + command("Scan", "00B0000000", "hex", "responsePlan", plan) + "]", body,
                 WE_APDU_DATA, "work_limit_exceeded");
}

// The most records v1 cutting can find in 64 KiB (two-byte length-mode records): cut in
// full, 1025 kept, and the visit limit reached after 1024 rule passes.
void BM_ResponseParse_WorstV1Cut(benchmark::State& state) {
  std::vector<uint8_t> body;
  // 32768 pairs of 0x70 0x00 fill exactly 64 KiB.
  for (size_t i = 0; i < k64K / 2; ++i) {
    body.push_back(0x70);
    body.push_back(0x00);
  }
  response_parse(state,
                 "[" +
                     command("Cut", "00B0000000", "hex", "ResponseDesc",
                             R"({"Split":"70","SplitLengthPos":1,"ResponseRules":[{"FN":"r","FP":"0"}]})") +
                     "]",
                 body, WE_APDU_DATA, "record_visits_exceeded");
}

BENCHMARK(BM_BundleParse_Realistic);
BENCHMARK(BM_JsonParse_Realistic);
BENCHMARK(BM_BundleParse_Large)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonParse_Large)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResponseParse_Fci);
BENCHMARK(BM_ResponseParse_RecordsV1);
BENCHMARK(BM_ResponseParse_RecordsPlan);
BENCHMARK(BM_ResponseParse_Status);
BENCHMARK(BM_ResponseParse_WorstPlanScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResponseParse_WorstV1Cut)->Unit(benchmark::kMillisecond);

// Prints nothing when either run is missing (filtered out or failed). The names must equal the run
// names exactly; these benchmarks take no arguments, so a run name is just the function name.
void print_ratio(const we::bench::TimeKeeper& times, const char* label, const std::string& ours,
                 const std::string& reference) {
  if (!times.has(ours) || !times.has(reference)) return;
  std::printf("%s: %.2fx of the JSON parse of the same text (%.1f us vs %.1f us)\n", label,
              times.ns(ours) / times.ns(reference), times.us(ours), times.us(reference));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Measures real time, since the default clock is kReal. Single runs report their own time, and
  // with repetitions the median is used.
  we::bench::TimeKeeper times;
  benchmark::RunSpecifiedBenchmarks(&times);
  // The ratios come after RunSpecifiedBenchmarks has filled the keeper, and are printed below the
  // console table.
  print_ratio(times, "realistic bundle parse", "BM_BundleParse_Realistic", "BM_JsonParse_Realistic");
  print_ratio(times, "large bundle parse", "BM_BundleParse_Large", "BM_JsonParse_Large");
  benchmark::Shutdown();
  return 0;
}
