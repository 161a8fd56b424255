// Fuzz target: an APDU bundle and a card response in one input. The first two bytes give
// the length of the bundle's JSON text (big-endian); the rest, after the text, is the
// response body. Every command that parsed with a description or plan gets the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "bundle/apdu_bundle.h"
#include "bundle/apdu_parse.h"
#include "platform/alloc.h"
#include "text/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t jsonLength = (static_cast<size_t>(data[0]) << 8) | data[1];
  data += 2;
  size -= 2;
  if (jsonLength > size) jsonLength = size;
  const uint8_t* body = data + jsonLength;
  const size_t bodyLength = size - jsonLength;

  JsonByteStream stream;
  JsonByteStream_loadFromBuffer(&stream, data, jsonLength);
  JsonValue* value = nullptr;
  if (!JsonValue_parse(&value, true, &stream)) return 0;
  const JsonArray* array = value->type == JSON_ARRAY ? static_cast<const JsonArray*>(value->data) : nullptr;

  we_apdu_error error{};
  we_apdu_bundle bundle{};
  we_apdu_bundle_from_json(&error, array, &bundle);
  // A failed parse leaves the bundle empty; a successful one has commands.
  if ((error.status == WE_APDU_OK) != (bundle.count > 0)) std::abort();
  for (size_t i = 0; i < bundle.count; ++i) {
    const we_response_parser* parser = &bundle.commands[i].parser;
    if (!parser->hasDesc && !parser->hasPlan) continue;
    we_apdu_error parseError{};
    JsonObject* out = nullptr;
    we_apdu_parse(&parseError, parser, body, bodyLength, &out);
    // Failures return no object.
    if (parseError.status != WE_APDU_OK && out != nullptr) std::abort();
    if (out != nullptr) {
      JsonObject_destroy(out);
      we_free(out);
    }
  }
  we_apdu_bundle_destroy(&bundle);
  we_apdu_bundle_destroy(&bundle);  // safe twice
  JsonValue_free(value);
  return 0;
}
