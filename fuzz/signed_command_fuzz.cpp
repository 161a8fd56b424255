// Fuzz target: the whole decision on a signed command (we_signed_command_open) against a
// connection of a real session table, with the fixed test keys of fuzz/keys.
//
// Input: three header bytes, then a transceive request's JSON text (as cardbridge-sign
// prints it), then optionally a zero byte and a plaintext.
//   byte 0  bit 0: seal the plaintext under the envelope key and send that as "a"
//           bit 1: sign what the signature object says (as this target reads it) and set
//                  its "value"; bits 2-3 pick the salt length (32, 32, 0, 64)
//           bits 4-7: the clock (0-12 the test time, 13 zero, 14 2^53-1, 15 the
//                  signer's default expiry)
//   byte 1  bits 0-2: the connection's security session (see kSessions); bits 3-4: the
//           envelope record (active, revoked, expired, missing)
//   byte 2  bits 0-2: the counter the session expects next (kNextCounters); bits 3-7 (k):
//           0 nothing more; 1 the decision again with its guarded plaintext block
//           refused; k >= 2 the decision again with only (k - 2)(k - 1) / 2 heap
//           allocations served (0, 1, 3, 6, ... 435; the key store's own reads are not
//           limited by budgets of 3 or more)
// So the fuzzer reaches every step: the member checks with a genuine envelope, and with
// genuine signatures the card, expiry, nonce and counter checks and the bundle parser.
//
// Properties: no crash or leak; the outcome is a defined code whose texts are readable
// after the call; a refusal leaves the outputs cleared; no decision changes the session
// (nothing is consumed); a success happens only for an envelope that this target opens
// itself and a signature that it verifies itself (salt exactly 32) over the values it
// reads, on an admissible session and key at an unexpired time, for the session's nonce
// and next counter; every such command with a bundle that parses is accepted; after the
// caller consumes that counter the same command is refused.
// Memory running out changes a decision only into internal_error, or into the refusals of
// a key store that cannot be read (key_unavailable, key_revoked); never into a success or
// into another verdict on the command (an invalid bundle, say).
#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "keys/key_record.h"
#include "keys/key_store.h"
#include "auth/security_session.h"
#include "keys/session_state.h"
#include "auth/signed_command.h"
#include "bundle/apdu_bundle.h"
#include "platform/alloc.h"
#include "connections/session_table.h"
#include "text/json.h"

#ifndef WE_FUZZ_KEYS_DIR
#error "WE_FUZZ_KEYS_DIR names the folder of the fixed test keys"
#endif

namespace {

using Bytes = std::vector<unsigned char>;

constexpr uint64_t kNow = 1'700'000'000'000;
constexpr uint64_t kMaxInteger = 9007199254740991;  // 2^53 - 1
constexpr uint64_t kSignerTtl = 120000;              // cardbridge-sign's default expiry
constexpr char kContract[] = "v1";
constexpr char kEnvelopeKeyId[] = "fuzz-env";
constexpr uint64_t kNextCounters[8] = {1, 2, 3, 1000, kMaxInteger - 1, kMaxInteger, 1, 1};
// cardUuid 00112233-4455-6677-8899-aabbccddeeff, zemoId f0e1d2c3-b4a5-9687-7869-5a4b3c2d1e0f.
constexpr unsigned char kIdentity[WE_CARD_IDENTITY_BYTES] = {
    0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff,
    0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87, 0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};

enum Session : int {
  kFull = 0,          // active, signing key bound at connect, card identity
  kNoIdentity = 1,    // the card gave no identity
  kFallback = 2,      // key from the fallback record, which is still there
  kFallbackGone = 3,  // key from the fallback record, which was revoked since
  kExhausted = 4,     // the last counter was consumed
  kEnded = 5,         // closed or poisoned: all zero
  kNoKey = 6,         // active without a signing key
  kKeyExpired = 7,    // the bound key expired at the test time
};
enum EnvelopeRecord : int { kEnvActive = 0, kEnvRevoked = 1, kEnvExpired = 2, kEnvMissing = 3 };

struct Fixture {
  std::string envelopeRecord;  // the record texts of fuzz/keys
  std::string signingRecord;
  unsigned char envelopeSecret[WE_ENVELOPE_SECRET_BYTES];
  mbedtls_pk_context signer;  // private key
  we_public_key publicKey;
  unsigned char nonce[WE_SESSION_NONCE_BYTES];
  we_session_table table;
};

Fixture* fixture = nullptr;

// What the key store holds this run.
struct StoreState {
  int envelope;           // EnvelopeRecord
  bool fallbackRevoked;   // the fallback signing record says "revoked"
};
StoreState storeState{};

std::string read_file(const char* name) {
  std::ifstream in(std::string(WE_FUZZ_KEYS_DIR) + "/" + name, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty()) {
    std::fprintf(stderr, "cannot read %s/%s\n", WE_FUZZ_KEYS_DIR, name);
    std::abort();
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at == std::string::npos) std::abort();
  return text.replace(at, from.size(), to);
}

// Deterministic "randomness" for signing, so that runs repeat: a keyed stream per call.
struct DetRandom {
  unsigned char seed[randombytes_SEEDBYTES];
  uint64_t calls;
};

int det_random(void* context, unsigned char* out, size_t length) {
  auto* r = static_cast<DetRandom*>(context);
  unsigned char seed[randombytes_SEEDBYTES];
  crypto_generichash(seed, sizeof seed, reinterpret_cast<const unsigned char*>(&r->calls), sizeof r->calls, r->seed,
                     sizeof r->seed);
  ++r->calls;
  randombytes_buf_deterministic(out, length, seed);
  return 0;
}

// ---- The store ---------------------------------------------------------------------------

// The store's own allocations are not counted against a budget (the refusals of a store
// that cannot read are checked with the smallest budgets), so that larger budgets reach
// the decision's later steps.
struct BudgetPause {
  int64_t budget = we_alloc_budget_here;
  int64_t served = we_alloc_served_here;
  BudgetPause() {
    if (budget >= 3) we_alloc_budget_here = -1;
  }
  ~BudgetPause() {
    we_alloc_budget_here = budget;
    we_alloc_served_here = served;
  }
};

we_key_store_result store_read_envelope(const we_key_store*, const char* key_id, we_envelope_key* out) {
  const BudgetPause pause;
  std::memset(out, 0, sizeof *out);
  if (key_id == nullptr || std::strcmp(key_id, kEnvelopeKeyId) != 0 || storeState.envelope == kEnvMissing) {
    return WE_KEY_STORE_NOT_FOUND;
  }
  std::string text = fixture->envelopeRecord;
  if (storeState.envelope == kEnvRevoked) text = replaced(text, "\"state\":\"active\"", "\"state\":\"revoked\"");
  if (storeState.envelope == kEnvExpired) text = replaced(text, "\"expiresAt\":0", "\"expiresAt\":1");
  const we_key_store_result rc = we_key_store_load(WE_KEY_KIND_ENVELOPE, text.data(), text.size(), out);
  sodium_memzero(text.data(), text.size());
  return rc;
}

we_key_store_result store_read_signing(const we_key_store*, const char* key_id, we_signing_key* out) {
  const BudgetPause pause;
  std::memset(out, 0, sizeof *out);
  if (key_id != nullptr) return WE_KEY_STORE_NOT_FOUND;
  std::string text = fixture->signingRecord;
  if (storeState.fallbackRevoked) text = replaced(text, "\"state\":\"active\"", "\"state\":\"revoked\"");
  return we_key_store_load(WE_KEY_KIND_SIGNING, text.data(), text.size(), out);
}

we_key_store_result store_read_bootstrap(const we_key_store*, we_bootstrap_key* out) {
  std::memset(out, 0, sizeof *out);
  return WE_KEY_STORE_NOT_FOUND;
}

we_key_store_result store_write(const we_key_store*, int32_t, const char*, const void*, size_t) {
  return WE_KEY_STORE_UNAVAILABLE;
}

we_key_store_result store_delete(const we_key_store*, int32_t, const char*) { return WE_KEY_STORE_UNAVAILABLE; }

const we_key_store kStore = {nullptr,     store_read_envelope, store_read_signing, store_read_bootstrap,
                             store_write, store_delete,        nullptr};

void init_fixture() {
  if (sodium_init() < 0) std::abort();
  fixture = new Fixture();
  fixture->envelopeRecord = read_file("envelope.json");
  fixture->signingRecord = read_file("signing.json");
  we_envelope_key envelope{};
  if (we_key_store_load(WE_KEY_KIND_ENVELOPE, fixture->envelopeRecord.data(), fixture->envelopeRecord.size(),
                        &envelope) != WE_KEY_STORE_OK) {
    std::abort();
  }
  std::memcpy(fixture->envelopeSecret, envelope.secret, WE_ENVELOPE_SECRET_BYTES);
  we_envelope_key_release(&envelope);
  we_signing_key signing{};
  if (we_key_store_load(WE_KEY_KIND_SIGNING, fixture->signingRecord.data(), fixture->signingRecord.size(),
                        &signing) != WE_KEY_STORE_OK) {
    std::abort();
  }
  fixture->publicKey = signing.public_key;
  const std::string pem = read_file("signing.pem") + "\n";
  mbedtls_pk_init(&fixture->signer);
  if (mbedtls_pk_parse_key(&fixture->signer, reinterpret_cast<const unsigned char*>(pem.c_str()), pem.size() + 1,
                           nullptr, 0) != 0 ||
      mbedtls_pk_get_type(&fixture->signer) != MBEDTLS_PK_RSA) {
    std::abort();
  }
  for (size_t i = 0; i < WE_SESSION_NONCE_BYTES; ++i) fixture->nonce[i] = static_cast<unsigned char>(i * 37 + 11);
  if (we_session_table_init(&fixture->table) != 0) std::abort();
}

// ---- This target's own reading of a command ----------------------------------------------

const UTF8String* string_of(const JsonObject* object, const char* name) {
  JsonValue value;
  if (object == nullptr || !JsonObject_getValue(object, &value, name) || value.type != JSON_STRING ||
      value.data == nullptr) {
    return nullptr;
  }
  return static_cast<const UTF8String*>(value.data);
}

bool text_of(const JsonObject* object, const char* name, std::string* out) {
  const UTF8String* text = string_of(object, name);
  if (text == nullptr) return false;
  out->assign(text->bytes != nullptr ? text->bytes : "", text->length);
  return true;
}

// A whole number 1 .. 2^53 - 1, however it is written (3, 3.0, 3e0).
bool count_of(const JsonObject* object, const char* name, uint64_t* out) {
  JsonValue value;
  if (!JsonObject_getValue(object, &value, name) || value.type != JSON_NUMBER || value.data == nullptr) return false;
  const auto* number = static_cast<const JsonNumber*>(value.data);
  if (number->isInteger) {
    if (number->int64Value < 1 || static_cast<uint64_t>(number->int64Value) > kMaxInteger) return false;
    *out = static_cast<uint64_t>(number->int64Value);
    return true;
  }
  const double d = number->doubleValue;
  if (!(d >= 1.0 && d <= static_cast<double>(kMaxInteger)) || d != static_cast<double>(static_cast<uint64_t>(d))) {
    return false;
  }
  *out = static_cast<uint64_t>(d);
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Lowercase 8-4-4-4-12.
bool uuid_of(const std::string& text, unsigned char out[16]) {
  if (text.size() != 36) return false;
  size_t byte = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) return false;
    out[byte++] = static_cast<unsigned char>(high << 4 | low);
    i += 2;
  }
  return byte == 16;
}

bool base64_of(const std::string& text, int variant, Bytes* out) {
  out->assign(text.size() / 4 * 3 + 3, 0);
  size_t length = 0;
  if (sodium_base642bin(out->data(), out->size(), text.data(), text.size(), nullptr, &length, nullptr, variant) != 0) {
    return false;
  }
  out->resize(length);
  return true;
}

struct Reading {
  std::string contract, signingKeyId, envelopeKeyId;
  Bytes nonce;
  uint64_t counter = 0;
  unsigned char identity[WE_CARD_IDENTITY_BYTES] = {};
  uint64_t expiresAt = 0;
};

bool read_signature(const JsonObject* sig, Reading* r) {
  std::string nonce, card, zemo;
  return sig != nullptr && text_of(sig, "contractVersion", &r->contract) &&
         text_of(sig, "signingKeyId", &r->signingKeyId) && text_of(sig, "envelopeKeyId", &r->envelopeKeyId) &&
         text_of(sig, "sessionNonce", &nonce) && nonce.size() == 43 &&
         base64_of(nonce, sodium_base64_VARIANT_URLSAFE_NO_PADDING, &r->nonce) && r->nonce.size() == 32 &&
         count_of(sig, "sessionCounter", &r->counter) && text_of(sig, "cardUuid", &card) &&
         uuid_of(card, r->identity) && text_of(sig, "zemoId", &zemo) && uuid_of(zemo, r->identity + 16) &&
         count_of(sig, "expiresAt", &r->expiresAt) && r->contract.size() <= 65535 && r->signingKeyId.size() <= 65535 &&
         r->envelopeKeyId.size() <= 65535;
}

void push_be(Bytes* out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<unsigned char>(value >> (8 * i)));
}

void push_text(Bytes* out, const std::string& text) {
  push_be(out, text.size(), 2);
  out->insert(out->end(), text.begin(), text.end());
}

// The signed input, laid out here field by field.
Bytes signed_input(const Reading& r, const Bytes& plaintext) {
  static const char kTag[] = "ZEMO-WE-SIGNED-COMMAND-V2";
  Bytes out(kTag, kTag + sizeof kTag);  // the zero byte included
  push_text(&out, r.contract);
  push_text(&out, r.signingKeyId);
  push_text(&out, r.envelopeKeyId);
  out.insert(out.end(), r.nonce.begin(), r.nonce.end());
  push_be(&out, r.counter, 8);
  out.insert(out.end(), r.identity, r.identity + sizeof r.identity);
  push_be(&out, r.expiresAt, 8);
  push_be(&out, plaintext.size(), 4);
  out.insert(out.end(), plaintext.begin(), plaintext.end());
  return out;
}

// Opens an envelope text with libsodium directly.
bool open_envelope(const std::string& text, Bytes* plaintext) {
  if (text.size() < 24) return false;
  for (size_t i = 0; i < 24; ++i) {
    if (hex_value(text[i]) < 0) return false;
  }
  Bytes sealed;
  if (!base64_of(text.substr(24), sodium_base64_VARIANT_ORIGINAL, &sealed) ||
      sealed.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) {
    return false;
  }
  plaintext->assign(sealed.size(), 0);
  unsigned long long length = 0;
  const auto* nonce = reinterpret_cast<const unsigned char*>(text.data());
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext->data(), &length, nullptr, sealed.data(), sealed.size(),
                                                 nonce, 24, nonce, fixture->envelopeSecret) != 0) {
    return false;
  }
  plaintext->resize(length);
  return true;
}

// Seals under a nonce taken from the plaintext's hash.
std::string seal(const Bytes& plaintext) {
  unsigned char digest[12];
  crypto_generichash(digest, sizeof digest, plaintext.data(), plaintext.size(), nullptr, 0);
  char nonce[25];
  sodium_bin2hex(nonce, sizeof nonce, digest, sizeof digest);
  Bytes sealed(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long length = 0;
  const auto* nonceBytes = reinterpret_cast<const unsigned char*>(nonce);
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &length, plaintext.data(), plaintext.size(), nonceBytes,
                                             24, nullptr, nonceBytes, fixture->envelopeSecret);
  std::string text(sodium_base64_encoded_len(length, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), sealed.data(), length, sodium_base64_VARIANT_ORIGINAL);
  text.resize(std::strlen(text.c_str()));
  return nonce + text;
}

mbedtls_rsa_context* rsa() {
  mbedtls_rsa_context* context = mbedtls_pk_rsa(fixture->signer);
  mbedtls_rsa_set_padding(context, MBEDTLS_RSA_PKCS_V21, MBEDTLS_MD_SHA256);
  return context;
}

std::string sign(const Bytes& message, int salt) {
  unsigned char hash[32];
  crypto_hash_sha256(hash, message.data(), message.size());
  DetRandom random{};
  std::memcpy(random.seed, hash, sizeof random.seed);
  Bytes signature(mbedtls_rsa_get_len(rsa()));
  if (mbedtls_rsa_rsassa_pss_sign_ext(rsa(), det_random, &random, MBEDTLS_MD_SHA256, sizeof hash, hash, salt,
                                      signature.data()) != 0) {
    std::abort();
  }
  std::string text(sodium_base64_encoded_len(signature.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), signature.data(), signature.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(std::strlen(text.c_str()));
  return text;
}

bool verifies(const Bytes& message, const std::string& value) {
  Bytes signature;
  if (!base64_of(value, sodium_base64_VARIANT_ORIGINAL, &signature) || signature.size() != mbedtls_rsa_get_len(rsa())) {
    return false;
  }
  unsigned char hash[32];
  crypto_hash_sha256(hash, message.data(), message.size());
  return mbedtls_rsa_rsassa_pss_verify_ext(rsa(), nullptr, nullptr, MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_SHA256,
                                           sizeof hash, hash, MBEDTLS_MD_SHA256, 32, signature.data()) == 0;
}

// Whether the plaintext is a bundle (with the product's bundle parser, which bundle_fuzz
// checks on its own).
bool bundle_parses(const Bytes& plaintext) {
  JsonByteStream stream;
  JsonByteStream_loadFromBuffer(&stream, plaintext.data(), plaintext.size());
  JsonValue* value = nullptr;
  if (plaintext.empty() || !JsonValue_parse(&value, true, &stream)) return false;
  we_apdu_bundle bundle{};
  if (value->type == JSON_ARRAY) {
    we_apdu_error error{};
    we_apdu_bundle_from_json(&error, static_cast<const JsonArray*>(value->data), &bundle);
  }
  const bool parsed = bundle.count != 0;
  we_apdu_bundle_destroy(&bundle);
  JsonValue_wipe(value);
  we_free(value);
  return parsed;
}

// ---- The connection ------------------------------------------------------------------------

we_security_session make_session(int variant, uint64_t nextCounter) {
  we_security_session s{};
  if (variant == kEnded) return s;
  if (variant == kExhausted) {
    s.exhausted = 1;
    return s;
  }
  s.active = 1;
  std::memcpy(s.nonce, fixture->nonce, sizeof s.nonce);
  s.next_counter = nextCounter;
  if (variant != kNoKey) {
    s.has_signing_key = 1;
    s.signing_key.public_key = fixture->publicKey;
    std::strcpy(s.signing_key.meta.id, variant == kFallback || variant == kFallbackGone ? "fallback" : "bound");
    if (variant == kKeyExpired) s.signing_key.meta.expires_at_ms = kNow;
    s.key_from_fallback = variant == kFallback || variant == kFallbackGone ? 1 : 0;
  }
  if (variant != kNoIdentity) {
    s.has_card_identity = 1;
    std::memcpy(s.card_identity, kIdentity, sizeof kIdentity);
  }
  return s;
}

void check_text(const char* text) {
  if (text != nullptr && std::strlen(text) > 64) std::abort();  // static words; ASan checks the read
}

void* refuse_guarded(size_t) { return nullptr; }

bool same_text(const char* a, const char* b) {
  return (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && std::strcmp(a, b) == 0);
}

// What an out-of-memory decision may say instead of the full one.
bool memory_outcome_allowed(const we_outcome& full, const we_outcome& starved) {
  if (starved.code == WE_ERROR_INTERNAL_ERROR) return true;
  if (starved.code == full.code && same_text(starved.detail.reason, full.detail.reason) &&
      same_text(starved.detail.field, full.detail.field)) {
    return true;
  }
  const bool storeRefusal = (starved.code == WE_ERROR_ENVELOPE_INVALID || starved.code == WE_ERROR_SIGNATURE_INVALID) &&
                            (same_text(starved.detail.reason, WE_KEY_REASON_UNAVAILABLE) ||
                             same_text(starved.detail.reason, WE_KEY_REASON_REVOKED));
  return storeRefusal && starved.code != WE_ERROR_NONE;
}

struct Decision {
  we_outcome outcome{};
  unsigned char nonce[WE_SESSION_NONCE_BYTES];
  uint64_t counter = 77;
  we_apdu_bundle bundle;
};

void decide(const we_session_handle* handle, const we_signed_command_request* request, uint64_t now, Decision* d) {
  std::memset(d->nonce, 0xAA, sizeof d->nonce);
  std::memset(&d->bundle, 0, sizeof d->bundle);
  we_signed_command_open(&d->outcome, &fixture->table, &kStore, handle, request, now, d->nonce, &d->bundle,
                         &d->counter);
  if (d->outcome.code < 0 || d->outcome.code > WE_ERROR_NONE) std::abort();
  // WE_FUZZ_DEBUG=1 shows each decision (for writing seeds).
  static const bool debug = std::getenv("WE_FUZZ_DEBUG") != nullptr;
  if (debug) {
    const char* name = we_error_code_name(d->outcome.code);
    std::fprintf(stderr, "decision: %s field=%s reason=%s\n", name != nullptr ? name : "accepted",
                 d->outcome.detail.field != nullptr ? d->outcome.detail.field : "-",
                 d->outcome.detail.reason != nullptr ? d->outcome.detail.reason : "-");
  }
  check_text(d->outcome.detail.operation);
  check_text(d->outcome.detail.field);
  check_text(d->outcome.detail.reason);
  if (d->outcome.code != WE_ERROR_NONE) {
    if (sodium_is_zero(d->nonce, sizeof d->nonce) != 1 || d->counter != 0 || d->bundle.count != 0 ||
        d->bundle.commands != nullptr) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 262144) return 0;
  if (fixture == nullptr) init_fixture();
  const uint8_t flags = data[0];
  const int sessionVariant = data[1] & 7;
  storeState.envelope = (data[1] >> 3) & 3;
  storeState.fallbackRevoked = sessionVariant == kFallbackGone;
  const uint64_t nextCounter = kNextCounters[data[2] & 7];
  const int clock = flags >> 4;
  const uint64_t now = clock == 13 ? 0 : clock == 14 ? kMaxInteger : clock == 15 ? kNow + kSignerTtl : kNow;
  static constexpr int kSalts[4] = {32, 32, 0, 64};
  const int salt = kSalts[(flags >> 2) & 3];

  // The request text, and the plaintext after a zero byte.
  const auto* body = reinterpret_cast<const char*>(data + 3);
  const size_t bodySize = size - 3;
  const void* zero = std::memchr(body, 0, bodySize);
  const size_t requestSize = zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - body) : bodySize;
  Bytes plaintext;
  if (zero != nullptr) plaintext.assign(data + 3 + requestSize + 1, data + size);

  JsonByteStream stream;
  JsonByteStream_loadFromBuffer(&stream, body, requestSize);
  JsonValue* document = nullptr;
  if (!JsonValue_parse(&document, true, &stream)) document = nullptr;
  JsonObject* requestObject =
      document != nullptr && document->type == JSON_OBJECT ? static_cast<JsonObject*>(document->data) : nullptr;
  JsonObject* sig = nullptr;
  std::string envelope(body, requestSize);  // without a request object, its whole text
  if (requestObject != nullptr) {
    JsonValue member;
    if (JsonObject_getValue(requestObject, &member, "signature") && member.type == JSON_OBJECT) {
      sig = static_cast<JsonObject*>(member.data);
    }
    envelope.clear();
    text_of(requestObject, "a", &envelope);
  }

  if ((flags & 1) != 0) {
    envelope = seal(plaintext);
  } else if (!open_envelope(envelope, &plaintext)) {
    plaintext.clear();
  }
  Reading reading;
  const bool readable = read_signature(sig, &reading);
  if ((flags & 2) != 0 && readable && sig != nullptr) {
    const std::string value = sign(signed_input(reading, plaintext), salt);
    JsonValue text;
    if (!JsonValue_initString(&text, value.data(), value.size())) std::abort();
    if (!JsonObject_setValue(sig, "value", &text) && !JsonObject_appendKeyValue(sig, "value", &text)) std::abort();
    JsonValue_destroy(&text);
  }

  // The connection: record 0 of the table, a new generation each run.
  we_session* record = &fixture->table.sessions[0];
  record->inUse = 1;
  record->owner = 1;
  record->generation += 1;
  record->security = make_session(sessionVariant, nextCounter);
  const we_session_handle handle{record, record->generation};
  const we_security_session before = record->security;

  const we_signed_command_request request{sig, envelope.data(), envelope.size(), kContract};
  Decision d;
  decide(&handle, &request, now, &d);
  // Deciding never consumes.
  if (std::memcmp(&before, &record->security, sizeof before) != 0) std::abort();

  // Everything this target can say about the command by itself.
  Bytes opened;
  std::string value;
  const bool genuine = open_envelope(envelope, &opened) && readable && text_of(sig, "value", &value) &&
                       verifies(signed_input(reading, opened), value);
  const bool admissibleSession = sessionVariant == kFull || sessionVariant == kNoIdentity || sessionVariant == kFallback;
  const bool anyCard = sodium_is_zero(reading.identity, sizeof reading.identity) == 1;
  const bool sameCard = sessionVariant != kNoIdentity && std::memcmp(reading.identity, kIdentity, sizeof kIdentity) == 0;
  const bool forThisConnection =
      genuine && admissibleSession && storeState.envelope == kEnvActive && reading.contract == kContract &&
      reading.envelopeKeyId == kEnvelopeKeyId && reading.signingKeyId == fixture->publicKey.key_id &&
      (anyCard || sameCard) && now != 0 && now < reading.expiresAt && reading.counter == nextCounter &&
      std::memcmp(reading.nonce.data(), fixture->nonce, 32) == 0;
  // A command sealed and signed for this connection, time and counter, with a bundle that
  // parses, runs: the decision refuses nothing that is right.
  if (forThisConnection && d.outcome.code != WE_ERROR_NONE && d.outcome.code != WE_ERROR_INVALID_BUNDLE) std::abort();
  if (forThisConnection && d.outcome.code == WE_ERROR_INVALID_BUNDLE && bundle_parses(opened)) std::abort();

  if (d.outcome.code == WE_ERROR_NONE) {
    // Only a command sealed and signed for this very connection and time gets here.
    if (!forThisConnection || d.counter != nextCounter || std::memcmp(d.nonce, fixture->nonce, 32) != 0 ||
        d.bundle.count == 0 || d.bundle.commands == nullptr) {
      std::abort();
    }
    // The caller consumes the counter; the same command then never runs again.
    if (we_security_session_consume(&fixture->table, &handle, d.nonce, d.counter) != 0) std::abort();
    we_apdu_bundle_destroy(&d.bundle);
    Decision again;
    decide(&handle, &request, now, &again);
    if (again.outcome.code == WE_ERROR_NONE) std::abort();
    we_apdu_bundle_destroy(&again.bundle);
  }
  we_apdu_bundle_destroy(&d.bundle);

  // The same decision (on the same, unconsumed state) with memory running out.
  const int starve = data[2] >> 3;
  if (starve != 0) {
    record->security = before;
    Decision full;
    decide(&handle, &request, now, &full);
    we_apdu_bundle_destroy(&full.bundle);
    Decision starved;
    if (starve == 1) {
      we_signed_command_guarded_alloc_hook = refuse_guarded;
    } else {
      we_alloc_fail_after_here((starve - 2) * (starve - 1) / 2);
    }
    decide(&handle, &request, now, &starved);
    we_alloc_fail_after_here(-1);
    we_signed_command_guarded_alloc_hook = nullptr;
    if (std::memcmp(&before, &record->security, sizeof before) != 0) std::abort();
    if (!memory_outcome_allowed(full.outcome, starved.outcome)) std::abort();
    we_apdu_bundle_destroy(&starved.bundle);
  }
  we_security_session_end(&record->security);
  record->inUse = 0;
  if (document != nullptr) {
    JsonValue_wipe(document);
    we_free(document);
  }
  return 0;
}
