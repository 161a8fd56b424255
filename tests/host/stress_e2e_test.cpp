// The whole bridge under concurrent load: the real bridge program over pipes, a private
// pcscd with two scripted virtual cards, a private Secret Service with the key records and
// requests signed by the command signer. For a bounded time (WE_STRESS_SECONDS, default 4)
// several callers race signed transceives (fast and slow card commands, fingerprint
// prompts of which some are acknowledged, some twice, and some left to time out, bursts
// past the queue of eight, replays, connects and disconnects while commands run), stray
// acknowledgements, another caller grabbing the readers, and listings; meanwhile cards
// are removed and inserted again, pcscd is restarted, and the browser stops reading for a
// while during a flood of requests.
//
// Afterwards: every request got exactly one final reply, each well formed and one of the
// outcomes its command can have (the few that only a card leaving or a restart explains
// are allowed only when one overlapped the request); prompts came only for prompted
// commands and before their final reply; a prompted success was acknowledged once; no
// signed command ran twice; events were well formed and consistent with the card
// changes; every connection can be closed; a fresh connect and transceive works on each
// reader; commands still waiting when input ends get their final reply; and the bridge
// exits with status 0 and without a sanitizer report (a ThreadSanitizer build of the
// bridge prints its reports on standard error). Every wait is bounded, so a hung bridge
// fails the test instead of stopping it. The counts of operations and outcomes are
// printed; a failed run leaves the whole conversation and log in a file.
#include <gtest/gtest.h>
#include <winscard.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "support/bridge_process.h"
#include "support/command_signer.h"
#include "support/files.h"
#include "support/pcsc_stack.h"
#include "support/replies.h"
#include "support/secret_service.h"
#include "support/signer_keys.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using we::test::BridgeProcess;
using we::test::CommandSigner;
using we::test::PcscStack;
using we::test::PcscStackOptions;
using we::test::PrivateSecretService;
using we::test::SignerKeys;
using we::test::error_reply;
using we::test::id_of;
using we::test::is_event;
using we::test::result_reply;

constexpr int kReplyWaitMs = 60000;  // longest wait for one reply: a hang, not a slow bridge
constexpr const char* kAtr = "3B800181";
// What each card answers to the read command: a reply with the other card's data would
// show a transceive that ran on the wrong reader.
const char* const kCardData[2] = {"0A0B", "1C1D"};

int stress_seconds() {
  const char* text = std::getenv("WE_STRESS_SECONDS");
  int value = text != nullptr ? std::atoi(text) : 0;
  return value > 0 ? std::min(value, 3600) : 4;
}

const std::map<std::string, std::string>& error_messages() {
  static const std::map<std::string, std::string> table = {
      {"invalid_request", "Invalid request."},
      {"unknown_command", "Unknown command."},
      {"frame_too_large", "Frame exceeds the size limit."},
      {"malformed_frame", "Malformed native-messaging frame."},
      {"reader_not_found", "Reader not found."},
      {"no_card", "No card is present."},
      {"sharing_violation", "Reader is in use."},
      {"not_owner", "Caller does not own the connection."},
      {"pcsc_error", "PC/SC operation failed."},
      {"card_protocol_error", "Card protocol error."},
      {"envelope_invalid", "Command envelope is invalid."},
      {"signature_invalid", "Command signature is invalid."},
      {"replay", "Command has already been used."},
      {"invalid_bundle", "Command bundle is invalid."},
      {"parse_error", "Card response could not be parsed."},
      {"timeout", "Operation timed out."},
      {"internal_error", "Internal bridge error."},
  };
  return table;
}

// An error reply taken apart; nullopt when the frame is not a well-formed error reply.
struct ErrorReply {
  std::string code;
  std::string reason;
  std::string operation;
  std::string pcscCode;
};
std::optional<ErrorReply> parse_error(const std::string& frame, const std::string& id) {
  static const std::regex shape(R"re(^\{"i":"([^"\\]*)","error":\{"code":"([a-z_]+)","message":"([^"\\]*)"(?:,"detail":\{(.*)\})?\}\}$)re");
  std::smatch m;
  if (!std::regex_match(frame, m, shape) || m[1] != id) return std::nullopt;
  auto message = error_messages().find(m[2]);
  if (message == error_messages().end() || message->second != m[3]) return std::nullopt;
  ErrorReply out{m[2], "", ""};
  if (!m[4].matched) return out;
  // Detail members in their fixed order, each at most once, nothing else.
  static const std::vector<std::string> order = {"operation", "field",      "reason",     "retryable",
                                                 "pcscCode",  "limitBytes", "actualBytes"};
  static const std::regex member(R"re(^"([A-Za-z]+)":("[^"\\]*"|true|false|[0-9]+)(,|$))re");
  std::string rest = m[4];
  if (rest.empty()) return std::nullopt;
  size_t next = 0;
  while (!rest.empty()) {
    std::smatch d;
    if (!std::regex_search(rest, d, member)) return std::nullopt;
    const std::string key = d[1];
    const std::string value = d[2];
    size_t at = next;
    while (at < order.size() && order[at] != key) ++at;
    if (at == order.size()) return std::nullopt;
    const bool text = at < 3;
    const bool flag = at == 3;
    if (text != (value.front() == '"')) return std::nullopt;
    if (flag != (value == "true" || value == "false")) return std::nullopt;
    if (at == 0) out.operation = value.substr(1, value.size() - 2);
    if (at == 2) out.reason = value.substr(1, value.size() - 2);
    if (at == 4) out.pcscCode = value;
    next = at + 1;
    if (d[3] == "" && d.suffix().length() != 0) return std::nullopt;
    rest = d.suffix();
  }
  return out;
}

// One bundle command answered by both cards.
std::string command(const std::string& apdu, bool fingerprint, int timeout_ms = 0) {
  return R"({"Name":"c","Apdu":")" + apdu + R"(","RequireFingerPrint":)" + (fingerprint ? "1" : "0") +
         (timeout_ms > 0 ? ",\"Timeout\":" + std::to_string(timeout_ms) : "") +
         R"(,"ResponseType":"hex","ResponseDesc":{"ResponseRules":[{"FN":"r","FP":"0"}]}})";
}

// The kinds of bundle the callers send, with the result text a success carries.
struct BundleKind {
  const char* name;
  bool fingerprint;
  int command_index;  // of the command whose answer is reported
  const char* read;   // the read command: 00B0 answers at once, 00B2 after 150 ms
};
constexpr BundleKind kBundles[] = {
    {"read", false, 0, "00B0000000"},
    {"alternatives", false, 1, "00B0000000"},    // the first command is refused with 6A82
    {"fingerprint", true, 0, "00B0000000"},      // prompt, then the read
    {"fingerprint_late", true, 1, "00B0000000"},  // a refused command, then a prompted read
    {"slow", false, 0, "00B2000000"},            // long enough on the card to be disturbed
    {"slow_alternatives", false, 1, "00B2000000"},
};

std::string bundle_json(const BundleKind& kind, int prompt_timeout_ms) {
  const std::string refused = command("00A4040002A0A1", false);
  const std::string read = command(kind.read, kind.fingerprint, kind.fingerprint ? prompt_timeout_ms : 0);
  return "[" + (kind.command_index == 1 ? refused + "," : std::string()) + read + "]";
}

std::string result_text(const BundleKind& kind, int slot) {
  return R"({"cmdIdx":)" + std::to_string(kind.command_index) + R"(,"cmdRes":{"r":[")" + kCardData[slot] +
         R"("]}})";
}

std::string prompt_frame(const std::string& id) {
  return R"({"i":")" + id + R"(","d":"DEADBEEF","p":{"key":"RequireFingerPrint","type":"message"}})";
}
std::string ack_refusal(const std::string& id) {
  return error_reply(id, "invalid_request", "Invalid request.", R"({"reason":"acknowledgement_not_pending"})");
}

enum class Op { List, Connect, Disconnect, Transceive, Ack };
const char* op_name(Op op) {
  switch (op) {
    case Op::List: return "list_readers";
    case Op::Connect: return "connect";
    case Op::Disconnect: return "disconnect";
    case Op::Transceive: return "transceive";
    case Op::Ack: return "stray_ack";
  }
  return "?";
}

// What the test knows about one correlation id.
struct Entry {
  Op op = Op::List;
  int slot = -1;                // the reader a card command is for (0, 1), -1 unknown
  const BundleKind* bundle = nullptr;
  int prompts = 0;              // prompts received
  int prompts_handled = 0;      // prompts the caller has decided about
  int acks_sent = 0;
  int acks_refused = 0;
  int finals = 0;
  std::string final_frame;
  std::string outcome;          // the classified final reply
  Clock::time_point sent;
  Clock::time_point answered;
  size_t signed_request = 0;  // hash of the signed request a transceive carried
};

// A time in which a card was out of its reader (slot), or pcscd was restarted (-1).
struct Disturbance {
  int slot;
  Clock::time_point begin;
  Clock::time_point end;
};

// SCARD_E_NOT_TRANSACTED: what pcsc-lite answers a transmit to a card that has left the
// reader before pcscd noticed (or the exchange comes back empty: "short_response").
constexpr const char* kNotTransacted = "2148532246";

// Frames to and from the bridge, shared by every caller thread.
class Wire {
 public:
  explicit Wire(BridgeProcess& bridge) : bridge_(bridge) {}
  ~Wire() { stop_reader(); }

  void start_reader() {
    reader_ = std::thread([this] { read_loop(); });
  }
  // After the bridge has ended: reads what is left, then stops the reader thread.
  void stop_reader() {
    stop_.store(true);
    if (reader_.joinable()) reader_.join();
  }

  // Registers the id and sends the frame. False when the id was already used or the
  // bridge does not read.
  bool send(Op op, const std::string& id, const std::string& payload, int slot = -1,
            const BundleKind* bundle = nullptr, size_t signed_request = 0) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (entries_.count(id) != 0) {
        violations_.push_back("id used twice by the test: " + id);
        return false;
      }
      Entry& e = entries_[id];
      e.op = op;
      e.slot = slot;
      e.bundle = bundle;
      e.sent = Clock::now();
      e.signed_request = signed_request;
      ++operations_[std::string(op_name(op)) + " sent"];
    }
    return raw_send(payload);
  }
  // An acknowledgement of a transceive's prompt.
  bool acknowledge(const std::string& id) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      ++entries_[id].acks_sent;
      ++operations_["acknowledgements sent"];
    }
    return raw_send(R"({"i":")" + id + R"(","a":"ok"})");
  }

  // Waits for the final reply of an id; nullopt after the timeout (a violation).
  // While waiting, prompts of the given ids are passed to on_prompt (outside the lock).
  template <typename OnPrompt>
  std::optional<std::string> await(const std::string& id, const std::vector<std::string>& prompted, OnPrompt on_prompt,
                                   int timeout_ms = kReplyWaitMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      std::vector<std::string> fresh;
      {
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait_for(hold, 20ms);
        for (const std::string& p : prompted) {
          Entry& e = entries_[p];
          while (e.prompts_handled < e.prompts) {
            ++e.prompts_handled;
            fresh.push_back(p);
          }
        }
        if (fresh.empty()) {
          Entry& e = entries_[id];
          if (e.finals > 0) return e.final_frame;
          if (ended_.load()) {
            violations_.push_back("no reply to " + id + " (" + op_name(e.op) + "): the bridge closed its output");
            return std::nullopt;
          }
          if (Clock::now() > end) {
            violations_.push_back("no reply to " + id + " (" + op_name(e.op) + ") within " +
                                  std::to_string(timeout_ms) + " ms");
            return std::nullopt;
          }
        }
      }
      for (const std::string& p : fresh) on_prompt(p);
    }
  }
  std::optional<std::string> await(const std::string& id) {
    return await(id, {}, [](const std::string&) {});
  }
  bool ended() const { return ended_.load(); }
  // Prompts received so far for the id.
  int prompts_of(const std::string& id) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = entries_.find(id);
    return it == entries_.end() ? 0 : it->second.prompts;
  }

  void violation(const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex_);
    violations_.push_back(text);
  }
  void count(const std::string& what) {
    std::lock_guard<std::mutex> hold(mutex_);
    ++operations_[what];
  }
  // The browser stops reading for a while (the bridge's output backs up).
  void pause_reading(std::chrono::milliseconds how_long) {
    pauseUntil_.store((Clock::now() + how_long).time_since_epoch().count());
  }
  // Card changes and restarts, for the outcomes that only they explain.
  size_t begin_disturbance(int slot) {
    std::lock_guard<std::mutex> hold(mutex_);
    disturbances_.push_back({slot, Clock::now(), Clock::time_point::max()});
    return disturbances_.size() - 1;
  }
  void end_disturbance(size_t at) {
    std::lock_guard<std::mutex> hold(mutex_);
    disturbances_[at].end = Clock::now();
  }
  // Whether the slot's card (any card for slot -1) or pcscd was away in the interval.
  bool disturbed(int slot, Clock::time_point from, Clock::time_point to) {
    for (const Disturbance& d : disturbances_) {
      if ((slot == -1 || d.slot == slot || d.slot == -1) && d.begin <= to && from <= d.end) return true;
    }
    return false;
  }
  // Whether pcscd was restarted in the interval or shortly before it (the bridge notices
  // the return of the service only at its next retry of the watcher's recovery).
  bool restarted(Clock::time_point from, Clock::time_point to) {
    for (const Disturbance& d : disturbances_) {
      if (d.slot == -1 && d.begin <= to && from <= d.end + 3s) return true;
    }
    return false;
  }
  // A note among the frames, for the analysis of a failure.
  void mark(const std::string& what) {
    std::lock_guard<std::mutex> hold(mutex_);
    frames_.push_back("# " + what);
  }

  // Everything below is read once the reader thread has stopped.
  std::map<std::string, Entry>& entries() { return entries_; }
  std::vector<std::string>& violations() { return violations_; }
  std::map<std::string, int>& operations() { return operations_; }
  std::map<std::string, int>& outcomes() { return outcomes_; }
  std::vector<std::string>& events() { return events_; }
  // The violations so far (at most 40), for failure messages.
  std::string violation_text() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::string text = std::to_string(violations_.size()) + " violations:\n";
    for (size_t i = 0; i < violations_.size() && i < 40; ++i) text += violations_[i] + "\n";
    return text;
  }

 private:
  bool raw_send(const std::string& payload) {
    std::lock_guard<std::mutex> hold(sendMutex_);
    return bridge_.send(payload);
  }

  void read_loop() {
    for (;;) {
      if (Clock::now().time_since_epoch().count() < pauseUntil_.load()) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      const auto asked = Clock::now();
      std::optional<std::string> frame = bridge_.read_frame(100);
      if (!frame) {
        if (stop_.load()) return;
        if (Clock::now() - asked < 50ms) {
          // Not a timeout: the bridge closed its output (it ended, or crashed). Nobody
          // waits for replies any more.
          ended_.store(true);
          std::lock_guard<std::mutex> hold(mutex_);
          changed_.notify_all();
          std::this_thread::sleep_for(20ms);
        }
        continue;
      }
      on_frame(*frame);
    }
  }

  void on_frame(const std::string& frame) {
    std::lock_guard<std::mutex> hold(mutex_);
    frames_.push_back(frame);
    if (is_event(frame)) {
      events_.push_back(frame);
      changed_.notify_all();
      return;
    }
    const std::string id = id_of(frame);
    if (id.empty()) {
      violations_.push_back("a frame without a correlation id: " + frame);
      return;
    }
    auto it = entries_.find(id);
    if (it == entries_.end()) {
      violations_.push_back("a reply to an id never sent: " + frame);
      return;
    }
    Entry& e = it->second;
    if (frame == prompt_frame(id)) {
      if (e.op != Op::Transceive || e.bundle == nullptr || !e.bundle->fingerprint) {
        violations_.push_back("a prompt for a request without a prompted command: " + frame);
      } else if (e.finals > 0) {
        violations_.push_back("a prompt after the final reply: " + frame);
      }
      ++e.prompts;
      ++outcomes_["prompts"];
      changed_.notify_all();
      return;
    }
    if (e.op == Op::Transceive && frame == ack_refusal(id) && e.acks_refused < e.acks_sent) {
      ++e.acks_refused;
      ++outcomes_["acknowledgement refused (not pending)"];
      return;
    }
    ++e.finals;
    if (e.finals > 1) {
      violations_.push_back("a second reply to " + id + ": " + frame + " after " + e.final_frame);
      return;
    }
    e.final_frame = frame;
    e.answered = Clock::now();
    e.outcome = classify(id, e, frame);
    ++outcomes_[std::string(op_name(e.op)) + ": " + e.outcome];
    changed_.notify_all();
  }

  // A label for the final reply, or a violation when it is not a reply its command can
  // give.
  std::string classify(const std::string& id, const Entry& e, const std::string& frame) {
    static const std::regex listed(
        R"re(^\{"i":"[^"]+","d":\[((\{"n":"Virtual PCD 00 0[01]","a":"(3B800181)?","readerId":"[A-Za-z0-9_-]{22}"\},?)*)\]\}$)re");
    static const std::regex connected(
        R"re(^\{"i":"[^"]+","d":"3B800181","sessionNonce":"[A-Za-z0-9_-]{43}","nextSessionCounter":1\}$)re");
    // pcscd reports a card whose power-up failed as it left (right after a restart) with
    // the ATR buffer's full 33 bytes: the bridge passes on what PC/SC says. Allowed only
    // while a card or pcscd was away, checked at the end.
    static const std::regex listed_padded(
        R"re(^\{"i":"[^"]+","d":\[((\{"n":"Virtual PCD 00 0[01]","a":"(3B800181((00){29})?)?","readerId":"[A-Za-z0-9_-]{22}"\},?)*)\]\}$)re");
    static const std::regex connected_padded(
        R"re(^\{"i":"[^"]+","d":"3B800181(00){29}","sessionNonce":"[A-Za-z0-9_-]{43}","nextSessionCounter":1\}$)re");
    std::string label;
    bool allowed = false;
    if (std::optional<ErrorReply> error = parse_error(frame, id)) {
      label = error->code + (error->reason.empty() ? "" : "/" + error->reason);
      static const std::map<Op, std::set<std::string>> allowed_errors = {
          {Op::List, {"pcsc_error"}},
          {Op::Connect, {"no_card", "sharing_violation", "pcsc_error", "reader_not_found"}},
          {Op::Disconnect,
           {"invalid_request/connection_required", "not_owner", "pcsc_error", "reader_not_found"}},
          {Op::Transceive,
           {"no_card", "timeout", "replay/counter_consumed", "replay/stale_session",
            "invalid_request/connection_required", "invalid_request/counter_gap", "not_owner", "pcsc_error",
            "pcsc_error/transaction_queue_full", "reader_not_found"}},
          {Op::Ack, {"invalid_request/acknowledgement_not_pending"}},
      };
      const std::set<std::string>& ok = allowed_errors.at(e.op);
      allowed = ok.count(label) != 0 || (error->code == "pcsc_error" && ok.count("pcsc_error") != 0);
      if (e.op == Op::Transceive && error->code == "card_protocol_error" && error->operation == "transmit" &&
          (error->pcscCode == kNotTransacted || error->reason == "short_response")) {
        // Allowed only while that card was away: checked at the end.
        label = "card_protocol_error(card leaving)";
        allowed = true;
      }
      if (error->code == "pcsc_error" && error->reason.empty()) label += "(" + error->operation + ")";
    } else {
      label = "ok";
      switch (e.op) {
        case Op::List:
          allowed = std::regex_match(frame, listed);
          if (!allowed && std::regex_match(frame, listed_padded)) label = "ok(ATR of 33 bytes)", allowed = true;
          break;
        case Op::Connect:
          allowed = std::regex_match(frame, connected);
          if (!allowed && std::regex_match(frame, connected_padded)) label = "ok(ATR of 33 bytes)", allowed = true;
          break;
        case Op::Disconnect: allowed = frame == R"({"i":")" + id + "\"}"; break;
        case Op::Transceive:
          // (That a prompted success was acknowledged is checked at the end, when every
          // refusal of a later acknowledgement has arrived.)
          allowed = e.bundle != nullptr && e.slot >= 0 &&
                    frame == result_reply(id, result_text(*e.bundle, e.slot));
          if (!allowed && e.bundle != nullptr &&
              std::regex_match(frame, std::regex(R"re(^\{"i":"[^"]+","d":"\{\\"cmdIdx\\":)re" +
                                                 std::to_string(e.bundle->command_index) +
                                                 R"re(,\\"cmdErr\\":\\"[0-9A-F]{8}\\"\}"\}$)re"))) {
            // The last command's exchange failed in PC/SC (the result carries the code):
            // allowed only while that card or pcscd was away, checked at the end.
            label = "ok(cmdErr)";
            allowed = true;
          }
          break;
        case Op::Ack: allowed = false; break;
      }
    }
    if (!allowed) violations_.push_back(std::string("unexpected reply to ") + op_name(e.op) + ": " + frame);
    return label;
  }

  BridgeProcess& bridge_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::atomic<Clock::rep> pauseUntil_{0};
  std::mutex sendMutex_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Entry> entries_;
  std::vector<std::string> violations_;
  std::map<std::string, int> operations_;
  std::map<std::string, int> outcomes_;
  std::vector<std::string> events_;
  std::vector<std::string> frames_;  // everything the bridge wrote, in order
  std::vector<Disturbance> disturbances_;

 public:
  const std::vector<std::string>& frames() const { return frames_; }
};

class Stress : public testing::Test {
 protected:
  void SetUp() override {
    std::string missing;
    if (!PcscStack::installed(&missing)) GTEST_SKIP() << missing;
    // A ThreadSanitizer bridge reports the races inside the uninstrumented PC/SC and
    // D-Bus client libraries unless it gets the project's suppressions.
    const char* tsan = std::getenv("TSAN_OPTIONS");
    if (tsan == nullptr || std::string(tsan).find("suppressions=") == std::string::npos) {
      const std::string options = std::string(tsan != nullptr ? tsan : "") + " suppressions=" +
                                  we::test::source_root() + "/scripts/tsan.supp";
      setenv("TSAN_OPTIONS", options.c_str(), 1);
    }
    ASSERT_TRUE(secrets_.start()) << secrets_.error();
    secrets_.use_in_this_process();

    if (!keys_.start("env-stress")) GTEST_SKIP() << keys_.error();
    ASSERT_TRUE(keys_.write_to_platform_store());

    PcscStackOptions options;
    options.card_script = card_script(0);
    options.second_card = true;
    options.second_card_script = card_script(1);
    ASSERT_TRUE(stack_.start(options)) << stack_.error() << "\npcscd log:\n" << stack_.pcscd_log();
  }
  void TearDown() override { keys_.stop(); }

  static std::string card_script(int slot) {
    const std::string data = kCardData[slot];
    return R"({"atr": "3B800181", "answers": {"00B0": {"response": ")" + data + R"(9000", "delay_ms": 5}, )" +
           R"("00B2": {"response": ")" + data + R"(9000", "delay_ms": 150}, "00A4040002A0A1": "6A82"}})";
  }

  std::string log_text(size_t last = 80) {
    std::vector<std::string> lines = bridge_.log_lines();
    std::string text;
    for (size_t i = lines.size() > last ? lines.size() - last : 0; i < lines.size(); ++i) text += lines[i] + "\n";
    return text;
  }

  PrivateSecretService secrets_;
  PcscStack stack_;
  BridgeProcess bridge_;
  SignerKeys keys_;
  std::string readerIds_[2];
};

// One caller that keeps a connection on one reader and runs transceives on it.
struct TransceiveCaller {
  Wire& wire;
  CommandSigner& signer;
  std::string readerId;
  int slot;
  unsigned caller;
  std::atomic<bool>& stop;
  std::mt19937 random;
  int seq = 0;
  std::string nonce;
  // Signed requests already sent, with their bundle kinds (for replays).
  std::vector<std::pair<std::string, const BundleKind*>> sent_requests;

  std::string next_id(const char* tag) { return std::to_string(caller) + "." + tag + std::to_string(++seq); }
  bool chance(int percent) { return static_cast<int>(random() % 100) < percent; }
  void pause(int max_ms) { std::this_thread::sleep_for(std::chrono::milliseconds(random() % (max_ms + 1))); }

  bool connect() {
    const std::string id = next_id("c");
    wire.send(Op::Connect, id, R"({"c":2,"i":")" + id + R"(","readerId":")" + readerId + "\"}", slot);
    std::optional<std::string> reply = wire.await(id);
    if (!reply) return false;
    std::smatch m;
    if (!std::regex_search(*reply, m, std::regex(R"re("sessionNonce":"([A-Za-z0-9_-]{43})")re"))) return false;
    nonce = m[1];
    return true;
  }
  void disconnect() {
    const std::string id = next_id("d");
    wire.send(Op::Disconnect, id, R"({"c":3,"i":")" + id + R"(","readerId":")" + readerId + "\"}", slot);
  }

  void on_prompt(const std::string& id) {
    // Most prompts are acknowledged (some after a moment); the rest time out.
    if (chance(70)) {
      pause(chance(20) ? 150 : 20);
      wire.acknowledge(id);
      // Now and then the extension acknowledges twice.
      if (chance(5)) wire.acknowledge(id);
    } else {
      wire.count("prompts left to time out");
    }
  }

  void run() {
    while (!stop.load() && !wire.ended()) {
      if (!connect()) {
        pause(60);
        continue;
      }
      std::vector<std::string> pending;
      // Now and then a burst that overfills the queue of eight: the command refused with
      // transaction_queue_full is not consumed, so the ones after it have a counter gap.
      const bool burst = chance(8);
      if (burst) wire.count("bursts of 12 commands");
      const int commands = burst ? 12 : 1 + static_cast<int>(random() % 5);
      for (int counter = 1; counter <= commands && !stop.load(); ++counter) {
        const BundleKind& kind = kBundles[random() % std::size(kBundles)];
        const int prompt_timeout = chance(50) ? 400 : 1500;
        std::optional<std::string> signed_request = signer.sign(
            bundle_json(kind, prompt_timeout),
            R"({"sessionNonce":")" + nonce + R"(","readerId":")" + readerId + "\"}", static_cast<uint64_t>(counter));
        if (!signed_request) {
          wire.violation("the signer refused: " + signer.error());
          return;
        }
        const std::string id = next_id("t");
        wire.send(Op::Transceive, id, we::test::with_correlation_id(*signed_request, id), slot, &kind,
                  std::hash<std::string>{}(*signed_request));
        pending.push_back(id);
        sent_requests.emplace_back(*signed_request, &kind);
        if (chance(10)) {
          // The same signed command again under another id: never runs twice (it runs
          // once when the first was refused because the queue was full).
          const std::string again = next_id("r");
          const auto& [old, old_kind] = sent_requests[random() % sent_requests.size()];
          wire.send(Op::Transceive, again, we::test::with_correlation_id(old, again), slot, old_kind,
                    std::hash<std::string>{}(old));
          wire.count("replays sent");
          pending.push_back(again);
        }
        if (chance(5)) {
          const std::string stray = next_id("a");
          wire.send(Op::Ack, stray, R"({"i":")" + stray + R"(","a":"ok"})", slot);
          pending.push_back(stray);
        }
        if (!burst && chance(40)) {
          // Wait for this one before the next (the rest are pipelined).
          wire.await(id, pending, [this](const std::string& p) { on_prompt(p); });
        }
      }
      if (chance(15)) {
        // Disconnect while commands are queued or on the card.
        wire.count("disconnects with commands in flight");
        disconnect();
      } else if (chance(10)) {
        // Connect again (a new security session on the same connection) while they run.
        wire.count("connects with commands in flight");
        const std::string id = next_id("c");
        wire.send(Op::Connect, id, R"({"c":2,"i":")" + id + R"(","readerId":")" + readerId + "\"}", slot);
        pending.push_back(id);
      }
      for (const std::string& id : pending) {
        if (!wire.await(id, pending, [this](const std::string& p) { on_prompt(p); })) return;
      }
      if (sent_requests.size() > 32) sent_requests.erase(sent_requests.begin(), sent_requests.begin() + 16);
      if (chance(40)) disconnect();
      pause(10);
    }
  }
};

TEST_F(Stress, ConcurrentCardCommandsPromptsCardChangesAndServiceRestart) {
  const int seconds = stress_seconds();
  ASSERT_TRUE(bridge_.start()) << bridge_.error();
  ASSERT_TRUE(bridge_.wait_for_event("host_started", 30000)) << log_text();
  Wire wire(bridge_);
  wire.start_reader();

  // The reader ids, from one listing.
  {
    wire.send(Op::List, "1.first", R"({"c":1,"i":"1.first"})");
    std::optional<std::string> reply = wire.await("1.first");
    ASSERT_TRUE(reply.has_value());
    static const std::regex entry(R"re(\{"n":"Virtual PCD 00 0([01])","a":"3B800181","readerId":"([A-Za-z0-9_-]{22})"\})re");
    for (auto it = std::sregex_iterator(reply->begin(), reply->end(), entry); it != std::sregex_iterator(); ++it) {
      readerIds_[std::stoi((*it)[1])] = (*it)[2];
    }
    ASSERT_FALSE(readerIds_[0].empty() || readerIds_[1].empty()) << *reply;
  }

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Callers 10 and 12 compete for the first reader, 11 has the second.
  std::vector<std::unique_ptr<TransceiveCaller>> callers;
  for (int n = 0; n < 3; ++n) {
    const int slot = n % 2;
    callers.push_back(std::make_unique<TransceiveCaller>(TransceiveCaller{
        wire, keys_.signer(), readerIds_[slot], slot, static_cast<unsigned>(10 + n), stop,
        std::mt19937(static_cast<unsigned>(1000 + n + seconds))}));
  }
  for (auto& c : callers) threads.emplace_back([&c] { c->run(); });

  // Another caller that tries to take the readers, and lists them.
  threads.emplace_back([&] {
    std::mt19937 random(7);
    int seq = 0;
    bool holding[2] = {false, false};
    while (!stop.load()) {
      const int slot = static_cast<int>(random() % 2);
      const std::string address =
          random() % 2 == 0 ? R"("readerId":")" + readerIds_[slot] + "\"" : R"("r":)" + std::to_string(slot);
      const std::string id = "20.x" + std::to_string(++seq);
      switch (random() % 4) {
        case 0:
        case 1: {
          const std::string share = random() % 3 == 0 ? R"(,"p":"shared")" : "";
          wire.send(Op::Connect, id, R"({"c":2,"i":")" + id + "\"," + address + share + "}", slot);
          std::optional<std::string> reply = wire.await(id);
          if (!reply) return;
          if (reply->find("sessionNonce") != std::string::npos) holding[slot] = true;
          break;
        }
        case 2: {
          wire.send(Op::Disconnect, id, R"({"c":3,"i":")" + id + "\"," + address + "}", slot);
          if (!wire.await(id)) return;
          holding[slot] = false;
          break;
        }
        case 3:
          wire.send(Op::List, id, R"({"c":1,"i":")" + id + "\"}");
          if (!wire.await(id)) return;
          break;
      }
      // It gives a reader back soon, so that the transceive callers get it again.
      for (int s = 0; s < 2; ++s) {
        if (!holding[s]) continue;
        const std::string back = "20.x" + std::to_string(++seq);
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 30));
        wire.send(Op::Disconnect, back, R"({"c":3,"i":")" + back + R"(","readerId":")" + readerIds_[s] + "\"}", s);
        if (!wire.await(back)) return;
        holding[s] = false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 25));
    }
  });
  // A caller that lists the readers.
  threads.emplace_back([&] {
    std::mt19937 random(11);
    int seq = 0;
    while (!stop.load()) {
      const std::string id = "30.l" + std::to_string(++seq);
      wire.send(Op::List, id, R"({"c":1,"i":")" + id + "\"}");
      if (!wire.await(id)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 40));
    }
  });

  // Cards out and in again, and pcscd restarted, while the callers work.
  const auto began = Clock::now();
  const auto end = began + std::chrono::seconds(seconds);
  std::mt19937 random(3);
  auto next_restart = began + std::chrono::milliseconds(seconds * 1000 / 2);
  auto next_flood = began + std::chrono::milliseconds(seconds * 1000 / 4);
  int flooded = 0;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 400));
    if (Clock::now() >= next_flood) {
      // The browser stops reading while requests keep coming: output and then the queue
      // fill up, the bridge's threads wait for room; nothing may be lost or mixed up.
      wire.count("reading paused (1.5 s, 600 listings sent meanwhile)");
      wire.mark("not reading");
      wire.pause_reading(1500ms);
      for (int i = 0; i < 600; ++i) {
        const std::string id = "32.f" + std::to_string(++flooded);
        wire.send(Op::List, id, R"({"c":1,"i":")" + id + "\"}");
      }
      next_flood += 20s;
      continue;
    }
    if (Clock::now() >= next_restart) {
      wire.count("pcscd restarts");
      wire.mark("restarting pcscd");
      const size_t window = wire.begin_disturbance(-1);
      if (!stack_.restart_pcscd()) wire.violation("pcscd did not come back: " + stack_.error());
      wire.end_disturbance(window);
      wire.mark("pcscd restarted");
      next_restart += 20s;
      continue;
    }
    const int slot = static_cast<int>(random() % 2);
    wire.count("card removals");
    wire.mark("removing card " + std::to_string(slot));
    const size_t window = wire.begin_disturbance(slot);
    if (!stack_.remove_card(slot)) wire.violation("the card did not leave: " + stack_.error());
    wire.mark("card " + std::to_string(slot) + " out");
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
    wire.count("card insertions");
    wire.mark("inserting card " + std::to_string(slot));
    if (!stack_.insert_card(slot)) wire.violation("the card did not come back: " + stack_.error());
    wire.end_disturbance(window);
    wire.mark("card " + std::to_string(slot) + " in");
  }
  stop.store(true);
  for (std::thread& t : threads) t.join();
  const double raced_s = std::chrono::duration<double>(Clock::now() - began).count();

  // After the race (a lambda, so that a failed step still leads to the exit checks below).
  auto after_race = [&] {
    // Once PC/SC is usable again, every reader with its card listed.
    bool listed = false;
    for (int attempt = 0; attempt < 300 && !listed; ++attempt) {
      const std::string id = "31.l" + std::to_string(attempt);
      wire.send(Op::List, id, R"({"c":1,"i":")" + id + "\"}");
      std::optional<std::string> reply = wire.await(id);
      if (!reply) break;
      listed = reply->find(R"("n":"Virtual PCD 00 00","a":"3B800181","readerId":")" + readerIds_[0]) !=
                   std::string::npos &&
               reply->find(R"("n":"Virtual PCD 00 01","a":"3B800181","readerId":")" + readerIds_[1]) !=
                   std::string::npos;
      if (!listed) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(listed) << "the readers and cards are not listed again\n" << log_text();

    // Every connection left by the race can be closed: success, or a defined error when
    // the caller has none.
    for (unsigned caller : {10u, 11u, 12u, 20u}) {
      for (int slot = 0; slot < 2; ++slot) {
        const std::string id = std::to_string(caller) + ".end" + std::to_string(slot);
        wire.send(Op::Disconnect, id, R"({"c":3,"i":")" + id + R"(","readerId":")" + readerIds_[slot] + "\"}", slot);
        std::optional<std::string> reply = wire.await(id);
        ASSERT_TRUE(reply.has_value()) << wire.violation_text() << log_text();
        EXPECT_TRUE(*reply == R"({"i":")" + id + "\"}" ||
                    *reply == error_reply(id, "invalid_request", "Invalid request.",
                                          R"({"reason":"connection_required"})") ||
                    (parse_error(*reply, id).has_value() && parse_error(*reply, id)->code == "not_owner"))
            << *reply;
      }
    }
    // A fresh connection on each reader works: connect, a signed command, disconnect.
    for (int slot = 0; slot < 2; ++slot) {
      SCOPED_TRACE("reader " + std::to_string(slot));
      const std::string caller = std::to_string(40 + slot);
      wire.send(Op::Connect, caller + ".c", R"({"c":2,"i":")" + caller + R"(.c","readerId":")" + readerIds_[slot] + "\"}",
                slot);
      std::optional<std::string> reply = wire.await(caller + ".c");
      ASSERT_TRUE(reply.has_value()) << wire.violation_text();
      std::smatch m;
      ASSERT_TRUE(std::regex_search(*reply, m, std::regex(R"re("sessionNonce":"([A-Za-z0-9_-]{43})")re"))) << *reply;
      const BundleKind& kind = kBundles[1];
      std::optional<std::string> request = keys_.signer().sign(
          bundle_json(kind, 0), R"({"sessionNonce":")" + m[1].str() + R"(","readerId":")" + readerIds_[slot] + "\"}", 1);
      ASSERT_TRUE(request.has_value()) << keys_.signer().error();
      wire.send(Op::Transceive, caller + ".t", we::test::with_correlation_id(*request, caller + ".t"), slot, &kind);
      reply = wire.await(caller + ".t");
      ASSERT_TRUE(reply.has_value()) << wire.violation_text();
      EXPECT_EQ(*reply, result_reply(caller + ".t", result_text(kind, slot)));
      wire.send(Op::Disconnect, caller + ".d", R"({"c":3,"i":")" + caller + R"(.d","readerId":")" + readerIds_[slot] + "\"}",
                slot);
      reply = wire.await(caller + ".d");
      ASSERT_TRUE(reply.has_value()) << wire.violation_text();
      EXPECT_EQ(*reply, R"({"i":")" + caller + ".d\"}");
    }
  };
  after_race();

  // A connection lost with the PC/SC service (the race leaves one only now and then, so
  // once more on purpose): once the service is back, its disconnect succeeds; the
  // connection is gone either way and there is nothing to retry.
  [&] {
    const std::string caller = "60";
    wire.send(Op::Connect, caller + ".c", R"({"c":2,"i":")" + caller + R"(.c","readerId":")" + readerIds_[1] + "\"}", 1);
    std::optional<std::string> reply = wire.await(caller + ".c");
    ASSERT_TRUE(reply.has_value()) << wire.violation_text();
    ASSERT_NE(reply->find("sessionNonce"), std::string::npos) << *reply;
    wire.count("pcscd restarts");
    const size_t window = wire.begin_disturbance(-1);
    ASSERT_TRUE(stack_.restart_pcscd()) << stack_.error();
    wire.end_disturbance(window);
    ASSERT_TRUE(bridge_.wait_for_event("pcsc_service_recovered", 30000)) << log_text();
    bool back = false;
    for (int attempt = 0; attempt < 300 && !back; ++attempt) {
      const std::string id = caller + ".l" + std::to_string(attempt);
      wire.send(Op::List, id, R"({"c":1,"i":")" + id + "\"}");
      reply = wire.await(id);
      ASSERT_TRUE(reply.has_value()) << wire.violation_text();
      back = reply->find(R"("a":"3B800181","readerId":")" + readerIds_[1]) != std::string::npos;
      if (!back) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(back) << *reply;
    wire.send(Op::Disconnect, caller + ".d", R"({"c":3,"i":")" + caller + R"(.d","readerId":")" + readerIds_[1] + "\"}",
              1);
    reply = wire.await(caller + ".d");
    ASSERT_TRUE(reply.has_value()) << wire.violation_text();
    EXPECT_EQ(*reply, R"({"i":")" + caller + ".d\"}");
  }();

  // Input ends while commands wait: one done, one at a prompt nobody answers (it would
  // wait 120 s, longer than the exit is waited for), one queued. Each still gets its final reply before the bridge exits.
  std::vector<std::string> at_end;
  [&] {
    const std::string caller = "50";
    wire.send(Op::Connect, caller + ".c", R"({"c":2,"i":")" + caller + R"(.c","readerId":")" + readerIds_[0] + "\"}", 0);
    std::optional<std::string> reply = wire.await(caller + ".c");
    ASSERT_TRUE(reply.has_value()) << wire.violation_text();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*reply, m, std::regex(R"re("sessionNonce":"([A-Za-z0-9_-]{43})")re"))) << *reply;
    for (int counter = 1; counter <= 3; ++counter) {
      const BundleKind& kind = kBundles[counter == 2 ? 2 : 0];
      std::optional<std::string> request =
          keys_.signer().sign(bundle_json(kind, 120000), R"({"sessionNonce":")" + m[1].str() + R"(","readerId":")" + readerIds_[0] + "\"}",
                       static_cast<uint64_t>(counter));
      ASSERT_TRUE(request.has_value()) << keys_.signer().error();
      const std::string id = caller + ".t" + std::to_string(counter);
      wire.send(Op::Transceive, id, we::test::with_correlation_id(*request, id), 0, &kind);
      at_end.push_back(id);
    }
    // Input ends once the prompt is out.
    for (int i = 0; i < 1000 && wire.prompts_of(at_end[1]) == 0; ++i) std::this_thread::sleep_for(10ms);
  }();

  // End of input: the bridge finishes and exits with 0, without a race report.
  const auto input_ended = Clock::now();
  bridge_.close_input();
  const int status = bridge_.wait(60000);
  const double exit_s = std::chrono::duration<double>(Clock::now() - input_ended).count();
  wire.stop_reader();
  std::vector<std::string> lines = bridge_.log_lines();
  std::string tsan_report;
  for (const std::string& line : lines) {
    if (line.find("ThreadSanitizer") != std::string::npos || line.find("==ERROR") != std::string::npos ||
        line.find("runtime error:") != std::string::npos ||
        !tsan_report.empty()) {
      tsan_report += line + "\n";
    }
  }
  EXPECT_EQ(tsan_report, "") << "the bridge reported a data race or memory error";
  EXPECT_EQ(status, 0) << log_text();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "event=shutdown_complete severity=info exitCode=0 bridge=1.0.0 contract=v1");
  // Nothing of the bridge's is left open in pcscd: another program gets each card alone.
  {
    SCARDCONTEXT context = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context), SCARD_S_SUCCESS);
    for (const char* reader : {PcscStack::kReader0, PcscStack::kReader1}) {
      SCARDHANDLE card = 0;
      DWORD protocol = 0;
      EXPECT_EQ(SCardConnect(context, reader, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                             &protocol),
                SCARD_S_SUCCESS)
          << reader;
      SCardDisconnect(card, SCARD_LEAVE_CARD);
    }
    SCardReleaseContext(context);
  }

  // The commands that waited at the end: the prompt and the queued one timed out.
  if (at_end.size() == 3) {
    EXPECT_EQ(wire.entries()[at_end[0]].outcome, "ok") << wire.entries()[at_end[0]].final_frame;
    EXPECT_EQ(wire.entries()[at_end[1]].outcome, "timeout") << wire.entries()[at_end[1]].final_frame;
    EXPECT_EQ(wire.entries()[at_end[2]].outcome, "timeout") << wire.entries()[at_end[2]].final_frame;
  }
  // Exactly one final reply per request; a prompted success was acknowledged once; no
  // signed command ran twice.
  int replies = 0;
  std::map<size_t, int> runs;
  for (auto& [id, e] : wire.entries()) {
    if (e.signed_request != 0 && e.outcome.rfind("ok", 0) == 0 && ++runs[e.signed_request] > 1) {
      wire.violation(id + " ran a signed command that had already run");
    }
    if (e.finals != 1) {
      wire.violation(id + " (" + op_name(e.op) + ") got " + std::to_string(e.finals) + " final replies");
    }
    replies += e.finals;
    if (e.op == Op::Transceive && e.outcome == "ok" && e.bundle->fingerprint && e.acks_sent - e.acks_refused != 1) {
      wire.violation(id + " succeeded after " + std::to_string(e.acks_sent) + " acknowledgements of which " +
                     std::to_string(e.acks_refused) + " were refused");
    }
    if (e.op == Op::Transceive && e.acks_refused > e.acks_sent) wire.violation(id + ": more refusals than acks");
    if (e.outcome.rfind("pcsc_error", 0) == 0 && e.outcome != "pcsc_error/transaction_queue_full" &&
        !wire.restarted(e.sent, e.answered)) {
      wire.violation(id + " failed in PC/SC while pcscd was running: " + e.final_frame);
    }
    if ((e.outcome == "card_protocol_error(card leaving)" || e.outcome == "ok(cmdErr)" ||
         e.outcome == "ok(ATR of 33 bytes)") &&
        !wire.disturbed(e.slot, e.sent, e.answered)) {
      wire.violation(id + " failed with a transmission error while its card stayed: " + e.final_frame);
    }
  }

  // Events: well formed, and per reader a card is only removed when present and only
  // inserted when absent.
  static const std::regex card_inserted(R"re(^\{"e":1,"r":([01]),"d":"3B800181"\}$)re");
  static const std::regex card_removed(R"re(^\{"e":2,"r":([01])\}$)re");
  static const std::regex readers_changed(
      R"re(^\{"e":([34]),"n":\[("Virtual PCD 00 0[01]"(,"Virtual PCD 00 0[01]")?)\]\}$)re");
  enum Card { Unknown, Present, Absent };
  Card card[2] = {Present, Present};
  for (const std::string& event : wire.events()) {
    std::smatch m;
    if (std::regex_match(event, m, card_inserted) || std::regex_match(event, m, card_removed)) {
      const bool inserted = event[5] == '1';
      // The index is in the listing of the moment; both readers are listed whenever a card
      // event is sent for them, so the index is the slot.
      Card& c = card[std::stoi(m[1])];
      if (c == (inserted ? Present : Absent)) wire.violation("event out of order: " + event);
      c = inserted ? Present : Absent;
      wire.outcomes()[inserted ? "event card inserted" : "event card removed"]++;
    } else if (std::regex_match(event, m, readers_changed)) {
      for (int slot = 0; slot < 2; ++slot) {
        if (m[2].str().find(std::string("00 0") + char('0' + slot)) != std::string::npos) card[slot] = Unknown;
      }
      wire.outcomes()[m[1] == "3" ? "event readers added" : "event readers removed"]++;
    } else {
      wire.violation("malformed event: " + event);
    }
  }

  std::cout << "[ stress   ] raced " << raced_s << " s (WE_STRESS_SECONDS=" << seconds << "), " << replies
            << " replies, " << wire.events().size() << " events; exit " << exit_s << " s after end of input\n";
  for (const auto& [what, n] : wire.operations()) std::cout << "[ op       ] " << what << ": " << n << "\n";
  for (const auto& [what, n] : wire.outcomes()) std::cout << "[ outcome  ] " << what << ": " << n << "\n";
  for (const char* event : {"pcsc_service_lost", "pcsc_service_recovered", "transaction_waiting_ack",
                            "transaction_resumed", "transaction_queued"}) {
    std::cout << "[ log      ] " << event << ": " << bridge_.log_events(event).size() << "\n";
  }

  std::string violations;
  for (size_t i = 0; i < wire.violations().size() && i < 40; ++i) violations += wire.violations()[i] + "\n";
  EXPECT_TRUE(wire.violations().empty()) << wire.violations().size() << " violations:\n"
                                         << violations << "\nlog tail:\n"
                                         << log_text();
  if (HasFailure()) {
    // The whole conversation and log, for the failure's analysis.
    const std::string path = testing::TempDir() + "we-stress-" + std::to_string(getpid()) + ".txt";
    std::string text = "frames:\n";
    for (const std::string& f : wire.frames()) text += f + "\n";
    text += "log:\n";
    for (const std::string& line : lines) text += line + "\n";
    we::test::write_file(path, text);
    std::cout << "[ stress   ] frames and log in " << path << "\n";
  }
  // The race did something of each kind.
  EXPECT_GT(wire.operations()["transceive sent"], 0);
  EXPECT_GT(wire.outcomes()["prompts"], 0);
  EXPECT_GT(wire.operations()["card removals"], 0);
}

}  // namespace
