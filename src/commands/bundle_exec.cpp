/*
 * Runs an APDU bundle against a session's card as a list of alternatives, then renders the outcome
 * as JSON text. we_execute_bundle sends the commands in order inside one card transaction, begun
 * at the first command that passes the hook and ended by a scope guard on every return. The first
 * response ending in 90 00 is parsed and decides. Any other status word, or a coded PC/SC failure,
 * moves on to the next command, and for the last command its raw response or PC/SC code becomes
 * the result. we_transceive_result_to_text measures the text to reserve it once, then writes it,
 * and we_transceive_result_destroy wipes and frees what the result owns.
 */
#include "commands/bundle_exec.h"

#include <sodium.h>

#include <cstring>

#include "bundle/apdu_parse.h"
#include "platform/alloc.h"
#include "platform/scope.h"
#include "connections/session_table.h"

namespace {

// A command's deadline when base + timeout overflows: the largest real deadline
// (all bits set means no deadline at all).
constexpr uint64_t kLatestDeadline = UINT64_MAX - 1;

// The whole detail is reset with the code so no field of an earlier outcome leaks into this one.
void set_outcome(we_outcome* outcome, we_error_code code) {
  outcome->code = code;
  outcome->detail = we_error_detail{};
}

// Clamps to the latest real deadline instead of producing WE_NO_DEADLINE; for example, base 5 with
// timeout UINT64_MAX-5 gives UINT64_MAX-1.
uint64_t command_deadline(uint64_t base_ms, uint64_t timeout_ms) {
  return base_ms > kLatestDeadline - timeout_ms ? kLatestDeadline : base_ms + timeout_ms;
}

// The catch-all PC/SC class with a code of its own (a communication error, a reset card):
// the card may still take another alternative, and the last command reports the code.
bool is_coded_pcsc_failure(const we_outcome& outcome) {
  // A pcsc_error needs both a retry flag and a nonzero code in its detail to count as an
  // alternative-level failure; without them it ends the bundle.
  return outcome.code == WE_ERROR_PCSC_ERROR && outcome.detail.hasRetryable && outcome.detail.hasPcscCode &&
         outcome.detail.pcscCode != 0;
}

bool ends_with_success(const unsigned char* response, size_t length) {
  // Checks the status word in the last two bytes; fewer than two bytes is never success.
  return length >= 2 && response[length - 2] == 0x90 && response[length - 1] == 0x00;
}

// Turns a 90 00 response into the parsed result or the parse failure's outcome.
void parse_response(we_outcome* outcome, const we_apdu_command& command, size_t index,
                    const unsigned char* response, size_t length, we_transceive_result* result) {
  we_apdu_error error{};
  JsonObject* parsed = nullptr;
  // Passes length - 2 so the parser sees only the data and not the status word; the caller has
  // already rejected responses shorter than two bytes.
  we_apdu_parse(&error, &command.parser, response, length - 2, &parsed);
  switch (error.status) {
    case WE_APDU_OK:
      result->index = index;
      result->kind = WE_RESULT_PARSED;
      result->parsed = parsed;
      set_outcome(outcome, WE_ERROR_NONE);
      return;
    // A parser that rejects its own description is a bundle error, reported with the offending
    // key.
    case WE_APDU_INVALID:
      set_outcome(outcome, WE_ERROR_INVALID_BUNDLE);
      outcome->detail.field = error.key;
      outcome->detail.reason = error.reason;
      return;
    // Data that does not fit the parser is charged to the transmit operation.
    case WE_APDU_DATA:
      set_outcome(outcome, WE_ERROR_PARSE_ERROR);
      outcome->detail.operation = WE_PCSC_OP_TRANSMIT;
      outcome->detail.reason = error.reason;
      return;
    default:
      set_outcome(outcome, WE_ERROR_INTERNAL_ERROR);
      return;
  }
}

// Digit count used for sizing; zero has one digit and 1234 has four.
size_t decimal_digits(uint64_t value) {
  size_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

bool push_text(UTF8String* text, const char* piece) {
  return UTF8String_pushText(text, piece, std::strlen(piece));
}

bool push_decimal(UTF8String* text, uint64_t value) {
  // Twenty bytes hold any uint64_t. Digits fill from the end, so 305 writes 5, 0, 3 backwards and
  // pushes the tail "305".
  char digits[20];
  size_t n = 0;
  do {
    digits[sizeof digits - 1 - n] = static_cast<char>('0' + value % 10);
    value /= 10;
    ++n;
  } while (value != 0);
  return UTF8String_pushText(text, digits + sizeof digits - n, n);
}

// `,"key":`
bool push_key(UTF8String* text, const char* key) {
  // The && chain stops at the first failed push and reports false.
  return UTF8String_pushByte(text, ',') && UTF8String_pushByte(text, '"') && push_text(text, key) &&
         UTF8String_pushByte(text, '"') && UTF8String_pushByte(text, ':');
}

}  // namespace

void we_execute_bundle(we_outcome* outcome, we_session_table* table, we_pcsc_adapter* adapter,
                       const we_session_binding* session, const we_apdu_bundle* bundle, uint64_t base_ms,
                       const we_exec_hooks* hooks, we_transceive_result* result) {
  if (outcome == nullptr) return;
  if (result == nullptr) {
    set_outcome(outcome, WE_ERROR_INTERNAL_ERROR);
    return;
  }
  *result = we_transceive_result{};
  // One response buffer is reused for every command of the bundle.
  auto* response = static_cast<unsigned char*>(we_malloc(WE_EXEC_RESPONSE_CAPACITY));
  if (response == nullptr) {
    set_outcome(outcome, WE_ERROR_INTERNAL_ERROR);
    return;
  }
  // Card responses may carry personal data.
  auto release = we::scope_exit([&] {
    sodium_memzero(response, WE_EXEC_RESPONSE_CAPACITY);
    we_free(response);
  });
  if (bundle == nullptr || bundle->count == 0 || bundle->commands == nullptr) {
    set_outcome(outcome, WE_ERROR_INTERNAL_ERROR);
    return;
  }
  // The card transaction, once begun, ends on every path.
  bool inTransaction = false;
  // Declared after release, so it runs first on exit and ends the transaction before the buffer is
  // wiped.
  auto end_transaction = we::scope_exit([&] {
    if (inTransaction) we_session_transaction_end(table, adapter, session);
  });

  for (size_t i = 0; i < bundle->count; ++i) {
    const we_apdu_command& command = bundle->commands[i];
    const bool last = i + 1 == bundle->count;
    // Every command's deadline counts from the same base_ms, not from the moment the command
    // starts.
    const uint64_t deadline = command_deadline(base_ms, command.timeoutMs);

    // The hook is asked only for commands that require a fingerprint. For the first command this
    // happens before the transaction begins.
    if (hooks != nullptr && command.requireFingerPrint && hooks->beforeApdu != nullptr) {
      int32_t refused = hooks->beforeApdu(hooks->context, i, &command, deadline);
      if (refused != 0) {
        // A nonzero refusal below WE_ERROR_NONE is passed through as the error code; negative or
        // larger values become internal_error.
        set_outcome(outcome, refused >= 0 && refused < WE_ERROR_NONE ? static_cast<we_error_code>(refused)
                                                                     : WE_ERROR_INTERNAL_ERROR);
        return;
      }
    }

    // Begun once and held across all alternatives, so later commands run in the same transaction.
    if (!inTransaction) {
      we_session_transaction_begin(outcome, table, adapter, session, deadline);
      if (outcome->code != WE_ERROR_NONE) return;
      inTransaction = true;
    }

    we_outcome exchange{};
    size_t length = 0;
    we_session_transmit(&exchange, table, adapter, session, command.apdu, command.apduLength, deadline, response,
                        WE_EXEC_RESPONSE_CAPACITY, &length);
    if (exchange.code != WE_ERROR_NONE) {
      if (is_coded_pcsc_failure(exchange)) {
        // A coded failure on a non-last command just tries the next one; on the last it becomes a
        // successful PC/SC result.
        if (!last) continue;
        result->index = i;
        result->kind = WE_RESULT_PCSC;
        result->pcscCode = static_cast<uint32_t>(exchange.detail.pcscCode & 0xFFFFFFFF);
        set_outcome(outcome, WE_ERROR_NONE);
        return;
      }
      *outcome = exchange;
      return;
    }

    if (hooks != nullptr && hooks->afterExchange != nullptr) {
      // Sees every exchange, including failing status words, before any check on the response.
      hooks->afterExchange(hooks->context, i, command.apdu, command.apduLength, response, length);
    }
    if (length < 2) {
      set_outcome(outcome, WE_ERROR_CARD_PROTOCOL_ERROR);
      outcome->detail.operation = WE_PCSC_OP_TRANSMIT;
      outcome->detail.reason = WE_EXEC_REASON_SHORT_RESPONSE;
      return;
    }
    // The first 90 00 decides; the remaining commands are never sent.
    if (ends_with_success(response, length)) {
      parse_response(outcome, command, i, response, length, result);
      return;
    }
    if (!last) continue;
    // A copy is needed because the response buffer is wiped and freed on return; the result owns
    // the copy.
    auto* raw = static_cast<unsigned char*>(we_malloc(length));
    if (raw == nullptr) {
      set_outcome(outcome, WE_ERROR_INTERNAL_ERROR);
      return;
    }
    std::memcpy(raw, response, length);
    result->index = i;
    result->kind = WE_RESULT_RAW;
    result->raw = raw;
    result->rawLength = length;
    set_outcome(outcome, WE_ERROR_NONE);
    return;
  }
  // Not reached: the last command always decides. Kept for a bundle whose count lies.
  set_outcome(outcome, WE_ERROR_INTERNAL_ERROR);
}

bool we_transceive_result_to_text(const we_transceive_result* result, UTF8String* text) {
  if (result == nullptr || text == nullptr) return false;
  // `{"cmdIdx":` digits `,"cmdXxx":` value `}`: the value's size by kind.
  size_t value = 0;
  // The value's size is measured by kind so the text can be reserved in one step; an unknown kind
  // is refused here.
  switch (result->kind) {
    case WE_RESULT_PARSED:
      if (result->parsed == nullptr) {
        value = 4;  // null
      } else if (!JsonObject_measure(result->parsed, &value)) {
        return false;
      }
      break;
    case WE_RESULT_RAW:
      // Raw bytes become two hex digits each plus two quotes, with overflow checked.
      if (we_size_mul_overflows(result->rawLength, 2, &value) || we_size_add_overflows(value, 2, &value)) {
        return false;
      }
      break;
    case WE_RESULT_PCSC:
      value = 10;  // 8 hexadecimal digits in quotes
      break;
    default:
      return false;
  }
  size_t total = 0;
  // The value plus the fixed punctuation, the keys and the index digits is reserved before
  // anything is written.
  if (we_size_add_overflows(value,
                            2 + std::strlen(WE_RESULT_KEY_INDEX) + 2 + decimal_digits(result->index) + 4 +
                                std::strlen(WE_RESULT_KEY_PARSED) + 1,
                            &total) ||
      !UTF8String_reserve(text, total)) {
    return false;
  }

  bool ok = push_text(text, "{\"") && push_text(text, WE_RESULT_KEY_INDEX) && push_text(text, "\":") &&
            push_decimal(text, result->index);
  if (!ok) return false;
  switch (result->kind) {
    case WE_RESULT_PARSED:
      ok = push_key(text, WE_RESULT_KEY_PARSED) &&
           (result->parsed == nullptr ? push_text(text, "null") : JsonObject_toString(result->parsed, text));
      break;
    case WE_RESULT_RAW:
      // An empty raw response writes just two quotes without calling the hex writer.
      ok = push_key(text, WE_RESULT_KEY_RAW) && UTF8String_pushByte(text, '"') &&
           (result->rawLength == 0 || UTF8String_pushBytesAsHex(text, result->rawLength, result->raw)) &&
           UTF8String_pushByte(text, '"');
      break;
    // Only WE_RESULT_PCSC reaches this branch, since the sizing switch refused every other kind.
    default: {
      // Bytes go most significant first, so 0x80100013 prints as "80100013".
      const unsigned char code[4] = {static_cast<unsigned char>(result->pcscCode >> 24),
                                     static_cast<unsigned char>(result->pcscCode >> 16),
                                     static_cast<unsigned char>(result->pcscCode >> 8),
                                     static_cast<unsigned char>(result->pcscCode)};
      ok = push_key(text, WE_RESULT_KEY_ERROR) && UTF8String_pushByte(text, '"') &&
           UTF8String_pushBytesAsHex(text, sizeof code, code) && UTF8String_pushByte(text, '"');
      break;
    }
  }
  return ok && UTF8String_pushByte(text, '}');
}

void we_transceive_result_destroy(we_transceive_result* result) {
  if (result == nullptr) return;
  if (result->parsed != nullptr) {
    // Parsed JSON may hold card data, so it is wiped before being freed.
    JsonObject_wipe(result->parsed);
    we_free(result->parsed);
  }
  if (result->raw != nullptr) {
    sodium_memzero(result->raw, result->rawLength);
    we_free(result->raw);
  }
  *result = we_transceive_result{};
}
