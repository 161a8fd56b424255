// Key store: item naming, the tables, argument handling that never reaches a store,
// the shared record-loading step (revoked, malformed, unlockable secrets, memory
// running out) and the
// in-memory table that the layers above are tested with.
#include "keys/key_store.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "keys/key_record.h"
#include "platform/alloc.h"
#include "support/memory_key_store.h"
#include "support/secret_service.h"
#include "support/test_keys.h"

namespace {

using we::test::Bytes;
using we::test::MemoryKeyStore;
using we::test::RecordBuilder;

// Reports whether every byte of the object's representation is zero, using sodium_is_zero over
// sizeof value; the cases use it to prove that a failed read or load wiped an output they had
// first filled with a marker byte.
template <typename T>
bool all_zero(const T& value) {
  return sodium_is_zero(reinterpret_cast<const unsigned char*>(&value), sizeof value) == 1;
}

// Builds the text of an envelope record whose 32-byte secret is the fill byte repeated. The state
// defaults to "active". With fill 0x43, byte 31 of the loaded secret is 0x43, as the load case
// checks.
std::string envelope_text(const std::string& id, unsigned char fill, const char* state = "active") {
  return RecordBuilder::envelope(id, Bytes(32, fill)).set_string("state", state).text();
}

// Builds the text of a signing record from the shared 2048-bit test RSA key's public key, so a
// loaded signing key carries a 256-byte modulus (2048 / 8).
std::string signing_text(const std::string& id, const char* state = "active") {
  return RecordBuilder::signing(id, we::test::TestRsaKey::shared(2048).spki()).set_string("state", state).text();
}

// Builds the text of a bootstrap record with three hex APDU strings and generation "g1". The scope
// case checks that the first string, "00A40400", comes back as four bytes.
std::string bootstrap_text(const std::string& id, const char* state = "active") {
  return RecordBuilder::bootstrap(id, {"00A40400", "80CA9F7F00", "00B0"}, "g1").set_string("state", state).text();
}

class KeyStoreTest : public ::testing::Test {
 protected:
  // Runs once before any case. sodium_init returns a negative value only on failure, and sodium
  // must be initialised before all_zero calls sodium_is_zero.
  static void SetUpTestSuite() {
    ASSERT_GE(sodium_init(), 0);
    // Nothing here may reach a real secret store: if an operation did, it would meet
    // no bus at all and answer 3, which the cases below tell apart from 4.
    setenv("DBUS_SESSION_BUS_ADDRESS", we::test::PrivateSecretService::unreachable_address().c_str(), 1);
  }
};

// ---- Naming ---------------------------------------------------------------------

TEST_F(KeyStoreTest, ServiceIsTheBaseDotTheKindName) {
  // The envelope name shows the base without any other source for it. Stripping ".envelope" leaves
  // the base, and each other kind must then be the same base, a dot and its kind name.
  char envelope[WE_KEY_STORE_NAME_SIZE];
  ASSERT_EQ(we_key_store_service(envelope, sizeof envelope, WE_KEY_KIND_ENVELOPE), 0);
  const std::string text = envelope;
  // Requiring more characters than the suffix keeps substr from underflowing and makes the base at
  // least one character long.
  ASSERT_GT(text.size(), strlen(".envelope"));
  const std::string base = text.substr(0, text.size() - strlen(".envelope"));
  EXPECT_EQ(text, base + ".envelope");
  EXPECT_EQ(base.find('/'), std::string::npos);

  struct Case {
    int32_t kind;
    const char* name;
  };
  // The envelope kind is covered above, so the loop checks only the other two kinds against the
  // base.
  for (const Case& c : {Case{WE_KEY_KIND_SIGNING, "signing"}, Case{WE_KEY_KIND_BOOTSTRAP, "bootstrap"}}) {
    SCOPED_TRACE(c.name);
    char buffer[WE_KEY_STORE_NAME_SIZE];
    ASSERT_EQ(we_key_store_service(buffer, sizeof buffer, c.kind), 0);
    EXPECT_EQ(std::string(buffer), base + "." + c.name);
    EXPECT_STREQ(we_key_store_kind_name(c.kind), c.name);
    // Exactly fitting is enough; one byte less is not.
    const size_t needed = strlen(buffer) + 1;
    // Filled with 'x' rather than zeros, so the string comparison fails if the call does not write
    // its own terminator at the last byte.
    std::vector<char> exact(needed, 'x');
    EXPECT_EQ(we_key_store_service(exact.data(), needed, c.kind), 0);
    EXPECT_STREQ(exact.data(), buffer);
    // One byte short of the name plus its terminator is refused with -1, not truncated.
    EXPECT_EQ(we_key_store_service(exact.data(), needed - 1, c.kind), -1);
  }
  EXPECT_STREQ(we_key_store_kind_name(WE_KEY_KIND_ENVELOPE), "envelope");

  char buffer[WE_KEY_STORE_NAME_SIZE];
  // Kinds 3 and -1 fall outside the three kinds. Both functions refuse them: the service with -1,
  // the kind name with null. A null buffer is refused even when its stated size is large enough.
  EXPECT_EQ(we_key_store_service(buffer, sizeof buffer, 3), -1);
  EXPECT_EQ(we_key_store_service(buffer, sizeof buffer, -1), -1);
  EXPECT_EQ(we_key_store_service(nullptr, sizeof buffer, WE_KEY_KIND_SIGNING), -1);
  EXPECT_EQ(we_key_store_kind_name(3), nullptr);
  EXPECT_EQ(we_key_store_kind_name(-1), nullptr);
}

// The cases pin the account limits: a scope of up to 8 characters, an id of up to 64, and a buffer
// that holds the joined text and its terminator. "user/k1" is 7 characters, so size 8 fits and
// size 7 is refused.
TEST_F(KeyStoreTest, AccountIsScopeSlashKeyIdWithinTheLimits) {
  const std::string id64(64, 'k');
  const std::string id65(65, 'k');
  struct Case {
    const char* name;
    const char* scope;
    const char* key_id;
    size_t size;
    const char* expected;  // null: refused
  };
  // The longest accepted account: 8 scope characters, the slash and 64 id characters, 73
  // characters in all.
  const std::string full = "abcdefgh/" + id64;
  const Case cases[] = {
      {"plain", "user", "k1", WE_KEY_STORE_NAME_SIZE, "user/k1"},
      {"fallback", "test", "fallback", WE_KEY_STORE_NAME_SIZE, "test/fallback"},
      {"8-character scope, 64-character id", "abcdefgh", id64.c_str(), WE_KEY_STORE_NAME_SIZE, full.c_str()},
      {"exact fit", "user", "k1", 8, "user/k1"},
      {"one byte short", "user", "k1", 7, nullptr},
      {"9-character scope", "abcdefghi", "k1", WE_KEY_STORE_NAME_SIZE, nullptr},
      {"65-character id", "user", id65.c_str(), WE_KEY_STORE_NAME_SIZE, nullptr},
      {"null scope", nullptr, "k1", WE_KEY_STORE_NAME_SIZE, nullptr},
      {"null id", "user", nullptr, WE_KEY_STORE_NAME_SIZE, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char buffer[WE_KEY_STORE_NAME_SIZE];
    // Pre-filled with 'x' so an accepted result must come from the call, not from whatever the
    // stack held.
    memset(buffer, 'x', sizeof buffer);
    int32_t rc = we_key_store_account(buffer, c.size, c.scope, c.key_id);
    if (c.expected == nullptr) {
      EXPECT_EQ(rc, -1);
    } else {
      ASSERT_EQ(rc, 0);
      EXPECT_STREQ(buffer, c.expected);
    }
  }
  // A null buffer is refused even with valid scope and id.
  EXPECT_EQ(we_key_store_account(nullptr, WE_KEY_STORE_NAME_SIZE, "user", "k1"), -1);
}

// ---- Tables ---------------------------------------------------------------------

TEST_F(KeyStoreTest, TablesAndTheirScopes) {
  // The platform table has scope "user", is the same object on every call, and is what the "user"
  // scope lookup returns.
  const we_key_store* user = we_key_store_platform();
  ASSERT_NE(user, nullptr);
  EXPECT_STREQ(user->scope, "user");
  EXPECT_EQ(we_key_store_platform(), user);
  EXPECT_EQ(we_key_store_platform_scope("user"), user);

  const we_key_store* test = we_key_store_platform_scope("test");
  ASSERT_NE(test, nullptr);
  EXPECT_NE(test, user);
  EXPECT_STREQ(test->scope, "test");
  // Every scope other than exactly "user" gives the test table, including null, the empty string,
  // a longer word and a different case. The match is therefore exact and case-sensitive.
  for (const char* other : {static_cast<const char*>(nullptr), "", "users", "User", "anything"}) {
    SCOPED_TRACE(other == nullptr ? "null" : other);
    EXPECT_EQ(we_key_store_platform_scope(other), test);
  }
  // Both are the platform's operations, only the scope differs.
  EXPECT_EQ(test->read_envelope, user->read_envelope);
  EXPECT_EQ(test->write_item, user->write_item);

  // The unavailable table is the placeholder object, whose scope is null. Only it and a null
  // pointer count as unavailable; the platform tables and the in-memory table all count as
  // available.
  EXPECT_EQ(we_key_store_unavailable(), &we_key_store_placeholder);
  EXPECT_EQ(we_key_store_placeholder.scope, nullptr);
  EXPECT_FALSE(we_key_store_available(nullptr));
  EXPECT_FALSE(we_key_store_available(we_key_store_unavailable()));
  EXPECT_TRUE(we_key_store_available(user));
  EXPECT_TRUE(we_key_store_available(test));
  MemoryKeyStore memory;
  EXPECT_TRUE(we_key_store_available(memory.table()));

  // A table with no scope, or no table at all, falls back to the "user" scope.
  EXPECT_STREQ(we_key_store_effective_scope(nullptr), "user");
  EXPECT_STREQ(we_key_store_effective_scope(&we_key_store_placeholder), "user");
  EXPECT_STREQ(we_key_store_effective_scope(test), "test");
}

// The unavailable table and a null table give the same answer. Every read zeroes its output,
// pre-filled with 0xA5, and writes and deletes also answer unavailable.
TEST_F(KeyStoreTest, UnavailableTableAndMissingTablesAnswerThree) {
  for (const we_key_store* store : {we_key_store_unavailable(), static_cast<const we_key_store*>(nullptr)}) {
    SCOPED_TRACE(store == nullptr ? "null table" : "unavailable table");
    we_envelope_key envelope;
    memset(&envelope, 0xA5, sizeof envelope);
    EXPECT_EQ(we_key_store_read_envelope(store, "k1", &envelope), WE_KEY_STORE_UNAVAILABLE);
    EXPECT_TRUE(all_zero(envelope));
    we_signing_key signing;
    memset(&signing, 0xA5, sizeof signing);
    // A null id is an accepted argument for signing reads. The in-memory case shows it addresses
    // the "fallback" account.
    EXPECT_EQ(we_key_store_read_signing(store, nullptr, &signing), WE_KEY_STORE_UNAVAILABLE);
    EXPECT_TRUE(all_zero(signing));
    we_bootstrap_key bootstrap;
    memset(&bootstrap, 0xA5, sizeof bootstrap);
    EXPECT_EQ(we_key_store_read_bootstrap(store, &bootstrap), WE_KEY_STORE_UNAVAILABLE);
    EXPECT_TRUE(all_zero(bootstrap));
    EXPECT_EQ(we_key_store_write(store, WE_KEY_KIND_ENVELOPE, "k1", "{}", 2), WE_KEY_STORE_UNAVAILABLE);
    EXPECT_EQ(we_key_store_delete(store, WE_KEY_KIND_ENVELOPE, "k1"), WE_KEY_STORE_UNAVAILABLE);
  }
}

// Arguments that are refused before any store is asked: the same answers from the
// platform tables and the in-memory table.
TEST_F(KeyStoreTest, RefusedArgumentsNeverReachTheStore) {
  MemoryKeyStore memory;
  // A 9-character scope is one past the account limit, so no account can be built for either of
  // these tables.
  MemoryKeyStore memory_long_scope("abcdefghi");
  // A copy of the platform table keeps the platform operations and changes only the scope.
  we_key_store platform_long_scope = *we_key_store_platform();
  platform_long_scope.scope = "abcdefghi";

  struct Table {
    const char* name;
    const we_key_store* store;
  };
  const Table tables[] = {
      {"platform", we_key_store_platform()},
      {"platform test scope", we_key_store_platform_scope(nullptr)},
      {"memory", memory.table()},
  };
  const Table long_scope_tables[] = {
      {"platform, 9-character scope", &platform_long_scope},
      {"memory, 9-character scope", memory_long_scope.table()},
  };
  const std::string id65(65, 'k');
  const char* record = "{}";

  for (const Table& t : tables) {
    SCOPED_TRACE(t.name);
    we_envelope_key envelope;
    memset(&envelope, 0x5A, sizeof envelope);
    // A null id is refused as invalid, and the output is still zeroed, so callers can rely on a
    // wiped output on this path too.
    EXPECT_EQ(we_key_store_read_envelope(t.store, nullptr, &envelope), WE_KEY_STORE_INVALID);
    EXPECT_TRUE(all_zero(envelope));
    EXPECT_EQ(we_key_store_read_envelope(t.store, id65.c_str(), &envelope), WE_KEY_STORE_INVALID);
    EXPECT_EQ(we_key_store_read_envelope(t.store, "k1", nullptr), WE_KEY_STORE_INVALID);
    we_signing_key signing;
    EXPECT_EQ(we_key_store_read_signing(t.store, id65.c_str(), &signing), WE_KEY_STORE_INVALID);
    // A null id is accepted here, so the null output alone causes this refusal.
    EXPECT_EQ(we_key_store_read_signing(t.store, nullptr, nullptr), WE_KEY_STORE_INVALID);
    EXPECT_EQ(we_key_store_read_bootstrap(t.store, nullptr), WE_KEY_STORE_INVALID);

    // Write refuses a null record as invalid. An id that is null or 65 characters long, or a kind
    // outside the three, answers unavailable rather than the invalid that read and delete give for
    // the same arguments.
    EXPECT_EQ(we_key_store_write(t.store, WE_KEY_KIND_ENVELOPE, "k1", nullptr, 0), WE_KEY_STORE_INVALID);
    EXPECT_EQ(we_key_store_write(t.store, WE_KEY_KIND_ENVELOPE, nullptr, record, 2), WE_KEY_STORE_UNAVAILABLE);
    EXPECT_EQ(we_key_store_write(t.store, WE_KEY_KIND_ENVELOPE, id65.c_str(), record, 2), WE_KEY_STORE_UNAVAILABLE);
    EXPECT_EQ(we_key_store_write(t.store, 3, "k1", record, 2), WE_KEY_STORE_UNAVAILABLE);
    EXPECT_EQ(we_key_store_write(t.store, -1, "k1", record, 2), WE_KEY_STORE_UNAVAILABLE);

    EXPECT_EQ(we_key_store_delete(t.store, WE_KEY_KIND_SIGNING, nullptr), WE_KEY_STORE_INVALID);
    EXPECT_EQ(we_key_store_delete(t.store, WE_KEY_KIND_SIGNING, id65.c_str()), WE_KEY_STORE_INVALID);
    EXPECT_EQ(we_key_store_delete(t.store, 3, "k1"), WE_KEY_STORE_INVALID);
  }
  // With scopes too long for an account, reads and deletes answer invalid and the write answers
  // unavailable, matching the split above.
  for (const Table& t : long_scope_tables) {
    SCOPED_TRACE(t.name);
    we_envelope_key envelope;
    EXPECT_EQ(we_key_store_read_envelope(t.store, "k1", &envelope), WE_KEY_STORE_INVALID);
    we_signing_key signing;
    EXPECT_EQ(we_key_store_read_signing(t.store, nullptr, &signing), WE_KEY_STORE_INVALID);
    we_bootstrap_key bootstrap;
    EXPECT_EQ(we_key_store_read_bootstrap(t.store, &bootstrap), WE_KEY_STORE_INVALID);
    EXPECT_EQ(we_key_store_write(t.store, WE_KEY_KIND_ENVELOPE, "k1", record, 2), WE_KEY_STORE_UNAVAILABLE);
    EXPECT_EQ(we_key_store_delete(t.store, WE_KEY_KIND_ENVELOPE, "k1"), WE_KEY_STORE_INVALID);
  }
  // Neither in-memory table logged a call, which shows that every refusal above happened before
  // any store operation ran.
  EXPECT_TRUE(memory.calls().empty());
  EXPECT_TRUE(memory_long_scope.calls().empty());
}

// ---- Loading an item's bytes ----------------------------------------------------

TEST_F(KeyStoreTest, LoadAppliesTheRevokedRuleToEnvelopeAndSigningKeysOnly) {
  const std::string revoked_envelope = envelope_text("gone", 0x42, "revoked");
  we_envelope_key envelope;
  // Pre-filled with 0xFF, so a null secret after loading shows that the load cleared it.
  memset(&envelope, 0xFF, sizeof envelope);
  ASSERT_EQ(we_key_store_load(WE_KEY_KIND_ENVELOPE, revoked_envelope.data(), revoked_envelope.size(), &envelope),
            WE_KEY_STORE_REVOKED);
  // A revoked envelope gives no secret but keeps its metadata: the id and the revoked state are
  // still filled in.
  EXPECT_EQ(envelope.secret, nullptr);
  EXPECT_STREQ(envelope.meta.id, "gone");  // which key was revoked stays known
  EXPECT_EQ(envelope.meta.state, WE_KEY_STATE_REVOKED);

  const std::string revoked_signing = signing_text("gone", "revoked");
  we_signing_key signing;
  memset(&signing, 0xFF, sizeof signing);
  ASSERT_EQ(we_key_store_load(WE_KEY_KIND_SIGNING, revoked_signing.data(), revoked_signing.size(), &signing),
            WE_KEY_STORE_REVOKED);
  // A revoked signing key keeps nothing; the whole output is zeroed, unlike the envelope case.
  EXPECT_TRUE(all_zero(signing));

  const std::string revoked_bootstrap = bootstrap_text("current", "revoked");
  we_bootstrap_key bootstrap{};
  // A revoked bootstrap record still loads with OK; only its metadata state reports the
  // revocation.
  ASSERT_EQ(we_key_store_load(WE_KEY_KIND_BOOTSTRAP, revoked_bootstrap.data(), revoked_bootstrap.size(), &bootstrap),
            WE_KEY_STORE_OK);
  EXPECT_EQ(bootstrap.meta.state, WE_KEY_STATE_REVOKED);

  struct Case {
    const char* state;
    int32_t state_value;
  };
  // Active and retiring keys both load normally, and each state maps to its own state value.
  for (const Case& c : {Case{"active", WE_KEY_STATE_ACTIVE}, Case{"retiring", WE_KEY_STATE_RETIRING}}) {
    SCOPED_TRACE(c.state);
    const std::string text = envelope_text("live", 0x43, c.state);
    ASSERT_EQ(we_key_store_load(WE_KEY_KIND_ENVELOPE, text.data(), text.size(), &envelope), WE_KEY_STORE_OK);
    ASSERT_NE(envelope.secret, nullptr);
    EXPECT_EQ(envelope.secret[31], 0x43);
    EXPECT_EQ(envelope.meta.state, c.state_value);
    // The loaded secret is allocated by the load and must be released before the output is reused
    // in the next pass.
    we_envelope_key_release(&envelope);
    const std::string sig = signing_text("live", c.state);
    ASSERT_EQ(we_key_store_load(WE_KEY_KIND_SIGNING, sig.data(), sig.size(), &signing), WE_KEY_STORE_OK);
    EXPECT_EQ(signing.public_key.modulus_len, 256u);
  }
}

TEST_F(KeyStoreTest, LoadRefusesMalformedItemsWithFour) {
  struct Case {
    const char* name;
    int32_t kind;
    std::string text;
  };
  // Empty text, non-record text, a record of the wrong kind, trailing bytes after a record and an
  // unknown kind index are all refused as invalid.
  const Case cases[] = {
      {"empty", WE_KEY_KIND_ENVELOPE, ""},
      {"not a record", WE_KEY_KIND_SIGNING, "hello"},
      {"envelope record read as signing", WE_KEY_KIND_SIGNING, envelope_text("k", 1)},
      {"signing record read as bootstrap", WE_KEY_KIND_BOOTSTRAP, signing_text("current")},
      {"trailing garbage", WE_KEY_KIND_ENVELOPE, envelope_text("k", 1) + ";"},
      {"unknown kind index", 3, envelope_text("k", 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The union is as large as the largest output, so one memset covers whichever kind the case
    // loads.
    union {
      we_envelope_key envelope;
      we_signing_key signing;
      we_bootstrap_key bootstrap;
    } out;
    memset(&out, 0x77, sizeof out);
    EXPECT_EQ(we_key_store_load(c.kind, c.text.data(), c.text.size(), &out), WE_KEY_STORE_INVALID);
    switch (c.kind) {
      case WE_KEY_KIND_ENVELOPE:
        EXPECT_TRUE(all_zero(out.envelope));
        break;
      case WE_KEY_KIND_SIGNING:
        EXPECT_TRUE(all_zero(out.signing));
        break;
      case WE_KEY_KIND_BOOTSTRAP:
        EXPECT_TRUE(all_zero(out.bootstrap));
        break;
      // Kind 3 has no output type, so there is nothing to check beyond the result.
      default:
        break;
    }
  }
  we_envelope_key envelope{};
  // Null data with length zero is invalid, and so is a null output with valid data.
  EXPECT_EQ(we_key_store_load(WE_KEY_KIND_ENVELOPE, nullptr, 0, &envelope), WE_KEY_STORE_INVALID);
  EXPECT_EQ(we_key_store_load(WE_KEY_KIND_ENVELOPE, "{}", 2, nullptr), WE_KEY_STORE_INVALID);
}

// Lock hook that refuses every request by returning -1.
int refuse_mlock(void*, size_t) { return -1; }

TEST_F(KeyStoreTest, LoadReportsAnUnlockableSecretAsUnavailable) {
  const std::string text = envelope_text("k", 9);
  // The hook is global. It is cleared right after the load and before any check, so no other case
  // runs with locking refused.
  we_key_record_mlock_hook = refuse_mlock;
  we_envelope_key envelope;
  memset(&envelope, 0x11, sizeof envelope);
  int32_t result = we_key_store_load(WE_KEY_KIND_ENVELOPE, text.data(), text.size(), &envelope);
  we_key_record_mlock_hook = nullptr;
  // A secret that cannot be locked in memory is reported as unavailable, not invalid or out of
  // memory, and no secret is handed out.
  EXPECT_EQ(result, WE_KEY_STORE_UNAVAILABLE);
  EXPECT_EQ(envelope.secret, nullptr);
}

// Guarded-allocation hook that returns null for every request.
void* no_guarded_memory(size_t) { return nullptr; }

// Memory running out while a record is read or parsed is reported as such, never as a
// missing, invalid or unavailable record, and leaves nothing behind in the output.
TEST_F(KeyStoreTest, ReadThatRunsOutOfMemorySaysSo) {
  MemoryKeyStore memory;
  // Items sit under the accounts each read addresses: "k1" for envelopes, "fallback" for a signing
  // read with a null id, and "current" for bootstrap.
  memory.put(WE_KEY_KIND_ENVELOPE, "user/k1", envelope_text("k1", 0x42));
  memory.put(WE_KEY_KIND_SIGNING, "user/fallback", signing_text("fallback"));
  memory.put(WE_KEY_KIND_BOOTSTRAP, "user/current", bootstrap_text("current"));
  const we_key_store* store = memory.table();
  union Output {
    we_envelope_key envelope;
    we_signing_key signing;
    we_bootstrap_key bootstrap;
  };
  struct Read {
    int32_t kind;
    // Capture-free lambdas convert to plain function pointers, which lets each read sit in a
    // constant table.
    we_key_store_result (*read)(const we_key_store* store, Output* out);
  };
  const Read reads[] = {
      {WE_KEY_KIND_ENVELOPE,
       [](const we_key_store* s, Output* o) { return we_key_store_read_envelope(s, "k1", &o->envelope); }},
      {WE_KEY_KIND_SIGNING,
       [](const we_key_store* s, Output* o) { return we_key_store_read_signing(s, nullptr, &o->signing); }},
      {WE_KEY_KIND_BOOTSTRAP,
       [](const we_key_store* s, Output* o) { return we_key_store_read_bootstrap(s, &o->bootstrap); }},
  };
  // Checks only the union member that matches the kind, since the other members' sizes differ.
  const auto output_zero = [](int32_t kind, const Output& out) {
    if (kind == WE_KEY_KIND_ENVELOPE) return all_zero(out.envelope);
    if (kind == WE_KEY_KIND_SIGNING) return all_zero(out.signing);
    return all_zero(out.bootstrap);
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(WE_KEY_KIND_NAMES[r.kind]);
    int refused = 0;
    bool read = false;
    // Each pass arms the allocation limit with a budget one larger than the last. The loop ends at
    // the first budget with which the read succeeds, capped at 10000 passes, so each failing point
    // along the read's path is met in turn.
    for (int64_t budget = 0; budget < 10000 && !read; ++budget) {
      Output out;
      memset(&out, 0x5A, sizeof out);
      we_alloc_fail_after_here(budget);
      const we_key_store_result result = r.read(store, &out);
      // A nonzero refusal count after the read shows that this pass's failure really came from a
      // refused allocation.
      const bool reached = we_alloc_refused_here > 0;
      // The limit is set back to -1 before the result is examined, so the checks below run outside
      // it.
      we_alloc_fail_after_here(-1);
      if (result == WE_KEY_STORE_OK) {
        read = true;
        // Only the envelope output holds an allocated secret that needs releasing.
        if (r.kind == WE_KEY_KIND_ENVELOPE) we_envelope_key_release(&out.envelope);
        break;
      }
      ++refused;
      EXPECT_TRUE(reached) << "budget " << budget;
      // Each budget that fails must say out of memory and must leave the output fully zeroed.
      // refused > 0 below confirms that at least one budget failed.
      ASSERT_EQ(result, WE_KEY_STORE_NO_MEMORY) << "budget " << budget;
      EXPECT_TRUE(output_zero(r.kind, out)) << "budget " << budget;
    }
    EXPECT_TRUE(read);
    EXPECT_GT(refused, 0);
  }

  // The guarded memory of the envelope secret running out is the same result.
  we_key_record_guarded_alloc_hook = no_guarded_memory;
  we_envelope_key envelope;
  memset(&envelope, 0x11, sizeof envelope);
  const we_key_store_result result = we_key_store_read_envelope(store, "k1", &envelope);
  // Cleared before checking, as with the lock hook.
  we_key_record_guarded_alloc_hook = nullptr;
  EXPECT_EQ(result, WE_KEY_STORE_NO_MEMORY);
  EXPECT_TRUE(all_zero(envelope));

  // A malformed record with memory to spare stays invalid.
  memory.put(WE_KEY_KIND_ENVELOPE, "user/k2", envelope_text("k2", 1) + ";");
  EXPECT_EQ(we_key_store_read_envelope(store, "k2", &envelope), WE_KEY_STORE_INVALID);
}

// ---- The in-memory table --------------------------------------------------------

TEST_F(KeyStoreTest, MemoryTableBehavesLikeTheStore) {
  MemoryKeyStore memory;
  const we_key_store* store = memory.table();

  const std::string env = envelope_text("k1", 0x10);
  // The written text is stored unchanged under the account built from the table's scope and the
  // id.
  ASSERT_EQ(we_key_store_write(store, WE_KEY_KIND_ENVELOPE, "k1", env.data(), env.size()), WE_KEY_STORE_OK);
  std::string stored;
  ASSERT_TRUE(memory.get(WE_KEY_KIND_ENVELOPE, "user/k1", &stored));
  EXPECT_EQ(stored, env);

  we_envelope_key envelope{};
  ASSERT_EQ(we_key_store_read_envelope(store, "k1", &envelope), WE_KEY_STORE_OK);
  EXPECT_EQ(envelope.secret[0], 0x10);
  we_envelope_key_release(&envelope);
  // An id with no item gives not found, distinct from invalid or unavailable.
  EXPECT_EQ(we_key_store_read_envelope(store, "k2", &envelope), WE_KEY_STORE_NOT_FOUND);

  // Update-or-add: the second write replaces the first.
  const std::string env2 = envelope_text("k1", 0x20);
  ASSERT_EQ(we_key_store_write(store, WE_KEY_KIND_ENVELOPE, "k1", env2.data(), env2.size()), WE_KEY_STORE_OK);
  ASSERT_EQ(we_key_store_read_envelope(store, "k1", &envelope), WE_KEY_STORE_OK);
  EXPECT_EQ(envelope.secret[0], 0x20);
  we_envelope_key_release(&envelope);
  // The second write to "k1" replaced the first, so the table still holds a single item.
  EXPECT_EQ(memory.size(), 1u);

  memory.put(WE_KEY_KIND_SIGNING, "user/fallback", signing_text("fallback", "revoked"));
  we_signing_key signing;
  // A null signing id reads "user/fallback", which is revoked, so the result is revoked with a
  // zeroed output.
  EXPECT_EQ(we_key_store_read_signing(store, nullptr, &signing), WE_KEY_STORE_REVOKED);
  EXPECT_TRUE(all_zero(signing));
  memory.put(WE_KEY_KIND_BOOTSTRAP, "user/current", "not a record");
  we_bootstrap_key bootstrap;
  // Unparseable bootstrap text under "user/current" reads as invalid.
  EXPECT_EQ(we_key_store_read_bootstrap(store, &bootstrap), WE_KEY_STORE_INVALID);

  EXPECT_EQ(we_key_store_delete(store, WE_KEY_KIND_ENVELOPE, "k1"), WE_KEY_STORE_OK);
  // Deleting an item that is already gone gives not found.
  EXPECT_EQ(we_key_store_delete(store, WE_KEY_KIND_ENVELOPE, "k1"), WE_KEY_STORE_NOT_FOUND);

  // From here the table answers unavailable to every operation. put bypasses the table, so "k3"
  // exists. The read still zeroes its output, the write stores nothing and the delete keeps "k3".
  memory.force_result(WE_KEY_STORE_UNAVAILABLE);
  memory.put(WE_KEY_KIND_ENVELOPE, "user/k3", envelope_text("k3", 3));
  memset(&envelope, 0x33, sizeof envelope);
  EXPECT_EQ(we_key_store_read_envelope(store, "k3", &envelope), WE_KEY_STORE_UNAVAILABLE);
  EXPECT_TRUE(all_zero(envelope));
  EXPECT_EQ(we_key_store_write(store, WE_KEY_KIND_ENVELOPE, "k4", env.data(), env.size()), WE_KEY_STORE_UNAVAILABLE);
  EXPECT_FALSE(memory.get(WE_KEY_KIND_ENVELOPE, "user/k4", &stored));
  EXPECT_EQ(we_key_store_delete(store, WE_KEY_KIND_ENVELOPE, "k3"), WE_KEY_STORE_UNAVAILABLE);
  EXPECT_TRUE(memory.get(WE_KEY_KIND_ENVELOPE, "user/k3", &stored));

  // Every operation addressed the item the naming rules give it.
  char service[WE_KEY_STORE_NAME_SIZE];
  ASSERT_EQ(we_key_store_service(service, sizeof service, WE_KEY_KIND_SIGNING), 0);
  // Counting the calls gives the index: write k1 (0), read k1 (1), read k2 (2), write k1 (3), read
  // k1 (4), so the signing read is call 5. Each entry is "read", the service name and the account.
  const std::vector<std::string> calls = memory.calls();
  ASSERT_GE(calls.size(), 7u);
  EXPECT_EQ(calls[5], std::string("read ") + service + " user/fallback");
}

TEST_F(KeyStoreTest, MemoryTableUsesItsScope) {
  // With the test scope the bootstrap read addresses "test/current". The malformed "user/current"
  // item is never read, or the read would fail as invalid.
  MemoryKeyStore memory(WE_KEY_STORE_SCOPE_TEST);
  memory.put(WE_KEY_KIND_BOOTSTRAP, "test/current", bootstrap_text("current"));
  memory.put(WE_KEY_KIND_BOOTSTRAP, "user/current", "not a record");
  we_bootstrap_key bootstrap{};
  ASSERT_EQ(we_key_store_read_bootstrap(memory.table(), &bootstrap), WE_KEY_STORE_OK);
  EXPECT_STREQ(bootstrap.generation, "g1");
  // The hex string "00A40400" decodes to four bytes, and the generation comes from the record as
  // given.
  ASSERT_EQ(bootstrap.apdu_lens[0], 4u);
  EXPECT_EQ(memcmp(bootstrap.apdus[0], "\x00\xA4\x04\x00", 4), 0);
}

}  // namespace
