// Fuzz target: parse any bytes; what parses must serialise, re-parse to an equal
// tree, copy and wipe cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "text/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  JsonByteStream stream;
  JsonByteStream_loadFromBuffer(&stream, data, size);
  JsonValue* value = nullptr;
  if (!JsonValue_parse(&value, true, &stream)) return 0;
  UTF8String text;
  UTF8String_init(&text);
  if (!JsonValue_toString(value, &text)) std::abort();  // parsed strings are valid UTF-8
  JsonByteStream again;
  JsonByteStream_loadFromBuffer(&again, text.bytes, text.length);
  JsonValue* reparsed = nullptr;
  // Serialised text may nest one level no deeper, so it must parse back.
  if (!JsonValue_parse(&reparsed, true, &again) || !JsonValue_equals(value, reparsed)) std::abort();
  JsonValue copy;
  if (JsonValue_copy(&copy, value)) JsonValue_wipe(&copy);
  JsonValue_free(reparsed);
  UTF8String_destroy(&text);
  JsonValue_wipe(value);
  JsonValue_free(value);
  return 0;
}
