#include "protocol/frame_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/alloc.h"
#include "protocol/frame_reader.h"
#include "support/memory_stream.h"

namespace {

using we::test::frame;
using we::test::MemoryOutput;

class FrameWriter : public testing::Test {
 protected:
  void SetUp() override {
    stream_ = output_.stream();
    ASSERT_EQ(we_frame_writer_init(&writer_, &stream_), 0);
  }
  void TearDown() override {
    output_.release();
    if (thread_.joinable()) {
      we_frame_writer_close(&writer_);
      thread_.join();
    }
    we_frame_writer_destroy(&writer_);
    we_frame_writer_destroy(&writer_);
  }
  void start_thread() {
    thread_ = std::thread([this] { runResult_ = we_frame_writer_run(&writer_); });
  }
  int32_t enqueue(const std::string& payload) {
    return we_frame_writer_enqueue(&writer_, payload.data(), payload.size());
  }
  // Waits (bounded) until the predicate holds; returns whether it did.
  template <typename F>
  static bool eventually(F f) {
    for (int i = 0; i < 2000; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return f();
  }

  MemoryOutput output_;
  we_stream stream_{};
  we_frame_writer writer_{};
  std::thread thread_;
  std::atomic<int32_t> runResult_{99};
};

TEST_F(FrameWriter, EnqueueLengthLimits) {
  std::string largest(WE_FRAME_MAX_PAYLOAD, 'a');
  EXPECT_EQ(we_frame_writer_enqueue(&writer_, "", 0), WE_ENQUEUE_EMPTY);
  EXPECT_EQ(enqueue(largest), WE_ENQUEUE_OK);
  EXPECT_EQ(enqueue(largest + "a"), WE_ENQUEUE_TOO_LARGE);
  EXPECT_EQ(we_frame_writer_drain_once(&writer_), 1);
  EXPECT_EQ(we_frame_writer_drain_once(&writer_), 0);
  EXPECT_EQ(output_.bytes(), frame(largest));
}

TEST_F(FrameWriter, ThreadWritesInOrderAndReturnsZeroAfterClose) {
  start_thread();
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    std::string payload = "{\"n\":" + std::to_string(i) + "}";
    ASSERT_EQ(enqueue(payload), WE_ENQUEUE_OK);
    expected += frame(payload);
  }
  we_frame_writer_close(&writer_);
  thread_.join();
  EXPECT_EQ(runResult_.load(), 0);
  EXPECT_EQ(output_.bytes(), expected);
  EXPECT_EQ(enqueue("late"), WE_ENQUEUE_CLOSED);
  EXPECT_FALSE(we_frame_writer_failed(&writer_));
}

TEST_F(FrameWriter, CloseWithQueuedFramesStillWritesThemAll) {
  output_.stall();
  std::string expected;
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(enqueue("frame" + std::to_string(i)), WE_ENQUEUE_OK);
    expected += frame("frame" + std::to_string(i));
  }
  start_thread();
  output_.waitForWrites(1);
  we_frame_writer_close(&writer_);
  output_.release();
  thread_.join();
  EXPECT_EQ(runResult_.load(), 0);
  EXPECT_EQ(output_.bytes(), expected);
}

TEST_F(FrameWriter, PartialWritesAreContinued) {
  output_.setChunk(3);
  ASSERT_EQ(enqueue("a longer payload"), WE_ENQUEUE_OK);
  EXPECT_EQ(we_frame_writer_drain_once(&writer_), 1);
  EXPECT_EQ(output_.bytes(), frame("a longer payload"));
}

TEST_F(FrameWriter, SixtyFifthFrameWaitsForTheWriter) {
  output_.stall();
  start_thread();
  ASSERT_EQ(enqueue("first"), WE_ENQUEUE_OK);
  output_.waitForWrites(1);  // the writer holds "first"; 64 more fill the ring
  for (int i = 0; i < 64; ++i) ASSERT_EQ(enqueue("x"), WE_ENQUEUE_OK);
  std::atomic<bool> done{false};
  std::thread producer([&] {
    EXPECT_EQ(enqueue("blocked"), WE_ENQUEUE_OK);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  output_.release();
  producer.join();
  EXPECT_TRUE(done.load());
  we_frame_writer_close(&writer_);
  thread_.join();
  std::string bytes = output_.bytes();
  EXPECT_EQ(bytes.substr(bytes.size() - frame("blocked").size()), frame("blocked"));
}

TEST_F(FrameWriter, QueuedBytesAboveFourMebibytesWait) {
  output_.stall();
  start_thread();
  std::string mib(WE_FRAME_MAX_PAYLOAD, 'm');
  ASSERT_EQ(enqueue("held"), WE_ENQUEUE_OK);
  output_.waitForWrites(1);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(enqueue(mib), WE_ENQUEUE_OK);  // exactly 4 MiB queued
  std::atomic<bool> done{false};
  std::thread producer([&] {
    EXPECT_EQ(enqueue("1"), WE_ENQUEUE_OK);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  output_.release();
  producer.join();
  EXPECT_TRUE(done.load());
}

TEST_F(FrameWriter, CloseReleasesBlockedProducers) {
  output_.stall();
  start_thread();
  ASSERT_EQ(enqueue("held"), WE_ENQUEUE_OK);
  output_.waitForWrites(1);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(enqueue("x"), WE_ENQUEUE_OK);
  std::atomic<int32_t> status{-1};
  std::thread producer([&] { status = enqueue("blocked"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  we_frame_writer_close(&writer_);
  producer.join();
  EXPECT_EQ(status.load(), WE_ENQUEUE_CLOSED);
}

// Shutdown: a browser that stopped reading leaves the writer stuck in a write. A producer
// waiting for space must then give up instead of holding the stop forever.
TEST_F(FrameWriter, LimitedWaitsReleaseProducersOfAStuckWriter) {
  output_.stall();
  start_thread();
  ASSERT_EQ(enqueue("held"), WE_ENQUEUE_OK);
  output_.waitForWrites(1);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(enqueue("x"), WE_ENQUEUE_OK);
  std::atomic<int32_t> status{-1};
  std::thread producer([&] { status = enqueue("blocked"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(status.load(), -1);  // unlimited until the host begins to stop
  we_frame_writer_limit_waits(&writer_, 100);
  producer.join();
  EXPECT_EQ(status.load(), WE_ENQUEUE_STALLED);
  // Later producers do not wait again: the writer has made no progress since.
  EXPECT_EQ(enqueue("late"), WE_ENQUEUE_STALLED);
  // Nothing queued before was lost: once the reader comes back every frame leaves.
  output_.release();
  we_frame_writer_close(&writer_);
  thread_.join();
  std::string expected = frame("held");
  for (int i = 0; i < 64; ++i) expected += frame("x");
  EXPECT_EQ(output_.bytes(), expected);
}

TEST_F(FrameWriter, LimitedWaitsStillWaitForAWriterThatProgresses) {
  output_.stall();
  start_thread();
  ASSERT_EQ(enqueue("held"), WE_ENQUEUE_OK);
  output_.waitForWrites(1);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(enqueue("x"), WE_ENQUEUE_OK);
  we_frame_writer_limit_waits(&writer_, 10000);
  std::atomic<int32_t> status{-1};
  std::thread producer([&] { status = enqueue("after"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  output_.release();
  producer.join();
  EXPECT_EQ(status.load(), WE_ENQUEUE_OK);
}

TEST_F(FrameWriter, ZeroWritesRule) {
  struct Case {
    const char* name;
    int zeros;
    int32_t drain;
    bool failed;
  };
  const Case cases[] = {
      {"seven zero writes then progress", 7, 1, false},
      {"eight zero writes in a row fail", 8, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryOutput out;
    we_stream s = out.stream();
    we_frame_writer w;
    ASSERT_EQ(we_frame_writer_init(&w, &s), 0);
    ASSERT_EQ(we_frame_writer_enqueue(&w, "abc", 3), WE_ENQUEUE_OK);
    out.zeroWrites(c.zeros);
    EXPECT_EQ(we_frame_writer_drain_once(&w), c.drain);
    EXPECT_EQ(we_frame_writer_failed(&w), c.failed);
    EXPECT_EQ(out.bytes(), c.failed ? "" : frame("abc"));
    we_frame_writer_destroy(&w);
  }
}

TEST_F(FrameWriter, ZeroCountResetsAfterProgress) {
  // Seven zero results before every single accepted byte: 70 zeros in all, never eight in a row.
  output_.setChunk(1);
  output_.zeroWritesBeforeEach(7);
  ASSERT_EQ(enqueue("abcdef"), WE_ENQUEUE_OK);
  EXPECT_EQ(we_frame_writer_drain_once(&writer_), 1);
  EXPECT_EQ(output_.bytes(), frame("abcdef"));
  EXPECT_EQ(output_.writes(), 10u * 8u);
}

TEST_F(FrameWriter, WriteFailureIsStickyAndDiscardsTheQueue) {
  output_.stall();
  start_thread();
  ASSERT_EQ(enqueue("in hand"), WE_ENQUEUE_OK);
  output_.waitForWrites(1);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(enqueue("queued"), WE_ENQUEUE_OK);
  std::atomic<int32_t> status{-1};
  std::thread producer([&] { status = enqueue("blocked"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  output_.failWith(EPIPE);
  producer.join();
  thread_.join();
  EXPECT_EQ(runResult_.load(), -1);
  EXPECT_EQ(status.load(), WE_ENQUEUE_FAILED);
  EXPECT_TRUE(we_frame_writer_failed(&writer_));
  EXPECT_EQ(writer_.count, 0u);
  EXPECT_EQ(writer_.queuedBytes, 0u);
  EXPECT_EQ(enqueue("after"), WE_ENQUEUE_FAILED);
  EXPECT_EQ(we_frame_writer_drain_once(&writer_), -1);
  we_frame_writer_close(&writer_);
  EXPECT_EQ(enqueue("after close"), WE_ENQUEUE_FAILED);
  EXPECT_EQ(output_.bytes(), "");
}

TEST_F(FrameWriter, EintrIsRetried) {
  // A stream that reports EINTR once before every successful write.
  struct Flaky {
    MemoryOutput* out;
    bool interrupt = true;
  } flaky{&output_};
  we_stream s{reinterpret_cast<intptr_t>(&flaky), nullptr, [](intptr_t ctx, const void* d, size_t n) -> ssize_t {
                auto* f = reinterpret_cast<Flaky*>(ctx);
                if (f->interrupt) {
                  f->interrupt = false;
                  errno = EINTR;
                  return -1;
                }
                f->interrupt = true;
                we_stream inner = f->out->stream();
                return inner.write(inner.context, d, n);
              }};
  output_.setChunk(2);
  we_frame_writer w;
  ASSERT_EQ(we_frame_writer_init(&w, &s), 0);
  ASSERT_EQ(we_frame_writer_enqueue(&w, "hello", 5), WE_ENQUEUE_OK);
  EXPECT_EQ(we_frame_writer_drain_once(&w), 1);
  EXPECT_EQ(output_.bytes(), frame("hello"));
  we_frame_writer_destroy(&w);
}

TEST_F(FrameWriter, AllocationFailureQueuesNothing) {
  we_alloc_fail_after_here(0);
  int32_t status = enqueue("payload");
  we_alloc_fail_after_here(-1);
  EXPECT_EQ(status, WE_ENQUEUE_NO_MEMORY);
  EXPECT_EQ(we_frame_writer_drain_once(&writer_), 0);
}

TEST_F(FrameWriter, ProducersOnManyThreadsNeverInterleave) {
  start_thread();
  constexpr int kThreads = 8;
  constexpr int kEach = 300;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string payload(static_cast<size_t>(1 + (i * 37 + t) % 5000), static_cast<char>('a' + t));
        payload += ":" + std::to_string(i);
        ASSERT_EQ(enqueue(payload), WE_ENQUEUE_OK);
      }
    });
  }
  for (auto& p : producers) p.join();
  we_frame_writer_close(&writer_);
  thread_.join();
  // Parse the output back: whole frames, each thread's frames in its own order.
  std::string bytes = output_.bytes();
  size_t pos = 0;
  int next[kThreads] = {};
  int frames = 0;
  while (pos < bytes.size()) {
    ASSERT_LE(pos + 4, bytes.size());
    uint32_t len = 0;
    std::memcpy(&len, bytes.data() + pos, 4);
    ASSERT_LE(pos + 4 + len, bytes.size());
    std::string payload = bytes.substr(pos + 4, len);
    int t = payload[0] - 'a';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    size_t colon = payload.find(':');
    ASSERT_NE(colon, std::string::npos);
    EXPECT_EQ(payload.find_first_not_of(payload[0]), colon);
    EXPECT_EQ(std::stoi(payload.substr(colon + 1)), next[t]++);
    pos += 4 + len;
    ++frames;
  }
  EXPECT_EQ(frames, kThreads * kEach);
}

TEST(FrameWriterLifecycle, InitFailureUndoesAndDestroyIsSafe) {
  for (int64_t allowed : {0, 1, 2}) {
    SCOPED_TRACE(allowed);
    int64_t saved = we_primitive_budget;
    we_primitive_budget = allowed;
    we_primitive_served = 0;
    we_frame_writer w;
    EXPECT_EQ(we_frame_writer_init(&w, nullptr), -1);
    EXPECT_EQ(w.initialised, 0);
    we_primitive_budget = saved;
    we_frame_writer_destroy(&w);
  }
  we_frame_writer_destroy(nullptr);
  we_frame_writer w;
  ASSERT_EQ(we_frame_writer_init(&w, nullptr), 0);
  ASSERT_EQ(we_frame_writer_enqueue(&w, "x", 1), WE_ENQUEUE_OK);
  EXPECT_EQ(we_frame_writer_drain_once(&w), -1);  // no stream: the write fails
  EXPECT_TRUE(we_frame_writer_failed(&w));
  we_frame_writer_destroy(&w);
  we_frame_writer_destroy(&w);
}

}  // namespace
