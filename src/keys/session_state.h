// The security-session state embedded in every card connection: the record against
// which signed commands are verified, and the one operation that wipes it. A whole
// copy taken under the session table's lock (a snapshot) is wiped the same way.
#pragma once

#include <cstddef>
#include <cstdint>

#include "keys/key_record.h"

inline constexpr size_t WE_SESSION_NONCE_BYTES = 32;
inline constexpr size_t WE_CARD_IDENTITY_BYTES = 32;  // cardUuid (16) then zemoId (16)

struct we_security_session {
  int32_t active;  // begun and neither exhausted nor wiped
  unsigned char nonce[WE_SESSION_NONCE_BYTES];
  uint64_t next_counter;  // the counter the next command must carry; 1 after begin
  int32_t has_signing_key;
  we_signing_key signing_key;
  int32_t key_from_fallback;  // copied from the fallback signing record, re-read per command
  int32_t has_card_identity;
  unsigned char card_identity[WE_CARD_IDENTITY_BYTES];
  int32_t exhausted;  // the last counter value was consumed; set instead of active
};

// Wipes every field: nonce, key, key meta and identity zeroed, all flags and the
// counter cleared. Null is fine, and so is wiping twice.
void we_security_session_end(we_security_session* state);
