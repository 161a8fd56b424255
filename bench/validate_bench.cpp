// Time to answer one 1 MiB request frame of each adversarial shape (UTF-8 check, parse,
// validation, and the error reply when there is one), next to RapidJSON parsing a benign
// 1 MiB document in the same run. Prints one ratio line per shape at the end.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench_report.h"
#include "protocol/inbound.h"
#include "protocol/reply.h"
#include "text/json.h"
#include "text/utf8_string.h"

namespace {

constexpr size_t kFrame = 1048576;

// Fills a request up to exactly kFrame bytes: head, then items from make(k) joined by
// separator until the next one would not fit, then tail (padding spaces before the tail).
template <typename Make>
std::string fill(const std::string& head, const char* separator, const std::string& tail, Make make) {
  std::string out = head;
  for (size_t k = 0;; ++k) {
    std::string item = (k == 0 ? std::string() : std::string(separator)) + make(k);
    if (out.size() + item.size() + tail.size() > kFrame) break;
    out += item;
  }
  out.append(kFrame - out.size() - tail.size(), ' ');
  return out + tail;
}

std::string distinct_keys() {
  // The keys are all distinct: the duplicate search must look at every one of them.
  return fill("{\"c\":1,\"i\":\"1.a\",", ",", "}",
              [](size_t k) { return "\"k" + std::to_string(k) + "\":0"; });
}

std::string duplicate_keys() {
  return fill("{\"c\":1,\"i\":\"1.a\",", ",", "}", [](size_t) { return std::string("\"zz\":0"); });
}

std::string deep_nesting() {
  // The object is level 1, "o" level 2, so each item may nest 62 more arrays: 64 in all.
  const std::string item = std::string(62, '[') + "0" + std::string(62, ']');
  return fill("{\"c\":1,\"i\":\"1.a\",\"o\":[", ",", "]}", [&](size_t) { return item; });
}

std::string escaped_string() {
  return fill("{\"c\":1,\"i\":\"1.a\",\"o\":\"", "", "\"}",
              [](size_t k) { return std::string(k % 2 == 0 ? "\\u00e9\\n" : "\\\"\\t\\/"); });
}

std::string huge_number() {
  return fill("{\"c\":1,\"i\":\"1.a\",\"o\":1", "", "}", [](size_t) { return std::string("0"); });
}

std::string invalid_utf8_at_end() {
  std::string frame =
      fill("{\"c\":1,\"i\":\"1.a\",\"o\":\"", "", "\"}", [](size_t) { return std::string("x"); });
  frame[frame.size() - 3] = '\xff';
  return frame;
}

// A plain document of the size of a frame: reader-list-like records.
std::string benign_document() {
  return fill("{\"c\":1,\"i\":\"1.a\",\"o\":[", ",", "]}", [](size_t k) {
    return "{\"n\":\"Reader " + std::to_string(k) +
           "\",\"a\":\"3B8F800180318065B0850300EF120FFF82\",\"r\":" + std::to_string(k) + ",\"ok\":true}";
  });
}

// What the request loop does with one payload: validate, answer an error when rejected.
void answer(const std::string& frame) {
  we_inbound in;
  we_inbound_init(&in);
  we_validate_inbound(frame.data(), frame.size(), &in);
  if (in.status == WE_INBOUND_INVALID) {
    we_error_detail detail{};
    if (in.errorField[0] != '\0') detail.field = in.errorField;
    detail.reason = in.errorReason;
    JsonObject* reply = we_reply_error(in.correlationId, in.errorCode, &detail);
    UTF8String text;
    UTF8String_init(&text);
    if (reply == nullptr || !we_reply_serialize(reply, &text)) std::abort();
    benchmark::DoNotOptimize(text.bytes);
    UTF8String_destroy(&text);
    we_reply_destroy(reply);
  }
  benchmark::DoNotOptimize(in.status);
  we_inbound_destroy(&in);
}

void run_shape(benchmark::State& state, std::string (*make)(), int32_t expected_status,
               we_error_code expected_code) {
  const std::string frame = make();
  if (frame.size() != kFrame) std::abort();
  {
    we_inbound in;
    we_inbound_init(&in);
    we_validate_inbound(frame.data(), frame.size(), &in);
    // Measure the shape that was meant, not an accident of building it.
    if (in.status != expected_status ||
        (expected_status == WE_INBOUND_INVALID && in.errorCode != expected_code)) {
      std::fprintf(stderr, "unexpected outcome %d/%d\n", in.status, in.errorCode);
      std::abort();
    }
    we_inbound_destroy(&in);
  }
  for (auto _ : state) answer(frame);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

// Our own UTF-8 check and parse alone, to show what validation adds on top.
void run_parse_only(benchmark::State& state, std::string (*make)()) {
  const std::string frame = make();
  for (auto _ : state) {
    bool ok = we_utf8_validate(frame.data(), frame.size());
    if (ok) {
      JsonByteStream stream;
      JsonByteStream_loadFromBuffer(&stream, frame.data(), frame.size());
      JsonValue* document = nullptr;
      ok = JsonValue_parse(&document, true, &stream);
      JsonValue_free(document);
    }
    benchmark::DoNotOptimize(ok);
  }
}

struct Shape {
  const char* name;
  std::string (*make)();
  int32_t status;
  we_error_code code;
};
const Shape kShapes[] = {
    {"benign", benign_document, WE_INBOUND_REQUEST, WE_ERROR_NONE},
    {"distinct_keys", distinct_keys, WE_INBOUND_INVALID, WE_ERROR_INVALID_REQUEST},  // unknown key
    {"duplicate_keys", duplicate_keys, WE_INBOUND_INVALID, WE_ERROR_INVALID_REQUEST},
    {"nesting_64", deep_nesting, WE_INBOUND_REQUEST, WE_ERROR_NONE},
    {"escaped_string", escaped_string, WE_INBOUND_REQUEST, WE_ERROR_NONE},
    {"huge_number", huge_number, WE_INBOUND_INVALID, WE_ERROR_MALFORMED_FRAME},
    {"invalid_utf8_at_end", invalid_utf8_at_end, WE_INBOUND_INVALID, WE_ERROR_MALFORMED_FRAME},
};

void BM_RapidJson_Benign(benchmark::State& state) {
  const std::string frame = benign_document();
  for (auto _ : state) {
    rapidjson::Document document;
    document.Parse(frame.data(), frame.size());
    if (document.HasParseError()) std::abort();
    benchmark::DoNotOptimize(document.MemberCount());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("rapidjson/benign", BM_RapidJson_Benign)->Unit(benchmark::kMillisecond);
  for (const Shape& shape : kShapes) {
    benchmark::RegisterBenchmark((std::string("answer/") + shape.name).c_str(), [&shape](
                                                                                    benchmark::State& state) {
      run_shape(state, shape.make, shape.status, shape.code);
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("parse/") + shape.name).c_str(), [&shape](
                                                                                   benchmark::State& state) {
      run_parse_only(state, shape.make);
    })->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  we::bench::TimeKeeper times;
  benchmark::RunSpecifiedBenchmarks(&times);
  const double base = times.ms("rapidjson/benign");
  if (base > 0) {
    std::printf(
        "\nOne 1 MiB frame: time to answer, of which our parse; vs RapidJSON parsing a benign 1 MiB "
        "document (%.3f ms)\n",
        base);
    for (const Shape& shape : kShapes) {
      const std::string answer = std::string("answer/") + shape.name;
      const std::string parse = std::string("parse/") + shape.name;
      if (!times.has(answer) || !times.has(parse)) continue;
      std::printf("  %-20s answer %8.3f ms  parse %8.3f ms  answer/RapidJSON %6.2fx\n", shape.name,
                  times.ms(answer), times.ms(parse), times.ms(answer) / base);
    }
  }
  benchmark::Shutdown();
  return 0;
}
