// The real PC/SC adapter against a private pcscd with two virtual cards: a reader listing
// and a connect/disconnect pair through the adapter, next to the same winscard calls made
// directly in the same run, so the lines printed at the end are the adapter's overhead
// over the platform's own cost. Every adapter connection has a context of its own (so no
// other thread's call queues behind its exchanges), taken from the spares that closed
// connections leave; a second connect line shows what a new context per connection would
// cost instead. A one-command exchange is measured the same way, and what a card
// transaction adds to a bundle of three exchanges (begin within a deadline, as bundles
// run, and end), next to the same exchanges without one and to the winscard calls alone.
#include <benchmark/benchmark.h>
#include <winscard.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench_report.h"
#include "card/pcsc_adapter.h"
#include "platform/os.h"
#include "support/pcsc_stack.h"

namespace {

we_pcsc_adapter* g_adapter = nullptr;
we_reader_id g_reader{};
SCARDCONTEXT g_context = 0;

// The adapter's listing: names, then the zero-timeout state of every reader (with the
// plug-and-play entry), then the reader database.
void BM_AdapterList(benchmark::State& state) {
  for (auto _ : state) {
    we_pcsc_result result{};
    const we_reader_view* view = nullptr;
    g_adapter->list(&result, g_adapter, &view);
    if (result.status != WE_PCSC_OK || view->count != 2) {
      state.SkipWithError("list failed");
      break;
    }
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(BM_AdapterList)->Unit(benchmark::kMicrosecond);

// The same PC/SC calls made directly on one context. Like the adapter, the readers are
// asked as "unaware" and the plug-and-play entry with the state the previous listing saw.
void BM_DirectList(benchmark::State& state) {
  std::vector<char> names;
  std::vector<SCARD_READERSTATE> states;
  std::vector<DWORD> known;
  for (auto _ : state) {
    DWORD length = 0;
    if (SCardListReaders(g_context, nullptr, nullptr, &length) != SCARD_S_SUCCESS) {
      state.SkipWithError("list failed");
      break;
    }
    names.resize(length);
    if (SCardListReaders(g_context, nullptr, names.data(), &length) != SCARD_S_SUCCESS) {
      state.SkipWithError("list failed");
      break;
    }
    states.assign(1, SCARD_READERSTATE{});
    states[0].szReader = "\\\\?PnP?\\Notification";
    for (const char* p = names.data(); *p != '\0'; p += std::strlen(p) + 1) {
      SCARD_READERSTATE s{};
      s.szReader = p;
      states.push_back(s);
    }
    if (!known.empty()) states[0].dwCurrentState = known[0];
    const LONG rc = SCardGetStatusChange(g_context, 0, states.data(), static_cast<DWORD>(states.size()));
    if (rc != SCARD_S_SUCCESS && rc != SCARD_E_TIMEOUT) {
      state.SkipWithError("status failed");
      break;
    }
    known.resize(states.size());
    for (size_t k = 0; k < states.size(); ++k)
      known[k] = states[k].dwEventState & ~DWORD{SCARD_STATE_CHANGED};
    benchmark::DoNotOptimize(states.data());
  }
}
BENCHMARK(BM_DirectList)->Unit(benchmark::kMicrosecond);

void BM_AdapterConnect(benchmark::State& state) {
  for (auto _ : state) {
    we_pcsc_result result{};
    we_pcsc_connection* connection = nullptr;
    g_adapter->connect(&result, g_adapter, 1, &g_reader, WE_SHARE_SHARED, WE_NO_DEADLINE, &connection,
                       nullptr);
    if (result.status != WE_PCSC_OK) {
      state.SkipWithError("connect failed");
      break;
    }
    g_adapter->disconnect(&result, g_adapter, 1, connection, WE_DISPOSITION_LEAVE);
  }
}
BENCHMARK(BM_AdapterConnect)->Unit(benchmark::kMicrosecond);

// The same calls as the adapter's connect and disconnect once a spare context is ready:
// connect and disconnect on a context made before.
void BM_DirectConnect(benchmark::State& state) {
  for (auto _ : state) {
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (SCardConnect(g_context, we::test::PcscStack::kReader0, SCARD_SHARE_SHARED,
                     SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol) != SCARD_S_SUCCESS) {
      state.SkipWithError("connect failed");
      break;
    }
    SCardDisconnect(card, SCARD_LEAVE_CARD);
  }
}
BENCHMARK(BM_DirectConnect)->Unit(benchmark::kMicrosecond);

// A new context for every connection: establish, connect, disconnect, release.
void BM_DirectConnectNewContext(benchmark::State& state) {
  for (auto _ : state) {
    SCARDCONTEXT c = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c) != SCARD_S_SUCCESS) {
      state.SkipWithError("establish failed");
      break;
    }
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (SCardConnect(c, we::test::PcscStack::kReader0, SCARD_SHARE_SHARED,
                     SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol) != SCARD_S_SUCCESS) {
      SCardReleaseContext(c);
      state.SkipWithError("connect failed");
      break;
    }
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(c);
  }
}
BENCHMARK(BM_DirectConnectNewContext)->Unit(benchmark::kMicrosecond);

const unsigned char kSelect[] = {0x00, 0xA4, 0x04, 0x00, 0x00};

// An adapter connection to the first card for an exchange benchmark; null (the benchmark
// skipped) when it cannot be made.
we_pcsc_connection* connect_shared(benchmark::State& state) {
  we_pcsc_result result{};
  we_pcsc_connection* connection = nullptr;
  g_adapter->connect(&result, g_adapter, 1, &g_reader, WE_SHARE_SHARED, WE_NO_DEADLINE, &connection, nullptr);
  if (result.status != WE_PCSC_OK) state.SkipWithError("connect failed");
  return connection;
}

void BM_AdapterTransmit(benchmark::State& state) {
  we_pcsc_result result{};
  we_pcsc_connection* connection = connect_shared(state);
  if (connection == nullptr) return;
  unsigned char response[258];
  for (auto _ : state) {
    size_t length = 0;
    g_adapter->transmit(&result, g_adapter, 1, connection, kSelect, sizeof kSelect, WE_NO_DEADLINE, response,
                        sizeof response, &length);
    if (result.status != WE_PCSC_OK || length != 2) {
      state.SkipWithError("transmit failed");
      break;
    }
  }
  g_adapter->disconnect(&result, g_adapter, 1, connection, WE_DISPOSITION_LEAVE);
}
BENCHMARK(BM_AdapterTransmit)->Unit(benchmark::kMicrosecond);

// A direct shared connection to the first card; 0 (the benchmark skipped) when it fails.
SCARDHANDLE direct_connect(benchmark::State& state, DWORD* protocol) {
  SCARDHANDLE card = 0;
  if (SCardConnect(g_context, we::test::PcscStack::kReader0, SCARD_SHARE_SHARED,
                   SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, protocol) != SCARD_S_SUCCESS) {
    state.SkipWithError("connect failed");
    return 0;
  }
  return card;
}

void BM_DirectTransmit(benchmark::State& state) {
  DWORD protocol = 0;
  const SCARDHANDLE card = direct_connect(state, &protocol);
  if (card == 0) return;
  unsigned char response[258];
  for (auto _ : state) {
    DWORD length = sizeof response;
    if (SCardTransmit(card, protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0, kSelect,
                      sizeof kSelect, nullptr, response, &length) != SCARD_S_SUCCESS ||
        length != 2) {
      state.SkipWithError("transmit failed");
      break;
    }
  }
  SCardDisconnect(card, SCARD_LEAVE_CARD);
}
BENCHMARK(BM_DirectTransmit)->Unit(benchmark::kMicrosecond);

// A bundle of three exchanges as the executor runs it, with (range 1) or without (0) a card
// transaction around it.
void BM_AdapterBundle(benchmark::State& state) {
  const bool transaction = state.range(0) != 0;
  we_pcsc_result result{};
  we_pcsc_connection* connection = connect_shared(state);
  if (connection == nullptr) return;
  unsigned char response[258];
  for (auto _ : state) {
    if (transaction) {
      g_adapter->begin(&result, g_adapter, 1, connection, we_os_monotonic_ms() + 30000);
      if (result.status != WE_PCSC_OK) {
        state.SkipWithError("begin failed");
        break;
      }
    }
    for (int i = 0; i < 3 && result.status == WE_PCSC_OK; ++i) {
      size_t length = 0;
      g_adapter->transmit(&result, g_adapter, 1, connection, kSelect, sizeof kSelect, WE_NO_DEADLINE, response,
                          sizeof response, &length);
    }
    if (transaction) g_adapter->end(&result, g_adapter, 1, connection);
    if (result.status != WE_PCSC_OK) {
      state.SkipWithError("bundle failed");
      break;
    }
  }
  g_adapter->disconnect(&result, g_adapter, 1, connection, WE_DISPOSITION_LEAVE);
}
BENCHMARK(BM_AdapterBundle)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// SCardBeginTransaction and SCardEndTransaction alone, on the calling thread.
void BM_DirectBeginEnd(benchmark::State& state) {
  DWORD protocol = 0;
  const SCARDHANDLE card = direct_connect(state, &protocol);
  if (card == 0) return;
  for (auto _ : state) {
    if (SCardBeginTransaction(card) != SCARD_S_SUCCESS || SCardEndTransaction(card, SCARD_LEAVE_CARD) != SCARD_S_SUCCESS) {
      state.SkipWithError("transaction failed");
      break;
    }
  }
  SCardDisconnect(card, SCARD_LEAVE_CARD);
}
BENCHMARK(BM_DirectBeginEnd)->Unit(benchmark::kMicrosecond);

void print_ratio(const we::bench::TimeKeeper& times, const char* what, const char* ours, const char* direct,
                 const char* directWhat) {
  const double a = times.us(ours);
  const double d = times.us(direct);
  if (a > 0 && d > 0) std::printf("%-9s %8.1f us = %.2fx %s (%.1f us)\n", what, a, a / d, directWhat, d);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string missing;
  if (!we::test::PcscStack::installed(&missing)) {
    std::fprintf(stderr, "no PC/SC stack: %s\n", missing.c_str());
    return 1;
  }
  we::test::PcscStack stack;
  we::test::PcscStackOptions options;
  options.card_script = R"({"answers": {"00A4": "9000"}})";
  options.second_card = true;
  if (!stack.start(options)) {
    std::fprintf(stderr, "private pcscd did not start: %s\n", stack.error().c_str());
    return 1;
  }
  g_adapter = we_pcsc_real_create();
  we_pcsc_result result{};
  const we_reader_view* view = nullptr;
  if (g_adapter == nullptr) return 1;
  g_adapter->establish(&result, g_adapter);
  if (result.status == WE_PCSC_OK) g_adapter->list(&result, g_adapter, &view);
  if (result.status != WE_PCSC_OK || view->count != 2 ||
      SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &g_context) != SCARD_S_SUCCESS) {
    std::fprintf(stderr, "the adapter could not list the virtual readers\n");
    return 1;
  }
  g_reader = view->entries[0].id;

  we::bench::TimeKeeper times;
  benchmark::RunSpecifiedBenchmarks(&times);
  print_ratio(times, "list", "BM_AdapterList", "BM_DirectList", "the same winscard calls");
  print_ratio(times, "connect", "BM_AdapterConnect", "BM_DirectConnect",
              "the same winscard calls (connect + disconnect on a ready context)");
  print_ratio(times, "connect", "BM_AdapterConnect", "BM_DirectConnectNewContext",
              "a new context per connection (establish, connect, disconnect, release)");
  print_ratio(times, "transmit", "BM_AdapterTransmit", "BM_DirectTransmit", "SCardTransmit");
  print_ratio(times, "bundle", "BM_AdapterBundle/1", "BM_AdapterBundle/0",
              "the same three exchanges without a card transaction");
  const double added = times.us("BM_AdapterBundle/1") - times.us("BM_AdapterBundle/0");
  const double direct = times.us("BM_DirectBeginEnd");
  if (added > 0 && direct > 0) {
    std::printf("card transaction: %.1f us per bundle; SCardBeginTransaction + SCardEndTransaction alone %.1f us\n",
                added, direct);
  }

  SCardReleaseContext(g_context);
  we_pcsc_real_destroy(g_adapter);
  benchmark::Shutdown();
  return 0;
}
