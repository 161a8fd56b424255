// The reader watcher: a thread that follows the PC/SC readers for the life of the bridge.
// It waits for changes through the adapter, lists the readers after each one, compares the
// listing with the one it published before and tells the extension through event messages
// (readers removed, card removed, card inserted, readers added). It poisons the connections
// of every reader whose card or which itself went away. When PC/SC is lost it marks the
// service unavailable, poisons every connection and re-establishes the context on a fixed
// schedule until a listing succeeds again.
//
// Locks: `lock` is a leaf. It guards stop and ended, and is never held
// while calling the adapter, the session table or the outbound queue. The watcher takes the
// session snapshot lock (then, inside poisoning, the table lock) around every listing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "card/pcsc_adapter.h"
#include "platform/thread.h"
#include "protocol/protocol.h"
#include "text/json.h"

struct we_session_table;

// Event messages: "e" identifies them (replies never carry it).
enum we_event_kind : int64_t {
  WE_EVENT_CARD_INSERTED = 1,  // "r": reader index, "d": ATR as upper-case hex
  WE_EVENT_CARD_REMOVED = 2,   // "r"
  WE_EVENT_READERS_ADDED = 3,  // "n": array of reader names
  WE_EVENT_READERS_REMOVED = 4,
};
inline constexpr const char* WE_KEY_EVENT_READER_INDEX = "r";
inline constexpr const char* WE_KEY_EVENT_ATR = "d";
inline constexpr const char* WE_KEY_EVENT_READER_NAMES = "n";

// Delays before the recovery attempts: the n-th attempt waits the n-th entry, every later
// one the last.
inline constexpr uint64_t WE_WATCHER_RETRY_DELAYS_MS[] = {100, 250, 500, 1000, 2000, 5000};
inline constexpr size_t WE_WATCHER_RETRY_DELAY_COUNT =
    sizeof(WE_WATCHER_RETRY_DELAYS_MS) / sizeof(WE_WATCHER_RETRY_DELAYS_MS[0]);
// Longest stretch a recovery delay or the stop waits without looking at its flags again.
inline constexpr uint64_t WE_WATCHER_SLICE_MS = 20;

// Monotonic milliseconds; the host passes we_os_monotonic_ms through app_now_ms.
using we_watcher_clock_fn = uint64_t (*)(void* context);

// One reader of the last published listing.
struct we_watcher_record {
  we_reader_id id;
  char* name;  // owned copy
  int32_t present;
  unsigned char atr[WE_ATR_MAX];
  uint64_t atrLength;  // 0 when the listing reported more than WE_ATR_MAX bytes
};

struct we_watcher {
  we_pcsc_adapter* adapter;    // not owned
  we_session_table* sessions;  // not owned; also provides the snapshot lock
  we_protocol* protocol;       // not owned; event output
  we_watcher_clock_fn clock;
  void* clockContext;
  we_mutex lock;   // leaf: stop, ended
  we_cond signal;  // wakes recovery delays and the stop
  int32_t syncReady;
  we_watcher_record* records;  // owned; written only by the watcher thread
  size_t recordCount;
  int32_t stop;
  std::atomic<int32_t> available;  // PC/SC usable; read by any thread without the lock
  we_thread thread;
  int32_t started;  // the thread runs or has ended and must be joined (main thread only)
  int32_t ended;    // the thread body has returned
};

// Event messages: new objects, or null when memory runs out. readers_added / removed give
// null for a count of 0 or no names. A null ATR or length 0 gives "d":"".
[[nodiscard]] JsonObject* we_event_card_inserted(size_t index, const unsigned char* atr, uint64_t atrLength);
[[nodiscard]] JsonObject* we_event_card_removed(size_t index);
[[nodiscard]] JsonObject* we_event_readers_added(const char* const* names, size_t count);
[[nodiscard]] JsonObject* we_event_readers_removed(const char* const* names, size_t count);
// Destroys and frees an event; null allowed.
void we_event_destroy(JsonObject* event);

// Zeroes the watcher, stores its collaborators (all required), marks PC/SC available and
// starts the thread. 0, or -1 with nothing left running.
[[nodiscard]] int32_t we_watcher_start(we_watcher* watcher, we_pcsc_adapter* adapter,
                                       we_session_table* sessions, we_protocol* protocol,
                                       we_watcher_clock_fn clock, void* clockContext);
// Stops the thread and frees the records. Prompt in every case: the cancel of a running wait
// is repeated until the thread has ended (a cancel that reaches PC/SC just before the wait
// registers is lost there) and recovery delays end at the signal. A send blocked on a full
// outbound queue ends once the caller has limited the writer's waits
// (we_frame_writer_limit_waits), as the host does before it stops the watcher; the event is
// then dropped. Null, a watcher that never started and a second call do nothing.
void we_watcher_stop(we_watcher* watcher);
// True when the watcher is null or PC/SC is usable (not in recovery).
[[nodiscard]] bool we_watcher_pcsc_available(const we_watcher* watcher);
