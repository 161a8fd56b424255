/*
 * Runs a thread that follows the PC/SC readers through the adapter and reports changes as JSON
 * events to the protocol's outbound queue. On each wake it lists readers under the session table's
 * snapshot lock and compares the listing by name with the records from the last listing. It then
 * poisons the sessions of readers that vanished or lost their card, replaces the records, and
 * enqueues events after unlocking. A failed wait or listing enters recovery, which poisons all
 * sessions and re-establishes the adapter on a growing delay. The stop flag, the ended flag and
 * the condition variable are shared with the thread under the watcher's lock.
 */
#include "watcher/watcher.h"

#include <cstring>

#include "diag/diag.h"
#include "platform/alloc.h"
#include "platform/scope.h"
#include "protocol/frame_writer.h"
#include "connections/session_table.h"

namespace {

// --- Events -----------------------------------------------------------------------------

JsonObject* new_event(we_event_kind kind) {
  // An event is an object whose first key is its kind; any failure destroys the partly built
  // object and returns null.
  auto* event = static_cast<JsonObject*>(we_malloc(sizeof(JsonObject)));
  if (event == nullptr) return nullptr;
  JsonObject_init(event);
  JsonValue value;
  if (!JsonValue_initInt64(&value, kind)) {
    we_event_destroy(event);
    return nullptr;
  }
  bool appended = JsonObject_appendKeyValue(event, WE_KEY_EVENT, &value);
  JsonValue_destroy(&value);
  if (!appended) {
    we_event_destroy(event);
    return nullptr;
  }
  return event;
}

bool append_index(JsonObject* event, size_t index) {
  // The index is sent as a signed 64-bit integer, so a size_t above INT64_MAX is refused rather
  // than turned negative.
  if (index > static_cast<size_t>(INT64_MAX)) return false;
  JsonValue value;
  if (!JsonValue_initInt64(&value, static_cast<int64_t>(index))) return false;
  bool appended = JsonObject_appendKeyValue(event, WE_KEY_EVENT_READER_INDEX, &value);
  JsonValue_destroy(&value);
  return appended;
}

JsonObject* readers_event(we_event_kind kind, const char* const* names, size_t count) {
  // Null names or a count of 0 yield null, never an event with an empty list.
  if (names == nullptr || count == 0) return nullptr;
  JsonObject* event = new_event(kind);
  if (event == nullptr) return nullptr;
  // Until released, this guard destroys the event on each early return; the array guard always
  // destroys the local array, even after a successful append.
  auto destroy = we::scope_exit([&] { we_event_destroy(event); });
  JsonValue array;
  if (!JsonValue_initArray(&array)) return nullptr;
  auto destroy_array = we::scope_exit([&] { JsonValue_destroy(&array); });
  for (size_t i = 0; i < count; ++i) {
    // A null name is sent as an empty string instead of failing the event.
    const char* name = names[i] != nullptr ? names[i] : "";
    if (!JsonArray_appendString(static_cast<JsonArray*>(array.data), name, std::strlen(name))) return nullptr;
  }
  if (!JsonObject_appendKeyValue(event, WE_KEY_EVENT_READER_NAMES, &array)) return nullptr;
  destroy.release();
  return event;
}

// --- Records ----------------------------------------------------------------------------

char* copy_name(const char* name) {
  const char* text = name != nullptr ? name : "";
  size_t length = std::strlen(text);
  auto* copy = static_cast<char*>(we_malloc(length + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, length + 1);
  return copy;
}

void free_records(we_watcher_record* records, size_t count) {
  if (records == nullptr) return;
  for (size_t i = 0; i < count; ++i) we_free(records[i].name);
  we_free(records);
}

// Replaces the records by copies of the view's entries; -1 (old records kept) on failure.
int32_t records_replace(we_watcher* watcher, const we_reader_view* view) {
  // The new array is complete before the old records are freed, so a failure part way keeps the
  // previous listing. An empty view gives null records and count 0.
  we_watcher_record* fresh = nullptr;
  if (view->count > 0) {
    fresh = static_cast<we_watcher_record*>(we_calloc(view->count, sizeof(we_watcher_record)));
    if (fresh == nullptr) return -1;
  }
  for (size_t i = 0; i < view->count; ++i) {
    const we_reader_entry& entry = view->entries[i];
    we_watcher_record& record = fresh[i];
    record.id = entry.id;
    record.name = copy_name(entry.name);
    if (record.name == nullptr) {
      // Only the first i records hold names; calloc zeroed the rest.
      free_records(fresh, i);
      return -1;
    }
    record.present = entry.present != 0 ? 1 : 0;
    // A longer ATR is not copied, and the record keeps the zero length from calloc.
    if (entry.atrLength <= WE_ATR_MAX) {
      std::memcpy(record.atr, entry.atr, entry.atrLength);
      record.atrLength = entry.atrLength;
    }
  }
  free_records(watcher->records, watcher->recordCount);
  watcher->records = fresh;
  watcher->recordCount = view->count;
  return 0;
}

bool same_name(const char* a, const char* b) {
  return std::strcmp(a != nullptr ? a : "", b != nullptr ? b : "") == 0;
}

// Index of the view entry with this name, or view->count. Readers are few (PC/SC serves a
// handful per context), so a linear search per record is cheap.
size_t find_entry(const we_reader_view* view, const char* name) {
  for (size_t i = 0; i < view->count; ++i) {
    if (same_name(view->entries[i].name, name)) return i;
  }
  return view->count;
}

bool record_named(const we_watcher* watcher, const char* name) {
  for (size_t i = 0; i < watcher->recordCount; ++i) {
    if (same_name(watcher->records[i].name, name)) return true;
  }
  return false;
}

// --- Flags ------------------------------------------------------------------------------

bool stop_requested(we_watcher* watcher) {
  // Until start sets syncReady, the lock is not initialised, so no lock is taken and stop counts
  // as not requested.
  if (watcher->syncReady == 0) return false;
  we::lock_guard hold(&watcher->lock);
  return watcher->stop != 0;
}

uint64_t now(const we_watcher* watcher) { return watcher->clock(watcher->clockContext); }

// Sends one event. A send waiting for room in a full queue ends when the host's stop limits
// output waits (the event is then dropped), so it cannot hold the stop.
void send_event(we_watcher* watcher, JsonObject* event) {
  (void)we_protocol_enqueue_outbound(watcher->protocol, event);  // owns the event; a refusal drops it
}

// --- Listing and comparing --------------------------------------------------------------

struct change_counts {
  size_t removedReaders;
  size_t removedCards;
  size_t insertedCards;
  size_t addedReaders;
  // Used only to decide whether anything is published; the event count differs, because reader
  // additions and removals are each grouped into one event.
  size_t total() const { return removedReaders + removedCards + insertedCards + addedReaders; }
};

// Compares the records with the view, poisoning the connections of every reader that went
// away or lost its card. Snapshot lock held.
change_counts compare_and_poison(we_watcher* watcher, const we_reader_view* view) {
  // Example: records A (card) and B (no card), listing B (card) and C. A is a removed reader and
  // is poisoned, B is an inserted card, C is an added reader, so the total is 3.
  change_counts counts{};
  for (size_t r = 0; r < watcher->recordCount; ++r) {
    const we_watcher_record& record = watcher->records[r];
    size_t e = find_entry(view, record.name);
    // A vanished reader counts only as removed, never also as a card removal.
    if (e == view->count) {
      counts.removedReaders += 1;
      we_session_poison_reader(watcher->sessions, watcher->adapter, &record.id);
    } else if (record.present != 0 && view->entries[e].present == 0) {
      counts.removedCards += 1;
      we_session_poison_reader(watcher->sessions, watcher->adapter, &record.id);
    } else if (record.present == 0 && view->entries[e].present != 0) {
      counts.insertedCards += 1;
    }
  }
  for (size_t e = 0; e < view->count; ++e) {
    if (!record_named(watcher, view->entries[e].name)) counts.addedReaders += 1;
  }
  return counts;
}

void destroy_events(JsonObject** events, size_t count) {
  if (events == nullptr) return;
  for (size_t i = 0; i < count; ++i) we_event_destroy(events[i]);
  we_free(events);
}

// Builds the events in wire order: readers removed, cards removed, cards inserted, readers
// added. Returns the array (count in *built) or null on any allocation failure.
JsonObject** build_events(const we_watcher* watcher, const we_reader_view* view, const change_counts& counts,
                          size_t* built) {
  *built = 0;
  // Reader removals and additions each become one event that names all the affected readers, while
  // each card change gets its own event. The example above needs 1 + 1 + 1 = 3 slots.
  size_t total = (counts.removedReaders > 0 ? 1 : 0) + counts.removedCards + counts.insertedCards +
                 (counts.addedReaders > 0 ? 1 : 0);
  auto* events = static_cast<JsonObject**>(we_calloc(total, sizeof(JsonObject*)));
  if (events == nullptr) return nullptr;
  size_t n = 0;
  // On any early return, this frees the n events built so far and the array; it is released only
  // once every event exists.
  auto fail = we::scope_exit([&] { destroy_events(events, n); });

  // One names buffer serves both reader events in turn, so it is sized for the larger list; its
  // slots point at names in the records or the view.
  size_t name_slots =
      counts.removedReaders > counts.addedReaders ? counts.removedReaders : counts.addedReaders;
  const char** names = nullptr;
  if (name_slots > 0) {
    names = static_cast<const char**>(we_calloc(name_slots, sizeof(const char*)));
    if (names == nullptr) return nullptr;
  }
  auto free_names = we::scope_exit([&] { we_free(names); });

  if (counts.removedReaders > 0) {
    size_t k = 0;
    for (size_t r = 0; r < watcher->recordCount; ++r) {
      if (find_entry(view, watcher->records[r].name) == view->count) names[k++] = watcher->records[r].name;
    }
    if ((events[n] = we_event_readers_removed(names, k)) == nullptr) return nullptr;
    n += 1;
  }
  // Two passes put every card removal ahead of every insertion, whatever order the records are in.
  for (int pass = 0; pass < 2; ++pass) {  // cards removed, then cards inserted
    for (size_t r = 0; r < watcher->recordCount; ++r) {
      const we_watcher_record& record = watcher->records[r];
      size_t e = find_entry(view, record.name);
      if (e == view->count) continue;
      const we_reader_entry& entry = view->entries[e];
      if (pass == 0 && record.present != 0 && entry.present == 0) {
        // Card events carry the reader's index in the new listing, not its position in the
        // records.
        if ((events[n] = we_event_card_removed(e)) == nullptr) return nullptr;
        n += 1;
      } else if (pass == 1 && record.present == 0 && entry.present != 0) {
        // An ATR over WE_ATR_MAX is sent as an empty string, matching records_replace, which does
        // not store it.
        uint64_t atr_length = entry.atrLength <= WE_ATR_MAX ? entry.atrLength : 0;
        if ((events[n] = we_event_card_inserted(e, entry.atr, atr_length)) == nullptr) return nullptr;
        n += 1;
      }
    }
  }
  if (counts.addedReaders > 0) {
    size_t k = 0;
    for (size_t e = 0; e < view->count; ++e) {
      if (!record_named(watcher, view->entries[e].name)) names[k++] = view->entries[e].name;
    }
    if ((events[n] = we_event_readers_added(names, k)) == nullptr) return nullptr;
    n += 1;
  }
  fail.release();
  *built = n;
  return events;
}

// Lists the readers, compares, poisons and (with publish) sends the events for what
// changed. 0, or -1 with the listing's failure in *failure.
int32_t list_diff_publish(we_watcher* watcher, bool publish, we_pcsc_result* failure) {
  // Held from the listing until the records are replaced, so the poisoning and the new records
  // follow one listing.
  we_session_snapshot_lock(watcher->sessions);
  auto unlock = we::scope_exit([&] { we_session_snapshot_unlock(watcher->sessions); });
  const we_reader_view* view = nullptr;
  we_pcsc_result result{};
  watcher->adapter->list(&result, watcher->adapter, &view);
  // A success without a view is turned into a list-readers failure, so recovery runs instead of a
  // null view being read.
  if (result.status == WE_PCSC_OK && view == nullptr) {
    result = we_pcsc_result{WE_PCSC_FAILURE, WE_PCSC_OP_LIST_READERS, 0, 0, nullptr};
  }
  if (result.status != WE_PCSC_OK) {
    *failure = result;
    return -1;
  }

  change_counts counts = compare_and_poison(watcher, view);
  // The baseline listing, or one with no changes, only replaces the records; nothing is sent.
  if (!publish || counts.total() == 0) {
    (void)records_replace(watcher, view);  // on failure the next listing finds the same changes
    return 0;
  }
  size_t built = 0;
  JsonObject** events = build_events(watcher, view, counts, &built);
  if (events == nullptr || records_replace(watcher, view) != 0) {
    // The records keep the old listing: the same changes are found and reported next time.
    destroy_events(events, built);
    return 0;
  }
  // The lock is dropped by hand before sending, so an enqueue waiting for room in a full queue
  // does not hold the snapshot lock; the queue takes each event.
  unlock.release();
  we_session_snapshot_unlock(watcher->sessions);
  for (size_t i = 0; i < built; ++i) send_event(watcher, events[i]);
  we_free(events);
  return 0;
}

// --- Recovery ---------------------------------------------------------------------------

uint64_t retry_delay(uint64_t attempt) {
  // Clamps to the last entry, so attempts past the table keep the last delay; attempt 0 takes the
  // first.
  return WE_WATCHER_RETRY_DELAYS_MS[attempt < WE_WATCHER_RETRY_DELAY_COUNT
                                        ? attempt
                                        : WE_WATCHER_RETRY_DELAY_COUNT - 1];
}

// Waits until delay has passed since start on the watcher's clock, in slices, ending early
// on stop. The start is taken before the retry is logged, so the time the log line takes
// counts towards the delay. False when stop was requested.
bool wait_delay(we_watcher* watcher, uint64_t start, uint64_t delay) {
  // Without initialised synchronisation there is nothing to wait on, so it returns at once as if
  // the delay had passed.
  if (watcher->syncReady == 0) return true;
  we::lock_guard hold(&watcher->lock);
  while (watcher->stop == 0) {
    // Elapsed is recomputed after each wake, so an early wake or a broadcast waits again for the
    // remainder, one slice at most.
    uint64_t elapsed = now(watcher) - start;
    if (elapsed >= delay) break;
    uint64_t remaining = delay - elapsed;
    (void)we_cond_wait_timeout(&watcher->signal, &watcher->lock,
                               remaining < WE_WATCHER_SLICE_MS ? remaining : WE_WATCHER_SLICE_MS);
  }
  return watcher->stop == 0;
}

void log_retry(uint64_t delay) {
  we_diag_fields f{};
  f.hasElapsedMs = true;
  f.elapsedMs = delay;
  we_diag_emit(WE_DIAG_WARNING, WE_DIAG_PCSC_RECOVERY_RETRY, &f);
}

void log_lost(const we_pcsc_result& failure) {
  we_diag_fields f{};
  f.pcscOperation = failure.operation;
  f.hasPcscCode = true;  // logged also when 0
  f.pcscCode = static_cast<int64_t>(failure.pcscCode);
  we_diag_emit(WE_DIAG_ERROR, WE_DIAG_PCSC_SERVICE_LOST, &f);
}

// Marks PC/SC lost and re-establishes it on the retry schedule until a listing succeeds or
// stop is requested. The attempt counter runs across the whole recovery.
void watcher_recover(we_watcher* watcher, const we_pcsc_result* first_failure) {
  // A copy, because a failed listing below overwrites it for the next log line.
  we_pcsc_result failure = *first_failure;
  uint64_t attempt = 0;
  for (;;) {
    // Each pass marks PC/SC unavailable, logs, and poisons every session before the stop check, so
    // these happen even when stop was requested.
    watcher->available.exchange(0);
    log_lost(failure);
    we_session_poison_all(watcher->sessions);
    if (stop_requested(watcher)) return;

    we_pcsc_result result{};
    // The old context is released before a new one is established; a failed establish waits the
    // scheduled delay before each further attempt.
    watcher->adapter->release(&result, watcher->adapter);
    watcher->adapter->establish(&result, watcher->adapter);
    while (result.status != WE_PCSC_OK) {
      const uint64_t start = now(watcher);
      const uint64_t delay = retry_delay(attempt);
      log_retry(delay);
      if (!wait_delay(watcher, start, delay)) return;
      attempt += 1;
      watcher->adapter->establish(&result, watcher->adapter);
    }
    // The listing is compared with the records from before the loss, so changes made meanwhile are
    // reported once the service is back.
    if (list_diff_publish(watcher, true, &failure) == 0) {
      watcher->available.exchange(1);
      we_diag_emit(WE_DIAG_INFO, WE_DIAG_PCSC_SERVICE_RECOVERED, nullptr);
      return;
    }
    // A failed listing waits and restarts the pass with the listing's failure, marking, logging
    // and poisoning again. The attempt count is not reset, so the delay keeps growing.
    const uint64_t start = now(watcher);
    const uint64_t delay = retry_delay(attempt);
    log_retry(delay);
    if (!wait_delay(watcher, start, delay)) return;
    attempt += 1;
  }
}

// --- Thread -----------------------------------------------------------------------------

void* watcher_thread(void* argument) {
  auto* watcher = static_cast<we_watcher*>(argument);
  we_pcsc_result failure{};
  // The first listing is the baseline: readers present at start-up are not announced.
  if (list_diff_publish(watcher, false, &failure) != 0) watcher_recover(watcher, &failure);
  while (!stop_requested(watcher)) {
    we_pcsc_result result{};
    we_wait_event event = WE_WAIT_NONE;
    // Waits with no deadline; a cancelled wait skips the listing and loops back to the stop check.
    watcher->adapter->wait(&result, watcher->adapter, WE_NO_DEADLINE, &event);
    if (result.status != WE_PCSC_OK) {
      watcher_recover(watcher, &result);
    } else if (event != WE_WAIT_CANCELLED) {
      if (list_diff_publish(watcher, true, &failure) != 0) watcher_recover(watcher, &failure);
    }
  }
  // Ended is set and broadcast under the lock, so we_watcher_stop, waiting on the same condition,
  // sees it and stops cancelling.
  we::lock_guard hold(&watcher->lock);
  watcher->ended = 1;
  we_cond_broadcast(&watcher->signal);
  return nullptr;
}

}  // namespace

// --- Events -----------------------------------------------------------------------------

JsonObject* we_event_card_inserted(size_t index, const unsigned char* atr, uint64_t atrLength) {
  JsonObject* event = new_event(WE_EVENT_CARD_INSERTED);
  if (event == nullptr) return nullptr;
  auto destroy = we::scope_exit([&] { we_event_destroy(event); });
  if (!append_index(event, index)) return nullptr;
  UTF8String hex;
  UTF8String_init(&hex);
  auto free_hex = we::scope_exit([&] { UTF8String_destroy(&hex); });
  // The ATR becomes uppercase hex, so 3B 8F gives "3B8F". A null or empty ATR leaves the string
  // empty with null bytes, hence the "" passed below.
  if (atr != nullptr && atrLength > 0 && !UTF8String_pushBytesAsHex(&hex, atrLength, atr)) return nullptr;
  JsonValue value;
  if (!JsonValue_initString(&value, hex.length > 0 ? hex.bytes : "", hex.length)) return nullptr;
  bool appended = JsonObject_appendKeyValue(event, WE_KEY_EVENT_ATR, &value);
  JsonValue_destroy(&value);
  if (!appended) return nullptr;
  destroy.release();
  return event;
}

JsonObject* we_event_card_removed(size_t index) {
  JsonObject* event = new_event(WE_EVENT_CARD_REMOVED);
  if (event == nullptr) return nullptr;
  if (!append_index(event, index)) {
    we_event_destroy(event);
    return nullptr;
  }
  return event;
}

JsonObject* we_event_readers_added(const char* const* names, size_t count) {
  return readers_event(WE_EVENT_READERS_ADDED, names, count);
}

JsonObject* we_event_readers_removed(const char* const* names, size_t count) {
  return readers_event(WE_EVENT_READERS_REMOVED, names, count);
}

void we_event_destroy(JsonObject* event) { we_reply_destroy(event); }

// --- Watcher ----------------------------------------------------------------------------

int32_t we_watcher_start(we_watcher* watcher, we_pcsc_adapter* adapter, we_session_table* sessions,
                         we_protocol* protocol, we_watcher_clock_fn clock, void* clockContext) {
  // Every field is cleared before the arguments are checked, so a failed start leaves started 0
  // and we_watcher_stop then does nothing.
  if (watcher == nullptr) return -1;
  watcher->adapter = nullptr;
  watcher->sessions = nullptr;
  watcher->protocol = nullptr;
  watcher->clock = nullptr;
  watcher->clockContext = nullptr;
  watcher->syncReady = 0;
  watcher->records = nullptr;
  watcher->recordCount = 0;
  watcher->stop = 0;
  watcher->available.store(0);
  watcher->thread = we_thread{};
  watcher->started = 0;
  watcher->ended = 0;
  if (adapter == nullptr || sessions == nullptr || protocol == nullptr || clock == nullptr) return -1;
  watcher->adapter = adapter;
  watcher->sessions = sessions;
  watcher->protocol = protocol;
  watcher->clock = clock;
  watcher->clockContext = clockContext;
  // Reported as available before the thread runs; only recovery clears it.
  watcher->available.exchange(1);
  if (we_mutex_init(&watcher->lock) != 0) return -1;
  if (we_cond_init(&watcher->signal) != 0) {
    we_mutex_destroy(&watcher->lock);
    return -1;
  }
  // Set before the thread starts, because the thread's stop checks and waits read it to decide
  // whether to lock.
  watcher->syncReady = 1;
  if (we_thread_start(&watcher->thread, watcher_thread, watcher) != 0) {
    we_cond_destroy(&watcher->signal);
    we_mutex_destroy(&watcher->lock);
    watcher->syncReady = 0;
    return -1;
  }
  watcher->started = 1;
  return 0;
}

void we_watcher_stop(we_watcher* watcher) {
  if (watcher == nullptr || watcher->started == 0) return;
  {
    we::lock_guard hold(&watcher->lock);
    watcher->stop = 1;
    // Wakes a retry wait in wait_delay, which then sees stop and returns false.
    we_cond_broadcast(&watcher->signal);
  }
  // Cancel until the thread has ended: pcsc-lite loses a cancel that arrives just before
  // its wait registers, and that wait would then run its whole slice.
  for (;;) {
    we_pcsc_result ignored{};
    watcher->adapter->cancel(&ignored, watcher->adapter);
    bool ended;
    {
      we::lock_guard hold(&watcher->lock);
      // Waits at most one slice for the thread's broadcast of ended before cancelling again.
      if (watcher->ended == 0)
        (void)we_cond_wait_timeout(&watcher->signal, &watcher->lock, WE_WATCHER_SLICE_MS);
      ended = watcher->ended != 0;
    }
    if (ended) break;
  }
  (void)we_thread_join(&watcher->thread, nullptr);
  watcher->started = 0;
  // The records are freed only after the join, because the thread reads and replaces them until it
  // ends.
  free_records(watcher->records, watcher->recordCount);
  watcher->records = nullptr;
  watcher->recordCount = 0;
  we_cond_destroy(&watcher->signal);
  we_mutex_destroy(&watcher->lock);
  watcher->syncReady = 0;
}

bool we_watcher_pcsc_available(const we_watcher* watcher) {
  // A null watcher counts as available.
  return watcher == nullptr || watcher->available.load() != 0;
}
