// No copy of a secret goes back to the heap unwiped. A canary session nonce is sent through
// the request loop on in-memory streams; the test build's heap observers (platform/alloc.h)
// scan every block as it is freed or resized, and the records the loop used are scanned
// after their destroy. Any block still holding a piece of the canary is a finding. The same
// run is repeated with every allocation budget, so that the failure paths are checked too.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/alloc.h"
#include "platform/scope.h"
#include "protocol/protocol.h"
#include "support/log_capture.h"
#include "support/memory_stream.h"

#if defined(WE_ALLOC_HOOKS)

namespace {

using we::test::frame;
using we::test::LogCapture;
using we::test::MemoryInput;
using we::test::MemoryOutput;

// 43 characters of the nonce alphabet that nothing else in a run resembles.
const std::string kCanary = "Cq7ZkW2pLx9VbN4tRf6HsJ3mYd8GcE5uTa1QwXo0iKe";
// Any piece of the canary at least this long in a freed block is a finding: every such
// piece contains one of the 8-byte windows that start at a multiple of 4.
constexpr size_t kPiece = 12;
constexpr size_t kWindow = 8;

bool holds_canary(const void* bytes, size_t size) {
  for (size_t start = 0; start + kWindow <= kCanary.size(); start += 4) {
    if (memmem(bytes, size, kCanary.data() + start, kWindow) != nullptr) return true;
  }
  return memmem(bytes, size, kCanary.data() + kCanary.size() - kWindow, kWindow) != nullptr;
}

// Records the size of every live block of the product's allocator, and scans each block as
// it goes back to the heap.
class FreedBlockScanner {
 public:
  FreedBlockScanner() {
    instance_ = this;
    we_alloc_hook = &FreedBlockScanner::on_alloc;
    we_free_hook = &FreedBlockScanner::on_free;
  }
  ~FreedBlockScanner() {
    we_alloc_hook = nullptr;
    we_free_hook = nullptr;
    instance_ = nullptr;
  }
  FreedBlockScanner(const FreedBlockScanner&) = delete;
  FreedBlockScanner& operator=(const FreedBlockScanner&) = delete;

  std::vector<std::string> findings() {
    std::lock_guard<std::mutex> hold(mutex_);
    return findings_;
  }
  void clear_findings() {
    std::lock_guard<std::mutex> hold(mutex_);
    findings_.clear();
  }
  size_t scanned() {
    std::lock_guard<std::mutex> hold(mutex_);
    return scanned_;
  }
  // For records outside the heap (the frame reader's read-ahead buffer lives in its record).
  void scan_record(const char* what, const void* bytes, size_t size) {
    if (!holds_canary(bytes, size)) return;
    std::lock_guard<std::mutex> hold(mutex_);
    findings_.push_back(std::string(what) + " still holds the canary after its destroy");
  }

 private:
  static void on_alloc(void* block, size_t size) {
    // A new block may reuse memory the test itself freed with a copy of the canary in it
    // (its request strings): clear it, so that only what the product writes is judged.
    std::memset(block, 0, size);
    std::lock_guard<std::mutex> hold(instance_->mutex_);
    instance_->sizes_[block] = size;
  }
  static void on_free(void* block) {
    FreedBlockScanner* self = instance_;
    std::lock_guard<std::mutex> hold(self->mutex_);
    auto it = self->sizes_.find(block);
    if (it == self->sizes_.end()) return;  // handed out before the scanner was installed
    const size_t size = it->second;
    self->sizes_.erase(it);
    ++self->scanned_;
    if (holds_canary(block, size)) {
      self->findings_.push_back("a freed block of " + std::to_string(size) + " bytes holds the canary: " +
                                std::string(static_cast<const char*>(block), size < 200 ? size : 200));
    }
  }

  static FreedBlockScanner* instance_;
  std::mutex mutex_;
  std::unordered_map<void*, size_t> sizes_;
  std::vector<std::string> findings_;
  size_t scanned_ = 0;
};
FreedBlockScanner* FreedBlockScanner::instance_ = nullptr;

std::string signature_with_canary() {
  const std::string uuid = "0123abcd-0000-4000-8000-00000000abcd";
  return R"({"algorithm":"RSA-PSS-SHA256","signingKeyId":"sk-1","envelopeKeyId":"ek-1","contractVersion":"v1",)"
         R"("sessionNonce":")" +
         kCanary + R"(","sessionCounter":7,"cardUuid":")" + uuid + R"(","zemoId":")" + uuid +
         R"(","expiresAt":1700000000000,"value":"AbC+/w=="})";
}

const std::string kEnvelope = std::string(24, 'a') + std::string(24, 'B');

std::string transceive(const char* id, const std::string& before_signature = "") {
  return std::string(R"({"c":4,"i":")") + id + R"(","r":0,"a":")" + kEnvelope + "\"" + before_signature +
         R"(,"signature":)" + signature_with_canary() + "}";
}

// Every kind of request that carries the canary, in one input. The costly one comes last:
// once an allocation fails the loop soon stops, so most budgets never get to it.
std::string canary_input() {
  const std::string cut = transceive("6.cut");
  return frame(transceive("1.echo")) +                    // reply carries the nonce
         frame(transceive("2.plain", R"(,"o":{"k":")" + kCanary + R"("})")) +  // reply without it; canary in "o" too
         frame(transceive("3.copy")) +                    // reply built by copying the payload
         frame(transceive("4.bad", R"(,"unknown":1)")) +  // rejected before the signature is taken
         frame(transceive("5.dup", R"(,"a":"x")")) +      // rejected: duplicate key
         frame(cut.substr(0, cut.size() - 40)) +          // the parser stops after the nonce
         frame(transceive("7.trail") + " x") +            // the parser stops after the document
         frame(transceive("7.comma") + ",") +             // ... at a separator after the document
         frame(R"({"c":4,"i":"7.arr","o":[")" + kCanary + R"(",x]})") +  // ... inside an array
         frame(R"({"c":4,"i":"8.str","r":0,"a":")" + kEnvelope + R"(","signature":")" + kCanary + "\"}") +
         frame(transceive("9.big"));  // reply too large: replaced
}

// Stands in for the connect and transceive handlers: answers with the session nonce the way
// a connect reply does (built by moving values, or by the copying builder), or without it,
// or with a reply too large to send.
we_handler_result canary_handler(void*, we_inbound* request) {
  const std::string id = request->correlationId;
  if (id == "2.plain") return we_handler_result{we_reply_success_take(request->correlationId, nullptr), false};
  JsonValue nonce{};
  if (request->signature == nullptr || !JsonObject_getValue(request->signature, &nonce, "sessionNonce") ||
      nonce.type != JSON_STRING) {
    return we_handler_result{nullptr, false};
  }
  const auto* text = static_cast<const UTF8String*>(nonce.data);
  JsonObject payload;
  JsonObject_init(&payload);
  // Left empty by the taking builder; holds whatever was built when a step fails.
  auto wipe_payload = we::scope_exit([&] { JsonObject_wipe(&payload); });
  JsonValue value;
  if (!JsonValue_initString(&value, text->bytes, text->length)) return we_handler_result{nullptr, false};
  if (!JsonObject_takeKeyValue(&payload, "sessionNonce", &value)) return we_handler_result{nullptr, false};
  if (id == "3.copy") {
    // The copying builder, over a nested payload {"session":{"sessionNonce":…,"sessionCounter":7}}
    // so that a copy can fail after the nonce was copied. The handler keeps its payload and
    // wipes it itself.
    JsonValue counter;
    JsonValue session;
    JsonObject outer;
    JsonObject_init(&outer);
    bool built = JsonValue_initInt64(&counter, 7) && JsonObject_takeKeyValue(&payload, "sessionCounter", &counter) &&
                 JsonValue_initObject(&session);
    if (built) {
      *static_cast<JsonObject*>(session.data) = payload;
      JsonObject_init(&payload);
      built = JsonObject_takeKeyValue(&outer, "session", &session);
    }
    JsonObject* reply = built ? we_reply_success(request->correlationId, &outer) : nullptr;
    JsonObject_wipe(&outer);
    return we_handler_result{reply, false};
  }
  if (id == "9.big") {
    JsonValue filler;
    const std::string big(WE_FRAME_MAX_PAYLOAD, 'f');
    if (!JsonValue_initString(&filler, big.data(), big.size()) ||
        !JsonObject_takeKeyValue(&payload, "filler", &filler)) {
      return we_handler_result{nullptr, false};
    }
  }
  return we_handler_result{we_reply_success_take(request->correlationId, &payload), false};
}

struct LoopRun {
  int32_t status;
  std::string output;
};

// One pass of the loop over the canary input with the given allocation budget (-1: none).
// Everything the loop used is destroyed, and its records scanned, while the scanner is on.
LoopRun run_once(FreedBlockScanner* scanner, int64_t budget) {
  LogCapture log;
  MemoryInput input(canary_input());
  MemoryOutput output;
  we_stream in = input.stream();
  we_stream out = output.stream();
  we_frame_reader reader;
  we_frame_writer writer;
  we_protocol protocol;
  we_frame_reader_init(&reader, &in);
  EXPECT_EQ(we_frame_writer_init(&writer, &out), 0);
  we_protocol_init(&protocol, &reader, &writer, canary_handler, nullptr);
  we_alloc_fail_after_here(budget);
  LoopRun run{we_protocol_run_until_eof(&protocol), {}};
  while (we_frame_writer_drain_once(&writer) > 0) {
  }
  we_alloc_fail_after_here(-1);
  we_frame_writer_destroy(&writer);
  we_frame_reader_destroy(&reader);
  scanner->scan_record("the frame reader", &reader, sizeof reader);
  scanner->scan_record("the frame writer", &writer, sizeof writer);
  run.output = output.bytes();
  return run;
}

TEST(SecretWipe, TheScannerFindsACanaryLeftInAFreedBlock) {
  FreedBlockScanner scanner;
  auto* block = static_cast<char*>(we_malloc(100));
  ASSERT_NE(block, nullptr);
  std::memcpy(block + 30, kCanary.data() + 20, kPiece);  // a partial copy is enough
  we_free(block);
  EXPECT_EQ(scanner.findings().size(), 1u);
  // A resized block shows its old bytes too: a moving realloc would leave them behind.
  scanner.clear_findings();
  block = static_cast<char*>(we_malloc(64));
  ASSERT_NE(block, nullptr);
  std::memcpy(block, kCanary.data(), kCanary.size());
  block = static_cast<char*>(we_realloc(block, 4096));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(scanner.findings().size(), 1u);
  sodium_memzero(block, 4096);
  we_free(block);
  EXPECT_EQ(scanner.findings().size(), 1u);
}

TEST(SecretWipe, TheRequestPathLeavesNoCopyOfTheNonce) {
  FreedBlockScanner scanner;
  const LoopRun run = run_once(&scanner, -1);
  EXPECT_EQ(run.status, WE_LOOP_END_OF_INPUT);
  // The echo reply really carried the nonce out, and the loop really freed blocks.
  EXPECT_NE(run.output.find("\"sessionNonce\":\"" + kCanary + "\""), std::string::npos);
  EXPECT_NE(run.output.find("frame_too_large"), std::string::npos);
  EXPECT_GT(scanner.scanned(), 50u);
  EXPECT_EQ(scanner.findings(), std::vector<std::string>{});
}

TEST(SecretWipe, NoCopyOfTheNonceUnderAnyAllocationBudget) {
  FreedBlockScanner scanner;
  const std::string full_output = run_once(&scanner, -1).output;
  ASSERT_EQ(scanner.findings(), std::vector<std::string>{});
  bool complete = false;
  int64_t budget = 0;
  for (; budget < 20000 && !complete; ++budget) {
    const LoopRun run = run_once(&scanner, budget);
    const std::vector<std::string> findings = scanner.findings();
    ASSERT_EQ(findings, std::vector<std::string>{}) << "budget " << budget;
    complete = run.status == WE_LOOP_END_OF_INPUT && run.output == full_output;
  }
  EXPECT_TRUE(complete);
  EXPECT_GT(budget, 50) << "the sweep must have met failures";
}

}  // namespace

#endif  // WE_ALLOC_HOOKS
