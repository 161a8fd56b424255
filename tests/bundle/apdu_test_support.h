// Helpers for the bundle, plan and response-parsing tests: JSON text in, parsed records
// and result text out, with owners that release everything at scope end.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bundle/apdu_bundle.h"
#include "bundle/apdu_parse.h"
#include "platform/alloc.h"
#include "text/json.h"

namespace apdu_test {

// A parsed JSON document (heap value) released at scope end.
struct JsonDoc {
  JsonValue* value = nullptr;
  explicit JsonDoc(const std::string& text) {
    JsonByteStream stream;
    JsonByteStream_loadFromBuffer(&stream, text.data(), text.size());
    if (!JsonValue_parse(&value, true, &stream)) value = nullptr;
  }
  JsonDoc(const JsonDoc&) = delete;
  JsonDoc& operator=(const JsonDoc&) = delete;
  ~JsonDoc() { JsonValue_free(value); }
  const JsonArray* array() const {
    return value != nullptr && value->type == JSON_ARRAY ? static_cast<const JsonArray*>(value->data)
                                                         : nullptr;
  }
  const JsonObject* object() const {
    return value != nullptr && value->type == JSON_OBJECT ? static_cast<const JsonObject*>(value->data)
                                                          : nullptr;
  }
};

struct Bundle {
  we_apdu_bundle bundle{};
  we_apdu_error error{};
  Bundle() = default;
  explicit Bundle(const std::string& text) { parse(text); }
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;
  ~Bundle() { we_apdu_bundle_destroy(&bundle); }
  void parse(const std::string& text) {
    we_apdu_bundle_destroy(&bundle);
    JsonDoc doc(text);
    if (doc.array() == nullptr) {
      error = we_apdu_error{-1, nullptr, "test: not a JSON array"};
      return;
    }
    we_apdu_bundle_from_json(&error, doc.array(), &bundle);
  }
  bool ok() const { return error.status == WE_APDU_OK; }
};

inline std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) continue;
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + digit));
      high = -1;
    }
  }
  return out;
}

inline std::string object_text(const JsonObject* object) {
  if (object == nullptr) return "(none)";
  UTF8String text;
  UTF8String_init(&text);
  std::string out =
      JsonObject_toString(object, &text) ? std::string(text.bytes, text.length) : "(serialise failed)";
  UTF8String_destroy(&text);
  return out;
}

inline void free_object(JsonObject* object) {
  if (object == nullptr) return;
  JsonObject_destroy(object);
  we_free(object);
}

// Outcome of one response parse: status, key, reason and the result text.
struct Parsed {
  int32_t status;
  const char* key;
  const char* reason;
  std::string text;  // "(none)" when no object was returned
};

inline Parsed parse_response(const we_response_parser* parser, const std::vector<uint8_t>& body) {
  we_apdu_error error{-1, "unset", "unset"};
  JsonObject sentinel{};
  JsonObject* out = &sentinel;  // the call must reset it
  we_apdu_parse(&error, parser, body.empty() ? nullptr : body.data(), body.size(), &out);
  if (out == &sentinel) return Parsed{error.status, error.key, error.reason, "(output not reset)"};
  Parsed parsed{error.status, error.key, error.reason, object_text(out)};
  free_object(out);
  return parsed;
}

// A one-command bundle around a "ResponseDesc" or "responsePlan" object text.
inline std::string with_desc(const std::string& desc, const char* type = "hex") {
  return std::string(R"([{"Name":"c","Apdu":"00B0000000","RequireFingerPrint":0,"ResponseType":")") + type +
         R"(","ResponseDesc":)" + desc + "}]";
}
inline std::string with_plan(const std::string& plan, const char* type = "hex") {
  return std::string(R"([{"Name":"c","Apdu":"00B0000000","RequireFingerPrint":0,"ResponseType":")") + type +
         R"(","responsePlan":)" + plan + "}]";
}

inline std::string str(const char* text) { return text == nullptr ? "(null)" : text; }

// Checks a parse against a model's answer: the expected text when error is empty,
// otherwise a data error with that reason and no object.
inline void expect_outcome(const Parsed& result, const std::string& error, const std::string& expected) {
  if (error.empty()) {
    EXPECT_EQ(result.status, WE_APDU_OK) << str(result.reason);
    EXPECT_EQ(result.text, expected);
  } else {
    EXPECT_EQ(result.status, WE_APDU_DATA);
    EXPECT_EQ(str(result.reason), error);
    EXPECT_EQ(result.text, "(none)");
  }
}

}  // namespace apdu_test
