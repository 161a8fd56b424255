#include "auth/security_session.h"

#include <sodium.h>

#include <cstring>

#include "platform/alloc.h"
#include "platform/os.h"
#include "platform/scope.h"
#include "protocol/inbound.h"

namespace {

constexpr size_t kBootstrapApdus = 3;
constexpr size_t kIdentityPart = WE_CARD_IDENTITY_BYTES / 2;  // cardUuid, then zemoId
constexpr size_t kSpkiMax = 1024;

void succeed(we_outcome* result) {
  if (result == nullptr) return;
  *result = we_outcome{};
  result->code = WE_ERROR_NONE;
}

void fail(we_outcome* result, we_error_code code, const char* operation, const char* field,
          const char* reason) {
  if (result == nullptr) return;
  *result = we_outcome{};
  result->code = code;
  result->detail.operation = operation;
  result->detail.field = field;
  result->detail.reason = reason;
}

// A whole state or snapshot to zero bytes (we_security_session_end clears the fields; this
// also clears the padding a struct copy may have carried).
void wipe(we_security_session* state) {
  we_security_session_end(state);
  sodium_memzero(state, sizeof *state);
}

// The table lock around a state that lives in the table.
class table_held {
 public:
  explicit table_held(we_session_table* table) : table_(table) { we_session_table_lock(table_); }
  table_held(const table_held&) = delete;
  table_held& operator=(const table_held&) = delete;
  ~table_held() { we_session_table_unlock(table_); }

 private:
  we_session_table* table_;
};

bool ends_with_ok(const unsigned char* response, size_t length) {
  return length >= 2 && response[length - 2] == 0x90 && response[length - 1] == 0x00;
}

// The bootstrap exchanges of one begin, with their response buffer.
struct bootstrap_run {
  we_session_table* table;
  we_pcsc_adapter* adapter;
  we_session_binding session;  // the session being begun
  uint64_t deadline;
  unsigned char* buffer;  // WE_BOOTSTRAP_RESPONSE_CAPACITY bytes

  // Sends one APDU; its response must succeed and end with 90 00. The response length
  // (status word included) on success, 0 otherwise.
  size_t exchange(const unsigned char* apdu, size_t length) {
    we_outcome outcome{};
    size_t received = 0;
    we_session_transmit(&outcome, table, adapter, &session, apdu, length, deadline, buffer,
                        WE_BOOTSTRAP_RESPONSE_CAPACITY, &received);
    if (outcome.code != WE_ERROR_NONE || received > WE_BOOTSTRAP_RESPONSE_CAPACITY ||
        !ends_with_ok(buffer, received)) {
      return 0;
    }
    return received;
  }
};

// Identity bootstrap: the second and third responses are exactly 16 data bytes each.
bool identity_bootstrap(bootstrap_run* run, const we_bootstrap_key* boot, we_security_session* state) {
  for (size_t i = 0; i < kBootstrapApdus; ++i) {
    const size_t received = run->exchange(boot->apdus[i], boot->apdu_lens[i]);
    if (received == 0) return false;
    if (i == 0) continue;
    if (received != kIdentityPart + 2) return false;
    std::memcpy(state->card_identity + (i - 1) * kIdentityPart, run->buffer, kIdentityPart);
  }
  state->has_card_identity = 1;
  return true;
}

// Key bootstrap: the data of the second and third responses together are the signing
// key's DER SubjectPublicKeyInfo.
bool key_bootstrap(bootstrap_run* run, const we_bootstrap_key* boot, we_security_session* state) {
  unsigned char spki[kSpkiMax];
  size_t spkiLength = 0;
  auto wipe_spki = we::scope_exit([&] { sodium_memzero(spki, sizeof spki); });
  for (size_t i = 0; i < kBootstrapApdus; ++i) {
    const size_t received = run->exchange(boot->apdus[i], boot->apdu_lens[i]);
    if (received == 0) return false;
    if (i == 0) continue;
    const size_t data = received - 2;
    if (data > kSpkiMax - spkiLength) return false;
    std::memcpy(spki + spkiLength, run->buffer, data);
    spkiLength += data;
  }
  if (we_public_key_from_spki(spki, spkiLength, &state->signing_key.public_key) != 0) return false;
  we_key_record_meta& meta = state->signing_key.meta;
  meta = we_key_record_meta{};
  static_assert(sizeof meta.id >= sizeof state->signing_key.public_key.key_id);
  std::memcpy(meta.id, state->signing_key.public_key.key_id, sizeof state->signing_key.public_key.key_id);
  meta.state = WE_KEY_STATE_ACTIVE;
  meta.activated_at_ms = 0;
  meta.expires_at_ms = 0;
  state->has_signing_key = 1;
  state->key_from_fallback = 0;
  return true;
}

}  // namespace

we_key_store_result bind_fallback_key(we_session_table* table, const we_key_store* store,
                                      we_security_session* state) {
  if (state == nullptr) return WE_KEY_STORE_INVALID;
  we_signing_key key{};
  auto clear = we::scope_exit([&] {
    we_public_key_clear(&key.public_key);
    sodium_memzero(&key.meta, sizeof key.meta);
  });
  const we_key_store_result read = we_key_store_read_signing(store, nullptr, &key);
  if (read != WE_KEY_STORE_OK) return read;
  if (!we_key_record_admissible(&key.meta, we_os_wall_ms(), nullptr)) return read;
  table_held hold(table);
  state->signing_key = key;
  state->key_from_fallback = 1;
  state->has_signing_key = 1;
  return read;
}

void we_security_session_begin(we_outcome* result, we_session_table* table, we_pcsc_adapter* adapter,
                               const we_key_store* store, uint32_t caller, uint64_t deadline,
                               const we_reader_id* reader, we_security_session* snapshot) {
  if (snapshot != nullptr) wipe(snapshot);
  if (table == nullptr || reader == nullptr)
    return fail(result, WE_ERROR_INTERNAL_ERROR, nullptr, nullptr, nullptr);
  we_session_handle handle{};
  we_session_find(result, table, caller, reader, &handle);
  if (result != nullptr && result->code != WE_ERROR_NONE) return;
  if (result == nullptr && handle.record == nullptr) return;
  if (we_session_is_poisoned(table, caller, reader) == 1) {
    return fail(result, WE_ERROR_NO_CARD, nullptr, nullptr, nullptr);
  }

  // The new state is built here and installed when complete, so the connection never
  // holds a half-bootstrapped session; the old session ends at once.
  we_security_session fresh{};
  auto wipe_fresh = we::scope_exit([&] { wipe(&fresh); });
  we_session_binding session{};
  {
    table_held hold(table);
    we_session* record = we_session_record_locked(table, &handle);
    if (record == nullptr || record->poisoned != 0) {
      return fail(result, WE_ERROR_NO_CARD, nullptr, nullptr, nullptr);
    }
    // Commands admitted for the old session end with it.
    we_session_restart_locked(table, record);
    session = we_session_binding_locked(record);
  }
  randombytes_buf(fresh.nonce, sizeof fresh.nonce);
  fresh.next_counter = 1;
  fresh.active = 1;

  we_bootstrap_key boot{};
  auto wipe_boot = we::scope_exit([&] { sodium_memzero(&boot, sizeof boot); });
  // A record that is missing, unreadable or not admissible means "no bootstrap"; one that
  // could not be read because memory ran out must not: the session would silently lack
  // the card identity or the card's key.
  const we_key_store_result boot_read = we_key_store_read_bootstrap(store, &boot);
  if (boot_read == WE_KEY_STORE_NO_MEMORY) {
    return fail(result, WE_ERROR_INTERNAL_ERROR, nullptr, nullptr, nullptr);
  }
  const bool bootstrap = boot_read == WE_KEY_STORE_OK &&
                         we_key_record_admissible(&boot.meta, we_os_wall_ms(), nullptr) &&
                         (boot.version == WE_BOOTSTRAP_IDENTITY || boot.version == WE_BOOTSTRAP_KEY);
  bool needFallback = true;
  if (bootstrap) {
    auto* buffer = static_cast<unsigned char*>(we_malloc(WE_BOOTSTRAP_RESPONSE_CAPACITY));
    if (buffer == nullptr) return fail(result, WE_ERROR_INTERNAL_ERROR, nullptr, nullptr, nullptr);
    auto release = we::scope_exit([&] {
      sodium_memzero(buffer, WE_BOOTSTRAP_RESPONSE_CAPACITY);
      we_free(buffer);
    });
    bootstrap_run run{table, adapter, session, deadline, buffer};
    // The three APDUs in one card transaction: no other program's commands come between them.
    we_outcome transaction{};
    we_session_transaction_begin(&transaction, table, adapter, &session, deadline);
    const bool had = transaction.code == WE_ERROR_NONE;
    auto end_transaction = we::scope_exit([&] {
      if (had) we_session_transaction_end(table, adapter, &session);
    });
    if (boot.version == WE_BOOTSTRAP_IDENTITY) {
      if (!had || !identity_bootstrap(&run, &boot, &fresh)) {
        return fail(result, WE_ERROR_CARD_PROTOCOL_ERROR, WE_PCSC_OP_CONNECT, nullptr,
                    WE_SESSION_REASON_IDENTITY_BOOTSTRAP_FAILED);
      }
    } else {
      if (!had || !key_bootstrap(&run, &boot, &fresh)) {
        return fail(result, WE_ERROR_CARD_PROTOCOL_ERROR, WE_PCSC_OP_CONNECT, nullptr,
                    WE_SESSION_REASON_KEY_BOOTSTRAP_FAILED);
      }
      needFallback = false;
    }
  }
  // Likewise a fallback key missing only for lack of memory.
  if (needFallback && bind_fallback_key(nullptr, store, &fresh) == WE_KEY_STORE_NO_MEMORY) {
    return fail(result, WE_ERROR_INTERNAL_ERROR, nullptr, nullptr, nullptr);
  }

  table_held hold(table);
  we_session* record = we_session_record_locked(table, &handle);
  // Closed or poisoned while the card was asked: the connection is gone.
  if (record == nullptr || record->poisoned != 0 || record->epoch != session.epoch)
    return fail(result, WE_ERROR_NO_CARD, nullptr, nullptr, nullptr);
  record->security = fresh;
  if (snapshot != nullptr) *snapshot = fresh;
  succeed(result);
}

void we_security_session_snapshot(we_session_table* table, const we_session_handle* handle,
                                  we_security_session* snapshot) {
  if (snapshot == nullptr) return;
  wipe(snapshot);
  if (handle == nullptr || handle->record == nullptr) return;
  if (table == nullptr) {
    *snapshot = handle->record->security;
    return;
  }
  table_held hold(table);
  const we_session* record = we_session_record_locked(table, handle);
  if (record != nullptr) *snapshot = record->security;
}

void we_security_session_check(we_outcome* result, const we_security_session* snapshot,
                               const unsigned char nonce[WE_SESSION_NONCE_BYTES], uint64_t counter) {
  if (snapshot == nullptr || nonce == nullptr)
    return fail(result, WE_ERROR_INTERNAL_ERROR, nullptr, nullptr, nullptr);
  if (snapshot->exhausted != 0) {
    return fail(result, WE_ERROR_INVALID_REQUEST, nullptr, WE_SIGNATURE_SESSION_COUNTER,
                WE_SESSION_REASON_COUNTER_EXHAUSTED);
  }
  // A session that was ended (closed, poisoned, failed to begin) has an all-zero nonce,
  // which a command must not be able to match.
  if (snapshot->active == 0 || sodium_memcmp(snapshot->nonce, nonce, WE_SESSION_NONCE_BYTES) != 0) {
    return fail(result, WE_ERROR_REPLAY, nullptr, nullptr, WE_SESSION_REASON_STALE_SESSION);
  }
  if (counter < snapshot->next_counter) {
    return fail(result, WE_ERROR_REPLAY, nullptr, nullptr, WE_SESSION_REASON_COUNTER_CONSUMED);
  }
  if (counter > snapshot->next_counter) {
    return fail(result, WE_ERROR_INVALID_REQUEST, nullptr, WE_SIGNATURE_SESSION_COUNTER,
                WE_SESSION_REASON_COUNTER_GAP);
  }
  succeed(result);
}

int32_t we_security_session_consume(we_session_table* table, const we_session_handle* handle,
                                    const unsigned char nonce[WE_SESSION_NONCE_BYTES], uint64_t counter,
                                    we_session_binding* bound) {
  if (bound != nullptr) *bound = we_session_binding{};
  if (table == nullptr || nonce == nullptr) return -1;
  table_held hold(table);
  we_session* record = we_session_record_locked(table, handle);
  if (record == nullptr) return -1;
  we_security_session* state = &record->security;
  if (state->active == 0 || sodium_memcmp(state->nonce, nonce, WE_SESSION_NONCE_BYTES) != 0 ||
      counter != state->next_counter) {
    return -1;
  }
  if (bound != nullptr) *bound = we_session_binding_locked(record);
  if (counter >= WE_SESSION_COUNTER_MAX) {
    wipe(state);
    state->exhausted = 1;
    return 0;
  }
  state->next_counter = counter + 1;
  return 0;
}
