// Threads, mutexes and condition variables: thin POSIX wrappers returning 0 or -1.
#pragma once

#include <pthread.h>

#include <cstdint>

struct we_thread {
  pthread_t thread;
  int32_t started;  // set only while a joinable thread exists
};

struct we_mutex {
  pthread_mutex_t mutex;
};

struct we_cond {
  pthread_cond_t cond;
};

[[nodiscard]] int32_t we_thread_start(we_thread* thread, void* (*entry)(void*), void* argument);
// -1 at once when not started (never started or already joined).
int32_t we_thread_join(we_thread* thread, void** result);

// Counted against we_primitive_budget.
[[nodiscard]] int32_t we_mutex_init(we_mutex* mutex);
// Always 0: a failed lock or unlock is a programming error and aborts the process (a
// caller must never carry on unlocked). The result stays for the callers that test it.
int32_t we_mutex_lock(we_mutex* mutex);
int32_t we_mutex_unlock(we_mutex* mutex);
int32_t we_mutex_destroy(we_mutex* mutex);

// The condition waits on the monotonic clock. Counted against we_primitive_budget.
[[nodiscard]] int32_t we_cond_init(we_cond* cond);
int32_t we_cond_wait(we_cond* cond, we_mutex* mutex);
// 0 woken (or spuriously), 1 the timeout passed on the monotonic clock, -1 other error.
int32_t we_cond_wait_timeout(we_cond* cond, we_mutex* mutex, uint64_t timeout_ms);
int32_t we_cond_signal(we_cond* cond);
int32_t we_cond_broadcast(we_cond* cond);
int32_t we_cond_destroy(we_cond* cond);

namespace we {
// Holds a mutex for one scope; a lock that cannot be taken aborts (see we_mutex_lock).
class lock_guard {
 public:
  explicit lock_guard(we_mutex* m) : m_(m) { we_mutex_lock(m_); }
  lock_guard(const lock_guard&) = delete;
  lock_guard& operator=(const lock_guard&) = delete;
  ~lock_guard() { we_mutex_unlock(m_); }

 private:
  we_mutex* m_;
};
}  // namespace we
