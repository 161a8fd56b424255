/*
 * Sends one command through the passed-in exchange and, while the response ends in 61 xx, sends
 * GET RESPONSE with xx as Le, writing each new part over the previous part's status word so the
 * data builds up contiguously in the caller's buffer. The Timer checks the deadline before and
 * after each exchange, never during one. part_fits rejects any part that overflowed its space or
 * lacks a status word. Every exit fills the whole result through set_success or set_failure, both
 * tagged as a transmit.
 */
#include "card/apdu_chain.h"

namespace {

constexpr unsigned char kMoreDataSw1 = 0x61;
constexpr size_t kStatusWordLength = 2;

void set_success(we_pcsc_result* result) {
  *result = we_pcsc_result{WE_PCSC_OK, WE_PCSC_OP_TRANSMIT, 0, 0, nullptr};
}

void set_failure(we_pcsc_result* result, we_pcsc_status status, const char* reason) {
  *result = we_pcsc_result{status, WE_PCSC_OP_TRANSMIT, 0, 0, reason};
}

struct Timer {
  we_clock_fn clock;
  void* context;
  uint64_t deadline;

  bool expired() const {
    // A null clock or WE_NO_DEADLINE means the timer never expires.
    if (clock == nullptr || deadline == WE_NO_DEADLINE) return false;
    return we_deadline_passed(deadline, clock(context));
  }
};

// Checks one received part against the space it was given; false (with the result set)
// when it cannot be used.
bool part_fits(we_pcsc_result* result, size_t received, size_t space) {
  // The exchange reports a length one above capacity to say the part did not fit.
  if (received > space) {
    set_failure(result, WE_PCSC_PROTOCOL, WE_PCSC_REASON_RESPONSE_OVERFLOW);
    return false;
  }
  if (received < kStatusWordLength) {
    // A card that vanished mid-command can yield an empty "successful" response.
    set_failure(result, WE_PCSC_PROTOCOL, WE_PCSC_REASON_SHORT_RESPONSE);
    return false;
  }
  return true;
}

}  // namespace

void we_connection_transmit_chained(we_pcsc_result* result, we_single_exchange_fn exchange,
                                    void* exchangeContext, we_clock_fn clock, void* clockContext,
                                    const unsigned char* command, size_t commandLength, uint64_t deadline,
                                    unsigned char* response, size_t responseCapacity,
                                    size_t* responseLength) {
  if (result == nullptr) return;
  // Zeroed before any check, so every failure path leaves *responseLength at 0.
  if (responseLength != nullptr) *responseLength = 0;
  if (exchange == nullptr || responseLength == nullptr || (response == nullptr && responseCapacity != 0)) {
    set_failure(result, WE_PCSC_FAILURE, nullptr);
    return;
  }
  const Timer timer{clock, clockContext, deadline};

  if (timer.expired()) return set_failure(result, WE_PCSC_TIMEOUT, nullptr);
  size_t received = 0;
  exchange(result, exchangeContext, command, commandLength, response, responseCapacity, &received);
  if (result->status != WE_PCSC_OK) return;
  if (timer.expired()) return set_failure(result, WE_PCSC_TIMEOUT, nullptr);
  if (!part_fits(result, received, responseCapacity)) return;
  // part_fits has ensured at least 2 bytes, so received - 2 is in range.
  if (response[received - 2] != kMoreDataSw1) {
    *responseLength = received;
    return set_success(result);
  }

  // The 61 xx status word is overwritten by the next part.
  unsigned char le = response[received - 1];
  // Example: 10 bytes received (8 data, then 61 10) gives position 8 and a GET RESPONSE with Le
  // 0x10.
  size_t position = received - kStatusWordLength;
  if (timer.expired()) return set_failure(result, WE_PCSC_TIMEOUT, nullptr);
  for (int32_t round = 1; round <= WE_GET_RESPONSE_LIMIT; ++round) {
    // The class byte is 00 whatever the class of the command that started the chain.
    const unsigned char getResponse[5] = {0x00, 0xC0, 0x00, 0x00, le};
    // position never exceeds capacity - 2, because each kept part fitted its space.
    const size_t space = responseCapacity - position;
    received = 0;
    exchange(result, exchangeContext, getResponse, sizeof getResponse, response + position, space, &received);
    if (result->status != WE_PCSC_OK) return;
    if (timer.expired()) return set_failure(result, WE_PCSC_TIMEOUT, nullptr);
    if (!part_fits(result, received, space)) return;
    const size_t total = position + received;
    if (response[total - 2] != kMoreDataSw1) {
      *responseLength = total;
      return set_success(result);
    }
    // After the last allowed round the loop stops without another command and reports
    // "get_response_limit".
    if (round == WE_GET_RESPONSE_LIMIT) break;
    le = response[total - 1];
    position = total - kStatusWordLength;
    if (timer.expired()) return set_failure(result, WE_PCSC_TIMEOUT, nullptr);
  }
  set_failure(result, WE_PCSC_PROTOCOL, WE_PCSC_REASON_GET_RESPONSE_LIMIT);
}
