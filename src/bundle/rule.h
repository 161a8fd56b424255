// Response rules: where one named field sits inside a record of a card response and how
// its bytes become a JSON value; parsed from rule objects and applied to one record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bundle/field_value.h"
#include "bundle/parse_status.h"
#include "text/json.h"

// Reason words of rule parsing (status 1).
inline constexpr char WE_REASON_NOT_NUMBER_OR_PATTERN[] = "not_number_or_pattern";
inline constexpr char WE_REASON_SB_FP_NOT_NUMERIC[] = "sb_fp_not_numeric";
// Reason words of rule application (status 2).
inline constexpr char WE_REASON_FIELD_OUT_OF_RANGE[] = "field_out_of_range";
inline constexpr char WE_REASON_DYNAMIC_OUT_OF_RANGE[] = "dynamic_out_of_range";
inline constexpr char WE_REASON_COUNT_OUT_OF_RANGE[] = "count_out_of_range";

// The string value of "FM" that repeats the pattern search.
inline constexpr char WE_FM_TRUE[] = "true";

// Numeric positions and lengths lie within +-65536.
inline constexpr int64_t WE_RULE_NUMBER_LIMIT = 65536;
inline constexpr size_t WE_RULE_MAX_DYNAMIC_DEFS = 16;
// Sub-block repeat count and stride at most this (compared unsigned).
inline constexpr uint64_t WE_SB_MAX_COUNT = 1024;
inline constexpr uint64_t WE_SB_MAX_STRIDE = 1024;
// Stored length fields ("FL" object) are 1 to 4 bytes.
inline constexpr int64_t WE_LENGTH_FIELD_MAX_SIZE = 4;

// Nesting flag of we_rule_from_json.
inline constexpr int32_t WE_RULE_TOP = 0;        // ResponseRules, plan rules, FD entries
inline constexpr int32_t WE_RULE_SUB_BLOCK = 1;  // rules inside "SB"

inline constexpr int32_t WE_POSITION_NONE = 0;
inline constexpr int32_t WE_POSITION_NUMBER = 1;
inline constexpr int32_t WE_POSITION_PATTERN = 2;

inline constexpr int32_t WE_LENGTH_NONE = 0;
inline constexpr int32_t WE_LENGTH_NUMBER = 1;
inline constexpr int32_t WE_LENGTH_PATTERN = 2;
inline constexpr int32_t WE_LENGTH_STORED = 3;

inline constexpr int32_t WE_REPEAT_NONE = 0;
inline constexpr int32_t WE_REPEAT_TRUE = 1;
inline constexpr int32_t WE_REPEAT_NUMBER = 2;
inline constexpr int32_t WE_REPEAT_DYNAMIC = 3;

// One "FD" definition: header bytes captured as a named dynamic.
struct we_dynamic_def {
  bool hasName;
  const char* name;  // view into the bundle's JSON copy
  size_t nameLength;
  int64_t length;
  int64_t position;
};

// One parsed rule. Views point into the bundle's JSON copy, which outlives the rule.
struct we_rule {
  bool hasName;
  const char* name;
  size_t nameLength;

  int32_t positionKind;
  int64_t position;
  uint8_t positionPattern[WE_PATTERN_MAX];
  size_t positionPatternLength;

  int32_t lengthKind;
  int64_t length;
  uint8_t lengthPattern[WE_PATTERN_MAX];
  size_t lengthPatternLength;
  int64_t lengthFieldSize;
  int64_t lengthFieldPosition;

  bool hasSearch;
  uint8_t search[WE_PATTERN_MAX];
  size_t searchLength;

  int32_t repeatKind;
  int64_t repeatCount;
  char repeatDynamic[WE_DYNAMIC_NAME_MAX + 1];

  // "FD" and "FC" live on the heap, sized to what the rule has: most rules have neither,
  // and a bundle may carry very many rules.
  size_t dynamicDefCount;
  we_dynamic_def* dynamicDefs;  // owned, dynamicDefCount entries; null when none

  bool hasConversion;
  we_fc_step* conversionSteps;  // owned, conversionStepCount entries; null when none
  size_t conversionStepCount;

  bool hasValueMap;
  const JsonObject* valueMap;

  size_t subRuleCount;
  we_rule* subRules;  // owned, document order

  bool hasType;
  we_response_type type;
};

// State shared down one whole response parse.
struct we_rule_context {
  we_parse_result* result;
  we_parse_counters* counters;
};

// rule is zeroed on entry; on failure it is released again. Null object: "not_object".
void we_rule_from_json(we_apdu_error* error, const JsonObject* object, int32_t nesting, we_rule* rule);
// Releases the sub-rules recursively. Null allowed; safe twice.
void we_rule_free_contents(we_rule* rule);

// Applies one rule to one record. *matched is set when the rule stored anything.
void we_apply_rule(we_apdu_error* error, const we_rule* rule, we_response_type type, uint8_t leftPadding,
                   uint8_t rightPadding, bool bigEndian, const uint8_t* record, size_t length,
                   we_rule_context* context, bool* matched);
// Applies each rule in order with its own type or else defaultType; stops at the first error.
void we_parser_v1_apply_rules(we_apdu_error* error, const we_rule* rules, size_t count,
                              we_response_type defaultType, uint8_t leftPadding, uint8_t rightPadding,
                              bool bigEndian, const uint8_t* record, size_t length, we_parse_result* result,
                              we_parse_counters* counters);
// Stores value under the rule's "FN" (the empty name without one).
void we_append_value(we_apdu_error* error, const we_rule* rule, const we_value* value,
                     we_rule_context* context);
// Captures the rule's "FD" definitions relative to base into dynamics (borrowing the record
// bytes, which must outlive dynamics) and sets *total to the sum of their lengths. Fails
// with "dynamic_out_of_range".
void we_read_fd(we_apdu_error* error, const we_rule* rule, const uint8_t* record, size_t length, size_t base,
                we_dynamics* dynamics, int64_t* total);

// Linear-time byte search: first occurrence of pattern at or after from, or SIZE_MAX.
size_t we_bytes_find(const uint8_t* data, size_t length, size_t from, const uint8_t* pattern,
                     size_t patternLength);
// Last occurrence of pattern, or SIZE_MAX.
size_t we_bytes_find_last(const uint8_t* data, size_t length, const uint8_t* pattern, size_t patternLength);
