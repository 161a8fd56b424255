// Worst-case rule descriptions on a 64 KiB response: the most expensive work a signed
// bundle can ask of one parse within the limits, with time and peak heap per parse, next
// to a typical realistic parse. Prints one ratio line (worst / typical) per case at the end.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bundle/apdu_bundle.h"
#include "bundle/apdu_parse.h"
#include "text/json.h"

// Peak heap: count live bytes of every allocation of the process (the parser's we_malloc
// ends in malloc). Not available when a sanitizer owns malloc.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define RULE_BENCH_TRACK_HEAP 1
namespace {
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};
void track(int64_t delta) {
  const int64_t now = g_live.fetch_add(delta, std::memory_order_relaxed) + delta;
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
}  // namespace
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  if (p != nullptr) track(static_cast<int64_t>(malloc_usable_size(p)));
  return p;
}
void* calloc(size_t n, size_t s) {
  void* p = __libc_calloc(n, s);
  if (p != nullptr) track(static_cast<int64_t>(malloc_usable_size(p)));
  return p;
}
void* realloc(void* old, size_t n) {
  const int64_t before = old == nullptr ? 0 : static_cast<int64_t>(malloc_usable_size(old));
  void* p = __libc_realloc(old, n);
  if (p != nullptr) {
    track(static_cast<int64_t>(malloc_usable_size(p)) - before);
  } else if (n == 0) {
    track(-before);
  }
  return p;
}
void free(void* p) {
  if (p != nullptr) track(-static_cast<int64_t>(malloc_usable_size(p)));
  __libc_free(p);
}
void* memalign(size_t a, size_t n) {
  void* p = __libc_memalign(a, n);
  if (p != nullptr) track(static_cast<int64_t>(malloc_usable_size(p)));
  return p;
}
void* aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void** out, size_t a, size_t n) {
  void* p = memalign(a, n);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
}
#endif

namespace {

constexpr size_t kResponse = 65536;

std::string repeat(const std::string& unit, size_t times, const char* separator = ",") {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += (i ? separator : "") + unit;
  return out;
}

std::string bundle_v1(const std::string& rules, const char* type, const std::string& extra = "") {
  return R"([{"Name":"b","Apdu":"00B0000000","RequireFingerPrint":0,"ResponseType":")" + std::string(type) +
         R"(","ResponseDesc":{)" + extra + R"("ResponseRules":[)" + rules + "]}}]";
}

struct Case {
  const char* name;
  std::string bundle;
  std::vector<uint8_t> body;
};

std::vector<uint8_t> filled(uint8_t byte, size_t n = kResponse) { return std::vector<uint8_t>(n, byte); }

std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// A SELECT answer: FCI template with DF name, proprietary data and a few tags.
Case typical_fci() {
  // Each tag's value follows its one-byte length, captured as a header dynamic.
  const std::string rules =
      R"({"FN":"dfName","FS":"84","FL":"7","FD":{"1":{"FL":"1","FP":"0"}}},)"
      R"({"FN":"label","FS":"50","FL":"10","FD":{"1":{"FN":"len","FL":"1","FP":"0"}},"FC":"string|Left:@len","ResponseType":"string"},)"
      R"({"FN":"priority","FS":"87","FL":"1","FD":{"1":{"FL":"1","FP":"0"}},"ResponseType":"bytes","FV":{"1":"first"}},)"
      R"({"FN":"language","FS":"5F2D","FL":"2","FD":{"1":{"FL":"1","FP":"0"}},"ResponseType":"text"},)"
      R"({"FN":"pdol","FS":"9F38","FL":"3","FD":{"1":{"FL":"1","FP":"0"}}},)"
      R"({"FN":"issuer","FS":"BF0C","FL":"5","FD":{"1":{"FL":"1","FP":"0"}}})";
  const std::string body =
      "6F2B"
      "8407A0000000041010"
      "A520"
      "500A4D617374657243617264"
      "870101"
      "5F2D02656E"
      "9F38039F1A02"
      "BF0C059F4D020B0A";
  return {"typical_fci", bundle_v1(rules, "hex"), hex(body)};
}

std::vector<Case> worst_cases() {
  std::vector<Case> cases;
  // A 32-byte pattern that never matches on zeros: every application scans the whole
  // record, 4096 times.
  const std::string never = repeat("00", 31, "") + "01";
  cases.push_back({"scan_4096_rules",
                   bundle_v1(repeat(R"({"FN":"f","FS":")" + never + R"(","FL":"1"})", 4096), "hex"),
                   filled(0)});
  // One-byte fields that convert to nothing, repeated through the record by every rule.
  cases.push_back({"passes_empty_values",
                   bundle_v1(repeat(R"({"FN":"f","FS":"00","FL":"1","FM":"true"})", 4096), "string"),
                   filled(0)});
  // Every application converts the whole record through a 16-step chain.
  cases.push_back(
      {"chains_whole_record",
       bundle_v1(
           repeat(
               R"({"FN":"f","FP":"0","FC":"Hex|Hex|Hex|Left:0|Hex|Hex|Hex|Left:0|Hex|Hex|Hex|Left:0|Hex|Hex|Hex|Left:0"})",
               4096),
           "bytes"),
       filled(0x41)});
  // Fills the result with one-byte raw values up to its limit.
  cases.push_back(
      {"result_fill_bytes", bundle_v1(R"({"FN":"f","FS":"00","FL":"1","FM":"true"})", "bytes"), filled(0)});
  cases.push_back({"result_fill_text",
                   bundle_v1(R"({"FN":"f","FP":"0","FL":"1","FM":"true","FS":"00"})", "hex"), filled(0)});
  // Sub-blocks at the count, stride and depth limits, each sub-rule scanning.
  std::string deep = R"({"FN":"leaf","FS":")" + never + R"(","FL":"1"})";
  for (int i = 0; i < 7; ++i) deep = R"({"FN":"n","FM":"1","SB":{"1":)" + deep + "}}";
  // A cheap matching sub-rule keeps the repetitions going past the scanning ones.
  const std::string sub4 = repeat(R"("1":)" + deep, 3) + R"(,"2":{"FN":"m","FP":"0","FL":"1"})";
  cases.push_back(
      {"sub_blocks_1024_deep", bundle_v1(R"({"FN":"p","FM":"1024","SB":{)" + sub4 + "}}", "hex"), filled(0)});
  // A value map of 20000 names, looked up by every pass.
  std::string map;
  for (int i = 0; i < 20000; ++i)
    map += std::string(i ? "," : "") + "\"" + std::to_string(100000 + i) + "\":\"v\"";
  cases.push_back({"value_map_20000",
                   bundle_v1(R"({"FN":"f","FS":"AA","FL":"3","FM":"true","FV":{)" + map + "}}", "hex"),
                   filled(0xAA)});
  // Sixteen header dynamics per pass covering half the record: copied captures would make
  // this quadratic.
  std::string fd;
  for (int i = 0; i < 16; ++i)
    fd += std::string(i ? "," : "") + "\"" + std::to_string(i) + R"(":{"FN":"d","FL":"2048","FP":"0"})";
  cases.push_back(
      {"dynamics_16_long",
       bundle_v1(
           repeat(R"({"FN":"f","FS":"00","FL":"1","FM":"true","FC":"Left:@d|Left:0","FD":{)" + fd + "}}", 64),
           "hex"),
       filled(0)});
  return cases;
}

struct Prepared {
  we_apdu_bundle bundle{};
  std::vector<uint8_t> body;
  std::string outcome;
};

bool prepare(const Case& c, Prepared* p) {
  JsonByteStream stream;
  JsonByteStream_loadFromBuffer(&stream, c.bundle.data(), c.bundle.size());
  JsonValue* value = nullptr;
  if (!JsonValue_parse(&value, true, &stream) || value->type != JSON_ARRAY) return false;
  we_apdu_error error{};
  we_apdu_bundle_from_json(&error, static_cast<const JsonArray*>(value->data), &p->bundle);
  JsonValue_free(value);
  if (error.status != 0) {
    std::fprintf(stderr, "%s: bundle refused: %s %s\n", c.name, error.key ? error.key : "-",
                 error.reason ? error.reason : "-");
    return false;
  }
  p->body = c.body;
  return true;
}

struct Measured {
  double seconds = 0;
  int64_t peak = 0;
  std::string outcome;
};

std::vector<std::pair<std::string, Measured>> g_results;

void run_case(benchmark::State& state, const Case& c) {
  Prepared p;
  if (!prepare(c, &p)) {
    state.SkipWithError("bundle refused");
    return;
  }
  int64_t peak = 0;
  std::string outcome;
  for (auto _ : state) {
#ifdef RULE_BENCH_TRACK_HEAP
    const int64_t base = g_live.load();
    g_peak.store(base);
#endif
    we_apdu_error error{};
    JsonObject* out = nullptr;
    we_apdu_parse(&error, &p.bundle.commands[0].parser, p.body.data(), p.body.size(), &out);
#ifdef RULE_BENCH_TRACK_HEAP
    peak = std::max(peak, g_peak.load() - base);
#endif
    outcome = error.status == 0 ? (out != nullptr ? "ok" : "no fields")
                                : (error.reason ? error.reason : "no memory");
    if (out != nullptr) {
      JsonObject_destroy(out);
      std::free(out);
    }
    benchmark::DoNotOptimize(out);
  }
  state.counters["peak_KiB"] = static_cast<double>(peak) / 1024.0;
  state.SetLabel(outcome);
  we_apdu_bundle_destroy(&p.bundle);
  Measured m;
  m.peak = peak;
  m.outcome = outcome;
  g_results.emplace_back(c.name, m);
}

}  // namespace

int main(int argc, char** argv) {
  static const Case typical = typical_fci();
  static const std::vector<Case> worst = worst_cases();
  benchmark::RegisterBenchmark("Rules/typical_fci", [](benchmark::State& s) {
    run_case(s, typical);
  })->Unit(benchmark::kMicrosecond);
  for (const Case& c : worst) {
    benchmark::RegisterBenchmark((std::string("Rules/worst/") + c.name).c_str(), [&c](benchmark::State& s) {
      run_case(s, c);
    })->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // One comparison line per worst case: its time per parse against the typical parse.
  auto time_one = [](const Case& c) {
    Prepared p;
    if (!prepare(c, &p)) return 0.0;
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      we_apdu_error error{};
      JsonObject* out = nullptr;
      we_apdu_parse(&error, &p.bundle.commands[0].parser, p.body.data(), p.body.size(), &out);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (out != nullptr) {
        JsonObject_destroy(out);
        std::free(out);
      }
      best = std::min(best, s);
    }
    we_apdu_bundle_destroy(&p.bundle);
    return best;
  };
  const double base = time_one(typical);
  {
    // What the typical parse produces, for the reader of the figures.
    Prepared p;
    if (prepare(typical, &p)) {
      we_apdu_error error{};
      JsonObject* out = nullptr;
      we_apdu_parse(&error, &p.bundle.commands[0].parser, p.body.data(), p.body.size(), &out);
      UTF8String text;
      UTF8String_init(&text);
      if (out != nullptr && JsonObject_toString(out, &text))
        std::printf("typical_fci result: %s\n", text.bytes);
      UTF8String_destroy(&text);
      if (out != nullptr) {
        JsonObject_destroy(out);
        std::free(out);
      }
      we_apdu_bundle_destroy(&p.bundle);
    }
  }
  for (const Case& c : worst) {
    const double t = time_one(c);
    int64_t peak = 0;
    std::string outcome;
    for (const auto& r : g_results) {
      if (r.first == c.name) {
        peak = r.second.peak;
        outcome = r.second.outcome;
      }
    }
    std::printf("worst/%s: %.2f ms per parse (%s), peak %.0f KiB, %.0fx the typical parse (%.1f us)\n",
                c.name, t * 1e3, outcome.c_str(), static_cast<double>(peak) / 1024.0, t / base, base * 1e6);
  }
  return 0;
}
