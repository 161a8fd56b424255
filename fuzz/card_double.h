// A card for fuzz targets that answers whatever the input says, behind a PC/SC adapter
// table whose transmit follows 61 xx chains with the product's own chaining code
// (we_connection_transmit_chained), and one open connection to it in a real session table.
//
// Answers, one per single exchange (GET RESPONSE included), each led by a tag byte:
//   00-3F  an answer of (tag & 3F) bytes, which follow (data and status word)
//   40-7F  a long answer: (tag & 3F) * 65536 + the next two bytes of filler (the byte after
//          them), then two status word bytes
//   80-BF  the exchange fails with PC/SC code kCardCodes[tag & 0F]
//   C0-FF  the card's clock moves on by (tag & 3F) * 1024 ms before the next answer
// Once the answers run out the card says 6D 00.
//
// Checked on every transmit: at most 1 + WE_GET_RESPONSE_LIMIT exchanges, each GET
// RESPONSE asking for what the 61 xx before it said, and a response length that is 0 on
// failure and 2 .. capacity on success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "card/apdu_chain.h"
#include "card/pcsc_adapter.h"
#include "card/pcsc_result.h"
#include "platform/alloc.h"
#include "connections/session_table.h"

namespace card_double {

inline constexpr uint32_t kCardCodes[16] = {
    WE_SCARD_F_COMM_ERROR,        WE_SCARD_W_REMOVED_CARD,     WE_SCARD_W_RESET_CARD,
    WE_SCARD_E_TIMEOUT,           WE_SCARD_E_NO_SERVICE,       WE_SCARD_E_INVALID_HANDLE,
    WE_SCARD_W_UNRESPONSIVE_CARD, WE_SCARD_E_NOT_TRANSACTED,   WE_SCARD_E_NO_SMARTCARD,
    WE_SCARD_E_PROTO_MISMATCH,    WE_SCARD_F_INTERNAL_ERROR,   WE_SCARD_E_INSUFFICIENT_BUFFER,
    WE_SCARD_E_SERVICE_STOPPED,   WE_SCARD_E_READER_UNAVAILABLE, 0x80100099u, 0x00000001u,
};
inline constexpr uint32_t kCaller = 7;
inline constexpr uint64_t kBase = 1'000'000;  // the card's clock at the start
inline constexpr we_reader_id kReader = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
inline constexpr size_t kScratch = 4 * 65536 + 4;
// Completed responses kept for the targets' checks (the first bytes of each).
inline constexpr size_t kLogged = 8;
inline constexpr size_t kLoggedBytes = 2048;

struct Card {
  const uint8_t* data;
  size_t size;
  size_t pos;
  uint64_t now;
  size_t exchanges;        // single exchanges of the current transmit
  int expectGetResponse;   // -1, or the Le the next GET RESPONSE must carry
  bool lastWasSuccess;     // the last answer of the last transmit ended with 90 00
  bool lastFailed;         // the last transmit failed
  size_t transmits;
  // The whole responses of the successful transmits, in order.
  size_t logged;
  size_t loggedLength[kLogged];
  uint16_t loggedStatus[kLogged];  // the status word that ended each
  unsigned char loggedBytes[kLogged][kLoggedBytes];
};

inline Card card{};
inline unsigned char* scratch = nullptr;  // one answer
inline unsigned char connectionToken;
inline we_pcsc_adapter adapter{};
inline we_session_table* table = nullptr;

// A fresh card giving these answers.
inline void start(const uint8_t* data, size_t size) {
  card.data = data;
  card.size = size;
  card.pos = 0;
  card.now = kBase;
  card.exchanges = 0;
  card.expectGetResponse = -1;
  card.lastWasSuccess = false;
  card.lastFailed = false;
  card.transmits = 0;
  card.logged = 0;
}

inline uint64_t clock(void*) { return card.now; }

inline void single_exchange(we_pcsc_result* result, void*, const unsigned char* command, size_t commandLength,
                            unsigned char* response, size_t capacity, size_t* received) {
  *received = 0;
  ++card.exchanges;
  // The chain never goes past its limit.
  if (card.exchanges > 1 + static_cast<size_t>(WE_GET_RESPONSE_LIMIT)) std::abort();
  if (card.expectGetResponse >= 0) {
    if (commandLength != 5 || command[0] != 0x00 || command[1] != 0xC0 || command[2] != 0 || command[3] != 0 ||
        command[4] != card.expectGetResponse) {
      std::abort();
    }
  }
  card.expectGetResponse = -1;
  // Clock moves first, then one answer.
  while (card.pos < card.size && card.data[card.pos] >= 0xC0) {
    card.now += static_cast<uint64_t>(card.data[card.pos] & 0x3F) * 1024;
    ++card.pos;
  }
  size_t length = 0;
  if (card.pos >= card.size) {
    scratch[0] = 0x6D;
    scratch[1] = 0x00;
    length = 2;
  } else {
    const uint8_t tag = card.data[card.pos++];
    if (tag < 0x40) {
      length = tag;
      if (length > card.size - card.pos) length = card.size - card.pos;
      std::memcpy(scratch, card.data + card.pos, length);
      card.pos += length;
    } else if (tag < 0x80) {
      uint8_t b[4] = {0, 0, 0, 0x90};
      for (uint8_t& x : b) {
        if (card.pos < card.size) x = card.data[card.pos++];
      }
      const size_t fill = static_cast<size_t>(tag & 0x3F) * 65536 + (static_cast<size_t>(b[0]) << 8 | b[1]);
      length = (fill < kScratch - 2 ? fill : kScratch - 2) + 2;
      std::memset(scratch, b[2], length - 2);
      scratch[length - 2] = b[3];
      scratch[length - 1] = card.pos < card.size ? card.data[card.pos++] : 0x00;
    } else {
      classify_result(result, kCardCodes[tag & 0x0F], WE_PCSC_OP_TRANSMIT);
      return;
    }
  }
  *result = we_pcsc_result{WE_PCSC_OK, WE_PCSC_OP_TRANSMIT, 0, 0, nullptr};
  card.lastWasSuccess = length >= 2 && scratch[length - 2] == 0x90 && scratch[length - 1] == 0x00;
  if (length >= 2 && scratch[length - 2] == 0x61) card.expectGetResponse = scratch[length - 1];
  // As the real exchange: an answer that does not fit is reported as capacity + 1.
  if (length > capacity) {
    *received = capacity + 1;
    return;
  }
  std::memcpy(response, scratch, length);
  *received = length;
}

inline void op_transmit(we_pcsc_result* result, we_pcsc_adapter*, uint32_t owner, we_pcsc_connection* connection,
                        const unsigned char* command, size_t commandLength, uint64_t deadline,
                        unsigned char* response, size_t responseCapacity, size_t* responseLength) {
  if (owner != kCaller || connection != reinterpret_cast<we_pcsc_connection*>(&connectionToken)) std::abort();
  ++card.transmits;
  card.exchanges = 0;
  card.expectGetResponse = -1;
  card.lastWasSuccess = false;
  we_connection_transmit_chained(result, single_exchange, nullptr, clock, nullptr, command, commandLength, deadline,
                                 response, responseCapacity, responseLength);
  card.lastFailed = result->status != WE_PCSC_OK;
  if (result->status != WE_PCSC_OK && *responseLength != 0) std::abort();
  if (result->status == WE_PCSC_OK) {
    if (*responseLength < 2 || *responseLength > responseCapacity) std::abort();
    if (card.logged < kLogged) {
      const size_t n = *responseLength < kLoggedBytes ? *responseLength : kLoggedBytes;
      std::memcpy(card.loggedBytes[card.logged], response, n);
      card.loggedLength[card.logged] = *responseLength;
      card.loggedStatus[card.logged] =
          static_cast<uint16_t>(response[*responseLength - 2] << 8 | response[*responseLength - 1]);
      ++card.logged;
    }
  }
}

inline void op_connect(we_pcsc_result* result, we_pcsc_adapter*, uint32_t, const we_reader_id*, int32_t, uint64_t,
                       we_pcsc_connection** connection, we_pcsc_connect_info* info) {
  *connection = reinterpret_cast<we_pcsc_connection*>(&connectionToken);
  if (info != nullptr) *info = we_pcsc_connect_info{0, WE_PROTOCOL_T1, {}, 0};
  *result = we_pcsc_result{WE_PCSC_OK, WE_PCSC_OP_CONNECT, 0, 0, nullptr};
}

inline void op_disconnect(we_pcsc_result* result, we_pcsc_adapter*, uint32_t, we_pcsc_connection*, int32_t) {
  *result = we_pcsc_result{WE_PCSC_OK, WE_PCSC_OP_DISCONNECT, 0, 0, nullptr};
}

// The caller's connection to the card, opened again when a run poisoned or closed it.
inline void ensure_connected() {
  if (table == nullptr) {
    adapter.connect = op_connect;
    adapter.disconnect = op_disconnect;
    adapter.transmit = op_transmit;
    table = static_cast<we_session_table*>(we_calloc(1, sizeof *table));
    scratch = static_cast<unsigned char*>(we_malloc(kScratch));
    if (table == nullptr || scratch == nullptr || we_session_table_init(table) != 0) std::abort();
  }
  if (we_session_is_poisoned(table, kCaller, &kReader) == 0) return;
  we_session_close_all(table, &adapter);
  we_outcome opened{};
  we_session_open(&opened, table, &adapter, kCaller, &kReader, WE_SHARE_EXCLUSIVE, WE_NO_DEADLINE, nullptr);
  if (opened.code != WE_ERROR_NONE) std::abort();
}

}  // namespace card_double
