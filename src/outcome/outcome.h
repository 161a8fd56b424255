// Error codes of replies, their fixed messages, the optional error detail and the outcome
// record of operations that end either in success or in an error reply. Free of JSON, so
// the card layer and the protocol both use it without depending on each other.
#pragma once

#include <cstdint>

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

// Operation names carried in error details ("operation") and in card results.
inline constexpr const char* WE_PCSC_OP_ESTABLISH_CONTEXT = "establish_context";
inline constexpr const char* WE_PCSC_OP_RELEASE_CONTEXT = "release_context";
inline constexpr const char* WE_PCSC_OP_LIST_READERS = "list_readers";
inline constexpr const char* WE_PCSC_OP_CONNECT = "connect";
inline constexpr const char* WE_PCSC_OP_DISCONNECT = "disconnect";
inline constexpr const char* WE_PCSC_OP_TRANSMIT = "transmit";
inline constexpr const char* WE_PCSC_OP_WAIT_STATUS = "wait_status";
inline constexpr const char* WE_PCSC_OP_CANCEL_STATUS_WAIT = "cancel_status_wait";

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
constexpr const char* we_error_code_name(int32_t code) {
  return code < 0 || code >= WE_ERROR_CODE_COUNT ? nullptr : WE_ERROR_CODE_NAMES[code];
}
constexpr const char* we_error_message(int32_t code) {
  return code < 0 || code >= WE_ERROR_CODE_COUNT ? nullptr : WE_ERROR_MESSAGES[code];
}

// True for null, and when operation, field and reason are null and no presence flag is set.
constexpr bool we_error_detail_is_empty(const we_error_detail* detail) {
  return detail == nullptr ||
         (detail->operation == nullptr && detail->field == nullptr && detail->reason == nullptr &&
          !detail->hasRetryable && !detail->hasPcscCode && !detail->hasLimitBytes && !detail->hasActualBytes);
}

static_assert(sizeof(WE_ERROR_CODE_NAMES) / sizeof(WE_ERROR_CODE_NAMES[0]) == WE_ERROR_NONE);
static_assert(sizeof(WE_ERROR_MESSAGES) / sizeof(WE_ERROR_MESSAGES[0]) == WE_ERROR_NONE);
