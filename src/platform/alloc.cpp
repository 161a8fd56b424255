#include "platform/alloc.h"

#include <cstdlib>
#include <cstring>

#if defined(WE_ALLOC_HOOKS)
#if defined(__APPLE__)
#include <malloc/malloc.h>
#else
#include <malloc.h>
#endif
#endif

int64_t we_alloc_budget = -1;
int64_t we_alloc_served = 0;
thread_local int64_t we_alloc_budget_here = -1;
thread_local int64_t we_alloc_served_here = 0;
int64_t we_alloc_refused = 0;
thread_local int64_t we_alloc_refused_here = 0;
int64_t we_primitive_budget = -1;
int64_t we_primitive_served = 0;

#if defined(WE_ALLOC_HOOKS)
void (*we_alloc_hook)(void* block, size_t size) = nullptr;
void (*we_free_hook)(void* block) = nullptr;
#endif

namespace {

#if defined(WE_ALLOC_HOOKS)
// Usable size of a block from malloc (at least the size asked for).
size_t block_size(void* block) {
#if defined(__APPLE__)
  return malloc_size(block);
#else
  return malloc_usable_size(block);
#endif
}

void* observe_served(void* block, size_t size) {
  if (block != nullptr && we_alloc_hook != nullptr) we_alloc_hook(block, size);
  return block;
}
void observe_release(void* block) {
  if (block != nullptr && we_free_hook != nullptr) we_free_hook(block);
}
#else
void* observe_served(void* block, size_t) { return block; }
void observe_release(void*) {}
#endif

// Zeroed blocks up to this size are made by malloc and memset rather than calloc.
constexpr size_t kSmallZeroed = 1024;

// Transient budgets (we_alloc_fail_once): the refusal disarms them.
bool transient = false;
thread_local bool transient_here = false;

// Whether one more allocation may be served on this thread. The process budget may be set
// while other threads allocate (a test arming a running host), hence the atomic accesses;
// the transient check runs only on the refusal path.
bool budget_allows() {
  if (we_alloc_budget_here >= 0) {
    if (we_alloc_served_here < we_alloc_budget_here) return true;
    if (transient_here) we_alloc_budget_here = -1;
    ++we_alloc_refused_here;
    return false;
  }
  int64_t budget = __atomic_load_n(&we_alloc_budget, __ATOMIC_ACQUIRE);
  if (budget < 0) return true;
  if (__atomic_load_n(&we_alloc_served, __ATOMIC_RELAXED) < budget) return true;
  // Only the thread that disarms a transient budget is refused; a racing one that finds
  // it disarmed (or re-armed by the test) is served.
  if (__atomic_load_n(&transient, __ATOMIC_RELAXED) &&
      !__atomic_compare_exchange_n(&we_alloc_budget, &budget, -1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    return true;
  }
  __atomic_add_fetch(&we_alloc_refused, 1, __ATOMIC_RELAXED);
  return false;
}

void count_served() {
  if (we_alloc_budget_here >= 0) {
    ++we_alloc_served_here;
  } else {
    // Exact counts matter only while one thread allocates; an atomic add keeps
    // concurrent counting well-defined.
    __atomic_add_fetch(&we_alloc_served, 1, __ATOMIC_RELAXED);
  }
}

}  // namespace

void* we_malloc(size_t size) {
  if (size == 0) return nullptr;
  if (!budget_allows()) return nullptr;
  void* p = std::malloc(size);
  if (p != nullptr) count_served();
  return observe_served(p, size);
}

void* we_calloc(size_t count, size_t size) {
  size_t total = 0;
  if (we_size_mul_overflows(count, size, &total) || total == 0) return nullptr;
  if (!budget_allows()) return nullptr;
  // glibc's calloc never takes from the per-thread cache, which makes a small zeroed block
  // cost several times a malloc (the JSON parser makes many); zero those here. Large ones
  // still come from calloc, which skips zeroing pages fresh from the system.
  void* p = nullptr;
  if (total <= kSmallZeroed) {
    p = std::malloc(total);
    // The barrier keeps the compiler from folding malloc and memset back into calloc.
    __asm__ volatile("" : : "r"(p) : "memory");
    if (p != nullptr) std::memset(p, 0, total);
  } else {
    p = std::calloc(count, size);
  }
  if (p != nullptr) count_served();
  return observe_served(p, total);
}

void* we_realloc(void* pointer, size_t size) {
  if (size == 0) {
    we_free(pointer);
    return nullptr;
  }
  if (!budget_allows()) return nullptr;
#if defined(WE_ALLOC_HOOKS)
  if ((we_free_hook != nullptr || we_alloc_hook != nullptr) && pointer != nullptr) {
    void* moved = std::malloc(size);
    if (moved == nullptr) return nullptr;
    count_served();
    observe_served(moved, size);  // before the copy: the hook may scrub the new block
    const size_t old_size = block_size(pointer);
    std::memcpy(moved, pointer, old_size < size ? old_size : size);
    we_free(pointer);
    return moved;
  }
#endif
  void* p = std::realloc(pointer, size);
  if (p != nullptr) count_served();
  return observe_served(p, size);
}

void we_free(void* pointer) {
  observe_release(pointer);
  std::free(pointer);
}

bool we_size_mul_overflows(size_t a, size_t b, size_t* out) {
  size_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return true;
  *out = r;
  return false;
}

bool we_size_add_overflows(size_t a, size_t b, size_t* out) {
  size_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return true;
  *out = r;
  return false;
}

namespace {

void arm_process(int64_t n, bool once) {
  __atomic_store_n(&we_alloc_budget, -1, __ATOMIC_RELEASE);  // nothing refused while re-arming
  __atomic_store_n(&transient, once, __ATOMIC_RELAXED);
  __atomic_store_n(&we_alloc_served, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&we_alloc_refused, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&we_alloc_budget, n, __ATOMIC_RELEASE);
}

void arm_here(int64_t n, bool once) {
  transient_here = once;
  we_alloc_served_here = 0;
  we_alloc_refused_here = 0;
  we_alloc_budget_here = n;
}

}  // namespace

void we_alloc_fail_after(int64_t n) { arm_process(n, false); }
void we_alloc_fail_after_here(int64_t n) { arm_here(n, false); }
void we_alloc_fail_once(int64_t n) { arm_process(n, true); }
void we_alloc_fail_once_here(int64_t n) { arm_here(n, true); }
