/*
 * Resolves card-command reader addresses and keeps each caller's last published reader order. The
 * caller id is parsed from the leading digits of a correlation id. A request's readerId or
 * position is resolved against a listing taken under the session table's snapshot lock, and the
 * matched entry is copied out so the result outlives the lock. Up to 32 callers keep a copied id
 * order, and the least recently stamped slot is reused when all are taken. Small helpers append
 * string or hex members to JSON objects.
 */
#include "connections/reader_addressing.h"

#include <cstring>

#include "card/pcsc_adapter.h"
#include "platform/alloc.h"
#include "platform/scope.h"
#include "protocol/inbound.h"
#include "protocol/reply.h"
#include "connections/session_table.h"
#include "text/utf8_string.h"

namespace {

// Beyond this a further digit would leave 32 bits (and, long before that, 64).
constexpr uint64_t kLastSafeBeforeDigit = 429496729;
// The largest value that a 32-bit caller id can hold.
constexpr uint64_t kCallerIdMax = 4294967295;

// A linear scan of the 32 slots that matches only slots in use.
we_caller_order* slot_of(we_caller_orders* orders, uint32_t caller) {
  for (we_caller_order& slot : orders->slots) {
    if (slot.inUse != 0 && slot.caller == caller) return &slot;
  }
  return nullptr;
}

const we_caller_order* slot_of(const we_caller_orders* orders, uint32_t caller) {
  for (const we_caller_order& slot : orders->slots) {
    if (slot.inUse != 0 && slot.caller == caller) return &slot;
  }
  return nullptr;
}

// A linear scan by id equality. Null means the reader is not in this listing.
const we_reader_entry* entry_of(const we_reader_view* view, const we_reader_id* id) {
  for (size_t i = 0; i < view->count; ++i) {
    if (we_reader_id_equal(&view->entries[i].id, id)) return &view->entries[i];
  }
  return nullptr;
}

// A null field leaves the detail empty, so the reply has no detail member.
void request_error(we_resolved_reader* out, we_error_code code, const char* field) {
  out->status = WE_RESOLVE_REQUEST_ERROR;
  out->errorCode = code;
  out->detail.field = field;
}

void pcsc_failure(we_resolved_reader* out, const we_pcsc_result& result) {
  out->status = WE_RESOLVE_PCSC_FAILURE;
  out->pcsc = result;
}

void resolve_in_view(we_resolved_reader* out, we_caller_orders* orders, uint32_t caller,
                     const we_inbound* request, const we_reader_view* view) {
  we_reader_id id{};
  const we_reader_entry* entry = nullptr;
  if (request->addressing == WE_ADDRESSING_ID) {
    const char* text = request->readerId;
    // Covers both a missing readerId text and text that does not decode.
    if (text == nullptr || we_reader_id_decode(text, std::strlen(text), &id) != 0) {
      return request_error(out, WE_ERROR_INVALID_REQUEST, WE_KEY_READER_ID);
    }
    entry = entry_of(view, &id);
    if (entry == nullptr) return request_error(out, WE_ERROR_READER_NOT_FOUND, WE_KEY_READER_ID);
  } else if (request->addressing == WE_ADDRESSING_POSITION) {
    // The index is resolved through the caller's published order, and the resulting id must still
    // be in the current listing. A reader removed since list_readers therefore gives
    // reader_not_found "r".
    if (orders == nullptr || we_caller_orders_resolve(orders, caller, request->readerIndex, view, &id) != 0 ||
        (entry = entry_of(view, &id)) == nullptr) {
      return request_error(out, WE_ERROR_READER_NOT_FOUND, WE_KEY_READER_POSITION);
    }
  } else {
    return request_error(out, WE_ERROR_INVALID_REQUEST, nullptr);
  }
  out->status = WE_RESOLVED;
  out->reader.id = entry->id;
  out->reader.present = entry->present;
  // The name stays null, so the result holds no pointer into the adapter's view.
  out->reader.name = nullptr;
  // The ATR length is clamped to WE_ATR_MAX, so the memcpy below stays inside out->reader.atr.
  out->reader.atrLength = entry->atrLength < WE_ATR_MAX ? entry->atrLength : WE_ATR_MAX;
  std::memcpy(out->reader.atr, entry->atr, out->reader.atrLength);
}

int32_t append_text(JsonObject* object, const char* key, const char* text, size_t length) {
  if (object == nullptr || key == nullptr) return -1;
  JsonValue value;
  JsonValue_init(&value);
  auto guard = we::scope_exit([&] { JsonValue_destroy(&value); });
  // The string builder takes a length of 0 to mean "up to the NUL", so empty text is
  // always passed as "".
  if (!JsonValue_initString(&value, length == 0 ? "" : text, length)) return -1;
  return JsonObject_appendKeyValue(object, key, &value) ? 0 : -1;
}

}  // namespace

we_caller_id_status we_caller_id_of(const char* correlationId, uint32_t* caller) {
  if (correlationId == nullptr || correlationId[0] < '0' || correlationId[0] > '9') return WE_CALLER_ID_NONE;
  uint64_t value = 0;
  for (const char* p = correlationId; *p >= '0' && *p <= '9'; ++p) {
    // The check runs before each multiply. Example: 429496730 followed by another digit is refused
    // here. 429496729 passes this check, becomes 4294967299 with a final 9, and is caught at the
    // limit check. The guard also keeps very long digit runs from overflowing 64 bits.
    if (value > kLastSafeBeforeDigit) return WE_CALLER_ID_TOO_LARGE;
    value = value * 10 + static_cast<uint64_t>(*p - '0');
  }
  if (value > kCallerIdMax) return WE_CALLER_ID_TOO_LARGE;
  // The leading digits end at the first non-digit, so "17.3" gives caller 17.
  if (caller != nullptr) *caller = static_cast<uint32_t>(value);
  return WE_CALLER_ID_OK;
}

void we_caller_id_error(we_caller_id_status status, we_outcome* outcome) {
  if (outcome == nullptr) return;
  *outcome = we_outcome{};
  if (status == WE_CALLER_ID_TOO_LARGE) {
    outcome->code = WE_ERROR_INVALID_REQUEST;
    outcome->detail.field = WE_KEY_CORRELATION_ID;
  } else {
    outcome->code = WE_ERROR_INTERNAL_ERROR;
  }
}

void we_caller_orders_init(we_caller_orders* orders) {
  if (orders != nullptr) std::memset(static_cast<void*>(orders), 0, sizeof *orders);
}

void we_caller_orders_destroy(we_caller_orders* orders) {
  if (orders == nullptr) return;
  // Frees each slot's order, then zeroes every slot and the publication counter.
  for (we_caller_order& slot : orders->slots) we_free(slot.order);
  std::memset(static_cast<void*>(orders), 0, sizeof *orders);
}

void we_caller_orders_publish(we_caller_orders* orders, uint32_t caller, const we_reader_view* view) {
  if (orders == nullptr) return;
  // Reuses the caller's existing slot. Otherwise it takes the first free slot, or evicts the slot
  // with the smallest stamp when all 32 are in use.
  we_caller_order* slot = slot_of(orders, caller);
  if (slot == nullptr) {
    we_caller_order* oldest = nullptr;
    for (we_caller_order& candidate : orders->slots) {
      if (candidate.inUse == 0) {
        slot = &candidate;
        break;
      }
      // Stamps strictly increase with each publication, so the smallest stamp marks the least
      // recently published slot.
      if (oldest == nullptr || candidate.stamp < oldest->stamp) oldest = &candidate;
    }
    if (slot == nullptr) slot = oldest;
    we_free(slot->order);
    *slot = we_caller_order{};
    slot->inUse = 1;
    slot->caller = caller;
    // A new slot is stamped at once, so it ages even if no order is stored below.
    slot->stamp = ++orders->counter;
  }
  // A null view only creates or keeps the slot and leaves its order unchanged.
  if (view == nullptr) return;
  we_reader_id* order = nullptr;
  // An empty listing stores a null order with count 0, replacing any earlier order.
  if (view->count > 0) {
    if (view->entries == nullptr) return;
    order = static_cast<we_reader_id*>(we_calloc(view->count, sizeof(we_reader_id)));
    // A failed allocation keeps the slot's previous order and stamp.
    if (order == nullptr) return;
    for (size_t i = 0; i < view->count; ++i) order[i] = view->entries[i].id;
  }
  we_free(slot->order);
  slot->order = order;
  slot->orderCount = view->count;
  slot->stamp = ++orders->counter;
}

int32_t we_caller_orders_resolve(const we_caller_orders* orders, uint32_t caller, int64_t index,
                                 const we_reader_view* view, we_reader_id* id) {
  if (index < 0 || id == nullptr) return -1;
  const uint64_t at = static_cast<uint64_t>(index);
  const we_caller_order* slot = orders != nullptr ? slot_of(orders, caller) : nullptr;
  // A caller with a slot is resolved only against its published order. Example: with an order of 3
  // readers, index 3 gives -1 even if the current view has more readers.
  if (slot != nullptr) {
    if (at >= slot->orderCount) return -1;
    *id = slot->order[at];
    return 0;
  }
  // A caller that has never published falls back to the view's current order.
  if (view == nullptr || at >= view->count) return -1;
  *id = view->entries[at].id;
  return 0;
}

void we_command_resolve_reader(we_resolved_reader* out, we_pcsc_adapter* adapter, we_session_table* table,
                               we_caller_orders* orders, uint32_t caller, const we_inbound* request) {
  if (out == nullptr) return;
  std::memset(static_cast<void*>(out), 0, sizeof *out);
  out->errorCode = WE_ERROR_NONE;
  we_pcsc_result failed{};
  failed.status = WE_PCSC_FAILURE;
  // Failures before the adapter lists anything are reported as a failed list_readers operation.
  failed.operation = WE_PCSC_OP_LIST_READERS;
  if (adapter == nullptr) return pcsc_failure(out, failed);
  if (request == nullptr) return request_error(out, WE_ERROR_INVALID_REQUEST, nullptr);

  // The snapshot lock covers both the listing and the resolution. The scope guard releases it on
  // every return.
  we_session_snapshot_lock(table);
  auto unlock = we::scope_exit([&] { we_session_snapshot_unlock(table); });
  we_pcsc_result result{};
  const we_reader_view* view = nullptr;
  adapter->list(&result, adapter, &view);
  if (result.status != WE_PCSC_OK) return pcsc_failure(out, result);
  // A successful listing with no view is still treated as a failure.
  if (view == nullptr) return pcsc_failure(out, failed);
  resolve_in_view(out, orders, caller, request, view);
}

int32_t we_command_append_string(JsonObject* object, const char* key, const char* text) {
  // Null text becomes length 0 and is appended as "".
  return append_text(object, key, text, text != nullptr ? std::strlen(text) : 0);
}

int32_t we_command_append_atr_hex(JsonObject* object, const char* key, const unsigned char* bytes,
                                  size_t length) {
  // Null or zero-length bytes give an empty string member.
  if (bytes == nullptr || length == 0) return append_text(object, key, nullptr, 0);
  UTF8String hex;
  UTF8String_init(&hex);
  auto guard = we::scope_exit([&] { UTF8String_destroy(&hex); });
  if (!UTF8String_pushBytesAsHex(&hex, length, bytes)) return -1;
  // Returns -1 if hex conversion fails, before anything is appended.
  return append_text(object, key, hex.bytes, hex.length);
}

JsonObject* we_command_pcsc_unavailable(const char* correlationId, const char* operation) {
  we_error_detail detail{};
  // The detail carries the operation and retryable flag but no reason.
  detail.operation = operation;
  detail.hasRetryable = true;
  detail.retryable = 1;
  return we_reply_error(correlationId, WE_ERROR_PCSC_ERROR, &detail);
}
