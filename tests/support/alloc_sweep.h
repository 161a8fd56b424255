// Allocation-failure sweeps: arming the budgets in either failure mode, the loop over the
// failing allocation's index, a count of the allocator's live blocks, and the streams a
// sweep drives a whole host through (input fed frame by frame through a pipe, output that
// can be waited on frame by frame).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os.h"

namespace we::test {

// Transient: only the k-th allocation (from 0) fails, the rest succeed.
// Persistent: the k-th and every later allocation fail.
enum class FailMode { Transient, Persistent };
const char* mode_name(FailMode mode);

// Process-wide budgets, so that every thread's allocations are counted in one sequence.
void arm_failure(FailMode mode, int64_t k);
// Lifts the failure; returns whether it refused any allocation since arm_failure.
bool disarm_failure();

// Runs run(k) for k = 0, stride, 2 * stride, ... until a run reports (false) that it did not
// reach the injected failure. Returns the number of runs, or -1 when `limit` runs all
// reached it (a sweep that never ends is a failure of its own). A run that reports a test
// failure stops the sweep too (the first broken k is the useful one).
int64_t sweep(int64_t stride, int64_t limit, const std::function<bool(int64_t k)>& run);

// Counts the blocks the we_ allocator has handed out and not taken back, through the test
// hooks, from construction on. One at a time; construct and destroy it while no other
// thread allocates.
class LiveBlocks {
 public:
  LiveBlocks();
  ~LiveBlocks();
  LiveBlocks(const LiveBlocks&) = delete;
  LiveBlocks& operator=(const LiveBlocks&) = delete;
  int64_t live() const;
};

// Input the test feeds while the host reads it: a pipe whose read end is a cancel-aware
// descriptor stream.
class PipeInput {
 public:
  PipeInput();
  ~PipeInput();
  PipeInput(const PipeInput&) = delete;
  PipeInput& operator=(const PipeInput&) = delete;
  we_stream stream();
  // Writes one native-messaging frame.
  void send(const std::string& payload);
  // End of input.
  void close();

 private:
  int read_ = -1;
  int write_ = -1;
  we_stream stream_{};
};

// Output collector whose frames can be waited for.
class FrameOutput {
 public:
  we_stream stream();
  std::vector<std::string> frames() const;
  size_t count() const;
  // Waits until at least n whole frames arrived or stop() returns true (checked every few
  // milliseconds, without the output's lock) or the timeout passes; true when the n frames
  // are there.
  bool wait_frames(size_t n, const std::function<bool()>& stop, int timeout_ms = 10000) const;

 private:
  static ssize_t write(intptr_t context, const void* data, size_t length);
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string bytes_;
  std::vector<std::string> frames_;
  size_t parsed_ = 0;
};

}  // namespace we::test
