/*
 * Turns raw PC/SC return codes into outcome records, and those records into reply errors.
 * classify_result fills a we_pcsc_result by searching a fixed table for the low 32 bits of the
 * code. A code the table lacks becomes a non-retryable generic failure. we_pcsc_error_map maps the
 * record's status to a reply error code and copies its operation, reason, retry flag and code into
 * the detail, and we_pcsc_error_reply builds the reply from those. The deadline helpers reserve
 * the all-ones value for "no deadline" and keep sums from wrapping into it.
 */
#include "card/pcsc_result.h"

namespace {

// One table row: a raw code, the outcome class it maps to, and whether that class of loss may be
// retried.
struct Classification {
  uint32_t code;
  we_pcsc_status status;
  bool retryable;
};

// Codes that mean something finer than a generic failure. Retryable entries are the ones
// where the service or the context itself was lost.
constexpr Classification kClassifications[] = {
    {WE_SCARD_S_SUCCESS, WE_PCSC_OK, false},
    {WE_SCARD_F_INTERNAL_ERROR, WE_PCSC_FAILURE, true},
    {WE_SCARD_E_INVALID_HANDLE, WE_PCSC_FAILURE, true},
    {WE_SCARD_E_SYSTEM_CANCELLED, WE_PCSC_FAILURE, true},
    {WE_SCARD_F_COMM_ERROR, WE_PCSC_FAILURE, true},
    {WE_SCARD_E_NO_SERVICE, WE_PCSC_FAILURE, true},
    {WE_SCARD_E_SERVICE_STOPPED, WE_PCSC_FAILURE, true},
    {WE_SCARD_E_UNKNOWN_READER, WE_PCSC_READER_NOT_FOUND, false},
    {WE_SCARD_E_READER_UNAVAILABLE, WE_PCSC_READER_NOT_FOUND, false},
    {WE_SCARD_E_TIMEOUT, WE_PCSC_TIMEOUT, false},
    {WE_SCARD_E_SHARING_VIOLATION, WE_PCSC_SHARING_VIOLATION, false},
    {WE_SCARD_E_NO_SMARTCARD, WE_PCSC_NO_CARD, false},
    {WE_SCARD_W_UNRESPONSIVE_CARD, WE_PCSC_NO_CARD, false},
    {WE_SCARD_W_UNPOWERED_CARD, WE_PCSC_NO_CARD, false},
    {WE_SCARD_W_REMOVED_CARD, WE_PCSC_NO_CARD, false},
    {WE_SCARD_E_PROTO_MISMATCH, WE_PCSC_PROTOCOL, false},
    {WE_SCARD_E_NOT_TRANSACTED, WE_PCSC_PROTOCOL, false},
    {WE_SCARD_W_RESET_CARD, WE_PCSC_PROTOCOL, false},
};

// Only the specific classes get their own reply code; WE_PCSC_FAILURE and WE_PCSC_OK both reach
// the default.
we_error_code error_code_for(we_pcsc_status status) {
  switch (status) {
    case WE_PCSC_READER_NOT_FOUND:
      return WE_ERROR_READER_NOT_FOUND;
    case WE_PCSC_NO_CARD:
      return WE_ERROR_NO_CARD;
    case WE_PCSC_SHARING_VIOLATION:
      return WE_ERROR_SHARING_VIOLATION;
    case WE_PCSC_TIMEOUT:
      return WE_ERROR_TIMEOUT;
    case WE_PCSC_NOT_OWNER:
      return WE_ERROR_NOT_OWNER;
    case WE_PCSC_PROTOCOL:
      return WE_ERROR_CARD_PROTOCOL_ERROR;
    default:
      // A "success" handed in as a failure, or a status from nowhere, is still a failure.
      return WE_ERROR_PCSC_ERROR;
  }
}

}  // namespace

uint64_t we_deadline_after(uint64_t now_ms, uint64_t timeout_ms) {
  // Compares against the room left below the sentinel instead of adding, so nothing wraps. With
  // now 10 the room is UINT64_MAX-10: a timeout of UINT64_MAX-11 gives the real deadline
  // UINT64_MAX-1, and any larger timeout gives WE_NO_DEADLINE.
  if (timeout_ms >= WE_NO_DEADLINE - now_ms) return WE_NO_DEADLINE;
  return now_ms + timeout_ms;
}

bool we_deadline_passed(uint64_t deadline, uint64_t now_ms) {
  return deadline != WE_NO_DEADLINE && now_ms >= deadline;
}

void classify_result(we_pcsc_result* result, int64_t code, const char* operation) {
  if (result == nullptr) return;
  // PC/SC codes are 32-bit; LONG is wider on some platforms and may be sign-extended.
  const uint32_t code32 = static_cast<uint32_t>(code);
  // Defaults are written first, so a code absent from the table ends as a non-retryable
  // WE_PCSC_FAILURE. The reason is cleared even for listed codes.
  result->status = WE_PCSC_FAILURE;
  result->operation = operation;
  result->pcscCode = code32;
  result->retryable = 0;
  result->reason = nullptr;
  // Linear search over distinct codes; the loop stops at the first match.
  for (const Classification& entry : kClassifications) {
    if (entry.code == code32) {
      result->status = entry.status;
      result->retryable = entry.retryable ? 1 : 0;
      break;
    }
  }
}

void we_pcsc_error_map(const we_pcsc_result* result, we_error_code* code, we_error_detail* detail) {
  // Cleared before anything else so no stale field survives, even when the result is null.
  if (detail != nullptr) *detail = we_error_detail{};
  if (result == nullptr) {
    if (code != nullptr) *code = WE_ERROR_PCSC_ERROR;
    return;
  }
  if (code != nullptr) *code = error_code_for(result->status);
  if (detail == nullptr) return;
  detail->operation = result->operation;
  detail->reason = result->reason;
  // A retry hint is reported only for the generic class; the specific classes carry none.
  if (result->status == WE_PCSC_FAILURE) {
    detail->hasRetryable = true;
    detail->retryable = result->retryable != 0 ? 1 : 0;
  }
  // A zero code is success or not from PC/SC, so the detail then reports no code.
  if (result->pcscCode != 0) {
    detail->hasPcscCode = true;
    // Only the low 32 bits are a PC/SC code; keeps the detail's signed field non-negative.
    detail->pcscCode = static_cast<int64_t>(result->pcscCode & 0xFFFFFFFFu);
  }
}

JsonObject* we_pcsc_error_reply(const char* correlationId, const we_pcsc_result* result) {
  we_error_code code = WE_ERROR_PCSC_ERROR;
  we_error_detail detail{};
  we_pcsc_error_map(result, &code, &detail);
  JsonObject* reply = we_reply_error(correlationId, code, &detail);
  // When the detailed reply cannot be built, falls back to a bare internal_error reply.
  if (reply != nullptr) return reply;
  return we_reply_error(correlationId, WE_ERROR_INTERNAL_ERROR, nullptr);
}
