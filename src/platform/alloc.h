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
// Allocations a budget refused since its setter was last called (process / this thread):
// tells a fault-injection sweep whether its injected failure was reached at all.
extern int64_t we_alloc_refused;
extern thread_local int64_t we_alloc_refused_here;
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

// Transient fault injection: the next n allocations succeed, the one after them fails and
// disarms the budget (it becomes unlimited), so every later allocation succeeds again.
// Process-wide: exactly one allocation fails even when threads race for it.
void we_alloc_fail_once(int64_t n);
void we_alloc_fail_once_here(int64_t n);

#if defined(WE_ALLOC_HOOKS)
// Test builds only: observers of every block, so that a test can check what a block still
// holds when it goes back to the heap (secrets must have been wiped by then). Null: none.
// Set them while no other thread allocates; they are called from any thread.
//   we_alloc_hook  — a block of `size` requested bytes is handed out (malloc, calloc,
//                    realloc); it may overwrite the block with zeros, nothing else;
//   we_free_hook   — a block is about to go back to the heap (we_free, and the old block of a
//                    we_realloc, whose bytes a moving realloc would leave behind).
// While a hook is set, we_realloc always moves the block (new block, copy, free the old
// one), so that every resize shows the old bytes to the hook.
extern void (*we_alloc_hook)(void* block, size_t size);
extern void (*we_free_hook)(void* block);
#endif
