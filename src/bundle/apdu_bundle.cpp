#include "bundle/apdu_bundle.h"

#include <sodium.h>

#include <cstring>

#include "platform/alloc.h"

namespace {

// Keys of a command object, in the order of their bits in the seen-mask.
constexpr const char* kCommandKeys[] = {
    WE_KEY_NAME,          WE_KEY_APDU,          WE_KEY_REQUIRE_FINGER_PRINT,
    WE_KEY_REQUIRE_DATA,  WE_KEY_RESPONSE_TYPE, WE_KEY_RESPONSE_DESC,
    WE_KEY_RESPONSE_PLAN, WE_KEY_TIMEOUT,       WE_KEY_CHANNEL,
};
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
enum DescKey : int { kRules, kLeftPadding, kRightPadding, kIsBigEndian, kSplit, kSplitLengthPos };

// Index of key in table (byte-for-byte comparison), or -1.
template <size_t N>
int key_index(const char* const (&table)[N], const UTF8String& key) {
  for (size_t i = 0; i < N; ++i) {
    const size_t length = std::strlen(table[i]);
    if (key.length == length && (length == 0 || std::memcmp(key.bytes, table[i], length) == 0)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

void invalid(we_apdu_error* error, const char* key, const char* reason) {
  we_apdu_error_set(error, WE_APDU_INVALID, key, reason);
}

bool refuse(we_apdu_error* error, const char* key, const char* reason) {
  invalid(error, key, reason);
  return false;
}

const UTF8String* string_of(const JsonValue& value) { return static_cast<const UTF8String*>(value.data); }

const JsonObject* object_of(const JsonValue& value) { return static_cast<const JsonObject*>(value.data); }

// What the walk over one command object found, before the checks that follow it.
struct CommandDraft {
  unsigned seen;
  const UTF8String* name;
  const UTF8String* apdu;
  const JsonObject* desc;
  const JsonObject* plan;
  int64_t timeout;
};

// Value rules of one command member; false with the error filled on the first fault.
bool command_member(we_apdu_error* error, int key, const JsonValue& value, CommandDraft* draft,
                    we_apdu_command* command) {
  const char* name = kCommandKeys[key];
  switch (key) {
    case kName:
      if (value.type != JSON_STRING) return refuse(error, name, WE_REASON_WRONG_TYPE);
      draft->name = string_of(value);
      return true;
    case kApdu:
      if (value.type != JSON_STRING) return refuse(error, name, WE_REASON_WRONG_TYPE);
      draft->apdu = string_of(value);
      return true;
    case kRequireFingerPrint: {
      int64_t flag = 0;
      if (value.type != JSON_NUMBER || !we_integral_from_json(&value, &flag) || (flag != 0 && flag != 1)) {
        return refuse(error, name, WE_REASON_BAD_FINGERPRINT_FLAG);
      }
      command->requireFingerPrint = flag == 1;
      return true;
    }
    case kRequireData:
      if (value.type == JSON_NUMBER || value.type == JSON_ARRAY) {
        return refuse(error, name, WE_REASON_WRONG_TYPE);
      }
      return true;
    case kResponseType: {
      if (value.type != JSON_STRING) return refuse(error, name, WE_REASON_WRONG_TYPE);
      const UTF8String* text = string_of(value);
      if (!we_response_type_parse(text->bytes, text->length, &command->parser.defaultType)) {
        return refuse(error, name, WE_REASON_UNREGISTERED_TYPE);
      }
      return true;
    }
    case kResponseDesc:
      if (value.type != JSON_OBJECT) return refuse(error, name, WE_REASON_NOT_OBJECT);
      draft->desc = object_of(value);
      return true;
    case kResponsePlan:
      if (value.type != JSON_OBJECT) return refuse(error, name, WE_REASON_NOT_OBJECT);
      draft->plan = object_of(value);
      return true;
    case kTimeout: {
      if (value.type == JSON_NULL) {
        draft->timeout = 0;
        return true;
      }
      int64_t timeout = 0;
      if (value.type != JSON_NUMBER || !we_integral_from_json(&value, &timeout)) {
        return refuse(error, name, WE_REASON_WRONG_TYPE);
      }
      if (timeout < 0 || timeout > WE_APDU_TIMEOUT_MAX_MS) {
        return refuse(error, name, WE_REASON_TIMEOUT_RANGE);
      }
      draft->timeout = timeout;
      return true;
    }
    case kChannel:
      if (value.type != JSON_STRING) return refuse(error, name, WE_REASON_WRONG_TYPE);
      return true;
    default:
      return false;
  }
}

bool has(const CommandDraft& draft, int key) { return (draft.seen & (1u << key)) != 0; }

void parse_command(we_apdu_error* error, const JsonValue& element, we_apdu_command* command) {
  if (element.type != JSON_OBJECT || element.data == nullptr)
    return invalid(error, nullptr, WE_REASON_NOT_OBJECT);
  const JsonObject* object = object_of(element);
  if (object->count == 0) return invalid(error, WE_KEY_NAME, WE_REASON_MISSING_KEY);

  CommandDraft draft{};
  for (size_t i = 0; i < object->count; ++i) {
    const JsonPair& pair = object->pairs[i];
    const int key = key_index(kCommandKeys, pair.key);
    // An unknown key ends the parse at its first occurrence, so only known keys can repeat.
    if (key < 0) return we_apdu_error_unknown_key(error, &pair.key);
    if (has(draft, key)) return invalid(error, kCommandKeys[key], WE_REASON_DUPLICATE_KEY);
    draft.seen |= 1u << key;
    if (!command_member(error, key, pair.value, &draft, command)) return;
  }

  if (draft.name == nullptr) return invalid(error, WE_KEY_NAME, WE_REASON_MISSING_KEY);
  if (draft.name->length == 0) return invalid(error, WE_KEY_NAME, WE_REASON_EMPTY_VALUE);
  if (draft.apdu == nullptr) return invalid(error, WE_KEY_APDU, WE_REASON_MISSING_KEY);
  if (draft.apdu->length == 0) return invalid(error, WE_KEY_APDU, WE_REASON_EMPTY_VALUE);
  size_t apduLength = 0;
  if (!we_hex_measure(draft.apdu->bytes, draft.apdu->length, &apduLength)) {
    return invalid(error, WE_KEY_APDU, WE_REASON_BAD_HEX);
  }
  if (apduLength == 0) return invalid(error, WE_KEY_APDU, WE_REASON_EMPTY_VALUE);
  command->apdu = static_cast<uint8_t*>(we_malloc(apduLength));
  if (command->apdu == nullptr) return we_apdu_error_no_memory(error);
  command->apduLength = apduLength;
  we_hex_decode(draft.apdu->bytes, draft.apdu->length, command->apdu);
  if (!has(draft, kRequireFingerPrint))
    return invalid(error, WE_KEY_REQUIRE_FINGER_PRINT, WE_REASON_MISSING_KEY);
  if (!has(draft, kResponseType)) return invalid(error, WE_KEY_RESPONSE_TYPE, WE_REASON_MISSING_KEY);
  if (draft.desc != nullptr && draft.plan != nullptr) return invalid(error, nullptr, WE_REASON_DUAL_PLAN);
  if (draft.desc == nullptr && draft.plan == nullptr) return invalid(error, nullptr, WE_REASON_NO_PLAN);

  command->name = draft.name->bytes;
  command->nameLength = draft.name->length;
  command->timeoutMs = draft.timeout == 0 ? WE_APDU_TIMEOUT_DEFAULT_MS : static_cast<uint64_t>(draft.timeout);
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

void destroy_command(we_apdu_command* command) {
  if (command->apdu != nullptr) {
    sodium_memzero(command->apdu, command->apduLength);
    we_free(command->apdu);
  }
  command->apdu = nullptr;
  command->apduLength = 0;
  if (command->parser.hasDesc) we_response_desc_destroy(&command->parser.desc);
  if (command->parser.hasPlan) we_plan_v2_destroy(&command->parser.plan);
  std::memset(&command->parser, 0, sizeof(command->parser));
}

void release_rules(we_rule* rules, size_t count) {
  if (rules == nullptr) return;
  for (size_t i = 0; i < count; ++i) we_rule_free_contents(&rules[i]);
  we_free(rules);
}

bool desc_member(we_apdu_error* error, int key, const JsonValue& value, we_response_desc* desc,
                 const JsonArray** rules) {
  const char* name = kDescKeys[key];
  switch (key) {
    case kRules:
      if (value.type != JSON_ARRAY) return refuse(error, name, WE_REASON_NOT_ARRAY);
      *rules = static_cast<const JsonArray*>(value.data);
      return true;
    case kLeftPadding:
      return we_padding_from_json(error, name, &value, &desc->leftPadding);
    case kRightPadding:
      return we_padding_from_json(error, name, &value, &desc->rightPadding);
    case kIsBigEndian:
      return we_byte_order_from_json(error, &value, &desc->bigEndian);
    case kSplit: {
      if (value.type == JSON_NULL) {
        desc->hasSplit = false;
        desc->markerLength = 0;
        return true;
      }
      if (value.type != JSON_STRING) return refuse(error, name, WE_REASON_WRONG_TYPE);
      const UTF8String* text = string_of(value);
      size_t length = 0;
      switch (we_hex_pattern_parse(text->bytes, text->length, desc->marker, WE_PATTERN_MAX, &length)) {
        case WE_HEX_OK:
          desc->hasSplit = true;
          desc->markerLength = length;
          return true;
        case WE_HEX_EMPTY:
          return refuse(error, name, WE_REASON_EMPTY_VALUE);
        default:
          return refuse(error, name, WE_REASON_WRONG_TYPE);
      }
    }
    case kSplitLengthPos: {
      if (value.type == JSON_NULL) {
        desc->hasLengthPos = false;
        desc->lengthPos = 0;
        return true;
      }
      int64_t position = 0;
      if (value.type != JSON_NUMBER || !we_integral_from_json(&value, &position)) {
        return refuse(error, name, WE_REASON_WRONG_TYPE);
      }
      if (position < 0) return refuse(error, name, WE_REASON_BAD_LENGTH_POS);
      desc->hasLengthPos = true;
      desc->lengthPos = static_cast<uint64_t>(position);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

void we_response_desc_from_json(we_apdu_error* error, const JsonObject* object, we_response_desc* desc) {
  std::memset(desc, 0, sizeof(*desc));
  we_apdu_error_clear(error);
  if (object == nullptr) return invalid(error, nullptr, WE_REASON_NOT_OBJECT);

  unsigned seen = 0;
  const JsonArray* rules = nullptr;
  for (size_t i = 0; i < object->count; ++i) {
    const JsonPair& pair = object->pairs[i];
    const int key = key_index(kDescKeys, pair.key);
    if (key < 0) return we_apdu_error_unknown_key(error, &pair.key);
    if ((seen & (1u << key)) != 0) return invalid(error, kDescKeys[key], WE_REASON_DUPLICATE_KEY);
    seen |= 1u << key;
    if (!desc_member(error, key, pair.value, desc, &rules)) {
      std::memset(desc, 0, sizeof(*desc));
      return;
    }
  }
  if (rules == nullptr) {
    std::memset(desc, 0, sizeof(*desc));
    return invalid(error, WE_KEY_RESPONSE_RULES, WE_REASON_MISSING_KEY);
  }
  if (rules->count == 0) {
    std::memset(desc, 0, sizeof(*desc));
    return invalid(error, WE_KEY_RESPONSE_RULES, WE_REASON_EMPTY_RULES);
  }

  auto* parsed = static_cast<we_rule*>(we_calloc(rules->count, sizeof(we_rule)));
  if (parsed == nullptr) {
    std::memset(desc, 0, sizeof(*desc));
    return we_apdu_error_no_memory(error);
  }
  for (size_t i = 0; i < rules->count; ++i) {
    const JsonValue& element = rules->items[i];
    if (element.type != JSON_OBJECT) {
      invalid(error, nullptr, WE_REASON_NOT_OBJECT);
    } else {
      we_rule_from_json(error, object_of(element), WE_RULE_TOP, &parsed[i]);
    }
    if (error->status != WE_APDU_OK) {
      release_rules(parsed, i);
      std::memset(desc, 0, sizeof(*desc));
      return;
    }
  }
  desc->rules = parsed;
  desc->ruleCount = rules->count;
  we_apdu_error_clear(error);
}

void we_response_desc_destroy(we_response_desc* desc) {
  if (desc == nullptr) return;
  release_rules(desc->rules, desc->ruleCount);
  std::memset(desc, 0, sizeof(*desc));
}

void we_apdu_bundle_from_json(we_apdu_error* error, const JsonArray* input, we_apdu_bundle* bundle) {
  std::memset(bundle, 0, sizeof(*bundle));
  JsonArray_init(&bundle->json);
  we_apdu_error_clear(error);
  if (input == nullptr) return invalid(error, nullptr, WE_REASON_NOT_ARRAY);
  if (input->count == 0) return invalid(error, nullptr, WE_REASON_EMPTY_BUNDLE);

  if (!JsonArray_copy(&bundle->json, input)) {
    we_apdu_bundle_destroy(bundle);
    return we_apdu_error_no_memory(error);
  }
  bundle->commands = static_cast<we_apdu_command*>(we_calloc(bundle->json.count, sizeof(we_apdu_command)));
  if (bundle->commands == nullptr) {
    we_apdu_bundle_destroy(bundle);
    return we_apdu_error_no_memory(error);
  }
  bundle->count = bundle->json.count;

  // Names and rule views must point into the bundle's own copy, so parse the copy.
  for (size_t i = 0; i < bundle->count; ++i) {
    parse_command(error, bundle->json.items[i], &bundle->commands[i]);
    if (error->status != WE_APDU_OK) {
      const we_apdu_error failure = *error;
      we_apdu_bundle_destroy(bundle);
      *error = failure;
      return;
    }
  }
  we_apdu_error_clear(error);
}

void we_apdu_bundle_destroy(we_apdu_bundle* bundle) {
  if (bundle == nullptr) return;
  if (bundle->commands != nullptr) {
    for (size_t i = 0; i < bundle->count; ++i) destroy_command(&bundle->commands[i]);
    we_free(bundle->commands);
  }
  bundle->commands = nullptr;
  bundle->count = 0;
  // The copy held the decrypted bundle text: wipe every string before it is freed.
  for (size_t i = 0; i < bundle->json.count; ++i) JsonValue_wipe(&bundle->json.items[i]);
  JsonArray_destroy(&bundle->json);
  JsonArray_init(&bundle->json);
}
