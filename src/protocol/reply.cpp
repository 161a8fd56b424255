/*
 * Builds reply envelopes as heap JsonObjects and turns them into text. new_reply starts each reply
 * with "i", then the error or success members are appended; each value is built once and moved in,
 * so no temporary copy of a session value is left to free. While a reply is half-built, scope
 * guards wipe it or destroy it on every failing step. Both success builders check for reserved
 * keys before anything is allocated. we_reply_destroy wipes before it frees, and
 * we_reply_serialize sizes its text once before writing into it.
 */
#include "protocol/reply.h"

#include <cstring>

#include "platform/alloc.h"
#include "platform/scope.h"


namespace {

// The appends build each value once and move it into the object: no temporary copy is
// left to free (replies carry session values and card data).
bool append_string(JsonObject* object, const char* key, const char* text) {
  JsonValue value;
  // text must not be null, since strlen reads it; an empty string gives an empty JSON string.
  if (!JsonValue_initString(&value, text, std::strlen(text))) return false;
  return JsonObject_takeKeyValue(object, key, &value);
}

bool append_int64(JsonObject* object, const char* key, int64_t number) {
  JsonValue value;
  if (!JsonValue_initInt64(&value, number)) return false;
  return JsonObject_takeKeyValue(object, key, &value);
}

bool append_bool(JsonObject* object, const char* key, bool flag) {
  JsonValue value;
  JsonValue_initBool(&value, flag);
  return JsonObject_takeKeyValue(object, key, &value);
}

// New object holding only "i" (the id as a string, or null).
JsonObject* new_reply(const char* correlationId) {
  auto* reply = static_cast<JsonObject*>(we_malloc(sizeof(JsonObject)));
  if (reply == nullptr) return nullptr;
  JsonObject_init(reply);
  bool ok;
  if (correlationId != nullptr) {
    ok = append_string(reply, WE_KEY_CORRELATION_ID, correlationId);
  } else {
    // A value only initialised stands for JSON null, so a reply without an id still carries "i" as
    // its first member.
    JsonValue null_value;
    JsonValue_init(&null_value);
    ok = JsonObject_takeKeyValue(reply, WE_KEY_CORRELATION_ID, &null_value);
  }
  if (!ok) {
    // we_reply_destroy wipes the partly built object and frees the block from we_malloc.
    we_reply_destroy(reply);
    return nullptr;
  }
  return reply;
}

bool is_reserved_key(const UTF8String* key) {
  if (key->bytes == nullptr) return false;  // no key text: the empty key
  // Lengths are compared first. The key "in" (length 2) matches none of "e", "i" (length 1),
  // "error" (5) or "incomplete" (10).
  for (const char* reserved : WE_REPLY_RESERVED_KEYS) {
    const size_t n = std::strlen(reserved);
    // Exact match only: "error2" or "ee" are ordinary keys.
    if (key->length == n && std::memcmp(key->bytes, reserved, n) == 0) return true;
  }
  return false;
}

}  // namespace

bool we_error_detail_to_json(const we_error_detail* detail, JsonObject* object) {
  // Keys are appended in wire order. If an append fails partway, the earlier keys stay in object;
  // we_reply_error's detail guard wipes them.
  if (object == nullptr || we_error_detail_is_empty(detail)) return false;
  if (detail->operation != nullptr && !append_string(object, WE_KEY_DETAIL_OPERATION, detail->operation)) {
    return false;
  }
  if (detail->field != nullptr && !append_string(object, WE_KEY_DETAIL_FIELD, detail->field)) return false;
  if (detail->reason != nullptr && !append_string(object, WE_KEY_DETAIL_REASON, detail->reason)) return false;
  // Any nonzero retryable becomes JSON true.
  if (detail->hasRetryable && !append_bool(object, WE_KEY_DETAIL_RETRYABLE, detail->retryable != 0)) {
    return false;
  }
  if (detail->hasPcscCode && !append_int64(object, WE_KEY_DETAIL_PCSC_CODE, detail->pcscCode)) return false;
  if (detail->hasLimitBytes && !append_int64(object, WE_KEY_DETAIL_LIMIT_BYTES, detail->limitBytes)) {
    return false;
  }
  if (detail->hasActualBytes && !append_int64(object, WE_KEY_DETAIL_ACTUAL_BYTES, detail->actualBytes)) {
    return false;
  }
  return true;
}

JsonObject* we_reply_error(const char* correlationId, int32_t code, const we_error_detail* detail) {
  const char* name = we_error_code_name(code);
  // An unknown code returns null before any allocation.
  if (name == nullptr) return nullptr;
  JsonObject* reply = new_reply(correlationId);
  if (reply == nullptr) return nullptr;
  // Destroys the reply on each early return until it is released below.
  auto reply_guard = we::scope_exit([&] { we_reply_destroy(reply); });

  JsonValue error;
  JsonValue_init(&error);
  // The error value is wiped on every exit, so a half-built error object is neither leaked nor
  // left unwiped.
  auto error_guard = we::scope_exit([&] { JsonValue_wipe(&error); });
  if (!JsonValue_initObject(&error)) return nullptr;
  auto* error_object = static_cast<JsonObject*>(error.data);
  if (!append_string(error_object, WE_KEY_ERROR_CODE, name)) return nullptr;
  if (!append_string(error_object, WE_KEY_ERROR_MESSAGE, we_error_message(code))) return nullptr;

  // "detail" appears only when some detail member is set. A rejection with only a reason gives
  // "detail":{"reason":...}.
  if (!we_error_detail_is_empty(detail)) {
    JsonValue detail_value;
    JsonValue_init(&detail_value);
    auto detail_guard = we::scope_exit([&] { JsonValue_wipe(&detail_value); });
    if (!JsonValue_initObject(&detail_value)) return nullptr;
    if (!we_error_detail_to_json(detail, static_cast<JsonObject*>(detail_value.data))) return nullptr;
    if (!JsonObject_takeKeyValue(error_object, WE_KEY_ERROR_DETAIL, &detail_value)) return nullptr;
  }
  if (!JsonObject_takeKeyValue(reply, WE_KEY_ERROR, &error)) return nullptr;

  // Releasing the guard hands the finished reply to the caller.
  reply_guard.release();
  return reply;
}

JsonObject* we_reply_success_take(const char* correlationId, JsonObject* payload) {
  if (payload == nullptr) return new_reply(correlationId);
  // The payload is the caller's no more, whatever happens: on failure its members are wiped.
  auto wipe_payload = we::scope_exit([&] { JsonObject_wipe(payload); });
  for (size_t k = 0; k < payload->count; ++k) {
    // Checked before new_reply, so a refused payload costs no allocation; the guard still wipes
    // its members.
    if (is_reserved_key(&payload->pairs[k].key)) return nullptr;
  }
  JsonObject* reply = new_reply(correlationId);
  if (reply == nullptr) return nullptr;
  // The members are moved, not copied; the guard then runs on the emptied payload.
  if (!JsonObject_takePairs(reply, payload)) {
    we_reply_destroy(reply);
    return nullptr;
  }
  return reply;
}

JsonObject* we_reply_success(const char* correlationId, const JsonObject* payload) {
  if (payload != nullptr) {
    // Checked before anything is built so a refused payload costs no allocation.
    for (size_t k = 0; k < payload->count; ++k) {
      if (is_reserved_key(&payload->pairs[k].key)) return nullptr;
    }
  }
  JsonObject* reply = new_reply(correlationId);
  if (reply == nullptr) return nullptr;
  if (payload != nullptr) {
    for (size_t k = 0; k < payload->count; ++k) {
      // Each pair is copied. A failure destroys the partial reply, and the caller's payload is
      // left as it was.
      if (!JsonObject_appendPair(reply, &payload->pairs[k])) {
        we_reply_destroy(reply);
        return nullptr;
      }
    }
  }
  return reply;
}

void we_reply_destroy(JsonObject* reply) {
  if (reply == nullptr) return;
  // Wiped before it is freed, so the released block holds no session values.
  JsonObject_wipe(reply);
  we_free(reply);
}

bool we_reply_serialize(const JsonObject* reply, UTF8String* text) {
  if (reply == nullptr || text == nullptr) return false;
  // Sized once: a growing text would leave unwiped copies of session values in the
  // blocks it outgrew.
  size_t length = 0;
  // The reply is measured first, so that toString writes into a buffer that was reserved once.
  if (!JsonObject_measure(reply, &length) || !UTF8String_reserve(text, length)) return false;
  return JsonObject_toString(reply, text);
}
