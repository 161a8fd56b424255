// An in-memory key store for testing the layers above the key store: the same table,
// item naming, record loading and results as the platform store, with items held in
// a map, a log of the items each operation addressed, and a forced result for
// simulating a locked or missing store.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "keys/key_store.h"

namespace we::test {

class MemoryKeyStore {
 public:
  // scope: the table's scope text (null means "user", as on the platform table).
  explicit MemoryKeyStore(const char* scope = nullptr);
  MemoryKeyStore(const MemoryKeyStore&) = delete;
  MemoryKeyStore& operator=(const MemoryKeyStore&) = delete;

  const we_key_store* table() const { return &table_; }

  // Items by their names, e.g. put(WE_KEY_KIND_ENVELOPE, "user/k1", text).
  void put(int32_t kind, const std::string& account, const std::string& data);
  bool get(int32_t kind, const std::string& account, std::string* data) const;
  size_t size() const;
  void clear();

  // When not 0, every operation returns this result without touching the items
  // (reads zero their output first), e.g. WE_KEY_STORE_UNAVAILABLE for a locked store.
  void force_result(we_key_store_result result);

  // "read <service> <account>", "write ...", "delete ..." for each operation that got
  // as far as addressing an item, in call order.
  std::vector<std::string> calls() const;

 private:
  using Key = std::pair<std::string, std::string>;  // service, account
  static MemoryKeyStore* self(const we_key_store* store);
  static we_key_store_result read_envelope(const we_key_store* store, const char* key_id, we_envelope_key* out);
  static we_key_store_result read_signing(const we_key_store* store, const char* key_id, we_signing_key* out);
  static we_key_store_result read_bootstrap(const we_key_store* store, we_bootstrap_key* out);
  static we_key_store_result write_item(const we_key_store* store, int32_t kind, const char* key_id, const void* data,
                            size_t length);
  static we_key_store_result delete_item(const we_key_store* store, int32_t kind, const char* key_id);
  we_key_store_result read(int32_t kind, const char* key_id, void* out, size_t out_size);

  we_key_store table_;
  std::string scope_;
  mutable std::mutex mutex_;
  std::map<Key, std::string> items_;
  std::vector<std::string> calls_;
  we_key_store_result forced_ = WE_KEY_STORE_OK;
};

}  // namespace we::test
