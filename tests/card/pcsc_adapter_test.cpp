// The real adapter where it decides without calling PC/SC: creation under exhausted
// budgets, argument checks, and every operation before a context is established. (Calls
// that reach pcscd are in pcsc_adapter_e2e_test.cpp, against a private one.)
#include "card/pcsc_adapter.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/alloc.h"
#include "platform/os.h"

namespace {

// Each test gets a fresh adapter. TearDown lifts the allocation and primitive budgets before
// destroying it, so a test that exhausted them cannot make destroy or later tests fail.
class RealAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    adapter_ = we_pcsc_real_create();
    ASSERT_NE(adapter_, nullptr);
  }
  void TearDown() override {
    we_alloc_fail_after_here(-1);
    we_primitive_budget = -1;
    we_primitive_served = 0;
    we_pcsc_real_destroy(adapter_);
  }
  we_pcsc_adapter* adapter_ = nullptr;
};

// Checks the outcome of decisions the adapter makes without calling PC/SC. No service code is
// carried, so pcscCode must be zero and reason null, and the operation name identifies which entry
// point reported.
void expect(const we_pcsc_result& result, we_pcsc_status status, const char* operation, bool retryable) {
  EXPECT_EQ(result.status, status);
  EXPECT_STREQ(result.operation, operation);
  EXPECT_EQ(result.pcscCode, 0u);
  EXPECT_EQ(result.retryable != 0, retryable);
  EXPECT_EQ(result.reason, nullptr);
}

// Every field holds a non-default value, so each check shows the adapter overwrote the whole
// result rather than leaving old contents in place.
we_pcsc_result stale() { return we_pcsc_result{WE_PCSC_PROTOCOL, "stale", 99, 1, "stale"}; }

// A zero allocation budget fails the first allocation. Primitive budgets of zero and one exhaust
// creation at different points, so both the early and the partial-cleanup paths must return null.
// Then destroy(nullptr) must be accepted, and pnp_supported must be false for null and for an
// adapter never established.
TEST_F(RealAdapterTest, CreateFailsCleanlyWhenMemoryOrPrimitivesRunOut) {
  we_alloc_fail_after_here(0);
  EXPECT_EQ(we_pcsc_real_create(), nullptr);
  we_alloc_fail_after_here(-1);
  for (int64_t primitives : {0, 1}) {
    SCOPED_TRACE(primitives);
    we_primitive_budget = primitives;
    we_primitive_served = 0;
    EXPECT_EQ(we_pcsc_real_create(), nullptr);  // the leak checker sees anything left behind
  }
  we_primitive_budget = -1;
  we_pcsc_real_destroy(nullptr);
  EXPECT_FALSE(we_pcsc_real_pnp_supported(nullptr));
  EXPECT_FALSE(we_pcsc_real_pnp_supported(adapter_));
}

// The outputs are preset to garbage: view points at result, connection at id, info is filled with
// 0xAB and event is CHANGED. This shows every failure clears them. These failures are retryable,
// unlike the missing-argument ones below, while release and cancel succeed with nothing to undo.
TEST_F(RealAdapterTest, NothingButReleaseAndCancelWorksBeforeEstablish) {
  we_pcsc_result result = stale();
  const we_reader_view* view = reinterpret_cast<const we_reader_view*>(&result);
  adapter_->list(&result, adapter_, &view);
  expect(result, WE_PCSC_FAILURE, "list_readers", true);
  EXPECT_EQ(view, nullptr);

  we_reader_id id{};
  we_pcsc_connection* connection = reinterpret_cast<we_pcsc_connection*>(&id);
  we_pcsc_connect_info info;
  std::memset(&info, 0xAB, sizeof info);
  result = stale();
  adapter_->connect(&result, adapter_, 1, &id, WE_SHARE_SHARED, WE_NO_DEADLINE, &connection, &info);
  expect(result, WE_PCSC_FAILURE, "connect", true);
  EXPECT_EQ(connection, nullptr);
  EXPECT_EQ(info.shared, 0);
  EXPECT_EQ(info.atrLength, 0u);

  we_wait_event event = WE_WAIT_CHANGED;
  result = stale();
  adapter_->wait(&result, adapter_, WE_NO_DEADLINE, &event);
  expect(result, WE_PCSC_FAILURE, "wait_status", true);
  EXPECT_EQ(event, WE_WAIT_NONE);

  result = stale();
  adapter_->release(&result, adapter_);
  expect(result, WE_PCSC_OK, "release_context", false);
  result = stale();
  adapter_->cancel(&result, adapter_);
  expect(result, WE_PCSC_OK, "cancel_status_wait", false);
}

// Null outputs or a null connection are refused as non-retryable. length starts at 5 to show
// transmit zeroes it even when it rejects the call.
TEST_F(RealAdapterTest, MissingOutputsAndConnectionsAreRefused) {
  we_pcsc_result result = stale();
  adapter_->list(&result, adapter_, nullptr);
  expect(result, WE_PCSC_FAILURE, "list_readers", false);

  we_reader_id id{};
  result = stale();
  adapter_->connect(&result, adapter_, 1, &id, WE_SHARE_SHARED, WE_NO_DEADLINE, nullptr, nullptr);
  expect(result, WE_PCSC_FAILURE, "connect", false);

  result = stale();
  adapter_->wait(&result, adapter_, WE_NO_DEADLINE, nullptr);
  expect(result, WE_PCSC_FAILURE, "wait_status", false);

  const unsigned char command[] = {0x00, 0xA4, 0x04, 0x00, 0x00};
  unsigned char response[16];
  size_t length = 5;
  result = stale();
  adapter_->transmit(&result, adapter_, 1, nullptr, command, sizeof command, WE_NO_DEADLINE, response,
                     sizeof response, &length);
  expect(result, WE_PCSC_FAILURE, "transmit", false);
  EXPECT_EQ(length, 0u);
  result = stale();
  adapter_->transmit(&result, adapter_, 1, nullptr, command, sizeof command, WE_NO_DEADLINE, response,
                     sizeof response, nullptr);
  expect(result, WE_PCSC_FAILURE, "transmit", false);

  result = stale();
  adapter_->disconnect(&result, adapter_, 1, nullptr, WE_DISPOSITION_LEAVE);
  expect(result, WE_PCSC_FAILURE, "disconnect", false);
}

// Both zero and the current monotonic time count as passed deadlines. Connect reports a timeout
// even though no context exists, so the deadline is checked first, and a null info pointer is
// accepted.
TEST_F(RealAdapterTest, ConnectWithAPassedDeadlineTimesOutFirst) {
  we_reader_id id{};
  we_pcsc_connection* connection = nullptr;
  for (uint64_t deadline : {uint64_t{0}, we_os_monotonic_ms()}) {
    we_pcsc_result result = stale();
    adapter_->connect(&result, adapter_, 1, &id, WE_SHARE_EXCLUSIVE, deadline, &connection, nullptr);
    expect(result, WE_PCSC_TIMEOUT, "connect", false);
  }
}

// Copies the function table but clears its state pointer. Every operation, release and cancel
// included, then fails without retry, and pnp_supported reports false.
TEST_F(RealAdapterTest, ATableWithoutStateFailsEveryOperation) {
  we_pcsc_adapter orphan = *adapter_;
  orphan.context = nullptr;
  we_pcsc_result result = stale();
  orphan.establish(&result, &orphan);
  expect(result, WE_PCSC_FAILURE, "establish_context", false);
  orphan.release(&result, &orphan);
  expect(result, WE_PCSC_FAILURE, "release_context", false);
  orphan.cancel(&result, &orphan);
  expect(result, WE_PCSC_FAILURE, "cancel_status_wait", false);
  const we_reader_view* view = nullptr;
  orphan.list(&result, &orphan, &view);
  expect(result, WE_PCSC_FAILURE, "list_readers", false);
  we_wait_event event = WE_WAIT_NONE;
  orphan.wait(&result, &orphan, WE_NO_DEADLINE, &event);
  expect(result, WE_PCSC_FAILURE, "wait_status", false);
  EXPECT_FALSE(we_pcsc_real_pnp_supported(&orphan));
}

}  // namespace
