// Replies to the extension: the reply envelope and the JSON form of the error codes and
// details of outcome/outcome.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "outcome/outcome.h"
#include "text/json.h"
#include "text/utf8_string.h"

// Envelope keys. "i" is the correlation id in requests, acknowledgements and replies.
inline constexpr const char* WE_KEY_CORRELATION_ID = "i";
inline constexpr const char* WE_KEY_ERROR = "error";
inline constexpr const char* WE_KEY_EVENT = "e";  // marks event messages
inline constexpr const char* WE_KEY_INCOMPLETE = "incomplete";
// Keys of the error object.
inline constexpr const char* WE_KEY_ERROR_CODE = "code";
inline constexpr const char* WE_KEY_ERROR_MESSAGE = "message";
inline constexpr const char* WE_KEY_ERROR_DETAIL = "detail";
// Keys of the detail object, in wire order.
inline constexpr const char* WE_KEY_DETAIL_OPERATION = "operation";
inline constexpr const char* WE_KEY_DETAIL_FIELD = "field";
inline constexpr const char* WE_KEY_DETAIL_REASON = "reason";
inline constexpr const char* WE_KEY_DETAIL_RETRYABLE = "retryable";
inline constexpr const char* WE_KEY_DETAIL_PCSC_CODE = "pcscCode";
inline constexpr const char* WE_KEY_DETAIL_LIMIT_BYTES = "limitBytes";
inline constexpr const char* WE_KEY_DETAIL_ACTUAL_BYTES = "actualBytes";
// A success payload may not use these keys: the envelope owns them.
inline constexpr const char* WE_REPLY_RESERVED_KEYS[] = {"e", "i", "error", "incomplete"};

// Appends the set detail keys to object, in wire order. False on allocation failure and
// when nothing is set (then nothing is appended).
[[nodiscard]] bool we_error_detail_to_json(const we_error_detail* detail, JsonObject* object);

// New error reply {"i":id|null,"error":{"code","message"[,"detail"]}}; null when memory runs
// out or the code is not one of the 17 codes. The detail is copied.
[[nodiscard]] JsonObject* we_reply_error(const char* correlationId, int32_t code,
                                         const we_error_detail* detail);
// New success reply {"i":id|null, payload members...}; null when memory runs out or the
// payload holds a reserved key. The payload is copied; the caller keeps it (and wipes it
// if it held secrets). Null payload gives a reply with "i" only.
[[nodiscard]] JsonObject* we_reply_success(const char* correlationId, const JsonObject* payload);
// The same, moving the payload's members into the reply instead of copying them (for
// payloads with session values or card data). Takes the members in every case: on return
// *payload is empty, and on failure its members were wiped. The record itself stays the
// caller's (it may live on the stack). Null payload gives a reply with "i" only.
[[nodiscard]] JsonObject* we_reply_success_take(const char* correlationId, JsonObject* payload);
// Wipes, destroys and frees a reply (replies may carry session values). Null allowed.
void we_reply_destroy(JsonObject* reply);
// Appends the compact JSON text of the reply to text.
[[nodiscard]] bool we_reply_serialize(const JsonObject* reply, UTF8String* text);
