// The real bridge program with a real PC/SC service: a private pcscd with the vpcd virtual
// reader and scripted virtual cards, and a private Secret Service for the bootstrap
// records. Readers and ids, connections and their security sessions, card and service
// events, sharing with another PC/SC client, and the start and end of the process.
#include <gtest/gtest.h>
#include <winscard.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "keys/key_record.h"
#include "keys/key_store.h"
#include "support/bridge_process.h"
#include "support/pcsc_stack.h"
#include "support/secret_service.h"
#include "support/test_keys.h"

namespace {

using namespace std::chrono_literals;
using we::test::BridgeProcess;
using we::test::PcscStack;
using we::test::PcscStackOptions;
using we::test::PrivateSecretService;
using we::test::RecordBuilder;
using we::test::TestRsaKey;

// Every log line ends with this suffix.
const std::string kTail = " bridge=1.0.0 contract=v1";
constexpr const char* kAtr = "3B800181";  // the virtual card's default ATR (T=1)

// One reader of a list_readers reply.
struct Listed {
  std::string name;
  std::string atr;
  std::string id;
  bool operator==(const Listed&) const = default;
};

std::vector<Listed> readers_of(const std::string& reply) {
  // Takes each {"n","a","readerId"} object in order; the id must be 22 characters from A-Z, a-z,
  // 0-9, _ and -, and an entry of any other shape is skipped, so callers comparing sizes see it as
  // missing.
  static const std::regex entry(
      R"re(\{"n":"([^"]*)","a":"([0-9A-F]*)","readerId":"([A-Za-z0-9_-]{22})"\})re");
  std::vector<Listed> out;
  for (auto it = std::sregex_iterator(reply.begin(), reply.end(), entry); it != std::sregex_iterator();
       ++it) {
    out.push_back({(*it)[1], (*it)[2], (*it)[3]});
  }
  return out;
}

// {"i":id,"d":ATR,"sessionNonce":nonce,"nextSessionCounter":1} -> the nonce, or "" when the
// reply does not have exactly that shape.
std::string nonce_of(const std::string& reply, const std::string& id, const std::string& atr) {
  std::smatch m;
  // Dots in the id are escaped so that "5.a" cannot match "5xa"; regex_match needs the whole reply
  // to fit, so an extra or reordered field yields "".
  std::regex shape("\\{\"i\":\"" + std::regex_replace(id, std::regex("\\."), "\\.") + "\",\"d\":\"" + atr +
                   "\",\"sessionNonce\":\"([A-Za-z0-9_-]{43})\",\"nextSessionCounter\":1\\}");
  return std::regex_match(reply, m, shape) ? m[1].str() : "";
}

std::string error_reply(const std::string& id, const std::string& code, const std::string& message,
                        const std::string& detail = "") {
  // detail is appended only when given: error_reply("6.a", "sharing_violation", "Reader is in
  // use.") yields {"i":"6.a","error":{"code":"sharing_violation","message":"Reader is in use."}}.
  return R"({"i":")" + id + R"(","error":{"code":")" + code + R"(","message":")" + message + "\"" +
         (detail.empty() ? "" : ",\"detail\":" + detail) + "}}";
}

class BridgeCard : public testing::Test {
 protected:
  void SetUp() override {
    std::string missing;
    // Without the PC/SC stack tools the test is skipped; the private secret service is then
    // started and selected for this process, which store_bootstrap writes through.
    if (!PcscStack::installed(&missing)) GTEST_SKIP() << missing;
    ASSERT_TRUE(secrets_.start()) << secrets_.error();
    secrets_.use_in_this_process();
  }

  void start_stack(const PcscStackOptions& options = {}) {
    ASSERT_TRUE(stack_.start(options)) << stack_.error() << "\npcscd log:\n" << stack_.pcscd_log();
  }
  void start_bridge() {
    ASSERT_TRUE(bridge_.start()) << bridge_.error();
    // Requests are sent only after host_started, so start-up has finished before the first one.
    ASSERT_TRUE(bridge_.wait_for_event("host_started")) << log_text();
  }
  void start(const PcscStackOptions& options = {}) {
    // Propagates a fatal failure inside the helper so the test stops instead of running with no
    // stack.
    ASSERT_NO_FATAL_FAILURE(start_stack(options));
    ASSERT_NO_FATAL_FAILURE(start_bridge());
  }

  // Sends a request and returns its reply; events that arrive meanwhile are kept.
  std::string request(const std::string& json) {
    static const std::regex id_pattern(R"re("i":"([^"]+)")re");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(json, m, id_pattern)) << json;
    const std::string id = m[1];
    EXPECT_TRUE(bridge_.send(json));
    for (;;) {
      std::optional<std::string> frame = bridge_.read_frame(15000);
      if (!frame) {
        ADD_FAILURE() << "no reply to " << json << "\n" << log_text();
        return "";
      }
      // Frames beginning {"e": are events and are kept for wait_event; the first other frame is
      // returned as the reply, without matching its id.
      if (frame->rfind("{\"e\":", 0) == 0) {
        events_.push_back(*frame);
        continue;
      }
      return *frame;
    }
  }
  // Reads frames until this event has arrived (events before it are kept too).
  bool wait_event(const std::string& event, int timeout_ms = 15000) {
    // One deadline for the whole wait: each read gets only the time left. Events kept earlier are
    // checked first, so one that arrived during a request still counts.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      for (const std::string& e : events_) {
        if (e == event) return true;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      std::optional<std::string> frame = bridge_.read_frame(static_cast<int>(left.count()));
      if (!frame) return false;
      events_.push_back(*frame);
    }
  }
  std::vector<Listed> list(const std::string& id) {
    std::string reply = request(R"({"c":1,"i":")" + id + R"("})");
    std::vector<Listed> readers = readers_of(reply);
    // The reply must begin with the request id and a "d" array, even when no entry matches
    // readers_of.
    EXPECT_EQ(reply.rfind(R"({"i":")" + id + R"(","d":[)", 0), 0u) << reply;
    return readers;
  }
  std::string log_text() {
    std::string text;
    for (const std::string& line : bridge_.log_lines()) text += line + "\n";
    return text;
  }
  int32_t store_bootstrap(const std::string& text) {
    // Writes the bootstrap record under its fixed id in the platform store and returns the store
    // status.
    return we_key_store_write(we_key_store_platform(), WE_KEY_KIND_BOOTSTRAP, WE_KEY_STORE_BOOTSTRAP_ID,
                              text.data(), text.size());
  }

  PrivateSecretService secrets_;
  PcscStack stack_;
  BridgeProcess bridge_;
  std::vector<std::string> events_;
};

TEST_F(BridgeCard, ReadersWithTheirAtrsAndIdsThatStayTheSame) {
  PcscStackOptions options;
  // The second card answers with ATR "3B 00" but is not inserted at start, so reader 1 first lists
  // with an empty ATR.
  options.second_card = true;
  options.second_card_script = R"({"atr": "3B 00"})";
  options.second_card_inserted = false;
  ASSERT_NO_FATAL_FAILURE(start(options));
  EXPECT_EQ(bridge_.log_events("pcsc_context_established"),
            std::vector<std::string>{"event=pcsc_context_established severity=info" + kTail});
  // Against a real service the watcher logs pcsc_watch_pnp, not the fallback seen with the adapter
  // double.
  EXPECT_EQ(bridge_.log_events("pcsc_watch_pnp"),
            std::vector<std::string>{"event=pcsc_watch_pnp severity=info" + kTail});

  std::vector<Listed> first = list("1.a");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].name, PcscStack::kReader0);
  EXPECT_EQ(first[0].atr, kAtr);
  EXPECT_EQ(first[1].name, PcscStack::kReader1);
  EXPECT_EQ(first[1].atr, "") << "a reader without a card";
  EXPECT_NE(first[0].id, first[1].id);
  // A listing by caller 2 must give the same names, ATRs and ids as caller 1's.
  EXPECT_EQ(list("2.b"), first) << "another listing, another caller";

  // The second card goes in: an event, and the listing shows its ATR under the same id.
  ASSERT_TRUE(stack_.insert_card(1)) << stack_.error();
  // The insertion event names reader index 1 and the ATR as compact hex "3B00".
  ASSERT_TRUE(wait_event(R"({"e":1,"r":1,"d":"3B00"})")) << log_text();
  std::vector<Listed> second = list("1.c");
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1].atr, "3B00");
  EXPECT_EQ(second[1].id, first[1].id);

  // The daemon restarts: same reader names, so the same ids.
  ASSERT_TRUE(stack_.restart_pcscd()) << stack_.error();
  ASSERT_TRUE(bridge_.wait_for_event("pcsc_service_recovered", 20000)) << log_text();
  std::vector<Listed> third = list("1.d");
  ASSERT_EQ(third.size(), 2u);
  EXPECT_EQ(third[0].id, first[0].id);
  EXPECT_EQ(third[1].id, first[1].id);
  bridge_.close_input();
  EXPECT_EQ(bridge_.wait(), 0);
}

TEST_F(BridgeCard, ConnectAgainAnotherCallerAndDisconnect) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<Listed> readers = list("5.list");
  ASSERT_FALSE(readers.empty());

  // Caller 5 connects by index and then by readerId; both land on the same connection, but the
  // second gets a new nonce.
  std::string first = nonce_of(request(R"({"c":2,"i":"5.a","r":0})"), "5.a", kAtr);
  ASSERT_FALSE(first.empty());
  // Again: the same connection, a security session begun afresh.
  std::string again =
      nonce_of(request(R"({"c":2,"i":"5.b","readerId":")" + readers[0].id + R"("})"), "5.b", kAtr);
  ASSERT_FALSE(again.empty());
  EXPECT_NE(again, first);

  // Caller 6 is refused while caller 5 holds the reader, even when asking for shared mode, and
  // cannot disconnect it; caller 5's second disconnect finds no connection.
  EXPECT_EQ(request(R"({"c":2,"i":"6.a","r":0,"p":"shared"})"),
            error_reply("6.a", "sharing_violation", "Reader is in use."));
  EXPECT_EQ(request(R"({"c":3,"i":"6.b","r":0})"),
            error_reply("6.b", "not_owner", "Caller does not own the connection."));
  EXPECT_EQ(request(R"({"c":3,"i":"5.c","r":0})"), R"({"i":"5.c"})");
  EXPECT_EQ(request(R"({"c":3,"i":"5.d","r":0})"),
            error_reply("5.d", "invalid_request", "Invalid request.", R"({"reason":"connection_required"})"));
  // Now free for the other caller.
  EXPECT_FALSE(nonce_of(request(R"({"c":2,"i":"6.c","r":0})"), "6.c", kAtr).empty());
  // Addressing errors.
  EXPECT_EQ(request(R"({"c":2,"i":"6.d","r":7})"),
            error_reply("6.d", "reader_not_found", "Reader not found.", R"({"field":"r"})"));
  EXPECT_EQ(request(R"({"c":2,"i":"6.e","readerId":"AAAAAAAAAAAAAAAAAAAAAA"})"),
            error_reply("6.e", "reader_not_found", "Reader not found.", R"({"field":"readerId"})"));
  // 4294967296 is one past the largest 32-bit unsigned value, so the id prefix is rejected with
  // field "i".
  EXPECT_EQ(request(R"({"c":2,"i":"4294967296.x","r":0})"),
            error_reply("4294967296.x", "invalid_request", "Invalid request.", R"({"field":"i"})"));
  bridge_.close_input();
  EXPECT_EQ(bridge_.wait(), 0);
}

TEST_F(BridgeCard, BootstrapRecordsAreAnsweredByTheCard) {
  // uuid and zemo are 32 hex digits (16 bytes) each; the 80CA0003 answer carries 17 bytes, and the
  // key answers are the two halves of the SPKI hex.
  const std::string uuid(32, 'A');
  const std::string zemo(32, 'B');
  const TestRsaKey& key = TestRsaKey::shared(2048);
  const std::string spki = we::test::hex(key.spki().data(), key.spki().size());
  const std::string half1 = spki.substr(0, spki.size() / 2);
  const std::string half2 = spki.substr(spki.size() / 2);
  PcscStackOptions options;
  // Each scripted answer is the response data followed by status 9000.
  options.card_script = R"({"answers": {
      "00A4040006F0010203040501": "9000",
      "80CA0001": ")" + uuid +
                        R"(9000",
      "80CA0002": ")" + zemo +
                        R"(9000",
      "80CA0003": "01020304050607080910111213141516179000",
      "80CB0001": ")" + half1 +
                        R"(9000",
      "80CB0002": ")" + half2 +
                        R"(9000"}})";
  ASSERT_NO_FATAL_FAILURE(start(options));

  struct Case {
    const char* name;
    int version;
    std::vector<std::string> apdus;
    std::string reply;  // "" for success
    size_t sent;        // APDUs that reach the card: the procedure stops at the first bad answer
  };
  // In the 17-byte case the third APDU is never sent, since the procedure stops at the bad answer;
  // in the last case all three answers arrive and the failure comes only once the answers are read
  // as a key.
  const Case cases[] = {
      {"identity bootstrap", 2, {"00A4040006F0010203040501", "80CA000110", "80CA000210"}, "", 3},
      {"key bootstrap", 1, {"00A4040006F0010203040501", "80CB000100", "80CB000200"}, "", 3},
      {"identity of 17 bytes",
       2,
       {"00A4040006F0010203040501", "80CA000310", "80CA000210"},
       error_reply("7.x", "card_protocol_error", "Card protocol error.",
                   R"({"operation":"connect","reason":"identity_bootstrap_failed"})"),
       2},
      {"key that is not a key",
       1,
       {"00A4040006F0010203040501", "80CA000110", "80CA000210"},
       error_reply("7.x", "card_protocol_error", "Card protocol error.",
                   R"({"operation":"connect","reason":"key_bootstrap_failed"})"),
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the record before connecting; the case names pair v=2 with the identity
    // bootstrap and v=1 with the key bootstrap.
    ASSERT_EQ(store_bootstrap(
                  RecordBuilder::bootstrap("boot", c.apdus, "g1").set("v", std::to_string(c.version)).text()),
              WE_KEY_STORE_OK);
    // Clearing the APDU log leaves only this connect's APDUs to compare.
    ASSERT_TRUE(stack_.clear_log());
    std::string reply = request(R"({"c":2,"i":"7.x","r":0})");
    if (c.reply.empty()) {
      EXPECT_FALSE(nonce_of(reply, "7.x", kAtr).empty()) << reply;
    } else {
      EXPECT_EQ(reply, c.reply);
    }
    std::optional<std::vector<std::string>> sent = stack_.apdu_log();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(*sent, std::vector<std::string>(c.apdus.begin(), c.apdus.begin() + c.sent))
        << "the record's APDUs, in order, on the card";
  }
  bridge_.close_input();
  EXPECT_EQ(bridge_.wait(), 0);
}

TEST_F(BridgeCard, CardRemovedAndInsertedAgain) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_FALSE(nonce_of(request(R"({"c":2,"i":"3.a","r":0})"), "3.a", kAtr).empty());

  ASSERT_TRUE(stack_.remove_card()) << stack_.error();
  // The removal event names reader 0 without an ATR; connecting then fails with no_card and the
  // listing shows an empty ATR.
  ASSERT_TRUE(wait_event(R"({"e":2,"r":0})")) << log_text();
  EXPECT_EQ(request(R"({"c":2,"i":"3.b","r":0})"), error_reply("3.b", "no_card", "No card is present."));
  std::vector<Listed> readers = list("3.c");
  ASSERT_FALSE(readers.empty());
  EXPECT_EQ(readers[0].atr, "");

  ASSERT_TRUE(stack_.insert_card()) << stack_.error();
  ASSERT_TRUE(wait_event(R"({"e":1,"r":0,"d":"3B800181"})")) << log_text();
  // The old connection was poisoned; a new connect replaces it.
  ASSERT_FALSE(nonce_of(request(R"({"c":2,"i":"3.d","r":0})"), "3.d", kAtr).empty());
  // The replacement connection can be disconnected normally.
  EXPECT_EQ(request(R"({"c":3,"i":"3.e","r":0})"), R"({"i":"3.e"})");
  bridge_.close_input();
  EXPECT_EQ(bridge_.wait(), 0);
}

TEST_F(BridgeCard, DaemonKilledAndRestarted) {
  PcscStackOptions options;
  options.second_card = true;
  options.second_card_inserted = false;
  ASSERT_NO_FATAL_FAILURE(start(options));
  ASSERT_EQ(list("8.a").size(), 2u);
  ASSERT_FALSE(nonce_of(request(R"({"c":2,"i":"8.b","r":0})"), "8.b", kAtr).empty());

  ASSERT_TRUE(stack_.stop_pcscd()) << stack_.error();
  // While the daemon is down, each command fails with a retryable pcsc_error that names its own
  // operation.
  ASSERT_TRUE(bridge_.wait_for_event("pcsc_service_lost")) << log_text();
  std::vector<std::string> lost = bridge_.log_events("pcsc_service_lost");
  ASSERT_FALSE(lost.empty());
  EXPECT_TRUE(std::regex_search(lost[0], std::regex("^event=pcsc_service_lost severity=error "
                                                    "pcscOperation=[a-z_]+ pcscCode=[0-9]+ bridge=")))
      << lost[0];
  const std::string retryable = R"(","retryable":true})";
  EXPECT_EQ(request(R"({"c":1,"i":"8.c"})"), error_reply("8.c", "pcsc_error", "PC/SC operation failed.",
                                                         R"({"operation":"list_readers)" + retryable));
  EXPECT_EQ(request(R"({"c":2,"i":"8.d","r":0})"), error_reply("8.d", "pcsc_error", "PC/SC operation failed.",
                                                               R"({"operation":"connect)" + retryable));
  EXPECT_EQ(request(R"({"c":3,"i":"8.e","r":0})"), error_reply("8.e", "pcsc_error", "PC/SC operation failed.",
                                                               R"({"operation":"disconnect)" + retryable));

  // While it is down a card goes into the second reader; the events afterwards say so.
  ASSERT_TRUE(stack_.control(R"({"cmd": "insert"})", 1).has_value());
  // The card inserted while the daemon was down must show up as an insertion event once the
  // service is recovered.
  ASSERT_TRUE(stack_.start_pcscd()) << stack_.error();
  ASSERT_TRUE(bridge_.wait_for_event("pcsc_service_recovered", 20000)) << log_text();
  ASSERT_TRUE(wait_event(R"({"e":1,"r":1,"d":"3B800181"})")) << log_text();
  // Passes if either retry lines or loss lines were logged.
  EXPECT_FALSE(bridge_.log_events("pcsc_recovery_retry").empty() &&
               bridge_.log_events("pcsc_service_lost").empty());

  // The connection did not survive: the caller connects again.
  EXPECT_FALSE(nonce_of(request(R"({"c":2,"i":"8.f","r":0})"), "8.f", kAtr).empty());
  bridge_.close_input();
  EXPECT_EQ(bridge_.wait(), 0);
}

TEST_F(BridgeCard, AnotherPcscClientHoldsTheCard) {
  ASSERT_NO_FATAL_FAILURE(start());
  SCARDCONTEXT context = 0;
  // A separate context in this test process holds reader 0 exclusively; the bridge's connect
  // reports sharing_violation with the PC/SC code, and a shared connect succeeds once the hold
  // ends.
  ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context), SCARD_S_SUCCESS);
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  ASSERT_EQ(SCardConnect(context, PcscStack::kReader0, SCARD_SHARE_EXCLUSIVE,
                         SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol),
            SCARD_S_SUCCESS);
  EXPECT_EQ(request(R"({"c":2,"i":"9.a","r":0})"),
            error_reply("9.a", "sharing_violation", "Reader is in use.",
                        R"({"operation":"connect","pcscCode":2148532235})"));
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  EXPECT_FALSE(nonce_of(request(R"({"c":2,"i":"9.b","r":0,"p":"shared"})"), "9.b", kAtr).empty());
  SCardReleaseContext(context);
  bridge_.close_input();
  EXPECT_EQ(bridge_.wait(), 0);
}

TEST_F(BridgeCard, NoPcscServiceAtStartIsFatal) {
  PcscStack::use_in_this_process();  // no stack running behind the path
  ASSERT_TRUE(bridge_.start()) << bridge_.error();
  // With no service behind the path the bridge exits 1, writes no output and logs one fatal line.
  EXPECT_EQ(bridge_.wait(), 1);
  EXPECT_EQ(bridge_.read_output_until_end(), "");
  EXPECT_EQ(bridge_.log_lines(),
            std::vector<std::string>{"event=fatal_pcsc_unavailable severity=error "
                                     "pcscOperation=establish_context pcscCode=2148532253 "
                                     "exitCode=1" +
                                     kTail});
}

TEST_F(BridgeCard, EndOfInputWithConnectionsOpenClosesThemAndExitsZero) {
  PcscStackOptions options;
  options.second_card = true;
  ASSERT_NO_FATAL_FAILURE(start(options));
  ASSERT_FALSE(nonce_of(request(R"({"c":2,"i":"2.a","r":0})"), "2.a", kAtr).empty());
  ASSERT_FALSE(nonce_of(request(R"({"c":2,"i":"3.a","r":1})"), "3.a", kAtr).empty());
  // Closing input with two connections open yields no frames and exit 0; the exclusive connects
  // below then show both readers were released.
  bridge_.close_input();
  EXPECT_EQ(bridge_.read_frames_until_end(), std::vector<std::string>{});
  EXPECT_EQ(bridge_.wait(), 0);
  std::vector<std::string> lines = bridge_.log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "event=shutdown_complete severity=info exitCode=0" + kTail);
  // Both readers are free for an exclusive connection.
  SCARDCONTEXT context = 0;
  ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context), SCARD_S_SUCCESS);
  for (const char* reader : {PcscStack::kReader0, PcscStack::kReader1}) {
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    EXPECT_EQ(SCardConnect(context, reader, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                           &card, &protocol),
              SCARD_S_SUCCESS)
        << reader;
    SCardDisconnect(card, SCARD_LEAVE_CARD);
  }
  SCardReleaseContext(context);
}

}  // namespace
