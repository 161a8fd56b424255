// Signed commands: the envelope, the signed input, RSA-PSS verification and the ordered
// decision of we_signed_command_open. Envelopes and signatures here are made by the test's
// own sealing and signing code (libsodium and Mbed TLS calls written below, with the signed
// input assembled byte by byte); the cardbridge-sign cases at the end use the Python signer.

// protocol/inbound.h and bundle/parse_status.h both define WE_REASON_DUPLICATE_KEY and
// WE_REASON_UNKNOWN_KEY (with different types): the validator's copies are renamed here so
// that requests can go through the validator and then the verification in one test.
#define WE_REASON_DUPLICATE_KEY WE_INBOUND_REASON_DUPLICATE_KEY
#define WE_REASON_UNKNOWN_KEY WE_INBOUND_REASON_UNKNOWN_KEY
#include "protocol/inbound.h"
#undef WE_REASON_DUPLICATE_KEY
#undef WE_REASON_UNKNOWN_KEY

#include "auth/signed_command.h"

#include <gtest/gtest.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "keys/key_record.h"
#include "keys/key_store.h"
#include "auth/security_session.h"
#include "keys/session_state.h"
#include "bundle/apdu_bundle.h"
#include "card/pcsc_adapter.h"
#include "platform/alloc.h"
#include "platform/os.h"
#include "connections/session_table.h"
#include "support/files.h"
#include "support/fake_pcsc_adapter.h"
#include "support/memory_key_store.h"
#include "support/test_keys.h"
#include "text/json.h"

namespace {

using we::test::base64;
using we::test::base64url;
using we::test::Bytes;
using we::test::FakePcscAdapter;
using we::test::MemoryKeyStore;
using we::test::RecordBuilder;
using we::test::TestRsaKey;

// Contract version passed as the expected one in every request. The signed values default to it,
// so a version mismatch only arises when a case changes the signed or the sent version.
constexpr char kContract[] = "v1";
// Fixed wall-clock time in milliseconds, used as `now` by World. The default expiry is kNow +
// 60000, one minute later, so a default command is valid at kNow.
constexpr uint64_t kNow = 1'700'000'000'000;
// 2^53 - 1, the largest counter and expiry that are accepted. The cases with kMaxInteger + 1 show
// that one more is refused, both as a field and as sent JSON.
constexpr uint64_t kMaxInteger = 9007199254740991;
constexpr char kCardUuid[] = "00112233-4455-6677-8899-aabbccddeeff";
constexpr char kZemoId[] = "f0e1d2c3-b4a5-9687-7869-5a4b3c2d1e0f";
// The all-zero UUID. Signing with both cardUuid and zemoId set to it is accepted on any session.
// Zeroing only one of them gives card_mismatch, as the refusal table shows.
constexpr char kAnyCard[] = "00000000-0000-0000-0000-000000000000";
// 24 lowercase hex characters whose bytes are used directly as the 24-byte XChaCha20 nonce. By
// default they are also the associated data, which is the only associated data that authenticates.
constexpr char kEnvelopeNonce[] = "0123456789abcdef01234567";
// A one-command bundle. When it is accepted it gives a bundle of count 1, whose command is named
// "Select" and whose APDU is 12 bytes (the 24 hex digits of "Apdu").
const std::string kBundle =
    R"([{"Name":"Select","Apdu":"00A4040007A0000000041010","RequireFingerPrint":0,"ResponseType":"hex",)"
    R"("ResponseDesc":{"ResponseRules":[{"FN":"fci","FP":"0"}]}}])";

// ---- The test's own sealing and signing ----------------------------------------------

int test_random(void*, unsigned char* out, size_t length) {
  // Random-number callback for Mbed TLS. randombytes_buf returns nothing, so success (0) is
  // reported unconditionally.
  randombytes_buf(out, length);
  return 0;
}

// n fresh random bytes, used for envelope secrets, nonces and messages.
Bytes random_bytes(size_t n) {
  Bytes out(n);
  randombytes_buf(out.data(), n);
  return out;
}

// Parses hex text two characters at a time and skips '-', so a 36-character UUID gives 16 bytes
// and two UUIDs joined give the 32-byte card identity. The extra ++i steps over the second digit
// of each pair.
Bytes uuid_bytes(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '-') continue;
    out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    ++i;
  }
  return out;
}

// Seals plaintext with XChaCha20-Poly1305 under a 32-byte secret. The nonce is the raw bytes of
// nonce_text, and the associated data is aad. Returns the nonce text followed by Base64 of
// ciphertext and tag.
std::string seal(const Bytes& secret, const std::string& nonce_text, const std::string& plaintext,
                 const std::string& aad) {
  // The ciphertext is the plaintext length plus the 16-byte tag. An empty plaintext therefore
  // seals to a 16-byte tag, whose Base64 is 24 characters, for 48 characters in all.
  Bytes sealed(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long length = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      sealed.data(), &length, reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
      reinterpret_cast<const unsigned char*>(aad.data()), aad.size(), nullptr,
      reinterpret_cast<const unsigned char*>(nonce_text.data()), secret.data());
  // Trims to the length libsodium reports, which for this construction is the buffer's full size.
  sealed.resize(length);
  // The envelope wire form: the nonce characters, then standard padded Base64 of the sealed bytes.
  // We_envelope_open expects exactly this form.
  return nonce_text + base64(sealed);
}

// Appends the low `bytes` bytes of value, most significant first. For example, push_be(out,
// 0x0102, 2) appends 01 02, and a counter of 5 with 8 bytes appends seven zeros, then 05.
void push_be(Bytes* out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// Appends text, preceded by its length as a big-endian number of length_bytes bytes. With 0 it
// writes no length, which is how the tag at the start goes in.
void push_text(Bytes* out, const std::string& text, int length_bytes) {
  if (length_bytes != 0) push_be(out, text.size(), length_bytes);
  out->insert(out->end(), text.begin(), text.end());
}

// The signed input, assembled field by field.
struct SignedValues {
  std::string contract = kContract;
  std::string signing_key_id;
  std::string envelope_key_id = "env-1";
  Bytes nonce;
  uint64_t counter = 1;
  std::string card_uuid = kCardUuid;
  std::string zemo_id = kZemoId;
  uint64_t expires_at = kNow + 60000;
  std::string plaintext = kBundle;

  // The expected signed input, built independently of we_build_signed_input. The fixed part is the
  // 26-byte tag, three 2-byte lengths, a 32-byte nonce, the 8-byte counter, two 16-byte UUIDs, the
  // 8-byte expiry and the 4-byte plaintext length: 116 bytes, plus the variable texts.
  Bytes input() const {
    Bytes out;
    // The tag goes in with its terminating NUL and no length prefix: 25 characters plus one zero
    // byte.
    push_text(&out, std::string("ZEMO-WE-SIGNED-COMMAND-V2") + '\0', 0);
    push_text(&out, contract, 2);
    push_text(&out, signing_key_id, 2);
    push_text(&out, envelope_key_id, 2);
    // The nonce goes in raw, with no length, so its width comes from the vector. World and
    // sample_values both give 32 bytes.
    out.insert(out.end(), nonce.begin(), nonce.end());
    push_be(&out, counter, 8);
    // Both UUIDs go in as 16 binary bytes each, not as text. Differently written UUID text with
    // the same bytes would therefore give the same input, and the decision refuses such text
    // before this point.
    const Bytes card = uuid_bytes(card_uuid);
    const Bytes zemo = uuid_bytes(zemo_id);
    out.insert(out.end(), card.begin(), card.end());
    out.insert(out.end(), zemo.begin(), zemo.end());
    push_be(&out, expires_at, 8);
    // The plaintext is last, with a 4-byte length, so an empty plaintext still contributes four
    // zero bytes.
    push_text(&out, plaintext, 4);
    return out;
  }
};

// RSASSA-PSS-SHA256 with MGF1-SHA-256 and the given salt length, by Mbed TLS directly.
Bytes pss_sign(const TestRsaKey& key, const Bytes& message, int salt) {
  // Parses the test key's private DER into a fresh context, switches it to PKCS#1 v2.1 with
  // SHA-256, and signs the SHA-256 of message with an explicit salt length. This is how the tests
  // produce signatures the verifier must refuse.
  const Bytes der = key.private_der();
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  EXPECT_EQ(mbedtls_pk_parse_key(&pk, der.data(), der.size(), nullptr, 0), 0);
  mbedtls_rsa_context* rsa = mbedtls_pk_rsa(pk);
  // Without V21 padding, the PSS call would refuse the PKCS#1 v1.5 context. The hash id here also
  // selects MGF1-SHA-256.
  mbedtls_rsa_set_padding(rsa, MBEDTLS_RSA_PKCS_V21, MBEDTLS_MD_SHA256);
  unsigned char hash[32];
  // The message is hashed with libsodium. Mbed TLS receives only the 32-byte digest, so sizeof
  // hash is passed as its length.
  crypto_hash_sha256(hash, message.data(), message.size());
  // The signature is as long as the modulus: 256 bytes for the shared 2048-bit key and 512 bytes
  // for 4096 bits.
  Bytes signature(mbedtls_rsa_get_len(rsa));
  // The _ext variant takes the salt length as given, instead of deriving it from the hash. A salt
  // the key cannot fit is reported with its value in the failure message.
  EXPECT_EQ(mbedtls_rsa_rsassa_pss_sign_ext(rsa, test_random, nullptr, MBEDTLS_MD_SHA256, sizeof hash, hash, salt,
                                            signature.data()),
            0)
      << "salt " << salt;
  mbedtls_pk_free(&pk);
  return signature;
}

// The largest salt the key allows with SHA-256: emLen - hLen - 2.
int max_salt(const TestRsaKey& key) { return static_cast<int>(key.modulus_bytes()) - 32 - 2; }

// Loads the key's SPKI through the bridge's own loader, which also fills modulus_len and key_id.
// Failure is recorded but still returns the zeroed structure.
we_public_key public_key_of(const TestRsaKey& key) {
  we_public_key out{};
  EXPECT_EQ(we_public_key_from_spki(key.spki().data(), key.spki().size(), &out), 0);
  return out;
}

// A parsed JSON document, wiped and freed at scope end.
struct Json {
  // The parsed root value. It stays null when parsing fails, so object() returns null and
  // World::open's EXPECT_NE reports the broken signature text.
  JsonValue* value = nullptr;
  explicit Json(const std::string& text) {
    JsonByteStream stream;
    JsonByteStream_loadFromBuffer(&stream, text.data(), text.size());
    if (!JsonValue_parse(&value, true, &stream)) value = nullptr;
  }
  Json(const Json&) = delete;
  Json& operator=(const Json&) = delete;
  // Wipes before freeing, as the bridge treats parsed request values.
  ~Json() {
    if (value != nullptr) {
      JsonValue_wipe(value);
      we_free(value);
    }
  }
  // Returns the object only when the root is a JSON object. Any other root type also gives null.
  const JsonObject* object() const {
    return value != nullptr && value->type == JSON_OBJECT ? static_cast<const JsonObject*>(value->data) : nullptr;
  }
};

// ---- Outcomes ------------------------------------------------------------------------

struct Expect {
  // What a decision is expected to report: code, operation, field and reason, with null where the
  // outcome must carry none.
  we_error_code code;
  const char* operation;
  const char* field;
  const char* reason;
};

// Quotes a present text and writes null for an absent one, so "null" and a missing value print
// differently.
std::string text_or_null(const char* text) { return text != nullptr ? std::string("\"") + text + "\"" : "null"; }

std::string describe(we_error_code code, const char* operation, const char* field, const char* reason) {
  // we_error_code_name gives no name for WE_ERROR_NONE, which is printed as "success".
  const char* name = we_error_code_name(code);
  return std::string(name != nullptr ? name : "success") + " op=" + text_or_null(operation) +
         " field=" + text_or_null(field) + " reason=" + text_or_null(reason);
}

std::string describe(const we_outcome& o) {
  return describe(o.code, o.detail.operation, o.detail.field, o.detail.reason);
}

std::string describe(const Expect& e) { return describe(e.code, e.operation, e.field, e.reason); }

// Acceptance: no error and no detail text at all.
constexpr Expect kAccepted{WE_ERROR_NONE, nullptr, nullptr, nullptr};

Expect signature_invalid(const char* reason) { return {WE_ERROR_SIGNATURE_INVALID, nullptr, nullptr, reason}; }
// Envelope refusals are the only ones that name an operation, "envelope_open".
Expect envelope_invalid(const char* reason) { return {WE_ERROR_ENVELOPE_INVALID, "envelope_open", nullptr, reason}; }
Expect invalid_bundle(const char* field, const char* reason) { return {WE_ERROR_INVALID_BUNDLE, nullptr, field, reason}; }
// Out of memory and unusable arguments are reported with no detail.
constexpr Expect kInternal{WE_ERROR_INTERNAL_ERROR, nullptr, nullptr, nullptr};

// ---- A command and the state it is verified against ------------------------------------

// What the command's author signed, how it was sealed and signed, and what is sent.
struct Command {
  // The single source for both the envelope and the signature. Changing a signed value here keeps
  // them consistent: the signature stays valid over the changed values, and only the rules about
  // those values can refuse.
  SignedValues signed_values;
  const TestRsaKey* signer = nullptr;
  // The salt length for pss_sign. 32 is the only one the verifier accepts.
  int salt = 32;
  Bytes envelope_secret;
  std::string envelope_nonce = kEnvelopeNonce;
  // Defaults to the nonce text, as the envelope rule requires. Cases set other text here to seal
  // with associated data the opener will not use.
  std::string envelope_aad = kEnvelopeNonce;
  // Members of the sent signature object replaced (raw JSON) or removed (empty text).
  std::vector<std::pair<std::string, std::string>> sent;
  // The tamper hooks run after sealing or signing. They break authenticity without touching the
  // signed values.
  std::function<void(std::string*)> tamper_envelope;
  std::function<void(Bytes*)> tamper_signature;
  // When set, the request carries no signature object at all, although one is still built.
  bool no_signature = false;

  void send(const std::string& member, const std::string& raw_json) { sent.emplace_back(member, raw_json); }

  std::string envelope() const {
    // Reseals on every call with the same secret, nonce and associated data.
    std::string text = seal(envelope_secret, envelope_nonce, signed_values.plaintext, envelope_aad);
    if (tamper_envelope) tamper_envelope(&text);
    return text;
  }

  std::string signature_json() const {
    // Signs the freshly built input each call. PSS draws a random salt through test_random, so two
    // calls give different valid signatures.
    Bytes value = pss_sign(*signer, signed_values.input(), salt);
    if (tamper_signature) tamper_signature(&value);
    const SignedValues& v = signed_values;
    // The fixed member set in a fixed order. The nonce is sent in URL-safe Base64 and the
    // signature value in standard Base64, while the counter and expiry are bare JSON numbers.
    std::vector<std::pair<std::string, std::string>> members = {
        {"algorithm", R"("RSA-PSS-SHA256")"},
        {"signingKeyId", we::test::json_string(v.signing_key_id)},
        {"envelopeKeyId", we::test::json_string(v.envelope_key_id)},
        {"contractVersion", we::test::json_string(v.contract)},
        {"sessionNonce", we::test::json_string(base64url(v.nonce.data(), v.nonce.size()))},
        {"sessionCounter", std::to_string(v.counter)},
        {"cardUuid", we::test::json_string(v.card_uuid)},
        {"zemoId", we::test::json_string(v.zemo_id)},
        {"expiresAt", std::to_string(v.expires_at)},
        {"value", we::test::json_string(base64(value))},
    };
    // Applies the overrides in order. For each one only the first member with that name is
    // replaced or removed, and the search then stops.
    for (const auto& [name, raw] : sent) {
      for (size_t i = 0; i < members.size(); ++i) {
        if (members[i].first != name) continue;
        if (raw.empty()) {
          members.erase(members.begin() + static_cast<long>(i));
        } else {
          members[i].second = raw;
        }
        break;
      }
    }
    std::string out = "{";
    // The comma goes before every member except the first. After "{" alone, out.size() is 1.
    for (const auto& [name, raw] : members) out += (out.size() > 1 ? "," : "") + we::test::json_string(name) + ":" + raw;
    return out + "}";
  }
};

// The result of one decision, with the bundle released at scope end.
struct Opened {
  // The outcome and the three outputs the decision writes, as separate fields so refusals can be
  // checked for wiping them.
  we_outcome outcome{};
  std::array<unsigned char, WE_SESSION_NONCE_BYTES> nonce{};
  uint64_t counter = 0;
  we_apdu_bundle bundle{};
  Opened() = default;
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
  // Releases whatever bundle the decision handed back. For a refusal the bundle is expected to be
  // empty.
  ~Opened() { we_apdu_bundle_destroy(&bundle); }
  // An exact match of code and all three detail texts. The retryable, PC/SC, limit and
  // actual-bytes details must also all be absent, because no signed-command outcome carries them.
  bool matches(const Expect& e) const {
    auto same = [](const char* a, const char* b) {
      return (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && std::strcmp(a, b) == 0);
    };
    return outcome.code == e.code && same(outcome.detail.operation, e.operation) &&
           same(outcome.detail.field, e.field) && same(outcome.detail.reason, e.reason) &&
           !outcome.detail.hasRetryable && !outcome.detail.hasPcscCode && !outcome.detail.hasLimitBytes &&
           !outcome.detail.hasActualBytes;
  }
  // True when the decision wrote zeros over the nonce and counter and left the bundle empty.
  // World::open pre-fills non-zero values, so a leftover is detected.
  bool outputs_clear() const {
    return sodium_is_zero(nonce.data(), nonce.size()) == 1 && counter == 0 && bundle.count == 0 &&
           bundle.commands == nullptr && bundle.json.items == nullptr;
  }
};

// A key store with envelope record "env-1", a session snapshot bound to the shared 2048-bit
// key with a card identity, and a command valid against both at kNow.
struct World {
  MemoryKeyStore store;
  // A fresh 32-byte envelope secret per World. A command sealed in one World does not open in
  // another.
  Bytes secret = random_bytes(32);
  // The shared 2048-bit key that signs the commands and is bound to the snapshot.
  const TestRsaKey* key = &TestRsaKey::shared(2048);
  we_security_session snapshot{};
  uint64_t now = kNow;

  // Builds the state a default command passes against: an active session at counter 1 with a
  // random nonce, the key bound, and the card identity of kCardUuid then kZemoId.
  World() {
    store.put(WE_KEY_KIND_ENVELOPE, "user/env-1", RecordBuilder::envelope("env-1", secret).text());
    snapshot.active = 1;
    randombytes_buf(snapshot.nonce, sizeof snapshot.nonce);
    snapshot.next_counter = 1;
    bind_key(*key);
    // 32 bytes, the card UUID's 16 followed by the zemo id's 16. A signed identity must equal
    // this, unless it is all zero.
    const Bytes identity = uuid_bytes(std::string(kCardUuid) + kZemoId);
    std::memcpy(snapshot.card_identity, identity.data(), identity.size());
    snapshot.has_card_identity = 1;
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;
  ~World() { we_security_session_end(&snapshot); }

  // Binds k as the session's signing key, with zeroed metadata whose id is the key's own id. Zero
  // activation and expiry times let the key pass the time checks at kNow.
  void bind_key(const TestRsaKey& k) {
    snapshot.signing_key.public_key = public_key_of(k);
    std::memset(&snapshot.signing_key.meta, 0, sizeof snapshot.signing_key.meta);
    std::strcpy(snapshot.signing_key.meta.id, snapshot.signing_key.public_key.key_id);
    snapshot.has_signing_key = 1;
  }

  // A command valid against this World: signed by the bound key, for the snapshot's nonce and next
  // counter, and sealed with the World's secret.
  Command command() const {
    Command c;
    c.signed_values.signing_key_id = key->key_id();
    c.signed_values.nonce.assign(snapshot.nonce, snapshot.nonce + sizeof snapshot.nonce);
    c.signed_values.counter = snapshot.next_counter;
    c.signer = key;
    c.envelope_secret = secret;
    return c;
  }

  // Runs one decision against a snapshot instead of a table connection. A refusal here never
  // changes the snapshot, which AcceptsAValidCommand also checks for acceptance.
  void open(const Command& c, Opened* out) const {
    const std::string envelope = c.envelope();
    Json signature(c.signature_json());
    EXPECT_NE(signature.object(), nullptr);
    // A null signature object stands for a request without one. The envelope is passed with its
    // length, and kContract is the version the bridge expects.
    we_signed_command_request request{c.no_signature ? nullptr : signature.object(), envelope.data(),
                                      envelope.size(), kContract};
    // Stale values in the outputs must not survive a refusal.
    std::memset(out->nonce.data(), 0xAA, out->nonce.size());
    // 77, like the 0xAA nonce fill, is only a marker that differs from the zero a refusal must
    // leave.
    out->counter = 77;
    we_signed_command_open_snapshot(&out->outcome, store.table(), &snapshot, &request, now, out->nonce.data(),
                                    &out->bundle, &out->counter);
  }
};

// A signing record under the id "fallback", carrying the key's SPKI and the given state. The
// decision rereads it for fallback-keyed sessions.
std::string signing_record(const TestRsaKey& key, const char* state = "active") {
  return RecordBuilder::signing("fallback", key.spki()).set_string("state", state).text();
}

// ---- Envelope ------------------------------------------------------------------------

class EnvelopeOpen : public ::testing::Test {
 protected:
  // libsodium must be initialised before randombytes_buf and the AEAD calls.
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
  // Resets the allocation hook even when a test fails midway, so later tests allocate normally.
  void TearDown() override { we_signed_command_guarded_alloc_hook = nullptr; }
  Bytes secret = random_bytes(32);

  // Opens text with the fixture's secret and checks the output contract. On success the release
  // call must null the pointer and zero the length. On any failure both outputs must already be
  // null and zero.
  we_envelope_result open(const std::string& text, std::string* plaintext = nullptr) {
    // Deliberately non-null pointer and non-zero length, so a failure path that leaves outputs
    // untouched is caught.
    unsigned char* out = reinterpret_cast<unsigned char*>(1);
    size_t length = 99;
    const we_envelope_result r = we_envelope_open(text.data(), text.size(), secret.data(), &out, &length);
    if (r == WE_ENVELOPE_OK) {
      if (plaintext != nullptr) plaintext->assign(reinterpret_cast<const char*>(out), length);
      we_envelope_plaintext_release(&out, &length);
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(length, 0u);
    } else {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(length, 0u);
    }
    return r;
  }
};

TEST_F(EnvelopeOpen, TheNonceCharactersAreBothNonceAndAssociatedData) {
  // Covers an empty plaintext (tag only), one byte, the bundle, and a 70000-byte text.
  for (const std::string plaintext : {std::string(), std::string("x"), kBundle, std::string(70000, 'q')}) {
    std::string opened;
    ASSERT_EQ(open(seal(secret, kEnvelopeNonce, plaintext, kEnvelopeNonce), &opened), WE_ENVELOPE_OK);
    EXPECT_EQ(opened, plaintext);
  }
  // Other associated data (empty, or the hex-decoded nonce) does not authenticate.
  EXPECT_EQ(open(seal(secret, kEnvelopeNonce, kBundle, "")), WE_ENVELOPE_AUTH_FAILED);
  // The nonce's 24 hex characters parsed as 12 bytes through the dash-skipping parser. Using them
  // as associated data must not authenticate.
  const Bytes decoded = uuid_bytes("01234567-89ab-cdef-0123-4567");
  EXPECT_EQ(open(seal(secret, kEnvelopeNonce, kBundle, std::string(decoded.begin(), decoded.end()))),
            WE_ENVELOPE_AUTH_FAILED);
}

TEST_F(EnvelopeOpen, RefusesMalformedAndUnauthenticatedText) {
  const std::string good = seal(secret, kEnvelopeNonce, kBundle, kEnvelopeNonce);
  auto flip = [](std::string text, size_t at) {
    text[at] = text[at] == 'A' ? 'B' : 'A';
    return text;
  };
  std::string aad_changed = good;
  // Position 5 is inside the 24 nonce characters. The text stays well-formed, but the nonce and
  // associated data both change, so this is an authentication failure rather than malformed text.
  aad_changed[5] = aad_changed[5] == 'a' ? 'b' : 'a';  // still lowercase hex
  struct Case {
    const char* name;
    std::string text;
    we_envelope_result result;
  };
  // The nonce plus 23 characters, one below the 48 of a tag-only envelope.
  const std::vector<Case> cases = {
      {"47 characters", good.substr(0, 24) + std::string(23, 'A'), WE_ENVELOPE_MALFORMED},
      {"uppercase A in the nonce", "A" + good.substr(1), WE_ENVELOPE_MALFORMED},
      {"non-hex in the nonce", "g" + good.substr(1), WE_ENVELOPE_MALFORMED},
      {"Base64 part not a multiple of 4", good + "A", WE_ENVELOPE_MALFORMED},
      {"URL-safe Base64", good.substr(0, 24) + "-" + good.substr(25), WE_ENVELOPE_MALFORMED},
      {"nonce character changed", aad_changed, WE_ENVELOPE_AUTH_FAILED},
      {"ciphertext changed", flip(good, 30), WE_ENVELOPE_AUTH_FAILED},
      {"tag changed", flip(good, good.size() - 6), WE_ENVELOPE_AUTH_FAILED},
      {"tag only, from another key", seal(random_bytes(32), kEnvelopeNonce, "", kEnvelopeNonce),
       WE_ENVELOPE_AUTH_FAILED},
      {"another key", seal(random_bytes(32), kEnvelopeNonce, kBundle, kEnvelopeNonce), WE_ENVELOPE_AUTH_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(open(c.text), c.result);
  }
}

void* no_guarded_memory(size_t) { return nullptr; }

// When the guarded buffer for the plaintext cannot be had, the result is NO_MEMORY, not an
// authentication result.
TEST_F(EnvelopeOpen, GuardedAllocationFailureIsOutOfMemory) {
  we_signed_command_guarded_alloc_hook = no_guarded_memory;
  EXPECT_EQ(open(seal(secret, kEnvelopeNonce, kBundle, kEnvelopeNonce)), WE_ENVELOPE_NO_MEMORY);
}

// Each null input or output is refused as malformed before anything is read.
TEST_F(EnvelopeOpen, NullArgumentsAreMalformed) {
  const std::string good = seal(secret, kEnvelopeNonce, kBundle, kEnvelopeNonce);
  unsigned char* out = nullptr;
  size_t length = 0;
  EXPECT_EQ(we_envelope_open(nullptr, good.size(), secret.data(), &out, &length), WE_ENVELOPE_MALFORMED);
  EXPECT_EQ(we_envelope_open(good.data(), good.size(), nullptr, &out, &length), WE_ENVELOPE_MALFORMED);
  EXPECT_EQ(we_envelope_open(good.data(), good.size(), secret.data(), nullptr, &length), WE_ENVELOPE_MALFORMED);
  EXPECT_EQ(we_envelope_open(good.data(), good.size(), secret.data(), &out, nullptr), WE_ENVELOPE_MALFORMED);
  // Releasing with null arguments, or with a null length, must simply return.
  we_envelope_plaintext_release(nullptr, nullptr);
  we_envelope_plaintext_release(&out, nullptr);
}

// ---- Signed input --------------------------------------------------------------------

struct FieldsOf {
  // Holds the values by copy. The pointers in fields point into these strings, so they stay valid
  // as long as this object does.
  SignedValues values;
  we_signed_input_fields fields{};
  explicit FieldsOf(SignedValues v) : values(std::move(v)) { refresh(); }
  // Re-derives every field from values. Cases that change values must call it again, while cases
  // that poke fields directly bypass the values on purpose.
  void refresh() {
    fields.contract_version = values.contract.data();
    fields.contract_version_length = values.contract.size();
    fields.signing_key_id = values.signing_key_id.data();
    fields.signing_key_id_length = values.signing_key_id.size();
    fields.envelope_key_id = values.envelope_key_id.data();
    fields.envelope_key_id_length = values.envelope_key_id.size();
    // Copies as many nonce bytes as the field holds, which requires values.nonce to be at least
    // that long. The 32 random bytes from sample_values are enough.
    std::memcpy(fields.nonce, values.nonce.data(), sizeof fields.nonce);
    fields.counter = values.counter;
    const Bytes card = uuid_bytes(values.card_uuid);
    const Bytes zemo = uuid_bytes(values.zemo_id);
    std::memcpy(fields.card_uuid, card.data(), sizeof fields.card_uuid);
    std::memcpy(fields.zemo_id, zemo.data(), sizeof fields.zemo_id);
    fields.expires_at_ms = values.expires_at;
    fields.plaintext = reinterpret_cast<const unsigned char*>(values.plaintext.data());
    fields.plaintext_length = values.plaintext.size();
  }
};

// Values chosen to expose byte order: a key id using '_', '.' and '-', distinct bytes in the
// counter and expiry, and a random nonce.
SignedValues sample_values() {
  SignedValues v;
  v.signing_key_id = "Sk_1.x-Z";
  v.nonce = random_bytes(32);
  // Masking with 2^53 - 1 clears the top byte and keeps the rest: 0x0002030405060708, a valid
  // counter whose eight bytes can be told apart.
  v.counter = 0x0102030405060708 & kMaxInteger;
  // 0x001F2E3D4C5B6A79 is below 2^53, so it is a valid expiry with seven distinct non-zero bytes.
  v.expires_at = 0x001F2E3D4C5B6A79;
  return v;
}

// Compares the library's output with SignedValues::input for empty, one-character and full
// plaintexts. It also checks the size query with a null buffer, the exact-size write and the
// refusal of a buffer one byte short.
TEST(SignedInput, IsTheFieldsInOrderBigEndianWithoutPadding) {
  for (const std::string plaintext : {std::string(), std::string("["), kBundle}) {
    SCOPED_TRACE(plaintext);
    SignedValues v = sample_values();
    v.plaintext = plaintext;
    FieldsOf f(v);
    const Bytes expected = v.input();
    // With contract "v1", key id "Sk_1.x-Z" and "env-1", the fixed 116 bytes plus 2 + 8 + 5 come
    // to 131 bytes before the plaintext.
    ASSERT_EQ(expected.size(), 116 + v.contract.size() + v.signing_key_id.size() + v.envelope_key_id.size() +
                                   plaintext.size());
    ASSERT_EQ(we_build_signed_input(&f.fields, nullptr, 0), static_cast<int64_t>(expected.size()));
    // Eight extra 0xEE bytes follow the expected length, so any write past the declared capacity
    // would show.
    Bytes out(expected.size() + 8, 0xEE);
    ASSERT_EQ(we_build_signed_input(&f.fields, out.data(), expected.size()), static_cast<int64_t>(expected.size()));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(expected.size())), expected);
    EXPECT_EQ(out[expected.size()], 0xEE);  // nothing written past the end
    // A capacity one short is refused entirely, with -1 and not a partial length.
    EXPECT_EQ(we_build_signed_input(&f.fields, out.data(), expected.size() - 1), -1);
  }
  // An empty plaintext may come without a pointer.
  FieldsOf f(sample_values());
  // With a null pointer and length 0, the build still succeeds, since the 4-byte zero length is
  // all the plaintext contributes.
  f.fields.plaintext = nullptr;
  f.fields.plaintext_length = 0;
  EXPECT_GT(we_build_signed_input(&f.fields, nullptr, 0), 0);
}

TEST(SignedInput, RefusesInvalidFieldsAndAcceptsTheLimits) {
  // One byte over the plaintext limit. Its substr(1) is exactly the limit, which is accepted.
  const std::string big(WE_SIGNED_INPUT_MAX_PLAINTEXT + 1, ' ');
  struct Case {
    const char* name;
    std::function<void(FieldsOf*)> change;
    bool valid;
  };
  // Each case changes one field from sample_values. The boundary pairs (64/65 key id characters,
  // 2^53 - 1 and 2^53, the plaintext limit and one over) show where each range ends.
  const std::vector<Case> cases = {
      {"as given", [](FieldsOf*) {}, true},
      {"empty contract version", [](FieldsOf* f) { f->fields.contract_version_length = 0; }, false},
      {"null contract version", [](FieldsOf* f) { f->fields.contract_version = nullptr; }, false},
      {"empty signing key id", [](FieldsOf* f) { f->fields.signing_key_id_length = 0; }, false},
      {"signing key id of 64", [](FieldsOf* f) { f->values.signing_key_id = std::string(64, 'k'); f->refresh(); }, true},
      {"signing key id of 65", [](FieldsOf* f) { f->values.signing_key_id = std::string(65, 'k'); f->refresh(); }, false},
      {"signing key id with '/'", [](FieldsOf* f) { f->values.signing_key_id = "a/b"; f->refresh(); }, false},
      {"envelope key id with a space", [](FieldsOf* f) { f->values.envelope_key_id = "a b"; f->refresh(); }, false},
      {"null envelope key id", [](FieldsOf* f) { f->fields.envelope_key_id = nullptr; }, false},
      {"counter 0", [](FieldsOf* f) { f->fields.counter = 0; }, false},
      {"counter 2^53 - 1", [](FieldsOf* f) { f->values.counter = kMaxInteger; f->refresh(); }, true},
      {"counter 2^53", [](FieldsOf* f) { f->fields.counter = kMaxInteger + 1; }, false},
      {"expiry 0", [](FieldsOf* f) { f->fields.expires_at_ms = 0; }, false},
      {"expiry 2^53", [](FieldsOf* f) { f->fields.expires_at_ms = kMaxInteger + 1; }, false},
      {"plaintext of 1048576", [&](FieldsOf* f) { f->values.plaintext = big.substr(1); f->refresh(); }, true},
      {"plaintext of 1048577", [&](FieldsOf* f) { f->values.plaintext = big; f->refresh(); }, false},
      {"plaintext without pointer", [](FieldsOf* f) { f->fields.plaintext = nullptr; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FieldsOf f(sample_values());
    c.change(&f);
    const int64_t size = we_build_signed_input(&f.fields, nullptr, 0);
    // A refused field gives -1 both for the size query and for a 2 MiB buffer, so the refusal does
    // not depend on the capacity.
    if (!c.valid) {
      EXPECT_EQ(size, -1);
      Bytes out(2 * 1024 * 1024);
      EXPECT_EQ(we_build_signed_input(&f.fields, out.data(), out.size()), -1);
      continue;
    }
    ASSERT_GT(size, 0);
    Bytes out(static_cast<size_t>(size));
    ASSERT_EQ(we_build_signed_input(&f.fields, out.data(), out.size()), size);
    EXPECT_EQ(out, f.values.input());
  }
  // A null fields pointer is refused the same way.
  EXPECT_EQ(we_build_signed_input(nullptr, nullptr, 0), -1);
}

// ---- Signature -----------------------------------------------------------------------

class SignatureVerify : public ::testing::TestWithParam<unsigned> {
 protected:
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
  void TearDown() override { we_signed_command_guarded_alloc_hook = nullptr; }
};

TEST_P(SignatureVerify, AcceptsSalt32AndRefusesEveryOtherSaltLength) {
  const TestRsaKey& key = TestRsaKey::shared(GetParam());
  const we_public_key pub = public_key_of(key);
  // The loaded key's modulus length must equal the key's own size in bytes (256, 384 or 512 for
  // the three sizes), because the length checks below rely on it.
  ASSERT_EQ(pub.modulus_len, key.modulus_bytes());
  const Bytes message = random_bytes(300);
  const Bytes good = pss_sign(key, message, 32);
  EXPECT_EQ(we_signature_verify(&pub, message.data(), message.size(), good.data(), good.size()), WE_VERIFY_OK);
  // The helper's own signer (salt = hash length) agrees.
  const Bytes helper = key.sign_pss_sha256(message.data(), message.size());
  EXPECT_EQ(we_signature_verify(&pub, message.data(), message.size(), helper.data(), helper.size()), WE_VERIFY_OK);
  // Salt lengths around and far from 32, up to the largest the modulus allows, are all valid PSS
  // signatures. The verifier still refuses each of them as FAILED, not as a bad length.
  for (int salt : {0, 20, 31, 33, max_salt(key)}) {
    SCOPED_TRACE("salt " + std::to_string(salt));
    const Bytes other = pss_sign(key, message, salt);
    EXPECT_EQ(we_signature_verify(&pub, message.data(), message.size(), other.data(), other.size()),
              WE_VERIFY_FAILED);
  }
  // Changing one bit of the message, or of the signature, fails the verification.
  Bytes changed = message;
  changed[0] ^= 1;
  EXPECT_EQ(we_signature_verify(&pub, changed.data(), changed.size(), good.data(), good.size()), WE_VERIFY_FAILED);
  Bytes flipped = good;
  flipped[flipped.size() / 2] ^= 0x10;
  EXPECT_EQ(we_signature_verify(&pub, message.data(), message.size(), flipped.data(), flipped.size()),
            WE_VERIFY_FAILED);
  // Exactly the modulus length, and nothing is read beyond it.
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_EQ(we_signature_verify(&pub, message.data(), message.size(), longer.data(), longer.size()),
            WE_VERIFY_BAD_LENGTH);
  EXPECT_EQ(we_signature_verify(&pub, message.data(), message.size(), good.data() + 1, good.size() - 1),
            WE_VERIFY_BAD_LENGTH);
}

// Runs the salt test for 2048-, 3072- and 4096-bit keys, named Rsa2048 and so on.
INSTANTIATE_TEST_SUITE_P(KeySizes, SignatureVerify, ::testing::Values(2048u, 3072u, 4096u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                           return "Rsa" + std::to_string(info.param);
                         });

TEST(SignatureVerifyKey, UnusableKeysAndArgumentsAreRefused) {
  ASSERT_GE(sodium_init(), 0);
  const TestRsaKey& key = TestRsaKey::shared(2048);
  const Bytes message = random_bytes(10);
  const Bytes good = pss_sign(key, message, 32);
  we_public_key pub = public_key_of(key);
  // A null key, a null signature, or a null message with a non-zero length are argument errors,
  // not failed verifications.
  EXPECT_EQ(we_signature_verify(nullptr, message.data(), message.size(), good.data(), good.size()),
            WE_VERIFY_BAD_ARGUMENT);
  EXPECT_EQ(we_signature_verify(&pub, message.data(), message.size(), nullptr, good.size()), WE_VERIFY_BAD_ARGUMENT);
  EXPECT_EQ(we_signature_verify(&pub, nullptr, 1, good.data(), good.size()), WE_VERIFY_BAD_ARGUMENT);
  // A key structure whose modulus length does not match its DER.
  we_public_key lying = pub;
  // Claims 384 bytes (3072 bits) while the DER is a 2048-bit key. A signature of the claimed
  // length must still be refused as an argument error, because the DER's modulus is what counts.
  lying.modulus_len = 384;
  const Bytes long_signature(384, 1);
  EXPECT_EQ(we_signature_verify(&lying, message.data(), message.size(), long_signature.data(), long_signature.size()),
            WE_VERIFY_BAD_ARGUMENT);
  // An EC key in the structure (the loader refuses those; the verifier does too).
  const Bytes ec = we::test::ec_p256_spki();
  we_public_key ec_key = pub;
  std::memcpy(ec_key.spki, ec.data(), ec.size());
  ec_key.spki_len = ec.size();
  EXPECT_EQ(we_signature_verify(&ec_key, message.data(), message.size(), good.data(), good.size()),
            WE_VERIFY_BAD_ARGUMENT);
  // A zeroed structure whose modulus length alone matches has no key to parse, so it is an
  // argument error.
  we_public_key empty{};
  empty.modulus_len = good.size();
  EXPECT_EQ(we_signature_verify(&empty, message.data(), message.size(), good.data(), good.size()),
            WE_VERIFY_BAD_ARGUMENT);
  // An empty message is a message.
  const Bytes none;
  // A signature over zero bytes verifies with a null message pointer and length 0.
  const Bytes over_nothing = pss_sign(key, none, 32);
  EXPECT_EQ(we_signature_verify(&pub, nullptr, 0, over_nothing.data(), over_nothing.size()), WE_VERIFY_OK);
}

// Keys are parsed once and kept while the next check uses the same DER: switching keys,
// a refused key between two good ones, and a key structure whose length lies about its
// DER all give the answer a fresh parse would.
TEST(SignatureVerifyKey, KeysInTurnAreEachCheckedWithTheirOwnModulus) {
  ASSERT_GE(sodium_init(), 0);
  const TestRsaKey& a = TestRsaKey::shared(2048);
  const TestRsaKey& b = TestRsaKey::shared(3072);
  const std::unique_ptr<TestRsaKey> c = TestRsaKey::generate(2048);
  const Bytes message = random_bytes(64);
  const Bytes by_a = pss_sign(a, message, 32);
  const Bytes by_b = pss_sign(b, message, 32);
  const Bytes by_c = pss_sign(*c, message, 32);
  const we_public_key key_a = public_key_of(a);
  const we_public_key key_b = public_key_of(b);
  const we_public_key key_c = public_key_of(*c);
  we_public_key ec_key = key_a;
  const Bytes ec = we::test::ec_p256_spki();
  std::memcpy(ec_key.spki, ec.data(), ec.size());
  ec_key.spki_len = ec.size();
  we_public_key lying = key_a;
  lying.modulus_len = 384;
  auto verify = [&](const we_public_key& key, const Bytes& signature) {
    return we_signature_verify(&key, message.data(), message.size(), signature.data(), signature.size());
  };
  // Two rounds of the same sequence. The second starts right after a good key_a check, so reusing
  // a key still held from the round before is checked too.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(verify(key_a, by_a), WE_VERIFY_OK);
    // Keys a and c are both 2048 bits, so this failure can only come from the modulus itself, not
    // from a length check.
    EXPECT_EQ(verify(key_c, by_a), WE_VERIFY_FAILED);  // same size, other modulus
    EXPECT_EQ(verify(key_c, by_c), WE_VERIFY_OK);
    EXPECT_EQ(verify(key_a, by_c), WE_VERIFY_FAILED);
    EXPECT_EQ(verify(key_b, by_b), WE_VERIFY_OK);
    EXPECT_EQ(verify(ec_key, by_a), WE_VERIFY_BAD_ARGUMENT);
    EXPECT_EQ(verify(key_a, by_a), WE_VERIFY_OK);
    EXPECT_EQ(verify(lying, by_b), WE_VERIFY_BAD_ARGUMENT);  // 384 bytes, but the DER is a's
    EXPECT_EQ(verify(key_a, by_a), WE_VERIFY_OK);
  }
}

// Checks the combined call that builds the signed input from fields, then verifies it: success, a
// short signature, a changed counter, and fields that cannot be built.
TEST(SignatureVerifySignedCommand, BuildsTheInputVerifiesAndReportsEachFailure) {
  ASSERT_GE(sodium_init(), 0);
  const TestRsaKey& key = TestRsaKey::shared(2048);
  const we_public_key pub = public_key_of(key);
  SignedValues v = sample_values();
  v.signing_key_id = key.key_id();
  FieldsOf f(v);
  const Bytes good = pss_sign(key, v.input(), 32);
  EXPECT_EQ(we_signature_verify_signed_command(&pub, &f.fields, good.data(), good.size()), WE_VERIFY_OK);
  EXPECT_EQ(we_signature_verify_signed_command(&pub, &f.fields, good.data(), good.size() - 1), WE_VERIFY_BAD_LENGTH);
  // A copy whose counter is one higher builds a different input, so the good signature fails over
  // it.
  FieldsOf other(v);
  other.fields.counter += 1;
  EXPECT_EQ(we_signature_verify_signed_command(&pub, &other.fields, good.data(), good.size()), WE_VERIFY_FAILED);
  // An expiry of 0 cannot be built into an input. The combined call reports that as FAILED, not as
  // an argument error.
  FieldsOf unbuildable(v);
  unbuildable.fields.expires_at_ms = 0;
  EXPECT_EQ(we_signature_verify_signed_command(&pub, &unbuildable.fields, good.data(), good.size()),
            WE_VERIFY_FAILED);
  // The signed input is hashed as it is laid out: no memory is needed.
  we_signed_command_guarded_alloc_hook = no_guarded_memory;
  we_alloc_fail_after_here(0);
  EXPECT_EQ(we_signature_verify_signed_command(&pub, &f.fields, good.data(), good.size()), WE_VERIFY_OK);
  we_alloc_fail_after_here(-1);
  we_signed_command_guarded_alloc_hook = nullptr;
  // A null key is reported as a bad argument even when the fields are good.
  EXPECT_EQ(we_signature_verify_signed_command(nullptr, &f.fields, good.data(), good.size()), WE_VERIFY_BAD_ARGUMENT);
}

// ---- Deciding a command --------------------------------------------------------------

class SignedCommandOpen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
  void TearDown() override { we_signed_command_guarded_alloc_hook = nullptr; }
};

TEST_F(SignedCommandOpen, AcceptsAValidCommandAndHandsBackBundleNonceAndCounter) {
  World world;
  // Starting at counter 5 shows that the counter handed back is the signed one, and the snapshot's
  // counter stays 5 afterwards.
  world.snapshot.next_counter = 5;
  Command c = world.command();
  Opened out;
  world.open(c, &out);
  // Acceptance hands back a copy of the session nonce and the counter, so the caller can consume
  // exactly that counter of exactly that session later.
  ASSERT_TRUE(out.matches(kAccepted)) << describe(out.outcome);
  EXPECT_EQ(0, std::memcmp(out.nonce.data(), world.snapshot.nonce, out.nonce.size()));
  EXPECT_EQ(out.counter, 5u);
  ASSERT_EQ(out.bundle.count, 1u);
  EXPECT_EQ(std::string(out.bundle.commands[0].name, out.bundle.commands[0].nameLength), "Select");
  EXPECT_EQ(out.bundle.commands[0].apduLength, 12u);
  // Nothing is consumed: the snapshot is what it was.
  EXPECT_EQ(world.snapshot.next_counter, 5u);
}

// One refusal per step, in the order the steps are taken; each case breaks one thing of
// an otherwise valid command.
TEST_F(SignedCommandOpen, RefusesEachStepWithItsCodeAndDetail) {
  using Setup = std::function<void(World*, Command*)>;
  struct Case {
    const char* name;
    Setup setup;
    Expect expect;
  };
  // A key of another size, whose id differs from the session key's.
  const TestRsaKey& other_key = TestRsaKey::shared(3072);
  // Empties the store and puts back only the given envelope record, so nothing else is found.
  auto replace_envelope_record = [](World* w, const RecordBuilder& record) {
    w->store.clear();
    w->store.put(WE_KEY_KIND_ENVELOPE, "user/env-1", record.text());
  };
  // Marks the session as keyed by the fallback record. The decision then rereads "user/fallback"
  // from the store for every command, and World stores no such record unless a case puts one.
  auto fallback_session = [](World* w) {
    w->snapshot.key_from_fallback = 1;
    std::strcpy(w->snapshot.signing_key.meta.id, "fallback");
  };
  const std::vector<Case> cases = {
      // 0
      {"no signature object", [](World*, Command* c) { c->no_signature = true; },
       signature_invalid("missing")},
      // 2
      {"other contract version",
       [](World*, Command* c) { c->signed_values.contract = "v2"; },
       {WE_ERROR_INVALID_REQUEST, nullptr, "contractVersion", "version_mismatch"}},
      {"contract version missing", [](World*, Command* c) { c->send("contractVersion", ""); },
       {WE_ERROR_INVALID_REQUEST, nullptr, "contractVersion", "version_mismatch"}},
      {"contract version of 33 characters",
       [](World*, Command* c) { c->send("contractVersion", "\"v" + std::string(32, '1') + "\""); },
       {WE_ERROR_INVALID_REQUEST, nullptr, "contractVersion", "version_mismatch"}},
      // 3
      {"envelope key id of 65 characters",
       [](World*, Command* c) { c->send("envelopeKeyId", "\"" + std::string(65, 'e') + "\""); },
       envelope_invalid("key_unavailable")},
      {"envelope key id a number", [](World*, Command* c) { c->send("envelopeKeyId", "7"); },
       envelope_invalid("key_unavailable")},
      // 4
      {"envelope key missing", [](World* w, Command*) { w->store.clear(); }, envelope_invalid("key_unavailable")},
      {"envelope key revoked",
       [&](World* w, Command*) {
         // The same record and secret with state "revoked". The key is refused as revoked, not as
         // unavailable.
         replace_envelope_record(w, RecordBuilder::envelope("env-1", w->secret).set_string("state", "revoked"));
       },
       envelope_invalid("key_revoked")},
      {"key store unavailable",
       [](World* w, Command*) { w->store.force_result(WE_KEY_STORE_UNAVAILABLE); },
       envelope_invalid("key_unavailable")},
      {"envelope record malformed",
       [](World* w, Command*) { w->store.put(WE_KEY_KIND_ENVELOPE, "user/env-1", "{}"); },
       envelope_invalid("key_unavailable")},
      // 5
      {"envelope key not yet active",
       [&](World* w, Command*) {
         // Activation 1 ms after now gives key_unavailable, while an expiry equal to now (next
         // case) gives key_revoked.
         replace_envelope_record(w, RecordBuilder::envelope("env-1", w->secret).set("activatedAt",
                                                                                    std::to_string(kNow + 1)));
       },
       envelope_invalid("key_unavailable")},
      {"envelope key expired",
       [&](World* w, Command*) {
         // An expiresAt equal to now already counts as expired.
         replace_envelope_record(w, RecordBuilder::envelope("env-1", w->secret).set("expiresAt", std::to_string(kNow)));
       },
       envelope_invalid("key_revoked")},
      // 6
      {"envelope tag altered",
       [](World*, Command* c) {
         // Six characters from the end lies in the Base64 of the tag. The 'A'/'B' swap keeps the
         // text valid Base64.
         c->tamper_envelope = [](std::string* t) { (*t)[t->size() - 6] = (*t)[t->size() - 6] == 'A' ? 'B' : 'A'; };
       },
       envelope_invalid("authentication_failed")},
      {"envelope associated data altered", [](World*, Command* c) { c->envelope_aad = "0123456789abcdef01234568"; },
       envelope_invalid("authentication_failed")},
      {"envelope of 47 characters",
       [](World*, Command* c) { c->tamper_envelope = [](std::string* t) { *t = t->substr(0, 47); }; },
       envelope_invalid("authentication_failed")},
      {"envelope nonce with an uppercase A",
       [](World*, Command* c) { c->tamper_envelope = [](std::string* t) { (*t)[0] = 'A'; }; },
       envelope_invalid("authentication_failed")},
      {"envelope sealed with another key", [](World*, Command* c) { c->envelope_secret = random_bytes(32); },
       envelope_invalid("authentication_failed")},
      // 7
      {"session without a signing key", [](World* w, Command*) { w->snapshot.has_signing_key = 0; },
       signature_invalid("key_unavailable")},
      // 8
      {"signing key id of another key",
       [&](World*, Command* c) { c->signed_values.signing_key_id = other_key.key_id(); },
       signature_invalid("key_mismatch")},
      {"signing key id of 65 characters",
       [](World*, Command* c) { c->send("signingKeyId", "\"" + std::string(65, 'k') + "\""); },
       signature_invalid("key_mismatch")},
      {"signing key id a prefix of the session key's",
       [](World* w, Command* c) {
         // The first 21 characters of the session key's id. A prefix is refused as key_mismatch,
         // so the ids are compared whole.
         c->signed_values.signing_key_id = std::string(w->snapshot.signing_key.public_key.key_id).substr(0, 21);
       },
       signature_invalid("key_mismatch")},
      // 9
      {"fallback record revoked after connect",
       [&](World* w, Command*) {
         // A fallback-keyed session that has its record back but revoked. The record's state is
         // read at decision time, not taken from connect.
         fallback_session(w);
         w->store.put(WE_KEY_KIND_SIGNING, "user/fallback", signing_record(*w->key, "revoked"));
       },
       signature_invalid("key_revoked")},
      {"fallback record deleted after connect", [&](World* w, Command*) { fallback_session(w); },
       signature_invalid("key_revoked")},
      {"fallback record replaced by another key",
       [&](World* w, Command*) {
         fallback_session(w);
         // The record is now active but carries another key. The key bound at connect no longer
         // matches, and that is refused as key_revoked.
         w->store.put(WE_KEY_KIND_SIGNING, "user/fallback", signing_record(other_key));
       },
       signature_invalid("key_revoked")},
      {"fallback record expired since connect",
       [&](World* w, Command*) {
         fallback_session(w);
         // The record's expiresAt equal to now counts as expired.
         w->store.put(WE_KEY_KIND_SIGNING, "user/fallback",
                      RecordBuilder::signing("fallback", w->key->spki()).set("expiresAt", std::to_string(kNow)).text());
       },
       signature_invalid("key_revoked")},
      // 10
      {"session key expired",
       [](World* w, Command*) { w->snapshot.signing_key.meta.expires_at_ms = kNow; },
       signature_invalid("key_revoked")},
      {"session key not yet active",
       [](World* w, Command*) { w->snapshot.signing_key.meta.activated_at_ms = kNow + 1; },
       signature_invalid("key_unavailable")},
      {"session key revoked",
       [](World* w, Command*) { w->snapshot.signing_key.meta.state = WE_KEY_STATE_REVOKED; },
       signature_invalid("key_revoked")},
      // 11
      {"nonce of 42 characters",
       [](World* w, Command* c) { c->send("sessionNonce", "\"" + base64url(w->snapshot.nonce, 31) + "A\""); },
       signature_invalid("verification_failed")},
      {"nonce padded", [](World* w, Command* c) {
         // Appends one padding character to the nonce's Base64url text. Padded text is not
         // accepted.
         c->send("sessionNonce", "\"" + base64url(w->snapshot.nonce, 32) + "=\"");
       },
       signature_invalid("verification_failed")},
      {"counter 0", [](World*, Command* c) { c->send("sessionCounter", "0"); },
       signature_invalid("verification_failed")},
      {"counter 2^53", [](World*, Command* c) { c->send("sessionCounter", "9007199254740992"); },
       signature_invalid("verification_failed")},
      {"counter a string", [](World*, Command* c) { c->send("sessionCounter", "\"1\""); },
       signature_invalid("verification_failed")},
      {"cardUuid in upper case",
       [](World*, Command* c) { c->send("cardUuid", "\"00112233-4455-6677-8899-AABBCCDDEEFF\""); },
       signature_invalid("verification_failed")},
      {"zemoId without dashes",
       [](World*, Command* c) { c->send("zemoId", "\"f0e1d2c3b4a5968778695a4b3c2d1e0f0000\""); },
       signature_invalid("verification_failed")},
      {"zemoId with a trailing character",
       [](World*, Command* c) { c->send("zemoId", std::string("\"") + kZemoId + "0\""); },
       signature_invalid("verification_failed")},
      {"expiry 0", [](World*, Command* c) { c->send("expiresAt", "0"); }, signature_invalid("verification_failed")},
      // 12
      {"signature of 255 bytes",
       [](World*, Command* c) { c->tamper_signature = [](Bytes* s) { s->pop_back(); }; },
       signature_invalid("bad_length")},
      {"signature of 257 bytes",
       [](World*, Command* c) { c->tamper_signature = [](Bytes* s) { s->push_back(0); }; },
       signature_invalid("bad_length")},
      {"signature value not Base64", [](World*, Command* c) { c->send("value", "\"####\""); },
       signature_invalid("bad_length")},
      {"signature value of 513 bytes",
       [](World*, Command* c) { c->send("value", "\"" + base64(Bytes(513, 7)) + "\""); },
       signature_invalid("bad_length")},
      // 13
      {"salt length 20", [](World*, Command* c) { c->salt = 20; }, signature_invalid("verification_failed")},
      {"salt length 0", [](World*, Command* c) { c->salt = 0; }, signature_invalid("verification_failed")},
      {"salt length 31", [](World*, Command* c) { c->salt = 31; }, signature_invalid("verification_failed")},
      {"salt length 33", [](World*, Command* c) { c->salt = 33; }, signature_invalid("verification_failed")},
      {"largest salt length",
       [](World*, Command* c) { c->salt = max_salt(*c->signer); }, signature_invalid("verification_failed")},
      {"signed by another key of the same size",
       [](World*, Command* c) {
         // Generated once and kept across runs of the case. It has the same size as the session
         // key but a different modulus.
         static const std::unique_ptr<TestRsaKey> stranger = TestRsaKey::generate(2048);
         c->signer = stranger.get();
       },
       signature_invalid("verification_failed")},
      {"counter sent differs from the signed one", [](World*, Command* c) { c->send("sessionCounter", "2"); },
       signature_invalid("verification_failed")},
      {"expiry sent differs from the signed one",
       [](World*, Command* c) { c->send("expiresAt", std::to_string(kNow + 60001)); },
       signature_invalid("verification_failed")},
      {"card identity sent differs from the signed one",
       [](World*, Command* c) { c->send("cardUuid", std::string("\"") + kAnyCard + "\""); },
       signature_invalid("verification_failed")},
      {"envelope key id sent differs from the signed one",
       [](World* w, Command* c) {
         // A second usable envelope record with the same secret, so the envelope under "env-2"
         // still opens. Only the signature, made over "env-1", then fails.
         w->store.put(WE_KEY_KIND_ENVELOPE, "user/env-2", RecordBuilder::envelope("env-2", w->secret).text());
         c->send("envelopeKeyId", "\"env-2\"");
       },
       signature_invalid("verification_failed")},
      {"signature value altered",
       [](World*, Command* c) { c->tamper_signature = [](Bytes* s) { (*s)[10] ^= 0x01; }; },
       signature_invalid("verification_failed")},
      // 14
      {"card identity of another card",
       [](World*, Command* c) { c->signed_values.zemo_id = "f0e1d2c3-b4a5-9687-7869-5a4b3c2d1e00"; },
       signature_invalid("card_mismatch")},
      {"card identity on a session without one", [](World* w, Command*) { w->snapshot.has_card_identity = 0; },
       signature_invalid("card_mismatch")},
      {"half of the identity zero",
       [](World*, Command* c) { c->signed_values.card_uuid = kAnyCard; }, signature_invalid("card_mismatch")},
      // 15
      {"expires now", [](World* w, Command* c) { c->signed_values.expires_at = w->now; }, signature_invalid("expired")},
      {"expired long ago", [](World*, Command* c) { c->signed_values.expires_at = 1; }, signature_invalid("expired")},
      {"no clock", [](World* w, Command*) { w->now = 0; }, signature_invalid("expired")},
      // 16
      {"signed for an earlier session",
       [](World*, Command* c) { c->signed_values.nonce = random_bytes(32); },
       {WE_ERROR_REPLAY, nullptr, nullptr, "stale_session"}},
      {"session no longer active", [](World* w, Command*) { w->snapshot.active = 0; },
       {WE_ERROR_REPLAY, nullptr, nullptr, "stale_session"}},
      {"counter already consumed", [](World* w, Command*) { w->snapshot.next_counter = 2; },
       {WE_ERROR_REPLAY, nullptr, nullptr, "counter_consumed"}},
      {"counter beyond the next", [](World*, Command* c) { c->signed_values.counter = 2; },
       {WE_ERROR_INVALID_REQUEST, nullptr, "sessionCounter", "counter_gap"}},
      {"session exhausted", [](World* w, Command*) { w->snapshot.exhausted = 1; },
       {WE_ERROR_INVALID_REQUEST, nullptr, "sessionCounter", "counter_exhausted"}},
      // Exhaustion wipes the key as well: still the counter is what is reported (step 7).
      {"session exhausted and wiped",
       [](World* w, Command*) {
         // Ending the session first wipes its key and state before exhausted is set.
         we_security_session_end(&w->snapshot);
         w->snapshot.exhausted = 1;
       },
       {WE_ERROR_INVALID_REQUEST, nullptr, "sessionCounter", "counter_exhausted"}},
      // 17
      {"plaintext not JSON", [](World*, Command* c) { c->signed_values.plaintext = "[{"; },
       invalid_bundle(nullptr, "not_json")},
      {"plaintext empty", [](World*, Command* c) { c->signed_values.plaintext = ""; },
       invalid_bundle(nullptr, "not_json")},
      {"plaintext JSON followed by text", [](World*, Command* c) { c->signed_values.plaintext = kBundle + " x"; },
       invalid_bundle(nullptr, "not_json")},
      // 18
      {"plaintext an object", [](World*, Command* c) { c->signed_values.plaintext = R"({"Name":"x"})"; },
       invalid_bundle(nullptr, "not_array")},
      {"plaintext a string", [](World*, Command* c) { c->signed_values.plaintext = R"("[]")"; },
       invalid_bundle(nullptr, "not_array")},
      // 19
      {"empty bundle", [](World*, Command* c) { c->signed_values.plaintext = "[]"; },
       invalid_bundle(nullptr, "empty_bundle")},
      {"bundle element not an object", [](World*, Command* c) { c->signed_values.plaintext = "[1]"; },
       invalid_bundle(nullptr, "not_object")},
      {"bundle APDU not hex",
       [](World*, Command* c) {
         c->signed_values.plaintext =
             R"([{"Name":"a","Apdu":"0G","RequireFingerPrint":0,"ResponseType":"hex","ResponseDesc":{"ResponseRules":[{"FN":"f","FP":"0"}]}}])";
       },
       invalid_bundle("Apdu", "bad_hex")},
      {"bundle response type unknown",
       [](World*, Command* c) {
         c->signed_values.plaintext =
             R"([{"Name":"a","Apdu":"00","RequireFingerPrint":0,"ResponseType":"HEX","ResponseDesc":{"ResponseRules":[{"FN":"f","FP":"0"}]}}])";
       },
       invalid_bundle("ResponseType", "unregistered_type")},
  };
  // A fresh World and command per case, so no case's store or snapshot changes leak into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    Command command = world.command();
    c.setup(&world, &command);
    Opened out;
    world.open(command, &out);
    EXPECT_TRUE(out.matches(c.expect)) << "got " << describe(out.outcome) << "\nwant " << describe(c.expect);
    // Every refusal must also have cleared the nonce, counter and bundle outputs that World::open
    // pre-filled.
    if (c.expect.code != WE_ERROR_NONE) EXPECT_TRUE(out.outputs_clear());
  }
}

// The same changes that are refused above, where the rules say they are fine.
TEST_F(SignedCommandOpen, AcceptsWhatTheRulesAllow) {
  struct Case {
    const char* name;
    std::function<void(World*, Command*)> setup;
  };
  const std::vector<Case> cases = {
      {"expires one millisecond after now", [](World* w, Command* c) { c->signed_values.expires_at = w->now + 1; }},
      {"any card on a session with an identity",
       [](World*, Command* c) { c->signed_values.card_uuid = c->signed_values.zemo_id = kAnyCard; }},
      {"any card on a session without one",
       [](World* w, Command* c) {
         // A session with no identity accepts only the any-card form.
         w->snapshot.has_card_identity = 0;
         c->signed_values.card_uuid = c->signed_values.zemo_id = kAnyCard;
       }},
      {"counter written 1.0", [](World*, Command* c) { c->send("sessionCounter", "1.0"); }},
      {"retiring envelope key",
       [](World* w, Command*) {
         // A retiring envelope key still opens envelopes, unlike a revoked or expired one.
         w->store.put(WE_KEY_KIND_ENVELOPE, "user/env-1",
                      RecordBuilder::envelope("env-1", w->secret).set_string("state", "retiring").text());
       }},
      {"fallback record still in place",
       [](World* w, Command*) {
         w->snapshot.key_from_fallback = 1;
         // A retiring fallback record that still carries the bound key is accepted.
         w->store.put(WE_KEY_KIND_SIGNING, "user/fallback", signing_record(*w->key, "retiring"));
       }},
      {"4096-bit session key",
       [](World* w, Command* c) {
         // Rebinds the session to the 4096-bit key and signs with it, so the 512-byte signature
         // and its key id both match.
         w->bind_key(TestRsaKey::shared(4096));
         c->signer = &TestRsaKey::shared(4096);
         c->signed_values.signing_key_id = c->signer->key_id();
       }},
      {"largest counter and expiry",
       [](World* w, Command* c) {
         // The largest counter and expiry allowed go through the signed input and the counter
         // comparison without overflow.
         w->snapshot.next_counter = kMaxInteger;
         c->signed_values.counter = kMaxInteger;
         c->signed_values.expires_at = kMaxInteger;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    Command command = world.command();
    c.setup(&world, &command);
    Opened out;
    world.open(command, &out);
    EXPECT_TRUE(out.matches(kAccepted)) << describe(out.outcome);
    // The counter handed back is the signed one, which here is also the snapshot's next counter.
    EXPECT_EQ(out.counter, command.signed_values.counter);
  }
}

// When a command breaks two rules, the earlier step decides.
TEST_F(SignedCommandOpen, TheFirstFailingStepDecides) {
  struct Case {
    const char* name;
    std::function<void(World*, Command*)> setup;
    Expect expect;
  };
  const std::vector<Case> cases = {
      {"version mismatch before any key is read",
       [](World* w, Command* c) {
         // The version is wrong, the store is empty and the session has no key. Only the version
         // refusal is reported, because it comes before any key is read.
         c->signed_values.contract = "v9";
         w->store.clear();
         w->snapshot.has_signing_key = 0;
       },
       {WE_ERROR_INVALID_REQUEST, nullptr, "contractVersion", "version_mismatch"}},
      {"envelope before the session key",
       [](World* w, Command* c) {
         // An envelope that fails to open is reported even though the session key is also missing,
         // since the envelope step comes first.
         c->envelope_secret = random_bytes(32);
         w->snapshot.has_signing_key = 0;
       },
       envelope_invalid("authentication_failed")},
      {"key mismatch before the signature",
       [](World*, Command* c) {
         c->signed_values.signing_key_id = "someone-else";
         c->salt = 0;
       },
       signature_invalid("key_mismatch")},
      {"signature before the card",
       [](World*, Command* c) {
         // Both an any-card-invalid identity (zero zemo id only) and a bad salt. The signature is
         // checked before the card.
         c->signed_values.zemo_id = kAnyCard;
         c->salt = 20;
       },
       signature_invalid("verification_failed")},
      {"card before the expiry",
       [](World*, Command* c) {
         c->signed_values.zemo_id = kAnyCard;
         c->signed_values.expires_at = 5;
       },
       signature_invalid("card_mismatch")},
      {"expiry before the bundle",
       [](World*, Command* c) {
         // An expiry of 5 ms is long past, and the plaintext is not JSON. Expiry is decided before
         // the bundle is parsed.
         c->signed_values.expires_at = 5;
         c->signed_values.plaintext = "not json";
       },
       signature_invalid("expired")},
      {"signature before the bundle",
       [](World*, Command* c) {
         c->signed_values.plaintext = "{}";
         // Flipping the top bit of the first byte breaks the signature, so the non-array plaintext
         // is never parsed.
         c->tamper_signature = [](Bytes* s) { (*s)[0] ^= 0x80; };
       },
       signature_invalid("verification_failed")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    Command command = world.command();
    c.setup(&world, &command);
    Opened out;
    world.open(command, &out);
    EXPECT_TRUE(out.matches(c.expect)) << "got " << describe(out.outcome) << "\nwant " << describe(c.expect);
  }
}

// Plaintexts above and below the size of the reused guarded block, in turn, on one thread.
TEST_F(SignedCommandOpen, LargeAndSmallBundlesInTurn) {
  // 500 copies of a one-command object with distinct names, well past 64 KiB of plaintext.
  std::string large = "[";
  for (int i = 0; i < 500; ++i) {
    large += (i ? "," : "") + std::string(R"({"Name":"c)") + std::to_string(i) +
             R"(","Apdu":"00A4040007A0000000041010","RequireFingerPrint":0,"ResponseType":"hex",)"
             R"("ResponseDesc":{"ResponseRules":[{"FN":"fci","FP":"0"}]}})";
  }
  large += "]";
  ASSERT_GT(large.size(), 64u * 1024);
  World world;
  // Alternates small and large plaintexts on one World, so a guarded block kept from a larger
  // decision is reused for a smaller one and then outgrown again.
  for (const std::string* text : std::vector<const std::string*>{&kBundle, &large, &kBundle, &large}) {
    Command command = world.command();
    command.signed_values.plaintext = *text;
    Opened out;
    world.open(command, &out);
    ASSERT_TRUE(out.matches(kAccepted)) << describe(out.outcome);
    EXPECT_EQ(out.bundle.count, text == &large ? 500u : 1u);
  }
}

// Decisions on several threads at once, each with its own guarded block.
TEST_F(SignedCommandOpen, DecisionsOnSeveralThreadsAtOnce) {
  World world;
  std::string large = "[";
  // 600 copies of the bundle's single object, taken by stripping the outer brackets of kBundle.
  for (int i = 0; i < 600; ++i) large += std::string(i ? "," : "") + kBundle.substr(1, kBundle.size() - 2);
  large += "]";
  // Commands are made before the threads start: signing uses the shared key's context.
  std::vector<std::pair<std::string, std::string>> made;  // envelope, signature JSON
  // Eight ready commands: even indices carry the one-command bundle and odd ones the 600-command
  // bundle.
  for (int i = 0; i < 8; ++i) {
    Command command = world.command();
    command.signed_values.plaintext = i % 2 == 0 ? kBundle : large;
    made.emplace_back(command.envelope(), command.signature_json());
  }
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        // (t + round) % 8 spreads the commands over the threads. Its parity tells which bundle
        // size the result must have.
        const auto& [envelope, signature_text] = made[static_cast<size_t>((t + round) % 8)];
        Json signature(signature_text);
        we_signed_command_request request{signature.object(), envelope.data(), envelope.size(), kContract};
        Opened out;
        // All threads share the store and the snapshot. A decision only reads them, so the same
        // command is accepted on every thread.
        we_signed_command_open_snapshot(&out.outcome, world.store.table(), &world.snapshot, &request, world.now,
                                        out.nonce.data(), &out.bundle, &out.counter);
        if (out.matches(kAccepted) && out.bundle.count == ((t + round) % 2 == 0 ? 1u : 600u)) ++accepted;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 4 threads of 10 rounds: all 40 decisions must be accepted with the right bundle size.
  EXPECT_EQ(accepted.load(), 40);
}

TEST_F(SignedCommandOpen, AVersionMismatchReadsNoKey) {
  World world;
  Command command = world.command();
  command.signed_values.contract = "v2";
  Opened out;
  world.open(command, &out);
  EXPECT_EQ(out.outcome.code, WE_ERROR_INVALID_REQUEST);
  // The store records each call made to it. None at all means the version was refused before any
  // record was looked up.
  EXPECT_TRUE(world.store.calls().empty());
}

TEST_F(SignedCommandOpen, TheFallbackRecordIsReadAgainForEveryCommand) {
  World world;
  world.snapshot.key_from_fallback = 1;
  world.store.put(WE_KEY_KIND_SIGNING, "user/fallback", signing_record(*world.key));
  for (int i = 0; i < 2; ++i) {
    Opened out;
    world.open(world.command(), &out);
    EXPECT_TRUE(out.matches(kAccepted)) << describe(out.outcome);
  }
  size_t fallback_reads = 0;
  for (const std::string& call : world.store.calls()) {
    // Counts store calls that mention both the signing kind and the fallback path: one per
    // decision, so two.
    if (call.find("signing") != std::string::npos && call.find("user/fallback") != std::string::npos) ++fallback_reads;
  }
  EXPECT_EQ(fallback_reads, 2u);
}

TEST_F(SignedCommandOpen, OutOfMemoryIsAnInternalError) {
  World world;
  // Every guarded allocation fails, so the decision cannot hold the plaintext. That is an internal
  // error with all outputs cleared.
  we_signed_command_guarded_alloc_hook = no_guarded_memory;
  Opened out;
  world.open(world.command(), &out);
  EXPECT_TRUE(out.matches(kInternal)) << describe(out.outcome);
  EXPECT_TRUE(out.outputs_clear());
  we_signed_command_guarded_alloc_hook = nullptr;

  // Every allocation failure on the way, one at a time: never a success with missing
  // parts, never a crash, and the plain heap failures end as internal_error or as the
  // refusal a store or parser reports for them.
  bool reached_success = false;
  // Raises the heap budget by one each round until a decision succeeds. The bound of 400 and the
  // final check together require that success is reached.
  for (int64_t budget = 0; budget < 400 && !reached_success; ++budget) {
    SCOPED_TRACE(budget);
    Command command = world.command();
    const std::string envelope = command.envelope();
    Json signature(command.signature_json());
    we_signed_command_request request{signature.object(), envelope.data(), envelope.size(), kContract};
    Opened attempt;
    // Allocation failure is armed only around the decision. The request and signature JSON are
    // built before it, and failure is disarmed again with -1 right after.
    we_alloc_fail_after_here(budget);
    we_signed_command_open_snapshot(&attempt.outcome, world.store.table(), &world.snapshot, &request, world.now,
                                    attempt.nonce.data(), &attempt.bundle, &attempt.counter);
    we_alloc_fail_after_here(-1);
    // A success under a tight budget must still be complete: the one-command bundle and counter 1.
    if (attempt.outcome.code == WE_ERROR_NONE) {
      EXPECT_EQ(attempt.bundle.count, 1u);
      EXPECT_EQ(attempt.counter, 1u);
      reached_success = true;
      continue;
    }
    EXPECT_TRUE(attempt.outputs_clear());
    // Never a bundle refusal: the bundle is valid, so only its parse running out of memory
    // could fail it, and that is internal_error.
    EXPECT_TRUE(attempt.outcome.code == WE_ERROR_INTERNAL_ERROR || attempt.outcome.code == WE_ERROR_ENVELOPE_INVALID ||
                attempt.outcome.code == WE_ERROR_SIGNATURE_INVALID)
        << describe(attempt.outcome);
  }
  EXPECT_TRUE(reached_success);
}

TEST_F(SignedCommandOpen, ArgumentsThatCannotBeUsedAreAnInternalError) {
  World world;
  const std::string envelope = world.command().envelope();
  Json signature(world.command().signature_json());
  we_signed_command_request request{signature.object(), envelope.data(), envelope.size(), kContract};
  unsigned char nonce[WE_SESSION_NONCE_BYTES];
  uint64_t counter = 0;
  we_apdu_bundle bundle{};
  we_outcome result{};
  // A null snapshot, request or nonce output is each reported as an internal error.
  we_signed_command_open_snapshot(&result, world.store.table(), nullptr, &request, kNow, nonce, &bundle, &counter);
  EXPECT_EQ(result.code, WE_ERROR_INTERNAL_ERROR);
  we_signed_command_open_snapshot(&result, world.store.table(), &world.snapshot, nullptr, kNow, nonce, &bundle,
                                  &counter);
  EXPECT_EQ(result.code, WE_ERROR_INTERNAL_ERROR);
  we_signed_command_open_snapshot(&result, world.store.table(), &world.snapshot, &request, kNow, nullptr, &bundle,
                                  &counter);
  EXPECT_EQ(result.code, WE_ERROR_INTERNAL_ERROR);
  // A null outcome leaves nothing to check. The call just has to return.
  we_signed_command_open_snapshot(nullptr, world.store.table(), &world.snapshot, &request, kNow, nonce, &bundle,
                                  &counter);
  // No key store at all: the envelope key is unavailable.
  Opened out;
  // With no key store at all, the envelope record cannot be looked up, which is reported as an
  // unavailable key.
  we_signed_command_open_snapshot(&out.outcome, nullptr, &world.snapshot, &request, kNow, out.nonce.data(),
                                  &out.bundle, &out.counter);
  EXPECT_TRUE(out.matches(envelope_invalid("key_unavailable"))) << describe(out.outcome);
}


// ---- On a connection of the session table -----------------------------------------------

constexpr uint32_t kCaller = 7;
// The three commands the bootstrap record lists. The fake card answers them in
// provide_identity_bootstrap.
const Bytes kBootstrap1 = {0x00, 0xA4, 0x04, 0x00, 0x02, 0xF0, 0x01};
const Bytes kBootstrap2 = {0x80, 0xCA, 0x00, 0x01};
const Bytes kBootstrap3 = {0x80, 0xCA, 0x00, 0x02};

// Appends the two-byte success status word 90 00 that a card's answer ends with.
Bytes with_ok(Bytes data) {
  data.push_back(0x90);
  data.push_back(0x00);
  return data;
}

// The identity bootstrap record (v2) and the card's answers to its three commands.
void provide_identity_bootstrap(MemoryKeyStore& store, FakePcscAdapter& fake) {
  // A version-2 bootstrap record listing the three commands as hex. The fake card answers the
  // second with the card UUID's bytes and the third with the zemo id's, which become the session's
  // card identity.
  store.put(WE_KEY_KIND_BOOTSTRAP, "user/current",
            RecordBuilder::bootstrap("current",
                                     {we::test::hex(kBootstrap1.data(), kBootstrap1.size()),
                                      we::test::hex(kBootstrap2.data(), kBootstrap2.size()),
                                      we::test::hex(kBootstrap3.data(), kBootstrap3.size())},
                                     "gen-1")
                .set("v", "2")
                .text());
  fake.respond(kBootstrap1, {0x90, 0x00});
  fake.respond(kBootstrap2, with_ok(uuid_bytes(kCardUuid)));
  fake.respond(kBootstrap3, with_ok(uuid_bytes(kZemoId)));
}

// A card connection in a real session table (over the PC/SC double), whose security
// session was begun as connect begins it: the card's identity read by the bootstrap
// record, the fallback signing record as the key. Commands are verified through the table.
class ConnectedCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }

  // Opens an exclusive connection for kCaller on the single fake reader, stores the envelope
  // record, the fallback signing record and the bootstrap record, then begins the security
  // session. These steps must come in this order, because begin reads the identity and key from
  // them.
  void SetUp() override {
    ASSERT_EQ(we_session_table_init(&table_), 0);
    fake_.add_readers(1);
    reader_ = fake_.list_id("R0");
    we_outcome outcome{};
    we_session_open(&outcome, &table_, fake_.table(), kCaller, &reader_, WE_SHARE_EXCLUSIVE, WE_NO_DEADLINE,
                    &handle_);
    ASSERT_EQ(outcome.code, WE_ERROR_NONE);
    store_.put(WE_KEY_KIND_ENVELOPE, "user/env-1", RecordBuilder::envelope("env-1", secret_).text());
    store_.put(WE_KEY_KIND_SIGNING, "user/fallback", signing_record(*key_));
    provide_identity_bootstrap(store_, fake_);
    ASSERT_NO_FATAL_FAILURE(begin());
  }

  void TearDown() override {
    // Closes every connection through the fake PC/SC layer before destroying the table. The fake
    // then reports any calls made out of order.
    we_session_close_all(&table_, fake_.table());
    we_session_table_destroy(&table_);
    EXPECT_EQ(fake_.misuse(), 0);
  }

  // connect's second half: (re)starts the security session.
  void begin() {
    // Begins or restarts the security session of the connection on reader_, with a deadline 30 s
    // ahead on the monotonic clock. It keeps the new nonce for later commands and ends the local
    // copy it was given.
    we_outcome outcome{};
    we_security_session snapshot;
    we_security_session_begin(&outcome, &table_, fake_.table(), store_.table(), kCaller, we_os_monotonic_ms() + 30000,
                              &reader_, &snapshot);
    ASSERT_EQ(outcome.code, WE_ERROR_NONE) << describe(outcome);
    // The session must have read the card identity and bound the fallback record. Otherwise the
    // command tests below would fail for the wrong reason.
    ASSERT_EQ(snapshot.has_card_identity, 1);
    ASSERT_EQ(snapshot.key_from_fallback, 1);
    nonce_.assign(snapshot.nonce, snapshot.nonce + sizeof snapshot.nonce);
    we_security_session_end(&snapshot);
  }

  // A copy of the connection's security session. The caller must end it, as next_counter does.
  we_security_session state() {
    we_security_session copy;
    we_security_session_snapshot(&table_, &handle_, &copy);
    return copy;
  }

  uint64_t next_counter() {
    we_security_session copy = state();
    const uint64_t next = copy.next_counter;
    we_security_session_end(&copy);
    return next;
  }

  // A command for this connection's current nonce with the given counter, expiring one minute
  // after now_.
  Command command(uint64_t counter) const {
    Command c;
    c.signed_values.signing_key_id = key_->key_id();
    c.signed_values.nonce = nonce_;
    c.signed_values.counter = counter;
    c.signed_values.expires_at = now_ + 60000;
    c.signer = key_;
    c.envelope_secret = secret_;
    return c;
  }

  // Verifies through the table by connection handle, unlike World::open, which passes a snapshot.
  void open(const Command& c, Opened* out) {
    const std::string envelope = c.envelope();
    Json signature(c.signature_json());
    ASSERT_NE(signature.object(), nullptr);
    we_signed_command_request request{c.no_signature ? nullptr : signature.object(), envelope.data(),
                                      envelope.size(), kContract};
    we_signed_command_open(&out->outcome, &table_, store_.table(), &handle_, &request, now_, out->nonce.data(),
                           &out->bundle, &out->counter);
  }

  // transceive's next step after a successful open.
  int32_t consume(const Opened& out) {
    // Consumes the counter an accepted open handed back: 0 when it was still the next one, -1
    // otherwise.
    return we_security_session_consume(&table_, &handle_, out.nonce.data(), out.counter);
  }

  // Opens and, when accepted, consumes; the outcome.
  Expect run_command(const Command& c) {
    // An accepted command is consumed at once, so the next command must carry the next counter.
    Opened out;
    open(c, &out);
    if (out.outcome.code == WE_ERROR_NONE) EXPECT_EQ(consume(out), 0);
    return {out.outcome.code, out.outcome.detail.operation, out.outcome.detail.field, out.outcome.detail.reason};
  }

  // Public: the refusal table's setups use them.
 public:
  FakePcscAdapter fake_;
  MemoryKeyStore store_;
  we_session_table table_;
  we_reader_id reader_{};
  we_session_handle handle_{};
  Bytes secret_ = random_bytes(32);
  const TestRsaKey* key_ = &TestRsaKey::shared(2048);
  Bytes nonce_;
  // Real wall-clock time taken when the fixture is built. Commands expire one minute after it.
  uint64_t now_ = we_os_wall_ms();
};

// Compares two outcomes through their printed form, so null and present texts are told apart.
bool same(const Expect& a, const Expect& b) { return describe(a) == describe(b); }

TEST_F(ConnectedCommand, EachCounterRunsOnceAndInOrder) {
  EXPECT_TRUE(same(run_command(command(1)), kAccepted));
  EXPECT_EQ(next_counter(), 2u);
  const Expect consumed{WE_ERROR_REPLAY, nullptr, nullptr, "counter_consumed"};
  const Expect gap{WE_ERROR_INVALID_REQUEST, nullptr, "sessionCounter", "counter_gap"};
  // The message part re-runs the command, but only when the expectation fails.
  EXPECT_TRUE(same(run_command(command(1)), consumed)) << describe(run_command(command(1)));
  EXPECT_TRUE(same(run_command(command(3)), gap)) << describe(run_command(command(3)));
  // After the refused counter 3, counter 2 still runs, and then 3 does.
  EXPECT_TRUE(same(run_command(command(2)), kAccepted));
  EXPECT_TRUE(same(run_command(command(3)), kAccepted));
  EXPECT_EQ(next_counter(), 4u);
}

// Every refusal leaves the counter where it was: the same counter then runs.
TEST_F(ConnectedCommand, ARefusedCommandConsumesNoCounter) {
  struct Case {
    const char* name;
    std::function<void(ConnectedCommand*, Command*)> setup;
    Expect expect;
  };
  const std::vector<Case> cases = {
      {"no signature", [](ConnectedCommand*, Command* c) { c->no_signature = true; }, signature_invalid("missing")},
      {"other contract", [](ConnectedCommand*, Command* c) { c->signed_values.contract = "v3"; },
       {WE_ERROR_INVALID_REQUEST, nullptr, "contractVersion", "version_mismatch"}},
      {"unknown envelope key", [](ConnectedCommand*, Command* c) { c->signed_values.envelope_key_id = "env-9"; },
       envelope_invalid("key_unavailable")},
      {"tampered envelope", [](ConnectedCommand*, Command* c) { c->envelope_aad = "ffffffffffffffffffffffff"; },
       envelope_invalid("authentication_failed")},
      {"key id of another key", [](ConnectedCommand*, Command* c) { c->signed_values.signing_key_id = "other"; },
       signature_invalid("key_mismatch")},
      {"uppercase identity",
       [](ConnectedCommand*, Command* c) { c->send("zemoId", "\"F0E1D2C3-B4A5-9687-7869-5A4B3C2D1E0F\""); },
       signature_invalid("verification_failed")},
      {"short signature", [](ConnectedCommand*, Command* c) { c->tamper_signature = [](Bytes* v) { v->pop_back(); }; },
       signature_invalid("bad_length")},
      {"salt 20", [](ConnectedCommand*, Command* c) { c->salt = 20; }, signature_invalid("verification_failed")},
      {"another card", [](ConnectedCommand*, Command* c) { c->signed_values.card_uuid = kZemoId; },
       signature_invalid("card_mismatch")},
      {"expired", [](ConnectedCommand* t, Command* c) { c->signed_values.expires_at = t->now_; },
       signature_invalid("expired")},
      {"other nonce", [](ConnectedCommand*, Command* c) { c->signed_values.nonce = random_bytes(32); },
       {WE_ERROR_REPLAY, nullptr, nullptr, "stale_session"}},
      {"counter gap", [](ConnectedCommand*, Command* c) { c->signed_values.counter = 2; },
       {WE_ERROR_INVALID_REQUEST, nullptr, "sessionCounter", "counter_gap"}},
      {"not JSON", [](ConnectedCommand*, Command* c) { c->signed_values.plaintext = "]"; },
       invalid_bundle(nullptr, "not_json")},
      {"not an array", [](ConnectedCommand*, Command* c) { c->signed_values.plaintext = "{}"; },
       invalid_bundle(nullptr, "not_array")},
      {"empty bundle", [](ConnectedCommand*, Command* c) { c->signed_values.plaintext = "[]"; },
       invalid_bundle(nullptr, "empty_bundle")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from counter 1. Because no refusal consumes, the next counter stays 1
    // throughout.
    Command command = this->command(1);
    c.setup(this, &command);
    const Expect got = run_command(command);
    EXPECT_TRUE(same(got, c.expect)) << "got " << describe(got) << "\nwant " << describe(c.expect);
    EXPECT_EQ(next_counter(), 1u);
  }
  // After all the refusals, counter 1 still runs once.
  EXPECT_TRUE(same(run_command(command(1)), kAccepted));
  EXPECT_EQ(next_counter(), 2u);
}

TEST_F(ConnectedCommand, ASecondConnectMakesEarlierCommandsStale) {
  // Made for the first session's nonce. begin() then gives the connection a new nonce.
  const Command before = command(1);
  ASSERT_NO_FATAL_FAILURE(begin());
  EXPECT_TRUE(same(run_command(before), (Expect{WE_ERROR_REPLAY, nullptr, nullptr, "stale_session"})));
  EXPECT_TRUE(same(run_command(command(1)), kAccepted));
}

// Two commands verified against the same state: only the first consumption counts.
TEST_F(ConnectedCommand, OfTwoCopiesVerifiedTogetherOnlyOneIsConsumed) {
  const Command c = command(1);
  Opened first;
  Opened second;
  // Both opens see the same next counter, so both accept. Only the first consumption succeeds, and
  // the counter advances once.
  open(c, &first);
  open(c, &second);
  ASSERT_TRUE(first.matches(kAccepted)) << describe(first.outcome);
  ASSERT_TRUE(second.matches(kAccepted)) << describe(second.outcome);
  EXPECT_EQ(consume(first), 0);
  EXPECT_EQ(consume(second), -1);
  EXPECT_EQ(next_counter(), 2u);
}

TEST_F(ConnectedCommand, TheLastCounterExhaustsTheSession) {
  // Sets the stored next counter to 2^53 - 1 under the table lock, so the last possible command
  // can be run.
  we_session_table_lock(&table_);
  we_session_record_locked(&table_, &handle_)->security.next_counter = kMaxInteger;
  we_session_table_unlock(&table_);
  Command last = command(kMaxInteger);
  last.signed_values.expires_at = kMaxInteger;
  EXPECT_TRUE(same(run_command(last), kAccepted));
  we_security_session after = state();
  EXPECT_EQ(after.exhausted, 1);
  we_security_session_end(&after);
  // The consumption wiped the session, key included; what is refused is the counter.
  const Expect exhausted{WE_ERROR_INVALID_REQUEST, nullptr, "sessionCounter", "counter_exhausted"};
  // Both a low counter and the last one are refused as counter_exhausted.
  for (uint64_t counter : {uint64_t{1}, kMaxInteger}) {
    const Expect got = run_command(command(counter));
    EXPECT_TRUE(same(got, exhausted)) << describe(got);
  }
  // Connecting again starts over.
  ASSERT_NO_FATAL_FAILURE(begin());
  EXPECT_TRUE(same(run_command(command(1)), kAccepted));
}

TEST_F(ConnectedCommand, ClosedPoisonedAndKeylessConnectionsRunNothing) {
  // Without a fallback record the session has no key.
  store_.put(WE_KEY_KIND_SIGNING, "user/fallback", signing_record(*key_, "revoked"));
  we_outcome outcome{};
  we_security_session_begin(&outcome, &table_, fake_.table(), store_.table(), kCaller, we_os_monotonic_ms() + 30000,
                            &reader_, nullptr);
  ASSERT_EQ(outcome.code, WE_ERROR_NONE);
  EXPECT_TRUE(same(run_command(command(1)), signature_invalid("key_unavailable")));
  // Poisoned (card removed): the session was wiped.
  store_.put(WE_KEY_KIND_SIGNING, "user/fallback", signing_record(*key_));
  ASSERT_NO_FATAL_FAILURE(begin());
  // Poisoning the reader (as on card removal) wipes the session, so the next command finds no key.
  we_session_poison_reader(&table_, fake_.table(), &reader_);
  EXPECT_TRUE(same(run_command(command(1)), signature_invalid("key_unavailable")));
  // A handle of a closed connection names nothing, even after the record is reused.
  we_session_close(&outcome, &table_, fake_.table(), kCaller, &reader_, WE_DISPOSITION_LEAVE);
  const we_session_handle old = handle_;
  we_session_open(&outcome, &table_, fake_.table(), kCaller, &reader_, WE_SHARE_EXCLUSIVE, WE_NO_DEADLINE, &handle_);
  ASSERT_EQ(outcome.code, WE_ERROR_NONE);
  ASSERT_NO_FATAL_FAILURE(begin());
  const we_session_handle current = handle_;
  ASSERT_EQ(current.record, old.record);  // the same record, taken again
  // The old handle has the same record as the current one, yet it is refused. The handle therefore
  // identifies more than the record.
  handle_ = old;
  EXPECT_TRUE(same(run_command(command(1)), signature_invalid("key_unavailable")));
  handle_ = current;
  EXPECT_TRUE(same(run_command(command(1)), kAccepted));
}

// ---- Requests made by cardbridge-sign ------------------------------------------------
//
// The command signer the web application's server runs (Python: python3-cryptography for
// RSA, python3-nacl for the envelope) makes keys, records and whole transceive requests;
// the bridge's validator and verification must accept them and refuse tampered ones.

using we::test::read_file;
using we::test::shell;
using we::test::ShellResult;
using we::test::source_root;
using we::test::write_file;

// Milliseconds since the Unix epoch, the clock the signer's expiry is compared with.
uint64_t wall_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// A validated request taken apart for verification.
struct ValidatedRequest {
  // The validator's parse of a whole request. The destructor releases what the validator
  // allocated.
  we_inbound inbound;
  explicit ValidatedRequest(const std::string& text) {
    we_inbound_init(&inbound);
    // The status is not checked here. is_transceive tells whether validation produced a transceive
    // request with both a signature and an envelope.
    we_validate_inbound(text.data(), text.size(), &inbound);
  }
  ValidatedRequest(const ValidatedRequest&) = delete;
  ValidatedRequest& operator=(const ValidatedRequest&) = delete;
  ~ValidatedRequest() { we_inbound_destroy(&inbound); }
  bool is_transceive() const {
    return inbound.status == WE_INBOUND_REQUEST && inbound.command == WE_COMMAND_TRANSCEIVE &&
           inbound.signature != nullptr && inbound.envelope != nullptr;
  }
  we_signed_command_request request() const {
    // The envelope text as the validator left it, with its length taken up to the first NUL.
    return {inbound.signature, inbound.envelope, std::strlen(inbound.envelope), kContract};
  }
};

// Keys made by the signer in a private folder, and the bridge-side state they give: the
// envelope record in the key store, the signing record as the fallback key bound to a
// session with a card identity.
class SignerTool : public ::testing::TestWithParam<unsigned> {
 protected:
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }

  void SetUp() override {
    // A fresh private directory per test. TearDown removes it with everything the signer wrote.
    char pattern[] = "/tmp/we-signer.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The tool path in single quotes, so a source root containing spaces still works in the shell.
    tool_ = "'" + source_root() + "/tools/cardbridge-sign/cardbridge-sign'";
    ShellResult r = shell(tool_ + " keygen-envelope --id env-py --quiet --out '" + dir_ + "/env.json'", dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    r = shell(tool_ + " keygen-signing --quiet --bits " + std::to_string(GetParam()) + " --private-out '" + dir_ +
                "/sign.pem' --record-out '" + dir_ + "/sign.json'",
            dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string envelope_record = read_file(dir_ + "/env.json");
    const std::string signing_record = read_file(dir_ + "/sign.json");
    store_.put(WE_KEY_KIND_ENVELOPE, "user/env-py", envelope_record);
    store_.put(WE_KEY_KIND_SIGNING, "user/fallback", signing_record);
    // The session as connect leaves it: fallback key bound, identity read from the card.
    snapshot_.active = 1;
    randombytes_buf(snapshot_.nonce, sizeof snapshot_.nonce);
    snapshot_.next_counter = 1;
    // Reads the signing record stored at "user/fallback" (the null argument is what this call is
    // given) into the session key. It must have the requested key size.
    ASSERT_EQ(we_key_store_read_signing(store_.table(), nullptr, &snapshot_.signing_key), WE_KEY_STORE_OK);
    ASSERT_EQ(snapshot_.signing_key.public_key.modulus_len, GetParam() / 8);
    snapshot_.has_signing_key = 1;
    snapshot_.key_from_fallback = 1;
    const Bytes identity = uuid_bytes(std::string(kCardUuid) + kZemoId);
    std::memcpy(snapshot_.card_identity, identity.data(), identity.size());
    snapshot_.has_card_identity = 1;
    write_file(dir_ + "/bundle.json", kBundle);
    // The session file the signer reads: the snapshot's nonce in Base64url and next counter 1.
    write_file(dir_ + "/session.json",
               R"({"sessionNonce":")" + base64url(snapshot_.nonce, 32) + R"(","nextSessionCounter":1,"r":0})");
  }

  void TearDown() override {
    we_security_session_end(&snapshot_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Signed for this card's identity (the server's own argument, not the session's), or with
  // --any-card in the options for any card.
  std::string sign(const std::string& options = "") {
    // Passes this card's identity unless the options ask for any card. Other options follow it
    // unchanged.
    const std::string identity = options.find("--any-card") == std::string::npos
                                     ? std::string(" --card-uuid ") + kCardUuid + " --zemo-id " + kZemoId
                                     : "";
    const ShellResult r = shell(tool_ + " sign --bundle '" + dir_ + "/bundle.json' --envelope-key '" + dir_ +
                                    "/env.json' --signing-key '" + dir_ + "/sign.pem' --session '" + dir_ +
                                    "/session.json' --correlation-id 7.e2e" + identity + " " + options,
                                dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  // Validates the text as an inbound request before the decision, as the bridge does, and then
  // decides against the fixture's snapshot.
  void open(const std::string& text, uint64_t now, Opened* out) {
    ValidatedRequest validated(text);
    ASSERT_TRUE(validated.is_transceive()) << text;
    const we_signed_command_request request = validated.request();
    we_signed_command_open_snapshot(&out->outcome, store_.table(), &snapshot_, &request, now, out->nonce.data(),
                                    &out->bundle, &out->counter);
  }

  std::string dir_;
  std::string tool_;
  MemoryKeyStore store_;
  we_security_session snapshot_{};
};

// Replaces the first occurrence of from. A missing one is recorded as a failure, and the text is
// then returned unchanged.
std::string replace_once(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The text of a string member of the request, e.g. member_text(request, "value").
std::string member_text(const std::string& request, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const size_t start = request.find(key);
  if (start == std::string::npos) return "";
  const size_t from = start + key.size();
  return request.substr(from, request.find('"', from) - from);
}

// Swaps 'A' and 'B' at one position (any other character becomes 'A'), so the text stays valid
// Base64.
std::string change_char(const std::string& text, size_t at) {
  std::string out = text;
  out[at] = out[at] == 'A' ? 'B' : 'A';
  return out;
}

TEST_P(SignerTool, ItsRequestsAreAcceptedAndTamperedOnesRefused) {
  const uint64_t now = wall_ms();
  const uint64_t expires = now + 60000;
  // A request expiring one minute from now, first accepted as is and then altered one member at a
  // time.
  const std::string request = sign("--expires-at " + std::to_string(expires));
  {
    Opened out;
    open(request, now, &out);
    ASSERT_TRUE(out.matches(kAccepted)) << describe(out.outcome) << "\n" << request;
    EXPECT_EQ(out.counter, 1u);
    EXPECT_EQ(0, std::memcmp(out.nonce.data(), snapshot_.nonce, 32));
    ASSERT_EQ(out.bundle.count, 1u);
    EXPECT_EQ(std::string(out.bundle.commands[0].name, out.bundle.commands[0].nameLength), "Select");
  }
  // "a" is the request member holding the envelope text.
  const std::string envelope = member_text(request, "a");
  const std::string value = member_text(request, "value");
  ASSERT_FALSE(envelope.empty());
  ASSERT_FALSE(value.empty());
  struct Case {
    const char* name;
    std::string request;
    uint64_t now;
    Expect expect;
  };
  // Each alteration is one replace_once on the accepted request. The last case verifies it
  // unchanged at its own expiry time.
  const std::vector<Case> cases = {
      {"envelope body changed", replace_once(request, envelope, change_char(envelope, 40)), now,
       envelope_invalid("authentication_failed")},
      {"envelope nonce changed",
       replace_once(request, envelope, std::string(envelope[0] == 'a' ? "b" : "a") + envelope.substr(1)), now,
       envelope_invalid("authentication_failed")},
      {"signature value changed", replace_once(request, value, change_char(value, value.size() / 2)), now,
       signature_invalid("verification_failed")},
      {"counter changed", replace_once(request, "\"sessionCounter\":1,", "\"sessionCounter\":2,"), now,
       signature_invalid("verification_failed")},
      {"expiry changed",
       replace_once(request, "\"expiresAt\":" + std::to_string(expires),
                    "\"expiresAt\":" + std::to_string(expires + 1)),
       now, signature_invalid("verification_failed")},
      {"card identity changed",
       replace_once(request, std::string("\"cardUuid\":\"") + kCardUuid,
                    "\"cardUuid\":\"00112233-4455-6677-8899-aabbccddeef0"),
       now, signature_invalid("verification_failed")},
      {"contract version changed", replace_once(request, "\"contractVersion\":\"v1\"", "\"contractVersion\":\"v2\""),
       now, {WE_ERROR_INVALID_REQUEST, nullptr, "contractVersion", "version_mismatch"}},
      {"signing key id changed",
       replace_once(request, snapshot_.signing_key.public_key.key_id, std::string(22, 'K')), now,
       signature_invalid("key_mismatch")},
      {"verified at its expiry", request, expires, signature_invalid("expired")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Opened out;
    open(c.request, c.now, &out);
    EXPECT_TRUE(out.matches(c.expect)) << "got " << describe(out.outcome) << "\nwant " << describe(c.expect);
  }
}

TEST_P(SignerTool, AnyCardCounterAndRevocationOfItsKeys) {
  const uint64_t now = wall_ms();
  // Signed for any card: valid on this card too.
  {
    Opened out;
    open(sign("--any-card"), now, &out);
    EXPECT_TRUE(out.matches(kAccepted)) << describe(out.outcome);
  }
  // A later counter, once the session has reached it.
  {
    // The session has reached counter 3, so a command signed for 3 runs, and 3 is handed back.
    snapshot_.next_counter = 3;
    Opened out;
    open(sign("--any-card --counter 3"), now, &out);
    EXPECT_TRUE(out.matches(kAccepted)) << describe(out.outcome);
    EXPECT_EQ(out.counter, 3u);
  }
  // The signer's own restate command revokes the fallback record: refused at once.
  const std::string command = sign("--any-card --counter 3");
  // The signer rewrites the record with state revoked and prints it. The fallback record is reread
  // per command, so the same command is now refused.
  ShellResult r = shell(tool_ + " restate --quiet --state revoked '" + dir_ + "/sign.json'", dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  store_.put(WE_KEY_KIND_SIGNING, "user/fallback", r.out);
  {
    Opened out;
    open(command, now, &out);
    EXPECT_TRUE(out.matches(signature_invalid("key_revoked"))) << describe(out.outcome);
  }
  // With the envelope record also revoked, the refusal changes to the envelope's, because the
  // envelope is checked before the signing key.
  r = shell(tool_ + " restate --quiet --state revoked '" + dir_ + "/env.json'", dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  store_.put(WE_KEY_KIND_ENVELOPE, "user/env-py", r.out);
  {
    Opened out;
    open(command, now, &out);
    EXPECT_TRUE(out.matches(envelope_invalid("key_revoked"))) << describe(out.outcome);
  }
}

// Signatures with other salt lengths and envelopes sealed with other associated data,
// made with the signer's Python API (OpenSSL and libsodium through python3-nacl).
TEST_P(SignerTool, OtherSaltLengthsAndAssociatedDataAreRefused) {
  const uint64_t now = wall_ms();
  // Builds, with the signer's library, requests whose signatures use each salt length and
  // envelopes sealed with other associated data. Each goes out as one line of a name, a space and
  // the compact request JSON.
  const std::string script = R"PY(
import sys
sys.path.insert(0, sys.argv[1])
from cardbridge_sign import signing, request as req
from cardbridge_sign.codec import compact_json
from cardbridge_sign.envelope import EnvelopeKey, encrypt_envelope
d, expires, card, zemo = sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
env = EnvelopeKey.from_record(open(d + "/env.json").read())
key = signing.load_signing_key(open(d + "/sign.pem", "rb").read())
bundle = open(d + "/bundle.json", "rb").read()
session = open(d + "/session.json").read()
original = signing.SigningKey.sign
for salt in ("32", "0", "20", "31", "33", "max"):
    signing.SigningKey.sign = lambda self, data, salt_length=None, s=salt: original(
        self, data, s if s == "max" else int(s))
    r = req.build_transceive_request(bundle, env, key, session, expires_at=expires, correlation_id="7.s",
                                     card_uuid=card, zemo_id=zemo)
    print("salt-" + salt + " " + compact_json(r))
signing.SigningKey.sign = original
r = req.build_transceive_request(bundle, env, key, session, expires_at=expires, correlation_id="7.s",
                                 card_uuid=card, zemo_id=zemo)
nonce = r["a"][:24]
for name, aad in (("aad-empty", b""), ("aad-other", b"f" * 24), ("aad-hex-decoded", bytes.fromhex(nonce))):
    r["a"] = encrypt_envelope(env.secret, bundle, nonce_text=nonce, aad=aad)
    print(name + " " + compact_json(r))
)PY";
  write_file(dir_ + "/variants.py", script);
  // Arguments: the signer package directory, the key directory, an expiry one minute from now, and
  // this card's identity.
  const ShellResult r = shell("/usr/bin/python3 '" + dir_ + "/variants.py' '" + source_root() + "/tools/cardbridge-sign' '" +
                        dir_ + "' " + std::to_string(now + 60000) + " " + kCardUuid + " " + kZemoId,
                    dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  // The expected outcome of each line, in the order the script prints them. Only a 32-byte salt
  // with the nonce characters as associated data is accepted.
  const std::vector<std::pair<std::string, Expect>> expected = {
      {"salt-32", kAccepted},
      {"salt-0", signature_invalid("verification_failed")},
      {"salt-20", signature_invalid("verification_failed")},
      {"salt-31", signature_invalid("verification_failed")},
      {"salt-33", signature_invalid("verification_failed")},
      {"salt-max", signature_invalid("verification_failed")},
      {"aad-empty", envelope_invalid("authentication_failed")},
      {"aad-other", envelope_invalid("authentication_failed")},
      {"aad-hex-decoded", envelope_invalid("authentication_failed")},
  };
  std::istringstream lines(r.out);
  std::string line;
  size_t seen = 0;
  // Each line's name must be the next expected one. The counting makes sure no line is missing or
  // extra.
  while (std::getline(lines, line)) {
    const size_t space = line.find(' ');
    ASSERT_NE(space, std::string::npos);
    const std::string name = line.substr(0, space);
    ASSERT_LT(seen, expected.size());
    ASSERT_EQ(name, expected[seen].first);
    SCOPED_TRACE(name);
    Opened out;
    open(line.substr(space + 1), now, &out);
    EXPECT_TRUE(out.matches(expected[seen].second))
        << "got " << describe(out.outcome) << "\nwant " << describe(expected[seen].second);
    ++seen;
  }
  EXPECT_EQ(seen, expected.size());
}

// The whole story: connect (a connection in the session table whose security session
// reads the card identity and binds the signer's fallback record), the signer's requests
// for the nonce and counters connect gave, verification and consumption.
TEST_P(SignerTool, RequestsForAConnectionRunOnceEach) {
  // A connection of its own on a fresh fake reader and table. The envelope and signing records
  // come from the fixture's store.
  FakePcscAdapter fake;
  fake.add_readers(1);
  const we_reader_id reader = fake.list_id("R0");
  we_session_table table;
  ASSERT_EQ(we_session_table_init(&table), 0);
  we_session_handle handle{};
  we_outcome outcome{};
  we_session_open(&outcome, &table, fake.table(), kCaller, &reader, WE_SHARE_EXCLUSIVE, WE_NO_DEADLINE, &handle);
  ASSERT_EQ(outcome.code, WE_ERROR_NONE);
  // Adds the bootstrap record and the card's answers, so begin reads this card's identity.
  provide_identity_bootstrap(store_, fake);
  we_security_session connected;
  we_security_session_begin(&outcome, &table, fake.table(), store_.table(), kCaller, we_os_monotonic_ms() + 30000,
                            &reader, &connected);
  ASSERT_EQ(outcome.code, WE_ERROR_NONE) << describe(outcome);
  // What connect replies: the nonce and the next counter.
  const std::string nonce = base64url(connected.nonce, 32);
  const uint64_t next = connected.next_counter;
  we_security_session_end(&connected);

  // Rewrites the session file the signer reads, with this connection's nonce and the given
  // counter.
  auto session_for = [&](uint64_t counter) {
    write_file(dir_ + "/session.json",
               R"({"sessionNonce":")" + nonce + R"(","nextSessionCounter":)" + std::to_string(counter) + R"(,"r":0})");
  };
  // Validates, verifies through the table by handle, and consumes when accepted, as a transceive
  // would.
  auto run_request = [&](const std::string& text) {
    ValidatedRequest validated(text);
    EXPECT_TRUE(validated.is_transceive()) << text;
    const we_signed_command_request request = validated.request();
    Opened out;
    we_signed_command_open(&out.outcome, &table, store_.table(), &handle, &request, wall_ms(), out.nonce.data(),
                           &out.bundle, &out.counter);
    if (out.outcome.code == WE_ERROR_NONE) EXPECT_EQ(we_security_session_consume(&table, &handle, out.nonce.data(),
                                                                                 out.counter),
                                                     0);
    return Expect{out.outcome.code, out.outcome.detail.operation, out.outcome.detail.field, out.outcome.detail.reason};
  };
  // Requests for counters next, next + 1 and next + 3, all signed before any of them runs.
  session_for(next);
  const std::string first = sign();
  session_for(next + 1);
  const std::string second = sign();
  session_for(next + 3);
  const std::string fourth = sign();

  // First runs, and a copy of it is then a replay. The one for next + 3 is a gap while next + 1 is
  // due, and after that the one for next + 1 runs.
  EXPECT_EQ(describe(run_request(first)), describe(kAccepted));
  EXPECT_EQ(describe(run_request(first)), describe(Expect{WE_ERROR_REPLAY, nullptr, nullptr, "counter_consumed"}));
  EXPECT_EQ(describe(run_request(fourth)),
            describe(Expect{WE_ERROR_INVALID_REQUEST, nullptr, "sessionCounter", "counter_gap"}));
  EXPECT_EQ(describe(run_request(second)), describe(kAccepted));
  // Connecting again: earlier requests are stale.
  we_security_session_begin(&outcome, &table, fake.table(), store_.table(), kCaller, we_os_monotonic_ms() + 30000,
                            &reader, nullptr);
  ASSERT_EQ(outcome.code, WE_ERROR_NONE);
  // Signed for the old nonce after a new begin, so refused as stale, whatever counter it carries.
  session_for(next + 2);
  EXPECT_EQ(describe(run_request(sign())), describe(Expect{WE_ERROR_REPLAY, nullptr, nullptr, "stale_session"}));

  we_session_close_all(&table, fake.table());
  we_session_table_destroy(&table);
}

// The signer's tests run for 2048- and 4096-bit signing keys.
INSTANTIATE_TEST_SUITE_P(KeySizes, SignerTool, ::testing::Values(2048u, 4096u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                           return "Rsa" + std::to_string(info.param);
                         });

}  // namespace
