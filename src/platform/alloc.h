// Budgeted heap allocation. Every allocation of the product goes through these
// functions so that fault-injection budgets see it.
#pragma once

#include <cstddef>
#include <cstdint>

// Process-wide budget: allocations the process may still be served; negative = unlimited.
extern int64_t we_alloc_budget;
extern int64_t we_alloc_served;
// Per-thread budget: when >= 0 it replaces the process budget on this thread.
extern thread_local int64_t we_alloc_budget_here;
extern thread_local int64_t we_alloc_served_here;
// Mutex/condition initialisations still allowed; negative = unlimited. No setter: tests assign.
extern int64_t we_primitive_budget;
extern int64_t we_primitive_served;

// Size 0 gives null without allocating.
[[nodiscard]] void* we_malloc(size_t size);
// Null on overflow of count * size and when the product is 0.
[[nodiscard]] void* we_calloc(size_t count, size_t size);
// Size 0 frees and returns null. On failure the old block is untouched and null is returned.
[[nodiscard]] void* we_realloc(void* pointer, size_t size);
// Null is allowed. Never budgeted.
void we_free(void* pointer);

// True when a * b (a + b) does not fit in 64 bits; out is untouched then.
[[nodiscard]] bool we_size_mul_overflows(size_t a, size_t b, size_t* out);
[[nodiscard]] bool we_size_add_overflows(size_t a, size_t b, size_t* out);

// Fault-injection hooks: the next n allocations succeed, later ones fail.
void we_alloc_fail_after(int64_t n);
void we_alloc_fail_after_here(int64_t n);
