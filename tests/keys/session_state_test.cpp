/*
 * Checks that ending a security session zeroes every flag, the counter and each byte array of its
 * state. It covers a fully set state, an end called twice, a null argument, and a byte-wise copy
 * whose wipe must leave the original intact. fill builds the set state and expect_wiped checks
 * every field for zero.
 */
#include "keys/session_state.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "support/test_keys.h"

namespace {

// Both programs initialise libsodium first; guarded memory needs it.
[[maybe_unused]] const int kSodiumReady = sodium_init();

// A state as a begun session would leave it: every field set.
void fill(we_security_session* state) {
  // Every byte gets a fixed non-zero value first, so array bytes that no field assignment below
  // reaches are non-zero too. The wipe checks then see only bytes the end call really cleared.
  std::memset(state, 0x5A, sizeof *state);
  state->active = 1;
  state->next_counter = 42;
  state->has_signing_key = 1;
  const we::test::Bytes& spki = we::test::TestRsaKey::shared(2048).spki();
  // The shared 2048-bit key gives a 256-byte modulus, which the first test asserts before it ends
  // the session.
  ASSERT_EQ(we_public_key_from_spki(spki.data(), spki.size(), &state->signing_key.public_key), 0);
  // Only the start of id is written; the rest of the array keeps the fill byte, so the raw-byte
  // check of meta covers it too.
  std::strcpy(state->signing_key.meta.id, "fallback");
  state->signing_key.meta.expires_at_ms = 99;
  state->key_from_fallback = 1;
  state->has_card_identity = 1;
  state->exhausted = 1;
}

void expect_wiped(const we_security_session& state) {
  EXPECT_EQ(state.active, 0);
  EXPECT_EQ(state.has_signing_key, 0);
  EXPECT_EQ(state.key_from_fallback, 0);
  EXPECT_EQ(state.has_card_identity, 0);
  EXPECT_EQ(state.exhausted, 0);
  EXPECT_EQ(state.next_counter, 0u);
  EXPECT_EQ(sodium_is_zero(state.nonce, sizeof state.nonce), 1);
  EXPECT_EQ(sodium_is_zero(state.card_identity, sizeof state.card_identity), 1);
  // The public key and the metadata are compared as raw bytes, so every byte of each struct must
  // be zero, not just its named values.
  EXPECT_EQ(sodium_is_zero(reinterpret_cast<const unsigned char*>(&state.signing_key.public_key),
                           sizeof state.signing_key.public_key),
            1);
  EXPECT_EQ(sodium_is_zero(reinterpret_cast<const unsigned char*>(&state.signing_key.meta),
                           sizeof state.signing_key.meta),
            1);
}

TEST(SecuritySession, EndWipesEveryField) {
  we_security_session state;
  fill(&state);
  ASSERT_EQ(state.signing_key.public_key.modulus_len, 256u);
  we_security_session_end(&state);
  expect_wiped(state);
}

TEST(SecuritySession, EndTwiceAndNullAreHarmless) {
  we_security_session state;
  fill(&state);
  we_security_session_end(&state);
  we_security_session_end(&state);
  expect_wiped(state);
  we_security_session_end(nullptr);
}

TEST(SecuritySession, SnapshotIsWipedIndependently) {
  we_security_session state;
  fill(&state);
  we_security_session snapshot = state;  // a whole copy, as taken under the table's lock
  we_security_session_end(&snapshot);
  expect_wiped(snapshot);
  // The original keeps the values fill gave it, so ending the copy touched only the copy's own
  // bytes.
  EXPECT_EQ(state.active, 1);
  EXPECT_EQ(state.next_counter, 42u);
  EXPECT_EQ(state.signing_key.public_key.modulus_len, 256u);
}

}  // namespace
