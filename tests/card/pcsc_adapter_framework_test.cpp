// The real PC/SC adapter built as on macOS: its unchanged source compiled against the PCSC
// framework's headers as we model them (32-bit DWORD and LONG, int32_t handles) and run
// against the model service of tests/support/apple. It shows that no width of pcsc-lite is
// assumed (codes with the top bit set arrive as negative 32-bit LONGs) and that the adapter
// works when the service offers no plug-and-play pseudo-reader: status waits then run in
// one-second slices and end with a timeout, after which a new listing finds new readers.
#include <PCSC/winscard.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "card/pcsc_adapter.h"
#include "platform/os.h"
#include "support/apple/pcsc_model.h"

namespace {

namespace model = we::pcsc_model;

static_assert(sizeof(DWORD) == 4 && sizeof(LONG) == 4 && sizeof(SCARDCONTEXT) == 4 && sizeof(SCARDHANDLE) == 4);
static_assert(SCARD_E_NO_SERVICE < 0, "the framework's codes are negative LONGs");

const std::vector<unsigned char> kAtr = {0x3B, 0x8A, 0x80, 0x01, 0x80, 0x31, 0xC0, 0x73};

class FrameworkAdapterTest : public ::testing::TestWithParam<model::Pnp> {
 protected:
  void SetUp() override {
    model::reset();
    model::set_pnp(GetParam());
    adapter_ = we_pcsc_real_create();
    ASSERT_NE(adapter_, nullptr);
  }
  void TearDown() override {
    we_pcsc_real_destroy(adapter_);
    EXPECT_EQ(model::open_contexts(), 0);
    EXPECT_EQ(model::open_cards(), 0);
    model::reset();
  }
  bool pnp() const { return GetParam() == model::Pnp::kOffered; }

  void establish() {
    we_pcsc_result result{};
    adapter_->establish(&result, adapter_);
    ASSERT_EQ(result.status, WE_PCSC_OK);
  }
  const we_reader_view* list() {
    we_pcsc_result result{};
    const we_reader_view* view = nullptr;
    adapter_->list(&result, adapter_, &view);
    EXPECT_EQ(result.status, WE_PCSC_OK);
    return view;
  }
  // Runs one wait and reports its event and how long it took.
  we_wait_event wait(uint64_t deadline, uint64_t* elapsed_ms) {
    we_pcsc_result result{};
    we_wait_event event = WE_WAIT_NONE;
    const uint64_t start = we_os_monotonic_ms();
    adapter_->wait(&result, adapter_, deadline, &event);
    *elapsed_ms = we_os_monotonic_ms() - start;
    EXPECT_EQ(result.status, WE_PCSC_OK);
    EXPECT_EQ(result.pcscCode, 0u);
    return event;
  }
  static std::vector<std::string> names(const we_reader_view* view) {
    std::vector<std::string> out;
    for (size_t k = 0; view != nullptr && k < view->count; ++k) out.emplace_back(view->entries[k].name);
    return out;
  }

  we_pcsc_adapter* adapter_ = nullptr;
};

TEST_P(FrameworkAdapterTest, ThePlugAndPlayProbeDecidesAndListingsFollowIt) {
  model::add_reader("Reader A");
  model::add_reader("Reader B");
  model::insert_card("Reader B", kAtr);
  establish();
  EXPECT_EQ(we_pcsc_real_pnp_supported(adapter_), pnp());
  const int probes = model::pnp_queries();
  EXPECT_EQ(probes, 1);
  const we_reader_view* view = list();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(names(view), (std::vector<std::string>{"Reader A", "Reader B"}));
  EXPECT_EQ(view->entries[0].present, 0);
  EXPECT_EQ(view->entries[1].present, 1);
  ASSERT_EQ(view->entries[1].atrLength, kAtr.size());
  EXPECT_EQ(std::vector<unsigned char>(view->entries[1].atr, view->entries[1].atr + kAtr.size()), kAtr);
  // The pseudo-reader is asked about only where the service offers it.
  EXPECT_EQ(model::pnp_queries(), pnp() ? 2 : 1);
}

TEST_P(FrameworkAdapterTest, ACardIsReachedThroughThirtyTwoBitHandles) {
  model::add_reader("Reader A");
  model::insert_card("Reader A", kAtr);
  establish();
  const we_reader_view* view = list();
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(view->count, 1u);
  const we_reader_id id = view->entries[0].id;

  we_pcsc_result result{};
  we_pcsc_connection* connection = nullptr;
  we_pcsc_connect_info info{};
  adapter_->connect(&result, adapter_, 7, &id, WE_SHARE_SHARED, WE_NO_DEADLINE, &connection, &info);
  ASSERT_EQ(result.status, WE_PCSC_OK);
  EXPECT_EQ(info.protocol, WE_PROTOCOL_T1);
  EXPECT_EQ(info.atrLength, kAtr.size());

  const unsigned char command[] = {0x00, 0xA4, 0x04, 0x00, 0x00};
  unsigned char response[16];
  size_t length = 0;
  model::set_response({0x6A, 0x82});
  adapter_->transmit(&result, adapter_, 7, connection, command, sizeof command, WE_NO_DEADLINE, response,
                     sizeof response, &length);
  ASSERT_EQ(result.status, WE_PCSC_OK);
  ASSERT_EQ(length, 2u);
  EXPECT_EQ(response[0], 0x6A);
  // An answer larger than the buffer: SCARD_E_INSUFFICIENT_BUFFER, a negative LONG here.
  model::set_response(std::vector<unsigned char>(40, 0x90));
  adapter_->transmit(&result, adapter_, 7, connection, command, sizeof command, WE_NO_DEADLINE, response,
                     sizeof response, &length);
  EXPECT_EQ(result.status, WE_PCSC_PROTOCOL);
  EXPECT_STREQ(result.reason, WE_PCSC_REASON_RESPONSE_OVERFLOW);

  adapter_->disconnect(&result, adapter_, 7, connection, WE_DISPOSITION_LEAVE);
  EXPECT_EQ(result.status, WE_PCSC_OK);
}

TEST_P(FrameworkAdapterTest, FailureCodesArriveZeroExtendedFromThirtyTwoBits) {
  model::add_reader("Reader A");
  establish();
  model::set_service_up(false);
  we_pcsc_result result{};
  const we_reader_view* view = nullptr;
  adapter_->list(&result, adapter_, &view);
  EXPECT_EQ(result.status, WE_PCSC_FAILURE);
  EXPECT_EQ(result.pcscCode, 0x8010001Du);
  EXPECT_NE(result.retryable, 0);
  model::set_service_up(true);
  adapter_->release(&result, adapter_);
  EXPECT_EQ(result.status, WE_PCSC_OK);

  model::set_service_up(false);
  adapter_->establish(&result, adapter_);
  EXPECT_EQ(result.status, WE_PCSC_FAILURE);
  EXPECT_EQ(result.pcscCode, 0x8010001Du);
}

TEST_P(FrameworkAdapterTest, ACardInsertedDuringAWaitEndsIt) {
  model::add_reader("Reader A");
  establish();
  ASSERT_NE(list(), nullptr);
  std::thread insert([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    model::insert_card("Reader A", kAtr);
  });
  uint64_t elapsed = 0;
  EXPECT_EQ(wait(we_deadline_after(we_os_monotonic_ms(), 5000), &elapsed), WE_WAIT_CHANGED);
  insert.join();
  EXPECT_LT(elapsed, 900u);
  const we_reader_view* view = list();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->entries[0].present, 1);
}

TEST_P(FrameworkAdapterTest, AReaderPluggedInIsFoundByTheWaitOrTheNextPoll) {
  model::add_reader("Reader A");
  establish();
  ASSERT_NE(list(), nullptr);
  std::thread plug([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    model::add_reader("Reader B");
  });
  uint64_t elapsed = 0;
  const we_wait_event event = wait(WE_NO_DEADLINE, &elapsed);
  plug.join();
  if (pnp()) {
    // The pseudo-reader's count changed.
    EXPECT_EQ(event, WE_WAIT_CHANGED);
    EXPECT_LT(elapsed, 900u);
  } else {
    // No status record names the new reader: the one-second slice ends with a timeout,
    // on which the watcher lists again.
    EXPECT_EQ(event, WE_WAIT_TIMEOUT);
    EXPECT_GE(elapsed, 900u);
    EXPECT_LT(elapsed, 3000u);
    EXPECT_EQ(model::status_timeouts().back(), 1000u);
  }
  EXPECT_EQ(names(list()), (std::vector<std::string>{"Reader A", "Reader B"}));
}

TEST_P(FrameworkAdapterTest, WaitsWithADeadlineRunInSlices) {
  model::add_reader("Reader A");
  establish();
  ASSERT_NE(list(), nullptr);
  const size_t before = model::status_timeouts().size();
  uint64_t elapsed = 0;
  EXPECT_EQ(wait(we_deadline_after(we_os_monotonic_ms(), 1300), &elapsed), WE_WAIT_TIMEOUT);
  EXPECT_GE(elapsed, 1250u);
  const auto timeouts = model::status_timeouts();
  const std::vector<uint32_t> slices(timeouts.begin() + static_cast<ptrdiff_t>(before), timeouts.end());
  ASSERT_FALSE(slices.empty());
  if (pnp()) {
    // One slice of up to 30 s, limited by the deadline.
    EXPECT_EQ(slices.size(), 1u);
    EXPECT_LE(slices[0], 1300u);
    EXPECT_GT(slices[0], 1200u);
  } else {
    // Slices of at most one second until the deadline.
    EXPECT_GE(slices.size(), 2u);
    EXPECT_EQ(slices[0], 1000u);
    for (uint32_t slice : slices) EXPECT_LE(slice, 1000u);
  }
}

TEST_P(FrameworkAdapterTest, WithoutReadersAWaitTimesOutOrIsCancelled) {
  establish();
  ASSERT_NE(list(), nullptr);
  uint64_t elapsed = 0;
  if (!pnp()) {
    // Nothing to ask the service: the adapter waits on its own signal for one second.
    const size_t before = model::status_timeouts().size();
    EXPECT_EQ(wait(WE_NO_DEADLINE, &elapsed), WE_WAIT_TIMEOUT);
    EXPECT_GE(elapsed, 900u);
    EXPECT_EQ(model::status_timeouts().size(), before);
  }
  std::thread cancel([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    we_pcsc_result result{};
    adapter_->cancel(&result, adapter_);
    EXPECT_EQ(result.status, WE_PCSC_OK);
  });
  EXPECT_EQ(wait(WE_NO_DEADLINE, &elapsed), WE_WAIT_CANCELLED);
  cancel.join();
  EXPECT_LT(elapsed, 900u);
}

TEST_P(FrameworkAdapterTest, ACancelEndsAWaitOnReaders) {
  model::add_reader("Reader A");
  establish();
  ASSERT_NE(list(), nullptr);
  std::thread cancel([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    we_pcsc_result result{};
    adapter_->cancel(&result, adapter_);
    EXPECT_EQ(result.status, WE_PCSC_OK);
  });
  uint64_t elapsed = 0;
  EXPECT_EQ(wait(WE_NO_DEADLINE, &elapsed), WE_WAIT_CANCELLED);
  cancel.join();
  EXPECT_LT(elapsed, 900u);
}

INSTANTIATE_TEST_SUITE_P(PlugAndPlay, FrameworkAdapterTest,
                         ::testing::Values(model::Pnp::kOffered, model::Pnp::kUnknownReader, model::Pnp::kIgnored),
                         [](const ::testing::TestParamInfo<model::Pnp>& info) { return model::pnp_name(info.param); });

}  // namespace
