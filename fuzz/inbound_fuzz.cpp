// Fuzz target: request validation. Every '$' of the input becomes a canary text before
// validation, so the fuzzer can plant it in any string value or key. The error reply of a
// rejected message, built the way the request loop builds it but without the echoed "i",
// must never contain the canary: replies name fields by this program's own constants and
// never quote what the request sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/alloc.h"
#include "protocol/inbound.h"
#include "protocol/reply.h"
#include "text/utf8_string.h"

namespace {

constexpr char kCanary[] = "ZQXJ9canary";
constexpr size_t kCanaryLength = sizeof kCanary - 1;

bool is_known_key(const char* field) {
  for (const char* key : WE_INBOUND_KEYS) {
    if (std::strcmp(field, key) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  size_t marks = 0;
  for (size_t i = 0; i < size; ++i) marks += data[i] == '$';
  const size_t length = size + marks * (kCanaryLength - 1);
  auto* payload = static_cast<char*>(we_malloc(length + 1));
  if (payload == nullptr) return 0;
  size_t at = 0;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '$') {
      std::memcpy(payload + at, kCanary, kCanaryLength);
      at += kCanaryLength;
    } else {
      payload[at++] = static_cast<char>(data[i]);
    }
  }

  we_inbound inbound;
  we_inbound_init(&inbound);
  we_validate_inbound(payload, length, &inbound);
  we_free(payload);

  if (inbound.status != WE_INBOUND_REQUEST && inbound.status != WE_INBOUND_ACK &&
      inbound.status != WE_INBOUND_INVALID) {
    std::abort();
  }
  // An echoed id is always one of valid shape.
  if (inbound.correlationId != nullptr && !we::packed_id_valid(inbound.correlationId)) std::abort();
  if (inbound.status == WE_INBOUND_INVALID) {
    if (inbound.errorCode == WE_ERROR_NONE) std::abort();
    const char* field = inbound.errorField[0] != '\0' ? inbound.errorField : nullptr;
    if (field != nullptr && !is_known_key(field)) std::abort();
    we_error_detail detail{};
    detail.field = field;
    detail.reason = inbound.errorReason;
    JsonObject* reply = we_reply_error(nullptr, inbound.errorCode, &detail);
    if (reply != nullptr) {
      UTF8String text;
      UTF8String_init(&text);
      if (we_reply_serialize(reply, &text)) {
        const std::string_view view(reinterpret_cast<const char*>(text.bytes), text.length);
        if (view.find(kCanary) != std::string_view::npos) std::abort();
      }
      UTF8String_destroy(&text);
      we_reply_destroy(reply);
    }
  }
  we_inbound_destroy(&inbound);
  we_inbound_destroy(&inbound);  // safe twice
  return 0;
}
