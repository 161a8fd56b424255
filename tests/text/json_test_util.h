// Small helpers shared by the JSON tests: parse into an owned tree, serialise to std::string.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "text/json.h"
#include "text/utf8_string.h"

namespace we_test {

struct JsonFree {
  void operator()(JsonValue* v) const { JsonValue_free(v); }
};
using JsonPtr = std::unique_ptr<JsonValue, JsonFree>;

// Parses a whole document; null when the parser rejects it.
// The input is copied into a buffer of exactly its size, so that the sanitised build
// catches any read past the end.
inline std::unique_ptr<char[]> exact_copy(std::string_view text) {
  std::unique_ptr<char[]> copy(new char[text.size() + (text.empty() ? 1 : 0)]);
  if (!text.empty()) std::memcpy(copy.get(), text.data(), text.size());
  return copy;
}

inline JsonPtr parse_json(std::string_view text) {
  const std::unique_ptr<char[]> input = exact_copy(text);
  JsonByteStream stream;
  JsonByteStream_loadFromBuffer(&stream, input.get(), text.size());
  JsonValue* value = reinterpret_cast<JsonValue*>(0x1);  // must be overwritten either way
  const bool ok = JsonValue_parse(&value, true, &stream);
  if (!ok) {
    // A failed parse stores null; anything else is a dangling or leaked result.
    if (value != nullptr) ADD_FAILURE() << "failed parse left a non-null result";
    return nullptr;
  }
  return JsonPtr(value);
}

// Whether JsonValue_parse accepts the text and, on failure, stored null.
inline bool accepts(std::string_view text, bool* failed_cleanly = nullptr) {
  const std::unique_ptr<char[]> input = exact_copy(text);
  JsonByteStream stream;
  JsonByteStream_loadFromBuffer(&stream, input.get(), text.size());
  JsonValue* value = reinterpret_cast<JsonValue*>(0x1);
  const bool ok = JsonValue_parse(&value, true, &stream);
  if (failed_cleanly != nullptr) *failed_cleanly = ok || value == nullptr;
  if (ok) JsonValue_free(value);
  return ok;
}

inline std::string bytes_of(const UTF8String& s) { return s.bytes ? std::string(s.bytes, s.length) : std::string(); }

// Compact text of a value, or nullopt when serialisation fails.
inline std::optional<std::string> to_text(const JsonValue* value) {
  UTF8String out;
  UTF8String_init(&out);
  const bool ok = JsonValue_toString(value, &out);
  std::string text = bytes_of(out);
  UTF8String_destroy(&out);
  if (!ok) return std::nullopt;
  return text;
}

inline const UTF8String* string_of(const JsonValue* v) { return static_cast<const UTF8String*>(v->data); }
inline const JsonNumber* number_of(const JsonValue* v) { return static_cast<const JsonNumber*>(v->data); }
inline const JsonArray* array_of(const JsonValue* v) { return static_cast<const JsonArray*>(v->data); }
inline const JsonObject* object_of(const JsonValue* v) { return static_cast<const JsonObject*>(v->data); }

}  // namespace we_test
