// The bridge as a process: pipelined version requests through the real program next to
// the same traffic through a minimal frame-echo peer (their ratio is our distance from the
// limit of the pipes and the framing), one request at a time (the round trip a browser
// sees: the bridge's hand-over to its writer thread and its log writes are in it, the
// echo has neither), and the time from process start to the first reply.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bench_report.h"
#include "support/pcsc_stack.h"

extern char** environ;

namespace {

constexpr char kRequest[] = R"({"c":10,"i":"1.a"})";
constexpr size_t kReplyBytes = 4 + 83;  // prefix + the version reply

using we::bench::bridge_path;
using we::bench::sibling;

std::string echo_path() { return sibling("frame_echo"); }

struct Child {
  pid_t pid = -1;
  int in = -1;   // we write
  int out = -1;  // we read
};

Child spawn(const std::string& program) {
  Child c;
  int to[2], from[2];
  if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) return c;
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from[1], 1);
  posix_spawn_file_actions_adddup2(&actions, null_fd, 2);  // the log is not what is measured
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  if (posix_spawn(&c.pid, program.c_str(), &actions, nullptr, argv, environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(to[0]);
  close(from[1]);
  close(null_fd);
  c.in = to[1];
  c.out = from[0];
  return c;
}

int finish(Child& c) {
  if (c.in >= 0) close(c.in);
  if (c.out >= 0) close(c.out);
  int status = 0;
  if (c.pid > 0) waitpid(c.pid, &status, 0);
  return status;
}

bool write_all(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool read_bytes(int fd, size_t want) {
  static char sink[1 << 16];
  while (want > 0) {
    ssize_t n = read(fd, sink, want < sizeof sink ? want : sizeof sink);
    if (n <= 0) return false;
    want -= static_cast<size_t>(n);
  }
  return true;
}

std::string request_burst(size_t count) {
  uint32_t length = sizeof kRequest - 1;
  std::string frame(4, '\0');
  std::memcpy(frame.data(), &length, 4);
  frame += kRequest;
  std::string burst;
  burst.reserve(frame.size() * count);
  for (size_t i = 0; i < count; ++i) burst += frame;
  return burst;
}

double g_rate[2];        // requests per second: bridge, echo
double g_round_trip[2];  // microseconds per round trip: bridge, echo

// Sends `count` pipelined requests from a helper thread and reads every reply.
void throughput(benchmark::State& state, const std::string& program, int slot) {
  const size_t count = static_cast<size_t>(state.range(0));
  const std::string burst = request_burst(count);
  Child child = spawn(program);
  if (child.pid <= 0) {
    state.SkipWithError(("cannot start " + program).c_str());
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::thread sender([&] { write_all(child.in, burst.data(), burst.size()); });
    bool ok = read_bytes(child.out, count * kReplyBytes);
    sender.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
      state.SkipWithError("output ended early");
      break;
    }
  }
  finish(child);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(count));
  double requests = static_cast<double>(state.iterations()) * static_cast<double>(count);
  if (seconds > 0) g_rate[slot] = requests / seconds;
}

void BM_BridgeVersionThroughput(benchmark::State& state) { throughput(state, bridge_path(), 0); }
void BM_FrameEchoThroughput(benchmark::State& state) { throughput(state, echo_path(), 1); }

// One request, then its reply read back, again and again on one process.
void round_trip(benchmark::State& state, const std::string& program, int slot) {
  const std::string one = request_burst(1);
  Child child = spawn(program);
  if (child.pid <= 0) {
    state.SkipWithError(("cannot start " + program).c_str());
    return;
  }
  // Warm up: the first replies include start-up.
  for (int i = 0; i < 50; ++i) {
    if (!write_all(child.in, one.data(), one.size()) || !read_bytes(child.out, kReplyBytes)) break;
  }
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!write_all(child.in, one.data(), one.size()) || !read_bytes(child.out, kReplyBytes)) {
      state.SkipWithError("no reply");
      break;
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  finish(child);
  if (state.iterations() > 0) g_round_trip[slot] = seconds * 1e6 / static_cast<double>(state.iterations());
}

void BM_BridgeVersionRoundTrip(benchmark::State& state) { round_trip(state, bridge_path(), 0); }
void BM_FrameEchoRoundTrip(benchmark::State& state) { round_trip(state, echo_path(), 1); }

// Process start to the first version reply read back; the exit is outside the timing.
void start_to_first_reply(benchmark::State& state, const std::string& program) {
  const std::string one = request_burst(1);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    Child child = spawn(program);
    bool ok =
        child.pid > 0 && write_all(child.in, one.data(), one.size()) && read_bytes(child.out, kReplyBytes);
    auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    finish(child);
    if (!ok) {
      state.SkipWithError("no reply");
      break;
    }
  }
}

void BM_StartToFirstVersionReply(benchmark::State& state) { start_to_first_reply(state, bridge_path()); }
void BM_StartToFirstEchoReply(benchmark::State& state) { start_to_first_reply(state, echo_path()); }

}  // namespace

BENCHMARK(BM_BridgeVersionThroughput)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FrameEchoThroughput)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BridgeVersionRoundTrip)->Iterations(20000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FrameEchoRoundTrip)->Iterations(20000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StartToFirstVersionReply)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StartToFirstEchoReply)->UseManualTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The bridge does not start without a PC/SC service: a private one.
  we::test::PcscStack stack;
  std::string missing;
  if (!we::test::PcscStack::installed(&missing) || !stack.start()) {
    std::fprintf(stderr, "no PC/SC service for the bridge: %s%s\n", missing.c_str(), stack.error().c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_rate[0] > 0 && g_rate[1] > 0) {
    std::printf("version requests/s: bridge %.0f, frame echo %.0f, bridge/echo %.3f\n", g_rate[0], g_rate[1],
                g_rate[0] / g_rate[1]);
  }
  if (g_round_trip[0] > 0 && g_round_trip[1] > 0) {
    std::printf("version round trip us: bridge %.1f, frame echo %.1f, bridge/echo %.2f (+%.1f us)\n",
                g_round_trip[0], g_round_trip[1], g_round_trip[0] / g_round_trip[1],
                g_round_trip[0] - g_round_trip[1]);
  }
  return 0;
}
