/*
 * Drives allocation-failure sweeps for tests and supplies the probes they use. arm_failure and
 * disarm_failure set and lift the process-wide we_alloc budgets. sweep calls a test body with
 * rising failure indices and stops at the first index the body no longer reaches, or at the first
 * new gtest failure. LiveBlocks installs the allocator's hooks to count blocks still handed out.
 * PipeInput and FrameOutput carry length-prefixed frames into and out of a host: PipeInput writes
 * them into a pipe whose read end is wrapped as a we_stream, and FrameOutput rebuilds frames from
 * whatever chunks the host writes and wakes its waiters.
 */
#include "support/alloc_sweep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/alloc.h"

namespace we::test {

const char* mode_name(FailMode mode) { return mode == FailMode::Transient ? "transient" : "persistent"; }

void arm_failure(FailMode mode, int64_t k) {
  if (mode == FailMode::Transient) {
    we_alloc_fail_once(k);
  } else {
    we_alloc_fail_after(k);
  }
}

bool disarm_failure() {
  // The refusal count is read before the budget is lifted; any count above zero means the armed
  // index was reached during the run.
  const bool reached = __atomic_load_n(&we_alloc_refused, __ATOMIC_RELAXED) > 0;
  we_alloc_fail_after(-1);
  return reached;
}

int64_t sweep(int64_t stride, int64_t limit, const std::function<bool(int64_t k)>& run) {
  // A stride below 1 would leave k standing still or moving backwards, so it is raised to 1.
  if (stride < 1) stride = 1;
  // Counts the failed parts of the current gtest test, so a failure inside run() is noticed even
  // when run() still returns true.
  const auto failed_parts = [] {
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); ++i) failed += result->GetTestPartResult(i).failed() ? 1 : 0;
    return failed;
  };
  const int failed_before = failed_parts();
  int64_t runs = 0;
  // The loop ends on the run count, not on k: with stride 3 and limit 4, k takes 0, 3, 6 and 9,
  // and then -1 is returned.
  for (int64_t k = 0; runs < limit; k += stride) {
    runs += 1;
    const bool reached = run(k);
    // Checked before reached, so a broken k stops the sweep even when that run also reached the
    // failure.
    if (failed_parts() != failed_before) {
      ADD_FAILURE() << "first failing k: " << k;
      return runs;
    }
    if (!reached) return runs;
  }
  return -1;
}

// ---- LiveBlocks -------------------------------------------------------------------------

namespace {

std::atomic<int64_t> g_live{0};
std::atomic<bool> g_counting{false};

void count_alloc(void*, size_t) { g_live.fetch_add(1, std::memory_order_relaxed); }
void count_free(void*) { g_live.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace

LiveBlocks::LiveBlocks() {
  // exchange(true) returns the previous flag, so a second live instance trips the expectation; the
  // two hooks below are global and would be shared.
  EXPECT_FALSE(g_counting.exchange(true)) << "one LiveBlocks at a time";
  g_live.store(0);
  we_alloc_hook = count_alloc;
  we_free_hook = count_free;
}

LiveBlocks::~LiveBlocks() {
  we_alloc_hook = nullptr;
  we_free_hook = nullptr;
  g_counting.store(false);
}

int64_t LiveBlocks::live() const { return g_live.load(); }

// ---- PipeInput --------------------------------------------------------------------------

PipeInput::PipeInput() {
  int fds[2] = {-1, -1};
  // O_CLOEXEC keeps both descriptors out of child processes.
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0) << std::strerror(errno);
  read_ = fds[0];
  write_ = fds[1];
  // The read end becomes the stream the host reads, while write_ stays with the test.
  we_os_fd_stream(read_, &stream_);
}

PipeInput::~PipeInput() {
  close();
  // close() ends the write side first, so a reader sees end of input before its own descriptor is
  // closed.
  if (read_ >= 0) ::close(read_);
}

we_stream PipeInput::stream() { return stream_; }

void PipeInput::send(const std::string& payload) {
  ASSERT_GE(write_, 0) << "input already closed";
  // Frame layout is a 4-byte length in host byte order followed by the payload; "hi" goes out as
  // the length 2 in four bytes, then two bytes.
  std::string bytes(4, '\0');
  const uint32_t length = static_cast<uint32_t>(payload.size());
  std::memcpy(bytes.data(), &length, 4);
  bytes += payload;
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::write(write_, bytes.data() + at, bytes.size() - at);
    // A write interrupted by a signal is retried; a partial write advances at and the loop writes
    // the rest.
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << std::strerror(errno);
    at += static_cast<size_t>(n);
  }
}

void PipeInput::close() {
  if (write_ >= 0) ::close(write_);
  write_ = -1;
}

// ---- FrameOutput ------------------------------------------------------------------------

we_stream FrameOutput::stream() { return we_stream{reinterpret_cast<intptr_t>(this), nullptr, &FrameOutput::write}; }

// context carries the FrameOutput pointer that stream() placed in the we_stream.
ssize_t FrameOutput::write(intptr_t context, const void* data, size_t length) {
  auto* self = reinterpret_cast<FrameOutput*>(context);
  std::lock_guard<std::mutex> hold(self->mutex_);
  self->bytes_.append(static_cast<const char*>(data), length);
  // parsed_ marks the first byte not yet cut into a frame, and each pass takes one whole frame.
  // With 7 bytes buffered past parsed_ and a header length of 5, left - 4 is 3, which is less than
  // 5, so the frame waits for the next write.
  for (;;) {
    const size_t left = self->bytes_.size() - self->parsed_;
    if (left < 4) break;
    uint32_t size = 0;
    std::memcpy(&size, self->bytes_.data() + self->parsed_, 4);
    if (left - 4 < size) break;
    self->frames_.push_back(self->bytes_.substr(self->parsed_ + 4, size));
    self->parsed_ += 4 + size;
  }
  // Waiters are woken on every write, even one that completed no frame; they recheck the count
  // themselves.
  self->changed_.notify_all();
  return static_cast<ssize_t>(length);
}

std::vector<std::string> FrameOutput::frames() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return frames_;
}

size_t FrameOutput::count() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return frames_.size();
}

bool FrameOutput::wait_frames(size_t n, const std::function<bool()>& stop, int timeout_ms) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(mutex_);
      if (frames_.size() >= n) return true;
      // The short wait bounds how long it takes before stop() and the deadline are checked again.
      changed_.wait_for(hold, std::chrono::milliseconds(2));
      if (frames_.size() >= n) return true;
    }
    // Without the lock: the predicate may look at the output too.
    if (stop && stop()) return count() >= n;
    // The deadline is checked only after at least one wait, so a zero timeout still waits once,
    // for about two milliseconds.
    if (std::chrono::steady_clock::now() >= end) return false;
  }
}

}  // namespace we::test
