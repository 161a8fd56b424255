#include "connections/session_table.h"

#include <sodium.h>

#include <cstring>

#include "card/pcsc_adapter.h"
#include "card/pcsc_result.h"

namespace {

// Holds a table lock for one scope when it was initialised.
class held {
 public:
  held(we_mutex* mutex, int32_t ready) : mutex_(ready != 0 ? mutex : nullptr) {
    if (mutex_ != nullptr) we_mutex_lock(mutex_);
  }
  held(const held&) = delete;
  held& operator=(const held&) = delete;
  ~held() {
    if (mutex_ != nullptr) we_mutex_unlock(mutex_);
  }

 private:
  we_mutex* mutex_;
};

held table_lock(we_session_table* table) { return held(&table->lock, table->lockReady); }

void succeed(we_outcome* outcome) {
  if (outcome == nullptr) return;
  *outcome = we_outcome{};
  outcome->code = WE_ERROR_NONE;
}

void fail(we_outcome* outcome, we_error_code code, const char* operation, const char* reason) {
  if (outcome == nullptr) return;
  *outcome = we_outcome{};
  outcome->code = code;
  outcome->detail.operation = operation;
  outcome->detail.reason = reason;
}

void fail_pcsc(we_outcome* outcome, const we_pcsc_result* result) {
  if (outcome == nullptr) return;
  *outcome = we_outcome{};
  we_pcsc_error_map(result, &outcome->code, &outcome->detail);
}

// Lookup rule: the first record in array order that is in use with this reader id.
// A reader has at most one live record, but poisoned ones with an exchange still in flight
// may sit beside it: the live record wins, or a second live record would be opened for the
// same reader and never found again.
we_session* lookup(we_session_table* table, const we_reader_id* reader) {
  we_session* poisoned = nullptr;
  for (we_session& record : table->sessions) {
    if (record.inUse == 0 || !we_reader_id_equal(&record.readerId, reader)) continue;
    if (record.poisoned == 0) return &record;
    if (poisoned == nullptr) poisoned = &record;
  }
  return poisoned;
}

// Returns the record to the free state under a new generation, so old handles go stale.
void free_record(we_session_table* table, we_session* record) {
  we_security_session_end(&record->security);
  const uint64_t generation = ++table->generations;
  std::memset(static_cast<void*>(record), 0, sizeof *record);
  record->generation = generation;
}

// Closes the record's PC/SC handle (when there is one and an adapter to close it with).
// Returns the disconnect's result; success when none was called.
we_pcsc_result disconnect_record(we_pcsc_adapter* adapter, we_session* record, int32_t disposition) {
  we_pcsc_result result{};
  result.status = WE_PCSC_OK;
  result.operation = WE_PCSC_OP_DISCONNECT;
  if (adapter != nullptr && record->connection != nullptr) {
    adapter->disconnect(&result, adapter, record->owner, record->connection, disposition);
  }
  // The adapter frees the connection whatever the outcome; without an adapter there is
  // nothing that could close it, so it is forgotten as well.
  record->connection = nullptr;
  record->disconnectPending = 0;
  return result;
}

// Drops an idle record: its handle closed (leave the card), the record freed.
void drop(we_session_table* table, we_pcsc_adapter* adapter, we_session* record) {
  (void)disconnect_record(adapter, record, WE_DISPOSITION_LEAVE);
  free_record(table, record);
}

// Hands a close to the exchanges in flight: they close the handle with the disposition
// and free the record when the last of them ends.
void hand_over_close(we_session* record, int32_t disposition) {
  record->poisoned = 1;
  record->disconnectPending = 1;
  record->pendingDisposition = disposition;
  record->releasePending = 1;
  we_security_session_end(&record->security);
}

bool valid(const we_session_table* table, const we_reader_id* reader) {
  return table != nullptr && reader != nullptr;
}

// Lock held: tells the listener that the record's session ended.
void notify(we_session_table* table, const we_session* record, we_session_end why) {
  if (table->listener.ended == nullptr) return;
  const we_session_binding ended = we_session_binding_locked(record);
  table->listener.ended(table->listener.context, &ended, why);
}

// Lock held: the record the binding names while its session is still current, else null
// with the outcome telling why.
we_session* bound_locked(we_outcome* outcome, we_session_table* table, const we_session_binding* session) {
  if (session == nullptr) {
    fail(outcome, WE_ERROR_INTERNAL_ERROR, nullptr, nullptr);
    return nullptr;
  }
  const we_session_handle handle{session->record, session->generation};
  we_session* record = we_session_record_locked(table, &handle);
  // A close during an exchange keeps the record until the exchange ends; it is closed all
  // the same.
  if (record == nullptr || record->releasePending != 0) {
    fail(outcome, WE_ERROR_INVALID_REQUEST, nullptr, WE_SESSION_REASON_CONNECTION_REQUIRED);
    return nullptr;
  }
  if (record->poisoned != 0 || record->connection == nullptr) {
    fail(outcome, WE_ERROR_NO_CARD, nullptr, nullptr);
    return nullptr;
  }
  if (record->epoch != session->epoch) {
    fail(outcome, WE_ERROR_REPLAY, nullptr, WE_SESSION_REASON_STALE_SESSION);
    return nullptr;
  }
  succeed(outcome);
  return record;
}

// Lock held: one exchange (or card transaction) on the record is over. When the record was
// poisoned meanwhile and nothing else runs on it, the pending close is applied (the record
// may be freed). True when the record was poisoned.
bool leave_locked(we_session_table* table, we_pcsc_adapter* adapter, we_session* record) {
  --record->inFlight;
  if (record->poisoned == 0) return false;
  // Another exchange may still run on the connection (a bootstrap during connect next to a
  // transaction): the handle is closed and the record freed only when the last one ends.
  if (record->inFlight == 0) {
    if (record->disconnectPending != 0) (void)disconnect_record(adapter, record, record->pendingDisposition);
    if (record->releasePending != 0) free_record(table, record);
  }
  return true;
}

// Lock held: the caller's record of the reader, or null with invalid_request /
// "connection_required" (none) or not_owner (another caller's).
we_session* callers_locked(we_outcome* outcome, we_session_table* table, uint32_t caller,
                           const we_reader_id* reader) {
  we_session* record = lookup(table, reader);
  if (record == nullptr) {
    fail(outcome, WE_ERROR_INVALID_REQUEST, nullptr, WE_SESSION_REASON_CONNECTION_REQUIRED);
    return nullptr;
  }
  if (record->owner != caller) {
    fail(outcome, WE_ERROR_NOT_OWNER, nullptr, nullptr);
    return nullptr;
  }
  return record;
}

// Takes the bound session's connection for an exchange or a card transaction: the record
// (with its connection and owner) counted in flight, or null with the outcome. While in
// flight the record is neither freed nor its connection closed; a close or poison meanwhile
// is left in the pending fields for leave_locked to apply.
we_session* enter(we_outcome* outcome, we_session_table* table, we_pcsc_adapter* adapter,
                  const we_session_binding* session, we_pcsc_connection** connection, uint32_t* owner) {
  if (table == nullptr) {
    fail(outcome, WE_ERROR_INTERNAL_ERROR, nullptr, nullptr);
    return nullptr;
  }
  held guard = table_lock(table);
  we_session* record = bound_locked(outcome, table, session);
  if (record == nullptr) return nullptr;
  if (adapter == nullptr) {
    fail(outcome, WE_ERROR_PCSC_ERROR, WE_PCSC_OP_TRANSMIT, nullptr);
    return nullptr;
  }
  *connection = record->connection;
  *owner = record->owner;
  ++record->inFlight;
  return record;
}

}  // namespace

void we_session_set_listener(we_session_table* table, const we_session_listener* listener) {
  if (table == nullptr) return;
  held guard = table_lock(table);
  table->listener = listener != nullptr ? *listener : we_session_listener{};
}

we_session_binding we_session_binding_locked(const we_session* record) {
  if (record == nullptr) return we_session_binding{};
  return we_session_binding{const_cast<we_session*>(record), record->generation, record->epoch};
}

void we_session_restart_locked(we_session_table* table, we_session* record) {
  if (table == nullptr || record == nullptr) return;
  notify(table, record, WE_SESSION_END_RESTARTED);
  we_security_session_end(&record->security);
  sodium_memzero(&record->security, sizeof record->security);
  record->epoch = ++table->generations;
}

void we_session_bind(we_outcome* outcome, we_session_table* table, uint32_t caller, const we_reader_id* reader,
                     we_session_binding* binding) {
  if (binding != nullptr) *binding = we_session_binding{};
  if (!valid(table, reader)) return fail(outcome, WE_ERROR_INTERNAL_ERROR, nullptr, nullptr);
  held guard = table_lock(table);
  we_session* record = callers_locked(outcome, table, caller, reader);
  if (record == nullptr) return;
  if (record->poisoned != 0) return fail(outcome, WE_ERROR_NO_CARD, nullptr, nullptr);
  if (binding != nullptr) *binding = we_session_binding_locked(record);
  succeed(outcome);
}

void we_session_check(we_outcome* outcome, we_session_table* table, const we_session_binding* binding) {
  if (table == nullptr) return fail(outcome, WE_ERROR_INTERNAL_ERROR, nullptr, nullptr);
  held guard = table_lock(table);
  (void)bound_locked(outcome, table, binding);
}

int32_t we_session_table_init(we_session_table* table) {
  if (table == nullptr) return -1;
  std::memset(static_cast<void*>(table), 0, sizeof *table);
  if (we_mutex_init(&table->lock) != 0) return -1;
  table->lockReady = 1;
  if (we_mutex_init(&table->snapshotLock) != 0) {
    we_mutex_destroy(&table->lock);
    table->lockReady = 0;
    return -1;
  }
  table->snapshotLockReady = 1;
  return 0;
}

void we_session_table_destroy(we_session_table* table) {
  if (table == nullptr) return;
  if (table->snapshotLockReady != 0) {
    we_mutex_destroy(&table->snapshotLock);
    table->snapshotLockReady = 0;
  }
  if (table->lockReady != 0) {
    we_mutex_destroy(&table->lock);
    table->lockReady = 0;
  }
}

void we_session_snapshot_lock(we_session_table* table) {
  if (table != nullptr && table->snapshotLockReady != 0) we_mutex_lock(&table->snapshotLock);
}

void we_session_snapshot_unlock(we_session_table* table) {
  if (table != nullptr && table->snapshotLockReady != 0) we_mutex_unlock(&table->snapshotLock);
}

void we_session_table_lock(we_session_table* table) {
  if (table != nullptr && table->lockReady != 0) we_mutex_lock(&table->lock);
}

void we_session_table_unlock(we_session_table* table) {
  if (table != nullptr && table->lockReady != 0) we_mutex_unlock(&table->lock);
}

we_session* we_session_record_locked(we_session_table* table, const we_session_handle* handle) {
  if (table == nullptr || handle == nullptr || handle->record == nullptr) return nullptr;
  // Only records of this table count.
  const we_session* first = table->sessions;
  const we_session* end = table->sessions + WE_SESSION_MAX;
  bool inside = false;
  for (const we_session* r = first; r != end; ++r) inside = inside || r == handle->record;
  if (!inside) return nullptr;
  we_session* record = handle->record;
  if (record->inUse == 0 || record->generation != handle->generation) return nullptr;
  return record;
}

void we_session_find(we_outcome* outcome, we_session_table* table, uint32_t caller,
                     const we_reader_id* reader, we_session_handle* handle) {
  if (handle != nullptr) *handle = we_session_handle{};
  if (!valid(table, reader)) return fail(outcome, WE_ERROR_INTERNAL_ERROR, nullptr, nullptr);
  held guard = table_lock(table);
  we_session* record = callers_locked(outcome, table, caller, reader);
  if (record == nullptr) return;
  if (handle != nullptr) *handle = we_session_handle{record, record->generation};
  succeed(outcome);
}

int32_t we_session_is_poisoned(we_session_table* table, uint32_t caller, const we_reader_id* reader) {
  if (!valid(table, reader)) return -1;
  held guard = table_lock(table);
  const we_session* record = lookup(table, reader);
  if (record == nullptr || record->owner != caller) return -1;
  return record->poisoned != 0 ? 1 : 0;
}

void we_session_open(we_outcome* outcome, we_session_table* table, we_pcsc_adapter* adapter, uint32_t caller,
                     const we_reader_id* reader, int32_t shareMode, uint64_t deadline,
                     we_session_handle* handle) {
  if (handle != nullptr) *handle = we_session_handle{};
  if (!valid(table, reader)) return fail(outcome, WE_ERROR_INTERNAL_ERROR, nullptr, nullptr);
  held guard = table_lock(table);

  // Sweep the reader's poisoned records that no exchange uses any more.
  for (we_session& record : table->sessions) {
    if (record.inUse != 0 && record.poisoned != 0 && record.inFlight == 0 &&
        we_reader_id_equal(&record.readerId, reader)) {
      drop(table, adapter, &record);
    }
  }

  we_session* existing = lookup(table, reader);
  if (existing != nullptr && existing->poisoned == 0) {
    if (existing->owner != caller) return fail(outcome, WE_ERROR_SHARING_VIOLATION, nullptr, nullptr);
    if (handle != nullptr) *handle = we_session_handle{existing, existing->generation};
    return succeed(outcome);
  }
  // A poisoned record still found here has an exchange in flight: it is left to finish
  // and the new connection takes another record.

  we_session* slot = nullptr;
  for (we_session& record : table->sessions) {
    if (record.inUse == 0) {
      slot = &record;
      break;
    }
  }
  if (slot == nullptr) {
    for (we_session& record : table->sessions) {
      if (record.poisoned != 0 && record.inFlight == 0) {
        drop(table, adapter, &record);
        slot = &record;
        break;
      }
    }
  }
  if (slot == nullptr) return fail(outcome, WE_ERROR_PCSC_ERROR, WE_PCSC_OP_CONNECT, WE_SESSION_REASON_LIMIT);
  if (adapter == nullptr) return fail(outcome, WE_ERROR_PCSC_ERROR, WE_PCSC_OP_CONNECT, nullptr);

  we_pcsc_result result{};
  we_pcsc_connection* connection = nullptr;
  we_pcsc_connect_info info{};
  adapter->connect(&result, adapter, caller, reader, shareMode, deadline, &connection, &info);
  if (result.status != WE_PCSC_OK) return fail_pcsc(outcome, &result);
  if (connection == nullptr) return fail(outcome, WE_ERROR_PCSC_ERROR, WE_PCSC_OP_CONNECT, nullptr);

  const uint64_t generation = ++table->generations;
  std::memset(static_cast<void*>(slot), 0, sizeof *slot);  // security session and pending fields zeroed
  slot->inUse = 1;
  slot->owner = caller;
  slot->readerId = *reader;
  slot->connection = connection;
  slot->shared = info.shared;
  slot->protocol = info.protocol;
  slot->generation = generation;
  slot->epoch = ++table->generations;
  if (handle != nullptr) *handle = we_session_handle{slot, generation};
  succeed(outcome);
}

void we_session_close(we_outcome* outcome, we_session_table* table, we_pcsc_adapter* adapter, uint32_t caller,
                      const we_reader_id* reader, int32_t disposition) {
  if (!valid(table, reader)) return fail(outcome, WE_ERROR_INTERNAL_ERROR, nullptr, nullptr);
  held guard = table_lock(table);
  we_session* record = lookup(table, reader);
  if (record == nullptr) {
    return fail(outcome, WE_ERROR_INVALID_REQUEST, nullptr, WE_SESSION_REASON_CONNECTION_REQUIRED);
  }
  if (record->owner != caller) return fail(outcome, WE_ERROR_NOT_OWNER, nullptr, nullptr);
  notify(table, record, WE_SESSION_END_CLOSED);
  if (record->inFlight > 0) {
    hand_over_close(record, disposition);
    return succeed(outcome);
  }
  // A poisoned record still holding its handle lost it with the PC/SC service: the handle
  // belongs to a released context, so its disconnect can only fail (no service, invalid
  // handle). The connection is gone either way and the record is freed; reporting that
  // failure would tell the caller to retry a disconnect that has nothing left to do.
  const bool lost = record->poisoned != 0;
  const we_pcsc_result result = disconnect_record(adapter, record, disposition);
  free_record(table, record);
  if (result.status != WE_PCSC_OK && !lost) return fail_pcsc(outcome, &result);
  succeed(outcome);
}

void we_session_transmit(we_outcome* outcome, we_session_table* table, we_pcsc_adapter* adapter,
                         const we_session_binding* session, const unsigned char* command, size_t commandLength,
                         uint64_t deadline, unsigned char* response, size_t responseCapacity,
                         size_t* responseLength) {
  if (responseLength != nullptr) *responseLength = 0;
  we_pcsc_connection* connection = nullptr;
  uint32_t owner = 0;
  we_session* record = enter(outcome, table, adapter, session, &connection, &owner);
  if (record == nullptr) return;

  we_pcsc_result result{};
  size_t received = 0;
  adapter->transmit(&result, adapter, owner, connection, command, commandLength, deadline, response,
                    responseCapacity, &received);

  bool lost = false;
  {
    held guard = table_lock(table);
    lost = leave_locked(table, adapter, record);
  }
  if (lost) {
    // The answer of a card that was taken away (or a connection closed meanwhile) is not
    // handed out.
    if (response != nullptr && received > 0)
      sodium_memzero(response, received < responseCapacity ? received : responseCapacity);
    return fail(outcome, WE_ERROR_NO_CARD, nullptr, nullptr);
  }
  if (result.status != WE_PCSC_OK) return fail_pcsc(outcome, &result);
  if (responseLength != nullptr) *responseLength = received;
  succeed(outcome);
}

void we_session_transaction_begin(we_outcome* outcome, we_session_table* table, we_pcsc_adapter* adapter,
                                  const we_session_binding* session, uint64_t deadline) {
  // The transaction holds the connection as an exchange does, until it ends.
  we_pcsc_connection* connection = nullptr;
  uint32_t owner = 0;
  we_session* record = enter(outcome, table, adapter, session, &connection, &owner);
  if (record == nullptr) return;
  we_pcsc_result result{};
  result.status = WE_PCSC_OK;
  result.operation = WE_PCSC_OP_TRANSMIT;
  // A back end without card transactions has nothing to begin.
  if (adapter->begin != nullptr) adapter->begin(&result, adapter, owner, connection, deadline);
  we_outcome check{};
  if (result.status == WE_PCSC_OK) {
    // Had: still for the same session? Otherwise it is given back at once.
    {
      held guard = table_lock(table);
      if (bound_locked(&check, table, session) != nullptr) return succeed(outcome);
    }
    if (adapter->end != nullptr) {
      we_pcsc_result ignored{};
      adapter->end(&ignored, adapter, owner, connection);
    }
  }
  held guard = table_lock(table);
  const bool lost = leave_locked(table, adapter, record);
  if (result.status == WE_PCSC_OK) {
    if (outcome != nullptr) *outcome = check;
    return;
  }
  if (lost) return fail(outcome, WE_ERROR_NO_CARD, nullptr, nullptr);
  fail_pcsc(outcome, &result);
}

void we_session_transaction_end(we_session_table* table, we_pcsc_adapter* adapter,
                                const we_session_binding* session) {
  if (table == nullptr || session == nullptr) return;
  we_session* record = nullptr;
  we_pcsc_connection* connection = nullptr;
  uint32_t owner = 0;
  {
    held guard = table_lock(table);
    const we_session_handle handle{session->record, session->generation};
    // The transaction keeps the record (in flight), so it is found whatever happened since.
    record = we_session_record_locked(table, &handle);
    if (record == nullptr || record->inFlight <= 0) return;
    connection = record->connection;
    owner = record->owner;
  }
  if (adapter != nullptr && adapter->end != nullptr && connection != nullptr) {
    we_pcsc_result ignored{};
    adapter->end(&ignored, adapter, owner, connection);
  }
  held guard = table_lock(table);
  (void)leave_locked(table, adapter, record);
}

void we_session_poison_reader(we_session_table* table, we_pcsc_adapter* adapter, const we_reader_id* reader) {
  if (!valid(table, reader)) return;
  held guard = table_lock(table);
  for (we_session& record : table->sessions) {
    if (record.inUse == 0 || !we_reader_id_equal(&record.readerId, reader)) continue;
    if (record.poisoned == 0) notify(table, &record, WE_SESSION_END_LOST);
    if (record.inFlight > 0) {
      record.disconnectPending = 1;
      record.pendingDisposition = WE_DISPOSITION_LEAVE;
    } else if (record.poisoned == 0) {
      (void)disconnect_record(adapter, &record, WE_DISPOSITION_LEAVE);
    }
    record.poisoned = 1;
    we_security_session_end(&record.security);
  }
}

void we_session_poison_all(we_session_table* table) {
  if (table == nullptr) return;
  held guard = table_lock(table);
  for (we_session& record : table->sessions) {
    if (record.inUse == 0) continue;
    if (record.poisoned == 0) notify(table, &record, WE_SESSION_END_LOST);
    record.poisoned = 1;
    we_security_session_end(&record.security);
  }
}

void we_session_close_all(we_session_table* table, we_pcsc_adapter* adapter) {
  if (table == nullptr) return;
  held guard = table_lock(table);
  for (we_session& record : table->sessions) {
    if (record.inUse == 0) continue;
    if (record.poisoned == 0) notify(table, &record, WE_SESSION_END_CLOSED);
    // Normally nothing is in flight at shutdown (the worker has stopped); if an exchange
    // still runs, closing its handle under it would free the connection it uses.
    if (record.inFlight > 0) {
      hand_over_close(&record, WE_DISPOSITION_LEAVE);
    } else {
      drop(table, adapter, &record);
    }
  }
}
