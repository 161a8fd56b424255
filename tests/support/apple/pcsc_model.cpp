// The model PC/SC service (see pcsc_model.h). All state is under one lock; a status wait
// sleeps on a condition variable that every change, cancel and release wakes.
#include "support/apple/pcsc_model.h"

#include <PCSC/winscard.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace {

using we::pcsc_model::Pnp;

// A status record with this reader name asks for changes in the set of readers rather than for a
// card change.
constexpr char kPnpName[] = "\\\\?PnP?\\Notification";

struct Reader {
  std::string name;
  bool card = false;
  std::vector<unsigned char> atr;
  // Insertion and removal both bump events, so a removal followed by an insertion between two
  // calls still shows as a change.
  uint32_t events = 0;  // counts insertions and removals (upper 16 bits of the event state)
};

// Status waits and transaction begins all sleep on changed, and every mutation calls touch to wake
// them.
struct State {
  std::mutex lock;
  std::condition_variable changed;
  Pnp pnp = Pnp::kOffered;
  // While false, calls that check it fail with SCARD_E_NO_SERVICE, and a running status wait ends
  // with SCARD_E_SERVICE_STOPPED.
  bool up = true;
  std::vector<Reader> readers;
  std::set<SCARDCONTEXT> contexts;
  // A mark set by SCardCancel and consumed by the status wait it ends.
  std::set<SCARDCONTEXT> cancelled;
  std::map<SCARDCONTEXT, int> waiting;  // status calls blocked on each context
  std::map<SCARDHANDLE, SCARDCONTEXT> cards;
  SCARDHANDLE transaction = 0;  // the handle holding the card transaction, 0 when none
  // reset leaves this counter alone, so handles issued before a reset never match ones issued
  // after it.
  int32_t next = 0x1000;
  std::vector<unsigned char> response = {0x90, 0x00};
  std::vector<uint32_t> timeouts;
  int pnp_queries = 0;
};

// Created once and never destroyed, so it stays usable during static destruction.
State& state() {
  static State* s = new State;
  return *s;
}

Reader* find(State& s, const char* name) {
  for (Reader& r : s.readers) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// Fills the event state of one record; true when it differs from the current state.
bool observe(State& s, SCARD_READERSTATE* record) {
  const DWORD current = record->dwCurrentState;
  DWORD event = 0;
  if (std::strcmp(record->szReader, kPnpName) == 0) {
    // Only the reader count (upper 16 bits) is compared: with no readers the known state is 0.
    event = static_cast<DWORD>(s.readers.size()) << 16;
    const bool differs = (current >> 16) != (event >> 16);
    record->dwEventState = event | (differs ? SCARD_STATE_CHANGED : 0);
    return differs;
  }
  // The counter goes in the upper 16 bits: after one insertion a present card reads
  // SCARD_STATE_PRESENT | 0x10000.
  if (const Reader* r = find(s, record->szReader)) {
    event = (r->card ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY) | (r->events << 16);
    // An ATR longer than MAX_ATR_SIZE is cut to that size.
    record->cbAtr = static_cast<DWORD>(std::min<size_t>(r->atr.size(), MAX_ATR_SIZE));
    if (record->cbAtr != 0) std::memcpy(record->rgbAtr, r->atr.data(), record->cbAtr);
  } else {
    event = SCARD_STATE_UNKNOWN;
  }
  // SCARD_STATE_CHANGED is masked out of the caller's state. So a caller that passes back the last
  // event state, for example PRESENT|CHANGED|0x10000, sees no change until the reader changes
  // again. UNAWARE always counts as a change.
  const bool differs = current == SCARD_STATE_UNAWARE || (current & ~static_cast<DWORD>(SCARD_STATE_CHANGED)) != event;
  record->dwEventState = event | (differs ? SCARD_STATE_CHANGED : 0);
  return differs;
}

// Wakes every waiter. Each one re-checks its own condition under the lock.
void touch(State& s) { s.changed.notify_all(); }

}  // namespace

extern "C" {

const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};

LONG SCardEstablishContext(DWORD scope, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  if (context == nullptr || scope != SCARD_SCOPE_USER) return SCARD_E_INVALID_PARAMETER;
  if (!s.up) return SCARD_E_NO_SERVICE;
  *context = s.next++;
  s.contexts.insert(*context);
  return SCARD_S_SUCCESS;
}

LONG SCardReleaseContext(SCARDCONTEXT context) {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  if (s.contexts.erase(context) == 0) return SCARD_E_INVALID_HANDLE;
  // Wakes a status wait on this context, which then finds the context gone and returns
  // SCARD_E_INVALID_HANDLE.
  touch(s);
  return SCARD_S_SUCCESS;
}

LONG SCardListReaders(SCARDCONTEXT context, LPCSTR, LPSTR buffer, LPDWORD length) {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  if (!s.up) return SCARD_E_NO_SERVICE;
  if (s.contexts.count(context) == 0) return SCARD_E_INVALID_HANDLE;
  if (length == nullptr) return SCARD_E_INVALID_PARAMETER;
  if (s.readers.empty()) return SCARD_E_NO_READERS_AVAILABLE;
  std::string names;
  // Builds a multi-string with each name NUL-terminated and one extra NUL at the end. Readers "A"
  // and "BB" give "A\0BB\0\0", so 6 bytes are needed.
  for (const Reader& r : s.readers) names += r.name + '\0';
  names += '\0';
  const DWORD needed = static_cast<DWORD>(names.size());
  if (buffer == nullptr) {
    *length = needed;
    return SCARD_S_SUCCESS;
  }
  if (*length < needed) {
    *length = needed;
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  std::memcpy(buffer, names.data(), names.size());
  *length = needed;
  return SCARD_S_SUCCESS;
}

LONG SCardGetStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* records, DWORD count) {
  State& s = state();
  std::unique_lock<std::mutex> hold(s.lock);
  if (!s.up) return SCARD_E_NO_SERVICE;
  if (s.contexts.count(context) == 0) return SCARD_E_INVALID_HANDLE;
  if (count > 0 && records == nullptr) return SCARD_E_INVALID_PARAMETER;
  // Recorded once per call that passes the checks above, including calls then refused for the PnP
  // name.
  s.timeouts.push_back(timeout);
  const auto start = std::chrono::steady_clock::now();
  for (DWORD k = 0; k < count; ++k) {
    if (std::strcmp(records[k].szReader, kPnpName) != 0) continue;
    ++s.pnp_queries;
    // In this mode the whole call is refused before any record is filled.
    if (s.pnp == Pnp::kUnknownReader) return SCARD_E_UNKNOWN_READER;
  }
  for (;;) {
    bool any = false;
    for (DWORD k = 0; k < count; ++k) {
      // In this mode the PnP record always reads as changed, so the call returns at once.
      if (s.pnp == Pnp::kIgnored && std::strcmp(records[k].szReader, kPnpName) == 0) {
        records[k].dwEventState = SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED;
        any = true;
        continue;
      }
      // observe is called before the || so every record's event state is filled, even after an
      // earlier record has already changed.
      any = observe(s, &records[k]) || any;
    }
    if (any) return SCARD_S_SUCCESS;
    // The cancel is checked only when nothing changed, so a real change wins over a pending
    // cancel.
    if (s.cancelled.erase(context) != 0) return SCARD_E_CANCELLED;
    if (!s.up) return SCARD_E_SERVICE_STOPPED;
    if (s.contexts.count(context) == 0) return SCARD_E_INVALID_HANDLE;
    // The deadline is measured from the call's start, so a spurious wakeup does not extend it. A
    // timeout of 0 returns SCARD_E_TIMEOUT on the first pass that finds no change.
    const auto end = start + std::chrono::milliseconds(timeout);
    if (timeout != INFINITE && std::chrono::steady_clock::now() >= end) return SCARD_E_TIMEOUT;
    // The count lets SCardCancel tell whether a wait on this context is in progress.
    ++s.waiting[context];
    if (timeout != INFINITE) {
      s.changed.wait_until(hold, end);
    } else {
      s.changed.wait(hold);
    }
    --s.waiting[context];
  }
}

LONG SCardCancel(SCARDCONTEXT context) {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  if (s.contexts.count(context) == 0) return SCARD_E_INVALID_HANDLE;
  // Only a wait the service is running is cancelled; a cancel before it is lost.
  if (s.waiting[context] > 0) s.cancelled.insert(context);
  touch(s);
  return SCARD_S_SUCCESS;
}

LONG SCardConnect(SCARDCONTEXT context, LPCSTR name, DWORD share, DWORD protocols, LPSCARDHANDLE card,
                  LPDWORD active) {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  if (!s.up) return SCARD_E_NO_SERVICE;
  if (s.contexts.count(context) == 0) return SCARD_E_INVALID_HANDLE;
  // Shared and exclusive modes are both accepted, and neither one keeps another handle out.
  if (name == nullptr || card == nullptr || active == nullptr ||
      (share != SCARD_SHARE_SHARED && share != SCARD_SHARE_EXCLUSIVE) || (protocols & SCARD_PROTOCOL_T1) == 0) {
    return SCARD_E_INVALID_PARAMETER;
  }
  const Reader* r = find(s, name);
  if (r == nullptr) return SCARD_E_UNKNOWN_READER;
  if (!r->card) return SCARD_E_NO_SMARTCARD;
  *card = s.next++;
  *active = SCARD_PROTOCOL_T1;
  // Releasing the context does not remove this entry. It stays counted by open_cards until
  // disconnect or reset.
  s.cards[*card] = context;
  return SCARD_S_SUCCESS;
}

LONG SCardDisconnect(SCARDHANDLE card, DWORD) {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  // Disconnecting the holder frees the transaction and wakes any begin that is waiting.
  if (s.transaction == card) {
    s.transaction = 0;
    touch(s);
  }
  return s.cards.erase(card) != 0 ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

// One card transaction at a time: a begin waits, without limit, while another handle holds it.
LONG SCardBeginTransaction(SCARDHANDLE card) {
  State& s = state();
  std::unique_lock<std::mutex> hold(s.lock);
  for (;;) {
    // Re-checked after each wake, so a begin waiting on a handle that was disconnected or reset
    // returns SCARD_E_INVALID_HANDLE.
    if (s.cards.count(card) == 0) return SCARD_E_INVALID_HANDLE;
    // The holder may begin again. There is no nesting count, so one end releases the transaction.
    if (s.transaction == 0 || s.transaction == card) break;
    s.changed.wait(hold);
  }
  s.transaction = card;
  return SCARD_S_SUCCESS;
}

LONG SCardEndTransaction(SCARDHANDLE card, DWORD) {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  if (s.cards.count(card) == 0) return SCARD_E_INVALID_HANDLE;
  // Only the handle holding the transaction may end it.
  if (s.transaction != card) return SCARD_E_NOT_TRANSACTED;
  s.transaction = 0;
  touch(s);
  return SCARD_S_SUCCESS;
}

LONG SCardTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST* send_pci, LPCBYTE command, DWORD length,
                   SCARD_IO_REQUEST*, LPBYTE response, LPDWORD response_length) {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  if (s.cards.count(card) == 0) return SCARD_E_INVALID_HANDLE;
  // The command bytes are not read. Only their presence and a nonzero length are required.
  if (send_pci == nullptr || send_pci->dwProtocol != SCARD_PROTOCOL_T1 || command == nullptr || length == 0 ||
      response == nullptr || response_length == nullptr) {
    return SCARD_E_INVALID_PARAMETER;
  }
  // On a short buffer *response_length is left unchanged.
  if (*response_length < s.response.size()) return SCARD_E_INSUFFICIENT_BUFFER;
  std::memcpy(response, s.response.data(), s.response.size());
  *response_length = static_cast<DWORD>(s.response.size());
  return SCARD_S_SUCCESS;
}

}  // extern "C"

namespace we::pcsc_model {

std::string pnp_name(Pnp mode) {
  switch (mode) {
    case Pnp::kOffered:
      return "Offered";
    case Pnp::kUnknownReader:
      return "RefusedAsUnknownReader";
    case Pnp::kIgnored:
      return "AnsweredAsUnknown";
  }
  // Reached only for a value outside the enumeration.
  return "?";
}

void reset() {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  s.pnp = Pnp::kOffered;
  s.up = true;
  s.readers.clear();
  // Together with the cleared cards and the wakeup below, this ends any blocked status wait or
  // begin with SCARD_E_INVALID_HANDLE.
  s.contexts.clear();
  s.cancelled.clear();
  s.waiting.clear();
  s.cards.clear();
  s.transaction = 0;
  s.response = {0x90, 0x00};
  s.timeouts.clear();
  s.pnp_queries = 0;
  touch(s);
}

// No touch here, so a status wait already sleeping sees the new mode only after some other change
// wakes it.
void set_pnp(Pnp mode) {
  std::lock_guard<std::mutex> hold(state().lock);
  state().pnp = mode;
}

void set_service_up(bool up) {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  s.up = up;
  touch(s);
}

// A new reader starts with no card and a zero counter. Waiters on the PnP record see the reader
// count rise by one.
void add_reader(const std::string& name) {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  s.readers.push_back(Reader{name, false, {}, 0});
  touch(s);
}

void remove_reader(const std::string& name) {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  // Removes every reader with that name, not only the first.
  std::erase_if(s.readers, [&](const Reader& r) { return r.name == name; });
  touch(s);
}

// An unknown name changes nothing but still wakes waiters.
void insert_card(const std::string& name, const std::vector<unsigned char>& atr) {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  if (Reader* r = find(s, name.c_str())) {
    r->card = true;
    r->atr = atr;
    ++r->events;
  }
  touch(s);
}

void remove_card(const std::string& name) {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  if (Reader* r = find(s, name.c_str())) {
    r->card = false;
    r->atr.clear();
    ++r->events;
  }
  touch(s);
}

// No size limit here. SCardTransmit fails with SCARD_E_INSUFFICIENT_BUFFER when the caller's
// buffer is smaller.
void set_response(const std::vector<unsigned char>& response) {
  std::lock_guard<std::mutex> hold(state().lock);
  state().response = response;
}

std::vector<uint32_t> status_timeouts() {
  std::lock_guard<std::mutex> hold(state().lock);
  return state().timeouts;
}

int pnp_queries() {
  std::lock_guard<std::mutex> hold(state().lock);
  return state().pnp_queries;
}

int open_contexts() {
  std::lock_guard<std::mutex> hold(state().lock);
  return static_cast<int>(state().contexts.size());
}

int open_cards() {
  std::lock_guard<std::mutex> hold(state().lock);
  return static_cast<int>(state().cards.size());
}

}  // namespace we::pcsc_model
