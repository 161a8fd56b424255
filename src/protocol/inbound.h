// Inbound message format: the keys a request or acknowledgement may carry, the shape of
// every value (including the command signature object), and strict validation of one frame
// payload into an owned we_inbound record. The first violation found decides the error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/reply.h"
#include "text/json.h"
#include "text/utf8_string.h"

// Message kinds (we_inbound.status).
enum : int32_t {
  WE_INBOUND_REQUEST = 0,
  WE_INBOUND_ACK = 1,
  WE_INBOUND_INVALID = 2,
};

// Command numbers ("c").
enum : int64_t {
  WE_COMMAND_LIST_READERS = 1,
  WE_COMMAND_CONNECT = 2,
  WE_COMMAND_DISCONNECT = 3,
  WE_COMMAND_TRANSCEIVE = 4,
  WE_COMMAND_VERSION = 10,
};

// How a request names its reader (we_inbound.addressing).
enum : int32_t {
  WE_ADDRESSING_NONE = 0,
  WE_ADDRESSING_POSITION = 1,  // "r"
  WE_ADDRESSING_ID = 2,        // "readerId"
};

// Share mode of a connect (we_inbound.shareMode).
enum : int32_t {
  WE_SHARE_MODE_NONE = 0,  // not a connect
  WE_SHARE_MODE_EXCLUSIVE = 1,
  WE_SHARE_MODE_SHARED = 2,
};

// Top-level keys ("i" is WE_KEY_CORRELATION_ID of the reply envelope).
inline constexpr const char* WE_KEY_COMMAND = "c";
inline constexpr const char* WE_KEY_READER_POSITION = "r";
inline constexpr const char* WE_KEY_READER_ID = "readerId";
inline constexpr const char* WE_KEY_ENVELOPE = "a";
inline constexpr const char* WE_KEY_P = "p";
inline constexpr const char* WE_KEY_B = "b";
inline constexpr const char* WE_KEY_O = "o";
inline constexpr const char* WE_KEY_SUPPRESS_PROMPT = "suppressExtensionPrompt";
inline constexpr const char* WE_KEY_SIGNATURE = "signature";
// All ten keys a message may carry.
inline constexpr const char* WE_INBOUND_KEYS[10] = {
    "c", "i", "r", "readerId", "a", "p", "b", "o", "suppressExtensionPrompt", "signature",
};

// Share options of a connect ("p").
inline constexpr const char* WE_SHARE_OPTION_EXCLUSIVE = "exclusive";
inline constexpr const char* WE_SHARE_OPTION_SHARED = "shared";

// Members of the signature object, in checking order.
inline constexpr const char* WE_SIGNATURE_ALGORITHM = "algorithm";
inline constexpr const char* WE_SIGNATURE_SIGNING_KEY_ID = "signingKeyId";
inline constexpr const char* WE_SIGNATURE_ENVELOPE_KEY_ID = "envelopeKeyId";
inline constexpr const char* WE_SIGNATURE_CONTRACT_VERSION = "contractVersion";
inline constexpr const char* WE_SIGNATURE_SESSION_NONCE = "sessionNonce";
inline constexpr const char* WE_SIGNATURE_SESSION_COUNTER = "sessionCounter";
inline constexpr const char* WE_SIGNATURE_CARD_UUID = "cardUuid";
inline constexpr const char* WE_SIGNATURE_ZEMO_ID = "zemoId";
inline constexpr const char* WE_SIGNATURE_EXPIRES_AT = "expiresAt";
inline constexpr const char* WE_SIGNATURE_VALUE = "value";
inline constexpr size_t WE_SIGNATURE_MEMBER_COUNT = 10;
inline constexpr const char* WE_SIGNATURE_MEMBERS[WE_SIGNATURE_MEMBER_COUNT] = {
    "algorithm",      "signingKeyId", "envelopeKeyId", "contractVersion", "sessionNonce",
    "sessionCounter", "cardUuid",     "zemoId",        "expiresAt",       "value",
};
// The only signature algorithm.
inline constexpr const char* WE_SIGNATURE_ALGORITHM_RSA_PSS_SHA256 = "RSA-PSS-SHA256";
// Largest counter / expiry: 2^53 - 1, exact in every JSON number representation.
inline constexpr int64_t WE_SIGNATURE_MAX_INTEGER = 9007199254740991;

// Reason words of rejected messages. (Prefixed: the bundle parser has reason words of the
// same text, and both headers are included together wherever requests and bundles meet.)
inline constexpr const char* WE_INBOUND_REASON_DUPLICATE_KEY = "duplicate_key";
inline constexpr const char* WE_INBOUND_REASON_UNKNOWN_KEY = "unknown_key";

// Size of we_inbound.errorField including its terminator; longer keys are cut.
inline constexpr size_t WE_INBOUND_ERROR_FIELD_SIZE = 64;

// A validated request or acknowledgement. Every text and JSON value is owned by the record
// (texts and values allocated with we_malloc). A holder may move any pointer field out and
// set it to null (see we_handler_fn); destroy skips null fields. The taker releases what it
// took: texts with we_free, "p"/"o" with JsonValue_free, the signature with JsonObject_wipe
// then we_free.
struct we_inbound {
  int32_t status;       // WE_INBOUND_*
  char* correlationId;  // "i", or null when absent or invalid
  bool hasCommand;      // set once "c" is known and "i" valid, also when a later check fails
  int64_t command;      // WE_COMMAND_*
  int32_t addressing;   // WE_ADDRESSING_*
  int64_t readerIndex;  // "r"
  char* readerId;       // "readerId"
  char* envelope;       // "a" (also for acknowledgements)
  bool hasBValue;
  int64_t bValue;                // "b"
  int32_t shareMode;             // WE_SHARE_MODE_*; set only for connect
  JsonValue* pValue;             // owned copy of "p", or null
  bool suppressExtensionPrompt;  // true when the key was JSON true
  JsonObject* signature;         // owned copy of "signature", or null
  JsonValue* oValue;             // owned copy of "o", or null
  // Meaningful when status is WE_INBOUND_INVALID.
  we_error_code errorCode;
  char errorField[WE_INBOUND_ERROR_FIELD_SIZE];  // empty when no field is named
  const char* errorReason;                       // constant text or null
};

// All fields cleared, status WE_INBOUND_INVALID.
void we_inbound_init(we_inbound* inbound);
// Fills the record from one frame payload. Never fails otherwise: every problem, including
// allocation failure (internal_error), becomes status WE_INBOUND_INVALID with its error.
// The record must be freshly initialised (or destroyed).
void we_validate_inbound(const void* payload, size_t length, we_inbound* inbound);
// Frees everything owned and returns the record to the state of we_inbound_init.
// Null allowed; safe twice.
void we_inbound_destroy(we_inbound* inbound);

namespace we {

// Shape checks of single values; each takes the value's text.
bool packed_id_valid(std::string_view text);        // correlation id "<digits>.<tag>"
bool reader_id_valid(std::string_view text);        // 8-64 of [0-9A-Za-z_-]
bool envelope_valid(std::string_view text);         // 24 lowercase hex + standard Base64
bool key_id_valid(std::string_view text);           // 1-64 of [0-9A-Za-z._-]
bool nonce_valid(std::string_view text);            // 43 of [0-9A-Za-z_-]
bool identity_valid(std::string_view text);         // lowercase UUID text
bool signature_value_valid(std::string_view text);  // standard Base64, at most two '='
// The whole signature object: exactly the ten members, each by its rule.
bool signature_shape_valid(const JsonObject* signature);

// New NUL-terminated copy of a JSON string (we_malloc); null on allocation failure.
[[nodiscard]] char* copy_text(const UTF8String* text);
// New heap deep copy of a JSON value (free with JsonValue_free); null on allocation failure.
[[nodiscard]] JsonValue* clone_value(const JsonValue* value);

}  // namespace we
