// Allocation-failure sweeps over the host's top-level operations. Each run starts a whole
// host in this process (PC/SC double, in-memory key store, input through a pipe, output
// collected frame by frame), makes the set-up requests, then arms one failure — transient
// (only the k-th allocation fails) or persistent (the k-th and every later one) — and makes
// the operation, for k = 0, 1, ... until a run no longer reaches the failure.
//
// Every run must end cleanly: the request answered exactly once with a success or a
// defined error code (or, where nothing can be built any more, the host ending with its
// one fatal line), events delivered whole or not at all, the same operation succeeding once
// the failure is lifted, every connection closed and every block freed at the end (live
// block count through the allocator hooks; the ASan build also runs its leak checker).
//
// The budget is process-wide so that the allocations of every host thread are counted. The
// count is deterministic because a run touches one thread at a time: the main thread is
// blocked reading the pipe while the worker or the watcher works, the watcher waits for a
// change without a deadline, and the test arms the failure only once every thread is idle
// and lifts it only after the operation's last reply.
//
// Transceive requests come from the command signer (tools/cardbridge-sign). They are
// signed once per suite for the session nonce every run's connect gets: the random source
// is replaced by a fixed stream that restarts with each host.
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "keys/key_record.h"
#include "keys/key_store.h"
#include "host/app.h"
#include "platform/alloc.h"
#include "platform/scope.h"
#include "outcome/outcome.h"
#include "support/alloc_sweep.h"
#include "support/fake_pcsc_adapter.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/memory_key_store.h"
#include "support/test_keys.h"

namespace {

using we::test::arm_failure;
using we::test::Bytes;
using we::test::disarm_failure;
using we::test::FailMode;
using we::test::FakePcscAdapter;
using we::test::FrameOutput;
using we::test::LiveBlocks;
using we::test::LogCapture;
using we::test::MemoryKeyStore;
using we::test::PcscOp;
using we::test::PipeInput;

// Sweeps run every k in the release and ASan builds; the TSan build is slow enough to take
// every third k (the runs it skips are the same code paths at neighbouring allocations).
#if defined(__SANITIZE_THREAD__)
constexpr int64_t kStride = 3;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int64_t kStride = 3;
#else
constexpr int64_t kStride = 1;
#endif
#else
constexpr int64_t kStride = 1;
#endif
// More allocations than any operation here makes; reaching it means the sweep never ends.
constexpr int64_t kLimit = 4000;

Bytes bytes_of(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// ---- A random source that repeats ----------------------------------------------------

std::mutex g_random_lock;
uint64_t g_random_block = 0;

void fixed_buf(void* buffer, size_t size) {
  static const unsigned char key[crypto_stream_chacha20_KEYBYTES] = {7};
  std::lock_guard<std::mutex> hold(g_random_lock);
  unsigned char nonce[crypto_stream_chacha20_NONCEBYTES] = {};
  std::memcpy(nonce, &g_random_block, sizeof g_random_block);
  g_random_block += 1;
  crypto_stream_chacha20(static_cast<unsigned char*>(buffer), size, nonce, key);
}
uint32_t fixed_random() {
  uint32_t value = 0;
  fixed_buf(&value, sizeof value);
  return value;
}
uint32_t fixed_uniform(const uint32_t upper) { return upper < 2 ? 0 : fixed_random() % upper; }
void fixed_stir() {}
const char* fixed_name() { return "sweep-fixed"; }
randombytes_implementation g_fixed_random = {fixed_name, fixed_random, fixed_stir, fixed_uniform, fixed_buf,
                                             nullptr};
void restart_random() {
  std::lock_guard<std::mutex> hold(g_random_lock);
  g_random_block = 0;
}

// ---- Reply checks --------------------------------------------------------------------

std::string code_of(const std::string& reply) {
  std::smatch m;
  if (!std::regex_search(reply, m, std::regex(R"re(^\{"i":[^{]*"error":\{"code":"([a-z_]+)","message":")re"))) {
    return "";
  }
  return m[1];
}

bool is_defined_code(const std::string& code) {
  for (const char* name : WE_ERROR_CODE_NAMES) {
    if (code == name) return true;
  }
  return false;
}

std::string id_prefix(const std::string& id) { return R"({"i":")" + id + "\","; }

// A reply to the request with this id: a success (any payload) or an error with a defined
// code and its message.
// The validator's answer to an allocation failure before the request's "i" was known.
constexpr const char* kUnaddressedInternalError =
    R"({"i":null,"error":{"code":"internal_error","message":"Internal bridge error."}})";

::testing::AssertionResult clean_reply(const std::string& reply, const std::string& id) {
  if (reply == kUnaddressedInternalError) return ::testing::AssertionSuccess();
  if (reply == R"({"i":")" + id + "\"}") return ::testing::AssertionSuccess();  // success without payload
  if (reply.rfind(id_prefix(id), 0) != 0) return ::testing::AssertionFailure() << "not a reply to " << id << ": " << reply;
  if (reply.find("\"error\":") == std::string::npos) return ::testing::AssertionSuccess();
  const std::string code = code_of(reply);
  if (!is_defined_code(code)) return ::testing::AssertionFailure() << "no defined error code: " << reply;
  return ::testing::AssertionSuccess();
}

// ---- The host ------------------------------------------------------------------------

int32_t streams_ok() { return 0; }

// The identity the bootstrap card returns, and the bootstrap commands.
constexpr const char* kCardUuid = "00112233-4455-6677-8899-aabbccddeeff";
constexpr const char* kZemoId = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
const std::vector<std::string> kBootstrapApdus = {"00A4040006F00102030405", "80CA000110", "80CA000210"};

std::string hex_of_uuid(const std::string& uuid) {
  std::string out;
  for (char c : uuid)
    if (c != '-') out += c;
  return out;
}

// Key material made by the command signer once per process.
struct Signer {
  bool ready = false;
  std::string why;  // when not ready
  std::string dir;
  std::string envelope_record;
  std::string signing_record;
  std::string identity_bootstrap_record;
  std::string key_bootstrap_record;
};

enum class Bootstrap { None, Identity, Key };

class Host {
 public:
  explicit Host(Bootstrap bootstrap, const Signer& signer) {
    pcsc_.add_readers(3);
    if (signer.ready) {
      keys_.put(WE_KEY_KIND_ENVELOPE, "user/env-py", signer.envelope_record);
      keys_.put(WE_KEY_KIND_SIGNING, "user/fallback", signer.signing_record);
    }
    pcsc_.respond(bytes_of(kBootstrapApdus[0]), {0x90, 0x00});
    if (bootstrap == Bootstrap::Identity) {
      keys_.put(WE_KEY_KIND_BOOTSTRAP, "user/current", signer.identity_bootstrap_record);
      pcsc_.respond(bytes_of("80CA0001"), bytes_of(hex_of_uuid(kCardUuid) + "9000"));
      pcsc_.respond(bytes_of("80CA0002"), bytes_of(hex_of_uuid(kZemoId) + "9000"));
    } else if (bootstrap == Bootstrap::Key) {
      keys_.put(WE_KEY_KIND_BOOTSTRAP, "user/current", signer.key_bootstrap_record);
      const Bytes& spki = we::test::TestRsaKey::shared(2048).spki();
      const size_t half = spki.size() / 2;
      Bytes first(spki.begin(), spki.begin() + static_cast<std::ptrdiff_t>(half));
      Bytes second(spki.begin() + static_cast<std::ptrdiff_t>(half), spki.end());
      first.insert(first.end(), {0x90, 0x00});
      second.insert(second.end(), {0x90, 0x00});
      pcsc_.respond(bytes_of("80CA0001"), first);
      pcsc_.respond(bytes_of("80CA0002"), second);
    }
    // The transceive bundle's commands: one plain answer, one chained through GET RESPONSE.
    pcsc_.respond(bytes_of("00CA0001"), bytes_of("6A82"));
    pcsc_.respond_chained(bytes_of("00CA0002"), bytes_of("A1A2A3A4A5A6A7A8A9AA9000"), 4);
  }

  ~Host() { finish(); }

  // Starts the host on its own main thread and waits until every thread is idle.
  bool start() {
    restart_random();
    we_app_init(&app_);
    app_.validateStreams = streams_ok;
    app_.inputOverride = input_.stream();
    app_.outputOverride = output_.stream();
    app_.pcscOverride = pcsc_.table();
    app_.keyStoreOverride = keys_.table();
    main_ = std::thread([this] {
      const we_bootstrap_result up = we_bootstrap(&app_);
      booted_.store(up == WE_BOOTSTRAP_UP ? 1 : -1);
      if (up == WE_BOOTSTRAP_UP) status_ = we_runtime_run(&app_);
      ended_.store(true);
    });
    while (booted_.load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (booted_.load() != 1) return false;
    return pcsc_.wait_until_waiting();
  }

  void send(const std::string& payload) { input_.send(payload); }
  // Sends a request and waits for the next frame, its reply (no event may come meanwhile);
  // "" when the host ended without one, or when `given_up` says no reply can come any more.
  std::string request(const std::string& payload, const std::function<bool()>& given_up = nullptr) {
    const size_t before = output_.count();
    input_.send(payload);
    const auto stop = [&] { return ended_.load() || (given_up && given_up()); };
    if (!output_.wait_frames(before + 1, stop)) return "";
    return output_.frames()[before];
  }

  // The current transaction still waits for its acknowledgement.
  bool prompt_waiting() {
    we_transaction_runner* runner = &app_.runner;
    we::lock_guard hold(&runner->lock);
    return runner->current != nullptr && runner->current->state == WE_TRANSACTION_WAITING_ACK &&
           runner->current->acknowledged == 0;
  }

  // The transaction worker has nothing queued, reserved or running.
  bool worker_idle() {
    we_transaction_runner* runner = &app_.runner;
    we::lock_guard hold(&runner->lock);
    return runner->count == 0 && runner->current == nullptr && runner->reserved == 0;
  }

  // Ends the input, waits for the host and tears it down. The exit status, or -1 when the
  // host never came up.
  int32_t finish() {
    if (finished_) return status_;
    finished_ = true;
    input_.close();
    if (main_.joinable()) main_.join();
    we_app_close(&app_);
    (void)we_os_input_cancel_reset();
    return booted_.load() == 1 ? status_ : -1;
  }

  bool ended() const { return ended_.load(); }
  FakePcscAdapter& pcsc() { return pcsc_; }
  // The log of the run, for operations that follow the host's progress in it.
  LogCapture* log = nullptr;
  FrameOutput& output() { return output_; }

 private:
  FakePcscAdapter pcsc_{false};
  MemoryKeyStore keys_;
  PipeInput input_;
  FrameOutput output_;
  we_app app_{};
  std::thread main_;
  std::atomic<int> booted_{0};
  std::atomic<bool> ended_{false};
  int32_t status_ = -1;
  bool finished_ = false;
};

// ---- The sweeps ----------------------------------------------------------------------

constexpr const char* kList = R"({"c":1,"i":"7.l"})";
constexpr const char* kConnect = R"({"c":2,"i":"7.c","r":0})";
constexpr const char* kDisconnect = R"({"c":3,"i":"7.d","r":0})";

// What one run does around the armed operation.
struct Operation {
  const char* name;
  Bootstrap bootstrap = Bootstrap::None;
  // Requests made before arming, each of which must succeed.
  std::vector<std::string> setup;
  // The armed request and its correlation id.
  std::string request;
  std::string id;
  // Checks the reply made without any failure (the baseline, and the repeat after a failed
  // run); the reply under failure, when a success, must pass it too.
  std::function<void(Host&, const std::string& reply)> check_success;
  // Makes the operation when it is more than one request (given_up as for Host::request);
  // returns its final reply, and checks its own frames.
  std::function<std::string(Host&, const std::function<bool()>& given_up)> perform;
  // The error the operation answers without any failure, when that is its normal answer.
  std::string normal_error;
  // After a run under failure: makes the operation succeed again (default: the same
  // request once more, which must pass check_success).
  std::function<void(Host&, const std::string& failed_reply)> recover;
};

std::string connect_nonce(const std::string& reply) {
  std::smatch m;
  if (!std::regex_search(reply, m, std::regex(R"re("sessionNonce":"([A-Za-z0-9_-]{43})")re"))) return "";
  return m[1];
}

struct Outcomes {
  int replies = 0;     // answered (success or defined error)
  int successes = 0;   // of which successes
  int host_ended = 0;  // the host ended with its fatal line instead
  int unaddressed = 0;  // internal_error without "i": the failure came before "i" was read
  int lost = 0;         // persistent failure: the worker could not send any reply at all
  std::map<std::string, int> codes;  // error codes of the replies under failure
};

class AllocSweep : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_GE(sodium_init(), 0);
    randombytes_set_implementation(&g_fixed_random);
    make_signer();
  }
  static void TearDownTestSuite() {
    randombytes_set_implementation(&randombytes_sysrandom_implementation);
    if (!signer_.dir.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(signer_.dir, ignored);
    }
  }
  void TearDown() override { (void)disarm_failure(); }

  static void make_signer();
  // A transceive request signed by the command signer for the fixed session nonce.
  static std::string signed_request(const std::string& id, uint64_t counter, bool any_card = false,
                                    const std::string& bundle = "bundle.json");

  // One run: a fresh host, the set-up, the operation under the armed failure, recovery,
  // shutdown and the leak and connection checks. Returns whether the failure was reached.
  bool run(const Operation& op, FailMode mode, int64_t k, Outcomes* outcomes);
  // The whole sweep of one operation in one mode; the number of runs.
  int64_t sweep(const Operation& op, FailMode mode);
  void sweep_both(const Operation& op);

  static Signer signer_;

 public:
  static std::string nonce_;    // the session nonce every run's first connect gets
  static std::string command_;  // a transceive request signed for it, when a test needs one
};

Signer AllocSweep::signer_;
std::string AllocSweep::nonce_;
std::string AllocSweep::command_;
const std::string& AllocSweepNonce() { return AllocSweep::nonce_; }
const std::string& AllocSweepCommand() { return AllocSweep::command_; }

void AllocSweep::make_signer() {
  char pattern[] = "/tmp/we-sweep.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  signer_.dir = pattern;
  const std::string tool = "'" + we::test::source_root() + "/tools/cardbridge-sign/cardbridge-sign'";
  const std::string& dir = signer_.dir;
  we::test::ShellResult r =
      we::test::shell(tool + " keygen-envelope --id env-py --quiet --out '" + dir + "/env.json'", dir);
  if (r.status != 0) {
    signer_.why = "the command signer cannot run here: " + r.err;
    return;
  }
  r = we::test::shell(tool + " keygen-signing --quiet --bits 2048 --private-out '" + dir + "/sign.pem' --record-out '" +
                          dir + "/sign.json'",
                      dir);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string apdus;
  for (const std::string& a : kBootstrapApdus) apdus += " --apdu " + a;
  r = we::test::shell(tool + " bootstrap-record --quiet --version 2 --generation g1" + apdus, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  signer_.identity_bootstrap_record = r.out;
  r = we::test::shell(tool + " bootstrap-record --quiet --version 1 --generation g1" + apdus, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  signer_.key_bootstrap_record = r.out;
  signer_.envelope_record = we::test::read_file(dir + "/env.json");
  signer_.signing_record = we::test::read_file(dir + "/sign.json");
  we::test::write_file(
      dir + "/bundle.json",
      R"([{"Name":"first","Apdu":"00CA000100","RequireFingerPrint":0,"ResponseType":"hex",)"
      R"("ResponseDesc":{"ResponseRules":[{"FN":"a","FP":"0"}]}},)"
      R"({"Name":"second","Apdu":"00CA000200","RequireFingerPrint":0,"ResponseType":"hex",)"
      R"("ResponseDesc":{"ResponseRules":[{"FN":"b","FP":"0","FL":"4"},{"FN":"c","FP":"4"}]}}])");

  // One command behind the fingerprint prompt.
  we::test::write_file(
      dir + "/fingerprint.json",
      R"([{"Name":"fp","Apdu":"00CA000200","RequireFingerPrint":1,"ResponseType":"hex",)"
      R"("ResponseDesc":{"ResponseRules":[{"FN":"b","FP":"0","FL":"4"},{"FN":"c","FP":"4"}]}}])");

  // The nonce of a run's first connect: the same in every run, since the random source
  // restarts with each host.
  Host host(Bootstrap::Identity, signer_);
  ASSERT_TRUE(host.start());
  ASSERT_EQ(code_of(host.request(kList)), "");
  nonce_ = connect_nonce(host.request(kConnect));
  ASSERT_EQ(nonce_.size(), 43u);
  EXPECT_EQ(host.finish(), 0);
  signer_.ready = true;
}

std::string AllocSweep::signed_request(const std::string& id, uint64_t counter, bool any_card,
                                       const std::string& bundle) {
  const std::string key = id + "/" + std::to_string(counter) + (any_card ? "/any" : "") + "/" + bundle;
  static std::mutex lock;
  static std::vector<std::pair<std::string, std::string>> made;
  std::lock_guard<std::mutex> hold(lock);
  for (const auto& m : made)
    if (m.first == key) return m.second;
  const std::string& dir = signer_.dir;
  // The card identity is the signer's own argument, never a member of the session.
  const std::string identity =
      any_card ? " --any-card" : std::string(" --card-uuid ") + kCardUuid + " --zemo-id " + kZemoId;
  we::test::write_file(dir + "/session.json", R"({"sessionNonce":")" + nonce_ + R"(","nextSessionCounter":1,"r":0})");
  const std::string tool = "'" + we::test::source_root() + "/tools/cardbridge-sign/cardbridge-sign'";
  const we::test::ShellResult r =
      we::test::shell(tool + " sign --bundle '" + dir + "/" + bundle + "' --envelope-key '" + dir +
                          "/env.json' --signing-key '" + dir + "/sign.pem' --session '" + dir +
                          "/session.json' --ttl-ms 3600000 --counter " + std::to_string(counter) +
                          " --correlation-id " + id + identity,
                      dir);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string text = r.out;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  made.emplace_back(key, text);
  return text;
}

bool AllocSweep::run(const Operation& op, FailMode mode, int64_t k, Outcomes* outcomes) {
  SCOPED_TRACE(std::string(op.name) + ", " + we::test::mode_name(mode) + " failure at k=" + std::to_string(k));
  bool reached = false;
  LiveBlocks blocks;
  {
    LogCapture log;
    Host host(op.bootstrap, signer_);
    host.log = &log;
    if (!host.start()) {
      ADD_FAILURE() << "the host did not start";
      return false;
    }
    for (const std::string& setup : op.setup) {
      const std::string reply = host.request(setup);
      if (!clean_reply(reply, reply.empty() ? "?" : reply.substr(6, reply.find('"', 6) - 6)) ||
          !code_of(reply).empty()) {
        ADD_FAILURE() << "set-up request " << setup << " gave " << reply;
        return false;
      }
    }
    const size_t frames_before = host.output().count();
    arm_failure(mode, k);
    // A reply the worker cannot send at all under a persistent failure never comes: the
    // wait ends once the transaction was queued and the worker is idle again ...
    // ... and every frame queued so far (logged as frame_sent) has been written.
    const auto given_up = [&] {
      return mode == FailMode::Persistent && !log.events("transaction_queued").empty() && host.worker_idle() &&
             host.output().count() == log.events("frame_sent").size();
    };
    std::string reply = op.perform ? op.perform(host, given_up) : host.request(op.request, given_up);
    reached = disarm_failure();

    if (std::getenv("WE_SWEEP_DEBUG") != nullptr) {
      std::printf("k=%lld reached=%d reply=%s\n", static_cast<long long>(k), reached ? 1 : 0, reply.c_str());
      for (const std::string& line : log.lines()) std::printf("  %s\n", line.c_str());
    }
    // A fatal line means the host is on its way out (a transaction may still be answered
    // while it stops): wait for the end.
    for (const std::string& name : log.names()) {
      if (name.rfind("fatal_", 0) != 0) continue;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!host.ended() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    bool host_ended = false;
    if (reply.empty() && mode == FailMode::Persistent && !host.ended()) {
      // Even when nothing at all can be allocated any more, the worker answers with the
      // internal_error it made at submission; a transaction left without a reply is a fault.
      outcomes->lost += 1;
      ADD_FAILURE() << "the transaction was never answered";
      EXPECT_TRUE(reached);
      if (op.recover) {
        op.recover(host, reply);
      } else {
        op.check_success(host, host.request(op.request));
      }
    } else if (host.ended()) {
      // The host ended: only with its one fatal line, only after the failure, and for a
      // single failed allocation only where the frame reader documents it as terminal (no
      // buffer for a frame's body: fatal_input_error). A reply given before the end (a
      // transaction finished while the host stopped) must still be clean.
      host_ended = true;
      EXPECT_TRUE(reached);
      if (!reply.empty()) EXPECT_TRUE(clean_reply(reply, op.id));
      std::vector<std::string> fatal;
      for (const std::string& name : log.names())
        if (name.rfind("fatal_", 0) == 0) fatal.push_back(name);
      EXPECT_EQ(fatal.size(), 1u) << "one fatal line";
      if (mode == FailMode::Transient && !fatal.empty()) {
        EXPECT_EQ(fatal[0], "fatal_input_error") << "a single failed allocation ended the host";
      }
      outcomes->host_ended += 1;
    } else if (reply.empty()) {
      ADD_FAILURE() << "the request was neither answered nor did the host end";
    } else {
      EXPECT_TRUE(clean_reply(reply, op.id));
      if (!op.perform) EXPECT_EQ(host.output().count(), frames_before + 1) << "one reply, no extra frame";
      outcomes->replies += 1;
      // Running out of memory is answered as such: internal_error, or pcsc_error where the
      // PC/SC adapter reports its own allocation failures; never as the request's fault.
      const std::string code = code_of(reply);
      EXPECT_TRUE(code.empty() || code == "internal_error" || code == "pcsc_error" || code == op.normal_error)
          << reply;
      if (reply == kUnaddressedInternalError) outcomes->unaddressed += 1;
      else if (!code_of(reply).empty()) outcomes->codes[code_of(reply)] += 1;
      if (code_of(reply).empty()) {
        outcomes->successes += 1;
        op.check_success(host, reply);
      }
      EXPECT_TRUE(log.events("fatal_internal").empty());
      // The operation works again without the failure.
      if (op.recover) {
        op.recover(host, reply);
      } else {
        op.check_success(host, host.request(op.request));
      }
    }
    const int32_t status = host.finish();
    EXPECT_EQ(status, host_ended ? 1 : 0);
    if (std::getenv("WE_SWEEP_DEBUG") != nullptr && ::testing::Test::HasFailure()) {
      for (const std::string& f : host.output().frames()) std::printf("  frame %s\n", f.c_str());
      for (const std::string& line : log.lines()) std::printf("  %s\n", line.c_str());
    }
    EXPECT_EQ(host.pcsc().open_connections(), 0u) << "every connection closed at the end";
    EXPECT_EQ(host.pcsc().misuse(), 0);
  }
  EXPECT_EQ(blocks.live(), 0) << "blocks left allocated";
  return reached;
}

int64_t AllocSweep::sweep(const Operation& op, FailMode mode) {
  Outcomes outcomes;
  const int64_t runs = we::test::sweep(kStride, kLimit, [&](int64_t k) { return run(op, mode, k, &outcomes); });
  EXPECT_GT(runs, 1) << "the operation allocates nothing?";
  std::string codes;
  for (const auto& [code, count] : outcomes.codes) codes += " " + code + "=" + std::to_string(count);
  std::printf(
      "[ sweep    ] %-28s %-10s %4lld runs (stride %lld): %d replies (%d successes, %d without \"i\"), %d host "
      "ends, %d unanswered;%s\n",
      op.name, we::test::mode_name(mode), static_cast<long long>(runs), static_cast<long long>(kStride),
      outcomes.replies, outcomes.successes, outcomes.unaddressed, outcomes.host_ended, outcomes.lost, codes.c_str());
  return runs;
}

void AllocSweep::sweep_both(const Operation& op) {
  // The baseline: the operation succeeds without any failure.
  {
    SCOPED_TRACE(std::string(op.name) + ", baseline");
    Outcomes outcomes;
    EXPECT_FALSE(run(op, FailMode::Transient, kLimit * 10, &outcomes));
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(outcomes.successes, 1) << "the operation does not succeed without failures";
  }
  sweep(op, FailMode::Transient);
  sweep(op, FailMode::Persistent);
}

// Exact text expected of a success.
std::function<void(Host&, const std::string&)> exactly(const std::string& text) {
  return [text](Host&, const std::string& reply) { EXPECT_EQ(reply, text); };
}

TEST_F(AllocSweep, Version) {
  Operation op{"version"};
  op.request = R"({"c":10,"i":"1.v"})";
  op.id = "1.v";
  op.check_success =
      exactly(R"({"i":"1.v","verNat":"1.0.0","contractNat":"v1","minimumExtensionForBridge":"1.0.0"})");
  sweep_both(op);
}

TEST_F(AllocSweep, RejectedRequest) {
  // An unknown command: validation answers it (the defined error is this operation's result).
  Operation op{"rejected request"};
  op.request = R"({"c":99,"i":"1.x"})";
  op.id = "1.x";
  op.normal_error = "unknown_command";
  op.check_success = [](Host&, const std::string&) {};
  op.recover = [](Host& host, const std::string&) {
    const std::string reply = host.request(R"({"c":99,"i":"1.x"})");
    EXPECT_EQ(code_of(reply), "unknown_command") << reply;
  };
  sweep(op, FailMode::Transient);
  sweep(op, FailMode::Persistent);
}

TEST_F(AllocSweep, AcknowledgementWithNothingPending) {
  Operation op{"acknowledgement"};
  op.request = R"({"i":"4.k","a":"ok"})";
  op.id = "4.k";
  op.normal_error = "invalid_request";
  op.check_success = [](Host&, const std::string&) {};
  op.recover = [](Host& host, const std::string&) {
    EXPECT_EQ(code_of(host.request(R"({"i":"4.k","a":"ok"})")), "invalid_request");
  };
  sweep(op, FailMode::Transient);
  sweep(op, FailMode::Persistent);
}

TEST_F(AllocSweep, ListReaders) {
  Operation op{"list_readers"};
  op.request = kList;
  op.id = "7.l";
  op.check_success = [](Host&, const std::string& reply) {
    EXPECT_EQ(reply.rfind(R"({"i":"7.l","d":[{"n":"R0","a":"3B8F800100","readerId":")", 0), 0u) << reply;
    EXPECT_NE(reply.find(R"({"n":"R2","a":"3B8F800102","readerId":")"), std::string::npos) << reply;
  };
  sweep_both(op);
}

// Connect: the reply carries the nonce every run's first connect gets and counter 1.
void check_connect(Host&, const std::string& reply) {
  EXPECT_EQ(reply.rfind(R"({"i":"7.c","d":"3B8F800100","sessionNonce":")", 0), 0u) << reply;
  EXPECT_NE(reply.find(R"("nextSessionCounter":1})"), std::string::npos) << reply;
}

TEST_F(AllocSweep, ConnectWithTheKeyBootstrap) {
  if (!signer_.ready) GTEST_SKIP() << signer_.why;
  Operation op{"connect, key bootstrap"};
  op.bootstrap = Bootstrap::Key;
  op.setup = {kList};
  op.request = kConnect;
  op.id = "7.c";
  op.check_success = check_connect;
  sweep_both(op);
}

// A connect that succeeds under failure must have begun the whole session: a command
// signed for it (for this card, or for any card when the session has no identity) runs.
// A connect that cannot read the bootstrap or the fallback record for lack of memory fails
// instead of leaving a session that refuses every command.
Operation connect_with_session_check(const char* name, Bootstrap bootstrap) {
  Operation op{name};
  op.bootstrap = bootstrap;
  op.setup = {kList};
  op.request = kConnect;
  op.id = "7.c";
  op.check_success = [](Host& host, const std::string& reply) {
    check_connect(host, reply);
    if (reply.find(AllocSweepNonce()) == std::string::npos) return;  // a repeat: another nonce
    const std::string result = host.request(AllocSweepCommand());
    EXPECT_EQ(result.rfind(R"({"i":"7.t","d":")", 0), 0u) << "the session was not fully begun: " << result;
  };
  // The repeat gets a new nonce: check its reply only.
  op.recover = [](Host& host, const std::string&) { check_connect(host, host.request(kConnect)); };
  return op;
}

TEST_F(AllocSweep, ConnectWithTheFallbackKey) {
  if (!signer_.ready) GTEST_SKIP() << signer_.why;
  command_ = signed_request("7.t", 1, true);
  sweep_both(connect_with_session_check("connect, fallback key", Bootstrap::None));
}

TEST_F(AllocSweep, ConnectWithTheIdentityBootstrap) {
  if (!signer_.ready) GTEST_SKIP() << signer_.why;
  command_ = signed_request("7.t", 1);
  sweep_both(connect_with_session_check("connect, identity bootstrap", Bootstrap::Identity));
}

TEST_F(AllocSweep, Disconnect) {
  Operation op{"disconnect"};
  op.setup = {kList, kConnect};
  op.request = kDisconnect;
  op.id = "7.d";
  op.check_success = exactly(R"({"i":"7.d"})");
  op.recover = [](Host& host, const std::string&) {
    // Whether or not the failed disconnect closed the connection, connect opens (or
    // restarts) it, and the disconnect then succeeds.
    const std::string again = host.request(kConnect);
    EXPECT_EQ(code_of(again), "") << again;
    EXPECT_EQ(host.request(kDisconnect), R"({"i":"7.d"})");
  };
  sweep_both(op);
}

// Transceive through verification, the queue, the worker and bundle execution.
TEST_F(AllocSweep, Transceive) {
  if (!signer_.ready) GTEST_SKIP() << signer_.why;
  Operation op{"transceive"};
  op.bootstrap = Bootstrap::Identity;
  op.setup = {kList, kConnect};
  op.request = signed_request("7.t", 1);
  op.id = "7.t";
  const std::string second = signed_request("7.t", 2);
  const std::string expected =
      R"({"i":"7.t","d":"{\"cmdIdx\":1,\"cmdRes\":{\"b\":[\"A1A2A3A4\"],\"c\":[\"A5A6A7A8A9AA\"]}}"})";
  op.check_success = [expected](Host&, const std::string& reply) { EXPECT_EQ(reply, expected) << reply; };
  op.recover = [first = op.request, second, expected](Host& host, const std::string&) {
    // Counter 1 may or may not have been consumed by the failed run.
    std::string reply = host.request(first);
    if (code_of(reply) == "replay") reply = host.request(second);
    EXPECT_EQ(reply, expected);
  };
  sweep_both(op);
}

// Transceive with the fingerprint prompt: the prompt, the extension's acknowledgement
// (itself a request through the whole loop) and the final reply.
TEST_F(AllocSweep, TransceiveWithTheFingerprintPrompt) {
  if (!signer_.ready) GTEST_SKIP() << signer_.why;
  Operation op{"transceive, fingerprint"};
  op.bootstrap = Bootstrap::Identity;
  op.setup = {kList, kConnect};
  op.request = signed_request("7.f", 1, false, "fingerprint.json");
  op.id = "7.f";
  const std::string second = signed_request("7.f", 2, false, "fingerprint.json");
  const std::string expected =
      R"({"i":"7.f","d":"{\"cmdIdx\":0,\"cmdRes\":{\"b\":[\"A1A2A3A4\"],\"c\":[\"A5A6A7A8A9AA\"]}}"})";
  const std::string prompt = R"({"i":"7.f","d":"DEADBEEF","p":{"key":"RequireFingerPrint","type":"message"}})";
  const auto perform = [prompt](const std::string& request) {
    return [prompt, request](Host& host, const std::function<bool()>& given_up) -> std::string {
      const std::string first = host.request(request, given_up);
      if (first != prompt) return first;  // answered before any prompt
      // The acknowledgement is not answered when it releases the prompt: the next frame is
      // the final reply. One that failed validation (memory) is answered with an error for
      // the same id and leaves the prompt waiting: the extension sends it again. Whether it
      // was taken shows in the runner: a taken acknowledgement moved the transaction on
      // before its handler returned, so before any later frame.
      std::string next;
      for (int attempt = 0; attempt < 3; ++attempt) {
        next = host.request(R"({"i":"7.f","a":"ok"})", given_up);
        if (next.empty() || !host.prompt_waiting()) break;
      }
      return next;
    };
  };
  op.perform = perform(op.request);
  op.check_success = [expected](Host&, const std::string& reply) { EXPECT_EQ(reply, expected) << reply; };
  op.recover = [first = op.request, second, expected, perform](Host& host, const std::string&) {
    std::string reply = perform(first)(host, nullptr);
    if (code_of(reply) == "replay") reply = perform(second)(host, nullptr);
    EXPECT_EQ(reply, expected);
  };
  sweep_both(op);
}

// ---- Events ------------------------------------------------------------------------------

struct EventCase {
  const char* name;
  std::function<void(FakePcscAdapter&)> before;  // unarmed
  std::function<void(FakePcscAdapter&)> change;  // armed
  std::vector<std::string> events;               // what the change announces
};

// Waits until the watcher has handled every change and waits again.
bool watcher_idle(FakePcscAdapter& pcsc, int waits_before, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pcsc.calls(PcscOp::Wait) > waits_before && pcsc.wait_until_waiting(std::chrono::milliseconds(1))) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

class EventSweep : public AllocSweep {
 protected:
  bool run_event(const EventCase& c, FailMode mode, int64_t k, int* delivered) {
    SCOPED_TRACE(std::string(c.name) + ", " + we::test::mode_name(mode) + " failure at k=" + std::to_string(k));
    bool reached = false;
    LiveBlocks blocks;
    {
      LogCapture log;
      Host host(Bootstrap::None, signer_);
      if (!host.start()) {
        ADD_FAILURE() << "the host did not start";
        return false;
      }
      EXPECT_EQ(code_of(host.request(kList)), "");
      EXPECT_EQ(code_of(host.request(kConnect)), "");
      // Frames leave through the writer thread after the watcher went back to waiting: a
      // version request answered after them shows that every earlier frame is out.
      size_t barriers = 0;
      const auto flushed = [&host, &barriers] {
        host.send(R"({"c":10,"i":"9.v"})");
        barriers += 1;
        std::vector<std::string> frames;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
          frames.clear();
          size_t seen = 0;
          for (const std::string& f : host.output().frames()) {
            if (f.rfind(R"({"i":"9.v",)", 0) == 0) {
              seen += 1;
            } else {
              frames.push_back(f);
            }
          }
          if (seen == barriers) break;
          if (std::chrono::steady_clock::now() > end) {
            ADD_FAILURE() << "the version request was not answered";
            break;
          }
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return frames;
      };
      int waits = host.pcsc().calls(PcscOp::Wait);
      if (c.before) {
        c.before(host.pcsc());
        EXPECT_TRUE(watcher_idle(host.pcsc(), waits, 5000));
        waits = host.pcsc().calls(PcscOp::Wait);
      }
      const size_t before = flushed().size();
      arm_failure(mode, k);
      c.change(host.pcsc());
      // A persistent failure keeps the watcher in recovery: give it a moment, then lift it.
      const bool idle = watcher_idle(host.pcsc(), waits, mode == FailMode::Transient ? 5000 : 50);
      reached = disarm_failure();
      if (!idle) EXPECT_TRUE(watcher_idle(host.pcsc(), waits, 10000)) << "the watcher never waited again";
      // What arrived must be the change's events in order (a recovery announces the
      // change after the outage), all of them or none.
      std::vector<std::string> frames = flushed();
      std::vector<std::string> got(frames.begin() + static_cast<std::ptrdiff_t>(before), frames.end());
      if (!got.empty()) {
        EXPECT_EQ(got, c.events);
        *delivered += 1;
      } else if (!reached) {
        ADD_FAILURE() << "no events without a failure";
      }
      // The watcher still works: a card leaving another reader is announced (R2's index
      // depends on the readers still there).
      const size_t now = frames.size();
      waits = host.pcsc().calls(PcscOp::Wait);
      host.pcsc().remove_card("R2");
      EXPECT_TRUE(watcher_idle(host.pcsc(), waits, 5000));
      frames = flushed();
      bool announced = false;
      for (size_t i = now; i < frames.size(); ++i) announced = announced || frames[i].rfind(R"({"e":2,"r":)", 0) == 0;
      EXPECT_TRUE(announced) << "the next change is announced";
      if (!announced || std::getenv("WE_SWEEP_DEBUG") != nullptr) {
        for (const std::string& f : frames) std::printf("  frame %s\n", f.c_str());
        for (const std::string& line : log.lines()) std::printf("  %s\n", line.c_str());
      }
      // The request path still works.
      EXPECT_EQ(code_of(host.request(R"({"c":10,"i":"1.v"})")), "");
      EXPECT_EQ(host.finish(), 0);
      EXPECT_EQ(host.pcsc().open_connections(), 0u);
      EXPECT_TRUE(log.events("fatal_internal").empty());
    }
    EXPECT_EQ(blocks.live(), 0) << "blocks left allocated";
    return reached;
  }

  void sweep_event(const EventCase& c) {
    {
      int delivered = 0;
      EXPECT_FALSE(run_event(c, FailMode::Transient, kLimit * 10, &delivered));
      ASSERT_EQ(delivered, 1) << "the change is announced without failures";
    }
    for (FailMode mode : {FailMode::Transient, FailMode::Persistent}) {
      int delivered = 0;
      const int64_t runs = we::test::sweep(kStride, kLimit, [&](int64_t k) { return run_event(c, mode, k, &delivered); });
      EXPECT_GT(runs, 1);
      std::printf("[ sweep    ] event: %-21s %-10s %4lld runs (stride %lld): %d delivered\n", c.name,
                  we::test::mode_name(mode), static_cast<long long>(runs), static_cast<long long>(kStride), delivered);
    }
  }
};

TEST_F(EventSweep, CardInserted) {
  sweep_event({"card inserted", [](FakePcscAdapter& p) { p.remove_card("R1"); },
               [](FakePcscAdapter& p) { p.insert_card("R1", {0x3B, 0x01, 0x02}); }, {R"({"e":1,"r":1,"d":"3B0102"})"}});
}

TEST_F(EventSweep, CardRemovedFromAConnectedReader) {
  sweep_event({"card removed", nullptr, [](FakePcscAdapter& p) { p.remove_card("R0"); }, {R"({"e":2,"r":0})"}});
}

TEST_F(EventSweep, ReadersAddedAndRemoved) {
  sweep_event({"readers added", nullptr,
               [](FakePcscAdapter& p) {
                 p.add_reader({"R7"});
               },
               {R"({"e":3,"n":["R7"]})"}});
  sweep_event({"readers removed", nullptr, [](FakePcscAdapter& p) { p.remove_reader("R1"); },
               {R"({"e":4,"n":["R1"]})"}});
}

// ---- Key records -------------------------------------------------------------------------

TEST_F(AllocSweep, KeyRecordReads) {
  if (!signer_.ready) GTEST_SKIP() << signer_.why;
  MemoryKeyStore keys;
  keys.put(WE_KEY_KIND_ENVELOPE, "user/env-py", signer_.envelope_record);
  keys.put(WE_KEY_KIND_SIGNING, "user/fallback", signer_.signing_record);
  keys.put(WE_KEY_KIND_BOOTSTRAP, "user/current", signer_.identity_bootstrap_record);
  struct Read {
    const char* name;
    std::function<we_key_store_result(std::string* digest)> read;
  };
  const std::vector<Read> reads = {
      {"envelope",
       [&](std::string* digest) {
         we_envelope_key key{};
         const we_key_store_result r = we_key_store_read_envelope(keys.table(), "env-py", &key);
         if (r == WE_KEY_STORE_OK) *digest = std::string(key.meta.id) + we::test::hex(key.secret, 32);
         we_envelope_key_release(&key);
         return r;
       }},
      {"signing",
       [&](std::string* digest) {
         we_signing_key key{};
         const we_key_store_result r = we_key_store_read_signing(keys.table(), nullptr, &key);
         if (r == WE_KEY_STORE_OK) *digest = std::string(key.meta.id) + key.public_key.key_id;
         we_public_key_clear(&key.public_key);
         return r;
       }},
      {"bootstrap",
       [&](std::string* digest) {
         we_bootstrap_key key{};
         const we_key_store_result r = we_key_store_read_bootstrap(keys.table(), &key);
         if (r == WE_KEY_STORE_OK)
           *digest = std::string(key.generation) + std::to_string(key.version) + we::test::hex(key.apdus[2], key.apdu_lens[2]);
         return r;
       }},
  };
  for (const Read& read : reads) {
    std::string baseline;
    ASSERT_EQ(read.read(&baseline), WE_KEY_STORE_OK) << read.name;
    for (FailMode mode : {FailMode::Transient, FailMode::Persistent}) {
      SCOPED_TRACE(std::string(read.name) + ", " + we::test::mode_name(mode));
      int failed = 0;
      const int64_t runs = we::test::sweep(1, kLimit, [&](int64_t k) {
        LiveBlocks blocks;
        std::string digest;
        arm_failure(mode, k);
        const we_key_store_result r = read.read(&digest);
        const bool reached = disarm_failure();
        if (r == WE_KEY_STORE_OK) {
          EXPECT_EQ(digest, baseline) << "k=" << k;
        } else {
          failed += 1;
          EXPECT_TRUE(reached) << "k=" << k;
          // The store says it ran out of memory: the record is neither invalid nor missing.
          EXPECT_EQ(r, WE_KEY_STORE_NO_MEMORY) << "k=" << k;
        }
        EXPECT_EQ(blocks.live(), 0) << "k=" << k;
        std::string again;
        EXPECT_EQ(read.read(&again), WE_KEY_STORE_OK) << "k=" << k;
        EXPECT_EQ(again, baseline);
        return reached;
      });
      EXPECT_GT(runs, 1);
      std::printf("[ sweep    ] key record: %-16s %-10s %4lld runs: %d failed cleanly\n", read.name,
                  we::test::mode_name(mode), static_cast<long long>(runs), failed);
    }
  }
}

}  // namespace
