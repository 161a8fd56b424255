// A private PC/SC stack for end-to-end tests: its own pcscd (socket-activated on a
// Unix socket in a temporary folder) with the vpcd virtual reader on a free port pair,
// and scripted virtual cards (scripts/vcard.py) in its two slots, "Virtual PCD 00 00"
// and "Virtual PCD 00 01". The system's pcscd is never touched.
//
// The PC/SC client library reads PCSCLITE_CSOCK_NAME once per process, at its first
// call, and keeps that path. So every stack of one process is reached through the same
// path, socket_path(): a link in a folder made once per process that points at the
// socket of the running stack. Hence at most one stack runs at a time in a process,
// and a process that makes PC/SC calls before any stack starts must call
// use_in_this_process() first (with nothing running, calls then fail with
// SCARD_E_NO_SERVICE, the "no daemon" case). Child processes may be given either path
// through env().
//
// Daemons run detached (own session, standard input /dev/null, logs in the folder,
// no inherited descriptors), get SIGTERM if the thread that started them dies (a
// crashed or killed test leaves nothing running), and are stopped by PID and reaped.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace we::test {

struct PcscStackOptions {
  // Card scripts in the format of scripts/vcard.py ("{}": default ATR 3B 80 01 81,
  // every command answered 6D00).
  std::string card_script = "{}";
  bool card_inserted = true;
  // A second card process on slot 1.
  bool second_card = false;
  std::string second_card_script = "{}";
  bool second_card_inserted = true;
};

class PcscStack {
 public:
  static constexpr const char* kReader0 = "Virtual PCD 00 00";
  static constexpr const char* kReader1 = "Virtual PCD 00 01";
  static constexpr int kWaitMs = 5000;  // how long a start or card change may take

  PcscStack() = default;
  ~PcscStack() { stop(); }
  PcscStack(const PcscStack&) = delete;
  PcscStack& operator=(const PcscStack&) = delete;

  // True when pcscd, the vpcd driver and python3 are installed; otherwise false with
  // what is missing in *missing (for GTEST_SKIP).
  static bool installed(std::string* missing);

  // Folder, pcscd, cards; returns once pcscd answers, the reader listens and every card
  // that starts inserted is seen present. Sets PCSCLITE_CSOCK_NAME in this process.
  // False with error() set (with the end of the daemon's log) and everything stopped
  // again.
  bool start(const PcscStackOptions& options = {});
  // Stops cards and pcscd, reaps them, removes the folder. Safe to call twice.
  void stop();

  // Only the daemon: clients see it gone, cards keep retrying their connection.
  bool stop_pcscd();
  // The daemon again on the same socket path and ports; returns once the inserted cards
  // are present again. Contexts made before the stop stay dead (SCARD_E_NO_SERVICE).
  bool start_pcscd();
  bool restart_pcscd() { return stop_pcscd() && start_pcscd(); }
  // The daemon dies at once (SIGKILL, reaped): no clean-up of its own, so calls in flight
  // in its clients end with a broken connection. start_pcscd() brings it back.
  bool kill_pcscd();

  // Takes the card out of / puts it into the slot; returns once pcscd reports the reader
  // empty / the card present.
  bool remove_card(int slot = 0);
  bool insert_card(int slot = 0);
  // Waits until pcscd reports the slot's card present (or absent).
  bool wait_card(bool present, int slot = 0, int timeout_ms = kWaitMs);
  // Replaces the card's whole script (JSON text, newlines allowed).
  bool set_answers(const std::string& script_json, int slot = 0);
  // Command APDUs the card received, in order, uppercase hex without spaces.
  std::optional<std::vector<std::string>> apdu_log(int slot = 0);
  bool clear_log(int slot = 0);
  // One raw control request (a JSON object on one line); the reply line, or nullopt.
  std::optional<std::string> control(const std::string& request, int slot = 0);

  bool running() const { return !dir_.empty(); }
  bool pcscd_running() const { return pcscd_pid_ > 0; }
  // The path clients use (the per-process link) and the daemon's real socket.
  const std::string& socket_path() const { return link_path_; }
  const std::string& daemon_socket_path() const { return socket_path_; }
  const std::string& dir() const { return dir_; }
  std::string control_path(int slot = 0) const;
  uint16_t port() const { return port_; }  // slot n listens on port() + n
  pid_t pcscd_pid() const { return pcscd_pid_; }
  pid_t card_pid(int slot = 0) const { return slot == 0 || slot == 1 ? card_pid_[slot] : -1; }
  const std::string& error() const { return error_; }
  // The daemon's log so far (for failure messages).
  std::string pcscd_log() const;
  // Milliseconds start() took, from the folder to the last card present.
  double start_ms() const { return start_ms_; }

  // "PCSCLITE_CSOCK_NAME=<socket_path()>", for the environment of child processes.
  std::vector<std::string> env() const;
  // Points this process's PC/SC client at the per-process link (setenv). Call before the
  // first PC/SC call of the process.
  static void use_in_this_process();
  // The per-process link path (the same for every stack of this process).
  static const std::string& process_socket_path();
  // Path of scripts/vcard.py.
  static std::string vcard_script_path();

 private:
  bool pick_ports();
  bool spawn_pcscd();
  bool wait_pcscd_ready();
  bool spawn_card(int slot, const std::string& script, bool inserted);
  bool wait_card_control(int slot);
  bool fail(const std::string& message);

  std::string dir_;
  std::string socket_path_;
  std::string link_path_;
  uint16_t port_ = 0;
  pid_t pcscd_pid_ = 0;
  pid_t card_pid_[2] = {0, 0};
  bool card_wanted_[2] = {false, false};  // inserted as far as the stack knows
  double start_ms_ = 0;
  std::string error_;
};

}  // namespace we::test
