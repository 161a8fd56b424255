// What each card command costs beyond its work: the real bridge program (pipes, a private
// pcscd with the vpcd virtual reader and two scripted virtual cards, a private Secret
// Service holding the key records, requests signed by tools/cardbridge-sign) next to a plain
// program doing the same PC/SC, Secret Service and crypto calls in this process, measured
// side by side: every iteration runs each command through the bridge and then its reference,
// so drift on a shared machine falls on both alike. Medians and the median of the
// per-iteration ratios are printed, once with the reader listing each command makes counted
// in the reference and once without it.
//
// The references, each on contexts of their own (a key-record read: the search, the item's
// secret through GetSecrets decoded by libsecret, or for a missing record the default
// collection's alias and Locked property, on a SecretService opened once):
//   listing      SCardListReaders for the size, SCardListReaders, SCardGetStatusChange(0)
//                over the plug-and-play entry and every reader (what every command asks
//                first)
//   list_readers the listing
//   connect      the listing, SCardConnect on a kept context, the key records a security
//                session begins with (the bootstrap record, absent here, and the fallback
//                signing record) read with the same Secret Service calls, 32 random bytes
//   disconnect   the listing, SCardDisconnect
//   transceive   the listing, the envelope and fallback signing records read with the same
//                Secret Service calls, one XChaCha20-Poly1305 opening and one RSA-PSS-SHA256 (2048)
//                verification of the same sizes, SCardTransmit of the APDUs the card saw
//                from the bridge (a command and its GET RESPONSE chain)
//
// WE_CC_ITERATIONS sets the number of iterations (default 300).
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <benchmark/benchmark.h>
#include <libsecret/secret.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <signal.h>
#include <sodium.h>
#include <unistd.h>
#include <winscard.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "keys/key_store.h"
#include "signed_bridge.h"
#include "support/bridge_process.h"
#include "support/files.h"
#include "support/pcsc_stack.h"
#include "support/secret_service.h"
#include "support/test_keys.h"

namespace {

using Clock = std::chrono::steady_clock;
using we::bench::kBundle;
using we::bench::kCardScript;
using we::bench::kData;
using we::bench::median;
using we::test::PcscStack;

constexpr int kWarmup = 20;
constexpr char kEnvelopeKeyId[] = "env-cc";

double us_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

int fail(const std::string& what) {
  std::fprintf(stderr, "command_cost_bench: %s\n", what.c_str());
  return 1;
}

// ---- The plain program --------------------------------------------------------------

const SecretSchema kLookupSchema = {
    "any",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
};

// The Secret Service calls of a key-record read, made plainly on a service opened once:
// the search, then the found item's secret (GetSecrets on the session, decoded by libsecret,
// wiped); when nothing matches, the default collection's alias and its Locked property.
SecretService* g_plain_service = nullptr;

bool lookup(int32_t kind, const char* key_id) {
  char service[WE_KEY_STORE_NAME_SIZE];
  char account[WE_KEY_STORE_NAME_SIZE];
  if (we_key_store_service(service, sizeof service, kind) != 0 ||
      we_key_store_account(account, sizeof account, WE_KEY_STORE_SCOPE_USER, key_id) != 0) {
    return false;
  }
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), service);
  g_hash_table_insert(attributes, const_cast<char*>("account"), account);
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  const gboolean searched = secret_service_search_for_dbus_paths_sync(
      g_plain_service, &kLookupSchema, attributes, nullptr, &unlocked, &locked, nullptr);
  g_hash_table_unref(attributes);
  bool found = false;
  if (searched && unlocked != nullptr && unlocked[0] != nullptr) {
    const gchar* items[] = {unlocked[0], nullptr};
    GVariant* reply = g_dbus_proxy_call_sync(
        G_DBUS_PROXY(g_plain_service), "GetSecrets",
        g_variant_new("(^aoo)", items, secret_service_get_session_dbus_path(g_plain_service)),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr);
    if (reply != nullptr) {
      GVariant* secrets = g_variant_get_child_value(reply, 0);
      GVariant* secret = g_variant_lookup_value(secrets, unlocked[0], G_VARIANT_TYPE("(oayays)"));
      if (secret != nullptr) {
        SecretValue* value = secret_service_decode_dbus_secret(g_plain_service, secret);
        if (value != nullptr) {
          gsize length = 0;
          const gchar* bytes = secret_value_get(value, &length);
          sodium_memzero(const_cast<gchar*>(bytes), length);
          secret_value_unref(value);
          found = true;
        }
        g_variant_unref(secret);
      }
      g_variant_unref(secrets);
      g_variant_unref(reply);
    }
  } else if (searched) {
    gchar* collection =
        secret_service_read_alias_dbus_path_sync(g_plain_service, "default", nullptr, nullptr);
    if (collection != nullptr) {
      GVariant* reply = g_dbus_connection_call_sync(
          g_dbus_proxy_get_connection(G_DBUS_PROXY(g_plain_service)),
          g_dbus_proxy_get_name(G_DBUS_PROXY(g_plain_service)), collection, "org.freedesktop.DBus.Properties",
          "Get", g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
          G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr);
      if (reply != nullptr) g_variant_unref(reply);
      g_free(collection);
    }
  }
  g_strfreev(unlocked);
  g_strfreev(locked);
  return found;
}

struct Plain {
  SCARDCONTEXT context = 0;       // listings
  SCARDCONTEXT card_context = 0;  // connections, kept as the bridge keeps spares
  DWORD pnp_state = SCARD_STATE_UNAWARE;
  std::vector<std::vector<unsigned char>> apdus;
  std::vector<unsigned char> buffer = std::vector<unsigned char>(MAX_BUFFER_SIZE_EXTENDED);
  // Crypto of a transceive: the same sizes as the bridge's.
  std::vector<unsigned char> sealed, opened, key = std::vector<unsigned char>(32);
  unsigned char nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES] = {};
  mbedtls_pk_context pk;
  std::vector<unsigned char> signed_input = std::vector<unsigned char>(1200, 0x5a);
  unsigned char hash[32] = {};
  std::vector<unsigned char> signature = std::vector<unsigned char>(MBEDTLS_PK_SIGNATURE_MAX_SIZE);
  size_t signature_length = 0;

  bool start() {
    g_plain_service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr);
    if (g_plain_service == nullptr) return false;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS ||
        SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &card_context) != SCARD_S_SUCCESS) {
      return false;
    }
    randombytes_buf(key.data(), key.size());
    std::vector<unsigned char> plain(std::strlen(kBundle) + 200, 'x');
    sealed.resize(plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    opened.resize(plain.size());
    unsigned long long sealed_length = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &sealed_length, plain.data(), plain.size(),
                                               nullptr, 0, nullptr, nonce, key.data());
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_pk_init(&pk);
    bool ok = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0 &&
              mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)) == 0 &&
              mbedtls_rsa_gen_key(mbedtls_pk_rsa(pk), mbedtls_ctr_drbg_random, &drbg, 2048, 65537) == 0;
    if (ok) mbedtls_rsa_set_padding(mbedtls_pk_rsa(pk), MBEDTLS_RSA_PKCS_V21, MBEDTLS_MD_SHA256);
    crypto_hash_sha256(hash, signed_input.data(), signed_input.size());
    ok = ok && mbedtls_rsa_rsassa_pss_sign_ext(mbedtls_pk_rsa(pk), mbedtls_ctr_drbg_random, &drbg,
                                               MBEDTLS_MD_SHA256, 32, hash, 32, signature.data()) == 0;
    signature_length = mbedtls_pk_get_len(&pk);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    return ok;
  }
  ~Plain() {
    if (context != 0) SCardReleaseContext(context);
    if (card_context != 0) SCardReleaseContext(card_context);
    mbedtls_pk_free(&pk);
    if (g_plain_service != nullptr) g_object_unref(g_plain_service);
  }

  bool listing() { return we::bench::plain_listing(context, &pnp_state); }

  bool connect(SCARDHANDLE* card, DWORD* protocol) {
    return SCardConnect(card_context, PcscStack::kReader1, SCARD_SHARE_EXCLUSIVE,
                        SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, card, protocol) == SCARD_S_SUCCESS;
  }

  bool session_keys() {
    unsigned char session_nonce[32];
    const bool bootstrap = lookup(WE_KEY_KIND_BOOTSTRAP, WE_KEY_STORE_BOOTSTRAP_ID);
    const bool signing = lookup(WE_KEY_KIND_SIGNING, WE_KEY_STORE_FALLBACK_ID);
    randombytes_buf(session_nonce, sizeof session_nonce);
    return !bootstrap && signing;
  }

  bool crypto() {
    unsigned long long length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(opened.data(), &length, nullptr, sealed.data(),
                                                   sealed.size(), nullptr, 0, nonce, key.data()) != 0) {
      return false;
    }
    unsigned char digest[32];
    crypto_hash_sha256(digest, signed_input.data(), signed_input.size());
    return mbedtls_rsa_rsassa_pss_verify_ext(mbedtls_pk_rsa(pk), nullptr, nullptr, MBEDTLS_RSA_PUBLIC,
                                             MBEDTLS_MD_SHA256, 32, digest, MBEDTLS_MD_SHA256, 32,
                                             signature.data()) == 0;
  }

  bool transmits(SCARDHANDLE card, DWORD protocol) {
    return we::bench::plain_transmits(card, protocol, apdus, &buffer);
  }
};

// ---- The bridge ---------------------------------------------------------------------

// One round trip in microseconds; negative when the reply lacks `expect`.
double round_trip(we::bench::SignedBridge* setup, const std::string& request, const char* expect) {
  const Clock::time_point start = Clock::now();
  if (!setup->bridge.send(request)) return -1;
  std::optional<std::string> reply = setup->next_reply();
  const double us = us_since(start);
  if (!reply || reply->find(expect) == std::string::npos) {
    std::fprintf(stderr, "reply to %s: %s\n", request.substr(0, 40).c_str(),
                 reply ? reply->c_str() : "(none)");
    return -1;
  }
  return us;
}

struct Kind {
  const char* name;
  std::vector<double> bridge, listing, rest;  // the reference: its listing and the rest, timed apart
};

struct State {
  we::bench::SignedBridge* setup = nullptr;
  Plain* plain = nullptr;
  std::vector<std::string> requests;
  std::vector<double> version;  // the bridge's version round trip: pipes, framing, dispatch, writer
  Kind list{"list_readers"}, connect{"connect"}, disconnect{"disconnect"}, transceive{"transceive"};
  std::string failure;
} g;

bool failed(const char* what) {
  g.failure = what;
  return false;
}

// One round of every command through the bridge, each followed by its reference. Request k
// is the transceive's (signed for counter k + 1).
bool iteration(size_t k, bool keep) {
  Plain& plain = *g.plain;
  we::bench::SignedBridge* bridge = g.setup;
  const std::string transceive_reply = std::string(R"("d":"{\"cmdIdx\":0,\"cmdRes\":{\"r\":[\")") + kData;
  double listing[4] = {};
  double rest[4] = {};
  // Times the listing and the rest of a reference apart.
  auto reference = [&](int slot, const std::function<bool()>& work) {
    Clock::time_point start = Clock::now();
    const bool listed = plain.listing();
    listing[slot] = us_since(start);
    start = Clock::now();
    const bool done = work();
    rest[slot] = us_since(start);
    return listed && done;
  };

  const double version_bridge = round_trip(bridge, R"({"c":10,"i":"7.v"})", R"("i":"7.v")");
  const double list_bridge = round_trip(bridge, R"({"c":1,"i":"7.l"})", "readerId");
  if (!reference(0, [] { return true; })) return failed("plain listing failed");

  // connect, disconnect: the bridge on the second reader, then the plain program on it.
  const double connect_bridge = round_trip(bridge, R"({"c":2,"i":"7.c2","r":1})", "sessionNonce");
  const double disconnect_bridge = round_trip(bridge, R"({"c":3,"i":"7.d2","r":1})", R"({"i":"7.d2"})");
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  if (!reference(1, [&] { return plain.connect(&card, &protocol) && plain.session_keys(); }))
    return failed("plain connect failed");
  if (!reference(2, [&] { return SCardDisconnect(card, SCARD_LEAVE_CARD) == SCARD_S_SUCCESS; }))
    return failed("plain disconnect failed");

  // transceive: the bridge on its held first reader; the plain program on the second,
  // connected outside the timing.
  const double transceive_bridge = round_trip(bridge, g.requests[k], transceive_reply.c_str());
  if (plain.apdus.empty()) {
    const std::optional<std::vector<std::string>> sent = g.setup->stack.apdu_log(0);
    if (!sent || sent->size() < 2) return failed("no chain seen by the card");
    for (const std::string& apdu : *sent) plain.apdus.push_back(we::test::from_hex(apdu));
  }
  if (!plain.connect(&card, &protocol)) return failed("plain connect failed");
  const bool exchanged = reference(3, [&] {
    return lookup(WE_KEY_KIND_ENVELOPE, kEnvelopeKeyId) &&
           lookup(WE_KEY_KIND_SIGNING, WE_KEY_STORE_FALLBACK_ID) && plain.crypto() &&
           plain.transmits(card, protocol);
  });
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  if (!exchanged) return failed("plain transceive failed");
  if (version_bridge < 0 || list_bridge < 0 || connect_bridge < 0 || disconnect_bridge < 0 ||
      transceive_bridge < 0)
    return failed("a bridge command failed");
  if (k % 50 == 0) {
    (void)g.setup->stack.clear_log(0);
    (void)g.setup->stack.clear_log(1);
  }
  if (!keep) return true;
  g.version.push_back(version_bridge);
  const double bridge_us[4] = {list_bridge, connect_bridge, disconnect_bridge, transceive_bridge};
  Kind* kinds[4] = {&g.list, &g.connect, &g.disconnect, &g.transceive};
  for (int i = 0; i < 4; ++i) {
    kinds[i]->bridge.push_back(bridge_us[i]);
    kinds[i]->listing.push_back(listing[i]);
    kinds[i]->rest.push_back(rest[i]);
  }
  return true;
}

// The iteration time is the bridge's four round trips.
void BM_CommandCost(benchmark::State& state) {
  size_t k = kWarmup;
  for (auto _ : state) {
    if (k >= g.requests.size() || !iteration(k, true)) {
      if (g.failure.empty()) g.failure = "more iterations than signed requests";
      return state.SkipWithError(g.failure.c_str());
    }
    ++k;
    state.SetIterationTime((g.list.bridge.back() + g.connect.bridge.back() + g.disconnect.bridge.back() +
                            g.transceive.bridge.back()) /
                           1e6);
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (sodium_init() < 0) return fail("sodium_init failed");
  int iterations = 300;
  if (const char* n = std::getenv("WE_CC_ITERATIONS"); n != nullptr && std::atoi(n) > 0)
    iterations = std::atoi(n);
  we::bench::SignedBridge setup;
  if (!setup.start_services(kEnvelopeKeyId, kCardScript)) {
    if (!setup.skipped()) return fail(setup.error());
    std::fprintf(stderr, "skipped: %s\n", setup.error().c_str());
    return 0;
  }
  we::test::BridgeOptions bridge_options;
  bridge_options.discard_log = true;
  if (!setup.start_bridge(bridge_options, kBundle, static_cast<size_t>(kWarmup + iterations)))
    return fail(setup.error());

  Plain plain;
  if (!plain.start()) return fail("the plain program's set-up failed");

  g.setup = &setup;
  g.plain = &plain;
  g.requests = setup.requests;
  for (size_t k = 0; k < static_cast<size_t>(kWarmup); ++k) {
    if (!iteration(k, false)) return fail(g.failure);
  }
  benchmark::RegisterBenchmark("BM_CommandCost", BM_CommandCost)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(iterations);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g.failure.empty()) return fail(g.failure);

  std::printf(
      "\ncommand cost, %zu iterations side by side; medians in microseconds; ratio = median of the\n"
      "per-iteration ratios bridge / reference (the reference: the same calls, listing included),\n"
      "and bridge / the reference's calls other than the listing\n",
      g.list.bridge.size());
  std::printf("version round trip (pipes, framing, JSON, dispatch, the writer thread): %.0f\n",
              median(g.version));
  std::printf("%-13s %8s %10s %8s %9s %22s %9s\n", "command", "bridge", "reference", "ratio", "listing",
              "reference w/o listing", "ratio");
  for (const Kind* kind : {&g.list, &g.connect, &g.disconnect, &g.transceive}) {
    std::vector<double> ratios, bare_ratios, reference;
    for (size_t i = 0; i < kind->bridge.size(); ++i) {
      reference.push_back(kind->listing[i] + kind->rest[i]);
      ratios.push_back(kind->bridge[i] / reference.back());
      // list_readers is nothing but the listing: its reference without it stays the listing.
      const double bare = kind == &g.list ? kind->listing[i] : kind->rest[i];
      bare_ratios.push_back(kind->bridge[i] / bare);
    }
    std::vector<double> bare = kind == &g.list ? kind->listing : kind->rest;
    std::printf("%-13s %8.0f %10.0f %7.2fx %9.0f %22.0f %8.2fx\n", kind->name, median(kind->bridge),
                median(reference), median(ratios), median(kind->listing), median(bare), median(bare_ratios));
  }
  setup.bridge.close_input();
  setup.bridge.wait();
  return 0;
}
