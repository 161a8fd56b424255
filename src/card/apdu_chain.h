// One command APDU exchange that follows 61 xx response chains with GET RESPONSE,
// collecting every part in place into the caller's buffer, under a deadline and with hard
// limits on rounds and size. Independent of PC/SC: the single exchange and the clock are
// passed in, so the real adapter and test doubles drive it alike.
#pragma once

#include <cstddef>
#include <cstdint>

#include "card/pcsc_result.h"

// At most this many GET RESPONSE commands follow one command.
inline constexpr int32_t WE_GET_RESPONSE_LIMIT = 32;

// One command/response exchange. Fills the whole result; on success *received is the
// response length, which may exceed capacity to say that the response did not fit.
using we_single_exchange_fn = void (*)(we_pcsc_result* result, void* context, const unsigned char* command,
                                       size_t commandLength, unsigned char* buffer, size_t capacity,
                                       size_t* received);
// Current time in monotonic milliseconds.
using we_clock_fn = uint64_t (*)(void* context);

// Sends the command and follows 61 xx answers with GET RESPONSE (00 C0 00 00 xx) until a
// status word other than 61 xx. On success the buffer holds all data parts in order
// followed by the last status word and *responseLength is their size (at least 2). Any other
// status word (90 00, 6C xx, ...) ends the exchange and is returned unchanged; no command is
// re-sent. Failures: the failed exchange's own result; WE_PCSC_TIMEOUT when the deadline has
// passed at a check before or after any exchange (never during one); WE_PCSC_PROTOCOL with
// "response_overflow", "short_response" or "get_response_limit". On failure *responseLength
// is 0 and the buffer may hold partial data. No time checks when deadline is WE_NO_DEADLINE
// or clock is null. Never allocates.
void we_connection_transmit_chained(we_pcsc_result* result, we_single_exchange_fn exchange,
                                    void* exchangeContext, we_clock_fn clock, void* clockContext,
                                    const unsigned char* command, size_t commandLength, uint64_t deadline,
                                    unsigned char* response, size_t responseCapacity, size_t* responseLength);
