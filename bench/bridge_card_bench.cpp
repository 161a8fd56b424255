// The bridge's card commands against a real PC/SC service (a private pcscd with the vpcd
// virtual reader and a virtual card) and a private Secret Service, each next to the same
// work done directly through winscard in this process, in the same run:
//   - list_readers round trip  vs  SCardListReaders + SCardGetStatusChange(0) on a context,
//                                  with and without a wait on another context meanwhile
//   - connect round trip       vs  SCardConnect (the bridge also lists, resolves and begins
//                                  the security session, which reads the key store)
//   - card removal to the bridge's event  vs  a blocked SCardGetStatusChange probe
//   - process start to the first reply    vs  the frame-echo program
//   - resident memory of an idle bridge with one connection open
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winscard.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "support/pcsc_stack.h"
#include "support/secret_service.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

using we::bench::bridge_path;
using we::bench::sibling;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A child on pipes that speaks native messaging; its log goes to /dev/null.
class Peer {
 public:
  explicit Peer(const std::string& program) {
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) return;
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from[1], 1);
    posix_spawn_file_actions_adddup2(&actions, null_fd, 2);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(to[0]);
    close(from[1]);
    close(null_fd);
    in_ = to[1];
    out_ = from[0];
  }
  ~Peer() { finish(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  bool send(const std::string& payload) {
    uint32_t length = static_cast<uint32_t>(payload.size());
    std::string frame(4, '\0');
    std::memcpy(frame.data(), &length, 4);
    frame += payload;
    const char* p = frame.data();
    size_t left = frame.size();
    while (left > 0) {
      ssize_t n = write(in_, p, left);
      if (n <= 0) return false;
      p += n;
      left -= static_cast<size_t>(n);
    }
    return true;
  }
  // The next frame within the timeout.
  std::optional<std::string> next(int timeout_ms = 10000) {
    std::string prefix;
    if (!read_exact(4, &prefix, timeout_ms)) return std::nullopt;
    uint32_t length;
    std::memcpy(&length, prefix.data(), 4);
    std::string payload;
    if (!read_exact(length, &payload, timeout_ms)) return std::nullopt;
    return payload;
  }
  // The next frame that is not an event.
  std::optional<std::string> reply() {
    for (;;) {
      std::optional<std::string> frame = next();
      if (!frame || frame->rfind("{\"e\":", 0) != 0) return frame;
    }
  }
  std::optional<std::string> request(const std::string& payload) {
    if (!send(payload)) return std::nullopt;
    return reply();
  }
  int finish() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    in_ = out_ = -1;
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  bool read_exact(size_t want, std::string* out, int timeout_ms) {
    out->clear();
    while (out->size() < want) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return false;
      char buffer[65536];
      ssize_t n = read(out_, buffer, std::min(sizeof buffer, want - out->size()));
      if (n <= 0) return false;
      out->append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

we::test::PcscStack* g_stack = nullptr;

struct Figures {
  double bridgeVersion = 0;
  double bridgeList = 0, directList = 0, directListWaiting = 0, directListKnown = 0;
  double bridgeConnect = 0, bridgeConnectAgain = 0, directConnect = 0;
  double bridgeRemoval = 0, probeRemoval = 0;
  double bridgeStart = 0, echoStart = 0;
  long rssKiB = 0;
} g;

double mean_ms(const benchmark::State& state, double total_ms) {
  return state.iterations() > 0 ? total_ms / static_cast<double>(state.iterations()) : 0;
}

// Times one request per iteration on a running bridge (manual time); the reply must
// hold `expect` (when given), and `after` (when given) is sent outside the timing after
// each. The mean in ms; 0, with the benchmark skipped, when a reply fails.
double time_requests(benchmark::State& state, Peer& bridge, const char* request, const char* expect,
                     const char* failure, const char* after = nullptr) {
  double total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    std::optional<std::string> reply = bridge.request(request);
    double ms = ms_since(start);
    if (!reply || (expect != nullptr && reply->find(expect) == std::string::npos)) {
      state.SkipWithError(failure);
      return 0;
    }
    state.SetIterationTime(ms / 1000);
    total += ms;
    if (after != nullptr) {
      state.PauseTiming();
      (void)bridge.request(after);
      state.ResumeTiming();
    }
  }
  return mean_ms(state, total);
}

// Round trips of a request that touches no card: the share of the pipes, the framing and
// the JSON in the figures below.
void BM_BridgeVersion(benchmark::State& state) {
  Peer bridge(bridge_path());
  if (!bridge.ok()) return state.SkipWithError("bridge did not start");
  g.bridgeVersion = time_requests(state, bridge, R"({"c":10,"i":"1.v"})", nullptr, "no reply");
}

void BM_BridgeListReaders(benchmark::State& state) {
  Peer bridge(bridge_path());
  if (!bridge.ok() || !bridge.request(R"({"c":10,"i":"1.w"})"))
    return state.SkipWithError("bridge did not start");
  g.bridgeList = time_requests(state, bridge, R"({"c":1,"i":"1.l"})", "\"readerId\"", "no listing");
}

// What the adapter does for a listing: the reader names, then their states (and the
// plug-and-play pseudo-reader's) without waiting, every state passed as unknown (a
// snapshot needs only the event states). With `waiting`, another thread of this process
// waits for changes on a context of its own meanwhile, as the bridge's watcher does. With
// `known`, each state is passed as last seen instead: pcsc-lite then runs its wait protocol
// even for a zero timeout, which costs about a millisecond of CPU per listing.
double direct_list(benchmark::State& state, bool waiting, bool known_states = false) {
  SCARDCONTEXT context = 0;
  SCARDCONTEXT wait_context = 0;
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS ||
      SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &wait_context) != SCARD_S_SUCCESS) {
    state.SkipWithError("no PC/SC");
    return 0;
  }
  std::atomic<bool> stop{false};
  std::thread waiter;
  if (waiting) {
    waiter = std::thread([&] {
      SCARD_READERSTATE pnp{};
      pnp.szReader = "\\\\?PnP?\\Notification";
      pnp.dwCurrentState = SCARD_STATE_UNAWARE;
      SCardGetStatusChange(wait_context, 0, &pnp, 1);
      pnp.dwCurrentState = pnp.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
      while (!stop) SCardGetStatusChange(wait_context, INFINITE, &pnp, 1);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  double total = 0;
  std::vector<DWORD> known;
  for (auto _ : state) {
    auto start = Clock::now();
    DWORD size = 0;
    LONG rv = SCardListReaders(context, nullptr, nullptr, &size);
    std::vector<char> names(size);
    if (rv == SCARD_S_SUCCESS) rv = SCardListReaders(context, nullptr, names.data(), &size);
    std::vector<SCARD_READERSTATE> states(1);
    states[0].szReader = "\\\\?PnP?\\Notification";
    for (const char* p = names.data(); rv == SCARD_S_SUCCESS && *p != '\0'; p += std::strlen(p) + 1) {
      SCARD_READERSTATE s{};
      s.szReader = p;
      states.push_back(s);
    }
    for (size_t k = 0; k < states.size(); ++k)
      states[k].dwCurrentState = k < known.size() && known_states ? known[k] : SCARD_STATE_UNAWARE;
    if (rv == SCARD_S_SUCCESS)
      rv = SCardGetStatusChange(context, 0, states.data(), static_cast<DWORD>(states.size()));
    double ms = ms_since(start);
    known.clear();
    for (const SCARD_READERSTATE& k : states)
      known.push_back(k.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED));
    if (rv != SCARD_S_SUCCESS && rv != static_cast<LONG>(SCARD_E_TIMEOUT)) {
      state.SkipWithError("listing failed");
      break;
    }
    state.SetIterationTime(ms / 1000);
    total += ms;
  }
  if (waiting) {
    stop = true;
    while (!waiter.joinable()) {
    }
    // Cancel until the waiter has seen it (a cancel just before its wait registers is lost).
    std::atomic<bool> done{false};
    std::thread joiner([&] {
      waiter.join();
      done = true;
    });
    while (!done) {
      SCardCancel(wait_context);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    joiner.join();
  }
  SCardReleaseContext(wait_context);
  SCardReleaseContext(context);
  return mean_ms(state, total);
}

void BM_DirectListReaders(benchmark::State& state) { g.directList = direct_list(state, false); }
void BM_DirectListReadersWhileWaiting(benchmark::State& state) {
  g.directListWaiting = direct_list(state, true);
}
void BM_DirectListReadersKnownStates(benchmark::State& state) {
  g.directListKnown = direct_list(state, false, true);
}

// A fresh connection each time: the disconnect is outside the timing.
void BM_BridgeConnect(benchmark::State& state) {
  Peer bridge(bridge_path());
  if (!bridge.ok() || !bridge.request(R"({"c":1,"i":"2.l"})"))
    return state.SkipWithError("bridge did not start");
  g.bridgeConnect = time_requests(state, bridge, R"({"c":2,"i":"2.c","r":0})", "sessionNonce",
                                  "connect failed", R"({"c":3,"i":"2.d","r":0})");
}

// The caller connects again to the reader it holds: no PC/SC connect, only the listing
// and the security session begun afresh (its key-store reads included).
void BM_BridgeConnectAgain(benchmark::State& state) {
  Peer bridge(bridge_path());
  if (!bridge.ok() || !bridge.request(R"({"c":2,"i":"2.c","r":0})"))
    return state.SkipWithError("connect failed");
  g.bridgeConnectAgain =
      time_requests(state, bridge, R"({"c":2,"i":"2.c","r":0})", "sessionNonce", "connect failed");
}

void BM_DirectConnect(benchmark::State& state) {
  SCARDCONTEXT context = 0;
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) {
    return state.SkipWithError("no PC/SC");
  }
  double total = 0;
  for (auto _ : state) {
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    auto start = Clock::now();
    LONG rv = SCardConnect(context, we::test::PcscStack::kReader0, SCARD_SHARE_EXCLUSIVE,
                           SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
    double ms = ms_since(start);
    if (rv != SCARD_S_SUCCESS) return state.SkipWithError("connect failed");
    state.SetIterationTime(ms / 1000);
    total += ms;
    SCardDisconnect(card, SCARD_LEAVE_CARD);
  }
  SCardReleaseContext(context);
  g.directConnect = mean_ms(state, total);
}

// From the card leaving the reader (the virtual card closes its connection) to the bridge's
// card-removed event, and to the return of a separate blocked SCardGetStatusChange.
void BM_CardRemovalToEvent(benchmark::State& state) {
  Peer bridge(bridge_path());
  if (!bridge.ok() || !bridge.request(R"({"c":1,"i":"3.l"})"))
    return state.SkipWithError("bridge did not start");
  double bridge_total = 0, probe_total = 0;
  for (auto _ : state) {
    SCARDCONTEXT context = 0;
    SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    SCARD_READERSTATE s{};
    s.szReader = we::test::PcscStack::kReader0;
    s.dwCurrentState = SCARD_STATE_UNAWARE;
    SCardGetStatusChange(context, 0, &s, 1);
    s.dwCurrentState = s.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    std::atomic<double> probe_ms{-1};
    Clock::time_point removed;
    std::atomic<bool> go{false};
    std::thread probe([&] {
      while (!go) std::this_thread::yield();
      LONG rv = SCardGetStatusChange(context, 10000, &s, 1);
      if (rv == SCARD_S_SUCCESS) probe_ms = ms_since(removed);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the probe is blocked by now
    removed = Clock::now();
    go = true;
    (void)g_stack->control(R"({"cmd": "remove"})");
    double bridge_ms = -1;
    for (;;) {
      std::optional<std::string> frame = bridge.next();
      if (!frame) break;
      if (*frame == R"({"e":2,"r":0})") {
        bridge_ms = ms_since(removed);
        break;
      }
    }
    probe.join();
    SCardReleaseContext(context);
    if (bridge_ms < 0 || probe_ms < 0) return state.SkipWithError("no removal seen");
    state.SetIterationTime(bridge_ms / 1000);
    bridge_total += bridge_ms;
    probe_total += probe_ms;
    state.PauseTiming();
    g_stack->insert_card();
    for (;;) {
      std::optional<std::string> frame = bridge.next();
      if (!frame || frame->rfind(R"({"e":1,"r":0)", 0) == 0) break;
    }
    state.ResumeTiming();
  }
  g.bridgeRemoval = mean_ms(state, bridge_total);
  g.probeRemoval = mean_ms(state, probe_total);
  state.counters["probe_ms"] = g.probeRemoval;
}

void start_to_first_reply(benchmark::State& state, const std::string& program, double* figure) {
  double total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    Peer peer(program);
    bool ok = peer.ok() && peer.request(R"({"c":10,"i":"1.a"})").has_value();
    double ms = ms_since(start);
    state.SetIterationTime(ms / 1000);
    total += ms;
    state.PauseTiming();
    peer.finish();
    state.ResumeTiming();
    if (!ok) return state.SkipWithError("no reply");
  }
  *figure = mean_ms(state, total);
}

void BM_BridgeStartToFirstReply(benchmark::State& state) {
  start_to_first_reply(state, bridge_path(), &g.bridgeStart);
}
void BM_EchoStartToFirstReply(benchmark::State& state) {
  start_to_first_reply(state, sibling("frame_echo"), &g.echoStart);
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

void BM_IdleRssWithOneConnection(benchmark::State& state) {
  Peer bridge(bridge_path());
  if (!bridge.ok()) return state.SkipWithError("bridge did not start");
  std::optional<std::string> connected = bridge.request(R"({"c":2,"i":"4.c","r":0})");
  if (!connected || connected->find("sessionNonce") == std::string::npos)
    return state.SkipWithError("connect failed");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (auto _ : state) {
    g.rssKiB = rss_kib(bridge.pid());
    state.SetIterationTime(1e-6);
  }
  state.counters["rss_kib"] = static_cast<double>(g.rssKiB);
}

}  // namespace

BENCHMARK(BM_BridgeVersion)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);
BENCHMARK(BM_BridgeListReaders)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);
BENCHMARK(BM_DirectListReaders)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);
BENCHMARK(BM_DirectListReadersWhileWaiting)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);
BENCHMARK(BM_DirectListReadersKnownStates)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);
BENCHMARK(BM_BridgeConnect)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(100);
BENCHMARK(BM_BridgeConnectAgain)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(100);
BENCHMARK(BM_DirectConnect)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(100);
BENCHMARK(BM_CardRemovalToEvent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_BridgeStartToFirstReply)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_EchoStartToFirstReply)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_IdleRssWithOneConnection)->UseManualTime()->Iterations(1);

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::string missing;
  if (!we::test::PcscStack::installed(&missing)) {
    std::fprintf(stderr, "skipped: %s\n", missing.c_str());
    return 0;
  }
  we::test::PrivateSecretService secrets;
  if (!secrets.start()) {
    std::fprintf(stderr, "Secret Service: %s\n", secrets.error().c_str());
    return 1;
  }
  secrets.use_in_this_process();
  we::test::PcscStack stack;
  if (!stack.start()) {
    std::fprintf(stderr, "PC/SC stack: %s\n", stack.error().c_str());
    return 1;
  }
  g_stack = &stack;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
  std::printf("version round trip ms (no card work): bridge %.3f\n", g.bridgeVersion);
  std::printf(
      "list_readers ms: bridge %.3f, direct winscard %.3f (%.3f while another context waits), "
      "bridge/direct %.2f, bridge/direct-while-waiting %.2f\n",
      g.bridgeList, g.directList, g.directListWaiting, ratio(g.bridgeList, g.directList),
      ratio(g.bridgeList, g.directListWaiting));
  std::printf("  (the same listing passing each state as last seen: %.3f ms)\n", g.directListKnown);
  std::printf(
      "connect ms: bridge %.3f (again on a held connection %.3f), direct SCardConnect %.3f, bridge/direct "
      "%.2f\n",
      g.bridgeConnect, g.bridgeConnectAgain, g.directConnect, ratio(g.bridgeConnect, g.directConnect));
  std::printf(
      "card removal to notice ms: bridge event %.1f, SCardGetStatusChange probe %.1f, bridge/probe %.2f\n",
      g.bridgeRemoval, g.probeRemoval, ratio(g.bridgeRemoval, g.probeRemoval));
  std::printf("start to first reply ms: bridge %.2f, frame echo %.2f, bridge/echo %.1f\n", g.bridgeStart,
              g.echoStart, ratio(g.bridgeStart, g.echoStart));
  std::printf("idle RSS with one connection open: %ld KiB\n", g.rssKiB);
  return 0;
}
