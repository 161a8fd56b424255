/*
 * Starts the bridge program with posix_spawn, connecting each standard stream as BridgeOptions
 * asks, and gives tests its side of the exchange. send writes length-prefixed frames to the
 * child's input. read_frame and its relatives take frames out of outputBuffer_, which poll and
 * read fill under a deadline. A thread reading standard error splits it into log lines under
 * logMutex_ and signals logChanged_ for wait_for_event. wait reaps the child by polling waitpid
 * and then joins that thread; the destructor kills a child not yet reaped, then closes descriptors
 * and removes temporary files.
 */
#include "support/bridge_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace we::test {

namespace {

// Uses the steady clock, so changes to the wall clock do not move a deadline.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Clamped at 0 because poll treats a negative timeout as waiting forever; a passed deadline must
// become 0, which returns at once.
int remaining(int64_t deadline) {
  int64_t left = deadline - now_ms();
  return left < 0 ? 0 : static_cast<int>(left);
}

// A fresh, empty temporary file; the descriptor is close-on-exec.
int temp_file(std::string* path) {
  // mkostemp replaces the six X's in place, and the resulting path is kept so the destructor can
  // unlink the file.
  char name[] = "/tmp/we_bridge_streamXXXXXX";
  int fd = mkostemp(name, O_CLOEXEC);
  if (fd >= 0) *path = name;
  return fd;
}

}  // namespace

std::string bridge_binary() {
  const char* dir = std::getenv("WE_BINARY_DIR");
  if (dir != nullptr && dir[0] != '\0') return std::string(dir) + "/src/bridge";
  // Without the variable: test programs live in <build>/tests, the bridge in <build>/src.
  char self[4096];
  // readlink adds no terminator, so the path is built from its length n. Example: /b/tests/unit
  // gives /b/tests, then /b, and finally /b/src/bridge.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "./src/bridge";
  std::string path(self, static_cast<size_t>(n));
  path = path.substr(0, path.rfind('/'));  // <build>/tests
  path = path.substr(0, path.rfind('/'));  // <build>
  return path + "/src/bridge";
}

std::string encode_frame(const std::string& payload) {
  // The length is copied in this process's byte order, which is how the bridge reads it: a 5-byte
  // payload gives the header 05 00 00 00 on a little-endian machine.
  uint32_t length = static_cast<uint32_t>(payload.size());
  std::string out(4, '\0');
  std::memcpy(out.data(), &length, 4);
  return out + payload;
}

BridgeProcess::~BridgeProcess() {
  // exitStatus_ stays negative until wait has reaped the child, so only a child that was never
  // reaped is killed here; wait then reaps it and joins the log thread.
  if (pid_ > 0 && exitStatus_ < 0) {
    kill(pid_, SIGKILL);
    wait(5000);
  }
  close_input();
  close_output();
  if (stderrThread_.joinable()) stderrThread_.join();
  if (stderrFd_ >= 0) close(stderrFd_);
  for (int fd : keep_) close(fd);
  if (!inputFile_.empty()) unlink(inputFile_.c_str());
  if (!outputFile_.empty()) unlink(outputFile_.c_str());
}

bool BridgeProcess::start(const BridgeOptions& options) {
  int childIn = -1;
  int childOut = -1;
  int errPipe[2] = {-1, -1};
  // With discard_log only a write end exists: errPipe[0] stays -1, so stderrFd_ is -1 and no log
  // thread is started.
  if (options.discard_log) {
    errPipe[1] = open("/dev/null", O_WRONLY | O_CLOEXEC);
  } else if (pipe2(errPipe, O_CLOEXEC) != 0) {
    errPipe[1] = -1;
  }
  if (errPipe[1] < 0) {
    error_ = "standard error";
    return false;
  }
  stderrFd_ = errPipe[0];

  // make connects one stream. The child's end goes to *child_end for dup2 at spawn, and this
  // process keeps its own end in inputFd_, outputFd_ or keep_. Every descriptor is close-on-exec,
  // so the child inherits only what dup2 places on 0, 1 and 2.
  auto make = [&](StreamKind kind, bool input, int* child_end) -> bool {
    switch (kind) {
      case StreamKind::Pipe: {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        if (input) {
          *child_end = fds[0];
          inputFd_ = fds[1];
        } else {
          *child_end = fds[1];
          outputFd_ = fds[0];
          // F_SETPIPE_SZ on our read end sizes the one buffer that the child's write end shares.
          if (options.output_pipe_size > 0 && fcntl(fds[0], F_SETPIPE_SZ, options.output_pipe_size) < 0) {
            return false;
          }
        }
        return true;
      }
      case StreamKind::File: {
        std::string path;
        int fd = temp_file(&path);
        if (fd < 0) return false;
        (input ? inputFile_ : outputFile_) = path;
        if (input) {
          // A file with one version request, so a child that wrongly accepted it would answer.
          std::string frame = encode_frame(R"({"c":10,"i":"1.f"})");
          if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return false;
          lseek(fd, 0, SEEK_SET);
        }
        *child_end = fd;
        return true;
      }
      case StreamKind::Terminal: {
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
        // The master stays open for the child's lifetime, because closing it would hang up the
        // slave that the child holds.
        keep_.push_back(master);
        const char* name = ptsname(master);
        if (name == nullptr) return false;
        int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0) return false;
        *child_end = slave;
        return true;
      }
      case StreamKind::DevNull: {
        int fd = open("/dev/null", (input ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (fd < 0) return false;
        *child_end = fd;
        return true;
      }
      case StreamKind::Socket: {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
        // The other end stays open here so the child's socket keeps a connected peer.
        keep_.push_back(fds[1]);
        *child_end = fds[0];
        return true;
      }
    }
    return false;
  };
  // On failure the child ends made so far are closed here; our ends already stored in members are
  // left for the destructor.
  if (!make(options.input, true, &childIn) || !make(options.output, false, &childOut)) {
    error_ = "cannot prepare the standard streams";
    if (childIn >= 0) close(childIn);
    if (childOut >= 0) close(childOut);
    close(errPipe[1]);
    return false;
  }

  std::string program = options.program.empty() ? bridge_binary() : options.program;
  std::vector<std::string> args;
  args.push_back(program);
  for (const std::string& a : options.arguments) args.push_back(a);
  std::vector<char*> argv;
  // argv points into args, so args must outlive the posix_spawn call.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, childIn, 0);
  posix_spawn_file_actions_adddup2(&actions, childOut, 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // The child starts with SIGPIPE at its default, as a browser leaves it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // SIGUSR1 is reset as well. The empty mask keeps the child from inheriting signals that are
  // blocked in this process.
  sigaddset(&defaults, SIGUSR1);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  int rc = posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The child ends are closed even after a successful spawn. While this process holds a write end
  // of the output or error pipe, reads on that pipe never see end of file.
  close(childIn);
  close(childOut);
  close(errPipe[1]);
  if (rc != 0) {
    pid_ = -1;
    error_ = "posix_spawn " + program + ": " + std::strerror(rc);
    return false;
  }
  if (stderrFd_ >= 0) stderrThread_ = std::thread([this] { stderr_loop(); });
  return true;
}

void BridgeProcess::stderr_loop() {
  char buffer[4096];
  for (;;) {
    ssize_t n = read(stderrFd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> hold(logMutex_);
    logPartial_.append(buffer, static_cast<size_t>(n));
    // Complete lines are moved out under logMutex_, and a line without its newline waits in
    // logPartial_. Example: reads "a\nb" then "c\n" give the lines "a" and "bc".
    size_t nl;
    while ((nl = logPartial_.find('\n')) != std::string::npos) {
      logLines_.push_back(logPartial_.substr(0, nl));
      logPartial_.erase(0, nl + 1);
    }
    logChanged_.notify_all();
  }
  // At end of file an unterminated tail still becomes a line, and waiters are woken one last time.
  std::lock_guard<std::mutex> hold(logMutex_);
  if (!logPartial_.empty()) logLines_.push_back(logPartial_);
  logPartial_.clear();
  logChanged_.notify_all();
}

bool BridgeProcess::send(const std::string& payload) { return send_raw(encode_frame(payload)); }

bool BridgeProcess::send_raw(const std::string& bytes) {
  if (inputFd_ < 0) return false;
  size_t done = 0;
  // write may accept fewer bytes than asked, so the loop resumes from done. EINTR is retried, and
  // zero or an error ends with false.
  while (done < bytes.size()) {
    ssize_t n = ::write(inputFd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void BridgeProcess::close_input() {
  if (inputFd_ >= 0) close(inputFd_);
  inputFd_ = -1;
}

void BridgeProcess::close_output() {
  if (outputFd_ >= 0) close(outputFd_);
  outputFd_ = -1;
}

// Reads until at least `want` bytes are buffered; false at end of output or timeout.
bool BridgeProcess::fill_output(size_t want, int timeout_ms) {
  // Every poll gets only the time left to one deadline, so a slow trickle of bytes cannot stretch
  // the total wait. Bytes read beyond want stay in outputBuffer_ for the next frame.
  int64_t deadline = now_ms() + timeout_ms;
  char buffer[65536];
  while (outputBuffer_.size() < want) {
    if (outputFd_ < 0) return false;
    pollfd p{outputFd_, POLLIN, 0};
    int r = poll(&p, 1, remaining(deadline));
    if (r < 0 && errno == EINTR) continue;
    // A return of 0 means the deadline passed with nothing to read.
    if (r <= 0) return false;
    ssize_t n = read(outputFd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 is end of output: the child has closed its standard output.
    if (n <= 0) return false;
    outputBuffer_.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

std::optional<std::string> BridgeProcess::read_frame(int timeout_ms) {
  int64_t deadline = now_ms() + timeout_ms;
  if (!fill_output(4, timeout_ms)) return std::nullopt;
  uint32_t length = 0;
  // The header is copied without being removed, so a timeout in the second fill leaves the whole
  // partial frame buffered. Example: 03 00 00 00 'a' 'b' 'c' on little-endian needs 7 bytes, gives
  // "abc" and drops 7 bytes.
  std::memcpy(&length, outputBuffer_.data(), 4);
  if (!fill_output(4 + static_cast<size_t>(length), remaining(deadline))) return std::nullopt;
  std::string payload = outputBuffer_.substr(4, length);
  outputBuffer_.erase(0, 4 + static_cast<size_t>(length));
  return payload;
}

std::vector<std::string> BridgeProcess::read_frames_until_end(int timeout_ms) {
  int64_t deadline = now_ms() + timeout_ms;
  std::vector<std::string> frames;
  while (auto f = read_frame(remaining(deadline))) frames.push_back(*f);
  // Whatever stays buffered after the last whole frame is a torn tail. For example, two header
  // bytes written before the child exited make torn_tail() return 2.
  tornTail_ = outputBuffer_.size();
  return frames;
}

size_t BridgeProcess::output_pending() const {
  int queued = 0;
  // FIONREAD counts the bytes queued in the kernel. When it cannot be asked, only this process's
  // buffer is counted.
  if (outputFd_ < 0 || ioctl(outputFd_, FIONREAD, &queued) != 0 || queued < 0) return outputBuffer_.size();
  return outputBuffer_.size() + static_cast<size_t>(queued);
}

std::string BridgeProcess::read_output_until_end(int timeout_ms) {
  // SIZE_MAX can never be buffered, so this reads until end of output or the timeout. The result
  // is ignored and whatever arrived is returned.
  fill_output(SIZE_MAX, timeout_ms);
  std::string out;
  out.swap(outputBuffer_);
  return out;
}

int BridgeProcess::wait(int timeout_ms) {
  if (exitStatus_ >= 0) return exitStatus_;
  if (pid_ <= 0) return -1;
  int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    int status = 0;
    // waitpid has no timeout of its own, so it is polled with WNOHANG every 2 ms until the
    // deadline.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A child killed by a signal is reported as 128 plus the signal number: SIGKILL (9) gives
      // 137.
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // The join waits for the log thread to finish reading standard error, so log_lines() holds
      // the complete log once a status is returned. Later calls return the cached status.
      if (stderrThread_.joinable()) stderrThread_.join();
      return exitStatus_;
    }
    if (r < 0 && errno != EINTR) return -1;
    if (now_ms() >= deadline) return -1;
    usleep(2000);
  }
}

std::vector<std::string> BridgeProcess::log_lines() {
  std::lock_guard<std::mutex> hold(logMutex_);
  return logLines_;
}

std::vector<std::string> BridgeProcess::log_events(const std::string& event) {
  std::vector<std::string> out;
  for (const std::string& l : log_lines()) {
    // rfind at position 0 is a prefix test. The trailing space keeps the event "open" from
    // matching a line of the event "opened".
    if (l.rfind("event=" + event + " ", 0) == 0) out.push_back(l);
  }
  return out;
}

bool BridgeProcess::wait_for_event(const std::string& event, int timeout_ms) {
  std::unique_lock<std::mutex> hold(logMutex_);
  // The predicate rescans every line on each wake, so an event logged before the call returns true
  // at once.
  return logChanged_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] {
    for (const std::string& l : logLines_) {
      if (l.rfind("event=" + event + " ", 0) == 0) return true;
    }
    return false;
  });
}

}  // namespace we::test
