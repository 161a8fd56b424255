// The bound on the bridge's exit: once its input has closed, the host is gone within
// WE_SHUTDOWN_DEADLINE_MS whatever is stuck (a frozen pcscd holding the main thread in a
// PC/SC call, a card that never answers holding the worker, a browser that keeps the output
// open without reading holding the writer). A shutdown that is not stuck ends as before.
//
// A thread of its own watches two things: the input descriptor, for the hang-up that tells
// the browser closed it (noticed while the main thread is busy in a handler and not reading;
// the watch never reads, so the main thread's reads are untouched), and the main thread's
// word that the request loop has ended. Either starts the clock. The main thread names each
// stage of its shutdown as it enters it; when the clock runs out before the shutdown
// finishes, the expiry function is called with the name of the stage that is stuck: by
// default it logs shutdown_stuck (error, reason=the stage, exitCode=1) and ends the process
// at once with status 1 (_exit: no handler or destructor can block it).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/thread.h"

// With the hang-up noticed at once and _exit immediate, the process is gone within 3 s.
inline constexpr uint64_t WE_SHUTDOWN_DEADLINE_MS = 2500;

// What the main thread is doing, for the log line that names what was stuck.
enum we_shutdown_stage : int32_t {
  WE_SHUTDOWN_MAIN = 0,         // "main": the request loop, a handler in it, the last steps
  WE_SHUTDOWN_WORKER = 1,       // "worker": waiting for the transaction worker to finish
  WE_SHUTDOWN_WATCHER = 2,      // "watcher": waiting for the reader watcher to stop
  WE_SHUTDOWN_CONNECTIONS = 3,  // "connections": closing connections, releasing the PC/SC context
  WE_SHUTDOWN_WRITER = 4,       // "writer": waiting for the output to be written
};

const char* we_shutdown_stage_name(int32_t stage);

struct we_shutdown_guard {
  int inputFd;                        // watched for hang-up; -1: only the main thread starts the clock
  uint64_t deadlineMs;                // from the clock's start
  void (*expire)(const char* stage);  // null: log shutdown_stuck and _exit(1)
  std::atomic<int32_t> stage;
  std::atomic<uint64_t> clockStart;  // monotonic ms + 1 when the clock runs; 0 before
  std::atomic<bool> finished;
  int wake[2];  // a pipe: the main thread wakes the guard's wait
  we_thread thread;
  bool started;
};

// Not running, stage main. Cannot fail.
void we_shutdown_guard_init(we_shutdown_guard* guard);
// Starts the guard's thread. 0 or -1 (nothing left to undo).
[[nodiscard]] int32_t we_shutdown_guard_start(we_shutdown_guard* guard, int input_fd, uint64_t deadline_ms,
                                              void (*expire)(const char* stage));
// Main thread: the stage it enters now.
void we_shutdown_guard_stage(we_shutdown_guard* guard, we_shutdown_stage stage);
// Main thread: the request loop has ended; the clock runs (if the hang-up has not started it).
void we_shutdown_guard_clock(we_shutdown_guard* guard);
// Main thread: the shutdown is done; stops and joins the guard. Safe when not started, twice.
void we_shutdown_guard_finish(we_shutdown_guard* guard);
