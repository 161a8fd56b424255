#include "provision/provision.h"

#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "keys/key_record.h"
#include "platform/alloc.h"
#include "platform/scope.h"
#include "text/json.h"

namespace {

bool equals(const char* a, const char* b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }

// Kind index for a kind word, or -1.
int32_t kind_of(const char* word, size_t length) {
  for (int32_t kind = 0; kind < WE_KEY_KIND_COUNT; ++kind) {
    const char* name = we_key_store_kind_name(kind);
    if (name != nullptr && std::strlen(name) == length && std::memcmp(name, word, length) == 0) return kind;
  }
  return -1;
}

// Writes every byte; interrupted writes are repeated, a write of nothing is an error.
bool write_all(we_stream* output, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = output->write(output->context, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

int32_t report(we_stream* output, const char* line, int32_t status) {
  return write_all(output, line, std::strlen(line)) ? status : WE_PROVISION_FAILED;
}

// One read, repeated while interrupted by a signal. Bytes read, 0 at end, -1 on error.
ssize_t read_some(we_stream* input, void* buffer, size_t capacity) {
  for (;;) {
    ssize_t n = input->read(input->context, buffer, capacity);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// The record's kind from its "kind" member, or -1. This parse only selects the kind;
// the record parser validates the whole text afterwards.
int32_t select_kind(const char* text, size_t length) {
  JsonObject* object = nullptr;
  we::scope_exit release([&] {
    if (object != nullptr) {
      JsonObject_wipe(object);
      JsonObject_destroy(object);
      we_free(object);
    }
  });
  JsonByteStream stream;
  JsonByteStream_loadFromBuffer(&stream, text, length);
  if (!JsonObject_parse(&object, &stream) || object == nullptr) return -1;
  if (JsonByteStream_skipWhitespace(&stream)) return -1;  // something other than whitespace follows
  JsonValue kind;
  if (!JsonObject_getValue(object, &kind, WE_KEY_MEMBER_KIND) || kind.type != JSON_STRING) return -1;
  const auto* name = static_cast<const UTF8String*>(kind.data);
  if (name == nullptr || name->bytes == nullptr) return -1;
  return kind_of(name->bytes, name->length);
}

int32_t put(we_stream* input, we_stream* output, const we_key_store* store) {
  char* buffer = static_cast<char*>(we_malloc(WE_PROVISION_INPUT_MAX));
  if (buffer == nullptr) return WE_PROVISION_FAILED;
  // The record may hold a secret: wipe the whole buffer on every path.
  we::scope_exit wipe([&] {
    sodium_memzero(buffer, WE_PROVISION_INPUT_MAX);
    we_free(buffer);
  });

  size_t length = 0;
  while (length < WE_PROVISION_INPUT_MAX) {
    ssize_t n = read_some(input, buffer + length, WE_PROVISION_INPUT_MAX - length);
    if (n < 0) return WE_PROVISION_FAILED;
    if (n == 0) break;
    length += static_cast<size_t>(n);
  }
  if (length == WE_PROVISION_INPUT_MAX) {
    // Full: one more byte tells an exact fit from an over-long record (the rest is not read).
    unsigned char probe = 0;
    ssize_t n = read_some(input, &probe, 1);
    sodium_memzero(&probe, sizeof probe);
    if (n < 0) return WE_PROVISION_FAILED;
    if (n > 0) return report(output, WE_PROVISION_LINE_MALFORMED, WE_PROVISION_MALFORMED);
  }

  int32_t kind = select_kind(buffer, length);
  if (kind < 0) return report(output, WE_PROVISION_LINE_MALFORMED, WE_PROVISION_MALFORMED);

  // Exactly the bridge's parser decides; the keys themselves are not kept.
  we_key_record_meta meta;
  we_envelope_key envelope;
  we_signing_key signing;
  we_bootstrap_key bootstrap;
  int32_t parsed = we_key_record_parse(kind, buffer, length, &meta, &envelope, &signing, &bootstrap);
  if (kind == WE_KEY_KIND_ENVELOPE) we_envelope_key_release(&envelope);
  if (kind == WE_KEY_KIND_SIGNING) we_public_key_clear(&signing.public_key);
  if (kind == WE_KEY_KIND_BOOTSTRAP) sodium_memzero(&bootstrap, sizeof bootstrap);
  if (parsed != WE_KEY_RECORD_OK) return report(output, WE_PROVISION_LINE_MALFORMED, WE_PROVISION_MALFORMED);

  // The exact bytes read, whitespace included: the text is never re-serialised.
  if (we_key_store_write(store, kind, meta.id, buffer, length) != WE_KEY_STORE_OK) {
    return report(output, WE_PROVISION_LINE_UNAVAILABLE, WE_PROVISION_UNAVAILABLE);
  }

  char line[WE_PROVISION_LINE_MAX];
  int written =
      std::snprintf(line, sizeof line, WE_PROVISION_LINE_STORED, we_key_store_kind_name(kind), meta.id);
  if (written < 0 || static_cast<size_t>(written) >= sizeof line) return WE_PROVISION_FAILED;
  return write_all(output, line, static_cast<size_t>(written)) ? WE_PROVISION_OK : WE_PROVISION_FAILED;
}

int32_t delete_record(const char* kind_word, const char* key_id, const we_key_store* store) {
  int32_t kind = kind_of(kind_word, std::strlen(kind_word));
  if (kind < 0) return WE_PROVISION_FAILED;
  if (!we_key_record_name_valid(key_id, strnlen(key_id, WE_KEY_ID_MAX + 1), WE_KEY_ID_MAX)) {
    return WE_PROVISION_FAILED;
  }
  switch (we_key_store_delete(store, kind, key_id)) {
    case WE_KEY_STORE_OK:
      return WE_PROVISION_OK;
    case WE_KEY_STORE_NOT_FOUND:
      return WE_PROVISION_NOT_FOUND;
    default:
      return WE_PROVISION_UNAVAILABLE;
  }
}

}  // namespace

int32_t we_provision_main(int argc, const char* const* argv, we_stream* input, we_stream* output,
                          const we_key_store* store) {
  if (argv == nullptr || input == nullptr || output == nullptr) return WE_PROVISION_FAILED;
  if (argc == 2 && equals(argv[1], WE_PROVISION_PUT)) return put(input, output, store);
  if (argc == 4 && equals(argv[1], WE_PROVISION_DELETE) && argv[2] != nullptr && argv[3] != nullptr) {
    return delete_record(argv[2], argv[3], store);
  }
  return WE_PROVISION_FAILED;
}
