#include "bundle/parse_status.h"

#include <cstring>

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool equals(const char* a, size_t aLength, const char* b) {
  const size_t bLength = std::strlen(b);
  return aLength == bLength && (aLength == 0 || std::memcmp(a, b, aLength) == 0);
}

}  // namespace

bool we_apdu_error_ok(const we_apdu_error* error) { return error != nullptr && error->status == WE_APDU_OK; }

void we_apdu_error_clear(we_apdu_error* error) { we_apdu_error_set(error, WE_APDU_OK, nullptr, nullptr); }

void we_apdu_error_set(we_apdu_error* error, int32_t status, const char* key, const char* reason) {
  if (error == nullptr) return;
  error->status = status;
  error->key = key;
  error->reason = reason;
}

void we_apdu_error_no_memory(we_apdu_error* error) {
  we_apdu_error_set(error, WE_APDU_NO_MEMORY, nullptr, nullptr);
}

void we_apdu_error_unknown_key(we_apdu_error* error, const UTF8String* name) {
  const char* key = name == nullptr ? nullptr : we_contract_key(name->bytes, name->length);
  we_apdu_error_set(error, WE_APDU_INVALID, key, WE_REASON_UNKNOWN_KEY);
}

bool we_response_type_parse(const char* name, size_t length, we_response_type* kind) {
  if (name == nullptr || kind == nullptr) return false;
  for (const auto& entry : WE_RESPONSE_TYPE_NAMES) {
    if (equals(name, length, entry.name)) {
      *kind = entry.kind;
      return true;
    }
  }
  return false;
}

const char* we_contract_key(const char* key, size_t length) {
  if (key == nullptr && length > 0) return nullptr;
  for (const char* entry : WE_CONTRACT_KEYS) {
    if (equals(key, length, entry)) return entry;
  }
  return nullptr;
}

bool we_hex_measure(const char* text, size_t length, size_t* count) {
  if (text == nullptr && length > 0) return false;
  size_t bytes = 0;
  size_t i = 0;
  while (i < length) {
    if (is_space(text[i])) {
      ++i;
      continue;
    }
    // A pair: two digits with nothing between them.
    if (hex_digit(text[i]) < 0 || i + 1 >= length || hex_digit(text[i + 1]) < 0) return false;
    i += 2;
    ++bytes;
  }
  if (count != nullptr) *count = bytes;
  return true;
}

void we_hex_decode(const char* text, size_t length, uint8_t* out) {
  size_t i = 0;
  size_t j = 0;
  while (i < length) {
    if (is_space(text[i])) {
      ++i;
      continue;
    }
    out[j++] = static_cast<uint8_t>((hex_digit(text[i]) << 4) | hex_digit(text[i + 1]));
    i += 2;
  }
}

we_hex_status we_hex_pattern_parse(const char* text, size_t length, uint8_t* out, size_t capacity,
                                   size_t* outLength) {
  size_t count = 0;
  if (!we_hex_measure(text, length, &count)) return WE_HEX_MALFORMED;
  if (count == 0) return WE_HEX_EMPTY;
  if (count > capacity) return WE_HEX_TOO_LONG;
  we_hex_decode(text, length, out);
  if (outLength != nullptr) *outLength = count;
  return WE_HEX_OK;
}

bool we_padding_from_json(we_apdu_error* error, const char* key, const JsonValue* value, uint8_t* out) {
  if (value == nullptr || value->type == JSON_NULL) {
    *out = 0;
    return true;
  }
  if (value->type != JSON_STRING || value->data == nullptr) {
    we_apdu_error_set(error, WE_APDU_INVALID, key, WE_REASON_WRONG_TYPE);
    return false;
  }
  const auto* s = static_cast<const UTF8String*>(value->data);
  const char* p = s->bytes;
  size_t n = s->length;
  if (n == 4 && p[0] == '0' && p[1] == 'x') {  // lower-case x only
    p += 2;
    n -= 2;
  }
  if (n != 2 || hex_digit(p[0]) < 0 || hex_digit(p[1]) < 0) {
    we_apdu_error_set(error, WE_APDU_INVALID, key, WE_REASON_BAD_PADDING);
    return false;
  }
  *out = static_cast<uint8_t>((hex_digit(p[0]) << 4) | hex_digit(p[1]));
  return true;
}

bool we_byte_order_from_json(we_apdu_error* error, const JsonValue* value, bool* bigEndian) {
  int64_t n = 0;
  if (value != nullptr && value->type == JSON_TRUE) {
    *bigEndian = true;
  } else if (value != nullptr && value->type == JSON_FALSE) {
    *bigEndian = false;
  } else if (value != nullptr && we_integral_from_json(value, &n) && (n == 0 || n == 1)) {
    *bigEndian = n == 1;
  } else {
    we_apdu_error_set(error, WE_APDU_INVALID, WE_KEY_IS_BIG_ENDIAN, WE_REASON_BAD_ENDIAN);
    return false;
  }
  return true;
}

bool we_integral_from_json(const JsonValue* value, int64_t* out) {
  return value != nullptr && out != nullptr && JsonValue_toIntegral(value, out);
}
