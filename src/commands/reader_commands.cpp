/*
 * Answers the list_readers, connect and disconnect requests using the dispatch context's PC/SC
 * binding. Every handler first runs common_checks. connect and disconnect then run caller_of,
 * which takes the owner from the correlation id, and resolve, which finds the reader. A step that
 * cannot go on fills an early reply, and the handler returns it unchanged. list_readers builds its
 * payload while holding the session table's snapshot lock and publishes the caller's reader order
 * from that same view. connect opens the session, begins the security session and replies with the
 * ATR, nonce and next counter; disconnect closes the session.
 */
#include "commands/reader_commands.h"

#include <sodium.h>

#include <cstring>

#include "auth/security_session.h"
#include "card/pcsc_result.h"
#include "watcher/watcher.h"
#include "platform/os.h"
#include "platform/scope.h"
#include "connections/reader_addressing.h"
#include "connections/session_table.h"
#include "text/base64.h"

namespace {

// Characters of an unpadded base64url 32-byte nonce, and the buffer that holds them.
inline constexpr size_t kNonceTextLength = 43;
// Holds the 43 nonce characters plus the terminating NUL; connect accepts the encoding only when
// it returns exactly 43 characters.
inline constexpr size_t kNonceTextSize = 44;
// Largest integer a JSON number carries exactly in every reader (2^53 - 1).
inline constexpr uint64_t kMaxJsonInteger = 9007199254740991ULL;

we_handler_result reply(JsonObject* object) { return we_handler_result{object, false}; }

we_handler_result error(const char* id, we_error_code code, const we_error_detail* detail) {
  return reply(we_reply_error(id, code, detail));
}

we_handler_result internal_error(const char* id) { return error(id, WE_ERROR_INTERNAL_ERROR, nullptr); }

we_handler_result outcome_reply(const char* id, const we_outcome& outcome) {
  return error(id, outcome.code, &outcome.detail);
}

// The checks every reader command makes first. Fills *early with the reply when the
// command cannot go on; null binding pointers give the unbound reply, a watcher in
// recovery the retryable pcsc_error.
bool common_checks(we_dispatch_context* dispatch, we_inbound* request, const char* operation,
                   we_handler_result* early) {
  const we_pcsc_binding& binding = dispatch->pcscBinding;
  // An unbound adapter or session table is reported before availability, and the recovery check is
  // made only when a watcher is bound.
  if (binding.adapter == nullptr || binding.sessions == nullptr) {
    *early = we_command_pcsc_unbound(dispatch, request);
    return false;
  }
  if (binding.watcher != nullptr && !we_watcher_pcsc_available(binding.watcher)) {
    *early = reply(we_command_pcsc_unavailable(request->correlationId, operation));
    return false;
  }
  return true;
}

// The owner of connections is the leading number of the correlation id. An id whose
// number does not fit 32 bits names no caller: the request itself is at fault
// (invalid_request on "i"), not the bridge.
bool caller_of(const we_inbound* request, uint32_t* caller, we_handler_result* early) {
  we_caller_id_status status = we_caller_id_of(request->correlationId, caller);
  if (status == WE_CALLER_ID_OK) return true;
  we_outcome outcome{};
  // The status is turned into an outcome, so the reply carries that outcome's code and detail.
  we_caller_id_error(status, &outcome);
  *early = outcome_reply(request->correlationId, outcome);
  return false;
}

// Resolves the request's reader; fills *early with the error reply when it is not found.
bool resolve(we_dispatch_context* dispatch, const we_inbound* request, uint32_t caller,
             we_resolved_reader* resolved, we_handler_result* early) {
  const we_pcsc_binding& binding = dispatch->pcscBinding;
  we_command_resolve_reader(resolved, binding.adapter, binding.sessions, binding.callerOrders, caller,
                            request);
  // Request errors keep the resolver's own code and detail; every other unresolved status is
  // reported as a PC/SC error built from resolved->pcsc.
  switch (resolved->status) {
    case WE_RESOLVED:
      return true;
    case WE_RESOLVE_REQUEST_ERROR:
      *early = error(request->correlationId, resolved->errorCode, &resolved->detail);
      return false;
    default:
      *early = reply(we_pcsc_error_reply(request->correlationId, &resolved->pcsc));
      return false;
  }
}

// One list_readers entry: {"n", "a", "readerId"}.
bool append_reader(JsonArray* readers, const we_reader_entry& entry) {
  JsonValue item;
  if (!JsonValue_initObject(&item)) return false;
  // item is destroyed on every path, including after it has been appended to the array.
  auto destroy = we::scope_exit([&] { JsonValue_destroy(&item); });
  auto* object = static_cast<JsonObject*>(item.data);
  char id_text[WE_READER_ID_TEXT_LENGTH + 1];
  we_reader_id_encode(&entry.id, id_text);
  // A reported ATR length above WE_ATR_MAX is cut down to WE_ATR_MAX, so no more than WE_ATR_MAX
  // bytes are hex-encoded from entry.atr.
  uint64_t atr_length = entry.atrLength <= WE_ATR_MAX ? entry.atrLength : WE_ATR_MAX;
  // The chain stops at the first failed append, and the partly built item is destroyed without
  // reaching the array.
  return we_command_append_string(object, WE_KEY_READER_NAME, entry.name) == 0 &&
         we_command_append_atr_hex(object, WE_KEY_READER_ATR, entry.atr, atr_length) == 0 &&
         we_command_append_string(object, WE_KEY_READER_ID, id_text) == 0 && JsonArray_append(readers, &item);
}

bool build_list_payload(JsonObject* payload, const we_reader_view* view) {
  JsonValue readers;
  if (!JsonValue_initArray(&readers)) return false;
  auto destroy = we::scope_exit([&] { JsonValue_destroy(&readers); });
  // One failed entry fails the whole list; the handler then answers internal_error instead of
  // sending a shortened list.
  for (size_t i = 0; i < view->count; ++i) {
    if (!append_reader(static_cast<JsonArray*>(readers.data), view->entries[i])) return false;
  }
  return JsonObject_appendKeyValue(payload, WE_KEY_READERS, &readers);
}

}  // namespace

int32_t append_counter(JsonObject* object, uint64_t counter) {
  // Counters above 2^53 - 1 are refused rather than rounded: 2^53 returns -1, while 2^53 - 1
  // passes, so the cast to int64_t below cannot go negative.
  if (object == nullptr || counter > kMaxJsonInteger) return -1;
  JsonValue value;
  if (!JsonValue_initInt64(&value, static_cast<int64_t>(counter))) return -1;
  bool appended = JsonObject_appendKeyValue(object, WE_KEY_NEXT_SESSION_COUNTER, &value);
  JsonValue_destroy(&value);
  return appended ? 0 : -1;
}

we_handler_result we_command_list_readers(void* context, we_inbound* request) {
  auto* dispatch = static_cast<we_dispatch_context*>(context);
  // Without a context or request there is no correlation id to answer, so the handler returns no
  // reply object.
  if (dispatch == nullptr || request == nullptr) return reply(nullptr);
  const char* id = request->correlationId;
  we_handler_result early{};
  if (!common_checks(dispatch, request, WE_PCSC_OP_LIST_READERS, &early)) return early;
  const we_pcsc_binding& binding = dispatch->pcscBinding;

  // The view is valid only while the snapshot lock is held, and the caller's order is
  // published from the same view the reply shows.
  we_session_snapshot_lock(binding.sessions);
  auto unlock = we::scope_exit([&] { we_session_snapshot_unlock(binding.sessions); });
  const we_reader_view* view = nullptr;
  we_pcsc_result result{};
  // The view points into data guarded by the snapshot lock. unlock was declared before payload, so
  // it runs last and the lock stays held through building the reply and publishing the order.
  binding.adapter->list(&result, binding.adapter, &view);
  if (result.status != WE_PCSC_OK) return reply(we_pcsc_error_reply(id, &result));
  // A success that yields no view is answered as a plain PC/SC failure of list_readers with zero
  // codes.
  if (view == nullptr) {
    we_pcsc_result missing{WE_PCSC_FAILURE, WE_PCSC_OP_LIST_READERS, 0, 0, nullptr};
    return reply(we_pcsc_error_reply(id, &missing));
  }

  JsonObject payload;
  JsonObject_init(&payload);
  auto destroy = we::scope_exit([&] { JsonObject_destroy(&payload); });
  if (!build_list_payload(&payload, view)) return internal_error(id);
  JsonObject* success = we_reply_success_take(id, &payload);
  if (success == nullptr) return internal_error(id);
  uint32_t caller = 0;
  // The order is published only after the reply object exists. An id without a valid caller still
  // receives the list but publishes no order.
  if (binding.callerOrders != nullptr && we_caller_id_of(id, &caller) == WE_CALLER_ID_OK) {
    we_caller_orders_publish(binding.callerOrders, caller, view);  // a failure keeps the old order
  }
  return reply(success);
}

we_handler_result we_command_connect(void* context, we_inbound* request) {
  auto* dispatch = static_cast<we_dispatch_context*>(context);
  if (dispatch == nullptr || request == nullptr) return reply(nullptr);
  const char* id = request->correlationId;
  we_handler_result early{};
  if (!common_checks(dispatch, request, WE_PCSC_OP_CONNECT, &early)) return early;
  uint32_t caller = 0;
  if (!caller_of(request, &caller, &early)) return early;
  we_resolved_reader resolved{};
  if (!resolve(dispatch, request, caller, &resolved, &early)) return early;
  // A reader without a card ends here with no_card, before any session is opened.
  if (resolved.reader.present == 0) return error(id, WE_ERROR_NO_CARD, nullptr);

  const we_pcsc_binding& binding = dispatch->pcscBinding;
  // This single deadline, 30 seconds from now, bounds both the session open and the
  // security-session bootstrap.
  const uint64_t deadline = we_deadline_after(we_os_monotonic_ms(), WE_CONNECT_TIMEOUT_MS);
  // Shared maps to WE_SHARE_SHARED and exclusive to 0; any other share mode reaches the adapter as
  // WE_SHARE_UNKNOWN (255).
  int32_t share = WE_SHARE_UNKNOWN;
  if (request->shareMode == WE_SHARE_MODE_SHARED) share = WE_SHARE_SHARED;
  if (request->shareMode == WE_SHARE_MODE_EXCLUSIVE) share = 0;

  we_outcome opened{};
  we_session_open(&opened, binding.sessions, binding.adapter, caller, &resolved.reader.id, share, deadline,
                  nullptr);
  if (opened.code != WE_ERROR_NONE) return outcome_reply(id, opened);

  we_security_session snapshot{};
  char nonce_text[kNonceTextSize] = {};
  // Registered before the bootstrap begins, so the snapshot is ended and the nonce text zeroed on
  // every return, failures included.
  auto wipe = we::scope_exit([&] {
    we_security_session_end(&snapshot);
    sodium_memzero(nonce_text, sizeof nonce_text);
  });
  we_outcome begun{};
  we_security_session_begin(&begun, binding.sessions, binding.adapter, binding.keyStore, caller, deadline,
                            &resolved.reader.id, &snapshot);
  if (begun.code != WE_ERROR_NONE) return outcome_reply(id, begun);

  JsonObject payload;
  JsonObject_init(&payload);
  // The payload is wiped rather than just destroyed because it holds the session nonce.
  auto destroy = we::scope_exit([&] { JsonObject_wipe(&payload); });
  uint64_t atr_length = resolved.reader.atrLength <= WE_ATR_MAX ? resolved.reader.atrLength : WE_ATR_MAX;
  // A failed ATR append, a nonce encoding of any length other than 43, or a failed counter append
  // is answered as internal_error.
  if (we_command_append_atr_hex(&payload, WE_KEY_CONNECT_ATR, resolved.reader.atr, atr_length) != 0 ||
      we_base64url_encode(snapshot.nonce, sizeof snapshot.nonce, nonce_text, sizeof nonce_text) !=
          kNonceTextLength ||
      we_command_append_string(&payload, WE_KEY_SESSION_NONCE, nonce_text) != 0 ||
      append_counter(&payload, snapshot.next_counter) != 0) {
    return internal_error(id);
  }
  // The payload's members move into the reply: no second copy of the nonce to wipe.
  JsonObject* success = we_reply_success_take(id, &payload);
  if (success == nullptr) return internal_error(id);
  return reply(success);
}

we_handler_result we_command_disconnect(void* context, we_inbound* request) {
  auto* dispatch = static_cast<we_dispatch_context*>(context);
  if (dispatch == nullptr || request == nullptr) return reply(nullptr);
  const char* id = request->correlationId;
  we_handler_result early{};
  if (!common_checks(dispatch, request, WE_PCSC_OP_DISCONNECT, &early)) return early;
  uint32_t caller = 0;
  if (!caller_of(request, &caller, &early)) return early;
  we_resolved_reader resolved{};
  if (!resolve(dispatch, request, caller, &resolved, &early)) return early;

  const we_pcsc_binding& binding = dispatch->pcscBinding;
  we_outcome closed{};
  // Disconnect needs no card presence check; the session is closed with the leave disposition, so
  // the card is neither reset nor powered down.
  we_session_close(&closed, binding.sessions, binding.adapter, caller, &resolved.reader.id,
                   WE_DISPOSITION_LEAVE);
  if (closed.code != WE_ERROR_NONE) return outcome_reply(id, closed);
  return reply(we_reply_success(id, nullptr));
}
