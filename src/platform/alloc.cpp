#include "platform/alloc.h"

#include <cstdlib>
#include <cstring>

#if defined(WE_ALLOC_HOOKS)
#include <malloc.h>
#endif

int64_t we_alloc_budget = -1;
int64_t we_alloc_served = 0;
thread_local int64_t we_alloc_budget_here = -1;
thread_local int64_t we_alloc_served_here = 0;
int64_t we_primitive_budget = -1;
int64_t we_primitive_served = 0;

#if defined(WE_ALLOC_HOOKS)
void (*we_alloc_hook)(void* block, size_t size) = nullptr;
void (*we_free_hook)(void* block) = nullptr;
#endif

namespace {

#if defined(WE_ALLOC_HOOKS)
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

// Whether one more allocation may be served on this thread.
bool budget_allows() {
  if (we_alloc_budget_here >= 0) return we_alloc_served_here < we_alloc_budget_here;
  if (we_alloc_budget < 0) return true;
  return we_alloc_served < we_alloc_budget;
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
  if (size == 0 || !budget_allows()) return nullptr;
  void* p = std::malloc(size);
  if (p != nullptr) count_served();
  return observe_served(p, size);
}

void* we_calloc(size_t count, size_t size) {
  size_t total = 0;
  if (we_size_mul_overflows(count, size, &total) || total == 0) return nullptr;
  if (!budget_allows()) return nullptr;
  void* p = std::calloc(count, size);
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
    const size_t old_size = malloc_usable_size(pointer);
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

void we_alloc_fail_after(int64_t n) {
  we_alloc_budget = n;
  we_alloc_served = 0;
}

void we_alloc_fail_after_here(int64_t n) {
  we_alloc_budget_here = n;
  we_alloc_served_here = 0;
}
