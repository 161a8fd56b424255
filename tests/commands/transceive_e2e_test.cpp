// Transceive end to end: the real bridge program with a private pcscd, a scripted virtual
// card and a private Secret Service holding the key records, and requests made by the
// command signer the web application's server runs (tools/cardbridge-sign).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <winscard.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "keys/key_store.h"
#include "support/files.h"
#include "support/bridge_process.h"
#include "support/pcsc_stack.h"
#include "support/secret_service.h"

namespace {

using we::test::BridgeProcess;
using we::test::PcscStack;
using we::test::PcscStackOptions;
using we::test::PrivateSecretService;

using we::test::read_file;
using we::test::shell;
using we::test::ShellResult;
using we::test::source_root;
using we::test::write_file;

// One bundle command; parser is the "ResponseDesc" or "responsePlan" member.
std::string command(const std::string& apdu, const std::string& parser, bool fingerprint = false) {
  return R"({"Name":"c","Apdu":")" + apdu + R"(","RequireFingerPrint":)" + (fingerprint ? "1" : "0") +
         R"(,"ResponseType":"hex",)" + parser + "}";
}
const std::string kWhole = R"("ResponseDesc":{"ResponseRules":[{"FN":"r","FP":"0"}]})";

std::string result_reply(const std::string& id, const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '"') escaped += '\\';
    escaped += c;
  }
  return R"({"i":")" + id + R"(","d":")" + escaped + R"("})";
}

class TransceiveEndToEnd : public testing::Test {
 protected:
  // One Secret Service for the suite: the key store's client in this process keeps its
  // connection to the first one.
  static void SetUpTestSuite() {
    std::string missing;
    if (!PcscStack::installed(&missing)) return;
    secrets_ = new PrivateSecretService();
    if (!secrets_->start()) return;
    secrets_->use_in_this_process();
  }
  static void TearDownTestSuite() {
    delete secrets_;
    secrets_ = nullptr;
  }

  void SetUp() override {
    std::string missing;
    if (!PcscStack::installed(&missing)) GTEST_SKIP() << missing;
    tool_ = "'" + source_root() + "/tools/cardbridge-sign/cardbridge-sign'";
    char pattern[] = "/tmp/we-transceive.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ShellResult r = shell(tool_ + " keygen-envelope --id env-py --quiet --out '" + dir_ + "/env.json'", dir_);
    if (r.status != 0) GTEST_SKIP() << "the command signer cannot run here: " << r.err;
    r = shell(tool_ + " keygen-signing --quiet --bits 2048 --private-out '" + dir_ +
                  "/sign.pem' --record-out '" + dir_ + "/sign.json'",
              dir_);
    ASSERT_EQ(r.status, 0) << r.err;

    ASSERT_NE(secrets_, nullptr);
    ASSERT_TRUE(secrets_->running()) << secrets_->error();
    const std::string envelope = read_file(dir_ + "/env.json");
    const std::string signing = read_file(dir_ + "/sign.json");
    ASSERT_EQ(we_key_store_write(we_key_store_platform(), WE_KEY_KIND_ENVELOPE, "env-py", envelope.data(),
                                 envelope.size()),
              WE_KEY_STORE_OK);
    ASSERT_EQ(we_key_store_write(we_key_store_platform(), WE_KEY_KIND_SIGNING, WE_KEY_STORE_FALLBACK_ID,
                                 signing.data(), signing.size()),
              WE_KEY_STORE_OK);
  }
  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  void start(const std::string& card_script) {
    PcscStackOptions options;
    options.card_script = card_script;
    start(options);
  }
  void start(const PcscStackOptions& options) {
    ASSERT_TRUE(stack_.start(options)) << stack_.error() << "\npcscd log:\n" << stack_.pcscd_log();
    ASSERT_TRUE(bridge_.start()) << bridge_.error();
    ASSERT_TRUE(bridge_.wait_for_event("host_started")) << log_text();
  }

  // The next frame that is not an event.
  std::string next() {
    for (;;) {
      std::optional<std::string> frame = bridge_.read_frame(20000);
      if (!frame) {
        ADD_FAILURE() << "no frame\n" << log_text();
        return "";
      }
      if (frame->rfind("{\"e\":", 0) != 0) return *frame;
    }
  }
  std::string request(const std::string& json) {
    EXPECT_TRUE(bridge_.send(json));
    return next();
  }

  // Connects caller 7 to the reader (shared: other programs may use the card too) and
  // keeps the session for the signer.
  void connect(int reader = 0, bool shared = false) {
    const std::string r = std::to_string(reader);
    const std::string reply =
        request(R"({"c":2,"i":"7.c)" + r + R"(","r":)" + r + (shared ? R"(,"p":"shared"})" : "}"));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(reply, m, std::regex(R"re("sessionNonce":"([A-Za-z0-9_-]{43})")re")))
        << reply;
    write_file(dir_ + "/session" + r + ".json",
               R"({"sessionNonce":")" + m[1].str() + R"(","nextSessionCounter":1,"r":)" + r + "}");
  }

  // A signed transceive request for the bundle with this counter, for the last session
  // connect() opened on the reader.
  std::string sign(const std::string& id, const std::vector<std::string>& commands, int counter,
                   int reader = 0) {
    std::string bundle = "[";
    for (size_t i = 0; i < commands.size(); ++i) bundle += (i > 0 ? "," : "") + commands[i];
    write_file(dir_ + "/bundle.json", bundle + "]");
    const ShellResult r = shell(tool_ + " sign --bundle '" + dir_ + "/bundle.json' --envelope-key '" + dir_ +
                                    "/env.json' --signing-key '" + dir_ + "/sign.pem' --session '" + dir_ +
                                    "/session" + std::to_string(reader) + ".json' --any-card --counter " +
                                    std::to_string(counter) +
                                    " --correlation-id " + id,
                                dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  std::string log_text() {
    std::string text;
    for (const std::string& line : bridge_.log_lines()) text += line + "\n";
    return text;
  }

  std::string tool_;
  std::string dir_;
  static PrivateSecretService* secrets_;
  PcscStack stack_;
  BridgeProcess bridge_;
};

PrivateSecretService* TransceiveEndToEnd::secrets_ = nullptr;

TEST_F(TransceiveEndToEnd, ChainsPlansAlternativesAndReplay) {
  const std::string data = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F2021222324252627";
  ASSERT_NO_FATAL_FAILURE(start(R"({"answers": {
      "00B2": {"response": ")" + data +
                                R"(9000", "chain": 16},
      "00A404000201": "6A82",
      "00A404000202": "A1A2A3A4A5A69000",
      "00B0": "0102030405069000"}})"));
  ASSERT_NO_FATAL_FAILURE(connect());

  // A 61xx chain fetched with GET RESPONSE, parsed by a v1 description.
  const std::string chained = sign("7.t1", {command("00B2010C00", kWhole)}, 1);
  EXPECT_EQ(request(chained), result_reply("7.t1", R"({"cmdIdx":0,"cmdRes":{"r":[")" + data + R"("]}})"));
  std::optional<std::vector<std::string>> sent = stack_.apdu_log();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, (std::vector<std::string>{"00B2010C00", "00C0000018", "00C0000008"}))
      << "the command and two GET RESPONSE for the 40 bytes in pieces of 16";

  // A v2 plan.
  const std::string plan =
      R"("responsePlan":{"version":2,"root":{"rules":[{"FN":"head","FP":"0","FL":"2"},{"FN":"tail","FP":"2"}]}})";
  EXPECT_EQ(request(sign("7.t2", {command("00B0000000", plan)}, 2)),
            result_reply("7.t2", R"({"cmdIdx":0,"cmdRes":{"head":["0102"],"tail":["03040506"]}})"));

  // Alternatives: the first is not found, the second answers.
  EXPECT_EQ(request(sign("7.t3", {command("00A404000201", kWhole), command("00A404000202", kWhole)}, 3)),
            result_reply("7.t3", R"({"cmdIdx":1,"cmdRes":{"r":["A1A2A3A4A5A6"]}})"));
  // Only the first answers, with an error: its raw status word.
  EXPECT_EQ(request(sign("7.t4", {command("00A404000201", kWhole)}, 4)),
            result_reply("7.t4", R"({"cmdIdx":0,"cmdRaw":"6A82"})"));

  // The same signed command again is refused; nothing reaches the card.
  ASSERT_TRUE(stack_.clear_log());
  EXPECT_EQ(request(chained),
            R"({"i":"7.t1","error":{"code":"replay","message":"Command has already been used.",)"
            R"("detail":{"reason":"counter_consumed"}}})");
  sent = stack_.apdu_log();
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(sent->empty());

  bridge_.close_input();
  EXPECT_EQ(bridge_.wait(), 0);
  EXPECT_EQ(bridge_.log_events("transaction_queued").size(), 4u);
}

TEST_F(TransceiveEndToEnd, FingerprintPromptAcknowledged) {
  ASSERT_NO_FATAL_FAILURE(start(R"({"answers": {"00B0": "0A0B9000"}})"));
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_EQ(request(sign("7.f", {command("00B0000000", kWhole, true)}, 1)),
            R"({"i":"7.f","d":"DEADBEEF","p":{"key":"RequireFingerPrint","type":"message"}})");
  std::optional<std::vector<std::string>> sent = stack_.apdu_log();
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(sent->empty()) << "nothing is sent before the acknowledgement";
  // An acknowledgement for something else is answered; the right one is not.
  EXPECT_EQ(request(R"({"i":"7.g","a":"ok"})"),
            R"({"i":"7.g","error":{"code":"invalid_request","message":"Invalid request.",)"
            R"("detail":{"reason":"acknowledgement_not_pending"}}})");
  EXPECT_EQ(request(R"({"i":"7.f","a":"ok"})"),
            result_reply("7.f", R"({"cmdIdx":0,"cmdRes":{"r":["0A0B"]}})"));
  bridge_.close_input();
  EXPECT_EQ(bridge_.wait(), 0);
  std::vector<std::string> order;
  for (const std::string& line : bridge_.log_lines()) {
    for (const char* event : {"transaction_queued", "transaction_waiting_ack", "transaction_resumed"}) {
      if (line.rfind(std::string("event=") + event + " ", 0) == 0) {
        order.push_back(event);
        EXPECT_NE(line.find("command=4"), std::string::npos) << line;
        EXPECT_NE(line.find("correlationId=7.f"), std::string::npos) << line;
      }
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"transaction_queued", "transaction_waiting_ack",
                                             "transaction_resumed"}));
}

// Standard input ends while transactions wait: each gets its final reply before the bridge
// exits, the one on the card with its result, the others with timeout.
TEST_F(TransceiveEndToEnd, EndOfInputWithTransactionsQueued) {
  ASSERT_NO_FATAL_FAILURE(start(R"({"answers": {"00B0": {"response": "019000", "delay_ms": 1000}}})"));
  ASSERT_NO_FATAL_FAILURE(connect());
  // Signed first, then sent together, so that three wait while the first is on the card.
  std::vector<std::string> requests;
  for (int counter = 1; counter <= 4; ++counter) {
    requests.push_back(sign("7.q" + std::to_string(counter), {command("00B0000000", kWhole)}, counter));
  }
  for (const std::string& r : requests) ASSERT_TRUE(bridge_.send(r));
  // Input ends only once the first is on the card; the rest are still queued then.
  bool on_card = false;
  for (int i = 0; i < 2000 && !on_card; ++i) {
    std::optional<std::vector<std::string>> log = stack_.apdu_log();
    on_card = log && !log->empty() && log->back().rfind("00B0", 0) == 0;
    if (!on_card) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(on_card) << log_text();
  bridge_.close_input();
  std::vector<std::string> frames = bridge_.read_frames_until_end(20000);
  EXPECT_EQ(bridge_.wait(), 0);
  std::vector<std::string> replies;
  for (const std::string& f : frames) {
    if (f.rfind("{\"e\":", 0) != 0) replies.push_back(f);
  }
  ASSERT_EQ(replies.size(), 4u) << log_text();
  EXPECT_EQ(replies[0], result_reply("7.q1", R"({"cmdIdx":0,"cmdRes":{"r":["01"]}})"));
  for (int i = 2; i <= 4; ++i) {
    const std::string id = "7.q" + std::to_string(i);
    EXPECT_EQ(replies[static_cast<size_t>(i - 1)],
              R"({"i":")" + id + R"(","error":{"code":"timeout","message":"Operation timed out."}})");
  }
  EXPECT_EQ(bridge_.log_events("shutdown_complete").size(), 1u);
}

// ---- A command runs only on the session it was admitted for, on the real stack.

enum class Change { kCardSwapped, kDisconnected, kConnectedAgain };
struct SessionChange {
  const char* name;
  Change change;
  std::string reply;  // the final reply of the old session's command, with id "7.q"
};

void PrintTo(const SessionChange& change, std::ostream* out) { *out << change.name; }

class SessionBindingEndToEnd : public TransceiveEndToEnd, public testing::WithParamInterface<SessionChange> {
 protected:
  // Reader 0 answers 00CA, reader 1 answers 00B0.
  void start_two_cards() {
    PcscStackOptions options;
    options.card_script = R"({"answers": {"00CA": "0C9000"}})";
    options.second_card = true;
    options.second_card_script = R"({"answers": {"00B0": "0B9000"}})";
    ASSERT_NO_FATAL_FAILURE(start(options));
  }
  // Every frame read so far, events included.
  std::vector<std::string> seen_;
  // The first frame (seen or read now) that pred accepts; "" after the timeout.
  template <typename Pred>
  std::string await(Pred pred, int timeout_ms = 20000) {
    for (const std::string& f : seen_) {
      if (pred(f)) return f;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      std::optional<std::string> frame = bridge_.read_frame(200);
      if (!frame) continue;
      seen_.push_back(*frame);
      if (pred(*frame)) return *frame;
    }
    return "";
  }
  std::string final_of(const std::string& id) {
    return await([&](const std::string& f) {
      return f.rfind(R"({"i":")" + id + "\"", 0) == 0 && f.find("DEADBEEF") == std::string::npos;
    });
  }
  std::string reply_to(const std::string& json, const std::string& id) {
    EXPECT_TRUE(bridge_.send(json));
    return await([&](const std::string& f) { return f.rfind(R"({"i":")" + id + "\"", 0) == 0; });
  }
  void connect_on(int reader) {
    const std::string r = std::to_string(reader);
    const std::string id = "7.k" + std::to_string(++connects_);
    const std::string reply = reply_to(R"({"c":2,"i":")" + id + R"(","r":)" + r + "}", id);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(reply, m, std::regex(R"re("sessionNonce":"([A-Za-z0-9_-]{43})")re")))
        << reply;
    write_file(dir_ + "/session" + r + ".json",
               R"({"sessionNonce":")" + m[1].str() + R"(","nextSessionCounter":1,"r":)" + r + "}");
  }
  // Ends reader 0's session as the page (and, for a card swap, the card's holder) would,
  // and connects again.
  void change() {
    switch (GetParam().change) {
      case Change::kCardSwapped:
        ASSERT_TRUE(stack_.remove_card(0));
        ASSERT_FALSE(await([](const std::string& f) { return f == R"({"e":2,"r":0})"; }).empty()) << log_text();
        ASSERT_TRUE(stack_.set_answers(R"({"atr": "3B 80 01 82", "answers": {"00CA": "0D9000"}})"));
        ASSERT_TRUE(stack_.insert_card(0));
        ASSERT_FALSE(await([](const std::string& f) { return f.rfind(R"({"e":1,"r":0,)", 0) == 0; }).empty());
        break;
      case Change::kDisconnected:
        EXPECT_EQ(reply_to(R"({"c":3,"i":"7.d","r":0})", "7.d"), R"({"i":"7.d"})");
        break;
      case Change::kConnectedAgain:
        break;
    }
    ASSERT_NO_FATAL_FAILURE(connect_on(0));
  }
  // A command signed for the new session runs on it, and nothing else reached reader 0's card.
  void expect_new_session_runs(const std::string& answer) {
    ASSERT_TRUE(bridge_.send(sign("7.n", {command("00CA000001", kWhole)}, 1, 0)));
    EXPECT_EQ(final_of("7.n"), result_reply("7.n", R"({"cmdIdx":0,"cmdRes":{"r":[")" + answer + R"("]}})"));
    std::optional<std::vector<std::string>> sent = stack_.apdu_log(0);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(*sent, std::vector<std::string>{"00CA000001"}) << "only the new session's command";
  }
  int connects_ = 0;
};

TEST_P(SessionBindingEndToEnd, AQueuedCommandNeverRunsOnTheNextSession) {
  ASSERT_NO_FATAL_FAILURE(start_two_cards());
  // A transaction on reader 1 waits at its prompt and holds the worker.
  ASSERT_NO_FATAL_FAILURE(connect_on(1));
  ASSERT_TRUE(bridge_.send(sign("7.held", {command("00B0000000", kWhole, true)}, 1, 1)));
  EXPECT_EQ(await([](const std::string& f) { return f.find("DEADBEEF") != std::string::npos; }),
            R"({"i":"7.held","d":"DEADBEEF","p":{"key":"RequireFingerPrint","type":"message"}})");
  // A command for reader 0's session waits behind it.
  ASSERT_NO_FATAL_FAILURE(connect_on(0));
  ASSERT_TRUE(bridge_.send(sign("7.q", {command("00CA000000", kWhole)}, 1, 0)));
  ASSERT_NO_FATAL_FAILURE(change());
  // It ends with its session, while the prompt still waits.
  EXPECT_EQ(final_of("7.q"), GetParam().reply) << log_text();
  EXPECT_TRUE(bridge_.send(R"({"i":"7.held","a":"ok"})"));
  EXPECT_EQ(final_of("7.held"), result_reply("7.held", R"({"cmdIdx":0,"cmdRes":{"r":["0B"]}})"));
  expect_new_session_runs(GetParam().change == Change::kCardSwapped ? "0D" : "0C");
  bridge_.close_input();
  EXPECT_EQ(bridge_.wait(), 0);
}

TEST_P(SessionBindingEndToEnd, ACommandAtItsPromptNeverRunsOnTheNextSession) {
  ASSERT_NO_FATAL_FAILURE(start_two_cards());
  ASSERT_NO_FATAL_FAILURE(connect_on(0));
  ASSERT_TRUE(bridge_.send(sign("7.q", {command("00CA000000", kWhole, true)}, 1, 0)));
  ASSERT_FALSE(await([](const std::string& f) { return f.find("DEADBEEF") != std::string::npos; }).empty());
  ASSERT_NO_FATAL_FAILURE(change());
  // The acknowledgement after the change finds nothing of the old session waiting.
  EXPECT_EQ(final_of("7.q"), GetParam().reply) << log_text();
  ASSERT_TRUE(bridge_.send(R"({"i":"7.q","a":"ok"})"));
  EXPECT_EQ(await([](const std::string& f) { return f.find("acknowledgement_not_pending") != std::string::npos; }),
            R"({"i":"7.q","error":{"code":"invalid_request","message":"Invalid request.",)"
            R"("detail":{"reason":"acknowledgement_not_pending"}}})");
  expect_new_session_runs(GetParam().change == Change::kCardSwapped ? "0D" : "0C");
  bridge_.close_input();
  EXPECT_EQ(bridge_.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, SessionBindingEndToEnd,
    testing::Values(
        SessionChange{"CardSwappedAndConnectedAgain", Change::kCardSwapped,
                      R"({"i":"7.q","error":{"code":"no_card","message":"No card is present."}})"},
        SessionChange{"DisconnectedAndConnectedAgain", Change::kDisconnected,
                      R"({"i":"7.q","error":{"code":"invalid_request","message":"Invalid request.",)"
                      R"("detail":{"reason":"connection_required"}}})"},
        SessionChange{"ConnectedAgainOnTheOpenConnection", Change::kConnectedAgain,
                      R"({"i":"7.q","error":{"code":"replay","message":"Command has already been used.",)"
                      R"("detail":{"reason":"stale_session"}}})"}),
    [](const testing::TestParamInfo<SessionChange>& info) { return std::string(info.param.name); });

// The prompt's connection is closed and not opened again: the command ends at once, not
// at its deadline.
TEST_F(TransceiveEndToEnd, APromptWhoseConnectionWasClosedEndsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(start(R"({"answers": {"00CA": "0C9000"}})"));
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_EQ(request(sign("7.p", {command("00CA000000", kWhole, true)}, 1)),
            R"({"i":"7.p","d":"DEADBEEF","p":{"key":"RequireFingerPrint","type":"message"}})");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(bridge_.send(R"({"c":3,"i":"7.d","r":0})"));
  std::vector<std::string> replies{next(), next()};
  std::sort(replies.begin(), replies.end());
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(),
            2000);
  EXPECT_EQ(replies, (std::vector<std::string>{R"({"i":"7.d"})",
                                               R"({"i":"7.p","error":{"code":"invalid_request","message":)"
                                               R"("Invalid request.","detail":{"reason":"connection_required"}}})"}));
  std::optional<std::vector<std::string>> sent = stack_.apdu_log();
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(sent->empty());
  bridge_.close_input();
  EXPECT_EQ(bridge_.wait(), 0);
}

// ---- A bundle runs inside one card transaction, on the real stack.

// Another program sharing the card sends its own command in a loop (its own context,
// shared mode); it would break a 61xx chain if its command came between the chain's parts.
class OtherClient {
 public:
  explicit OtherClient(const char* reader) : reader_(reader) {}
  ~OtherClient() { stop(); }
  bool start() {
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context_) != SCARD_S_SUCCESS) return false;
    DWORD protocol = 0;
    if (SCardConnect(context_, reader_, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card_,
                     &protocol) != SCARD_S_SUCCESS) {
      return false;
    }
    const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
    thread_ = std::thread([this, pci] {
      const unsigned char command[] = {0x80, 0xCA, 0x9F, 0x7F, 0x00};
      while (!stop_.load()) {
        unsigned char answer[258];
        DWORD length = sizeof answer;
        if (SCardTransmit(card_, pci, command, sizeof command, nullptr, answer, &length) == SCARD_S_SUCCESS) ++sent_;
      }
    });
    return true;
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (card_ != 0) (void)SCardDisconnect(card_, SCARD_LEAVE_CARD);
    if (context_ != 0) (void)SCardReleaseContext(context_);
    card_ = 0;
    context_ = 0;
  }
  int sent() const { return sent_.load(); }

 private:
  const char* reader_;
  SCARDCONTEXT context_ = 0;
  SCARDHANDLE card_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
};

TEST_F(TransceiveEndToEnd, ABundleIsNotInterleavedWithAnotherProgramsCommands) {
  const std::string data = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F2021222324252627";
  // A slow card: every answer, each part of a chain included, takes 30 ms.
  ASSERT_NO_FATAL_FAILURE(start(R"({"delay_ms": 30, "answers": {
      "00A4040001A1": "6A82", "00A4040001A2": "6A82",
      "00B2": {"response": ")" + data + R"(9000", "chain": 16}}})"));
  ASSERT_NO_FATAL_FAILURE(connect(0, true));
  OtherClient other(PcscStack::kReader0);
  ASSERT_TRUE(other.start());
  const std::vector<std::string> bundle{"00A4040001A1", "00A4040001A2", "00B2010C00", "00C0000018",
                                        "00C0000008"};
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(stack_.clear_log());
    const int before = other.sent();
    for (int i = 0; i < 200 && other.sent() < before + 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string id = "7.b" + std::to_string(round);
    EXPECT_EQ(request(sign(id, {command("00A4040001A1", kWhole), command("00A4040001A2", kWhole),
                                command("00B2010C00", kWhole)},
                           round)),
              result_reply(id, R"({"cmdIdx":2,"cmdRes":{"r":[")" + data + R"("]}})"));
    const int after = other.sent();
    for (int i = 0; i < 200 && other.sent() < after + 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::optional<std::vector<std::string>> log = stack_.apdu_log();
    ASSERT_TRUE(log.has_value());
    // The other program's commands came before and after, never in between.
    const auto first = std::find(log->begin(), log->end(), bundle.front());
    ASSERT_NE(first, log->end());
    ASSERT_LE(static_cast<size_t>(log->end() - first), log->size());
    EXPECT_EQ(std::vector<std::string>(first, first + std::min<ptrdiff_t>(log->end() - first, 5)), bundle);
    EXPECT_NE(first, log->begin()) << "the other program was sending before the bundle";
    EXPECT_GT(log->end() - first, 5) << "and after it";
  }
  other.stop();
  bridge_.close_input();
  EXPECT_EQ(bridge_.wait(), 0);
}

}  // namespace
