// Preload library for tests: the process sees a wall clock shifted by WE_WALL_CLOCK_SHIFT_S
// seconds, while the kernel keeps timing every wait against the real one. That is what a
// process sees after the machine's clock was stepped, without moving the machine's clock.
// Only clock_gettime is shifted, and nothing else is intercepted: faketime also rewrites
// the deadlines of pthread_cond_timedwait, which would hide exactly the fault under test.
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

namespace {

long shift_seconds() {
  static const long shift = [] {
    const char* text = std::getenv("WE_WALL_CLOCK_SHIFT_S");
    return text == nullptr ? 0L : std::strtol(text, nullptr, 10);
  }();
  return shift;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int clock_gettime(clockid_t id, struct timespec* ts) {
  const long rc = syscall(SYS_clock_gettime, id, ts);
  if (rc == 0 && ts != nullptr && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) ts->tv_sec += shift_seconds();
  return static_cast<int>(rc);
}
