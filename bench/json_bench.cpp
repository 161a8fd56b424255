// JSON parse and serialise speed on three document shapes, against RapidJSON as the
// reference, plus a check that parse time grows linearly with the input size.
//
// Prints, after the benchmark table, one line per document and operation:
//   ratio parse <doc> ours/rapidjson = X
// and the growth table for the request array at sizes 2^k.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "text/json.h"
#include "text/utf8_string.h"

namespace {

// ---- documents ----------------------------------------------------------------------

std::string base64ish(size_t n, unsigned seed) {
  // Each output character is chosen by the formula (i * 31 + seed * 17 + (i >> 3)) % 64, so the
  // same n and seed always give the same string and the documents are identical on every run. The
  // % 64 keeps the index inside the 64 letters and off the terminating NUL. With seed 0, i = 0
  // gives index 0 ('A') and i = 1 gives 31 ('f'). The i >> 3 term shifts the pattern by one every
  // eight characters.
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  s.reserve(n);
  for (size_t i = 0; i < n; ++i) s += alphabet[(i * 31 + seed * 17 + (i >> 3)) % 64];
  return s;
}

// One transceive-like request object (~900 bytes).
std::string request_object(unsigned i) {
  // Neighbouring requests differ: the "i" and "counter" members carry the index, "r" cycles
  // through seven reader names, and the four base64ish members use seeds i to i+3, so no two
  // members in one object share a pattern.
  std::string s = "{\"c\":4,\"i\":\"" + std::to_string(i) + "-abc\",\"r\":\"reader-" + std::to_string(i % 7) +
                  "-Virtual PCD 00 00\",\"a\":\"" + base64ish(400, i) + "\",\"signature\":{\"alg\":\"PS256\",\"kid\":\"" +
                  base64ish(43, i + 1) + "\",\"nonce\":\"" + base64ish(22, i + 2) + "\",\"counter\":" +
                  std::to_string(1000 + i) + ",\"expires\":1765000000000,\"value\":\"" + base64ish(344, i + 3) +
                  "\"}}";
  return s;
}

// An array of `count` request objects.
std::string request_array(size_t count) {
  std::string s = "[";
  for (size_t i = 0; i < count; ++i) {
    // A comma goes before every element except the first, so count 0 gives "[]" and count 1 gives
    // a single object with no comma.
    if (i > 0) s += ',';
    s += request_object(static_cast<unsigned>(i));
  }
  s += "]";
  return s;
}

// Requests until the text reaches about `bytes`.
std::string request_array_of_size(size_t bytes) {
  // Object 0's size plus one for its comma serves as the cost of every request. Later objects have
  // more digits in "i" and "counter", so the result overshoots `bytes` slightly; at 1 << 20 this
  // is roughly 1160 requests.
  const size_t one = request_object(0).size() + 1;
  // Asking for fewer bytes than one request still yields one request, never an empty array.
  return request_array(std::max<size_t>(1, bytes / one));
}

// 63 alternating containers under a top-level array, so the whole document is 64 deep,
// repeated until about `bytes`.
std::string nested_document(size_t bytes) {
  std::string unit;
  // Even i opens an array whose first element is 1, and odd i opens an object with key "k". With i
  // from 0 to 62 that is 63 containers, starting with an array.
  for (int i = 0; i < 63; ++i) unit += (i % 2 == 0) ? "[1," : "{\"k\":";
  unit += "\"leaf\"";
  // Closing runs from i = 62 down to 0, so the innermost container (i = 62, an array) is closed
  // first with ']'. Each close matches the kind opened at the same i.
  for (int i = 62; i >= 0; --i) unit += (i % 2 == 0) ? "]" : "}";
  std::string s = "[";
  // Size is checked before a unit is appended, so the text ends up to one unit past `bytes`, plus
  // the closing bracket.
  while (s.size() < bytes) {
    // A size above 1 means at least one unit follows the opening "[", so commas appear only
    // between units.
    if (s.size() > 1) s += ',';
    s += unit;
  }
  s += "]";
  return s;
}

// Strings with escapes, surrogate pairs and raw multi-byte UTF-8.
std::string string_document(size_t bytes) {
  const char* pieces[] = {
      "plain ascii text ",
      "line\\nfeed\\ttab ",
      "\\\"quoted\\\" back\\\\slash ",
      "caf\xC3\xA9 \xE2\x82\xAC 10 ",
      "\\u00e9\\u20AC\\u0001 ",
      "emoji \xF0\x9F\x98\x80 \\ud83d\\ude00 ",
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E ",
      "slash \\/ path/to/file ",
  };
  std::string s = "[";
  unsigned i = 0;
  while (s.size() < bytes) {
    if (s.size() > 1) s += ',';
    s += '"';
    // Each string joins six pieces at indices (i + 3j) % 8. Since 3 and 8 share no factor, the six
    // indices are all different. For i = 0 they are 0, 3, 6, 1, 4, 7, and for i = 1 they are 1, 4,
    // 7, 2, 5, 0.
    for (unsigned j = 0; j < 6; ++j) s += pieces[(i + j * 3) % 8];
    s += '"';
    ++i;
  }
  s += "]";
  return s;
}

// `name` labels the benchmark rows and the ratio lines, and `text` is the complete JSON input.
struct Doc {
  const char* name;
  std::string text;
};

std::vector<Doc>& documents() {
  // Built once on first use, each document about 1 MiB. Their order is the index that
  // DenseRange(0, 2) passes: 0 is requests, 1 is nested64 and 2 is strings.
  static std::vector<Doc> docs = {
      {"requests", request_array_of_size(1 << 20)},
      {"nested64", nested_document(1 << 20)},
      {"strings", string_document(1 << 20)},
  };
  return docs;
}

// ---- the two implementations ----------------------------------------------------------

constexpr unsigned kRapidParseFlags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag;
using RapidWriter = rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                                      rapidjson::CrtAllocator, rapidjson::kWriteValidateEncodingFlag>;

// Returns null when our parser refuses the text. On success the caller owns the value and must
// release it with JsonValue_free.
JsonValue* ours_parse(const std::string& text) {
  JsonByteStream stream;
  JsonByteStream_loadFromBuffer(&stream, text.data(), text.size());
  JsonValue* value = nullptr;
  if (!JsonValue_parse(&value, true, &stream)) return nullptr;
  return value;
}

// Returns the serialised length, and 0 when serialisation fails. check_inputs treats 0 as failure.
// The text itself is destroyed before returning, so only the work is kept.
size_t ours_serialise(const JsonValue* value) {
  UTF8String out;
  UTF8String_init(&out);
  const bool ok = JsonValue_toString(value, &out);
  const size_t n = ok ? out.length : 0;
  UTF8String_destroy(&out);
  return n;
}

bool rapid_parse(rapidjson::Document* d, const std::string& text) {
  // The flags make RapidJSON validate UTF-8 and parse numbers at full precision rather than its
  // faster approximation.
  d->Parse<kRapidParseFlags>(text.data(), text.size());
  return !d->HasParseError();
}

size_t rapid_serialise(const rapidjson::Document& d) {
  rapidjson::StringBuffer buffer;
  RapidWriter writer(buffer);
  // Accept returns false when the writer stops, for example on invalid encoding under
  // kWriteValidateEncodingFlag, and the function then reports 0.
  if (!d.Accept(writer)) return 0;
  return buffer.GetSize();
}

// This runs before any timing so that no benchmark measures a parser that refuses its input. The
// first failure prints which implementation and document failed, then exits with status 1.
void check_inputs() {
  for (const Doc& doc : documents()) {
    JsonValue* v = ours_parse(doc.text);
    if (v == nullptr || ours_serialise(v) == 0) {
      std::fprintf(stderr, "our parser or serialiser failed on %s\n", doc.name);
      std::exit(1);
    }
    JsonValue_free(v);
    rapidjson::Document d;
    if (!rapid_parse(&d, doc.text) || rapid_serialise(d) == 0) {
      std::fprintf(stderr, "rapidjson failed on %s: %s\n", doc.name, rapidjson::GetParseError_En(d.GetParseError()));
      std::exit(1);
    }
  }
}

// ---- Google Benchmark cases -------------------------------------------------------------

void BM_ParseOurs(benchmark::State& state) {
  const Doc& doc = documents()[static_cast<size_t>(state.range(0))];
  state.SetLabel(doc.name);
  for (auto _ : state) {
    JsonValue* v = ours_parse(doc.text);
    benchmark::DoNotOptimize(v);
    JsonValue_free(v);
  }
  // Throughput is counted in input bytes, iterations times document size, for both parse and
  // serialise cases.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.text.size()));
}

void BM_ParseRapidJson(benchmark::State& state) {
  const Doc& doc = documents()[static_cast<size_t>(state.range(0))];
  state.SetLabel(doc.name);
  for (auto _ : state) {
    // The Document is built inside the loop, so its allocation and destruction are timed each
    // iteration, matching ours_parse plus JsonValue_free.
    rapidjson::Document d;
    benchmark::DoNotOptimize(rapid_parse(&d, doc.text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.text.size()));
}

void BM_SerialiseOurs(benchmark::State& state) {
  const Doc& doc = documents()[static_cast<size_t>(state.range(0))];
  state.SetLabel(doc.name);
  // Parsing happens once, outside the timed loop, so only serialisation is measured.
  JsonValue* v = ours_parse(doc.text);
  for (auto _ : state) benchmark::DoNotOptimize(ours_serialise(v));
  JsonValue_free(v);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.text.size()));
}

void BM_SerialiseRapidJson(benchmark::State& state) {
  const Doc& doc = documents()[static_cast<size_t>(state.range(0))];
  state.SetLabel(doc.name);
  rapidjson::Document d;
  // The result is not checked here because check_inputs has already parsed the same text
  // successfully before any benchmark runs.
  rapid_parse(&d, doc.text);
  for (auto _ : state) benchmark::DoNotOptimize(rapid_serialise(d));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.text.size()));
}

// DenseRange(0, 2) registers arguments 0, 1 and 2, one case per document.
BENCHMARK(BM_ParseOurs)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseRapidJson)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerialiseOurs)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerialiseRapidJson)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// ---- ratios and growth -------------------------------------------------------------------

// Best of `rounds` averages of `reps` runs, in nanoseconds per run.
template <typename F>
double best_ns(F&& f, int rounds, int reps) {
  // Starting at 1e300 guarantees the first round replaces it.
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) f();
    const auto end = std::chrono::steady_clock::now();
    // With 5 rounds of 10 runs, 50 calls are made and the result is the fastest of five 10-run
    // averages. Slow rounds disturbed by other work are ignored.
    best = std::min(best, std::chrono::duration<double, std::nano>(end - start).count() / reps);
  }
  return best;
}

void print_ratios() {
  for (const Doc& doc : documents()) {
    const double ours_parse_ns = best_ns(
        [&] {
          JsonValue* v = ours_parse(doc.text);
          benchmark::DoNotOptimize(v);
          JsonValue_free(v);
        },
        5, 10);
    const double rapid_parse_ns = best_ns(
        [&] {
          rapidjson::Document d;
          benchmark::DoNotOptimize(rapid_parse(&d, doc.text));
        },
        5, 10);
    JsonValue* v = ours_parse(doc.text);
    rapidjson::Document d;
    rapid_parse(&d, doc.text);
    const double ours_ser_ns = best_ns([&] { benchmark::DoNotOptimize(ours_serialise(v)); }, 5, 10);
    const double rapid_ser_ns = best_ns([&] { benchmark::DoNotOptimize(rapid_serialise(d)); }, 5, 10);
    JsonValue_free(v);
    // A ratio above 1 means our implementation is slower. Dividing nanoseconds by 1e3 prints
    // microseconds.
    std::printf("ratio parse %s ours/rapidjson = %.2f (%.0f us vs %.0f us, %zu bytes)\n", doc.name,
                ours_parse_ns / rapid_parse_ns, ours_parse_ns / 1e3, rapid_parse_ns / 1e3, doc.text.size());
    std::printf("ratio serialise %s ours/rapidjson = %.2f (%.0f us vs %.0f us)\n", doc.name, ours_ser_ns / rapid_ser_ns,
                ours_ser_ns / 1e3, rapid_ser_ns / 1e3);
  }
}

// Parse time per byte for the request array at doubling sizes: flat when growth is linear.
void print_growth() {
  std::printf("growth parse requests: size, bytes, us, ns/byte (flat = linear)\n");
  double first = 0, last = 0;
  // k from 4 to 13 gives 16 to 8192 requests, roughly 14 KB to 7 MB of text.
  for (int k = 4; k <= 13; ++k) {
    const std::string text = request_array(size_t{1} << k);
    // reps = 2^16 >> k keeps reps times request count at 65536 objects per round: 4096 reps at k =
    // 4 and 8 at k = 13. The max keeps at least one rep.
    const int reps = std::max(1, (1 << 16) >> k);
    const double ns = best_ns(
        [&] {
          JsonValue* v = ours_parse(text);
          benchmark::DoNotOptimize(v);
          JsonValue_free(v);
        },
        3, reps);
    const double per_byte = ns / static_cast<double>(text.size());
    // The last line divides the largest size's ns/byte by the smallest's. A value near 1 means
    // parse time grows linearly with size.
    if (k == 4) first = per_byte;
    last = per_byte;
    std::printf("growth parse requests 2^%d: %zu bytes, %.0f us, %.3f ns/byte\n", k, text.size(), ns / 1e3, per_byte);
  }
  std::printf("growth parse requests ns/byte largest/smallest = %.2f\n", last / first);
  std::printf("growth parse nested64: size, bytes, us, ns/byte\n");
  // Sizes go from 16 KiB to 4 MiB in steps of four. reps = 2^24 >> k gives 1024 runs at k = 14 and
  // 4 at k = 22.
  for (int k = 14; k <= 22; k += 2) {
    const std::string text = nested_document(size_t{1} << k);
    const double ns = best_ns(
        [&] {
          JsonValue* v = ours_parse(text);
          benchmark::DoNotOptimize(v);
          JsonValue_free(v);
        },
        3, std::max(1, (1 << 24) >> k));
    std::printf("growth parse nested64 2^%d: %zu bytes, %.0f us, %.3f ns/byte\n", k, text.size(), ns / 1e3,
                ns / static_cast<double>(text.size()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // This runs before argument parsing, so even a filtered run builds and checks all three
  // documents.
  check_inputs();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Ratios and growth use their own timing loops. They run after the Google Benchmark table
  // whatever filter was given.
  print_ratios();
  print_growth();
  return 0;
}
