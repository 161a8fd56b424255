/*
 * Backs a we_key_store function table with a map keyed by (service, account) names, so code using
 * the table meets the same naming, record loading and result codes as a platform store. The
 * constructor fills the table with static callbacks whose context is this object. Each callback
 * recovers the object through self, builds names with we_key_store_service and
 * we_key_store_account, logs the addressed item, and then either returns the forced result or acts
 * on the map. One mutex guards the items, the call log and the forced result, so tests can inspect
 * them while callbacks run on other threads. put and get take ready-made account names and do not
 * touch the call log.
 */
#include "support/memory_key_store.h"

#include <sodium.h>

#include <cstring>

namespace we::test {

// scope_ owns the text the table points at; a null scope stays null in the table so
// we_key_store_effective_scope applies its own default.
MemoryKeyStore::MemoryKeyStore(const char* scope) : scope_(scope != nullptr ? scope : "") {
  table_.scope = scope != nullptr ? scope_.c_str() : nullptr;
  table_.read_envelope = read_envelope;
  table_.read_signing = read_signing;
  table_.read_bootstrap = read_bootstrap;
  table_.write_item = write_item;
  table_.delete_item = delete_item;
  // context is how the static callbacks find this object again through self.
  table_.context = this;
}

// Only valid for a table built by this class's constructor, whose context is the owning object.
MemoryKeyStore* MemoryKeyStore::self(const we_key_store* store) {
  return static_cast<MemoryKeyStore*>(store->context);
}

void MemoryKeyStore::put(int32_t kind, const std::string& account, const std::string& data) {
  char service[WE_KEY_STORE_NAME_SIZE];
  // An unknown kind fails the service name, and then put stores nothing and reports nothing.
  if (we_key_store_service(service, sizeof service, kind) != 0) return;
  std::lock_guard<std::mutex> hold(mutex_);
  items_[{service, account}] = data;
}

bool MemoryKeyStore::get(int32_t kind, const std::string& account, std::string* data) const {
  char service[WE_KEY_STORE_NAME_SIZE];
  // An unknown kind reads as a missing item.
  if (we_key_store_service(service, sizeof service, kind) != 0) return false;
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = items_.find({service, account});
  if (it == items_.end()) return false;
  *data = it->second;
  return true;
}

size_t MemoryKeyStore::size() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return items_.size();
}

void MemoryKeyStore::clear() {
  std::lock_guard<std::mutex> hold(mutex_);
  items_.clear();
  // The call log is reset too, but a forced result stays in place.
  calls_.clear();
}

void MemoryKeyStore::force_result(we_key_store_result result) {
  std::lock_guard<std::mutex> hold(mutex_);
  forced_ = result;
}

std::vector<std::string> MemoryKeyStore::calls() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return calls_;
}

// Same argument rules as the platform table: a missing output or names that do not
// fit give 4 before anything is looked up.
we_key_store_result MemoryKeyStore::read(int32_t kind, const char* key_id, void* out, size_t out_size) {
  if (out == nullptr) return WE_KEY_STORE_INVALID;
  // The output is zeroed before any later check can fail, so the early returns below leave zeros
  // in out.
  sodium_memzero(out, out_size);
  char service[WE_KEY_STORE_NAME_SIZE];
  char account[WE_KEY_STORE_NAME_SIZE];
  if (key_id == nullptr || we_key_store_service(service, sizeof service, kind) != 0 ||
      we_key_store_account(account, sizeof account, we_key_store_effective_scope(&table_), key_id) != 0) {
    return WE_KEY_STORE_INVALID;
  }
  std::string data;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Logged before the forced result is checked, so a forced failure still records which item was
    // addressed.
    calls_.push_back(std::string("read ") + service + " " + account);
    if (forced_ != WE_KEY_STORE_OK) return forced_;
    auto it = items_.find({service, account});
    if (it == items_.end()) return WE_KEY_STORE_NOT_FOUND;
    // Copied under the lock and parsed after it, so we_key_store_load runs without holding the
    // mutex.
    data = it->second;
  }
  const we_key_store_result result = we_key_store_load(kind, data.data(), data.size(), out);
  // The local copy is wiped once loaded, so the key bytes do not linger in freed string memory.
  sodium_memzero(data.data(), data.size());
  return result;
}

we_key_store_result MemoryKeyStore::read_envelope(const we_key_store* store, const char* key_id, we_envelope_key* out) {
  return self(store)->read(WE_KEY_KIND_ENVELOPE, key_id, out, sizeof *out);
}

we_key_store_result MemoryKeyStore::read_signing(const we_key_store* store, const char* key_id, we_signing_key* out) {
  // A null key id reads the fallback signing item instead of failing as the envelope read does.
  return self(store)->read(WE_KEY_KIND_SIGNING, key_id != nullptr ? key_id : WE_KEY_STORE_FALLBACK_ID, out,
                           sizeof *out);
}

we_key_store_result MemoryKeyStore::read_bootstrap(const we_key_store* store, we_bootstrap_key* out) {
  // The bootstrap key is always read under its fixed id.
  return self(store)->read(WE_KEY_KIND_BOOTSTRAP, WE_KEY_STORE_BOOTSTRAP_ID, out, sizeof *out);
}

we_key_store_result MemoryKeyStore::write_item(const we_key_store* store, int32_t kind, const char* key_id, const void* data,
                                   size_t length) {
  if (data == nullptr) return WE_KEY_STORE_INVALID;
  MemoryKeyStore* me = self(store);
  char service[WE_KEY_STORE_NAME_SIZE];
  char account[WE_KEY_STORE_NAME_SIZE];
  if (key_id == nullptr || we_key_store_service(service, sizeof service, kind) != 0 ||
      we_key_store_account(account, sizeof account, we_key_store_effective_scope(store), key_id) != 0) {
    // Names that cannot be built report WE_KEY_STORE_UNAVAILABLE here, where read and delete
    // report WE_KEY_STORE_INVALID.
    return WE_KEY_STORE_UNAVAILABLE;
  }
  std::lock_guard<std::mutex> hold(me->mutex_);
  me->calls_.push_back(std::string("write ") + service + " " + account);
  if (me->forced_ != WE_KEY_STORE_OK) return me->forced_;
  // Overwrites any item with the same names; exactly length bytes are copied, so embedded zero
  // bytes are kept.
  me->items_[{service, account}] = std::string(static_cast<const char*>(data), length);
  return WE_KEY_STORE_OK;
}

we_key_store_result MemoryKeyStore::delete_item(const we_key_store* store, int32_t kind, const char* key_id) {
  MemoryKeyStore* me = self(store);
  char service[WE_KEY_STORE_NAME_SIZE];
  char account[WE_KEY_STORE_NAME_SIZE];
  if (key_id == nullptr || we_key_store_service(service, sizeof service, kind) != 0 ||
      we_key_store_account(account, sizeof account, we_key_store_effective_scope(store), key_id) != 0) {
    return WE_KEY_STORE_INVALID;
  }
  std::lock_guard<std::mutex> hold(me->mutex_);
  me->calls_.push_back(std::string("delete ") + service + " " + account);
  if (me->forced_ != WE_KEY_STORE_OK) return me->forced_;
  // erase returns the number removed, so deleting an absent item is logged and then gives
  // NOT_FOUND.
  return me->items_.erase({service, account}) > 0 ? WE_KEY_STORE_OK : WE_KEY_STORE_NOT_FOUND;
}

}  // namespace we::test
