// The real PC/SC adapter against a private pcscd with the vpcd virtual reader and scripted
// virtual cards: listing and reader ids, connect modes, chained exchanges, card removal,
// a lost service, waits and their cancel, and listings that never queue behind another
// thread's long call.
#include <dirent.h>
#include <gtest/gtest.h>
#include <winscard.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "card/pcsc_adapter.h"
#include "platform/alloc.h"
#include "platform/os.h"
#include "support/pcsc_stack.h"
#include "support/test_keys.h"

// pcsc-lite's client reads every reader-state snapshot from pcscd into one process-wide
// array, guarded only by the lock of the context making the call, so calls on two contexts
// (a listing and a wait, as here on purpose) write it at the same time. The library is not
// built for ThreadSanitizer; races inside it are its own. Ours are still reported.
extern "C" const char* __tsan_default_suppressions() { return "race:libpcsclite.so.1\n"; }

namespace {

using we::test::hex;
using we::test::PcscStack;
using we::test::PcscStackOptions;
using Clock = std::chrono::steady_clock;

int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A snapshot of one listing (the view is only valid until the next list).
struct Listed {
  std::string name;
  we_reader_id id;
  bool present;
  std::string atr;
};
struct Listing {
  we_pcsc_result result{};
  std::vector<Listed> readers;
  size_t added = 0;
  size_t removed = 0;
  const Listed* find(const std::string& name) const {
    for (const Listed& r : readers) {
      if (r.name == name) return &r;
    }
    return nullptr;
  }
};

bool same(const we_reader_id& a, const we_reader_id& b) { return we_reader_id_equal(&a, &b); }

struct Exchange {
  we_pcsc_result result{};
  std::string response;
};

// The real adapter, established, destroyed on every path.
class Adapter {
 public:
  Adapter() : adapter_(we_pcsc_real_create()) {}
  ~Adapter() { we_pcsc_real_destroy(adapter_); }
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  we_pcsc_adapter* get() const { return adapter_; }
  we_pcsc_result establish() { return call(adapter_->establish); }
  we_pcsc_result release() { return call(adapter_->release); }
  we_pcsc_result cancel() { return call(adapter_->cancel); }

  Listing list() {
    Listing out;
    const we_reader_view* view = nullptr;
    adapter_->list(&out.result, adapter_, &view);
    if (out.result.status != WE_PCSC_OK) {
      EXPECT_EQ(view, nullptr);
      return out;
    }
    for (size_t k = 0; k < view->count; ++k) {
      const we_reader_entry& e = view->entries[k];
      out.readers.push_back({e.name, e.id, e.present != 0, hex(e.atr, e.atrLength)});
    }
    out.added = view->addedCount;
    out.removed = view->removedCount;
    return out;
  }

  we_pcsc_result connect(uint32_t owner, const we_reader_id& id, int32_t share,
                         we_pcsc_connection** connection, we_pcsc_connect_info* info = nullptr,
                         uint64_t deadline = WE_NO_DEADLINE) {
    we_pcsc_result result{};
    adapter_->connect(&result, adapter_, owner, &id, share, deadline, connection, info);
    return result;
  }

  we_pcsc_result disconnect(uint32_t owner, we_pcsc_connection* connection) {
    we_pcsc_result result{};
    adapter_->disconnect(&result, adapter_, owner, connection, WE_DISPOSITION_LEAVE);
    return result;
  }

  Exchange transmit(uint32_t owner, we_pcsc_connection* connection, const std::string& command,
                    size_t capacity = 4096) {
    const std::vector<unsigned char> apdu = we::test::from_hex(command);
    std::vector<unsigned char> response(capacity);
    size_t length = 77;
    Exchange out;
    adapter_->transmit(&out.result, adapter_, owner, connection, apdu.data(), apdu.size(), WE_NO_DEADLINE,
                       response.data(), response.size(), &length);
    if (out.result.status == WE_PCSC_OK) {
      out.response = hex(response.data(), length);
    } else {
      EXPECT_EQ(length, 0u);
    }
    return out;
  }

  we_pcsc_result wait(uint64_t deadline, we_wait_event* event) {
    we_pcsc_result result{};
    adapter_->wait(&result, adapter_, deadline, event);
    return result;
  }

 private:
  we_pcsc_result call(void (*op)(we_pcsc_result*, we_pcsc_adapter*)) {
    we_pcsc_result result{};
    op(&result, adapter_);
    return result;
  }
  we_pcsc_adapter* adapter_;
};

// Runs a wait on its own thread; the result, event and how long it took come back.
struct WaitOutcome {
  we_pcsc_result result{};
  we_wait_event event = WE_WAIT_NONE;
  int64_t ms = 0;
};
std::future<WaitOutcome> wait_async(Adapter& adapter, uint64_t deadline = WE_NO_DEADLINE) {
  return std::async(std::launch::async, [&adapter, deadline] {
    WaitOutcome out;
    const auto start = Clock::now();
    out.result = adapter.wait(deadline, &out.event);
    out.ms = ms_since(start);
    return out;
  });
}

void expect_ok(const we_pcsc_result& result, const char* operation) {
  EXPECT_EQ(result.status, WE_PCSC_OK) << operation << " code " << std::hex << result.pcscCode;
  EXPECT_STREQ(result.operation, operation);
  EXPECT_EQ(result.pcscCode, 0u);
  EXPECT_EQ(result.retryable, 0);
}

void expect_lost(const we_pcsc_result& result, const char* operation) {
  EXPECT_EQ(result.status, WE_PCSC_FAILURE);
  EXPECT_STREQ(result.operation, operation);
  EXPECT_NE(result.retryable, 0);
}

class PcscAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing;
    if (!PcscStack::installed(&missing)) GTEST_SKIP() << missing;
  }
  void TearDown() override {
    we_pcsc_real_before_wait_hook = nullptr;
    we_alloc_fail_after_here(-1);
  }

  void start(const PcscStackOptions& options = {}) {
    ASSERT_TRUE(stack_.start(options)) << stack_.error() << "\npcscd log:\n" << stack_.pcscd_log();
    ASSERT_NE(adapter_.get(), nullptr);
    expect_ok(adapter_.establish(), "establish_context");
  }
  // Lists until the reader's card is (not) present, for changes pcscd has not polled yet.
  Listing list_until(const char* reader, bool present) {
    Listing listing;
    const auto start = Clock::now();
    do {
      listing = adapter_.list();
      const Listed* r = listing.find(reader);
      if (listing.result.status == WE_PCSC_OK && r != nullptr && r->present == present) return listing;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (ms_since(start) < PcscStack::kWaitMs);
    ADD_FAILURE() << reader << " never became " << (present ? "present" : "empty");
    return listing;
  }

  PcscStack stack_;
  Adapter adapter_;
  int event_sink_ = 0;
};

TEST_F(PcscAdapterTest, ListsReadersWithPresenceAndAtrAndKeepsTheirIds) {
  PcscStackOptions options;
  options.second_card = true;
  options.second_card_script = R"({"atr": "3B 00"})";
  options.second_card_inserted = false;
  ASSERT_NO_FATAL_FAILURE(start(options));
  EXPECT_TRUE(we_pcsc_real_pnp_supported(adapter_.get()));

  const Listing first = adapter_.list();
  expect_ok(first.result, "list_readers");
  ASSERT_EQ(first.readers.size(), 2u);
  EXPECT_EQ(first.readers[0].name, "Virtual PCD 00 00");
  EXPECT_EQ(first.readers[1].name, "Virtual PCD 00 01");
  EXPECT_TRUE(first.readers[0].present);
  EXPECT_EQ(first.readers[0].atr, "3B800181");
  EXPECT_FALSE(first.readers[1].present);
  EXPECT_EQ(first.readers[1].atr, "");
  EXPECT_EQ(first.added, 2u);
  EXPECT_FALSE(same(first.readers[0].id, first.readers[1].id));

  ASSERT_TRUE(stack_.insert_card(1)) << stack_.error();
  const Listing second = list_until(PcscStack::kReader1, true);
  ASSERT_EQ(second.readers.size(), 2u);
  EXPECT_EQ(second.readers[1].atr, "3B00");
  EXPECT_TRUE(same(second.readers[0].id, first.readers[0].id));
  EXPECT_TRUE(same(second.readers[1].id, first.readers[1].id));
  EXPECT_EQ(second.added, 0u);
  EXPECT_EQ(second.removed, 0u);

  // The ids survive a lost service: the database outlives the context.
  ASSERT_TRUE(stack_.restart_pcscd()) << stack_.error();
  expect_lost(adapter_.list().result, "list_readers");
  // pcscd no longer knows the context: release says so and drops it all the same.
  const we_pcsc_result released = adapter_.release();
  expect_lost(released, "release_context");
  EXPECT_EQ(released.pcscCode, 0x8010001Du);
  const Listing unestablished = adapter_.list();
  expect_lost(unestablished.result, "list_readers");
  EXPECT_EQ(unestablished.result.pcscCode, 0u);  // refused before any PC/SC call
  expect_ok(adapter_.establish(), "establish_context");
  const Listing third = list_until(PcscStack::kReader1, true);
  ASSERT_EQ(third.readers.size(), 2u);
  EXPECT_TRUE(same(third.readers[0].id, first.readers[0].id));
  EXPECT_TRUE(same(third.readers[1].id, first.readers[1].id));
  EXPECT_EQ(third.added, 0u);
  EXPECT_EQ(third.removed, 0u);
}

TEST_F(PcscAdapterTest, ConnectSharedOrExclusiveAndSharingViolations) {
  PcscStackOptions options;
  options.second_card = true;
  options.second_card_script = R"({"atr": "3B 00", "answers": {"00A4": "9000"}})";
  ASSERT_NO_FATAL_FAILURE(start(options));
  const Listing listing = adapter_.list();
  ASSERT_EQ(listing.readers.size(), 2u);
  const we_reader_id reader0 = listing.readers[0].id;
  const we_reader_id reader1 = listing.readers[1].id;

  we_pcsc_connection* shared = nullptr;
  we_pcsc_connect_info info;
  std::memset(&info, 0xAB, sizeof info);
  expect_ok(adapter_.connect(7, reader0, WE_SHARE_SHARED, &shared, &info), "connect");
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(info.shared, 1);
  EXPECT_EQ(info.protocol, WE_PROTOCOL_T1);  // 3B 80 01 81 negotiates T=1
  EXPECT_EQ(hex(info.atr, info.atrLength), "3B800181");

  // Another context cannot take the card exclusively while it is shared.
  SCARDCONTEXT other = 0;
  ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &other), SCARD_S_SUCCESS);
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  EXPECT_EQ(SCardConnect(other, PcscStack::kReader0, SCARD_SHARE_EXCLUSIVE,
                         SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol),
            SCARD_E_SHARING_VIOLATION);
  // A second shared connection through the adapter is fine.
  we_pcsc_connection* second = nullptr;
  expect_ok(adapter_.connect(8, reader0, WE_SHARE_SHARED, &second, nullptr), "connect");
  expect_ok(adapter_.disconnect(8, second), "disconnect");
  expect_ok(adapter_.disconnect(7, shared), "disconnect");

  // Exclusive: nobody else gets in, neither another context nor the adapter itself.
  we_pcsc_connection* exclusive = nullptr;
  expect_ok(adapter_.connect(7, reader0, WE_SHARE_EXCLUSIVE, &exclusive, &info), "connect");
  EXPECT_EQ(info.shared, 0);
  EXPECT_EQ(SCardConnect(other, PcscStack::kReader0, SCARD_SHARE_SHARED,
                         SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol),
            SCARD_E_SHARING_VIOLATION);
  we_pcsc_connection* refused = reinterpret_cast<we_pcsc_connection*>(&info);
  const we_pcsc_result violation = adapter_.connect(9, reader0, WE_SHARE_SHARED, &refused, nullptr);
  EXPECT_EQ(violation.status, WE_PCSC_SHARING_VIOLATION);
  EXPECT_EQ(violation.pcscCode, 0x8010000Bu);
  EXPECT_EQ(refused, nullptr);
  expect_ok(adapter_.disconnect(7, exclusive), "disconnect");
  SCardReleaseContext(other);

  // The T=0 card in the other slot.
  we_pcsc_connection* t0 = nullptr;
  expect_ok(adapter_.connect(7, reader1, WE_SHARE_SHARED, &t0, &info), "connect");
  EXPECT_EQ(info.protocol, WE_PROTOCOL_T0);
  EXPECT_EQ(hex(info.atr, info.atrLength), "3B00");
  const Exchange select = adapter_.transmit(7, t0, "00A4040000");
  expect_ok(select.result, "transmit");
  EXPECT_EQ(select.response, "9000");
  expect_ok(adapter_.disconnect(7, t0), "disconnect");
}

TEST_F(PcscAdapterTest, ConnectRefusalsBeforeAnyPcscCall) {
  ASSERT_NO_FATAL_FAILURE(start());
  const Listing listing = adapter_.list();
  ASSERT_EQ(listing.readers.size(), 2u);
  we_reader_id unknown = listing.readers[0].id;
  unknown.bytes[0] ^= 0xFF;
  we_pcsc_connection* connection = nullptr;
  EXPECT_EQ(adapter_.connect(1, unknown, WE_SHARE_SHARED, &connection).status, WE_PCSC_READER_NOT_FOUND);
  EXPECT_EQ(connection, nullptr);
  const we_pcsc_result late =
      adapter_.connect(1, listing.readers[0].id, WE_SHARE_SHARED, &connection, nullptr, we_os_monotonic_ms());
  EXPECT_EQ(late.status, WE_PCSC_TIMEOUT);
  EXPECT_STREQ(late.operation, "connect");

  // Owners: another caller can neither use nor close the connection.
  expect_ok(adapter_.connect(1, listing.readers[0].id, WE_SHARE_SHARED, &connection), "connect");
  EXPECT_EQ(adapter_.transmit(2, connection, "00A4040000").result.status, WE_PCSC_NOT_OWNER);
  EXPECT_EQ(adapter_.disconnect(2, connection).status, WE_PCSC_NOT_OWNER);
  EXPECT_EQ(adapter_.transmit(1, connection, "00A4040000").response, "6D00");  // still open
  expect_ok(adapter_.disconnect(1, connection), "disconnect");
}

TEST_F(PcscAdapterTest, TransmitFollowsTheResponseChain) {
  std::string data;
  for (int i = 0; i < 300; ++i) data += hex(reinterpret_cast<const unsigned char*>(&i), 1);
  PcscStackOptions options;
  options.card_script = R"({"answers": {"80CA": {"response": ")" + data + R"(9000", "chain": 100}}})";
  ASSERT_NO_FATAL_FAILURE(start(options));
  const Listing listing = adapter_.list();
  ASSERT_FALSE(listing.readers.empty());
  we_pcsc_connection* connection = nullptr;
  expect_ok(adapter_.connect(1, listing.readers[0].id, WE_SHARE_SHARED, &connection), "connect");
  ASSERT_TRUE(stack_.clear_log());

  const Exchange whole = adapter_.transmit(1, connection, "80CA000000");
  expect_ok(whole.result, "transmit");
  EXPECT_EQ(whole.response, data + "9000");
  const auto log = stack_.apdu_log();
  ASSERT_TRUE(log) << stack_.error();
  ASSERT_EQ(log->size(), 3u);  // 100 bytes, then 61 C8 -> 100 bytes, then 61 64 -> 100 bytes
  EXPECT_EQ((*log)[1], "00C00000C8");
  EXPECT_EQ((*log)[2], "00C0000064");

  // A buffer far larger than any APDU, and one too small for the chain.
  EXPECT_EQ(adapter_.transmit(1, connection, "80CA000000", 1 << 20).response, data + "9000");
  const Exchange small = adapter_.transmit(1, connection, "80CA000000", 150);
  EXPECT_EQ(small.result.status, WE_PCSC_PROTOCOL);
  EXPECT_STREQ(small.result.reason, "response_overflow");

  // A command beyond the extended APDU size is refused without losing the connection.
  const Exchange huge = adapter_.transmit(1, connection, std::string(2 * 70000, 'A'));
  EXPECT_EQ(huge.result.status, WE_PCSC_FAILURE);
  EXPECT_EQ(huge.result.pcscCode, 0x80100008u);
  EXPECT_EQ(adapter_.transmit(1, connection, "80CA000000").response, data + "9000");
  expect_ok(adapter_.disconnect(1, connection), "disconnect");
}

TEST_F(PcscAdapterTest, CardRemovedGivesNoCardAndAVanishedAnswerIsNeverSuccess) {
  PcscStackOptions options;
  options.card_script = R"({"answers": {"8001": "9000", "8003": {"response": "9000", "delay_ms": 1500}}})";
  ASSERT_NO_FATAL_FAILURE(start(options));
  const Listing listing = adapter_.list();
  ASSERT_FALSE(listing.readers.empty());
  const we_reader_id reader = listing.readers[0].id;

  we_pcsc_connection* connection = nullptr;
  expect_ok(adapter_.connect(1, reader, WE_SHARE_SHARED, &connection), "connect");
  ASSERT_TRUE(stack_.remove_card()) << stack_.error();
  const Exchange gone = adapter_.transmit(1, connection, "80010000");
  EXPECT_EQ(gone.result.status, WE_PCSC_NO_CARD) << std::hex << gone.result.pcscCode;
  // The card is gone; whatever pcscd says, the connection is freed.
  EXPECT_STREQ(adapter_.disconnect(1, connection).operation, "disconnect");

  // Pulled while the card is working on a command: a failure, whichever one.
  ASSERT_TRUE(stack_.insert_card()) << stack_.error();
  list_until(PcscStack::kReader0, true);
  expect_ok(adapter_.connect(1, reader, WE_SHARE_SHARED, &connection), "connect");
  auto pending = std::async(std::launch::async, [&] { return adapter_.transmit(1, connection, "80030000"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(stack_.remove_card()) << stack_.error();
  const Exchange vanished = pending.get();
  EXPECT_NE(vanished.result.status, WE_PCSC_OK) << vanished.response;
  (void)adapter_.disconnect(1, connection);
}

TEST_F(PcscAdapterTest, ServiceLossMakesListAndWaitRetryable) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(adapter_.list().readers.size(), 2u);
  auto running = wait_async(adapter_);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(stack_.stop_pcscd()) << stack_.error();
  const WaitOutcome lost = running.get();
  expect_lost(lost.result, "wait_status");
  EXPECT_EQ(lost.event, WE_WAIT_NONE);
  EXPECT_NE(lost.result.pcscCode, 0u);

  const Listing listing = adapter_.list();
  expect_lost(listing.result, "list_readers");
  EXPECT_TRUE(listing.result.pcscCode == 0x8010001Du || listing.result.pcscCode == 0x8010001Eu)
      << std::hex << listing.result.pcscCode;
  we_wait_event event = WE_WAIT_CHANGED;
  expect_lost(adapter_.wait(WE_NO_DEADLINE, &event), "wait_status");
  EXPECT_EQ(event, WE_WAIT_NONE);

  // Nothing to talk to: establishing fails and the adapter stays released.
  expect_lost(adapter_.release(), "release_context");
  expect_lost(adapter_.establish(), "establish_context");
  expect_lost(adapter_.list().result, "list_readers");
  ASSERT_TRUE(stack_.start_pcscd()) << stack_.error();
  expect_ok(adapter_.establish(), "establish_context");
  expect_ok(list_until(PcscStack::kReader0, true).result, "list_readers");
}

TEST_F(PcscAdapterTest, WaitSeesRemovalAndInsertion) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(adapter_.list().find(PcscStack::kReader0)->present);

  // Nothing happens: a wait with a deadline times out, also after more listings.
  ASSERT_EQ(adapter_.list().readers.size(), 2u);
  ASSERT_EQ(adapter_.list().readers.size(), 2u);
  we_wait_event event = WE_WAIT_NONE;
  const auto quiet = Clock::now();
  expect_ok(adapter_.wait(we_os_monotonic_ms() + 300, &event), "wait_status");
  EXPECT_EQ(event, WE_WAIT_TIMEOUT);
  EXPECT_GE(ms_since(quiet), 290);

  for (const bool present : {false, true}) {
    SCOPED_TRACE(present ? "insertion" : "removal");
    auto running = wait_async(adapter_);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(present ? stack_.insert_card() : stack_.remove_card()) << stack_.error();
    const WaitOutcome changed = running.get();
    expect_ok(changed.result, "wait_status");
    EXPECT_EQ(changed.event, WE_WAIT_CHANGED);
    const Listing after = list_until(PcscStack::kReader0, present);
    EXPECT_EQ(after.find(PcscStack::kReader0)->atr, present ? "3B800181" : "");
  }
}

TEST_F(PcscAdapterTest, CancelEndsAWaitAndAnEarlyCancelTheNextOne) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(adapter_.list().readers.size(), 2u);

  auto running = wait_async(adapter_);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto cancelled_at = Clock::now();
  expect_ok(adapter_.cancel(), "cancel_status_wait");
  const WaitOutcome out = running.get();
  expect_ok(out.result, "wait_status");
  EXPECT_EQ(out.event, WE_WAIT_CANCELLED);
  EXPECT_LT(ms_since(cancelled_at), 5000);  // the slice is 30 s

  // A cancel with no wait running ends the next wait at once, and only that one.
  expect_ok(adapter_.cancel(), "cancel_status_wait");
  we_wait_event event = WE_WAIT_NONE;
  expect_ok(adapter_.wait(WE_NO_DEADLINE, &event), "wait_status");
  EXPECT_EQ(event, WE_WAIT_CANCELLED);
  expect_ok(adapter_.wait(we_os_monotonic_ms() + 100, &event), "wait_status");
  EXPECT_EQ(event, WE_WAIT_TIMEOUT);
}

// The hook holds the waiting thread between its last look at the cancel flag and its call
// into pcsc-lite while the test cancels: the cancel reaches pcscd before the wait does.
std::atomic<int> g_hook_calls{0};
std::atomic<bool> g_in_window{false};
void hold_in_window() {
  if (g_hook_calls.fetch_add(1) != 0) return;
  g_in_window = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

TEST_F(PcscAdapterTest, CancelJustBeforeTheWaitBlocksIsNotLost) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(adapter_.list().readers.size(), 2u);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    g_hook_calls = 0;
    g_in_window = false;
    we_pcsc_real_before_wait_hook = hold_in_window;
    const auto start = Clock::now();
    auto running = wait_async(adapter_);
    while (!g_in_window) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    expect_ok(adapter_.cancel(), "cancel_status_wait");
    const WaitOutcome out = running.get();
    we_pcsc_real_before_wait_hook = nullptr;
    expect_ok(out.result, "wait_status");
    EXPECT_EQ(out.event, WE_WAIT_CANCELLED);
    EXPECT_LT(ms_since(start), 5000);  // a lost cancel would leave the 30 s slice running
    // The cancel was used up by this wait.
    we_wait_event event = WE_WAIT_NONE;
    expect_ok(adapter_.wait(we_os_monotonic_ms() + 50, &event), "wait_status");
    EXPECT_EQ(event, WE_WAIT_TIMEOUT);
  }
}

TEST_F(PcscAdapterTest, ListingIsPromptDuringASlowExchangeAndAWait) {
  PcscStackOptions options;
  options.card_script = R"({"answers": {"8003": {"response": "9000", "delay_ms": 3000}}})";
  options.second_card = true;
  ASSERT_NO_FATAL_FAILURE(start(options));
  const Listing listing = adapter_.list();
  ASSERT_EQ(listing.readers.size(), 2u);
  we_pcsc_connection* connection = nullptr;
  expect_ok(adapter_.connect(1, listing.readers[0].id, WE_SHARE_SHARED, &connection), "connect");

  auto waiting = wait_async(adapter_);
  const auto slow_start = Clock::now();
  auto slow = std::async(std::launch::async, [&] { return adapter_.transmit(1, connection, "80030000"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int64_t slowest = 0;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    const Listing again = adapter_.list();
    slowest = std::max(slowest, ms_since(start));
    expect_ok(again.result, "list_readers");
    EXPECT_EQ(again.readers.size(), 2u);
  }
  // Queued behind the exchange, a listing would take the rest of its 3 s.
  EXPECT_LT(slowest, 1000);
  EXPECT_LT(ms_since(slow_start), 2500) << "the listings finished only after the exchange";
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the wait was not running";
  // Opening and closing a connection to the other reader is not held up either (pcscd
  // itself serialises the calls on one reader).
  const auto connect_start = Clock::now();
  we_pcsc_connection* other = nullptr;
  expect_ok(adapter_.connect(2, listing.readers[1].id, WE_SHARE_SHARED, &other), "connect");
  expect_ok(adapter_.disconnect(2, other), "disconnect");
  EXPECT_LT(ms_since(connect_start), 1000);

  const Exchange done = slow.get();
  expect_ok(done.result, "transmit");
  EXPECT_EQ(done.response, "9000");
  expect_ok(adapter_.cancel(), "cancel_status_wait");
  const WaitOutcome waited = waiting.get();
  expect_ok(waited.result, "wait_status");
  // Connecting to the other reader changes its state flags, which may end the wait first.
  EXPECT_TRUE(waited.event == WE_WAIT_CANCELLED || waited.event == WE_WAIT_CHANGED) << waited.event;
  expect_ok(adapter_.disconnect(1, connection), "disconnect");
}

TEST_F(PcscAdapterTest, ReleaseEndsARunningWait) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(adapter_.list().readers.size(), 2u);
  auto running = wait_async(adapter_);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = Clock::now();
  expect_ok(adapter_.release(), "release_context");
  const WaitOutcome out = running.get();
  EXPECT_LT(ms_since(start), 5000);
  EXPECT_EQ(out.result.status, WE_PCSC_OK);
  EXPECT_EQ(out.event, WE_WAIT_CANCELLED);
  // No cancel is left behind for the next wait.
  expect_ok(adapter_.establish(), "establish_context");
  ASSERT_EQ(adapter_.list().readers.size(), 2u);
  we_wait_event event = WE_WAIT_NONE;
  expect_ok(adapter_.wait(we_os_monotonic_ms() + 50, &event), "wait_status");
  EXPECT_EQ(event, WE_WAIT_TIMEOUT);
}

TEST_F(PcscAdapterTest, AllocationFailureLeavesTheStoredStatesAndIds) {
  ASSERT_NO_FATAL_FAILURE(start());
  const Listing first = adapter_.list();
  ASSERT_EQ(first.readers.size(), 2u);

  bool present = true;
  for (int64_t budget = 0;; ++budget) {
    SCOPED_TRACE(budget);
    ASSERT_LT(budget, 30);
    // Every pass has news: the card goes or comes back.
    present = !present;
    ASSERT_TRUE(present ? stack_.insert_card() : stack_.remove_card()) << stack_.error();
    we_alloc_fail_after_here(budget);
    const Listing listing = adapter_.list();
    we_alloc_fail_after_here(-1);
    if (listing.result.status == WE_PCSC_OK) {
      EXPECT_GT(budget, 0);
      EXPECT_EQ(listing.find(PcscStack::kReader0)->present, present);
      EXPECT_TRUE(same(listing.readers[0].id, first.readers[0].id));
      EXPECT_TRUE(same(listing.readers[1].id, first.readers[1].id));
      break;
    }
    EXPECT_EQ(listing.result.status, WE_PCSC_FAILURE);
    EXPECT_STREQ(listing.result.operation, "list_readers");
    EXPECT_EQ(listing.result.pcscCode, 0u);
    EXPECT_EQ(listing.result.retryable, 0);
    // The failed listing stored nothing: the change is still news to a wait.
    we_wait_event event = WE_WAIT_NONE;
    expect_ok(adapter_.wait(we_os_monotonic_ms() + 2000, &event), "wait_status");
    EXPECT_EQ(event, WE_WAIT_CHANGED);
  }

  if (!present) ASSERT_TRUE(stack_.insert_card()) << stack_.error();
  list_until(PcscStack::kReader0, true);
  we_pcsc_connection* connection = reinterpret_cast<we_pcsc_connection*>(&event_sink_);
  we_alloc_fail_after_here(0);
  const we_pcsc_result connect = adapter_.connect(1, first.readers[0].id, WE_SHARE_SHARED, &connection);
  we_wait_event event = WE_WAIT_CHANGED;
  const we_pcsc_result wait = adapter_.wait(WE_NO_DEADLINE, &event);
  we_alloc_fail_after_here(-1);
  EXPECT_EQ(connect.status, WE_PCSC_FAILURE);
  EXPECT_EQ(connect.pcscCode, 0u);
  EXPECT_EQ(connection, nullptr);
  EXPECT_EQ(wait.status, WE_PCSC_FAILURE);
  EXPECT_EQ(wait.pcscCode, 0u);
  EXPECT_EQ(event, WE_WAIT_NONE);
  expect_ok(adapter_.connect(1, first.readers[0].id, WE_SHARE_SHARED, &connection), "connect");
  expect_ok(adapter_.disconnect(1, connection), "disconnect");
}

size_t open_descriptors(pid_t pid) {
  size_t count = 0;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

TEST_F(PcscAdapterTest, EstablishingAgainReleasesTheEarlierContexts) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(adapter_.list().readers.size(), 2u);
  const size_t before = open_descriptors(stack_.pcscd_pid());
  ASSERT_GT(before, 0u);
  for (int i = 0; i < 20; ++i) expect_ok(adapter_.establish(), "establish_context");
  // Every context is a client socket in pcscd; pcscd closes it once the client is gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LT(open_descriptors(stack_.pcscd_pid()), before + 5);
  EXPECT_EQ(adapter_.list().readers.size(), 2u);

  // Connections have contexts of their own; closed ones are kept as spares, at most four.
  const Listing listing = adapter_.list();
  for (int round = 0; round < 3; ++round) {
    std::vector<we_pcsc_connection*> open(6, nullptr);
    for (we_pcsc_connection*& connection : open) {
      expect_ok(adapter_.connect(1, listing.readers[0].id, WE_SHARE_SHARED, &connection), "connect");
    }
    EXPECT_GE(open_descriptors(stack_.pcscd_pid()), before + 6);
    for (we_pcsc_connection* connection : open) expect_ok(adapter_.disconnect(1, connection), "disconnect");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LE(open_descriptors(stack_.pcscd_pid()), before + 4);
  // Release frees the spares too.
  expect_ok(adapter_.release(), "release_context");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LE(open_descriptors(stack_.pcscd_pid()), before - 2);
}

TEST_F(PcscAdapterTest, ConnectRecoversFromASpareContextThatDiedWithTheService) {
  ASSERT_NO_FATAL_FAILURE(start());
  Listing listing = adapter_.list();
  ASSERT_EQ(listing.readers.size(), 2u);
  we_pcsc_connection* connection = nullptr;
  expect_ok(adapter_.connect(1, listing.readers[0].id, WE_SHARE_SHARED, &connection), "connect");
  expect_ok(adapter_.disconnect(1, connection), "disconnect");  // its context is now a spare

  // pcscd comes back before anyone re-establishes: the spare is dead, a new context is not.
  ASSERT_TRUE(stack_.restart_pcscd()) << stack_.error();
  expect_ok(adapter_.connect(1, listing.readers[0].id, WE_SHARE_SHARED, &connection), "connect");
  EXPECT_EQ(adapter_.transmit(1, connection, "00A4040000").response, "6D00");
  expect_ok(adapter_.disconnect(1, connection), "disconnect");
}

// Card transactions: while one connection holds the card, another's begin waits, and gives
// up at its deadline (timeout "transmit"); one given up on does not keep the card when it
// gets it later; a disconnect ends a begin still waiting; a second adapter's (another
// program's) transaction keeps our exchanges out.
TEST_F(PcscAdapterTest, CardTransactionsWaitForEachOtherWithinTheirDeadline) {
  ASSERT_NO_FATAL_FAILURE(start(PcscStackOptions{R"({"answers": {"00B0": "019000"}})"}));
  const Listing listing = adapter_.list();
  ASSERT_NE(listing.find(PcscStack::kReader0), nullptr);
  const we_reader_id reader = listing.find(PcscStack::kReader0)->id;
  auto begin = [&](uint32_t owner, we_pcsc_connection* c, uint64_t deadline) {
    we_pcsc_result r{};
    adapter_.get()->begin(&r, adapter_.get(), owner, c, deadline);
    return r;
  };
  auto end = [&](uint32_t owner, we_pcsc_connection* c) {
    we_pcsc_result r{};
    adapter_.get()->end(&r, adapter_.get(), owner, c);
    return r;
  };
  we_pcsc_connection* a = nullptr;
  we_pcsc_connection* b = nullptr;
  expect_ok(adapter_.connect(7, reader, WE_SHARE_SHARED, &a), "connect");
  expect_ok(adapter_.connect(8, reader, WE_SHARE_SHARED, &b), "connect");
  EXPECT_EQ(begin(8, a, WE_NO_DEADLINE).status, WE_PCSC_NOT_OWNER);
  expect_ok(begin(7, a, we_os_monotonic_ms() + 5000), "transmit");

  // b waits for a's transaction, and gives up at its deadline.
  auto start = Clock::now();
  we_pcsc_result waited = begin(8, b, we_os_monotonic_ms() + 300);
  EXPECT_EQ(waited.status, WE_PCSC_TIMEOUT);
  EXPECT_STREQ(waited.operation, "transmit");
  EXPECT_GE(ms_since(start), 290);
  EXPECT_LT(ms_since(start), 2000);
  // a's exchanges still run; then a ends. The begin b gave up on gets the card and gives
  // it back at once, so a's next transaction is had.
  EXPECT_EQ(adapter_.transmit(7, a, "00B0000000").response, "019000");
  expect_ok(end(7, a), "transmit");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  expect_ok(begin(7, a, we_os_monotonic_ms() + 5000), "transmit");
  // A begin of b that is still waiting when b is disconnected ends.
  std::atomic<bool> done{false};
  we_pcsc_result late{};
  std::thread waiting([&] {
    late = begin(8, b, WE_NO_DEADLINE);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load());
  (void)adapter_.disconnect(8, b);
  waiting.join();
  EXPECT_NE(late.status, WE_PCSC_OK);
  expect_ok(end(7, a), "transmit");

  // Another program (its own adapter, so its own contexts) holds the card: our begin waits.
  Adapter other;
  expect_ok(other.establish(), "establish_context");
  const Listing theirs = other.list();
  ASSERT_NE(theirs.find(PcscStack::kReader0), nullptr);
  we_pcsc_connection* c = nullptr;
  expect_ok(other.connect(9, theirs.find(PcscStack::kReader0)->id, WE_SHARE_SHARED, &c), "connect");
  we_pcsc_result held{};
  other.get()->begin(&held, other.get(), 9, c, WE_NO_DEADLINE);
  expect_ok(held, "transmit");
  EXPECT_EQ(begin(7, a, we_os_monotonic_ms() + 200).status, WE_PCSC_TIMEOUT);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    we_pcsc_result ended{};
    other.get()->end(&ended, other.get(), 9, c);
  });
  start = Clock::now();
  expect_ok(begin(7, a, we_os_monotonic_ms() + 5000), "transmit");
  EXPECT_GE(ms_since(start), 150);
  release.join();
  expect_ok(end(7, a), "transmit");
  expect_ok(other.disconnect(9, c), "disconnect");
  expect_ok(adapter_.disconnect(7, a), "disconnect");
}

}  // namespace
