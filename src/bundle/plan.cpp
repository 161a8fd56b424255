/*
 * Builds and evaluates a version 2 response plan: a tree of nodes, each either a leaf holding
 * rules or a split node that cuts its input into records by marker or length position and hands
 * each record to its children. we_plan_v2_from_json reads the plan keys, checks the version and
 * root, and then we_v2_node_from_json recurses with a depth count while adding each rule to
 * plan->ruleTotal. A failure anywhere frees what was built, so the caller gets a zeroed node or
 * plan. Evaluation starts at the root with isRoot true and shares one counters record across the
 * whole tree. Leaves run their rules through we_parser_v1_apply_rules, and the first error stops
 * the walk.
 */
#include "bundle/plan.h"

#include <cstring>

#include "bundle/apdu_bundle.h"
#include "bundle/apdu_parse.h"
#include "platform/alloc.h"
#include "platform/scope.h"

namespace {

// Order must match PlanKey, because we_walk_members hands the check the index into this table.
constexpr const char* kPlanKeys[] = {
    WE_KEY_VERSION, WE_KEY_ROOT, WE_KEY_LEFT_PADDING, WE_KEY_RIGHT_PADDING, WE_KEY_IS_BIG_ENDIAN,
};
enum PlanKey : int { kVersion, kRoot, kLeftPadding, kRightPadding, kIsBigEndian };

// Order must match NodeKey.
constexpr const char* kNodeKeys[] = {WE_KEY_RULES, WE_KEY_SPLIT, WE_KEY_CHILDREN};
enum NodeKey : int { kRules, kSplit, kChildren };

// Order must match SplitKey.
constexpr const char* kSplitKeys[] = {WE_KEY_MARKER, WE_KEY_LENGTH_POS, WE_KEY_MAX_RECORDS};
enum SplitKey : int { kMarker, kLengthPos, kMaxRecords };

// Children are released depth-first before their array. The final memset zeroes pointers and
// counts, so a repeated call has nothing left to release.
void free_node_contents(we_v2_node* node) {
  if (node->children != nullptr) {
    for (size_t i = 0; i < node->childCount; ++i) free_node_contents(&node->children[i]);
    we_free(node->children);
  }
  we_v2_free_rules(node->rules, node->ruleCount);
  std::memset(node, 0, sizeof(*node));
}

// Slots worth allocating for count rules or child nodes. Each parsed rule, and each parsed
// child (which holds at least one rule), adds at least one to the plan's rule total, so
// validation stops with "too_many_rules" before it gets past this many elements: a long
// array of tiny elements cannot make the parser reserve memory it would never fill.
size_t reachable_slots(size_t count, const we_plan_v2* plan) {
  // The allowance is the number of rules still allowed plus one, so the element that first breaks
  // the limit still has a slot and gets its "too_many_rules" report. Example: with 20 rules still
  // allowed, an array of 500 reserves only 21 slots.
  const size_t reachable = WE_PLAN_MAX_RULES + 1 - plan->ruleTotal;  // ruleTotal <= 1024 here
  return count < reachable ? count : reachable;
}

void parse_leaf(we_apdu_error* error, const JsonArray* rules, we_plan_v2* plan, we_v2_node* node) {
  // An empty rules array is refused rather than accepted as a leaf that does nothing.
  if (rules->count == 0) return we_apdu_error_invalid(error, WE_KEY_RULES, WE_REASON_EMPTY_RULES);
  const size_t slots = reachable_slots(rules->count, plan);
  node->rules = static_cast<we_rule*>(we_calloc(slots, sizeof(we_rule)));
  if (node->rules == nullptr) return we_apdu_error_no_memory(error);
  for (size_t i = 0; i < rules->count; ++i) {
    if (i == slots)
      return we_apdu_error_invalid(error, WE_KEY_RULES, WE_REASON_TOO_MANY_RULES);  // not reached, see above
    const JsonObject* rule = we_json_object(&rules->items[i]);
    if (rule == nullptr) return we_apdu_error_invalid(error, nullptr, WE_REASON_NOT_OBJECT);
    // ruleCount is raised only after a rule parses, so freeing later covers only complete rules.
    we_rule_from_json(error, rule, WE_RULE_TOP, &node->rules[i]);
    if (error->status != WE_APDU_OK) return;
    node->ruleCount = i + 1;
    // A rule counts itself plus its nested sub-rules; a rule with two plain sub-rules adds 3.
    plan->ruleTotal += we_v2_count_rule(&node->rules[i]);
    if (plan->ruleTotal > WE_PLAN_MAX_RULES)
      return we_apdu_error_invalid(error, WE_KEY_RULES, WE_REASON_TOO_MANY_RULES);
  }
}

// Every child sees every record of its parent.
void eval_children(we_apdu_error* error, const we_v2_node* node, const we_plan_v2* plan,
                   we_response_type defaultType, const uint8_t* record, size_t length,
                   we_parse_counters* counters, we_parse_result* result) {
  // All children get the same record bytes with isRoot false, one after another in array order.
  for (size_t c = 0; c < node->childCount; ++c) {
    we_v2_eval_node(error, &node->children[c], plan, defaultType, record, length, false, counters, result);
    if (error->status != WE_APDU_OK) return;
  }
}

void eval_split(we_apdu_error* error, const we_v2_node* node, const we_plan_v2* plan,
                we_response_type defaultType, const uint8_t* input, size_t n, bool isRoot,
                we_parse_counters* counters, we_parse_result* result) {
  // Empty input yields no records and no error.
  if (n == 0) return;
  const size_t m = node->markerLength;
  size_t f = 0;
  // The root input must start with the marker; a non-root input skips any bytes before its first
  // marker.
  if (isRoot) {
    if (!we_marker_at(input, n, 0, node->marker, m))
      return we_apdu_error_data(error, WE_REASON_LEADING_BYTES);
  } else {
    if (!we_find_marker(error, counters, input, n, 0, node->marker, m, &f)) return;
    // SIZE_MAX is the "no marker found" answer.
    if (f == SIZE_MAX) return we_apdu_error_data(error, WE_REASON_NO_RECORD);
  }

  we_chunks records;
  we_chunks_init(&records);
  we::scope_exit release([&] { we_chunks_destroy(&records); });
  while (f < n) {
    size_t end = n;
    // In length mode each segment costs a record visit, and segments are joined until one starts
    // with the marker.
    if (node->hasLengthPos) {
      if (!we_count_record_visit(error, counters)) return;
      if (!we_segment_end(error, input, n, f, node->lengthPos, &end)) return;
      // Segments that do not begin with the marker continue the same record.
      while (end != n && !we_marker_at(input, n, end, node->marker, m)) {
        if (!we_count_record_visit(error, counters)) return;
        if (!we_segment_end(error, input, n, end, node->lengthPos, &end)) return;
      }
    } else {
      // The search starts at f + m so the marker at f is not found again. Example: marker AA over
      // AA 01 AA 02 gives records AA 01 and AA 02.
      size_t next = 0;
      if (!we_find_marker(error, counters, input, n, f + m, node->marker, m, &next)) return;
      if (next != SIZE_MAX) end = next;
    }
    // Checked before the push, so exactly maxRecords records fit. All records are cut before any
    // child runs, so a split that goes over the limit evaluates none of its records.
    if (records.count >= node->maxRecords) return we_apdu_error_data(error, WE_REASON_MAX_RECORDS_EXCEEDED);
    if (we_chunks_push(&records, input + f, end - f) != WE_APDU_OK) return we_apdu_error_no_memory(error);
    f = end;
  }

  for (size_t i = 0; i < records.count; ++i) {
    // Visits are counted here only in marker mode, because length mode has already counted one per
    // segment.
    if (!node->hasLengthPos && !we_count_record_visit(error, counters)) return;
    eval_children(error, node, plan, defaultType, records.items[i].data, records.items[i].length, counters,
                  result);
    if (error->status != WE_APDU_OK) return;
  }
}

}  // namespace

size_t we_v2_count_rule(const we_rule* rule) {
  if (rule == nullptr) return 0;
  size_t count = 1;
  for (size_t i = 0; i < rule->subRuleCount; ++i) count += we_v2_count_rule(&rule->subRules[i]);
  return count;
}

// Releases the contents of the first count rules and then the array itself; a null array does
// nothing.
void we_v2_free_rules(we_rule* rules, size_t count) {
  if (rules == nullptr) return;
  for (size_t i = 0; i < count; ++i) we_rule_free_contents(&rules[i]);
  we_free(rules);
}

void we_v2_free_node(we_v2_node* node) {
  if (node == nullptr) return;
  free_node_contents(node);
}

void we_plan_v2_destroy(we_plan_v2* plan) {
  if (plan == nullptr) return;
  free_node_contents(&plan->root);
  std::memset(plan, 0, sizeof(*plan));
}

void we_v2_split_from_json(we_apdu_error* error, const JsonObject* object, we_v2_node* node) {
  we_apdu_error_clear(error);
  if (object == nullptr) return we_apdu_error_invalid(error, nullptr, WE_REASON_NOT_OBJECT);
  // An empty split object is reported as a missing marker.
  if (object->count == 0) return we_apdu_error_invalid(error, WE_KEY_MARKER, WE_REASON_MISSING_KEY);
  unsigned seen = 0;
  const bool walked = we_walk_members(error, object, kSplitKeys, &seen, [&](int key, const JsonValue& value) {
    const char* name = kSplitKeys[key];
    int64_t number = 0;
    switch (key) {
      case kMarker:
        return we_pattern_from_json(error, name, &value, node->marker, &node->markerLength);
      case kLengthPos:
        // hasLengthPos stays false when the value is refused.
        node->hasLengthPos = we_length_pos_from_json(error, name, &value, &node->lengthPos);
        return node->hasLengthPos;
      case kMaxRecords:
        // The type check runs first, so a numeric string such as "3" is "wrong_type" rather than
        // being read as a number.
        if (value.type != JSON_NUMBER || !we_integral_from_json(&value, &number)) {
          return we_apdu_refuse(error, name, WE_REASON_WRONG_TYPE);
        }
        if (number < 1 || number > WE_PLAN_MAX_RECORDS)
          return we_apdu_refuse(error, name, WE_REASON_BAD_MAX_RECORDS);
        // The range check above keeps the cast exact.
        node->maxRecords = static_cast<uint32_t>(number);
        return true;
      default:
        return false;
    }
  });
  if (!walked) return;
  if (!we_key_seen(seen, kMarker)) return we_apdu_error_invalid(error, WE_KEY_MARKER, WE_REASON_MISSING_KEY);
  if (!we_key_seen(seen, kMaxRecords))
    return we_apdu_error_invalid(error, WE_KEY_MAX_RECORDS, WE_REASON_MISSING_KEY);
}

void we_v2_node_from_json(we_apdu_error* error, const JsonObject* object, uint32_t depth, we_plan_v2* plan,
                          we_v2_node* node) {
  // The node is zeroed before anything can fail, so free_node_contents on the failure path finds
  // only what this call built.
  std::memset(node, 0, sizeof(*node));
  we_apdu_error_clear(error);
  if (object == nullptr) return we_apdu_error_invalid(error, nullptr, WE_REASON_NOT_OBJECT);
  // The root is parsed at depth 1, so a chain of WE_PLAN_MAX_DEPTH nodes is the deepest accepted.
  if (depth > WE_PLAN_MAX_DEPTH) return we_apdu_error_invalid(error, nullptr, WE_REASON_DEPTH_EXCEEDED);
  if (object->count == 0) return we_apdu_error_invalid(error, WE_KEY_RULES, WE_REASON_MISSING_KEY);

  const JsonArray* rules = nullptr;
  const JsonObject* split = nullptr;
  const JsonArray* children = nullptr;
  unsigned seen = 0;
  const bool walked = we_walk_members(error, object, kNodeKeys, &seen, [&](int key, const JsonValue& value) {
    // split must be an object; rules and children must be arrays.
    const int expected = key == kSplit ? JSON_OBJECT : JSON_ARRAY;
    if (value.type != expected) return we_apdu_refuse(error, kNodeKeys[key], WE_REASON_WRONG_TYPE);
    if (key == kRules) rules = static_cast<const JsonArray*>(value.data);
    if (key == kSplit) split = static_cast<const JsonObject*>(value.data);
    if (key == kChildren) children = static_cast<const JsonArray*>(value.data);
    return true;
  });
  if (!walked) return;

  // On failure below the node is released again, so the caller sees it empty.
  we::scope_exit release([&] {
    if (error->status != WE_APDU_OK) free_node_contents(node);
  });

  // A leaf may hold only rules; rules combined with split or children is refused.
  if (rules != nullptr) {
    if (split != nullptr || children != nullptr)
      return we_apdu_error_invalid(error, WE_KEY_SPLIT, WE_REASON_SPLIT_AND_RULES);
    return parse_leaf(error, rules, plan, node);
  }
  if (split == nullptr) {
    // Names Split when only children are given, and rules when neither is given.
    return we_apdu_error_invalid(error, children != nullptr ? WE_KEY_SPLIT : WE_KEY_RULES,
                                 WE_REASON_MISSING_KEY);
  }
  if (children == nullptr) return we_apdu_error_invalid(error, WE_KEY_CHILDREN, WE_REASON_MISSING_KEY);
  node->isSplit = true;
  we_v2_split_from_json(error, split, node);
  if (error->status != WE_APDU_OK) return;
  if (children->count == 0) return we_apdu_error_invalid(error, WE_KEY_CHILDREN, WE_REASON_EMPTY_CHILDREN);
  const size_t slots = reachable_slots(children->count, plan);
  node->children = static_cast<we_v2_node*>(we_calloc(slots, sizeof(we_v2_node)));
  if (node->children == nullptr) return we_apdu_error_no_memory(error);
  for (size_t i = 0; i < children->count; ++i) {
    if (i == slots)
      return we_apdu_error_invalid(error, WE_KEY_RULES, WE_REASON_TOO_MANY_RULES);  // not reached, see above
    const JsonObject* child = we_json_object(&children->items[i]);
    if (child == nullptr) return we_apdu_error_invalid(error, nullptr, WE_REASON_NOT_OBJECT);
    // The shared plan lets ruleTotal add up across the whole tree. A failing child has already
    // released itself, and childCount leaves it out.
    we_v2_node_from_json(error, child, depth + 1, plan, &node->children[i]);
    if (error->status != WE_APDU_OK) return;
    node->childCount = i + 1;
  }
}

void we_plan_v2_from_json(we_apdu_error* error, const JsonObject* object, we_plan_v2* plan) {
  std::memset(plan, 0, sizeof(*plan));
  we_apdu_error_clear(error);
  if (object == nullptr) return we_apdu_error_invalid(error, nullptr, WE_REASON_NOT_OBJECT);

  int64_t version = 0;
  const JsonObject* root = nullptr;
  unsigned seen = 0;
  const bool walked = we_walk_members(error, object, kPlanKeys, &seen, [&](int key, const JsonValue& value) {
    switch (key) {
      case kVersion:
        // The number type is required first, so a string version is "wrong_type".
        if (value.type != JSON_NUMBER || !we_integral_from_json(&value, &version)) {
          return we_apdu_refuse(error, WE_KEY_VERSION, WE_REASON_WRONG_TYPE);
        }
        return true;
      case kRoot:
        root = we_json_object(&value);
        return root != nullptr || we_apdu_refuse(error, WE_KEY_ROOT, WE_REASON_WRONG_TYPE);
      case kLeftPadding:
        return we_padding_from_json(error, WE_KEY_LEFT_PADDING, &value, &plan->leftPadding);
      case kRightPadding:
        return we_padding_from_json(error, WE_KEY_RIGHT_PADDING, &value, &plan->rightPadding);
      case kIsBigEndian:
        return we_byte_order_from_json(error, &value, &plan->bigEndian);
      default:
        return false;
    }
  });
  if (walked) {
    // Checks run in order: missing version, wrong version, then missing root, so the root is
    // parsed only for a supported version.
    if (!we_key_seen(seen, kVersion)) {
      we_apdu_error_invalid(error, WE_KEY_VERSION, WE_REASON_MISSING_KEY);
    } else if (version != WE_PLAN_VERSION) {
      we_apdu_error_invalid(error, nullptr, WE_REASON_BAD_VERSION);
    } else if (root == nullptr) {
      we_apdu_error_invalid(error, WE_KEY_ROOT, WE_REASON_MISSING_KEY);
    } else {
      we_v2_node_from_json(error, root, 1, plan, &plan->root);
    }
  }
  // Any failure, the walk's included, leaves the plan zeroed.
  if (error->status != WE_APDU_OK) we_plan_v2_destroy(plan);
}

void we_parser_v2_evaluate(we_apdu_error* error, const we_plan_v2* plan, we_response_type defaultType,
                           const uint8_t* body, size_t length, we_parse_counters* counters,
                           we_parse_result* result) {
  // The root is evaluated with isRoot true, which makes a split root demand a leading marker.
  we_v2_eval_node(error, &plan->root, plan, defaultType, body, length, true, counters, result);
}

void we_v2_eval_node(we_apdu_error* error, const we_v2_node* node, const we_plan_v2* plan,
                     we_response_type defaultType, const uint8_t* input, size_t length, bool isRoot,
                     we_parse_counters* counters, we_parse_result* result) {
  we_apdu_error_clear(error);
  if (node->isSplit) {
    return eval_split(error, node, plan, defaultType, input, length, isRoot, counters, result);
  }
  // A leaf root counts one visit for the whole body; other leaves rely on the visits their parent
  // split counted.
  if (isRoot && !we_count_record_visit(error, counters)) return;
  we_parser_v1_apply_rules(error, node->rules, node->ruleCount, defaultType, plan->leftPadding,
                           plan->rightPadding, plan->bigEndian, input, length, result, counters);
}
