// Key store: item naming, the platform and unavailable tables, calls through a table,
// and the shared step that turns an item's bytes into a read result. The platform's own
// secret store is in key_store_secret.cpp (the keychain's in key_store_keychain.cpp).
#include "keys/key_store.h"

#include <sodium.h>

#include <cstring>

#ifndef WE_KEY_STORE_SERVICE_BASE
#error "WE_KEY_STORE_SERVICE_BASE must be defined by the build"
#endif

namespace {

// The base comes from the build. Its sizeof counts the terminator, so sizeof - 1 is its length,
// which lets we_key_store_service join it without a strlen.
constexpr char kServiceBase[] = WE_KEY_STORE_SERVICE_BASE;
// "<base>.bootstrap" must fit the service buffer with its terminator.
static_assert(sizeof(kServiceBase) - 1 + 1 + sizeof("bootstrap") <= WE_KEY_STORE_NAME_SIZE,
              "key store service base too long");
// At least one character must come before the terminator; with an empty base every service name
// would begin with the '.' separator.
static_assert(sizeof(kServiceBase) > 1, "key store service base is empty");

// Length of text when it has at most `max` characters, else max + 1.
size_t bounded_length(const char* text, size_t max) { return strnlen(text, max + 1); }

// Writes "<a><separator><b>" when it fits (terminator included).
int32_t join(char* buffer, size_t size, const char* a, size_t a_len, char separator, const char* b,
             size_t b_len) {
  // The needed size counts a, the separator, b and the terminator. For example, a_len 3 and b_len
  // 8 need 13 bytes, so a 12-byte buffer returns -1 and nothing is written to it.
  size_t needed = a_len + 1 + b_len + 1;
  if (needed > size) return -1;
  memcpy(buffer, a, a_len);
  buffer[a_len] = separator;
  memcpy(buffer + a_len + 1, b, b_len);
  buffer[a_len + 1 + b_len] = '\0';
  return 0;
}

// Each unavailable read zeroes the output when one is given, so a caller never keeps stale key
// bytes from an earlier read.
we_key_store_result unavailable_read_envelope(const we_key_store*, const char*, we_envelope_key* out) {
  if (out != nullptr) sodium_memzero(out, sizeof *out);
  return WE_KEY_STORE_UNAVAILABLE;
}
we_key_store_result unavailable_read_signing(const we_key_store*, const char*, we_signing_key* out) {
  if (out != nullptr) sodium_memzero(out, sizeof *out);
  return WE_KEY_STORE_UNAVAILABLE;
}
we_key_store_result unavailable_read_bootstrap(const we_key_store*, we_bootstrap_key* out) {
  if (out != nullptr) sodium_memzero(out, sizeof *out);
  return WE_KEY_STORE_UNAVAILABLE;
}
// Write and delete ignore every argument and refuse.
we_key_store_result unavailable_write(const we_key_store*, int32_t, const char*, const void*, size_t) {
  return WE_KEY_STORE_UNAVAILABLE;
}
we_key_store_result unavailable_delete(const we_key_store*, int32_t, const char*) { return WE_KEY_STORE_UNAVAILABLE; }

// The platform tables' reads: the output zeroed first, then the item of their kind.
we_key_store_result platform_read_envelope(const we_key_store* store, const char* key_id, we_envelope_key* out) {
  // A null output is refused before anything is written. The key id is checked after zeroing, so
  // an invalid id still leaves the output zeroed.
  if (out == nullptr) return WE_KEY_STORE_INVALID;
  sodium_memzero(out, sizeof *out);
  if (key_id == nullptr) return WE_KEY_STORE_INVALID;
  return we_key_store_platform_read(store, WE_KEY_KIND_ENVELOPE, key_id, out);
}

// Unlike the envelope read, a null key id does not fail here; it falls back to
// WE_KEY_STORE_FALLBACK_ID.
we_key_store_result platform_read_signing(const we_key_store* store, const char* key_id, we_signing_key* out) {
  if (out == nullptr) return WE_KEY_STORE_INVALID;
  sodium_memzero(out, sizeof *out);
  return we_key_store_platform_read(store, WE_KEY_KIND_SIGNING,
                                    key_id != nullptr ? key_id : WE_KEY_STORE_FALLBACK_ID, out);
}

// The bootstrap item has no caller-chosen id; it is always read at WE_KEY_STORE_BOOTSTRAP_ID.
we_key_store_result platform_read_bootstrap(const we_key_store* store, we_bootstrap_key* out) {
  if (out == nullptr) return WE_KEY_STORE_INVALID;
  sodium_memzero(out, sizeof *out);
  return we_key_store_platform_read(store, WE_KEY_KIND_BOOTSTRAP, WE_KEY_STORE_BOOTSTRAP_ID, out);
}

// Both platform tables share the same functions and differ only in scope. Each function receives
// the table itself, so it can use that table's scope.
constexpr we_key_store platform_table(const char* scope) {
  return we_key_store{scope,
                      platform_read_envelope,
                      platform_read_signing,
                      platform_read_bootstrap,
                      we_key_store_platform_write,
                      we_key_store_platform_delete,
                      nullptr};
}

// The tables are constants with static storage, so the pointers handed out stay valid for the life
// of the program.
constexpr we_key_store kUserTable = platform_table(WE_KEY_STORE_SCOPE_USER);
constexpr we_key_store kTestTable = platform_table(WE_KEY_STORE_SCOPE_TEST);

}  // namespace

const we_key_store* we_key_store_platform() { return &kUserTable; }

// Only the exact user scope text selects the user table; null and any other text get the test
// table.
const we_key_store* we_key_store_platform_scope(const char* scope) {
  if (scope != nullptr && strcmp(scope, WE_KEY_STORE_SCOPE_USER) == 0) return &kUserTable;
  return &kTestTable;
}

// The placeholder's scope is null, so we_key_store_effective_scope reports the user scope for it.
const we_key_store we_key_store_placeholder = {
    nullptr,
    unavailable_read_envelope,
    unavailable_read_signing,
    unavailable_read_bootstrap,
    unavailable_write,
    unavailable_delete,
    nullptr,
};

const we_key_store* we_key_store_unavailable() { return &we_key_store_placeholder; }

// Availability is judged by address: only a null store and the placeholder itself count as
// unavailable.
bool we_key_store_available(const we_key_store* store) {
  return store != nullptr && store != &we_key_store_placeholder;
}

// These are the same texts the parser requires in a record's "kind". A kind outside 0..2 gives
// null, which makes we_key_store_service fail.
const char* we_key_store_kind_name(int32_t kind) {
  if (kind < 0 || kind >= WE_KEY_KIND_COUNT) return nullptr;
  return WE_KEY_KIND_NAMES[kind];
}

// Kind 2, for example, gives "<base>.bootstrap". The static_assert guarantees this fits a buffer
// of WE_KEY_STORE_NAME_SIZE. A null buffer, an unknown kind or a smaller buffer returns -1.
int32_t we_key_store_service(char* buffer, size_t size, int32_t kind) {
  const char* name = we_key_store_kind_name(kind);
  if (buffer == nullptr || name == nullptr) return -1;
  return join(buffer, size, kServiceBase, sizeof(kServiceBase) - 1, '.', name, strlen(name));
}

// Builds "<scope>/<key_id>". bounded_length reads at most max + 1 characters, so an over-long
// scope or id is refused with -1 without scanning all of it. The id is not checked against the
// name alphabet here.
int32_t we_key_store_account(char* buffer, size_t size, const char* scope, const char* key_id) {
  if (buffer == nullptr || scope == nullptr || key_id == nullptr) return -1;
  size_t scope_len = bounded_length(scope, WE_KEY_STORE_SCOPE_MAX);
  size_t id_len = bounded_length(key_id, WE_KEY_STORE_KEY_ID_MAX);
  if (scope_len > WE_KEY_STORE_SCOPE_MAX || id_len > WE_KEY_STORE_KEY_ID_MAX) return -1;
  return join(buffer, size, scope, scope_len, '/', key_id, id_len);
}

// A null store, or a table with no scope such as the placeholder, falls back to the user scope.
const char* we_key_store_effective_scope(const we_key_store* store) {
  if (store == nullptr || store->scope == nullptr) return WE_KEY_STORE_SCOPE_USER;
  return store->scope;
}

namespace {

// A record that cannot be parsed is invalid; one whose secret cannot be locked in
// memory makes the store unusable for now; one that could not be parsed for lack of
// memory is neither.
we_key_store_result store_result_of_parse(we_key_record_result rc) {
  // Only failures reach this mapping; MALFORMED falls into the default and becomes INVALID.
  switch (rc) {
    case WE_KEY_RECORD_LOCK_FAILED:
      return WE_KEY_STORE_UNAVAILABLE;
    case WE_KEY_RECORD_NO_MEMORY:
      return WE_KEY_STORE_NO_MEMORY;
    default:
      return WE_KEY_STORE_INVALID;
  }
}

}  // namespace

// out must point to the structure type of kind, and data is record text of exactly length bytes.
// The meta is not asked for separately because each key structure carries its own. An unknown kind
// returns INVALID without touching out.
we_key_store_result we_key_store_load(int32_t kind, const void* data, size_t length, void* out) {
  if (out == nullptr || data == nullptr) return WE_KEY_STORE_INVALID;
  const char* text = static_cast<const char*>(data);
  switch (kind) {
    case WE_KEY_KIND_ENVELOPE: {
      auto* key = static_cast<we_envelope_key*>(out);
      const we_key_record_result rc = we_key_record_parse(kind, text, length, nullptr, key, nullptr, nullptr);
      if (rc != WE_KEY_RECORD_OK) return store_result_of_parse(rc);
      // The parser accepts a revoked record as well formed, so the refusal is decided here.
      if (key->meta.state == WE_KEY_STATE_REVOKED) {
        // The caller learns which record was revoked (meta) but gets no secret.
        we_envelope_key_release(key);
        return WE_KEY_STORE_REVOKED;
      }
      return WE_KEY_STORE_OK;
    }
    case WE_KEY_KIND_SIGNING: {
      auto* key = static_cast<we_signing_key*>(out);
      const we_key_record_result rc = we_key_record_parse(kind, text, length, nullptr, nullptr, key, nullptr);
      if (rc != WE_KEY_RECORD_OK) return store_result_of_parse(rc);
      // Unlike the envelope case, the whole structure is zeroed, meta included, so the caller does
      // not learn which signing record was revoked.
      if (key->meta.state == WE_KEY_STATE_REVOKED) {
        we_public_key_clear(&key->public_key);
        sodium_memzero(key, sizeof *key);
        return WE_KEY_STORE_REVOKED;
      }
      return WE_KEY_STORE_OK;
    }
    // A bootstrap record is returned whatever its state; judging revocation and time is left to
    // the caller, for example with we_key_record_admissible.
    case WE_KEY_KIND_BOOTSTRAP: {
      auto* key = static_cast<we_bootstrap_key*>(out);
      const we_key_record_result rc = we_key_record_parse(kind, text, length, nullptr, nullptr, nullptr, key);
      if (rc != WE_KEY_RECORD_OK) return store_result_of_parse(rc);
      return WE_KEY_STORE_OK;
    }
    default:
      return WE_KEY_STORE_INVALID;
  }
}

// A null store or a missing entry behaves like the placeholder: the output is zeroed when given,
// and UNAVAILABLE is returned.
we_key_store_result we_key_store_read_envelope(const we_key_store* store, const char* key_id, we_envelope_key* out) {
  if (store == nullptr || store->read_envelope == nullptr) {
    if (out != nullptr) sodium_memzero(out, sizeof *out);
    return WE_KEY_STORE_UNAVAILABLE;
  }
  return store->read_envelope(store, key_id, out);
}

we_key_store_result we_key_store_read_signing(const we_key_store* store, const char* key_id, we_signing_key* out) {
  if (store == nullptr || store->read_signing == nullptr) {
    if (out != nullptr) sodium_memzero(out, sizeof *out);
    return WE_KEY_STORE_UNAVAILABLE;
  }
  return store->read_signing(store, key_id, out);
}

we_key_store_result we_key_store_read_bootstrap(const we_key_store* store, we_bootstrap_key* out) {
  if (store == nullptr || store->read_bootstrap == nullptr) {
    if (out != nullptr) sodium_memzero(out, sizeof *out);
    return WE_KEY_STORE_UNAVAILABLE;
  }
  return store->read_bootstrap(store, out);
}

// Write and delete pass their arguments through unchanged; a null store or a missing entry reports
// UNAVAILABLE.
we_key_store_result we_key_store_write(const we_key_store* store, int32_t kind, const char* key_id, const void* data,
                           size_t length) {
  if (store == nullptr || store->write_item == nullptr) return WE_KEY_STORE_UNAVAILABLE;
  return store->write_item(store, kind, key_id, data, length);
}

we_key_store_result we_key_store_delete(const we_key_store* store, int32_t kind, const char* key_id) {
  if (store == nullptr || store->delete_item == nullptr) return WE_KEY_STORE_UNAVAILABLE;
  return store->delete_item(store, kind, key_id);
}
