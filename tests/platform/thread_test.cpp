// Thread handles, mutexes and condition variables with timed waits.
#include "platform/thread.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "platform/os.h"

extern char** environ;

namespace {

// ---- a timed wait in a process whose wall clock is far from the real one ----------------
// The test below runs this program again under the wall-clock shift library; the copy sees
// WE_TIMED_WAIT_CHILD and runs only this, before any test. Exit 0 when the shift was seen
// and a 200 ms timed wait timed out after 200 ms (and well within 5 s); otherwise a
// number saying what went wrong.
constexpr uint64_t kChildTimeoutMs = 200;

int timed_wait_child() {
  const char* parent_wall = std::getenv("WE_TIMED_WAIT_PARENT_WALL_S");
  const char* shift = std::getenv("WE_WALL_CLOCK_SHIFT_S");
  if (parent_wall == nullptr || shift == nullptr) return 10;
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const long long seen_shift = static_cast<long long>(now.tv_sec) - std::atoll(parent_wall);
  if (std::llabs(seen_shift - std::atoll(shift)) > 60) return 11;  // the shift did not take
  we_mutex mutex;
  we_cond cond;
  if (we_mutex_init(&mutex) != 0 || we_cond_init(&cond) != 0) return 12;
  const uint64_t start = we_os_monotonic_ms();
  int32_t rc = 0;
  we_mutex_lock(&mutex);
  do {
    rc = we_cond_wait_timeout(&cond, &mutex, kChildTimeoutMs);
  } while (rc == 0 && we_os_monotonic_ms() - start < kChildTimeoutMs);
  we_mutex_unlock(&mutex);
  const uint64_t elapsed = we_os_monotonic_ms() - start;
  if (rc != 1) return 13;
  if (elapsed < kChildTimeoutMs) return 14;
  if (elapsed > 5000) return 15;
  return 0;
}

[[maybe_unused]] const bool kTimedWaitChild = [] {
  if (std::getenv("WE_TIMED_WAIT_CHILD") != nullptr) _exit(timed_wait_child());
  return false;
}();

// Runs this program as the timed-wait child with its wall clock shifted by shift_seconds.
// The child's exit status, or 1000 + signal number (SIGALRM: it was still waiting after
// 20 s), or -1 when it could not be started.
int run_shifted_child(long shift_seconds) {
  std::vector<std::string> env_text;
  bool asan_options = false;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.rfind("LD_PRELOAD=", 0) == 0) continue;
    // The preloaded library comes before the sanitizer runtime; tell ASan that is fine.
    if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
      entry += ":verify_asan_link_order=0";
      asan_options = true;
    }
    env_text.push_back(entry);
  }
  if (!asan_options) env_text.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
  env_text.push_back(std::string("LD_PRELOAD=") + WE_WALL_CLOCK_SHIFT_LIBRARY);
  env_text.push_back("WE_WALL_CLOCK_SHIFT_S=" + std::to_string(shift_seconds));
  env_text.push_back("WE_TIMED_WAIT_PARENT_WALL_S=" + std::to_string(static_cast<long long>(std::time(nullptr))));
  env_text.push_back("WE_TIMED_WAIT_CHILD=1");
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};

  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    alarm(20);  // survives the exec: a wait that went astray ends here
    execve(self, argv, envp.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
  return -2;
}

TEST(Cond, TimedWaitKeepsItsTimeoutWhateverTheWallClock) {
  struct Case {
    const char* name;
    long shift;
  };
  // A wall clock a day ahead of the real one is what a waiter meets when the real clock
  // is stepped back by a day during its wait: a deadline taken from the wall clock then
  // lies a day in the kernel's future.
  const Case cases[] = {
      {"wall clock a day ahead", 86400},
      {"wall clock a day behind", -86400},
      {"wall clock ten years ahead", 10L * 365 * 86400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_shifted_child(c.shift), 0) << "1014 means the wait was still running after 20 s";
  }
}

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

// An error-checking mutex makes the programming errors visible as failed calls.
void init_error_checking(we_mutex* mutex) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_init(&mutex->mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

TEST(MutexDeathTest, ABrokenLockOrUnlockAbortsInsteadOfCarryingOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*misuse)(we_mutex*);
  };
  const Case cases[] = {
      {"guard over a mutex this thread holds",
       [](we_mutex* m) {
         we::lock_guard first(m);
         we::lock_guard second(m);
       }},
      {"lock of a held mutex",
       [](we_mutex* m) {
         we_mutex_lock(m);
         we_mutex_lock(m);
       }},
      {"unlock of a mutex nobody holds", [](we_mutex* m) { we_mutex_unlock(m); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    we_mutex mutex;
    init_error_checking(&mutex);
    EXPECT_DEATH(c.misuse(&mutex), "");
    // The same mutex used correctly is fine.
    {
      we::lock_guard hold(&mutex);
    }
    EXPECT_EQ(we_mutex_destroy(&mutex), 0);
  }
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
