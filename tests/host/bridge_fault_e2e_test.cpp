// Faults under a running bridge: the real program over pipes with a private pcscd, vpcd and
// scripted virtual cards, a private Secret Service holding the key records, and requests
// signed by the command signer (tools/cardbridge-sign). The PC/SC daemon killed during an
// exchange, the keyring stopped or frozen, the browser closing the bridge's output in the
// middle of its replies, a card that chains 61 xx forever, a card slower than the command's
// deadline; and, with the PC/SC double under the in-process host (vpcd cannot unplug a
// reader), a reader unplugged while its exchange runs.
//
// What every case checks: each request gets exactly one reply, with a defined error or a
// result; nothing waits without bound; the host goes on working afterwards, or ends with
// the exit status and log line of a write failure. The sanitizer builds run the same
// bridge, so a leak or a race in it fails the exit status or the log.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "keys/key_store.h"
#include "host/app.h"
#include "host/shutdown_guard.h"
#include "platform/os.h"
#include "protocol/protocol.h"
#include "support/bridge_process.h"
#include "support/fake_pcsc_adapter.h"
#include "support/log_capture.h"
#include "support/memory_key_store.h"
#include "support/memory_stream.h"
#include "support/pcsc_stack.h"
#include "support/replies.h"
#include "support/secret_service.h"
#include "support/signer_keys.h"
#include "support/test_keys.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using we::test::frames_of;
using we::test::from_hex;
using we::test::BridgeOptions;
using we::test::BridgeProcess;
using we::test::Bytes;
using we::test::FakePcscAdapter;
using we::test::LogCapture;
using we::test::MemoryKeyStore;
using we::test::MemoryOutput;
using we::test::PcscStack;
using we::test::PcscStackOptions;
using we::test::PrivateSecretService;
using we::test::RecordBuilder;
using we::test::SignerKeys;
using we::test::error_reply;
using we::test::id_of;
using we::test::is_event;
using we::test::ms_since;
using we::test::reader_id_address;
using we::test::result_reply;

const std::string kTail = " bridge=1.0.0 contract=v1";
// ThreadSanitizer's exit sleeps atexit_sleep_ms (1 s by default) when other threads run, so
// the process of a TSan build is gone that much later than the bridge decides to end.
#if defined(__SANITIZE_THREAD__)
constexpr int64_t kSanitizerExitMs = 1000;
#else
constexpr int64_t kSanitizerExitMs = 0;
#endif
constexpr const char* kEnvelopeKeyId = "env-fault";
constexpr const char* kVersionRequest = R"({"c":10,"i":"9.v"})";

// One bundle command reading its whole response into "r"; timeout_ms 0 keeps the default.
std::string command(const std::string& apdu, int timeout_ms = 0) {
  std::string text = R"({"Name":"c","Apdu":")" + apdu + R"(","RequireFingerPrint":0)";
  if (timeout_ms != 0) text += R"(,"Timeout":)" + std::to_string(timeout_ms);
  return text + R"(,"ResponseType":"hex","ResponseDesc":{"ResponseRules":[{"FN":"r","FP":"0"}]}})";
}

// The session nonce (base64url text) of a connect reply; empty when the reply is not a
// connect success.
std::string nonce_of(const std::string& reply) {
  static const std::regex pattern(R"re("sessionNonce":"([A-Za-z0-9_-]{43})","nextSessionCounter":1\}$)re");
  std::smatch m;
  return std::regex_search(reply, m, pattern) ? m[1].str() : "";
}

// Waits until every thread of the process is stopped (state T in its stat line).
bool wait_stopped(pid_t pid, int timeout_ms = 5000) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  while (Clock::now() < end) {
    bool all = true;
    int seen = 0;
    if (DIR* dir = opendir(tasks.c_str())) {
      while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        ++seen;
        std::ifstream stat(tasks + "/" + entry->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        const size_t after_name = line.rfind(") ");
        if (after_name == std::string::npos || line.compare(after_name + 2, 1, "T") != 0) all = false;
      }
      closedir(dir);
    }
    if (all && seen > 0) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// ---- The real bridge on the real stack ------------------------------------------------

class BridgeFault : public testing::Test {
 protected:
  // One Secret Service for the whole process, stopped at its exit: the key store's client
  // in this process keeps its connection to the first session bus it used.
  static void SetUpTestSuite() {
    std::string missing;
    if (!PcscStack::installed(&missing) || secrets_ != nullptr) return;
    static PrivateSecretService service;
    if (!service.start()) return;
    service.use_in_this_process();
    secrets_ = &service;
  }

  void SetUp() override {
    std::string missing;
    if (!PcscStack::installed(&missing)) GTEST_SKIP() << missing;
    ASSERT_NE(secrets_, nullptr);
    ASSERT_TRUE(secrets_->running()) << secrets_->error();
    ASSERT_TRUE(signer_.start(kEnvelopeKeyId)) << signer_.error();
    ASSERT_TRUE(signer_.write_to_platform_store());
  }

  void start(const std::string& card_script, const BridgeOptions& options = {}) {
    PcscStackOptions stack;
    stack.card_script = card_script;
    ASSERT_TRUE(stack_.start(stack)) << stack_.error() << "\npcscd log:\n" << stack_.pcscd_log();
    ASSERT_TRUE(bridge_.start(options)) << bridge_.error();
    ASSERT_TRUE(bridge_.wait_for_event("host_started")) << log_text();
  }

  // The next reply (events that arrive meanwhile are kept); nullopt after the timeout.
  std::optional<std::string> next_reply(int timeout_ms = 20000) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      std::optional<std::string> frame = bridge_.read_frame(static_cast<int>(left));
      if (!frame) return std::nullopt;
      if (is_event(*frame)) {
        events_.push_back(*frame);
        continue;
      }
      replies_.push_back(*frame);
      return frame;
    }
  }
  std::string request(const std::string& json, int timeout_ms = 20000) {
    EXPECT_TRUE(bridge_.send(json));
    std::optional<std::string> reply = next_reply(timeout_ms);
    if (!reply) {
      ADD_FAILURE() << "no reply to " << json.substr(0, 40) << "\n" << log_text();
      return "";
    }
    return *reply;
  }
  // Connects caller 7 to the first reader; the session nonce, empty on failure.
  std::string connect(const std::string& id = "7.c") {
    const std::string reply = request(R"({"c":2,"i":")" + id + R"(","r":0})");
    std::string nonce = nonce_of(reply);
    EXPECT_FALSE(nonce.empty()) << reply;
    return nonce;
  }
  // Waits until the card has received a command starting with this hex prefix.
  bool wait_on_card(const std::string& prefix, int timeout_ms = 10000) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < end) {
      std::optional<std::vector<std::string>> log = stack_.apdu_log();
      if (log) {
        for (const std::string& apdu : *log) {
          if (apdu.rfind(prefix, 0) == 0) return true;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Starts the bridge on a card that takes this long to answer 80CA, connects, and sends a
  // transceive of that command; returns once the card has it.
  void transaction_on_a_slow_card(int delay_ms) {
    ASSERT_NO_FATAL_FAILURE(start(R"({"answers": {"80CA": {"response": "019000", "delay_ms": )" +
                                  std::to_string(delay_ms) + "}}}"));
    std::string nonce = connect();
    ASSERT_FALSE(nonce.empty());
    ASSERT_TRUE(bridge_.send(signer_.request("7.t1", nonce, 1, {command("80CA000000")})));
    ASSERT_TRUE(wait_on_card("80CA")) << log_text();
  }
  // Ends input and checks the orderly end: no reply left unread, every reply for exactly
  // one request, exit status 0 and the last log line.
  void finish() {
    bridge_.close_input();
    for (const std::string& frame : bridge_.read_frames_until_end(20000)) {
      if (is_event(frame)) {
        events_.push_back(frame);
      } else {
        ADD_FAILURE() << "a reply nobody waited for: " << frame;
        replies_.push_back(frame);
      }
    }
    EXPECT_EQ(bridge_.torn_tail(), 0u);
    EXPECT_EQ(bridge_.wait(20000), 0) << log_text();
    std::vector<std::string> lines = bridge_.log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "event=shutdown_complete severity=info exitCode=0" + kTail);
    expect_no_sanitizer_report();
    std::map<std::string, int> per_id;
    for (const std::string& reply : replies_) ++per_id[id_of(reply)];
    for (const auto& [id, count] : per_id) EXPECT_EQ(count, 1) << "replies with \"i\" " << id;
  }
  std::string log_text() {
    std::string text;
    for (const std::string& line : bridge_.log_lines()) text += line + "\n";
    return text;
  }
  // A sanitizer build reports on standard error; ASan's exit status 1 alone would look
  // like the write failure's.
  void expect_no_sanitizer_report() {
    for (const std::string& line : bridge_.log_lines()) {
      EXPECT_TRUE(line.find("Sanitizer") == std::string::npos && line.find("runtime error") == std::string::npos)
          << line;
    }
  }

  // Closes the input while something holds the shutdown: the bridge is gone within 3 s,
  // exit status 1, its last line naming the stage that was stuck, and no orderly end.
  void expect_bounded_exit(const std::string& stage) {
    const auto closed = Clock::now();
    bridge_.close_input();
    const int status = bridge_.wait(10000);
    const int64_t waited = ms_since(closed);
    EXPECT_EQ(status, 1) << "exit status (128 + n: killed by signal n; -1: still running)\n" << log_text();
    EXPECT_GE(waited, static_cast<int64_t>(WE_SHUTDOWN_DEADLINE_MS) - 50) << "ended before the deadline";
    EXPECT_LT(waited, 3000 + kSanitizerExitMs);
    const std::string stuck = "event=shutdown_stuck severity=error reason=" + stage + " exitCode=1" + kTail;
    EXPECT_EQ(bridge_.log_events("shutdown_stuck"), std::vector<std::string>{stuck}) << log_text();
    std::vector<std::string> lines = bridge_.log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), stuck);
    EXPECT_TRUE(bridge_.log_events("shutdown_complete").empty());
    expect_no_sanitizer_report();
    std::printf("[          ] gone %lld ms after the input closed, stuck in %s\n", static_cast<long long>(waited),
                stage.c_str());
  }

  // The keyring goes away (stop) and comes back (recover) around a connect and a transceive.
  void keyring_fault(const std::function<bool()>& stop, const std::function<bool()>& recover,
                     int64_t bound_ms);
  // Many replies or one large one are being written when the output is closed.
  void output_closed(bool large_reply, int versions);

  static PrivateSecretService* secrets_;
  SignerKeys signer_;
  PcscStack stack_;
  BridgeProcess bridge_;
  std::vector<std::string> events_;
  std::vector<std::string> replies_;
};

PrivateSecretService* BridgeFault::secrets_ = nullptr;

// pcscd dies (SIGKILL) while the card takes its time over a command. The exchange ends at
// once with the lost service instead of waiting for the card; while the daemon is away the
// card commands say so; once it is back, listing, connect and transceive work again with
// the same reader ids.
TEST_F(BridgeFault, PcscdKilledDuringAnExchange) {
  ASSERT_NO_FATAL_FAILURE(start(R"({"answers": {"80CA": {"response": "019000", "delay_ms": 5000},
                                                "00B0": "029000"}})"));
  const std::string listed = request(R"({"c":1,"i":"7.l1"})");
  std::string nonce = connect();
  ASSERT_FALSE(nonce.empty());
  ASSERT_TRUE(bridge_.send(signer_.request("7.t1", nonce, 1, {command("80CA000000")})));
  ASSERT_TRUE(wait_on_card("80CA")) << log_text();

  const auto killed = Clock::now();
  ASSERT_TRUE(stack_.kill_pcscd()) << stack_.error();
  std::optional<std::string> reply = next_reply(10000);
  const int64_t waited = ms_since(killed);
  ASSERT_TRUE(reply.has_value()) << log_text();
  EXPECT_LT(waited, 4000) << "the reply waited for the card (5000 ms) instead of the dead daemon";
  // Which of two defined answers comes depends on who notices first: the watcher, which
  // poisons the connection (no_card), or the exchange itself, whose PC/SC failure on the
  // bundle's last command is reported in the result text with its code.
  static const std::regex defined(
      R"re(\{"i":"7\.t1","error":\{"code":"no_card","message":"No card is present\."\}\})re"
      R"re(|\{"i":"7\.t1","d":"\{\\"cmdIdx\\":0,\\"cmdErr\\":\\"8010[0-9A-F]{4}\\"\}"\})re");
  EXPECT_TRUE(std::regex_match(*reply, defined)) << *reply;
  std::printf("[          ] reply %lld ms after the kill: %s\n", static_cast<long long>(waited), reply->c_str());

  ASSERT_TRUE(bridge_.wait_for_event("pcsc_service_lost")) << log_text();
  EXPECT_EQ(request(R"({"c":1,"i":"7.l2"})"),
            error_reply("7.l2", "pcsc_error", "PC/SC operation failed.",
                        R"({"operation":"list_readers","retryable":true})"));
  EXPECT_EQ(request(signer_.request("7.t2", nonce, 2, {command("00B0000000")})),
            error_reply("7.t2", "pcsc_error", "PC/SC operation failed.",
                        R"({"operation":"transmit","retryable":true})"));

  ASSERT_TRUE(stack_.start_pcscd()) << stack_.error() << "\n" << stack_.pcscd_log();
  ASSERT_TRUE(bridge_.wait_for_event("pcsc_service_recovered", 20000)) << log_text();
  const std::string again = request(R"({"c":1,"i":"7.l3"})");
  EXPECT_EQ(again.substr(again.find(",")), listed.substr(listed.find(","))) << "same readers, same ids";
  // The old connection did not survive; a new one works end to end.
  std::string renewed = connect("7.c2");
  ASSERT_FALSE(renewed.empty());
  EXPECT_EQ(request(signer_.request("7.t3", renewed, 1, {command("00B0000000")})),
            result_reply("7.t3", R"({"cmdIdx":0,"cmdRes":{"r":["02"]}})"));
  ASSERT_NO_FATAL_FAILURE(finish());
}

// The same while connect runs the bootstrap record's commands on the card: the connect
// gets one defined refusal at once, and connects work again once the daemon is back.
TEST_F(BridgeFault, PcscdKilledDuringTheBootstrapOfAConnect) {
  const std::string record = RecordBuilder::bootstrap("boot", {"00A4040006F0010203040501", "80CA000110", "80CA000210"}, "g1")
                                 .set("v", "2")
                                 .text();
  ASSERT_EQ(we_key_store_write(we_key_store_platform(), WE_KEY_KIND_BOOTSTRAP, WE_KEY_STORE_BOOTSTRAP_ID,
                               record.data(), record.size()),
            WE_KEY_STORE_OK);
  struct Remove {
    ~Remove() { (void)we_key_store_delete(we_key_store_platform(), WE_KEY_KIND_BOOTSTRAP, WE_KEY_STORE_BOOTSTRAP_ID); }
  } remove;
  const std::string uuid(32, 'A');
  ASSERT_NO_FATAL_FAILURE(start(R"({"answers": {"00A4040006F0010203040501": {"response": "9000", "delay_ms": 5000},
                                                "80CA0001": ")" + uuid + R"(9000", "80CA0002": ")" + uuid + R"(9000"}})"));
  ASSERT_TRUE(bridge_.send(R"({"c":2,"i":"7.c1","r":0})"));
  ASSERT_TRUE(wait_on_card("00A4")) << log_text();
  const auto killed = Clock::now();
  ASSERT_TRUE(stack_.kill_pcscd()) << stack_.error();
  std::optional<std::string> reply = next_reply(10000);
  const int64_t waited = ms_since(killed);
  ASSERT_TRUE(reply.has_value()) << log_text();
  EXPECT_LT(waited, 4000);
  // The failed bootstrap, or the connection already poisoned by the watcher.
  EXPECT_TRUE(*reply == error_reply("7.c1", "card_protocol_error", "Card protocol error.",
                                    R"({"operation":"connect","reason":"identity_bootstrap_failed"})") ||
              *reply == error_reply("7.c1", "no_card", "No card is present."))
      << *reply;
  std::printf("[          ] reply %lld ms after the kill: %s\n", static_cast<long long>(waited), reply->c_str());

  ASSERT_TRUE(stack_.start_pcscd()) << stack_.error() << "\n" << stack_.pcscd_log();
  ASSERT_TRUE(bridge_.wait_for_event("pcsc_service_recovered", 20000)) << log_text();
  ASSERT_TRUE(stack_.set_answers(R"({"answers": {"00A4040006F0010203040501": "9000", "80CA0001": ")" + uuid +
                                 R"(9000", "80CA0002": ")" + uuid + R"(9000"}})"));
  EXPECT_FALSE(connect("7.c2").empty());
  ASSERT_NO_FATAL_FAILURE(finish());
}

void BridgeFault::keyring_fault(const std::function<bool()>& stop, const std::function<bool()>& recover,
                                int64_t bound_ms) {
  ASSERT_NO_FATAL_FAILURE(start(R"({"answers": {"00B0": "029000"}})"));
  std::string first = connect("7.c1");
  ASSERT_FALSE(first.empty());
  const std::string envelope_unavailable = R"({"operation":"envelope_open","reason":"key_unavailable"})";

  // Transceive reads the envelope key: a defined refusal within the store's bound, and the
  // counter is left unused.
  bool recovered = false;
  ASSERT_TRUE(stop()) << secrets_->error();
  struct Recover {
    const std::function<bool()>& recover;
    bool& done;
    ~Recover() {
      if (!done) (void)recover();
    }
  } guard{recover, recovered};
  const std::string refused = signer_.request("7.t1", first, 1, {command("00B0000000")});
  auto started = Clock::now();
  EXPECT_EQ(request(refused, 30000), error_reply("7.t1", "envelope_invalid", "Command envelope is invalid.",
                                                 envelope_unavailable));
  const int64_t transceive_ms = ms_since(started);
  EXPECT_LT(transceive_ms, bound_ms);
  // The host answers what came after in order.
  EXPECT_EQ(request(kVersionRequest).rfind(R"({"i":"9.v","verNat":"1.0.0")", 0), 0u);

  // Connect reads the bootstrap and fallback records: they are not there, so the session
  // begins without a signing key, within the bound of two reads.
  started = Clock::now();
  std::string keyless = connect("7.c2");
  const int64_t connect_ms = ms_since(started);
  EXPECT_FALSE(keyless.empty());
  EXPECT_LT(connect_ms, 2 * bound_ms);
  std::printf("[          ] with the keyring away: transceive refused after %lld ms, connect after %lld ms\n",
              static_cast<long long>(transceive_ms), static_cast<long long>(connect_ms));

  ASSERT_TRUE(recover()) << secrets_->error();
  recovered = true;
  // That session has no key to verify with; a new connect binds one and commands run.
  EXPECT_EQ(request(signer_.request("7.t2", keyless, 1, {command("00B0000000")})),
            error_reply("7.t2", "signature_invalid", "Command signature is invalid.",
                        R"({"reason":"key_unavailable"})"));
  std::string renewed = connect("7.c3");
  ASSERT_FALSE(renewed.empty());
  EXPECT_EQ(request(signer_.request("7.t3", renewed, 1, {command("00B0000000")})),
            result_reply("7.t3", R"({"cmdIdx":0,"cmdRes":{"r":["02"]}})"));

  // The refused command's counter was not consumed: on a session that still has it, the
  // same kind of command runs once the store answers again.
  ASSERT_TRUE(stop()) << secrets_->error();
  recovered = false;
  EXPECT_EQ(request(signer_.request("7.t4", renewed, 2, {command("00B0000000")}), 30000),
            error_reply("7.t4", "envelope_invalid", "Command envelope is invalid.", envelope_unavailable));
  ASSERT_TRUE(recover()) << secrets_->error();
  recovered = true;
  EXPECT_EQ(request(signer_.request("7.t5", renewed, 2, {command("00B0000000")})),
            result_reply("7.t5", R"({"cmdIdx":0,"cmdRes":{"r":["02"]}})"));
  ASSERT_NO_FATAL_FAILURE(finish());
}

// The keyring daemon is gone from the bus: the store's calls fail at once.
TEST_F(BridgeFault, KeyringStoppedDuringConnectAndTransceive) {
  keyring_fault([] { return secrets_->stop_keyring(); }, [] { return secrets_->start_keyring(); }, 3000);
}

// The keyring daemon is frozen (SIGSTOP): its D-Bus calls never answer. The store's own
// timer ends each operation (5 s for all its calls), far below GDBus's 25 s per call.
TEST_F(BridgeFault, KeyringFrozenDuringConnectAndTransceive) {
  keyring_fault([] { return secrets_->pause_keyring(); }, [] { return secrets_->resume_keyring(); }, 8000);
}

// The browser closes its end of the bridge's output while the bridge is writing: the write
// fails with EPIPE (not SIGPIPE, which the bridge ignores although it starts with the
// default action), the writer discards what is queued and wakes the blocked producers and
// the blocked read, and the bridge ends with fatal_write_failure and exit status 1.
void BridgeFault::output_closed(bool large_reply, int versions) {
  std::string data;
  for (int i = 0; i < 8000; ++i) data += we::test::hex(&i, 1);
  BridgeOptions options;
  // A pipe of two pages: the large reply cannot leave in one write.
  if (large_reply) options.output_pipe_size = 8192;
  ASSERT_NO_FATAL_FAILURE(
      start(R"({"answers": {"80CA": {"response": ")" + data + R"(9000", "chain": 256}}})", options));
  if (large_reply) {
    std::string nonce = connect();
    ASSERT_FALSE(nonce.empty());
    ASSERT_TRUE(bridge_.send(signer_.request("7.big", nonce, 1, {command("80CA000000")})));
  }
  std::string batch;
  for (int i = 0; i < versions; ++i) batch += we::test::encode_frame(kVersionRequest);
  ASSERT_TRUE(bridge_.send_raw(batch));

  // Wait until the output pipe is full and stays full: the writer is blocked in a write.
  size_t pending = 0;
  int stable = 0;
  const size_t full = large_reply ? 4096 : 32768;
  const size_t version_replies = static_cast<size_t>(versions) * (4 + 83);
  const auto end = Clock::now() + 20s;
  while (stable < 30 && Clock::now() < end) {
    std::this_thread::sleep_for(10ms);
    const size_t now = bridge_.output_pending();
    stable = now == pending && now >= full ? stable + 1 : 0;
    pending = now;
  }
  ASSERT_EQ(stable, 30) << pending << " bytes in the pipe\n" << log_text();
  const size_t received = bridge_.log_events("frame_received").size();
  if (large_reply) {
    // The transceive's reply is the one cut: part of it is in the pipe behind the version
    // replies, the rest waits in the writer; its 32 exchanges are done.
    EXPECT_GT(pending, version_replies);
    EXPECT_LT(pending, version_replies + 16064);
    std::optional<std::vector<std::string>> sent = stack_.apdu_log();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->size(), 32u);
    EXPECT_EQ(received, static_cast<size_t>(versions) + 2);
  } else {
    EXPECT_LT(received, static_cast<size_t>(versions)) << "the main thread is blocked queueing a reply";
  }
  std::printf("[          ] %zu bytes unread in the pipe, %zu requests received\n", pending, received);

  const auto closed = Clock::now();
  bridge_.close_output();
  const int status = bridge_.wait(15000);
  EXPECT_EQ(status, 1) << "exit status (128 + n: killed by signal n; -1: still running)\n" << log_text();
  EXPECT_LT(ms_since(closed), 10000);
  EXPECT_EQ(bridge_.log_events("fatal_write_failure"),
            std::vector<std::string>{"event=fatal_write_failure severity=error exitCode=1" + kTail});
  EXPECT_TRUE(bridge_.log_events("shutdown_complete").empty());
  std::vector<std::string> lines = bridge_.log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "event=fatal_write_failure severity=error exitCode=1" + kTail);
  for (const std::string& line : lines) {
    if (line.find(" severity=error ") != std::string::npos) {
      EXPECT_EQ(line.rfind("event=fatal_write_failure ", 0), 0u) << line;
    }
  }
  expect_no_sanitizer_report();
}

// The pipe fills, the writer's queue fills, and the main thread blocks queueing a reply.
TEST_F(BridgeFault, OutputClosedWhileRepliesWaitForAFullQueue) { output_closed(false, 1500); }

// A 16 KiB transceive reply cut after its first 4 KiB, with replies queued behind it.
TEST_F(BridgeFault, OutputClosedInTheMiddleOfALargeReply) { output_closed(true, 10); }

// The output is closed while the card works on a transaction and nothing else is written:
// the transaction's own final reply is the write that fails. The bridge waits for the card
// (the exchange is not interrupted), then ends as above.
TEST_F(BridgeFault, OutputClosedWhileATransactionRuns) {
  ASSERT_NO_FATAL_FAILURE(transaction_on_a_slow_card(1500));
  const auto closed = Clock::now();
  bridge_.close_output();
  EXPECT_EQ(bridge_.wait(15000), 1) << log_text();
  const int64_t waited = ms_since(closed);
  EXPECT_GE(waited, 1000) << "ended before the card answered";
  EXPECT_LT(waited, 10000);
  std::vector<std::string> lines = bridge_.log_lines();
  const auto fatal = std::find(lines.begin(), lines.end(), "event=fatal_write_failure severity=error exitCode=1" + kTail);
  ASSERT_NE(fatal, lines.end()) << log_text();
  // The worker logs its final reply's frame_sent after queueing it, which may come after
  // the main thread saw the failed output; nothing else may follow the fatal line.
  for (auto line = fatal + 1; line != lines.end(); ++line)
    EXPECT_EQ(line->rfind("event=frame_sent ", 0), 0u) << *line;
  EXPECT_EQ(bridge_.log_events("fatal_write_failure").size(), 1u);
  EXPECT_TRUE(bridge_.log_events("shutdown_complete").empty());
  expect_no_sanitizer_report();
}

// A card that answers every command and every GET RESPONSE with 61 01: the chain stops
// after 32 GET RESPONSE with a defined error, and the connection goes on working.
TEST_F(BridgeFault, CardThatChainsForever) {
  ASSERT_NO_FATAL_FAILURE(start(R"({"answers": {"80CA": "AA6101", "00C0": "BB6101", "00B0": "029000"}})"));
  std::string nonce = connect();
  ASSERT_FALSE(nonce.empty());
  ASSERT_TRUE(stack_.clear_log());
  EXPECT_EQ(request(signer_.request("7.t1", nonce, 1, {command("80CA000000"), command("00B0000000")})),
            error_reply("7.t1", "card_protocol_error", "Card protocol error.",
                        R"({"operation":"transmit","reason":"get_response_limit"})"));
  std::optional<std::vector<std::string>> sent = stack_.apdu_log();
  ASSERT_TRUE(sent.has_value());
  std::vector<std::string> expected{"80CA000000"};
  expected.insert(expected.end(), 32, "00C0000001");
  EXPECT_EQ(*sent, expected) << "the command, 32 GET RESPONSE, and not the bundle's next command";

  EXPECT_EQ(request(signer_.request("7.t2", nonce, 2, {command("00B0000000")})),
            result_reply("7.t2", R"({"cmdIdx":0,"cmdRes":{"r":["02"]}})"));
  ASSERT_NO_FATAL_FAILURE(finish());
}

// A card slower than the command's deadline: the exchange is not cut short, but its answer
// is not used: one timeout reply, nothing late after it, the bundle's next command is not
// sent, and the next transceive on the connection works.
TEST_F(BridgeFault, CardSlowerThanTheDeadline) {
  ASSERT_NO_FATAL_FAILURE(start(R"({"answers": {"80CA": {"response": "019000", "delay_ms": 1500},
                                                "00B0": "029000"}})"));
  std::string nonce = connect();
  ASSERT_FALSE(nonce.empty());
  ASSERT_TRUE(stack_.clear_log());
  const auto started = Clock::now();
  EXPECT_EQ(request(signer_.request("7.t1", nonce, 1, {command("80CA000000", 300), command("00B0000000", 300)})),
            error_reply("7.t1", "timeout", "Operation timed out.", R"({"operation":"transmit"})"));
  EXPECT_GE(ms_since(started), 1400) << "the reply came before the card answered";
  // Nothing else for it: no late answer once the card has spoken.
  std::optional<std::string> late = next_reply(1500);
  EXPECT_FALSE(late.has_value()) << *late;
  std::optional<std::vector<std::string>> sent = stack_.apdu_log();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, std::vector<std::string>{"80CA000000"});

  EXPECT_EQ(request(signer_.request("7.t2", nonce, 2, {command("00B0000000", 300)})),
            result_reply("7.t2", R"({"cmdIdx":0,"cmdRes":{"r":["02"]}})"));
  ASSERT_NO_FATAL_FAILURE(finish());
}

// ---- Exit bounded whatever is stuck ----------------------------------------------------

// pcscd frozen (SIGSTOP) while the main thread lists the readers: the call never returns,
// so the main thread never reads the end of input; the hang-up is noticed anyway.
TEST_F(BridgeFault, FrozenPcscdHoldingTheMainThreadStillEndsTheBridge) {
  ASSERT_NO_FATAL_FAILURE(start("{}"));
  EXPECT_EQ(request(kVersionRequest).rfind(R"({"i":"9.v")", 0), 0u);
  const pid_t pcscd = stack_.pcscd_pid();
  ASSERT_EQ(kill(pcscd, SIGSTOP), 0);
  struct Thaw {
    pid_t pid;
    ~Thaw() { kill(pid, SIGCONT); }
  } thaw{pcscd};
  // The stop takes effect when the daemon's threads are next scheduled, not when kill returns.
  ASSERT_TRUE(wait_stopped(pcscd));
  ASSERT_TRUE(bridge_.send(R"({"c":1,"i":"7.l"})"));
  ASSERT_TRUE(bridge_.wait_for_event("frame_received")) << log_text();
  std::optional<std::string> reply = next_reply(500);
  EXPECT_FALSE(reply.has_value()) << "the listing answered with pcscd frozen: " << *reply;
  ASSERT_NO_FATAL_FAILURE(expect_bounded_exit("main"));
}

// A card that never answers holds the worker inside its exchange: the shutdown waits for
// the worker only until the deadline.
TEST_F(BridgeFault, CardThatNeverAnswersStillEndsTheBridge) {
  ASSERT_NO_FATAL_FAILURE(transaction_on_a_slow_card(60000));
  ASSERT_NO_FATAL_FAILURE(expect_bounded_exit("worker"));
}

// A browser that keeps the bridge's output open but reads nothing: the writer is blocked in
// a write with replies still queued behind it, and its join is what the deadline ends.
TEST_F(BridgeFault, ReaderThatNeverReadsStillEndsTheBridge) {
  BridgeOptions options;
  options.output_pipe_size = 4096;
  ASSERT_NO_FATAL_FAILURE(start("{}", options));
  constexpr int kVersions = 80;  // more than the pipe holds, fewer than the writer queues
  std::string batch;
  for (int i = 0; i < kVersions; ++i) {
    batch += we::test::encode_frame(R"({"c":10,"i":"9.v)" + std::to_string(i) + R"("})");
  }
  ASSERT_TRUE(bridge_.send_raw(batch));
  const auto end = Clock::now() + 10s;
  while (bridge_.log_events("frame_received").size() < static_cast<size_t>(kVersions) && Clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(bridge_.log_events("frame_received").size(), static_cast<size_t>(kVersions)) << log_text();
  ASSERT_NO_FATAL_FAILURE(expect_bounded_exit("writer"));
}

// ---- The in-process host with the PC/SC double ----------------------------------------

int32_t streams_ok() { return 0; }

// The in-process host's shutdown expiry: records the stage instead of ending the test.
std::mutex g_stuck_lock;
std::vector<std::string> g_stuck;
void record_stuck(const char* stage) {
  std::lock_guard<std::mutex> hold(g_stuck_lock);
  g_stuck.emplace_back(stage);
}
std::vector<std::string> stuck_stages() {
  std::lock_guard<std::mutex> hold(g_stuck_lock);
  return g_stuck;
}

// The whole host (we_bootstrap, we_runtime_run) on a thread of its own, reading a pipe this
// test writes frames into and writing to memory, with the PC/SC double and an in-memory key
// store.
class HostWithDouble : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(signer_.start(kEnvelopeKeyId)) << signer_.error();
    keys_.put(WE_KEY_KIND_ENVELOPE, std::string("user/") + kEnvelopeKeyId, signer_.envelope_record());
    keys_.put(WE_KEY_KIND_SIGNING, "user/fallback", signer_.signing_record());
    pcsc_.add_readers(2);
    pcsc_.respond(from_hex("00CA"), from_hex("019000"));
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    inputRead_ = fds[0];
    inputWrite_ = fds[1];
    we_app_init(&app_);
    app_.validateStreams = streams_ok;
    app_.cryptoInit = bind_sodium_init;
    we_os_fd_stream(inputRead_, &app_.inputOverride);
    app_.outputOverride = output_.stream();
    app_.pcscOverride = pcsc_.table();
    app_.keyStoreOverride = keys_.table();
    {
      std::lock_guard<std::mutex> hold(g_stuck_lock);
      g_stuck.clear();
    }
    app_.shutdownExpire = record_stuck;
    host_ = std::thread([this] {
      if (we_bootstrap(&app_) == WE_BOOTSTRAP_UP) exit_ = we_runtime_run(&app_);
      we_app_close(&app_);
    });
  }
  void TearDown() override {
    pcsc_.release_held();
    if (inputWrite_ >= 0) close(inputWrite_);
    if (host_.joinable()) host_.join();
    close(inputRead_);
    (void)we_os_input_cancel_reset();
  }

  void send(const std::string& payload) {
    const std::string bytes = we::test::frame(payload);
    ASSERT_EQ(write(inputWrite_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  size_t frame_count() { return frames_of(output_.bytes()).size(); }
  // Waits until a frame after the first `from` ones satisfies the predicate; returns it.
  std::optional<std::string> wait_frame(const std::function<bool(const std::string&)>& match, size_t from = 0,
                                        int timeout_ms = 10000) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
      const std::vector<std::string> frames = frames_of(output_.bytes());
      for (size_t i = from; i < frames.size(); ++i) {
        if (match(frames[i])) return frames[i];
      }
      std::this_thread::sleep_for(2ms);
    } while (Clock::now() < end);
    return std::nullopt;
  }
  std::optional<std::string> reply_to(const std::string& id, int timeout_ms = 10000) {
    return wait_frame([&](const std::string& f) { return id_of(f) == id; }, 0, timeout_ms);
  }
  // Reader name -> reader id, from a list_readers reply.
  std::map<std::string, std::string> list(const std::string& id) {
    send(R"({"c":1,"i":")" + id + R"("})");
    std::optional<std::string> reply = reply_to(id);
    EXPECT_TRUE(reply.has_value());
    std::map<std::string, std::string> ids;
    if (!reply) return ids;
    static const std::regex entry(R"re(\{"n":"([^"]*)","a":"[0-9A-F]*","readerId":"([A-Za-z0-9_-]{22})"\})re");
    for (auto it = std::sregex_iterator(reply->begin(), reply->end(), entry); it != std::sregex_iterator(); ++it) {
      ids[(*it)[1]] = (*it)[2];
    }
    return ids;
  }
  std::string connect(const std::string& id, const std::string& reader_id) {
    send(R"({"c":2,"i":")" + id + R"(","readerId":")" + reader_id + R"("})");
    std::optional<std::string> reply = reply_to(id);
    EXPECT_TRUE(reply.has_value());
    return reply ? nonce_of(*reply) : std::string();
  }

  LogCapture log_;
  SignerKeys signer_;
  MemoryKeyStore keys_;
  FakePcscAdapter pcsc_{false};
  MemoryOutput output_;
  int inputRead_ = -1;
  int inputWrite_ = -1;
  we_app app_;
  std::thread host_;
  int32_t exit_ = -1;
};

// The reader (or only its card) goes away while the exchange is in flight. Whether the
// watcher has poisoned the connection by the time the exchange ends (no_card) or not (the
// exchange's own PC/SC failure) decides the error; either way there is exactly one reply,
// the removal event goes out, and the other reader goes on working.
TEST_F(HostWithDouble, ReaderUnpluggedWhileATransceiveRuns) {
  struct Case {
    const char* name;
    bool whole_reader;
    bool event_first;  // the exchange ends only after the watcher has sent the event
    const char* event;
  };
  const Case cases[] = {
      {"card pulled, event first", false, true, R"({"e":2,"r":0})"},
      {"card pulled, exchange ends at once", false, false, R"({"e":2,"r":0})"},
      {"reader unplugged, event first", true, true, R"({"e":4,"n":["R0"]})"},
      {"reader unplugged, exchange ends at once", true, false, R"({"e":4,"n":["R0"]})"},
  };
  const Bytes atr0 = {0x3B, 0x8F, 0x80, 0x01, 0x00};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(++round);
    std::map<std::string, std::string> ids = list("7.l" + tag);
    if (ids.count("R0") == 0) {
      const size_t mark = frame_count();
      pcsc_.add_reader(we::test::FakeReader{"R0", true, atr0, WE_PROTOCOL_T1});
      ASSERT_TRUE(wait_frame([](const std::string& f) { return f == R"({"e":3,"n":["R0"]})"; }, mark));
      ids = list("7.m" + tag);
    } else if (round > 1) {
      const size_t mark = frame_count();
      pcsc_.insert_card("R0", atr0);
      ASSERT_TRUE(wait_frame([](const std::string& f) { return f.rfind(R"({"e":1,)", 0) == 0; }, mark));
    }
    ASSERT_EQ(ids.count("R0"), 1u);
    ASSERT_EQ(ids.count("R1"), 1u);

    std::string nonce = connect("7.c" + tag, ids["R0"]);
    ASSERT_FALSE(nonce.empty()) << output_.bytes();
    pcsc_.hold_transmits(1);
    const std::string id = "7.t" + tag;
    send(signer_.request(id, nonce, 1, {command("00CA000000")}, reader_id_address(ids["R0"])));
    ASSERT_TRUE(pcsc_.wait_held(1));
    const size_t mark = frame_count();
    if (c.whole_reader) {
      pcsc_.remove_reader("R0");
    } else {
      pcsc_.remove_card("R0");
    }
    if (c.event_first) {
      ASSERT_TRUE(wait_frame([&](const std::string& f) { return f == c.event; }, mark)) << output_.bytes();
    }
    pcsc_.release_held();
    std::optional<std::string> reply = reply_to(id);
    ASSERT_TRUE(reply.has_value()) << output_.bytes();
    const std::string poisoned = error_reply(id, "no_card", "No card is present.");
    if (c.event_first) {
      EXPECT_EQ(*reply, poisoned);
    } else {
      const std::string own = c.whole_reader ? error_reply(id, "reader_not_found", "Reader not found.",
                                                           R"({"operation":"transmit","pcscCode":2148532247})")
                                             : error_reply(id, "no_card", "No card is present.",
                                                           R"({"operation":"transmit","pcscCode":2148532329})");
      EXPECT_TRUE(*reply == poisoned || *reply == own) << *reply;
      std::printf("[          ] %s: %s\n", c.name, reply->c_str());
    }
    ASSERT_TRUE(wait_frame([&](const std::string& f) { return f == c.event; }, mark)) << output_.bytes();

    // The other reader is untouched.
    std::string other = connect("8.c" + tag, ids["R1"]);
    ASSERT_FALSE(other.empty()) << output_.bytes();
    const std::string next = "8.t" + tag;
    send(signer_.request(next, other, 1, {command("00CA000000")}, reader_id_address(ids["R1"])));
    std::optional<std::string> result = reply_to(next);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, result_reply(next, R"({"cmdIdx":0,"cmdRes":{"r":["01"]}})"));
    send(R"({"c":3,"i":"8.d)" + tag + R"(","readerId":")" + ids["R1"] + R"("})");
    std::optional<std::string> closed = reply_to("8.d" + tag);
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(*closed, R"({"i":"8.d)" + tag + R"("})");
  }

  close(inputWrite_);
  inputWrite_ = -1;
  host_.join();
  EXPECT_EQ(exit_, 0);
  std::map<std::string, int> per_id;
  for (const std::string& f : frames_of(output_.bytes())) {
    if (!is_event(f)) ++per_id[id_of(f)];
  }
  for (const auto& [id, count] : per_id) EXPECT_EQ(count, 1) << "replies with \"i\" " << id;
  EXPECT_EQ(pcsc_.misuse(), 0);
  EXPECT_EQ(pcsc_.open_connections(), 0u);
  EXPECT_EQ(log_.events("shutdown_complete").size(), 1u);
}

// Input ends while the worker is inside an exchange that does not return: the deadline
// runs from the loop's end and names the worker. (Here the expiry only records; once the
// exchange returns, the shutdown completes as usual.)
TEST_F(HostWithDouble, ShutdownHeldByTheWorkerIsNamedAtTheDeadline) {
  std::map<std::string, std::string> ids = list("7.l");
  ASSERT_EQ(ids.count("R0"), 1u);
  std::string nonce = connect("7.c", ids["R0"]);
  ASSERT_FALSE(nonce.empty()) << output_.bytes();
  pcsc_.hold_transmits(1);
  send(signer_.request("7.t", nonce, 1, {command("00CA000000")}, reader_id_address(ids["R0"])));
  ASSERT_TRUE(pcsc_.wait_held(1));
  const auto closed = Clock::now();
  close(inputWrite_);
  inputWrite_ = -1;
  while (stuck_stages().empty() && ms_since(closed) < 10000) std::this_thread::sleep_for(5ms);
  const int64_t waited = ms_since(closed);
  EXPECT_EQ(stuck_stages(), std::vector<std::string>{"worker"});
  EXPECT_GE(waited, static_cast<int64_t>(WE_SHUTDOWN_DEADLINE_MS) - 50);
  EXPECT_LT(waited, 3000);
  pcsc_.release_held();
  host_.join();
  EXPECT_EQ(exit_, 0);
  std::optional<std::string> reply = reply_to("7.t");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, result_reply("7.t", R"({"cmdIdx":0,"cmdRes":{"r":["01"]}})"));
  EXPECT_EQ(stuck_stages(), std::vector<std::string>{"worker"}) << "the expiry runs once";
}

}  // namespace
