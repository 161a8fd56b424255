// The bridge-side cost of opening a signed transceive command (session snapshot under the
// table lock, envelope key read and parse, Base64, decryption, signed input, PSS
// verification, session checks, bundle parse)
// next to the bare cryptography it cannot avoid (one XChaCha20-Poly1305 decryption of the
// same ciphertext and one RSA-PSS-SHA256 verification of the same signed input, key
// already parsed), for 2048-, 3072- and 4096-bit signing keys.
// Both are measured side by side in one benchmark (turn about, CPU time of each summed
// apart); prints one line per key size at the end: "open / primitives = X (goal <= 1.5)".
#include <benchmark/benchmark.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "auth/signed_command.h"
#include "bench_report.h"
#include "bundle/apdu_bundle.h"
#include "connections/session_table.h"
#include "keys/key_record.h"
#include "keys/key_store.h"
#include "keys/session_state.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr uint64_t kNow = 1'700'000'000'000;
constexpr char kContract[] = "v1";
constexpr char kEnvelopeKeyId[] = "bench-envelope";
constexpr char kNonceText[] = "00112233445566778899aabb";

[[noreturn]] void fail(const char* what, int code = 0) {
  std::fprintf(stderr, "transceive_bench: %s failed (%d)\n", what, code);
  std::abort();
}

std::string base64(const Bytes& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string base64url(const unsigned char* bytes, size_t n) {
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string command(const std::string& name, const std::string& apdu, const std::string& parser_key,
                    const std::string& parser) {
  return R"({"Name":")" + name + R"(","Apdu":")" + apdu +
         R"(","RequireFingerPrint":0,"ResponseType":"hex","Timeout":15000,")" + parser_key + R"(":)" + parser + "}";
}

// A card session as a signer would send it: select, read two record files, get status.
std::string realistic_bundle() {
  const std::string records = R"([{"FN":"pan","FS":"5A 08","FL":"8"},{"FN":"expiry","FS":"5F 24 03","FL":"3"},)"
                              R"({"FN":"holder","FS":"5F 20 07","FL":"7","ResponseType":"string"}])";
  return "[" +
         command("Select", "00A4040007A000000004101000", "ResponseDesc",
                 R"({"ResponseRules":[{"FN":"aid","FS":"84 07","FL":{"FP":"3","FL":"1"},"ResponseType":"hex"},)"
                 R"({"FN":"label","FS":"50 0A","FL":"10"},{"FN":"priority","FS":"87 01","FL":"1","ResponseType":"bytes"},)"
                 R"({"FN":"language","FS":"5F 2D 02","FL":"2"}]})") +
         "," +
         command("Read records", "00B2010C00", "ResponseDesc",
                 R"({"Split":"70","SplitLengthPos":1,"ResponseRules":)" + records + "}") +
         "," +
         command("Read records v2", "00B2020C00", "responsePlan",
                 R"({"version":2,"root":{"split":{"marker":"70","lengthPos":1,"maxRecords":16},"children":[{"rules":)" +
                     records + "}]}}") +
         "," +
         command("Status", "80CA9F7F00", "ResponseDesc",
                 R"({"IsBigEndian":true,"ResponseRules":[{"FN":"pinTries","FS":"9F 17 01","FL":"1","ResponseType":"bytes"},)"
                 R"({"FN":"state","FS":"C2 01","FL":"1","FV":{"01":"personalised","07":"blocked"}}]})") +
         "]";
}

// A key store holding one envelope record, loaded as a platform back end loads an item.
struct BenchStore {
  static std::string& record() {
    static std::string text;
    return text;
  }
  static we_key_store_result read_envelope(const we_key_store*, const char* key_id, we_envelope_key* out) {
    if (std::strcmp(key_id, kEnvelopeKeyId) != 0) {
      std::memset(out, 0, sizeof *out);
      return WE_KEY_STORE_NOT_FOUND;
    }
    return we_key_store_load(WE_KEY_KIND_ENVELOPE, record().data(), record().size(), out);
  }
  static we_key_store_result read_signing(const we_key_store*, const char*, we_signing_key* out) {
    std::memset(out, 0, sizeof *out);
    return WE_KEY_STORE_NOT_FOUND;
  }
  static we_key_store_result read_bootstrap(const we_key_store*, we_bootstrap_key* out) {
    std::memset(out, 0, sizeof *out);
    return WE_KEY_STORE_NOT_FOUND;
  }
  static we_key_store_result write_item(const we_key_store*, int32_t, const char*, const void*, size_t) {
    return WE_KEY_STORE_UNAVAILABLE;
  }
  static we_key_store_result delete_item(const we_key_store*, int32_t, const char*) { return WE_KEY_STORE_UNAVAILABLE; }
};

const we_key_store kStore = {nullptr,
                             BenchStore::read_envelope,
                             BenchStore::read_signing,
                             BenchStore::read_bootstrap,
                             BenchStore::write_item,
                             BenchStore::delete_item,
                             nullptr};

void put_be(Bytes* out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<unsigned char>(value >> (8 * i)));
}

void put_text(Bytes* out, const std::string& text) {
  put_be(out, text.size(), 2);
  out->insert(out->end(), text.begin(), text.end());
}

// One signed command against one session, with everything the two benchmarks need.
struct Fixture {
  mbedtls_pk_context pk;  // the signer's key pair; the primitive verification uses it too
  we_security_session snapshot{};
  Bytes secret = Bytes(32);
  std::string bundle = realistic_bundle();
  std::string envelope;
  Bytes sealed;  // the envelope's binary body, for the bare decryption
  Bytes signed_input;
  Bytes signature;
  std::string signature_json;
  JsonValue* signature_doc = nullptr;
  // One connection record holding the session, as connect leaves it (filled in directly:
  // no PC/SC here); open reads it through the table lock like the transceive handler.
  we_session_table table;
  we_session_handle handle{};

  explicit Fixture(unsigned bits) {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    int rc = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
    if (rc != 0) fail("ctr_drbg_seed", rc);
    mbedtls_pk_init(&pk);
    rc = mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA));
    if (rc != 0) fail("pk_setup", rc);
    rc = mbedtls_rsa_gen_key(mbedtls_pk_rsa(pk), mbedtls_ctr_drbg_random, &drbg, bits, 65537);
    if (rc != 0) fail("rsa_gen_key", rc);
    unsigned char der[2048];
    const int der_length = mbedtls_pk_write_pubkey_der(&pk, der, sizeof der);
    if (der_length <= 0) fail("pk_write_pubkey_der", der_length);
    we_public_key& pub = snapshot.signing_key.public_key;
    if (we_public_key_from_spki(der + sizeof der - der_length, static_cast<size_t>(der_length), &pub) != 0) {
      fail("we_public_key_from_spki");
    }

    // The session as connect leaves it, with a card identity.
    snapshot.active = 1;
    randombytes_buf(snapshot.nonce, sizeof snapshot.nonce);
    snapshot.next_counter = 1;
    snapshot.has_signing_key = 1;
    std::strcpy(snapshot.signing_key.meta.id, pub.key_id);
    randombytes_buf(snapshot.card_identity, sizeof snapshot.card_identity);
    snapshot.has_card_identity = 1;

    // One envelope key for every fixture: the store holds one record.
    static const Bytes shared_secret = [] {
      Bytes bytes(32);
      randombytes_buf(bytes.data(), bytes.size());
      return bytes;
    }();
    secret = shared_secret;
    BenchStore::record() = std::string(R"({"v":1,"kind":"envelope","id":")") + kEnvelopeKeyId +
                           R"(","state":"active","activatedAt":0,"expiresAt":0,"key":")" + base64(secret) + "\"}";

    sealed.resize(bundle.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long sealed_length = 0;
    const auto* nonce = reinterpret_cast<const unsigned char*>(kNonceText);
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &sealed_length,
                                               reinterpret_cast<const unsigned char*>(bundle.data()), bundle.size(),
                                               nonce, 24, nullptr, nonce, secret.data());
    envelope = kNonceText + base64(sealed);

    const uint64_t expires = kNow + 60000;
    const unsigned char* identity = snapshot.card_identity;
    signed_input.assign(reinterpret_cast<const unsigned char*>(WE_SIGNED_INPUT_TAG),
                        reinterpret_cast<const unsigned char*>(WE_SIGNED_INPUT_TAG) + WE_SIGNED_INPUT_TAG_BYTES);
    put_text(&signed_input, kContract);
    put_text(&signed_input, pub.key_id);
    put_text(&signed_input, kEnvelopeKeyId);
    signed_input.insert(signed_input.end(), snapshot.nonce, snapshot.nonce + 32);
    put_be(&signed_input, 1, 8);
    signed_input.insert(signed_input.end(), identity, identity + 32);
    put_be(&signed_input, expires, 8);
    put_be(&signed_input, bundle.size(), 4);
    signed_input.insert(signed_input.end(), bundle.begin(), bundle.end());

    mbedtls_rsa_context* rsa = mbedtls_pk_rsa(pk);
    mbedtls_rsa_set_padding(rsa, MBEDTLS_RSA_PKCS_V21, MBEDTLS_MD_SHA256);
    unsigned char hash[32];
    crypto_hash_sha256(hash, signed_input.data(), signed_input.size());
    signature.resize(mbedtls_rsa_get_len(rsa));
    rc = mbedtls_rsa_rsassa_pss_sign_ext(rsa, mbedtls_ctr_drbg_random, &drbg, MBEDTLS_MD_SHA256, 32, hash, 32,
                                         signature.data());
    if (rc != 0) fail("rsassa_pss_sign_ext", rc);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);

    char uuid[2][37];
    for (int half = 0; half < 2; ++half) {
      char hex[33];
      sodium_bin2hex(hex, sizeof hex, identity + 16 * half, 16);
      std::snprintf(uuid[half], sizeof uuid[half], "%.8s-%.4s-%.4s-%.4s-%.12s", hex, hex + 8, hex + 12, hex + 16,
                    hex + 20);
    }
    signature_json = std::string(R"({"algorithm":"RSA-PSS-SHA256","signingKeyId":")") + pub.key_id +
                     R"(","envelopeKeyId":")" + kEnvelopeKeyId + R"(","contractVersion":")" + kContract +
                     R"(","sessionNonce":")" + base64url(snapshot.nonce, 32) +
                     R"(","sessionCounter":1,"cardUuid":")" + uuid[0] + R"(","zemoId":")" + uuid[1] +
                     R"(","expiresAt":)" + std::to_string(expires) + R"(,"value":")" + base64(signature) + "\"}";
    JsonByteStream stream;
    JsonByteStream_loadFromBuffer(&stream, signature_json.data(), signature_json.size());
    if (!JsonValue_parse(&signature_doc, true, &stream) || signature_doc->type != JSON_OBJECT) fail("signature JSON");

    if (we_session_table_init(&table) != 0) fail("we_session_table_init");
    we_session& record = table.sessions[0];
    record.inUse = 1;
    record.generation = 1;
    record.security = snapshot;
    handle = {&record, record.generation};
  }

  ~Fixture() {
    we_security_session_end(&table.sessions[0].security);
    we_session_table_destroy(&table);
    JsonValue_free(signature_doc);
    mbedtls_pk_free(&pk);
    we_security_session_end(&snapshot);
  }

  we_signed_command_request request() const {
    return {static_cast<const JsonObject*>(signature_doc->data), envelope.data(), envelope.size(), kContract};
  }
};

Fixture& fixture(unsigned bits) {
  static std::map<unsigned, std::unique_ptr<Fixture>> fixtures;
  auto& slot = fixtures[bits];
  if (!slot) slot = std::make_unique<Fixture>(bits);
  return *slot;
}

// One command opened as the transceive handler opens it.
void open_once(Fixture& f, const we_signed_command_request& request) {
  we_outcome result;
  unsigned char nonce[WE_SESSION_NONCE_BYTES];
  uint64_t counter = 0;
  we_apdu_bundle bundle;
  we_signed_command_open(&result, &f.table, &kStore, &f.handle, &request, kNow, nonce, &bundle, &counter);
  if (result.code != WE_ERROR_NONE) fail("we_signed_command_open", result.code);
  benchmark::DoNotOptimize(bundle.count);
  we_apdu_bundle_destroy(&bundle);
}

// The bare primitives of the same command: one decryption, one verification.
void primitives_once(Fixture& f, unsigned char* plaintext) {
  const auto* nonce = reinterpret_cast<const unsigned char*>(kNonceText);
  unsigned long long length = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext, &length, nullptr, f.sealed.data(),
                                                 f.sealed.size(), nonce, 24, nonce, f.secret.data()) != 0) {
    fail("decrypt");
  }
  unsigned char hash[32];
  crypto_hash_sha256(hash, f.signed_input.data(), f.signed_input.size());
  const int rc = mbedtls_rsa_rsassa_pss_verify_ext(mbedtls_pk_rsa(f.pk), nullptr, nullptr, MBEDTLS_RSA_PUBLIC,
                                                   MBEDTLS_MD_SHA256, 32, hash, MBEDTLS_MD_SHA256, 32,
                                                   f.signature.data());
  if (rc != 0) fail("pss_verify_ext", rc);
  benchmark::DoNotOptimize(length);
}

uint64_t thread_cpu_ns() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

// Open beside the primitives, in one run: each iteration opens kRound commands, then runs
// the primitives kRound times, and the CPU time of each half is summed apart, so that a
// load that comes and goes on the machine weighs on both alike. Counters: the mean time
// of each (us) and their ratio, which the line at the end prints.
constexpr int kRound = 8;

void BM_OpenBesidePrimitives(benchmark::State& state) {
  Fixture& f = fixture(static_cast<unsigned>(state.range(0)));
  const we_signed_command_request request = f.request();
  Bytes plaintext(f.bundle.size());
  uint64_t open_ns = 0;
  uint64_t primitives_ns = 0;
  for (auto _ : state) {
    const uint64_t start = thread_cpu_ns();
    for (int i = 0; i < kRound; ++i) open_once(f, request);
    const uint64_t middle = thread_cpu_ns();
    for (int i = 0; i < kRound; ++i) primitives_once(f, plaintext.data());
    const uint64_t end = thread_cpu_ns();
    open_ns += middle - start;
    primitives_ns += end - middle;
  }
  const double commands = static_cast<double>(state.iterations()) * kRound;
  state.counters["open_us"] = static_cast<double>(open_ns) / commands / 1000.0;
  state.counters["primitives_us"] = static_cast<double>(primitives_ns) / commands / 1000.0;
  state.counters["ratio"] =
      primitives_ns != 0 ? static_cast<double>(open_ns) / static_cast<double>(primitives_ns) : 0;
}

// Each alone, for profiling one of them.
void BM_Open(benchmark::State& state) {
  Fixture& f = fixture(static_cast<unsigned>(state.range(0)));
  const we_signed_command_request request = f.request();
  for (auto _ : state) open_once(f, request);
}

void BM_Primitives(benchmark::State& state) {
  Fixture& f = fixture(static_cast<unsigned>(state.range(0)));
  Bytes plaintext(f.bundle.size());
  for (auto _ : state) primitives_once(f, plaintext.data());
}

// The parts of open that do not depend on the key size, to show where its time goes: the
// key store's read of the envelope record (record parse, the secret in guarded and locked
// memory) and one guarded block mapped and unmapped.
void BM_EnvelopeKeyRead(benchmark::State& state) {
  fixture(2048);  // makes the envelope record
  for (auto _ : state) {
    we_envelope_key key;
    if (kStore.read_envelope(&kStore, kEnvelopeKeyId, &key) != WE_KEY_STORE_OK) fail("read_envelope");
    benchmark::DoNotOptimize(key.secret);
    we_envelope_key_release(&key);
  }
}

// The bundle's share, as open does it: parsing the plaintext as JSON, the bundle taking
// the tree, and wiping it.
void BM_BundleParse(benchmark::State& state) {
  const std::string text = realistic_bundle();
  for (auto _ : state) {
    JsonByteStream stream;
    JsonByteStream_loadFromBuffer(&stream, text.data(), text.size());
    JsonValue* doc = nullptr;
    if (!JsonValue_parse(&doc, true, &stream) || doc->type != JSON_ARRAY) fail("bundle JSON");
    we_apdu_error error;
    we_apdu_bundle bundle;
    we_apdu_bundle_take_json(&error, static_cast<JsonArray*>(doc->data), &bundle);
    if (error.status != WE_APDU_OK) fail("bundle", error.status);
    benchmark::DoNotOptimize(bundle.count);
    we_apdu_bundle_destroy(&bundle);
    JsonValue_wipe(doc);
    JsonValue_free(doc);
  }
}

void BM_GuardedBlock(benchmark::State& state) {
  for (auto _ : state) {
    void* block = sodium_malloc(32);
    if (block == nullptr) fail("sodium_malloc");
    benchmark::DoNotOptimize(block);
    sodium_free(block);
  }
}

// The bridge's signature check alone: the key as the session holds it (DER), the signed
// input from its fields.
void BM_SignatureCheck(benchmark::State& state) {
  Fixture& f = fixture(static_cast<unsigned>(state.range(0)));
  for (auto _ : state) {
    const we_verify_result r = we_signature_verify(&f.snapshot.signing_key.public_key, f.signed_input.data(),
                                                   f.signed_input.size(), f.signature.data(), f.signature.size());
    if (r != WE_VERIFY_OK) fail("we_signature_verify", r);
  }
}

BENCHMARK(BM_SignatureCheck)->Arg(2048)->Arg(3072)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnvelopeKeyRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GuardedBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BundleParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenBesidePrimitives)->Arg(2048)->Arg(3072)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Open)->Arg(2048)->Arg(3072)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Primitives)->Arg(2048)->Arg(3072)->Arg(4096)->Unit(benchmark::kMicrosecond);

// One line per key size from the side-by-side run, then where open's time goes. CPU time:
// steadier than wall time on a shared machine, and every benchmark here is
// single-threaded CPU work.
void print_ratio(const we::bench::TimeKeeper& times, unsigned bits) {
  const std::string name = "BM_OpenBesidePrimitives/" + std::to_string(bits);
  if (!times.has(name)) return;
  const double open = times.counter(name, "open_us");
  const double primitives = times.counter(name, "primitives_us");
  const double ratio = times.counter(name, "ratio");
  std::printf("RSA-%u open / primitives = %.2fx side by side (%.1f us vs %.1f us; goal <= 1.5): %s\n", bits,
              ratio, open, primitives, ratio <= 1.5 ? "met" : "MISSED");
  if (times.has("BM_EnvelopeKeyRead") && times.has("BM_BundleParse") && primitives > 0) {
    const double key = times.us("BM_EnvelopeKeyRead");
    const double bundle = times.us("BM_BundleParse");
    std::printf(
        "  of which: envelope key read %.1f us (one guarded block alone %.1f us), bundle parse %.1f us;\n"
        "  open without the key read / primitives = %.2fx, without both = %.2fx\n",
        key, times.us("BM_GuardedBlock"), bundle, (open - key) / primitives,
        (open - key - bundle) / primitives);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) fail("sodium_init");
  benchmark::Initialize(&argc, argv);
  we::bench::TimeKeeper times(we::bench::TimeKeeper::Clock::kCpu);
  benchmark::RunSpecifiedBenchmarks(&times);
  for (unsigned bits : {2048u, 3072u, 4096u}) print_ratio(times, bits);
  benchmark::Shutdown();
  return 0;
}
