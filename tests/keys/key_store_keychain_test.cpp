// The macOS keychain back end (src/keys/key_store_keychain.cpp), built from its unchanged
// source against our model of CoreFoundation and the Security item calls
// (tests/support/apple). After every test the model must hold no live object and have seen
// no misuse (a release too many, CFRelease(NULL), a dictionary without the type callbacks,
// ...). The first group checks the model itself against the documented semantics the back
// end relies on.
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <string.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "keys/key_record.h"
#include "keys/key_store.h"
#include "platform/alloc.h"
#include "support/apple/apple_model.h"
#include "support/test_keys.h"

namespace {

namespace model = we::apple_model;
using model::Call;
using we::test::Bytes;
using we::test::RecordBuilder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Every service name is this base, a dot and the kind's name, as in kBase + ".envelope". The
// account, by contrast, carries the scope, as in "user/env-1".
const std::string kBase = WE_KEY_STORE_SERVICE_BASE;

template <typename T>
bool all_zero(const T& value) {
  // This is true only when every byte of the object is zero, padding included. The tests first
  // fill outputs with 0xCC or 0xEE, so a true result shows the read wiped the whole struct and not
  // just some of its fields.
  return sodium_is_zero(reinterpret_cast<const unsigned char*>(&value), sizeof value) == 1;
}

// The model shows string values in its query maps wrapped in double quotes, so expected service
// and account names are wrapped the same way.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// 32 distinct bytes, so that the record's Base64 text is found nowhere else.
Bytes distinct_secret(unsigned char seed) {
  Bytes secret(32);
  // Byte k is seed + 37k, taken modulo 256. Since 37 is odd, the 32 values never repeat. For seed
  // 9 this gives 9, 46, 83, and at k = 7 it wraps to 268 - 256 = 12.
  for (size_t k = 0; k < secret.size(); ++k) secret[k] = static_cast<unsigned char>(seed + 37 * k);
  return secret;
}

std::string envelope_text(const std::string& id, unsigned char seed = 1, const char* state = "active") {
  // The seed chooses the secret, so two writes of the same id can be told apart afterwards. The
  // rotation test compares the first secret byte for seeds 1 and 2.
  return RecordBuilder::envelope(id, distinct_secret(seed)).set_string("state", state).text();
}
std::string signing_text(const std::string& id, const char* state = "active") {
  // Every signing record carries the public key of the one shared 2048-bit test RSA key. Reads
  // therefore check the returned key_id against that key.
  return RecordBuilder::signing(id, we::test::TestRsaKey::shared(2048).spki()).set_string("state", state).text();
}
std::string bootstrap_text(const std::string& id, const char* state = "active") {
  // The second APDU, "80CA9F7F00", is ten hex digits, that is 5 bytes, which the read test checks
  // as apdu_lens[1]. The generation string "gen-3" is checked as given.
  return RecordBuilder::bootstrap(id, {"00A40400", "80CA9F7F00", "00B0"}, "gen-3").set_string("state", state).text();
}

model::Item item(int32_t kind, const std::string& account, const std::string& text) {
  // This builds an item straight into the model, bypassing the back end, with the raw text as its
  // data and an empty accessibility. The account must already include the scope prefix, such as
  // "user/rev".
  return model::Item{kBase + "." + we_key_store_kind_name(kind), account, Bytes(text.begin(), text.end()), ""};
}

int32_t write_text(const we_key_store* store, int32_t kind, const char* id, const std::string& text) {
  // This passes the string's bytes and its size; no terminating NUL is counted as data.
  return we_key_store_write(store, kind, id, text.data(), text.size());
}

// Every operation of the table, by name, for tables of cases. Reads release what they got.
enum class Op { kReadEnvelope, kReadSigning, kReadBootstrap, kWrite, kDelete };
const char* op_name(Op op) {
  // These names label SCOPED_TRACE output and match the function fields of the store table.
  switch (op) {
    case Op::kReadEnvelope:
      return "read_envelope";
    case Op::kReadSigning:
      return "read_signing";
    case Op::kReadBootstrap:
      return "read_bootstrap";
    case Op::kWrite:
      return "write_item";
    case Op::kDelete:
      return "delete_item";
  }
  return "?";
}

int32_t run(Op op, const we_key_store* store, const char* key_id, const std::string& data = "{}",
            int32_t kind = WE_KEY_KIND_ENVELOPE) {
  // Reads release or clear their output even when they fail, so TearDown's live-object check sees
  // only what the back end itself leaked. The bootstrap read ignores key_id and has nothing to
  // release. The -1 after the switch is reached only for a value outside the enum.
  switch (op) {
    case Op::kReadEnvelope: {
      we_envelope_key key;
      const int32_t rc = we_key_store_read_envelope(store, key_id, &key);
      we_envelope_key_release(&key);
      return rc;
    }
    case Op::kReadSigning: {
      we_signing_key key;
      const int32_t rc = we_key_store_read_signing(store, key_id, &key);
      we_public_key_clear(&key.public_key);
      return rc;
    }
    case Op::kReadBootstrap: {
      we_bootstrap_key key;
      return we_key_store_read_bootstrap(store, &key);
    }
    case Op::kWrite:
      return write_text(store, kind, key_id, data);
    case Op::kDelete:
      return we_key_store_delete(store, kind, key_id);
  }
  return -1;
}

std::vector<Call> calls() {
  // This reduces the model's call log to call kinds, in order, so that sequences can be compared
  // with ElementsAre.
  std::vector<Call> out;
  for (const auto& seen : model::seen()) out.push_back(seen.call);
  return out;
}

// Each test starts from an empty model with no recorded misuses. TearDown requires zero live
// CoreFoundation objects and no misuses, then resets again. user_ is the default platform table
// and test_ is the table for the test scope.
class KeychainTest : public ::testing::Test {
 protected:
  // libsodium must be initialised before sodium_is_zero is used. A result of 0 or 1 means
  // initialisation succeeded or had already been done.
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
  void SetUp() override {
    model::reset();
    model::clear_misuses();
  }
  void TearDown() override {
    EXPECT_EQ(model::live_objects(), 0u) << "CoreFoundation objects left alive";
    EXPECT_THAT(model::misuses(), IsEmpty());
    model::reset();
    model::clear_misuses();
  }
  const we_key_store* user_ = we_key_store_platform();
  const we_key_store* test_ = we_key_store_platform_scope(WE_KEY_STORE_SCOPE_TEST);
};

// ---- The model against the documented semantics -----------------------------------------

using AppleModelTest = KeychainTest;

TEST_F(AppleModelTest, CreateRuleObjectsLiveUntilTheirLastRelease) {
  CFStringRef text = CFStringCreateWithCString(kCFAllocatorDefault, "abc", kCFStringEncodingUTF8);
  ASSERT_NE(text, nullptr);
  // A Create-rule object starts with one reference. The retain raises the count to 2, so only the
  // second release frees the object.
  EXPECT_EQ(model::live_objects(), 1u);
  EXPECT_EQ(CFGetRetainCount(text), 1);
  EXPECT_EQ(CFRetain(text), text);
  CFRelease(text);
  EXPECT_EQ(model::live_objects(), 1u);
  CFRelease(text);
  EXPECT_EQ(model::live_objects(), 0u);
  // Invalid UTF-8 makes no string.
  EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, "\xC3(", kCFStringEncodingUTF8), nullptr);
  // creates() counts attempts, including the one refused for invalid UTF-8, so it is 2 and not 1.
  EXPECT_EQ(model::creates(), 2);
}

TEST_F(AppleModelTest, ReleasingTooOftenOrNullIsAMisuseNotACrash) {
  CFDataRef data = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>("ab"), 2);
  ASSERT_NE(data, nullptr);
  CFRelease(data);
  CFRelease(data);  // over-release: the freed object's address stays reserved
  CFRelease(nullptr);
  CFRetain(nullptr);
  const auto seen = model::misuses();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_THAT(seen[0], ::testing::HasSubstr("not alive"));
  EXPECT_EQ(seen[1], "CFRelease(NULL)");
  EXPECT_EQ(seen[2], "CFRetain(NULL)");
  // The test clears its own deliberate misuses so that TearDown's emptiness check still passes.
  model::clear_misuses();
}

TEST_F(AppleModelTest, DictionariesRetainEntriesAndGetRuleValuesAreBorrowed) {
  CFStringRef value = CFStringCreateWithCString(kCFAllocatorDefault, "v", kCFStringEncodingUTF8);
  const void* keys[] = {kSecAttrService};
  const void* values[] = {value};
  CFDictionaryRef dict = CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                            &kCFTypeDictionaryValueCallBacks);
  ASSERT_NE(dict, nullptr);
  // With the type callbacks the dictionary retains the value, so the count goes from 1 to 2. After
  // the creator's release, the live objects are the value and the dictionary.
  EXPECT_EQ(CFGetRetainCount(value), 2);
  CFRelease(value);  // the dictionary still holds it
  EXPECT_EQ(model::live_objects(), 2u);
  EXPECT_EQ(CFDictionaryGetValue(dict, kSecAttrService), value);
  EXPECT_EQ(CFGetRetainCount(value), 1);  // Get rule: no reference added

  CFMutableDictionaryRef copy = CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, dict);
  ASSERT_NE(copy, nullptr);
  // The mutable copy takes its own reference, giving 2. Replacing the entry then drops that
  // reference, returning the count to 1.
  EXPECT_EQ(CFGetRetainCount(value), 2);
  CFDictionarySetValue(copy, kSecAttrService, kCFBooleanTrue);  // replaces: releases the old value
  EXPECT_EQ(CFGetRetainCount(value), 1);
  EXPECT_EQ(CFDictionaryGetCount(copy), 1);
  CFRelease(copy);
  CFRelease(dict);
  EXPECT_EQ(model::live_objects(), 0u);
  EXPECT_THAT(model::misuses(), IsEmpty());

  // Without the type callbacks, or changing an immutable dictionary: misuses.
  CFDictionaryRef plain = CFDictionaryCreate(kCFAllocatorDefault, keys, keys, 1, nullptr, nullptr);
  CFDictionarySetValue(const_cast<CFMutableDictionaryRef>(plain), kSecAttrAccount, kCFBooleanTrue);
  CFRelease(plain);
  EXPECT_EQ(model::misuses().size(), 2u);
  model::clear_misuses();
}

TEST_F(AppleModelTest, KeychainCallsAnswerAsDocumented) {
  CFStringRef service = CFStringCreateWithCString(kCFAllocatorDefault, "s", kCFStringEncodingUTF8);
  CFStringRef account = CFStringCreateWithCString(kCFAllocatorDefault, "a", kCFStringEncodingUTF8);
  CFDataRef data = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>("xyz"), 3);
  const void* keys[] = {kSecClass, kSecAttrService, kSecAttrAccount, kSecValueData};
  const void* values[] = {kSecClassGenericPassword, service, account, data};
  CFDictionaryRef add = CFDictionaryCreate(kCFAllocatorDefault, keys, values, 4, &kCFTypeDictionaryKeyCallBacks,
                                           &kCFTypeDictionaryValueCallBacks);
  // add was already created from the four original entries. find replaces the data entry with a
  // request to return data, and base uses only the first three entries: class, service and
  // account.
  values[3] = kCFBooleanTrue;
  keys[3] = kSecReturnData;
  CFDictionaryRef find = CFDictionaryCreate(kCFAllocatorDefault, keys, values, 4, &kCFTypeDictionaryKeyCallBacks,
                                            &kCFTypeDictionaryValueCallBacks);
  CFDictionaryRef base = CFDictionaryCreate(kCFAllocatorDefault, keys, values, 3, &kCFTypeDictionaryKeyCallBacks,
                                            &kCFTypeDictionaryValueCallBacks);
  CFTypeRef found = nullptr;
  EXPECT_EQ(SecItemCopyMatching(find, &found), errSecItemNotFound);
  EXPECT_EQ(found, nullptr);
  // The model refuses an attribute set that contains kSecClass, and it does so before looking for
  // any item.
  EXPECT_EQ(SecItemUpdate(base, base), errSecParam);  // the class cannot be an attribute to change
  EXPECT_EQ(SecItemDelete(base), errSecItemNotFound);
  EXPECT_EQ(SecItemAdd(add, nullptr), errSecSuccess);
  EXPECT_EQ(SecItemAdd(add, nullptr), errSecDuplicateItem);
  // This is checked after the add succeeded, so the errSecParam comes from the null result
  // pointer, not from a missing item.
  EXPECT_EQ(SecItemCopyMatching(find, nullptr), errSecParam);  // data asked for, nowhere to put it

  const size_t before = model::live_objects();
  ASSERT_EQ(SecItemCopyMatching(find, &found), errSecSuccess);
  // Copy rule: a new object with one reference, which the caller releases.
  EXPECT_EQ(model::live_objects(), before + 1);
  ASSERT_EQ(CFGetTypeID(found), CFDataGetTypeID());
  EXPECT_EQ(CFGetRetainCount(found), 1);
  EXPECT_EQ(CFDataGetLength(static_cast<CFDataRef>(found)), 3);
  EXPECT_EQ(std::memcmp(CFDataGetBytePtr(static_cast<CFDataRef>(found)), "xyz", 3), 0);
  CFRelease(found);
  EXPECT_EQ(model::live_objects(), before);

  EXPECT_EQ(SecItemDelete(base), errSecSuccess);
  EXPECT_EQ(SecItemDelete(base), errSecItemNotFound);
  // Every Sec call is logged, failed ones included, so the nine calls above appear in this exact
  // order.
  EXPECT_THAT(calls(), ElementsAre(Call::kCopyMatching, Call::kUpdate, Call::kDelete, Call::kAdd, Call::kAdd,
                                   Call::kCopyMatching, Call::kCopyMatching, Call::kDelete, Call::kDelete));
  for (CFTypeRef object : {static_cast<CFTypeRef>(service), static_cast<CFTypeRef>(account),
                           static_cast<CFTypeRef>(data), static_cast<CFTypeRef>(add), static_cast<CFTypeRef>(find),
                           static_cast<CFTypeRef>(base)}) {
    CFRelease(object);
  }
}

TEST_F(AppleModelTest, FaultsAreInjectedWhereAsked) {
  // The create index is zero-based: index 1 is the second create, the empty CFData. The first and
  // third creates succeed.
  model::fail_create(1);
  CFStringRef first = CFStringCreateWithCString(kCFAllocatorDefault, "1", kCFStringEncodingUTF8);
  EXPECT_EQ(CFDataCreate(kCFAllocatorDefault, nullptr, 0), nullptr);
  CFStringRef third = CFStringCreateWithCString(kCFAllocatorDefault, "3", kCFStringEncodingUTF8);
  EXPECT_NE(first, nullptr);
  EXPECT_NE(third, nullptr);
  CFRelease(first);
  CFRelease(third);

  // Only the second delete (index 1) is forced to answer errSecInteractionNotAllowed. The first
  // and third see the real state, where nothing matches.
  model::fail_call(Call::kDelete, 1, errSecInteractionNotAllowed);
  const void* keys[] = {kSecClass};
  const void* values[] = {kSecClassGenericPassword};
  CFDictionaryRef query = CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                             &kCFTypeDictionaryValueCallBacks);
  EXPECT_EQ(SecItemDelete(query), errSecItemNotFound);
  EXPECT_EQ(SecItemDelete(query), errSecInteractionNotAllowed);
  EXPECT_EQ(SecItemDelete(query), errSecItemNotFound);
  CFRelease(query);
}

// ---- Item naming ------------------------------------------------------------------------

TEST_F(KeychainTest, EveryOperationNamesItsItem) {
  // The account is the scope, a slash and the id. A null signing id becomes "fallback", and the
  // bootstrap read always uses "current", whatever key_id is passed.
  struct Case {
    Op op;
    const we_key_store* store;
    const char* key_id;
    int32_t kind;
    std::string service;
    std::string account;
  };
  const std::vector<Case> cases = {
      {Op::kReadEnvelope, user_, "env-1", WE_KEY_KIND_ENVELOPE, kBase + ".envelope", "user/env-1"},
      {Op::kReadSigning, user_, "sig-1", WE_KEY_KIND_SIGNING, kBase + ".signing", "user/sig-1"},
      {Op::kReadSigning, user_, nullptr, WE_KEY_KIND_SIGNING, kBase + ".signing", "user/fallback"},
      {Op::kReadBootstrap, user_, nullptr, WE_KEY_KIND_BOOTSTRAP, kBase + ".bootstrap", "user/current"},
      {Op::kReadBootstrap, test_, nullptr, WE_KEY_KIND_BOOTSTRAP, kBase + ".bootstrap", "test/current"},
      {Op::kDelete, test_, "x", WE_KEY_KIND_SIGNING, kBase + ".signing", "test/x"},
      {Op::kWrite, user_, "w", WE_KEY_KIND_BOOTSTRAP, kBase + ".bootstrap", "user/w"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(op_name(c.op)) + " " + c.account);
    // Resetting per case makes seen() hold only this operation's calls.
    model::reset();
    // "data" is 4 bytes, which the model shows as "<4 bytes>" for kSecValueData.
    run(c.op, c.store, c.key_id, "data", c.kind);
    const auto seen = model::seen();
    ASSERT_FALSE(seen.empty());
    const std::map<std::string, std::string> base = {{"kSecClass", "kSecClassGenericPassword"},
                                                     {"kSecAttrService", quoted(c.service)},
                                                     {"kSecAttrAccount", quoted(c.account)}};
    if (c.op == Op::kDelete) {
      EXPECT_EQ(seen[0].query, base);
    } else if (c.op == Op::kWrite) {
      // Update first; the item does not exist, so it is added with the same names.
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[0].query, base);
      // The update changes both the data and the accessibility. The add that follows merges these
      // changes into the base names, so an item created by either path ends up with the same
      // attributes.
      const std::map<std::string, std::string> changes = {
          {"kSecValueData", "<4 bytes>"}, {"kSecAttrAccessible", "kSecAttrAccessibleWhenUnlockedThisDeviceOnly"}};
      EXPECT_EQ(seen[0].attributes, changes);
      auto added = base;
      added.insert(changes.begin(), changes.end());
      EXPECT_EQ(seen[1].call, Call::kAdd);
      EXPECT_EQ(seen[1].query, added);
    } else {
      // Reads ask for the data and nothing else: no match limit, no other attribute.
      auto query = base;
      query["kSecReturnData"] = "true";
      EXPECT_EQ(seen[0].query, query);
    }
  }
}

// ---- Operations -------------------------------------------------------------------------

TEST_F(KeychainTest, EachKindReadsBackWhatWasWritten) {
  const std::string envelope = envelope_text("env-1", 9);
  ASSERT_EQ(write_text(user_, WE_KEY_KIND_ENVELOPE, "env-1", envelope), WE_KEY_STORE_OK);
  ASSERT_EQ(write_text(user_, WE_KEY_KIND_SIGNING, "fallback", signing_text("fallback")), WE_KEY_STORE_OK);
  ASSERT_EQ(write_text(test_, WE_KEY_KIND_BOOTSTRAP, "current", bootstrap_text("current")), WE_KEY_STORE_OK);

  // The envelope, written first, is expected as items[0]. The accessibility check runs over all
  // three items, one per kind.
  const auto items = model::items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].service, kBase + ".envelope");
  EXPECT_EQ(items[0].account, "user/env-1");
  EXPECT_EQ(std::string(items[0].data.begin(), items[0].data.end()), envelope);  // the exact bytes
  for (const auto& stored : items) EXPECT_EQ(stored.accessible, "kSecAttrAccessibleWhenUnlockedThisDeviceOnly");

  we_envelope_key key{};
  ASSERT_EQ(we_key_store_read_envelope(user_, "env-1", &key), WE_KEY_STORE_OK);
  ASSERT_NE(key.secret, nullptr);
  EXPECT_EQ(std::memcmp(key.secret, distinct_secret(9).data(), 32), 0);
  EXPECT_STREQ(key.meta.id, "env-1");
  we_envelope_key_release(&key);

  we_signing_key signing{};
  // A null id reads the "fallback" account, which was written just above.
  ASSERT_EQ(we_key_store_read_signing(user_, nullptr, &signing), WE_KEY_STORE_OK);
  EXPECT_STREQ(signing.public_key.key_id, we::test::TestRsaKey::shared(2048).key_id().c_str());
  we_public_key_clear(&signing.public_key);

  we_bootstrap_key bootstrap{};
  // The bootstrap was written under the test scope, "test/current", so the user scope's
  // "user/current" is not found.
  EXPECT_EQ(we_key_store_read_bootstrap(user_, &bootstrap), WE_KEY_STORE_NOT_FOUND);  // other scope
  ASSERT_EQ(we_key_store_read_bootstrap(test_, &bootstrap), WE_KEY_STORE_OK);
  EXPECT_STREQ(bootstrap.generation, "gen-3");
  EXPECT_EQ(bootstrap.apdu_lens[1], 5u);
}

TEST_F(KeychainTest, WritingAnExistingItemReplacesItsDataWithoutAnAdd) {
  ASSERT_EQ(write_text(user_, WE_KEY_KIND_ENVELOPE, "rotate", envelope_text("rotate", 1)), WE_KEY_STORE_OK);
  ASSERT_EQ(write_text(user_, WE_KEY_KIND_ENVELOPE, "rotate", envelope_text("rotate", 2)), WE_KEY_STORE_OK);
  // The first write's update finds nothing, so it adds. The second write's update succeeds, so no
  // second add is made and only one item exists.
  EXPECT_THAT(calls(), ElementsAre(Call::kUpdate, Call::kAdd, Call::kUpdate));
  ASSERT_EQ(model::items().size(), 1u);
  we_envelope_key key{};
  ASSERT_EQ(we_key_store_read_envelope(user_, "rotate", &key), WE_KEY_STORE_OK);
  // The first secret byte comes from seed 2, which shows the second write's data replaced the
  // first.
  EXPECT_EQ(key.secret[0], distinct_secret(2)[0]);
  we_envelope_key_release(&key);
}

TEST_F(KeychainTest, AnItemAddedMeanwhileIsUpdatedOnceMore) {
  // Another writer adds the item between our update (not found) and our add.
  model::set_before_call([](Call call) {
    // The hook runs just before the add is carried out. The add therefore meets the other writer's
    // item, answers errSecDuplicateItem, and the back end updates once more, leaving "ours" in
    // place.
    if (call == Call::kAdd) model::put_item(item(WE_KEY_KIND_ENVELOPE, "user/race", "theirs"));
  });
  ASSERT_EQ(write_text(user_, WE_KEY_KIND_ENVELOPE, "race", "ours"), WE_KEY_STORE_OK);
  // The hook is cleared so that later calls in this test run unchanged.
  model::set_before_call(nullptr);
  EXPECT_THAT(calls(), ElementsAre(Call::kUpdate, Call::kAdd, Call::kUpdate));
  EXPECT_EQ(model::seen()[1].status, errSecDuplicateItem);
  const auto items = model::items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::string(items[0].data.begin(), items[0].data.end()), "ours");

  // Only once: a second duplicate answer is not chased.
  model::reset();
  // fail_call counts each call kind separately, from zero. Here the first update reports not
  // found, the add reports a duplicate, and the second update also reports a duplicate. The result
  // is UNAVAILABLE after exactly three calls, with no third update.
  model::fail_call(Call::kUpdate, 0, errSecItemNotFound);
  model::fail_call(Call::kAdd, 0, errSecDuplicateItem);
  model::fail_call(Call::kUpdate, 1, errSecDuplicateItem);
  EXPECT_EQ(write_text(user_, WE_KEY_KIND_ENVELOPE, "race", "ours"), WE_KEY_STORE_UNAVAILABLE);
  EXPECT_EQ(calls().size(), 3u);
}

TEST_F(KeychainTest, DeletingTwiceGivesFoundThenNotFound) {
  ASSERT_EQ(write_text(user_, WE_KEY_KIND_SIGNING, "gone", signing_text("gone")), WE_KEY_STORE_OK);
  ASSERT_EQ(write_text(user_, WE_KEY_KIND_ENVELOPE, "gone", envelope_text("gone")), WE_KEY_STORE_OK);
  EXPECT_EQ(we_key_store_delete(user_, WE_KEY_KIND_SIGNING, "gone"), WE_KEY_STORE_OK);
  EXPECT_EQ(we_key_store_delete(user_, WE_KEY_KIND_SIGNING, "gone"), WE_KEY_STORE_NOT_FOUND);
  // A delete is scoped by kind through the service name, so the envelope item with the same id
  // survives.
  ASSERT_EQ(model::items().size(), 1u);  // same id, other kind: untouched
  EXPECT_EQ(model::items()[0].service, kBase + ".envelope");
}

TEST_F(KeychainTest, RevokedAndMalformedRecords) {
  // The seeded items are: revoked records of each kind, an empty item, text that is not a record,
  // and a signing record stored under the envelope service ("kind").
  model::put_item(item(WE_KEY_KIND_ENVELOPE, "user/rev", envelope_text("rev", 3, "revoked")));
  model::put_item(item(WE_KEY_KIND_SIGNING, "user/rev", signing_text("rev", "revoked")));
  model::put_item(item(WE_KEY_KIND_BOOTSTRAP, "user/current", bootstrap_text("current", "revoked")));
  model::put_item(item(WE_KEY_KIND_ENVELOPE, "user/empty", ""));
  model::put_item(item(WE_KEY_KIND_ENVELOPE, "user/junk", "not a record"));
  model::put_item(item(WE_KEY_KIND_ENVELOPE, "user/kind", signing_text("kind")));

  we_envelope_key envelope;
  std::memset(&envelope, 0xCC, sizeof envelope);
  // A revoked envelope comes back with a null secret but with its metadata filled, as meta.id
  // shows. A revoked signing key, by contrast, is zeroed entirely.
  EXPECT_EQ(we_key_store_read_envelope(user_, "rev", &envelope), WE_KEY_STORE_REVOKED);
  EXPECT_EQ(envelope.secret, nullptr);
  EXPECT_STREQ(envelope.meta.id, "rev");
  we_signing_key signing;
  std::memset(&signing, 0xCC, sizeof signing);
  EXPECT_EQ(we_key_store_read_signing(user_, "rev", &signing), WE_KEY_STORE_REVOKED);
  EXPECT_TRUE(all_zero(signing));
  we_bootstrap_key bootstrap{};
  // The bootstrap read does not reject a revoked record. It reports OK and leaves the state for
  // the caller to judge.
  EXPECT_EQ(we_key_store_read_bootstrap(user_, &bootstrap), WE_KEY_STORE_OK);  // judged by its caller
  EXPECT_EQ(bootstrap.meta.state, WE_KEY_STATE_REVOKED);

  for (const char* id : {"empty", "junk", "kind"}) {
    SCOPED_TRACE(id);
    // The 0xEE fill is wiped on every invalid read, whether the data is empty, not a record, or a
    // record of the wrong kind.
    std::memset(&envelope, 0xEE, sizeof envelope);
    EXPECT_EQ(we_key_store_read_envelope(user_, id, &envelope), WE_KEY_STORE_INVALID);
    EXPECT_TRUE(all_zero(envelope));
  }
}

// ---- Limits: refused before any call ---------------------------------------------------

TEST_F(KeychainTest, NamesThatDoNotFitAreRefusedWithoutACall) {
  // These hand-built tables reuse the user functions under other scope strings. A scope of 9
  // characters is refused and one of 8 is accepted. Their context is null.
  const we_key_store long_scope = {"123456789", user_->read_envelope, user_->read_signing, user_->read_bootstrap,
                                   user_->write_item, user_->delete_item, nullptr};
  const we_key_store longest_scope = {"12345678", user_->read_envelope, user_->read_signing, user_->read_bootstrap,
                                      user_->write_item, user_->delete_item, nullptr};
  const std::string id64(64, 'k');
  const std::string id65(65, 'k');
  struct Case {
    const char* name;
    const we_key_store* store;
    const char* key_id;
    int32_t kind;
    // A read value of -1 marks cases where the read is skipped, since read_envelope takes no kind.
    int32_t read, write, remove;  // expected results; 1 means the keychain was asked
  };
  const std::vector<Case> cases = {
      {"scope of 9", &long_scope, "k", WE_KEY_KIND_ENVELOPE, 4, 3, 4},
      {"key id of 65", user_, id65.c_str(), WE_KEY_KIND_ENVELOPE, 4, 3, 4},
      {"key id not UTF-8", user_, "k\xFF", WE_KEY_KIND_ENVELOPE, 4, 3, 4},
      {"null key id", user_, nullptr, WE_KEY_KIND_ENVELOPE, 4, 3, 4},
      {"kind 3", user_, "k", 3, -1, 3, 4},
      {"kind -1", user_, "k", -1, -1, 3, 4},
      {"scope of 8", &longest_scope, "k", WE_KEY_KIND_ENVELOPE, 1, 0, 1},
      {"key id of 64", user_, id64.c_str(), WE_KEY_KIND_ENVELOPE, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case fits when the delete reached the keychain. For such cases a read or delete makes
    // exactly one Sec call, and a write makes at least one.
    const bool fits = c.remove == 1;
    if (c.read >= 0) {
      model::reset();
      EXPECT_EQ(run(Op::kReadEnvelope, c.store, c.key_id), c.read);
      EXPECT_EQ(model::seen().size(), fits ? 1u : 0u);
    }
    model::reset();
    EXPECT_EQ(run(Op::kWrite, c.store, c.key_id, "{}", c.kind), c.write);
    EXPECT_EQ(model::seen().empty(), !fits);
    model::reset();
    EXPECT_EQ(run(Op::kDelete, c.store, c.key_id, "", c.kind), c.remove);
    EXPECT_EQ(model::seen().size(), fits ? 1u : 0u);
  }

  // Null data, and a length no CFIndex holds: refused before anything is made.
  model::reset();
  EXPECT_EQ(we_key_store_write(user_, WE_KEY_KIND_ENVELOPE, "k", nullptr, 0), WE_KEY_STORE_INVALID);
  const char byte = 'x';
  // Null data is refused as INVALID, while a SIZE_MAX length is refused as UNAVAILABLE. Neither
  // gets as far as a create or a keychain call.
  EXPECT_EQ(we_key_store_write(user_, WE_KEY_KIND_ENVELOPE, "k", &byte, SIZE_MAX), WE_KEY_STORE_UNAVAILABLE);
  EXPECT_EQ(model::creates(), 0);
  EXPECT_THAT(model::seen(), IsEmpty());
  // Null outputs.
  EXPECT_EQ(we_key_store_read_envelope(user_, "k", nullptr), WE_KEY_STORE_INVALID);
  EXPECT_EQ(we_key_store_read_signing(user_, "k", nullptr), WE_KEY_STORE_INVALID);
  EXPECT_EQ(we_key_store_read_bootstrap(user_, nullptr), WE_KEY_STORE_INVALID);
  // Null outputs are also refused before any CoreFoundation object is created.
  EXPECT_EQ(model::creates(), 0);
}

// ---- Status mapping ---------------------------------------------------------------------

TEST_F(KeychainTest, EachStatusMapsToItsResult) {
  // The values 1 and -1 are not Security codes. They show that any unlisted status maps to
  // UNAVAILABLE, and that only errSecItemNotFound becomes NOT_FOUND.
  const std::vector<OSStatus> statuses = {errSecItemNotFound, errSecDuplicateItem, errSecInteractionNotAllowed,
                                          errSecAuthFailed,   errSecNotAvailable,  errSecParam,
                                          errSecAllocate,     1,                   -1};
  auto expected_for = [](OSStatus status) {
    return status == errSecItemNotFound ? WE_KEY_STORE_NOT_FOUND : WE_KEY_STORE_UNAVAILABLE;
  };
  for (OSStatus status : statuses) {
    SCOPED_TRACE(status);
    for (Op op : {Op::kReadEnvelope, Op::kReadSigning, Op::kReadBootstrap, Op::kDelete}) {
      SCOPED_TRACE(op_name(op));
      model::reset();
      // An item is seeded so that an unforced call would succeed. Only the first CopyMatching or
      // Delete is forced to the status under test.
      model::put_item(item(WE_KEY_KIND_ENVELOPE, "user/k", envelope_text("k")));
      model::fail_call(op == Op::kDelete ? Call::kDelete : Call::kCopyMatching, 0, status);
      EXPECT_EQ(run(op, user_, "k"), expected_for(status));
    }
    // The first update's status: not found leads to the add (which succeeds), any other
    // status is the result.
    model::reset();
    // No item is seeded here. If the forced update status is not found, the real add creates the
    // item, leaving 1 item. Any other status ends the write with UNAVAILABLE and 0 items.
    model::fail_call(Call::kUpdate, 0, status);
    EXPECT_EQ(run(Op::kWrite, user_, "k"), status == errSecItemNotFound ? WE_KEY_STORE_OK : WE_KEY_STORE_UNAVAILABLE);
    EXPECT_EQ(model::items().size(), status == errSecItemNotFound ? 1u : 0u);
    // The add's status: a duplicate leads to one more update, whose status counts (it
    // finds nothing here).
    model::reset();
    model::fail_call(Call::kAdd, 0, status);
    // After a forced duplicate, the retried update finds no item and yields NOT_FOUND in 3 calls.
    // A forced errSecItemNotFound on the add yields NOT_FOUND through expected_for in 2 calls,
    // with no retry.
    EXPECT_EQ(run(Op::kWrite, user_, "k"), status == errSecDuplicateItem ? WE_KEY_STORE_NOT_FOUND : expected_for(status));
    EXPECT_EQ(calls().size(), status == errSecDuplicateItem ? 3u : 2u);
  }
}

TEST_F(KeychainTest, ADataResultOfAnotherTypeIsAStoreFailure) {
  // A keychain that answers with no object or not a CFData is not trusted.
  model::put_item(item(WE_KEY_KIND_ENVELOPE, "user/k", envelope_text("k")));
  // A forced errSecSuccess makes CopyMatching report success without handing back any object.
  model::fail_call(Call::kCopyMatching, 0, errSecSuccess);  // success, nothing returned
  EXPECT_EQ(run(Op::kReadEnvelope, user_, "k"), WE_KEY_STORE_UNAVAILABLE);
}

// ---- Every failed create ----------------------------------------------------------------

TEST_F(KeychainTest, EachFailedCreateIsReportedAndLeavesNothingBehind) {
  // Failure is injected at create index k. The first two creates, k = 0 and 1, are the service and
  // account strings, which is why text_failure applies to them and other_failure to later creates.
  struct Case {
    const char* name;
    Op op;
    bool item_exists;
    // Expected result when the k-th create fails: texts (service, account) first.
    int32_t text_failure;
    int32_t other_failure;
  };
  const std::vector<Case> cases = {
      {"read envelope", Op::kReadEnvelope, true, 4, 3}, {"read signing", Op::kReadSigning, true, 4, 3},
      {"read bootstrap", Op::kReadBootstrap, true, 4, 3}, {"write new", Op::kWrite, false, 3, 3},
      {"write existing", Op::kWrite, true, 3, 3},        {"delete", Op::kDelete, true, 4, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t reached = 0;
    // Each pass fails one more create, with k counting from zero. The sweep ends at the first k
    // past the last create the operation makes. For a read that makes 3 creates, k = 0, 1 and 2
    // fail, and k = 3 succeeds, so reached is 3.
    for (int64_t k = 0;; ++k) {
      SCOPED_TRACE(k);
      model::reset();
      const int32_t kind = c.op == Op::kReadSigning ? WE_KEY_KIND_SIGNING
                           : c.op == Op::kReadBootstrap ? WE_KEY_KIND_BOOTSTRAP
                                                        : WE_KEY_KIND_ENVELOPE;
      // The bootstrap read always looks up "current", so the seeded item must use that id.
      const char* id = c.op == Op::kReadBootstrap ? "current" : "k";
      const std::string text = kind == WE_KEY_KIND_SIGNING   ? signing_text(id)
                               : kind == WE_KEY_KIND_BOOTSTRAP ? bootstrap_text(id)
                                                               : envelope_text(id);
      if (c.item_exists) model::put_item(item(kind, std::string("user/") + id, text));
      model::fail_create(k);
      const int32_t rc = run(c.op, user_, id, text, kind);
      EXPECT_EQ(model::live_objects(), 0u);
      EXPECT_THAT(model::misuses(), IsEmpty());
      // If creates() <= k, the k-th create never happened, so no create failed on this pass.
      if (model::creates() <= k) {  // every create succeeded: the sweep is over
        EXPECT_EQ(rc, WE_KEY_STORE_OK);
        reached = k;
        break;
      }
      EXPECT_EQ(rc, k < 2 ? c.text_failure : c.other_failure);
      // Nothing changed in the keychain.
      EXPECT_EQ(model::items().size(), c.item_exists ? 1u : 0u);
      // The first three creates (the two texts and the query) all come before any keychain call. A
      // failure among them therefore leaves the call log empty.
      if (k < 3) EXPECT_THAT(model::seen(), IsEmpty());
    }
    // Texts and query for reads and deletes; texts, query, data, changes (and the copy to
    // add from) for writes.
    const int64_t expected = c.op == Op::kWrite ? (c.item_exists ? 5 : 6) : 3;
    EXPECT_EQ(reached, expected);
  }
}

// ---- Copies of record text --------------------------------------------------------------

#if defined(WE_ALLOC_HOOKS)

// Scans every block of the product's allocator as it is freed: blocks holding a piece of
// the record text are findings, told apart by whether they are the model's CFData storage.
class FreedTextScanner {
 public:
  // The scanner stores itself in the single static instance_ and installs both allocator hooks.
  // Only one scanner can be active at a time, and the destructor removes the hooks.
  explicit FreedTextScanner(std::string text) : text_(std::move(text)) {
    instance_ = this;
    we_alloc_hook = &FreedTextScanner::on_alloc;
    we_free_hook = &FreedTextScanner::on_free;
  }
  ~FreedTextScanner() {
    we_alloc_hook = nullptr;
    we_free_hook = nullptr;
    instance_ = nullptr;
  }
  FreedTextScanner(const FreedTextScanner&) = delete;
  FreedTextScanner& operator=(const FreedTextScanner&) = delete;

  int program_blocks() const { return program_; }
  int data_storage_blocks() const { return storage_; }
  void clear() { program_ = storage_ = 0; }

 private:
  static void on_alloc(void* block, size_t size) {
    // What a block held before it was handed out again is not what its new owner wrote.
    std::memset(block, 0, size);
    std::lock_guard<std::mutex> hold(instance_->mutex_);
    instance_->sizes_[block] = size;
  }
  static void on_free(void* block) {
    FreedTextScanner* self = instance_;
    std::lock_guard<std::mutex> hold(self->mutex_);
    auto found = self->sizes_.find(block);
    // Blocks allocated before the scanner was installed have no recorded size and are skipped.
    if (found == self->sizes_.end()) return;
    const size_t size = found->second;
    self->sizes_.erase(found);
    if (!self->holds_text(block, size)) return;
    // A text-holding block that the model identifies as CFData storage counts as storage; any
    // other text-holding block counts as the program's.
    if (model::is_data_storage(block, size)) {
      ++self->storage_;
    } else {
      ++self->program_;
    }
  }
  // Any 12 bytes of the text, at a start that is a multiple of 4.
  bool holds_text(const void* block, size_t size) const {
    constexpr size_t kWindow = 12;
    // The windows start at offsets 0, 4, 8 and so on. For a 100-byte text that is offsets 0 to 88,
    // or 23 windows, and any single window found in a block counts as a hit.
    for (size_t start = 0; start + kWindow <= text_.size(); start += 4) {
      if (memmem(block, size, text_.data() + start, kWindow) != nullptr) return true;
    }
    return false;
  }

  static FreedTextScanner* instance_;
  std::string text_;
  std::mutex mutex_;
  // This maps each live block to its size for on_free. It is guarded, together with the counters,
  // by mutex_.
  std::unordered_map<void*, size_t> sizes_;
  int program_ = 0;
  int storage_ = 0;
};
FreedTextScanner* FreedTextScanner::instance_ = nullptr;

TEST_F(KeychainTest, NoFreedBlockOfTheProgramHoldsRecordText) {
  const std::string texts[] = {envelope_text("k", 77), signing_text("fallback"), bootstrap_text("current")};
  const int32_t kinds[] = {WE_KEY_KIND_ENVELOPE, WE_KEY_KIND_SIGNING, WE_KEY_KIND_BOOTSTRAP};
  const Op reads[] = {Op::kReadEnvelope, Op::kReadSigning, Op::kReadBootstrap};
  const char* ids[] = {"k", "fallback", "current"};
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE(texts[n]);
    model::reset();
    FreedTextScanner scanner(texts[n]);
    ASSERT_EQ(write_text(user_, kinds[n], ids[n], texts[n]), WE_KEY_STORE_OK);
    // The CFData made to write is CoreFoundation's, freed as it is.
    EXPECT_EQ(scanner.program_blocks(), 0);
    EXPECT_EQ(scanner.data_storage_blocks(), 1);
    scanner.clear();
    // The signing read passes a null id so that it reads the "fallback" account written above.
    ASSERT_EQ(run(reads[n], user_, n == 1 ? nullptr : ids[n]), WE_KEY_STORE_OK);
    // The program's copy was wiped; the CFData the keychain returned is freed as it is.
    EXPECT_EQ(scanner.program_blocks(), 0);
    EXPECT_EQ(scanner.data_storage_blocks(), 1);

    // The same on every path where an allocation fails, at every point of the read.
    for (int64_t budget = 0;; ++budget) {
      SCOPED_TRACE(budget);
      scanner.clear();
      we_alloc_fail_after_here(budget);
      const int32_t rc = run(reads[n], user_, n == 1 ? nullptr : ids[n]);
      // The refusal count is read before the budget is reset to -1. The checks that follow
      // therefore run outside the budget.
      const bool refused = we_alloc_refused_here > 0;
      we_alloc_fail_after_here(-1);
      EXPECT_EQ(scanner.program_blocks(), 0);
      EXPECT_EQ(model::live_objects(), 0u);
      if (!refused) {
        EXPECT_EQ(rc, WE_KEY_STORE_OK);
        break;
      }
      // Each refused path must fail, with no program block holding the text and no live
      // CoreFoundation object.
      EXPECT_NE(rc, WE_KEY_STORE_OK);
    }
  }
}

#endif  // WE_ALLOC_HOOKS

// ---- Tables ------------------------------------------------------------------------------

TEST_F(KeychainTest, TheTablesAreThePlatformTables) {
  // Looking up "user" returns the same table pointer as the default, and a null scope returns the
  // test table.
  EXPECT_EQ(we_key_store_platform_scope("user"), user_);
  EXPECT_EQ(we_key_store_platform_scope(nullptr), test_);
  EXPECT_STREQ(user_->scope, "user");
  EXPECT_STREQ(test_->scope, "test");
  EXPECT_TRUE(we_key_store_available(user_));
  // The platform table carries no context.
  EXPECT_EQ(user_->context, nullptr);
}

}  // namespace
