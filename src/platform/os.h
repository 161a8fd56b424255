// Streams over descriptors, the standard-stream check, SIGPIPE, clocks,
// entropy and the input-cancel mechanism.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <sys/uio.h>

// A byte stream: the context is passed as the first argument of every function.
// read: bytes read, 0 at end of input, -1 with errno set.
// write: bytes written (possibly fewer than asked), -1 with errno set.
// writev (optional, null when the stream has none): the buffers in order as one write;
// bytes written (possibly fewer than all, possibly ending inside a buffer), -1 with errno.
// The descriptor streams make one system call per write or writev and never retry.
struct we_stream {
  intptr_t context;
  ssize_t (*read)(intptr_t context, void* buffer, size_t capacity);
  ssize_t (*write)(intptr_t context, const void* data, size_t length);
  ssize_t (*writev)(intptr_t context, const struct iovec* buffers, int count);
};

// Kind codes of a descriptor.
enum : int32_t {
  WE_STREAM_OK_PIPES = 0,  // result of the standard-stream check only
  WE_STREAM_PIPE = 1,
  WE_STREAM_FILE = 2,
  WE_STREAM_TERMINAL = 3,
  WE_STREAM_SOCKET = 4,
  WE_STREAM_OTHER = 5,
};

// The one static standard-input (descriptor 0) / standard-output (1) stream; re-initialised on each call.
we_stream* we_os_stdin_stream();
we_stream* we_os_stdout_stream();
// Fills a caller-owned stream for any descriptor. The read is cancel-aware.
void we_os_fd_stream(int fd, we_stream* out);
// 0 when standard input and output are both pipes, else the kind code of the first bad one.
[[nodiscard]] int32_t we_os_validate_standard_streams();
[[nodiscard]] int32_t we_os_stream_kind(int fd);
[[nodiscard]] int32_t we_os_ignore_sigpipe();

// Milliseconds of CLOCK_MONOTONIC / since the Unix epoch; 0 when the clock cannot be read.
uint64_t we_os_monotonic_ms();
uint64_t we_os_wall_ms();
// Fills the buffer from getentropy in calls of at most 256 bytes. 0 or -1.
[[nodiscard]] int32_t we_os_random_bytes(void* buffer, size_t length);

// Input cancel: another thread interrupts the armed thread's blocked reads.
extern std::atomic<int32_t> we_input_cancel_flag;
extern pthread_t we_input_cancel_target;
extern unsigned char we_input_cancel_armed;
// Run on the thread that will block reading standard input. From then on that thread
// keeps the cancel signal blocked except while a stream read waits for input (threads it
// starts afterwards inherit the blocked signal; the cancel is aimed at it alone). 0 or -1.
[[nodiscard]] int32_t we_os_input_cancel_arm();
// From any thread: the armed thread's pending and future reads fail with ECANCELED. -1 when not armed.
int32_t we_os_input_cancel();
bool we_os_input_cancelled();
// Clears the flag; returns its previous value.
int32_t we_os_input_cancel_reset();

// Test hook: replaces getentropy (null restores it).
extern int (*we_os_getentropy_hook)(void* buffer, size_t length);
// Test hook: runs on the armed thread just before it waits for input, after its last
// look at the cancel flag (where a cancel could otherwise be missed).
extern void (*we_os_before_wait_hook)();
