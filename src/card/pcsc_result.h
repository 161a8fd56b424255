// Outcome of every card operation: the result record, its outcome classes, the
// classification of raw PC/SC return codes, the deadline convention of card operations,
// and the one mapping from a failed card operation to an error reply.
#pragma once

#include <cstdint>

#include "outcome/outcome.h"
#include "protocol/reply.h"
#include "text/json.h"

// Outcome classes. Each failure class becomes one reply error code (we_pcsc_error_map).
enum we_pcsc_status : int32_t {
  WE_PCSC_OK = 0,
  WE_PCSC_READER_NOT_FOUND = 1,   // reader_not_found
  WE_PCSC_NO_CARD = 2,            // no_card
  WE_PCSC_SHARING_VIOLATION = 3,  // sharing_violation
  WE_PCSC_TIMEOUT = 4,            // timeout
  WE_PCSC_NOT_OWNER = 5,          // not_owner
  WE_PCSC_PROTOCOL = 6,           // card_protocol_error
  WE_PCSC_FAILURE = 7,            // pcsc_error
};

// Names of the card operations (we_pcsc_result.operation) are the WE_PCSC_OP_* of
// outcome/outcome.h, shared with error details.

// PC/SC return codes the program tells apart, as the platform defines them (the real back
// end checks these against its headers at compile time). Codes are 32-bit and positive:
// compare them for equality, never by sign.
inline constexpr uint32_t WE_SCARD_S_SUCCESS = 0x00000000u;
inline constexpr uint32_t WE_SCARD_F_INTERNAL_ERROR = 0x80100001u;
inline constexpr uint32_t WE_SCARD_E_CANCELLED = 0x80100002u;
inline constexpr uint32_t WE_SCARD_E_INVALID_HANDLE = 0x80100003u;
inline constexpr uint32_t WE_SCARD_E_INSUFFICIENT_BUFFER = 0x80100008u;
inline constexpr uint32_t WE_SCARD_E_UNKNOWN_READER = 0x80100009u;
inline constexpr uint32_t WE_SCARD_E_TIMEOUT = 0x8010000Au;
inline constexpr uint32_t WE_SCARD_E_SHARING_VIOLATION = 0x8010000Bu;
inline constexpr uint32_t WE_SCARD_E_NO_SMARTCARD = 0x8010000Cu;
inline constexpr uint32_t WE_SCARD_E_PROTO_MISMATCH = 0x8010000Fu;
inline constexpr uint32_t WE_SCARD_E_SYSTEM_CANCELLED = 0x80100012u;
inline constexpr uint32_t WE_SCARD_F_COMM_ERROR = 0x80100013u;
inline constexpr uint32_t WE_SCARD_E_NOT_TRANSACTED = 0x80100016u;
inline constexpr uint32_t WE_SCARD_E_READER_UNAVAILABLE = 0x80100017u;
inline constexpr uint32_t WE_SCARD_E_NO_SERVICE = 0x8010001Du;
inline constexpr uint32_t WE_SCARD_E_SERVICE_STOPPED = 0x8010001Eu;
inline constexpr uint32_t WE_SCARD_E_NO_READERS_AVAILABLE = 0x8010002Eu;
inline constexpr uint32_t WE_SCARD_W_UNRESPONSIVE_CARD = 0x80100066u;
inline constexpr uint32_t WE_SCARD_W_UNPOWERED_CARD = 0x80100067u;
inline constexpr uint32_t WE_SCARD_W_RESET_CARD = 0x80100068u;
inline constexpr uint32_t WE_SCARD_W_REMOVED_CARD = 0x80100069u;

// Finer reasons set by the chained APDU exchange.
inline constexpr const char* WE_PCSC_REASON_RESPONSE_OVERFLOW = "response_overflow";
inline constexpr const char* WE_PCSC_REASON_SHORT_RESPONSE = "short_response";
inline constexpr const char* WE_PCSC_REASON_GET_RESPONSE_LIMIT = "get_response_limit";

// Outcome of one card operation; every operation fills all of it. Success is WE_PCSC_OK
// with operation set, pcscCode 0, retryable 0 and reason null.
struct we_pcsc_result {
  we_pcsc_status status;
  const char* operation;  // static text, WE_PCSC_OP_*
  uint64_t pcscCode;      // raw PC/SC code zero-extended from 32 bits; 0 when not from PC/SC
  int32_t retryable;      // non-zero: the service or context was lost; retry after re-establishing
  const char* reason;     // static text or null (WE_PCSC_REASON_*)
};

// Deadlines are absolute we_os_monotonic_ms times; all bits set means none.
inline constexpr uint64_t WE_NO_DEADLINE = UINT64_MAX;
// now + timeout, or WE_NO_DEADLINE when the sum would overflow.
[[nodiscard]] uint64_t we_deadline_after(uint64_t now_ms, uint64_t timeout_ms);
// True when a real deadline has been reached (now >= deadline); never for WE_NO_DEADLINE.
[[nodiscard]] bool we_deadline_passed(uint64_t deadline, uint64_t now_ms);

// Fills the whole result from a PC/SC return code (the LONG of the PC/SC call; only its low
// 32 bits count) and the operation name.
void classify_result(we_pcsc_result* result, int64_t code, const char* operation);
// Reply error code and detail for a failed result. The detail's texts borrow the result's
// static texts. A null result gives pcsc_error with an empty detail.
void we_pcsc_error_map(const we_pcsc_result* result, we_error_code* code, we_error_detail* detail);
// Error reply for a failed result; an internal_error reply without detail when that cannot
// be built; null only when even that fails.
[[nodiscard]] JsonObject* we_pcsc_error_reply(const char* correlationId, const we_pcsc_result* result);
