#include "platform/os.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h>  // getentropy
#include <sys/select.h>
#else
#include <poll.h>
#endif

#include <cerrno>
#include <ctime>

std::atomic<int32_t> we_input_cancel_flag{0};
pthread_t we_input_cancel_target;
unsigned char we_input_cancel_armed = 0;
int (*we_os_getentropy_hook)(void* buffer, size_t length) = nullptr;
void (*we_os_before_wait_hook)() = nullptr;

namespace {

// The armed thread keeps the cancel signal blocked from we_os_input_cancel_arm on; this is
// its signal mask with the signal let through, used only inside the wait (ppoll; pselect
// on macOS, which has no ppoll and whose pselect swaps the mask in the kernel).
sigset_t armed_wait_mask;

// Waits until fd is readable. The cancel signal is blocked on the armed thread except
// inside the wait, so a cancel that lands between the flag check and the wait is never
// lost: the signal stays pending and the wait returns EINTR at once. (Blocking it once at
// arming, not around every wait, saves two system calls per read.) 0 when readable (or
// at end/error: read reports those), -1 with errno set otherwise.
int wait_readable_or_cancel(int fd) {
  if (we_os_input_cancelled()) {
    errno = EINTR;
    return -1;
  }
  if (we_os_before_wait_hook != nullptr) we_os_before_wait_hook();
#if defined(__APPLE__)
  // A descriptor past the set's size would be written outside it.
  if (fd < 0 || fd >= FD_SETSIZE) {
    errno = EBADF;
    return -1;
  }
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(fd, &readable);
  return pselect(fd + 1, &readable, nullptr, nullptr, nullptr, &armed_wait_mask) < 0 ? -1 : 0;
#else
  struct pollfd p {};
  p.fd = fd;
  p.events = POLLIN;
  return ppoll(&p, 1, nullptr, &armed_wait_mask) < 0 ? -1 : 0;
#endif
}

ssize_t fd_read(intptr_t context, void* buffer, size_t capacity) {
  const int fd = static_cast<int>(context);
  for (;;) {
    if (we_os_input_cancelled()) {
      errno = ECANCELED;
      return -1;
    }
    // Only the armed thread is interrupted by a cancel; it waits race-free first.
    if (we_input_cancel_armed != 0 && pthread_equal(pthread_self(), we_input_cancel_target) &&
        wait_readable_or_cancel(fd) != 0) {
      if (errno != EINTR) return -1;
      continue;  // the loop re-checks the flag
    }
    const ssize_t n = ::read(fd, buffer, capacity);
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
    // Woken by the cancel signal (or another one): only a requested cancel ends the read.
    if (we_os_input_cancelled()) {
      errno = ECANCELED;
      return -1;
    }
  }
}

ssize_t fd_write(intptr_t context, const void* data, size_t length) {
  const ssize_t n = ::write(static_cast<int>(context), data, length);
  return n < 0 ? -1 : n;
}

// One writev call, like fd_write: no retry here.
ssize_t fd_writev(intptr_t context, const struct iovec* buffers, int count) {
  const ssize_t n = ::writev(static_cast<int>(context), buffers, count);
  return n < 0 ? -1 : n;
}

we_stream stdin_stream;
we_stream stdout_stream;

uint64_t clock_ms(clockid_t id) {
  struct timespec ts {};
  if (clock_gettime(id, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Kind of a descriptor by its file type; pipes are 1.
int32_t kind_of(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return WE_STREAM_OTHER;
  if (S_ISFIFO(st.st_mode)) return WE_STREAM_PIPE;
  if (S_ISREG(st.st_mode)) return WE_STREAM_FILE;
  if (S_ISSOCK(st.st_mode)) return WE_STREAM_SOCKET;
  if (S_ISCHR(st.st_mode)) return isatty(fd) == 1 ? WE_STREAM_TERMINAL : WE_STREAM_OTHER;
  return WE_STREAM_OTHER;
}

void on_cancel_signal(int) {}

}  // namespace

void we_os_fd_stream(int fd, we_stream* out) {
  out->context = fd;
  out->read = fd_read;
  out->write = fd_write;
  out->writev = fd_writev;
}

we_stream* we_os_stdin_stream() {
  we_os_fd_stream(0, &stdin_stream);
  return &stdin_stream;
}

we_stream* we_os_stdout_stream() {
  we_os_fd_stream(1, &stdout_stream);
  return &stdout_stream;
}

int32_t we_os_stream_kind(int fd) { return kind_of(fd); }

int32_t we_os_validate_standard_streams() {
  const int32_t in = kind_of(0);
  if (in != WE_STREAM_PIPE) return in;
  const int32_t out = kind_of(1);
  return out == WE_STREAM_PIPE ? WE_STREAM_OK_PIPES : out;
}

int32_t we_os_ignore_sigpipe() { return signal(SIGPIPE, SIG_IGN) == SIG_ERR ? -1 : 0; }

uint64_t we_os_monotonic_ms() { return clock_ms(CLOCK_MONOTONIC); }
uint64_t we_os_wall_ms() { return clock_ms(CLOCK_REALTIME); }

int32_t we_os_random_bytes(void* buffer, size_t length) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    const size_t chunk = length < 256 ? length : 256;  // getentropy's limit per call
    const int rc = we_os_getentropy_hook != nullptr ? we_os_getentropy_hook(p, chunk) : getentropy(p, chunk);
    if (rc != 0) return -1;
    p += chunk;
    length -= chunk;
  }
  return 0;
}

int32_t we_os_input_cancel_arm() {
  we_input_cancel_flag.store(0);
  struct sigaction action {};
  action.sa_handler = on_cancel_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read must return EINTR
  if (sigaction(SIGUSR1, &action, nullptr) != 0) return -1;
  sigset_t cancel_only;
  sigset_t previous;
  sigemptyset(&cancel_only);
  sigaddset(&cancel_only, SIGUSR1);
  if (pthread_sigmask(SIG_BLOCK, &cancel_only, &previous) != 0) return -1;
  sigdelset(&previous, SIGUSR1);
  armed_wait_mask = previous;
  we_input_cancel_target = pthread_self();
  we_input_cancel_armed = 1;
  return 0;
}

int32_t we_os_input_cancel() {
  if (we_input_cancel_armed == 0) return -1;
  // The flag is set before the signal, so a read starting later never blocks.
  we_input_cancel_flag.exchange(1);
  return pthread_kill(we_input_cancel_target, SIGUSR1) == 0 ? 0 : -1;
}

bool we_os_input_cancelled() { return we_input_cancel_flag.load() != 0; }

int32_t we_os_input_cancel_reset() { return we_input_cancel_flag.exchange(0); }
