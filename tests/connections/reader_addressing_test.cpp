/*
 * Tests reader addressing: reading a caller id from the leading number of a correlation id,
 * writing command fields and the PC/SC-unavailable reply as JSON, and resolving a reader by
 * position or by id. The resolution tests share one fixture that joins a fake PC/SC adapter, a
 * session table and the caller orders. Each simulated listing publishes that caller's order while
 * holding the snapshot lock. Positions then count in the caller's published order, and ids are
 * looked up in a fresh listing. Allocation failures are injected to check that failed appends and
 * publications leave earlier state in place.
 */
#include "connections/reader_addressing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "card/pcsc_adapter.h"
#include "platform/alloc.h"
#include "protocol/inbound.h"
#include "protocol/reply.h"
#include "connections/session_table.h"
#include "support/fake_pcsc_adapter.h"

namespace {

using we::test::FakePcscAdapter;
using we::test::FakeReader;
using we::test::PcscOp;

// The cases straddle the 32-bit limit. 429496729 followed by 0 gives 4294967290, which fits, but
// followed by 9 it gives 4294967299, which is too large. Leading zeros do not count toward size. A
// first character that is not a digit, including a space or a minus sign, yields NONE.
TEST(CallerId, LeadingNumberOfTheCorrelationId) {
  struct Case {
    const char* text;
    we_caller_id_status status;
    uint32_t caller;
  };
  const Case cases[] = {
      {"17.3", WE_CALLER_ID_OK, 17},
      {"0.1", WE_CALLER_ID_OK, 0},
      {"00012.x", WE_CALLER_ID_OK, 12},
      {"4294967295.x", WE_CALLER_ID_OK, 4294967295u},
      {"429496729.x", WE_CALLER_ID_OK, 429496729u},
      {"4294967290.x", WE_CALLER_ID_OK, 4294967290u},
      {"7", WE_CALLER_ID_OK, 7},
      {"000000000000000000000000005.x", WE_CALLER_ID_OK, 5},
      {"4294967296.x", WE_CALLER_ID_TOO_LARGE, 0},
      {"4294967299.x", WE_CALLER_ID_TOO_LARGE, 0},
      {"42949672950.x", WE_CALLER_ID_TOO_LARGE, 0},
      // Far beyond 64 bits: refused before any intermediate value could wrap.
      {"184467440737095516160000.x", WE_CALLER_ID_TOO_LARGE, 0},
      {"a.1", WE_CALLER_ID_NONE, 0},
      {".1", WE_CALLER_ID_NONE, 0},
      {"-1.1", WE_CALLER_ID_NONE, 0},
      {" 1.1", WE_CALLER_ID_NONE, 0},
      {"", WE_CALLER_ID_NONE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The output is preset so the check proves it is left untouched whenever the status is not OK.
    uint32_t caller = 12345;
    EXPECT_EQ(we_caller_id_of(c.text, &caller), c.status);
    EXPECT_EQ(caller, c.status == WE_CALLER_ID_OK ? c.caller : 12345u);
  }
  // Null text reports NONE. A valid text with a null output pointer still reports OK, so the
  // pointer is optional.
  EXPECT_EQ(we_caller_id_of(nullptr, nullptr), WE_CALLER_ID_NONE);
  EXPECT_EQ(we_caller_id_of("3.x", nullptr), WE_CALLER_ID_OK);
}

// An oversized id is the client's fault: invalid_request naming field "i". A missing id maps to
// internal_error with an empty detail, since the server produced that correlation id itself.
TEST(CallerId, ErrorsTellTheClientsFaultFromOurs) {
  we_outcome outcome{};
  we_caller_id_error(WE_CALLER_ID_TOO_LARGE, &outcome);
  EXPECT_EQ(outcome.code, WE_ERROR_INVALID_REQUEST);
  ASSERT_NE(outcome.detail.field, nullptr);
  EXPECT_STREQ(outcome.detail.field, "i");
  EXPECT_EQ(outcome.detail.reason, nullptr);
  we_caller_id_error(WE_CALLER_ID_NONE, &outcome);
  EXPECT_EQ(outcome.code, WE_ERROR_INTERNAL_ERROR);
  EXPECT_TRUE(we_error_detail_is_empty(&outcome.detail));
}

// Returns an empty string when serialization fails. The null check on bytes keeps assign from
// reading a null pointer.
std::string serialize(const JsonObject* object) {
  UTF8String text;
  UTF8String_init(&text);
  std::string out;
  if (JsonObject_toString(object, &text)) out.assign(text.bytes != nullptr ? text.bytes : "", text.length);
  UTF8String_destroy(&text);
  return out;
}

// A null string value serializes as "". ATR bytes become uppercase hex, and a null buffer or zero
// length also gives "". Quotes inside values come out escaped.
TEST(CommandJson, StringsHexAndTheUnavailableReply) {
  JsonObject object;
  JsonObject_init(&object);
  const unsigned char atr[] = {0x3B, 0x8f, 0x00, 0xa1};
  EXPECT_EQ(we_command_append_string(&object, "n", "Reader \"A\""), 0);
  EXPECT_EQ(we_command_append_string(&object, "m", nullptr), 0);
  EXPECT_EQ(we_command_append_string(&object, "o", ""), 0);
  EXPECT_EQ(we_command_append_atr_hex(&object, "a", atr, sizeof atr), 0);
  EXPECT_EQ(we_command_append_atr_hex(&object, "b", nullptr, 4), 0);
  EXPECT_EQ(we_command_append_atr_hex(&object, "c", atr, 0), 0);
  EXPECT_EQ(serialize(&object), R"({"n":"Reader \"A\"","m":"","o":"","a":"3B8F00A1","b":"","c":""})");
  EXPECT_EQ(we_command_append_string(nullptr, "n", "x"), -1);
  // With a count of 0 the hex append is expected to fail with -1. Injection is switched back off
  // with -1 before destroy runs.
  we_alloc_fail_after_here(0);
  EXPECT_EQ(we_command_append_atr_hex(&object, "d", atr, sizeof atr), -1);
  we_alloc_fail_after_here(-1);
  JsonObject_destroy(&object);

  // The correlation id is echoed verbatim, and the operation constant appears by name in the
  // detail with retryable true.
  JsonObject* reply = we_command_pcsc_unavailable("4.a", WE_PCSC_OP_CONNECT);
  ASSERT_NE(reply, nullptr);
  UTF8String text;
  UTF8String_init(&text);
  ASSERT_TRUE(we_reply_serialize(reply, &text));
  EXPECT_EQ(std::string(text.bytes, text.length),
            R"({"i":"4.a","error":{"code":"pcsc_error","message":"PC/SC operation failed.",)"
            R"("detail":{"operation":"connect","retryable":true}}})");
  UTF8String_destroy(&text);
  we_reply_destroy(reply);
}

// Each test starts with readers R1 and R2, whose ATRs differ only in the second byte. The table
// and orders are destroyed in reverse order of their setup.
class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(we_session_table_init(&table_), 0);
    we_caller_orders_init(&orders_);
    fake_.set_readers({reader("R1", {0x3B, 0x01}), reader("R2", {0x3B, 0x02})});
  }
  void TearDown() override {
    we_caller_orders_destroy(&orders_);
    we_session_table_destroy(&table_);
  }
  static FakeReader reader(const std::string& name, const we::test::Bytes& atr) {
    FakeReader r;
    r.name = name;
    r.atr = atr;
    return r;
  }
  // What list_readers does: list under the snapshot lock and publish the caller's order.
  void list_readers(uint32_t caller) {
    we_session_snapshot_lock(&table_);
    we_pcsc_result result{};
    const we_reader_view* view = nullptr;
    fake_.table()->list(&result, fake_.table(), &view);
    ASSERT_EQ(result.status, WE_PCSC_OK);
    // The view returned by the fake's list call becomes this caller's order while the lock is
    // still held.
    we_caller_orders_publish(&orders_, caller, view);
    we_session_snapshot_unlock(&table_);
  }
  we_resolved_reader by_position(uint32_t caller, int64_t index) {
    we_inbound request{};
    request.addressing = WE_ADDRESSING_POSITION;
    request.readerIndex = index;
    we_resolved_reader out;
    we_command_resolve_reader(&out, fake_.table(), &table_, &orders_, caller, &request);
    return out;
  }
  we_resolved_reader by_id(uint32_t caller, const std::string& text) {
    // The text is copied into a NUL-terminated buffer so readerId stays valid until resolve
    // returns.
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    we_inbound request{};
    request.addressing = WE_ADDRESSING_ID;
    request.readerId = copy.data();
    we_resolved_reader out;
    we_command_resolve_reader(&out, fake_.table(), &table_, &orders_, caller, &request);
    return out;
  }
  // The buffer holds the fixed-length encoding plus one byte for the terminator.
  std::string id_text(const std::string& name) {
    we_reader_id id{};
    EXPECT_TRUE(fake_.id_of(name, &id));
    char text[WE_READER_ID_TEXT_LENGTH + 1];
    we_reader_id_encode(&id, text);
    return text;
  }
  // Name of the resolved reader, "error:<code>:<field>" or "pcsc".
  std::string describe(const we_resolved_reader& out) {
    if (out.status == WE_RESOLVE_PCSC_FAILURE) return "pcsc";
    if (out.status == WE_RESOLVE_REQUEST_ERROR) {
      return std::string("error:") + we_error_code_name(out.errorCode) + ":" +
             (out.detail.field != nullptr ? out.detail.field : "-");
    }
    // Maps the resolved id back to a name by comparing it with the id of each reader the fake may
    // hold.
    for (const char* name : {"R1", "R2", "R3", "R4"}) {
      we_reader_id id{};
      if (fake_.id_of(name, &id) && we_reader_id_equal(&id, &out.reader.id)) return name;
    }
    return "unknown";
  }

  FakePcscAdapter fake_;
  we_session_table table_;
  we_caller_orders orders_;
};

// Caller 5 listed only R1 and R2, so its index 2 is not found even after R3 exists. Caller 6
// listed all three readers. Caller 7 never listed, so it counts in the fresh listing, where R3
// sits at index 2.
TEST_F(ResolveTest, PositionsCountInTheCallersOwnListing) {
  list_readers(5);
  fake_.add_reader(reader("R3", {0x3B, 0x03}));
  list_readers(6);
  struct Case {
    uint32_t caller;
    int64_t index;
    const char* expected;
  };
  const Case cases[] = {
      {5, 0, "R1"},
      {5, 1, "R2"},
      {5, 2, "error:reader_not_found:r"},
      {6, 2, "R3"},
      {5, -1, "error:reader_not_found:r"},
      {6, 3, "error:reader_not_found:r"},
      // A caller that never listed counts in the current listing.
      {7, 2, "R3"},
      {7, 3, "error:reader_not_found:r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.caller) + " r" + std::to_string(c.index));
    EXPECT_EQ(describe(by_position(c.caller, c.index)), c.expected);
  }
}

// Index 0 still refers to R1 in caller 5's order, so it fails rather than shifting to R2. R2 keeps
// index 1.
TEST_F(ResolveTest, AReaderGoneSinceTheListingIsNotResolved) {
  list_readers(5);
  fake_.remove_reader("R1");
  EXPECT_EQ(describe(by_position(5, 0)), "error:reader_not_found:r");
  EXPECT_EQ(describe(by_position(5, 1)), "R2");
}

// The order supplies only the id. Presence and ATR come from the listing done at resolve time.
// After the card is removed, no ATR or name is copied. After a new card is inserted, the new
// 3-byte ATR is reported.
TEST_F(ResolveTest, ResolutionCopiesPresenceAndAtrOfAFreshListing) {
  list_readers(5);
  fake_.remove_card("R2");
  we_resolved_reader out = by_position(5, 1);
  ASSERT_EQ(out.status, WE_RESOLVED);
  EXPECT_EQ(out.reader.present, 0);
  EXPECT_EQ(out.reader.atrLength, 0u);
  EXPECT_EQ(out.reader.name, nullptr);
  fake_.insert_card("R2", {0x3B, 0x77, 0x66});
  out = by_id(5, id_text("R2"));
  ASSERT_EQ(out.status, WE_RESOLVED);
  EXPECT_EQ(out.reader.present, 1);
  ASSERT_EQ(out.reader.atrLength, 3u);
  EXPECT_EQ(out.reader.atr[1], 0x77);
  EXPECT_TRUE(we_error_detail_is_empty(&out.detail));
}

// Texts one character short or one character long are malformed and give invalid_request. A
// well-formed id that matches no reader gives reader_not_found.
TEST_F(ResolveTest, ReaderIdTexts) {
  list_readers(5);
  const std::string r2 = id_text("R2");
  we_reader_id unknown{};
  unknown.bytes[3] = 0x99;
  char unknown_text[WE_READER_ID_TEXT_LENGTH + 1];
  we_reader_id_encode(&unknown, unknown_text);
  struct Case {
    std::string text;
    const char* expected;
  };
  const Case cases[] = {
      {r2, "R2"},
      {r2.substr(0, 21), "error:invalid_request:readerId"},
      {r2 + "A", "error:invalid_request:readerId"},
      {unknown_text, "error:reader_not_found:readerId"},
      {"", "error:invalid_request:readerId"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describe(by_id(5, c.text)), c.expected);
  }
  // An id keeps working whatever the caller's order says.
  EXPECT_EQ(describe(by_id(99, r2)), "R2");
}

// A request with no addressing mode is a client error with an empty detail. A listing failure
// carries PC/SC fields instead.
TEST_F(ResolveTest, NoAddressAndListingFailures) {
  we_inbound request{};
  we_resolved_reader out;
  we_command_resolve_reader(&out, fake_.table(), &table_, &orders_, 1, &request);
  EXPECT_EQ(out.status, WE_RESOLVE_REQUEST_ERROR);
  EXPECT_EQ(out.errorCode, WE_ERROR_INVALID_REQUEST);
  EXPECT_TRUE(we_error_detail_is_empty(&out.detail));

  // With the service unavailable, the failure is retryable, keeps the fake's PC/SC code, and names
  // the listing operation.
  fake_.set_service_available(false);
  out = by_position(1, 0);
  ASSERT_EQ(out.status, WE_RESOLVE_PCSC_FAILURE);
  EXPECT_EQ(out.pcsc.status, WE_PCSC_FAILURE);
  EXPECT_EQ(out.pcsc.retryable, 1);
  EXPECT_EQ(out.pcsc.pcscCode, we::test::kScardNoService);
  EXPECT_STREQ(out.pcsc.operation, WE_PCSC_OP_LIST_READERS);

  // With no adapter there is no PC/SC code, and the failure is reported as not retryable.
  we_command_resolve_reader(&out, nullptr, &table_, &orders_, 1, &request);
  ASSERT_EQ(out.status, WE_RESOLVE_PCSC_FAILURE);
  EXPECT_EQ(out.pcsc.retryable, 0);
  EXPECT_EQ(out.pcsc.pcscCode, 0u);
}

// While the test thread holds the snapshot lock, the resolver must block before it lists. So after
// 50 ms it is not done and the list count is unchanged. After unlock, exactly one more listing
// happens.
TEST_F(ResolveTest, ResolutionListsUnderTheSnapshotLock) {
  list_readers(5);
  const int lists = fake_.calls(PcscOp::List);
  we_session_snapshot_lock(&table_);
  std::atomic<bool> done{false};
  std::thread resolver([&] {
    EXPECT_EQ(describe(by_position(5, 1)), "R2");
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(fake_.calls(PcscOp::List), lists);
  we_session_snapshot_unlock(&table_);
  resolver.join();
  EXPECT_EQ(fake_.calls(PcscOp::List), lists + 1);
}

// Callers 1 through 33 each publish, which fills every slot and forces one eviction of the oldest
// slot. That is caller 1's slot, so caller 1 falls back to the current listing of R3 and R4.
TEST_F(ResolveTest, TheThirtyThirdCallerTakesTheLeastRecentlyPublishedSlot) {
  list_readers(1);
  fake_.set_readers({reader("R3", {0x3B, 0x03}), reader("R4", {0x3B, 0x04})});
  for (uint32_t caller = 2; caller <= 33; ++caller) list_readers(caller);
  // Caller 1's slot went to caller 33: its "r" now counts in the current listing.
  EXPECT_EQ(describe(by_position(1, 0)), "R3");
  EXPECT_EQ(describe(by_position(33, 1)), "R4");
  size_t slots = 0;
  for (const we_caller_order& slot : orders_.slots) {
    slots += slot.inUse != 0 ? 1 : 0;
    EXPECT_NE(slot.caller, 1u);
  }
  EXPECT_EQ(slots, WE_CALLER_ORDER_SLOTS);
  // Publishing again refreshes a slot: caller 2 is then no longer the oldest.
  list_readers(2);
  list_readers(34);
  bool has2 = false, has3 = false;
  for (const we_caller_order& slot : orders_.slots) {
    has2 = has2 || slot.caller == 2;
    has3 = has3 || slot.caller == 3;
  }
  EXPECT_TRUE(has2);
  EXPECT_FALSE(has3);
}

// Caller 5's order starts as R1 and R2. The publication of the R3-only view fails on allocation,
// so the two-entry order stays. Because those readers are gone, position 0 is not found instead of
// resolving to R3.
TEST_F(ResolveTest, AFailedPublicationKeepsThePreviousOrder) {
  list_readers(5);
  fake_.set_readers({reader("R3", {0x3B, 0x03})});
  we_session_snapshot_lock(&table_);
  we_pcsc_result result{};
  const we_reader_view* view = nullptr;
  fake_.table()->list(&result, fake_.table(), &view);
  ASSERT_EQ(result.status, WE_PCSC_OK);
  we_alloc_fail_after_here(0);
  we_caller_orders_publish(&orders_, 5, view);
  we_alloc_fail_after_here(-1);
  we_session_snapshot_unlock(&table_);
  const we_caller_order* slot = nullptr;
  for (const we_caller_order& s : orders_.slots) {
    if (s.inUse != 0 && s.caller == 5) slot = &s;
  }
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->orderCount, 2u);
  // The old order's readers are gone from the listing.
  EXPECT_EQ(describe(by_position(5, 0)), "error:reader_not_found:r");
}

// With no published order and a null view, there is nothing to resolve, so the call returns -1.
TEST(CallerOrders, ResolveWithoutOrdersOrView) {
  we_caller_orders orders;
  we_caller_orders_init(&orders);
  we_reader_id id{};
  EXPECT_EQ(we_caller_orders_resolve(&orders, 1, 0, nullptr, &id), -1);
  // An empty view published: the caller's order is empty, index 0 is out of range.
  const we_reader_view empty{};
  // Once caller 1 has published an empty order, index 0 fails even though the view has an entry.
  // Caller 2 has no slot, so it indexes the view directly and receives entry 0's id.
  we_caller_orders_publish(&orders, 1, &empty);
  we_reader_entry entry{};
  entry.id.bytes[0] = 7;
  // The view holds a single entry. The remaining pointer and count members are left null and zero.
  const we_reader_view one{&entry, 1, nullptr, 0, nullptr, 0};
  EXPECT_EQ(we_caller_orders_resolve(&orders, 1, 0, &one, &id), -1);
  EXPECT_EQ(we_caller_orders_resolve(&orders, 2, 0, &one, &id), 0);
  EXPECT_EQ(id.bytes[0], 7);
  // Publishing without a view creates the slot with an empty order.
  we_caller_orders_publish(&orders, 3, nullptr);
  EXPECT_EQ(we_caller_orders_resolve(&orders, 3, 0, &one, &id), -1);
  // Destroy is called twice and then on null. Both calls are expected to return without harm.
  we_caller_orders_destroy(&orders);
  we_caller_orders_destroy(&orders);
  we_caller_orders_destroy(nullptr);
}

}  // namespace
