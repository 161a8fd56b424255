// Test keys and key-record texts: real RSA key pairs (with RSA-PSS-SHA256 signing),
// an EC public key for refusals, Base64 helpers, and a builder for key-record JSON
// whose members can be replaced, removed, repeated or added in any order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace we::test {

using Bytes = std::vector<unsigned char>;

// An RSA key pair made with Mbed TLS.
class TestRsaKey {
 public:
  ~TestRsaKey();
  TestRsaKey(const TestRsaKey&) = delete;
  TestRsaKey& operator=(const TestRsaKey&) = delete;

  // A fresh key pair (public exponent 65537). Generation of large keys is slow:
  // prefer shared() unless a distinct key is the point of the test.
  static std::unique_ptr<TestRsaKey> generate(unsigned bits);
  // One key per size, made on first use and kept for the life of the process.
  static const TestRsaKey& shared(unsigned bits);

  unsigned bits() const { return bits_; }
  size_t modulus_bytes() const { return bits_ / 8; }
  // DER SubjectPublicKeyInfo.
  const Bytes& spki() const { return spki_; }
  // DER private key (PKCS#1 RSAPrivateKey).
  Bytes private_der() const;
  // RSASSA-PSS over SHA-256 of the message (salt length 32, MGF1-SHA-256).
  Bytes sign_pss_sha256(const void* message, size_t length) const;
  // The key id the bridge derives: first 16 bytes of SHA-256(spki), unpadded URL-safe base64.
  std::string key_id() const;

 private:
  TestRsaKey() = default;
  struct Impl;
  Impl* impl_ = nullptr;
  unsigned bits_ = 0;
  Bytes spki_;
};

// DER SubjectPublicKeyInfo of a fresh P-256 EC key.
Bytes ec_p256_spki();
// DER SubjectPublicKeyInfo of an RSA public key (exponent 65537) whose modulus is a
// random odd number of exactly this many bytes (top bit set). Not a usable key pair,
// but it parses as one: for testing size limits without generating large keys.
Bytes rsa_spki_with_modulus(size_t modulus_bytes);

// Standard alphabet with '=' padding / URL-safe without padding.
std::string base64(const void* data, size_t length);
inline std::string base64(const Bytes& bytes) { return base64(bytes.data(), bytes.size()); }
std::string base64url(const void* data, size_t length);
std::string hex(const void* data, size_t length);
// The bytes of pairs of hex digits (either case); a last odd digit is ignored.
Bytes from_hex(const std::string& text);
// A JSON string literal (quotes included) of plain text.
std::string json_string(const std::string& text);

// A key record as an ordered list of members with raw JSON values.
class RecordBuilder {
 public:
  // Valid records of each kind with "v" 1, "state" "active", both times 0.
  static RecordBuilder envelope(const std::string& id, const Bytes& secret32);
  static RecordBuilder signing(const std::string& id, const Bytes& spki);
  static RecordBuilder bootstrap(const std::string& id, const std::vector<std::string>& apdus_hex,
                                 const std::string& generation);

  // Replaces the value of the first member with this name (appends it when absent).
  RecordBuilder& set(const std::string& name, const std::string& raw_json);
  RecordBuilder& set_string(const std::string& name, const std::string& text) {
    return set(name, json_string(text));
  }
  // Removes every member with this name.
  RecordBuilder& remove(const std::string& name);
  // Appends a member even when one of that name exists.
  RecordBuilder& add(const std::string& name, const std::string& raw_json);

  // Compact text: {"v":1,"kind":"envelope",...}
  std::string text() const;

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

}  // namespace we::test
