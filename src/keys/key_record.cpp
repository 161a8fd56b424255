#include "keys/key_record.h"

#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <sodium.h>

#include <cstring>
#include <iterator>
#include <string_view>

#include "platform/alloc.h"
#include "platform/scope.h"
#include "text/base64.h"
#include "text/json.h"

void* (*we_key_record_guarded_alloc_hook)(size_t size) = nullptr;
int (*we_key_record_mlock_hook)(void* address, size_t length) = nullptr;

namespace {

// Envelope secrets live in guarded memory (guard pages, locked, kept out of core dumps).
// Mapping such a block costs more than everything else the bridge does to open a
// command, and the envelope key is read from the store for every command (so that a
// revocation takes effect at once): each thread keeps the block of the last secret it
// released, wiped, for the next one. Only a block whose locking succeeded is kept, and it
// stays locked until it is freed, so it is not locked again (two system calls a command).
// The kept block is freed when the thread ends. With the test hook set, every secret gets
// a block of its own.
class SpareSecretBlock {
 public:
  SpareSecretBlock() = default;
  SpareSecretBlock(const SpareSecretBlock&) = delete;
  SpareSecretBlock& operator=(const SpareSecretBlock&) = delete;
  ~SpareSecretBlock() {
    if (block_ != nullptr) sodium_free(block_);
  }

  // A block of WE_ENVELOPE_SECRET_BYTES, or null when none could be mapped; *locked says
  // whether it is the kept block, locked already.
  unsigned char* take(bool* locked) {
    *locked = false;
    if (we_key_record_guarded_alloc_hook != nullptr) {
      return static_cast<unsigned char*>(we_key_record_guarded_alloc_hook(WE_ENVELOPE_SECRET_BYTES));
    }
    unsigned char* block = block_;
    block_ = nullptr;
    if (block != nullptr) {
      *locked = true;
      return block;
    }
    return static_cast<unsigned char*>(sodium_malloc(WE_ENVELOPE_SECRET_BYTES));
  }
  // Records that locking this block succeeded.
  void locked(unsigned char* block) { locked_ = block; }
  // Wipes the block; keeps it when it is locked and this thread keeps none, else frees it.
  void give_back(unsigned char* block) {
    sodium_memzero(block, WE_ENVELOPE_SECRET_BYTES);
    const bool was_locked = block == locked_;
    if (was_locked) locked_ = nullptr;
    if (block_ == nullptr && was_locked && we_key_record_guarded_alloc_hook == nullptr) {
      block_ = block;
      locked_ = block;
    } else {
      sodium_free(block);
    }
  }

 private:
  unsigned char* block_ = nullptr;   // the kept block
  unsigned char* locked_ = nullptr;  // the last block whose locking succeeded, while in use or kept
};

thread_local SpareSecretBlock spare_secret;

// Members of each kind, in the order they are examined.
constexpr const char* kEnvelopeMembers[] = {
    WE_KEY_MEMBER_VERSION,      WE_KEY_MEMBER_KIND,       WE_KEY_MEMBER_ID,  WE_KEY_MEMBER_STATE,
    WE_KEY_MEMBER_ACTIVATED_AT, WE_KEY_MEMBER_EXPIRES_AT, WE_KEY_MEMBER_KEY,
};
constexpr const char* kSigningMembers[] = {
    WE_KEY_MEMBER_VERSION,      WE_KEY_MEMBER_KIND,       WE_KEY_MEMBER_ID,   WE_KEY_MEMBER_STATE,
    WE_KEY_MEMBER_ACTIVATED_AT, WE_KEY_MEMBER_EXPIRES_AT, WE_KEY_MEMBER_SPKI,
};
constexpr const char* kBootstrapMembers[] = {
    WE_KEY_MEMBER_VERSION,      WE_KEY_MEMBER_KIND,       WE_KEY_MEMBER_ID,    WE_KEY_MEMBER_STATE,
    WE_KEY_MEMBER_ACTIVATED_AT, WE_KEY_MEMBER_EXPIRES_AT, WE_KEY_MEMBER_APDUS, WE_KEY_MEMBER_GENERATION,
};

struct MemberList {
  const char* const* names;
  size_t count;
};
constexpr MemberList kMembers[WE_KEY_KIND_COUNT] = {
    {kEnvelopeMembers, std::size(kEnvelopeMembers)},
    {kSigningMembers, std::size(kSigningMembers)},
    {kBootstrapMembers, std::size(kBootstrapMembers)},
};

std::string_view view_of(const UTF8String* s) {
  if (s == nullptr || s->bytes == nullptr) return {};
  return {s->bytes, s->length};
}

// The whole key must equal the name (a key with an embedded NUL never matches).
bool key_is(const UTF8String* key, const char* name) { return view_of(key) == std::string_view(name); }

// Exactly the kind's members, each once, and nothing else.
bool has_exact_members(const JsonObject* object, const MemberList& list) {
  if (object->count != list.count) return false;
  for (size_t n = 0; n < list.count; ++n) {
    size_t seen = 0;
    for (size_t p = 0; p < object->count; ++p) {
      if (key_is(&object->pairs[p].key, list.names[n])) ++seen;
    }
    if (seen != 1) return false;
  }
  return true;
}

const UTF8String* string_member(const JsonObject* object, const char* name) {
  JsonValue value;
  if (!JsonObject_getValue(object, &value, name) || value.type != JSON_STRING) return nullptr;
  return static_cast<const UTF8String*>(value.data);
}

// An integer number written without fraction or exponent.
bool integer_member(const JsonObject* object, const char* name, int64_t* out) {
  JsonValue value;
  if (!JsonObject_getValue(object, &value, name) || value.type != JSON_NUMBER) return false;
  return JsonValue_toInt64(&value, out);
}

bool is_name_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// 1..max characters of the id alphabet, copied with its terminator into out (max + 1 bytes).
bool copy_name(const UTF8String* s, size_t max, char* out) {
  std::string_view text = view_of(s);
  if (!we_key_record_name_valid(text.data(), text.size(), max)) return false;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return true;
}

// Even length 2..2*capacity of hex digits (either case) into out.
bool decode_hex(std::string_view text, unsigned char* out, size_t capacity, size_t* out_length) {
  if (text.size() < 2 || text.size() % 2 != 0 || text.size() / 2 > capacity) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = we_hex_digit_value(static_cast<unsigned char>(text[i]));
    int low = we_hex_digit_value(static_cast<unsigned char>(text[i + 1]));
    if (high < 0 || low < 0) return false;
    out[i / 2] = static_cast<unsigned char>(high << 4 | low);
  }
  *out_length = text.size() / 2;
  return true;
}

// "v", "kind", "id", "state", "activatedAt", "expiresAt", in this order.
bool parse_meta(const JsonObject* object, int32_t kind, int64_t* version, we_key_record_meta* meta) {
  if (!integer_member(object, WE_KEY_MEMBER_VERSION, version)) return false;
  if (!(*version == 1 || (*version == 2 && kind == WE_KEY_KIND_BOOTSTRAP))) return false;

  const UTF8String* kind_text = string_member(object, WE_KEY_MEMBER_KIND);
  if (kind_text == nullptr || view_of(kind_text) != std::string_view(WE_KEY_KIND_NAMES[kind])) return false;

  if (!copy_name(string_member(object, WE_KEY_MEMBER_ID), WE_KEY_ID_MAX, meta->id)) return false;

  const UTF8String* state = string_member(object, WE_KEY_MEMBER_STATE);
  if (state == nullptr) return false;
  bool known = false;
  for (int32_t s = 0; s < static_cast<int32_t>(std::size(WE_KEY_STATE_NAMES)); ++s) {
    if (view_of(state) == std::string_view(WE_KEY_STATE_NAMES[s])) {
      meta->state = s;
      known = true;
    }
  }
  if (!known) return false;

  int64_t activated = 0;
  int64_t expires = 0;
  if (!integer_member(object, WE_KEY_MEMBER_ACTIVATED_AT, &activated) || activated < 0) return false;
  if (!integer_member(object, WE_KEY_MEMBER_EXPIRES_AT, &expires) || expires < 0) return false;
  meta->activated_at_ms = static_cast<uint64_t>(activated);
  meta->expires_at_ms = static_cast<uint64_t>(expires);
  return true;
}

// A string member holding Base64 of at most `capacity` bytes, decoded into out.
bool base64_member(const JsonObject* object, const char* name, unsigned char* out, size_t capacity,
                   size_t* decoded) {
  const UTF8String* text = string_member(object, name);
  return text != nullptr && we_base64_decode_exact(text->bytes, text->length, out, capacity, decoded) == 0;
}

we_key_record_result parse_envelope(const JsonObject* object, we_envelope_key* out) {
  unsigned char secret[WE_ENVELOPE_SECRET_BYTES];
  we::scope_exit wipe([&] { sodium_memzero(secret, sizeof secret); });
  size_t decoded = 0;
  if (!base64_member(object, WE_KEY_MEMBER_KEY, secret, sizeof secret, &decoded) ||
      decoded != WE_ENVELOPE_SECRET_BYTES) {
    return WE_KEY_RECORD_MALFORMED;
  }
  bool kept = false;
  out->secret = spare_secret.take(&kept);
  if (out->secret == nullptr) return WE_KEY_RECORD_NO_MEMORY;
  std::memcpy(out->secret, secret, decoded);
  if (kept && we_key_record_mlock_hook == nullptr) return WE_KEY_RECORD_OK;
  int locked = we_key_record_mlock_hook != nullptr ? we_key_record_mlock_hook(out->secret, decoded)
                                                   : sodium_mlock(out->secret, decoded);
  if (locked != 0) {
    we_envelope_key_release(out);
    return WE_KEY_RECORD_LOCK_FAILED;
  }
  spare_secret.locked(out->secret);
  return WE_KEY_RECORD_OK;
}

we_key_record_result parse_signing(const JsonObject* object, we_signing_key* out) {
  unsigned char der[WE_SPKI_MAX];
  we::scope_exit wipe([&] { sodium_memzero(der, sizeof der); });
  size_t decoded = 0;
  if (!base64_member(object, WE_KEY_MEMBER_SPKI, der, sizeof der, &decoded)) return WE_KEY_RECORD_MALFORMED;
  if (we_public_key_from_spki(der, decoded, &out->public_key) != 0) return WE_KEY_RECORD_MALFORMED;
  return WE_KEY_RECORD_OK;
}

we_key_record_result parse_bootstrap(const JsonObject* object, int64_t version, we_bootstrap_key* out) {
  JsonValue apdus;
  if (!JsonObject_getValue(object, &apdus, WE_KEY_MEMBER_APDUS) || apdus.type != JSON_ARRAY) {
    return WE_KEY_RECORD_MALFORMED;
  }
  const JsonArray* array = static_cast<const JsonArray*>(apdus.data);
  if (array == nullptr || array->count != WE_BOOTSTRAP_APDU_COUNT) return WE_KEY_RECORD_MALFORMED;
  for (size_t i = 0; i < WE_BOOTSTRAP_APDU_COUNT; ++i) {
    const JsonValue& item = array->items[i];
    if (item.type != JSON_STRING) return WE_KEY_RECORD_MALFORMED;
    if (!decode_hex(view_of(static_cast<const UTF8String*>(item.data)), out->apdus[i], WE_BOOTSTRAP_APDU_MAX,
                    &out->apdu_lens[i])) {
      return WE_KEY_RECORD_MALFORMED;
    }
  }
  if (!copy_name(string_member(object, WE_KEY_MEMBER_GENERATION), WE_KEY_GENERATION_MAX, out->generation)) {
    return WE_KEY_RECORD_MALFORMED;
  }
  out->version = static_cast<int32_t>(version);
  return WE_KEY_RECORD_OK;
}

}  // namespace

we_key_record_result we_key_record_parse(int32_t kind, const char* text, size_t length,
                                         we_key_record_meta* meta_out, we_envelope_key* envelope,
                                         we_signing_key* signing, we_bootstrap_key* bootstrap) {
  // The chosen output, by kind; nothing else is touched.
  void* output = nullptr;
  size_t output_size = 0;
  switch (kind) {
    case WE_KEY_KIND_ENVELOPE:
      output = envelope;
      output_size = sizeof *envelope;
      break;
    case WE_KEY_KIND_SIGNING:
      output = signing;
      output_size = sizeof *signing;
      break;
    case WE_KEY_KIND_BOOTSTRAP:
      output = bootstrap;
      output_size = sizeof *bootstrap;
      break;
    default:
      break;
  }
  if (meta_out != nullptr) sodium_memzero(meta_out, sizeof *meta_out);
  if (output == nullptr) return WE_KEY_RECORD_MALFORMED;
  sodium_memzero(output, output_size);
  if (text == nullptr) return WE_KEY_RECORD_MALFORMED;

  we_key_record_meta meta{};
  we_key_record_result result = WE_KEY_RECORD_MALFORMED;
  JsonObject* object = nullptr;
  we::scope_exit cleanup([&] {
    // The tree holds the record text (the secret included): wipe it on every path.
    if (object != nullptr) {
      JsonObject_wipe(object);
      JsonObject_destroy(object);
      we_free(object);
    }
    sodium_memzero(&meta, sizeof meta);
    if (result != WE_KEY_RECORD_OK) {
      if (kind == WE_KEY_KIND_ENVELOPE) we_envelope_key_release(envelope);
      if (kind == WE_KEY_KIND_SIGNING) we_public_key_clear(&signing->public_key);
      sodium_memzero(output, output_size);
      if (meta_out != nullptr) sodium_memzero(meta_out, sizeof *meta_out);
    }
  });

  JsonByteStream stream;
  JsonByteStream_loadFromBuffer(&stream, text, length);
  if (!JsonObject_parse(&object, &stream) || object == nullptr) {
    // A tree that could not be built for lack of memory says nothing about the record.
    if (stream.outOfMemory) result = WE_KEY_RECORD_NO_MEMORY;
    return result;
  }
  // skipWhitespace is true when a non-whitespace byte follows.
  if (JsonByteStream_skipWhitespace(&stream)) return result;
  if (!has_exact_members(object, kMembers[kind])) return result;

  int64_t version = 0;
  if (!parse_meta(object, kind, &version, &meta)) return result;

  switch (kind) {
    case WE_KEY_KIND_ENVELOPE:
      result = parse_envelope(object, envelope);
      if (result == WE_KEY_RECORD_OK) envelope->meta = meta;
      break;
    case WE_KEY_KIND_SIGNING:
      result = parse_signing(object, signing);
      if (result == WE_KEY_RECORD_OK) signing->meta = meta;
      break;
    default:
      result = parse_bootstrap(object, version, bootstrap);
      if (result == WE_KEY_RECORD_OK) bootstrap->meta = meta;
      break;
  }
  if (result == WE_KEY_RECORD_OK && meta_out != nullptr) *meta_out = meta;
  return result;
}

bool we_key_record_name_valid(const char* text, size_t length, size_t max) {
  if (text == nullptr || length == 0 || length > max) return false;
  for (size_t i = 0; i < length; ++i) {
    if (!is_name_char(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

void we_envelope_key_release(we_envelope_key* key) {
  if (key == nullptr || key->secret == nullptr) return;
  spare_secret.give_back(key->secret);
  key->secret = nullptr;
}

int32_t we_public_key_from_spki(const unsigned char* der, size_t length, we_public_key* out) {
  if (der == nullptr || out == nullptr || length < 1 || length > WE_SPKI_MAX) return -1;
  sodium_memzero(out, sizeof *out);

  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  we::scope_exit free_pk([&] { mbedtls_pk_free(&pk); });
  // Exactly one SubjectPublicKeyInfo in canonical DER and nothing else. The key id is a digest
  // of these bytes, and signers derive it from the DER they write: a PKCS#1 key, PEM text,
  // trailing bytes or a loose (BER) encoding would load a key whose id never matches.
  // mbedtls_pk_parse_public_key takes PKCS#1 and PEM too; the sub-parser takes only the SPKI.
  unsigned char* cursor = const_cast<unsigned char*>(der);  // read only; the parser's signature wants it
  if (mbedtls_pk_parse_subpubkey(&cursor, der + length, &pk) != 0 || cursor != der + length) return -1;
  if (mbedtls_pk_get_type(&pk) != MBEDTLS_PK_RSA) return -1;
  unsigned char canonical[WE_SPKI_MAX];
  int written_der = mbedtls_pk_write_pubkey_der(&pk, canonical, sizeof canonical);
  // The writer fills the buffer's end; the input must be that encoding byte for byte.
  if (written_der <= 0 || static_cast<size_t>(written_der) != length ||
      std::memcmp(canonical + sizeof canonical - length, der, length) != 0) {
    return -1;
  }
  size_t modulus = mbedtls_rsa_get_len(mbedtls_pk_rsa(pk));
  if (modulus < WE_RSA_MODULUS_MIN || modulus > WE_RSA_MODULUS_MAX) return -1;

  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, der, length);
  size_t written = we_base64url_encode(digest, WE_KEY_FINGERPRINT_BYTES, out->key_id, sizeof out->key_id);
  if (written != WE_KEY_FINGERPRINT_CHARS) {
    sodium_memzero(out, sizeof *out);
    return -1;
  }
  std::memcpy(out->spki, der, length);
  out->spki_len = length;
  out->modulus_len = modulus;
  return 0;
}

void we_public_key_clear(we_public_key* key) {
  if (key != nullptr) sodium_memzero(key, sizeof *key);
}

bool we_key_record_admissible(const we_key_record_meta* meta, uint64_t now_ms, const char** reason) {
  const char* why = nullptr;
  if (meta == nullptr) {
    why = WE_KEY_REASON_UNAVAILABLE;
  } else if (meta->state == WE_KEY_STATE_REVOKED) {
    why = WE_KEY_REASON_REVOKED;
  } else if (meta->expires_at_ms != 0 && now_ms >= meta->expires_at_ms) {
    // An expired key is reported exactly like a revoked one.
    why = WE_KEY_REASON_REVOKED;
  } else if (now_ms < meta->activated_at_ms) {
    why = WE_KEY_REASON_UNAVAILABLE;
  }
  if (reason != nullptr) *reason = why;
  return why == nullptr;
}
