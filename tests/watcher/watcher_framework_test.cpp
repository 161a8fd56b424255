// The reader watcher over the real PC/SC adapter built as on macOS (the PCSC framework's
// widths) and the model service of tests/support/apple, with and without the plug-and-play
// pseudo-reader. Without it no status wait names a reader that is not there yet, so a reader
// plugged in is found by the listing after a one-second wait slice: the events still come.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "card/pcsc_adapter.h"
#include "connections/session_table.h"
#include "platform/os.h"
#include "protocol/frame_writer.h"
#include "support/apple/pcsc_model.h"
#include "support/log_capture.h"
#include "support/memory_stream.h"
#include "watcher/watcher.h"

namespace {

namespace model = we::pcsc_model;
using namespace std::chrono_literals;

class FrameworkWatcher : public ::testing::TestWithParam<model::Pnp> {
 protected:
  void SetUp() override {
    model::reset();
    model::set_pnp(GetParam());
    adapter_ = we_pcsc_real_create();
    ASSERT_NE(adapter_, nullptr);
    we_pcsc_result result{};
    adapter_->establish(&result, adapter_);
    ASSERT_EQ(result.status, WE_PCSC_OK);
    ASSERT_EQ(we_session_table_init(&sessions_), 0);
    stream_ = output_.stream();
    ASSERT_EQ(we_frame_writer_init(&writer_, &stream_), 0);
    we_protocol_init(&protocol_, nullptr, &writer_, nullptr, nullptr);
    writer_thread_ = std::thread([this] { (void)we_frame_writer_run(&writer_); });
    std::memset(static_cast<void*>(&watcher_), 0, sizeof watcher_);
  }
  void TearDown() override {
    we_watcher_stop(&watcher_);
    output_.release();
    we_frame_writer_close(&writer_);
    writer_thread_.join();
    we_session_close_all(&sessions_, adapter_);
    we_session_table_destroy(&sessions_);
    we_frame_writer_destroy(&writer_);
    we_pcsc_real_destroy(adapter_);
    model::reset();
  }
  static uint64_t monotonic(void*) { return we_os_monotonic_ms(); }

  std::vector<std::string> events() { return we::test::frames_of(output_.bytes()); }
  // Waits for n events; reports how long it took.
  bool wait_events(size_t n, uint64_t* elapsed_ms) {
    const uint64_t start = we_os_monotonic_ms();
    while (events().size() < n) {
      if (we_os_monotonic_ms() - start > 5000) return false;
      std::this_thread::sleep_for(2ms);
    }
    *elapsed_ms = we_os_monotonic_ms() - start;
    return true;
  }

  we::test::LogCapture log_;
  we_pcsc_adapter* adapter_ = nullptr;
  we::test::MemoryOutput output_;
  we_stream stream_{};
  we_frame_writer writer_{};
  we_protocol protocol_{};
  std::thread writer_thread_;
  we_session_table sessions_{};
  we_watcher watcher_;
};

TEST_P(FrameworkWatcher, ReadersAndCardsComingAndGoingAreEvents) {
  model::add_reader("Reader A");
  ASSERT_EQ(we_watcher_start(&watcher_, adapter_, &sessions_, &protocol_, monotonic, nullptr), 0);
  std::this_thread::sleep_for(100ms);  // the first listing is the baseline
  EXPECT_TRUE(events().empty());

  uint64_t elapsed = 0;
  model::add_reader("Reader B");
  ASSERT_TRUE(wait_events(1, &elapsed));
  EXPECT_EQ(events()[0], R"({"e":3,"n":["Reader B"]})");
  // With plug-and-play the wait sees the new reader; without, the next poll lists it.
  EXPECT_LT(elapsed, GetParam() == model::Pnp::kOffered ? 500u : 2500u);

  model::insert_card("Reader B", {0x3B, 0x00});
  ASSERT_TRUE(wait_events(2, &elapsed));
  EXPECT_EQ(events()[1], R"({"e":1,"r":1,"d":"3B00"})");
  EXPECT_LT(elapsed, 500u);  // a status record names the reader: the wait ends at once

  model::remove_reader("Reader A");
  ASSERT_TRUE(wait_events(3, &elapsed));
  EXPECT_EQ(events()[2], R"({"e":4,"n":["Reader A"]})");
  EXPECT_TRUE(we_watcher_pcsc_available(&watcher_));
}

INSTANTIATE_TEST_SUITE_P(PlugAndPlay, FrameworkWatcher,
                         ::testing::Values(model::Pnp::kOffered, model::Pnp::kUnknownReader, model::Pnp::kIgnored),
                         [](const ::testing::TestParamInfo<model::Pnp>& info) { return model::pnp_name(info.param); });

}  // namespace
