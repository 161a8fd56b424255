// The set-up of the benchmarks that send signed transceives through the real bridge: keys
// made by the command signer (tools/cardbridge-sign) and stored as the provisioning tool
// would (the envelope record and the fallback signing record; no bootstrap record, so
// connect binds the fallback key) in a private Secret Service, a private PC/SC stack with
// the same scripted card in both slots, the bridge connected to the first reader, and the
// requests for that connection signed up front (three signers at a time, valid for an hour).
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <winscard.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "keys/key_store.h"
#include "support/bridge_process.h"
#include "support/files.h"
#include "support/pcsc_stack.h"
#include "support/secret_service.h"

namespace we::bench {

// What the cards in both slots hold: a record of 40 bytes answered 16 at a time (the
// command and two GET RESPONSE), and the one-command bundle that reads it.
constexpr char kData[] = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F2021222324252627";
constexpr char kCardScript[] =
    R"({"answers": {"00B2": {"response": "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F2021222324252627)"
    R"(9000", "chain": 16}}})";
constexpr char kBundle[] = R"([{"Name":"c","Apdu":"00B2010C00","RequireFingerPrint":0,"ResponseType":"hex",)"
                           R"("ResponseDesc":{"ResponseRules":[{"FN":"r","FP":"0"}]}}])";

// The plain program's reader listing, as the adapter asks pcscd to resolve a reader: the
// names, then every state without waiting (readers as unaware, the plug-and-play entry as
// last seen, kept in *pnp_state).
inline bool plain_listing(SCARDCONTEXT context, DWORD* pnp_state) {
  DWORD size = 0;
  if (SCardListReaders(context, nullptr, nullptr, &size) != SCARD_S_SUCCESS) return false;
  std::vector<char> names(size + 2, '\0');
  if (SCardListReaders(context, nullptr, names.data(), &size) != SCARD_S_SUCCESS) return false;
  std::vector<SCARD_READERSTATE> states(1);
  states[0].szReader = "\\\\?PnP?\\Notification";
  states[0].dwCurrentState = *pnp_state;
  for (const char* p = names.data(); *p != '\0'; p += std::strlen(p) + 1) {
    SCARD_READERSTATE s{};
    s.szReader = p;
    s.dwCurrentState = SCARD_STATE_UNAWARE;
    states.push_back(s);
  }
  const LONG rv = SCardGetStatusChange(context, 0, states.data(), static_cast<DWORD>(states.size()));
  if (rv != SCARD_S_SUCCESS && rv != static_cast<LONG>(SCARD_E_TIMEOUT)) return false;
  *pnp_state = states[0].dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
  return true;
}

// The plain program's card part: the bridge's APDUs on a held connection; false unless the
// last answer ends 9000.
inline bool plain_transmits(SCARDHANDLE card, DWORD protocol, const std::vector<std::vector<unsigned char>>& apdus,
                            std::vector<unsigned char>* buffer) {
  const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
  DWORD received = 0;
  for (const std::vector<unsigned char>& apdu : apdus) {
    received = static_cast<DWORD>(buffer->size());
    if (SCardTransmit(card, pci, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr, buffer->data(),
                      &received) != SCARD_S_SUCCESS) {
      return false;
    }
  }
  return received >= 2 && (*buffer)[received - 2] == 0x90 && (*buffer)[received - 1] == 0x00;
}

inline double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  return n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

class SignedBridge {
 public:
  SignedBridge() = default;
  SignedBridge(const SignedBridge&) = delete;
  SignedBridge& operator=(const SignedBridge&) = delete;
  ~SignedBridge() {
    if (dir_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Keys, Secret Service and PC/SC stack. False with error(); skipped() tells whether the
  // machine lacks the stack or the signer (then there is nothing to measure).
  bool start_services(const std::string& envelope_key_id, const std::string& card_script) {
    std::string missing;
    if (!test::PcscStack::installed(&missing)) return skip(missing);
    char pattern[] = "/tmp/we-signed-bench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) return fail("no temporary folder");
    dir_ = pattern;
    tool_ = "'" + test::source_root() + "/tools/cardbridge-sign/cardbridge-sign'";
    test::ShellResult r = test::shell(
        tool_ + " keygen-envelope --id " + envelope_key_id + " --quiet --out '" + dir_ + "/env.json'", dir_);
    if (r.status != 0) return skip("the command signer cannot run here: " + r.err);
    r = test::shell(tool_ + " keygen-signing --quiet --bits 2048 --private-out '" + dir_ +
                        "/sign.pem' --record-out '" + dir_ + "/sign.json'",
                    dir_);
    if (r.status != 0) return fail("keygen-signing: " + r.err);
    if (!secrets.start()) return fail("Secret Service: " + secrets.error());
    secrets.use_in_this_process();
    const std::string envelope = test::read_file(dir_ + "/env.json");
    const std::string signing = test::read_file(dir_ + "/sign.json");
    if (we_key_store_write(we_key_store_platform(), WE_KEY_KIND_ENVELOPE, envelope_key_id.c_str(),
                           envelope.data(), envelope.size()) != WE_KEY_STORE_OK ||
        we_key_store_write(we_key_store_platform(), WE_KEY_KIND_SIGNING, WE_KEY_STORE_FALLBACK_ID,
                           signing.data(), signing.size()) != WE_KEY_STORE_OK) {
      return fail("key-store writes failed");
    }
    test::PcscStackOptions options;
    options.card_script = card_script;
    options.second_card = true;
    options.second_card_script = card_script;
    if (!stack.start(options)) return fail("PC/SC stack: " + stack.error() + "\n" + stack.pcscd_log());
    return true;
  }

  // Starts the bridge, connects it to the first reader as caller 7 and signs `count`
  // requests of `bundle` for that connection: counter k + 1 and correlation id "7.t<k + 1>"
  // at index k.
  bool start_bridge(const test::BridgeOptions& options, const std::string& bundle, size_t count) {
    if (!bridge.start(options)) return fail("bridge: " + bridge.error());
    if (!bridge.send(R"({"c":2,"i":"7.c","r":0})")) return fail("connect not sent");
    const std::optional<std::string> connected = next_reply();
    std::smatch m;
    if (!connected ||
        !std::regex_search(*connected, m, std::regex(R"re("sessionNonce":"([A-Za-z0-9_-]{43})")re")))
      return fail("connect: " + connected.value_or("(no reply)"));
    test::write_file(dir_ + "/session.json",
                     R"({"sessionNonce":")" + m[1].str() + R"(","nextSessionCounter":1,"r":0})");
    test::write_file(dir_ + "/bundle.json", bundle);
    const test::ShellResult r =
        test::shell("seq 1 " + std::to_string(count) + " | xargs -P 3 -I{} sh -c \"" + tool_ +
                        " sign --bundle '" + dir_ + "/bundle.json' --envelope-key '" + dir_ +
                        "/env.json' --signing-key '" + dir_ + "/sign.pem' --session '" + dir_ +
                        "/session.json' --any-card --ttl-ms 3600000 --counter {} --correlation-id 7.t{} > '" +
                        dir_ + "/request{}.json'\"",
                    dir_);
    if (r.status != 0) return fail("signing: " + r.err);
    for (size_t k = 1; k <= count; ++k) {
      std::string text = test::read_file(dir_ + "/request" + std::to_string(k) + ".json");
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      if (text.empty()) return fail("request " + std::to_string(k) + " not signed");
      requests.push_back(text);
    }
    return true;
  }

  // The next frame from the bridge that is not an event.
  std::optional<std::string> next_reply() {
    for (;;) {
      std::optional<std::string> frame = bridge.read_frame(20000);
      if (!frame || frame->rfind("{\"e\":", 0) != 0) return frame;
    }
  }

  bool skipped() const { return skipped_; }
  const std::string& error() const { return error_; }

  test::PrivateSecretService secrets;
  test::PcscStack stack;
  test::BridgeProcess bridge;
  std::vector<std::string> requests;

 private:
  bool fail(const std::string& what) {
    error_ = what;
    return false;
  }
  bool skip(const std::string& why) {
    skipped_ = true;
    return fail(why);
  }

  std::string dir_;
  std::string tool_;
  std::string error_;
  bool skipped_ = false;
};

}  // namespace we::bench
