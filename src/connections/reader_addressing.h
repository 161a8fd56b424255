// Reader addressing: the caller id of a request, the reader order each caller received
// from its last list_readers, and the resolution of a request's reader address ("readerId"
// or position "r") against a fresh listing, shared by the card commands. Also the small
// JSON helpers with which those commands build their payloads.
//
// Used only by the main thread, always under the session table's snapshot lock; the
// caller orders need no lock of their own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "card/pcsc_result.h"
#include "card/reader_db.h"
#include "outcome/outcome.h"
#include "text/json.h"

struct we_pcsc_adapter;
struct we_session_table;
struct we_inbound;

// Result of we_caller_id_of. A correlation id that passed request validation always
// starts with digits, so NONE there is the program's own fault (internal_error), while
// TOO_LARGE is the client's (a leading number above 4294967295: invalid_request "i").
enum we_caller_id_status : int32_t {
  WE_CALLER_ID_OK = 0,
  WE_CALLER_ID_NONE = -1,       // null, or the first character is not a decimal digit
  WE_CALLER_ID_TOO_LARGE = -2,  // the leading number does not fit 32 bits
};

// The caller id: the decimal number at the start of the correlation id ("17.3" -> 17).
// *caller (when given) is set only on WE_CALLER_ID_OK.
[[nodiscard]] we_caller_id_status we_caller_id_of(const char* correlationId, uint32_t* caller);
// The reply outcome of a correlation id without caller id: invalid_request with field "i"
// for WE_CALLER_ID_TOO_LARGE, internal_error without detail otherwise.
void we_caller_id_error(we_caller_id_status status, we_outcome* outcome);

inline constexpr size_t WE_CALLER_ORDER_SLOTS = 32;

struct we_caller_order {
  int32_t inUse;
  uint64_t stamp;  // publication counter at the slot's last creation or publication
  uint32_t caller;
  we_reader_id* order;  // owned (we_malloc); reader ids of the caller's last list_readers reply
  size_t orderCount;
};

// Embedded in the application record; with more than 32 callers the least recently
// published slot is given to the new caller.
struct we_caller_orders {
  we_caller_order slots[WE_CALLER_ORDER_SLOTS];
  uint64_t counter;
};

// All zero.
void we_caller_orders_init(we_caller_orders* orders);
// Frees every order and clears every slot and the counter. Null allowed; safe twice.
void we_caller_orders_destroy(we_caller_orders* orders);
// Records the view's reader order for the caller (list_readers, after its success reply
// was built, snapshot lock held). A failed copy leaves the caller's previous order.
void we_caller_orders_publish(we_caller_orders* orders, uint32_t caller, const we_reader_view* view);
// The reader id at the index of the caller's published order, or of the view when the
// caller has no slot. 0, or -1 (negative or too large index, no slot and no view).
[[nodiscard]] int32_t we_caller_orders_resolve(const we_caller_orders* orders, uint32_t caller, int64_t index,
                                               const we_reader_view* view, we_reader_id* id);

// Status of a resolution.
enum we_resolve_status : int32_t {
  WE_RESOLVED = 0,
  WE_RESOLVE_REQUEST_ERROR = 1,  // errorCode and detail
  WE_RESOLVE_PCSC_FAILURE = 2,   // pcsc
};

struct we_resolved_reader {
  we_resolve_status status;
  we_reader_entry reader;  // id, present flag, ATR of the resolved reader; name null
  we_error_code errorCode;
  we_error_detail detail;  // field "readerId" or "r" (or nothing)
  we_pcsc_result pcsc;
};

// Lists the readers through the adapter and resolves the request's reader address, all
// under the table's snapshot lock. The result is a copy, valid after the lock is gone.
// readerId: an undecodable text gives invalid_request "readerId", an unlisted reader
// reader_not_found "readerId"; "r": an index outside the caller's order or a reader gone
// since gives reader_not_found "r"; neither form: invalid_request without detail.
void we_command_resolve_reader(we_resolved_reader* out, we_pcsc_adapter* adapter, we_session_table* table,
                               we_caller_orders* orders, uint32_t caller, const we_inbound* request);

// Appends key: text (null text: the empty string). 0 or -1.
[[nodiscard]] int32_t we_command_append_string(JsonObject* object, const char* key, const char* text);
// Appends key: upper-case hexadecimal text of the bytes (null or none: the empty string).
[[nodiscard]] int32_t we_command_append_atr_hex(JsonObject* object, const char* key,
                                                const unsigned char* bytes, size_t length);
// pcsc_error with detail {"operation": operation, "retryable": true}: the reply of a card
// command while the PC/SC service is lost. Null only when memory is exhausted.
[[nodiscard]] JsonObject* we_command_pcsc_unavailable(const char* correlationId, const char* operation);
