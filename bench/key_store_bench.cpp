// The platform key store against a private Secret Service: one read and one write of
// an envelope record, next to libsecret's own simple lookup and store of an item of
// the same size in the same run, so the line printed at the end is our overhead over
// the platform's own cost.
#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sodium.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench_report.h"
#include "keys/key_record.h"
#include "keys/key_store.h"
#include "support/secret_service.h"

namespace {

// The record is written and read under kKeyId. kBareAccount differs from the "user/bench" account
// the bare lookup queries, so bare stores write to an item the lookup never reads.
constexpr char kKeyId[] = "bench";
constexpr char kBareAccount[] = "user/bench-bare";

// Matches the two naming attributes only, like the store's items.
const SecretSchema kBareSchema = {
    "any",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
};

// Both are filled in main before the benchmarks run. g_service holds the store's service name for
// envelope keys.
std::string g_record;
char g_service[WE_KEY_STORE_NAME_SIZE];

// The text has the shape of an envelope record with a random 32-byte key. Its 44 base64 characters
// and NUL fit in b64.
std::string record_text() {
  unsigned char secret[32];
  randombytes_buf(secret, sizeof secret);
  char b64[64];
  sodium_bin2base64(b64, sizeof b64, secret, sizeof secret, sodium_base64_VARIANT_ORIGINAL);
  return std::string("{\"v\":1,\"kind\":\"envelope\",\"id\":\"") + kKeyId +
         "\",\"state\":\"active\",\"activatedAt\":0,\"expiresAt\":0,\"key\":\"" + b64 + "\"}";
}

void BM_PlatformRead(benchmark::State& state) {
  const we_key_store* store = we_key_store_platform();
  // Each iteration is one full read of the record followed by the release of the key it produced.
  for (auto _ : state) {
    we_envelope_key key{};
    int32_t result = we_key_store_read_envelope(store, kKeyId, &key);
    if (result != WE_KEY_STORE_OK) {
      state.SkipWithError("read failed");
      break;
    }
    we_envelope_key_release(&key);
  }
}
BENCHMARK(BM_PlatformRead)->Unit(benchmark::kMicrosecond);

void BM_BareLookup(benchmark::State& state) {
  for (auto _ : state) {
    GError* error = nullptr;
    // Null covers both a missing item and an error. The error is cleared before skipping.
    SecretValue* value = secret_password_lookup_binary_sync(&kBareSchema, nullptr, &error, "service", g_service,
                                                            "account", "user/bench", nullptr);
    if (value == nullptr) {
      g_clear_error(&error);
      state.SkipWithError("bare lookup failed");
      break;
    }
    gsize length = 0;
    // Fetching the bytes makes the lookup include access to the secret, not only the search.
    benchmark::DoNotOptimize(secret_value_get(value, &length));
    secret_value_unref(value);
  }
}
BENCHMARK(BM_BareLookup)->Unit(benchmark::kMicrosecond);

void BM_PlatformWrite(benchmark::State& state) {
  const we_key_store* store = we_key_store_platform();
  for (auto _ : state) {
    // Every iteration rewrites the record under the same id.
    if (we_key_store_write(store, WE_KEY_KIND_ENVELOPE, kKeyId, g_record.data(), g_record.size()) !=
        WE_KEY_STORE_OK) {
      state.SkipWithError("write failed");
      break;
    }
  }
}
BENCHMARK(BM_PlatformWrite)->Unit(benchmark::kMicrosecond);

void BM_BareStore(benchmark::State& state) {
  for (auto _ : state) {
    GError* error = nullptr;
    gboolean ok = secret_password_store_binary_sync(
        &kBareSchema, SECRET_COLLECTION_DEFAULT, "bench", secret_value_new(g_record.data(), g_record.size(),
                                                                           "application/octet-stream"),
        nullptr, &error, "service", g_service, "account", kBareAccount, nullptr);
    if (!ok) {
      g_clear_error(&error);
      state.SkipWithError("bare store failed");
      break;
    }
  }
}
BENCHMARK(BM_BareStore)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // sodium_init must succeed before record_text calls randombytes_buf.
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  we::test::PrivateSecretService service;
  if (!service.start()) {
    std::fprintf(stderr, "no private Secret Service: %s\n", service.error().c_str());
    return 1;
  }
  // This points the process at the private service before any libsecret or key store call.
  service.use_in_this_process();
  // libsecret's simple calls share GLib's session connection, which would end this
  // program when the private bus stops at the end.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return 1;
  g_dbus_connection_set_exit_on_close(bus, FALSE);

  // The record is written once before timing, so the read and lookup benchmarks find an item. A
  // failure to name the service or to write the record exits with status 1.
  g_record = record_text();
  if (we_key_store_service(g_service, sizeof g_service, WE_KEY_KIND_ENVELOPE) != 0 ||
      we_key_store_write(we_key_store_platform(), WE_KEY_KIND_ENVELOPE, kKeyId, g_record.data(), g_record.size()) !=
          WE_KEY_STORE_OK) {
    std::fprintf(stderr, "could not store the benchmark record\n");
    return 1;
  }

  we::bench::TimeKeeper times;
  benchmark::RunSpecifiedBenchmarks(&times);
  const double read = times.us("BM_PlatformRead");
  const double lookup = times.us("BM_BareLookup");
  const double write = times.us("BM_PlatformWrite");
  const double store = times.us("BM_BareStore");
  // Each comparison is printed only when both of its times are positive.
  if (read > 0 && lookup > 0) {
    std::printf("key store read  %8.0f us = %.2fx a bare libsecret lookup of the same item (%.0f us)\n", read,
                read / lookup, lookup);
  }
  if (write > 0 && store > 0) {
    std::printf("key store write %8.0f us = %.2fx a bare libsecret store of the same bytes (%.0f us)\n", write,
                write / store, store);
  }
  benchmark::Shutdown();
  // The bus is unreferenced after benchmark shutdown, and the private service is stopped last.
  g_object_unref(bus);
  service.stop();
  return 0;
}
