// A private Secret Service for end-to-end tests and benchmarks: its own D-Bus session
// bus and gnome-keyring-daemon with an unlocked login collection, in a temporary
// folder, driven through scripts/secret-service.sh. The user's keyring is never
// touched. Daemons are stopped by PID; the folder is removed on stop().
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace we::test {

// What the Secret Service at this bus address holds under one pair of item names, asked
// over D-Bus on a connection of its own with a plain session: neither libsecret nor the
// program's code is involved.
struct StoredItems {
  bool ok = false;
  std::string error;
  int unlocked = 0;
  int locked = 0;
  std::vector<std::string> secrets;  // of the unlocked items
};
StoredItems stored_items(const std::string& address, const std::string& service, const std::string& account);

class PrivateSecretService {
 public:
  PrivateSecretService() = default;
  ~PrivateSecretService() { stop(); }
  PrivateSecretService(const PrivateSecretService&) = delete;
  PrivateSecretService& operator=(const PrivateSecretService&) = delete;

  // Bus and keyring, ready with an unlocked default collection. False with error() set.
  bool start();
  // A bus with no Secret Service on it.
  bool start_bus_only();
  // Locks the default collection through the Secret Service API.
  bool lock();
  // Deletes the default collection: the service then has none (restart_keyring()
  // creates a new, empty one).
  bool delete_collection();
  // Stops only the keyring daemon; the bus stays (the Secret Service name has no owner).
  bool stop_keyring();
  // Starts the keyring again on the same bus with the same data; the collection comes
  // back unlocked. Also what a daemon restart under a running client looks like.
  bool start_keyring();
  bool restart_keyring() { return stop_keyring() && start_keyring(); }
  // SIGSTOP / SIGCONT the keyring daemon: a hung Secret Service.
  bool pause_keyring();
  bool resume_keyring();
  // Stops every daemon of this instance and removes its folder. Safe to call twice.
  void stop();

  bool running() const { return bus_pid_ > 0; }
  // The value for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }
  const std::string& dir() const { return dir_; }
  pid_t bus_pid() const { return bus_pid_; }
  pid_t keyring_pid() const { return keyring_pid_; }
  const std::string& error() const { return error_; }
  // "DBUS_SESSION_BUS_ADDRESS=<address>", for the environment of child processes.
  std::vector<std::string> env() const;
  // Points this process's session bus at the instance (setenv).
  void use_in_this_process() const;

  // A bus address with nothing listening: no Secret Service at all.
  static std::string unreachable_address();
  // Path of scripts/secret-service.sh.
  static std::string script_path();

 private:
  bool make_dir();
  // Runs the script with these arguments; collects KEY=VALUE lines it prints.
  bool run(const std::vector<std::string>& args);
  std::string dir_;
  std::string address_;
  pid_t bus_pid_ = 0;
  pid_t keyring_pid_ = 0;
  std::string error_;
};

}  // namespace we::test
