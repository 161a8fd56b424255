/*
 * Exercises the transaction runner, a worker that takes queued transactions (a caller's bundle of
 * card commands for one reader), sends their APDUs through the fake PC/SC adapter and writes one
 * final reply frame per transaction. Each fixture opens caller 7's exclusive session on R0, starts
 * a frame writer on its own thread and only then starts the runner on the session table, the
 * adapter and a protocol wired to that writer. Work is admitted by reserving a queue place and
 * then submitting. Fingerprint commands first send a prompt and wait for a matching
 * acknowledgement. Stop refuses new reservations, lets the running exchange finish and answers the
 * rest with timeout replies.
 */
#include "commands/transaction_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bundle/apdu_test_support.h"
#include "card/pcsc_adapter.h"
#include "platform/alloc.h"
#include "platform/os.h"
#include "protocol/frame_writer.h"
#include "protocol/protocol.h"
#include "connections/session_table.h"
#include "support/fake_pcsc_adapter.h"
#include "support/log_capture.h"
#include "support/memory_stream.h"

namespace {

using we::test::frames_of;
using we::test::Bytes;
using we::test::FakePcscAdapter;
using we::test::LogCapture;
using we::test::MemoryOutput;

// The owner of the session opened in SetUp; make binds transactions for this caller by default.
constexpr uint32_t kCaller = 7;

Bytes bytes(const std::string& text) {
  std::vector<uint8_t> v = apdu_test::hex(text);
  return Bytes(v.begin(), v.end());
}

// A bundle command reading its response whole into "r".
std::string command(const std::string& apdu, bool fingerprint = false, int timeout = 0) {
  std::string text =
      R"({"Name":"c","Apdu":")" + apdu + R"(","RequireFingerPrint":)" + (fingerprint ? "1" : "0");
  if (timeout != 0) text += R"(,"Timeout":)" + std::to_string(timeout);
  return text + R"(,"ResponseType":"hex","ResponseDesc":{"ResponseRules":[{"FN":"r","FP":"0"}]}})";
}

// The prompt frame the runner sends for a fingerprint command, with a fixed "d" and a prompt
// descriptor.
std::string prompt(const std::string& id) {
  return R"({"i":")" + id + R"(","d":"DEADBEEF","p":{"key":"RequireFingerPrint","type":"message"}})";
}
std::string error(const std::string& id, const std::string& code, const std::string& message) {
  return R"({"i":")" + id + R"(","error":{"code":")" + code + R"(","message":")" + message + R"("}})";
}
std::string timeout_reply(const std::string& id) { return error(id, "timeout", "Operation timed out."); }
std::string no_card_reply(const std::string& id) { return error(id, "no_card", "No card is present."); }

class Runner : public testing::Test {
 protected:
  // The session is opened before the runner starts, so every transaction made later can be bound
  // to it. The writer thread runs before the runner starts because the runner answers through it.
  void SetUp() override {
    ASSERT_EQ(we_session_table_init(&table_), 0);
    fake_.add_readers(1);
    reader_ = fake_.list_id("R0");
    open_connection();
    stream_ = output_.stream();
    ASSERT_EQ(we_frame_writer_init(&writer_, &stream_), 0);
    writerThread_ = std::thread([this] { (void)we_frame_writer_run(&writer_); });
    we_protocol_init(&protocol_, nullptr, &writer_, nullptr, nullptr);
    we_transaction_runner_init(&runner_);
    ASSERT_EQ(we_transaction_runner_start(&runner_, &table_, fake_.table(), &protocol_), 0);
  }
  void TearDown() override {
    // Held transmits and the stalled output are released first so the worker and the writer can
    // finish, and limiting the writer's waits keeps teardown from blocking on a full queue.
    fake_.release_held();
    output_.release();
    we_frame_writer_limit_waits(&writer_, 1000);
    we_transaction_runner_destroy(&runner_);
    we_transaction_runner_destroy(&runner_);
    // Closing the writer lets we_frame_writer_run return, and the join waits for that.
    we_frame_writer_close(&writer_);
    writerThread_.join();
    we_frame_writer_destroy(&writer_);
    we_session_close_all(&table_, fake_.table());
    we_session_table_destroy(&table_);
  }

  void open_connection() {
    we_outcome opened{};
    we_session_open(&opened, &table_, fake_.table(), kCaller, &reader_, WE_SHARE_EXCLUSIVE, WE_NO_DEADLINE,
                    nullptr);
    ASSERT_EQ(opened.code, WE_ERROR_NONE);
  }

  we_transaction* make(const std::string& id, const std::vector<std::string>& commands,
                       uint32_t caller = kCaller) {
    // Joins the commands into one bundle array.
    std::string text = "[";
    for (size_t i = 0; i < commands.size(); ++i) text += (i > 0 ? "," : "") + commands[i];
    apdu_test::Bundle parsed(text + "]");
    EXPECT_TRUE(parsed.ok());
    we_transaction* t =
        we_transaction_new(id.c_str(), caller, &reader_, &parsed.bundle, 1, we_os_monotonic_ms());
    EXPECT_NE(t, nullptr);
    EXPECT_EQ(parsed.bundle.count, 0u);  // moved
    // Admitted for the caller's current session (none for a caller without a connection).
    we_outcome bound{};
    // The bind outcome is ignored, so a caller without a connection still gets a transaction with
    // no session bound to it.
    if (t != nullptr) we_session_bind(&bound, &table_, caller, &reader_, &t->session);
    return t;
  }
  // Reserves a place and submits, as the transceive handler does.
  void queue(const std::string& id, const std::vector<std::string>& commands) {
    // A place must be reserved before submitting; submit then consumes that reservation.
    ASSERT_EQ(we_transaction_reserve(&runner_), 0) << id;
    we_transaction_submit(&runner_, make(id, commands));
  }

  std::vector<std::string> frames() { return frames_of(output_.bytes()); }
  // Waits (bounded) until n frames were written.
  bool wait_frames(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (frames().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return frames().size() >= n;
  }

  LogCapture log_;  // before the threads: they log
  FakePcscAdapter fake_;
  we_session_table table_{};
  we_reader_id reader_{};
  MemoryOutput output_;
  we_stream stream_{};
  we_frame_writer writer_{};
  std::thread writerThread_;
  we_protocol protocol_{};
  we_transaction_runner runner_{};
};

TEST_F(Runner, TransactionsRunInOrderAndEachGetsItsFinalReply) {
  // Responses are chosen by the command's leading bytes, so both commands beginning 00A4 get 6A82.
  fake_.respond(bytes("00A4"), bytes("6A82"));
  fake_.respond(bytes("00B0"), bytes("AB9000"));
  queue("7.a", {command("00A4040001A1"), command("00B0000000")});
  queue("7.b", {command("00A4040001A1")});
  ASSERT_TRUE(wait_frames(2));
  // The final reply describes the last command run. A 9000 response is parsed by the rules with
  // the status stripped ("AB9000" gives "AB"), while any other response is reported raw as cmdRaw.
  // 7.a continued past its first 6A82, so that status did not end the transaction.
  EXPECT_EQ(frames(), (std::vector<std::string>{
                          R"({"i":"7.a","d":"{\"cmdIdx\":1,\"cmdRes\":{\"r\":[\"AB\"]}}"})",
                          R"({"i":"7.b","d":"{\"cmdIdx\":0,\"cmdRaw\":\"6A82\"}"})",
                      }));
  EXPECT_EQ(log_.events("transaction_queued").size(), 2u);
  EXPECT_NE(log_.events("transaction_queued")[0].find("command=4"), std::string::npos);
  EXPECT_NE(log_.events("transaction_queued")[0].find("correlationId=7.a"), std::string::npos);
}

TEST_F(Runner, EightPlacesBesidesTheRunningTransaction) {
  fake_.respond(bytes("00A4"), bytes("019000"));
  // Holding the first transmit keeps 7.0 executing, which lets the test fill the queue behind it.
  fake_.hold_transmits(1);
  queue("7.0", {command("00A4040001A1")});
  ASSERT_TRUE(fake_.wait_held(1));  // 7.0 is executing, its place is free again
  // 7.0 no longer occupies a place while it executes, so seven queued transactions leave one of
  // the eight places free.
  for (int i = 1; i <= 7; ++i) queue("7." + std::to_string(i), {command("00A4040001A1")});
  // The eighth place is promised, not yet used: the ninth request is refused all the same.
  ASSERT_EQ(we_transaction_reserve(&runner_), 0);
  // A reserved but unsubmitted place counts as taken, so the ninth reservation fails.
  EXPECT_EQ(we_transaction_reserve(&runner_), -1);
  // A promise given back frees its place.
  we_transaction_release(&runner_);
  ASSERT_EQ(we_transaction_reserve(&runner_), 0);
  we_transaction_submit(&runner_, make("7.8", {command("00A4040001A1")}));
  EXPECT_EQ(we_transaction_reserve(&runner_), -1);

  fake_.release_held();
  ASSERT_TRUE(wait_frames(9));
  std::vector<std::string> got = frames();
  // After the held transmit is released, all nine run in submission order.
  for (int i = 0; i <= 8; ++i) {
    EXPECT_EQ(got[static_cast<size_t>(i)],
              R"({"i":"7.)" + std::to_string(i) + R"(","d":"{\"cmdIdx\":0,\"cmdRes\":{\"r\":[\"01\"]}}"})");
  }
  // With the queue drained, a place can be reserved again; it is given back so teardown finds
  // nothing promised.
  EXPECT_EQ(we_transaction_reserve(&runner_), 0);
  we_transaction_release(&runner_);
}

TEST_F(Runner, PromptAcknowledgedThenTheCommandRuns) {
  fake_.respond(bytes("00B0"), bytes("019000"));
  queue("7.f", {command("00B0000000", true)});
  ASSERT_TRUE(wait_frames(1));
  EXPECT_EQ(frames()[0], prompt("7.f"));
  // No APDU reaches the card while the prompt is unacknowledged.
  EXPECT_TRUE(fake_.commands().empty());  // nothing sent before the acknowledgement

  // Another correlation id, another caller, a prefix: not the pending prompt.
  EXPECT_EQ(we_transaction_acknowledge(&runner_, "7.g", kCaller), -1);
  EXPECT_EQ(we_transaction_acknowledge(&runner_, "7.f", kCaller + 1), -1);
  EXPECT_EQ(we_transaction_acknowledge(&runner_, "7.", kCaller), -1);
  EXPECT_EQ(we_transaction_acknowledge(&runner_, "7.f", kCaller), 0);

  ASSERT_TRUE(wait_frames(2));
  EXPECT_EQ(frames()[1], R"({"i":"7.f","d":"{\"cmdIdx\":0,\"cmdRes\":{\"r\":[\"01\"]}}"})");
  // Nothing waits any more.
  EXPECT_EQ(we_transaction_acknowledge(&runner_, "7.f", kCaller), -1);
  const std::vector<std::string> names = log_.names();
  std::vector<std::string> transaction_events;
  for (const std::string& n : names) {
    if (n.rfind("transaction_", 0) == 0) transaction_events.push_back(n);
  }
  // Exactly one queue, wait and resume event for the single prompted command.
  EXPECT_EQ(transaction_events, (std::vector<std::string>{"transaction_queued", "transaction_waiting_ack",
                                                          "transaction_resumed"}));
}

TEST_F(Runner, AFirstAcknowledgementCoversLaterPromptsOfTheSameTransaction) {
  fake_.respond(bytes("00A4"), bytes("6A82"));
  fake_.respond(bytes("00B0"), bytes("029000"));
  queue("7.f", {command("00A4040001A1", true), command("00B0000000", true)});
  ASSERT_TRUE(wait_frames(1));
  ASSERT_EQ(we_transaction_acknowledge(&runner_, "7.f", kCaller), 0);
  // The second prompt is still sent, but the command does not wait for it.
  ASSERT_TRUE(wait_frames(3));
  EXPECT_EQ(frames(), (std::vector<std::string>{
                          prompt("7.f"),
                          prompt("7.f"),
                          R"({"i":"7.f","d":"{\"cmdIdx\":1,\"cmdRes\":{\"r\":[\"02\"]}}"})",
                      }));
}

TEST_F(Runner, UnacknowledgedPromptTimesOutAtTheCommandsDeadline) {
  fake_.respond(bytes("00B0"), bytes("019000"));
  // A 300 ms deadline and no acknowledgement: the wait ends in a timeout reply and no APDU is
  // sent.
  queue("7.t", {command("00B0000000", true, 300)});
  ASSERT_TRUE(wait_frames(2));
  EXPECT_EQ(frames(), (std::vector<std::string>{prompt("7.t"), timeout_reply("7.t")}));
  EXPECT_TRUE(fake_.commands().empty());
  EXPECT_EQ(we_transaction_acknowledge(&runner_, "7.t", kCaller), -1);
}

TEST_F(Runner, CardRemovedWhileThePromptWaits) {
  // A two-minute deadline, so a reply within the ten-second wait can only come from the removal.
  queue("7.r", {command("00B0000000", true, 120000)});
  ASSERT_TRUE(wait_frames(1));
  fake_.remove_card("R0");
  // Poisoning the reader wakes the waiting prompt, and it answers no_card.
  we_session_poison_reader(&table_, fake_.table(), &reader_);
  // Long before the command's two minutes.
  ASSERT_TRUE(wait_frames(2, std::chrono::seconds(10)));
  EXPECT_EQ(frames()[1], no_card_reply("7.r"));
}

TEST_F(Runner, ConnectionClosedWhileThePromptWaitsLetsTheExchangeReport) {
  queue("7.c", {command("00B0000000", true, 120000)});
  ASSERT_TRUE(wait_frames(1));
  we_outcome closed{};
  // Closing the caller's connection also ends the wait, and the exchange then reports that a
  // connection is required.
  we_session_close(&closed, &table_, fake_.table(), kCaller, &reader_, WE_DISPOSITION_LEAVE);
  ASSERT_EQ(closed.code, WE_ERROR_NONE);
  ASSERT_TRUE(wait_frames(2, std::chrono::seconds(10)));
  EXPECT_EQ(frames()[1], R"({"i":"7.c","error":{"code":"invalid_request","message":"Invalid request.",)"
                         R"("detail":{"reason":"connection_required"}}})");
}

TEST_F(Runner, StopDrainsTheQueueWithTimeoutReplies) {
  fake_.respond(bytes("00A4"), bytes("019000"));
  fake_.hold_transmits(1);
  // 7.0 is held in its transmit so that 7.1 to 7.3 are still queued when stop begins.
  queue("7.0", {command("00A4040001A1")});
  ASSERT_TRUE(fake_.wait_held(1));
  for (int i = 1; i <= 3; ++i) queue("7." + std::to_string(i), {command("00A4040001A1")});

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    we_transaction_runner_stop(&runner_);
    stopped = true;
  });
  // Stopping refuses new work at once; the running exchange is not cut short.
  while (we_transaction_reserve(&runner_) == 0) {
    we_transaction_release(&runner_);
    std::this_thread::yield();
  }
  EXPECT_FALSE(stopped.load());
  fake_.release_held();
  stopper.join();
  // Every transaction had its final reply queued before stop returned.
  ASSERT_TRUE(wait_frames(4));
  // The running transaction finishes normally, and each queued one gets a timeout reply without
  // touching the card.
  EXPECT_EQ(frames(), (std::vector<std::string>{
                          R"({"i":"7.0","d":"{\"cmdIdx\":0,\"cmdRes\":{\"r\":[\"01\"]}}"})",
                          timeout_reply("7.1"),
                          timeout_reply("7.2"),
                          timeout_reply("7.3"),
                      }));
  // Only 7.0's APDU was ever sent.
  EXPECT_EQ(fake_.commands().size(), 1u);

  // After the stop a submission is answered at once.
  we_transaction_submit(&runner_, make("7.4", {command("00A4040001A1")}));
  ASSERT_TRUE(wait_frames(5));
  EXPECT_EQ(frames()[4], timeout_reply("7.4"));
  // Stopping twice is harmless.
  we_transaction_runner_stop(&runner_);
}

TEST_F(Runner, StopEndsAWaitingPrompt) {
  queue("7.p", {command("00B0000000", true, 120000)});
  ASSERT_TRUE(wait_frames(1));
  we_transaction_runner_stop(&runner_);
  ASSERT_TRUE(wait_frames(2));
  EXPECT_EQ(frames()[1], timeout_reply("7.p"));
}

// The browser stopped reading: the writer is stuck in a write and its queue is full, so the
// worker blocks while queueing a final reply. Once the host limits the writer's waits, the
// stop still returns and the worker drains the rest of its queue.
TEST_F(Runner, StopDoesNotHangOnABrowserThatStoppedReading) {
  // The output stops accepting writes, so the writer blocks in its first write.
  output_.stall();
  fake_.respond(bytes("00A4"), bytes("019000"));
  std::string held = "held";
  ASSERT_EQ(we_frame_writer_enqueue(&writer_, held.data(), held.size()), WE_ENQUEUE_OK);
  output_.waitForWrites(1);
  // With the writer stuck on the first frame, these fill every slot of its queue.
  for (uint32_t i = 0; i < WE_FRAME_WRITER_SLOTS; ++i) {
    ASSERT_EQ(we_frame_writer_enqueue(&writer_, held.data(), held.size()), WE_ENQUEUE_OK);
  }
  queue("7.0", {command("00A4040001A1")});
  queue("7.1", {command("00A4040001A1")});
  // The worker has run 7.0 and is blocked queueing its reply.
  for (int i = 0; i < 5000 && fake_.commands().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(fake_.commands().size(), 1u);
  // Bounding the writer's waits to 100 lets the worker's blocked enqueue give up, so stop can
  // finish draining 7.1.
  we_frame_writer_limit_waits(&writer_, 100);
  we_transaction_runner_stop(&runner_);  // returns: the test would hang here otherwise
  EXPECT_EQ(we_transaction_reserve(&runner_), -1);
}

TEST_F(Runner, SubmissionWithoutReservationToAFullQueueIsAnsweredNotLost) {
  fake_.respond(bytes("00A4"), bytes("019000"));
  fake_.hold_transmits(1);
  queue("7.0", {command("00A4040001A1")});
  ASSERT_TRUE(fake_.wait_held(1));
  // 7.0 is executing and 7.1 to 7.8 fill all eight places.
  for (int i = 1; i <= 8; ++i) queue("7." + std::to_string(i), {command("00A4040001A1")});
  // A submission without a reservation into the full queue is answered at once with a timeout,
  // which becomes the first frame.
  we_transaction_submit(&runner_, make("7.9", {command("00A4040001A1")}));
  ASSERT_TRUE(wait_frames(1));
  EXPECT_EQ(frames()[0], timeout_reply("7.9"));
  fake_.release_held();
  // All ten replies arrive: the refused one and the nine that ran.
  ASSERT_TRUE(wait_frames(10));
}

TEST(Transaction, NewTakesTheBundleAndCopiesTheId) {
  apdu_test::Bundle parsed("[" + command("00B0000000") + "]");
  ASSERT_TRUE(parsed.ok()) << apdu_test::str(parsed.error.key) << " " << apdu_test::str(parsed.error.reason);
  we_reader_id reader{};
  std::string id = "12.x";
  we_transaction* t = we_transaction_new(id.c_str(), 12, &reader, &parsed.bundle, 5, 99);
  ASSERT_NE(t, nullptr);
  // Changing the caller's string afterwards does not change the transaction's id, which shows it
  // was copied.
  id[0] = '9';
  EXPECT_STREQ(t->correlationId, "12.x");
  EXPECT_EQ(t->bundle.count, 1u);
  // The bundle is moved: the source is left with no commands and a null array.
  EXPECT_EQ(parsed.bundle.count, 0u);
  EXPECT_EQ(parsed.bundle.commands, nullptr);
  EXPECT_EQ(t->counter, 5u);
  EXPECT_EQ(t->createdAt, 99u);
  EXPECT_EQ(t->state, WE_TRANSACTION_QUEUED);
  we_transaction_destroy(t);
  // Destroying a null transaction is accepted.
  we_transaction_destroy(nullptr);

  // Failures destroy the bundle.
  parsed.parse("[" + command("00B0000000") + "]");
  ASSERT_TRUE(parsed.ok());
  // A null id is refused, and the bundle passed in is still emptied.
  EXPECT_EQ(we_transaction_new(nullptr, 1, &reader, &parsed.bundle, 1, 1), nullptr);
  EXPECT_EQ(parsed.bundle.count, 0u);
  parsed.parse("[" + command("00B0000000") + "]");
  // Only the first allocation succeeds, so creation fails partway and still empties the bundle.
  we_alloc_fail_after_here(1);
  EXPECT_EQ(we_transaction_new("1.a", 1, &reader, &parsed.bundle, 1, 1), nullptr);
  we_alloc_fail_after_here(-1);
  EXPECT_EQ(parsed.bundle.count, 0u);
  // A null bundle is refused.
  EXPECT_EQ(we_transaction_new("1.a", 1, &reader, nullptr, 1, 1), nullptr);
}

TEST(TransactionRunnerLifecycle, NotStartedRefusesAndSubmitAnswers) {
  we_transaction_runner runner;
  we_transaction_runner_init(&runner);
  // A runner that was initialised but never started refuses reservations and acknowledgements, and
  // release and stop do nothing harmful.
  EXPECT_EQ(we_transaction_reserve(&runner), -1);
  EXPECT_EQ(we_transaction_acknowledge(&runner, "1.a", 1), -1);
  we_transaction_release(&runner);
  we_transaction_runner_stop(&runner);
  apdu_test::Bundle parsed("[" + command("00B0000000") + "]");
  we_reader_id reader{};
  // No protocol to answer through: the transaction is still released.
  we_transaction_submit(&runner, we_transaction_new("1.a", 1, &reader, &parsed.bundle, 1, 1));
  we_transaction_runner_destroy(&runner);

  // Primitives that cannot be made: start fails and leaves nothing running.
  we_primitive_budget = 1;
  we_primitive_served = 0;
  EXPECT_EQ(we_transaction_runner_start(&runner, nullptr, nullptr, nullptr), -1);
  we_primitive_budget = -1;
  EXPECT_EQ(we_transaction_reserve(&runner), -1);
  we_transaction_runner_destroy(&runner);
}

}  // namespace
