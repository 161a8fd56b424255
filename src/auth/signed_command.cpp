#include "auth/signed_command.h"

#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <sodium.h>

#include <cstring>

#include "auth/security_session.h"
#include "bundle/apdu_bundle.h"
#include "platform/alloc.h"
#include "platform/scope.h"
#include "text/base64.h"

void* (*we_signed_command_guarded_alloc_hook)(size_t size) = nullptr;

static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == WE_ENVELOPE_NONCE_CHARS);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == WE_ENVELOPE_TAG_BYTES);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == WE_ENVELOPE_SECRET_BYTES);
static_assert(WE_SIGNED_INPUT_TAG_BYTES == 26);
static_assert(WE_SIGNED_INPUT_FIXED_BYTES ==
              WE_SIGNED_INPUT_TAG_BYTES + 3 * 2 + WE_SESSION_NONCE_BYTES + 8 + 2 * WE_IDENTITY_HALF_BYTES + 8 + 4);
static_assert(WE_SIGNATURE_MAX_BYTES == WE_RSA_MODULUS_MAX);

namespace {

// Members of the request's "signature" object and its largest integer. The request
// validator owns the same texts in protocol/inbound.h, which cannot be included beside the
// bundle parser's header (both define WE_REASON_DUPLICATE_KEY and WE_REASON_UNKNOWN_KEY
// with different types). The tests run requests through the validator and then here.
constexpr char WE_SIGNATURE_SIGNING_KEY_ID[] = "signingKeyId";
constexpr char WE_SIGNATURE_ENVELOPE_KEY_ID[] = "envelopeKeyId";
constexpr char WE_SIGNATURE_CONTRACT_VERSION[] = "contractVersion";
constexpr char WE_SIGNATURE_SESSION_NONCE[] = "sessionNonce";
constexpr char WE_SIGNATURE_SESSION_COUNTER[] = "sessionCounter";
constexpr char WE_SIGNATURE_CARD_UUID[] = "cardUuid";
constexpr char WE_SIGNATURE_ZEMO_ID[] = "zemoId";
constexpr char WE_SIGNATURE_EXPIRES_AT[] = "expiresAt";
constexpr char WE_SIGNATURE_VALUE[] = "value";
constexpr uint64_t kMaxInteger = 9007199254740991;  // 2^53 - 1
constexpr size_t kSha256Bytes = crypto_hash_sha256_BYTES;
constexpr size_t kTextMax = 65535;  // a 16-bit length prefix

unsigned char* guarded_alloc(size_t size) {
  void* block = we_signed_command_guarded_alloc_hook != nullptr ? we_signed_command_guarded_alloc_hook(size)
                                                                 : sodium_malloc(size);
  return static_cast<unsigned char*>(block);
}

// sodium_free zeroes the whole block as well; the explicit wipe keeps the rule visible.
void guarded_free(unsigned char* block, size_t size) {
  if (block == nullptr) return;
  sodium_memzero(block, size);
  sodium_free(block);
}

// Plaintexts of commands are decrypted into one guarded block per thread, kept while it
// is small: mapping and unmapping guard pages for every command costs more than the
// signature check on some systems. The block is wiped after every use; a large one is
// released at once. With the test hook set, every plaintext gets its own block.
class GuardedScratch {
 public:
  GuardedScratch() = default;
  GuardedScratch(const GuardedScratch&) = delete;
  GuardedScratch& operator=(const GuardedScratch&) = delete;
  ~GuardedScratch() { drop(); }

  unsigned char* take(size_t size) {
    if (block_ != nullptr && size <= capacity_ && we_signed_command_guarded_alloc_hook == nullptr) return block_;
    drop();
    block_ = guarded_alloc(size);
    capacity_ = block_ != nullptr ? size : 0;
    return block_;
  }
  // Wipes the first `used` bytes (all that was written) and keeps the block when small.
  void give_back(size_t used) {
    if (block_ == nullptr) return;
    sodium_memzero(block_, used < capacity_ ? used : capacity_);
    if (capacity_ > kKeepBytes || we_signed_command_guarded_alloc_hook != nullptr) drop();
  }

 private:
  static constexpr size_t kKeepBytes = 64 * 1024;
  void drop() {
    guarded_free(block_, capacity_);
    block_ = nullptr;
    capacity_ = 0;
  }
  unsigned char* block_ = nullptr;
  size_t capacity_ = 0;
};

thread_local GuardedScratch plaintext_scratch;

bool lower_hex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

unsigned char* put_be(unsigned char* out, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(value >> (8 * (bytes - 1 - i)));
  return out + bytes;
}

unsigned char* put_bytes(unsigned char* out, const void* bytes, size_t count) {
  if (count != 0) std::memcpy(out, bytes, count);
  return out + count;
}

// Feeds the signed input to sink(bytes, count) piece by piece: the one definition of its
// layout, used to write it out and to hash it.
template <typename Sink>
void emit_signed_input(const we_signed_input_fields& f, Sink&& sink) {
  unsigned char number[8];
  sink(WE_SIGNED_INPUT_TAG, WE_SIGNED_INPUT_TAG_BYTES);
  sink(number, static_cast<size_t>(put_be(number, f.contract_version_length, 2) - number));
  sink(f.contract_version, f.contract_version_length);
  sink(number, static_cast<size_t>(put_be(number, f.signing_key_id_length, 2) - number));
  sink(f.signing_key_id, f.signing_key_id_length);
  sink(number, static_cast<size_t>(put_be(number, f.envelope_key_id_length, 2) - number));
  sink(f.envelope_key_id, f.envelope_key_id_length);
  sink(f.nonce, sizeof f.nonce);
  sink(number, static_cast<size_t>(put_be(number, f.counter, 8) - number));
  sink(f.card_uuid, sizeof f.card_uuid);
  sink(f.zemo_id, sizeof f.zemo_id);
  sink(number, static_cast<size_t>(put_be(number, f.expires_at_ms, 8) - number));
  sink(number, static_cast<size_t>(put_be(number, f.plaintext_length, 4) - number));
  sink(f.plaintext, f.plaintext_length);
}

bool valid_key_id(const char* text, size_t length) {
  return text != nullptr && we_key_record_name_valid(text, length, WE_KEY_ID_MAX);
}

bool in_counter_range(uint64_t value) { return value >= 1 && value <= kMaxInteger; }

// ---- Signature members ---------------------------------------------------------------

const UTF8String* string_member(const JsonObject* object, const char* name) {
  JsonValue value;
  if (!JsonObject_getValue(object, &value, name) || value.type != JSON_STRING || value.data == nullptr) {
    return nullptr;
  }
  return static_cast<const UTF8String*>(value.data);
}

// Copies a string member with its terminator into buffer. A text holding a zero byte is
// refused: it would name one key to the store and another to the signature.
bool sig_text(const JsonObject* object, const char* name, char* buffer, size_t size, size_t* length) {
  const UTF8String* text = string_member(object, name);
  if (text == nullptr || text->length + 1 > size) return false;
  if (text->length != 0 && std::memchr(text->bytes, 0, text->length) != nullptr) return false;
  put_bytes(reinterpret_cast<unsigned char*>(buffer), text->bytes, text->length);
  buffer[text->length] = '\0';
  *length = text->length;
  return true;
}

// An integral number member (3.0 counts as 3) in 1 .. 2^53 - 1.
bool sig_u64(const JsonObject* object, const char* name, uint64_t* out) {
  JsonValue value;
  int64_t number = 0;
  if (!JsonObject_getValue(object, &value, name) || value.type != JSON_NUMBER ||
      !JsonValue_toIntegral(&value, &number) || number < 1 || !in_counter_range(static_cast<uint64_t>(number))) {
    return false;
  }
  *out = static_cast<uint64_t>(number);
  return true;
}

// Canonical lowercase UUID text (8-4-4-4-12) to its 16 bytes.
bool identity_decode(const char* text, size_t length, unsigned char out[WE_IDENTITY_HALF_BYTES]) {
  if (text == nullptr || length != WE_UUID_TEXT_CHARS) return false;
  size_t byte = 0;
  for (size_t i = 0; i < WE_UUID_TEXT_CHARS;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    const auto high = static_cast<unsigned char>(text[i]);
    const auto low = static_cast<unsigned char>(text[i + 1]);
    if (!lower_hex(high) || !lower_hex(low)) return false;
    out[byte++] = static_cast<unsigned char>(we_hex_digit_value(high) << 4 | we_hex_digit_value(low));
    i += 2;
  }
  return byte == WE_IDENTITY_HALF_BYTES;
}

// ---- Verification ----

// Parses DER into pk (initialised and empty) as an RSA public key whose modulus takes no
// more limbs than its value needs. DER writes a zero byte before a modulus whose top bit
// is set, and the parser keeps a limb for it: every Montgomery multiplication of a
// verification would then work on one limb more (about 4% of a 2048-bit verification).
// The key's numbers are copied into a fresh context, which sizes them by their value.
bool parse_rsa_key(mbedtls_pk_context* pk, const unsigned char* der, size_t length) {
  mbedtls_pk_context parsed;
  mbedtls_pk_init(&parsed);
  mbedtls_mpi modulus;
  mbedtls_mpi exponent;
  mbedtls_mpi_init(&modulus);
  mbedtls_mpi_init(&exponent);
  we::scope_exit release([&] {
    mbedtls_mpi_free(&exponent);
    mbedtls_mpi_free(&modulus);
    mbedtls_pk_free(&parsed);
  });
  return mbedtls_pk_parse_public_key(&parsed, der, length) == 0 && mbedtls_pk_get_type(&parsed) == MBEDTLS_PK_RSA &&
         mbedtls_rsa_export(mbedtls_pk_rsa(parsed), &modulus, nullptr, nullptr, nullptr, &exponent) == 0 &&
         mbedtls_pk_setup(pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)) == 0 &&
         mbedtls_rsa_import(mbedtls_pk_rsa(*pk), &modulus, nullptr, nullptr, nullptr, &exponent) == 0 &&
         mbedtls_rsa_complete(mbedtls_pk_rsa(*pk)) == 0 && mbedtls_rsa_check_pubkey(mbedtls_pk_rsa(*pk)) == 0 &&
         mbedtls_rsa_get_len(mbedtls_pk_rsa(*pk)) == mbedtls_rsa_get_len(mbedtls_pk_rsa(parsed));
}

// The last key verified with on this thread, parsed. Parsing the DER and preparing the
// modulus for Montgomery arithmetic costs about a third of a verification, and the
// commands of a session all use one key. Keyed by the exact DER bytes; public data only.
class ParsedKeyCache {
 public:
  ParsedKeyCache() { mbedtls_pk_init(&pk_); }
  ParsedKeyCache(const ParsedKeyCache&) = delete;
  ParsedKeyCache& operator=(const ParsedKeyCache&) = delete;
  ~ParsedKeyCache() { mbedtls_pk_free(&pk_); }

  // The RSA context of the key, or null when its DER is not an RSA public key.
  mbedtls_rsa_context* get(const we_public_key* key) {
    if (spki_len_ == 0 || spki_len_ != key->spki_len || std::memcmp(spki_, key->spki, spki_len_) != 0) {
      mbedtls_pk_free(&pk_);
      mbedtls_pk_init(&pk_);
      spki_len_ = 0;
      if (!parse_rsa_key(&pk_, key->spki, key->spki_len)) {
        mbedtls_pk_free(&pk_);
        mbedtls_pk_init(&pk_);
        return nullptr;
      }
      std::memcpy(spki_, key->spki, key->spki_len);
      spki_len_ = key->spki_len;
    }
    return mbedtls_pk_rsa(pk_);
  }

 private:
  mbedtls_pk_context pk_;
  unsigned char spki_[WE_SPKI_MAX];
  size_t spki_len_ = 0;  // 0: nothing parsed
};

thread_local ParsedKeyCache parsed_key;

// RSASSA-PSS over a SHA-256 digest.
we_verify_result verify_digest(const we_public_key* key, const unsigned char hash[kSha256Bytes],
                               const unsigned char* signature, size_t signature_length) {
  if (key == nullptr || signature == nullptr || key->spki_len == 0 || key->spki_len > WE_SPKI_MAX) {
    return WE_VERIFY_BAD_ARGUMENT;
  }
  if (signature_length != key->modulus_len) return WE_VERIFY_BAD_LENGTH;
  mbedtls_rsa_context* rsa = parsed_key.get(key);
  if (rsa == nullptr || mbedtls_rsa_get_len(rsa) != key->modulus_len) return WE_VERIFY_BAD_ARGUMENT;
  mbedtls_rsa_set_padding(rsa, MBEDTLS_RSA_PKCS_V21, MBEDTLS_MD_SHA256);
  // An explicit expected salt length makes Mbed TLS refuse every other salt length.
  const int rc = mbedtls_rsa_rsassa_pss_verify_ext(rsa, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_SHA256,
                                                   kSha256Bytes, hash, MBEDTLS_MD_SHA256,
                                                   static_cast<int>(WE_PSS_SALT_BYTES), signature);
  return rc == 0 ? WE_VERIFY_OK : WE_VERIFY_FAILED;
}

// ---- Envelope ----

// Checks the envelope text and decrypts it in place into block (capacity at least
// envelope_capacity(length)); *used is set to the bytes written whatever the result.
we_envelope_result envelope_decrypt(const char* text, size_t length, const unsigned char* key, unsigned char* block,
                                    size_t capacity, size_t* plaintext_length, size_t* used) {
  *used = 0;
  size_t decoded = 0;
  if (we_base64_decode_exact(text + WE_ENVELOPE_NONCE_CHARS, length - WE_ENVELOPE_NONCE_CHARS, block, capacity,
                             &decoded) != 0) {
    *used = capacity;  // a failed decode may have written anything
    return WE_ENVELOPE_MALFORMED;
  }
  *used = decoded;
  if (decoded < WE_ENVELOPE_TAG_BYTES) return WE_ENVELOPE_MALFORMED;
  // In place: the ciphertext is not secret, and one buffer means one copy of the plaintext.
  const auto* nonce = reinterpret_cast<const unsigned char*>(text);
  unsigned long long opened = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(block, &opened, nullptr, block, decoded, nonce,
                                                 WE_ENVELOPE_NONCE_CHARS, nonce, key) != 0) {
    return WE_ENVELOPE_AUTH_FAILED;
  }
  *plaintext_length = static_cast<size_t>(opened);
  return WE_ENVELOPE_OK;
}

// The text checks that need no memory; the block size the Base64 part needs.
bool envelope_text_valid(const char* text, size_t length) {
  if (text == nullptr || length < WE_ENVELOPE_MIN_CHARS) return false;
  for (size_t i = 0; i < WE_ENVELOPE_NONCE_CHARS; ++i) {
    if (!lower_hex(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

size_t envelope_capacity(size_t length) { return (length - WE_ENVELOPE_NONCE_CHARS) / 4 * 3; }

// ---- Outcomes ------------------------------------------------------------------------

void set_outcome(we_outcome* result, we_error_code code, const char* operation, const char* field,
                 const char* reason) {
  std::memset(result, 0, sizeof *result);
  result->code = code;
  result->detail.operation = operation;
  result->detail.field = field;
  result->detail.reason = reason;
}

void refuse_signature(we_outcome* result, const char* reason) {
  set_outcome(result, WE_ERROR_SIGNATURE_INVALID, nullptr, nullptr, reason);
}

void refuse_envelope(we_outcome* result, const char* reason) {
  set_outcome(result, WE_ERROR_ENVELOPE_INVALID, WE_OP_ENVELOPE_OPEN, nullptr, reason);
}

// Everything secret or request-derived that one decision holds; wiped on every path.
struct Scratch {
  char contract_version[WE_CONTRACT_VERSION_MAX + 1];
  char envelope_key_id[WE_KEY_ID_MAX + 1];
  char signing_key_id[WE_KEY_ID_MAX + 1];
  size_t contract_version_length;
  size_t envelope_key_id_length;
  size_t signing_key_id_length;
  we_envelope_key envelope_key;
  we_signing_key fallback;
  unsigned char nonce[WE_SESSION_NONCE_BYTES];
  uint64_t counter;
  uint64_t expires_at_ms;
  char card_uuid_text[WE_UUID_TEXT_CHARS + 1];
  char zemo_id_text[WE_UUID_TEXT_CHARS + 1];
  unsigned char identity[WE_CARD_IDENTITY_BYTES];
  unsigned char signature[WE_SIGNATURE_MAX_BYTES];
  size_t signature_length;
  we_signed_input_fields fields;
  unsigned char* plaintext;  // the thread's guarded scratch block, or null
  size_t plaintext_length;
  size_t plaintext_block_used;  // bytes written to the block
  JsonValue* document;

  void wipe() {
    we_envelope_key_release(&envelope_key);
    we_public_key_clear(&fallback.public_key);
    if (document != nullptr) {
      JsonValue_wipe(document);
      we_free(document);
      document = nullptr;
    }
    if (plaintext != nullptr) plaintext_scratch.give_back(plaintext_block_used);
    sodium_memzero(this, sizeof *this);
  }
};

// The steps after the snapshot; the first refusal decides. Scratch is wiped by the caller.
void decide(we_outcome* result, const we_key_store* store, const we_security_session* snapshot,
            const we_signed_command_request* request, uint64_t now_ms, Scratch* s, we_apdu_bundle* bundle) {
  const JsonObject* sig = request->signature;
  const char* reason = nullptr;

  // 2. The contract the command was signed for.
  const size_t own_length = request->contract_version != nullptr ? std::strlen(request->contract_version) : 0;
  if (!sig_text(sig, WE_SIGNATURE_CONTRACT_VERSION, s->contract_version, sizeof s->contract_version,
                &s->contract_version_length) ||
      own_length == 0 || s->contract_version_length != own_length ||
      std::memcmp(s->contract_version, request->contract_version, own_length) != 0) {
    return set_outcome(result, WE_ERROR_INVALID_REQUEST, nullptr, WE_SIGNATURE_CONTRACT_VERSION,
                       WE_REASON_VERSION_MISMATCH);
  }

  // 3-6. The envelope key, then the envelope. The key is released right after use.
  if (!sig_text(sig, WE_SIGNATURE_ENVELOPE_KEY_ID, s->envelope_key_id, sizeof s->envelope_key_id,
                &s->envelope_key_id_length)) {
    return refuse_envelope(result, WE_KEY_REASON_UNAVAILABLE);
  }
  const we_key_store_result read = we_key_store_read_envelope(store, s->envelope_key_id, &s->envelope_key);
  // Out of memory is the bridge's failure, not the command's: the key is not unavailable.
  if (read == WE_KEY_STORE_NO_MEMORY) {
    return set_outcome(result, WE_ERROR_INTERNAL_ERROR, nullptr, nullptr, nullptr);
  }
  if (read != WE_KEY_STORE_OK || s->envelope_key.secret == nullptr) {
    return refuse_envelope(result, read == WE_KEY_STORE_REVOKED ? WE_KEY_REASON_REVOKED : WE_KEY_REASON_UNAVAILABLE);
  }
  if (!we_key_record_admissible(&s->envelope_key.meta, now_ms, &reason)) return refuse_envelope(result, reason);
  we_envelope_result opened = WE_ENVELOPE_MALFORMED;
  if (envelope_text_valid(request->envelope, request->envelope_length)) {
    const size_t capacity = envelope_capacity(request->envelope_length);
    s->plaintext = plaintext_scratch.take(capacity);
    opened = s->plaintext == nullptr
                 ? WE_ENVELOPE_NO_MEMORY
                 : envelope_decrypt(request->envelope, request->envelope_length, s->envelope_key.secret, s->plaintext,
                                    capacity, &s->plaintext_length, &s->plaintext_block_used);
  }
  we_envelope_key_release(&s->envelope_key);
  if (opened == WE_ENVELOPE_NO_MEMORY) return set_outcome(result, WE_ERROR_INTERNAL_ERROR, nullptr, nullptr, nullptr);
  if (opened != WE_ENVELOPE_OK) return refuse_envelope(result, WE_REASON_AUTHENTICATION_FAILED);

  // 7-10. The session's signing key.
  const we_signing_key& key = snapshot->signing_key;
  if (snapshot->has_signing_key == 0) {
    // Consuming the last counter wipes the session, key included: say that the counter
    // ran out (reconnect), not that a key is missing (provisioning).
    if (snapshot->exhausted != 0) {
      return set_outcome(result, WE_ERROR_INVALID_REQUEST, nullptr, WE_SIGNATURE_SESSION_COUNTER,
                         WE_SESSION_REASON_COUNTER_EXHAUSTED);
    }
    return refuse_signature(result, WE_KEY_REASON_UNAVAILABLE);
  }
  if (!sig_text(sig, WE_SIGNATURE_SIGNING_KEY_ID, s->signing_key_id, sizeof s->signing_key_id,
                &s->signing_key_id_length) ||
      s->signing_key_id_length != std::strlen(key.public_key.key_id) ||
      std::memcmp(s->signing_key_id, key.public_key.key_id, s->signing_key_id_length) != 0) {
    return refuse_signature(result, WE_REASON_KEY_MISMATCH);
  }
  if (snapshot->key_from_fallback != 0) {
    // The fallback record may have been revoked or replaced since connect. A read that
    // failed because memory ran out says nothing about that: internal_error, not key_revoked.
    const we_key_store_result fallback_read = we_key_store_read_signing(store, nullptr, &s->fallback);
    const bool out_of_memory = fallback_read == WE_KEY_STORE_NO_MEMORY;
    const bool still = fallback_read == WE_KEY_STORE_OK &&
                       std::strcmp(s->fallback.public_key.key_id, key.public_key.key_id) == 0 &&
                       we_key_record_admissible(&s->fallback.meta, now_ms, nullptr);
    we_public_key_clear(&s->fallback.public_key);
    sodium_memzero(&s->fallback.meta, sizeof s->fallback.meta);
    if (out_of_memory) return set_outcome(result, WE_ERROR_INTERNAL_ERROR, nullptr, nullptr, nullptr);
    if (!still) return refuse_signature(result, WE_KEY_REASON_REVOKED);
  }
  if (!we_key_record_admissible(&key.meta, now_ms, &reason)) return refuse_signature(result, reason);

  // 11. The session binding and the expiry.
  const UTF8String* nonce_text = string_member(sig, WE_SIGNATURE_SESSION_NONCE);
  size_t uuid_length = 0;
  size_t zemo_length = 0;
  if (nonce_text == nullptr ||
      we_base64url_decode_fixed(nonce_text->bytes, nonce_text->length, s->nonce, sizeof s->nonce) != 0 ||
      !sig_u64(sig, WE_SIGNATURE_SESSION_COUNTER, &s->counter) ||
      !sig_text(sig, WE_SIGNATURE_CARD_UUID, s->card_uuid_text, sizeof s->card_uuid_text, &uuid_length) ||
      !identity_decode(s->card_uuid_text, uuid_length, s->identity) ||
      !sig_text(sig, WE_SIGNATURE_ZEMO_ID, s->zemo_id_text, sizeof s->zemo_id_text, &zemo_length) ||
      !identity_decode(s->zemo_id_text, zemo_length, s->identity + WE_IDENTITY_HALF_BYTES) ||
      !sig_u64(sig, WE_SIGNATURE_EXPIRES_AT, &s->expires_at_ms)) {
    return refuse_signature(result, WE_REASON_VERIFICATION_FAILED);
  }

  // 12-13. The signature over the signed input.
  const UTF8String* value = string_member(sig, WE_SIGNATURE_VALUE);
  if (value == nullptr ||
      we_base64_decode_exact(value->bytes, value->length, s->signature, sizeof s->signature,
                             &s->signature_length) != 0 ||
      s->signature_length != key.public_key.modulus_len) {
    return refuse_signature(result, WE_REASON_BAD_LENGTH);
  }
  we_signed_input_fields& f = s->fields;
  f.contract_version = s->contract_version;
  f.contract_version_length = s->contract_version_length;
  f.signing_key_id = s->signing_key_id;
  f.signing_key_id_length = s->signing_key_id_length;
  f.envelope_key_id = s->envelope_key_id;
  f.envelope_key_id_length = s->envelope_key_id_length;
  std::memcpy(f.nonce, s->nonce, sizeof f.nonce);
  f.counter = s->counter;
  std::memcpy(f.card_uuid, s->identity, WE_IDENTITY_HALF_BYTES);
  std::memcpy(f.zemo_id, s->identity + WE_IDENTITY_HALF_BYTES, WE_IDENTITY_HALF_BYTES);
  f.expires_at_ms = s->expires_at_ms;
  f.plaintext = s->plaintext;
  f.plaintext_length = s->plaintext_length;
  switch (we_signature_verify_signed_command(&key.public_key, &f, s->signature, s->signature_length)) {
    case WE_VERIFY_OK:
      break;
    case WE_VERIFY_BAD_LENGTH:
      return refuse_signature(result, WE_REASON_BAD_LENGTH);
    case WE_VERIFY_NO_MEMORY:
      return set_outcome(result, WE_ERROR_INTERNAL_ERROR, nullptr, nullptr, nullptr);
    case WE_VERIFY_FAILED:
    case WE_VERIFY_BAD_ARGUMENT:
      return refuse_signature(result, WE_REASON_VERIFICATION_FAILED);
  }

  // 14-15. The card and the time. An all-zero identity is valid on any card.
  if (sodium_is_zero(s->identity, sizeof s->identity) == 0 &&
      (snapshot->has_card_identity == 0 ||
       sodium_memcmp(s->identity, snapshot->card_identity, sizeof s->identity) != 0)) {
    return refuse_signature(result, WE_REASON_CARD_MISMATCH);
  }
  if (now_ms == 0 || now_ms >= s->expires_at_ms) return refuse_signature(result, WE_REASON_EXPIRED);

  // 16. The session's nonce and counter (read only: the caller consumes).
  we_security_session_check(result, snapshot, s->nonce, s->counter);
  if (result->code != WE_ERROR_NONE) return;

  // 17-19. The bundle.
  JsonByteStream stream;
  JsonByteStream_loadFromBuffer(&stream, s->plaintext, s->plaintext_length);
  const JsonParseResult parsed = s->plaintext_length != 0 ? JsonValue_parseDocument(&s->document, true, &stream)
                                                          : JSON_PARSE_MALFORMED;
  JsonByteStream_destroy(&stream);
  // A parser that ran out of memory says nothing about the bundle.
  if (parsed == JSON_PARSE_NO_MEMORY) return set_outcome(result, WE_ERROR_INTERNAL_ERROR, nullptr, nullptr, nullptr);
  if (parsed != JSON_PARSE_OK || s->document == nullptr) {
    return set_outcome(result, WE_ERROR_INVALID_BUNDLE, nullptr, nullptr, WE_REASON_NOT_JSON);
  }
  if (s->document->type != JSON_ARRAY || s->document->data == nullptr) {
    return set_outcome(result, WE_ERROR_INVALID_BUNDLE, nullptr, nullptr, WE_REASON_NOT_ARRAY);
  }
  // The bundle keeps the parsed tree itself: the plaintext is not copied a second time.
  // What is left of the document (its emptied array) is wiped with the scratch.
  we_apdu_error error;
  we_apdu_bundle_take_json(&error, static_cast<JsonArray*>(s->document->data), bundle);
  if (error.status == WE_APDU_NO_MEMORY) return set_outcome(result, WE_ERROR_INTERNAL_ERROR, nullptr, nullptr, nullptr);
  if (error.status != WE_APDU_OK) {
    return set_outcome(result, WE_ERROR_INVALID_BUNDLE, nullptr, error.key, error.reason);
  }
  set_outcome(result, WE_ERROR_NONE, nullptr, nullptr, nullptr);
}

}  // namespace

// ---- Envelope ------------------------------------------------------------------------

we_envelope_result we_envelope_open(const char* text, size_t length, const unsigned char key[WE_ENVELOPE_SECRET_BYTES],
                                    unsigned char** plaintext, size_t* plaintext_length) {
  if (plaintext != nullptr) *plaintext = nullptr;
  if (plaintext_length != nullptr) *plaintext_length = 0;
  if (key == nullptr || plaintext == nullptr || plaintext_length == nullptr || !envelope_text_valid(text, length)) {
    return WE_ENVELOPE_MALFORMED;
  }
  const size_t capacity = envelope_capacity(length);
  unsigned char* block = guarded_alloc(capacity);
  if (block == nullptr) return WE_ENVELOPE_NO_MEMORY;
  size_t opened = 0;
  size_t used = 0;
  const we_envelope_result result = envelope_decrypt(text, length, key, block, capacity, &opened, &used);
  if (result != WE_ENVELOPE_OK) {
    guarded_free(block, capacity);
    return result;
  }
  *plaintext = block;
  *plaintext_length = opened;
  return WE_ENVELOPE_OK;
}

void we_envelope_plaintext_release(unsigned char** plaintext, size_t* plaintext_length) {
  if (plaintext == nullptr) return;
  guarded_free(*plaintext, plaintext_length != nullptr ? *plaintext_length : 0);
  *plaintext = nullptr;
  if (plaintext_length != nullptr) *plaintext_length = 0;
}

// ---- Signed input --------------------------------------------------------------------

int64_t we_build_signed_input(const we_signed_input_fields* fields, unsigned char* output, size_t capacity) {
  if (fields == nullptr || fields->contract_version == nullptr || fields->contract_version_length == 0 ||
      fields->contract_version_length > kTextMax ||
      !valid_key_id(fields->signing_key_id, fields->signing_key_id_length) ||
      !valid_key_id(fields->envelope_key_id, fields->envelope_key_id_length) || !in_counter_range(fields->counter) ||
      !in_counter_range(fields->expires_at_ms) || fields->plaintext_length > WE_SIGNED_INPUT_MAX_PLAINTEXT ||
      (fields->plaintext == nullptr && fields->plaintext_length != 0)) {
    return -1;
  }
  // Each term is bounded above, so the sum cannot overflow.
  const size_t total = WE_SIGNED_INPUT_FIXED_BYTES + fields->contract_version_length +
                       fields->signing_key_id_length + fields->envelope_key_id_length + fields->plaintext_length;
  if (output == nullptr) return static_cast<int64_t>(total);
  if (capacity < total) return -1;
  unsigned char* out = output;
  emit_signed_input(*fields, [&](const void* bytes, size_t count) { out = put_bytes(out, bytes, count); });
  return static_cast<int64_t>(out - output);
}

// ---- Signature -----------------------------------------------------------------------

we_verify_result we_signature_verify(const we_public_key* key, const unsigned char* message, size_t message_length,
                                     const unsigned char* signature, size_t signature_length) {
  if (message == nullptr && message_length != 0) return WE_VERIFY_BAD_ARGUMENT;
  unsigned char hash[kSha256Bytes];
  we::scope_exit wipe_hash([&] { sodium_memzero(hash, sizeof hash); });
  static const unsigned char kEmpty = 0;
  crypto_hash_sha256(hash, message != nullptr ? message : &kEmpty, message_length);
  return verify_digest(key, hash, signature, signature_length);
}

// The signed input is hashed as it is laid out, piece by piece, instead of being copied
// into a buffer first: the same bytes (one layout routine) with no second copy of the
// plaintext and no allocation.
we_verify_result we_signature_verify_signed_command(const we_public_key* key, const we_signed_input_fields* fields,
                                                    const unsigned char* signature, size_t signature_length) {
  if (key == nullptr || fields == nullptr || signature == nullptr) return WE_VERIFY_BAD_ARGUMENT;
  if (signature_length != key->modulus_len) return WE_VERIFY_BAD_LENGTH;
  if (we_build_signed_input(fields, nullptr, 0) < 0) return WE_VERIFY_FAILED;
  crypto_hash_sha256_state state;
  unsigned char hash[kSha256Bytes];
  we::scope_exit wipe([&] {
    sodium_memzero(&state, sizeof state);
    sodium_memzero(hash, sizeof hash);
  });
  crypto_hash_sha256_init(&state);
  emit_signed_input(*fields, [&](const void* bytes, size_t count) {
    if (count != 0) crypto_hash_sha256_update(&state, static_cast<const unsigned char*>(bytes), count);
  });
  crypto_hash_sha256_final(&state, hash);
  return verify_digest(key, hash, signature, signature_length);
}

// ---- Deciding a command --------------------------------------------------------------

namespace {

// Clears the outputs; false (with internal_error when there is a result) when an argument
// cannot be used.
bool begin_decision(we_outcome* result, const we_signed_command_request* request, unsigned char* nonce_out,
                    we_apdu_bundle* bundle, uint64_t* counter) {
  if (nonce_out != nullptr) sodium_memzero(nonce_out, WE_SESSION_NONCE_BYTES);
  if (bundle != nullptr) std::memset(bundle, 0, sizeof *bundle);
  if (counter != nullptr) *counter = 0;
  if (result == nullptr) return false;
  if (request == nullptr || nonce_out == nullptr || bundle == nullptr || counter == nullptr) {
    set_outcome(result, WE_ERROR_INTERNAL_ERROR, nullptr, nullptr, nullptr);
    return false;
  }
  return true;
}

// Steps 2 to 20 against a snapshot.
void decide_with_snapshot(we_outcome* result, const we_key_store* store, const we_security_session* snapshot,
                          const we_signed_command_request* request, uint64_t now_ms, unsigned char* nonce_out,
                          we_apdu_bundle* bundle, uint64_t* counter) {
  Scratch scratch;
  std::memset(&scratch, 0, sizeof scratch);
  we::scope_exit wipe([&] { scratch.wipe(); });
  decide(result, store, snapshot, request, now_ms, &scratch, bundle);
  if (result->code != WE_ERROR_NONE) return;
  std::memcpy(nonce_out, scratch.nonce, WE_SESSION_NONCE_BYTES);
  *counter = scratch.counter;
}

}  // namespace

void we_signed_command_open(we_outcome* result, we_session_table* table, const we_key_store* store,
                            const we_session_handle* session, const we_signed_command_request* request,
                            uint64_t now_ms, unsigned char nonce_out[WE_SESSION_NONCE_BYTES], we_apdu_bundle* bundle,
                            uint64_t* counter) {
  if (!begin_decision(result, request, nonce_out, bundle, counter)) return;
  if (session == nullptr) return set_outcome(result, WE_ERROR_INTERNAL_ERROR, nullptr, nullptr, nullptr);
  // 0. A signature at all.
  if (request->signature == nullptr) return refuse_signature(result, WE_REASON_MISSING);
  // 1. One copy of the connection's security state, taken under the table's lock; every
  // later step reads the copy, which is wiped on every path.
  we_security_session snapshot;
  we::scope_exit end_snapshot([&] { we_security_session_end(&snapshot); });
  we_security_session_snapshot(table, session, &snapshot);
  decide_with_snapshot(result, store, &snapshot, request, now_ms, nonce_out, bundle, counter);
}

void we_signed_command_open_snapshot(we_outcome* result, const we_key_store* store,
                                     const we_security_session* snapshot,
                                     const we_signed_command_request* request, uint64_t now_ms,
                                     unsigned char nonce_out[WE_SESSION_NONCE_BYTES], we_apdu_bundle* bundle,
                                     uint64_t* counter) {
  if (!begin_decision(result, request, nonce_out, bundle, counter)) return;
  if (snapshot == nullptr) return set_outcome(result, WE_ERROR_INTERNAL_ERROR, nullptr, nullptr, nullptr);
  if (request->signature == nullptr) return refuse_signature(result, WE_REASON_MISSING);
  decide_with_snapshot(result, store, snapshot, request, now_ms, nonce_out, bundle, counter);
}
