// Keys made by the command signer's own tool (tools/cardbridge-sign) in a private folder,
// and the signer running with them: the requests tests send are signed by code written
// apart from the bridge's, never by the bridge's own signed-input code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/command_signer.h"

namespace we::test {

class SignerKeys {
 public:
  SignerKeys() = default;
  ~SignerKeys() { stop(); }
  SignerKeys(const SignerKeys&) = delete;
  SignerKeys& operator=(const SignerKeys&) = delete;

  // Makes an envelope key record with this id and a 2048-bit signing key, and starts the
  // signer with them. False, with error(), when the signer cannot run here.
  bool start(const std::string& envelope_key_id);
  // Stops the signer and removes the folder.
  void stop();

  const std::string& envelope_key_id() const { return envelopeKeyId_; }
  const std::string& envelope_record() const { return envelopeRecord_; }
  const std::string& signing_record() const { return signingRecord_; }
  const std::string& error() const { return error_; }
  CommandSigner& signer() { return signer_; }

  // Both records in the platform key store: the envelope key under its id, the signing key
  // as the fallback. False when a write fails.
  bool write_to_platform_store() const;

  // A transceive request with correlation id `id` for the session with this nonce (the
  // base64url text of the connect reply), running these bundle commands on the reader
  // `address` names ("r":0 or "readerId":"..."), valid on any card. "" and a test failure
  // when the signer refuses.
  std::string request(const std::string& id, const std::string& nonce, uint64_t counter,
                      const std::vector<std::string>& commands, const std::string& address = R"("r":0)");

 private:
  CommandSigner signer_;
  std::string dir_;
  std::string envelopeKeyId_;
  std::string envelopeRecord_;
  std::string signingRecord_;
  std::string error_;
};

// "readerId":"id", the reader address of a request.
std::string reader_id_address(const std::string& reader_id);

}  // namespace we::test
