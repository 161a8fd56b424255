/*
 * Parses JSON rule objects into we_rule records and applies those records to a response record,
 * storing the fields they find in a parse result. Parsing checks every key of an object before
 * reading any value. Each value has its own parser, and "SB" sub-blocks and "FD" definitions are
 * parsed recursively into zero-filled arrays, which we_rule_free_contents releases. Application
 * runs we_apply_rule, then apply_rule, which finds a field by number or pattern, then take_field,
 * which converts, maps and chains the value, then we_append_value; apply_sub_block calls back into
 * apply_rule with a shifted position. All these steps charge work and bump the shared counters, so
 * any of them can stop a parse with an error.
 */
#include "bundle/rule.h"

#include <cstring>

#include "platform/alloc.h"
#include "platform/scope.h"

// A bundle may carry hundreds of thousands of rules: keep the per-rule record small.
static_assert(sizeof(we_rule) <= 512);

namespace {

// ---------------------------------------------------------------------------------------
// Parsing

// The ten rule keys, in the order of the bit used to detect duplicates.
constexpr const char* kRuleKeys[] = {WE_KEY_FN, WE_KEY_FP, WE_KEY_FL, WE_KEY_FS, WE_KEY_FM,
                                     WE_KEY_FD, WE_KEY_FC, WE_KEY_FV, WE_KEY_SB, WE_KEY_RESPONSE_TYPE};
// Indices of kRuleKeys; parse_member switches on them, and kType is reached through its default
// case.
enum RuleKey : int { kFn, kFp, kFl, kFs, kFm, kFd, kFc, kFv, kSb, kType };

// The keys of a stored length ("FL" as an object).
constexpr const char* kStoredLengthKeys[] = {WE_KEY_FP, WE_KEY_FL};
// Indices of kStoredLengthKeys, used both as the walk's key number and as the bit tested by
// we_key_seen.
enum StoredLengthKey : int { kStoredFp, kStoredFl };

// A decimal integer with optional sign in the signed 64-bit range.
bool parse_int64(const char* text, size_t length, int64_t* out) {
  size_t i = 0;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Empty text and a lone sign are both refused.
  if (i == length) return false;
  int64_t value = 0;  // accumulated negatively so that INT64_MIN fits
  for (; i < length; ++i) {
    const char d = text[i];
    // Checks before multiplying: value * 10 - digit must stay at or above INT64_MIN, and since
    // division truncates toward zero the bound is exact. "-9223372036854775808" ends exactly at
    // INT64_MIN, while the unsigned "9223372036854775808" reaches the same value and is then
    // refused below because its negation does not fit.
    if (d < '0' || d > '9' || value < (INT64_MIN + (d - '0')) / 10) return false;
    value = value * 10 - (d - '0');
  }
  if (!negative) {
    if (value == INT64_MIN) return false;
    value = -value;
  }
  *out = value;
  return true;
}

// An optional sign followed only by decimal digits, within +-limit.
bool parse_bounded_decimal(const char* text, size_t length, int64_t limit, int64_t* out) {
  int64_t value = 0;
  // Both bounds are inclusive: with a limit of 10, "-10" and "+10" pass and "11" fails. *out is
  // left untouched on failure.
  if (!parse_int64(text, length, &value) || value < -limit || value > limit) return false;
  *out = value;
  return true;
}

bool all_digits(const UTF8String* key) {
  // No sign is allowed, so "0" and "12" pass and "-1" fails. The key's number is never read;
  // entries are taken in object order.
  if (key->length == 0) return false;
  for (size_t i = 0; i < key->length; ++i) {
    if (key->bytes[i] < '0' || key->bytes[i] > '9') return false;
  }
  return true;
}

// "FP"/"FL" strings: a number first, else a pattern. Returns the kind (1 or 2), or 0.
int32_t parse_number_or_pattern(const UTF8String* s, int64_t* number, uint8_t* pattern,
                                size_t* patternLength) {
  // The number is tried first, so text that both parsers accept becomes a number.
  if (parse_bounded_decimal(s->bytes, s->length, WE_RULE_NUMBER_LIMIT, number)) return 1;
  if (we_hex_pattern_parse(s->bytes, s->length, pattern, WE_PATTERN_MAX, patternLength) == WE_HEX_OK)
    return 2;
  return 0;
}

bool parse_fp(we_apdu_error* error, const JsonValue* value, int32_t nesting, we_rule* rule) {
  const UTF8String* s = we_json_string(value);
  const int32_t kind = s == nullptr ? 0
                                    : parse_number_or_pattern(s, &rule->position, rule->positionPattern,
                                                              &rule->positionPatternLength);
  if (kind == 0) return we_apdu_refuse(error, WE_KEY_FP, WE_REASON_NOT_NUMBER_OR_PATTERN);
  // apply_sub_block moves rules only through the numeric position (positionShift), so a pattern
  // position inside a sub-block would ignore the repetition index.
  if (kind == 2 && nesting == WE_RULE_SUB_BLOCK) {
    return we_apdu_refuse(error, WE_KEY_FP, WE_REASON_SB_FP_NOT_NUMERIC);
  }
  rule->positionKind = kind == 1 ? WE_POSITION_NUMBER : WE_POSITION_PATTERN;
  return true;
}

// The "FL" object: where in the record the length is stored.
bool parse_stored_length(we_apdu_error* error, const JsonObject* object, we_rule* rule) {
  // A bit per key of kStoredLengthKeys, set by we_walk_members; repeated or unknown keys are
  // refused by the walk itself.
  unsigned seen = 0;
  const bool walked =
      we_walk_members(error, object, kStoredLengthKeys, &seen, [&](int key, const JsonValue& value) {
        const UTF8String* s = we_json_string(&value);
        int64_t n = 0;
        if (s == nullptr || !parse_bounded_decimal(s->bytes, s->length, WE_RULE_NUMBER_LIMIT, &n)) {
          return we_apdu_refuse(error, kStoredLengthKeys[key], WE_REASON_WRONG_TYPE);
        }
        (key == kStoredFp ? rule->lengthFieldPosition : rule->lengthFieldSize) = n;
        return true;
      });
  if (!walked) return false;
  // A missing "FL" is reported before a missing "FP", so an empty object reports "FL".
  if (!we_key_seen(seen, kStoredFl)) return we_apdu_refuse(error, WE_KEY_FL, WE_REASON_MISSING_KEY);
  if (!we_key_seen(seen, kStoredFp)) return we_apdu_refuse(error, WE_KEY_FP, WE_REASON_MISSING_KEY);
  rule->lengthKind = WE_LENGTH_STORED;
  return true;
}

bool parse_fl(we_apdu_error* error, const JsonValue* value, we_rule* rule) {
  // An object means the length is read from the record at apply time, and not given as text.
  if (const JsonObject* object = we_json_object(value)) return parse_stored_length(error, object, rule);
  const UTF8String* s = we_json_string(value);
  const int32_t kind = s == nullptr ? 0
                                    : parse_number_or_pattern(s, &rule->length, rule->lengthPattern,
                                                              &rule->lengthPatternLength);
  if (kind == 0) return we_apdu_refuse(error, WE_KEY_FL, WE_REASON_NOT_NUMBER_OR_PATTERN);
  rule->lengthKind = kind == 1 ? WE_LENGTH_NUMBER : WE_LENGTH_PATTERN;
  return true;
}

bool parse_fs(we_apdu_error* error, const JsonValue* value, we_rule* rule) {
  // hasSearch keeps the parse result, so a failed pattern leaves the rule without a search.
  rule->hasSearch = we_pattern_from_json(error, WE_KEY_FS, value, rule->search, &rule->searchLength);
  return rule->hasSearch;
}

bool parse_fm(we_apdu_error* error, const JsonValue* value, we_rule* rule) {
  const UTF8String* s = we_json_string(value);
  if (s == nullptr) return we_apdu_refuse(error, WE_KEY_FM, WE_REASON_WRONG_TYPE);
  if (s->length == 0) return we_apdu_refuse(error, WE_KEY_FM, WE_REASON_EMPTY_VALUE);
  // Three forms are accepted: the literal WE_FM_TRUE, "@name" naming a dynamic value, or a signed
  // decimal count.
  if (we_text_is(s->bytes, s->length, WE_FM_TRUE)) {
    rule->repeatKind = WE_REPEAT_TRUE;
    return true;
  }
  if (s->bytes[0] == '@') {
    const size_t n = s->length - 1;
    // The name after '@' must have 1 to WE_DYNAMIC_NAME_MAX bytes; it is copied with a terminating
    // NUL.
    if (n == 0 || n > WE_DYNAMIC_NAME_MAX) return we_apdu_refuse(error, WE_KEY_FM, WE_REASON_WRONG_TYPE);
    std::memcpy(rule->repeatDynamic, s->bytes + 1, n);
    rule->repeatDynamic[n] = '\0';
    rule->repeatKind = WE_REPEAT_DYNAMIC;
    return true;
  }
  // Any int64 is accepted here, zero and negatives included. apply_sub_block range-checks the
  // count through an unsigned cast, where a negative count becomes a very large value.
  if (!parse_int64(s->bytes, s->length, &rule->repeatCount)) {
    return we_apdu_refuse(error, WE_KEY_FM, WE_REASON_WRONG_TYPE);
  }
  rule->repeatKind = WE_REPEAT_NUMBER;
  return true;
}

// "FD" and "SB": a non-empty object of at most maxCount entries (else key "wrong_type"),
// whose keys are all digits (else key "wrong_type") and whose values are objects (else
// "not_object"). *slots gets one zeroed record per entry; step(index, entry) parses each
// in order and fills error when it returns false.
template <typename Slot, typename Step>
bool parse_numbered(we_apdu_error* error, const char* key, const JsonValue* value, size_t maxCount,
                    Slot** slots, Step step) {
  const JsonObject* object = we_json_object(value);
  // Too many entries gives wrong_type, not empty_value; an empty object gives empty_value.
  if (object == nullptr || object->count > maxCount) return we_apdu_refuse(error, key, WE_REASON_WRONG_TYPE);
  if (object->count == 0) return we_apdu_refuse(error, key, WE_REASON_EMPTY_VALUE);
  *slots = static_cast<Slot*>(we_calloc(object->count, sizeof(Slot)));
  if (*slots == nullptr) {
    we_apdu_error_no_memory(error);
    return false;
  }
  for (size_t i = 0; i < object->count; ++i) {
    const JsonPair* pair = &object->pairs[i];
    // Keys are checked one entry at a time, so entries before a bad key have already been parsed.
    if (!all_digits(&pair->key)) return we_apdu_refuse(error, key, WE_REASON_WRONG_TYPE);
    const JsonObject* entry = we_json_object(&pair->value);
    if (entry == nullptr) return we_apdu_refuse(error, nullptr, WE_REASON_NOT_OBJECT);
    if (!step(i, entry)) return false;
  }
  return true;
}

// One "FD" entry: a rule that needs a numeric length and position; only those and its
// name are kept.
bool add_dynamic_def(we_apdu_error* error, const JsonObject* object, we_rule* rule) {
  we_rule entry;
  // Each entry is parsed as a full top-level rule, which validates all of its keys. Only the name,
  // length and position are copied out; the name points into the JSON, so it outlives the entry's
  // release.
  we_rule_from_json(error, object, WE_RULE_TOP, &entry);
  if (!we_apdu_error_ok(error)) return false;
  // Registered only after success, because we_rule_from_json already frees the entry when it
  // fails.
  we::scope_exit release([&] { we_rule_free_contents(&entry); });
  // Example: {"FN":"len","FP":"0","FL":"2"} gives a definition of 2 bytes at offset 0. A pattern
  // or stored "FL" is refused as wrong_type; a missing one as missing_key.
  if (entry.lengthKind != WE_LENGTH_NUMBER) {
    return we_apdu_refuse(error, WE_KEY_FL,
                          entry.lengthKind == WE_LENGTH_NONE ? WE_REASON_MISSING_KEY : WE_REASON_WRONG_TYPE);
  }
  if (entry.positionKind != WE_POSITION_NUMBER) {
    return we_apdu_refuse(
        error, WE_KEY_FP,
        entry.positionKind == WE_POSITION_NONE ? WE_REASON_MISSING_KEY : WE_REASON_WRONG_TYPE);
  }
  // The count grows only after both checks. The slots come from parse_numbered, which holds at
  // most WE_RULE_MAX_DYNAMIC_DEFS entries, one per object entry, so the index stays in range.
  we_dynamic_def* def = &rule->dynamicDefs[rule->dynamicDefCount++];
  def->hasName = entry.hasName;
  def->name = entry.name;
  def->nameLength = entry.nameLength;
  def->length = entry.length;
  def->position = entry.position;
  return true;
}

bool parse_fd(we_apdu_error* error, const JsonValue* value, we_rule* rule) {
  return parse_numbered(error, WE_KEY_FD, value, WE_RULE_MAX_DYNAMIC_DEFS, &rule->dynamicDefs,
                        [&](size_t, const JsonObject* entry) { return add_dynamic_def(error, entry, rule); });
}

bool parse_fc(we_apdu_error* error, const JsonValue* value, we_rule* rule) {
  const UTF8String* s = we_json_string(value);
  if (s == nullptr) return we_apdu_refuse(error, WE_KEY_FC, WE_REASON_WRONG_TYPE);
  const char* reason = nullptr;
  we_fc_step steps[WE_FC_MAX_STEPS];
  size_t count = 0;
  // we_fc_parse sets reason on failure; that reason is reported under "FC".
  if (we_fc_parse(s->bytes, s->length, steps, WE_FC_MAX_STEPS, &count, &reason) != WE_APDU_OK) {
    return we_apdu_refuse(error, WE_KEY_FC, reason);
  }
  // An empty chain allocates nothing but still sets hasConversion; apply_conversion then runs zero
  // steps.
  if (count > 0) {
    rule->conversionSteps = static_cast<we_fc_step*>(we_calloc(count, sizeof(we_fc_step)));
    if (rule->conversionSteps == nullptr) {
      we_apdu_error_no_memory(error);
      return false;
    }
    std::memcpy(rule->conversionSteps, steps, count * sizeof(we_fc_step));
  }
  rule->conversionStepCount = count;
  rule->hasConversion = true;
  return true;
}

bool parse_fv(we_apdu_error* error, const JsonValue* value, we_rule* rule) {
  const JsonObject* object = we_json_object(value);
  bool ok = object != nullptr;
  // Every value must be a string, and keys are free. An empty object is accepted and never hits.
  for (size_t i = 0; ok && i < object->count; ++i) ok = we_json_string(&object->pairs[i].value) != nullptr;
  if (!ok) return we_apdu_refuse(error, WE_KEY_FV, WE_REASON_WRONG_TYPE);
  rule->hasValueMap = true;
  // The rule keeps a pointer into the parsed JSON (as "FN" does), so the document must outlive the
  // rule.
  rule->valueMap = object;
  return true;
}

bool parse_sb(we_apdu_error* error, const JsonValue* value, we_rule* rule) {
  // SIZE_MAX leaves the number of sub-rules uncapped; the sub-block depth and rule-application
  // limits bound the work at apply time.
  return parse_numbered(error, WE_KEY_SB, value, SIZE_MAX, &rule->subRules,
                        [&](size_t i, const JsonObject* sub) {
                          we_rule_from_json(error, sub, WE_RULE_SUB_BLOCK, &rule->subRules[i]);
                          if (!we_apdu_error_ok(error)) return false;
                          // The count covers only fully parsed entries, so we_rule_free_contents
                          // frees exactly those. A failed entry has already freed itself.
                          rule->subRuleCount = i + 1;
                          return true;
                        });
}

bool parse_type(we_apdu_error* error, const JsonValue* value, we_rule* rule) {
  const UTF8String* s = we_json_string(value);
  if (s == nullptr) return we_apdu_refuse(error, WE_KEY_RESPONSE_TYPE, WE_REASON_WRONG_TYPE);
  if (!we_response_type_parse(s->bytes, s->length, &rule->type)) {
    return we_apdu_refuse(error, WE_KEY_RESPONSE_TYPE, WE_REASON_UNREGISTERED_TYPE);
  }
  rule->hasType = true;
  return true;
}

// The key index comes from we_key_index on keys the walk has already accepted, so every key maps
// to a valid case.
bool parse_member(we_apdu_error* error, int key, const JsonValue* value, int32_t nesting, we_rule* rule) {
  switch (key) {
    case kFn: {
      const UTF8String* s = we_json_string(value);
      if (s == nullptr) return we_apdu_refuse(error, WE_KEY_FN, WE_REASON_WRONG_TYPE);
      rule->hasName = true;
      rule->name = s->bytes;
      rule->nameLength = s->length;
      return true;
    }
    case kFp:
      return parse_fp(error, value, nesting, rule);
    case kFl:
      return parse_fl(error, value, rule);
    case kFs:
      return parse_fs(error, value, rule);
    case kFm:
      return parse_fm(error, value, rule);
    case kFd:
      return parse_fd(error, value, rule);
    case kFc:
      return parse_fc(error, value, rule);
    case kFv:
      return parse_fv(error, value, rule);
    case kSb:
      return parse_sb(error, value, rule);
    default:
      return parse_type(error, value, rule);
  }
}

// ---------------------------------------------------------------------------------------
// Application

struct Call {
  // Settings passed by reference through one application. apply_sub_block builds a fresh Call with
  // zero paddings and bigEndian false for its sub-rules.
  we_apdu_error* error;
  we_rule_context* context;
  uint8_t leftPadding;
  uint8_t rightPadding;
  bool bigEndian;
};

// Maps a conversion/append status onto the error record.
bool take_status(we_apdu_error* error, int32_t rc, const char* reason) {
  // A no-memory status becomes the no-memory error; any other failure becomes a data error
  // carrying the callee's reason.
  if (rc == WE_APDU_OK) return true;
  if (rc == WE_APDU_NO_MEMORY) {
    we_apdu_error_no_memory(error);
  } else {
    we_apdu_error_data(error, reason);
  }
  return false;
}

// Value-map lookup; on a hit the value becomes the member's string.
bool apply_value_map(const Call& call, const JsonObject* map, we_value* value) {
  size_t length = 0;
  const uint8_t* data = we_value_data(value, &length);
  char decimal[4];
  // Example: byte 0x07 is looked up as "7", byte 200 as "200". Any other value is compared by its
  // own bytes.
  if (value->kind == WE_VALUE_BYTES && length == 1) {
    // A single raw byte is looked up by its decimal text.
    const uint8_t b = data[0];
    size_t n = 0;
    if (b >= 100) decimal[n++] = static_cast<char>('0' + b / 100);
    if (b >= 10) decimal[n++] = static_cast<char>('0' + (b / 10) % 10);
    decimal[n++] = static_cast<char>('0' + b % 10);
    data = reinterpret_cast<const uint8_t*>(decimal);
    length = n;
  }
  // Work is one unit per map entry plus the bytes compared for each key of equal length, and it is
  // charged on a miss too.
  uint64_t work = map->count;
  const UTF8String* hit = nullptr;
  for (size_t i = 0; i < map->count && hit == nullptr; ++i) {
    const UTF8String* key = &map->pairs[i].key;
    if (key->length != length) continue;
    work += length;
    // A zero-length value matches the first empty key, without memcmp.
    if (length == 0 || std::memcmp(key->bytes, data, length) == 0) hit = we_json_string(&map->pairs[i].value);
  }
  if (!we_parse_charge_work(call.error, call.context->counters, work)) return false;
  if (hit == nullptr) return true;
  we_value mapped;
  we_value_init(&mapped);
  // A hit on an empty string leaves an empty value. Unless a conversion fills it again, take_field
  // then stores nothing.
  if (hit->length > 0 && !UTF8String_pushText(&mapped.text, hit->bytes, hit->length)) {
    we_apdu_error_no_memory(call.error);
    return false;
  }
  we_value_destroy(value);
  *value = mapped;
  return true;
}

// FC chain, one step at a time so that each step's input is charged as work.
bool apply_conversion(const Call& call, const we_rule* rule, const we_dynamics* dynamics, we_value* value) {
  for (size_t s = 0; s < rule->conversionStepCount; ++s) {
    size_t length = 0;
    (void)we_value_data(value, &length);
    // Each step is charged its input length plus one, so empty inputs still cost work, and then
    // its output length. Example: a 4-byte value turned into 8 characters costs 5 and then 8.
    if (!we_parse_charge_work(call.error, call.context->counters, length + 1)) return false;
    const char* reason = nullptr;
    const int32_t rc = we_fc_apply(&rule->conversionSteps[s], 1, dynamics, call.leftPadding,
                                   call.rightPadding, call.bigEndian, value, &reason);
    if (!take_status(call.error, rc, reason)) return false;
    (void)we_value_data(value, &length);  // what the step produced
    if (!we_parse_charge_work(call.error, call.context->counters, length)) return false;
  }
  return true;
}

// Converts, maps, chains and stores one found field [start, end) of record. Sets *stored.
bool take_field(const Call& call, const we_rule* rule, we_response_type type, const uint8_t* record,
                size_t start, size_t end, const we_dynamics* dynamics, bool* stored) {
  // The raw field bytes are charged before conversion, including for fields that end up empty.
  if (!we_parse_charge_work(call.error, call.context->counters, end - start)) return false;
  we_value value;
  we_value_init(&value);
  we::scope_exit release([&] { we_value_destroy(&value); });
  const char* reason = nullptr;
  int32_t rc = we_convert(type, record + start, end - start, call.leftPadding, call.rightPadding,
                          call.bigEndian, -1, &value, &reason);
  if (!take_status(call.error, rc, reason)) return false;
  // A value-map hit makes the value text for the rest of this field only: later passes
  // and the sub-block keep converting with the rule's own type.
  if (!we_value_is_empty(&value) && rule->hasValueMap && !apply_value_map(call, rule->valueMap, &value))
    return false;
  if (rule->hasConversion && !apply_conversion(call, rule, dynamics, &value)) return false;
  // An empty value is dropped without error and *stored stays false. A rule whose fields all
  // convert to nothing therefore never counts as matched.
  if (we_value_is_empty(&value)) return true;
  we_append_value(call.error, rule, &value, call.context);
  if (!we_apdu_error_ok(call.error)) return false;
  *stored = true;
  return true;
}

// The sum of all "FD" lengths; a found field starts this many bytes after its base.
int64_t dynamic_total(const we_rule* rule) {
  int64_t total = 0;
  for (size_t i = 0; i < rule->dynamicDefCount; ++i) total += rule->dynamicDefs[i].length;
  return total;
}

// Searches charged as work: bytes examined.
bool find_first(const Call& call, const uint8_t* data, size_t length, const uint8_t* pattern, size_t k,
                size_t* at) {
  *at = we_bytes_find(data, length, 0, pattern, k);
  // On a miss the whole buffer was examined; on a hit, the bytes up to the end of the match.
  const size_t scanned = *at == SIZE_MAX ? length : *at + k;
  return we_parse_charge_work(call.error, call.context->counters, scanned);
}

bool find_last(const Call& call, const uint8_t* data, size_t length, const uint8_t* pattern, size_t k,
               size_t* at) {
  *at = we_bytes_find_last(data, length, pattern, k);
  // The backward scan examined the bytes from the match start to the end, or the whole buffer on a
  // miss.
  const size_t scanned = *at == SIZE_MAX ? length : length - *at;
  return we_parse_charge_work(call.error, call.context->counters, scanned);
}

void apply_rule(const Call& call, const we_rule* rule, we_response_type type, const uint8_t* record,
                size_t length, int64_t positionShift, bool* matched);

// The sub-block of a rule on the current record (after the field loop).
void apply_sub_block(const Call& call, const we_rule* rule, we_response_type type, const uint8_t* record,
                     size_t length, int64_t storedLength, bool storedSelf, bool* matched) {
  we_parse_counters* counters = call.context->counters;
  // The depth is shared through counters across nested sub-blocks; the scope_exit undoes the
  // increment on every return.
  ++counters->subBlockDepth;
  we::scope_exit leave([&] { --counters->subBlockDepth; });
  if (counters->subBlockDepth > WE_MAX_SUB_BLOCK_DEPTH) {
    we_apdu_error_data(call.error, WE_REASON_SB_DEPTH_EXCEEDED);
    return;
  }
  we_dynamics dynamics;
  we_dynamics_init(&dynamics);
  we::scope_exit release([&] { we_dynamics_destroy(&dynamics); });
  int64_t total = 0;
  // The definitions are read with base 0 of the record passed in, which is what the field loop
  // left after any advance.
  we_read_fd(call.error, rule, record, length, 0, &dynamics, &total);
  if (!we_apdu_error_ok(call.error)) return;

  int64_t count = 1;
  if (rule->repeatKind == WE_REPEAT_NUMBER) {
    count = rule->repeatCount;
  } else if (rule->repeatKind == WE_REPEAT_DYNAMIC) {
    size_t n = 0;
    const uint8_t* data = we_dynamics_get(&dynamics, rule->repeatDynamic, &n);
    // Only the first byte of the dynamic value is used: {3, ...} gives 3 repetitions. A missing or
    // empty value gives 1.
    count = data == nullptr || n == 0 ? 1 : data[0];
  } else if (rule->repeatKind == WE_REPEAT_TRUE) {
    // "FM" true repeats the field loop in apply_rule instead; the sub-block then gets zero
    // repetitions.
    count = 0;
  }
  // With no numeric or stored length the stride is 0, and every repetition reads the same
  // positions.
  int64_t stride = 0;
  if (rule->lengthKind == WE_LENGTH_NUMBER) {
    stride = rule->length;
  } else if (rule->lengthKind == WE_LENGTH_STORED) {
    stride = storedLength;
  }
  if (static_cast<uint64_t>(count) > WE_SB_MAX_COUNT || static_cast<uint64_t>(stride) > WE_SB_MAX_STRIDE) {
    we_apdu_error_data(call.error, WE_REASON_COUNT_OUT_OF_RANGE);
    return;
  }
  bool anyRepetition = false;
  // Stops at the first repetition in which no sub-rule stored anything, so count is an upper
  // bound.
  for (int64_t i = 0; i < count; ++i) {
    bool repetitionMatched = false;
    for (size_t s = 0; s < rule->subRuleCount; ++s) {
      const we_rule* sub = &rule->subRules[s];
      bool subMatched = false;
      const Call subCall{call.error, call.context, 0, 0, false};
      // Repetition i shifts numeric positions by i * stride: with a stride of 4, repetition 2
      // reads each sub-field 8 bytes later. Sub-rules without their own "type" inherit the
      // parent's type.
      apply_rule(subCall, sub, sub->hasType ? sub->type : type, record, length, i * stride, &subMatched);
      if (!we_apdu_error_ok(call.error)) return;
      repetitionMatched = repetitionMatched || subMatched;
    }
    if (!repetitionMatched) break;
    anyRepetition = true;
  }
  // When at least one repetition matched but the parent stored no field of its own, a "1" is
  // stored under the parent's name as the rule's result.
  if (anyRepetition && !storedSelf) {
    we_value one;
    we_value_init(&one);
    we::scope_exit releaseOne([&] { we_value_destroy(&one); });
    if (!UTF8String_pushText(&one.text, "1", 1)) {
      we_apdu_error_no_memory(call.error);
      return;
    }
    we_append_value(call.error, rule, &one, call.context);
    if (!we_apdu_error_ok(call.error)) return;
    *matched = true;
  }
}

void apply_rule(const Call& call, const we_rule* rule, we_response_type type, const uint8_t* record,
                size_t length, int64_t positionShift, bool* matched) {
  we_apdu_error* error = call.error;
  we_parse_counters* counters = call.context->counters;
  // The error is cleared and *matched reset, so a caller can loop over rules and test each
  // outcome.
  we_apdu_error_clear(error);
  *matched = false;
  if (++counters->ruleApplications > WE_MAX_RULE_APPLICATIONS) {
    // Pinned just past the limit so the counter cannot wrap, and every later application fails the
    // same way.
    counters->ruleApplications = WE_MAX_RULE_APPLICATIONS + 1;  // stays saturated
    we_apdu_error_data(error, WE_REASON_RULE_APPLICATIONS_EXCEEDED);
    return;
  }

  // Locator.
  enum { kNone, kNumber, kPattern } locator = kNone;
  const uint8_t* pattern = nullptr;
  size_t patternLength = 0;
  // "FS" takes precedence over any "FP".
  if (rule->hasSearch) {
    locator = kPattern;
    pattern = rule->search;
    patternLength = rule->searchLength;
  } else if (rule->positionKind == WE_POSITION_NUMBER) {
    locator = kNumber;
  } else if (rule->positionKind == WE_POSITION_PATTERN) {
    locator = kPattern;
    pattern = rule->positionPattern;
    patternLength = rule->positionPatternLength;
  }
  // The shift only affects the numeric locator; pattern locators ignore it.
  const int64_t position = rule->position + positionShift;

  // Length: a number, or read once from the record.
  bool hasNumber = false;
  int64_t fieldLength = 0;
  if (rule->lengthKind == WE_LENGTH_NUMBER) {
    hasNumber = true;
    fieldLength = rule->length;
  } else if (rule->lengthKind == WE_LENGTH_STORED) {
    const int64_t size = rule->lengthFieldSize;
    const int64_t at = rule->lengthFieldPosition;
    // The length bytes are read from the whole record, never from the advanced view, and must fit
    // inside it.
    if (size < 1 || size > WE_LENGTH_FIELD_MAX_SIZE || at < 0 || static_cast<uint64_t>(at + size) > length) {
      we_apdu_error_data(error, WE_REASON_FIELD_OUT_OF_RANGE);
      return;
    }
    uint64_t n = 0;
    // Big-endian whatever bigEndian says: bytes 01 02 give 258.
    for (int64_t i = 0; i < size; ++i) n = (n << 8) | record[at + i];  // always big-endian
    hasNumber = true;
    fieldLength = static_cast<int64_t>(n);
  }
  const bool lengthPattern = rule->lengthKind == WE_LENGTH_PATTERN;
  const int64_t d = dynamic_total(rule);

  // r and n track the data left after each pass; the loop repeats only for "FM" true with a field
  // that advanced.
  const uint8_t* r = record;
  size_t n = length;
  bool storedSelf = false;
  for (;;) {
    if (!we_parse_charge_work(error, counters, WE_WORK_PER_PASS)) return;
    const int64_t size = static_cast<int64_t>(n);
    bool found = false;
    int64_t start = 0;
    int64_t end = 0;
    int64_t base = 0;
    bool resumes = false;
    int64_t resume = 0;

    // A non-negative position must fall inside the data, or no field is found and no error is
    // raised.
    if (locator == kNumber && position >= 0) {
      if (position < size) {
        base = position;
        start = position + d;
        if (lengthPattern) {
          size_t t = 0;
          if (!find_first(call, r, n, rule->lengthPattern, rule->lengthPatternLength, &t)) return;
          // The terminator is searched from the start of the data, not from start. Example:
          // position 2, no "FD", terminator at 7 gives the field [2, 7) and the data then resumes
          // at 7. A terminator at offset 0 or before start gives no field.
          if (t != SIZE_MAX && t != 0 && static_cast<int64_t>(t) >= start) {
            found = true;
            end = static_cast<int64_t>(t);
            resumes = true;
            resume = end;
          }
        } else if (!hasNumber) {
          // With no length at all the field runs to the end of the data.
          found = true;
          end = size;
        } else if (fieldLength > 0) {
          end = start + fieldLength;
          if (end > size) {
            we_apdu_error_data(error, WE_REASON_FIELD_OUT_OF_RANGE);
            return;
          }
          found = true;
        } else if (fieldLength < 0) {
          end = size + fieldLength;
          if (end < start) {
            we_apdu_error_data(error, WE_REASON_FIELD_OUT_OF_RANGE);
            return;
          }
          found = true;
        }
      }
    } else if (locator == kNumber) {
      // A negative position counts from the end and needs a positive length: size 10, position -4
      // and length 2 give base 6 and, with no "FD", the field [6, 8).
      if (hasNumber && fieldLength > 0) {
        const int64_t s = size + position;
        if (s < 0 || s > size) {
          we_apdu_error_data(error, WE_REASON_FIELD_OUT_OF_RANGE);
          return;
        }
        base = s;
        start = s + d;
        end = start + fieldLength;
        if (end > size) {
          we_apdu_error_data(error, WE_REASON_FIELD_OUT_OF_RANGE);
          return;
        }
        found = true;
      }
    } else if (locator == kPattern) {
      size_t m = 0;
      if (!find_first(call, r, n, pattern, patternLength, &m)) return;
      if (m != SIZE_MAX) {
        const int64_t k = static_cast<int64_t>(patternLength);
        const int64_t mm = static_cast<int64_t>(m);
        // The base is the first byte after the marker, and the field starts after the "FD" bytes.
        base = mm + k;
        start = base + d;
        if (lengthPattern) {
          size_t t = 0;
          // With a length pattern, the field ends at the last terminator in the data and must not
          // end before its start.
          if (!find_last(call, r, n, rule->lengthPattern, rule->lengthPatternLength, &t)) return;
          if (t != SIZE_MAX && t != 0 && start <= static_cast<int64_t>(t)) {
            found = true;
            end = static_cast<int64_t>(t);
            resumes = true;
            resume = end;
          }
        } else if (hasNumber && fieldLength > 0) {
          end = start + fieldLength;
          if (end > size) {
            we_apdu_error_data(error, WE_REASON_FIELD_OUT_OF_RANGE);
            return;
          }
          found = true;
          resumes = true;
          // The data resumes right after the field counted from the marker end, without the "FD"
          // bytes. Example: marker at 3 with length 2 and "FL" 4 give base 5 and resume at 9.
          resume = mm + k + fieldLength;
        } else if (hasNumber && fieldLength == 0) {
          // A zero length stores no field but still moves past the marker.
          resumes = true;
          resume = mm + k;
        } else if (hasNumber) {
          // A negative length cannot be used after a pattern marker.
          we_apdu_error_data(error, WE_REASON_FIELD_OUT_OF_RANGE);
          return;
        }
      }
    }

    if (found) {
      we_dynamics dynamics;
      we_dynamics_init(&dynamics);
      we::scope_exit release([&] { we_dynamics_destroy(&dynamics); });
      int64_t total = 0;
      // Definitions are read relative to the field's base, inside the current view r.
      we_read_fd(error, rule, r, n, static_cast<size_t>(base), &dynamics, &total);
      if (!we_apdu_error_ok(error)) return;
      // Whatever the definitions add up to, only bytes inside the record are read.
      if (start < 0 || end < start || end > size) {
        we_apdu_error_data(error, WE_REASON_FIELD_OUT_OF_RANGE);
        return;
      }
      bool stored = false;
      if (!take_field(call, rule, type, r, static_cast<size_t>(start), static_cast<size_t>(end), &dynamics,
                      &stored)) {
        return;
      }
      if (stored) {
        storedSelf = true;
        *matched = true;
      }
    }
    if (resumes) {
      // Moves the view forward; later passes and the sub-block see only the rest.
      if (resume < 0 || resume > size) {
        we_apdu_error_data(error, WE_REASON_FIELD_OUT_OF_RANGE);
        return;
      }
      r += resume;
      n -= static_cast<size_t>(resume);
    }
    // Only a found field with "FM" "true" repeats, and only when the record got shorter.
    if (!found || rule->repeatKind != WE_REPEAT_TRUE || !resumes || resume == 0) break;
  }

  // The sub-block runs on what the field loop left of the record. fieldLength is passed along as
  // the stride for a stored "FL".
  if (rule->subRuleCount > 0) apply_sub_block(call, rule, type, r, n, fieldLength, storedSelf, matched);
}

// Knuth-Morris-Pratt failure table for patterns up to 32 bytes.
void build_failure(const uint8_t* pattern, size_t k, bool reversed, uint8_t* failure) {
  // With reversed set, the table is built for the pattern read back to front, as
  // we_bytes_find_last needs. failure[i] is the length of the longest proper prefix of the first
  // i+1 bytes that is also their suffix: "ABAB" gives 0, 0, 1, 2.
  auto at = [&](size_t i) { return reversed ? pattern[k - 1 - i] : pattern[i]; };
  failure[0] = 0;
  size_t j = 0;
  for (size_t i = 1; i < k; ++i) {
    while (j > 0 && at(i) != at(j)) j = failure[j - 1];
    if (at(i) == at(j)) ++j;
    failure[i] = static_cast<uint8_t>(j);
  }
}

}  // namespace

void we_rule_from_json(we_apdu_error* error, const JsonObject* object, int32_t nesting, we_rule* rule) {
  // Zeroed first, so we_rule_free_contents is valid on every exit path.
  std::memset(rule, 0, sizeof *rule);
  we_apdu_error_clear(error);
  if (object == nullptr) return we_apdu_error_invalid(error, nullptr, WE_REASON_NOT_OBJECT);
  // Keys before values: unknown and repeated keys are reported even after a bad value.
  unsigned seen = 0;
  // The callback accepts every value: this first pass only checks that keys are known and not
  // repeated.
  if (!we_walk_members(error, object, kRuleKeys, &seen, [](int, const JsonValue&) { return true; })) return;
  for (size_t i = 0; i < object->count; ++i) {
    const JsonPair* pair = &object->pairs[i];
    // On failure the owned arrays are released and the error keeps the reason from the failing
    // member.
    if (!parse_member(error, we_key_index(kRuleKeys, pair->key), &pair->value, nesting, rule)) {
      we_rule_free_contents(rule);
      return;
    }
  }
}

// Releases only the owned arrays and leaves the name and valueMap pointers, which point into the
// JSON, as they are. Calling it again does nothing more.
void we_rule_free_contents(we_rule* rule) {
  if (rule == nullptr) return;
  if (rule->subRules != nullptr) {
    // Slots past subRuleCount were zero-filled or already released by their own parse.
    for (size_t i = 0; i < rule->subRuleCount; ++i) we_rule_free_contents(&rule->subRules[i]);
    we_free(rule->subRules);
  }
  rule->subRules = nullptr;
  rule->subRuleCount = 0;
  we_free(rule->dynamicDefs);
  rule->dynamicDefs = nullptr;
  rule->dynamicDefCount = 0;
  we_free(rule->conversionSteps);
  rule->conversionSteps = nullptr;
  rule->conversionStepCount = 0;
}

void we_apply_rule(we_apdu_error* error, const we_rule* rule, we_response_type type, uint8_t leftPadding,
                   uint8_t rightPadding, bool bigEndian, const uint8_t* record, size_t length,
                   we_rule_context* context, bool* matched) {
  bool ignored = false;
  // A null matched is allowed; the result then goes to a local.
  if (matched == nullptr) matched = &ignored;
  const Call call{error, context, leftPadding, rightPadding, bigEndian};
  apply_rule(call, rule, type, record, length, 0, matched);
}

void we_parser_v1_apply_rules(we_apdu_error* error, const we_rule* rules, size_t count,
                              we_response_type defaultType, uint8_t leftPadding, uint8_t rightPadding,
                              bool bigEndian, const uint8_t* record, size_t length, we_parse_result* result,
                              we_parse_counters* counters) {
  we_apdu_error_clear(error);
  we_rule_context context{result, counters};
  // Each rule sees the whole record, with its own type or else the default; the first error stops
  // the loop and leaves the earlier results stored.
  for (size_t i = 0; i < count; ++i) {
    const we_rule* rule = &rules[i];
    bool matched = false;
    we_apply_rule(error, rule, rule->hasType ? rule->type : defaultType, leftPadding, rightPadding, bigEndian,
                  record, length, &context, &matched);
    if (!we_apdu_error_ok(error)) return;
  }
}

void we_append_value(we_apdu_error* error, const we_rule* rule, const we_value* value,
                     we_rule_context* context) {
  // A rule without "FN" stores under an empty name.
  const char* name = rule->hasName ? rule->name : "";
  const size_t nameLength = rule->hasName ? rule->nameLength : 0;
  // The name is hashed and the value copied: both are work of this parse.
  if (!we_parse_charge_work(error, context->counters, nameLength + we_value_json_size(value))) return;
  const char* reason = nullptr;
  const int32_t rc = we_parse_result_append(context->result, name, nameLength, value, &reason);
  // On success any earlier error is cleared; a failure becomes no-memory or a data error with the
  // append's reason.
  if (take_status(error, rc, reason)) we_apdu_error_clear(error);
}

void we_read_fd(we_apdu_error* error, const we_rule* rule, const uint8_t* record, size_t length, size_t base,
                we_dynamics* dynamics, int64_t* total) {
  // Each definition must lie in [base, length). Example: length 10 and base 5 allow position 2
  // with length 3, which covers bytes 7 to 9. Unnamed definitions only add to the sum. Named ones
  // become views into record, which must outlive dynamics.
  we_apdu_error_clear(error);
  int64_t sum = 0;
  for (size_t i = 0; i < rule->dynamicDefCount; ++i) {
    const we_dynamic_def* def = &rule->dynamicDefs[i];
    sum += def->length;
    // [base + position, base + position + length) must lie between base and the record end.
    if (def->position < 0 || def->length < 0 || base > length ||
        static_cast<uint64_t>(def->position) + static_cast<uint64_t>(def->length) > length - base) {
      we_apdu_error_data(error, WE_REASON_DYNAMIC_OUT_OF_RANGE);
      return;
    }
    if (def->hasName) {
      (void)we_dynamics_add_view(dynamics, def->name, def->nameLength,
                                 record + base + static_cast<size_t>(def->position),
                                 static_cast<size_t>(def->length));
    }
  }
  // total is written only when every definition fits.
  if (total != nullptr) *total = sum;
}

size_t we_bytes_find(const uint8_t* data, size_t length, size_t from, const uint8_t* pattern,
                     size_t patternLength) {
  // Returns the first match starting at or after from, or SIZE_MAX. An empty pattern never
  // matches.
  if (patternLength == 0 || from > length || length - from < patternLength) return SIZE_MAX;
  if (patternLength > WE_PATTERN_MAX) {
    // Patterns longer than the failure table go to memmem instead.
    const void* hit = memmem(data + from, length - from, pattern, patternLength);
    return hit == nullptr ? SIZE_MAX : static_cast<size_t>(static_cast<const uint8_t*>(hit) - data);
  }
  uint8_t failure[WE_PATTERN_MAX];
  build_failure(pattern, patternLength, false, failure);
  size_t j = 0;
  size_t i = from;
  while (i < length) {
    // With no partial match in progress, memchr jumps straight to the next byte equal to the
    // pattern's first byte.
    if (j == 0) {
      // Skip quickly to the next candidate first byte.
      const void* next = std::memchr(data + i, pattern[0], length - i);
      if (next == nullptr) return SIZE_MAX;
      i = static_cast<size_t>(static_cast<const uint8_t*>(next) - data);
    }
    while (j > 0 && data[i] != pattern[j]) j = failure[j - 1];
    if (data[i] == pattern[j]) ++j;
    ++i;
    if (j == patternLength) return i - patternLength;
  }
  return SIZE_MAX;
}

size_t we_bytes_find_last(const uint8_t* data, size_t length, const uint8_t* pattern, size_t patternLength) {
  // Returns the start of the last occurrence, or SIZE_MAX.
  if (patternLength == 0 || length < patternLength) return SIZE_MAX;
  if (patternLength > WE_PATTERN_MAX) {
    // Tries each start from length - k down to 0.
    for (size_t at = length - patternLength + 1; at-- > 0;) {
      if (std::memcmp(data + at, pattern, patternLength) == 0) return at;
    }
    return SIZE_MAX;
  }
  // The same automaton on the reversed pattern, scanning from the end.
  uint8_t failure[WE_PATTERN_MAX];
  build_failure(pattern, patternLength, true, failure);
  size_t j = 0;
  // Walks the data backward, matching the pattern from its last byte; when j reaches the pattern
  // length, i is the start of the match.
  for (size_t i = length; i-- > 0;) {
    while (j > 0 && data[i] != pattern[patternLength - 1 - j]) j = failure[j - 1];
    if (data[i] == pattern[patternLength - 1 - j]) ++j;
    if (j == patternLength) return i;
  }
  return SIZE_MAX;
}
