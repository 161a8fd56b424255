/*
 * Exercises the session table, which keeps one PC/SC connection record per caller and reader,
 * against a fake adapter that records connects, disconnects and transmits and can fail or hold any
 * of them. The fixture builds a table and four readers that answer the select command. On teardown
 * it closes everything and requires that no connection is left open and that the double saw no
 * misuse. Every exchange goes through transmit_now, which binds the caller's session and then
 * transmits through that binding. The tests cover reuse and ownership, failure mapping,
 * generation-checked handles, poisoning on card or service loss, the record limit, and handing a
 * disconnect over to exchanges still in flight.
 */
#include "connections/session_table.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "card/pcsc_adapter.h"
#include "platform/alloc.h"
#include "platform/os.h"
#include "support/fake_pcsc_adapter.h"

namespace {

// One command on the caller's current session on the reader, as a command admitted now
// would run: the session is bound, then the exchange goes through the binding.
void transmit_now(we_outcome* outcome, we_session_table* table, we_pcsc_adapter* adapter, uint32_t caller,
                  const we_reader_id* id, const unsigned char* command, size_t length, uint64_t deadline,
                  unsigned char* buffer, size_t capacity, size_t* received) {
  // Zero-initialised; only a successful bind fills it, and the transmit below relies on that
  // binding rather than on a fresh lookup.
  we_session_binding session{};
  we_session_bind(outcome, table, caller, id, &session);
  // A failed bind sets the received length to 0 itself, so every failure path reports an empty
  // answer, which the fixture's transmit helper checks.
  if (outcome->code != WE_ERROR_NONE) {
    *received = 0;
    return;
  }
  we_session_transmit(outcome, table, adapter, &session, command, length, deadline, buffer, capacity, received);
}

using we::test::Bytes;
using we::test::FakePcscAdapter;
using we::test::PcscOp;

// Runs once when the test binary is loaded, before any test; the result is kept only so the call
// can sit at namespace scope.
[[maybe_unused]] const int kSodiumReady = sodium_init();

const Bytes kSelect = {0x00, 0xA4, 0x04, 0x00};
// Ends in the status word 90 00; SetUp makes the double answer kSelect with exactly these bytes,
// so a successful exchange returns them unchanged.
const Bytes kSelectOk = {0x6F, 0x01, 0x90, 0x00};

class SessionTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion here stops the test before it uses a table that failed to initialise.
    ASSERT_EQ(we_session_table_init(&table_), 0);
    fake_.add_readers(4);
    fake_.respond(kSelect, kSelectOk);
    // ids_[i] is the id the double lists for reader "Ri", so tests that remove or insert a card by
    // name pair it with the same index.
    for (int i = 0; i < 4; ++i) ids_.push_back(fake_.list_id("R" + std::to_string(i)));
  }
  void TearDown() override {
    // close_all must run before destroy so that any record still holding a handle disconnects it;
    // the two checks after that then catch a test that leaked a connection or misused one.
    we_session_close_all(&table_, adapter());
    we_session_table_destroy(&table_);
    EXPECT_EQ(fake_.open_connections(), 0u);
    EXPECT_EQ(fake_.misuse(), 0);
  }

  we_pcsc_adapter* adapter() { return fake_.table(); }

  // Always opens exclusively and without a deadline; pass a handle only when the test inspects the
  // record.
  we_outcome open(uint32_t caller, const we_reader_id& id, we_session_handle* handle = nullptr) {
    we_outcome outcome{};
    we_session_open(&outcome, &table_, adapter(), caller, &id, WE_SHARE_EXCLUSIVE, WE_NO_DEADLINE, handle);
    return outcome;
  }
  we_outcome close(uint32_t caller, const we_reader_id& id, int32_t disposition = WE_DISPOSITION_LEAVE) {
    we_outcome outcome{};
    we_session_close(&outcome, &table_, adapter(), caller, &id, disposition);
    return outcome;
  }
  we_outcome transmit(uint32_t caller, const we_reader_id& id, Bytes* answer = nullptr) {
    we_outcome outcome{};
    // Starting at a non-zero value lets the check below prove that a failed exchange writes 0 and
    // does not leave the length untouched.
    unsigned char buffer[258];
    size_t length = 99;
    transmit_now(&outcome, &table_, adapter(), caller, &id, kSelect.data(), kSelect.size(),
                        WE_NO_DEADLINE, buffer, sizeof buffer, &length);
    if (outcome.code != WE_ERROR_NONE) EXPECT_EQ(length, 0u);
    // After a failure the length is 0, so the answer comes back empty.
    if (answer != nullptr) answer->assign(buffer, buffer + length);
    return outcome;
  }
  // Counts records marked inUse by reading the table directly.
  size_t in_use() const {
    size_t n = 0;
    for (const we_session& r : table_.sessions) n += r.inUse != 0 ? 1 : 0;
    return n;
  }
  const we_session* record_of(const we_reader_id& id) const {
    for (const we_session& r : table_.sessions) {
      if (r.inUse != 0 && std::memcmp(r.readerId.bytes, id.bytes, sizeof id.bytes) == 0) return &r;
    }
    return nullptr;
  }

  FakePcscAdapter fake_;
  we_session_table table_;
  std::vector<we_reader_id> ids_;
};

// A null operation or reason is itself a check: for example expect_code(o, WE_ERROR_NONE) also
// requires that o carries neither an operation nor a reason.
void expect_code(const we_outcome& outcome, we_error_code code, const char* operation = nullptr,
                 const char* reason = nullptr) {
  EXPECT_EQ(outcome.code, code) << we_error_code_name(outcome.code);
  if (operation == nullptr) {
    EXPECT_EQ(outcome.detail.operation, nullptr);
  } else {
    // Being a fatal assertion inside a void helper, it ends only this helper, which avoids the
    // string comparison on a null pointer; the test goes on.
    ASSERT_NE(outcome.detail.operation, nullptr);
    EXPECT_STREQ(outcome.detail.operation, operation);
  }
  if (reason == nullptr) {
    EXPECT_EQ(outcome.detail.reason, nullptr);
  } else {
    ASSERT_NE(outcome.detail.reason, nullptr);
    EXPECT_STREQ(outcome.detail.reason, reason);
  }
}

// A transmit that runs on its own thread, so the test can act while it is held in the double.
class Background {
 public:
  // The thread starts inside the initialiser list; thread_ is declared last, so outcome_ and
  // length_ are already initialised when it begins. [=] copies the referenced reader id into the
  // lambda, so &id points at the thread's own copy, not at the caller's argument.
  Background(we_session_table* table, we_pcsc_adapter* adapter, uint32_t caller, const we_reader_id& id)
      : thread_([=, this] {
          unsigned char buffer[258];
          size_t length = 99;
          transmit_now(&outcome_, table, adapter, caller, &id, kSelect.data(), kSelect.size(),
                              WE_NO_DEADLINE, buffer, sizeof buffer, &length);
          // Written only by the thread; length() should be read after join, which orders this
          // write before the read.
          length_ = length;
        }) {}
  // Joins if a test ended without calling join(), because destroying a joinable std::thread calls
  // std::terminate.
  ~Background() {
    if (thread_.joinable()) thread_.join();
  }
  // Reading outcome_ after the join sees the thread's final write.
  const we_outcome& join() {
    thread_.join();
    return outcome_;
  }
  size_t length() const { return length_; }

 private:
  we_outcome outcome_{};
  size_t length_ = 0;
  std::thread thread_;
};

// init sets both ready flags and destroy clears them. A second destroy, and a null table passed to
// any of these calls, must be accepted without effect.
TEST(SessionTableLifecycle, InitDestroyAndNullAreSafe) {
  we_session_table table;
  ASSERT_EQ(we_session_table_init(&table), 0);
  EXPECT_EQ(table.lockReady, 1);
  EXPECT_EQ(table.snapshotLockReady, 1);
  we_session_snapshot_lock(&table);
  we_session_snapshot_unlock(&table);
  we_session_table_destroy(&table);
  EXPECT_EQ(table.lockReady, 0);
  EXPECT_EQ(table.snapshotLockReady, 0);
  we_session_table_destroy(&table);
  we_session_table_destroy(nullptr);
  we_session_snapshot_lock(nullptr);
  we_session_snapshot_unlock(nullptr);
  we_session_poison_all(nullptr);
  we_session_close_all(nullptr, nullptr);
}

TEST(SessionTableLifecycle, FailedSecondLockLeavesNothingInitialised) {
  // Each budget makes init fail with -1. The budget is reset to -1 straight after, so later code
  // in the process is not affected. The checks then require that neither lock is left marked ready
  // and that destroy copes with the half-built table.
  for (int64_t budget : {0, 1}) {
    SCOPED_TRACE(budget);
    we_session_table table;
    we_primitive_budget = budget;
    EXPECT_EQ(we_session_table_init(&table), -1);
    we_primitive_budget = -1;
    EXPECT_EQ(table.lockReady, 0);
    EXPECT_EQ(table.snapshotLockReady, 0);
    we_session_table_destroy(&table);
  }
}

// A second open by the owner of a reader gives back the same record and generation without a
// second Connect; an exclusive open is recorded with shared set to 0.
TEST_F(SessionTableTest, OpenTwiceBySameCallerReusesTheConnection) {
  we_session_handle first{}, second{};
  expect_code(open(7, ids_[0], &first), WE_ERROR_NONE);
  ASSERT_NE(first.record, nullptr);
  EXPECT_EQ(first.record->owner, 7u);
  EXPECT_EQ(first.record->protocol, WE_PROTOCOL_T1);
  EXPECT_EQ(first.record->shared, 0);
  expect_code(open(7, ids_[0], &second), WE_ERROR_NONE);
  EXPECT_EQ(second.record, first.record);
  EXPECT_EQ(second.generation, first.generation);
  EXPECT_EQ(fake_.calls(PcscOp::Connect), 1);
  EXPECT_EQ(in_use(), 1u);
}

TEST_F(SessionTableTest, SharedModeIsPassedOnAndRecorded) {
  we_outcome outcome{};
  we_session_handle handle{};
  // A real deadline a minute ahead, distinct from WE_NO_DEADLINE, so the check can see it passed
  // to the adapter unchanged together with the share mode and owner.
  const uint64_t deadline = we_os_monotonic_ms() + 60000;
  we_session_open(&outcome, &table_, adapter(), 3, &ids_[1], WE_SHARE_SHARED, deadline, &handle);
  expect_code(outcome, WE_ERROR_NONE);
  EXPECT_EQ(handle.record->shared, 1);
  ASSERT_EQ(fake_.connects().size(), 1u);
  EXPECT_EQ(fake_.connects()[0].shareMode, WE_SHARE_SHARED);
  EXPECT_EQ(fake_.connects()[0].owner, 3u);
  EXPECT_EQ(fake_.connects()[0].deadline, deadline);
}

TEST_F(SessionTableTest, AnotherCallerGetsSharingViolationAndNotOwner) {
  expect_code(open(1, ids_[0]), WE_ERROR_NONE);
  // Filled with a record pointer and generation 99 beforehand, to prove that a refused open clears
  // the handle rather than leaving those values in it.
  we_session_handle handle{&table_.sessions[5], 99};
  we_outcome outcome{};
  we_session_open(&outcome, &table_, adapter(), 2, &ids_[0], WE_SHARE_EXCLUSIVE, WE_NO_DEADLINE, &handle);
  expect_code(outcome, WE_ERROR_SHARING_VIOLATION);
  EXPECT_EQ(handle.record, nullptr);
  // Once the record exists, another caller's open gives SHARING_VIOLATION but its close, transmit
  // and find give NOT_OWNER; none of them reach the adapter.
  expect_code(close(2, ids_[0]), WE_ERROR_NOT_OWNER);
  expect_code(transmit(2, ids_[0]), WE_ERROR_NOT_OWNER);
  we_session_find(&outcome, &table_, 2, &ids_[0], &handle);
  expect_code(outcome, WE_ERROR_NOT_OWNER);
  EXPECT_EQ(handle.record, nullptr);
  EXPECT_EQ(fake_.calls(PcscOp::Connect), 1);
  EXPECT_EQ(fake_.calls(PcscOp::Disconnect), 0);
  EXPECT_EQ(fake_.calls(PcscOp::Transmit), 0);
}

TEST_F(SessionTableTest, NoRecordMeansConnectionRequired) {
  we_outcome outcome{};
  // With no record for the reader, each operation reports INVALID_REQUEST with the
  // connection-required reason and no operation name.
  we_session_find(&outcome, &table_, 1, &ids_[2], nullptr);
  expect_code(outcome, WE_ERROR_INVALID_REQUEST, nullptr, WE_SESSION_REASON_CONNECTION_REQUIRED);
  expect_code(close(1, ids_[2]), WE_ERROR_INVALID_REQUEST, nullptr, WE_SESSION_REASON_CONNECTION_REQUIRED);
  expect_code(transmit(1, ids_[2]), WE_ERROR_INVALID_REQUEST, nullptr, WE_SESSION_REASON_CONNECTION_REQUIRED);
  EXPECT_EQ(we_session_is_poisoned(&table_, 1, &ids_[2]), -1);
}

TEST_F(SessionTableTest, IsPoisonedByOwnerAndState) {
  expect_code(open(1, ids_[0]), WE_ERROR_NONE);
  // is_poisoned gives 0 for the owner of a live record, 1 for the owner once the reader is
  // poisoned, and -1 for any other caller or for a reader with no record.
  EXPECT_EQ(we_session_is_poisoned(&table_, 1, &ids_[0]), 0);
  EXPECT_EQ(we_session_is_poisoned(&table_, 2, &ids_[0]), -1);
  we_session_poison_reader(&table_, adapter(), &ids_[0]);
  EXPECT_EQ(we_session_is_poisoned(&table_, 1, &ids_[0]), 1);
  EXPECT_EQ(we_session_is_poisoned(&table_, 2, &ids_[0]), -1);
  EXPECT_EQ(we_session_is_poisoned(&table_, 1, &ids_[1]), -1);
}

TEST_F(SessionTableTest, TransmitAnswersAndMapsAdapterFailures) {
  expect_code(open(1, ids_[0]), WE_ERROR_NONE);
  Bytes answer;
  expect_code(transmit(1, ids_[0], &answer), WE_ERROR_NONE);
  EXPECT_EQ(answer, kSelectOk);
  fake_.fail_next(PcscOp::Transmit, 0x80100016);  // SCARD_E_NOT_TRANSACTED
  we_outcome outcome = transmit(1, ids_[0]);
  // The adapter's code maps to CARD_PROTOCOL_ERROR tagged with the transmit operation, and the raw
  // code is kept in the detail.
  expect_code(outcome, WE_ERROR_CARD_PROTOCOL_ERROR, WE_PCSC_OP_TRANSMIT);
  EXPECT_TRUE(outcome.detail.hasPcscCode);
  EXPECT_EQ(outcome.detail.pcscCode, 0x80100016);
  // A failure is not a loss: the connection stays usable.
  expect_code(transmit(1, ids_[0]), WE_ERROR_NONE);
  // Without an adapter nothing is exchanged.
  unsigned char buffer[8];
  size_t length = 5;
  // The record exists, so the bind succeeds and the missing adapter is reported by the transmit
  // itself as PCSC_ERROR.
  transmit_now(&outcome, &table_, nullptr, 1, &ids_[0], kSelect.data(), kSelect.size(), WE_NO_DEADLINE,
                      buffer, sizeof buffer, &length);
  expect_code(outcome, WE_ERROR_PCSC_ERROR, WE_PCSC_OP_TRANSMIT);
  EXPECT_EQ(length, 0u);
  // Two successful exchanges and the failed one reach the adapter; the exchange without an adapter
  // adds nothing, which gives 3.
  EXPECT_EQ(fake_.calls(PcscOp::Transmit), 3);
}

TEST_F(SessionTableTest, TransmitFollowsResponseChains) {
  expect_code(open(1, ids_[0]), WE_ERROR_NONE);
  fake_.clear_responses();
  Bytes data(600);
  // A byte pattern that varies with the offset, so a piece copied to the wrong place changes the
  // joined answer.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
  Bytes full = data;
  full.push_back(0x90);
  full.push_back(0x00);
  // The double hands out the 602-byte answer in pieces of 250, so the 600 data bytes take three
  // answers, and the table must keep asking until the status arrives.
  fake_.respond_chained(kSelect, full, 250);
  // Capacity well above 602 bytes; the answer is then cut down to the length the table reports.
  Bytes answer(1000);
  size_t length = 0;
  we_outcome outcome{};
  transmit_now(&outcome, &table_, adapter(), 1, &ids_[0], kSelect.data(), kSelect.size(),
                      WE_NO_DEADLINE, answer.data(), answer.size(), &length);
  expect_code(outcome, WE_ERROR_NONE);
  answer.resize(length);
  EXPECT_EQ(answer, full);
  EXPECT_EQ(fake_.commands("R0").size(), 3u);  // the command and two GET RESPONSE
}

TEST_F(SessionTableTest, OpenFailuresAreMappedAndTakeNoRecord) {
  struct Case {
    const char* name;
    uint32_t code;
    we_error_code expected;
  };
  // Each connect failure code and the error the table is expected to map it to.
  const Case cases[] = {
      {"sharing", we::test::kScardSharingViolation, WE_ERROR_SHARING_VIOLATION},
      {"no card", we::test::kScardNoSmartcard, WE_ERROR_NO_CARD},
      {"unknown reader", we::test::kScardUnknownReader, WE_ERROR_READER_NOT_FOUND},
      {"service", we::test::kScardNoService, WE_ERROR_PCSC_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.fail_next(PcscOp::Connect, c.code);
    const we_outcome outcome = open(1, ids_[0]);
    expect_code(outcome, c.expected, WE_PCSC_OP_CONNECT);
    // The raw adapter code is carried through, widened to the detail's signed 64-bit field.
    EXPECT_EQ(outcome.detail.pcscCode, static_cast<int64_t>(c.code));
    // A failed connect must not leave a record taken.
    EXPECT_EQ(in_use(), 0u);
  }
  // Without an adapter.
  we_outcome outcome{};
  we_session_open(&outcome, &table_, nullptr, 1, &ids_[0], WE_SHARE_EXCLUSIVE, WE_NO_DEADLINE, nullptr);
  // With no adapter the open still reports a connect failure, but with no PC/SC code attached.
  expect_code(outcome, WE_ERROR_PCSC_ERROR, WE_PCSC_OP_CONNECT);
  EXPECT_FALSE(outcome.detail.hasPcscCode);
  EXPECT_EQ(in_use(), 0u);
  // A reader the adapter does not know.
  we_reader_id unknown{};
  // An id that matches none of the readers the double lists.
  unknown.bytes[0] = 0xEE;
  expect_code(open(1, unknown), WE_ERROR_READER_NOT_FOUND, WE_PCSC_OP_CONNECT);
}

TEST_F(SessionTableTest, CloseDisconnectsWithTheDispositionAndFreesTheRecord) {
  we_session_handle handle{};
  expect_code(open(1, ids_[0], &handle), WE_ERROR_NONE);
  // Set so the check after close shows that closing wipes the security session.
  handle.record->security.active = 1;
  expect_code(close(1, ids_[0], WE_DISPOSITION_RESET), WE_ERROR_NONE);
  ASSERT_EQ(fake_.disconnects().size(), 1u);
  EXPECT_EQ(fake_.disconnects()[0].disposition, WE_DISPOSITION_RESET);
  EXPECT_EQ(fake_.disconnects()[0].owner, 1u);
  EXPECT_EQ(in_use(), 0u);
  // The handle's record pointer still points into the table's storage after close, so the wiped
  // field can still be read.
  EXPECT_EQ(handle.record->security.active, 0);
  EXPECT_EQ(fake_.open_connections(), 0u);
}

TEST_F(SessionTableTest, FailedDisconnectIsReportedButTheRecordIsFreed) {
  expect_code(open(1, ids_[0]), WE_ERROR_NONE);
  fake_.fail_next(PcscOp::Disconnect, we::test::kScardInternalError);
  const we_outcome outcome = close(1, ids_[0]);
  // The disconnect failure is reported and flagged as carrying a retryable value, yet the record
  // is freed, so a second close finds no connection.
  expect_code(outcome, WE_ERROR_PCSC_ERROR, WE_PCSC_OP_DISCONNECT);
  EXPECT_TRUE(outcome.detail.hasRetryable);
  EXPECT_EQ(in_use(), 0u);
  expect_code(close(1, ids_[0]), WE_ERROR_INVALID_REQUEST, nullptr, WE_SESSION_REASON_CONNECTION_REQUIRED);
}

TEST_F(SessionTableTest, HandlesGoStaleWhenTheRecordIsReused) {
  we_session_handle old{}, fresh{};
  expect_code(open(1, ids_[0], &old), WE_ERROR_NONE);
  {
    // record_locked is called with the table lock held; it gives the record only while the
    // handle's generation still matches.
    we_session_table_lock(&table_);
    EXPECT_EQ(we_session_record_locked(&table_, &old), old.record);
    we_session_table_unlock(&table_);
  }
  expect_code(close(1, ids_[0]), WE_ERROR_NONE);
  expect_code(open(2, ids_[1], &fresh), WE_ERROR_NONE);
  // The freed record is the one taken next, but reuse changes its generation. The old handle then
  // resolves to null, and so do a record outside the table and a null handle.
  EXPECT_EQ(fresh.record, old.record);  // the same record serves the new connection
  we_session_table_lock(&table_);
  EXPECT_EQ(we_session_record_locked(&table_, &old), nullptr);
  EXPECT_EQ(we_session_record_locked(&table_, &fresh), fresh.record);
  we_session outside{};
  const we_session_handle foreign{&outside, 0};
  EXPECT_EQ(we_session_record_locked(&table_, &foreign), nullptr);
  EXPECT_EQ(we_session_record_locked(&table_, nullptr), nullptr);
  we_session_table_unlock(&table_);
}

// Card removed while connected and idle.
TEST_F(SessionTableTest, PoisonIdleClosesAtOnceAndTheNextOpenSweeps) {
  we_session_handle handle{};
  expect_code(open(1, ids_[0], &handle), WE_ERROR_NONE);
  handle.record->security.active = 1;
  handle.record->security.next_counter = 9;
  fake_.remove_card("R0");
  // With no exchange running, the poisoned record is disconnected at once with LEAVE and its
  // security session is wiped, counter included.
  we_session_poison_reader(&table_, adapter(), &ids_[0]);
  EXPECT_EQ(fake_.open_connections(), 0u);
  ASSERT_EQ(fake_.disconnects().size(), 1u);
  EXPECT_EQ(fake_.disconnects()[0].disposition, WE_DISPOSITION_LEAVE);
  EXPECT_EQ(handle.record->security.active, 0);
  EXPECT_EQ(handle.record->security.next_counter, 0u);
  // A poisoned record fails the exchange with NO_CARD before anything reaches the adapter.
  expect_code(transmit(1, ids_[0]), WE_ERROR_NO_CARD);
  EXPECT_EQ(fake_.calls(PcscOp::Transmit), 0);
  // Poisoning again does not disconnect again.
  we_session_poison_reader(&table_, adapter(), &ids_[0]);
  EXPECT_EQ(fake_.calls(PcscOp::Disconnect), 1);
  // A new card: the next open sweeps the old record first.
  fake_.insert_card("R0");
  we_session_handle next{};
  expect_code(open(1, ids_[0], &next), WE_ERROR_NONE);
  EXPECT_EQ(in_use(), 1u);
  EXPECT_EQ(fake_.calls(PcscOp::Connect), 2);
  // Still one Disconnect: the poisoned record's handle was released when it was poisoned, so the
  // sweep done by open only frees the record before connecting again.
  EXPECT_EQ(fake_.calls(PcscOp::Disconnect), 1);
  expect_code(transmit(1, ids_[0]), WE_ERROR_NONE);
}

TEST_F(SessionTableTest, ClosingAPoisonedRecordDoesNotDisconnectAgain) {
  expect_code(open(1, ids_[0]), WE_ERROR_NONE);
  we_session_poison_reader(&table_, adapter(), &ids_[0]);
  expect_code(close(1, ids_[0]), WE_ERROR_NONE);
  // The handle was already released by the poisoning, so close frees the record without a second
  // disconnect.
  EXPECT_EQ(fake_.calls(PcscOp::Disconnect), 1);
  EXPECT_EQ(in_use(), 0u);
}

TEST_F(SessionTableTest, ServiceLossPoisonsEverythingWithoutPcscCalls) {
  for (int i = 0; i < 4; ++i) expect_code(open(static_cast<uint32_t>(i), ids_[i]), WE_ERROR_NONE);
  for (we_session& r : table_.sessions) r.security.active = r.inUse;
  const int before = fake_.calls(PcscOp::Disconnect);
  // Service loss marks every record poisoned and wipes its security session but makes no PC/SC
  // calls, so all four connections stay open until they are closed.
  we_session_poison_all(&table_);
  EXPECT_EQ(fake_.calls(PcscOp::Disconnect), before);
  EXPECT_EQ(fake_.open_connections(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(we_session_is_poisoned(&table_, static_cast<uint32_t>(i), &ids_[i]), 1);
    expect_code(transmit(static_cast<uint32_t>(i), ids_[i]), WE_ERROR_NO_CARD);
  }
  for (const we_session& r : table_.sessions) EXPECT_EQ(r.security.active, 0);
  // The handles are closed later: by the sweep of open, by close, by close_all.
  expect_code(open(0, ids_[0]), WE_ERROR_NONE);
  EXPECT_EQ(fake_.calls(PcscOp::Disconnect), before + 1);
  expect_code(close(1, ids_[1]), WE_ERROR_NONE);
  EXPECT_EQ(fake_.calls(PcscOp::Disconnect), before + 2);
  we_session_close_all(&table_, adapter());
  // Count of three more: one for each of callers 2 and 3, whose records are still poisoned, and
  // one for caller 0's new live connection.
  EXPECT_EQ(fake_.calls(PcscOp::Disconnect), before + 5);
  EXPECT_EQ(in_use(), 0u);
}

TEST_F(SessionTableTest, ClosingAConnectionLostWithTheServiceSucceedsThoughItsDisconnectFails) {
  expect_code(open(1, ids_[0]), WE_ERROR_NONE);
  expect_code(open(2, ids_[1]), WE_ERROR_NONE);
  we_session_poison_all(&table_);
  // The handle belongs to the released context: its disconnect can only fail.
  fake_.fail_next(PcscOp::Disconnect, we::test::kScardNoService);
  expect_code(close(1, ids_[0]), WE_ERROR_NONE);
  expect_code(close(1, ids_[0]), WE_ERROR_INVALID_REQUEST, nullptr, WE_SESSION_REASON_CONNECTION_REQUIRED);
  // A live connection's failed disconnect is still reported.
  expect_code(open(3, ids_[2]), WE_ERROR_NONE);
  fake_.fail_next(PcscOp::Disconnect, we::test::kScardNoService);
  // A live record's failed disconnect is still reported, though its record is freed as well.
  expect_code(close(3, ids_[2]), WE_ERROR_PCSC_ERROR, WE_PCSC_OP_DISCONNECT);
  EXPECT_EQ(in_use(), 1u) << "only caller 2's lost connection is left; the failed close freed its record";
}

TEST_F(SessionTableTest, SixtyFifthConnectHitsTheLimitAndReclaimsAPoisonedRecord) {
  // The added readers' names carry the numbering on from 4, which is why they are listed as S4 to
  // S64 below.
  fake_.add_readers(61, "S");  // 65 readers in all
  ids_.clear();
  for (int i = 0; i < 4; ++i) ids_.push_back(fake_.list_id("R" + std::to_string(i)));
  for (int i = 0; i < 61; ++i) ids_.push_back(fake_.list_id("S" + std::to_string(4 + i)));
  for (size_t i = 0; i < WE_SESSION_MAX; ++i)
    expect_code(open(static_cast<uint32_t>(i), ids_[i]), WE_ERROR_NONE);
  EXPECT_EQ(in_use(), WE_SESSION_MAX);
  const int connects = fake_.calls(PcscOp::Connect);
  // With every record taken, a new reader is refused with the limit reason before any Connect is
  // attempted. An existing pair is still answered because reusing it needs no new record.
  expect_code(open(100, ids_[64]), WE_ERROR_PCSC_ERROR, WE_PCSC_OP_CONNECT, WE_SESSION_REASON_LIMIT);
  EXPECT_EQ(fake_.calls(PcscOp::Connect), connects);
  // The same caller asking again for a reader it holds is still answered.
  expect_code(open(5, ids_[5]), WE_ERROR_NONE);

  // A poisoned record with an exchange in flight cannot be reclaimed.
  fake_.hold_transmits(1);
  // Caller 9's exchange is held in the double, so its record counts an exchange in flight while it
  // is poisoned and therefore cannot be reclaimed.
  Background busy(&table_, adapter(), 9, ids_[9]);
  ASSERT_TRUE(fake_.wait_held(1));
  we_session_poison_reader(&table_, adapter(), &ids_[9]);
  expect_code(open(100, ids_[64]), WE_ERROR_PCSC_ERROR, WE_PCSC_OP_CONNECT, WE_SESSION_REASON_LIMIT);

  // An idle poisoned record can.
  fake_.remove_card("R3");
  // An idle record is disconnected when it is poisoned and can then be reclaimed. Records were
  // taken in order, so caller 3's record is sessions[3], and caller 3 is left with no record at
  // all.
  we_session_poison_reader(&table_, adapter(), &ids_[3]);
  we_session_handle handle{};
  expect_code(open(100, ids_[64], &handle), WE_ERROR_NONE);
  EXPECT_EQ(handle.record, &table_.sessions[3]);
  EXPECT_EQ(we_session_is_poisoned(&table_, 3, &ids_[3]), -1);
  fake_.release_held();
  // The held exchange finishes on a poisoned record, so it reports NO_CARD although the double
  // answered.
  expect_code(busy.join(), WE_ERROR_NO_CARD);
}

TEST_F(SessionTableTest, DisconnectDuringAnExchangeIsHandedOver) {
  we_session_handle handle{};
  expect_code(open(1, ids_[0], &handle), WE_ERROR_NONE);
  handle.record->security.active = 1;
  fake_.hold_transmits(1);
  Background exchange(&table_, adapter(), 1, ids_[0]);
  ASSERT_TRUE(fake_.wait_held(1));
  EXPECT_EQ(handle.record->inFlight, 1);

  // The close succeeds at once and leaves the handle to the exchange.
  expect_code(close(1, ids_[0], WE_DISPOSITION_RESET), WE_ERROR_NONE);
  EXPECT_EQ(fake_.calls(PcscOp::Disconnect), 0);
  EXPECT_EQ(fake_.open_connections(), 1u);
  EXPECT_EQ(handle.record->security.active, 0);
  EXPECT_EQ(we_session_is_poisoned(&table_, 1, &ids_[0]), 1);
  expect_code(transmit(1, ids_[0]), WE_ERROR_NO_CARD);
  // The caller may connect again meanwhile: a new record, a new PC/SC connection.
  we_session_handle again{};
  expect_code(open(1, ids_[0], &again), WE_ERROR_NONE);
  // The old record is still taken, so reconnecting needs a second record and a second PC/SC
  // connection.
  EXPECT_NE(again.record, handle.record);
  EXPECT_EQ(fake_.open_connections(), 2u);
  // While the old exchange still runs, the reader's live record is the new one: asking
  // again gives it back rather than a third connection, and exchanges use it.
  we_session_handle third{};
  expect_code(open(1, ids_[0], &third), WE_ERROR_NONE);
  EXPECT_EQ(third.record, again.record);
  EXPECT_EQ(fake_.open_connections(), 2u);
  expect_code(transmit(1, ids_[0]), WE_ERROR_NONE);

  fake_.release_held();
  const we_outcome outcome = exchange.join();
  // When the held exchange ends, it reports NO_CARD with an empty answer. It then disconnects with
  // the RESET passed to close and frees the old record.
  expect_code(outcome, WE_ERROR_NO_CARD);
  EXPECT_EQ(exchange.length(), 0u);
  ASSERT_EQ(fake_.disconnects().size(), 1u);
  EXPECT_EQ(fake_.disconnects()[0].disposition, WE_DISPOSITION_RESET);
  EXPECT_EQ(handle.record->inUse, 0);
  // The new connection is the reader's record now.
  we_session_handle found{};
  we_outcome find{};
  we_session_find(&find, &table_, 1, &ids_[0], &found);
  expect_code(find, WE_ERROR_NONE);
  EXPECT_EQ(found.record, again.record);
  expect_code(transmit(1, ids_[0]), WE_ERROR_NONE);
}

TEST_F(SessionTableTest, CardRemovedDuringAnExchange) {
  we_session_handle handle{};
  expect_code(open(1, ids_[0], &handle), WE_ERROR_NONE);
  fake_.hold_transmits(1);
  Background exchange(&table_, adapter(), 1, ids_[0]);
  ASSERT_TRUE(fake_.wait_held(1));
  // Poisoning during an exchange only marks the disconnect as pending. No release is pending, so
  // unlike a close's hand-over the record stays taken after the exchange.
  we_session_poison_reader(&table_, adapter(), &ids_[0]);
  EXPECT_EQ(fake_.calls(PcscOp::Disconnect), 0);
  EXPECT_EQ(handle.record->disconnectPending, 1);
  EXPECT_EQ(handle.record->releasePending, 0);
  fake_.release_held();
  // The exchange itself succeeded in the double; it is reported as lost all the same.
  expect_code(exchange.join(), WE_ERROR_NO_CARD);
  ASSERT_EQ(fake_.disconnects().size(), 1u);
  EXPECT_EQ(fake_.disconnects()[0].disposition, WE_DISPOSITION_LEAVE);
  // The record stays until it is closed or swept.
  EXPECT_EQ(handle.record->inUse, 1);
  // The exchange performed the disconnect and cleared the connection; the later close frees the
  // record without disconnecting again.
  EXPECT_EQ(handle.record->connection, nullptr);
  expect_code(close(1, ids_[0]), WE_ERROR_NONE);
  EXPECT_EQ(fake_.calls(PcscOp::Disconnect), 1);
  EXPECT_EQ(in_use(), 0u);
}

// Two exchanges can run on one connection at once (a bootstrap during connect next to a
// transaction); a close must wait for the last of them before the handle goes.
TEST_F(SessionTableTest, HandOverWaitsForTheLastExchange) {
  we_session_handle handle{};
  expect_code(open(1, ids_[0], &handle), WE_ERROR_NONE);
  fake_.hold_transmits(2);
  Background first(&table_, adapter(), 1, ids_[0]);
  Background second(&table_, adapter(), 1, ids_[0]);
  ASSERT_TRUE(fake_.wait_held(2));
  EXPECT_EQ(handle.record->inFlight, 2);
  expect_code(close(1, ids_[0]), WE_ERROR_NONE);
  // Releases one of the two held exchanges; the disconnect must wait for the other one.
  fake_.release_held(1);
  // One of them ends; the other still uses the connection.
  for (int i = 0; i < 1000 && fake_.held() != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 0; i < 1000; ++i) {
    // The lock is taken for each read because the exchange threads change inFlight.
    we_session_table_lock(&table_);
    const int32_t inFlight = handle.record->inFlight;
    we_session_table_unlock(&table_);
    if (inFlight == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(fake_.calls(PcscOp::Disconnect), 0);
  EXPECT_EQ(handle.record->inUse, 1);
  fake_.release_held();
  // Both exchanges report NO_CARD; only the last one to finish disconnects and frees the record.
  expect_code(first.join(), WE_ERROR_NO_CARD);
  expect_code(second.join(), WE_ERROR_NO_CARD);
  EXPECT_EQ(fake_.calls(PcscOp::Disconnect), 1);
  EXPECT_EQ(handle.record->inUse, 0);
}

TEST_F(SessionTableTest, CloseAllDisconnectsEveryRecord) {
  for (int i = 0; i < 4; ++i) expect_code(open(static_cast<uint32_t>(10 + i), ids_[i]), WE_ERROR_NONE);
  we_session_poison_all(&table_);
  we_session_close_all(&table_, adapter());
  EXPECT_EQ(in_use(), 0u);
  // Every poisoned record is disconnected once, each with LEAVE.
  EXPECT_EQ(fake_.calls(PcscOp::Disconnect), 4);
  for (const auto& d : fake_.disconnects()) EXPECT_EQ(d.disposition, WE_DISPOSITION_LEAVE);
  EXPECT_EQ(fake_.open_connections(), 0u);
}

// Close all runs after the worker stopped; should an exchange still be in flight, its
// connection is not freed under it.
TEST_F(SessionTableTest, CloseAllLeavesAnExchangeInFlightItsConnection) {
  we_session_handle handle{};
  expect_code(open(1, ids_[0], &handle), WE_ERROR_NONE);
  expect_code(open(2, ids_[1]), WE_ERROR_NONE);
  fake_.hold_transmits(1);
  Background exchange(&table_, adapter(), 1, ids_[0]);
  ASSERT_TRUE(fake_.wait_held(1));
  // Caller 2's idle record is disconnected now, while caller 1's record, which has an exchange in
  // flight, keeps its connection. The exchange disconnects it when it ends, which makes 2.
  we_session_close_all(&table_, adapter());
  EXPECT_EQ(fake_.calls(PcscOp::Disconnect), 1);
  EXPECT_EQ(handle.record->inUse, 1);
  fake_.release_held();
  expect_code(exchange.join(), WE_ERROR_NO_CARD);
  EXPECT_EQ(fake_.calls(PcscOp::Disconnect), 2);
  EXPECT_EQ(in_use(), 0u);
}

TEST_F(SessionTableTest, OpenWipesTheSecuritySessionOfTheRecordItTakes) {
  we_session_handle handle{};
  expect_code(open(1, ids_[0], &handle), WE_ERROR_NONE);
  expect_code(close(1, ids_[0]), WE_ERROR_NONE);
  // Leave something behind in the free record, as a stray write would.
  handle.record->security.next_counter = 77;
  handle.record->security.nonce[0] = 0x42;
  expect_code(open(1, ids_[1], &handle), WE_ERROR_NONE);
  EXPECT_EQ(handle.record->security.next_counter, 0u);
  EXPECT_EQ(handle.record->security.nonce[0], 0);
  EXPECT_EQ(handle.record->inFlight, 0);
  EXPECT_EQ(handle.record->poisoned, 0);
}

// Threads open, exchange, poison and close on a few readers at once, as the main thread,
// the worker and the watcher do. The double fails the test on any use of a freed
// connection; at the end every connection must be closed.
TEST(SessionTableStress, OpenTransmitPoisonCloseFromManyThreads) {
  FakePcscAdapter fake;
  fake.add_readers(6);
  fake.respond(kSelect, kSelectOk);
  std::vector<we_reader_id> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(fake.list_id("R" + std::to_string(i)));
  we_session_table table;
  ASSERT_EQ(we_session_table_init(&table), 0);
  we_pcsc_adapter* adapter = fake.table();
  std::atomic<int> successes{0};
  std::atomic<int> unexpected{0};

  auto worker = [&](uint32_t caller, unsigned seed) {
    // Each worker draws from its own seeded generator, so the mix of operations is the same on
    // every run even though the interleaving is not.
    std::mt19937 random(seed);
    for (int i = 0; i < 1500; ++i) {
      const we_reader_id& id = ids[random() % ids.size()];
      we_outcome outcome{};
      switch (random() % 4) {
        case 0: {
          we_session_handle handle{};
          we_session_open(&outcome, &table, adapter, caller, &id, WE_SHARE_EXCLUSIVE, WE_NO_DEADLINE,
                          &handle);
          // Another caller holding the reader gives a sharing violation, which is expected here.
          if (outcome.code != WE_ERROR_NONE && outcome.code != WE_ERROR_SHARING_VIOLATION) ++unexpected;
          break;
        }
        case 1: {
          unsigned char buffer[16];
          size_t length = 0;
          transmit_now(&outcome, &table, adapter, caller, &id, kSelect.data(), kSelect.size(),
                              WE_NO_DEADLINE, buffer, sizeof buffer, &length);
          if (outcome.code == WE_ERROR_NONE) {
            ++successes;
            // A buffer of 16 bytes holds the 4-byte answer; any success must return exactly that
            // answer.
            if (Bytes(buffer, buffer + length) != kSelectOk) ++unexpected;
          } else if (outcome.code != WE_ERROR_NO_CARD && outcome.code != WE_ERROR_NOT_OWNER &&
                     outcome.code != WE_ERROR_INVALID_REQUEST) {
            ++unexpected;
          }
          break;
        }
        case 2:
          we_session_close(&outcome, &table, adapter, caller, &id, static_cast<int32_t>(random() % 2));
          break;
        default:
          // is_poisoned returns only -1, 0 or 1, so anything below -1 counts as unexpected.
          if (we_session_is_poisoned(&table, caller, &id) < -1) ++unexpected;
          break;
      }
    }
  };
  auto watcher = [&] {
    std::mt19937 random(99);
    for (int i = 0; i < 400; ++i) {
      // Each round of poisoning runs with the snapshot lock held; about one round in 20 poisons
      // everything, and the rest poison one random reader.
      we_session_snapshot_lock(&table);
      if (random() % 20 == 0) {
        we_session_poison_all(&table);
      } else {
        we_session_poison_reader(&table, adapter, &ids[random() % ids.size()]);
      }
      we_session_snapshot_unlock(&table);
      std::this_thread::yield();
    }
  };

  std::vector<std::thread> threads;
  // The callers come out as 1, 2, 0 and 1, so two workers share caller 1 and race on its own
  // records too.
  for (uint32_t caller = 1; caller <= 4; ++caller) threads.emplace_back(worker, caller % 3, caller * 7919u);
  threads.emplace_back(watcher);
  for (auto& t : threads) t.join();

  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_GT(successes.load(), 0);
  // Every exchange has returned, so no record may still count one in flight.
  for (const we_session& r : table.sessions) EXPECT_EQ(r.inFlight, 0);
  // Records left open or poisoned are closed here, after which no connection may remain open.
  we_session_close_all(&table, adapter);
  we_session_table_destroy(&table);
  EXPECT_EQ(fake.open_connections(), 0u);
  EXPECT_EQ(fake.misuse(), 0);
}

}  // namespace
