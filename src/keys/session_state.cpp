/*
 * Wipes a security session in place, zeroing nonce, key meta and card identity with sodium_memzero
 * (which the compiler cannot drop as a dead store), then clearing every flag and the counter.
 */
#include "keys/session_state.h"

#include <sodium.h>

void we_security_session_end(we_security_session* state) {
  if (state == nullptr) return;
  sodium_memzero(state->nonce, sizeof state->nonce);
  we_public_key_clear(&state->signing_key.public_key);
  sodium_memzero(&state->signing_key.meta, sizeof state->signing_key.meta);
  sodium_memzero(state->card_identity, sizeof state->card_identity);
  state->active = 0;
  state->has_signing_key = 0;
  state->key_from_fallback = 0;
  state->has_card_identity = 0;
  state->next_counter = 0;
  state->exhausted = 0;
}
