/*
 * Test key material built on Mbed TLS, plus the text helpers used to write key records. RSA pairs
 * come from generate() or from shared(), which makes one key per size on first use and keeps it
 * for the life of the process. Keys can be signed with RSA-PSS and exported as DER. A small DER
 * writer builds RSA public keys with any modulus length, and RecordBuilder keeps ordered members
 * whose values are raw JSON. Every Mbed TLS error goes to fail(), which aborts the process, so no
 * function here returns an error to its caller.
 */
#include "support/test_keys.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <mutex>

namespace we::test {
namespace {

// Mbed TLS error codes are negative, so negating gives the magnitude printed after "-0x". For
// example, code -0x4080 prints as "-0x4080". Aborting instead of throwing ends the whole test
// program on any library failure.
[[noreturn]] void fail(const char* what, int code) {
  std::fprintf(stderr, "test_keys: %s failed (-0x%04x)\n", what, static_cast<unsigned>(-code));
  std::abort();
}

// One seeded generator per call site; tests do not need reproducible keys.
struct Random {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  // Each Random seeds a fresh CTR-DRBG from system entropy. The personalisation string is passed
  // without its terminating NUL, which is why the length is sizeof minus 1.
  Random() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    static const unsigned char personal[] = "cardbridge-tests";
    int rc = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, personal, sizeof personal - 1);
    if (rc != 0) fail("ctr_drbg_seed", rc);
  }
  // Frees in the reverse order of initialisation, so the generator goes before the entropy source
  // it was seeded from.
  ~Random() {
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
};

// mbedtls_pk_write_pubkey_der fills the buffer from its end backwards and returns the length or a
// negative error. A zero length is treated as failure as well. The 4096-byte buffer bounds the
// size of key that can be exported.
Bytes write_pubkey_der(mbedtls_pk_context* pk) {
  unsigned char buffer[4096];
  int length = mbedtls_pk_write_pubkey_der(pk, buffer, sizeof buffer);
  if (length <= 0) fail("pk_write_pubkey_der", length);
  // The DER is written at the end of the buffer.
  return Bytes(buffer + sizeof buffer - length, buffer + sizeof buffer);
}

}  // namespace

// Keeps the Mbed TLS context out of the public header.
struct TestRsaKey::Impl {
  mbedtls_pk_context pk;
};

TestRsaKey::~TestRsaKey() {
  if (impl_ != nullptr) {
    mbedtls_pk_free(&impl_->pk);
    delete impl_;
  }
}

// impl_ is set and the context initialised before anything can fail, and every failure aborts, so
// no partly built key is ever returned. The public exponent is 65537.
std::unique_ptr<TestRsaKey> TestRsaKey::generate(unsigned bits) {
  std::unique_ptr<TestRsaKey> key(new TestRsaKey());
  key->impl_ = new Impl;
  key->bits_ = bits;
  mbedtls_pk_init(&key->impl_->pk);
  int rc = mbedtls_pk_setup(&key->impl_->pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA));
  if (rc != 0) fail("pk_setup", rc);
  Random random;
  rc =
      mbedtls_rsa_gen_key(mbedtls_pk_rsa(key->impl_->pk), mbedtls_ctr_drbg_random, &random.drbg, bits, 65537);
  if (rc != 0) fail("rsa_gen_key", rc);
  key->spki_ = write_pubkey_der(&key->impl_->pk);
  return key;
}

// The mutex makes concurrent first calls for one size produce a single key. keys[bits] inserts an
// empty slot that generate() then fills. The map owns the keys, so the returned reference stays
// valid until static destruction.
const TestRsaKey& TestRsaKey::shared(unsigned bits) {
  static std::mutex mutex;
  static std::map<unsigned, std::unique_ptr<TestRsaKey>> keys;
  std::lock_guard<std::mutex> lock(mutex);
  auto& slot = keys[bits];
  if (!slot) slot = generate(bits);
  return *slot;
}

// Same end-of-buffer layout as write_pubkey_der, with a larger buffer because the private key has
// more fields.
Bytes TestRsaKey::private_der() const {
  unsigned char buffer[8192];
  int length = mbedtls_pk_write_key_der(&impl_->pk, buffer, sizeof buffer);
  if (length <= 0) fail("pk_write_key_der", length);
  return Bytes(buffer + sizeof buffer - length, buffer + sizeof buffer);
}

// The final 0 argument to mbedtls_sha256_ret selects SHA-256 rather than SHA-224. Padding is set
// to PKCS#1 v2.1 with SHA-256 on the key's context before each signature. The signature is
// modulus_bytes() long, for example 256 bytes for a 2048-bit key.
Bytes TestRsaKey::sign_pss_sha256(const void* message, size_t length) const {
  unsigned char hash[32];
  int rc = mbedtls_sha256_ret(static_cast<const unsigned char*>(message), length, hash, 0);
  if (rc != 0) fail("sha256", rc);
  mbedtls_rsa_context* rsa = mbedtls_pk_rsa(impl_->pk);
  mbedtls_rsa_set_padding(rsa, MBEDTLS_RSA_PKCS_V21, MBEDTLS_MD_SHA256);
  Bytes signature(modulus_bytes());
  Random random;
  rc = mbedtls_rsa_rsassa_pss_sign(rsa, mbedtls_ctr_drbg_random, &random.drbg, MBEDTLS_RSA_PRIVATE,
                                   MBEDTLS_MD_SHA256, sizeof hash, hash, signature.data());
  if (rc != 0) fail("rsassa_pss_sign", rc);
  return signature;
}

// 16 hash bytes encode to 22 characters: five full groups give 20, and the last byte adds 2 with
// no padding.
std::string TestRsaKey::key_id() const {
  unsigned char hash[32];
  int rc = mbedtls_sha256_ret(spki_.data(), spki_.size(), hash, 0);
  if (rc != 0) fail("sha256", rc);
  return base64url(hash, 16);
}

// The SPKI bytes are copied out before the context is freed.
Bytes ec_p256_spki() {
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  int rc = mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY));
  if (rc != 0) fail("pk_setup", rc);
  Random random;
  rc =
      mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(pk), mbedtls_ctr_drbg_random, &random.drbg);
  if (rc != 0) fail("ecp_gen_key", rc);
  Bytes spki = write_pubkey_der(&pk);
  mbedtls_pk_free(&pk);
  return spki;
}

namespace {
// DER length in short form below 128 bytes, one length byte after 0x81 up to 255, and two bytes
// after 0x82 otherwise. For example, 300 bytes of content give 0x82 0x01 0x2C.
Bytes der(unsigned char tag, const Bytes& content) {
  Bytes out{tag};
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<unsigned char>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<unsigned char>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
}  // namespace

// front() and back() need modulus_bytes of at least 1. Setting the top bit fixes the length
// exactly, and setting the bottom bit makes the modulus odd. Because the top bit is set, a leading
// 0x00 is needed to keep the INTEGER positive. The exponent bytes 01 00 01 encode 65537.
Bytes rsa_spki_with_modulus(size_t modulus_bytes) {
  Bytes modulus(modulus_bytes);
  Random random;
  int rc = mbedtls_ctr_drbg_random(&random.drbg, modulus.data(), modulus.size());
  if (rc != 0) fail("ctr_drbg_random", rc);
  modulus.front() |= 0x80;
  modulus.back() |= 0x01;
  Bytes n_content = concat({Bytes{0x00}, modulus});  // positive INTEGER
  Bytes rsa_key = der(0x30, concat({der(0x02, n_content), der(0x02, Bytes{0x01, 0x00, 0x01})}));
  // rsaEncryption OID 1.2.840.113549.1.1.1 with NULL parameters.
  Bytes algorithm =
      der(0x30, Bytes{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00});
  // The 0x00 at the start of the BIT STRING states that no bits are unused.
  Bytes bit_string = der(0x03, concat({Bytes{0x00}, rsa_key}));
  return der(0x30, concat({algorithm, bit_string}));
}

namespace {
// Each 3 bytes become 4 characters of 6 bits, taken from the top down. For example, 00 01 02 gives
// v = 0x000102 and indices 0, 0, 4, 2, which is "AAEC". One leftover byte gives 2 characters and
// two leftover bytes give 3, with "==" or "=" only when pad is set.
std::string encode(const void* data, size_t length, const char* alphabet, bool pad) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string out;
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  size_t rest = length - i;
  if (rest == 1) {
    uint32_t v = bytes[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += "=";
  }
  return out;
}
}  // namespace

std::string base64(const void* data, size_t length) {
  return encode(data, length, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

// Differs from base64 only in the last two alphabet characters and in dropping the padding.
std::string base64url(const void* data, size_t length) {
  return encode(data, length, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

// Upper-case digits, two per byte, high nibble first.
std::string hex(const void* data, size_t length) {
  static const char digits[] = "0123456789ABCDEF";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// std::stoi throws when a pair does not begin with a hex digit.
Bytes from_hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

namespace {
// "v" and both times are written as raw JSON numbers, and the rest as strings, always in this
// order. Because set() keeps a member's position, later set calls replace a value in place.
RecordBuilder common(RecordBuilder builder, const char* kind, const std::string& id) {
  builder.set("v", "1")
      .set_string("kind", kind)
      .set_string("id", id)
      .set_string("state", "active")
      .set("activatedAt", "0")
      .set("expiresAt", "0");
  return builder;
}
}  // namespace

// A 32-byte secret becomes 44 characters of padded standard base64. The size of the secret is not
// checked.
RecordBuilder RecordBuilder::envelope(const std::string& id, const Bytes& secret32) {
  return common(RecordBuilder(), "envelope", id).set_string("key", base64(secret32));
}

RecordBuilder RecordBuilder::signing(const std::string& id, const Bytes& spki) {
  return common(RecordBuilder(), "signing", id).set_string("spki", base64(spki));
}

// An empty command list gives "apdus":[].
RecordBuilder RecordBuilder::bootstrap(const std::string& id, const std::vector<std::string>& apdus_hex,
                                       const std::string& generation) {
  std::string array = "[";
  for (size_t i = 0; i < apdus_hex.size(); ++i) {
    if (i != 0) array += ",";
    array += json_string(apdus_hex[i]);
  }
  array += "]";
  return common(RecordBuilder(), "bootstrap", id).set("apdus", array).set_string("generation", generation);
}

// A linear search replaces only the first member with this name, so duplicates made by add() after
// it stay unchanged.
RecordBuilder& RecordBuilder::set(const std::string& name, const std::string& raw_json) {
  for (auto& member : members_) {
    if (member.first == name) {
      member.second = raw_json;
      return *this;
    }
  }
  members_.emplace_back(name, raw_json);
  return *this;
}

RecordBuilder& RecordBuilder::remove(const std::string& name) {
  std::erase_if(members_, [&](const auto& member) { return member.first == name; });
  return *this;
}

// Nothing is checked here, so text() can produce duplicate keys.
RecordBuilder& RecordBuilder::add(const std::string& name, const std::string& raw_json) {
  members_.emplace_back(name, raw_json);
  return *this;
}

// Names are escaped through json_string, but values are inserted verbatim, so an invalid raw value
// makes the text invalid. A builder with no members gives "{}".
std::string RecordBuilder::text() const {
  std::string out = "{";
  for (size_t i = 0; i < members_.size(); ++i) {
    if (i != 0) out += ",";
    out += json_string(members_[i].first) + ":" + members_[i].second;
  }
  return out + "}";
}

}  // namespace we::test
