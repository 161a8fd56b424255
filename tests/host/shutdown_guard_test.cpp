// The exit deadline on its own: what starts the clock (the input's hang-up, the end of the
// request loop), what the expiry is told (the stage the main thread was in), what it does
// by default (one log line, exit status 1), and that a shutdown finished in time is left
// alone.
#include "host/shutdown_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "diag/diag.h"
#include "platform/os.h"

namespace {

using namespace std::chrono_literals;

// What the test expiry saw: the stage and when (monotonic ms); one guard at a time.
std::atomic<int> g_expired{0};
std::atomic<uint64_t> g_expired_at{0};
std::string g_stage;

void record_expiry(const char* stage) {
  g_stage = stage;
  g_expired_at.store(we_os_monotonic_ms());
  g_expired.fetch_add(1);
}

bool wait_expired(int timeout_ms) {
  const uint64_t end = we_os_monotonic_ms() + static_cast<uint64_t>(timeout_ms);
  while (g_expired.load() == 0 && we_os_monotonic_ms() < end) std::this_thread::sleep_for(1ms);
  return g_expired.load() != 0;
}

class ShutdownGuard : public testing::Test {
 protected:
  void SetUp() override {
    g_expired.store(0);
    g_expired_at.store(0);
    g_stage.clear();
    ASSERT_EQ(pipe2(input_, O_CLOEXEC), 0);
    we_shutdown_guard_init(&guard_);
  }
  void TearDown() override {
    we_shutdown_guard_finish(&guard_);
    for (int fd : input_) {
      if (fd >= 0) close(fd);
    }
  }
  void close_writer() {
    close(input_[1]);
    input_[1] = -1;
  }

  static constexpr uint64_t kDeadlineMs = 300;
  int input_[2] = {-1, -1};
  we_shutdown_guard guard_;
};

// The browser closes the input while the main thread is busy elsewhere (it never reads):
// the clock runs from the hang-up and the expiry names the stage the main thread is in.
TEST_F(ShutdownGuard, HangUpOfTheInputStartsTheClock) {
  ASSERT_EQ(we_shutdown_guard_start(&guard_, input_[0], kDeadlineMs, record_expiry), 0);
  we_shutdown_guard_stage(&guard_, WE_SHUTDOWN_WORKER);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(g_expired.load(), 0) << "an open input starts nothing";
  const uint64_t closed = we_os_monotonic_ms();
  close_writer();
  ASSERT_TRUE(wait_expired(3000));
  const uint64_t waited = g_expired_at.load() - closed;
  EXPECT_GE(waited, kDeadlineMs);
  EXPECT_LT(waited, kDeadlineMs + 500);
  EXPECT_EQ(g_stage, "worker");
}

// Unread requests in the pipe do not hide the hang-up, and the watch takes none of them.
TEST_F(ShutdownGuard, HangUpWithInputStillUnreadStartsTheClockAndLeavesTheInput) {
  ASSERT_EQ(we_shutdown_guard_start(&guard_, input_[0], kDeadlineMs, record_expiry), 0);
  ASSERT_EQ(write(input_[1], "abc", 3), 3);
  close_writer();
  ASSERT_TRUE(wait_expired(3000));
  EXPECT_EQ(g_stage, "main");
  char buffer[8];
  EXPECT_EQ(read(input_[0], buffer, sizeof buffer), 3);
  EXPECT_EQ(read(input_[0], buffer, sizeof buffer), 0);
}

// The end of the request loop starts the clock too (an input that is not watched, or a loop
// ended by a write failure); the stage is the last one named.
TEST_F(ShutdownGuard, EndOfTheLoopStartsTheClock) {
  ASSERT_EQ(we_shutdown_guard_start(&guard_, -1, kDeadlineMs, record_expiry), 0);
  const uint64_t ended = we_os_monotonic_ms();
  we_shutdown_guard_clock(&guard_);
  we_shutdown_guard_stage(&guard_, WE_SHUTDOWN_WATCHER);
  we_shutdown_guard_stage(&guard_, WE_SHUTDOWN_WRITER);
  ASSERT_TRUE(wait_expired(3000));
  EXPECT_GE(g_expired_at.load() - ended, kDeadlineMs);
  EXPECT_EQ(g_stage, "writer");
  // A second start of the clock does not move it.
  we_shutdown_guard_clock(&guard_);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(g_expired.load(), 1);
}

// A shutdown that finishes in time: no expiry, and finishing joins the guard at once.
TEST_F(ShutdownGuard, ShutdownFinishedInTimeIsLeftAlone) {
  ASSERT_EQ(we_shutdown_guard_start(&guard_, input_[0], kDeadlineMs, record_expiry), 0);
  close_writer();
  we_shutdown_guard_clock(&guard_);
  we_shutdown_guard_stage(&guard_, WE_SHUTDOWN_WRITER);
  std::this_thread::sleep_for(50ms);
  const uint64_t before = we_os_monotonic_ms();
  we_shutdown_guard_finish(&guard_);
  EXPECT_LT(we_os_monotonic_ms() - before, 100u);
  std::this_thread::sleep_for(std::chrono::milliseconds(kDeadlineMs + 100));
  EXPECT_EQ(g_expired.load(), 0);
  we_shutdown_guard_finish(&guard_);  // twice: nothing to do
}

// Without the input ever closing and without the loop ending, nothing happens however long.
TEST_F(ShutdownGuard, NothingRunsTheClockWhileTheHostWorks) {
  ASSERT_EQ(we_shutdown_guard_start(&guard_, input_[0], 50, record_expiry), 0);
  ASSERT_EQ(write(input_[1], "x", 1), 1);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(g_expired.load(), 0);
}

TEST(ShutdownStage, Names) {
  EXPECT_STREQ(we_shutdown_stage_name(WE_SHUTDOWN_MAIN), "main");
  EXPECT_STREQ(we_shutdown_stage_name(WE_SHUTDOWN_WORKER), "worker");
  EXPECT_STREQ(we_shutdown_stage_name(WE_SHUTDOWN_WATCHER), "watcher");
  EXPECT_STREQ(we_shutdown_stage_name(WE_SHUTDOWN_CONNECTIONS), "connections");
  EXPECT_STREQ(we_shutdown_stage_name(WE_SHUTDOWN_WRITER), "writer");
  EXPECT_STREQ(we_shutdown_stage_name(99), "main");
  EXPECT_STREQ(we_shutdown_stage_name(-1), "main");
}

// The default expiry, in a child of its own: one log line naming the stage, then the
// process ends at once with status 1 while another of its threads is still stuck.
TEST(ShutdownGuardDefault, LogsTheStuckStageAndExitsOne) {
  int log[2];
  ASSERT_EQ(pipe(log), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(10);
    close(log[0]);
    dup2(log[1], 2);
    we_diag_set_versions("1.0.0", "v1");
    we_shutdown_guard guard;
    we_shutdown_guard_init(&guard);
    if (we_shutdown_guard_start(&guard, -1, 100, nullptr) != 0) _exit(3);
    we_shutdown_guard_stage(&guard, WE_SHUTDOWN_CONNECTIONS);
    we_shutdown_guard_clock(&guard);
    for (;;) pause();  // stuck for good
  }
  close(log[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(log[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(log[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(text,
            "event=shutdown_stuck severity=error reason=connections exitCode=1 bridge=1.0.0 contract=v1\n");
}

}  // namespace
