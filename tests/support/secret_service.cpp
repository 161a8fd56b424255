#include "support/secret_service.h"

#include "support/files.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace we::test {

namespace {

std::string quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}


}  // namespace

std::string PrivateSecretService::script_path() { return we::test::script_path("secret-service.sh"); }

std::string PrivateSecretService::unreachable_address() {
  return "unix:path=/nonexistent/we-no-secret-service/bus.socket";
}

bool PrivateSecretService::make_dir() {
  if (!dir_.empty()) return true;
  const char* tmp = getenv("TMPDIR");
  // Short: the bus socket path must fit a Unix socket address.
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' && strlen(tmp) < 40 ? tmp : "/tmp") +
                        "/we-secret.XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    error_ = "mkdtemp failed";
    return false;
  }
  dir_ = buffer.data();
  return true;
}

bool PrivateSecretService::run(const std::vector<std::string>& args) {
  std::string command = quote(script_path());
  for (const auto& arg : args) command += " " + quote(arg);
  std::string err_path = dir_ + "/script.err";
  command += " </dev/null 2>" + quote(err_path);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    error_ = "popen failed";
    return false;
  }
  char line[1024];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    auto eq = text.find('=');
    if (eq == std::string::npos) continue;
    std::string key = text.substr(0, eq);
    std::string value = text.substr(eq + 1);
    if (key == "DBUS_SESSION_BUS_ADDRESS") address_ = value;
    if (key == "WE_DBUS_PID") bus_pid_ = static_cast<pid_t>(atoi(value.c_str()));
    if (key == "WE_KEYRING_PID") keyring_pid_ = static_cast<pid_t>(atoi(value.c_str()));
  }
  int status = pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error_ = "secret-service.sh " + (args.empty() ? std::string() : args[0]) + " failed: " + read_file(err_path);
    return false;
  }
  return true;
}

bool PrivateSecretService::start() {
  if (running()) return true;
  if (!make_dir()) return false;
  if (run({"start", dir_})) return true;
  stop();
  return false;
}

bool PrivateSecretService::start_bus_only() {
  if (running()) return true;
  if (!make_dir()) return false;
  if (run({"start-bus", dir_})) return true;
  stop();
  return false;
}

bool PrivateSecretService::lock() { return running() && run({"lock", dir_}); }

bool PrivateSecretService::delete_collection() { return running() && run({"delete-collection", dir_}); }

bool PrivateSecretService::stop_keyring() {
  if (keyring_pid_ <= 0) return true;
  kill(keyring_pid_, SIGCONT);  // a paused daemon must be able to act on TERM
  bool ok = run({"stop", std::to_string(keyring_pid_)});
  keyring_pid_ = 0;
  return ok;
}

bool PrivateSecretService::start_keyring() {
  if (!running()) return false;
  if (keyring_pid_ > 0) return true;
  return run({"start-keyring", dir_});
}

bool PrivateSecretService::pause_keyring() { return keyring_pid_ > 0 && kill(keyring_pid_, SIGSTOP) == 0; }

bool PrivateSecretService::resume_keyring() { return keyring_pid_ > 0 && kill(keyring_pid_, SIGCONT) == 0; }

void PrivateSecretService::stop() {
  std::vector<std::string> args = {"stop"};
  if (keyring_pid_ > 0) {
    kill(keyring_pid_, SIGCONT);
    args.push_back(std::to_string(keyring_pid_));
  }
  if (bus_pid_ > 0) args.push_back(std::to_string(bus_pid_));
  if (args.size() > 1 && !dir_.empty()) (void)run(args);
  keyring_pid_ = 0;
  bus_pid_ = 0;
  address_.clear();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    dir_.clear();
  }
}

std::vector<std::string> PrivateSecretService::env() const {
  return {"DBUS_SESSION_BUS_ADDRESS=" + address_};
}

void PrivateSecretService::use_in_this_process() const { setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1); }

}  // namespace we::test
