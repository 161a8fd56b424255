// Replies to the extension: the reply envelope, the 17 wire error codes with their fixed
// messages, the optional error detail and the outcome record of operations that end either
// in success or in an error reply.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text/json.h"
#include "text/utf8_string.h"

// Wire error codes; the wire shows the code name. WE_ERROR_NONE (one past the last code)
// marks a successful outcome and has no name or message.
enum we_error_code : int32_t {
  WE_ERROR_INVALID_REQUEST = 0,
  WE_ERROR_UNKNOWN_COMMAND = 1,
  WE_ERROR_FRAME_TOO_LARGE = 2,
  WE_ERROR_MALFORMED_FRAME = 3,
  WE_ERROR_READER_NOT_FOUND = 4,
  WE_ERROR_NO_CARD = 5,
  WE_ERROR_SHARING_VIOLATION = 6,
  WE_ERROR_NOT_OWNER = 7,
  WE_ERROR_PCSC_ERROR = 8,
  WE_ERROR_CARD_PROTOCOL_ERROR = 9,
  WE_ERROR_ENVELOPE_INVALID = 10,
  WE_ERROR_SIGNATURE_INVALID = 11,
  WE_ERROR_REPLAY = 12,
  WE_ERROR_INVALID_BUNDLE = 13,
  WE_ERROR_PARSE_ERROR = 14,
  WE_ERROR_TIMEOUT = 15,
  WE_ERROR_INTERNAL_ERROR = 16,
  WE_ERROR_NONE = 17,
};
inline constexpr int32_t WE_ERROR_CODE_COUNT = 17;

// Code number -> wire name and fixed English message.
inline constexpr const char* WE_ERROR_CODE_NAMES[WE_ERROR_CODE_COUNT] = {
    "invalid_request",  "unknown_command",   "frame_too_large", "malformed_frame", "reader_not_found",
    "no_card",          "sharing_violation", "not_owner",       "pcsc_error",      "card_protocol_error",
    "envelope_invalid", "signature_invalid", "replay",          "invalid_bundle",  "parse_error",
    "timeout",          "internal_error",
};
inline constexpr const char* WE_ERROR_MESSAGES[WE_ERROR_CODE_COUNT] = {
    "Invalid request.",
    "Unknown command.",
    "Frame exceeds the size limit.",
    "Malformed native-messaging frame.",
    "Reader not found.",
    "No card is present.",
    "Reader is in use.",
    "Caller does not own the connection.",
    "PC/SC operation failed.",
    "Card protocol error.",
    "Command envelope is invalid.",
    "Command signature is invalid.",
    "Command has already been used.",
    "Command bundle is invalid.",
    "Card response could not be parsed.",
    "Operation timed out.",
    "Internal bridge error.",
};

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

// Optional detail of an error reply. Built by the caller (usually on its stack), zeroed
// first; the texts are borrowed and must outlive the reply being built.
struct we_error_detail {
  const char* operation;  // failed operation: a PC/SC operation or a command-level name
  const char* field;      // request or bundle key at fault
  const char* reason;     // short reason word
  bool hasRetryable;
  int32_t retryable;  // non-zero = true
  bool hasPcscCode;
  int64_t pcscCode;  // the PC/SC return value as its unsigned 32-bit value
  bool hasLimitBytes;
  int64_t limitBytes;
  bool hasActualBytes;
  int64_t actualBytes;
};

// Result of an operation that ends in success (code WE_ERROR_NONE, empty detail) or in an
// error reply (code and detail).
struct we_outcome {
  we_error_code code;
  we_error_detail detail;
};

// Name / message of a code; null for a number outside 0-16.
const char* we_error_code_name(int32_t code);
const char* we_error_message(int32_t code);

// True for null, and when operation, field and reason are null and no presence flag is set.
bool we_error_detail_is_empty(const we_error_detail* detail);
// Appends the set detail keys to object, in wire order. False on allocation failure and
// when nothing is set (then nothing is appended).
[[nodiscard]] bool we_error_detail_to_json(const we_error_detail* detail, JsonObject* object);

// New error reply {"i":id|null,"error":{"code","message"[,"detail"]}}; null when memory runs
// out or the code is not one of the 17 codes. The detail is copied.
[[nodiscard]] JsonObject* we_reply_error(const char* correlationId, int32_t code,
                                         const we_error_detail* detail);
// New success reply {"i":id|null, payload members...}; null when memory runs out or the
// payload holds a reserved key. The payload is copied; the caller keeps it. Null payload
// gives a reply with "i" only.
[[nodiscard]] JsonObject* we_reply_success(const char* correlationId, const JsonObject* payload);
// Wipes, destroys and frees a reply (replies may carry session values). Null allowed.
void we_reply_destroy(JsonObject* reply);
// Appends the compact JSON text of the reply to text.
[[nodiscard]] bool we_reply_serialize(const JsonObject* reply, UTF8String* text);
