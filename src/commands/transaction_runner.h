// The transaction runner: verified transceive commands run one at a time on a worker
// thread, so the main thread keeps reading requests while a card works. It owns a queue of
// eight transactions with reservations (a place is promised before the session counter is
// consumed), the worker, each transaction's final reply, and the fingerprint prompt: before
// a command marked "RequireFingerPrint" the extension is asked and the command waits for
// its acknowledgement, the command's deadline, the end of its session or the stop.
//
// A transaction runs only on the session it was admitted for (its binding): the runner
// listens to the session table, and when that session ends (the connection closed,
// poisoned, or its security session begun again) the transaction ends then, queued or
// waiting at its prompt, without sending anything more; every exchange checks the binding
// again.
//
// Threads: the main thread starts, stops, reserves, releases, submits and acknowledges; the
// worker executes and finishes. The runner's lock is a leaf: it is never held while calling
// into the session table, the adapter or the outbound queue (only the transaction_queued
// line is logged under it, and the log takes no lock).
#pragma once

#include <cstddef>
#include <cstdint>

#include "bundle/apdu_bundle.h"
#include "card/reader_db.h"
#include "connections/session_table.h"
#include "platform/thread.h"
#include "outcome/outcome.h"
#include "protocol/protocol.h"

struct we_pcsc_adapter;
struct we_transaction_runner;

// Places in the queue, besides the transaction being executed.
inline constexpr size_t WE_TRANSACTION_QUEUE_SIZE = 8;
// How often a waiting prompt looks at its connection.
inline constexpr uint64_t WE_PROMPT_POLL_MS = 100;

// The fingerprint prompt: {"i":…,"d":"DEADBEEF","p":{"key":"RequireFingerPrint","type":"message"}}.
inline constexpr const char* WE_PROMPT_KEY_VALUE = "d";
inline constexpr const char* WE_PROMPT_VALUE = "DEADBEEF";
inline constexpr const char* WE_PROMPT_KEY_PROMPT = "p";
inline constexpr const char* WE_PROMPT_KEY_KEY = "key";
inline constexpr const char* WE_PROMPT_KEY_TYPE = "type";
inline constexpr const char* WE_PROMPT_FINGERPRINT = "RequireFingerPrint";
inline constexpr const char* WE_PROMPT_TYPE_MESSAGE = "message";
// The final reply's member holding the result text.
inline constexpr const char* WE_TRANSCEIVE_KEY_RESULT = "d";

enum we_transaction_state : int32_t {
  WE_TRANSACTION_QUEUED = 0,
  WE_TRANSACTION_RUNNING = 1,
  WE_TRANSACTION_WAITING_ACK = 2,
  WE_TRANSACTION_FINISHED = 3,
};

// One verified transceive; owned by the runner from submission until it is finished.
struct we_transaction {
  char* correlationId;  // owned copy of the request's "i"; every message carries it
  uint32_t caller;
  we_reader_id reader;
  we_apdu_bundle bundle;          // owned, moved out of the verification
  uint64_t counter;               // the session counter the command consumed
  uint64_t createdAt;             // monotonic ms; base of every command deadline
  int32_t state;                  // we_transaction_state; under the runner's lock
  int32_t acknowledged;           // set by an acknowledgement, never cleared; under the lock
  we_transaction_runner* runner;  // set at submission
  we_prepared_reply fallback;     // internal_error for this id, sent when no other reply can be
  we_session_binding session;     // the session it was admitted for; set before submission
  // Set (once) when its session ended: the outcome it ends with. Under the runner's lock.
  we_outcome ended;
};

struct we_transaction_runner {
  we_mutex lock;  // leaf lock; guards everything below and each queued/current transaction's state
  we_cond signal;
  int32_t primitivesReady;  // lock and signal exist (made by the first start)
  we_thread worker;
  int32_t running;                                   // the worker was started and not yet stopped
  int32_t stopping;                                  // stop was requested
  we_transaction* queue[WE_TRANSACTION_QUEUE_SIZE];  // ring, owned
  size_t head;
  size_t count;
  size_t reserved;          // places promised by reserve and not yet used
  we_transaction* current;  // being executed by the worker, or null
  // Not owned.
  we_session_table* sessions;
  we_pcsc_adapter* adapter;
  we_protocol* protocol;  // outbound queue for prompts and replies
};

// Zeroes everything. Cannot fail.
void we_transaction_runner_init(we_transaction_runner* runner);
// Stores the references, listens to the session table for ended sessions and starts the
// worker. 0, or -1 with nothing running.
[[nodiscard]] int32_t we_transaction_runner_start(we_transaction_runner* runner, we_session_table* sessions,
                                                  we_pcsc_adapter* adapter, we_protocol* protocol);
// Nothing when not running. Otherwise refuses new work, lets the worker finish every queued
// transaction (those not yet begun are answered with timeout, a waiting prompt ends with
// timeout) and joins it: every transaction has had its final reply queued when this returns.
// The worker may block on a full outbound queue; the host limits those waits when it begins
// to stop (we_frame_writer_limit_waits), so a browser that stopped reading cannot hold it.
void we_transaction_runner_stop(we_transaction_runner* runner);
// Frees what a stopped runner still holds (its lock and signal). Accepts an initialised or
// stopped runner; safe twice. Stops a running one first.
void we_transaction_runner_destroy(we_transaction_runner* runner);

// A transaction for the request; takes over the bundle's contents (the caller's bundle is
// left empty, also on failure, when it is destroyed). Null when the correlation id or the
// bundle is null, or on allocation failure. Makes the transaction's fallback reply ahead, so
// that it is answered even when memory runs out later.
[[nodiscard]] we_transaction* we_transaction_new(const char* correlationId, uint32_t caller,
                                                 const we_reader_id* reader, we_apdu_bundle* bundle,
                                                 uint64_t counter, uint64_t createdAt);
// Destroys the bundle and frees the record. Null allowed.
void we_transaction_destroy(we_transaction* transaction);

// Promises a place: 0 when the runner is running, not stopping, and fewer than eight
// transactions are queued or promised; else -1.
[[nodiscard]] int32_t we_transaction_reserve(we_transaction_runner* runner);
// Gives back a promised place that will not be used.
void we_transaction_release(we_transaction_runner* runner);
// Queues the transaction (using a promised place); the runner owns it from now on. When
// the runner is not running or is stopping, the transaction is answered with timeout at
// once, on the calling thread, and freed.
void we_transaction_submit(we_transaction_runner* runner, we_transaction* transaction);
// Releases a waiting prompt: 0 when the current transaction is waiting for an
// acknowledgement and has this caller and exactly this correlation id; else -1 (the
// dispatcher then answers acknowledgement_not_pending).
[[nodiscard]] int32_t we_transaction_acknowledge(we_transaction_runner* runner, const char* correlationId,
                                                 uint32_t caller);
