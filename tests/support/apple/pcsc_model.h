// Test-side controls of the model PC/SC service behind include/PCSC (the macOS framework's
// widths: DWORD and LONG 32-bit, handles int32_t). Readers and cards live in memory; status
// waits block for real (up to their timeout) and end on a change, a cancel or the timeout,
// as the PC/SC documentation describes. The plug-and-play pseudo-reader can be offered or
// refused in the two ways services without it answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace we::pcsc_model {

enum class Pnp {
  kOffered,        // "\\?PnP?\Notification" reports the reader count and changes with it
  kUnknownReader,  // a status call naming it fails with SCARD_E_UNKNOWN_READER
  kIgnored,        // it is answered at once with SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED
};

// "Offered", "RefusedAsUnknownReader", "AnsweredAsUnknown": names of parameterised tests.
std::string pnp_name(Pnp mode);

// Forgets readers, contexts, handles and records; plug-and-play offered, service up.
void reset();
void set_pnp(Pnp mode);
void set_service_up(bool up);  // down: every call fails with SCARD_E_NO_SERVICE
void add_reader(const std::string& name);
void remove_reader(const std::string& name);
void insert_card(const std::string& name, const std::vector<unsigned char>& atr);
void remove_card(const std::string& name);
// What every transmit answers (90 00 by default).
void set_response(const std::vector<unsigned char>& response);

// The timeouts of the status calls, in order (0 for the zero-timeout probes and listings).
std::vector<uint32_t> status_timeouts();
// Status calls that named the plug-and-play pseudo-reader.
int pnp_queries();
// Contexts and card handles open now.
int open_contexts();
int open_cards();

}  // namespace we::pcsc_model
