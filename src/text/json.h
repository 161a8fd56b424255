// The JSON model, strict parser, compact serialiser, building, lookup and wiping.
// Parser limits: depth 64, number token 256 characters, numbers fit int64 or a finite
// double, strings well-formed UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text/utf8_string.h"

enum JsonType : int32_t {
  JSON_NULL = 0,
  JSON_STRING = 1,
  JSON_NUMBER = 2,
  JSON_FALSE = 3,
  JSON_TRUE = 4,
  JSON_ARRAY = 5,
  JSON_OBJECT = 6,
};

inline constexpr uint32_t WE_JSON_MAX_DEPTH = 64;
inline constexpr size_t WE_JSON_MAX_NUMBER_TOKEN = 256;

// A tagged reference; data is the kind's heap record (UTF8String, JsonNumber,
// JsonArray, JsonObject) or null.
struct JsonValue {
  int32_t type;
  void* data;
};

struct JsonNumber {
  bool isInteger;  // no '.', 'e', 'E' and fits int64
  int64_t int64Value;
  double doubleValue;
};

struct JsonArray {
  size_t count;
  size_t capacity;
  JsonValue* items;
};

struct JsonPair {
  UTF8String key;
  JsonValue value;
};

// Members stay in order of appearance; duplicates are kept (lookup finds the first).
struct JsonObject {
  size_t count;
  size_t capacity;
  JsonPair* pairs;
};

// A cursor over a borrowed buffer.
struct JsonByteStream {
  size_t length;
  const unsigned char* base;
  size_t remaining;
  const unsigned char* cursor;
  // Set by a parse function whose allocation failed (cleared by loading a buffer): the
  // false it returned then says nothing about the bytes.
  bool outOfMemory;
};

// Outcome of parsing one document.
enum JsonParseResult : int32_t {
  JSON_PARSE_OK = 0,
  JSON_PARSE_MALFORMED = 1,  // not one valid document within the parser's limits
  JSON_PARSE_NO_MEMORY = 2,  // an allocation failed first; the bytes may well be valid
};

void JsonByteStream_loadFromBuffer(JsonByteStream* stream, const void* data, size_t length);
bool JsonByteStream_peek(JsonByteStream* stream, unsigned char* out);
bool JsonByteStream_skip(JsonByteStream* stream, size_t n);
bool JsonByteStream_read(JsonByteStream* stream, void* destination, size_t n);
bool JsonByteStream_skipWhitespace(JsonByteStream* stream);
void JsonByteStream_destroy(JsonByteStream* stream);

// One complete document followed only by whitespace. With allocate set, *value receives a
// new JsonValue (null on failure); otherwise **value is filled.
[[nodiscard]] JsonParseResult JsonValue_parseDocument(JsonValue** value, bool allocate, JsonByteStream* stream);
// The same, true exactly for JSON_PARSE_OK.
[[nodiscard]] bool JsonValue_parse(JsonValue** value, bool allocate, JsonByteStream* stream);
// First byte must be '{'; bytes after the closing brace are not examined.
[[nodiscard]] bool JsonObject_parse(JsonObject** object, JsonByteStream* stream);
[[nodiscard]] bool JsonArray_parse(JsonArray** array, JsonByteStream* stream);
[[nodiscard]] bool JsonValue_parseDepth(JsonValue* value, JsonByteStream* stream, uint32_t depth);
[[nodiscard]] bool JsonArray_parseDepth(JsonArray** array, JsonByteStream* stream, uint32_t depth);
[[nodiscard]] bool JsonObject_parseDepth(JsonObject** object, JsonByteStream* stream, uint32_t depth);
[[nodiscard]] bool JsonPair_parseInto(JsonPair* pair, JsonByteStream* stream, uint32_t depth);
[[nodiscard]] bool JsonValue_parseNumber(JsonValue* value, JsonByteStream* stream);
[[nodiscard]] bool JsonString_parseInto(UTF8String* string, JsonByteStream* stream);
[[nodiscard]] bool JsonString_readHex4(JsonByteStream* stream, uint32_t* out);

// Lifecycle. Destroy functions accept an initialised or already-destroyed record.
void JsonValue_init(JsonValue* value);
void JsonValue_destroy(JsonValue* value);
// Destroys and frees a heap JsonValue (as allocated by JsonValue_parse); null allowed.
void JsonValue_free(JsonValue* value);
void JsonArray_init(JsonArray* array);
void JsonArray_destroy(JsonArray* array);
void JsonObject_init(JsonObject* object);
void JsonObject_destroy(JsonObject* object);
void JsonPair_init(JsonPair* pair);
void JsonPair_destroy(JsonPair* pair);

// Compact serialisation, appended to output. On failure output holds a partial text.
[[nodiscard]] bool JsonValue_toString(const JsonValue* value, UTF8String* output);
[[nodiscard]] bool JsonString_toString(const UTF8String* string, UTF8String* output);
[[nodiscard]] bool JsonArray_toString(const JsonArray* array, UTF8String* output);
[[nodiscard]] bool JsonPair_toString(const JsonPair* pair, UTF8String* output);
[[nodiscard]] bool JsonObject_toString(const JsonObject* object, UTF8String* output);

// Adds to *length the number of bytes the serialiser would write; false when the value
// cannot be serialised. Lets callers size the output once (no reallocation leaves
// copies of the text behind).
[[nodiscard]] bool JsonValue_measure(const JsonValue* value, size_t* length);
[[nodiscard]] bool JsonObject_measure(const JsonObject* object, size_t* length);

// Deep copies; destination treated as uninitialised. On failure the partial copy has been
// wiped and released and the destination is empty.
[[nodiscard]] bool JsonValue_copy(JsonValue* destination, const JsonValue* source);
[[nodiscard]] bool JsonArray_copy(JsonArray* destination, const JsonArray* source);
[[nodiscard]] bool JsonObject_copy(JsonObject* destination, const JsonObject* source);
[[nodiscard]] bool JsonPair_copy(JsonPair* destination, const JsonPair* source);

// Building: each appends a deep copy; the caller keeps its own value.
[[nodiscard]] bool JsonArray_append(JsonArray* array, const JsonValue* value);
[[nodiscard]] bool JsonArray_appendString(JsonArray* array, const char* text, size_t count);
// Appends ONE element: an array of integers 0-255.
[[nodiscard]] bool JsonArray_appendBytes(JsonArray* array, const unsigned char* bytes, size_t count);
[[nodiscard]] bool JsonObject_appendPair(JsonObject* object, const JsonPair* pair);
[[nodiscard]] bool JsonObject_appendKeyValue(JsonObject* object, const char* key, const JsonValue* value);

// Building by moving: each takes *value in every case and leaves it null. On failure the
// taken value is wiped and released; nothing is copied on success (for values that must
// not leave copies behind: session nonces, card data).
[[nodiscard]] bool JsonObject_takeKeyValue(JsonObject* object, const char* key, JsonValue* value);
[[nodiscard]] bool JsonArray_take(JsonArray* array, JsonValue* value);
// Moves every member of source to the end of destination (one allocation at most) and
// leaves source empty. On failure nothing changes.
[[nodiscard]] bool JsonObject_takePairs(JsonObject* destination, JsonObject* source);

// Value constructors (heap records inside a caller-owned JsonValue; false on allocation failure).
[[nodiscard]] bool JsonValue_initString(JsonValue* value, const char* text, size_t count);
[[nodiscard]] bool JsonValue_initInt64(JsonValue* value, int64_t number);
[[nodiscard]] bool JsonValue_initDouble(JsonValue* value, double number);
void JsonValue_initBool(JsonValue* value, bool flag);
[[nodiscard]] bool JsonValue_initArray(JsonValue* value);
[[nodiscard]] bool JsonValue_initObject(JsonValue* value);

// Borrowed view of the first member with exactly this name.
bool JsonObject_getValue(const JsonObject* object, JsonValue* out, const char* name);
bool JsonObject_getFirstValue(const JsonObject* object, JsonValue* out);
[[nodiscard]] bool JsonObject_setValue(JsonObject* object, const char* name, const JsonValue* value);
bool JsonValue_isInteger(const JsonValue* value);
bool JsonValue_toInt64(const JsonValue* value, int64_t* out);
// Integer numbers, and non-integers that are whole and within +-2^53.
bool JsonValue_toIntegral(const JsonValue* value, int64_t* out);
bool JsonValue_equals(const JsonValue* a, const JsonValue* b);

// Zero every string byte (keys included) and every number with sodium_memzero, then destroy.
void JsonValue_wipe(JsonValue* value);
void JsonObject_wipe(JsonObject* object);
