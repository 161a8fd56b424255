// The session table: every card connection the bridge holds open (at most 64), each owned
// by one caller and bound to one reader, with its embedded security session.
//
// Shared by the main thread (open, close, find, the security session), the transaction
// worker (transmit, is_poisoned) and the reader watcher (poison). An APDU exchange runs
// without the table lock, so a slow card never blocks the others; a close or poison that
// meets an exchange in flight leaves the PC/SC handle alone and sets the record's pending
// fields, which the exchange applies when it takes the lock back.
//
// Lock order, outermost first; nothing takes them in another order:
//   1. the snapshot lock (we_session_snapshot_lock): held around every adapter list call
//      and every use of the view it returns; the watcher poisons while holding it;
//   2. the table lock: every record field, the embedded security sessions included
//      (the security session takes it through we_session_table_lock);
//   3. the adapter's own lock (inside the adapter: connect and disconnect are called
//      with the table lock held, transmit and the card transaction's begin and end
//      without it).
// The frame writer's, runner's and watcher's locks are leaves and are never held while
// calling in here; the listener told of ended sessions takes the runner's lock under the
// table lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "keys/session_state.h"
#include "card/reader_db.h"
#include "platform/thread.h"
#include "outcome/outcome.h"

struct we_pcsc_adapter;
struct we_pcsc_connection;

inline constexpr size_t WE_SESSION_MAX = 64;

// Reason word of the 65th connection.
inline constexpr const char* WE_SESSION_REASON_LIMIT = "session_limit";
// Reason word of a command on a reader the caller has no connection to.
inline constexpr const char* WE_SESSION_REASON_CONNECTION_REQUIRED = "connection_required";
// Reason word of a command for a security session that is no longer the connection's.
inline constexpr const char* WE_SESSION_REASON_STALE_SESSION = "stale_session";

// One connection record. Every field is read and written under the table lock.
struct we_session {
  int32_t inUse;                   // the record holds a connection
  uint32_t owner;                  // caller id of the owner
  we_reader_id readerId;           // the lookup key
  we_pcsc_connection* connection;  // owned; null once the PC/SC handle was closed
  int32_t shared;                  // opened in shared mode
  int32_t protocol;                // WE_PROTOCOL_T0 / WE_PROTOCOL_T1
  int32_t poisoned;                // card, reader or service lost, or closed during an exchange
  we_security_session security;    // wiped whenever the record is opened, closed, poisoned or dropped
  int32_t inFlight;                // exchanges running on the connection without the table lock
  int32_t disconnectPending;       // close the PC/SC handle when the running exchange ends
  int32_t pendingDisposition;      // WE_DISPOSITION_* to use then
  int32_t releasePending;          // also free the record when the running exchange ends
  // Changes every time the record is taken or freed, so a handle to an earlier
  // connection in the same record is recognised as stale.
  uint64_t generation;
  // Names the connection's current security session: new when the connection is opened
  // and whenever its session begins again (we_session_restart_locked).
  uint64_t epoch;
};

// The session a command was admitted for: its connection (record and generation) and that
// connection's security session (epoch). Carried with the command to where it runs; every
// exchange checks it again.
struct we_session_binding {
  we_session* record;
  uint64_t generation;
  uint64_t epoch;
};

// Why a session ended.
enum we_session_end : int32_t {
  WE_SESSION_END_CLOSED = 1,     // the connection was closed by its owner (or at shutdown)
  WE_SESSION_END_LOST = 2,       // the card, the reader or the service went away (poisoned)
  WE_SESSION_END_RESTARTED = 3,  // the connection's security session began again
};

// Told whenever a session ends, with the table lock held: it may take only leaf locks and
// must not call into the table. For CLOSED and LOST every session of the connection (its
// record and generation) has ended; for RESTARTED only the one of that epoch.
struct we_session_listener {
  void* context;
  void (*ended)(void* context, const we_session_binding* session, we_session_end why);
};

struct we_session_table {
  we_mutex lock;
  int32_t lockReady;
  we_mutex snapshotLock;
  int32_t snapshotLockReady;
  we_session sessions[WE_SESSION_MAX];
  uint64_t generations;  // source of we_session.generation and we_session.epoch
  we_session_listener listener;  // optional; under the table lock
};

// Names one connection: the record and the generation it had when the handle was handed
// out. Stays valid (as memory) while the table exists; every use re-checks that the
// record still holds the same connection.
struct we_session_handle {
  we_session* record;
  uint64_t generation;
};

// Zeroes everything, then initialises the table lock and the snapshot lock. 0 or -1;
// on -1 nothing is left initialised.
[[nodiscard]] int32_t we_session_table_init(we_session_table* table);
// Destroys the initialised locks. Open connections are not touched (close_all first).
// Accepts null and a zeroed table; safe twice.
void we_session_table_destroy(we_session_table* table);

// The snapshot lock (outermost). Nothing happens for null or an uninitialised lock.
void we_session_snapshot_lock(we_session_table* table);
void we_session_snapshot_unlock(we_session_table* table);

// The table lock, for the security session, which keeps its state in the records.
// Nothing happens for null or an uninitialised lock.
void we_session_table_lock(we_session_table* table);
void we_session_table_unlock(we_session_table* table);
// With the table lock held: the record when the handle still names the connection it
// was handed out for (in use, same generation), else null. Poisoned records are returned.
[[nodiscard]] we_session* we_session_record_locked(we_session_table* table, const we_session_handle* handle);

// Sets (or, with null, clears) the listener told when sessions end.
void we_session_set_listener(we_session_table* table, const we_session_listener* listener);
// With the table lock held: ends the record's security session (wiped), gives it a new
// epoch and tells the listener (RESTARTED, with the old epoch).
void we_session_restart_locked(we_session_table* table, we_session* record);
// With the table lock held: the binding of the record's current session.
[[nodiscard]] we_session_binding we_session_binding_locked(const we_session* record);

// The caller's current session on the reader: success with the binding, or the outcomes of
// find, and no_card for a poisoned connection.
void we_session_bind(we_outcome* outcome, we_session_table* table, uint32_t caller, const we_reader_id* reader,
                     we_session_binding* binding);
// Whether the bound session is still the connection's current one: success, or
// invalid_request / "connection_required" (the connection was closed), no_card (poisoned:
// card, reader or service lost), replay / "stale_session" (its session began again).
void we_session_check(we_outcome* outcome, we_session_table* table, const we_session_binding* binding);

// The caller's connection to the reader. Success with the handle (when given); otherwise
// invalid_request / "connection_required" when the reader has no record, not_owner when
// another caller owns it. Poisoning is not looked at.
void we_session_find(we_outcome* outcome, we_session_table* table, uint32_t caller,
                     const we_reader_id* reader, we_session_handle* handle);
// 1 poisoned, 0 not poisoned (the reader's record belongs to the caller), -1 no record
// or another caller's.
[[nodiscard]] int32_t we_session_is_poisoned(we_session_table* table, uint32_t caller,
                                             const we_reader_id* reader);

// Opens (or returns the caller's existing) connection to the reader. Sweeps the reader's
// poisoned idle records first. Failures: sharing_violation (another caller's), pcsc_error
// "connect" + "session_limit" (64 busy records), pcsc_error "connect" (no adapter), or the
// adapter's mapped failure. The handle (when given) is cleared unless the result is success.
void we_session_open(we_outcome* outcome, we_session_table* table, we_pcsc_adapter* adapter, uint32_t caller,
                     const we_reader_id* reader, int32_t shareMode, uint64_t deadline,
                     we_session_handle* handle);
// Closes the caller's connection with the disposition (WE_DISPOSITION_*). During an
// exchange the close is handed to the exchange and reported as success at once. A failed
// PC/SC disconnect is reported, but the record is freed anyway; on a poisoned record
// (its handle lost with the service) it is not reported.
void we_session_close(we_outcome* outcome, we_session_table* table, we_pcsc_adapter* adapter, uint32_t caller,
                      const we_reader_id* reader, int32_t disposition);
// One command (with its response chain) on the bound session's connection, without the
// table lock during the exchange. Nothing is sent unless the session is still current
// (we_session_check's outcomes). no_card when the record is poisoned during the exchange
// (its own result is then discarded). *responseLength is 0 unless the result is success.
void we_session_transmit(we_outcome* outcome, we_session_table* table, we_pcsc_adapter* adapter,
                         const we_session_binding* session, const unsigned char* command, size_t commandLength,
                         uint64_t deadline, unsigned char* response, size_t responseCapacity,
                         size_t* responseLength);
// Begins a card transaction on the bound session's connection (we_session_check first), so
// that no other program's commands come between the ones sent until
// we_session_transaction_end; waits for another program's transaction until the deadline
// (timeout "transmit"). While it lasts the connection counts as in flight: a close or
// poisoning meanwhile is applied when it ends. Success only when the session is still
// current once the transaction is had; then end must follow, whatever happens.
void we_session_transaction_begin(we_outcome* outcome, we_session_table* table, we_pcsc_adapter* adapter,
                                  const we_session_binding* session, uint64_t deadline);
// Ends the card transaction begun for the session and applies a close or poisoning that
// came meanwhile.
void we_session_transaction_end(we_session_table* table, we_pcsc_adapter* adapter,
                                const we_session_binding* session);

// The reader's card or the reader went away: every record of the reader is poisoned and
// its security session wiped; idle connections are disconnected (leave) at once, busy
// ones when their exchange ends.
void we_session_poison_reader(we_session_table* table, we_pcsc_adapter* adapter, const we_reader_id* reader);
// The PC/SC service was lost: every record is poisoned and its security session wiped,
// without any PC/SC call; the handles are closed later (open's sweep, close, close_all).
void we_session_poison_all(we_session_table* table);
// At shutdown, after the transaction worker stopped: every record is disconnected (leave)
// and freed, whatever is in flight.
void we_session_close_all(we_session_table* table, we_pcsc_adapter* adapter);
