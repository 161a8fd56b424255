// The diagnostic log: exact line texts, field order, sanitising and limits.
#include "diag/diag.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Collects what the installed sink receives, one string per sink call, so the tests can count
// calls as well as compare their text.
struct Capture {
  std::vector<std::string> lines;
  static void sink(void* context, const char* line, size_t length) {
    // The line is built from the pointer and the length together, so it need not be
    // NUL-terminated. The context is the Capture that SetUp passed to we_diag_set_sink.
    static_cast<Capture*>(context)->lines.emplace_back(line, length);
  }
};

class DiagTest : public ::testing::Test {
 protected:
  // Every expected line in the fixture's tests ends in " bridge=1.0.0 contract=v1\n" because of
  // the versions set here.
  void SetUp() override {
    we_diag_set_sink(&Capture::sink, &capture_);
    we_diag_set_versions("1.0.0", "v1");
  }
  void TearDown() override {
    // A null sink brings back the default sink, which writes to descriptor 2. Null versions print
    // as "unknown". Together they leave no pointer into this fixture's Capture once the test ends.
    we_diag_set_sink(nullptr, nullptr);
    we_diag_set_versions(nullptr, nullptr);
  }

  // The one line produced by one emit.
  std::string emit(int32_t severity, uint32_t event, const we_diag_fields* fields) {
    // Clearing first means the count checked below covers only this emit's lines. The held-line
    // tests do not use this helper, because a held emit delivers nothing.
    capture_.lines.clear();
    we_diag_emit(severity, event, fields);
    // EXPECT rather than ASSERT, so a missing line still returns "" and the caller's comparison
    // shows what was expected.
    EXPECT_EQ(capture_.lines.size(), 1u);
    return capture_.lines.empty() ? std::string() : capture_.lines.back();
  }

  Capture capture_;
};

// An all-zero record: every has-flag is false and every string pointer is null. The "empty fields
// record" case shows that it prints no optional field.
we_diag_fields none() {
  we_diag_fields f;
  std::memset(&f, 0, sizeof f);
  return f;
}

// Optional fields always print in this order: frameBytes, direction, command, correlationId,
// errorCode, pcscOperation, pcscCode, reason, elapsedMs, exitCode. They are followed by bridge,
// contract and the newline, whatever order the record was filled in.
TEST_F(DiagTest, LinesHaveTheFixedFieldOrder) {
  struct Case {
    const char* name;
    int32_t severity;
    uint32_t event;
    we_diag_fields fields;
    // When this is false, nullptr is passed instead of the record; the line must match an empty
    // record.
    bool use_fields;
    const char* line;
  };
  std::vector<Case> cases;
  cases.push_back({"no fields record", WE_DIAG_INFO, WE_DIAG_HOST_STARTED, none(), false,
                   "event=host_started severity=info bridge=1.0.0 contract=v1\n"});
  cases.push_back({"empty fields record", WE_DIAG_INFO, WE_DIAG_PCSC_WATCH_PNP, none(), true,
                   "event=pcsc_watch_pnp severity=info bridge=1.0.0 contract=v1\n"});
  {
    we_diag_fields f = none();
    f.direction = WE_DIAG_DIRECTION_IN;
    f.errorCode = "invalid_request";
    cases.push_back({"request rejected", WE_DIAG_WARNING, WE_DIAG_REQUEST_REJECTED, f, true,
                     "event=request_rejected severity=warning direction=in errorCode=invalid_request "
                     "bridge=1.0.0 contract=v1\n"});
  }
  {
    we_diag_fields f = none();
    // A numeric field prints only when its has-flag is set, so a value of zero still prints
    // (frameBytes=0 below).
    f.hasFrameBytes = true;
    f.frameBytes = 1048576;
    f.direction = WE_DIAG_DIRECTION_IN;
    f.hasCommand = true;
    f.command = 4;
    f.correlationId = "17-abc";
    cases.push_back({"frame received", WE_DIAG_INFO, WE_DIAG_FRAME_RECEIVED, f, true,
                     "event=frame_received severity=info frameBytes=1048576 direction=in command=4 "
                     "correlationId=17-abc bridge=1.0.0 contract=v1\n"});
  }
  {
    we_diag_fields f = none();
    f.hasFrameBytes = true;
    f.frameBytes = 0;
    f.direction = WE_DIAG_DIRECTION_OUT;
    cases.push_back({"frame sent with zero bytes", WE_DIAG_INFO, WE_DIAG_FRAME_SENT, f, true,
                     "event=frame_sent severity=info frameBytes=0 direction=out bridge=1.0.0 contract=v1\n"});
  }
  {
    // Every field at once, set in reverse of the printed order.
    we_diag_fields f = none();
    f.hasExitCode = true;
    f.exitCode = -1;
    f.hasElapsedMs = true;
    f.elapsedMs = 18446744073709551615ull;
    f.reason = "unsupported_platform";
    f.hasPcscCode = true;
    // The value 2148532253 fits in the signed 64-bit field, so it prints with no sign.
    f.pcscCode = 2148532253;
    f.pcscOperation = "SCardGetStatusChange";
    f.errorCode = "internal_error";
    // An empty, non-null string still prints its key with an empty value ("correlationId="); a
    // null pointer prints nothing.
    f.correlationId = "";
    f.hasCommand = true;
    f.command = 4294967295u;
    f.direction = WE_DIAG_DIRECTION_OUT;
    f.hasFrameBytes = true;
    f.frameBytes = 7;
    cases.push_back({"all fields", WE_DIAG_ERROR, WE_DIAG_PCSC_SERVICE_LOST, f, true,
                     "event=pcsc_service_lost severity=error frameBytes=7 direction=out command=4294967295 "
                     "correlationId= errorCode=internal_error pcscOperation=SCardGetStatusChange "
                     "pcscCode=2148532253 reason=unsupported_platform elapsedMs=18446744073709551615 "
                     "exitCode=-1 bridge=1.0.0 contract=v1\n"});
  }
  {
    we_diag_fields f = none();
    f.pcscOperation = "SCardEstablishContext";
    f.hasPcscCode = true;
    f.pcscCode = 0;
    cases.push_back({"pcsc code zero is printed", WE_DIAG_ERROR, WE_DIAG_PCSC_SERVICE_LOST, f, true,
                     "event=pcsc_service_lost severity=error pcscOperation=SCardEstablishContext pcscCode=0 "
                     "bridge=1.0.0 contract=v1\n"});
  }
  {
    we_diag_fields f = none();
    f.hasPcscCode = true;
    f.pcscCode = -5;
    cases.push_back({"negative pcsc code", WE_DIAG_ERROR, WE_DIAG_FATAL_PCSC_UNAVAILABLE, f, true,
                     "event=fatal_pcsc_unavailable severity=error pcscCode=-5 bridge=1.0.0 contract=v1\n"});
  }
  {
    // The ends of every numeric field's range.
    we_diag_fields f = none();
    f.hasFrameBytes = true;
    // The expected 18446744073709551615 holds only where size_t is 64 bits wide.
    f.frameBytes = SIZE_MAX;
    f.hasCommand = true;
    f.command = UINT32_MAX;
    f.hasPcscCode = true;
    f.pcscCode = INT64_MIN;
    f.hasExitCode = true;
    f.exitCode = INT32_MIN;
    cases.push_back({"extreme numbers", WE_DIAG_ERROR, WE_DIAG_FATAL_INTERNAL, f, true,
                     "event=fatal_internal severity=error frameBytes=18446744073709551615 command=4294967295 "
                     "pcscCode=-9223372036854775808 exitCode=-2147483648 bridge=1.0.0 contract=v1\n"});
    // The same record is reused with all four flags still set; only the values change.
    f.frameBytes = 0;
    f.command = 0;
    f.pcscCode = INT64_MAX;
    f.exitCode = INT32_MAX;
    cases.push_back({"zeros and largest signed", WE_DIAG_ERROR, WE_DIAG_FATAL_INTERNAL, f, true,
                     "event=fatal_internal severity=error frameBytes=0 command=0 pcscCode=9223372036854775807 "
                     "exitCode=2147483647 bridge=1.0.0 contract=v1\n"});
  }
  {
    we_diag_fields f = none();
    f.hasElapsedMs = true;
    f.elapsedMs = 250;
    cases.push_back({"recovery retry", WE_DIAG_WARNING, WE_DIAG_PCSC_RECOVERY_RETRY, f, true,
                     "event=pcsc_recovery_retry severity=warning elapsedMs=250 bridge=1.0.0 contract=v1\n"});
  }
  {
    we_diag_fields f = none();
    f.hasExitCode = true;
    f.exitCode = 0;
    cases.push_back({"exit code zero is printed", WE_DIAG_INFO, WE_DIAG_SHUTDOWN_COMPLETE, f, true,
                     "event=shutdown_complete severity=info exitCode=0 bridge=1.0.0 contract=v1\n"});
  }
  {
    we_diag_fields f = none();
    // Direction values other than the IN and OUT constants print no direction field at all.
    f.direction = 3;
    cases.push_back({"direction 3 prints nothing", WE_DIAG_WARNING, WE_DIAG_REPLY_REPLACED_TOO_LARGE, f, true,
                     "event=reply_replaced_too_large severity=warning bridge=1.0.0 contract=v1\n"});
  }
  {
    we_diag_fields f = none();
    f.direction = -1;
    cases.push_back({"negative direction prints nothing", WE_DIAG_WARNING, WE_DIAG_FRAME_REJECTED, f, true,
                     "event=frame_rejected severity=warning bridge=1.0.0 contract=v1\n"});
  }
  {
    we_diag_fields f = none();
    f.reason = "writer";
    f.hasExitCode = true;
    f.exitCode = 1;
    cases.push_back({"a stuck shutdown names its stage", WE_DIAG_ERROR, WE_DIAG_SHUTDOWN_STUCK, f, true,
                     "event=shutdown_stuck severity=error reason=writer exitCode=1 bridge=1.0.0 contract=v1\n"});
  }
  {
    we_diag_fields f = none();
    f.reason = "landlock_unavailable";
    cases.push_back({"a missing confinement step", WE_DIAG_WARNING, WE_DIAG_HOST_CONFINED, f, true,
                     "event=host_confined severity=warning reason=landlock_unavailable bridge=1.0.0 contract=v1\n"});
  }
  {
    we_diag_fields f = none();
    f.hasCommand = true;
    f.command = 0;
    cases.push_back({"command zero is printed", WE_DIAG_INFO, WE_DIAG_TRANSACTION_QUEUED, f, true,
                     "event=transaction_queued severity=info command=0 bridge=1.0.0 contract=v1\n"});
  }
  // A severity outside the known values is printed as info.
  cases.push_back({"severity 7 is info", 7, WE_DIAG_HOST_STARTED, none(), false,
                   "event=host_started severity=info bridge=1.0.0 contract=v1\n"});
  cases.push_back({"negative severity is info", -1, WE_DIAG_HOST_STARTED, none(), false,
                   "event=host_started severity=info bridge=1.0.0 contract=v1\n"});
  // An event number past the name table becomes fatal_internal, and its severity is forced to
  // error whatever the caller passed.
  cases.push_back({"event 40 is fatal_internal error", WE_DIAG_INFO, 40, none(), false,
                   "event=fatal_internal severity=error bridge=1.0.0 contract=v1\n"});
  // WE_DIAG_EVENT_COUNT is the first invalid number, 31 by the name table below.
  cases.push_back({"the first number past the table is fatal_internal error", WE_DIAG_WARNING, WE_DIAG_EVENT_COUNT, none(), false,
                   "event=fatal_internal severity=error bridge=1.0.0 contract=v1\n"});
  // The largest uint32_t does not wrap back into the table.
  cases.push_back({"huge event number", WE_DIAG_INFO, 0xFFFFFFFFu, none(), false,
                   "event=fatal_internal severity=error bridge=1.0.0 contract=v1\n"});
  // Event 28 is inside the table, so the caller's warning severity is kept.
  cases.push_back({"last reserved event keeps severity", WE_DIAG_WARNING, 28, none(), false,
                   "event=trace_stale_removed severity=warning bridge=1.0.0 contract=v1\n"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pointer refers to the vector element, which outlives the call.
    EXPECT_EQ(emit(c.severity, c.event, c.use_fields ? &c.fields : nullptr), c.line);
  }
}

TEST_F(DiagTest, EveryEventHasItsName) {
  // Listed in event-number order: index i must be the name of event i.
  const char* names[] = {
      "host_started", "frame_received", "frame_rejected", "frame_sent", "reply_replaced_too_large",
      "request_rejected", "shutdown_complete", "fatal_invalid_streams", "fatal_dependency",
      "fatal_input_error", "fatal_write_failure", "fatal_internal", "pcsc_context_established",
      "pcsc_watch_pnp", "pcsc_watch_fallback", "pcsc_service_lost", "pcsc_recovery_retry",
      "pcsc_service_recovered", "fatal_pcsc_unavailable", "key_store_unavailable", "transaction_queued",
      "transaction_waiting_ack", "transaction_resumed", "trace_refused", "trace_enabled",
      "trace_cap_reached", "trace_expired", "trace_closed", "trace_stale_removed", "host_confined",
      "shutdown_stuck",
  };
  // Compilation fails if the table and the event count ever differ in length.
  static_assert(sizeof names / sizeof names[0] == WE_DIAG_EVENT_COUNT);
  for (uint32_t i = 0; i < WE_DIAG_EVENT_COUNT; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_STREQ(we_diag_event_name(i), names[i]);
    // The emitted event name must agree with we_diag_event_name for every event.
    EXPECT_EQ(emit(WE_DIAG_INFO, i, nullptr),
              std::string("event=") + names[i] + " severity=info bridge=1.0.0 contract=v1\n");
  }
}

TEST_F(DiagTest, CorrelationIdIsSanitisedAndLimited) {
  // 128 bytes is the longest id kept whole. From 129 bytes on, 125 bytes are kept and a three-byte
  // marker is appended, which makes 128 bytes again.
  const std::string letters128(128, 'Q');
  const std::string letters129(129, 'Q');
  std::string mixed130;
  // The input alternates 'a' and '='. Only the 125 kept bytes appear, each '=' turned into '_'.
  // Index 124 is even, so the kept part ends in 'a'.
  for (int i = 0; i < 130; ++i) mixed130 += (i % 2 == 0) ? 'a' : '=';
  std::string expected_mixed;
  for (int i = 0; i < 125; ++i) expected_mixed += (i % 2 == 0) ? 'a' : '_';
  struct Case {
    const char* name;
    std::string id;
    std::string shown;
  };
  // Only letters, digits, '.', '-' and '_' survive. Every other byte, including each byte of a
  // multi-byte character, becomes one '_', so the length is unchanged.
  const Case cases[] = {
      {"plain", "7-abc.DEF_xyz", "7-abc.DEF_xyz"},
      {"space and equals", "a b=c", "a_b_c"},
      {"empty", "", ""},
      {"controls", "a\tb\nc\rd\x01" "e", "a_b_c_d_e"},
      {"multi-byte UTF-8: every byte replaced", "\xC3\xA9\xE2\x82\xAC", "_____"},
      {"punctuation", "a/b:c+d\"e'f\\g", "a_b_c_d_e_f_g"},
      {"high bytes", "\x7F\x80\xFF", "___"},
      {"exactly 128 letters", letters128, letters128},
      {"129 letters", letters129, std::string(125, 'Q') + "\xE2\x80\xA6"},
      {"long id sanitised within the kept part", mixed130, expected_mixed + "\xE2\x80\xA6"},
      {"1000 letters", std::string(1000, 'z'), std::string(125, 'z') + "\xE2\x80\xA6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    we_diag_fields f = none();
    // The "empty" case passes "" rather than null, so the key still prints.
    f.correlationId = c.id.c_str();
    EXPECT_EQ(emit(WE_DIAG_INFO, WE_DIAG_TRANSACTION_RESUMED, &f),
              "event=transaction_resumed severity=info correlationId=" + c.shown + " bridge=1.0.0 contract=v1\n");
  }
}

TEST_F(DiagTest, VersionsAreCopiedCutAndDefaulted) {
  // Forty characters, of which only the first 31 are kept.
  const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  const std::string thirty_one = forty.substr(0, 31);
  ASSERT_EQ(forty.size(), 40u);
  struct Case {
    const char* name;
    const char* bridge;
    const char* contract;
    std::string shown;
  };
  const Case cases[] = {
      {"plain", "2.3.4", "v9", " bridge=2.3.4 contract=v9\n"},
      {"null gives unknown", nullptr, nullptr, " bridge=unknown contract=unknown\n"},
      {"null bridge only", nullptr, "v1", " bridge=unknown contract=v1\n"},
      {"40 characters keep 31", forty.c_str(), forty.c_str(),
       " bridge=" + forty.substr(0, 31) + " contract=" + forty.substr(0, 31) + "\n"},
      {"exactly 31", thirty_one.c_str(), "x", " bridge=" + thirty_one + " contract=x\n"},
      {"empty", "", "", " bridge= contract=\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A local copy of the bridge text, changed after the call, to show that the state kept its own
    // copy.
    std::string bridge_copy = c.bridge ? c.bridge : "";
    // Null maps to "unknown", while an empty string prints an empty value.
    we_diag_set_versions(c.bridge ? bridge_copy.c_str() : nullptr, c.contract);
    // The state holds copies: changing the caller's text afterwards changes nothing.
    if (!bridge_copy.empty()) bridge_copy[0] = '#';
    EXPECT_EQ(emit(WE_DIAG_INFO, WE_DIAG_HOST_STARTED, nullptr), "event=host_started severity=info" + c.shown);
    // we_diag_state is read directly. Each kept version must be shorter than WE_DIAG_VERSION_MAX,
    // which leaves room for its terminator.
    EXPECT_LT(std::strlen(we_diag_state.bridgeVersion), WE_DIAG_VERSION_MAX);
    EXPECT_LT(std::strlen(we_diag_state.contractVersion), WE_DIAG_VERSION_MAX);
  }
}

TEST_F(DiagTest, LinesAreCutAt1023Bytes) {
  struct Case {
    const char* name;
    size_t reason_length;
    bool cut;
  };
  const std::string head = "event=key_store_unavailable severity=warning reason=";
  const std::string tail = " bridge=1.0.0 contract=v1\n";
  // Longest reason whose line still fits whole (1023 bytes including the newline).
  const size_t fits = 1023 - head.size() - tail.size();
  const Case cases[] = {
      {"fits exactly", fits, false},
      {"one byte over loses the newline", fits + 1, true},
      {"far over", 5000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reason(c.reason_length, 'r');
    we_diag_fields f = none();
    f.reason = reason.c_str();
    const std::string line = emit(WE_DIAG_WARNING, WE_DIAG_KEY_STORE_UNAVAILABLE, &f);
    const std::string full = head + reason + tail;
    if (c.cut) {
      // A cut line is the first 1023 bytes of the full text. No newline is added in place of the
      // lost one.
      EXPECT_EQ(line.size(), 1023u);
      EXPECT_EQ(line, full.substr(0, 1023));
      EXPECT_NE(line.back(), '\n');
    } else {
      EXPECT_EQ(line, full);
      // The fitting line is exactly 1023 bytes, newline included, so the limit counts the newline.
      EXPECT_EQ(line.size(), 1023u);
    }
  }
}

// Two sinks, each with the one context it belongs to. A line delivered to a sink with the
// other sink's context means a half-published installation was seen.
struct PairedSink {
  // Atomic because three emitter threads add at once. Relaxed ordering is enough, since the totals
  // are read only after the joins.
  std::atomic<uint64_t> lines{0};
  std::atomic<uint64_t> mismatches{0};
};
// Globals, so that the sink functions, which are plain function pointers with no captures, can
// reach them.
PairedSink g_first;
PairedSink g_second;
void first_sink(void* context, const char*, size_t) {
  g_first.lines.fetch_add(1, std::memory_order_relaxed);
  // Counts a delivery made with the other installation's context, meaning the function and context
  // were read from different installations.
  if (context != &g_first) g_first.mismatches.fetch_add(1, std::memory_order_relaxed);
}
void second_sink(void* context, const char*, size_t) {
  g_second.lines.fetch_add(1, std::memory_order_relaxed);
  if (context != &g_second) g_second.mismatches.fetch_add(1, std::memory_order_relaxed);
}

TEST(DiagSink, EmittersNeverSeeASinkWithAnotherSinksContext) {
  // This test is not in the fixture: it installs and clears the sink itself, and no line text is
  // checked.
  we_diag_set_sink(first_sink, &g_first);
  std::atomic<bool> done{false};
  // Emitters log as fast as they can while the installer swaps the two sinks many times.
  std::vector<std::thread> emitters;
  for (int t = 0; t < 3; ++t) {
    // The loop only emits, with no hold and no fields, until done is set after the handovers.
    emitters.emplace_back([&] {
      while (!done.load(std::memory_order_relaxed)) we_diag_emit(WE_DIAG_INFO, WE_DIAG_FRAME_SENT, nullptr);
    });
  }
  while (g_first.lines.load() < 1000) std::this_thread::yield();  // the emitters are running
  // Each installation stays until some line reached it, so that both are in use.
  auto install_and_use = [](we_diag_sink_fn sink, PairedSink* paired) {
    // The count is taken before installing, so the wait below ends only on a line delivered after
    // this installation.
    const uint64_t before = paired->lines.load();
    we_diag_set_sink(sink, paired);
    while (paired->lines.load() == before) std::this_thread::yield();
  };
  // Half a second of handovers (fewer on a slow machine is still a fair try).
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  // Bounded both by a count and by the clock, so a fast machine stops at 100000 rounds and a slow
  // one at half a second.
  for (int i = 0; i < 100000 && std::chrono::steady_clock::now() < until; ++i) {
    install_and_use(second_sink, &g_second);
    install_and_use(first_sink, &g_first);
  }
  done.store(true);
  // Joining before the checks makes the counters final.
  for (std::thread& e : emitters) e.join();
  // Restores the default sink for the tests that follow.
  we_diag_set_sink(nullptr, nullptr);
  EXPECT_GT(g_first.lines.load(), 0u);
  EXPECT_GT(g_second.lines.load(), 0u);
  EXPECT_EQ(g_first.mismatches.load(), 0u);
  EXPECT_EQ(g_second.mismatches.load(), 0u);
}

TEST_F(DiagTest, DefaultSinkWritesOneLineToDescriptor2) {
  we_diag_set_sink(nullptr, nullptr);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // Descriptor 2 is saved so it can be restored after the pipe has stood in for it.
  const int saved = dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(p[1], 2), 2);
  // With the sink cleared, emit falls back to the default sink; the fixture's versions are still
  // set.
  we_diag_emit(WE_DIAG_INFO, WE_DIAG_HOST_STARTED, nullptr);
  // The default sink can be called directly with a null context and writes exactly the bytes
  // given.
  we_diag_default_sink(nullptr, "direct\n", 7);
  // Restoring descriptor 2 and closing p[1] closes every write end of the pipe, so read returns 0
  // and the loop ends.
  dup2(saved, 2);
  close(saved);
  close(p[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(p[0]);
  EXPECT_EQ(got, "event=host_started severity=info bridge=1.0.0 contract=v1\ndirect\n");
}

// --- held lines -------------------------------------------------------------------------

// Held lines reach an installed sink only when written, in order, one call per line (a
// line cut at the length limit, which has no newline, included), and holding ends.
TEST_F(DiagTest, HeldLinesReachTheSinkOnlyWhenWrittenOnePerCall) {
  const std::string long_reason(5000, 'r');
  we_diag_fields cut = none();
  cut.reason = long_reason.c_str();
  // From here on, this thread's emits are stored instead of being delivered.
  we_diag_hold();
  we_diag_emit(WE_DIAG_INFO, WE_DIAG_HOST_STARTED, nullptr);
  we_diag_emit(WE_DIAG_WARNING, WE_DIAG_KEY_STORE_UNAVAILABLE, &cut);
  we_diag_emit(WE_DIAG_INFO, WE_DIAG_SHUTDOWN_COMPLETE, nullptr);
  EXPECT_TRUE(capture_.lines.empty());
  // flush delivers the stored lines in order, one sink call each, but holding continues, as the
  // emit below shows.
  we_diag_flush();
  ASSERT_EQ(capture_.lines.size(), 3u);
  EXPECT_EQ(capture_.lines[0], "event=host_started severity=info bridge=1.0.0 contract=v1\n");
  // The cut line arrives alone, without a newline, and is not joined to the next one.
  EXPECT_EQ(capture_.lines[1].size(), 1023u);
  EXPECT_EQ(capture_.lines[2], "event=shutdown_complete severity=info bridge=1.0.0 contract=v1\n");
  we_diag_flush();  // nothing left: nothing delivered
  EXPECT_EQ(capture_.lines.size(), 3u);
  we_diag_emit(WE_DIAG_INFO, WE_DIAG_FRAME_SENT, nullptr);
  EXPECT_EQ(capture_.lines.size(), 3u);  // still holding
  // hold_end delivers what is still stored and stops holding.
  we_diag_hold_end();
  EXPECT_EQ(capture_.lines.size(), 4u);
  we_diag_emit(WE_DIAG_INFO, WE_DIAG_FRAME_SENT, nullptr);
  EXPECT_EQ(capture_.lines.size(), 5u);  // no longer holding
  we_diag_hold_end();                    // safe when not holding
  EXPECT_EQ(capture_.lines.size(), 5u);
}

// Holding is per thread: another thread's lines go out at once.
TEST_F(DiagTest, HoldingAffectsOnlyTheHoldingThread) {
  std::atomic<size_t> seen{0};
  we_diag_hold();
  we_diag_emit(WE_DIAG_INFO, WE_DIAG_FRAME_RECEIVED, nullptr);
  // The other thread never called we_diag_hold, so its line reaches the sink at once while this
  // thread's line stays stored.
  std::thread other([&] {
    we_diag_emit(WE_DIAG_INFO, WE_DIAG_PCSC_SERVICE_RECOVERED, nullptr);
    // Reading capture_ from the other thread is free of races only because the main thread is
    // blocked in join.
    seen = capture_.lines.size();
  });
  other.join();
  EXPECT_EQ(seen.load(), 1u);
  we_diag_hold_end();
  ASSERT_EQ(capture_.lines.size(), 2u);
  // rfind(prefix, 0) == 0 tests whether the line starts with the prefix.
  EXPECT_EQ(capture_.lines[0].rfind("event=pcsc_service_recovered ", 0), 0u);
  EXPECT_EQ(capture_.lines[1].rfind("event=frame_received ", 0), 0u);
}

// With the default sink, held lines leave in as few writes as fit 4096 bytes, each write
// made of whole lines. A datagram socket as descriptor 2 keeps every write apart.
TEST_F(DiagTest, HeldLinesLeaveInWritesOfWholeLinesUpTo4096Bytes) {
  // Batching into whole-line writes is checked for the default sink, which writes to descriptor 2.
  we_diag_set_sink(nullptr, nullptr);
  int sv[2];
  // SOCK_SEQPACKET keeps message boundaries, so each write is received as one message; a pipe
  // would merge them.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  const int saved = dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(sv[1], 2), 2);
  std::string expected;
  we_diag_hold();
  for (int i = 0; i < 100; ++i) {
    we_diag_fields f = none();
    // The ids "7.0" to "7.9" give 78-byte lines and "7.10" to "7.99" give 79-byte lines, 7890
    // bytes in all.
    const std::string id = "7." + std::to_string(i);
    f.correlationId = id.c_str();
    we_diag_emit(WE_DIAG_INFO, WE_DIAG_FRAME_RECEIVED, &f);
    expected += "event=frame_received severity=info correlationId=" + id + " bridge=1.0.0 contract=v1\n";
  }
  we_diag_hold_end();
  dup2(saved, 2);
  close(saved);
  close(sv[1]);
  std::vector<std::string> writes;
  // The buffer is larger than any single write, so recv never truncates a message.
  char buf[8192];
  ssize_t n;
  while ((n = recv(sv[0], buf, sizeof buf, 0)) > 0) writes.emplace_back(buf, static_cast<size_t>(n));
  close(sv[0]);
  std::string got;
  for (const std::string& w : writes) {
    // No write exceeds the limit, and each one ends in a newline, so no line is split across two
    // writes.
    EXPECT_LE(w.size(), WE_DIAG_HELD_BYTES);
    EXPECT_EQ(w.back(), '\n');
    got += w;
  }
  EXPECT_EQ(got, expected);
  // As few writes as whole lines allow: each one would not have taken the next line.
  EXPECT_EQ(writes.size(), (expected.size() + WE_DIAG_HELD_BYTES - 1) / WE_DIAG_HELD_BYTES);
}

}  // namespace
