// APDU bundles: the JSON array of card commands carried by a signed command, parsed
// strictly into command records with their response descriptions or plans.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bundle/parse_status.h"
#include "bundle/plan.h"
#include "bundle/rule.h"
#include "text/json.h"

// Reason words of bundle and description parsing (status 1).
inline constexpr char WE_REASON_NOT_ARRAY[] = "not_array";
inline constexpr char WE_REASON_EMPTY_BUNDLE[] = "empty_bundle";
inline constexpr char WE_REASON_BAD_HEX[] = "bad_hex";
inline constexpr char WE_REASON_BAD_FINGERPRINT_FLAG[] = "bad_fingerprint_flag";
inline constexpr char WE_REASON_TIMEOUT_RANGE[] = "timeout_range";
inline constexpr char WE_REASON_DUAL_PLAN[] = "dual_plan";
inline constexpr char WE_REASON_NO_PLAN[] = "no_plan";
inline constexpr char WE_REASON_EMPTY_RULES[] = "empty_rules";
inline constexpr char WE_REASON_BAD_LENGTH_POS[] = "bad_length_pos";

// "Timeout" bounds in milliseconds; 0 or absent means the default.
inline constexpr uint64_t WE_APDU_TIMEOUT_DEFAULT_MS = 30000;
inline constexpr int64_t WE_APDU_TIMEOUT_MAX_MS = 120000;

inline constexpr int32_t WE_PARSER_V1 = 1;  // rules ("ResponseDesc")
inline constexpr int32_t WE_PARSER_V2 = 2;  // plan ("responsePlan")

// A parsed v1 "ResponseDesc", owned by its command.
struct we_response_desc {
  size_t ruleCount;
  we_rule* rules;  // owned, document order
  uint8_t leftPadding;
  uint8_t rightPadding;
  bool bigEndian;
  bool hasSplit;
  uint8_t marker[WE_PATTERN_MAX];
  size_t markerLength;  // 1..32 when hasSplit
  bool hasLengthPos;
  uint64_t lengthPos;
};

// How one command's response is turned into fields.
struct we_response_parser {
  int32_t kind;  // WE_PARSER_V1 or WE_PARSER_V2
  we_response_type defaultType;
  bool hasDesc;
  we_response_desc desc;
  bool hasPlan;
  we_plan_v2 plan;
};

struct we_apdu_command {
  const char* name;  // view into the bundle's JSON copy; never empty
  size_t nameLength;
  uint8_t* apdu;  // owned, at least one byte; wiped on destroy
  size_t apduLength;
  bool requireFingerPrint;
  uint64_t timeoutMs;  // 1..120000
  we_response_parser parser;
};

// A parsed bundle. Command names and rule views point into json, which lives exactly as
// long as the bundle.
struct we_apdu_bundle {
  size_t count;
  we_apdu_command* commands;  // owned, count records
  JsonArray json;             // owned: a deep copy of the input, or the input itself when taken
};

// Sets bundle empty first. On failure the bundle is empty again and error says why
// (status 1 with key/reason, or 3). The input is not modified; null gives "not_array".
void we_apdu_bundle_from_json(we_apdu_error* error, const JsonArray* input, we_apdu_bundle* bundle);
// The same, but the bundle keeps the caller's tree instead of a copy of it (a decrypted
// bundle then exists once, and is not walked, copied and wiped twice). Takes *input in
// every case and leaves it empty; on failure the taken tree has been wiped and released.
void we_apdu_bundle_take_json(we_apdu_error* error, JsonArray* input, we_apdu_bundle* bundle);
// Wipes APDUs and the JSON copy, releases everything, leaves the bundle empty.
// Null allowed; safe twice.
void we_apdu_bundle_destroy(we_apdu_bundle* bundle);

// desc is zeroed on entry; on failure it is left empty. Null object gives "not_object".
void we_response_desc_from_json(we_apdu_error* error, const JsonObject* object, we_response_desc* desc);
// Null allowed; safe twice.
void we_response_desc_destroy(we_response_desc* desc);

// Where a record's length byte sits: an integral number of at least 0. Fails with
// (key, "wrong_type") or (key, "bad_length_pos").
[[nodiscard]] bool we_length_pos_from_json(we_apdu_error* error, const char* key, const JsonValue* value,
                                           uint64_t* out);
