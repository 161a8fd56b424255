// The Linux side of the model of the macOS C library calls the platform layer makes
// instead of Linux ones (include/malloc/malloc.h, include/pthread.h).
#include <errno.h>
#include <malloc.h>
#include <malloc/malloc.h>
#include <pthread.h>
#include <time.h>

extern "C" size_t malloc_size(const void* ptr) {
  return ptr == nullptr ? 0 : malloc_usable_size(const_cast<void*>(ptr));
}

// The relative time runs on the monotonic clock whatever clock the condition was made with,
// as on macOS (a condition made with default attributes waits on the wall clock on Linux,
// hence pthread_cond_clockwait).
extern "C" int pthread_cond_timedwait_relative_np(pthread_cond_t* cond, pthread_mutex_t* mutex,
                                                  const struct timespec* reltime) {
  if (reltime == nullptr || reltime->tv_sec < 0 || reltime->tv_nsec < 0 || reltime->tv_nsec >= 1000000000L) {
    return EINVAL;
  }
  struct timespec deadline {};
  if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) return errno;
  deadline.tv_sec += reltime->tv_sec;
  deadline.tv_nsec += reltime->tv_nsec;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return pthread_cond_clockwait(cond, mutex, CLOCK_MONOTONIC, &deadline);
}
