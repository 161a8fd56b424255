// The platform key store against a real, private Secret Service (D-Bus session bus +
// gnome-keyring-daemon started for this program): reads, update-or-add writes,
// deletes, and every way the service can be out of reach.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "keys/key_record.h"
#include "keys/key_store.h"
#include "support/secret_service.h"
#include "support/test_keys.h"

namespace {

using we::test::Bytes;
using we::test::PrivateSecretService;
using we::test::RecordBuilder;

// Well below the store's own per-operation bound; anything slower is a hang.
constexpr auto kPrompt = std::chrono::milliseconds(2500);

// Builds a 32-byte key filled with one value, so a read-back can be checked by looking at any
// single byte; bytes_of(2) gives 32 bytes of 0x02.
Bytes bytes_of(unsigned char fill) { return Bytes(32, fill); }

// Serialized bootstrap record with three APDUs given as hex text; the second, "80CA9F7F00", is 10
// hex digits and so decodes to the 5 bytes checked in EachKindReadsBackWhatWasWritten.
std::string bootstrap_text(const std::string& id, const std::string& generation) {
  return RecordBuilder::bootstrap(id, {"00A4040007A0000000041010", "80CA9F7F00", "00B0000000"}, generation).text();
}

// What is stored, read without our code or libsecret: the service's own calls on a
// connection of the helper's, matching only the two naming attributes.
bool bare_lookup(int32_t kind, const std::string& account, std::string* out) {
  // Sized by the store's own constant so we_key_store_service can refuse with a nonzero result
  // when the name does not fit, rather than overflow.
  char service[WE_KEY_STORE_NAME_SIZE];
  // The address comes from the environment, so the lookup reaches whichever bus this process was
  // pointed at by use_in_this_process.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || we_key_store_service(service, sizeof service, kind) != 0) return false;
  const we::test::StoredItems items = we::test::stored_items(address, service, account);
  // Exactly one item must match; zero items or duplicates under the same names both count as
  // failure, so a write that added instead of replacing is caught here.
  if (!items.ok || items.secrets.size() != 1) return false;
  *out = items.secrets[0];
  return true;
}

// Number of items (locked or not) with these names, asked of the service directly
// over D-Bus.
int count_items(int32_t kind, const std::string& account) {
  char service[WE_KEY_STORE_NAME_SIZE];
  if (we_key_store_service(service, sizeof service, kind) != 0) return -1;
  // Takes a reference to GLib's shared session connection, which SetUpTestSuite already told not
  // to exit the process when it closes; the reference is dropped right after the call.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return -1;
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "service", service);
  g_variant_builder_add(&attributes, "{ss}", "account", account.c_str());
  // SearchItems answers with two arrays of object paths, unlocked matches first and locked matches
  // second, so a locked item is still counted.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
      g_variant_new("(a{ss})", &attributes), G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  // A failed call returns -1, which never equals the 0 or 1 the tests expect, so an unreachable
  // service cannot pass as an empty result.
  if (reply == nullptr) return -1;
  GVariant* unlocked = g_variant_get_child_value(reply, 0);
  GVariant* locked = g_variant_get_child_value(reply, 1);
  // The total is unlocked plus locked; with 1 unlocked and 0 locked matches it returns 1.
  int n = static_cast<int>(g_variant_n_children(unlocked) + g_variant_n_children(locked));
  g_variant_unref(unlocked);
  g_variant_unref(locked);
  g_variant_unref(reply);
  return n;
}

// Fixture shared by all tests: one private Secret Service is started for the whole suite, and each
// test gets the platform store in its default scope.
class KeyStoreE2E : public ::testing::Test {
 protected:
  // Runs once before the first test; an ASSERT failing here only leaves this function, so SetUp
  // checks service_ again for every test.
  static void SetUpTestSuite() {
    ASSERT_GE(sodium_init(), 0);
    service_ = new PrivateSecretService();
    ASSERT_TRUE(service_->start()) << service_->error();
    // Called before the shared connection below is opened, so that connection is made once the
    // private service is in use for this process.
    service_->use_in_this_process();
    // The bare helpers use GLib's shared session connection, which would end this
    // program when the private bus stops.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    // Keeps the reference from g_bus_get_sync so the shared connection, with exit-on-close off,
    // stays alive for the whole suite.
    shared_bus_ = bus;
  }

  // Runs once after the last test and destroys the private service; service_ is reset so no later
  // SetUp can use a deleted object.
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  // Each test fails at once if suite setup failed or an earlier test left the daemon stopped.
  void SetUp() override {
    ASSERT_NE(service_, nullptr);
    ASSERT_TRUE(service_->running());
    // Default scope; the bare lookups show its items are named with the "user/" account prefix.
    store_ = we_key_store_platform();
  }

  // Passes data() with an explicit size instead of a C string, so trailing whitespace and an empty
  // record (size 0) reach the store byte for byte.
  static int32_t write_text(const we_key_store* store, int32_t kind, const std::string& id, const std::string& text) {
    return we_key_store_write(store, kind, id.c_str(), text.data(), text.size());
  }

  // Owned by the fixture from SetUpTestSuite to TearDownTestSuite; tests drive its lock, delete,
  // restart, stop and pause controls.
  static PrivateSecretService* service_;
  static GDBusConnection* shared_bus_;
  // Filled again in SetUp; the tests never free it.
  const we_key_store* store_ = nullptr;
};

PrivateSecretService* KeyStoreE2E::service_ = nullptr;
GDBusConnection* KeyStoreE2E::shared_bus_ = nullptr;

TEST_F(KeyStoreE2E, MissingItemsAreNotFound) {
  we_envelope_key envelope;
  // Filled with 0xAB first so the zero check below proves the read cleared the whole struct, not
  // just the secret pointer.
  memset(&envelope, 0xAB, sizeof envelope);
  EXPECT_EQ(we_key_store_read_envelope(store_, "never-written", &envelope), WE_KEY_STORE_NOT_FOUND);
  EXPECT_EQ(envelope.secret, nullptr);
  EXPECT_TRUE(sodium_is_zero(reinterpret_cast<unsigned char*>(&envelope), sizeof envelope));

  const we_key_store* test_scope = we_key_store_platform_scope(WE_KEY_STORE_SCOPE_TEST);
  we_signing_key signing;
  // A null key id asks for the fallback signing record of the test scope, which no test has
  // written yet.
  EXPECT_EQ(we_key_store_read_signing(test_scope, nullptr, &signing), WE_KEY_STORE_NOT_FOUND);
  we_bootstrap_key bootstrap;
  EXPECT_EQ(we_key_store_read_bootstrap(test_scope, &bootstrap), WE_KEY_STORE_NOT_FOUND);
  // A delete of an item that does not exist reports not-found rather than success.
  EXPECT_EQ(we_key_store_delete(store_, WE_KEY_KIND_SIGNING, "never-written"), WE_KEY_STORE_NOT_FOUND);
}

TEST_F(KeyStoreE2E, EachKindReadsBackWhatWasWritten) {
  const Bytes secret = bytes_of(0x5A);
  ASSERT_EQ(write_text(store_, WE_KEY_KIND_ENVELOPE, "env-1", RecordBuilder::envelope("env-1", secret).text()),
            WE_KEY_STORE_OK);
  we_envelope_key envelope{};
  ASSERT_EQ(we_key_store_read_envelope(store_, "env-1", &envelope), WE_KEY_STORE_OK);
  ASSERT_NE(envelope.secret, nullptr);
  EXPECT_EQ(memcmp(envelope.secret, secret.data(), secret.size()), 0);
  EXPECT_STREQ(envelope.meta.id, "env-1");
  we_envelope_key_release(&envelope);

  // Without a key id the signing read takes the scope's "fallback" record.
  const auto& rsa = we::test::TestRsaKey::shared(2048);
  ASSERT_EQ(write_text(store_, WE_KEY_KIND_SIGNING, WE_KEY_STORE_FALLBACK_ID,
                       RecordBuilder::signing(WE_KEY_STORE_FALLBACK_ID, rsa.spki()).text()),
            WE_KEY_STORE_OK);
  we_signing_key signing{};
  ASSERT_EQ(we_key_store_read_signing(store_, nullptr, &signing), WE_KEY_STORE_OK);
  EXPECT_STREQ(signing.public_key.key_id, rsa.key_id().c_str());
  EXPECT_EQ(signing.public_key.modulus_len, 256u);
  we_signing_key named{};
  // Naming the fallback id explicitly must give the same result as passing null.
  EXPECT_EQ(we_key_store_read_signing(store_, WE_KEY_STORE_FALLBACK_ID, &named), WE_KEY_STORE_OK);
  // Both reads decode the same record, so the two structs must match byte for byte, padding
  // included.
  EXPECT_EQ(memcmp(&named, &signing, sizeof named), 0);

  // The one bootstrap record of a scope is "current".
  ASSERT_EQ(write_text(store_, WE_KEY_KIND_BOOTSTRAP, WE_KEY_STORE_BOOTSTRAP_ID,
                       bootstrap_text(WE_KEY_STORE_BOOTSTRAP_ID, "gen-7")),
            WE_KEY_STORE_OK);
  we_bootstrap_key bootstrap{};
  ASSERT_EQ(we_key_store_read_bootstrap(store_, &bootstrap), WE_KEY_STORE_OK);
  EXPECT_STREQ(bootstrap.generation, "gen-7");
  // Index 1 is the second APDU from bootstrap_text, whose 10 hex digits give 5 bytes.
  ASSERT_EQ(bootstrap.apdu_lens[1], 5u);
  EXPECT_EQ(memcmp(bootstrap.apdus[1], "\x80\xCA\x9F\x7F\x00", 5), 0);

  // The scopes are separate items.
  we_bootstrap_key other{};
  // The bootstrap record just written in the default scope must not be visible from the test
  // scope.
  EXPECT_EQ(we_key_store_read_bootstrap(we_key_store_platform_scope(WE_KEY_STORE_SCOPE_TEST), &other),
            WE_KEY_STORE_NOT_FOUND);
}

TEST_F(KeyStoreE2E, WriteStoresTheExactBytesUnderTheItemNames) {
  // Trailing whitespace belongs to the record and must survive; so must 64 KiB.
  std::string text = RecordBuilder::envelope("exact", bytes_of(0x11)).text() + " \n\t\n";
  // Pads the record to exactly 65536 bytes; this only works while the record plus suffix stays
  // shorter than that, since the subtraction is unsigned.
  text += std::string(65536 - text.size(), ' ');
  ASSERT_EQ(write_text(store_, WE_KEY_KIND_ENVELOPE, "exact", text), WE_KEY_STORE_OK);
  std::string stored;
  // Checks the stored bytes on the service itself rather than through the store's own read path.
  ASSERT_TRUE(bare_lookup(WE_KEY_KIND_ENVELOPE, "user/exact", &stored));
  EXPECT_EQ(stored, text);
  we_envelope_key envelope{};
  EXPECT_EQ(we_key_store_read_envelope(store_, "exact", &envelope), WE_KEY_STORE_OK);
  we_envelope_key_release(&envelope);

  // The test expects a scope named "anything" to be stored under the "test/" account prefix, as
  // the lookup two lines down shows.
  const we_key_store* test_scope = we_key_store_platform_scope("anything");
  const std::string other = RecordBuilder::envelope("exact", bytes_of(0x22)).text();
  // Same id as the default-scope item but different bytes, so a mix-up between scopes would show
  // as a mismatch.
  ASSERT_EQ(write_text(test_scope, WE_KEY_KIND_ENVELOPE, "exact", other), WE_KEY_STORE_OK);
  ASSERT_TRUE(bare_lookup(WE_KEY_KIND_ENVELOPE, "test/exact", &stored));
  EXPECT_EQ(stored, other);
}

TEST_F(KeyStoreE2E, WriteReplacesAnExistingItem) {
  ASSERT_EQ(write_text(store_, WE_KEY_KIND_ENVELOPE, "rotate", RecordBuilder::envelope("rotate", bytes_of(1)).text()),
            WE_KEY_STORE_OK);
  ASSERT_EQ(write_text(store_, WE_KEY_KIND_ENVELOPE, "rotate", RecordBuilder::envelope("rotate", bytes_of(2)).text()),
            WE_KEY_STORE_OK);
  // Exactly one item after two writes shows the second write replaced the first instead of adding
  // a duplicate.
  EXPECT_EQ(count_items(WE_KEY_KIND_ENVELOPE, "user/rotate"), 1);
  we_envelope_key envelope{};
  ASSERT_EQ(we_key_store_read_envelope(store_, "rotate", &envelope), WE_KEY_STORE_OK);
  // The second write used bytes_of(2), so a first byte of 2 proves the newer secret is the one
  // returned.
  EXPECT_EQ(envelope.secret[0], 2);
  we_envelope_key_release(&envelope);
}

TEST_F(KeyStoreE2E, DeleteRemovesTheItemOnce) {
  ASSERT_EQ(write_text(store_, WE_KEY_KIND_SIGNING, "gone",
                       RecordBuilder::signing("gone", we::test::TestRsaKey::shared(2048).spki()).text()),
            WE_KEY_STORE_OK);
  // Same id under another kind: not touched by the delete.
  ASSERT_EQ(write_text(store_, WE_KEY_KIND_ENVELOPE, "gone", RecordBuilder::envelope("gone", bytes_of(3)).text()),
            WE_KEY_STORE_OK);
  EXPECT_EQ(we_key_store_delete(store_, WE_KEY_KIND_SIGNING, "gone"), WE_KEY_STORE_OK);
  // The first delete removed the only signing item named "gone", so the second finds nothing.
  EXPECT_EQ(we_key_store_delete(store_, WE_KEY_KIND_SIGNING, "gone"), WE_KEY_STORE_NOT_FOUND);
  we_signing_key signing{};
  EXPECT_EQ(we_key_store_read_signing(store_, "gone", &signing), WE_KEY_STORE_NOT_FOUND);
  // The delete is scoped by kind: the envelope item with the same id is still there.
  EXPECT_EQ(count_items(WE_KEY_KIND_ENVELOPE, "user/gone"), 1);
}

TEST_F(KeyStoreE2E, RevokedKeysComeBackWithoutTheirMaterial) {
  ASSERT_EQ(write_text(store_, WE_KEY_KIND_ENVELOPE, "revoked-env",
                       RecordBuilder::envelope("revoked-env", bytes_of(0x77)).set_string("state", "revoked").text()),
            WE_KEY_STORE_OK);
  we_envelope_key envelope;
  // Pre-filled with 0xCC so the checks show which fields a revoked read overwrites.
  memset(&envelope, 0xCC, sizeof envelope);
  EXPECT_EQ(we_key_store_read_envelope(store_, "revoked-env", &envelope), WE_KEY_STORE_REVOKED);
  // For a revoked envelope the secret is withheld, but the metadata is still filled in so the
  // caller can see the id and state.
  EXPECT_EQ(envelope.secret, nullptr);
  EXPECT_STREQ(envelope.meta.id, "revoked-env");
  EXPECT_EQ(envelope.meta.state, WE_KEY_STATE_REVOKED);

  ASSERT_EQ(write_text(store_, WE_KEY_KIND_SIGNING, "revoked-sig",
                       RecordBuilder::signing("revoked-sig", we::test::TestRsaKey::shared(2048).spki())
                           .set_string("state", "revoked")
                           .text()),
            WE_KEY_STORE_OK);
  we_signing_key signing;
  memset(&signing, 0xCC, sizeof signing);
  EXPECT_EQ(we_key_store_read_signing(store_, "revoked-sig", &signing), WE_KEY_STORE_REVOKED);
  // A revoked signing read, unlike the envelope read, leaves the whole output struct zeroed,
  // metadata included.
  EXPECT_TRUE(sodium_is_zero(reinterpret_cast<unsigned char*>(&signing), sizeof signing));

  // A retiring key is returned like an active one; a revoked bootstrap record is
  // returned too (its state is judged by the caller).
  ASSERT_EQ(write_text(store_, WE_KEY_KIND_ENVELOPE, "retiring-env",
                       RecordBuilder::envelope("retiring-env", bytes_of(0x78)).set_string("state", "retiring").text()),
            WE_KEY_STORE_OK);
  EXPECT_EQ(we_key_store_read_envelope(store_, "retiring-env", &envelope), WE_KEY_STORE_OK);
  we_envelope_key_release(&envelope);
  const we_key_store* test_scope = we_key_store_platform_scope(WE_KEY_STORE_SCOPE_TEST);
  ASSERT_EQ(write_text(test_scope, WE_KEY_KIND_BOOTSTRAP, WE_KEY_STORE_BOOTSTRAP_ID,
                       RecordBuilder::bootstrap(WE_KEY_STORE_BOOTSTRAP_ID, {"00", "01", "02"}, "g")
                           .set_string("state", "revoked")
                           .text()),
            WE_KEY_STORE_OK);
  we_bootstrap_key bootstrap{};
  EXPECT_EQ(we_key_store_read_bootstrap(test_scope, &bootstrap), WE_KEY_STORE_OK);
  EXPECT_EQ(bootstrap.meta.state, WE_KEY_STATE_REVOKED);
  // Removes the test-scope bootstrap record so it cannot be found by a later read of that scope.
  EXPECT_EQ(we_key_store_delete(test_scope, WE_KEY_KIND_BOOTSTRAP, WE_KEY_STORE_BOOTSTRAP_ID), WE_KEY_STORE_OK);
}

TEST_F(KeyStoreE2E, MalformedItemsAreRefused) {
  struct Case {
    const char* name;
    int32_t stored_kind;
    std::string text;
  };
  // Every case is written under the same id "bad", so each write replaces the one before and the
  // read sees only the current case.
  const std::vector<Case> cases = {
      {"empty item", WE_KEY_KIND_ENVELOPE, ""},
      {"not JSON", WE_KEY_KIND_ENVELOPE, "secret"},
      {"leading space", WE_KEY_KIND_ENVELOPE, " " + RecordBuilder::envelope("bad", bytes_of(4)).text()},
      {"trailing bytes", WE_KEY_KIND_ENVELOPE, RecordBuilder::envelope("bad", bytes_of(4)).text() + "x"},
      {"short key", WE_KEY_KIND_ENVELOPE, RecordBuilder::envelope("bad", Bytes(31, 4)).text()},
      {"signing record under the envelope name", WE_KEY_KIND_ENVELOPE,
       RecordBuilder::signing("bad", we::test::TestRsaKey::shared(2048).spki()).text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(write_text(store_, c.stored_kind, "bad", c.text), WE_KEY_STORE_OK);
    we_envelope_key envelope;
    memset(&envelope, 0xEE, sizeof envelope);
    EXPECT_EQ(we_key_store_read_envelope(store_, "bad", &envelope), WE_KEY_STORE_INVALID);
    // A refused record must leave nothing in the output, so the 0xEE fill has to be fully cleared.
    EXPECT_TRUE(sodium_is_zero(reinterpret_cast<unsigned char*>(&envelope), sizeof envelope));
  }
  // The reverse of the last case: an envelope record stored under the signing kind is also
  // refused.
  ASSERT_EQ(write_text(store_, WE_KEY_KIND_SIGNING, "bad", RecordBuilder::envelope("bad", bytes_of(4)).text()),
            WE_KEY_STORE_OK);
  we_signing_key signing{};
  EXPECT_EQ(we_key_store_read_signing(store_, "bad", &signing), WE_KEY_STORE_INVALID);
}

// The store may be called from any thread: callers on several threads at once each
// see their own items, and nothing is lost or mixed up between them.
TEST_F(KeyStoreE2E, CallersOnSeveralThreadsEachGetTheirOwnItems) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 5;
  // One counter per thread, so no two threads ever write the same element and no lock is needed.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread works on its own id, "thread-0" to "thread-3", so the only thing shared between
    // threads is the store itself.
    threads.emplace_back([this, t, &failures] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string id = "thread-" + std::to_string(t);
        // A fill value that is distinct for each thread and round and never 0: thread 0 uses 1 to
        // 5, thread 3 uses 49 to 53.
        const unsigned char fill = static_cast<unsigned char>(16 * t + round + 1);
        if (write_text(store_, WE_KEY_KIND_ENVELOPE, id, RecordBuilder::envelope(id, bytes_of(fill)).text()) !=
            WE_KEY_STORE_OK) {
          ++failures[t];
          continue;
        }
        we_envelope_key envelope{};
        // Checking the first and last of the 32 bytes, plus the id, catches a read that returned
        // another thread's item or an older round's.
        if (we_key_store_read_envelope(store_, id.c_str(), &envelope) != WE_KEY_STORE_OK ||
            envelope.secret == nullptr || envelope.secret[0] != fill || envelope.secret[31] != fill ||
            strcmp(envelope.meta.id, id.c_str()) != 0) {
          ++failures[t];
        }
        we_envelope_key_release(&envelope);
        // Each round ends by deleting its own item, so every round starts from an absent item.
        if (we_key_store_delete(store_, WE_KEY_KIND_ENVELOPE, id.c_str()) != WE_KEY_STORE_OK) ++failures[t];
        if (we_key_store_read_envelope(store_, id.c_str(), &envelope) != WE_KEY_STORE_NOT_FOUND) ++failures[t];
      }
    });
  }
  // All threads are joined before any counter is read, so the counts are final.
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(failures[t], 0);
  }
}

TEST_F(KeyStoreE2E, LockedCollectionIsUnavailableUntilTheDaemonComesBackUnlocked) {
  ASSERT_EQ(write_text(store_, WE_KEY_KIND_ENVELOPE, "behind-lock",
                       RecordBuilder::envelope("behind-lock", bytes_of(9)).text()),
            WE_KEY_STORE_OK);
  // After the lock, the item written above still exists but sits in a locked collection.
  ASSERT_TRUE(service_->lock()) << service_->error();

  auto started = std::chrono::steady_clock::now();
  we_envelope_key envelope{};
  EXPECT_EQ(we_key_store_read_envelope(store_, "behind-lock", &envelope), WE_KEY_STORE_UNAVAILABLE);
  EXPECT_EQ(envelope.secret, nullptr);
  // Nothing matches and the collection is locked: that is not "no such item".
  EXPECT_EQ(we_key_store_read_envelope(store_, "never-written", &envelope), WE_KEY_STORE_UNAVAILABLE);
  EXPECT_EQ(write_text(store_, WE_KEY_KIND_ENVELOPE, "new-while-locked",
                       RecordBuilder::envelope("new-while-locked", bytes_of(9)).text()),
            WE_KEY_STORE_UNAVAILABLE);
  EXPECT_EQ(we_key_store_delete(store_, WE_KEY_KIND_ENVELOPE, "behind-lock"), WE_KEY_STORE_UNAVAILABLE);
  EXPECT_EQ(we_key_store_delete(store_, WE_KEY_KIND_ENVELOPE, "never-written"), WE_KEY_STORE_UNAVAILABLE);
  // Five calls in under 5 × 2.5 s = 12.5 s shows none of them waited on an unlock prompt.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5 * kPrompt);

  // Nothing was unlocked or written on our behalf.
  EXPECT_EQ(count_items(WE_KEY_KIND_ENVELOPE, "user/new-while-locked"), 0);

  // A restarted daemon opens the collection again; the cached connection to the old
  // one is dropped and the read retried.
  ASSERT_TRUE(service_->restart_keyring()) << service_->error();
  // After the restart the collection is open again, and the same store pointer reads the item
  // written before the lock.
  EXPECT_EQ(we_key_store_read_envelope(store_, "behind-lock", &envelope), WE_KEY_STORE_OK);
  we_envelope_key_release(&envelope);
  EXPECT_EQ(we_key_store_delete(store_, WE_KEY_KIND_ENVELOPE, "behind-lock"), WE_KEY_STORE_OK);
}

TEST_F(KeyStoreE2E, NoDefaultCollectionIsUnavailableAndNoneIsCreated) {
  ASSERT_EQ(write_text(store_, WE_KEY_KIND_ENVELOPE, "orphan", RecordBuilder::envelope("orphan", bytes_of(7)).text()),
            WE_KEY_STORE_OK);
  // Removes the default collection, together with the item just written into it.
  ASSERT_TRUE(service_->delete_collection()) << service_->error();
  auto started = std::chrono::steady_clock::now();
  we_envelope_key envelope{};
  // With nowhere to keep items, "no such item" would be a guess.
  EXPECT_EQ(we_key_store_read_envelope(store_, "orphan", &envelope), WE_KEY_STORE_UNAVAILABLE);
  EXPECT_EQ(we_key_store_delete(store_, WE_KEY_KIND_ENVELOPE, "orphan"), WE_KEY_STORE_UNAVAILABLE);
  // Creating a collection would need a prompt: the write is refused instead.
  EXPECT_EQ(write_text(store_, WE_KEY_KIND_ENVELOPE, "orphan", RecordBuilder::envelope("orphan", bytes_of(7)).text()),
            WE_KEY_STORE_UNAVAILABLE);
  // Three calls within 2.5 s means none of them waited for a collection to be created.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kPrompt);
  // Zero items proves the refused write left nothing behind on the service.
  EXPECT_EQ(count_items(WE_KEY_KIND_ENVELOPE, "user/orphan"), 0);

  ASSERT_TRUE(service_->restart_keyring()) << service_->error();
  // The restart brings back a collection, but "orphan" went away with the deleted one, so the read
  // now reports not-found rather than unavailable.
  EXPECT_EQ(we_key_store_read_envelope(store_, "orphan", &envelope), WE_KEY_STORE_NOT_FOUND);
}

TEST_F(KeyStoreE2E, DaemonRestartUnderARunningClientIsSurvived) {
  ASSERT_EQ(write_text(store_, WE_KEY_KIND_ENVELOPE, "survivor", RecordBuilder::envelope("survivor", bytes_of(5)).text()),
            WE_KEY_STORE_OK);
  // A restart before each of read, write and delete makes every operation go through a daemon the
  // store has not talked to yet.
  ASSERT_TRUE(service_->restart_keyring()) << service_->error();
  we_envelope_key envelope{};
  EXPECT_EQ(we_key_store_read_envelope(store_, "survivor", &envelope), WE_KEY_STORE_OK);
  we_envelope_key_release(&envelope);
  ASSERT_TRUE(service_->restart_keyring()) << service_->error();
  EXPECT_EQ(write_text(store_, WE_KEY_KIND_ENVELOPE, "survivor", RecordBuilder::envelope("survivor", bytes_of(6)).text()),
            WE_KEY_STORE_OK);
  ASSERT_TRUE(service_->restart_keyring()) << service_->error();
  EXPECT_EQ(we_key_store_delete(store_, WE_KEY_KIND_ENVELOPE, "survivor"), WE_KEY_STORE_OK);
}

TEST_F(KeyStoreE2E, NoSecretServiceOnTheBusIsUnavailablePromptly) {
  // With the daemon stopped, nothing answers for the Secret Service name while the bus itself
  // keeps running.
  ASSERT_TRUE(service_->stop_keyring());
  auto started = std::chrono::steady_clock::now();
  we_envelope_key envelope{};
  EXPECT_EQ(we_key_store_read_envelope(store_, "anything", &envelope), WE_KEY_STORE_UNAVAILABLE);
  EXPECT_EQ(write_text(store_, WE_KEY_KIND_ENVELOPE, "anything", RecordBuilder::envelope("anything", bytes_of(1)).text()),
            WE_KEY_STORE_UNAVAILABLE);
  EXPECT_EQ(we_key_store_delete(store_, WE_KEY_KIND_ENVELOPE, "anything"), WE_KEY_STORE_UNAVAILABLE);
  // All three calls together must finish within 2.5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kPrompt);
  ASSERT_TRUE(service_->start_keyring()) << service_->error();
  // After a fresh start the store reaches the service again; "anything" is not found because the
  // write above was refused.
  EXPECT_EQ(we_key_store_read_envelope(store_, "anything", &envelope), WE_KEY_STORE_NOT_FOUND);
}

// The platform store stays connected for the life of the process, so a store with no
// session bus at all is seen from a fresh process: this program itself, started with
// a bus address where nothing listens and this variable set. It runs every operation,
// prints each result and exits before any test runs.
constexpr char kNoBusChild[] = "WE_KEY_STORE_NO_BUS_CHILD";

// Child side of NoSessionBusIsUnavailablePromptly: it prints one "name code" line per operation in
// a fixed order, and returns 2 only if libsodium cannot start.
int run_no_bus_child() {
  if (sodium_init() < 0) return 2;
  const we_key_store* store = we_key_store_platform();
  we_envelope_key envelope{};
  we_signing_key signing{};
  we_bootstrap_key bootstrap{};
  const std::string text = RecordBuilder::envelope("anything", bytes_of(1)).text();
  printf("read_envelope %d\n", we_key_store_read_envelope(store, "anything", &envelope));
  printf("read_signing %d\n", we_key_store_read_signing(store, nullptr, &signing));
  printf("read_bootstrap %d\n", we_key_store_read_bootstrap(store, &bootstrap));
  printf("write_item %d\n", we_key_store_write(store, WE_KEY_KIND_ENVELOPE, "anything", text.data(), text.size()));
  printf("delete_item %d\n", we_key_store_delete(store, WE_KEY_KIND_ENVELOPE, "anything"));
  // The child leaves through _exit, which does not flush stdio buffers, and stdout here is a pipe;
  // without this flush the parent would read nothing.
  fflush(stdout);
  return 0;
}

// Evaluated during static initialization, before any test runs: when the marker variable is set,
// the comma expression runs the child and ends the process through _exit with its result, so no
// test ever runs in the child.
[[maybe_unused]] const bool kRanAsNoBusChild = getenv(kNoBusChild) != nullptr && (_exit(run_no_bus_child()), true);

TEST_F(KeyStoreE2E, NoSessionBusIsUnavailablePromptly) {
  const std::string address = "DBUS_SESSION_BUS_ADDRESS=" + PrivateSecretService::unreachable_address();
  const std::string marker = std::string(kNoBusChild) + "=1";
  const std::string path = "PATH=/usr/bin:/bin";
  // Re-runs this same test binary as the child.
  char program[] = "/proc/self/exe";
  char* argv[] = {program, nullptr};
  // The run's sanitizer settings (suppressions for uninstrumented libraries) reach the child.
  const char* tsan = std::getenv("TSAN_OPTIONS");
  // An empty TSAN_OPTIONS is passed when the variable is unset, so the child's environment always
  // holds exactly these four entries.
  const std::string sanitizer = std::string("TSAN_OPTIONS=") + (tsan != nullptr ? tsan : "");
  // posix_spawn replaces the child's whole environment with this list, so the child sees only the
  // unreachable bus address, the marker, PATH and the sanitizer settings.
  char* envp[] = {const_cast<char*>(address.c_str()), const_cast<char*>(marker.c_str()),
                  const_cast<char*>(path.c_str()), const_cast<char*>(sanitizer.c_str()), nullptr};
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout becomes the write end of the pipe, and the child does not keep the read end
  // open.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  auto started = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its copy of the write end right away; otherwise the read loop below would
  // never see end-of-file once the child exits.
  close(out[1]);
  ASSERT_EQ(spawned, 0);
  std::string output;
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  // Reaps the child only after the pipe is drained, so a child writing more than the pipe can hold
  // cannot block forever.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  // All five operations must report the same result code, 3, in the order run_no_bus_child prints
  // them.
  EXPECT_EQ(output,
            "read_envelope 3\nread_signing 3\nread_bootstrap 3\nwrite_item 3\ndelete_item 3\n");
  // 2 × 2.5 s = 5 s covers starting the process as well as the five calls.
  EXPECT_LT(waited, 2 * kPrompt);
}

TEST_F(KeyStoreE2E, HungDaemonIsCutOffByTheTimer) {
  ASSERT_EQ(write_text(store_, WE_KEY_KIND_ENVELOPE, "hung", RecordBuilder::envelope("hung", bytes_of(8)).text()),
            WE_KEY_STORE_OK);
  // The daemon is paused, so the store's calls reach it but get no answer.
  ASSERT_TRUE(service_->pause_keyring());
  auto started = std::chrono::steady_clock::now();
  we_envelope_key envelope{};
  int32_t result = we_key_store_read_envelope(store_, "hung", &envelope);
  auto waited = std::chrono::steady_clock::now() - started;
  // Resumed before any check, so a failing expectation cannot leave the daemon paused for the
  // tests after this one.
  ASSERT_TRUE(service_->resume_keyring());
  EXPECT_EQ(result, WE_KEY_STORE_UNAVAILABLE);
  EXPECT_EQ(envelope.secret, nullptr);
  // Bounded by the store's own timer, not by D-Bus's 25 s per call.
  EXPECT_LT(waited, std::chrono::seconds(8));
  // Once resumed, the same store reads the item normally, so a cut-off call does not leave the
  // store unusable.
  EXPECT_EQ(we_key_store_read_envelope(store_, "hung", &envelope), WE_KEY_STORE_OK);
  we_envelope_key_release(&envelope);
}

}  // namespace
