// The reader commands: list_readers (command 1), connect (2) and disconnect (3). They run
// on the main thread with the dispatch context, whose PC/SC binding they use, and answer
// every request with one reply (null only when memory is exhausted).
//
// Payloads (after "i"):
//   list_readers  "d": [{"n": name, "a": ATR hex, "readerId": 22-character id}, ...]
//   connect       "d": ATR hex, "sessionNonce": 43-character base64url, "nextSessionCounter"
//   disconnect    nothing
#pragma once

#include <cstdint>

#include "protocol/protocol.h"
#include "text/json.h"

// Payload keys.
inline constexpr const char* WE_KEY_READERS = "d";
inline constexpr const char* WE_KEY_READER_NAME = "n";
inline constexpr const char* WE_KEY_READER_ATR = "a";
inline constexpr const char* WE_KEY_CONNECT_ATR = "d";
inline constexpr const char* WE_KEY_SESSION_NONCE = "sessionNonce";
inline constexpr const char* WE_KEY_NEXT_SESSION_COUNTER = "nextSessionCounter";

// How long connect (with its security-session bootstrap) may take.
inline constexpr uint64_t WE_CONNECT_TIMEOUT_MS = 30000;
// Share mode handed to the adapter for a request without a known share option.
inline constexpr int32_t WE_SHARE_UNKNOWN = 255;

[[nodiscard]] we_handler_result we_command_list_readers(void* context, we_inbound* request);
[[nodiscard]] we_handler_result we_command_connect(void* context, we_inbound* request);
[[nodiscard]] we_handler_result we_command_disconnect(void* context, we_inbound* request);

// Appends "nextSessionCounter" as a JSON integer. 0, or -1 on allocation failure or a
// counter beyond the integers JSON carries exactly.
[[nodiscard]] int32_t append_counter(JsonObject* object, uint64_t counter);
