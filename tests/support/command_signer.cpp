/*
 * Runs a Python signing script as a child joined to this process by two pipes and speaks a line
 * protocol with it. sign writes one JSON job line and reads back one reply line. mutex_ keeps each
 * job paired with its reply even when several threads sign at once. buffer_ keeps bytes read past
 * a newline for the next reply. stop closes the script's input so it sees end of file, then reaps
 * it and kills it after five seconds.
 */
#include "support/command_signer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "support/files.h"

extern char** environ;

namespace we::test {

namespace {

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool CommandSigner::start(const std::string& envelope_record_file, const std::string& signing_pem_file) {
  std::lock_guard<std::mutex> hold(mutex_);
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  std::vector<std::string> args = {"/usr/bin/python3", source_root() + "/tests/support/sign_server.py",
                                   envelope_record_file, signing_pem_file};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipes are close-on-exec, so the child keeps only the ends that dup2 places on its standard
  // input and output.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  int rc = posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Closing the child's ends here lets a read on from_ see end of file once the script exits.
  close(in[0]);
  close(out[1]);
  to_ = in[1];
  from_ = out[0];
  if (rc != 0) {
    pid_ = -1;
    error_ = "cannot start the signer";
    return false;
  }
  return true;
}

void CommandSigner::stop() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (to_ >= 0) close(to_);
  to_ = -1;
  if (pid_ > 0) {
    int status = 0;
    int64_t end = now_ms() + 5000;
    // Polled every 10 ms for at most 5 s; after that, SIGKILL and a blocking waitpid reap the
    // child.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (now_ms() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      usleep(10000);
    }
    pid_ = -1;
  }
  if (from_ >= 0) close(from_);
  from_ = -1;
}

std::optional<std::string> CommandSigner::sign(const std::string& bundle_json, const std::string& session_json,
                                               uint64_t counter, int timeout_ms) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (to_ < 0 || from_ < 0) return std::nullopt;
  const std::string job = R"({"bundle":)" + bundle_json + R"(,"session":)" + session_json +
                          R"(,"counter":)" + std::to_string(counter) + "}\n";
  if (!write_all(to_, job)) {
    error_ = "the signer does not read";
    return std::nullopt;
  }
  const int64_t end = now_ms() + timeout_ms;
  size_t nl;
  // Reads until a whole line is buffered. A poll that times out or fails loops back to the
  // deadline check, which then ends the call.
  while ((nl = buffer_.find('\n')) == std::string::npos) {
    int64_t left = end - now_ms();
    if (left <= 0) {
      error_ = "the signer did not answer in time";
      return std::nullopt;
    }
    pollfd p = {from_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char chunk[8192];
    ssize_t n = read(from_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = "the signer ended";
      return std::nullopt;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
  std::string line = buffer_.substr(0, nl);
  buffer_.erase(0, nl + 1);
  // The script reports a refusal as a line starting with {"error":, which is kept whole in error_.
  if (line.rfind("{\"error\":", 0) == 0) {
    error_ = line;
    return std::nullopt;
  }
  return line;
}

std::string with_correlation_id(const std::string& request, const std::string& id) {
  const size_t comma = request.find(',');
  // Example: {"c":3,"x":1} with the id "7" becomes {"c":3,"i":"7","x":1}. A request that does not
  // start with {"c": or has no comma is returned unchanged.
  if (request.rfind("{\"c\":", 0) != 0 || comma == std::string::npos) return request;
  return request.substr(0, comma + 1) + "\"i\":\"" + id + "\"," + request.substr(comma + 1);
}

}  // namespace we::test
