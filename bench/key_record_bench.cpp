// Key-record parse time per kind, next to the bare JSON parse of the same text (the
// part every record pays) and, for signing records, a bare Mbed TLS key parse.
#include <benchmark/benchmark.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <sodium.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench_report.h"
#include "keys/key_record.h"
#include "platform/alloc.h"
#include "text/json.h"

namespace {

std::string base64(const unsigned char* data, size_t length) {
  std::string out(sodium_base64_ENCODED_LEN(length, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, length, sodium_base64_VARIANT_ORIGINAL);
  // ENCODED_LEN counts the terminating NUL that sodium_bin2base64 writes. Dropping the last byte
  // leaves only the characters; for 32 bytes, 45 becomes 44.
  out.resize(out.size() - 1);
  return out;
}

// Generates a new RSA key pair of `bits` and returns its public key as DER. The vector stays empty
// if any step fails.
std::vector<unsigned char> rsa_spki(unsigned bits) {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_pk_context pk;
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_init(&drbg);
  mbedtls_pk_init(&pk);
  std::vector<unsigned char> spki;
  unsigned char buffer[2048];
  // The && chain stops at the first step that fails, and no key is written.
  if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0 &&
      mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)) == 0 &&
      mbedtls_rsa_gen_key(mbedtls_pk_rsa(pk), mbedtls_ctr_drbg_random, &drbg, bits, 65537) == 0) {
    int length = mbedtls_pk_write_pubkey_der(&pk, buffer, sizeof buffer);
    // mbedtls_pk_write_pubkey_der fills the buffer from its end and returns the length, so the DER
    // is the last `length` bytes. A negative return leaves spki empty.
    if (length > 0) spki.assign(buffer + sizeof buffer - length, buffer + sizeof buffer);
  }
  // Cleanup runs whether or not generation succeeded.
  mbedtls_pk_free(&pk);
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
  return spki;
}

// These are the members common to every kind. The trailing comma lets each caller append its
// kind's own member and the closing brace.
std::string meta(const char* kind, const char* id) {
  return std::string("{\"v\":1,\"kind\":\"") + kind + "\",\"id\":\"" + id +
         "\",\"state\":\"active\",\"activatedAt\":1700000000000,\"expiresAt\":0,";
}

// `spki2048` and `spki4096` keep the raw DER that the signing records embed as base64, so the Mbed
// TLS floor parses exactly the same key bytes.
struct Records {
  std::string envelope;
  std::string signing2048;
  std::string signing4096;
  std::string bootstrap;
  std::vector<unsigned char> spki2048;
  std::vector<unsigned char> spki4096;
};

const Records& records() {
  // The lambda runs once, on first call, and RSA generation happens here. main calls records()
  // before the benchmarks so this cost stays out of the timings.
  static const Records r = [] {
    Records out;
    unsigned char secret[32];
    // The envelope key is random on each run, but 32 bytes always encode to 44 characters, so the
    // record's length does not change.
    randombytes_buf(secret, sizeof secret);
    out.envelope = meta("envelope", "env-1") + "\"key\":\"" + base64(secret, sizeof secret) + "\"}\n";
    out.spki2048 = rsa_spki(2048);
    out.spki4096 = rsa_spki(4096);
    // Both signing records use id "fallback" and differ only in key size.
    out.signing2048 = meta("signing", "fallback") + "\"spki\":\"" +
                      base64(out.spki2048.data(), out.spki2048.size()) + "\"}\n";
    out.signing4096 = meta("signing", "fallback") + "\"spki\":\"" +
                      base64(out.spki4096.data(), out.spki4096.size()) + "\"}\n";
    out.bootstrap =
        meta("bootstrap", "current") +
        "\"apdus\":[\"00A4040007A0000000041010\",\"80CA9F7F00\",\"00B0000000\"],\"generation\":\"g1\"}\n";
    return out;
  }();
  return r;
}

void parse_record(benchmark::State& state, int32_t kind, const std::string& text) {
  we_key_record_meta meta;
  // Only the envelope struct is zero-initialised. It is released after each successful parse
  // because the same struct is reused by the next iteration.
  we_envelope_key envelope{};
  we_signing_key signing;
  we_bootstrap_key bootstrap;
  for (auto _ : state) {
    int32_t result =
        we_key_record_parse(kind, text.data(), text.size(), &meta, &envelope, &signing, &bootstrap);
    if (result != 0) {
      // Any nonzero result stops the benchmark with an error instead of timing a refused record.
      state.SkipWithError("record refused");
      break;
    }
    we_envelope_key_release(&envelope);
    benchmark::DoNotOptimize(meta);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The JSON parse (and wipe) alone, which every record pays before its members are checked.
void parse_json(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    JsonByteStream stream;
    JsonByteStream_loadFromBuffer(&stream, text.data(), text.size());
    JsonObject* object = nullptr;
    if (!JsonObject_parse(&object, &stream)) {
      state.SkipWithError("json refused");
      break;
    }
    // Wipe, destroy and free are all inside the loop, so the bare JSON time includes the same
    // cleanup a record pays.
    JsonObject_wipe(object);
    JsonObject_destroy(object);
    we_free(object);
  }
}

void BM_RecordEnvelope(benchmark::State& s) { parse_record(s, WE_KEY_KIND_ENVELOPE, records().envelope); }
void BM_RecordSigning2048(benchmark::State& s) {
  parse_record(s, WE_KEY_KIND_SIGNING, records().signing2048);
}
void BM_RecordSigning4096(benchmark::State& s) {
  parse_record(s, WE_KEY_KIND_SIGNING, records().signing4096);
}
void BM_RecordBootstrap(benchmark::State& s) { parse_record(s, WE_KEY_KIND_BOOTSTRAP, records().bootstrap); }
void BM_JsonEnvelope(benchmark::State& s) { parse_json(s, records().envelope); }
void BM_JsonSigning2048(benchmark::State& s) { parse_json(s, records().signing2048); }
void BM_JsonSigning4096(benchmark::State& s) { parse_json(s, records().signing4096); }
void BM_JsonBootstrap(benchmark::State& s) { parse_json(s, records().bootstrap); }

// Mbed TLS parsing the same DER on its own: the floor under the signing record.
void pk_parse(benchmark::State& state, const std::vector<unsigned char>& der) {
  for (auto _ : state) {
    mbedtls_pk_context pk;
    // Init and free are inside the loop, so context setup and teardown are part of the floor.
    mbedtls_pk_init(&pk);
    if (mbedtls_pk_parse_public_key(&pk, der.data(), der.size()) != 0) state.SkipWithError("pk refused");
    mbedtls_pk_free(&pk);
  }
}
void BM_MbedtlsSpki2048(benchmark::State& s) { pk_parse(s, records().spki2048); }
void BM_MbedtlsSpki4096(benchmark::State& s) { pk_parse(s, records().spki4096); }

// The registration order puts each record next to its JSON and Mbed TLS counterparts in the table.
BENCHMARK(BM_RecordEnvelope);
BENCHMARK(BM_JsonEnvelope);
BENCHMARK(BM_RecordSigning2048);
BENCHMARK(BM_JsonSigning2048);
BENCHMARK(BM_MbedtlsSpki2048);
BENCHMARK(BM_RecordSigning4096);
BENCHMARK(BM_JsonSigning4096);
BENCHMARK(BM_MbedtlsSpki4096);
BENCHMARK(BM_RecordBootstrap);
BENCHMARK(BM_JsonBootstrap);

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  records();  // key generation is not measured
  we::bench::TimeKeeper times;
  benchmark::RunSpecifiedBenchmarks(&times);
  struct Line {
    const char* kind;
    const char* record;
    const char* json;
    const char* floor;
  };
  // `floor` is null for kinds that carry no key, and those lines print without the Mbed TLS
  // comparison.
  const Line lines[] = {
      {"envelope", "BM_RecordEnvelope", "BM_JsonEnvelope", nullptr},
      {"signing-2048", "BM_RecordSigning2048", "BM_JsonSigning2048", "BM_MbedtlsSpki2048"},
      {"signing-4096", "BM_RecordSigning4096", "BM_JsonSigning4096", "BM_MbedtlsSpki4096"},
      {"bootstrap", "BM_RecordBootstrap", "BM_JsonBootstrap", nullptr},
  };
  for (const Line& l : lines) {
    double record = times.ns(l.record);
    double json = times.ns(l.json);
    // A line is printed only when both its record and JSON times are positive.
    if (record <= 0 || json <= 0) continue;
    std::printf("record parse %-12s %8.0f ns = %.2fx its bare JSON parse (%.0f ns)", l.kind, record,
                record / json, json);
    if (l.floor != nullptr && times.ns(l.floor) > 0) {
      std::printf(", %.2fx a bare Mbed TLS key parse (%.0f ns)", record / times.ns(l.floor),
                  times.ns(l.floor));
    }
    std::printf("\n");
  }
  benchmark::Shutdown();
  return 0;
}
