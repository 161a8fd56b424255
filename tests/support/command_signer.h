// The command signer of the web application's server (tools/cardbridge-sign), kept running
// as one process (tests/support/sign_server.py) so that tests can sign many transceive
// requests quickly and from several threads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace we::test {

class CommandSigner {
 public:
  CommandSigner() = default;
  ~CommandSigner() { stop(); }
  CommandSigner(const CommandSigner&) = delete;
  CommandSigner& operator=(const CommandSigner&) = delete;

  // Starts the signer with an envelope key record file and a private key PEM file.
  bool start(const std::string& envelope_record_file, const std::string& signing_pem_file);
  // Closes its input and reaps it (killed by PID when it does not end in time).
  void stop();

  // The signed request (without "i") for this bundle JSON (an array), session JSON
  // object (nonce and reader address) and counter; nullopt when the signer refused or
  // did not answer within timeout_ms. Safe to call from several threads.
  std::optional<std::string> sign(const std::string& bundle_json, const std::string& session_json,
                                  uint64_t counter, int timeout_ms = 10000);
  const std::string& error() const { return error_; }

 private:
  std::mutex mutex_;
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
  std::string error_;
};

// Inserts "i":id as the second member of a request object that starts with {"c":N,.
std::string with_correlation_id(const std::string& request, const std::string& id);

}  // namespace we::test
