/*
 * Bounds the process's exit once its input closes or the main thread reports that the request loop
 * ended. A background thread polls a wake pipe and the input descriptor. When the clock shared
 * through clockStart outruns deadlineMs, it calls the expiry function with the stage the main
 * thread last stored. The main thread calls start, then stage and clock as shutdown proceeds, and
 * finish last.
 */
#include "host/shutdown_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "diag/diag.h"
#include "platform/os.h"

namespace {

// Indexed by we_shutdown_stage values, so the order must match the enum.
constexpr const char* kStageNames[] = {"main", "worker", "watcher", "connections", "writer"};

void log_and_exit(const char* stage) {
  we_diag_fields f{};
  f.reason = stage;
  f.hasExitCode = true;
  f.exitCode = 1;
  we_diag_emit(WE_DIAG_ERROR, WE_DIAG_SHUTDOWN_STUCK, &f);
  // _exit runs no atexit handler or destructor, so nothing stuck can hold the exit.
  _exit(1);
}

// The compare-exchange from 0 lets only the first caller, hang-up or main thread, set the start;
// the +1 keeps a monotonic reading of 0 apart from "not running".
void start_clock(we_shutdown_guard* guard) {
  uint64_t none = 0;
  (void)guard->clockStart.compare_exchange_strong(none, we_os_monotonic_ms() + 1);
}

void wake(we_shutdown_guard* guard) {
  const char byte = 1;
  // A full pipe already holds a wake-up; nothing else can fail here.
  while (write(guard->wake[1], &byte, 1) < 0 && errno == EINTR) {
  }
}

void* guard_main(void* argument) {
  auto* guard = static_cast<we_shutdown_guard*>(argument);
  bool watchInput = guard->inputFd >= 0;
  for (;;) {
    if (guard->finished.load()) return nullptr;
    int timeout = -1;
    const uint64_t start = guard->clockStart.load();
    if (start != 0) {
      // Example: a start at monotonic 1000 stores 1001; at 1800 elapsed is 800, so with a deadline
      // of 2500 poll waits 1700 ms.
      const uint64_t elapsed = we_os_monotonic_ms() + 1 - start;
      if (elapsed >= guard->deadlineMs) {
        // Rechecked so that a shutdown finishing just as the deadline passed is not reported as
        // stuck.
        if (guard->finished.load()) return nullptr;
        (guard->expire != nullptr ? guard->expire
                                  : log_and_exit)(we_shutdown_stage_name(guard->stage.load()));
        return nullptr;
      }
      timeout = static_cast<int>(guard->deadlineMs - elapsed);
      watchInput = false;  // the clock runs; the input has nothing more to say
    }
    struct pollfd fds[2] = {};
    fds[0].fd = guard->wake[0];
    fds[0].events = POLLIN;
    // No events asked: poll reports only the hang-up (or an error), never pending input.
    fds[1].fd = guard->inputFd;
    const nfds_t count = watchInput ? 2 : 1;
    if (poll(fds, count, timeout) < 0) continue;  // EINTR; anything else cannot happen here
    if ((fds[0].revents & POLLIN) != 0) {
      char drain[16];
      // The pipe is non-blocking, so draining stops at empty, and several wake-ups collapse into
      // one.
      while (read(guard->wake[0], drain, sizeof drain) > 0) {
      }
    }
    if (watchInput && (fds[1].revents & (POLLHUP | POLLERR)) != 0) start_clock(guard);
    // POLLNVAL means the descriptor is no longer open; dropping it keeps poll from returning at
    // once on every pass.
    if (watchInput && (fds[1].revents & POLLNVAL) != 0) watchInput = false;
  }
}

}  // namespace

const char* we_shutdown_stage_name(int32_t stage) {
  // Any stage outside the table, negative included, is named "main".
  return stage >= 0 && stage < static_cast<int32_t>(sizeof kStageNames / sizeof kStageNames[0])
             ? kStageNames[stage]
             : "main";
}

void we_shutdown_guard_init(we_shutdown_guard* guard) {
  guard->inputFd = -1;
  guard->deadlineMs = WE_SHUTDOWN_DEADLINE_MS;
  guard->expire = nullptr;
  guard->stage.store(WE_SHUTDOWN_MAIN);
  guard->clockStart.store(0);
  guard->finished.store(false);
  guard->wake[0] = -1;
  guard->wake[1] = -1;
  guard->thread = we_thread{};
  guard->started = false;
}

int32_t we_shutdown_guard_start(we_shutdown_guard* guard, int input_fd, uint64_t deadline_ms,
                                void (*expire)(const char* stage)) {
  // A second start while running is refused and leaves the running thread and its pipe as they
  // are.
  if (guard->started) return -1;
  guard->inputFd = input_fd;
  guard->deadlineMs = deadline_ms;
  guard->expire = expire;
  guard->stage.store(WE_SHUTDOWN_MAIN);
  guard->clockStart.store(0);
  guard->finished.store(false);
  if (pipe(guard->wake) != 0) return -1;
  for (int fd : guard->wake) {
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
      // started is still false here, so finish only closes the pipe ends and joins nothing.
      we_shutdown_guard_finish(guard);
      return -1;
    }
  }
  if (we_thread_start(&guard->thread, guard_main, guard) != 0) {
    we_shutdown_guard_finish(guard);
    return -1;
  }
  guard->started = true;
  return 0;
}

void we_shutdown_guard_stage(we_shutdown_guard* guard, we_shutdown_stage stage) { guard->stage.store(stage); }

void we_shutdown_guard_clock(we_shutdown_guard* guard) {
  if (!guard->started) return;
  start_clock(guard);
  wake(guard);
}

void we_shutdown_guard_finish(we_shutdown_guard* guard) {
  if (guard->started) {
    // finished is stored before the wake-up, so the woken loop sees it and returns, and the join
    // cannot hang on a poll with no timeout.
    guard->finished.store(true);
    wake(guard);
    we_thread_join(&guard->thread, nullptr);
    guard->started = false;
  }
  // Runs whether or not the thread started and resets each end to -1, so a second call closes
  // nothing twice.
  for (int& fd : guard->wake) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}
