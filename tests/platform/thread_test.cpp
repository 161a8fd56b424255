// Thread handles, mutexes and condition variables with timed waits.
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/os.h"

namespace {

void* return_argument_plus_one(void* argument) {
  return reinterpret_cast<void*>(reinterpret_cast<intptr_t>(argument) + 1);
}

TEST(Thread, JoinOfNeverStartedHandleFails) {
  we_thread t{};
  void* result = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(we_thread_join(&t, &result), -1);
  EXPECT_EQ(result, reinterpret_cast<void*>(0x1234));  // untouched
}

TEST(Thread, JoinDeliversResultOnceThenFails) {
  we_thread t{};
  ASSERT_EQ(we_thread_start(&t, return_argument_plus_one, reinterpret_cast<void*>(41)), 0);
  EXPECT_NE(t.started, 0);
  void* result = nullptr;
  EXPECT_EQ(we_thread_join(&t, &result), 0);
  EXPECT_EQ(reinterpret_cast<intptr_t>(result), 42);
  EXPECT_EQ(t.started, 0);
  EXPECT_EQ(we_thread_join(&t, &result), -1);  // already joined
}

TEST(Thread, JoinWithoutResultPointer) {
  we_thread t{};
  ASSERT_EQ(we_thread_start(&t, return_argument_plus_one, nullptr), 0);
  EXPECT_EQ(we_thread_join(&t, nullptr), 0);
  EXPECT_EQ(we_thread_join(&t, nullptr), -1);
}

TEST(Thread, HandleCanBeReusedAfterJoin) {
  // A handle reused after its join starts cleanly again.
  we_thread t{};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(we_thread_start(&t, return_argument_plus_one, reinterpret_cast<void*>(round)), 0);
    void* result = nullptr;
    ASSERT_EQ(we_thread_join(&t, &result), 0);
    EXPECT_EQ(reinterpret_cast<intptr_t>(result), round + 1);
  }
}

struct Shared {
  we_mutex mutex;
  we_cond cond;
  int counter = 0;
  bool ready = false;
};

void* increment_many(void* argument) {
  auto* s = static_cast<Shared*>(argument);
  for (int i = 0; i < 10000; ++i) {
    we::lock_guard lock(&s->mutex);
    ++s->counter;
  }
  return nullptr;
}

TEST(Mutex, SerialisesIncrementsAcrossThreads) {
  Shared s;
  ASSERT_EQ(we_mutex_init(&s.mutex), 0);
  we_thread threads[4] = {};
  for (we_thread& t : threads) ASSERT_EQ(we_thread_start(&t, increment_many, &s), 0);
  for (we_thread& t : threads) ASSERT_EQ(we_thread_join(&t, nullptr), 0);
  EXPECT_EQ(s.counter, 40000);
  EXPECT_EQ(we_mutex_destroy(&s.mutex), 0);
}

TEST(Cond, TimedWaitWithZeroTimeoutTimesOutAtOnce) {
  Shared s;
  ASSERT_EQ(we_mutex_init(&s.mutex), 0);
  ASSERT_EQ(we_cond_init(&s.cond), 0);
  const uint64_t start = we_os_monotonic_ms();
  {
    we::lock_guard lock(&s.mutex);
    EXPECT_EQ(we_cond_wait_timeout(&s.cond, &s.mutex, 0), 1);
  }
  EXPECT_LT(we_os_monotonic_ms() - start, 500u);
  we_cond_destroy(&s.cond);
  we_mutex_destroy(&s.mutex);
}

TEST(Cond, TimedWaitTimesOutAfterTheMonotonicTimeout) {
  Shared s;
  ASSERT_EQ(we_mutex_init(&s.mutex), 0);
  ASSERT_EQ(we_cond_init(&s.cond), 0);
  for (uint64_t timeout : {1u, 40u, 120u}) {
    SCOPED_TRACE(timeout);
    const uint64_t start = we_os_monotonic_ms();
    int rc = 0;
    {
      we::lock_guard lock(&s.mutex);
      // Spurious wake-ups return 0; only the timeout returns 1.
      do {
        rc = we_cond_wait_timeout(&s.cond, &s.mutex, timeout);
      } while (rc == 0 && we_os_monotonic_ms() - start < timeout);
    }
    EXPECT_EQ(rc, 1);
    EXPECT_GE(we_os_monotonic_ms() - start, timeout);
  }
  we_cond_destroy(&s.cond);
  we_mutex_destroy(&s.mutex);
}

void* signal_after_a_while(void* argument) {
  auto* s = static_cast<Shared*>(argument);
  struct timespec pause = {0, 20 * 1000 * 1000};
  nanosleep(&pause, nullptr);
  we::lock_guard lock(&s->mutex);
  s->ready = true;
  we_cond_signal(&s->cond);
  return nullptr;
}

void* broadcast_after_a_while(void* argument) {
  auto* s = static_cast<Shared*>(argument);
  struct timespec pause = {0, 20 * 1000 * 1000};
  nanosleep(&pause, nullptr);
  we::lock_guard lock(&s->mutex);
  s->ready = true;
  we_cond_broadcast(&s->cond);
  return nullptr;
}

TEST(Cond, TimedWaitReturnsZeroWhenSignalledOrBroadcast) {
  struct Case {
    const char* name;
    void* (*waker)(void*);
    uint64_t timeout;
  };
  const Case cases[] = {
      {"signal", signal_after_a_while, 10000},
      {"broadcast", broadcast_after_a_while, 10000},
      {"signal with the largest timeout", signal_after_a_while, UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shared s;
    ASSERT_EQ(we_mutex_init(&s.mutex), 0);
    ASSERT_EQ(we_cond_init(&s.cond), 0);
    we_thread t{};
    const uint64_t start = we_os_monotonic_ms();
    int rc = 1;
    {
      we::lock_guard lock(&s.mutex);
      ASSERT_EQ(we_thread_start(&t, c.waker, &s), 0);
      while (!s.ready) {
        rc = we_cond_wait_timeout(&s.cond, &s.mutex, c.timeout);
        if (rc != 0) break;
      }
    }
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(s.ready);
    EXPECT_LT(we_os_monotonic_ms() - start, 5000u);
    ASSERT_EQ(we_thread_join(&t, nullptr), 0);
    we_cond_destroy(&s.cond);
    we_mutex_destroy(&s.mutex);
  }
}

TEST(Cond, UntimedWaitWakesOnSignal) {
  Shared s;
  ASSERT_EQ(we_mutex_init(&s.mutex), 0);
  ASSERT_EQ(we_cond_init(&s.cond), 0);
  we_thread t{};
  {
    we::lock_guard lock(&s.mutex);
    ASSERT_EQ(we_thread_start(&t, signal_after_a_while, &s), 0);
    while (!s.ready) ASSERT_EQ(we_cond_wait(&s.cond, &s.mutex), 0);
  }
  ASSERT_EQ(we_thread_join(&t, nullptr), 0);
  EXPECT_EQ(we_cond_destroy(&s.cond), 0);
  EXPECT_EQ(we_mutex_destroy(&s.mutex), 0);
}

}  // namespace
