// The transient fault-injection mode and the refusal counters of the allocation budgets.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/alloc.h"

namespace {

class AllocTransient : public ::testing::Test {
 protected:
  // Both setters are called because a test may have set either scope. Setting a budget also
  // disarms a one-shot failure, as the loops below rely on between rounds.
  void TearDown() override {
    we_alloc_fail_after_here(-1);
    we_alloc_fail_after(-1);
  }
};

// Which of `count` allocations succeed after the hook was armed.
std::vector<bool> served(int count) {
  std::vector<bool> out;
  for (int i = 0; i < count; ++i) {
    // Each block is freed right away, so only the count of calls, not memory held, moves the armed
    // hook along.
    void* p = we_malloc(8);
    out.push_back(p != nullptr);
    we_free(p);
  }
  return out;
}

TEST_F(AllocTransient, OnlyTheChosenAllocationFailsInEitherScope) {
  for (bool here : {false, true}) {
    SCOPED_TRACE(here ? "this thread" : "process");
    for (int64_t k = 0; k < 4; ++k) {
      if (here) {
        // The one-shot refuses the allocation at index k, counted from zero after arming. For k =
        // 2 the six results are true, true, false, true, true, true.
        we_alloc_fail_once_here(k);
      } else {
        we_alloc_fail_once(k);
      }
      std::vector<bool> expected(6, true);
      expected[static_cast<size_t>(k)] = false;
      EXPECT_EQ(served(6), expected) << "k=" << k;
      // Exactly one refusal is counted, and only in the counter of the scope that was armed.
      EXPECT_EQ(here ? we_alloc_refused_here : we_alloc_refused, 1);
      we_alloc_fail_after_here(-1);
      we_alloc_fail_after(-1);
    }
  }
}

TEST_F(AllocTransient, PersistentBudgetsCountEveryRefusalAndSettersReset) {
  we_alloc_fail_after(2);
  // A budget of 2 refuses every request after the second, and each refusal is counted: 5 - 2 = 3.
  EXPECT_EQ(served(5), (std::vector<bool>{true, true, false, false, false}));
  EXPECT_EQ(we_alloc_refused, 3);
  we_alloc_fail_after(-1);
  // Setting a budget restarts the refusal counter at zero.
  EXPECT_EQ(we_alloc_refused, 0);
  EXPECT_EQ(served(2), (std::vector<bool>{true, true}));
  EXPECT_EQ(we_alloc_refused, 0) << "an unlimited budget refuses nothing";
  // realloc and calloc are budgeted the same way; a failed realloc keeps the block.
  void* block = we_malloc(4);
  ASSERT_NE(block, nullptr);
  // Index 1 counts from here: the calloc is index 0 and passes, and the first realloc is index 1
  // and is refused. The retry of the same block then succeeds.
  we_alloc_fail_once(1);
  void* zeroed = we_calloc(2, 4);
  EXPECT_NE(zeroed, nullptr);
  EXPECT_EQ(we_realloc(block, 64), nullptr);
  void* grown = we_realloc(block, 64);
  EXPECT_NE(grown, nullptr);
  we_free(zeroed);
  we_free(grown);
}

// Threads racing for the armed allocation: exactly one of them is refused.
TEST_F(AllocTransient, ExactlyOneRefusalAcrossThreads) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    // Four threads make 200 allocations in all, and index 5 lands in whichever thread reaches it.
    // The one-shot must still refuse just that one allocation despite the race.
    we_alloc_fail_once(5);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        // Each thread spins until released, so the threads begin allocating at about the same
        // time.
        while (!go.load()) {
        }
        for (int i = 0; i < 50; ++i) {
          void* p = we_malloc(16);
          if (p == nullptr) failures.fetch_add(1);
          we_free(p);
        }
      });
    }
    go.store(true);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 1);
    EXPECT_EQ(we_alloc_refused, 1);
    we_alloc_fail_after(-1);
  }
}

}  // namespace
