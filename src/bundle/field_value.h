// Field values: conversion of a field's bytes by response type, FC conversion chains,
// the dynamics captured while a rule runs, the parse result with its size limit, and the
// work counters and limits shared by one whole response parse.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bundle/parse_status.h"
#include "text/json.h"
#include "text/utf8_string.h"

// Reason words of conversion and result building (status 2).
inline constexpr char WE_REASON_TEXT_NOT_UTF8[] = "text_not_utf8";
inline constexpr char WE_REASON_SHORT_FIELD[] = "short_field";
inline constexpr char WE_REASON_NUMBER_OVERFLOW[] = "number_overflow";
inline constexpr char WE_REASON_DYNAMIC_UNRESOLVED[] = "dynamic_unresolved";
inline constexpr char WE_REASON_RESULT_TOO_LARGE[] = "result_too_large";
// Reason words of the per-parse limits enforced by rule application (status 2).
inline constexpr char WE_REASON_RULE_APPLICATIONS_EXCEEDED[] = "rule_applications_exceeded";
inline constexpr char WE_REASON_SB_DEPTH_EXCEEDED[] = "sb_depth_exceeded";
inline constexpr char WE_REASON_WORK_LIMIT_EXCEEDED[] = "work_limit_exceeded";

// Serialised size limit of one parse result (JSON text bytes).
inline constexpr size_t WE_PARSE_RESULT_MAX_BYTES = 524288;
// A conversion never produces a value larger than a result can hold.
inline constexpr size_t WE_VALUE_MAX_BYTES = WE_PARSE_RESULT_MAX_BYTES;

// Per-parse limits.
inline constexpr uint32_t WE_MAX_RULE_APPLICATIONS = 4096;
inline constexpr uint32_t WE_MAX_SUB_BLOCK_DEPTH = 8;
// Byte work of one parse (bytes searched, converted, compared and stored), so that no
// description can make one parse do more than a fixed amount of work.
inline constexpr uint64_t WE_MAX_PARSE_WORK = 32ull * 1024 * 1024;
// Work charged for each field pass on top of its bytes (fixed per-pass overhead).
inline constexpr uint64_t WE_WORK_PER_PASS = 64;

// Counters of one whole response parse; the parse entry zeroes them (we_parse_counters_init).
struct we_parse_counters {
  uint32_t recordVisits;
  uint32_t ruleApplications;
  uint32_t subBlockDepth;
  uint64_t work;
};

void we_parse_counters_init(we_parse_counters* counters);
// Adds units of work; fills error with status 2 "work_limit_exceeded" past the limit.
[[nodiscard]] bool we_parse_charge_work(we_apdu_error* error, we_parse_counters* counters, uint64_t units);

// Value kinds.
inline constexpr uint8_t WE_VALUE_TEXT = 0;
inline constexpr uint8_t WE_VALUE_BYTES = 1;

// One field value while it is converted.
struct we_value {
  uint8_t kind;     // WE_VALUE_TEXT or WE_VALUE_BYTES
  UTF8String text;  // kind text; always valid UTF-8
  uint8_t* bytes;   // kind bytes; owned, null when empty
  size_t bytesLength;
};

// An empty text value.
void we_value_init(we_value* value);
// Releases text and bytes; leaves an empty text value. Safe twice.
void we_value_destroy(we_value* value);
bool we_value_is_empty(const we_value* value);
// The value's content: text bytes or raw bytes.
const uint8_t* we_value_data(const we_value* value, size_t* length);

// Dynamics: named byte strings captured while a rule runs.
inline constexpr size_t WE_DYNAMICS_SLOTS = 16;
inline constexpr size_t WE_DYNAMIC_NAME_MAX = 63;

struct we_dynamic_entry {
  char name[WE_DYNAMIC_NAME_MAX + 1];  // NUL-terminated
  uint8_t* data;                       // null when the capture is empty
  size_t length;
  bool owned;  // false: data borrows the caller's bytes (we_dynamics_add_view)
};

struct we_dynamics {
  size_t count;
  we_dynamic_entry entries[WE_DYNAMICS_SLOTS];
};

void we_dynamics_init(we_dynamics* dynamics);
// Frees owned data and sets count to 0. Safe twice.
void we_dynamics_destroy(we_dynamics* dynamics);
// 0 added; 1 not stored (null/empty/too long name, or table full); 3 copy not allocated.
[[nodiscard]] int32_t we_dynamics_add(we_dynamics* dynamics, const char* name, size_t nameLength,
                                      const uint8_t* data, size_t length);
// As we_dynamics_add, without copying: data must outlive the table's use (0 or 1).
int32_t we_dynamics_add_view(we_dynamics* dynamics, const char* name, size_t nameLength, const uint8_t* data,
                             size_t length);
// First entry with this name, or null (also for null arguments).
const uint8_t* we_dynamics_get(const we_dynamics* dynamics, const char* name, size_t* length);

// One FC chain step.
struct we_fc_step {
  we_response_type type;
  bool hasArg;
  bool isDynamic;
  int64_t number;
  char dynamicName[WE_DYNAMIC_NAME_MAX + 1];
};

inline constexpr size_t WE_FC_MAX_STEPS = 16;

// Converts field bytes by kind into out (empty on entry). lengthArg < 0 means none.
// Returns 0; 2 with *reason; 3 out of memory. On failure out stays empty.
[[nodiscard]] int32_t we_convert(we_response_type kind, const uint8_t* bytes, size_t length,
                                 uint8_t leftPadding, uint8_t rightPadding, bool bigEndian, int64_t lengthArg,
                                 we_value* out, const char** reason);

// Parses an FC text into steps. Returns 0 with *count, or 1 with *reason "wrong_type" or
// "unregistered_type".
[[nodiscard]] int32_t we_fc_parse(const char* text, size_t length, we_fc_step* steps, size_t capacity,
                                  size_t* count, const char** reason);
// Applies the steps to value in place. dynamics may be null. Returns 0; 2 with *reason
// (value unchanged by the failing step); 3 out of memory.
[[nodiscard]] int32_t we_fc_apply(const we_fc_step* steps, size_t count, const we_dynamics* dynamics,
                                  uint8_t leftPadding, uint8_t rightPadding, bool bigEndian, we_value* value,
                                  const char** reason);

// One named field of a parse result.
struct we_parse_field {
  char* name;  // owned, NUL-terminated copy
  size_t nameLength;
  JsonArray values;
  uint64_t hash;  // of the name, for the lookup index
};

// The fields of one parse, in order of first appearance.
struct we_parse_result {
  size_t count;
  size_t capacity;  // starts at 8, doubles
  we_parse_field* fields;
  size_t total;  // bytes of the JSON text the result serialises to; 2 when empty
  // Name lookup index: open addressing over field positions + 1 (0 = free slot).
  uint32_t* index;
  size_t indexCapacity;
  uint8_t hashKey[16];  // random per result, so crafted names cannot force collisions
};

void we_parse_result_init(we_parse_result* result);
// Frees everything; back to the initial state. Safe twice.
void we_parse_result_destroy(we_parse_result* result);
void we_parse_field_destroy(we_parse_field* field);
// Appends value under name. Returns 0; 2 with "result_too_large" (nothing changed); 3 out
// of memory (nothing changed).
[[nodiscard]] int32_t we_parse_result_append(we_parse_result* result, const char* name, size_t nameLength,
                                             const we_value* value, const char** reason);
bool we_parse_result_is_empty(const we_parse_result* result);
// Appends one member per field, in order. Returns 0, or 3 when appending fails.
[[nodiscard]] int32_t we_parse_result_to_json(const we_parse_result* result, JsonObject* destination);
// JSON text size of a value (quotes/escapes for text, brackets/digits/commas for bytes).
size_t we_value_json_size(const we_value* value);
