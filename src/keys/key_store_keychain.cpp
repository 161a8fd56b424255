// The platform key store on macOS: generic-password items of the user's keychain through
// the Security framework's item calls.
//
// Every item is found by three attributes: class generic password, service and account
// (the names of key_store.h). Reads ask for the item's data; writes update the item and add
// it when there is none yet, readable only while the device is unlocked and never migrated
// to another device.
//
// Outcomes (the Security status of the last call):
//   0 (errSecSuccess)                   -> 0, or for reads the record's result (0, 2, 3, 4)
//   errSecItemNotFound (-25300)         -> 1
//   errSecDuplicateItem (-25299)        -> after a failed add: one more update, whose status counts
//   any other status                    -> 3
//   names or key id that do not fit     -> 4 for reads and deletes, 3 for writes; no call is made
//   a CoreFoundation text not made      -> 4 for reads and deletes (text that is not UTF-8 makes
//                                          none), 3 for writes
//   any other CoreFoundation object not made, or the read copy not allocated -> 3
//
// Ownership: every object made here (Create rule) or returned by SecItemCopyMatching (Copy
// rule) is held by a CfOwned and released on every path; constants and what
// CFDataGetBytePtr returns (Get rule) are never released.
//
// Copies of record text: the program's copy of the data read is overwritten with zeros
// before it is freed, on every path. Copies we cannot reach: the CFData that
// SecItemCopyMatching returns and the CFData made to write (immutable objects whose bytes
// CoreFoundation frees without wiping), the Security framework's own buffers and the
// messages to the keychain service, and the service's memory and keychain file.
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>
#include <sodium.h>

#include <cstring>
#include <limits>

#include "keys/key_store.h"
#include "platform/alloc.h"
#include "platform/scope.h"

namespace {

static_assert(errSecItemNotFound == -25300 && errSecDuplicateItem == -25299);

// Holds one reference and releases it at scope end. CFRelease(NULL) crashes, so an empty
// holder releases nothing.
template <typename T>
class CfOwned {
 public:
  CfOwned() = default;
  explicit CfOwned(T ref) : ref_(ref) {}
  CfOwned(const CfOwned&) = delete;
  CfOwned& operator=(const CfOwned&) = delete;
  ~CfOwned() {
    if (ref_ != nullptr) CFRelease(ref_);
  }
  T get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }
  // Takes over ref (null allowed), releasing what was held.
  void reset(T ref) {
    if (ref_ != nullptr) CFRelease(ref_);
    ref_ = ref;
  }

 private:
  T ref_ = nullptr;
};

// The texts naming one item.
struct ItemNames {
  CfOwned<CFStringRef> service;
  CfOwned<CFStringRef> account;
};

enum class Made { kOk, kBadNames, kNoText };

// Service and account of (kind, scope/key id) as CoreFoundation texts.
Made make_names(const we_key_store* store, int32_t kind, const char* key_id, ItemNames* names) {
  char service[WE_KEY_STORE_NAME_SIZE];
  char account[WE_KEY_STORE_NAME_SIZE];
  if (key_id == nullptr || we_key_store_service(service, sizeof service, kind) != 0 ||
      we_key_store_account(account, sizeof account, we_key_store_effective_scope(store), key_id) != 0) {
    return Made::kBadNames;
  }
  names->service.reset(CFStringCreateWithCString(kCFAllocatorDefault, service, kCFStringEncodingUTF8));
  if (!names->service) return Made::kNoText;
  names->account.reset(CFStringCreateWithCString(kCFAllocatorDefault, account, kCFStringEncodingUTF8));
  return names->service && names->account ? Made::kOk : Made::kNoText;
}

// The three entries that identify an item, plus the extra ones given.
CFDictionaryRef make_query(const ItemNames& names, const void* extra_key = nullptr, const void* extra_value = nullptr) {
  const void* keys[] = {kSecClass, kSecAttrService, kSecAttrAccount, extra_key};
  const void* values[] = {kSecClassGenericPassword, names.service.get(), names.account.get(), extra_value};
  const CFIndex count = extra_key != nullptr ? 4 : 3;
  return CFDictionaryCreate(kCFAllocatorDefault, keys, values, count, &kCFTypeDictionaryKeyCallBacks,
                            &kCFTypeDictionaryValueCallBacks);
}

we_key_store_result result_of(OSStatus status) {
  if (status == errSecSuccess) return WE_KEY_STORE_OK;
  if (status == errSecItemNotFound) return WE_KEY_STORE_NOT_FOUND;
  return WE_KEY_STORE_UNAVAILABLE;
}

}  // namespace

// ---- The platform operations (key_store.cpp makes the tables) ----

we_key_store_result we_key_store_platform_read(const we_key_store* store, int32_t kind, const char* key_id, void* out) {
  ItemNames names;
  if (make_names(store, kind, key_id, &names) != Made::kOk) return WE_KEY_STORE_INVALID;
  const CfOwned<CFDictionaryRef> query(make_query(names, kSecReturnData, kCFBooleanTrue));
  if (!query) return WE_KEY_STORE_UNAVAILABLE;

  CFTypeRef found = nullptr;
  const OSStatus status = SecItemCopyMatching(query.get(), &found);
  CfOwned<CFTypeRef> data(status == errSecSuccess ? found : nullptr);
  if (status != errSecSuccess) return result_of(status);
  if (!data || CFGetTypeID(data.get()) != CFDataGetTypeID()) return WE_KEY_STORE_UNAVAILABLE;

  const auto* item = static_cast<CFDataRef>(data.get());
  const CFIndex length = CFDataGetLength(item);
  const UInt8* bytes = CFDataGetBytePtr(item);
  if (length < 0 || (length > 0 && bytes == nullptr)) return WE_KEY_STORE_UNAVAILABLE;
  const auto size = static_cast<size_t>(length);
  // At least one byte, so that an empty item is a copy like any other.
  auto* copy = static_cast<unsigned char*>(we_malloc(size > 0 ? size : 1));
  if (copy == nullptr) return WE_KEY_STORE_NO_MEMORY;
  we::scope_exit wipe([&] {
    sodium_memzero(copy, size > 0 ? size : 1);
    we_free(copy);
  });
  if (size > 0) std::memcpy(copy, bytes, size);
  // The keychain's object goes before the parse: the less time it holds the text, the better.
  data.reset(nullptr);
  return we_key_store_load(kind, copy, size, out);
}

we_key_store_result we_key_store_platform_write(const we_key_store* store, int32_t kind, const char* key_id, const void* data,
                                   size_t length) {
  if (data == nullptr) return WE_KEY_STORE_INVALID;
  // The length must fit a CFIndex.
  if (length > static_cast<size_t>(std::numeric_limits<CFIndex>::max())) return WE_KEY_STORE_UNAVAILABLE;
  ItemNames names;
  if (make_names(store, kind, key_id, &names) != Made::kOk) return WE_KEY_STORE_UNAVAILABLE;
  const CfOwned<CFDictionaryRef> query(make_query(names));
  const CfOwned<CFDataRef> value(
      CFDataCreate(kCFAllocatorDefault, static_cast<const UInt8*>(data), static_cast<CFIndex>(length)));
  if (!query || !value) return WE_KEY_STORE_UNAVAILABLE;
  const void* keys[] = {kSecValueData, kSecAttrAccessible};
  const void* values[] = {value.get(), kSecAttrAccessibleWhenUnlockedThisDeviceOnly};
  const CfOwned<CFDictionaryRef> changes(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 2,
                                                            &kCFTypeDictionaryKeyCallBacks,
                                                            &kCFTypeDictionaryValueCallBacks));
  if (!changes) return WE_KEY_STORE_UNAVAILABLE;

  OSStatus status = SecItemUpdate(query.get(), changes.get());
  if (status == errSecItemNotFound) {
    const CfOwned<CFMutableDictionaryRef> item(CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, query.get()));
    if (!item) return WE_KEY_STORE_UNAVAILABLE;
    CFDictionarySetValue(item.get(), kSecValueData, value.get());
    CFDictionarySetValue(item.get(), kSecAttrAccessible, kSecAttrAccessibleWhenUnlockedThisDeviceOnly);
    status = SecItemAdd(item.get(), nullptr);
    if (status == errSecDuplicateItem) status = SecItemUpdate(query.get(), changes.get());
  }
  return result_of(status);
}

we_key_store_result we_key_store_platform_delete(const we_key_store* store, int32_t kind, const char* key_id) {
  ItemNames names;
  if (make_names(store, kind, key_id, &names) != Made::kOk) return WE_KEY_STORE_INVALID;
  const CfOwned<CFDictionaryRef> query(make_query(names));
  if (!query) return WE_KEY_STORE_UNAVAILABLE;
  return result_of(SecItemDelete(query.get()));
}
