// The security session of a card connection: a fresh random nonce, the next expected
// command counter, the signing key that may sign commands for the connection and, when
// the card provides one, the card's identity. Each accepted command consumes exactly one
// counter value, so a signed command runs once, only on its connection, and in order.
//
// The state (keys/session_state.h) lives in the connection's record of the session table
// and is read and written only under the table lock; verification works on a snapshot
// (a whole copy, wiped with we_security_session_end after use).
#pragma once

#include <cstddef>
#include <cstdint>

#include "keys/key_store.h"
#include "keys/session_state.h"
#include "card/reader_db.h"
#include "outcome/outcome.h"
#include "connections/session_table.h"

struct we_pcsc_adapter;

// The largest counter a command may carry (2^53 - 1); consuming it exhausts the session.
inline constexpr uint64_t WE_SESSION_COUNTER_MAX = 9007199254740991ull;
// Response buffer of a bootstrap exchange.
inline constexpr size_t WE_BOOTSTRAP_RESPONSE_CAPACITY = 65538;
// Bootstrap record versions ("v").
inline constexpr int32_t WE_BOOTSTRAP_KEY = 1;       // the card returns the signing key (SPKI)
inline constexpr int32_t WE_BOOTSTRAP_IDENTITY = 2;  // the card returns cardUuid and zemoId

// Reason words of begin and check (counter refusals name the field "sessionCounter",
// WE_SIGNATURE_SESSION_COUNTER).
inline constexpr const char* WE_SESSION_REASON_IDENTITY_BOOTSTRAP_FAILED = "identity_bootstrap_failed";
inline constexpr const char* WE_SESSION_REASON_KEY_BOOTSTRAP_FAILED = "key_bootstrap_failed";
inline constexpr const char* WE_SESSION_REASON_COUNTER_CONSUMED = "counter_consumed";
inline constexpr const char* WE_SESSION_REASON_COUNTER_GAP = "counter_gap";
inline constexpr const char* WE_SESSION_REASON_COUNTER_EXHAUSTED = "counter_exhausted";

// (Re)starts the security session of the caller's connection to the reader: new nonce,
// next counter 1, then the bootstrap record of the key store (identity bootstrap "v" 2,
// key bootstrap "v" 1, run on the card through the session table with the deadline) and
// the fallback signing key. On success the new state is copied into the snapshot (when
// given; zeroed first). The bootstrap runs inside one card transaction on the connection,
// bound to the new session. Failures: the table's code for a missing or foreign connection,
// no_card for a poisoned one, internal_error when memory runs out, card_protocol_error
// "connect" with "identity_bootstrap_failed" / "key_bootstrap_failed"; the connection's
// state is wiped on every failure. Key-store failures are not errors: they leave the
// session without a signing key (or identity).
void we_security_session_begin(we_outcome* result, we_session_table* table, we_pcsc_adapter* adapter,
                               const we_key_store* store, uint32_t caller, uint64_t deadline,
                               const we_reader_id* reader, we_security_session* snapshot);

// Copies the connection's state under the table lock (without the lock when the table is
// null). A handle that no longer names its connection gives an all-zero snapshot.
void we_security_session_snapshot(we_session_table* table, const we_session_handle* handle,
                                  we_security_session* snapshot);

// Whether a command carrying this nonce and counter may run against the snapshot; reads
// only. In order: exhausted -> invalid_request "sessionCounter" "counter_exhausted"; a
// session that is not active or a different nonce (constant time) -> replay
// "stale_session"; counter below next -> replay "counter_consumed"; above ->
// invalid_request "sessionCounter" "counter_gap"; equal -> success.
void we_security_session_check(we_outcome* result, const we_security_session* snapshot,
                               const unsigned char nonce[WE_SESSION_NONCE_BYTES], uint64_t counter);

// Consumes the counter under the table lock: 0 when the session is active, the nonce
// matches and the counter is the next one (which then becomes counter + 1), else -1.
// Consuming WE_SESSION_COUNTER_MAX wipes the state and marks it exhausted. On 0 the
// session the command was consumed for is bound (when given), under the same lock, so the
// command can run only on that session.
[[nodiscard]] int32_t we_security_session_consume(we_session_table* table, const we_session_handle* handle,
                                                  const unsigned char nonce[WE_SESSION_NONCE_BYTES],
                                                  uint64_t counter, we_session_binding* bound = nullptr);

// Binds the key store's fallback signing record into the state when it reads (0) and is
// admissible now: public key and meta copied, key_from_fallback and has_signing_key set.
// Otherwise the state is left without a key. Takes the table lock around the copy when
// a table is given (for a state that lives in the table). Returns the store's result of
// the read (WE_KEY_STORE_NO_MEMORY tells a key missing only for lack of memory).
we_key_store_result bind_fallback_key(we_session_table* table, const we_key_store* store,
                                      we_security_session* state);
