// Fuzz target: key record parsing. The first byte picks the kind (0-2, and 3 for a kind
// that does not exist); the rest is the record text. A record that parses has a valid id
// and state; one that fails leaves every output zeroed.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "keys/key_record.h"

namespace {

// Runs the key record parser on each input and checks that its outputs are consistent with its
// return code. Every output struct starts filled with the 0xA5 pattern, so leftover pattern shows
// which bytes the parser did not write. On success, the shared meta and the struct of the selected
// kind must hold in-range ids, states and lengths. On failure, the code must be one of three known
// errors, and the meta and that kind's struct must be all zero. The other kinds' structs are left
// as they were and are not checked.
bool all_zero(const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// The id must be NUL-terminated, because its length comes from strlen. Its state must lie in the
// closed range from ACTIVE to REVOKED.
void check_meta(const we_key_record_meta* meta) {
  if (!we_key_record_name_valid(meta->id, std::strlen(meta->id), WE_KEY_ID_MAX)) std::abort();
  if (meta->state < WE_KEY_STATE_ACTIVE || meta->state > WE_KEY_STATE_REVOKED) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  if (sodium_init() < 0) std::abort();
  // Taking the first byte modulo 4 gives 0 to 3; for example, byte 7 gives 3, the kind that must
  // never parse.
  const int32_t kind = data[0] % 4;
  const auto* text = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;

  we_key_record_meta meta;
  we_envelope_key envelope;
  we_signing_key signing;
  we_bootstrap_key bootstrap;
  // A pattern, so that the zeroing on failure is visible.
  std::memset(&meta, 0xA5, sizeof meta);
  std::memset(&envelope, 0xA5, sizeof envelope);
  // If another kind is parsed, the envelope is left untouched, so the release at the end sees a
  // null secret instead of the 0xA5 pattern.
  envelope.secret = nullptr;
  std::memset(&signing, 0xA5, sizeof signing);
  std::memset(&bootstrap, 0xA5, sizeof bootstrap);

  const int32_t rc = we_key_record_parse(kind, text, length, &meta, &envelope, &signing, &bootstrap);
  if (rc == WE_KEY_RECORD_OK) {
    if (kind == 3) std::abort();
    check_meta(&meta);
    // Kind 3 has already been rejected, so the default case is the one remaining kind, the
    // bootstrap record.
    switch (kind) {
      case WE_KEY_KIND_ENVELOPE:
        if (envelope.secret == nullptr) std::abort();
        check_meta(&envelope.meta);
        break;
      case WE_KEY_KIND_SIGNING:
        if (signing.public_key.spki_len == 0 || signing.public_key.spki_len > WE_SPKI_MAX) std::abort();
        if (signing.public_key.modulus_len < WE_RSA_MODULUS_MIN || signing.public_key.modulus_len > WE_RSA_MODULUS_MAX) {
          std::abort();
        }
        check_meta(&signing.meta);
        break;
      default:
        if (bootstrap.version != 1 && bootstrap.version != 2) std::abort();
        for (size_t i = 0; i < WE_BOOTSTRAP_APDU_COUNT; ++i) {
          if (bootstrap.apdu_lens[i] == 0 || bootstrap.apdu_lens[i] > WE_BOOTSTRAP_APDU_MAX) std::abort();
        }
        check_meta(&bootstrap.meta);
        break;
    }
  } else {
    if (rc != WE_KEY_RECORD_MALFORMED && rc != WE_KEY_RECORD_LOCK_FAILED && rc != WE_KEY_RECORD_NO_MEMORY) {
      std::abort();
    }
    // The meta must be zeroed on every failure, whatever the kind; only the selected kind's own
    // struct is then checked.
    if (!all_zero(&meta, sizeof meta)) std::abort();
    if (kind == WE_KEY_KIND_ENVELOPE && !all_zero(&envelope, sizeof envelope)) std::abort();
    if (kind == WE_KEY_KIND_SIGNING && !all_zero(&signing, sizeof signing)) std::abort();
    if (kind == WE_KEY_KIND_BOOTSTRAP && !all_zero(&bootstrap, sizeof bootstrap)) std::abort();
  }
  we_envelope_key_release(&envelope);
  we_envelope_key_release(&envelope);  // safe twice
  // The bootstrap struct may hold parsed data or still the pattern; it is wiped either way.
  sodium_memzero(&bootstrap, sizeof bootstrap);
  return 0;
}
