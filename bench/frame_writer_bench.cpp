// The hand-over to the writer thread in isolation: a frame queued on this thread, written
// by the writer thread to a pipe and read back here, next to the same frame written to the
// pipe by this thread itself and read back. The difference is what handing a reply to the
// writer (waking it, its lock and its write) adds to a round trip. Also a burst of frames
// through the writer, which leave in gathered writes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "platform/os.h"
#include "protocol/frame_writer.h"

namespace {

constexpr char kReply[] = R"({"i":"1.a","verNat":"1.0.0","contractNat":"v1","minimumExtensionForBridge":"1.0.0"})";
constexpr size_t kPayload = sizeof kReply - 1;

bool read_exactly(int fd, size_t want) {
  char buffer[1 << 16];
  while (want > 0) {
    const ssize_t n = read(fd, buffer, want < sizeof buffer ? want : sizeof buffer);
    if (n <= 0) return false;
    want -= static_cast<size_t>(n);
  }
  return true;
}

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { (void)!pipe2(fd, O_CLOEXEC); }
  ~Pipe() {
    close(fd[0]);
    close(fd[1]);
  }
};

// A frame writer on the write end of a pipe, its thread running until destruction.
struct WriterThread {
  Pipe p;
  we_stream out{};
  we_frame_writer writer{};
  std::thread thread;
  bool ok = false;
  WriterThread() {
    we_os_fd_stream(p.fd[1], &out);
    if (we_frame_writer_init(&writer, &out) != 0) return;
    ok = true;
    thread = std::thread([this] { (void)we_frame_writer_run(&writer); });
  }
  ~WriterThread() {
    if (!ok) return;
    we_frame_writer_close(&writer);
    thread.join();
    we_frame_writer_destroy(&writer);
  }
};

// A frame handed to the writer thread, then read back from the pipe.
void BM_HandOverToWriterThread(benchmark::State& state) {
  WriterThread w;
  if (!w.ok) {
    state.SkipWithError("writer");
    return;
  }
  for (auto _ : state) {
    if (we_frame_writer_enqueue(&w.writer, kReply, kPayload) != WE_ENQUEUE_OK ||
        !read_exactly(w.p.fd[0], kPayload + 4)) {
      state.SkipWithError("hand-over failed");
      break;
    }
  }
}

// The same bytes written by this thread and read back: no thread is woken.
void BM_WrittenHere(benchmark::State& state) {
  Pipe p;
  unsigned char frame[4 + kPayload];
  const uint32_t length = kPayload;
  std::memcpy(frame, &length, 4);
  std::memcpy(frame + 4, kReply, kPayload);
  for (auto _ : state) {
    if (write(p.fd[1], frame, sizeof frame) != static_cast<ssize_t>(sizeof frame) ||
        !read_exactly(p.fd[0], sizeof frame)) {
      state.SkipWithError("write failed");
      break;
    }
  }
}

// 64 frames queued at once and read back: the writer takes them in gathered writes.
void BM_BurstThroughWriterThread(benchmark::State& state) {
  WriterThread w;
  if (!w.ok) {
    state.SkipWithError("writer");
    return;
  }
  constexpr int kBurst = 64;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) {
      if (we_frame_writer_enqueue(&w.writer, kReply, kPayload) != WE_ENQUEUE_OK) state.SkipWithError("enqueue");
    }
    if (!read_exactly(w.p.fd[0], kBurst * (kPayload + 4))) {
      state.SkipWithError("read failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBurst);
}

}  // namespace

BENCHMARK(BM_HandOverToWriterThread)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_WrittenHere)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BurstThroughWriterThread)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
