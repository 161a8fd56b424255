/*
 * Puts into code the status setters, word matching, hexadecimal parsing and JSON value readers
 * that the bundle object parsers share. Every error setter goes through we_apdu_error_set, so a
 * null record is ignored everywhere. we_text_is is the single comparison used by key tables,
 * response type names and the contract key list. Hexadecimal text is handled in two passes:
 * we_hex_measure checks and counts, and only then does we_hex_decode write bytes. The JSON readers
 * report failures through we_apdu_refuse, so each of them fills the record and returns false in
 * one step.
 */
#include "bundle/parse_status.h"

#include <cstring>

namespace {

// These four bytes are the only separators allowed between hex pairs; any other byte, vertical tab
// included, makes the text malformed.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The cast to unsigned char hands bytes of 0x80 and above over as 128..255 rather than as negative
// char values; a negative result means "not a digit".
int hex_digit(char c) { return we_hex_digit_value(static_cast<unsigned char>(c)); }

// The byte of two digits already checked.
uint8_t hex_pair(const char* p) { return static_cast<uint8_t>((hex_digit(p[0]) << 4) | hex_digit(p[1])); }

}  // namespace

// A null record counts as not OK, so a missing record is never taken for success.
bool we_apdu_error_ok(const we_apdu_error* error) { return error != nullptr && error->status == WE_APDU_OK; }

void we_apdu_error_clear(we_apdu_error* error) { we_apdu_error_set(error, WE_APDU_OK, nullptr, nullptr); }

void we_apdu_error_set(we_apdu_error* error, int32_t status, const char* key, const char* reason) {
  // Every setter funnels through here, so a null record makes every one of them do nothing.
  if (error == nullptr) return;
  error->status = status;
  error->key = key;
  error->reason = reason;
}

void we_apdu_error_no_memory(we_apdu_error* error) {
  we_apdu_error_set(error, WE_APDU_NO_MEMORY, nullptr, nullptr);
}

void we_apdu_error_unknown_key(we_apdu_error* error, const UTF8String* name) {
  // The key stored is the static list pointer and never name->bytes, which keeps the rule that
  // errors point only into this program's strings.
  const char* key = name == nullptr ? nullptr : we_contract_key(name->bytes, name->length);
  we_apdu_error_set(error, WE_APDU_INVALID, key, WE_REASON_UNKNOWN_KEY);
}

void we_apdu_error_invalid(we_apdu_error* error, const char* key, const char* reason) {
  we_apdu_error_set(error, WE_APDU_INVALID, key, reason);
}

bool we_apdu_refuse(we_apdu_error* error, const char* key, const char* reason) {
  we_apdu_error_invalid(error, key, reason);
  return false;
}

void we_apdu_error_data(we_apdu_error* error, const char* reason) {
  we_apdu_error_set(error, WE_APDU_DATA, nullptr, reason);
}

// Byte by byte, stopping at the first difference: the key tables are walked for every
// member of every rule, and most words differ from the text at once.
bool we_text_is(const char* text, size_t length, const char* word) {
  // The word is checked for its end before comparing, so it is never read past its NUL, and text
  // is read only up to length. Example: text "hex" (3) against "hexa" passes the loop and then
  // fails on word[3] == 'a'.
  for (size_t i = 0; i < length; ++i) {
    if (word[i] == '\0' || word[i] != text[i]) return false;
  }
  // Rejects words longer than the text; with length 0 the text is never read, so a null text
  // matches only "".
  return word[length] == '\0';
}

int we_key_index(const char* const* table, size_t count, const UTF8String& key) {
  for (size_t i = 0; i < count; ++i) {
    if (we_text_is(key.bytes, key.length, table[i])) return static_cast<int>(i);
  }
  return -1;
}

const UTF8String* we_json_string(const JsonValue* value) {
  return value->type == JSON_STRING && value->data != nullptr ? static_cast<const UTF8String*>(value->data)
                                                              : nullptr;
}

const JsonObject* we_json_object(const JsonValue* value) {
  return value->type == JSON_OBJECT && value->data != nullptr ? static_cast<const JsonObject*>(value->data)
                                                              : nullptr;
}

bool we_response_type_parse(const char* name, size_t length, we_response_type* kind) {
  if (name == nullptr || kind == nullptr) return false;
  for (const auto& entry : WE_RESPONSE_TYPE_NAMES) {
    if (we_text_is(name, length, entry.name)) {
      *kind = entry.kind;
      return true;
    }
  }
  return false;
}

const char* we_contract_key(const char* key, size_t length) {
  if (key == nullptr && length > 0) return nullptr;
  for (const char* entry : WE_CONTRACT_KEYS) {
    if (we_text_is(key, length, entry)) return entry;
  }
  return nullptr;
}

bool we_hex_measure(const char* text, size_t length, size_t* count) {
  // A null text is accepted only with length 0, which measures as 0 bytes.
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
    // Example: "a1 B2" gives pairs at offsets 0 and 3, count 2; "a 1" fails because a space splits
    // the pair.
    i += 2;
    ++bytes;
  }
  if (count != nullptr) *count = bytes;
  return true;
}

// Does no checking of its own: it relies on we_hex_measure having accepted the same text, and out
// must hold the measured count of bytes.
void we_hex_decode(const char* text, size_t length, uint8_t* out) {
  size_t i = 0;
  size_t j = 0;
  while (i < length) {
    if (is_space(text[i])) {
      ++i;
      continue;
    }
    out[j++] = hex_pair(text + i);
    i += 2;
  }
}

we_hex_status we_hex_pattern_parse(const char* text, size_t length, uint8_t* out, size_t capacity,
                                   size_t* outLength) {
  size_t count = 0;
  // Measuring first means out is written only for well-formed text within capacity; on any failure
  // out and *outLength are left untouched.
  if (!we_hex_measure(text, length, &count)) return WE_HEX_MALFORMED;
  if (count == 0) return WE_HEX_EMPTY;
  if (count > capacity) return WE_HEX_TOO_LONG;
  we_hex_decode(text, length, out);
  if (outLength != nullptr) *outLength = count;
  return WE_HEX_OK;
}

bool we_pattern_from_json(we_apdu_error* error, const char* key, const JsonValue* value, uint8_t* out,
                          size_t* length) {
  const UTF8String* s = we_json_string(value);
  if (s == nullptr) return we_apdu_refuse(error, key, WE_REASON_WRONG_TYPE);
  // Malformed and too-long text both come back as "wrong_type"; only blank text gets its own
  // reason.
  switch (we_hex_pattern_parse(s->bytes, s->length, out, WE_PATTERN_MAX, length)) {
    case WE_HEX_OK:
      return true;
    case WE_HEX_EMPTY:
      return we_apdu_refuse(error, key, WE_REASON_EMPTY_VALUE);
    default:
      return we_apdu_refuse(error, key, WE_REASON_WRONG_TYPE);
  }
}

bool we_padding_from_json(we_apdu_error* error, const char* key, const JsonValue* value, uint8_t* out) {
  // A missing member and JSON null both give padding 0.
  if (value == nullptr || value->type == JSON_NULL) {
    *out = 0;
    return true;
  }
  const UTF8String* s = we_json_string(value);
  if (s == nullptr) return we_apdu_refuse(error, key, WE_REASON_WRONG_TYPE);
  const char* p = s->bytes;
  size_t n = s->length;
  // Example: "0x41" leaves "41" and gives 0x41; "0X41" keeps all 4 bytes, so n != 2 gives
  // "bad_padding".
  if (n == 4 && p[0] == '0' && p[1] == 'x') {  // lower-case x only
    p += 2;
    n -= 2;
  }
  if (n != 2 || hex_digit(p[0]) < 0 || hex_digit(p[1]) < 0)
    return we_apdu_refuse(error, key, WE_REASON_BAD_PADDING);
  *out = hex_pair(p);
  return true;
}

bool we_byte_order_from_json(we_apdu_error* error, const JsonValue* value, bool* bigEndian) {
  int64_t n = 0;
  // Integral numbers other than 0 and 1, such as 2 or -1, fall through to "bad_endian", as do
  // strings.
  if (value != nullptr && value->type == JSON_TRUE) {
    *bigEndian = true;
  } else if (value != nullptr && value->type == JSON_FALSE) {
    *bigEndian = false;
  } else if (value != nullptr && we_integral_from_json(value, &n) && (n == 0 || n == 1)) {
    *bigEndian = n == 1;
  } else {
    return we_apdu_refuse(error, WE_KEY_IS_BIG_ENDIAN, WE_REASON_BAD_ENDIAN);
  }
  return true;
}

bool we_integral_from_json(const JsonValue* value, int64_t* out) {
  return value != nullptr && out != nullptr && JsonValue_toIntegral(value, out);
}
