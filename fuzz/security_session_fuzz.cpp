// Fuzz target: starting a connection's security session (we_security_session_begin), where
// the card's answers to the bootstrap commands become the card identity or the signing key.
//
// Input: byte 0 bits 0-1 the bootstrap record (none, key bootstrap "v" 1, identity
// bootstrap "v" 2, a revoked one), bit 2 whether the fallback signing record (fuzz/keys)
// is there, bits 4-7 (k), when not 0, serve only (k - 1)k / 2 heap allocations (to the
// session; the store's reads are not limited). The rest
// is the card's answers, in the encoding of fuzz/card_double.h.
//
// Properties: no crash, leak or hang; the outcome is success, card_protocol_error "connect"
// with the reason of the bootstrap that ran, no_card or internal_error. A failure leaves the
// connection's state and the snapshot all zero. A success installs exactly the snapshot:
// active, a fresh nonce, next counter 1; after an identity bootstrap the identity is the
// 16 data bytes of the second and third answers; after a key bootstrap the key is the data
// of those answers, an RSA key with a modulus of 256-512 bytes whose id is the start of
// the SHA-256 of those bytes; the fallback key is bound exactly when no key
// bootstrap ran and the record is there.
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

#include "keys/key_record.h"
#include "keys/key_store.h"
#include "auth/security_session.h"
#include "keys/session_state.h"
#include "card_double.h"
#include "platform/alloc.h"
#include "connections/session_table.h"

#ifndef WE_FUZZ_KEYS_DIR
#error "WE_FUZZ_KEYS_DIR names the folder of the fixed test keys"
#endif

namespace {

using card_double::card;
using card_double::kCaller;
using card_double::kReader;

enum Bootstrap : int { kNone = 0, kKey = 1, kIdentity = 2, kRevoked = 3 };

// Each record's three commands: select, then the two halves.
std::string bootstrap_record(int version, const char* state) {
  return std::string(R"({"v":)") + std::to_string(version) + R"(,"kind":"bootstrap","id":"current","state":")" +
         state +
         R"(","activatedAt":0,"expiresAt":0,"apdus":["00A4040007A0000000041010","80CA010000","80CA020000"],)"
         R"("generation":"g1"})";
}

// The store reads are not limited by an allocation budget: a store that cannot read leaves
// the session without a bootstrap or key by design, which would hide what the budget is for.
struct BudgetPause {
  int64_t budget = we_alloc_budget_here;
  int64_t served = we_alloc_served_here;
  BudgetPause() { we_alloc_budget_here = -1; }
  ~BudgetPause() {
    we_alloc_budget_here = budget;
    we_alloc_served_here = served;
  }
};

struct StoreState {
  int bootstrap;
  bool fallback;
};
StoreState storeState{};
std::string signingRecord;

we_key_store_result read_envelope(const we_key_store*, const char*, we_envelope_key* out) {
  std::memset(out, 0, sizeof *out);
  return WE_KEY_STORE_NOT_FOUND;
}

we_key_store_result read_signing(const we_key_store*, const char* key_id, we_signing_key* out) {
  const BudgetPause pause;
  std::memset(out, 0, sizeof *out);
  if (key_id != nullptr || !storeState.fallback) return WE_KEY_STORE_NOT_FOUND;
  return we_key_store_load(WE_KEY_KIND_SIGNING, signingRecord.data(), signingRecord.size(), out);
}

we_key_store_result read_bootstrap(const we_key_store*, we_bootstrap_key* out) {
  const BudgetPause pause;
  std::memset(out, 0, sizeof *out);
  if (storeState.bootstrap == kNone) return WE_KEY_STORE_NOT_FOUND;
  const std::string text = storeState.bootstrap == kKey        ? bootstrap_record(1, "active")
                           : storeState.bootstrap == kIdentity ? bootstrap_record(2, "active")
                                                               : bootstrap_record(2, "revoked");
  return we_key_store_load(WE_KEY_KIND_BOOTSTRAP, text.data(), text.size(), out);
}

we_key_store_result write_item(const we_key_store*, int32_t, const char*, const void*, size_t) {
  return WE_KEY_STORE_UNAVAILABLE;
}

we_key_store_result delete_item(const we_key_store*, int32_t, const char*) { return WE_KEY_STORE_UNAVAILABLE; }

const we_key_store kStore = {nullptr, read_envelope, read_signing, read_bootstrap, write_item, delete_item, nullptr};

void init() {
  if (sodium_init() < 0) std::abort();
  std::ifstream in(std::string(WE_FUZZ_KEYS_DIR) + "/signing.json", std::ios::binary);
  signingRecord.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!signingRecord.empty() && signingRecord.back() == '\n') signingRecord.pop_back();
  if (signingRecord.empty()) std::abort();
}

bool all_zero(const void* data, size_t size) {
  return sodium_is_zero(static_cast<const unsigned char*>(data), size) == 1;
}

bool same_text(const char* a, const char* b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }

// The key id: unpadded base64url of the first 16 bytes of SHA-256 over the DER.
std::string key_id_of(const unsigned char* der, size_t length) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, der, length);
  char text[sodium_base64_ENCODED_LEN(16, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(text, sizeof text, digest, 16, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return text;
}

// The bytes parse as an RSA key of this modulus length. (Mbed TLS also takes encodings
// that are not strictly DER, such as an INTEGER with a needless leading zero byte; the key
// id is then that of the bytes as sent, which is what a signer must name.)
bool rsa_key_of_length(const unsigned char* der, size_t length, size_t modulus) {
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  const bool ok = mbedtls_pk_parse_public_key(&pk, der, length) == 0 && mbedtls_pk_get_type(&pk) == MBEDTLS_PK_RSA &&
                  mbedtls_rsa_get_len(mbedtls_pk_rsa(pk)) == modulus;
  mbedtls_pk_free(&pk);
  return ok;
}

void check_success(const we_security_session& state, const we_security_session& snapshot) {
  if (std::memcmp(&state, &snapshot, sizeof state) != 0) std::abort();
  if (state.active != 1 || state.next_counter != 1 || state.exhausted != 0 || all_zero(state.nonce, sizeof state.nonce)) {
    std::abort();
  }
  const bool keyBootstrap = storeState.bootstrap == kKey;
  const bool identityBootstrap = storeState.bootstrap == kIdentity;
  if (keyBootstrap || identityBootstrap) {
    if (card.logged != 3) std::abort();
    for (size_t i = 0; i < 3; ++i) {
      if (card.loggedStatus[i] != 0x9000) std::abort();
    }
  }
  if (identityBootstrap) {
    if (state.has_card_identity != 1 || card.loggedLength[1] != 18 || card.loggedLength[2] != 18 ||
        std::memcmp(state.card_identity, card.loggedBytes[1], 16) != 0 ||
        std::memcmp(state.card_identity + 16, card.loggedBytes[2], 16) != 0) {
      std::abort();
    }
  } else if (state.has_card_identity != 0 || !all_zero(state.card_identity, sizeof state.card_identity)) {
    std::abort();
  }
  if (keyBootstrap) {
    const size_t first = card.loggedLength[1] - 2;
    const size_t second = card.loggedLength[2] - 2;
    const we_public_key& key = state.signing_key.public_key;
    if (state.has_signing_key != 1 || state.key_from_fallback != 0 || key.spki_len != first + second ||
        std::memcmp(key.spki, card.loggedBytes[1], first) != 0 ||
        std::memcmp(key.spki + first, card.loggedBytes[2], second) != 0) {
      std::abort();
    }
    if (key.modulus_len < WE_RSA_MODULUS_MIN || key.modulus_len > WE_RSA_MODULUS_MAX ||
        key_id_of(key.spki, key.spki_len) != key.key_id || std::strcmp(state.signing_key.meta.id, key.key_id) != 0 ||
        state.signing_key.meta.state != WE_KEY_STATE_ACTIVE) {
      std::abort();
    }
    if (!rsa_key_of_length(key.spki, key.spki_len, key.modulus_len)) std::abort();
  } else if ((state.has_signing_key == 1) != storeState.fallback ||
             (state.key_from_fallback == 1) != storeState.fallback) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  if (signingRecord.empty()) init();
  storeState.bootstrap = data[0] & 3;
  storeState.fallback = (data[0] & 4) != 0;
  const int starve = data[0] >> 4;

  card_double::ensure_connected();
  we_outcome found{};
  we_session_handle handle{};
  we_session_find(&found, card_double::table, kCaller, &kReader, &handle);
  if (found.code != WE_ERROR_NONE || handle.record == nullptr) std::abort();
  // An earlier session on the connection, which the new one replaces.
  we_security_session& state = handle.record->security;
  state.active = 1;
  state.next_counter = 5;
  std::memset(state.nonce, 0x5A, sizeof state.nonce);

  card_double::start(data + 1, size - 1);
  we_outcome outcome{};
  we_security_session snapshot;
  std::memset(&snapshot, 0xA5, sizeof snapshot);
  if (starve != 0) we_alloc_fail_after_here((starve - 1) * starve / 2);
  we_security_session_begin(&outcome, card_double::table, &card_double::adapter, &kStore, kCaller,
                            card_double::kBase + 5000, &kReader, &snapshot);
  we_alloc_fail_after_here(-1);

  static const bool debug = std::getenv("WE_FUZZ_DEBUG") != nullptr;
  if (debug) {
    const char* name = we_error_code_name(outcome.code);
    std::fprintf(stderr, "outcome: %s reason=%s transmits=%zu identity=%d key=%d fallback=%d\n",
                 name != nullptr ? name : "success", outcome.detail.reason != nullptr ? outcome.detail.reason : "-",
                 card.transmits, state.has_card_identity, state.has_signing_key, state.key_from_fallback);
  }
  // The record may have been dropped (poisoned and swept); then only the snapshot counts.
  we_session_handle again{};
  we_outcome refound{};
  we_session_find(&refound, card_double::table, kCaller, &kReader, &again);
  const bool recordThere = refound.code == WE_ERROR_NONE && again.record == handle.record &&
                           again.generation == handle.generation;
  switch (outcome.code) {
    case WE_ERROR_NONE:
      if (!recordThere) std::abort();
      check_success(state, snapshot);
      break;
    case WE_ERROR_CARD_PROTOCOL_ERROR: {
      const char* expected = storeState.bootstrap == kKey        ? WE_SESSION_REASON_KEY_BOOTSTRAP_FAILED
                             : storeState.bootstrap == kIdentity ? WE_SESSION_REASON_IDENTITY_BOOTSTRAP_FAILED
                                                                 : nullptr;
      if (!same_text(outcome.detail.operation, WE_PCSC_OP_CONNECT) || !same_text(outcome.detail.reason, expected)) {
        std::abort();
      }
      [[fallthrough]];
    }
    case WE_ERROR_NO_CARD:
    case WE_ERROR_INTERNAL_ERROR:
      if (!all_zero(&snapshot, sizeof snapshot)) std::abort();
      if (recordThere && !all_zero(&state, sizeof state)) std::abort();
      break;
    default:
      std::abort();
  }
  we_security_session_end(&state);
  return 0;
}
