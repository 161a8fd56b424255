// Key records: the JSON documents that carry every key of the system, their
// strict parser (shared by the bridge and the provisioning tool), the in-memory
// key structures it fills, the RSA public-key loader and the time rule that
// decides whether a loaded key may be used now.
#pragma once

#include <cstddef>
#include <cstdint>

// Kind indexes; also the index into WE_KEY_KIND_NAMES.
enum : int32_t {
  WE_KEY_KIND_ENVELOPE = 0,
  WE_KEY_KIND_SIGNING = 1,
  WE_KEY_KIND_BOOTSTRAP = 2,
};
inline constexpr int32_t WE_KEY_KIND_COUNT = 3;
// The record's "kind" text for each kind index.
inline constexpr const char* WE_KEY_KIND_NAMES[WE_KEY_KIND_COUNT] = {"envelope", "signing", "bootstrap"};

// Values of we_key_record_meta::state and the record's "state" texts, by value.
enum : int32_t {
  WE_KEY_STATE_ACTIVE = 0,
  WE_KEY_STATE_RETIRING = 1,
  WE_KEY_STATE_REVOKED = 2,
};
inline constexpr const char* WE_KEY_STATE_NAMES[3] = {"active", "retiring", "revoked"};

// Results of we_key_record_parse.
enum we_key_record_result : int32_t {
  WE_KEY_RECORD_OK = 0,
  WE_KEY_RECORD_LOCK_FAILED = 3,  // locking the envelope secret in memory failed
  WE_KEY_RECORD_MALFORMED = 4,    // text, kind, member or output not as a record must be
  WE_KEY_RECORD_NO_MEMORY = 5,    // an allocation failed first; the text may well be a valid record
};

// Record member names.
inline constexpr const char WE_KEY_MEMBER_VERSION[] = "v";
inline constexpr const char WE_KEY_MEMBER_KIND[] = "kind";
inline constexpr const char WE_KEY_MEMBER_ID[] = "id";
inline constexpr const char WE_KEY_MEMBER_STATE[] = "state";
inline constexpr const char WE_KEY_MEMBER_ACTIVATED_AT[] = "activatedAt";
inline constexpr const char WE_KEY_MEMBER_EXPIRES_AT[] = "expiresAt";
inline constexpr const char WE_KEY_MEMBER_KEY[] = "key";
inline constexpr const char WE_KEY_MEMBER_SPKI[] = "spki";
inline constexpr const char WE_KEY_MEMBER_APDUS[] = "apdus";
inline constexpr const char WE_KEY_MEMBER_GENERATION[] = "generation";

// Reason texts of we_key_record_admissible (they become error details).
inline constexpr const char WE_KEY_REASON_UNAVAILABLE[] = "key_unavailable";
inline constexpr const char WE_KEY_REASON_REVOKED[] = "key_revoked";

// Limits.
inline constexpr size_t WE_KEY_ID_MAX = 64;             // "id" characters
inline constexpr size_t WE_ENVELOPE_SECRET_BYTES = 32;  // decoded "key"
inline constexpr size_t WE_SPKI_MAX = 1024;             // decoded "spki"
inline constexpr size_t WE_RSA_MODULUS_MIN = 256;       // bytes (2048 bits)
inline constexpr size_t WE_RSA_MODULUS_MAX = 512;       // bytes (4096 bits)
inline constexpr size_t WE_KEY_FINGERPRINT_BYTES = 16;  // SHA-256 prefix behind key_id
inline constexpr size_t WE_KEY_FINGERPRINT_CHARS = 22;  // its unpadded URL-safe base64
inline constexpr size_t WE_BOOTSTRAP_APDU_COUNT = 3;
inline constexpr size_t WE_BOOTSTRAP_APDU_MAX = 261;  // bytes per command APDU
inline constexpr size_t WE_KEY_GENERATION_MAX = 32;   // "generation" characters

// Common part of every key structure.
struct we_key_record_meta {
  char id[WE_KEY_ID_MAX + 1];  // NUL-terminated and NUL-padded
  int32_t state;               // WE_KEY_STATE_*
  uint64_t activated_at_ms;    // usable from this wall-clock time
  uint64_t expires_at_ms;      // unusable from this time; 0 = never expires
};

// The secret lives in libsodium guarded memory, locked; release only with
// we_envelope_key_release, which wipes it (the thread may keep the block for the next
// secret it reads).
struct we_envelope_key {
  unsigned char* secret;  // exactly WE_ENVELOPE_SECRET_BYTES, or null
  we_key_record_meta meta;
};

// An RSA public key as DER SubjectPublicKeyInfo; verification parses it again.
struct we_public_key {
  unsigned char spki[WE_SPKI_MAX];
  size_t spki_len;     // 1-1024
  size_t modulus_len;  // 256-512; a signature must have exactly this length
  char key_id[WE_KEY_FINGERPRINT_CHARS + 1];
};

struct we_signing_key {
  we_public_key public_key;
  we_key_record_meta meta;
};

struct we_bootstrap_key {
  int32_t version;  // the record's "v": 1 or 2
  unsigned char apdus[WE_BOOTSTRAP_APDU_COUNT][WE_BOOTSTRAP_APDU_MAX];
  size_t apdu_lens[WE_BOOTSTRAP_APDU_COUNT];  // 1-261 each
  char generation[WE_KEY_GENERATION_MAX + 1];
  we_key_record_meta meta;
};

// Parses and validates one key record of the given kind. Only the structure of that
// kind is used (it must not be null; the others may be). The chosen structure and the
// optional meta are zeroed first and again on failure.
[[nodiscard]] we_key_record_result we_key_record_parse(int32_t kind, const char* text, size_t length,
                                                       we_key_record_meta* meta_out,
                                                       we_envelope_key* envelope, we_signing_key* signing,
                                                       we_bootstrap_key* bootstrap);

// True for 1..max characters, each an ASCII letter, digit, '-', '.' or '_' (the
// alphabet of a record's "id" and "generation").
[[nodiscard]] bool we_key_record_name_valid(const char* text, size_t length, size_t max);

// Zeroes the secret, gives its block back and sets it to null. Null and already released
// keys are fine.
void we_envelope_key_release(we_envelope_key* key);

// Loads an RSA (2048-4096 bit) DER SubjectPublicKeyInfo of 1-1024 bytes: the input must be
// exactly one SubjectPublicKeyInfo in canonical DER (no PKCS#1 key, PEM text, trailing bytes or
// loose lengths). 0 or -1; on failure the output is all zero.
[[nodiscard]] int32_t we_public_key_from_spki(const unsigned char* der, size_t length, we_public_key* out);

// Overwrites the whole structure with zeros. Null is fine.
void we_public_key_clear(we_public_key* key);

// Whether a key may be used at now_ms (wall clock). On refusal *reason (when given)
// is WE_KEY_REASON_UNAVAILABLE or WE_KEY_REASON_REVOKED, on success null.
[[nodiscard]] bool we_key_record_admissible(const we_key_record_meta* meta, uint64_t now_ms,
                                            const char** reason);

// Test hooks (null = the libsodium call): replace sodium_malloc and sodium_mlock for
// the envelope secret so that allocation and locking failures can be exercised. The
// allocation hook returns sodium_malloc memory or null; while it is set, no block is reused.
extern void* (*we_key_record_guarded_alloc_hook)(size_t size);
extern int (*we_key_record_mlock_hook)(void* address, size_t length);
