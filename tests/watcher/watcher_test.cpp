// The reader watcher over the PC/SC adapter double and a real session table: events and
// their order, poisoning, recovery on its schedule (a test clock, no real delays), and a
// stop that is prompt however the thread is occupied.
#include "watcher/watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/alloc.h"
#include "platform/os.h"
#include "protocol/frame_writer.h"
#include "connections/session_table.h"
#include "support/fake_pcsc_adapter.h"
#include "support/log_capture.h"
#include "support/memory_stream.h"

namespace {

using namespace std::chrono_literals;
using we::test::FakePcscAdapter;
using we::test::FakeReader;
using we::test::LogCapture;
using we::test::MemoryOutput;
using we::test::PcscOp;

constexpr uint32_t kNoService = 0x8010001D;  // SCARD_E_NO_SERVICE

std::string serialise(JsonObject* event) {
  if (event == nullptr) return "null";
  UTF8String text;
  UTF8String_init(&text);
  std::string out =
      we_reply_serialize(event, &text) ? std::string(text.bytes, text.length) : "unserialisable";
  UTF8String_destroy(&text);
  we_event_destroy(event);
  return out;
}

// Splits native-messaging frames.
std::vector<std::string> split_frames(const std::string& bytes) {
  std::vector<std::string> frames;
  size_t at = 0;
  while (bytes.size() - at >= 4) {
    uint32_t length;
    std::memcpy(&length, bytes.data() + at, 4);
    if (bytes.size() - at - 4 < length) break;
    frames.push_back(bytes.substr(at + 4, length));
    at += 4 + length;
  }
  return frames;
}

template <typename F>
bool eventually(F condition, std::chrono::milliseconds timeout = 10s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A clock that moves only when the test moves it.
struct TestClock {
  std::atomic<uint64_t> now{1000};
  static uint64_t read(void* context) { return static_cast<TestClock*>(context)->now.load(); }
};

// Wraps the double's table and behaves like pcsc-lite at the edge of a wait: a cancel that
// arrives after the watcher decided to wait but before the wait is registered is lost.
// The wait can be held at that point so a test can put a cancel exactly there.
class LossyCancelAdapter {
 public:
  explicit LossyCancelAdapter(we_pcsc_adapter* wrapped) : inner_(wrapped) {
    table_.context = this;
    table_.establish = [](we_pcsc_result* r, we_pcsc_adapter* a) { inner(a)->establish(r, inner(a)); };
    table_.release = [](we_pcsc_result* r, we_pcsc_adapter* a) { inner(a)->release(r, inner(a)); };
    table_.list = [](we_pcsc_result* r, we_pcsc_adapter* a, const we_reader_view** v) {
      inner(a)->list(r, inner(a), v);
    };
    table_.connect = [](we_pcsc_result* r, we_pcsc_adapter* a, uint32_t o, const we_reader_id* id, int32_t m,
                        uint64_t d, we_pcsc_connection** c,
                        we_pcsc_connect_info* i) { inner(a)->connect(r, inner(a), o, id, m, d, c, i); };
    table_.disconnect = [](we_pcsc_result* r, we_pcsc_adapter* a, uint32_t o, we_pcsc_connection* c,
                           int32_t d) { inner(a)->disconnect(r, inner(a), o, c, d); };
    table_.transmit = [](we_pcsc_result* r, we_pcsc_adapter* a, uint32_t o, we_pcsc_connection* c,
                         const unsigned char* cmd, size_t n, uint64_t d, unsigned char* out, size_t cap,
                         size_t* len) { inner(a)->transmit(r, inner(a), o, c, cmd, n, d, out, cap, len); };
    table_.wait = wait;
    table_.cancel = cancel;
  }
  we_pcsc_adapter* table() { return &table_; }
  void hold_next_wait() {
    std::lock_guard<std::mutex> hold(mutex_);
    holdNext_ = true;
  }
  bool wait_until_held() {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, 10s, [&] { return held_; });
  }
  void release_wait() {
    std::lock_guard<std::mutex> hold(mutex_);
    release_ = true;
    changed_.notify_all();
  }
  int lost() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return lost_;
  }

 private:
  static LossyCancelAdapter* self(we_pcsc_adapter* a) { return static_cast<LossyCancelAdapter*>(a->context); }
  static we_pcsc_adapter* inner(we_pcsc_adapter* a) { return self(a)->inner_; }
  static void wait(we_pcsc_result* result, we_pcsc_adapter* adapter, uint64_t deadline,
                   we_wait_event* event) {
    LossyCancelAdapter* s = self(adapter);
    {
      std::unique_lock<std::mutex> hold(s->mutex_);
      if (s->holdNext_) {
        s->holdNext_ = false;
        s->held_ = true;
        s->changed_.notify_all();
        s->changed_.wait(hold, [&] { return s->release_; });
        s->held_ = false;
      }
    }
    s->inner_->wait(result, s->inner_, deadline, event);
  }
  static void cancel(we_pcsc_result* result, we_pcsc_adapter* adapter) {
    LossyCancelAdapter* s = self(adapter);
    {
      std::lock_guard<std::mutex> hold(s->mutex_);
      if (s->held_) {
        s->lost_ += 1;
        *result = we_pcsc_result{WE_PCSC_OK, WE_PCSC_OP_CANCEL_STATUS_WAIT, 0, 0, nullptr};
        return;
      }
    }
    s->inner_->cancel(result, s->inner_);
  }

  we_pcsc_adapter* inner_;
  we_pcsc_adapter table_{};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool holdNext_ = false;
  bool held_ = false;
  bool release_ = false;
  int lost_ = 0;
};

class Watcher : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(we_session_table_init(&sessions_), 0);
    stream_ = output_.stream();
    ASSERT_EQ(we_frame_writer_init(&writer_, &stream_), 0);
    we_protocol_init(&protocol_, nullptr, &writer_, nullptr, nullptr);
    writerThread_ = std::thread([this] { (void)we_frame_writer_run(&writer_); });
    std::memset(static_cast<void*>(&watcher_), 0, sizeof watcher_);
  }
  void TearDown() override {
    we_watcher_stop(&watcher_);
    output_.release();
    we_frame_writer_close(&writer_);
    writerThread_.join();
    we_session_close_all(&sessions_, fake_.table());
    we_session_table_destroy(&sessions_);
    we_frame_writer_destroy(&writer_);
  }

  void start(we_pcsc_adapter* adapter = nullptr, bool real_clock = false) {
    ASSERT_EQ(
        we_watcher_start(&watcher_, adapter != nullptr ? adapter : fake_.table(), &sessions_, &protocol_,
                         real_clock ? monotonic : TestClock::read, real_clock ? nullptr : &clock_),
        0);
  }
  static uint64_t monotonic(void*) { return we_os_monotonic_ms(); }

  std::vector<std::string> events() { return split_frames(output_.bytes()); }
  bool wait_events(size_t n) {
    return eventually([&] { return events().size() >= n; });
  }
  // The watcher is back in its wait after handling everything so far.
  bool settled(int waits_before) {
    return eventually([&] { return fake_.calls(PcscOp::Wait) > waits_before; }) && fake_.wait_until_waiting();
  }

  // Opens caller 7's connection to the reader.
  we_reader_id connect(const std::string& name) {
    we_reader_id id{};
    {
      we_session_snapshot_lock(&sessions_);
      id = fake_.list_id(name);
      we_session_snapshot_unlock(&sessions_);
    }
    we_outcome outcome{};
    we_session_open(&outcome, &sessions_, fake_.table(), 7, &id, WE_SHARE_SHARED, WE_NO_DEADLINE, nullptr);
    EXPECT_EQ(outcome.code, WE_ERROR_NONE);
    return id;
  }

  // Declared first, so it outlives the watcher thread, which TearDown stops.
  LogCapture log;
  FakePcscAdapter fake_;
  TestClock clock_;
  MemoryOutput output_;
  we_stream stream_{};
  we_frame_writer writer_{};
  we_protocol protocol_{};
  std::thread writerThread_;
  we_session_table sessions_{};
  we_watcher watcher_;
};

TEST(WatcherEvents, WireFormat) {
  const unsigned char atr[] = {0x3B, 0x8f, 0x80, 0x01};
  const char* names[] = {"Reader A", "Reader \"B\""};
  const char* nothing[] = {nullptr};
  struct Case {
    const char* name;
    JsonObject* event;
    const char* text;
  };
  const Case cases[] = {
      {"card inserted", we_event_card_inserted(2, atr, sizeof atr), R"({"e":1,"r":2,"d":"3B8F8001"})"},
      {"card inserted without an ATR", we_event_card_inserted(0, nullptr, 0), R"({"e":1,"r":0,"d":""})"},
      {"card inserted, ATR of length 0", we_event_card_inserted(1, atr, 0), R"({"e":1,"r":1,"d":""})"},
      {"card removed", we_event_card_removed(0), R"({"e":2,"r":0})"},
      {"readers added", we_event_readers_added(names, 2), R"({"e":3,"n":["Reader A","Reader \"B\""]})"},
      {"readers removed", we_event_readers_removed(names, 1), R"({"e":4,"n":["Reader A"]})"},
      {"a null name is the empty name", we_event_readers_added(nothing, 1), R"({"e":3,"n":[""]})"},
      {"no readers added", we_event_readers_added(names, 0), "null"},
      {"no names", we_event_readers_removed(nullptr, 2), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serialise(c.event), c.text);
  }
  we_event_destroy(nullptr);
}

TEST(WatcherEvents, AllocationFailureGivesNull) {
  const unsigned char atr[] = {0x3B, 0x00};
  const char* names[] = {"R0", "R1"};
  for (int64_t budget = 0; budget < 12; ++budget) {
    SCOPED_TRACE(budget);
    we_alloc_fail_after_here(budget);
    JsonObject* inserted = we_event_card_inserted(0, atr, sizeof atr);
    JsonObject* added = we_event_readers_added(names, 2);
    we_alloc_fail_after_here(-1);
    // Either a whole event or nothing (leaks show in the sanitizer build).
    if (inserted != nullptr) EXPECT_EQ(serialise(inserted), R"({"e":1,"r":0,"d":"3B00"})");
    if (added != nullptr) EXPECT_EQ(serialise(added), R"({"e":3,"n":["R0","R1"]})");
  }
}

TEST_F(Watcher, StartWantsEveryCollaborator) {
  we_watcher w;
  std::memset(static_cast<void*>(&w), 0, sizeof w);
  EXPECT_EQ(we_watcher_start(&w, nullptr, &sessions_, &protocol_, TestClock::read, &clock_), -1);
  EXPECT_EQ(we_watcher_start(&w, fake_.table(), nullptr, &protocol_, TestClock::read, &clock_), -1);
  EXPECT_EQ(we_watcher_start(&w, fake_.table(), &sessions_, nullptr, TestClock::read, &clock_), -1);
  EXPECT_EQ(we_watcher_start(&w, fake_.table(), &sessions_, &protocol_, nullptr, &clock_), -1);
  EXPECT_EQ(we_watcher_start(nullptr, fake_.table(), &sessions_, &protocol_, TestClock::read, &clock_), -1);
  EXPECT_EQ(w.started, 0);
  we_watcher_stop(&w);  // never started: nothing to do
  we_watcher_stop(nullptr);
  EXPECT_TRUE(we_watcher_pcsc_available(nullptr));
  EXPECT_EQ(fake_.calls(PcscOp::List), 0);
}

TEST_F(Watcher, StartFailsCleanlyWhenItsLockCannotBeMade) {
  int64_t saved = we_primitive_budget;
  we_primitive_budget = 0;
  we_primitive_served = 0;
  EXPECT_EQ(we_watcher_start(&watcher_, fake_.table(), &sessions_, &protocol_, TestClock::read, &clock_), -1);
  we_primitive_budget = 1;  // the lock, not the signal
  we_primitive_served = 0;
  EXPECT_EQ(we_watcher_start(&watcher_, fake_.table(), &sessions_, &protocol_, TestClock::read, &clock_), -1);
  we_primitive_budget = saved;
  EXPECT_EQ(watcher_.started, 0);
  EXPECT_EQ(watcher_.syncReady, 0);
}

TEST_F(Watcher, CardChangesAfterTheBaselineAreEventsAndRemovalPoisons) {
  fake_.set_readers({{"R0", true, {0x3B, 0x8F, 0x80, 0x01}}, {"R1", false}});
  we_reader_id r0 = connect("R0");
  start();
  ASSERT_TRUE(settled(0));
  EXPECT_TRUE(events().empty()) << "readers present at start are the baseline";
  EXPECT_TRUE(we_watcher_pcsc_available(&watcher_));

  int waits = fake_.calls(PcscOp::Wait);
  fake_.remove_card("R0");
  ASSERT_TRUE(wait_events(1));
  EXPECT_EQ(events(), std::vector<std::string>{R"({"e":2,"r":0})"});
  EXPECT_EQ(we_session_is_poisoned(&sessions_, 7, &r0), 1);
  EXPECT_EQ(fake_.open_connections(), 0u) << "an idle connection is closed at once";

  ASSERT_TRUE(settled(waits));
  fake_.insert_card("R1", {0x3B, 0x00});
  ASSERT_TRUE(wait_events(2));
  EXPECT_EQ(events()[1], R"({"e":1,"r":1,"d":"3B00"})");
}

TEST_F(Watcher, SimultaneousChangesGoOutRemovalsFirstAdditionsLast) {
  fake_.set_readers({{"R0", true}, {"R1", true}, {"R2", false}, {"R3", true}});
  we_reader_id r0 = connect("R0");
  we_reader_id r1 = connect("R1");
  we_reader_id r3 = connect("R3");
  start();
  ASSERT_TRUE(settled(0));
  // One change: R0 and R3 detached (both with a card), R1's card out, a card into R2, R4
  // (with a card) and R5 attached.
  fake_.set_readers({{"R1", false}, {"R2", true, {0x3B, 0x02}}, {"R4", true, {0x3B, 0x04}}, {"R5", false}});
  ASSERT_TRUE(wait_events(4));
  // Indexes are the positions in the new listing: R1, R2 kept in order, then R4, R5.
  EXPECT_EQ(events(), (std::vector<std::string>{
                          R"({"e":4,"n":["R0","R3"]})",
                          R"({"e":2,"r":0})",
                          R"({"e":1,"r":1,"d":"3B02"})",
                          R"({"e":3,"n":["R4","R5"]})",
                      }));
  for (const we_reader_id& id : {r0, r1, r3}) EXPECT_EQ(we_session_is_poisoned(&sessions_, 7, &id), 1);
  EXPECT_EQ(fake_.open_connections(), 0u);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(events().size(), 4u)
      << "nothing more: an added reader's card and a removed reader's card are not events";
}

TEST_F(Watcher, ACardExchangedBetweenListingsIsNotAnEvent) {
  fake_.set_readers({{"R0", true, {0x3B, 0x01}}});
  start();
  ASSERT_TRUE(settled(0));
  int waits = fake_.calls(PcscOp::Wait);
  fake_.set_readers({{"R0", true, {0x3B, 0x02}}});
  ASSERT_TRUE(settled(waits));
  EXPECT_TRUE(events().empty());
}

// Recovery waits exactly its schedule on the watcher's clock: after the k-th retry line the
// next establish comes only once the clock has moved by that retry's delay.
TEST_F(Watcher, RecoveryFollowsItsScheduleAndReportsWhatChangedMeanwhile) {
  fake_.set_readers({{"R0", true}, {"R1", false}});
  we_reader_id r0 = connect("R0");
  start();
  ASSERT_TRUE(settled(0));

  fake_.set_service_available(false);  // the blocked wait fails with SCARD_E_NO_SERVICE
  ASSERT_TRUE(eventually([&] { return !we_watcher_pcsc_available(&watcher_); }));
  // PC/SC is marked unavailable first, then the connections are poisoned.
  EXPECT_TRUE(eventually([&] { return we_session_is_poisoned(&sessions_, 7, &r0) == 1; }));

  const uint64_t schedule[] = {100, 250, 500, 1000, 2000, 5000, 5000, 5000};
  for (size_t k = 0; k < std::size(schedule); ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(eventually([&] { return log.events("pcsc_recovery_retry").size() == k + 1; }));
    EXPECT_EQ(
        log.events("pcsc_recovery_retry")[k].rfind(
            "event=pcsc_recovery_retry severity=warning elapsedMs=" + std::to_string(schedule[k]) + " ", 0),
        0u);
    int establishes = fake_.calls(PcscOp::Establish);
    clock_.now += schedule[k] - 1;
    std::this_thread::sleep_for(60ms);  // several slices of the delay's wait
    EXPECT_EQ(fake_.calls(PcscOp::Establish), establishes) << "not before the delay has passed";
    if (k == 6) {
      // While it is down: a card comes out and a reader is attached.
      fake_.remove_card("R0");
      fake_.add_reader({"R9", true});
    }
    if (k + 1 == std::size(schedule)) fake_.set_service_available(true);
    clock_.now += 1;
    ASSERT_TRUE(eventually([&] { return fake_.calls(PcscOp::Establish) == establishes + 1; }));
  }
  ASSERT_TRUE(eventually([&] { return we_watcher_pcsc_available(&watcher_); }));
  auto lost = log.events("pcsc_service_lost");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].rfind(
                "event=pcsc_service_lost severity=error pcscOperation=wait_status pcscCode=2148532253 ", 0),
            0u);
  EXPECT_EQ(log.events("pcsc_service_recovered").size(), 1u);
  EXPECT_EQ(fake_.calls(PcscOp::Release), 1) << "release is not repeated while establish retries";
  // Relative to the listing before the outage.
  ASSERT_TRUE(wait_events(2));
  EXPECT_EQ(events(), (std::vector<std::string>{R"({"e":2,"r":0})", R"({"e":3,"n":["R9"]})"}));
}

TEST_F(Watcher, AFailedListingAfterRecoveryStartsOverWithoutResettingTheSchedule) {
  fake_.set_readers({{"R0", true}});
  start();
  ASSERT_TRUE(settled(0));
  fake_.fail_next(PcscOp::Establish, kNoService, 2);
  fake_.fail_next(PcscOp::List, kNoService, 1);
  fake_.fail_next(PcscOp::Wait, kNoService, 1);
  fake_.remove_card("R0");  // wakes the wait, which fails

  // lost (wait) -> establish fails twice (100, 250) -> establish ok -> listing fails (500)
  // -> lost (list) -> establish ok -> listing ok.
  for (uint64_t delay : {100, 250, 500}) {
    ASSERT_TRUE(eventually([&] {
      auto lines = log.events("pcsc_recovery_retry");
      return !lines.empty() &&
             lines.back().find("elapsedMs=" + std::to_string(delay) + " ") != std::string::npos;
    }));
    clock_.now += delay;
  }
  ASSERT_TRUE(eventually([&] { return log.events("pcsc_service_recovered").size() == 1; }));
  auto lost = log.events("pcsc_service_lost");
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_NE(lost[0].find("pcscOperation=wait_status pcscCode=2148532253"), std::string::npos);
  EXPECT_NE(lost[1].find("pcscOperation=list_readers pcscCode=2148532253"), std::string::npos);
  EXPECT_EQ(log.events("pcsc_recovery_retry").size(), 3u);
  EXPECT_EQ(fake_.calls(PcscOp::Release), 2);
  EXPECT_TRUE(we_watcher_pcsc_available(&watcher_));
  ASSERT_TRUE(wait_events(1));
  EXPECT_EQ(events(), std::vector<std::string>{R"({"e":2,"r":0})"});
}

TEST_F(Watcher, AFailedFirstListingIsRecoveredAndBecomesTheBaseline) {
  fake_.set_readers({{"R0", true}});
  fake_.fail_next(PcscOp::List, kNoService, 1);
  start();
  ASSERT_TRUE(eventually([&] {
    return log.events("pcsc_recovery_retry").size() == 0 && log.events("pcsc_service_recovered").size() == 1;
  }));
  // Recovery publishes against empty records: the reader is reported as added.
  ASSERT_TRUE(wait_events(1));
  EXPECT_EQ(events(), std::vector<std::string>{R"({"e":3,"n":["R0"]})"});
}

TEST_F(Watcher, StopEndsALongRecoveryDelayAtOnce) {
  start();
  ASSERT_TRUE(settled(0));
  fake_.set_service_available(false);
  for (size_t k = 0; k < 6; ++k) {  // on to the first 5000 ms delay
    ASSERT_TRUE(eventually([&] { return log.events("pcsc_recovery_retry").size() == k + 1; }));
    if (k < 5) clock_.now += 10000;
  }
  EXPECT_NE(log.events("pcsc_recovery_retry").back().find("elapsedMs=5000 "), std::string::npos);
  auto begin = std::chrono::steady_clock::now();
  we_watcher_stop(&watcher_);
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_LT(took, 1s) << "the delay's clock never moves: only the signal can end it";
  EXPECT_EQ(watcher_.started, 0);
  EXPECT_TRUE(log.events("pcsc_service_recovered").empty());
}

TEST_F(Watcher, StopIsPromptWhenItsCancelArrivesJustBeforeTheWait) {
  LossyCancelAdapter lossy(fake_.table());
  fake_.set_readers({{"R0", true}});
  start(lossy.table());
  ASSERT_TRUE(settled(0));  // nothing pending in the double: its next wait blocks
  lossy.hold_next_wait();
  fake_.remove_card("R0");               // one pass, then the wait that is held
  ASSERT_TRUE(lossy.wait_until_held());  // decided to wait, not yet waiting
  const int waits = fake_.calls(PcscOp::Wait);

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    we_watcher_stop(&watcher_);
    stopped = true;
  });
  ASSERT_TRUE(eventually([&] { return lossy.lost() >= 1; }));  // the first cancel is lost
  lossy.release_wait();  // the plug-and-play wait would now block until a change
  EXPECT_TRUE(eventually([&] { return stopped.load(); }, 5s)) << "only a repeated cancel ends the wait";
  stopper.join();
  EXPECT_EQ(fake_.calls(PcscOp::Wait), waits + 1) << "the held wait did reach the double";
  EXPECT_GE(fake_.calls(PcscOp::Cancel), 1);
}

TEST_F(Watcher, StopDuringAWaitWithoutDeadline) {
  fake_.set_readers({{"R0", true}});
  start();
  ASSERT_TRUE(settled(0));
  we_watcher_stop(&watcher_);
  EXPECT_EQ(watcher_.started, 0);
  EXPECT_EQ(watcher_.records, nullptr);
  we_watcher_stop(&watcher_);  // twice is harmless
}

TEST_F(Watcher, StopIsNotHeldByASendWaitingForRoomInAFullQueue) {
  fake_.set_readers({{"R0", true}});
  start();
  ASSERT_TRUE(settled(0));
  // The browser stops reading: the writer thread blocks in its write and the queue fills.
  output_.stall();
  ASSERT_EQ(we_frame_writer_enqueue(&writer_, "x", 1), WE_ENQUEUE_OK);
  output_.waitForWrites(1);
  for (uint32_t i = 0; i < WE_FRAME_WRITER_SLOTS; ++i)
    ASSERT_EQ(we_frame_writer_enqueue(&writer_, "y", 1), WE_ENQUEUE_OK);
  const int lists = fake_.calls(PcscOp::List);
  fake_.remove_card("R0");  // the watcher lists again, and its event then waits for room
  ASSERT_TRUE(eventually([&] { return fake_.calls(PcscOp::List) > lists; }));
  std::this_thread::sleep_for(50ms);
  // What the host does when it begins to stop.
  we_frame_writer_limit_waits(&writer_, 300);
  auto begin = std::chrono::steady_clock::now();
  we_watcher_stop(&watcher_);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  EXPECT_EQ(watcher_.started, 0);
  output_.release();  // the queued frames still leave; the event was dropped
  we_frame_writer_close(&writer_);
  writerThread_.join();
  writerThread_ = std::thread([] {});
  EXPECT_EQ(events().size(), 1u + WE_FRAME_WRITER_SLOTS);
  for (const std::string& e : events()) EXPECT_NE(e, R"({"e":2,"r":0})");
}

TEST_F(Watcher, RealClockRecoveryDelayEndsOnItsOwn) {
  // The production clock: the first delay (100 ms) passes and establish is tried again.
  fake_.set_readers({{"R0", true}});
  start(nullptr, /*real_clock=*/true);
  ASSERT_TRUE(settled(0));
  fake_.fail_next(PcscOp::Establish, kNoService, 1);
  fake_.fail_next(PcscOp::Wait, kNoService, 1);
  fake_.remove_card("R0");  // wakes the wait, which fails
  ASSERT_TRUE(eventually([&] { return log.events("pcsc_service_recovered").size() == 1; }));
  EXPECT_EQ(log.events("pcsc_recovery_retry").size(), 1u);
  EXPECT_EQ(fake_.calls(PcscOp::Establish), 2);
}

}  // namespace
