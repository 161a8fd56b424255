/*
 * Tests the frame writer, which takes payloads from any number of producer threads into a bounded
 * queue and writes each one as a four-byte length followed by the payload. The writing is done by
 * we_frame_writer_run on a thread or by single we_frame_writer_drain_once steps. The FrameWriter
 * fixture runs over MemoryOutput, whose stall and release hold the writer thread inside one write,
 * so tests can fill the queue and watch producers wait past 64 frames or 4 MiB. Those waiting
 * producers are freed by close, by a wait limit, or by a write failure that sticks and drops the
 * queue. GatheredWrites uses a scripted writev output to check how frames are batched into calls
 * and how partial, interrupted or empty writes are continued, and a last test writes into a real
 * full non-blocking pipe.
 */
#include "protocol/frame_writer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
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
    // stream_ is a fixture member, so the address passed to init stays valid for as long as the
    // writer is used.
    stream_ = output_.stream();
    ASSERT_EQ(we_frame_writer_init(&writer_, &stream_), 0);
  }
  void TearDown() override {
    // Release comes first so that a thread stuck in a stalled write can return; close then lets
    // run end and the join finish. The double destroy checks that destroy can be repeated.
    output_.release();
    if (thread_.joinable()) {
      we_frame_writer_close(&writer_);
      thread_.join();
    }
    we_frame_writer_destroy(&writer_);
    we_frame_writer_destroy(&writer_);
  }
  void start_thread() {
    // runResult_ starts at 99, so a test can tell that run has not returned yet.
    thread_ = std::thread([this] { runResult_ = we_frame_writer_run(&writer_); });
  }
  int32_t enqueue(const std::string& payload) {
    return we_frame_writer_enqueue(&writer_, payload.data(), payload.size());
  }
  // The browser stops reading: the writer thread is stuck writing `held`, and 64 frames
  // fill the ring behind it, so the next producer waits for space.
  void stall_with_full_ring(const std::string& held) {
    output_.stall();
    start_thread();
    ASSERT_EQ(enqueue(held), WE_ENQUEUE_OK);
    // Waiting for the first write shows the thread has taken the held frame out of the queue and
    // is blocked inside it, so exactly 64 more frames fill the queue.
    output_.waitForWrites(1);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(enqueue("x"), WE_ENQUEUE_OK);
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

// An empty payload is refused and MAX+1 is TOO_LARGE; drain_once returns 1 for a frame written and
// 0 once the queue is empty.
TEST_F(FrameWriter, EnqueueLengthLimits) {
  std::string largest(WE_FRAME_MAX_PAYLOAD, 'a');
  EXPECT_EQ(we_frame_writer_enqueue(&writer_, "", 0), WE_ENQUEUE_EMPTY);
  EXPECT_EQ(enqueue(largest), WE_ENQUEUE_OK);
  EXPECT_EQ(enqueue(largest + "a"), WE_ENQUEUE_TOO_LARGE);
  EXPECT_EQ(we_frame_writer_drain_once(&writer_), 1);
  EXPECT_EQ(we_frame_writer_drain_once(&writer_), 0);
  EXPECT_EQ(output_.bytes(), frame(largest));
}

// All 200 frames, queued while the thread runs, leave in order before run returns 0; after close,
// enqueue answers CLOSED and the writer is not marked failed.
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

// The ten frames are queued before the thread starts and close comes while the first write is
// stalled, yet all ten are still written.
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
  // The output takes at most 3 bytes per write, so the 20-byte frame needs seven writes inside one
  // drain_once call.
  output_.setChunk(3);
  ASSERT_EQ(enqueue("a longer payload"), WE_ENQUEUE_OK);
  EXPECT_EQ(we_frame_writer_drain_once(&writer_), 1);
  EXPECT_EQ(output_.bytes(), frame("a longer payload"));
}

TEST_F(FrameWriter, SixtyFifthFrameWaitsForTheWriter) {
  ASSERT_NO_FATAL_FAILURE(stall_with_full_ring("first"));
  std::atomic<bool> done{false};
  std::thread producer([&] {
    EXPECT_EQ(enqueue("blocked"), WE_ENQUEUE_OK);
    done = true;
  });
  // 50 ms gives the producer time to return if it was not blocked; release then lets the writer
  // free a slot.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  output_.release();
  producer.join();
  EXPECT_TRUE(done.load());
  we_frame_writer_close(&writer_);
  thread_.join();
  std::string bytes = output_.bytes();
  // The frame that waited is written last, after the 65 that were queued before it.
  EXPECT_EQ(bytes.substr(bytes.size() - frame("blocked").size()), frame("blocked"));
}

TEST_F(FrameWriter, QueuedBytesAboveFourMebibytesWait) {
  output_.stall();
  start_thread();
  std::string mib(WE_FRAME_MAX_PAYLOAD, 'm');
  ASSERT_EQ(enqueue("held"), WE_ENQUEUE_OK);
  output_.waitForWrites(1);
  // Only five frames are in hand or queued, well under 64, so the wait that follows comes from the
  // byte limit alone: one more byte past 4 MiB.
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
  ASSERT_NO_FATAL_FAILURE(stall_with_full_ring("held"));
  std::atomic<int32_t> status{-1};
  std::thread producer([&] { status = enqueue("blocked"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Close wakes the producer waiting for space, and it gets CLOSED instead of staying blocked.
  we_frame_writer_close(&writer_);
  producer.join();
  EXPECT_EQ(status.load(), WE_ENQUEUE_CLOSED);
}

// Shutdown: a browser that stopped reading leaves the writer stuck in a write. A producer
// waiting for space must then give up instead of holding the stop forever.
TEST_F(FrameWriter, LimitedWaitsReleaseProducersOfAStuckWriter) {
  ASSERT_NO_FATAL_FAILURE(stall_with_full_ring("held"));
  std::atomic<int32_t> status{-1};
  std::thread producer([&] { status = enqueue("blocked"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(status.load(), -1);  // unlimited until the host begins to stop
  // Setting a limit turns the waiting producer's unbounded wait into a bounded one; since the
  // writer stays stalled, the producer returns STALLED.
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

// A limit of 10000 and a writer that gets going again after 30 ms: the producer still gets a slot
// and OK, not STALLED.
TEST_F(FrameWriter, LimitedWaitsStillWaitForAWriterThatProgresses) {
  ASSERT_NO_FATAL_FAILURE(stall_with_full_ring("held"));
  we_frame_writer_limit_waits(&writer_, 10000);
  std::atomic<int32_t> status{-1};
  std::thread producer([&] { status = enqueue("after"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  output_.release();
  producer.join();
  EXPECT_EQ(status.load(), WE_ENQUEUE_OK);
}

// Up to seven zero-byte write results in a row are tolerated; the eighth fails the drain with -1,
// marks the writer failed and leaves the output empty.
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

// Frame "abcdef" is 4 + 6 = 10 bytes at one byte per write; each byte costs 7 zero results plus 1
// accepted write, so 10 × 8 = 80 writes.
TEST_F(FrameWriter, ZeroCountResetsAfterProgress) {
  // Seven zero results before every single accepted byte: 70 zeros in all, never eight in a row.
  output_.setChunk(1);
  output_.zeroWritesBeforeEach(7);
  ASSERT_EQ(enqueue("abcdef"), WE_ENQUEUE_OK);
  EXPECT_EQ(we_frame_writer_drain_once(&writer_), 1);
  EXPECT_EQ(output_.bytes(), frame("abcdef"));
  EXPECT_EQ(output_.writes(), 10u * 8u);
}

// EPIPE hits while the thread holds "in hand" and 64 frames are queued. Run returns -1, the
// blocked producer gets FAILED, and the queue is emptied. Every later enqueue, even after close,
// and every drain_once keep failing.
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
  // Only the write callback is set; it alternates, failing with EINTR and then passing the call on
  // to output_, so each accepted piece is preceded by one interruption.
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
  // Two bytes per accepted write make the 9-byte frame need five writes, each one retried after an
  // EINTR.
  output_.setChunk(2);
  we_frame_writer w;
  ASSERT_EQ(we_frame_writer_init(&w, &s), 0);
  ASSERT_EQ(we_frame_writer_enqueue(&w, "hello", 5), WE_ENQUEUE_OK);
  EXPECT_EQ(we_frame_writer_drain_once(&w), 1);
  EXPECT_EQ(output_.bytes(), frame("hello"));
  we_frame_writer_destroy(&w);
}

// A failed allocation returns NO_MEMORY and leaves the queue empty, so drain_once finds nothing.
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
        // Length varies per thread and index, for example t 2 and i 3 give 1 + (111 + 2) % 5000 =
        // 114 'c' bytes, then ":3".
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
  // Each frame is read as a native-order four-byte length and the payload; a length running past
  // the end means a torn frame.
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
    // Every byte before the colon must be the thread's letter, so bytes from two producers mixed
    // in one frame are caught.
    EXPECT_EQ(payload.find_first_not_of(payload[0]), colon);
    // Indices per thread must come out as 0, 1, 2, …, so each producer's order is kept, whatever
    // the interleaving between threads.
    EXPECT_EQ(std::stoi(payload.substr(colon + 1)), next[t]++);
    pos += 4 + len;
    ++frames;
  }
  EXPECT_EQ(frames, kThreads * kEach);
}

TEST(FrameWriterLifecycle, InitFailureUndoesAndDestroyIsSafe) {
  // With a primitive budget of 0, 1 or 2, init fails at a different step each time; it must return
  // -1 and leave initialised at 0, and destroy afterwards is still allowed.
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
  // Init accepts a null stream; the failure shows up only when a frame is written.
  ASSERT_EQ(we_frame_writer_init(&w, nullptr), 0);
  ASSERT_EQ(we_frame_writer_enqueue(&w, "x", 1), WE_ENQUEUE_OK);
  EXPECT_EQ(we_frame_writer_drain_once(&w), -1);  // no stream: the write fails
  EXPECT_TRUE(we_frame_writer_failed(&w));
  we_frame_writer_destroy(&w);
  we_frame_writer_destroy(&w);
}

// --- gathered writes --------------------------------------------------------------------

// An output with writev whose every call follows a script: a step is either a failure with
// an errno, a zero result, or accepting at most some bytes (0: all). Past the script every
// call accepts at most `chunk` bytes. It records how many buffers each call was given.
class VectoredOutput {
 public:
  struct Step {
    int error;      // non-zero: fail with this errno
    bool zero;      // return 0
    size_t accept;  // otherwise: at most this many bytes (0: all)
  };
  std::vector<Step> script;
  // Per-call byte limit once the script is used up; 0 means no limit.
  size_t chunk = 0;

  we_stream stream() {
    // Only the writev slot is filled, so the writer under test must write through gathered calls.
    return we_stream{reinterpret_cast<intptr_t>(this), nullptr, nullptr, &VectoredOutput::writev};
  }
  std::string bytes() {
    std::lock_guard<std::mutex> hold(mutex_);
    return bytes_;
  }
  std::vector<int> buffersPerCall() {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }

 private:
  // The mutex guards bytes_ and calls_, since the writer thread writes while the test thread reads
  // them.
  static ssize_t writev(intptr_t context, const struct iovec* buffers, int count) {
    auto* self = reinterpret_cast<VectoredOutput*>(context);
    std::lock_guard<std::mutex> hold(self->mutex_);
    // Every call is recorded, including the ones a script step fails or answers with zero.
    self->calls_.push_back(count);
    size_t limit = self->chunk;
    if (self->next_ < self->script.size()) {
      const Step step = self->script[self->next_++];
      if (step.error != 0) {
        errno = step.error;
        return -1;
      }
      if (step.zero) return 0;
      limit = step.accept;
    }
    size_t taken = 0;
    for (int i = 0; i < count; ++i) {
      size_t n = buffers[i].iov_len;
      // The buffer that crosses the limit is cut short; with limit 6 and buffers of 4 and 5 bytes,
      // 4 then 2 are taken and 6 is returned.
      if (limit != 0 && taken + n > limit) n = limit - taken;
      self->bytes_.append(static_cast<const char*>(buffers[i].iov_base), n);
      taken += n;
      if (limit != 0 && taken == limit) break;
    }
    return static_cast<ssize_t>(taken);
  }
  std::mutex mutex_;
  std::string bytes_;
  std::vector<int> calls_;
  size_t next_ = 0;
};

class GatheredWrites : public testing::Test {
 protected:
  void SetUp() override {
    stream_ = output_.stream();
    ASSERT_EQ(we_frame_writer_init(&writer_, &stream_), 0);
  }
  void TearDown() override { we_frame_writer_destroy(&writer_); }
  // Queues the payloads, then runs the writer thread until the queue is written.
  int32_t queue_and_run(const std::vector<std::string>& payloads, std::string* expected) {
    for (const std::string& p : payloads) {
      EXPECT_EQ(we_frame_writer_enqueue(&writer_, p.data(), p.size()), WE_ENQUEUE_OK);
      *expected += frame(p);
    }
    we_frame_writer_close(&writer_);
    return we_frame_writer_run(&writer_);
  }
  static std::vector<std::string> numbered(int count, size_t pad) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back("{\"n\":" + std::to_string(i) + "}" + std::string(pad, ' '));
    return out;
  }

  VectoredOutput output_;
  we_stream stream_{};
  we_frame_writer writer_{};
};

TEST_F(GatheredWrites, EveryQueuedFrameLeavesInOneCall) {
  std::string expected;
  // 64 small frames leave in one call with 64 buffers, one buffer per frame.
  EXPECT_EQ(queue_and_run(numbered(64, 3), &expected), 0);
  EXPECT_EQ(output_.bytes(), expected);
  EXPECT_EQ(output_.buffersPerCall(), std::vector<int>{64});
}

TEST_F(GatheredWrites, OneCallCarriesAtMostOneMebibyteUnlessOneFrameIsLarger) {
  const std::string big(600 * 1024, 'b');
  const std::string largest(WE_FRAME_MAX_PAYLOAD, 'L');
  std::string expected;
  // 600 KiB + 600 KiB exceed the batch: two calls; the largest frame goes alone; the
  // small ones after it share a call.
  EXPECT_EQ(queue_and_run({big, big, largest, "a", "b"}, &expected), 0);
  EXPECT_EQ(output_.bytes(), expected);
  // The two 600 KiB frames would exceed 1 MiB together, so each gets its own call; the 1 MiB frame
  // goes alone; "a" and "b" share the fourth call.
  EXPECT_EQ(output_.buffersPerCall(), (std::vector<int>{1, 1, 1, 2}));
}

// Partial writes may end anywhere: inside a prefix, on a frame boundary, inside a payload.
TEST_F(GatheredWrites, PartialWritesAreContinuedAcrossFrames) {
  // The frames total 9 + 5 + 41 + 5 = 60 bytes, so these chunk sizes end calls inside prefixes, on
  // boundaries and inside payloads.
  for (size_t chunk : {1u, 3u, 4u, 5u, 9u, 10u, 11u, 64u}) {
    SCOPED_TRACE(chunk);
    VectoredOutput out;
    out.chunk = chunk;
    we_stream s = out.stream();
    we_frame_writer w;
    ASSERT_EQ(we_frame_writer_init(&w, &s), 0);
    std::string expected;
    for (const std::string& p : {std::string("abcde"), std::string("x"), std::string(37, 'y'), std::string("z")}) {
      ASSERT_EQ(we_frame_writer_enqueue(&w, p.data(), p.size()), WE_ENQUEUE_OK);
      expected += frame(p);
    }
    we_frame_writer_close(&w);
    EXPECT_EQ(we_frame_writer_run(&w), 0);
    EXPECT_EQ(out.bytes(), expected);
    // Each call starts at the first unwritten byte and offers every frame not yet whole.
    const std::vector<int> calls = out.buffersPerCall();
    // A full chunk on every call but the last: for chunk 11, 60 bytes take 6 calls.
    EXPECT_EQ(calls.size(), (expected.size() + chunk - 1) / chunk);
    EXPECT_EQ(calls.front(), 4);
    // Read from the last call backwards, the buffer counts never fall, so the count per call never
    // rises.
    EXPECT_TRUE(std::is_sorted(calls.rbegin(), calls.rend())) << "a call offered a frame already written";
    we_frame_writer_destroy(&w);
  }
}

TEST_F(GatheredWrites, InterruptionsAndAFullOutputAreWaitedOut) {
  struct Case {
    const char* name;
    std::vector<VectoredOutput::Step> script;
    int32_t result;
    bool whole;
  };
  // EINTR, EAGAIN and EWOULDBLOCK are retried however often they come; 8 zero results in a row
  // fail, but a 1-byte write in between restarts the count, so 14 zeros in total still succeed.
  // EPIPE fails after 3 bytes.
  const Case cases[] = {
      {"EINTR before any byte", {{EINTR, false, 0}, {EINTR, false, 0}}, 0, true},
      {"EAGAIN between partial writes",
       {{0, false, 6}, {EAGAIN, false, 0}, {EAGAIN, false, 0}, {0, false, 2}, {EWOULDBLOCK, false, 0}},
       0,
       true},
      {"many EAGAIN in a row are not a failure", std::vector<VectoredOutput::Step>(12, {EAGAIN, false, 0}), 0,
       true},
      {"seven zero results, then progress", std::vector<VectoredOutput::Step>(7, {0, true, 0}), 0, true},
      {"eight zero results in a row", std::vector<VectoredOutput::Step>(8, {0, true, 0}), -1, false},
      {"zero count restarts after progress",
       {{0, true, 0}, {0, true, 0}, {0, true, 0}, {0, true, 0}, {0, true, 0}, {0, true, 0}, {0, true, 0},
        {0, false, 1}, {0, true, 0}, {0, true, 0}, {0, true, 0}, {0, true, 0}, {0, true, 0}, {0, true, 0},
        {0, true, 0}},
       0,
       true},
      {"EPIPE after a partial write", {{0, false, 3}, {EPIPE, false, 0}}, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VectoredOutput out;
    out.script = c.script;
    we_stream s = out.stream();
    we_frame_writer w;
    ASSERT_EQ(we_frame_writer_init(&w, &s), 0);
    std::string expected;
    for (const std::string& p : {std::string("first"), std::string("second")}) {
      ASSERT_EQ(we_frame_writer_enqueue(&w, p.data(), p.size()), WE_ENQUEUE_OK);
      expected += frame(p);
    }
    we_frame_writer_close(&w);
    EXPECT_EQ(we_frame_writer_run(&w), c.result);
    EXPECT_EQ(we_frame_writer_failed(&w), c.result != 0);
    if (c.whole) {
      EXPECT_EQ(out.bytes(), expected);
    } else {
      EXPECT_LT(out.bytes().size(), expected.size());
      // A failed writer has dropped its queue, so count is 0 even though the frames never fully
      // left.
      EXPECT_EQ(w.count, 0u);
    }
    we_frame_writer_destroy(&w);
  }
}

// drain_once keeps its promise of one frame per call, gathered writes or not.
TEST_F(GatheredWrites, DrainOnceWritesOneFrame) {
  ASSERT_EQ(we_frame_writer_enqueue(&writer_, "one", 3), WE_ENQUEUE_OK);
  ASSERT_EQ(we_frame_writer_enqueue(&writer_, "two", 3), WE_ENQUEUE_OK);
  // Each drain_once call offers a single buffer, so only "one" is written even though "two" is
  // queued too.
  EXPECT_EQ(we_frame_writer_drain_once(&writer_), 1);
  EXPECT_EQ(output_.bytes(), frame("one"));
  EXPECT_EQ(we_frame_writer_drain_once(&writer_), 1);
  EXPECT_EQ(we_frame_writer_drain_once(&writer_), 0);
  EXPECT_EQ(output_.bytes(), frame("one") + frame("two"));
  EXPECT_EQ(output_.buffersPerCall(), (std::vector<int>{1, 1}));
}

// A real non-blocking pipe that is full: the writer waits until the reader makes room
// instead of failing, and every frame arrives whole.
TEST(FrameWriterPipe, FullNonBlockingOutputWaitsForTheReader) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
  // Each of the 8 payloads is half the pipe's capacity, about four times what the pipe can hold,
  // so writev must meet EAGAIN and wait.
  const int capacity = fcntl(p[1], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  we_stream s{};
  we_os_fd_stream(p[1], &s);
  we_frame_writer w;
  ASSERT_EQ(we_frame_writer_init(&w, &s), 0);
  std::string expected;
  for (int i = 0; i < 8; ++i) {
    std::string payload(static_cast<size_t>(capacity) / 2, static_cast<char>('a' + i));
    ASSERT_EQ(we_frame_writer_enqueue(&w, payload.data(), payload.size()), WE_ENQUEUE_OK);
    expected += frame(payload);
  }
  we_frame_writer_close(&w);
  std::atomic<int32_t> result{99};
  std::thread writer([&] { result = we_frame_writer_run(&w); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the pipe is full by now
  EXPECT_EQ(result.load(), 99);
  std::string got;
  char buffer[65536];
  // The test drains the pipe until all expected bytes arrive; each read must return data, since
  // the writer keeps refilling the pipe.
  while (got.size() < expected.size()) {
    const ssize_t n = read(p[0], buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    got.append(buffer, static_cast<size_t>(n));
  }
  writer.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(we_frame_writer_failed(&w));
  we_frame_writer_destroy(&w);
  close(p[0]);
  close(p[1]);
}

}  // namespace
