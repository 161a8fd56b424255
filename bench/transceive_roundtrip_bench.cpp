// The whole signed transceive round trip through the real bridge program (pipes, a private
// pcscd with the vpcd virtual reader and a scripted virtual card, a private Secret Service
// holding the key records, requests made by the command signer tools/cardbridge-sign) next
// to the least the same work costs done directly in this process, in the same run:
//   bridge:    one signed request whose one command the card answers in 61xx pieces, to
//              the reply with the parsed result
//   reference: SCardTransmit of the same APDUs (the command and each GET RESPONSE, on a
//              connection made once) plus the key-store reads the bridge does per
//              transceive (the envelope record, and the fallback signing record again
//              because the session's key came from it)
// The iterations of both and of the parts below are interleaved, so drift on a shared
// machine falls on all of them alike; medians of the per-iteration times are printed.
//
// Where the bridge's time goes, from round trips that stop earlier:
//   version   a request that touches neither card nor keys: pipes, framing, JSON, dispatch
//   replay    the same signed request again: everything up to the counter check (reader
//             resolution, both key-store reads, decryption, RSA-PSS verification), refused
//             before the bundle is parsed, queued or sent
//   listing   what resolving the reader asks pcscd (the adapter's listing, done directly)
// The requests are signed before the timing starts: the signer's Python is not measured.
//
// The reference talks to the card in the second slot, which runs the same script: the
// bridge holds the first reader exclusively.
//
// WE_RT_ITERATIONS sets the number of timed iterations (default 200).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sodium.h>
#include <unistd.h>
#include <winscard.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "keys/key_record.h"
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
using we::test::BridgeProcess;
using we::test::PcscStack;

constexpr int kWarmup = 10;
constexpr char kEnvelopeKeyId[] = "env-rt";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string expected_reply(const std::string& id) {
  return R"({"i":")" + id + R"(","d":"{\"cmdIdx\":0,\"cmdRes\":{\"r\":[\")" + kData + R"(\"]}}"})";
}

// Everything the timed loop uses, set up in main.
struct Setup {
  BridgeProcess* bridge = nullptr;
  std::vector<std::string> requests;  // counter k at index k - 1
  std::vector<std::vector<unsigned char>> apdus;
  int iterations = 200;
} g_setup;

struct Samples {
  std::vector<double> bridge, reference, transmits, keys, envelope, replay, version, listing;
} g_samples;

// The next frame that is not an event.
std::optional<std::string> next_reply(BridgeProcess* bridge) {
  for (;;) {
    std::optional<std::string> frame = bridge->read_frame(20000);
    if (!frame || frame->rfind("{\"e\":", 0) != 0) return frame;
  }
}

std::optional<std::string> round_trip(BridgeProcess* bridge, const std::string& request, double* ms) {
  const Clock::time_point start = Clock::now();
  if (!bridge->send(request)) return std::nullopt;
  std::optional<std::string> reply = next_reply(bridge);
  *ms = ms_since(start);
  return reply;
}

// The reference's key part: the reads the bridge makes per transceive, released as it does;
// *envelope_ms is the first one's share.
bool key_reads(double* envelope_ms = nullptr) {
  const Clock::time_point start = Clock::now();
  we_envelope_key envelope{};
  const we_key_store_result e =
      we_key_store_read_envelope(we_key_store_platform(), kEnvelopeKeyId, &envelope);
  we_envelope_key_release(&envelope);
  if (envelope_ms != nullptr) *envelope_ms = ms_since(start);
  we_signing_key signing{};
  const we_key_store_result s = we_key_store_read_signing(we_key_store_platform(), nullptr, &signing);
  we_public_key_clear(&signing.public_key);
  sodium_memzero(&signing.meta, sizeof signing.meta);
  return e == WE_KEY_STORE_OK && s == WE_KEY_STORE_OK;
}

void BM_TransceiveRoundTrip(benchmark::State& state) {
  BridgeProcess* bridge = g_setup.bridge;
  SCARDCONTEXT context = 0;
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
    return state.SkipWithError("no PC/SC");
  if (SCardConnect(context, PcscStack::kReader1, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                   &card, &protocol) != SCARD_S_SUCCESS) {
    SCardReleaseContext(context);
    return state.SkipWithError("direct connect failed");
  }
  std::vector<unsigned char> buffer(MAX_BUFFER_SIZE_EXTENDED);
  DWORD pnp_state = SCARD_STATE_UNAWARE;
  const char* failure = nullptr;
  size_t k = kWarmup;  // the warm-up used the first requests
  for (auto _ : state) {
    if (k >= g_setup.requests.size()) {
      failure = "more iterations than signed requests";
      break;
    }
    const std::string& request = g_setup.requests[k];
    const std::string id = "7.t" + std::to_string(k + 1);
    ++k;

    double bridge_ms = 0;
    std::optional<std::string> reply = round_trip(bridge, request, &bridge_ms);
    if (!reply || *reply != expected_reply(id)) {
      failure = "unexpected transceive reply";
      std::fprintf(stderr, "reply: %s\n", reply ? reply->c_str() : "(none)");
      break;
    }

    Clock::time_point start = Clock::now();
    const bool transmitted = we::bench::plain_transmits(card, protocol, g_setup.apdus, &buffer);
    const double transmit_ms = ms_since(start);
    const Clock::time_point keys_start = Clock::now();
    double envelope_ms = 0;
    const bool read = key_reads(&envelope_ms);
    const double keys_ms = ms_since(keys_start);
    const double reference_ms = ms_since(start);
    if (!transmitted || !read) {
      failure = transmitted ? "key-store reads failed" : "direct transmit failed";
      break;
    }

    double replay_ms = 0;
    reply = round_trip(bridge, request, &replay_ms);
    if (!reply || reply->find(R"("code":"replay")") == std::string::npos) {
      failure = "replay not refused";
      break;
    }
    double version_ms = 0;
    reply = round_trip(bridge, R"({"c":10,"i":"1.v"})", &version_ms);
    if (!reply) {
      failure = "no version reply";
      break;
    }
    start = Clock::now();
    if (!we::bench::plain_listing(context, &pnp_state)) {
      failure = "direct listing failed";
      break;
    }
    const double listing_ms = ms_since(start);

    state.SetIterationTime(bridge_ms / 1000);
    g_samples.bridge.push_back(bridge_ms);
    g_samples.reference.push_back(reference_ms);
    g_samples.transmits.push_back(transmit_ms);
    g_samples.keys.push_back(keys_ms);
    g_samples.envelope.push_back(envelope_ms);
    g_samples.replay.push_back(replay_ms);
    g_samples.version.push_back(version_ms);
    g_samples.listing.push_back(listing_ms);
  }
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  SCardReleaseContext(context);
  if (failure != nullptr) return state.SkipWithError(failure);
  state.counters["reference_ms"] = median(g_samples.reference);
  state.counters["replay_ms"] = median(g_samples.replay);
}

int fail(const std::string& what) {
  std::fprintf(stderr, "transceive_roundtrip_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (sodium_init() < 0) return fail("sodium_init failed");
  if (const char* n = std::getenv("WE_RT_ITERATIONS"); n != nullptr && std::atoi(n) > 0)
    g_setup.iterations = std::atoi(n);
  we::bench::SignedBridge setup;
  if (!setup.start_services(kEnvelopeKeyId, kCardScript)) {
    if (!setup.skipped()) return fail(setup.error());
    std::fprintf(stderr, "skipped: %s\n", setup.error().c_str());
    return 0;
  }
  PcscStack& stack = setup.stack;
  BridgeProcess& bridge = setup.bridge;
  g_setup.bridge = &bridge;
  const size_t total = static_cast<size_t>(kWarmup + g_setup.iterations);
  const Clock::time_point signing_start = Clock::now();
  if (!setup.start_bridge({}, kBundle, total)) return fail(setup.error());
  g_setup.requests = setup.requests;
  std::fprintf(stderr, "%zu requests signed in %.1f s\n", total, ms_since(signing_start) / 1000);

  // Warm-up on both paths; the APDUs the bridge sent are the reference's.
  for (int k = 0; k < kWarmup; ++k) {
    if (!bridge.send(g_setup.requests[static_cast<size_t>(k)])) return fail("warm-up not sent");
    const std::optional<std::string> reply = next_reply(&bridge);
    const std::string id = "7.t" + std::to_string(k + 1);
    if (!reply || *reply != expected_reply(id)) return fail("warm-up reply: " + reply.value_or("(none)"));
    if (k == 0) {
      const std::optional<std::vector<std::string>> sent = stack.apdu_log(0);
      if (!sent || sent->size() < 2) return fail("no chain seen by the card");
      for (const std::string& apdu : *sent) g_setup.apdus.push_back(we::test::from_hex(apdu));
    }
  }
  for (int k = 0; k < kWarmup; ++k) {
    if (!key_reads()) return fail("key-store reads failed");
  }
  if (!stack.clear_log(0)) return fail("clear_log failed");

  benchmark::RegisterBenchmark("BM_TransceiveRoundTrip", BM_TransceiveRoundTrip)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(g_setup.iterations);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // What the bridge sent in the timed run: every transceive's chain, no more.
  const std::optional<std::vector<std::string>> sent = stack.apdu_log(0);
  const size_t expected_apdus = g_samples.bridge.size() * g_setup.apdus.size();
  if (!sent || sent->size() != expected_apdus) {
    std::fprintf(stderr, "the card saw %zu APDUs, expected %zu\n", sent ? sent->size() : 0, expected_apdus);
  }
  if (g_samples.bridge.empty()) return fail("no samples");

  const double bridge_ms = median(g_samples.bridge);
  const double reference_ms = median(g_samples.reference);
  const double transmits_ms = median(g_samples.transmits);
  const double keys_ms = median(g_samples.keys);
  const double envelope_ms = median(g_samples.envelope);
  const double replay_ms = median(g_samples.replay);
  const double version_ms = median(g_samples.version);
  const double listing_ms = median(g_samples.listing);
  std::printf(
      "transceive round trip (%zu APDUs: 61xx chain, v1 description), median of %zu ms: bridge %.3f, "
      "reference (SCardTransmit x%zu + envelope and fallback signing key reads) %.3f, bridge/reference "
      "%.2f\n",
      g_setup.apdus.size(), g_samples.bridge.size(), bridge_ms, g_setup.apdus.size(), reference_ms,
      reference_ms > 0 ? bridge_ms / reference_ms : 0);
  std::printf("  reference parts: transmits %.3f, key-store reads %.3f (envelope record %.3f)\n",
              transmits_ms, keys_ms, envelope_ms);
  std::printf("  bridge stopping earlier: version round trip %.3f, replay refused after verification %.3f\n",
              version_ms, replay_ms);
  std::printf("  the adapter's listing done directly (reader resolution): %.3f\n", listing_ms);
  std::printf(
      "  where the bridge's time goes (medians, each measured in the same iterations; differences\n"
      "  of medians of separate measurements are left out, they turn negative on a busy machine:\n"
      "  bench/command_cost_bench compares each command with the same calls side by side):\n"
      "    pipes, framing, JSON, dispatch (version round trip)          %7.3f\n"
      "    reader resolution (the listing done directly)                %7.3f\n"
      "    key-store reads (done directly)                              %7.3f\n"
      "    up to the counter check (replay refused)                     %7.3f\n"
      "    card exchange (the transmits done directly)                  %7.3f\n",
      version_ms, listing_ms, keys_ms, replay_ms, transmits_ms);
  bridge.close_input();
  bridge.wait();
  return 0;
}
