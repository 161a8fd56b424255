// Response plans: a tree of split nodes (cut the input into marker-led records) and
// leaves (apply rules), validated once and evaluated per response.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bundle/field_value.h"
#include "bundle/parse_status.h"
#include "bundle/rule.h"
#include "text/json.h"

// Reason words of plan validation (status 1).
inline constexpr char WE_REASON_BAD_VERSION[] = "bad_version";
inline constexpr char WE_REASON_DEPTH_EXCEEDED[] = "depth_exceeded";
inline constexpr char WE_REASON_SPLIT_AND_RULES[] = "split_and_rules";
inline constexpr char WE_REASON_TOO_MANY_RULES[] = "too_many_rules";
inline constexpr char WE_REASON_EMPTY_CHILDREN[] = "empty_children";
inline constexpr char WE_REASON_BAD_MAX_RECORDS[] = "bad_max_records";
// Reason words of plan evaluation (status 2).
inline constexpr char WE_REASON_LEADING_BYTES[] = "leading_bytes";
inline constexpr char WE_REASON_NO_RECORD[] = "no_record";
inline constexpr char WE_REASON_MAX_RECORDS_EXCEEDED[] = "max_records_exceeded";

inline constexpr int64_t WE_PLAN_VERSION = 2;
inline constexpr uint32_t WE_PLAN_MAX_DEPTH = 8;     // the root is depth 1
inline constexpr size_t WE_PLAN_MAX_RULES = 1024;    // counting sub-block rules
inline constexpr int64_t WE_PLAN_MAX_RECORDS = 256;  // per split node and input

struct we_v2_node {
  bool isSplit;
  // Split nodes.
  uint8_t marker[WE_PATTERN_MAX];
  size_t markerLength;
  bool hasLengthPos;
  uint64_t lengthPos;
  uint32_t maxRecords;  // 1..256
  size_t childCount;
  we_v2_node* children;  // owned
  // Leaves.
  size_t ruleCount;
  we_rule* rules;  // owned
};

struct we_plan_v2 {
  uint8_t leftPadding;
  uint8_t rightPadding;
  bool bigEndian;
  we_v2_node root;
  size_t ruleTotal;  // every rule of the plan, sub-block rules included
};

// plan is zeroed on entry; on failure it is released and zeroed. Null gives "not_object".
void we_plan_v2_from_json(we_apdu_error* error, const JsonObject* object, we_plan_v2* plan);
// node is zeroed on entry; depth of the root is 1.
void we_v2_node_from_json(we_apdu_error* error, const JsonObject* object, uint32_t depth, we_plan_v2* plan,
                          we_v2_node* node);
void we_v2_split_from_json(we_apdu_error* error, const JsonObject* object, we_v2_node* node);
// The rule itself plus, recursively, all its sub-block rules.
size_t we_v2_count_rule(const we_rule* rule);
// Null allowed; safe twice.
void we_plan_v2_destroy(we_plan_v2* plan);
void we_v2_free_node(we_v2_node* node);
void we_v2_free_rules(we_rule* rules, size_t count);

// Evaluates the root on the whole body; errors are status 2 (no key) or 3.
void we_parser_v2_evaluate(we_apdu_error* error, const we_plan_v2* plan, we_response_type defaultType,
                           const uint8_t* body, size_t length, we_parse_counters* counters,
                           we_parse_result* result);
void we_v2_eval_node(we_apdu_error* error, const we_v2_node* node, const we_plan_v2* plan,
                     we_response_type defaultType, const uint8_t* input, size_t length, bool isRoot,
                     we_parse_counters* counters, we_parse_result* result);
