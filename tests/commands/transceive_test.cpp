// The transceive command and the acknowledgement route, driven through the validator and
// the dispatcher as the request loop drives them, with the PC/SC double, a real session
// table and security session, an in-memory key store and the runner writing to memory.
// Requests come from the command signer (tools/cardbridge-sign), never from this code base's
// own signing code.
#include "commands/transceive.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "keys/key_store.h"
#include "card/pcsc_adapter.h"
#include "watcher/watcher.h"
#include "protocol/frame_writer.h"
#include "protocol/inbound.h"
#include "connections/reader_addressing.h"
#include "commands/reader_commands.h"
#include "connections/session_table.h"
#include "commands/transaction_runner.h"
#include "support/fake_pcsc_adapter.h"
#include "support/memory_key_store.h"
#include "support/memory_stream.h"
#include "support/replies.h"
#include "support/signer_keys.h"
#include "support/test_keys.h"

namespace {

using we::test::frames_of;
using we::test::from_hex;
using we::test::Bytes;
using we::test::FakePcscAdapter;
using we::test::MemoryKeyStore;
using we::test::MemoryOutput;
using we::test::PcscOp;
using we::test::SignerKeys;
using we::test::error_reply;

constexpr const char* kEnvelopeKeyId = "env-1";

std::string text_member(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const size_t start = json.find(key);
  if (start == std::string::npos) return "";
  const size_t from = start + key.size();
  return json.substr(from, json.find('"', from) - from);
}

// One APDU command reading its response whole into "r".
std::string command(const std::string& apdu, bool fingerprint = false, int timeout = 0) {
  std::string text =
      R"({"Name":"c","Apdu":")" + apdu + R"(","RequireFingerPrint":)" + (fingerprint ? "1" : "0");
  if (timeout != 0) text += R"(,"Timeout":)" + std::to_string(timeout);
  return text + R"(,"ResponseType":"hex","ResponseDesc":{"ResponseRules":[{"FN":"r","FP":"0"}]}})";
}

class Transceive : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }

  void SetUp() override {
    ASSERT_TRUE(signer_.start(kEnvelopeKeyId)) << signer_.error();
    store_.put(WE_KEY_KIND_ENVELOPE, std::string("user/") + kEnvelopeKeyId, signer_.envelope_record());
    store_.put(WE_KEY_KIND_SIGNING, "user/fallback", signer_.signing_record());
    ASSERT_EQ(we_session_table_init(&table_), 0);
    we_caller_orders_init(&orders_);
    fake_.add_readers(2);
    stream_ = output_.stream();
    ASSERT_EQ(we_frame_writer_init(&writer_, &stream_), 0);
    writerThread_ = std::thread([this] { (void)we_frame_writer_run(&writer_); });
    we_protocol_init(&protocol_, nullptr, &writer_, nullptr, nullptr);
    we_transaction_runner_init(&runner_);
    ASSERT_EQ(we_transaction_runner_start(&runner_, &table_, fake_.table(), &protocol_), 0);
    we_dispatch_context_init(&dispatch_);
    dispatch_.pcscBinding =
        we_pcsc_binding{fake_.table(), &table_, nullptr, &orders_, store_.table(), &runner_};
    dispatch_.listReaders = we_command_list_readers;
    dispatch_.connect = we_command_connect;
    dispatch_.disconnect = we_command_disconnect;
    dispatch_.transceive = we_command_transceive;
    dispatch_.acknowledge = we_command_acknowledge;
  }
  void TearDown() override {
    fake_.release_held();
    we_frame_writer_limit_waits(&writer_, 1000);
    we_transaction_runner_destroy(&runner_);
    we_frame_writer_close(&writer_);
    writerThread_.join();
    we_frame_writer_destroy(&writer_);
    we_session_close_all(&table_, fake_.table());
    we_caller_orders_destroy(&orders_);
    we_session_table_destroy(&table_);
  }

  // Validates and dispatches one message as the request loop does. The immediate reply's
  // text, or "" when the handler answers later.
  std::string send(const std::string& text) {
    we_inbound inbound;
    we_inbound_init(&inbound);
    we_validate_inbound(text.data(), text.size(), &inbound);
    EXPECT_NE(inbound.status, WE_INBOUND_INVALID)
        << text << " " << (inbound.errorReason ? inbound.errorReason : "");
    we_handler_result result = we_dispatch(&dispatch_, &inbound);
    we_inbound_destroy(&inbound);
    if (result.reply == nullptr) {
      EXPECT_TRUE(result.replyLater);
      return "";
    }
    UTF8String out;
    UTF8String_init(&out);
    EXPECT_TRUE(we_reply_serialize(result.reply, &out));
    std::string reply(out.bytes, out.length);
    UTF8String_destroy(&out);
    we_reply_destroy(result.reply);
    return reply;
  }

  struct Session {
    std::string nonce;  // base64url, as the connect reply has it
    uint64_t next = 0;
  };
  Session connect(const std::string& id = "7.c", int reader = 0) {
    const std::string reply = send(R"({"c":2,"i":")" + id + R"(","r":)" + std::to_string(reader) + "}");
    Session s;
    s.nonce = text_member(reply, "sessionNonce");
    EXPECT_EQ(s.nonce.size(), 43u) << reply;
    s.next = 1;
    return s;
  }

  // A transceive request for the session, signed by the command signer, valid on any card.
  std::string request(const std::string& id, const Session& session, uint64_t counter,
                      const std::vector<std::string>& commands, int reader = 0) {
    return signer_.request(id, session.nonce, counter, commands, R"("r":)" + std::to_string(reader));
  }

  std::vector<std::string> frames() { return frames_of(output_.bytes()); }
  bool wait_frames(size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (frames().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return frames().size() >= n;
  }

  SignerKeys signer_;
  MemoryKeyStore store_;
  FakePcscAdapter fake_;
  we_session_table table_{};
  we_caller_orders orders_{};
  MemoryOutput output_;
  we_stream stream_{};
  we_frame_writer writer_{};
  std::thread writerThread_;
  we_protocol protocol_{};
  we_transaction_runner runner_{};
  we_dispatch_context dispatch_{};
};

TEST_F(Transceive, ASignedCommandRunsOnceAndItsReplyComesFromTheRunner) {
  fake_.respond_chained(from_hex("00CA"), from_hex("0102030405069000"), 2);
  Session s = connect();
  const std::string first = request("7.t1", s, 1, {command("00CA000000")});
  EXPECT_EQ(send(first), "");  // queued
  ASSERT_TRUE(wait_frames(1));
  EXPECT_EQ(frames()[0], R"({"i":"7.t1","d":"{\"cmdIdx\":0,\"cmdRes\":{\"r\":[\"010203040506\"]}}"})");
  // The same signed command again: its counter is gone.
  EXPECT_EQ(send(first), error_reply("7.t1", "replay", "Command has already been used.",
                                     R"({"reason":"counter_consumed"})"));
  // The next counter runs.
  EXPECT_EQ(send(request("7.t2", s, 2, {command("00CA000000")})), "");
  ASSERT_TRUE(wait_frames(2));
  EXPECT_EQ(frames().size(), 2u);
}

TEST_F(Transceive, RefusalsAnsweredAtOnceConsumeNothing) {
  Session s = connect();
  // A gap in the counters.
  EXPECT_EQ(send(request("7.g", s, 2, {command("00CA000000")})),
            error_reply("7.g", "invalid_request", "Invalid request.",
                        R"({"field":"sessionCounter","reason":"counter_gap"})"));
  // A signature of another session (its nonce differs in one character).
  Session other = s;
  other.nonce[0] = other.nonce[0] == 'A' ? 'B' : 'A';
  EXPECT_EQ(send(request("7.s", other, 1, {command("00CA000000")})),
            error_reply("7.s", "replay", "Command has already been used.", R"({"reason":"stale_session"})"));
  // Counter 1 is still there.
  EXPECT_EQ(send(request("7.ok", s, 1, {command("00CA000000")})), "");
  ASSERT_TRUE(wait_frames(1));
}

TEST_F(Transceive, ConnectionAndCardChecks) {
  fake_.respond(from_hex("00CA"), from_hex("019000"));
  Session s = connect();
  // No connection of this caller on the second reader; the first reader is caller 7's.
  EXPECT_EQ(send(request("7.n", s, 1, {command("00CA000000")}, 1)),
            error_reply("7.n", "invalid_request", "Invalid request.", R"({"reason":"connection_required"})"));
  EXPECT_EQ(send(request("8.o", s, 1, {command("00CA000000")})),
            error_reply("8.o", "not_owner", "Caller does not own the connection."));
  // The card left the reader: the fresh listing shows no card, before any poisoning.
  fake_.remove_card("R0");
  EXPECT_EQ(send(request("7.r", s, 1, {command("00CA000000")})),
            error_reply("7.r", "no_card", "No card is present."));
  // A new card, but the connection was poisoned by the watcher meanwhile.
  we_reader_id r0{};
  ASSERT_TRUE(fake_.id_of("R0", &r0));
  we_session_poison_reader(&table_, fake_.table(), &r0);
  fake_.insert_card("R0");
  EXPECT_EQ(send(request("7.p", s, 1, {command("00CA000000")})),
            error_reply("7.p", "no_card", "No card is present."));
  EXPECT_TRUE(frames().empty());
  EXPECT_TRUE(fake_.commands().empty());
}

TEST_F(Transceive, UnboundAndUnavailable) {
  Session s = connect();
  const std::string text = request("7.u", s, 1, {command("00CA000000")});
  // The PC/SC service is lost and the watcher recovers it.
  we_watcher watcher{};
  watcher.available.store(0);
  dispatch_.pcscBinding.watcher = &watcher;
  EXPECT_EQ(send(text), error_reply("7.u", "pcsc_error", "PC/SC operation failed.",
                                    R"({"operation":"transmit","retryable":true})"));
  dispatch_.pcscBinding.watcher = nullptr;
  dispatch_.pcscBinding.runner = nullptr;
  EXPECT_EQ(send(text),
            error_reply("7.u", "pcsc_error", "PC/SC operation failed.",
                        R"({"operation":"transmit","reason":"adapter_unbound","retryable":false})"));
  // Neither consumed the counter.
  dispatch_.pcscBinding.runner = &runner_;
  EXPECT_EQ(send(text), "");
  ASSERT_TRUE(wait_frames(1));
}

TEST_F(Transceive, NinthWaitingTransactionIsRefusedWithoutConsumingItsCounter) {
  fake_.respond(from_hex("00CA"), from_hex("019000"));
  fake_.hold_transmits(1);
  Session s = connect();
  EXPECT_EQ(send(request("7.1", s, 1, {command("00CA000000")})), "");
  ASSERT_TRUE(fake_.wait_held(1));
  for (uint64_t c = 2; c <= 9; ++c)
    EXPECT_EQ(send(request("7." + std::to_string(c), s, c, {command("00CA000000")})), "");
  const std::string tenth = request("7.10", s, 10, {command("00CA000000")});
  EXPECT_EQ(send(tenth),
            error_reply("7.10", "pcsc_error", "PC/SC operation failed.",
                        R"({"operation":"transmit","reason":"transaction_queue_full","retryable":true})"));
  fake_.release_held();
  ASSERT_TRUE(wait_frames(9));
  // The refused command keeps its counter: sent again later, it runs.
  EXPECT_EQ(send(tenth), "");
  ASSERT_TRUE(wait_frames(10));
  EXPECT_EQ(frames()[9], R"({"i":"7.10","d":"{\"cmdIdx\":0,\"cmdRes\":{\"r\":[\"01\"]}}"})");
}

TEST_F(Transceive, AcknowledgementRoute) {
  fake_.respond(from_hex("00B0"), from_hex("029000"));
  // Nothing pending.
  EXPECT_EQ(send(R"({"i":"7.f","a":"ok"})"), error_reply("7.f", "invalid_request", "Invalid request.",
                                                         R"({"reason":"acknowledgement_not_pending"})"));
  Session s = connect();
  EXPECT_EQ(send(request("7.f", s, 1, {command("00B0000000", true)})), "");
  ASSERT_TRUE(wait_frames(1));
  EXPECT_EQ(frames()[0], R"({"i":"7.f","d":"DEADBEEF","p":{"key":"RequireFingerPrint","type":"message"}})");
  // Another id, or the same tag from another caller: not pending.
  EXPECT_EQ(send(R"({"i":"7.g","a":"ok"})"), error_reply("7.g", "invalid_request", "Invalid request.",
                                                         R"({"reason":"acknowledgement_not_pending"})"));
  EXPECT_EQ(send(R"({"i":"8.f","a":"ok"})"), error_reply("8.f", "invalid_request", "Invalid request.",
                                                         R"({"reason":"acknowledgement_not_pending"})"));
  // The right one: no reply of its own; the command runs.
  EXPECT_EQ(send(R"({"i":"7.f","a":"ok"})"), "");
  ASSERT_TRUE(wait_frames(2));
  EXPECT_EQ(frames()[1], R"({"i":"7.f","d":"{\"cmdIdx\":0,\"cmdRes\":{\"r\":[\"02\"]}}"})");

  // Without a runner every acknowledgement is not pending.
  dispatch_.pcscBinding.runner = nullptr;
  EXPECT_EQ(send(R"({"i":"7.f","a":"ok"})"), error_reply("7.f", "invalid_request", "Invalid request.",
                                                         R"({"reason":"acknowledgement_not_pending"})"));
}

// Transceives with fingerprint prompts, acknowledgements and disconnects on the main
// thread while "the watcher" takes the card away and brings it back: every queued
// transaction gets exactly one final reply, and ThreadSanitizer sees no race.
TEST_F(Transceive, TransceiveAcknowledgementDisconnectAndCardRemovalRacing) {
  fake_.respond(from_hex("00B0"), from_hex("019000"));
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    we_reader_id r0{};
    while (!done.load()) {
      if (fake_.id_of("R0", &r0)) {
        fake_.remove_card("R0");
        we_session_poison_reader(&table_, fake_.table(), &r0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        fake_.insert_card("R0");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  size_t queued = 0;
  std::vector<std::string> ids;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int round = 0; round < 40 && std::chrono::steady_clock::now() < give_up; ++round) {
    const std::string connect_reply = send(R"({"c":2,"i":"7.c","r":0})");
    if (connect_reply.find("sessionNonce") == std::string::npos) {
      // The card is out just now: try again shortly (bounded by the rounds' deadline).
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --round;
      continue;
    }
    Session s;
    s.nonce = text_member(connect_reply, "sessionNonce");
    ASSERT_EQ(s.nonce.size(), 43u) << connect_reply;
    const std::string id = "7.x" + std::to_string(round);
    const std::string reply = send(
        request(id, s, 1, {command("00B0000000", round % 2 == 0, 300), command("00B0000001", true, 300)}));
    if (reply.empty()) {
      ++queued;
      ids.push_back(id);
    }
    for (int k = 0; k < 4; ++k) {
      send(R"({"i":")" + id + R"(","a":"ok"})");
      if (k == 2 && round % 3 == 0) send(R"({"c":3,"i":"7.d","r":0})");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Each queued transaction ends: with its result, or no_card, a timeout, or a lost
  // connection.
  we_frame_writer_limit_waits(&writer_, 1000);
  we_transaction_runner_stop(&runner_);
  done = true;
  watcher.join();
  size_t finals = 0;
  for (const std::string& f : frames()) {
    if (f.find("DEADBEEF") == std::string::npos) ++finals;
  }
  EXPECT_GT(queued, 0u);
  EXPECT_EQ(finals, queued);
  for (const std::string& id : ids) {
    size_t count = 0;
    for (const std::string& f : frames()) {
      if (f.find("\"i\":\"" + id + "\"") != std::string::npos && f.find("DEADBEEF") == std::string::npos)
        ++count;
    }
    EXPECT_EQ(count, 1u) << id;
  }
}

// ---- A command runs only on the session it was admitted for.

std::string final_of(const std::vector<std::string>& frames, const std::string& id) {
  for (const std::string& f : frames) {
    if (f.find("\"i\":\"" + id + "\"") != std::string::npos && f.find("DEADBEEF") == std::string::npos) return f;
  }
  return "";
}

// How the session a command was admitted for is replaced before the command's turn, and
// the final reply that command gets.
enum class Change { kCardSwapped, kDisconnected, kConnectedAgain };
struct SessionChange {
  const char* name;
  Change change;
  const char* code;
  const char* message;
  const char* detail;
};

void PrintTo(const SessionChange& change, std::ostream* out) { *out << change.name; }

class SessionBinding : public Transceive, public testing::WithParamInterface<SessionChange> {
 protected:
  // Ends reader 0's session as the page (and, for a card swap, the watcher) would, and
  // connects again: the new session.
  Session change() {
    switch (GetParam().change) {
      case Change::kCardSwapped: {
        we_reader_id r0{};
        EXPECT_TRUE(fake_.id_of("R0", &r0));
        fake_.remove_card("R0");
        we_session_poison_reader(&table_, fake_.table(), &r0);
        fake_.insert_card("R0", {0x3B, 0x8F, 0x80, 0x01, 0x77});
        break;
      }
      case Change::kDisconnected:
        EXPECT_EQ(send(R"({"c":3,"i":"7.d","r":0})"), R"({"i":"7.d"})");
        break;
      case Change::kConnectedAgain:
        break;
    }
    return connect("7.c2");
  }
  std::string expected(const std::string& id) {
    return error_reply(id, GetParam().code, GetParam().message, GetParam().detail);
  }
  // Waits (bounded) for the final reply of `id`; "" when none came.
  std::string wait_final(const std::string& id, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const std::string f = final_of(frames(), id);
      if (!f.empty()) return f;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return final_of(frames(), id);
  }
  // A transaction of caller 7 on reader 1 waiting at its prompt: it holds the worker.
  void hold_worker() {
    const Session held = connect("7.h", 1);
    ASSERT_EQ(send(request("7.held", held, 1, {command("00B0000000", true)}, 1)), "");
    ASSERT_TRUE(wait_frames(1));
    ASSERT_EQ(frames()[0], R"({"i":"7.held","d":"DEADBEEF","p":{"key":"RequireFingerPrint","type":"message"}})");
  }
  // A command signed for the new session runs on it.
  void expect_new_session_runs(const Session& next) {
    EXPECT_EQ(send(request("7.n", next, 1, {command("00CA000000")})), "");
    EXPECT_EQ(wait_final("7.n"), R"({"i":"7.n","d":"{\"cmdIdx\":0,\"cmdRes\":{\"r\":[\"0C\"]}}"})");
    EXPECT_EQ(fake_.commands("R0"), std::vector<Bytes>{from_hex("00CA000000")});
    EXPECT_EQ(fake_.open_transactions(), 0);
  }
};

TEST_P(SessionBinding, AQueuedCommandNeverRunsOnTheNextSession) {
  fake_.respond(from_hex("00B0"), from_hex("0B9000"));
  fake_.respond(from_hex("00CA"), from_hex("0C9000"));
  ASSERT_NO_FATAL_FAILURE(hold_worker());
  Session s = connect();
  EXPECT_EQ(send(request("7.q", s, 1, {command("00CA000000")})), "");  // queued behind the prompt
  const Session next = change();
  // It ends as soon as its session does, while the worker still waits at the prompt.
  EXPECT_EQ(wait_final("7.q"), expected("7.q"));
  EXPECT_TRUE(final_of(frames(), "7.held").empty());
  EXPECT_EQ(send(R"({"i":"7.held","a":"ok"})"), "");
  EXPECT_EQ(wait_final("7.held"), R"({"i":"7.held","d":"{\"cmdIdx\":0,\"cmdRes\":{\"r\":[\"0B\"]}}"})");
  // Nothing of the queued command reached reader 0, old card or new.
  EXPECT_TRUE(fake_.commands("R0").empty());
  expect_new_session_runs(next);
}

TEST_P(SessionBinding, ACommandAtItsPromptNeverRunsOnTheNextSession) {
  fake_.respond(from_hex("00CA"), from_hex("0C9000"));
  Session s = connect();
  EXPECT_EQ(send(request("7.p", s, 1, {command("00CA000000", true)})), "");
  ASSERT_TRUE(wait_frames(1));
  const Session next = change();
  // The acknowledgement of the old session's prompt comes after the change: too late.
  EXPECT_EQ(wait_final("7.p"), expected("7.p"));
  EXPECT_EQ(send(R"({"i":"7.p","a":"ok"})"), error_reply("7.p", "invalid_request", "Invalid request.",
                                                         R"({"reason":"acknowledgement_not_pending"})"));
  EXPECT_TRUE(fake_.commands("R0").empty());
  expect_new_session_runs(next);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, SessionBinding,
    testing::Values(SessionChange{"CardSwappedAndConnectedAgain", Change::kCardSwapped, "no_card",
                                  "No card is present.", ""},
                    SessionChange{"DisconnectedAndConnectedAgain", Change::kDisconnected, "invalid_request",
                                  "Invalid request.", R"({"reason":"connection_required"})"},
                    SessionChange{"ConnectedAgainOnTheOpenConnection", Change::kConnectedAgain, "replay",
                                  "Command has already been used.", R"({"reason":"stale_session"})"}),
    [](const testing::TestParamInfo<SessionChange>& info) { return std::string(info.param.name); });

// The prompt's connection goes away and nothing comes back: the command ends at once, not
// at its deadline, and an acknowledgement then is not taken.
TEST_F(Transceive, APromptWhoseConnectionEndedEndsPromptly) {
  struct Case {
    const char* id;
    bool removeCard;  // else the owner disconnects
    std::string reply;
  };
  const Case cases[] = {
      {"7.d", false, error_reply("7.d", "invalid_request", "Invalid request.", R"({"reason":"connection_required"})")},
      {"7.r", true, error_reply("7.r", "no_card", "No card is present.")},
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    Session s = connect();
    EXPECT_EQ(send(request(c.id, s, 1, {command("00CA000000", true, 60000)})), "");
    ASSERT_TRUE(wait_frames(++expected));
    const auto start = std::chrono::steady_clock::now();
    we_reader_id r0{};
    ASSERT_TRUE(fake_.id_of("R0", &r0));
    if (c.removeCard) {
      fake_.remove_card("R0");
      we_session_poison_reader(&table_, fake_.table(), &r0);
    } else {
      EXPECT_EQ(send(R"({"c":3,"i":"7.x","r":0})"), R"({"i":"7.x"})");
    }
    ASSERT_TRUE(wait_frames(++expected));
    EXPECT_LT(we::test::ms_since(start), 1000) << c.id;
    EXPECT_EQ(frames().back(), c.reply);
    EXPECT_EQ(send(std::string(R"({"i":")") + c.id + R"(","a":"ok"})"),
              error_reply(c.id, "invalid_request", "Invalid request.", R"({"reason":"acknowledgement_not_pending"})"));
    if (c.removeCard) fake_.insert_card("R0");
  }
  EXPECT_TRUE(fake_.commands().empty());
}

// Controls: commands queued behind a prompt on an unchanged session run when their turn comes.
TEST_F(Transceive, AnUnchangedSessionStillRunsItsQueuedCommands) {
  fake_.respond(from_hex("00CA"), from_hex("0C9000"));
  Session s = connect();
  EXPECT_EQ(send(request("7.a", s, 1, {command("00CA000000", true)})), "");
  ASSERT_TRUE(wait_frames(1));
  EXPECT_EQ(send(request("7.b", s, 2, {command("00CA000001")})), "");
  // Connecting again from another caller, listing, a new connection on another reader:
  // none of them ends caller 7's session on reader 0.
  EXPECT_EQ(send(R"({"c":2,"i":"8.c","r":0})"), error_reply("8.c", "sharing_violation", "Reader is in use."));
  (void)connect("7.c1", 1);
  EXPECT_EQ(send(R"({"i":"7.a","a":"ok"})"), "");
  ASSERT_TRUE(wait_frames(3));
  EXPECT_EQ(frames()[1], R"({"i":"7.a","d":"{\"cmdIdx\":0,\"cmdRes\":{\"r\":[\"0C\"]}}"})");
  EXPECT_EQ(frames()[2], R"({"i":"7.b","d":"{\"cmdIdx\":0,\"cmdRes\":{\"r\":[\"0C\"]}}"})");
}

// ---- A bundle runs inside one card transaction.

TEST_F(Transceive, ABundleRunsInsideOneCardTransaction) {
  fake_.respond(from_hex("00A4040001A1"), from_hex("6A82"));
  fake_.respond(from_hex("00A4040001A2"), from_hex("9000"));
  fake_.respond_chained(from_hex("00B0"), from_hex("0102030405069000"), 2);
  Session s = connect();
  // Alternatives: the first is refused, the second (a chain) answers.
  EXPECT_EQ(send(request("7.t", s, 1, {command("00A4040001A1"), command("00B0000000")})), "");
  ASSERT_TRUE(wait_frames(1));
  EXPECT_EQ(frames()[0], R"({"i":"7.t","d":"{\"cmdIdx\":1,\"cmdRes\":{\"r\":[\"010203040506\"]}}"})");
  EXPECT_EQ(fake_.trace("R0"), (std::vector<std::string>{"begin", "00A4040001A1", "00B0000000", "00C0000004",
                                                         "00C0000002", "end"}));
  EXPECT_EQ(fake_.outside_transaction(), 0);
}

// Another program holds the card beyond the command's deadline: timeout, nothing sent; once
// it lets go, the next command runs.
TEST_F(Transceive, ACardHeldByAnotherProgramIsATimeout) {
  fake_.respond(from_hex("00CA"), from_hex("019000"));
  Session s = connect();
  fake_.contend("R0", true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(send(request("7.h", s, 1, {command("00CA000000", false, 300)})), "");
  ASSERT_TRUE(wait_frames(1));
  EXPECT_GE(we::test::ms_since(start), 290);
  EXPECT_EQ(frames()[0], error_reply("7.h", "timeout", "Operation timed out.", R"({"operation":"transmit"})"));
  EXPECT_TRUE(fake_.commands().empty());
  // Held only for a while: the command waits, then runs.
  EXPECT_EQ(send(request("7.w", s, 2, {command("00CA000000")})), "");
  ASSERT_TRUE(fake_.wait_begins_waiting(1));
  fake_.contend("R0", false);
  ASSERT_TRUE(wait_frames(2));
  EXPECT_EQ(frames()[1], R"({"i":"7.w","d":"{\"cmdIdx\":0,\"cmdRes\":{\"r\":[\"01\"]}}"})");
  EXPECT_EQ(fake_.open_transactions(), 0);
}

// A prompt before the first command holds nothing; a prompt after earlier commands keeps
// the card transaction, so the command after it finds the card as they left it.
TEST_F(Transceive, PromptsAndTheCardTransaction) {
  fake_.respond(from_hex("00A4"), from_hex("6A82"));
  fake_.respond(from_hex("00B0"), from_hex("029000"));
  Session s = connect();
  EXPECT_EQ(send(request("7.a", s, 1, {command("00B0000000", true)})), "");
  ASSERT_TRUE(wait_frames(1));
  EXPECT_TRUE(fake_.trace().empty()) << "nothing begun while the first prompt waits";
  EXPECT_EQ(send(R"({"i":"7.a","a":"ok"})"), "");
  ASSERT_TRUE(wait_frames(2));
  EXPECT_EQ(send(request("7.b", s, 2, {command("00A4040001A1"), command("00B0000000", true)})), "");
  ASSERT_TRUE(wait_frames(3));
  EXPECT_EQ(fake_.trace(), (std::vector<std::string>{"begin", "00B0000000", "end", "begin", "00A4040001A1"}))
      << "held across the prompt";
  EXPECT_EQ(fake_.open_transactions(), 1);
  EXPECT_EQ(send(R"({"i":"7.b","a":"ok"})"), "");
  ASSERT_TRUE(wait_frames(4));
  EXPECT_EQ(frames()[3], R"({"i":"7.b","d":"{\"cmdIdx\":1,\"cmdRes\":{\"r\":[\"02\"]}}"})");
  EXPECT_EQ(fake_.trace(), (std::vector<std::string>{"begin", "00B0000000", "end", "begin", "00A4040001A1",
                                                     "00B0000000", "end"}));
}

// The card transaction ends on every path, and a failed begin sends nothing.
TEST_F(Transceive, TheCardTransactionEndsOnEveryPath) {
  struct Case {
    const char* name;
    std::vector<std::string> commands;
    uint32_t beginFailure;
    uint32_t transmitFailure;
    bool disconnectDuring;
    std::string reply;  // without the id's quotes: checked with find
  };
  fake_.respond(from_hex("00B0"), from_hex("AB9000"));
  const std::string plan = R"("responsePlan":{"version":2,"root":{"rules":[{"FN":"h","FP":"0","FL":"9"}]}})";
  const Case cases[] = {
      {"parsed", {command("00B0000000")}, 0, 0, false, "cmdRes"},
      {"parse error", {R"({"Name":"c","Apdu":"00B0000000","RequireFingerPrint":0,"ResponseType":"hex",)" + plan + "}"},
       0, 0, false, R"("parse_error")"},
      {"card removed during the bundle", {command("00B0000000")}, 0, we::test::kScardRemovedCard, false,
       R"("no_card")"},
      {"begin refused: card reset", {command("00B0000000")}, we::test::kScardResetCard, 0, false,
       R"("card_protocol_error")"},
      {"disconnected during the bundle", {command("00A4040001A1"), command("00B0000000")}, 0, 0, true,
       R"("connection_required")"},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = connect();
    const size_t sent = fake_.commands().size();
    if (c.beginFailure != 0) fake_.fail_next(PcscOp::Begin, c.beginFailure);
    if (c.transmitFailure != 0) fake_.fail_next(PcscOp::Transmit, c.transmitFailure);
    if (c.disconnectDuring) fake_.hold_transmits(1);
    const std::string id = "7.e" + std::to_string(n);
    EXPECT_EQ(send(request(id, s, 1, c.commands)), "");
    if (c.disconnectDuring) {
      ASSERT_TRUE(fake_.wait_held(1));
      EXPECT_EQ(send(R"({"c":3,"i":"7.d","r":0})"), R"({"i":"7.d"})");
      fake_.release_held();
    }
    ASSERT_TRUE(wait_frames(++n));
    EXPECT_NE(frames().back().find(c.reply), std::string::npos) << frames().back();
    EXPECT_EQ(fake_.open_transactions(), 0);
    if (c.beginFailure != 0) EXPECT_EQ(fake_.commands().size(), sent);
    if (c.disconnectDuring) EXPECT_EQ(fake_.commands().size(), sent + 1) << "the second command is not sent";
    if (c.disconnectDuring) EXPECT_EQ(fake_.open_connections(), 0u) << "the handle closed once the bundle ended";
  }
  EXPECT_EQ(fake_.outside_transaction(), 0);
  EXPECT_EQ(fake_.misuse(), 0);
}

}  // namespace
