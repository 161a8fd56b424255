// Descriptor streams, stream kinds, the standard-stream check, SIGPIPE, clocks,
// entropy and the input cancel.
#include "platform/os.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"

namespace {

using we_test::run_in_child;

// Descriptors of every kind the checks distinguish; closed at the end of the test.
struct Descriptors {
  int pipe_read = -1, pipe_write = -1;
  int file = -1;
  int dev_null = -1;
  int socket_a = -1, socket_b = -1;
  int pty_master = -1, pty_slave = -1;
  int directory = -1;
  int closed = -1;

  bool open_all() {
    int p[2];
    if (pipe(p) != 0) return false;
    pipe_read = p[0];
    pipe_write = p[1];
    char name[] = "/tmp/we_os_test_XXXXXX";
    file = mkstemp(name);
    if (file < 0) return false;
    // Unlinking at once leaves an open regular file with no name, so nothing stays behind in /tmp
    // after it is closed.
    unlink(name);
    dev_null = open("/dev/null", O_RDWR);
    int s[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, s) != 0) return false;
    socket_a = s[0];
    socket_b = s[1];
    // O_NOCTTY keeps the test process from taking the pty as its controlling terminal. grantpt and
    // unlockpt must succeed before the slave side can be opened.
    pty_master = posix_openpt(O_RDWR | O_NOCTTY);
    if (pty_master < 0 || grantpt(pty_master) != 0 || unlockpt(pty_master) != 0) return false;
    const char* slave_name = ptsname(pty_master);
    if (slave_name == nullptr) return false;
    pty_slave = open(slave_name, O_RDWR | O_NOCTTY);
    directory = open("/tmp", O_RDONLY | O_DIRECTORY);
    // A descriptor number that is certainly not open.
    closed = dup(dev_null);
    close(closed);
    // The opens that return early report their own failure; the remaining three are checked
    // together here.
    return dev_null >= 0 && pty_slave >= 0 && directory >= 0;
  }

  ~Descriptors() {
    // closed is left out because its number was already closed in open_all and may since have been
    // reused.
    for (int fd : {pipe_read, pipe_write, file, dev_null, socket_a, socket_b, pty_master, pty_slave, directory})
      if (fd >= 0) close(fd);
  }
};

TEST(StreamKind, EachDescriptorTypeHasItsCode) {
  Descriptors d;
  ASSERT_TRUE(d.open_all());
  struct Case {
    const char* name;
    int fd;
    int32_t kind;
  };
  // /dev/null, a directory, a closed descriptor and a negative one all map to WE_STREAM_OTHER. The
  // kind alone cannot tell these apart.
  const Case cases[] = {
      {"pipe read end", d.pipe_read, WE_STREAM_PIPE},
      {"pipe write end", d.pipe_write, WE_STREAM_PIPE},
      {"regular file", d.file, WE_STREAM_FILE},
      {"/dev/null is a character device but no terminal", d.dev_null, WE_STREAM_OTHER},
      {"socket", d.socket_a, WE_STREAM_SOCKET},
      {"pty slave is a terminal", d.pty_slave, WE_STREAM_TERMINAL},
      {"directory", d.directory, WE_STREAM_OTHER},
      {"closed descriptor", d.closed, WE_STREAM_OTHER},
      {"negative descriptor", -1, WE_STREAM_OTHER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(we_os_stream_kind(c.fd), c.kind);
  }
}

TEST(StandardStreams, CheckJudgesInputFirstThenOutput) {
  Descriptors d;
  ASSERT_TRUE(d.open_all());
  int p2[2];
  ASSERT_EQ(pipe(p2), 0);
  struct Case {
    const char* name;
    int in;   // descriptor to place on 0, or -1 to close 0
    int out;  // descriptor to place on 1, or -1 to close 1
    int32_t expected;
  };
  // The expected value is WE_STREAM_OK_PIPES only when both ends are pipes. Otherwise it is the
  // kind of the first stream that is not a pipe, input before output, so terminal input with file
  // output gives TERMINAL.
  const Case cases[] = {
      {"both pipes", d.pipe_read, p2[1], WE_STREAM_OK_PIPES},
      {"pipe in, terminal out", d.pipe_read, d.pty_slave, WE_STREAM_TERMINAL},
      {"pipe in, file out", d.pipe_read, d.file, WE_STREAM_FILE},
      {"pipe in, socket out", d.pipe_read, d.socket_a, WE_STREAM_SOCKET},
      {"pipe in, /dev/null out", d.pipe_read, d.dev_null, WE_STREAM_OTHER},
      {"pipe in, directory out", d.pipe_read, d.directory, WE_STREAM_OTHER},
      {"pipe in, closed out", d.pipe_read, -1, WE_STREAM_OTHER},
      {"/dev/null in", d.dev_null, p2[1], WE_STREAM_OTHER},
      {"file in", d.file, p2[1], WE_STREAM_FILE},
      {"socket in", d.socket_a, p2[1], WE_STREAM_SOCKET},
      {"terminal in, pipe out", d.pty_slave, p2[1], WE_STREAM_TERMINAL},
      {"terminal in, file out: input decides", d.pty_slave, d.file, WE_STREAM_TERMINAL},
      {"file in, terminal out: input decides", d.file, d.pty_slave, WE_STREAM_FILE},
      {"closed in", -1, p2[1], WE_STREAM_OTHER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs in a child because it rewires descriptors 0 and 1 for the whole process. The
    // result comes back as the child's exit status.
    const int status = run_in_child([&] {
      if (c.in >= 0) {
        if (dup2(c.in, 0) != 0) return 100;
      } else {
        close(0);
      }
      if (c.out >= 0) {
        if (dup2(c.out, 1) != 1) return 101;
      } else {
        close(1);
      }
      return static_cast<int>(we_os_validate_standard_streams());
    });
    EXPECT_EQ(status, c.expected);
  }
  close(p2[0]);
  close(p2[1]);
}

TEST(Streams, StandardStreamsAreOneStaticRecordEach) {
  we_stream* in = we_os_stdin_stream();
  ASSERT_NE(in, nullptr);
  // The stdin record carries descriptor 0 as its context and the stdout record carries 1.
  EXPECT_EQ(in->context, 0);
  ASSERT_NE(in->read, nullptr);
  ASSERT_NE(in->write, nullptr);
  in->read = nullptr;  // every call re-initialises the record
  in->context = 42;
  EXPECT_EQ(we_os_stdin_stream(), in);
  EXPECT_EQ(in->context, 0);
  EXPECT_NE(in->read, nullptr);

  we_stream* out = we_os_stdout_stream();
  ASSERT_NE(out, nullptr);
  EXPECT_NE(out, in);
  EXPECT_EQ(out->context, 1);
  EXPECT_EQ(we_os_stdout_stream(), out);
}

TEST(Streams, DescriptorStreamReadsAndWritesAPipe) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  we_stream r{}, w{};
  // we_os_fd_stream fills a record the caller owns, with the descriptor as its context. r and w
  // need no cleanup beyond closing the pipe.
  we_os_fd_stream(p[0], &r);
  we_os_fd_stream(p[1], &w);
  EXPECT_EQ(r.context, p[0]);
  EXPECT_EQ(w.context, p[1]);
  EXPECT_EQ(w.write(w.context, "hello", 5), 5);
  char buf[16] = {};
  EXPECT_EQ(r.read(r.context, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  close(p[1]);
  EXPECT_EQ(r.read(r.context, buf, sizeof buf), 0);  // end of input
  close(p[0]);

  // On a failing system call, read and write return -1 and leave errno as the call set it.
  errno = 0;
  EXPECT_EQ(r.read(r.context, buf, sizeof buf), -1);  // descriptor now closed
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_EQ(w.write(w.context, "x", 1), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(Streams, WriteIsOneCallThatMayBeShort) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // Non-blocking, so a write that cannot fit returns at once instead of stalling the test.
  ASSERT_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
  // F_GETPIPE_SZ gives the pipe's buffer size. Twice that cannot fit in one write, so a
  // full-length result would mean the stream had retried.
  const int capacity = fcntl(p[1], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  std::vector<char> big(static_cast<size_t>(capacity) * 2, 'z');
  we_stream w{};
  we_os_fd_stream(p[1], &w);
  const ssize_t n = w.write(w.context, big.data(), big.size());
  EXPECT_GT(n, 0);
  EXPECT_LT(n, static_cast<ssize_t>(big.size()));  // no retry inside
  errno = 0;
  EXPECT_EQ(w.write(w.context, big.data(), big.size()), -1);  // full pipe
  EXPECT_EQ(errno, EAGAIN);
  close(p[0]);
  close(p[1]);
}

TEST(Streams, IgnoringSigpipeTurnsClosedPipeWriteIntoEpipe) {
  // The first child keeps SIGPIPE at its default disposition. Writing to a pipe whose read end is
  // closed then kills it, which shows up as 1000 + SIGPIPE.
  const int killed = run_in_child([] {
    int p[2];
    if (pipe(p) != 0) return 100;
    close(p[0]);
    we_stream w{};
    we_os_fd_stream(p[1], &w);
    (void)w.write(w.context, "x", 1);
    return 0;  // not reached: SIGPIPE kills the process
  });
  EXPECT_EQ(killed, 1000 + SIGPIPE);

  // The second child calls we_os_ignore_sigpipe, and the same write now fails with EPIPE. Each
  // part needs its own child because the disposition is process-wide.
  const int status = run_in_child([] {
    if (we_os_ignore_sigpipe() != 0) return 1;
    int p[2];
    if (pipe(p) != 0) return 100;
    close(p[0]);
    we_stream w{};
    we_os_fd_stream(p[1], &w);
    errno = 0;
    if (w.write(w.context, "x", 1) != -1) return 2;
    return errno == EPIPE ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
}

TEST(Clocks, MonotonicAndWallMillisecondsMatchTheSystemClocks) {
  timespec mono{}, real{};
  // The system clocks are read before the functions under test. The function values must therefore
  // be at least as large, and less than a second later to allow for scheduling.
  ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &mono), 0);
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &real), 0);
  const uint64_t m = we_os_monotonic_ms();
  const uint64_t w = we_os_wall_ms();
  // Nanoseconds are cut to whole milliseconds: 5 s and 999999999 ns give 5999 ms.
  const uint64_t mono_ms = static_cast<uint64_t>(mono.tv_sec) * 1000 + static_cast<uint64_t>(mono.tv_nsec) / 1000000;
  const uint64_t real_ms = static_cast<uint64_t>(real.tv_sec) * 1000 + static_cast<uint64_t>(real.tv_nsec) / 1000000;
  EXPECT_GE(m, mono_ms);
  EXPECT_LT(m - mono_ms, 1000u);
  EXPECT_GE(w, real_ms);
  EXPECT_LT(w - real_ms, 1000u);
  EXPECT_GT(w, 1600000000000u);  // milliseconds, not seconds

  uint64_t previous = we_os_monotonic_ms();
  for (int i = 0; i < 1000; ++i) {
    const uint64_t now = we_os_monotonic_ms();
    ASSERT_GE(now, previous);
    previous = now;
  }
  const uint64_t before = we_os_monotonic_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const uint64_t after = we_os_monotonic_ms();
  // 29 instead of 30 allows for both readings being cut to whole milliseconds. That can lower
  // their difference by just under one.
  EXPECT_GE(after - before, 29u);
}

// Records the size of every entropy request; fails the call numbered fail_at (1-based).
struct EntropyRecorder {
  // These are static so that the plain function hook can reach them; SetUp clears them before each
  // test.
  static inline std::vector<size_t> calls;
  static inline size_t fail_at = 0;
  static int hook(void* buffer, size_t length) {
    calls.push_back(length);
    // A fail_at of 0 never matches, because calls holds at least one entry after the push.
    if (calls.size() == fail_at) return -1;
    // Call n writes the byte n, so the test can read back which call filled which byte.
    std::memset(buffer, static_cast<int>(calls.size()), length);  // marks each call's span
    return 0;
  }
};

class RandomBytes : public ::testing::Test {
 protected:
  void SetUp() override {
    EntropyRecorder::calls.clear();
    EntropyRecorder::fail_at = 0;
    we_os_getentropy_hook = &EntropyRecorder::hook;
  }
  void TearDown() override { we_os_getentropy_hook = nullptr; }
};

TEST_F(RandomBytes, RequestsAtMost256BytesPerCall) {
  struct Case {
    size_t length;
    std::vector<size_t> calls;
  };
  // Requests go out in chunks of 256 with the remainder last: 600 = 256 + 256 + 88 and 1000 = 3
  // times 256 + 232. A zero length makes no call at all.
  const Case cases[] = {
      {0, {}},
      {1, {1}},
      {255, {255}},
      {256, {256}},
      {257, {256, 1}},
      {512, {256, 256}},
      {600, {256, 256, 88}},
      {1000, {256, 256, 256, 232}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    EntropyRecorder::calls.clear();
    // One extra byte past the length, preset to 0xEE, catches any write beyond the end.
    std::vector<unsigned char> buf(c.length + 1, 0xEE);
    EXPECT_EQ(we_os_random_bytes(buf.data(), c.length), 0);
    EXPECT_EQ(EntropyRecorder::calls, c.calls);
    // Each call filled its own consecutive span; nothing beyond the length was touched.
    for (size_t i = 0; i < c.length; ++i) ASSERT_EQ(buf[i], i / 256 + 1) << i;
    EXPECT_EQ(buf[c.length], 0xEE);
  }
}

TEST_F(RandomBytes, FirstFailingCallFailsTheWholeOperation) {
  // With call 2 failing on 600 bytes, call 1 fills the first 256-byte span and call 2 fails. The
  // last chunk is never requested.
  EntropyRecorder::fail_at = 2;
  std::vector<unsigned char> buf(600, 0);
  EXPECT_EQ(we_os_random_bytes(buf.data(), buf.size()), -1);
  EXPECT_EQ(EntropyRecorder::calls, (std::vector<size_t>{256, 256}));
  EXPECT_EQ(buf[0], 1);  // the first span was filled before the failure

  EntropyRecorder::calls.clear();
  EntropyRecorder::fail_at = 1;
  unsigned char one = 0;
  EXPECT_EQ(we_os_random_bytes(&one, 1), -1);
  EXPECT_EQ(EntropyRecorder::calls.size(), 1u);
}

TEST(RandomBytesReal, SystemEntropyFillsLargeBuffers) {
  // A null hook sends requests to the system entropy source.
  we_os_getentropy_hook = nullptr;
  std::vector<unsigned char> a(1000, 0), b(1000, 0);
  ASSERT_EQ(we_os_random_bytes(a.data(), a.size()), 0);
  ASSERT_EQ(we_os_random_bytes(b.data(), b.size()), 0);
  EXPECT_NE(a, b);
  // Every 256-byte span got random bytes (a missed span would stay zero).
  for (size_t start = 0; start < a.size(); start += 256) {
    size_t zeros = 0;
    const size_t end = std::min(a.size(), start + 256);
    for (size_t i = start; i < end; ++i) zeros += a[i] == 0;
    // Random bytes give about one zero in 256. Fewer than a quarter zeros per span therefore fails
    // only for a span left unfilled.
    EXPECT_LT(zeros, (end - start) / 4) << "span at " << start;
  }
}

// Waits until thread `tid` of this process is blocked in read(2), as the kernel reports it.
bool wait_until_blocked_in_read(pid_t tid) {
  // The kernel's syscall file starts with the number of the system call the thread is in. Polling
  // it up to 500 times at 2 ms intervals allows about a second.
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  for (int i = 0; i < 500; ++i) {
    std::ifstream f(path);
    long number = -1;
    // The armed thread waits in ppoll (pselect as built for macOS) before it reads.
    if (f >> number && (number == SYS_read || number == SYS_ppoll || number == SYS_pselect6)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TEST(InputCancel, CancelBeforeArmFailsAndSendsNothing) {
  const int status = run_in_child([] {
    // A SIGUSR1 with the default disposition would kill the process.
    if (we_os_input_cancel() != -1) return 1;
    if (we_os_input_cancelled()) return 2;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(InputCancel, BlockedReadInAnotherThreadFailsWithEcanceled) {
  enum {
    // Each enumerator names a step. The child returns the one that failed, or 0 when every step
    // passed.
    kPipe = 10, kArm, kCancelledEarly, kNotBlocked, kCancelResult, kReadResult, kErrno, kSlow,
    kFlag, kLaterRead, kLaterErrno, kReset, kAfterReset
  };
  const int status = run_in_child([]() -> int {
    int p[2];
    if (pipe(p) != 0) return kPipe;
    if (we_os_input_cancel_arm() != 0) return kArm;
    if (we_os_input_cancelled()) return kCancelledEarly;
    we_stream in{};
    we_os_fd_stream(p[0], &in);

    // This is the kernel thread id of the reading thread. The canceller waits until that thread is
    // seen blocked, so the cancel hits a read already in progress.
    const pid_t reader_tid = static_cast<pid_t>(syscall(SYS_gettid));
    std::atomic<int> cancel_result{99};
    std::atomic<bool> was_blocked{false};
    std::thread canceller([&] {
      was_blocked = wait_until_blocked_in_read(reader_tid);
      cancel_result = we_os_input_cancel();
    });
    char buf[8];
    const auto start = std::chrono::steady_clock::now();
    errno = 0;
    const ssize_t n = in.read(in.context, buf, sizeof buf);
    // errno is saved at once, before the calls that follow can change it.
    const int read_errno = errno;
    const auto waited = std::chrono::steady_clock::now() - start;
    canceller.join();
    if (!was_blocked) return kNotBlocked;
    if (cancel_result != 0) return kCancelResult;
    if (n != -1) return kReadResult;
    if (read_errno != ECANCELED) return kErrno;
    // A cancel that did not wake the read would leave it blocked until the child's alarm. Three
    // seconds bounds how late the wake-up may come.
    if (waited > std::chrono::seconds(3)) return kSlow;
    if (!we_os_input_cancelled()) return kFlag;

    // Input stays cancelled: even with data waiting, reads fail at once.
    if (write(p[1], "x", 1) != 1) return kPipe;
    errno = 0;
    if (in.read(in.context, buf, sizeof buf) != -1) return kLaterRead;
    if (errno != ECANCELED) return kLaterErrno;

    // reset returns 1, the flag as it was. After that, the byte written earlier is read normally.
    if (we_os_input_cancel_reset() != 1) return kReset;
    if (in.read(in.context, buf, sizeof buf) != 1 || buf[0] != 'x') return kAfterReset;
    return 0;
  });
  EXPECT_EQ(status, 0) << "failed step (see enum in test): " << status;
}

// Reads a pipe nothing is ever written to, on the armed thread: 0 when the read fails
// with ECANCELED; a read that blocked in the kernel waits until the child's alarm.
int read_idle_pipe_expecting_cancel() {
  int p[2];
  if (pipe(p) != 0) return 10;
  we_stream in{};
  we_os_fd_stream(p[0], &in);
  char buf[4];
  errno = 0;
  // A read that returns data or end of input instead of failing ends here with its own code.
  if (in.read(in.context, buf, sizeof buf) != -1) return 12;
  return errno == ECANCELED ? 0 : 13;
}

TEST(InputCancel, ReadStartedAfterCancelNeverBlocks) {
  const int status = run_in_child([]() -> int {
    if (we_os_input_cancel_arm() != 0) return 11;
    // The cancel runs to completion on another thread before the read starts. The read must
    // therefore notice a flag that is already set.
    std::thread t([] { (void)we_os_input_cancel(); });
    t.join();
    return read_idle_pipe_expecting_cancel();
  }, 5);
  EXPECT_EQ(status, 0);
}

TEST(InputCancel, CancelJustBeforeTheWaitIsNotLost) {
  const int status = run_in_child([]() -> int {
    if (we_os_input_cancel_arm() != 0) return 11;
    // The cancel lands after the reader's last look at the flag and before it waits.
    we_os_before_wait_hook = [] { std::thread([] { (void)we_os_input_cancel(); }).join(); };
    return read_idle_pipe_expecting_cancel();
  }, 5);
  EXPECT_EQ(status, 0);
}

TEST(InputCancel, InterruptionWithoutCancelKeepsReading) {
  const int status = run_in_child([]() -> int {
    int p[2];
    if (pipe(p) != 0) return 10;
    if (we_os_input_cancel_arm() != 0) return 11;
    // The same reading thread is needed twice: as a pthread handle for pthread_kill and as a
    // kernel id for the /proc check.
    const pthread_t reader = pthread_self();
    const pid_t reader_tid = static_cast<pid_t>(syscall(SYS_gettid));
    std::thread other([&] {
      // The signal alone (flag clear) interrupts the read; the stream must read again.
      if (wait_until_blocked_in_read(reader_tid)) pthread_kill(reader, SIGUSR1);
      // The data arrives 20 ms after the signal. A read interrupted by the signal must therefore
      // wait again to receive it.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      (void)!write(p[1], "ok", 2);
    });
    we_stream in{};
    we_os_fd_stream(p[0], &in);
    char buf[4] = {};
    const ssize_t n = in.read(in.context, buf, sizeof buf);
    other.join();
    if (n != 2) return 12;
    return std::memcmp(buf, "ok", 2) == 0 ? 0 : 13;
  });
  EXPECT_EQ(status, 0);
}

TEST(InputCancel, ResetReturnsPreviousFlag) {
  const int status = run_in_child([]() -> int {
    // Before any cancel, reset reports 0.
    if (we_os_input_cancel_reset() != 0) return 10;
    if (we_os_input_cancel_arm() != 0) return 11;
    if (we_os_input_cancel() != 0) return 12;  // signal to ourselves: the handler is empty
    if (!we_os_input_cancelled()) return 13;
    if (we_os_input_cancel_reset() != 1) return 14;
    if (we_os_input_cancelled()) return 15;
    // A second reset finds the flag clear and returns 0.
    if (we_os_input_cancel_reset() != 0) return 16;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
