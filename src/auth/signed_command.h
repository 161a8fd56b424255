// Signed commands: opening the encrypted envelope of a transceive request, the byte string
// its signature covers, RSA-PSS-SHA256 verification, and the fixed-order decision whether
// a command may run on a connection (we_signed_command_open), which hands back the parsed
// bundle, the nonce and the counter for the caller to consume.
#pragma once

#include <cstddef>
#include <cstdint>

#include "keys/key_record.h"
#include "keys/key_store.h"
#include "keys/session_state.h"
#include "outcome/outcome.h"
#include "text/json.h"

// Declared in bundle/apdu_bundle.h, which callers that take the bundle include themselves.
// (Not included here: it cannot be included beside protocol/inbound.h, which the request
// handler needs; both define WE_REASON_DUPLICATE_KEY and WE_REASON_UNKNOWN_KEY.)
struct we_apdu_bundle;
struct we_session_table;
struct we_session_handle;

// ---- Wire format ---------------------------------------------------------------------

// Envelope text: 24 lowercase hex characters used as they are (ASCII bytes) for both the
// XChaCha20-Poly1305 nonce and the associated data, then padded standard Base64 of the
// ciphertext followed by the 16-byte tag.
inline constexpr size_t WE_ENVELOPE_NONCE_CHARS = 24;
inline constexpr size_t WE_ENVELOPE_TAG_BYTES = 16;
inline constexpr size_t WE_ENVELOPE_MIN_CHARS = 48;

// Signed input: domain tag with its terminating zero byte, then the fields below.
inline constexpr char WE_SIGNED_INPUT_TAG[] = "ZEMO-WE-SIGNED-COMMAND-V2";
inline constexpr size_t WE_SIGNED_INPUT_TAG_BYTES = sizeof WE_SIGNED_INPUT_TAG;  // 26, zero included
// Bytes of the signed input besides the three texts and the plaintext.
inline constexpr size_t WE_SIGNED_INPUT_FIXED_BYTES = 116;
inline constexpr size_t WE_SIGNED_INPUT_MAX_PLAINTEXT = 1048576;
inline constexpr size_t WE_IDENTITY_HALF_BYTES = 16;  // cardUuid, zemoId
inline constexpr size_t WE_UUID_TEXT_CHARS = 36;
inline constexpr size_t WE_CONTRACT_VERSION_MAX = 32;  // characters of "contractVersion"
inline constexpr size_t WE_SIGNATURE_MAX_BYTES = 512;  // decoded "value"
inline constexpr size_t WE_PSS_SALT_BYTES = 32;        // the only salt length accepted

// Operation and reason words of refusals (the session's own counter reasons come from
// the security session).
inline constexpr char WE_OP_ENVELOPE_OPEN[] = "envelope_open";
inline constexpr char WE_REASON_MISSING[] = "missing";
inline constexpr char WE_REASON_VERSION_MISMATCH[] = "version_mismatch";
inline constexpr char WE_REASON_AUTHENTICATION_FAILED[] = "authentication_failed";
inline constexpr char WE_REASON_KEY_MISMATCH[] = "key_mismatch";
inline constexpr char WE_REASON_VERIFICATION_FAILED[] = "verification_failed";
inline constexpr char WE_REASON_BAD_LENGTH[] = "bad_length";
inline constexpr char WE_REASON_CARD_MISMATCH[] = "card_mismatch";
inline constexpr char WE_REASON_EXPIRED[] = "expired";
inline constexpr char WE_REASON_NOT_JSON[] = "not_json";
// "not_array" is WE_REASON_NOT_ARRAY of the bundle parser.

// ---- Envelope ------------------------------------------------------------------------

enum we_envelope_result : int32_t {
  WE_ENVELOPE_OK = 0,
  WE_ENVELOPE_MALFORMED = 1,
  WE_ENVELOPE_AUTH_FAILED = 2,
  WE_ENVELOPE_NO_MEMORY = 3,
};

// Decrypts an envelope in place in one new guarded buffer (sodium_malloc). On WE_ENVELOPE_OK
// *plaintext holds *plaintext_length bytes (possibly 0) and belongs to the caller, who
// releases it with we_envelope_plaintext_release; otherwise both outputs are cleared.
[[nodiscard]] we_envelope_result we_envelope_open(const char* text, size_t length,
                                                  const unsigned char key[WE_ENVELOPE_SECRET_BYTES],
                                                  unsigned char** plaintext, size_t* plaintext_length);
// Zeroes and frees a plaintext of we_envelope_open and clears both. Null pointers and an
// already released plaintext are fine.
void we_envelope_plaintext_release(unsigned char** plaintext, size_t* plaintext_length);

// ---- Signed input --------------------------------------------------------------------

// The values a signature covers. Texts are borrowed and need no terminator.
struct we_signed_input_fields {
  const char* contract_version;  // the bridge's own, 1-65535 characters
  size_t contract_version_length;
  const char* signing_key_id;  // 1-64 of [A-Za-z0-9._-]
  size_t signing_key_id_length;
  const char* envelope_key_id;  // same rule
  size_t envelope_key_id_length;
  unsigned char nonce[WE_SESSION_NONCE_BYTES];
  uint64_t counter;  // 1 .. 2^53 - 1
  unsigned char card_uuid[WE_IDENTITY_HALF_BYTES];
  unsigned char zemo_id[WE_IDENTITY_HALF_BYTES];
  uint64_t expires_at_ms;          // 1 .. 2^53 - 1
  const unsigned char* plaintext;  // may be null only when the length is 0
  size_t plaintext_length;         // at most WE_SIGNED_INPUT_MAX_PLAINTEXT
};

// Writes the signed input (big-endian integers, no padding) when output is not null and
// capacity suffices. Returns its total length, or -1 for an invalid field or a capacity
// too small; call with null output first to learn the size.
[[nodiscard]] int64_t we_build_signed_input(const we_signed_input_fields* fields, unsigned char* output,
                                            size_t capacity);

// ---- Signature -----------------------------------------------------------------------

enum we_verify_result : int32_t {
  WE_VERIFY_OK = 0,
  WE_VERIFY_BAD_LENGTH = 1,    // signature length differs from the key's modulus length
  WE_VERIFY_FAILED = 2,        // does not verify (any salt length but 32 included)
  WE_VERIFY_BAD_ARGUMENT = 3,  // null argument or unusable key
  WE_VERIFY_NO_MEMORY = 4,     // kept for callers that map it; no verification allocates now
};

// RSASSA-PSS with SHA-256, MGF1-SHA-256 and a salt of exactly 32 bytes over the message.
// The key's DER is parsed on first use and the parsed key kept (one per thread) while
// the following checks name the same DER.
[[nodiscard]] we_verify_result we_signature_verify(const we_public_key* key, const unsigned char* message,
                                                   size_t message_length, const unsigned char* signature,
                                                   size_t signature_length);
// Verifies the signature over the signed input of the fields (exactly the bytes
// we_build_signed_input writes, hashed piece by piece as they are laid out, so the
// plaintext is not copied again). Fields that cannot be laid out give WE_VERIFY_FAILED.
[[nodiscard]] we_verify_result we_signature_verify_signed_command(const we_public_key* key,
                                                                  const we_signed_input_fields* fields,
                                                                  const unsigned char* signature,
                                                                  size_t signature_length);

// ---- Deciding a command --------------------------------------------------------------

// What a transceive request brings for verification; everything borrowed.
struct we_signed_command_request {
  const JsonObject* signature;   // the request's "signature" object, or null
  const char* envelope;          // the envelope text "a"
  size_t envelope_length;
  const char* contract_version;  // the bridge's own contract version text
};

// Decides, in a fixed order, whether the signed command may run on the connection named
// by `session` at wall-clock time now_ms. The connection's security session is read once,
// as a snapshot taken under the table's lock; the first failing step decides. On success
// (result->code WE_ERROR_NONE) *bundle holds the parsed bundle (the caller destroys it),
// nonce_out the session nonce and *counter the command's counter, which the caller then
// consumes (we_security_session_consume): nothing is consumed here. On a refusal, result
// holds the code and static detail texts and the three outputs stay cleared. The outputs
// are cleared at entry (*bundle must not hold a bundle).
void we_signed_command_open(we_outcome* result, we_session_table* table, const we_key_store* store,
                            const we_session_handle* session, const we_signed_command_request* request,
                            uint64_t now_ms, unsigned char nonce_out[WE_SESSION_NONCE_BYTES], we_apdu_bundle* bundle,
                            uint64_t* counter);

// The same decision against a snapshot the caller took (and wipes): every step but taking
// the snapshot.
void we_signed_command_open_snapshot(we_outcome* result, const we_key_store* store,
                                     const we_security_session* snapshot,
                                     const we_signed_command_request* request, uint64_t now_ms,
                                     unsigned char nonce_out[WE_SESSION_NONCE_BYTES], we_apdu_bundle* bundle,
                                     uint64_t* counter);

// Test hook (null = sodium_malloc; must return sodium_malloc memory or null): the guarded
// allocator of plaintexts, so that allocation failures can be exercised. While it is set,
// every decision takes a block of its own instead of the thread's reused one.
extern void* (*we_signed_command_guarded_alloc_hook)(size_t size);
