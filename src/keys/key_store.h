// The key store: where key records live, and the one table of operations through
// which the bridge reads them and the provisioning tool writes and deletes them.
//
// Every item is named by two texts: service "<base>.<kind>" and account
// "<scope>/<key id>". Its data is the record text exactly as provisioned.
#pragma once

#include <cstddef>
#include <cstdint>

#include "keys/key_record.h"  // kind indexes WE_KEY_KIND_*, key structures

// Store results of every operation (the numbers are part of the provisioning tool's
// documented behaviour and never change).
enum we_key_store_result : int32_t {
  WE_KEY_STORE_OK = 0,
  WE_KEY_STORE_NOT_FOUND = 1,    // no such item
  WE_KEY_STORE_REVOKED = 2,      // valid record whose state is revoked; key material already released
  WE_KEY_STORE_UNAVAILABLE = 3,  // store locked, missing or failed, or secret not lockable
  WE_KEY_STORE_INVALID = 4,      // bad argument, names that do not fit, or a malformed record
  WE_KEY_STORE_NO_MEMORY = 5,    // memory ran out reading or parsing the record: says nothing about it
};

// Size of the service and account buffers (terminator included).
inline constexpr size_t WE_KEY_STORE_NAME_SIZE = 96;
inline constexpr size_t WE_KEY_STORE_SCOPE_MAX = 8;    // characters
inline constexpr size_t WE_KEY_STORE_KEY_ID_MAX = 64;  // characters

inline constexpr char WE_KEY_STORE_SCOPE_USER[] = "user";  // the bridge's scope; also what a null scope means
inline constexpr char WE_KEY_STORE_SCOPE_TEST[] = "test";
// Key id read_signing uses when none is named.
inline constexpr char WE_KEY_STORE_FALLBACK_ID[] = "fallback";
// Key id of the single bootstrap record of a scope.
inline constexpr char WE_KEY_STORE_BOOTSTRAP_ID[] = "current";

// A key store back end. The table is const and shared; `context` carries the state
// of back ends that have any (test doubles). Every operation receives the table it
// was called through and works in `store->scope` (null means "user"). Operations
// may be called from any thread.
//
// Outputs: a read fills the caller's structure completely (zeroed unless the result
// is 0; after 2 an envelope key's meta stays filled with its secret released). Data
// given to write_item is copied; the caller keeps it.
struct we_key_store {
  const char* scope;  // at most 8 characters, or null
  // The envelope record "<scope>/<key id>".
  we_key_store_result (*read_envelope)(const we_key_store* store, const char* key_id, we_envelope_key* out);
  // The signing record "<scope>/<key id>", or "<scope>/fallback" when key_id is null.
  we_key_store_result (*read_signing)(const we_key_store* store, const char* key_id, we_signing_key* out);
  // The bootstrap record "<scope>/current". A revoked one is returned as 0.
  we_key_store_result (*read_bootstrap)(const we_key_store* store, we_bootstrap_key* out);
  // Update-or-add of the item <kind>, "<scope>/<key id>" holding exactly these bytes.
  // Null data gives 4; a null key id, a bad kind or names that do not fit give 3.
  we_key_store_result (*write_item)(const we_key_store* store, int32_t kind, const char* key_id, const void* data,
                        size_t length);
  // Removes the item; 1 when there was none, 4 for a null key id, a bad kind or names that do not fit.
  we_key_store_result (*delete_item)(const we_key_store* store, int32_t kind, const char* key_id);
  void* context;  // back-end state; null for the platform and unavailable tables
};

// The platform's secret store with scope "user". Static, never freed.
[[nodiscard]] const we_key_store* we_key_store_platform();
// The "user" table for exactly "user"; the "test" table for anything else, null included.
[[nodiscard]] const we_key_store* we_key_store_platform_scope(const char* scope);
// The platform back end's operations (the Secret Service's or the keychain's: one is built),
// from which key_store.cpp makes the two platform tables. Read fills `out`, the structure
// of `kind`, already zeroed, through we_key_store_load; write and delete keep the
// write_item and delete_item contracts.
[[nodiscard]] we_key_store_result we_key_store_platform_read(const we_key_store* store, int32_t kind,
                                                             const char* key_id, void* out);
[[nodiscard]] we_key_store_result we_key_store_platform_write(const we_key_store* store, int32_t kind,
                                                              const char* key_id, const void* data, size_t length);
[[nodiscard]] we_key_store_result we_key_store_platform_delete(const we_key_store* store, int32_t kind,
                                                               const char* key_id);
// Scope null; every operation returns 3.
extern const we_key_store we_key_store_placeholder;
[[nodiscard]] const we_key_store* we_key_store_unavailable();
// False for null and for the unavailable table.
[[nodiscard]] bool we_key_store_available(const we_key_store* store);

// "envelope", "signing", "bootstrap", or null for any other index.
[[nodiscard]] const char* we_key_store_kind_name(int32_t kind);
// "<base>.<kind name>". 0, or -1 on a null buffer, a bad kind or output that does not fit.
[[nodiscard]] int32_t we_key_store_service(char* buffer, size_t size, int32_t kind);
// "<scope>/<key id>". 0, or -1 on a null buffer or argument, a scope over 8 or a key id
// over 64 characters, or output that does not fit.
[[nodiscard]] int32_t we_key_store_account(char* buffer, size_t size, const char* scope, const char* key_id);

// Calls through a table; a null table or slot gives 3.
[[nodiscard]] we_key_store_result we_key_store_read_envelope(const we_key_store* store, const char* key_id,
                                                 we_envelope_key* out);
[[nodiscard]] we_key_store_result we_key_store_read_signing(const we_key_store* store, const char* key_id,
                                                we_signing_key* out);
[[nodiscard]] we_key_store_result we_key_store_read_bootstrap(const we_key_store* store, we_bootstrap_key* out);
[[nodiscard]] we_key_store_result we_key_store_write(const we_key_store* store, int32_t kind, const char* key_id,
                                         const void* data, size_t length);
[[nodiscard]] we_key_store_result we_key_store_delete(const we_key_store* store, int32_t kind, const char* key_id);

// For back ends: the scope a table works in ("user" for null).
[[nodiscard]] const char* we_key_store_effective_scope(const we_key_store* store);
// For back ends: turns item bytes into the read's result. Parses them as a record of
// `kind` into `out` (the we_envelope_key / we_signing_key / we_bootstrap_key of that
// kind) and applies the revoked rule of envelope and signing reads. Never keeps or
// changes the bytes; the caller wipes its copy.
[[nodiscard]] we_key_store_result we_key_store_load(int32_t kind, const void* data, size_t length, void* out);
