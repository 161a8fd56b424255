/*
 * Tests the security session kept on a connection record: begin on a connection opened in SetUp,
 * check against a copied state, consume in the table, snapshot and end. A fake PC/SC adapter with
 * one reader "R0" scripts the card's answers and counts the adapter calls, and an in-memory key
 * store holds the fallback signing record and the bootstrap record. Begin reads the bootstrap
 * record first and the fallback key second. An admissible bootstrap record makes begin run its
 * three commands on the card inside one transaction, either for a card identity or for the signing
 * key. Failures must leave both the table's record and the caller's copy all zero.
 */
#include "auth/security_session.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "card/pcsc_adapter.h"
#include "platform/alloc.h"
#include "platform/os.h"
#include "support/fake_pcsc_adapter.h"
#include "support/memory_key_store.h"
#include "support/test_keys.h"

namespace {

using we::test::Bytes;
using we::test::FakePcscAdapter;
using we::test::MemoryKeyStore;
using we::test::PcscOp;
using we::test::RecordBuilder;
using we::test::TestRsaKey;

// Runs at static initialisation so that sodium_is_zero and the random source are usable before any
// test. The value is never read.
[[maybe_unused]] const int kSodiumReady = sodium_init();

// The owner of the connection opened in SetUp. kCaller + 1 stands for another caller.
constexpr uint32_t kCaller = 7;
// The three commands listed, in this order, by every bootstrap record that put_bootstrap writes.
// The fake answers a command only when its bytes match one of these exactly.
const Bytes kApdu1 = {0x00, 0xA4, 0x04, 0x00, 0x02, 0xF0, 0x01};
const Bytes kApdu2 = {0x80, 0xCA, 0x00, 0x01};
const Bytes kApdu3 = {0x80, 0xCA, 0x00, 0x02};
// The two-byte status these tests append to every answer they mean as a success.
const Bytes kOk = {0x90, 0x00};

// Appends the success status to an answer body, so a 16-byte body becomes an 18-byte answer.
Bytes with_ok(Bytes data) {
  data.push_back(0x90);
  data.push_back(0x00);
  return data;
}

// Byte i is seed + 3*i, wrapping at 256. For example pattern(4, 0x10) gives 10 13 16 19. Different
// seeds give different bodies, so a swapped answer would show.
Bytes pattern(size_t length, unsigned char seed) {
  Bytes out(length);
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<unsigned char>(seed + i * 3);
  return out;
}

std::string account(const char* key_id) { return std::string("user/") + key_id; }

// sodium_is_zero gives 1 only when every byte in the range is zero.
bool all_zero(const void* data, size_t length) {
  return sodium_is_zero(static_cast<const unsigned char*>(data), length) == 1;
}

// A null field or reason means the outcome must carry a null pointer there. An ASSERT in this
// helper returns from the helper only, so the calling test still runs its later checks.
void expect_outcome(const we_outcome& outcome, we_error_code code, const char* field, const char* reason) {
  EXPECT_EQ(outcome.code, code) << we_error_code_name(outcome.code);
  if (field == nullptr) {
    EXPECT_EQ(outcome.detail.field, nullptr);
  } else {
    ASSERT_NE(outcome.detail.field, nullptr);
    EXPECT_STREQ(outcome.detail.field, field);
  }
  if (reason == nullptr) {
    EXPECT_EQ(outcome.detail.reason, nullptr);
  } else {
    ASSERT_NE(outcome.detail.reason, nullptr);
    EXPECT_STREQ(outcome.detail.reason, reason);
  }
}

// Every test starts with reader "R0" opened exclusively by kCaller, and handle_ names that
// connection's record in table_.
class SecuritySessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(we_session_table_init(&table_), 0);
    fake_.add_readers(1);
    reader_ = fake_.list_id("R0");
    we_outcome outcome{};
    we_session_open(&outcome, &table_, fake_.table(), kCaller, &reader_, WE_SHARE_EXCLUSIVE, WE_NO_DEADLINE,
                    &handle_);
    ASSERT_EQ(outcome.code, WE_ERROR_NONE);
  }
  // Ends the caller's copy first, then closes every connection through the fake, then destroys the
  // table. Misuse is checked last so that the closing calls count as well.
  void TearDown() override {
    we_security_session_end(&snapshot_);
    we_session_close_all(&table_, fake_.table());
    we_session_table_destroy(&table_);
    EXPECT_EQ(fake_.misuse(), 0);
  }

  we_outcome begin(const we_key_store* store = nullptr, uint64_t within_ms = 30000) {
    we_outcome outcome{};
    we_security_session_begin(&outcome, &table_, fake_.table(), store != nullptr ? store : store_.table(),
                              kCaller, we_os_monotonic_ms() + within_ms, &reader_, &snapshot_);
    return outcome;
  }
  // The connection's state as it is in the table.
  we_security_session state() {
    we_security_session copy;
    we_security_session_snapshot(&table_, &handle_, &copy);
    return copy;
  }
  void put_fallback(const RecordBuilder& record) {
    store_.put(WE_KEY_KIND_SIGNING, account(WE_KEY_STORE_FALLBACK_ID), record.text());
  }
  // Builds a bootstrap record listing the three commands as hex and sets its version. Each change
  // then overwrites one member, which is how tests make the record inadmissible.
  void put_bootstrap(int version, const std::vector<std::pair<std::string, std::string>>& changes = {}) {
    RecordBuilder record = RecordBuilder::bootstrap(
        WE_KEY_STORE_BOOTSTRAP_ID,
        {we::test::hex(kApdu1.data(), kApdu1.size()), we::test::hex(kApdu2.data(), kApdu2.size()),
         we::test::hex(kApdu3.data(), kApdu3.size())},
        "gen-1");
    record.set("v", std::to_string(version));
    for (const auto& [name, value] : changes) record.set(name, value);
    store_.put(WE_KEY_KIND_BOOTSTRAP, account(WE_KEY_STORE_BOOTSTRAP_ID), record.text());
  }
  // Covers the whole struct, padding included, so no part of a failed session may survive in the
  // record or the copy.
  void expect_wiped(const we_security_session& s) { EXPECT_TRUE(all_zero(&s, sizeof s)); }

  FakePcscAdapter fake_;
  MemoryKeyStore store_;
  we_session_table table_;
  we_reader_id reader_{};
  we_session_handle handle_{};
  // Value-initialised, and TearDown ends it in every test, including tests that never call begin.
  we_security_session snapshot_{};
};

// With an empty store, begin still makes an active session. The nonce is non-zero, the counter
// starts at 1 and no key or identity is bound.
TEST_F(SecuritySessionTest, BeginWithoutRecordsGivesANonceAndCounterOneButNoKey) {
  expect_outcome(begin(), WE_ERROR_NONE, nullptr, nullptr);
  EXPECT_EQ(snapshot_.active, 1);
  EXPECT_EQ(snapshot_.next_counter, 1u);
  EXPECT_FALSE(all_zero(snapshot_.nonce, sizeof snapshot_.nonce));
  EXPECT_EQ(snapshot_.has_signing_key, 0);
  EXPECT_EQ(snapshot_.has_card_identity, 0);
  const we_security_session in_table = state();
  // The copy begin hands back must equal the table's record byte for byte.
  EXPECT_EQ(std::memcmp(&in_table, &snapshot_, sizeof in_table), 0);
  // The key-store items it asked for: the bootstrap record, then the fallback key.
  char bootstrap[WE_KEY_STORE_NAME_SIZE], signing[WE_KEY_STORE_NAME_SIZE];
  ASSERT_EQ(we_key_store_service(bootstrap, sizeof bootstrap, WE_KEY_KIND_BOOTSTRAP), 0);
  ASSERT_EQ(we_key_store_service(signing, sizeof signing, WE_KEY_KIND_SIGNING), 0);
  EXPECT_EQ(store_.calls(), (std::vector<std::string>{std::string("read ") + bootstrap + " user/current",
                                                      std::string("read ") + signing + " user/fallback"}));
  // Without a bootstrap record nothing is sent to the card.
  EXPECT_EQ(fake_.calls(PcscOp::Transmit), 0);
}

TEST_F(SecuritySessionTest, FallbackKeyIsBoundWhenAdmissible) {
  const TestRsaKey& key = TestRsaKey::shared(2048);
  put_fallback(RecordBuilder::signing(WE_KEY_STORE_FALLBACK_ID, key.spki()));
  expect_outcome(begin(), WE_ERROR_NONE, nullptr, nullptr);
  EXPECT_EQ(snapshot_.has_signing_key, 1);
  EXPECT_EQ(snapshot_.key_from_fallback, 1);
  EXPECT_EQ(snapshot_.signing_key.public_key.key_id, key.key_id());
  EXPECT_STREQ(snapshot_.signing_key.meta.id, WE_KEY_STORE_FALLBACK_ID);
  // A 2048-bit modulus takes 2048 / 8 = 256 bytes.
  EXPECT_EQ(snapshot_.signing_key.public_key.modulus_len, 256u);
}

TEST_F(SecuritySessionTest, FallbackKeyThatIsNotAdmissibleIsNotBound) {
  const TestRsaKey& key = TestRsaKey::shared(2048);
  // One hour of wall-clock milliseconds ahead, so an activation time set to it has not come yet.
  const std::string future = std::to_string(we_os_wall_ms() + 3600000);
  struct Case {
    const char* name;
    const char* member;
    std::string value;
  };
  // The values are raw JSON text, so the state carries its quotes and the times are bare numbers.
  // An expiry of 1 ms after the epoch lies long past.
  const Case cases[] = {
      {"revoked", "state", "\"revoked\""},
      {"expired", "expiresAt", "1"},
      {"not yet active", "activatedAt", future},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same fallback item, so the cases do not add up.
    put_fallback(RecordBuilder::signing(WE_KEY_STORE_FALLBACK_ID, key.spki()).set(c.member, c.value));
    expect_outcome(begin(), WE_ERROR_NONE, nullptr, nullptr);
    EXPECT_EQ(snapshot_.active, 1);
    EXPECT_EQ(snapshot_.has_signing_key, 0);
    // A rejected key leaves no trace in the session, not even its parsed fields.
    EXPECT_TRUE(all_zero(&snapshot_.signing_key, sizeof snapshot_.signing_key));
  }
  // A store that cannot be read leaves the session without a key as well.
  store_.force_result(WE_KEY_STORE_UNAVAILABLE);
  expect_outcome(begin(), WE_ERROR_NONE, nullptr, nullptr);
  EXPECT_EQ(snapshot_.has_signing_key, 0);
  // So does no store at all.
  we_outcome outcome{};
  we_security_session_begin(&outcome, &table_, fake_.table(), nullptr, kCaller, WE_NO_DEADLINE, &reader_,
                            &snapshot_);
  expect_outcome(outcome, WE_ERROR_NONE, nullptr, nullptr);
  EXPECT_EQ(snapshot_.active, 1);
}

TEST_F(SecuritySessionTest, CountersAreAcceptedOnceAndInOrder) {
  expect_outcome(begin(), WE_ERROR_NONE, nullptr, nullptr);
  unsigned char nonce[WE_SESSION_NONCE_BYTES];
  std::memcpy(nonce, snapshot_.nonce, sizeof nonce);
  we_outcome outcome{};

  // Check only reads the copy. Consume is what moves the counter in the table.
  we_security_session_check(&outcome, &snapshot_, nonce, 1);
  expect_outcome(outcome, WE_ERROR_NONE, nullptr, nullptr);
  EXPECT_EQ(we_security_session_consume(&table_, &handle_, nonce, 1), 0);
  EXPECT_EQ(state().next_counter, 2u);
  // The same command again.
  EXPECT_EQ(we_security_session_consume(&table_, &handle_, nonce, 1), -1);
  we_security_session fresh = state();
  we_security_session_check(&outcome, &fresh, nonce, 1);
  expect_outcome(outcome, WE_ERROR_REPLAY, nullptr, WE_SESSION_REASON_COUNTER_CONSUMED);
  // A gap.
  we_security_session_check(&outcome, &fresh, nonce, 3);
  expect_outcome(outcome, WE_ERROR_INVALID_REQUEST, "sessionCounter", WE_SESSION_REASON_COUNTER_GAP);
  EXPECT_EQ(we_security_session_consume(&table_, &handle_, nonce, 3), -1);
  // The next one in order.
  we_security_session_check(&outcome, &fresh, nonce, 2);
  expect_outcome(outcome, WE_ERROR_NONE, nullptr, nullptr);
  EXPECT_EQ(we_security_session_consume(&table_, &handle_, nonce, 2), 0);
  // fresh is a local copy, so this test ends it itself. TearDown ends only snapshot_.
  we_security_session_end(&fresh);
}

TEST_F(SecuritySessionTest, AReconnectMakesOldCommandsStale) {
  expect_outcome(begin(), WE_ERROR_NONE, nullptr, nullptr);
  unsigned char old[WE_SESSION_NONCE_BYTES];
  std::memcpy(old, snapshot_.nonce, sizeof old);
  EXPECT_EQ(we_security_session_consume(&table_, &handle_, old, 1), 0);
  // A second begin on the same connection replaces the nonce and starts the counter again at 1.
  expect_outcome(begin(), WE_ERROR_NONE, nullptr, nullptr);
  EXPECT_NE(std::memcmp(old, snapshot_.nonce, sizeof old), 0);
  EXPECT_EQ(snapshot_.next_counter, 1u);
  we_outcome outcome{};
  we_security_session_check(&outcome, &snapshot_, old, 2);
  expect_outcome(outcome, WE_ERROR_REPLAY, nullptr, WE_SESSION_REASON_STALE_SESSION);
  // Counter 1 is exactly what the new session expects, yet the old nonce still makes the command
  // stale. The nonce is compared before the counter.
  we_security_session_check(&outcome, &snapshot_, old, 1);
  expect_outcome(outcome, WE_ERROR_REPLAY, nullptr, WE_SESSION_REASON_STALE_SESSION);
  EXPECT_EQ(we_security_session_consume(&table_, &handle_, old, 1), -1);
  EXPECT_EQ(we_security_session_consume(&table_, &handle_, snapshot_.nonce, 1), 0);
}

TEST_F(SecuritySessionTest, TheLastCounterExhaustsTheSession) {
  expect_outcome(begin(), WE_ERROR_NONE, nullptr, nullptr);
  unsigned char nonce[WE_SESSION_NONCE_BYTES];
  std::memcpy(nonce, snapshot_.nonce, sizeof nonce);
  // Setting the counter directly, under the table lock, saves consuming almost
  // WE_SESSION_COUNTER_MAX commands to reach the end.
  we_session_table_lock(&table_);
  we_session_record_locked(&table_, &handle_)->security.next_counter = WE_SESSION_COUNTER_MAX - 1;
  we_session_table_unlock(&table_);
  EXPECT_EQ(we_security_session_consume(&table_, &handle_, nonce, WE_SESSION_COUNTER_MAX - 1), 0);
  EXPECT_EQ(state().next_counter, WE_SESSION_COUNTER_MAX);
  EXPECT_EQ(state().active, 1);
  // Consuming the last counter succeeds but ends the session: it is inactive, the counter is 0 and
  // the nonce is zero.
  EXPECT_EQ(we_security_session_consume(&table_, &handle_, nonce, WE_SESSION_COUNTER_MAX), 0);
  we_security_session after = state();
  EXPECT_EQ(after.exhausted, 1);
  EXPECT_EQ(after.active, 0);
  EXPECT_EQ(after.next_counter, 0u);
  EXPECT_TRUE(all_zero(after.nonce, sizeof after.nonce));
  we_outcome outcome{};
  // Counters below, at and above the last one all get the exhausted reason. This happens even
  // though the copy's nonce is now zero and differs from the command's, so exhaustion is reported
  // before any nonce mismatch.
  for (uint64_t counter : {uint64_t{1}, WE_SESSION_COUNTER_MAX, WE_SESSION_COUNTER_MAX + 1}) {
    we_security_session_check(&outcome, &after, nonce, counter);
    expect_outcome(outcome, WE_ERROR_INVALID_REQUEST, "sessionCounter", WE_SESSION_REASON_COUNTER_EXHAUSTED);
    EXPECT_EQ(we_security_session_consume(&table_, &handle_, nonce, counter), -1);
  }
  // Connecting again starts over.
  expect_outcome(begin(), WE_ERROR_NONE, nullptr, nullptr);
  EXPECT_EQ(snapshot_.exhausted, 0);
  EXPECT_EQ(snapshot_.next_counter, 1u);
}

// An ended session has an all-zero nonce; a command carrying zeros must not match it.
TEST_F(SecuritySessionTest, AnEndedSessionMatchesNoNonce) {
  expect_outcome(begin(), WE_ERROR_NONE, nullptr, nullptr);
  // Poisoning the reader ends the session in the record, which leaves its nonce all zero.
  we_session_poison_reader(&table_, fake_.table(), &reader_);
  we_security_session ended = state();
  const unsigned char zeros[WE_SESSION_NONCE_BYTES] = {};
  we_outcome outcome{};
  for (uint64_t counter : {uint64_t{0}, uint64_t{1}}) {
    we_security_session_check(&outcome, &ended, zeros, counter);
    expect_outcome(outcome, WE_ERROR_REPLAY, nullptr, WE_SESSION_REASON_STALE_SESSION);
    EXPECT_EQ(we_security_session_consume(&table_, &handle_, zeros, counter), -1);
  }
  // The nonce that was live before poisoning is refused too.
  EXPECT_EQ(we_security_session_consume(&table_, &handle_, snapshot_.nonce, 1), -1);
}

TEST_F(SecuritySessionTest, IdentityBootstrapReadsTheCardIdentity) {
  const TestRsaKey& key = TestRsaKey::shared(2048);
  put_fallback(RecordBuilder::signing(WE_KEY_STORE_FALLBACK_ID, key.spki()));
  put_bootstrap(WE_BOOTSTRAP_IDENTITY);
  // The identity is built from these two 16-byte bodies, first the second answer's and then the
  // third's.
  const Bytes uuid = pattern(16, 0x10), zemo = pattern(16, 0x80);
  fake_.respond(kApdu1, kOk);
  fake_.respond(kApdu2, with_ok(uuid));
  fake_.respond(kApdu3, with_ok(zemo));
  expect_outcome(begin(), WE_ERROR_NONE, nullptr, nullptr);
  // The bootstrap sends the record's commands in the order the record lists them.
  EXPECT_EQ(fake_.commands(), (std::vector<Bytes>{kApdu1, kApdu2, kApdu3}));
  // In one card transaction: no other program's command comes between them.
  EXPECT_EQ(fake_.trace(), (std::vector<std::string>{"begin", we::test::hex(kApdu1.data(), kApdu1.size()), we::test::hex(kApdu2.data(), kApdu2.size()),
                                                  we::test::hex(kApdu3.data(), kApdu3.size()), "end"}));
  EXPECT_EQ(snapshot_.has_card_identity, 1);
  EXPECT_EQ(Bytes(snapshot_.card_identity, snapshot_.card_identity + 16), uuid);
  EXPECT_EQ(Bytes(snapshot_.card_identity + 16, snapshot_.card_identity + 32), zemo);
  // The signing key is still the fallback one.
  EXPECT_EQ(snapshot_.has_signing_key, 1);
  EXPECT_EQ(snapshot_.key_from_fallback, 1);
  EXPECT_EQ(snapshot_.active, 1);
  EXPECT_EQ(snapshot_.next_counter, 1u);
}

TEST_F(SecuritySessionTest, FailedIdentityBootstrapWipesTheState) {
  put_fallback(RecordBuilder::signing(WE_KEY_STORE_FALLBACK_ID, TestRsaKey::shared(2048).spki()));
  put_bootstrap(WE_BOOTSTRAP_IDENTITY);
  struct Case {
    const char* name;
    Bytes first, second, third;
    // A non-zero value makes the fake fail the next transmit with that PC/SC code.
    uint32_t transmitFailure;
    bool contended = false;  // another program holds the card past the deadline
  };
  // An identity answer must carry exactly 16 data bytes followed by the success status. Refusals
  // by the first or the third command, a one-byte answer, a failed exchange and a card held past
  // the deadline all fail the same way.
  const Case cases[] = {
      {"second answers 17 bytes", kOk, with_ok(pattern(17, 1)), with_ok(pattern(16, 2)), 0},
      {"third answers 15 bytes", kOk, with_ok(pattern(16, 1)), with_ok(pattern(15, 2)), 0},
      {"first refused", {0x6A, 0x82}, with_ok(pattern(16, 1)), with_ok(pattern(16, 2)), 0},
      {"third refused", kOk, with_ok(pattern(16, 1)), {0x69, 0x85}, 0},
      {"second without status", kOk, {0x90}, with_ok(pattern(16, 2)), 0},
      {"exchange fails", kOk, with_ok(pattern(16, 1)), with_ok(pattern(16, 2)), we::test::kScardRemovedCard},
      {"card held by another program", kOk, with_ok(pattern(16, 1)), with_ok(pattern(16, 2)), 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A session that was working before the reconnect.
    fake_.clear_responses();
    // The placeholder store makes begin succeed here without a bootstrap record, so the failing
    // begin that follows must also wipe a session that was live.
    expect_outcome(begin(&we_key_store_placeholder), WE_ERROR_NONE, nullptr, nullptr);
    ASSERT_EQ(state().active, 1);
    fake_.respond(kApdu1, c.first);
    fake_.respond(kApdu2, c.second);
    fake_.respond(kApdu3, c.third);
    if (c.transmitFailure != 0) fake_.fail_next(PcscOp::Transmit, c.transmitFailure);
    // While contended, another program holds R0's card, so the transaction cannot start before the
    // 300 ms deadline used below.
    fake_.contend("R0", c.contended);
    const size_t sent = fake_.commands().size();
    // Null selects store_, which holds the identity bootstrap record. The short deadline keeps the
    // contended case quick.
    const we_outcome outcome = begin(nullptr, 300);
    // Released at once, so the next case and TearDown are not held.
    fake_.contend("R0", false);
    expect_outcome(outcome, WE_ERROR_CARD_PROTOCOL_ERROR, nullptr,
                   WE_SESSION_REASON_IDENTITY_BOOTSTRAP_FAILED);
    // A card that is never obtained is never sent a command.
    if (c.contended) EXPECT_EQ(fake_.commands().size(), sent);
    // Each transaction the bootstrap opened was ended, even on failure.
    EXPECT_EQ(fake_.open_transactions(), 0);
    ASSERT_NE(outcome.detail.operation, nullptr);
    EXPECT_STREQ(outcome.detail.operation, WE_PCSC_OP_CONNECT);
    expect_wiped(state());
    expect_wiped(snapshot_);
  }
}

TEST_F(SecuritySessionTest, KeyBootstrapTakesTheSigningKeyFromTheCard) {
  const TestRsaKey& card_key = TestRsaKey::shared(2048);
  // A 3072-bit fallback key, so a key bound from the wrong source shows in key_id.
  put_fallback(RecordBuilder::signing(WE_KEY_STORE_FALLBACK_ID, TestRsaKey::shared(3072).spki()));
  put_bootstrap(WE_BOOTSTRAP_KEY);
  const Bytes& spki = card_key.spki();
  // The card's key is split over the second and third answers, so the session must join them.
  const size_t half = spki.size() / 2;
  fake_.respond(kApdu1, kOk);
  fake_.respond(kApdu2, with_ok(Bytes(spki.begin(), spki.begin() + static_cast<ptrdiff_t>(half))));
  // A long answer comes in a 61xx chain.
  fake_.respond_chained(kApdu3, with_ok(Bytes(spki.begin() + static_cast<ptrdiff_t>(half), spki.end())), 40);
  expect_outcome(begin(), WE_ERROR_NONE, nullptr, nullptr);
  EXPECT_EQ(snapshot_.has_signing_key, 1);
  EXPECT_EQ(snapshot_.key_from_fallback, 0);
  EXPECT_EQ(snapshot_.has_card_identity, 0);
  EXPECT_EQ(snapshot_.signing_key.public_key.key_id, card_key.key_id());
  // A key taken from the card is recorded under its own key id.
  EXPECT_EQ(std::string(snapshot_.signing_key.meta.id), card_key.key_id());
  EXPECT_EQ(snapshot_.signing_key.meta.state, WE_KEY_STATE_ACTIVE);
  EXPECT_EQ(snapshot_.signing_key.meta.activated_at_ms, 0u);
  EXPECT_EQ(snapshot_.signing_key.meta.expires_at_ms, 0u);
  EXPECT_TRUE(we_key_record_admissible(&snapshot_.signing_key.meta, we_os_wall_ms(), nullptr));
  // The fallback record is not read at all.
  for (const std::string& call : store_.calls()) EXPECT_EQ(call.find("fallback"), std::string::npos) << call;
}

TEST_F(SecuritySessionTest, FailedKeyBootstrapWipesTheState) {
  put_bootstrap(WE_BOOTSTRAP_KEY);
  const Bytes rsa = TestRsaKey::shared(2048).spki();
  const Bytes ec = we::test::ec_p256_spki();
  // Padded to 1025 bytes in all by the third answer: over the limit.
  const Bytes big = we::test::rsa_spki_with_modulus(512);
  // Keeps 1025 - big.size() at least 1, so the padding length below cannot wrap around as a
  // size_t.
  ASSERT_LE(big.size(), 1024u);
  struct Case {
    const char* name;
    Bytes first, second, third;
  };
  // Each case fails the key bootstrap: a key that is not RSA, refusals by the first or the third
  // command, a key one byte short, 1025 bytes in all, or empty answers.
  const Case cases[] = {
      {"an EC key", kOk, with_ok(ec), kOk},
      {"first refused", {0x6D, 0x00}, with_ok(rsa), kOk},
      {"third refused", kOk, with_ok(rsa), {0x6A, 0x88}},
      {"key cut short", kOk, with_ok(Bytes(rsa.begin(), rsa.end() - 1)), kOk},
      {"more than 1024 bytes", kOk, with_ok(big), with_ok(pattern(1025 - big.size(), 3))},
      {"no key at all", kOk, kOk, kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.clear_responses();
    expect_outcome(begin(&we_key_store_placeholder), WE_ERROR_NONE, nullptr, nullptr);
    fake_.respond(kApdu1, c.first);
    fake_.respond(kApdu2, c.second);
    fake_.respond(kApdu3, c.third);
    // Uses store_, whose bootstrap record asks for the key.
    const we_outcome outcome = begin();
    expect_outcome(outcome, WE_ERROR_CARD_PROTOCOL_ERROR, nullptr, WE_SESSION_REASON_KEY_BOOTSTRAP_FAILED);
    EXPECT_STREQ(outcome.detail.operation, WE_PCSC_OP_CONNECT);
    expect_wiped(state());
    expect_wiped(snapshot_);
  }
  // A key split over the two answers at any point is still a key.
  fake_.clear_responses();
  // The same key whose bytes reached 1025 above once padded. Without the padding it fits, because
  // big.size() is at most 1024.
  const Bytes key1024 = we::test::rsa_spki_with_modulus(512);
  fake_.respond(kApdu1, kOk);
  // Split at byte 100 rather than halfway, so joining the answers must not assume equal parts.
  fake_.respond(kApdu2, with_ok(Bytes(key1024.begin(), key1024.begin() + 100)));
  fake_.respond(kApdu3, with_ok(Bytes(key1024.begin() + 100, key1024.end())));
  expect_outcome(begin(), WE_ERROR_NONE, nullptr, nullptr);
  EXPECT_EQ(snapshot_.signing_key.public_key.spki_len, key1024.size());
}

TEST_F(SecuritySessionTest, ABootstrapRecordThatIsNotAdmissibleIsIgnored) {
  put_fallback(RecordBuilder::signing(WE_KEY_STORE_FALLBACK_ID, TestRsaKey::shared(2048).spki()));
  const std::string future = std::to_string(we_os_wall_ms() + 3600000);
  struct Case {
    const char* name;
    const char* member;
    std::string value;
  };
  const Case cases[] = {
      {"revoked", "state", "\"revoked\""},
      {"expired", "expiresAt", "1"},
      {"not yet active", "activatedAt", future},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both bootstrap versions are ignored when the record is inadmissible. Nothing is sent, and
    // the fallback key is bound instead.
    for (int version : {WE_BOOTSTRAP_KEY, WE_BOOTSTRAP_IDENTITY}) {
      put_bootstrap(version, {{c.member, c.value}});
      expect_outcome(begin(), WE_ERROR_NONE, nullptr, nullptr);
      EXPECT_EQ(fake_.calls(PcscOp::Transmit), 0);
      EXPECT_EQ(snapshot_.key_from_fallback, 1);
      EXPECT_EQ(snapshot_.has_card_identity, 0);
    }
  }
}

TEST_F(SecuritySessionTest, BeginNeedsTheCallersLiveConnection) {
  we_outcome outcome{};
  // A caller that does not own the connection is refused before anything else is looked at.
  we_security_session_begin(&outcome, &table_, fake_.table(), store_.table(), kCaller + 1, WE_NO_DEADLINE,
                            &reader_, &snapshot_);
  expect_outcome(outcome, WE_ERROR_NOT_OWNER, nullptr, nullptr);
  we_reader_id other{};
  // A reader id that differs from R0's, and for which no connection is open.
  other.bytes[0] = 1;
  we_security_session_begin(&outcome, &table_, fake_.table(), store_.table(), kCaller, WE_NO_DEADLINE, &other,
                            &snapshot_);
  expect_outcome(outcome, WE_ERROR_INVALID_REQUEST, nullptr, WE_SESSION_REASON_CONNECTION_REQUIRED);
  we_session_poison_reader(&table_, fake_.table(), &reader_);
  // A poisoned connection gives NO_CARD and leaves both the record and the copy wiped.
  expect_outcome(begin(), WE_ERROR_NO_CARD, nullptr, nullptr);
  expect_wiped(state());
  expect_wiped(snapshot_);
  // A null table and a null output give an internal error, not a crash.
  we_security_session_begin(&outcome, nullptr, fake_.table(), store_.table(), kCaller, WE_NO_DEADLINE,
                            &reader_, nullptr);
  EXPECT_EQ(outcome.code, WE_ERROR_INTERNAL_ERROR);
}

// A key store whose fallback read is the moment the card goes away: the begin must not
// install a session on the poisoned connection.
struct PoisoningStore {
  // The first member; context points back to the wrapper so the static functions can find it.
  we_key_store table;
  const we_key_store* inner;
  we_session_table* sessions;
  we_pcsc_adapter* adapter;
  we_reader_id reader;

  static we_key_store_result read_signing(const we_key_store* store, const char* key_id, we_signing_key* out) {
    auto* self = static_cast<PoisoningStore*>(store->context);
    we_session_poison_reader(self->sessions, self->adapter, &self->reader);
    return we_key_store_read_signing(self->inner, key_id, out);
  }
  static we_key_store_result read_bootstrap(const we_key_store* store, we_bootstrap_key* out) {
    auto* self = static_cast<PoisoningStore*>(store->context);
    return we_key_store_read_bootstrap(self->inner, out);
  }
};

TEST_F(SecuritySessionTest, AConnectionLostDuringBeginGetsNoSession) {
  put_fallback(RecordBuilder::signing(WE_KEY_STORE_FALLBACK_ID, TestRsaKey::shared(2048).spki()));
  // Begin reads the bootstrap record first and the fallback key second, so the poison happens
  // during the second read.
  PoisoningStore store{{}, store_.table(), &table_, fake_.table(), reader_};
  // Starts from store_'s table and overrides only the two reads and the context.
  store.table = *store_.table();
  store.table.read_signing = PoisoningStore::read_signing;
  store.table.read_bootstrap = PoisoningStore::read_bootstrap;
  store.table.context = &store;
  expect_outcome(begin(&store.table), WE_ERROR_NO_CARD, nullptr, nullptr);
  expect_wiped(state());
  expect_wiped(snapshot_);
}

TEST_F(SecuritySessionTest, ACardTakenAwayDuringTheBootstrapFailsIt) {
  put_bootstrap(WE_BOOTSTRAP_IDENTITY);
  fake_.respond(kApdu1, kOk);
  fake_.respond(kApdu2, with_ok(pattern(16, 1)));
  fake_.respond(kApdu3, with_ok(pattern(16, 2)));
  // The first transmit stops inside the fake until it is released, so the card can be taken away
  // in the middle of the bootstrap.
  fake_.hold_transmits(1);
  we_outcome outcome{};
  std::thread connect([&] { outcome = begin(); });
  // Waits until the begin thread is inside that exchange before poisoning, so the poison always
  // falls in the middle of the bootstrap.
  ASSERT_TRUE(fake_.wait_held(1));
  we_session_poison_reader(&table_, fake_.table(), &reader_);
  fake_.release_held();
  // outcome is written by the other thread and read only after the join.
  connect.join();
  expect_outcome(outcome, WE_ERROR_CARD_PROTOCOL_ERROR, nullptr, WE_SESSION_REASON_IDENTITY_BOOTSTRAP_FAILED);
  // Only the first command went out. The poison stopped the rest of the bootstrap.
  EXPECT_EQ(fake_.commands().size(), 1u);
  expect_wiped(state());
}

TEST_F(SecuritySessionTest, NoMemoryForTheBootstrapBuffer) {
  put_bootstrap(WE_BOOTSTRAP_IDENTITY);
  // A live session first, so each begin that fails for lack of memory must wipe it.
  expect_outcome(begin(&we_key_store_placeholder), WE_ERROR_NONE, nullptr, nullptr);
  // The key store's record parsing allocates through the same budget. A record that cannot
  // be read for lack of memory fails the begin like the response buffer does (it must not
  // pass for "no bootstrap"); the first budget that lets both through reaches the card.
  size_t failures = 0;
  bool reached_card = false;
  for (int64_t budget = 0; budget < 200; ++budget) {
    // The limit is raised by one each round, and reset with -1 right after begin, so the
    // expectations and the next round run without it.
    we_alloc_fail_after_here(budget);
    const we_outcome outcome = begin();
    we_alloc_fail_after_here(-1);
    if (outcome.code == WE_ERROR_INTERNAL_ERROR) {
      ++failures;
      expect_wiped(state());
      expect_wiped(snapshot_);
      // A begin that fails for lack of memory has not yet reached the card.
      EXPECT_EQ(fake_.calls(PcscOp::Transmit), 0);
    } else {
      // The bootstrap ran and failed on the card's default answer.
      EXPECT_EQ(outcome.code, WE_ERROR_CARD_PROTOCOL_ERROR) << we_error_code_name(outcome.code);
      reached_card = true;
      break;
    }
  }
  EXPECT_TRUE(reached_card);
  // At least two budgets fail, one for the record read and one for the response buffer.
  EXPECT_GT(failures, 1u) << "the record read and the response buffer";
}

// A deterministic random source, to see that the nonce comes from it.
unsigned char g_next_random = 0;
const char* fixed_name() { return "fixed"; }
uint32_t fixed_random() { return 0; }
void fixed_buf(void* buffer, size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  for (size_t i = 0; i < size; ++i) bytes[i] = g_next_random++;
}
// Only the name, random and buf entries are given.
randombytes_implementation g_fixed = {fixed_name, fixed_random, nullptr, nullptr, fixed_buf, nullptr};

TEST_F(SecuritySessionTest, TheNonceComesFromTheRandomSource) {
  const std::string before = randombytes_implementation_name();
  // Chooses the implementation to put back afterwards from the name in use before the test.
  randombytes_implementation* restore =
      before == "sysrandom" ? &randombytes_sysrandom_implementation : &randombytes_internal_implementation;
  g_next_random = 0x40;
  ASSERT_EQ(randombytes_set_implementation(&g_fixed), 0);
  const we_outcome outcome = begin();
  // Restored before the checks, so the fixed source never stays installed for later tests.
  randombytes_set_implementation(restore);
  expect_outcome(outcome, WE_ERROR_NONE, nullptr, nullptr);
  // The nonce equals the first bytes the fixed source produced during begin: 0x40, 0x41 and so on.
  for (size_t i = 0; i < WE_SESSION_NONCE_BYTES; ++i) EXPECT_EQ(snapshot_.nonce[i], 0x40 + i) << i;
}

TEST_F(SecuritySessionTest, SnapshotsOfStaleHandlesAreEmpty) {
  expect_outcome(begin(), WE_ERROR_NONE, nullptr, nullptr);
  we_security_session copy;
  // Without a table the record is copied as it is.
  we_security_session_snapshot(nullptr, &handle_, &copy);
  EXPECT_EQ(std::memcmp(copy.nonce, snapshot_.nonce, sizeof copy.nonce), 0);
  we_outcome outcome{};
  we_session_close(&outcome, &table_, fake_.table(), kCaller, &reader_, WE_DISPOSITION_LEAVE);
  ASSERT_EQ(outcome.code, WE_ERROR_NONE);
  we_session_handle fresh{};
  we_session_open(&outcome, &table_, fake_.table(), kCaller + 1, &reader_, WE_SHARE_EXCLUSIVE, WE_NO_DEADLINE,
                  &fresh);
  // The new connection reuses the old record, so the old handle now points at a record that
  // belongs to someone else.
  ASSERT_EQ(fresh.record, handle_.record);
  we_security_session_begin(&outcome, &table_, fake_.table(), store_.table(), kCaller + 1, WE_NO_DEADLINE,
                            &reader_, nullptr);
  ASSERT_EQ(outcome.code, WE_ERROR_NONE);
  // The old handle names the earlier connection: nothing of the new one leaks through it.
  we_security_session_snapshot(&table_, &handle_, &copy);
  expect_wiped(copy);
  we_security_session_snapshot(&table_, &fresh, &copy);
  EXPECT_EQ(copy.active, 1);
  // The old handle cannot consume the new session's counter, even with the right nonce.
  EXPECT_EQ(we_security_session_consume(&table_, &handle_, copy.nonce, 1), -1);
  EXPECT_EQ(we_security_session_consume(&table_, &fresh, copy.nonce, 1), 0);
  we_security_session_end(&copy);
}

// Two threads verify the same command against the same state: only one may consume it.
TEST_F(SecuritySessionTest, ConcurrentConsumersShareEachCounterOnce) {
  expect_outcome(begin(), WE_ERROR_NONE, nullptr, nullptr);
  unsigned char nonce[WE_SESSION_NONCE_BYTES];
  std::memcpy(nonce, snapshot_.nonce, sizeof nonce);
  constexpr uint64_t kCommands = 2000;
  std::atomic<uint64_t> consumed{0};
  auto consumer = [&] {
    for (uint64_t counter = 1; counter <= kCommands;) {
      we_security_session copy;
      // Each round takes a fresh copy, checks against it and ends the copy. Only consume acts on
      // the table.
      we_security_session_snapshot(&table_, &handle_, &copy);
      we_outcome outcome{};
      we_security_session_check(&outcome, &copy, nonce, counter);
      we_security_session_end(&copy);
      if (outcome.code == WE_ERROR_NONE &&
          we_security_session_consume(&table_, &handle_, nonce, counter) == 0) {
        ++consumed;
      }
      // The state never runs ahead of a thread (each moves on only once its counter was
      // consumed by one of them), so there is no gap.
      EXPECT_NE(outcome.code, WE_ERROR_INVALID_REQUEST);
      ++counter;
    }
  };
  std::thread a(consumer), b(consumer);
  a.join();
  b.join();
  // Each of the 2000 counters was consumed exactly once across both threads, and the table's next
  // counter ends one past the last.
  EXPECT_EQ(consumed.load(), kCommands);
  EXPECT_EQ(state().next_counter, kCommands + 1);
}

}  // namespace
