#include "platform/thread.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/alloc.h"
#include "platform/os.h"

namespace {

// Counts one primitive initialisation against the budget; false when refused.
bool primitive_allowed() {
  if (we_primitive_budget < 0) return true;
  if (we_primitive_served >= we_primitive_budget) return false;
  ++we_primitive_served;
  return true;
}

}  // namespace

int32_t we_thread_start(we_thread* thread, void* (*entry)(void*), void* argument) {
  thread->started = 0;
  if (pthread_create(&thread->thread, nullptr, entry, argument) != 0) return -1;
  thread->started = 1;
  return 0;
}

int32_t we_thread_join(we_thread* thread, void** result) {
  if (thread->started == 0) return -1;
  void* value = nullptr;
  int rc = pthread_join(thread->thread, &value);
  thread->started = 0;
  if (rc != 0) return -1;
  if (result != nullptr) *result = value;
  return 0;
}

int32_t we_mutex_init(we_mutex* mutex) {
  if (!primitive_allowed()) return -1;
  return pthread_mutex_init(&mutex->mutex, nullptr) == 0 ? 0 : -1;
}
// A lock or unlock fails only on a programming error (a destroyed or uninitialised mutex, a
// lock this thread already holds, an unlock by a thread that does not hold it). Carrying on
// would run a critical section unprotected or leave the mutex held, so the process stops.
int32_t we_mutex_lock(we_mutex* mutex) {
  if (pthread_mutex_lock(&mutex->mutex) != 0) std::abort();
  return 0;
}
int32_t we_mutex_unlock(we_mutex* mutex) {
  if (pthread_mutex_unlock(&mutex->mutex) != 0) std::abort();
  return 0;
}
int32_t we_mutex_destroy(we_mutex* mutex) { return pthread_mutex_destroy(&mutex->mutex) == 0 ? 0 : -1; }

int32_t we_cond_init(we_cond* cond) {
  if (!primitive_allowed()) return -1;
  // Timed waits measure their deadline on the monotonic clock: a wall clock stepped back
  // while a wait is in progress would otherwise make it wake late by the size of the step.
#if defined(__APPLE__)
  // No clock attribute here: the timed wait below is relative, and the kernel measures it
  // on the monotonic clock.
  return pthread_cond_init(&cond->cond, nullptr) == 0 ? 0 : -1;
#else
  pthread_condattr_t attributes;
  if (pthread_condattr_init(&attributes) != 0) return -1;
  const bool ok = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
                  pthread_cond_init(&cond->cond, &attributes) == 0;
  pthread_condattr_destroy(&attributes);
  return ok ? 0 : -1;
#endif
}
int32_t we_cond_wait(we_cond* cond, we_mutex* mutex) {
  return pthread_cond_wait(&cond->cond, &mutex->mutex) == 0 ? 0 : -1;
}
int32_t we_cond_signal(we_cond* cond) { return pthread_cond_signal(&cond->cond) == 0 ? 0 : -1; }
int32_t we_cond_broadcast(we_cond* cond) { return pthread_cond_broadcast(&cond->cond) == 0 ? 0 : -1; }
int32_t we_cond_destroy(we_cond* cond) { return pthread_cond_destroy(&cond->cond) == 0 ? 0 : -1; }

int32_t we_cond_wait_timeout(we_cond* cond, we_mutex* mutex, uint64_t timeout_ms) {
  // One slice of the wait at most this long keeps the deadline arithmetic far from overflow;
  // a longer timeout simply waits again.
  constexpr uint64_t kSliceMs = 24ull * 60 * 60 * 1000;
  const uint64_t start = we_os_monotonic_ms();
  for (;;) {
    const uint64_t elapsed = we_os_monotonic_ms() - start;
    uint64_t remaining = elapsed > timeout_ms ? 0 : timeout_ms - elapsed;
    if (remaining > kSliceMs) remaining = kSliceMs;
#if defined(__APPLE__)
    struct timespec relative {};
    relative.tv_sec = static_cast<time_t>(remaining / 1000);
    relative.tv_nsec = static_cast<long>((remaining % 1000) * 1000000);
    const int rc = pthread_cond_timedwait_relative_np(&cond->cond, &mutex->mutex, &relative);
#else
    struct timespec deadline {};
    if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) return -1;
    deadline.tv_sec += static_cast<time_t>(remaining / 1000);
    deadline.tv_nsec += static_cast<long>((remaining % 1000) * 1000000);
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    const int rc = pthread_cond_timedwait(&cond->cond, &mutex->mutex, &deadline);
#endif
    if (rc == 0) return 0;
    if (rc != ETIMEDOUT) return -1;
    if (we_os_monotonic_ms() - start >= timeout_ms) return 1;
  }
}
