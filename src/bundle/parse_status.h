// The status record of bundle and response parsing, the response type table, the
// contract key list and the value rules shared by every bundle object parser
// (integral numbers, hexadecimal byte strings, padding bytes, byte order).
#pragma once

#include <cstddef>
#include <cstdint>

#include "text/json.h"
#include "text/utf8_string.h"

// Status values of we_apdu_error.
inline constexpr int32_t WE_APDU_OK = 0;
inline constexpr int32_t WE_APDU_INVALID = 1;    // the input breaks the bundle contract
inline constexpr int32_t WE_APDU_DATA = 2;       // a card response does not fit its description
inline constexpr int32_t WE_APDU_NO_MEMORY = 3;  // an allocation failed

// Result of every bundle parser and response evaluator. key and reason are static strings
// of this program (never pointers into the input) or null; both null for OK and NO_MEMORY.
struct we_apdu_error {
  int32_t status;
  const char* key;
  const char* reason;
};

// True when error exists and its status is OK.
bool we_apdu_error_ok(const we_apdu_error* error);
// Sets OK with no key and no reason. Null allowed.
void we_apdu_error_clear(we_apdu_error* error);
void we_apdu_error_set(we_apdu_error* error, int32_t status, const char* key, const char* reason);
void we_apdu_error_no_memory(we_apdu_error* error);
// Status 1 "unknown_key"; key is the contract key equal to name, else null.
void we_apdu_error_unknown_key(we_apdu_error* error, const UTF8String* name);
// Status 1 with key and reason.
void we_apdu_error_invalid(we_apdu_error* error, const char* key, const char* reason);
// The same for parsers that report by result: always false.
bool we_apdu_refuse(we_apdu_error* error, const char* key, const char* reason);
// Status 2 with reason and no key.
void we_apdu_error_data(we_apdu_error* error, const char* reason);

// True when the length bytes of text are exactly the word (a null text only matches "").
bool we_text_is(const char* text, size_t length, const char* word);
// Index of key in table (byte-for-byte comparison), or -1.
int we_key_index(const char* const* table, size_t count, const UTF8String& key);
template <size_t N>
int we_key_index(const char* const (&table)[N], const UTF8String& key) {
  return we_key_index(table, N, key);
}

// The value's string or object, or null for any other type.
const UTF8String* we_json_string(const JsonValue* value);
const JsonObject* we_json_object(const JsonValue* value);

// Conversion kinds; see we_convert in field_value.h for what each does to the bytes.
enum we_response_type : int32_t {
  WE_TYPE_STRING = 0,      // "string", "text", "string_chunk", "image", "userData"
  WE_TYPE_SMALL_INT = 1,   // "small_int"
  WE_TYPE_HEX = 2,         // "byte", "Hex", "hex"
  WE_TYPE_DOUBLE_INT = 3,  // "big_int", "double_int"
  WE_TYPE_BYTES = 4,       // "bytes"
  WE_TYPE_BOOL = 5,        // "bool"
  WE_TYPE_USER_INFO = 6,   // "userInfo"
  WE_TYPE_DEC = 7,         // "Dec", "dec"
  WE_TYPE_LEFT = 8,        // "Left", "left"
  WE_TYPE_RIGHT = 9,       // "Right", "right"
};

struct we_response_type_name {
  const char* name;
  we_response_type kind;
};

// The registered names, matched exactly and case-sensitively.
inline constexpr we_response_type_name WE_RESPONSE_TYPE_NAMES[] = {
    {"string", WE_TYPE_STRING},
    {"text", WE_TYPE_STRING},
    {"string_chunk", WE_TYPE_STRING},
    {"image", WE_TYPE_STRING},
    {"userData", WE_TYPE_STRING},
    {"small_int", WE_TYPE_SMALL_INT},
    {"byte", WE_TYPE_HEX},
    {"Hex", WE_TYPE_HEX},
    {"hex", WE_TYPE_HEX},
    {"big_int", WE_TYPE_DOUBLE_INT},
    {"double_int", WE_TYPE_DOUBLE_INT},
    {"bytes", WE_TYPE_BYTES},
    {"bool", WE_TYPE_BOOL},
    {"userInfo", WE_TYPE_USER_INFO},
    {"Dec", WE_TYPE_DEC},
    {"dec", WE_TYPE_DEC},
    {"Left", WE_TYPE_LEFT},
    {"left", WE_TYPE_LEFT},
    {"Right", WE_TYPE_RIGHT},
    {"right", WE_TYPE_RIGHT},
};

// True and *kind set when name is registered; false for anything else, null included.
bool we_response_type_parse(const char* name, size_t length, we_response_type* kind);

// The keys of the whole bundle contract. Errors name only these (by these very pointers).
inline constexpr char WE_KEY_NAME[] = "Name";
inline constexpr char WE_KEY_APDU[] = "Apdu";
inline constexpr char WE_KEY_REQUIRE_FINGER_PRINT[] = "RequireFingerPrint";
inline constexpr char WE_KEY_REQUIRE_DATA[] = "RequireData";
inline constexpr char WE_KEY_RESPONSE_TYPE[] = "ResponseType";
inline constexpr char WE_KEY_RESPONSE_DESC[] = "ResponseDesc";
inline constexpr char WE_KEY_RESPONSE_PLAN[] = "responsePlan";
inline constexpr char WE_KEY_TIMEOUT[] = "Timeout";
inline constexpr char WE_KEY_CHANNEL[] = "Channel";
inline constexpr char WE_KEY_RESPONSE_RULES[] = "ResponseRules";
inline constexpr char WE_KEY_LEFT_PADDING[] = "LeftPadding";
inline constexpr char WE_KEY_RIGHT_PADDING[] = "RightPadding";
inline constexpr char WE_KEY_IS_BIG_ENDIAN[] = "IsBigEndian";
inline constexpr char WE_KEY_SPLIT_DESC[] = "Split";
inline constexpr char WE_KEY_SPLIT_LENGTH_POS[] = "SplitLengthPos";
inline constexpr char WE_KEY_FN[] = "FN";
inline constexpr char WE_KEY_FP[] = "FP";
inline constexpr char WE_KEY_FL[] = "FL";
inline constexpr char WE_KEY_FS[] = "FS";
inline constexpr char WE_KEY_FM[] = "FM";
inline constexpr char WE_KEY_FD[] = "FD";
inline constexpr char WE_KEY_FC[] = "FC";
inline constexpr char WE_KEY_FV[] = "FV";
inline constexpr char WE_KEY_SB[] = "SB";
inline constexpr char WE_KEY_VERSION[] = "version";
inline constexpr char WE_KEY_ROOT[] = "root";
inline constexpr char WE_KEY_SPLIT[] = "split";
inline constexpr char WE_KEY_CHILDREN[] = "children";
inline constexpr char WE_KEY_RULES[] = "rules";
inline constexpr char WE_KEY_MARKER[] = "marker";
inline constexpr char WE_KEY_LENGTH_POS[] = "lengthPos";
inline constexpr char WE_KEY_MAX_RECORDS[] = "maxRecords";

inline constexpr const char* WE_CONTRACT_KEYS[] = {
    WE_KEY_NAME,
    WE_KEY_APDU,
    WE_KEY_REQUIRE_FINGER_PRINT,
    WE_KEY_REQUIRE_DATA,
    WE_KEY_RESPONSE_TYPE,
    WE_KEY_RESPONSE_DESC,
    WE_KEY_RESPONSE_PLAN,
    WE_KEY_TIMEOUT,
    WE_KEY_CHANNEL,
    WE_KEY_RESPONSE_RULES,
    WE_KEY_LEFT_PADDING,
    WE_KEY_RIGHT_PADDING,
    WE_KEY_IS_BIG_ENDIAN,
    WE_KEY_SPLIT_DESC,
    WE_KEY_SPLIT_LENGTH_POS,
    WE_KEY_FN,
    WE_KEY_FP,
    WE_KEY_FL,
    WE_KEY_FS,
    WE_KEY_FM,
    WE_KEY_FD,
    WE_KEY_FC,
    WE_KEY_FV,
    WE_KEY_SB,
    WE_KEY_VERSION,
    WE_KEY_ROOT,
    WE_KEY_SPLIT,
    WE_KEY_CHILDREN,
    WE_KEY_RULES,
    WE_KEY_MARKER,
    WE_KEY_LENGTH_POS,
    WE_KEY_MAX_RECORDS,
};
inline constexpr size_t WE_CONTRACT_KEY_COUNT = sizeof(WE_CONTRACT_KEYS) / sizeof(WE_CONTRACT_KEYS[0]);
static_assert(WE_CONTRACT_KEY_COUNT == 32);

// The list entry equal (byte for byte) to the given key, or null.
const char* we_contract_key(const char* key, size_t length);

// Reason words shared by every object parser of the bundle (status 1).
inline constexpr char WE_REASON_NOT_OBJECT[] = "not_object";
inline constexpr char WE_REASON_WRONG_TYPE[] = "wrong_type";
inline constexpr char WE_REASON_UNKNOWN_KEY[] = "unknown_key";
inline constexpr char WE_REASON_DUPLICATE_KEY[] = "duplicate_key";
inline constexpr char WE_REASON_MISSING_KEY[] = "missing_key";
inline constexpr char WE_REASON_EMPTY_VALUE[] = "empty_value";
inline constexpr char WE_REASON_UNREGISTERED_TYPE[] = "unregistered_type";
inline constexpr char WE_REASON_BAD_PADDING[] = "bad_padding";
inline constexpr char WE_REASON_BAD_ENDIAN[] = "bad_endian";

// Patterns, markers and separators hold 1 to this many bytes.
inline constexpr size_t WE_PATTERN_MAX = 32;

// Hexadecimal byte strings: digit pairs (0-9, a-f, A-F), with tab, line feed, carriage
// return and space allowed between pairs only. True and *count set when well formed
// (count may be 0 for an empty or all-white-space text).
[[nodiscard]] bool we_hex_measure(const char* text, size_t length, size_t* count);
// Decodes a text that we_hex_measure accepted into out (count bytes).
void we_hex_decode(const char* text, size_t length, uint8_t* out);

enum we_hex_status : int32_t {
  WE_HEX_OK = 0,
  WE_HEX_EMPTY = 1,      // "" or white space only
  WE_HEX_MALFORMED = 2,  // bad character, space inside a pair, unpaired digit
  WE_HEX_TOO_LONG = 3,   // more than capacity bytes
};
// Pattern form (1..capacity bytes) into out; *length set on OK.
[[nodiscard]] we_hex_status we_hex_pattern_parse(const char* text, size_t length, uint8_t* out,
                                                 size_t capacity, size_t* outLength);

// A pattern string (markers, "FS"): 1..WE_PATTERN_MAX bytes into out. Fails with
// (key, "empty_value") for an empty or blank string, (key, "wrong_type") for anything else.
[[nodiscard]] bool we_pattern_from_json(we_apdu_error* error, const char* key, const JsonValue* value,
                                        uint8_t* out, size_t* length);

// Padding byte: null (0) or a string of exactly two hex digits, optionally after "0x".
// Fails with (key, "bad_padding") for other strings, (key, "wrong_type") for other types.
[[nodiscard]] bool we_padding_from_json(we_apdu_error* error, const char* key, const JsonValue* value,
                                        uint8_t* out);
// Byte order: true, false, or an integral 0 or 1; else ("IsBigEndian", "bad_endian").
[[nodiscard]] bool we_byte_order_from_json(we_apdu_error* error, const JsonValue* value, bool* bigEndian);
// Integral number: an integer, or a whole double within +-2^53.
[[nodiscard]] bool we_integral_from_json(const JsonValue* value, int64_t* out);

// Walks the members of an object whose keys come from table: an unknown key fails with
// "unknown_key" at its first occurrence (so only known keys can repeat), a repeated one
// with "duplicate_key"; each member is then handed to check(index, value), which fills
// error and returns false on a bad value. *seen gets a bit per key index seen.
template <size_t N, typename Check>
[[nodiscard]] bool we_walk_members(we_apdu_error* error, const JsonObject* object,
                                   const char* const (&table)[N], unsigned* seen, Check check) {
  static_assert(N <= 32, "one bit per key");
  *seen = 0;
  for (size_t i = 0; i < object->count; ++i) {
    const JsonPair& pair = object->pairs[i];
    const int key = we_key_index(table, pair.key);
    if (key < 0) {
      we_apdu_error_unknown_key(error, &pair.key);
      return false;
    }
    if ((*seen & (1u << key)) != 0) return we_apdu_refuse(error, table[key], WE_REASON_DUPLICATE_KEY);
    *seen |= 1u << key;
    if (!check(key, pair.value)) return false;
  }
  return true;
}

// True when the walk's mask has the bit of key.
inline bool we_key_seen(unsigned seen, int key) { return (seen & (1u << key)) != 0; }
