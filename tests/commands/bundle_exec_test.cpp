/*
 * Tests how a parsed APDU bundle runs over a fake PC/SC adapter: alternatives are tried in order
 * until one is accepted, PC/SC codes and chain faults decide the outcome, deadlines count from one
 * base time, fingerprint commands consult a hook, and results become text. SetUp opens and binds
 * an exclusive session on the single fake reader R0, and every execution goes through that binding
 * and the session table. run parses bundle JSON, calls we_execute_bundle, turns a success into
 * text and always destroys the result. The fake adapter's command log persists across runs, so
 * tests compare only the commands sent after a saved count.
 */
#include "commands/bundle_exec.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bundle/apdu_test_support.h"
#include "card/pcsc_adapter.h"
#include "platform/alloc.h"
#include "platform/os.h"
#include "connections/session_table.h"
#include "support/fake_pcsc_adapter.h"

namespace {

using apdu_test::Bundle;
using we::test::Bytes;
using we::test::FakePcscAdapter;
using we::test::PcscOp;

// The same caller opens and binds the session, which every execution then uses.
constexpr uint32_t kCaller = 7;
constexpr uint32_t kCommError = 0x80100013;  // a catch-all PC/SC failure with a code

// Parses hex text through the shared APDU helper into the fake adapter's byte type.
Bytes bytes(const std::string& text) {
  std::vector<uint8_t> v = apdu_test::hex(text);
  return Bytes(v.begin(), v.end());
}

// Uppercase, two digits per byte, matching the expected command and result strings.
std::string hex(const Bytes& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// One bundle command: APDU hex, extra members (a leading comma each), the parser.
std::string command(const std::string& apdu,
                    const std::string& parser = R"("ResponseDesc":{"ResponseRules":[{"FN":"r","FP":"0"}]})",
                    const std::string& extra = "") {
  // The default parser stores the whole body from position 0 under one rule named r; extra follows
  // the parser and must begin with its own comma.
  return R"({"Name":"c","Apdu":")" + apdu + R"(","RequireFingerPrint":0,"ResponseType":"hex",)" + parser +
         extra + "}";
}

// Joins the commands into one JSON array, the bundle's list of alternatives.
std::string bundle(const std::vector<std::string>& commands) {
  std::string text = "[";
  for (size_t i = 0; i < commands.size(); ++i) text += (i > 0 ? "," : "") + commands[i];
  return text + "]";
}

// Returns "(failed)" when conversion fails, so tests can check that case as text.
std::string text_of(const we_transceive_result& result) {
  UTF8String text;
  UTF8String_init(&text);
  std::string out =
      we_transceive_result_to_text(&result, &text) ? std::string(text.bytes, text.length) : "(failed)";
  UTF8String_destroy(&text);
  return out;
}

struct Executed {
  we_outcome outcome{};
  std::string text;  // result text on success
};

class BundleExec : public testing::Test {
 protected:
  // One fake reader R0 gets its id from the listing; an exclusive session without deadline is
  // opened and bound into session_, whose record the stale-session test restarts.
  void SetUp() override {
    ASSERT_EQ(we_session_table_init(&table_), 0);
    fake_.add_readers(1);
    reader_ = fake_.list_id("R0");
    we_outcome opened{};
    we_session_open(&opened, &table_, fake_.table(), kCaller, &reader_, WE_SHARE_EXCLUSIVE, WE_NO_DEADLINE,
                    nullptr);
    ASSERT_EQ(opened.code, WE_ERROR_NONE);
    we_session_bind(&opened, &table_, kCaller, &reader_, &session_);
    ASSERT_EQ(opened.code, WE_ERROR_NONE);
  }
  void TearDown() override {
    // Connections are closed through the adapter before the table holding them is destroyed.
    we_session_close_all(&table_, fake_.table());
    we_session_table_destroy(&table_);
  }

  // A base of 0 means the current monotonic time.
  Executed run(const std::string& text, const we_exec_hooks* hooks = nullptr, uint64_t base = 0) {
    Bundle parsed(text);
    EXPECT_TRUE(parsed.ok()) << apdu_test::str(parsed.error.key) << " "
                             << apdu_test::str(parsed.error.reason);
    return run_bundle(&parsed.bundle, hooks, base);
  }
  Executed run_bundle(const we_apdu_bundle* bundle, const we_exec_hooks* hooks = nullptr, uint64_t base = 0) {
    Executed r;
    we_transceive_result result{};
    // A stale index that a failed execution must reset to 0.
    result.index = 99;  // must be cleared
    we_execute_bundle(&r.outcome, &table_, fake_.table(), &session_, bundle, base != 0 ? base : we_os_monotonic_ms(),
                      hooks, &result);
    if (r.outcome.code == WE_ERROR_NONE) {
      r.text = text_of(result);
    } else {
      // On failure the result holds nothing, so destroying it below does no harm.
      EXPECT_EQ(result.parsed, nullptr);
      EXPECT_EQ(result.raw, nullptr);
      EXPECT_EQ(result.index, 0u);
    }
    we_transceive_result_destroy(&result);
    return r;
  }
  // Every command the fake has received since SetUp, in order, as hex.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const Bytes& c : fake_.commands()) out.push_back(hex(c));
    return out;
  }

  FakePcscAdapter fake_;
  we_session_table table_{};
  we_session_binding session_{};
  we_reader_id reader_{};
};

// The bundle is a list of alternatives: the first command the card accepts with 90 00 is
// parsed and reported; commands after it are never sent.
TEST_F(BundleExec, AlternativesUntilTheFirstSuccess) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> script;  // command prefix -> response
    std::vector<std::string> commands;                        // APDUs of the bundle
    std::string text;
    std::vector<std::string> sent;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"6A82 then 9000 with data: the second is parsed",
       {{"00A4040001A1", "6A82"}, {"00A4040001A2", "01029000"}},
       {"00A4040001A1", "00A4040001A2"},
       R"({"cmdIdx":1,"cmdRes":{"r":["0102"]}})", {"00A4040001A1", "00A4040001A2"}},
      {"only command answers 6A82: raw", {{"00A4", "6A82"}}, {"00A4040001A1"},
       R"({"cmdIdx":0,"cmdRaw":"6A82"})", {"00A4040001A1"}},
      {"last of three answers with data and a warning: raw, status word included",
       {{"00B0", "AABB6283"}}, {"00B0000001", "00B0000002", "00B0000003"},
       R"({"cmdIdx":2,"cmdRaw":"AABB6283"})", {"00B0000001", "00B0000002", "00B0000003"}},
      {"first answers 9000: the later ones are never sent", {{"00A4", "AB9000"}},
       {"00A4040001A1", "00A4040001A2", "00A4040001A3"},
       R"({"cmdIdx":0,"cmdRes":{"r":["AB"]}})", {"00A4040001A1"}},
      {"9000 alone: one empty-named empty array", {{"00A4", "9000"}}, {"00A4040001A1"},
       R"({"cmdIdx":0,"cmdRes":{"":[]}})", {"00A4040001A1"}},
      {"61xx chain is followed and the whole response parsed", {},  // scripted below
       {"00CA000000"}, R"({"cmdIdx":0,"cmdRes":{"r":["0102030405"]}})",
       {"00CA000000", "00C0000003", "00C0000001"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears scripted responses only; the command log is kept, so before marks where this case
    // starts.
    fake_.clear_responses();
    for (const auto& [prefix, response] : c.script) fake_.respond(bytes(prefix), bytes(response));
    // The case with an empty script is the chain case: the fake answers 00CA with 61 xx and hands
    // out the response over GET RESPONSE commands, the two 00C0 requests in the expected list.
    if (c.script.empty()) fake_.respond_chained(bytes("00CA"), bytes("01020304059000"), 2);
    const size_t before = fake_.commands().size();
    std::vector<std::string> cmds;
    for (const std::string& apdu : c.commands) cmds.push_back(command(apdu));
    Executed r = run(bundle(cmds));
    ASSERT_EQ(r.outcome.code, WE_ERROR_NONE);
    EXPECT_EQ(r.text, c.text);
    std::vector<std::string> all = sent();
    // Only the commands sent for this case are compared.
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.sent);
  }
}

// A PC/SC failure with a code counts as a rejected alternative; when it is the last one, its code
// becomes a successful result in cmdErr.
TEST_F(BundleExec, PcscFailureWithACodeTriesTheNextAndIsReportedForTheLast) {
  fake_.respond(bytes("00A4"), bytes("019000"));
  // The first alternative fails with a communication error, the second is accepted.
  fake_.fail_next(PcscOp::Transmit, kCommError, 1);
  Executed r = run(bundle({command("00A4040001A1"), command("00A4040001A2")}));
  ASSERT_EQ(r.outcome.code, WE_ERROR_NONE);
  EXPECT_EQ(r.text, R"({"cmdIdx":1,"cmdRes":{"r":["01"]}})");

  // Both fail: the last one's code is the result, and it is a success.
  fake_.fail_next(PcscOp::Transmit, kCommError, 2);
  r = run(bundle({command("00A4040001A1"), command("00A4040001A2")}));
  ASSERT_EQ(r.outcome.code, WE_ERROR_NONE);
  EXPECT_EQ(r.text, R"({"cmdIdx":1,"cmdErr":"80100013"})");
}

// Removal, card timeout and reset each map to their own outcome and stop the bundle at once.
TEST_F(BundleExec, OtherExchangeFailuresEndTheExecution) {
  struct Case {
    const char* name;
    uint32_t pcscCode;
    we_error_code code;
  };
  const Case cases[] = {
      {"card removed during the exchange", we::test::kScardRemovedCard, WE_ERROR_NO_CARD},
      {"the card's own timeout", we::test::kScardTimeout, WE_ERROR_TIMEOUT},
      {"card reset", we::test::kScardResetCard, WE_ERROR_CARD_PROTOCOL_ERROR},
  };
  fake_.respond(bytes("00A4"), bytes("019000"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted per case because the fake's call count keeps growing across cases.
    const int before = fake_.calls(PcscOp::Transmit);
    fake_.fail_next(PcscOp::Transmit, c.pcscCode, 1);
    Executed r = run(bundle({command("00A4040001A1"), command("00A4040001A2")}));
    EXPECT_EQ(r.outcome.code, c.code);
    // The second alternative was not tried.
    EXPECT_EQ(fake_.calls(PcscOp::Transmit), before + 1);
  }
}

TEST_F(BundleExec, ChainFaultsAndLostConnectionsAreTheOutcome) {
  // A card that answers 61 xx forever.
  fake_.respond(bytes("00CA"), bytes("6101"));
  fake_.respond(bytes("00C0"), bytes("AA6101"));
  Executed r = run(bundle({command("00CA000000"), command("00A4040001A2")}));
  EXPECT_EQ(r.outcome.code, WE_ERROR_CARD_PROTOCOL_ERROR);
  EXPECT_STREQ(r.outcome.detail.reason, "get_response_limit");

  // A response of one byte.
  fake_.clear_responses();
  // A single byte cannot hold a two-byte status word.
  fake_.respond(bytes("00CA"), bytes("90"));
  r = run(bundle({command("00CA000000")}));
  EXPECT_EQ(r.outcome.code, WE_ERROR_CARD_PROTOCOL_ERROR);
  EXPECT_STREQ(r.outcome.detail.reason, "short_response");
  EXPECT_STREQ(r.outcome.detail.operation, "transmit");

  // The connection's security session began again since the bundle was admitted: nothing
  // is sent for the old one.
  const size_t sent = fake_.commands().size();
  // The restart call requires the table lock held, as its locked suffix and the surrounding calls
  // show.
  we_session_table_lock(&table_);
  we_session_restart_locked(&table_, session_.record);
  we_session_table_unlock(&table_);
  r = run(bundle({command("00CA000000")}));
  EXPECT_EQ(r.outcome.code, WE_ERROR_REPLAY);
  EXPECT_STREQ(r.outcome.detail.reason, "stale_session");
  EXPECT_EQ(fake_.commands().size(), sent);

  // The card was removed and the watcher poisoned the connection.
  fake_.remove_card("R0");
  // After the poison, the bound session reports no card.
  we_session_poison_reader(&table_, fake_.table(), &reader_);
  r = run(bundle({command("00CA000000")}));
  EXPECT_EQ(r.outcome.code, WE_ERROR_NO_CARD);
}

TEST_F(BundleExec, ParseFailuresOfAcceptedResponses) {
  // Length mode whose declared length runs past the body.
  const std::string desc =
      R"("ResponseDesc":{"Split":"70","SplitLengthPos":1,"ResponseRules":[{"FN":"r","FP":"0"}]})";
  // Split mode takes the length from position 1, here 05, while only one body byte follows before
  // the status word.
  fake_.respond(bytes("00B0"), bytes("7005AA9000"));
  Executed r = run(bundle({command("00B0000000", desc)}));
  EXPECT_EQ(r.outcome.code, WE_ERROR_PARSE_ERROR);
  EXPECT_STREQ(r.outcome.detail.operation, "transmit");
  EXPECT_STREQ(r.outcome.detail.reason, "declared_length_exceeds_payload");
  // This failure names no field of the parser.
  EXPECT_EQ(r.outcome.detail.field, nullptr);
}

// A version 2 plan with two rules: head takes two bytes from 0, tail the rest from 2, without the
// status word.
TEST_F(BundleExec, V2PlanResult) {
  const std::string plan =
      R"("responsePlan":{"version":2,"root":{"rules":[{"FN":"head","FP":"0","FL":"2"},{"FN":"tail","FP":"2"}]}})";
  fake_.respond(bytes("00B0"), bytes("0102030405069000"));
  Executed r = run(bundle({command("00B0000000", plan)}));
  ASSERT_EQ(r.outcome.code, WE_ERROR_NONE) << (r.outcome.detail.reason ? r.outcome.detail.reason : "");
  EXPECT_EQ(r.text, R"({"cmdIdx":0,"cmdRes":{"head":["0102"],"tail":["03040506"]}})");
}

// Records what the hooks saw.
struct HookLog {
  // Returned by before; the default 0 lets the command run.
  int32_t answer = 0;
  std::vector<size_t> prompted;
  std::vector<uint64_t> deadlines;
  std::vector<std::string> exchanges;  // command hex + ">" + response hex
  // Records each prompt's command index and the deadline it was given.
  static int32_t before(void* context, size_t index, const we_apdu_command*, uint64_t deadline) {
    auto* log = static_cast<HookLog*>(context);
    log->prompted.push_back(index);
    log->deadlines.push_back(deadline);
    return log->answer;
  }
  // Records every exchange, rejected ones such as 6A82 included.
  static void after(void* context, size_t, const unsigned char* command, size_t commandLength,
                    const unsigned char* response, size_t responseLength) {
    auto* log = static_cast<HookLog*>(context);
    log->exchanges.push_back(hex(Bytes(command, command + commandLength)) + ">" +
                             hex(Bytes(response, response + responseLength)));
  }
};

TEST_F(BundleExec, FingerprintCommandsAskTheHookWithTheirDeadline) {
  fake_.respond(bytes("00A4"), bytes("6A82"));
  fake_.respond(bytes("00B0"), bytes("019000"));
  HookLog log;
  we_exec_hooks hooks{&log, HookLog::before, HookLog::after};
  // The first command (30 s) still has time; the fingerprint command's 5 s have passed.
  const uint64_t base = we_os_monotonic_ms() - 10000;
  std::string b = bundle({command("00A4040001A1"),
                          R"({"Name":"f","Apdu":"00B0000000","RequireFingerPrint":1,"Timeout":5000,)"
                          R"("ResponseType":"hex","ResponseDesc":{"ResponseRules":[{"FN":"r","FP":"0"}]}})"});
  Executed r = run(b, &hooks, base);
  // The hook is asked first, with base + the command's own timeout; then the exchange
  // finds its deadline passed.
  EXPECT_EQ(log.prompted, std::vector<size_t>{1});
  EXPECT_EQ(log.deadlines, std::vector<uint64_t>{base + 5000});
  EXPECT_EQ(r.outcome.code, WE_ERROR_TIMEOUT);

  // With a current base the command runs after the hook's consent.
  log = HookLog{};
  r = run(b, &hooks);
  ASSERT_EQ(r.outcome.code, WE_ERROR_NONE);
  EXPECT_EQ(r.text, R"({"cmdIdx":1,"cmdRes":{"r":["01"]}})");
  EXPECT_EQ(log.prompted, std::vector<size_t>{1});
  EXPECT_EQ(log.exchanges, (std::vector<std::string>{"00A4040001A1>6A82", "00B0000000>019000"}));

  // A refused prompt ends the execution with the hook's code; the command is not sent.
  log = HookLog{};
  // Any non-zero answer refuses; its value becomes the outcome code.
  log.answer = WE_ERROR_TIMEOUT;
  const size_t before = fake_.commands().size();
  r = run(b, &hooks);
  EXPECT_EQ(r.outcome.code, WE_ERROR_TIMEOUT);
  // The refusal carries no detail of its own.
  EXPECT_TRUE(we_error_detail_is_empty(&r.outcome.detail));
  std::vector<std::string> all = sent();
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
            std::vector<std::string>{"00A4040001A1"});

  // Without hooks a fingerprint command is simply sent.
  r = run(b);
  EXPECT_EQ(r.outcome.code, WE_ERROR_NONE);
}

// Every deadline is the base plus that command's timeout, not the time the command starts.
TEST_F(BundleExec, DeadlinesCountFromTheBaseNotFromEachCommand) {
  fake_.respond(bytes("00A4"), bytes("6A82"));
  // Two commands of 30 s each, in a transaction made 31 s ago: the first still has no
  // time left, so nothing at all reaches the card.
  Executed r =
      run(bundle({command("00A4040001A1"), command("00A4040001A2")}), nullptr, we_os_monotonic_ms() - 31000);
  EXPECT_EQ(r.outcome.code, WE_ERROR_TIMEOUT);
  // The fake's log is empty because no transmit happened since SetUp.
  EXPECT_TRUE(fake_.commands().empty());
}

TEST_F(BundleExec, InternalFailures) {
  // An empty bundle and a null result argument both fail before anything is sent.
  we_outcome outcome{};
  we_apdu_bundle empty{};
  we_transceive_result result{};
  we_execute_bundle(&outcome, &table_, fake_.table(), &session_, &empty, we_os_monotonic_ms(),
                    nullptr, &result);
  EXPECT_EQ(outcome.code, WE_ERROR_INTERNAL_ERROR);
  Bundle parsed(bundle({command("00A4040001A1")}));
  we_execute_bundle(&outcome, &table_, fake_.table(), &session_, &parsed.bundle, we_os_monotonic_ms(),
                    nullptr, nullptr);
  EXPECT_EQ(outcome.code, WE_ERROR_INTERNAL_ERROR);

  // The response buffer cannot be allocated.
  we_alloc_fail_after_here(0);
  we_execute_bundle(&outcome, &table_, fake_.table(), &session_, &parsed.bundle, we_os_monotonic_ms(),
                    nullptr, &result);
  we_alloc_fail_after_here(-1);
  EXPECT_EQ(outcome.code, WE_ERROR_INTERNAL_ERROR);
  EXPECT_TRUE(fake_.commands().empty());

  // The raw copy cannot be allocated.
  fake_.respond(bytes("00A4"), bytes("6A82"));
  // Budget 1 lets the buffer be allocated; the only alternative answers 6A82, so a raw copy is
  // needed and that allocation fails.
  we_alloc_fail_after_here(1);
  we_execute_bundle(&outcome, &table_, fake_.table(), &session_, &parsed.bundle, we_os_monotonic_ms(),
                    nullptr, &result);
  we_alloc_fail_after_here(-1);
  EXPECT_EQ(outcome.code, WE_ERROR_INTERNAL_ERROR);
  EXPECT_EQ(result.raw, nullptr);
}

TEST(TransceiveResultText, EachKind) {
  // Allocated with we_malloc because with_object takes it over and its destroy at the end must
  // release it.
  JsonObject* parsed = static_cast<JsonObject*>(we_malloc(sizeof(JsonObject)));
  ASSERT_NE(parsed, nullptr);
  JsonObject_init(parsed);
  JsonValue value;
  ASSERT_TRUE(JsonValue_initString(&value, "a\"b", 3));
  ASSERT_TRUE(JsonObject_appendKeyValue(parsed, "k", &value));
  JsonValue_destroy(&value);
  unsigned char raw[] = {0x00, 0x0A, 0xFF, 0x6A, 0x82};

  // Fields in order: index, kind, parsed object, raw bytes, raw length, PC/SC code.
  we_transceive_result with_object{3, WE_RESULT_PARSED, parsed, nullptr, 0, 0};
  EXPECT_EQ(text_of(with_object), R"({"cmdIdx":3,"cmdRes":{"k":"a\"b"}})");
  // A parsed kind without an object is written as null.
  we_transceive_result without_object{0, WE_RESULT_PARSED, nullptr, nullptr, 0, 0};
  EXPECT_EQ(text_of(without_object), R"({"cmdIdx":0,"cmdRes":null})");
  // The largest 64-bit index is printed in full.
  we_transceive_result rawResult{18446744073709551615u, WE_RESULT_RAW, nullptr, raw, sizeof raw, 0};
  EXPECT_EQ(text_of(rawResult), R"({"cmdIdx":18446744073709551615,"cmdRaw":"000AFF6A82"})");
  we_transceive_result code{1, WE_RESULT_PCSC, nullptr, nullptr, 0, 0x80100013};
  EXPECT_EQ(text_of(code), R"({"cmdIdx":1,"cmdErr":"80100013"})");
  // Codes are always written as eight uppercase hex digits, zero-padded.
  code.pcscCode = 0xABCD;
  EXPECT_EQ(text_of(code), R"({"cmdIdx":1,"cmdErr":"0000ABCD"})");
  // Kind 3 matches none of the three kinds, so conversion fails.
  we_transceive_result unknown{0, 3, nullptr, nullptr, 0, 0};
  EXPECT_EQ(text_of(unknown), "(failed)");

  // Appends to what the text holds; null arguments fail.
  UTF8String text;
  UTF8String_init(&text);
  ASSERT_TRUE(UTF8String_pushText(&text, "x", 1));
  // Conversion appends to the text's existing contents instead of replacing them.
  ASSERT_TRUE(we_transceive_result_to_text(&code, &text));
  EXPECT_EQ(std::string(text.bytes, text.length), R"(x{"cmdIdx":1,"cmdErr":"0000ABCD"})");
  EXPECT_FALSE(we_transceive_result_to_text(nullptr, &text));
  EXPECT_FALSE(we_transceive_result_to_text(&code, nullptr));
  UTF8String_destroy(&text);

  we_transceive_result_destroy(&with_object);
  EXPECT_EQ(with_object.parsed, nullptr);
  // A second destroy and a null argument are both accepted.
  we_transceive_result_destroy(&with_object);
  we_transceive_result_destroy(nullptr);
}

}  // namespace
