// Allocation budgets, zero sizes, overflow checks and the primitive budget.
#include "platform/alloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>

#include "platform/thread.h"

// Huge requests must come back as null instead of aborting the sanitised build.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

constexpr size_t kMax = SIZE_MAX;

// Restores unlimited budgets whatever a test did.
class AllocTest : public ::testing::Test {
 protected:
  // TearDown runs after each test even when an assertion ended it early. A budget left at zero
  // therefore cannot make the allocations of later tests fail.
  void TearDown() override {
    we_alloc_fail_after_here(-1);
    we_alloc_fail_after(-1);
    we_primitive_budget = -1;
    we_primitive_served = 0;
  }
};

TEST_F(AllocTest, SizeMultiplicationOverflowTable) {
  struct Case {
    const char* name;
    size_t a, b;
    bool overflows;
    size_t product;
  };
  // With a 64-bit size_t these cases sit at the edge. kMax / 2 doubled is kMax - 1, but kMax / 2 +
  // 1 doubled needs one bit more. 2^31 times 2^32 is 2^63 and fits, while 2^33 times 2^31 is 2^64
  // and does not.
  const Case cases[] = {
      {"zero times max", 0, kMax, false, 0},
      {"max times zero", kMax, 0, false, 0},
      {"one times max", 1, kMax, false, kMax},
      {"two times half", 2, kMax / 2, false, kMax - 1},
      {"two times half plus one", 2, kMax / 2 + 1, true, 0},
      {"2^32 times 2^32", size_t{1} << 32, size_t{1} << 32, true, 0},
      {"2^33 times 2^31", size_t{1} << 33, size_t{1} << 31, true, 0},
      {"2^31 times 2^32", size_t{1} << 31, size_t{1} << 32, false, size_t{1} << 63},
      {"small", 12, 34, false, 408},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The output starts at a value that no non-overflowing case expects, so a write made on
    // overflow shows up.
    size_t out = 77;
    EXPECT_EQ(we_size_mul_overflows(c.a, c.b, &out), c.overflows);
    EXPECT_EQ(out, c.overflows ? size_t{77} : c.product);  // untouched on overflow
  }
}

TEST_F(AllocTest, SizeAdditionOverflowTable) {
  struct Case {
    const char* name;
    size_t a, b;
    bool overflows;
    size_t sum;
  };
  // kMax is odd, so kMax / 2 + kMax / 2 is kMax - 1. Adding one to each operand makes the sum
  // exactly one past kMax.
  const Case cases[] = {
      {"zero plus zero", 0, 0, false, 0},
      {"max plus zero", kMax, 0, false, kMax},
      {"max plus one", kMax, 1, true, 0},
      {"one plus max", 1, kMax, true, 0},
      {"half plus half", kMax / 2, kMax / 2, false, kMax - 1},
      {"half plus half plus one", kMax / 2 + 1, kMax / 2 + 1, true, 0},
      {"max minus one plus one", kMax - 1, 1, false, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t out = 77;
    EXPECT_EQ(we_size_add_overflows(c.a, c.b, &out), c.overflows);
    EXPECT_EQ(out, c.overflows ? size_t{77} : c.sum);
  }
}

TEST_F(AllocTest, ZeroSizesGiveNullAndCountNothing) {
  // A budget of one makes any counted zero-size request visible: it would use up the only slot and
  // the malloc(8) below would fail.
  we_alloc_fail_after(1);
  EXPECT_EQ(we_malloc(0), nullptr);
  EXPECT_EQ(we_calloc(0, 8), nullptr);
  EXPECT_EQ(we_calloc(8, 0), nullptr);
  EXPECT_EQ(we_calloc(0, 0), nullptr);
  EXPECT_EQ(we_alloc_served, 0);
  // The single allowed allocation is still available.
  void* p = we_malloc(8);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(we_alloc_served, 1);
  // The single slot is now spent, so this request is refused.
  EXPECT_EQ(we_malloc(8), nullptr);
  we_free(p);
}

TEST_F(AllocTest, ReallocToZeroFreesAndReturnsNull) {
  void* p = we_malloc(32);
  ASSERT_NE(p, nullptr);
  std::memset(p, 0xAB, 32);
  // The leak checker of the sanitised build reports the block if it was not freed.
  EXPECT_EQ(we_realloc(p, 0), nullptr);
}

TEST_F(AllocTest, ReallocOfNullAllocates) {
  void* p = we_realloc(nullptr, 24);
  ASSERT_NE(p, nullptr);
  std::memset(p, 1, 24);
  we_free(p);
}

TEST_F(AllocTest, ReallocGrowsAndKeepsContent) {
  auto* p = static_cast<unsigned char*>(we_malloc(16));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 16; ++i) p[i] = static_cast<unsigned char>(i + 1);
  auto* q = static_cast<unsigned char*>(we_realloc(p, 4096));
  ASSERT_NE(q, nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(q[i], i + 1);
  we_free(q);
}

TEST_F(AllocTest, CallocZeroesAndRejectsOverflowWithoutCounting) {
  we_alloc_fail_after(2);
  // 2^33 times 2^32 is 2^65, and kMax times 2 also overflows. Both must be refused without using a
  // slot, which the served count of 0 checks.
  EXPECT_EQ(we_calloc(size_t{1} << 33, size_t{1} << 32), nullptr);
  EXPECT_EQ(we_calloc(kMax, 2), nullptr);
  EXPECT_EQ(we_alloc_served, 0);
  auto* p = static_cast<unsigned char*>(we_calloc(64, 3));
  ASSERT_NE(p, nullptr);
  // 64 times 3 is 192 bytes, and each one must be zero.
  for (int i = 0; i < 192; ++i) ASSERT_EQ(p[i], 0) << i;
  EXPECT_EQ(we_alloc_served, 1);
  we_free(p);
}

TEST_F(AllocTest, ProcessBudgetLetsExactlyNAllocationsThrough) {
  // n = 0 checks that a zero budget refuses the very first request. n = 7 reaches each entry point
  // at least twice: malloc at 0, 3 and 6, calloc at 1 and 4, realloc at 2 and 5.
  for (int64_t n : {0, 1, 3, 7}) {
    SCOPED_TRACE(n);
    // Setting the budget must also restart we_alloc_served at zero. Otherwise the count would
    // carry over between rounds, and the n = 3 round would see 4 after n = 1.
    we_alloc_fail_after(n);
    // Eight null slots cover the largest n; slots past n stay null when they reach we_free below.
    void* blocks[8] = {};
    for (int64_t i = 0; i < n; ++i) {
      // Alternate the three allocating entry points: all are budgeted.
      if (i % 3 == 0) blocks[i] = we_malloc(8);
      if (i % 3 == 1) blocks[i] = we_calloc(2, 4);
      if (i % 3 == 2) blocks[i] = we_realloc(nullptr, 8);
      EXPECT_NE(blocks[i], nullptr) << "allocation " << i;
    }
    EXPECT_EQ(we_alloc_served, n);
    EXPECT_EQ(we_malloc(8), nullptr);
    EXPECT_EQ(we_calloc(1, 8), nullptr);
    EXPECT_EQ(we_realloc(nullptr, 8), nullptr);
    EXPECT_EQ(we_alloc_served, n);
    for (void* b : blocks) we_free(b);
    we_alloc_fail_after(-1);
  }
}

TEST_F(AllocTest, UnlimitedProcessBudgetStillCounts) {
  we_alloc_fail_after(-1);
  void* a = we_malloc(1);
  void* b = we_calloc(1, 1);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(we_alloc_served, 2);
  we_free(a);
  we_free(b);
  EXPECT_EQ(we_alloc_served, 2);  // freeing is never budgeted
}

TEST_F(AllocTest, AllocatorFailureIsNotCounted) {
  we_alloc_fail_after(1);
  // kMax / 2 bytes is more than the allocator can give, so it returns null under the sanitiser
  // option above. That refusal must leave the one budgeted slot free for the next request.
  EXPECT_EQ(we_malloc(kMax / 2), nullptr);
  EXPECT_EQ(we_alloc_served, 0);
  void* p = we_malloc(8);
  EXPECT_NE(p, nullptr);
  we_free(p);
}

TEST_F(AllocTest, FailedReallocLeavesOldBlockValid) {
  struct Case {
    const char* name;
    bool by_budget;  // refused by the budget, or by the system allocator
  };
  const Case cases[] = {{"budget", true}, {"allocator", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* p = static_cast<unsigned char*>(we_malloc(16));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 16; ++i) p[i] = static_cast<unsigned char>(0xA0 + i);
    // Only the thread budget is set to zero, so the budget refuses the realloc while the block
    // still lives. The other case asks for kMax / 2 bytes so that the system allocator refuses it.
    if (c.by_budget) we_alloc_fail_after_here(0);
    void* q = we_realloc(p, c.by_budget ? 1 << 20 : kMax / 2);
    // Lifted at once, so the next round of the loop starts with no thread budget.
    we_alloc_fail_after_here(-1);
    EXPECT_EQ(q, nullptr);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(p[i], 0xA0 + i);
    we_free(p);  // still owned by the caller
  }
}

TEST_F(AllocTest, ThreadBudgetZeroFailsOnlyThatThread) {
  we_alloc_fail_after_here(0);
  EXPECT_EQ(we_malloc(8), nullptr);
  EXPECT_EQ(we_calloc(1, 8), nullptr);
  EXPECT_EQ(we_realloc(nullptr, 8), nullptr);
  EXPECT_EQ(we_alloc_served_here, 0);

  bool other_ok = false;
  int64_t other_budget = 0;
  std::thread t([&] {
    other_budget = we_alloc_budget_here;  // every new thread starts unlimited
    void* p = we_malloc(8);
    other_ok = p != nullptr;
    we_free(p);
  });
  t.join();
  EXPECT_TRUE(other_ok);
  EXPECT_EQ(other_budget, -1);
  EXPECT_EQ(we_malloc(8), nullptr);  // still refused here
}

TEST_F(AllocTest, ThreadBudgetReplacesProcessBudget) {
  we_alloc_fail_after(0);  // process refuses everything
  // Once set, the thread budget alone decides for this thread. Two allocations pass although the
  // process budget refuses everything.
  we_alloc_fail_after_here(2);
  void* a = we_malloc(8);
  void* b = we_malloc(8);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(we_malloc(8), nullptr);
  EXPECT_EQ(we_alloc_served_here, 2);
  EXPECT_EQ(we_alloc_served, 0);  // counted on the thread only
  we_free(a);
  we_free(b);
  // -1 removes the thread budget, which hands the decision back to the process budget.
  we_alloc_fail_after_here(-1);
  EXPECT_EQ(we_malloc(8), nullptr);  // back under the process budget of 0
}

TEST_F(AllocTest, ProcessBudgetAppliesToOtherThreads) {
  we_alloc_fail_after(0);
  bool refused = false;
  // A new thread has no thread budget, so the process budget of zero decides for it.
  std::thread t([&] { refused = we_malloc(8) == nullptr; });
  t.join();
  EXPECT_TRUE(refused);
}

TEST_F(AllocTest, PrimitiveBudgetLimitsMutexAndCondInitialisations) {
  // The primitive budget and its counter are plain variables set directly, unlike the allocation
  // budgets with their setters. The fixture's TearDown puts them back.
  we_primitive_budget = 2;
  we_primitive_served = 0;
  we_mutex m1, m2;
  we_cond c1;
  ASSERT_EQ(we_mutex_init(&m1), 0);
  ASSERT_EQ(we_cond_init(&c1), 0);
  // Mutexes and condition variables share one budget: m1 and c1 used up both slots, so the next
  // initialisation of either kind is refused.
  EXPECT_EQ(we_mutex_init(&m2), -1);
  we_cond c2;
  EXPECT_EQ(we_cond_init(&c2), -1);
  EXPECT_EQ(we_primitive_served, 2);  // refused attempts do not count
  we_mutex_destroy(&m1);
  we_cond_destroy(&c1);

  we_primitive_budget = -1;
  we_primitive_served = 0;
  ASSERT_EQ(we_mutex_init(&m2), 0);
  EXPECT_EQ(we_primitive_served, 0);  // negative budget: nothing is counted
  we_mutex_destroy(&m2);
}

TEST_F(AllocTest, PrimitiveBudgetZeroRefusesFirstInitialisation) {
  we_primitive_budget = 0;
  we_primitive_served = 0;
  we_mutex m;
  we_cond c;
  // Neither initialisation succeeds, so m and c are never destroyed.
  EXPECT_EQ(we_mutex_init(&m), -1);
  EXPECT_EQ(we_cond_init(&c), -1);
  EXPECT_EQ(we_primitive_served, 0);
}

}  // namespace
