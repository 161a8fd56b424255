/*
 * Checks the key-record parser, the public-key loader and the admissibility check, through
 * table-driven cases and focused tests. Each case builds record text with RecordBuilder, usually
 * by changing one member of a known-good envelope, signing or bootstrap record. run_cases then
 * parses that text into a fresh Outputs whose structures start filled with 0xA5, so a refusal must
 * visibly zero the requested kind's output and the meta output. Failure paths are driven by
 * swapping the global guarded-allocation and mlock hooks, which HookGuard restores, and by capping
 * allocations with we_alloc_fail_after_here.
 */
#include "keys/key_record.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/alloc.h"
#include "support/files.h"
#include "support/test_keys.h"

namespace {

// Both programs initialise libsodium first; guarded memory needs it.
[[maybe_unused]] const int kSodiumReady = sodium_init();

using we::test::base64;
using we::test::Bytes;
using we::test::RecordBuilder;
using we::test::TestRsaKey;

// Gives the fixed 32-byte envelope secret, byte i being 0xA0 + i, so it runs from 0xA0 to 0xBF.
// Tests compare a parsed secret against a fresh call rather than a stored copy.
Bytes secret_bytes() {
  Bytes secret(32);
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<unsigned char>(0xA0 + i);
  return secret;
}

// The three command strings every valid bootstrap record carries. BootstrapFillsApdusInOrder
// expects them back as bytes in this same order.
const std::vector<std::string> kApdus = {"00A4040007A0000000041010", "80CA9F7F00", "00b0000000"};

// The other spellings of one public key (PKCS#1, PEM, loose DER, trailing bytes), written by
// tests/keys/other_key_forms.py with python3-cryptography rather than by the code under test.
const std::map<std::string, Bytes>& other_key_forms() {
  // The lambda runs once, on first use, and every later call shares the map. If the script fails,
  // the map stays empty or partial, and each lookup then reports the name it could not find.
  static const std::map<std::string, Bytes> forms = [] {
    std::map<std::string, Bytes> out;
    // mkdtemp replaces the six X characters in place, so pattern then holds the folder's real path
    // for the shell call and for the removal below.
    char pattern[] = "/tmp/we-key-forms.XXXXXX";
    // ADD_FAILURE records the problem without aborting, and the empty map makes every later lookup
    // fail by name.
    if (mkdtemp(pattern) == nullptr) {
      ADD_FAILURE() << "cannot make a folder";
      return out;
    }
    // The script receives the hex of the shared 2048-bit key's SPKI, so every form it writes
    // spells that same key.
    const Bytes& spki = TestRsaKey::shared(2048).spki();
    we::test::ShellResult r =
        we::test::shell("/usr/bin/python3 '" + we::test::source_root() + "/tests/keys/other_key_forms.py' " +
                            we::test::hex(spki.data(), spki.size()),
                        pattern);
    // The folder is removed before the status is checked, so the removal happens even when the
    // script failed. A removal error is ignored rather than failing the test.
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
    // A non-zero status adds a failure together with the script's error output, but reading still
    // goes on with whatever the script printed.
    EXPECT_EQ(r.status, 0) << r.err;
    // Each output pair is read as a name followed by hex digits, split on whitespace. Reading
    // stops at the first pair that does not parse, and a repeated name keeps its last value.
    std::istringstream lines(r.out);
    std::string name, digits;
    while (lines >> name >> digits) out[name] = we::test::from_hex(digits);
    return out;
  }();
  return forms;
}

// Looks one form up, recording a test failure and returning empty bytes when the script did not
// produce it. A missing form therefore fails its own case instead of crashing the table build.
Bytes other_key_form(const std::string& name) {
  auto it = other_key_forms().find(name);
  EXPECT_NE(it, other_key_forms().end()) << name;
  return it == other_key_forms().end() ? Bytes{} : it->second;
}

// Known-good records of each kind. Cases start from these and change one member, so a refusal can
// be tied to that member alone.
RecordBuilder valid_envelope() { return RecordBuilder::envelope("env-1", secret_bytes()); }
RecordBuilder valid_signing() { return RecordBuilder::signing("fallback", TestRsaKey::shared(2048).spki()); }
RecordBuilder valid_bootstrap() { return RecordBuilder::bootstrap("current", kApdus, "gen.2024_01"); }

// Output structures for one parse, pre-filled with a pattern so that zeroing is visible.
struct Outputs {
  we_key_record_meta meta;
  we_envelope_key envelope;
  we_signing_key signing;
  we_bootstrap_key bootstrap;
  // Fills every output with 0xA5, padding bytes included, so all_zero afterwards proves the parser
  // wrote zeros rather than leaving the caller's bytes alone.
  Outputs() {
    std::memset(&meta, 0xA5, sizeof meta);
    std::memset(&signing, 0xA5, sizeof signing);
    std::memset(&bootstrap, 0xA5, sizeof bootstrap);
    std::memset(&envelope, 0xA5, sizeof envelope);
    envelope.secret = nullptr;  // never hand the parser a dangling secret
    std::memset(&envelope.meta, 0xA5, sizeof envelope.meta);
  }
  // Releases the envelope secret on every path, which is why the constructor must leave secret
  // null rather than holding 0xA5 bytes.
  ~Outputs() { we_envelope_key_release(&envelope); }
  // Passes all four outputs at once, so each parse also shows whether outputs of other kinds are
  // left untouched.
  int32_t parse(int32_t kind, const std::string& text) {
    return we_key_record_parse(kind, text.data(), text.size(), &meta, &envelope, &signing, &bootstrap);
  }
};

// Compares every byte of the object, padding included, through sodium_is_zero, which returns 1
// only when all bytes are zero.
template <typename T>
bool all_zero(const T& value) {
  return sodium_is_zero(reinterpret_cast<const unsigned char*>(&value), sizeof value) == 1;
}

// Picks the output that matches the parsed kind. The default branch covers the bootstrap kind and
// any other value.
bool output_zero(const Outputs& out, int32_t kind) {
  switch (kind) {
    case WE_KEY_KIND_ENVELOPE:
      return all_zero(out.envelope);
    case WE_KEY_KIND_SIGNING:
      return all_zero(out.signing);
    default:
      return all_zero(out.bootstrap);
  }
}

// One table row: a name for SCOPED_TRACE, the kind to parse as, the record text, and the expected
// result. That result is 0 for acceptance and 4 for every refusal in these tables.
struct Case {
  std::string name;
  int32_t kind;
  std::string text;
  int32_t result;
};

// Replaces the first occurrence of from with to. It is used where a change must reach raw text
// that the builder cannot express, such as an escape inside a member name. A missing pattern fails
// the test, and the text comes back unchanged.
std::string replace_once(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Takes the builder by value, so the id change applies to a copy. raw is inserted as JSON exactly
// as given, so callers add their own quotes or pass a bare number.
std::string with_id(RecordBuilder record, const std::string& raw) { return record.set("id", raw).text(); }

// Cases for the members every kind shares. Envelope and signing accept only v 1, bootstrap accepts
// 1 and 2, and each number must be a plain integer: 1.0, 1e0, quoted, boolean and null forms are
// refused. 4294967297 is 2^32 + 1, which would read as 1 if only the low 32 bits were kept, so its
// refusal rules that reading out.
std::vector<Case> meta_cases() {
  // Ids of 1 and 64 characters pass, while 65 characters or an empty id fail. The alphabet row
  // covers letters, digits, '-', '.' and '_'; space, slash, non-ASCII and an escaped NUL are
  // refused.
  const std::string id64(64, 'a');
  // State must be one of the lowercase names, so Active, an unknown word, an empty string or an
  // index are refused. activatedAt accepts 9223372036854775807, the largest signed 64-bit value,
  // and refuses one more. Negative, fractional, exponent, string, null and boolean times are
  // refused.
  return {
      // "v"
      {"v 1 envelope", WE_KEY_KIND_ENVELOPE, valid_envelope().text(), 0},
      {"v 2 envelope", WE_KEY_KIND_ENVELOPE, valid_envelope().set("v", "2").text(), 4},
      {"v 2 signing", WE_KEY_KIND_SIGNING, valid_signing().set("v", "2").text(), 4},
      {"v 2 bootstrap", WE_KEY_KIND_BOOTSTRAP, valid_bootstrap().set("v", "2").text(), 0},
      {"v 3 bootstrap", WE_KEY_KIND_BOOTSTRAP, valid_bootstrap().set("v", "3").text(), 4},
      {"v 0", WE_KEY_KIND_ENVELOPE, valid_envelope().set("v", "0").text(), 4},
      {"v -1", WE_KEY_KIND_ENVELOPE, valid_envelope().set("v", "-1").text(), 4},
      {"v 1.0", WE_KEY_KIND_ENVELOPE, valid_envelope().set("v", "1.0").text(), 4},
      {"v 1e0", WE_KEY_KIND_ENVELOPE, valid_envelope().set("v", "1e0").text(), 4},
      {"v 1E0 bootstrap", WE_KEY_KIND_BOOTSTRAP, valid_bootstrap().set("v", "1E0").text(), 4},
      {"v 2.0 bootstrap", WE_KEY_KIND_BOOTSTRAP, valid_bootstrap().set("v", "2.0").text(), 4},
      {"v as string", WE_KEY_KIND_ENVELOPE, valid_envelope().set("v", "\"1\"").text(), 4},
      {"v true", WE_KEY_KIND_ENVELOPE, valid_envelope().set("v", "true").text(), 4},
      {"v null", WE_KEY_KIND_ENVELOPE, valid_envelope().set("v", "null").text(), 4},
      {"v 4294967297", WE_KEY_KIND_ENVELOPE, valid_envelope().set("v", "4294967297").text(), 4},
      // "kind"
      {"kind of another record", WE_KEY_KIND_ENVELOPE, valid_envelope().set_string("kind", "signing").text(),
       4},
      {"envelope text parsed as signing", WE_KEY_KIND_SIGNING, valid_envelope().text(), 4},
      {"bootstrap text parsed as envelope", WE_KEY_KIND_ENVELOPE, valid_bootstrap().text(), 4},
      {"kind upper case", WE_KEY_KIND_ENVELOPE, valid_envelope().set_string("kind", "Envelope").text(), 4},
      {"kind with trailing space", WE_KEY_KIND_ENVELOPE,
       valid_envelope().set_string("kind", "envelope ").text(), 4},
      {"kind prefix", WE_KEY_KIND_ENVELOPE, valid_envelope().set_string("kind", "envelop").text(), 4},
      {"kind with NUL", WE_KEY_KIND_ENVELOPE, valid_envelope().set("kind", "\"envelope\\u0000\"").text(), 4},
      {"kind number", WE_KEY_KIND_ENVELOPE, valid_envelope().set("kind", "0").text(), 4},
      // "id"
      {"id 1 character", WE_KEY_KIND_ENVELOPE, with_id(valid_envelope(), "\"x\""), 0},
      {"id whole alphabet", WE_KEY_KIND_ENVELOPE, with_id(valid_envelope(), "\"AZaz09-._\""), 0},
      {"id 64 characters", WE_KEY_KIND_ENVELOPE, with_id(valid_envelope(), "\"" + id64 + "\""), 0},
      {"id 65 characters", WE_KEY_KIND_ENVELOPE, with_id(valid_envelope(), "\"" + id64 + "a\""), 4},
      {"id empty", WE_KEY_KIND_ENVELOPE, with_id(valid_envelope(), "\"\""), 4},
      {"id space", WE_KEY_KIND_ENVELOPE, with_id(valid_envelope(), "\"a b\""), 4},
      {"id slash", WE_KEY_KIND_ENVELOPE, with_id(valid_envelope(), "\"a/b\""), 4},
      {"id non-ASCII", WE_KEY_KIND_ENVELOPE, with_id(valid_envelope(), "\"caf\xC3\xA9\""), 4},
      {"id escaped NUL", WE_KEY_KIND_ENVELOPE, with_id(valid_envelope(), "\"a\\u0000\""), 4},
      {"id number", WE_KEY_KIND_ENVELOPE, with_id(valid_envelope(), "7"), 4},
      {"id 65 characters signing", WE_KEY_KIND_SIGNING, with_id(valid_signing(), "\"" + id64 + "a\""), 4},
      {"id slash bootstrap", WE_KEY_KIND_BOOTSTRAP, with_id(valid_bootstrap(), "\"cur/rent\""), 4},
      // "state"
      {"state retiring", WE_KEY_KIND_ENVELOPE, valid_envelope().set_string("state", "retiring").text(), 0},
      {"state revoked", WE_KEY_KIND_SIGNING, valid_signing().set_string("state", "revoked").text(), 0},
      {"state upper case", WE_KEY_KIND_ENVELOPE, valid_envelope().set_string("state", "Active").text(), 4},
      {"state unknown", WE_KEY_KIND_ENVELOPE, valid_envelope().set_string("state", "disabled").text(), 4},
      {"state empty", WE_KEY_KIND_ENVELOPE, valid_envelope().set_string("state", "").text(), 4},
      {"state index", WE_KEY_KIND_ENVELOPE, valid_envelope().set("state", "0").text(), 4},
      // "activatedAt" and "expiresAt"
      {"activatedAt largest", WE_KEY_KIND_ENVELOPE,
       valid_envelope().set("activatedAt", "9223372036854775807").text(), 0},
      {"activatedAt beyond 64 bits", WE_KEY_KIND_ENVELOPE,
       valid_envelope().set("activatedAt", "9223372036854775808").text(), 4},
      {"activatedAt -1", WE_KEY_KIND_ENVELOPE, valid_envelope().set("activatedAt", "-1").text(), 4},
      {"activatedAt 1.0", WE_KEY_KIND_ENVELOPE, valid_envelope().set("activatedAt", "1.0").text(), 4},
      {"activatedAt 1e3", WE_KEY_KIND_ENVELOPE, valid_envelope().set("activatedAt", "1e3").text(), 4},
      {"activatedAt string", WE_KEY_KIND_ENVELOPE, valid_envelope().set("activatedAt", "\"0\"").text(), 4},
      {"activatedAt null", WE_KEY_KIND_BOOTSTRAP, valid_bootstrap().set("activatedAt", "null").text(), 4},
      {"expiresAt set", WE_KEY_KIND_SIGNING, valid_signing().set("expiresAt", "1893456000000").text(), 0},
      {"expiresAt -5", WE_KEY_KIND_SIGNING, valid_signing().set("expiresAt", "-5").text(), 4},
      {"expiresAt 0.5", WE_KEY_KIND_ENVELOPE, valid_envelope().set("expiresAt", "0.5").text(), 4},
      {"expiresAt 0e0", WE_KEY_KIND_BOOTSTRAP, valid_bootstrap().set("expiresAt", "0e0").text(), 4},
      {"expiresAt false", WE_KEY_KIND_ENVELOPE, valid_envelope().set("expiresAt", "false").text(), 4},
  };
}

// Cases for the envelope key member, which must be standard, padded, canonical base64 that decodes
// to exactly 32 bytes; 31 and 33 bytes, line breaks, empty text and arrays are refused.
std::vector<Case> envelope_cases() {
  Bytes secret = secret_bytes();
  Bytes short_secret(secret.begin(), secret.begin() + 31);
  Bytes long_secret = secret;
  long_secret.push_back(0x42);
  // Dropping the single '=' leaves 43 characters, the unpadded spelling that must be refused.
  std::string padded = base64(secret);  // 44 characters, one '='
  std::string unpadded = padded.substr(0, 43);
  // A secret whose encoding uses '+' and '/': the URL-safe spelling of the same bytes must fail.
  Bytes high(32, 0xFB);
  std::string standard = base64(high);
  std::string urlsafe = standard;
  // Maps only '+' to '-' and '/' to '_' and keeps every other character, so the two texts differ
  // only in alphabet.
  for (char& c : urlsafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // The last data character carries two unused bits: setting one gives a non-canonical text.
  std::string loose = padded;
  // Index 42 is the third character of the final two-byte group. It holds the last 4 data bits
  // plus 2 spare bits, which the canonical text leaves zero, so its value is a multiple of four.
  // Such a value never ends a letter or digit run, so adding one to the character adds one to its
  // value and sets only a spare bit.
  loose[42] = static_cast<char>(loose[42] + 1);
  return {
      {"key 32 bytes", WE_KEY_KIND_ENVELOPE, valid_envelope().text(), 0},
      {"key 32 bytes with + and /", WE_KEY_KIND_ENVELOPE, valid_envelope().set_string("key", standard).text(),
       0},
      {"key 31 bytes", WE_KEY_KIND_ENVELOPE, valid_envelope().set_string("key", base64(short_secret)).text(),
       4},
      {"key 33 bytes", WE_KEY_KIND_ENVELOPE, valid_envelope().set_string("key", base64(long_secret)).text(),
       4},
      {"key without padding", WE_KEY_KIND_ENVELOPE, valid_envelope().set_string("key", unpadded).text(), 4},
      {"key URL-safe alphabet", WE_KEY_KIND_ENVELOPE, valid_envelope().set_string("key", urlsafe).text(), 4},
      {"key non-canonical tail", WE_KEY_KIND_ENVELOPE, valid_envelope().set_string("key", loose).text(), 4},
      {"key with line break", WE_KEY_KIND_ENVELOPE,
       valid_envelope().set("key", "\"" + padded.substr(0, 20) + "\\n" + padded.substr(20) + "\"").text(), 4},
      {"key empty", WE_KEY_KIND_ENVELOPE, valid_envelope().set_string("key", "").text(), 4},
      {"key array", WE_KEY_KIND_ENVELOPE, valid_envelope().set("key", "[1,2]").text(), 4},
  };
}

// Cases for the signing spki member. The accepted DER is an RSA SubjectPublicKeyInfo whose modulus
// is 256 to 512 bytes, as the 255 and 513 rows show, and the spelling python3-cryptography writes
// is accepted. PKCS#1, PEM, trailing bytes, a long-form outer length, missing NULL parameters, EC
// keys and more than 1024 bytes are refused.
std::vector<Case> signing_cases() {
  Bytes ec = we::test::ec_p256_spki();
  // 1025 bytes is one over the 1024-byte limit that RefusesAndZeroes also exercises.
  Bytes long_spki(1025, 0x30);
  // Drops the last DER byte, so the outer length claims one byte more than is present.
  Bytes truncated = TestRsaKey::shared(2048).spki();
  truncated.resize(truncated.size() - 1);
  std::string spki_text = base64(TestRsaKey::shared(2048).spki());
  // 550 bytes of DER: two padding characters.
  std::string padded_4096 = base64(TestRsaKey::shared(4096).spki());
  EXPECT_EQ(padded_4096.substr(padded_4096.size() - 2), "==");
  // Base64-encodes any DER into an otherwise valid signing record, so each row differs only in
  // spki.
  auto with_spki = [](const Bytes& der) { return valid_signing().set_string("spki", base64(der)).text(); };
  return {
      {"spki RSA 2048", WE_KEY_KIND_SIGNING, valid_signing().text(), 0},
      {"spki RSA 3072", WE_KEY_KIND_SIGNING, with_spki(TestRsaKey::shared(3072).spki()), 0},
      {"spki RSA 4096", WE_KEY_KIND_SIGNING, with_spki(TestRsaKey::shared(4096).spki()), 0},
      {"spki RSA 1024", WE_KEY_KIND_SIGNING, with_spki(TestRsaKey::shared(1024).spki()), 4},
      {"spki modulus 255 bytes", WE_KEY_KIND_SIGNING, with_spki(we::test::rsa_spki_with_modulus(255)), 4},
      {"spki modulus 256 bytes", WE_KEY_KIND_SIGNING, with_spki(we::test::rsa_spki_with_modulus(256)), 0},
      {"spki modulus 512 bytes", WE_KEY_KIND_SIGNING, with_spki(we::test::rsa_spki_with_modulus(512)), 0},
      {"spki modulus 513 bytes", WE_KEY_KIND_SIGNING, with_spki(we::test::rsa_spki_with_modulus(513)), 4},
      {"spki EC P-256", WE_KEY_KIND_SIGNING, with_spki(ec), 4},
      {"spki as python3-cryptography writes it", WE_KEY_KIND_SIGNING, with_spki(other_key_form("spki")), 0},
      {"spki bare PKCS#1 key", WE_KEY_KIND_SIGNING, with_spki(other_key_form("pkcs1")), 4},
      {"spki PEM text", WE_KEY_KIND_SIGNING, with_spki(other_key_form("pem")), 4},
      {"spki PEM text with NUL", WE_KEY_KIND_SIGNING, with_spki(other_key_form("pem_nul")), 4},
      {"spki trailing byte", WE_KEY_KIND_SIGNING, with_spki(other_key_form("trailing_byte")), 4},
      {"spki long-form outer length", WE_KEY_KIND_SIGNING, with_spki(other_key_form("long_length")), 4},
      {"spki without NULL parameters", WE_KEY_KIND_SIGNING, with_spki(other_key_form("no_null_params")), 4},
      {"spki over 1024 bytes", WE_KEY_KIND_SIGNING, with_spki(long_spki), 4},
      {"spki truncated DER", WE_KEY_KIND_SIGNING, with_spki(truncated), 4},
      {"spki not base64", WE_KEY_KIND_SIGNING, valid_signing().set_string("spki", spki_text + "!!!!").text(),
       4},
      {"spki unpadded", WE_KEY_KIND_SIGNING,
       valid_signing().set_string("spki", padded_4096.substr(0, padded_4096.size() - 2)).text(), 4},
      {"spki empty", WE_KEY_KIND_SIGNING, valid_signing().set_string("spki", "").text(), 4},
      {"spki number", WE_KEY_KIND_SIGNING, valid_signing().set("spki", "1").text(), 4},
  };
}

// Builds JSON array text from strings, each quoted and escaped by json_string; for example
// {"00","01"} gives ["00","01"].
std::string apdus(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + we::test::json_string(items[i]);
  return out + "]";
}

// Bootstrap cases. apdus must hold three strings, since two, four or none are refused. Each string
// must be an even count of hex digits in either case, with no spaces, and must not be empty.
// generation must be a string of 1 to 32 characters without a slash.
std::vector<Case> bootstrap_cases() {
  // 522 hex digits decode to 261 bytes, the largest command accepted. The 524-digit row adds one
  // byte and is refused.
  const std::string max(522, 'f');
  const std::string gen32(32, 'g');
  return {
      {"apdus three", WE_KEY_KIND_BOOTSTRAP, valid_bootstrap().text(), 0},
      {"apdus 1 byte and 261 bytes", WE_KEY_KIND_BOOTSTRAP,
       valid_bootstrap().set("apdus", apdus({"00", max, "aB"})).text(), 0},
      {"apdus two", WE_KEY_KIND_BOOTSTRAP, valid_bootstrap().set("apdus", apdus({"00", "01"})).text(), 4},
      {"apdus four", WE_KEY_KIND_BOOTSTRAP,
       valid_bootstrap().set("apdus", apdus({"00", "01", "02", "03"})).text(), 4},
      {"apdus empty array", WE_KEY_KIND_BOOTSTRAP, valid_bootstrap().set("apdus", "[]").text(), 4},
      {"apdus odd length", WE_KEY_KIND_BOOTSTRAP,
       valid_bootstrap().set("apdus", apdus({"00", "012", "02"})).text(), 4},
      {"apdus 524 digits", WE_KEY_KIND_BOOTSTRAP,
       valid_bootstrap().set("apdus", apdus({"00", max + "00", "02"})).text(), 4},
      {"apdus empty element", WE_KEY_KIND_BOOTSTRAP,
       valid_bootstrap().set("apdus", apdus({"00", "", "02"})).text(), 4},
      {"apdus non-hex digit", WE_KEY_KIND_BOOTSTRAP,
       valid_bootstrap().set("apdus", apdus({"00", "0G", "02"})).text(), 4},
      {"apdus spaced digits", WE_KEY_KIND_BOOTSTRAP,
       valid_bootstrap().set("apdus", apdus({"00", "00 A4", "02"})).text(), 4},
      {"apdus number element", WE_KEY_KIND_BOOTSTRAP,
       valid_bootstrap().set("apdus", "[\"00\",1,\"02\"]").text(), 4},
      {"apdus nested array", WE_KEY_KIND_BOOTSTRAP,
       valid_bootstrap().set("apdus", "[\"00\",[\"01\"],\"02\"]").text(), 4},
      {"apdus string", WE_KEY_KIND_BOOTSTRAP, valid_bootstrap().set("apdus", "\"000102\"").text(), 4},
      {"generation 32", WE_KEY_KIND_BOOTSTRAP, valid_bootstrap().set_string("generation", gen32).text(), 0},
      {"generation 33", WE_KEY_KIND_BOOTSTRAP, valid_bootstrap().set_string("generation", gen32 + "g").text(),
       4},
      {"generation empty", WE_KEY_KIND_BOOTSTRAP, valid_bootstrap().set_string("generation", "").text(), 4},
      {"generation slash", WE_KEY_KIND_BOOTSTRAP, valid_bootstrap().set_string("generation", "2024/1").text(),
       4},
      {"generation number", WE_KEY_KIND_BOOTSTRAP, valid_bootstrap().set("generation", "2024").text(), 4},
  };
}

std::vector<Case> structure_cases() {
  std::vector<Case> cases = {
      {"extra member", WE_KEY_KIND_ENVELOPE, valid_envelope().add("note", "\"x\"").text(), 4},
      {"extra member bootstrap", WE_KEY_KIND_BOOTSTRAP, valid_bootstrap().add("spki", "\"\"").text(), 4},
      {"member of another kind", WE_KEY_KIND_SIGNING,
       valid_signing().remove("spki").add("key", "\"" + base64(secret_bytes()) + "\"").text(), 4},
      {"member twice", WE_KEY_KIND_ENVELOPE, valid_envelope().add("id", "\"env-1\"").text(), 4},
      {"member twice replacing another", WE_KEY_KIND_ENVELOPE,
       valid_envelope().remove("state").add("id", "\"env-2\"").text(), 4},
      {"member name case", WE_KEY_KIND_ENVELOPE,
       valid_envelope().remove("kind").add("Kind", "\"envelope\"").text(), 4},
      {"member name with NUL", WE_KEY_KIND_ENVELOPE,
       replace_once(valid_envelope().text(), "\"state\":", "\"state\\u0000\":"), 4},
      {"member name with escaped letter", WE_KEY_KIND_ENVELOPE,
       replace_once(valid_envelope().text(), "\"state\":", "\"st\\u0061te\":"), 0},
      {"empty object", WE_KEY_KIND_ENVELOPE, "{}", 4},
      {"empty text", WE_KEY_KIND_ENVELOPE, "", 4},
      {"array", WE_KEY_KIND_ENVELOPE, "[" + valid_envelope().text() + "]", 4},
      {"leading space", WE_KEY_KIND_ENVELOPE, " " + valid_envelope().text(), 4},
      {"leading line feed", WE_KEY_KIND_ENVELOPE, "\n" + valid_envelope().text(), 4},
      {"leading byte-order mark", WE_KEY_KIND_ENVELOPE, "\xEF\xBB\xBF" + valid_envelope().text(), 4},
      {"trailing spaces and line feeds", WE_KEY_KIND_ENVELOPE, valid_envelope().text() + "  \n \n", 0},
      {"trailing tab and carriage return", WE_KEY_KIND_SIGNING, valid_signing().text() + "\r\n\t", 0},
      {"trailing letter", WE_KEY_KIND_ENVELOPE, valid_envelope().text() + "x", 4},
      {"trailing letter after space", WE_KEY_KIND_BOOTSTRAP, valid_bootstrap().text() + " \nx", 4},
      {"trailing NUL", WE_KEY_KIND_ENVELOPE, valid_envelope().text() + std::string(1, '\0'), 4},
      {"trailing second object", WE_KEY_KIND_ENVELOPE, valid_envelope().text() + "{}", 4},
      {"truncated", WE_KEY_KIND_ENVELOPE, valid_envelope().text().substr(0, 40), 4},
      {"whitespace inside is fine", WE_KEY_KIND_ENVELOPE,
       "{ \"v\" : 1 ,\n\"kind\":\"envelope\",\"id\":\"a\",\"state\":\"active\",\"activatedAt\":0,"
       "\"expiresAt\":0,\"key\":\"" +
           base64(secret_bytes()) + "\"\n}",
       0},
      {"members in another order", WE_KEY_KIND_SIGNING,
       RecordBuilder()
           .set_string("spki", base64(TestRsaKey::shared(2048).spki()))
           .set("expiresAt", "0")
           .set("activatedAt", "0")
           .set_string("state", "active")
           .set_string("id", "s")
           .set_string("kind", "signing")
           .set("v", "1")
           .text(),
       0},
  };
  // Every single member missing, for each kind.
  struct Base {
    int32_t kind;
    RecordBuilder record;
    std::vector<const char*> members;
  };
  // Each base lists every member its kind requires. The loop below removes them one at a time,
  // adding 7 + 7 + 8 = 22 refusal cases.
  std::vector<Base> bases = {
      {WE_KEY_KIND_ENVELOPE,
       valid_envelope(),
       {"v", "kind", "id", "state", "activatedAt", "expiresAt", "key"}},
      {WE_KEY_KIND_SIGNING,
       valid_signing(),
       {"v", "kind", "id", "state", "activatedAt", "expiresAt", "spki"}},
      {WE_KEY_KIND_BOOTSTRAP,
       valid_bootstrap(),
       {"v", "kind", "id", "state", "activatedAt", "expiresAt", "apdus", "generation"}},
  };
  for (const Base& base : bases) {
    for (const char* member : base.members) {
      // A fresh copy for each member, so each case lacks exactly one member and keeps all the
      // others.
      RecordBuilder copy = base.record;
      // The kind value indexes WE_KEY_KIND_NAMES to build the case name.
      cases.push_back({std::string("missing ") + member + " in " + WE_KEY_KIND_NAMES[base.kind], base.kind,
                       copy.remove(member).text(), 4});
    }
  }
  return cases;
}

// Parses each case into fresh, pattern-filled outputs and checks the result. On any non-zero
// result, the requested kind's output and the meta output must both be all zero. An accepted case
// gets no content checks here; the focused tests below cover content.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outputs out;
    int32_t result = out.parse(c.kind, c.text);
    EXPECT_EQ(result, c.result);
    if (result != 0) {
      EXPECT_TRUE(output_zero(out, c.kind)) << "output not zeroed";
      EXPECT_TRUE(all_zero(out.meta)) << "meta not zeroed";
    }
  }
}

// Each table runs as its own test, so a failure names the member group, and SCOPED_TRACE in
// run_cases names the row.
TEST(KeyRecordParse, CommonMembers) { run_cases(meta_cases()); }
TEST(KeyRecordParse, EnvelopeKey) { run_cases(envelope_cases()); }
TEST(KeyRecordParse, SigningKey) { run_cases(signing_cases()); }
TEST(KeyRecordParse, BootstrapMembers) { run_cases(bootstrap_cases()); }
TEST(KeyRecordParse, DocumentShape) { run_cases(structure_cases()); }

// Checks a full envelope parse. The secret must arrive in guarded memory matching secret_bytes,
// and the meta values must come through. The meta output must equal the copy inside the envelope
// byte for byte, and outputs of other kinds must keep their 0xA5 fill.
TEST(KeyRecordParse, EnvelopeFillsGuardedSecretAndMeta) {
  Outputs out;
  std::string text = valid_envelope()
                         .set("activatedAt", "1700000000000")
                         .set("expiresAt", "1800000000000")
                         .set_string("state", "retiring")
                         .text();
  ASSERT_EQ(out.parse(WE_KEY_KIND_ENVELOPE, text), 0);
  ASSERT_NE(out.envelope.secret, nullptr);
  Bytes secret = secret_bytes();
  EXPECT_EQ(std::memcmp(out.envelope.secret, secret.data(), 32), 0);
  EXPECT_STREQ(out.envelope.meta.id, "env-1");
  EXPECT_EQ(out.envelope.meta.state, WE_KEY_STATE_RETIRING);
  EXPECT_EQ(out.envelope.meta.activated_at_ms, 1700000000000u);
  EXPECT_EQ(out.envelope.meta.expires_at_ms, 1800000000000u);
  EXPECT_EQ(std::memcmp(&out.meta, &out.envelope.meta, sizeof out.meta), 0);
  // The id is NUL-padded, not just terminated.
  for (size_t i = std::strlen("env-1"); i < sizeof out.meta.id; ++i) ASSERT_EQ(out.meta.id[i], '\0');
  // Untouched outputs of other kinds keep what the caller had.
  EXPECT_EQ(static_cast<unsigned char>(out.bootstrap.generation[0]), 0xA5);
  EXPECT_EQ(static_cast<unsigned char>(out.signing.public_key.spki[0]), 0xA5);

  // Release must set the pointer to null, and the second call and the null call must then do
  // nothing more. The Outputs destructor calls it once again at scope exit.
  we_envelope_key_release(&out.envelope);
  EXPECT_EQ(out.envelope.secret, nullptr);
  we_envelope_key_release(&out.envelope);  // twice is harmless
  we_envelope_key_release(nullptr);
}

// A 4096-bit key gives a 512-byte modulus. key_id must match the id that TestRsaKey derives on its
// own.
TEST(KeyRecordParse, SigningFillsPublicKey) {
  const TestRsaKey& key = TestRsaKey::shared(4096);
  Outputs out;
  ASSERT_EQ(out.parse(WE_KEY_KIND_SIGNING, RecordBuilder::signing("fallback", key.spki()).text()), 0);
  EXPECT_EQ(out.signing.public_key.spki_len, key.spki().size());
  EXPECT_EQ(std::memcmp(out.signing.public_key.spki, key.spki().data(), key.spki().size()), 0);
  EXPECT_EQ(out.signing.public_key.modulus_len, 512u);
  EXPECT_EQ(std::string(out.signing.public_key.key_id), key.key_id());
  EXPECT_STREQ(out.signing.meta.id, "fallback");
  EXPECT_EQ(out.signing.meta.state, WE_KEY_STATE_ACTIVE);
}

// Parses a version 2 bootstrap record and checks each command's length and bytes in the given
// order. It also checks the generation, the id and the revoked state, and the state must reach the
// separate meta output too.
TEST(KeyRecordParse, BootstrapFillsApdusInOrder) {
  Outputs out;
  std::string text = valid_bootstrap().set("v", "2").set_string("state", "revoked").text();
  ASSERT_EQ(out.parse(WE_KEY_KIND_BOOTSTRAP, text), 0);
  EXPECT_EQ(out.bootstrap.version, 2);
  // Each expected entry is the matching kApdus string read two hex digits per byte.
  const Bytes expected[3] = {{0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x00, 0x04, 0x10, 0x10},
                             {0x80, 0xCA, 0x9F, 0x7F, 0x00},
                             {0x00, 0xB0, 0x00, 0x00, 0x00}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(out.bootstrap.apdu_lens[i], expected[i].size());
    EXPECT_EQ(std::memcmp(out.bootstrap.apdus[i], expected[i].data(), expected[i].size()), 0);
  }
  EXPECT_STREQ(out.bootstrap.generation, "gen.2024_01");
  EXPECT_STREQ(out.bootstrap.meta.id, "current");
  EXPECT_EQ(out.bootstrap.meta.state, WE_KEY_STATE_REVOKED);
  EXPECT_EQ(out.meta.state, WE_KEY_STATE_REVOKED);
}

// Only the output of the parsed kind is required: meta, signing and bootstrap may all be null for
// an envelope parse.
TEST(KeyRecordParse, MetaOutIsOptional) {
  we_envelope_key envelope{};
  std::string text = valid_envelope().text();
  ASSERT_EQ(we_key_record_parse(WE_KEY_KIND_ENVELOPE, text.data(), text.size(), nullptr, &envelope, nullptr,
                                nullptr),
            0);
  EXPECT_STREQ(envelope.meta.id, "env-1");
  we_envelope_key_release(&envelope);
}

// Kind values -1 and 3 are refused with 4 and leave meta zeroed. A null output for the requested
// kind is refused even when outputs of other kinds are given. Null text with a non-zero length is
// refused, with the envelope output zeroed.
TEST(KeyRecordParse, RefusesBadKindIndexNullOutputAndNullText) {
  std::string text = valid_envelope().text();
  Outputs out;
  EXPECT_EQ(we_key_record_parse(-1, text.data(), text.size(), &out.meta, &out.envelope, &out.signing,
                                &out.bootstrap),
            4);
  EXPECT_EQ(we_key_record_parse(3, text.data(), text.size(), &out.meta, &out.envelope, &out.signing,
                                &out.bootstrap),
            4);
  EXPECT_TRUE(all_zero(out.meta));
  // A valid envelope record with no envelope output, even though the others are given.
  EXPECT_EQ(we_key_record_parse(WE_KEY_KIND_ENVELOPE, text.data(), text.size(), &out.meta, nullptr,
                                &out.signing, &out.bootstrap),
            4);
  std::string bootstrap = valid_bootstrap().text();
  EXPECT_EQ(we_key_record_parse(WE_KEY_KIND_BOOTSTRAP, bootstrap.data(), bootstrap.size(), nullptr,
                                &out.envelope, &out.signing, nullptr),
            4);
  EXPECT_EQ(we_key_record_parse(WE_KEY_KIND_ENVELOPE, nullptr, 10, nullptr, &out.envelope, nullptr, nullptr),
            4);
  EXPECT_TRUE(all_zero(out.envelope));
}

// Guarded-memory hooks for one test; restored on scope exit.
struct HookGuard {
  // Resetting both hooks to null on destruction keeps one test's failure hook from reaching later
  // tests, even when a fatal assertion returns early.
  ~HookGuard() {
    we_key_record_guarded_alloc_hook = nullptr;
    we_key_record_mlock_hook = nullptr;
  }
};

// Hooks that always fail: the mlock hook returns -1 and the allocator returns null.
int failing_mlock(void*, size_t) { return -1; }
void* failing_guarded_alloc(size_t) { return nullptr; }

// With mlock failing, the parse must report WE_KEY_RECORD_LOCK_FAILED and leave the secret pointer
// null. It must also zero both the envelope output and the meta output.
TEST(KeyRecordParse, LockFailureReleasesSecretAndGivesThree) {
  HookGuard guard;
  we_key_record_mlock_hook = failing_mlock;
  Outputs out;
  EXPECT_EQ(out.parse(WE_KEY_KIND_ENVELOPE, valid_envelope().text()), WE_KEY_RECORD_LOCK_FAILED);
  EXPECT_EQ(out.envelope.secret, nullptr);
  EXPECT_TRUE(all_zero(out.envelope));
  EXPECT_TRUE(all_zero(out.meta));
}

// A null guarded allocation must map to WE_KEY_RECORD_NO_MEMORY, with the envelope output zeroed.
TEST(KeyRecordParse, GuardedAllocationFailureIsOutOfMemory) {
  HookGuard guard;
  we_key_record_guarded_alloc_hook = failing_guarded_alloc;
  Outputs out;
  EXPECT_EQ(out.parse(WE_KEY_KIND_ENVELOPE, valid_envelope().text()), WE_KEY_RECORD_NO_MEMORY);
  EXPECT_TRUE(all_zero(out.envelope));
}

// Retries each kind's valid parse with allocation budgets of 0, 1, 2 and so on. Every budget short
// of success must fail with WE_KEY_RECORD_NO_MEMORY and zeroed outputs, and the first success ends
// the loop. The 10000 cap only stops a parse that never succeeds.
TEST(KeyRecordParse, EveryAllocationFailureIsCleanUntilSuccess) {
  struct Kind {
    int32_t kind;
    std::string text;
  };
  // The envelope text carries a trailing line feed and the bootstrap text uses v 2, so those paths
  // also run under each budget.
  const Kind kinds[] = {
      {WE_KEY_KIND_ENVELOPE, valid_envelope().text() + "\n"},
      {WE_KEY_KIND_SIGNING, valid_signing().text()},
      {WE_KEY_KIND_BOOTSTRAP, valid_bootstrap().set("v", "2").text()},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(WE_KEY_KIND_NAMES[k.kind]);
    int64_t failures = 0;
    bool succeeded = false;
    for (int64_t budget = 0; budget < 10000 && !succeeded; ++budget) {
      Outputs out;
      // The budget is set just before the parse and reset with -1 right after, so the test's own
      // allocations around the parse fall outside it.
      we_alloc_fail_after_here(budget);
      int32_t result = out.parse(k.kind, k.text);
      we_alloc_fail_after_here(-1);
      if (result == 0) {
        succeeded = true;
        // A non-empty id shows the successful parse really filled meta.
        EXPECT_NE(out.meta.id[0], '\0');
        break;
      }
      ++failures;
      // Out of memory, never a malformed record: the text is valid.
      ASSERT_EQ(result, WE_KEY_RECORD_NO_MEMORY) << "budget " << budget;
      ASSERT_TRUE(output_zero(out, k.kind)) << "budget " << budget;
      ASSERT_TRUE(all_zero(out.meta)) << "budget " << budget;
    }
    // More than 8 refused budgets must come before the first success.
    EXPECT_TRUE(succeeded);
    // The tree of a record needs several allocations; each one was refused in turn.
    EXPECT_GT(failures, 8);
  }
}

// Loads each shared RSA key into a 0xA5-filled struct and checks the length and the modulus size
// of bits / 8 (256, 384 or 512). It also checks the zeroed tail after the DER and the key id's
// length and value. Clearing must then zero the whole struct and must accept null.
TEST(PublicKeyFromSpki, LoadsRsaKeysAndDerivesKeyId) {
  for (unsigned bits : {2048u, 3072u, 4096u}) {
    SCOPED_TRACE(bits);
    const TestRsaKey& key = TestRsaKey::shared(bits);
    we_public_key out;
    std::memset(&out, 0xA5, sizeof out);
    ASSERT_EQ(we_public_key_from_spki(key.spki().data(), key.spki().size(), &out), 0);
    EXPECT_EQ(out.spki_len, key.spki().size());
    EXPECT_EQ(out.modulus_len, bits / 8);
    EXPECT_EQ(std::memcmp(out.spki, key.spki().data(), key.spki().size()), 0);
    // The bytes after the DER are zero, not left over.
    EXPECT_EQ(sodium_is_zero(out.spki + out.spki_len, sizeof out.spki - out.spki_len), 1);
    ASSERT_EQ(std::strlen(out.key_id), WE_KEY_FINGERPRINT_CHARS);
    EXPECT_EQ(std::string(out.key_id), key.key_id());
    we_public_key_clear(&out);
    EXPECT_TRUE(all_zero(out));
  }
  we_public_key_clear(nullptr);
}

// A newly generated key must get a different id from the shared key of the same size, so the id
// depends on the key and not just its size.
TEST(PublicKeyFromSpki, DistinctKeysHaveDistinctIds) {
  auto a = TestRsaKey::generate(2048);
  const TestRsaKey& b = TestRsaKey::shared(2048);
  we_public_key ka{}, kb{};
  ASSERT_EQ(we_public_key_from_spki(a->spki().data(), a->spki().size(), &ka), 0);
  ASSERT_EQ(we_public_key_from_spki(b.spki().data(), b.spki().size(), &kb), 0);
  EXPECT_STRNE(ka.key_id, kb.key_id);
}

// Every refusal, including a null output pointer, returns -1. Zeroing of the 0xA5 fill is checked
// only when the input pointer is non-null and its length is 1 to 1024. Null, empty and oversized
// input are not checked for zeroing.
TEST(PublicKeyFromSpki, RefusesAndZeroes) {
  const Bytes& spki = TestRsaKey::shared(2048).spki();
  Bytes ec = we::test::ec_p256_spki();
  Bytes small = TestRsaKey::shared(1024).spki();
  // 1025 zero bytes is over the size limit as a whole, and its first 100 bytes serve as the
  // garbage row.
  Bytes big(1025, 0);
  struct Refusal {
    const char* name;
    const unsigned char* der;
    size_t length;
  };
  const Refusal refusals[] = {
      {"null input", nullptr, 10},
      {"empty", spki.data(), 0},
      {"over 1024 bytes", big.data(), big.size()},
      {"EC key", ec.data(), ec.size()},
      {"RSA 1024", small.data(), small.size()},
      {"truncated", spki.data(), spki.size() - 1},
      {"garbage", big.data(), 100},
  };
  std::vector<Refusal> all(std::begin(refusals), std::end(refusals));
  for (const char* form : {"pkcs1", "pem", "pem_nul", "trailing_byte", "long_length", "no_null_params"}) {
    // at throws if the script produced no such form, unlike other_key_form, which records a
    // failure and returns empty bytes.
    const Bytes& bytes = other_key_forms().at(form);
    all.push_back({form, bytes.data(), bytes.size()});
  }
  for (const Refusal& r : all) {
    SCOPED_TRACE(r.name);
    we_public_key out;
    std::memset(&out, 0xA5, sizeof out);
    EXPECT_EQ(we_public_key_from_spki(r.der, r.length, &out), -1);
    if (r.der != nullptr && r.length >= 1 && r.length <= 1024) EXPECT_TRUE(all_zero(out));
  }
  EXPECT_EQ(we_public_key_from_spki(spki.data(), spki.size(), nullptr), -1);
}

// One admissibility row: the key state, activation and expiry times in milliseconds, the time to
// test at, the expected answer, and the expected reason. An expiry of 0 means the key never
// expires, and the reason is null when the key is admissible.
struct AdmissibleCase {
  const char* name;
  int32_t state;
  uint64_t activated;
  uint64_t expires;
  uint64_t now;
  bool admissible;
  const char* reason;
};

// Rows pin the boundaries. Activation is inclusive, so a key is usable at exactly activatedAt,
// while expiry is exclusive, so at exactly expiresAt it is not. Revocation and expiry both give
// the revoked reason and win over an activation time not yet reached. Retiring keys stay usable.
TEST(KeyRecordAdmissible, Boundaries) {
  constexpr uint64_t now = 1750000000000;
  constexpr uint64_t max = UINT64_MAX;
  const AdmissibleCase cases[] = {
      {"never expires, epoch", WE_KEY_STATE_ACTIVE, 0, 0, 0, true, nullptr},
      {"never expires, far future", WE_KEY_STATE_ACTIVE, 0, 0, max, true, nullptr},
      {"expires now", WE_KEY_STATE_ACTIVE, 0, now, now, false, WE_KEY_REASON_REVOKED},
      {"expires in 1 ms", WE_KEY_STATE_ACTIVE, 0, now + 1, now, true, nullptr},
      {"expired 1 ms ago", WE_KEY_STATE_ACTIVE, 0, now - 1, now, false, WE_KEY_REASON_REVOKED},
      {"activates now", WE_KEY_STATE_ACTIVE, now, 0, now, true, nullptr},
      {"activates in 1 ms", WE_KEY_STATE_ACTIVE, now + 1, 0, now, false, WE_KEY_REASON_UNAVAILABLE},
      {"retiring is usable", WE_KEY_STATE_RETIRING, 0, 0, now, true, nullptr},
      {"revoked", WE_KEY_STATE_REVOKED, 0, 0, now, false, WE_KEY_REASON_REVOKED},
      {"revoked before activation", WE_KEY_STATE_REVOKED, now + 1, 0, now, false, WE_KEY_REASON_REVOKED},
      {"expired before activation", WE_KEY_STATE_ACTIVE, now + 5, now, now, false, WE_KEY_REASON_REVOKED},
      {"window of one ms", WE_KEY_STATE_ACTIVE, now, now + 1, now, true, nullptr},
  };
  for (const AdmissibleCase& c : cases) {
    SCOPED_TRACE(c.name);
    we_key_record_meta meta{};
    meta.state = c.state;
    meta.activated_at_ms = c.activated;
    meta.expires_at_ms = c.expires;
    // Starting from a non-null sentinel proves the call writes null on success instead of leaving
    // reason untouched.
    const char* reason = "unset";
    EXPECT_EQ(we_key_record_admissible(&meta, c.now, &reason), c.admissible);
    if (c.reason == nullptr) {
      EXPECT_EQ(reason, nullptr);
    } else {
      EXPECT_STREQ(reason, c.reason);
    }
    // A null reason pointer must be accepted and give the same answer.
    EXPECT_EQ(we_key_record_admissible(&meta, c.now, nullptr), c.admissible);
  }
  const char* reason = nullptr;
  // Null meta is refused with key_unavailable.
  EXPECT_FALSE(we_key_record_admissible(nullptr, now, &reason));
  EXPECT_STREQ(reason, "key_unavailable");
}

// The parsed window 1000 to 2000 gives: 999 unavailable, 1000 and 1999 admissible, and 2000
// revoked, matching the inclusive start and exclusive end.
TEST(KeyRecordAdmissible, ParsedRecordTimesApply) {
  Outputs out;
  ASSERT_EQ(out.parse(WE_KEY_KIND_ENVELOPE,
                      valid_envelope().set("activatedAt", "1000").set("expiresAt", "2000").text()),
            0);
  const char* reason = nullptr;
  EXPECT_FALSE(we_key_record_admissible(&out.envelope.meta, 999, &reason));
  EXPECT_STREQ(reason, "key_unavailable");
  EXPECT_TRUE(we_key_record_admissible(&out.envelope.meta, 1000, &reason));
  EXPECT_TRUE(we_key_record_admissible(&out.envelope.meta, 1999, &reason));
  EXPECT_FALSE(we_key_record_admissible(&out.envelope.meta, 2000, &reason));
  EXPECT_STREQ(reason, "key_revoked");
}

}  // namespace
