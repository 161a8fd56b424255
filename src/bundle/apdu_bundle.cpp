/*
 * Builds a we_apdu_bundle from a JSON array of command objects. we_apdu_bundle_from_json
 * deep-copies the array, or we_apdu_bundle_take_json adopts it, into bundle->json. parse_commands
 * then makes one record per element, and parse_command walks each object with command_member,
 * checks the required and exclusive keys, decodes the hex APDU and hands "ResponseDesc" to
 * we_response_desc_from_json or the plan to we_plan_v2_from_json. Command names point into
 * bundle->json, so records are parsed from that tree and destroyed before it. The first fault
 * anywhere destroys the whole bundle and leaves error describing it.
 */
#include "bundle/apdu_bundle.h"

#include <sodium.h>

#include <cstring>

#include "platform/alloc.h"
#include "platform/scope.h"

namespace {

// Keys of a command object, in the order of their bits in the seen-mask.
constexpr const char* kCommandKeys[] = {
    WE_KEY_NAME,          WE_KEY_APDU,          WE_KEY_REQUIRE_FINGER_PRINT,
    WE_KEY_REQUIRE_DATA,  WE_KEY_RESPONSE_TYPE, WE_KEY_RESPONSE_DESC,
    WE_KEY_RESPONSE_PLAN, WE_KEY_TIMEOUT,       WE_KEY_CHANNEL,
};
// The enumerators are indexes into kCommandKeys and must stay in its order: command_member reads
// the key name at this index, and the seen-mask bit of the same number marks the key as present.
enum CommandKey : int {
  kName,
  kApdu,
  kRequireFingerPrint,
  kRequireData,
  kResponseType,
  kResponseDesc,
  kResponsePlan,
  kTimeout,
  kChannel,
};

constexpr const char* kDescKeys[] = {
    WE_KEY_RESPONSE_RULES, WE_KEY_LEFT_PADDING, WE_KEY_RIGHT_PADDING,
    WE_KEY_IS_BIG_ENDIAN,  WE_KEY_SPLIT_DESC,   WE_KEY_SPLIT_LENGTH_POS,
};
// Indexes into kDescKeys, in the same order, used by desc_member and its seen-mask.
enum DescKey : int { kRules, kLeftPadding, kRightPadding, kIsBigEndian, kSplit, kSplitLengthPos };

// What the walk over one command object found, before the checks that follow it.
struct CommandDraft {
  // Bit mask of the keys that we_walk_members met; tested later with we_key_seen for keys whose
  // stored value alone cannot show presence.
  unsigned seen;
  // name and apdu are views of string values inside the walked tree; desc and plan point at object
  // values that are parsed only after all the presence checks.
  const UTF8String* name;
  const UTF8String* apdu;
  const JsonObject* desc;
  const JsonObject* plan;
  // 0 covers an explicit 0, null and an absent key; parse_command maps it to
  // WE_APDU_TIMEOUT_DEFAULT_MS.
  int64_t timeout;
};

// Value rules of one command member; false with the error filled on the first fault.
bool command_member(we_apdu_error* error, int key, const JsonValue& value, CommandDraft* draft,
                    we_apdu_command* command) {
  // Returning false stops the walk. The string and object cases rely on short-circuit evaluation,
  // so we_apdu_refuse runs only when the value has the wrong type, and its result becomes the
  // return value.
  const char* name = kCommandKeys[key];
  switch (key) {
    case kName:
      draft->name = we_json_string(&value);
      return draft->name != nullptr || we_apdu_refuse(error, name, WE_REASON_WRONG_TYPE);
    case kApdu:
      draft->apdu = we_json_string(&value);
      return draft->apdu != nullptr || we_apdu_refuse(error, name, WE_REASON_WRONG_TYPE);
    case kRequireFingerPrint: {
      int64_t flag = 0;
      // A JSON boolean fails the type test, so only the numbers 0 and 1 are accepted; 2 or -1 give
      // bad_fingerprint_flag.
      if (value.type != JSON_NUMBER || !we_integral_from_json(&value, &flag) || (flag != 0 && flag != 1)) {
        return we_apdu_refuse(error, name, WE_REASON_BAD_FINGERPRINT_FLAG);
      }
      command->requireFingerPrint = flag == 1;
      return true;
    }
    case kRequireData:
      // Any type except number or array passes (string, object, boolean or null); the value is
      // checked only and is not stored.
      if (value.type == JSON_NUMBER || value.type == JSON_ARRAY) {
        return we_apdu_refuse(error, name, WE_REASON_WRONG_TYPE);
      }
      return true;
    case kResponseType: {
      const UTF8String* text = we_json_string(&value);
      if (text == nullptr) return we_apdu_refuse(error, name, WE_REASON_WRONG_TYPE);
      // The parsed type is written straight into the command's parser, and we_apdu_parse later
      // passes it as defaultType to evaluation.
      if (!we_response_type_parse(text->bytes, text->length, &command->parser.defaultType)) {
        return we_apdu_refuse(error, name, WE_REASON_UNREGISTERED_TYPE);
      }
      return true;
    }
    case kResponseDesc:
      draft->desc = we_json_object(&value);
      return draft->desc != nullptr || we_apdu_refuse(error, name, WE_REASON_NOT_OBJECT);
    case kResponsePlan:
      draft->plan = we_json_object(&value);
      return draft->plan != nullptr || we_apdu_refuse(error, name, WE_REASON_NOT_OBJECT);
    case kTimeout: {
      // Null means the default, just like 0: a draft timeout of 0 becomes 30000 ms at the end of
      // parse_command, 120000 is kept as it is, and 120001 gives timeout_range.
      if (value.type == JSON_NULL) {
        draft->timeout = 0;
        return true;
      }
      int64_t timeout = 0;
      if (value.type != JSON_NUMBER || !we_integral_from_json(&value, &timeout)) {
        return we_apdu_refuse(error, name, WE_REASON_WRONG_TYPE);
      }
      if (timeout < 0 || timeout > WE_APDU_TIMEOUT_MAX_MS) {
        return we_apdu_refuse(error, name, WE_REASON_TIMEOUT_RANGE);
      }
      draft->timeout = timeout;
      return true;
    }
    case kChannel:
      // Like RequireData, Channel is only type-checked.
      if (value.type != JSON_STRING) return we_apdu_refuse(error, name, WE_REASON_WRONG_TYPE);
      return true;
    default:
      return false;
  }
}

// Fills *command and error without cleaning up on failure. An APDU buffer or parser already built
// stays in the record, and the caller releases it by destroying the whole bundle. command arrives
// zeroed from the calloc in parse_commands.
void parse_command(we_apdu_error* error, const JsonValue& element, we_apdu_command* command) {
  const JsonObject* object = we_json_object(&element);
  if (object == nullptr) return we_apdu_error_invalid(error, nullptr, WE_REASON_NOT_OBJECT);
  // An empty object reports the first required key, name, as missing without walking.
  if (object->count == 0) return we_apdu_error_invalid(error, WE_KEY_NAME, WE_REASON_MISSING_KEY);

  CommandDraft draft{};
  const bool walked = we_walk_members(
      error, object, kCommandKeys, &draft.seen,
      [&](int key, const JsonValue& value) { return command_member(error, key, value, &draft, command); });
  if (!walked) return;

  // The order of these checks decides which fault is reported when several apply: name first, then
  // APDU, then the presence of the flag and the type, then the plan choice.
  if (draft.name == nullptr) return we_apdu_error_invalid(error, WE_KEY_NAME, WE_REASON_MISSING_KEY);
  if (draft.name->length == 0) return we_apdu_error_invalid(error, WE_KEY_NAME, WE_REASON_EMPTY_VALUE);
  if (draft.apdu == nullptr) return we_apdu_error_invalid(error, WE_KEY_APDU, WE_REASON_MISSING_KEY);
  if (draft.apdu->length == 0) return we_apdu_error_invalid(error, WE_KEY_APDU, WE_REASON_EMPTY_VALUE);
  size_t apduLength = 0;
  // we_hex_measure validates the text and gives the decoded length. A text that passes but decodes
  // to zero bytes is still refused as empty.
  if (!we_hex_measure(draft.apdu->bytes, draft.apdu->length, &apduLength)) {
    return we_apdu_error_invalid(error, WE_KEY_APDU, WE_REASON_BAD_HEX);
  }
  if (apduLength == 0) return we_apdu_error_invalid(error, WE_KEY_APDU, WE_REASON_EMPTY_VALUE);
  // Allocated before the remaining checks, so a later refusal leaves the buffer in the record;
  // destroy_command wipes and frees it.
  command->apdu = static_cast<uint8_t*>(we_malloc(apduLength));
  if (command->apdu == nullptr) return we_apdu_error_no_memory(error);
  command->apduLength = apduLength;
  we_hex_decode(draft.apdu->bytes, draft.apdu->length, command->apdu);
  // Presence comes from the seen-mask, because a stored flag of false cannot tell an absent key
  // from an explicit 0.
  if (!we_key_seen(draft.seen, kRequireFingerPrint))
    return we_apdu_error_invalid(error, WE_KEY_REQUIRE_FINGER_PRINT, WE_REASON_MISSING_KEY);
  if (!we_key_seen(draft.seen, kResponseType))
    return we_apdu_error_invalid(error, WE_KEY_RESPONSE_TYPE, WE_REASON_MISSING_KEY);
  // Exactly one of ResponseDesc and responsePlan must be given: both give dual_plan, and neither
  // gives no_plan.
  if (draft.desc != nullptr && draft.plan != nullptr)
    return we_apdu_error_invalid(error, nullptr, WE_REASON_DUAL_PLAN);
  if (draft.desc == nullptr && draft.plan == nullptr)
    return we_apdu_error_invalid(error, nullptr, WE_REASON_NO_PLAN);

  // The name is not copied. It points into the tree that parse_command was given, which
  // parse_commands makes the bundle's own.
  command->name = draft.name->bytes;
  command->nameLength = draft.name->length;
  command->timeoutMs = draft.timeout == 0 ? WE_APDU_TIMEOUT_DEFAULT_MS : static_cast<uint64_t>(draft.timeout);
  // kind is set before parsing, but hasDesc or hasPlan is set only on success, so destroy_command
  // releases only a description or plan that was fully built.
  if (draft.desc != nullptr) {
    command->parser.kind = WE_PARSER_V1;
    we_response_desc_from_json(error, draft.desc, &command->parser.desc);
    if (error->status == WE_APDU_OK) command->parser.hasDesc = true;
  } else {
    command->parser.kind = WE_PARSER_V2;
    we_plan_v2_from_json(error, draft.plan, &command->parser.plan);
    if (error->status == WE_APDU_OK) command->parser.hasPlan = true;
  }
}

// Clears the record as it goes. On an already destroyed record it finds a null apdu and both flags
// false, and so frees nothing.
void destroy_command(we_apdu_command* command) {
  if (command->apdu != nullptr) {
    // The APDU bytes are wiped before their memory is returned.
    sodium_memzero(command->apdu, command->apduLength);
    we_free(command->apdu);
  }
  command->apdu = nullptr;
  command->apduLength = 0;
  if (command->parser.hasDesc) we_response_desc_destroy(&command->parser.desc);
  if (command->parser.hasPlan) we_plan_v2_destroy(&command->parser.plan);
  std::memset(&command->parser, 0, sizeof(command->parser));
}

// The rules array is only captured here; we_response_desc_from_json parses its elements after the
// walk, once every other member has passed.
bool desc_member(we_apdu_error* error, int key, const JsonValue& value, we_response_desc* desc,
                 const JsonArray** rules) {
  const char* name = kDescKeys[key];
  switch (key) {
    case kRules:
      if (value.type != JSON_ARRAY) return we_apdu_refuse(error, name, WE_REASON_NOT_ARRAY);
      *rules = static_cast<const JsonArray*>(value.data);
      return true;
    case kLeftPadding:
      return we_padding_from_json(error, name, &value, &desc->leftPadding);
    case kRightPadding:
      return we_padding_from_json(error, name, &value, &desc->rightPadding);
    case kIsBigEndian:
      return we_byte_order_from_json(error, &value, &desc->bigEndian);
    case kSplit: {
      // Null turns splitting off. Otherwise hasSplit is the pattern parser's result, so a bad
      // pattern leaves it false and ends the walk.
      if (value.type == JSON_NULL) {
        desc->hasSplit = false;
        desc->markerLength = 0;
        return true;
      }
      desc->hasSplit = we_pattern_from_json(error, name, &value, desc->marker, &desc->markerLength);
      return desc->hasSplit;
    }
    case kSplitLengthPos: {
      // Same scheme for the length position: null disables it, and a failed parse leaves
      // hasLengthPos false.
      if (value.type == JSON_NULL) {
        desc->hasLengthPos = false;
        desc->lengthPos = 0;
        return true;
      }
      desc->hasLengthPos = we_length_pos_from_json(error, name, &value, &desc->lengthPos);
      return desc->hasLengthPos;
    }
    default:
      return false;
  }
}

}  // namespace

// desc is zeroed and error cleared before anything else, so even a null object leaves both in a
// defined state.
void we_response_desc_from_json(we_apdu_error* error, const JsonObject* object, we_response_desc* desc) {
  std::memset(desc, 0, sizeof(*desc));
  we_apdu_error_clear(error);
  if (object == nullptr) return we_apdu_error_invalid(error, nullptr, WE_REASON_NOT_OBJECT);
  // Whatever fails below, including a key after good members, leaves the record empty.
  we::scope_exit clear([&] {
    if (error->status != WE_APDU_OK) std::memset(desc, 0, sizeof(*desc));
  });

  unsigned seen = 0;
  const JsonArray* rules = nullptr;
  const bool walked = we_walk_members(error, object, kDescKeys, &seen, [&](int key, const JsonValue& value) {
    return desc_member(error, key, value, desc, &rules);
  });
  if (!walked) return;
  // ResponseRules is required and must hold at least one rule.
  if (rules == nullptr) return we_apdu_error_invalid(error, WE_KEY_RESPONSE_RULES, WE_REASON_MISSING_KEY);
  if (rules->count == 0) return we_apdu_error_invalid(error, WE_KEY_RESPONSE_RULES, WE_REASON_EMPTY_RULES);

  // Rules are built into a zeroed array of their own. On the first bad element, we_v2_free_rules
  // gets the count i of rules completed before the failing one, and the scope guard then empties
  // desc.
  auto* parsed = static_cast<we_rule*>(we_calloc(rules->count, sizeof(we_rule)));
  if (parsed == nullptr) return we_apdu_error_no_memory(error);
  for (size_t i = 0; i < rules->count; ++i) {
    const JsonObject* rule = we_json_object(&rules->items[i]);
    // An element that is not an object is refused in the same way as a rule that fails to parse.
    if (rule == nullptr) {
      we_apdu_error_invalid(error, nullptr, WE_REASON_NOT_OBJECT);
    } else {
      we_rule_from_json(error, rule, WE_RULE_TOP, &parsed[i]);
    }
    if (error->status != WE_APDU_OK) return we_v2_free_rules(parsed, i);
  }
  // desc takes the rules only after every element has parsed, so it never holds a partial array.
  desc->rules = parsed;
  desc->ruleCount = rules->count;
  we_apdu_error_clear(error);
}

// Accepts any integral number from 0 up: 0 and 7 pass, -1 gives bad_length_pos, and a string or
// boolean gives wrong_type.
bool we_length_pos_from_json(we_apdu_error* error, const char* key, const JsonValue* value, uint64_t* out) {
  int64_t position = 0;
  if (value->type != JSON_NUMBER || !we_integral_from_json(value, &position)) {
    return we_apdu_refuse(error, key, WE_REASON_WRONG_TYPE);
  }
  if (position < 0) return we_apdu_refuse(error, key, WE_REASON_BAD_LENGTH_POS);
  *out = static_cast<uint64_t>(position);
  return true;
}

void we_response_desc_destroy(we_response_desc* desc) {
  if (desc == nullptr) return;
  // After the memset below, a second call passes a null array and a count of 0.
  we_v2_free_rules(desc->rules, desc->ruleCount);
  std::memset(desc, 0, sizeof(*desc));
}

namespace {

// Parses the commands of bundle->json, which the bundle owns already; on failure the
// bundle is destroyed (its JSON wiped) and error says why.
void parse_commands(we_apdu_error* error, we_apdu_bundle* bundle) {
  // One zeroed record per element: records the loop never reaches have a null APDU and cleared
  // flags, so destroy can run over all of them at any point.
  bundle->commands = static_cast<we_apdu_command*>(we_calloc(bundle->json.count, sizeof(we_apdu_command)));
  if (bundle->commands == nullptr) {
    we_apdu_bundle_destroy(bundle);
    return we_apdu_error_no_memory(error);
  }
  // count is set before parsing, so a failure at element i still destroys every record, including
  // i and the ones after it.
  bundle->count = bundle->json.count;

  // Names and rule views must point into the bundle's own tree, so parse that.
  for (size_t i = 0; i < bundle->count; ++i) {
    parse_command(error, bundle->json.items[i], &bundle->commands[i]);
    if (error->status != WE_APDU_OK) {
      // The failure is copied aside and put back, so the caller sees the failing command's error
      // after the bundle has been emptied.
      const we_apdu_error failure = *error;
      we_apdu_bundle_destroy(bundle);
      *error = failure;
      return;
    }
  }
  we_apdu_error_clear(error);
}

}  // namespace

void we_apdu_bundle_from_json(we_apdu_error* error, const JsonArray* input, we_apdu_bundle* bundle) {
  // The bundle is emptied and its tree initialised before any return, so we_apdu_bundle_destroy is
  // valid on it whatever the outcome.
  std::memset(bundle, 0, sizeof(*bundle));
  JsonArray_init(&bundle->json);
  we_apdu_error_clear(error);
  if (input == nullptr) return we_apdu_error_invalid(error, nullptr, WE_REASON_NOT_ARRAY);
  // Null and empty input are refused before anything is copied.
  if (input->count == 0) return we_apdu_error_invalid(error, nullptr, WE_REASON_EMPTY_BUNDLE);

  if (!JsonArray_copy(&bundle->json, input)) {
    we_apdu_bundle_destroy(bundle);
    return we_apdu_error_no_memory(error);
  }
  parse_commands(error, bundle);
}

void we_apdu_bundle_take_json(we_apdu_error* error, JsonArray* input, we_apdu_bundle* bundle) {
  std::memset(bundle, 0, sizeof(*bundle));
  JsonArray_init(&bundle->json);
  we_apdu_error_clear(error);
  if (input == nullptr) return we_apdu_error_invalid(error, nullptr, WE_REASON_NOT_ARRAY);
  // The tree moves into the bundle and *input is reset to empty, so the caller no longer owns it
  // and cannot release it a second time.
  bundle->json = *input;
  JsonArray_init(input);
  // An empty array is taken first and then destroyed, so even this refusal consumes the input.
  if (bundle->json.count == 0) {
    we_apdu_bundle_destroy(bundle);
    return we_apdu_error_invalid(error, nullptr, WE_REASON_EMPTY_BUNDLE);
  }
  parse_commands(error, bundle);
}

void we_apdu_bundle_destroy(we_apdu_bundle* bundle) {
  if (bundle == nullptr) return;
  // Commands go first because their names point into json, which is released after them.
  if (bundle->commands != nullptr) {
    for (size_t i = 0; i < bundle->count; ++i) destroy_command(&bundle->commands[i]);
    we_free(bundle->commands);
  }
  bundle->commands = nullptr;
  bundle->count = 0;
  // The tree held the decrypted bundle text: wipe every string before it is freed.
  for (size_t i = 0; i < bundle->json.count; ++i) JsonValue_wipe(&bundle->json.items[i]);
  JsonArray_destroy(&bundle->json);
  // Re-initialising after the destroy lets a second call find zero items and nothing to release.
  JsonArray_init(&bundle->json);
}
