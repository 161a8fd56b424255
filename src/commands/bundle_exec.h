// Bundle execution: runs a verified APDU bundle against the caller's card connection as a
// list of alternatives. The commands are sent in order until the card accepts one with
// 90 00; that response is parsed by the command's rules or plan and reported. A command
// answered otherwise (or failing with a PC/SC code) lets the next one be tried; the last
// command's answer is reported raw. Also the result record and its text, which travels as
// the string "d" of the transceive's final reply.
//
// Runs on the transaction worker and takes no lock of its own: every exchange goes through
// we_session_transmit for the session the bundle was admitted for, which refuses a session
// that ended and hands a concurrent close or poisoning over to the exchange.
//
// The bundle's exchanges (its commands, alternatives and response chains) run inside one
// card transaction on the connection, so no other program sharing the card puts its
// commands between them. It is begun just before the first exchange, so a prompt before the
// first command holds nothing, and kept until the bundle ends, across a later command's
// prompt: the card's state (what was selected, what was verified) is what the earlier
// commands left, and other programs wait at most until that command's deadline.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bundle/apdu_bundle.h"
#include "connections/session_table.h"
#include "outcome/outcome.h"
#include "text/json.h"
#include "text/utf8_string.h"

struct we_pcsc_adapter;

// One response buffer per execution: 64 KiB of data plus the status word. The whole
// response of a command, GET RESPONSE data included, must fit.
inline constexpr size_t WE_EXEC_RESPONSE_CAPACITY = 65538;

// Reason word of a response shorter than a status word.
inline constexpr const char* WE_EXEC_REASON_SHORT_RESPONSE = "short_response";

// Members of the result text.
inline constexpr const char* WE_RESULT_KEY_INDEX = "cmdIdx";
inline constexpr const char* WE_RESULT_KEY_PARSED = "cmdRes";
inline constexpr const char* WE_RESULT_KEY_RAW = "cmdRaw";
inline constexpr const char* WE_RESULT_KEY_ERROR = "cmdErr";

// Optional callbacks of one execution.
struct we_exec_hooks {
  void* context;
  // Called before a command marked "RequireFingerPrint", with the command's deadline.
  // 0 sends the command; any other value is the error code (WE_ERROR_*) that ends the
  // execution, without detail.
  int32_t (*beforeApdu)(void* context, size_t index, const we_apdu_command* command, uint64_t deadline);
  // Called after every successful exchange with the command and the whole response.
  void (*afterExchange)(void* context, size_t index, const unsigned char* command, size_t commandLength,
                        const unsigned char* response, size_t responseLength);
};

enum we_result_kind : int32_t {
  WE_RESULT_PARSED = 0,  // a 90 00 response parsed into fields
  WE_RESULT_RAW = 1,     // the last command's whole response, status word included
  WE_RESULT_PCSC = 2,    // the last command failed with a PC/SC code
};

// What a successful execution reports. Owned by the caller; release with
// we_transceive_result_destroy.
struct we_transceive_result {
  uint64_t index;      // the command whose result is reported
  int32_t kind;        // we_result_kind
  JsonObject* parsed;  // WE_RESULT_PARSED: owned parse result, null when it produced no field
  unsigned char* raw;  // WE_RESULT_RAW: owned copy of the response
  size_t rawLength;
  uint32_t pcscCode;  // WE_RESULT_PCSC: the low 32 bits of the PC/SC code
};

// Executes the bundle on the bound session. Every command's deadline is base_ms (the
// transaction's creation, monotonic) plus the command's timeout, so all commands together
// stay within the bundle's time; the card transaction is begun within the first exchanged
// command's deadline (timeout "transmit" when another program holds the card that long).
// hooks may be null. The result is cleared first and filled only on success. Failures:
// internal_error (no result record, empty bundle, allocation), the hook's code, the card
// transaction's or the exchange's outcome (no_card, timeout, connection_required,
// stale_session, card_protocol_error, ...), card_protocol_error "short_response", and the
// parse errors (invalid_bundle with the parser's key and reason, parse_error "transmit"
// with its reason).
void we_execute_bundle(we_outcome* outcome, we_session_table* table, we_pcsc_adapter* adapter,
                       const we_session_binding* session, const we_apdu_bundle* bundle, uint64_t base_ms,
                       const we_exec_hooks* hooks, we_transceive_result* result);

// Appends the result text, e.g. {"cmdIdx":1,"cmdRes":{...}}, {"cmdIdx":0,"cmdRaw":"6A82"},
// {"cmdIdx":1,"cmdErr":"80100013"}. The text is sized once, so no outgrown copy of card
// data is left behind. False for null arguments, an unknown kind or a failed append.
[[nodiscard]] bool we_transceive_result_to_text(const we_transceive_result* result, UTF8String* text);
// Wipes and frees the parsed object and the raw bytes and clears the record. Null allowed;
// safe twice.
void we_transceive_result_destroy(we_transceive_result* result);
