/*
 * Makes a throwaway envelope key and a 2048-bit signing key with the cardbridge-sign tool in a
 * temporary folder, then starts signer_ on those files to sign request bundles. start() begins
 * with stop(), so a second start replaces keys and folder. The two key records stay in memory for
 * write_to_platform_store().
 */
#include "support/signer_keys.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "keys/key_store.h"
#include "support/files.h"

namespace we::test {

bool SignerKeys::start(const std::string& envelope_key_id) {
  stop();
  char pattern[] = "/tmp/we-signer.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    error_ = "cannot make a folder for the keys";
    return false;
  }
  dir_ = pattern;
  envelopeKeyId_ = envelope_key_id;
  const std::string tool = "'" + source_root() + "/tools/cardbridge-sign/cardbridge-sign'";
  // The signing key is made only when the envelope key succeeded, so r holds whichever command
  // failed.
  ShellResult r = shell(tool + " keygen-envelope --id '" + envelope_key_id + "' --quiet --out '" + dir_ +
                            "/env.json'",
                        dir_);
  if (r.status == 0) {
    r = shell(tool + " keygen-signing --quiet --bits 2048 --private-out '" + dir_ + "/sign.pem' --record-out '" +
                  dir_ + "/sign.json'",
              dir_);
  }
  if (r.status != 0) {
    error_ = "the command signer cannot run here: " + r.err;
    return false;
  }
  envelopeRecord_ = read_file(dir_ + "/env.json");
  signingRecord_ = read_file(dir_ + "/sign.json");
  // A failed signer start leaves the folder in place; the next stop() or the next start() removes
  // it.
  if (!signer_.start(dir_ + "/env.json", dir_ + "/sign.pem")) {
    error_ = signer_.error();
    return false;
  }
  return true;
}

void SignerKeys::stop() {
  signer_.stop();
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  dir_.clear();
}

bool SignerKeys::write_to_platform_store() const {
  return we_key_store_write(we_key_store_platform(), WE_KEY_KIND_ENVELOPE, envelopeKeyId_.c_str(),
                            envelopeRecord_.data(), envelopeRecord_.size()) == WE_KEY_STORE_OK &&
         we_key_store_write(we_key_store_platform(), WE_KEY_KIND_SIGNING, WE_KEY_STORE_FALLBACK_ID,
                            signingRecord_.data(), signingRecord_.size()) == WE_KEY_STORE_OK;
}

std::string SignerKeys::request(const std::string& id, const std::string& nonce, uint64_t counter,
                                const std::vector<std::string>& commands, const std::string& address) {
  std::string bundle = "[";
  // Commands are joined as JSON array text: {a} and {b} give [{a},{b}], and no commands give [].
  for (size_t i = 0; i < commands.size(); ++i) bundle += (i > 0 ? "," : "") + commands[i];
  bundle += "]";
  const std::optional<std::string> signed_request =
      signer_.sign(bundle, R"({"sessionNonce":")" + nonce + "\"," + address + "}", counter);
  if (!signed_request) {
    // ADD_FAILURE records a non-fatal test failure, and the empty string lets the test go on.
    ADD_FAILURE() << "the signer refused " << bundle << ": " << signer_.error();
    return "";
  }
  return with_correlation_id(*signed_request, id);
}

std::string reader_id_address(const std::string& reader_id) { return R"("readerId":")" + reader_id + "\""; }

}  // namespace we::test
