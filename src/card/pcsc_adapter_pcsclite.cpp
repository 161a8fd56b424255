// The real PC/SC adapter over the winscard API: pcsc-lite on Linux, the PCSC framework on
// macOS (built with WE_PCSC_FRAMEWORK). The only file of the program that includes the
// platform's PC/SC headers. Their integer widths differ: pcsc-lite makes DWORD and LONG
// unsigned long and long (64-bit on LP64), the framework makes them 32-bit and its context
// and card handles int32_t. So nothing here assumes a width: PC/SC values stay in the
// header's own types, codes are compared as 32-bit values, and the conversions to and from
// sizes clamp. The plug-and-play pseudo-reader is optional: without it, status waits run in
// slices of kPollSliceMs and end with a timeout, on which the watcher lists again.
//
// Contexts. pcsc-lite serialises the calls made on one context: a listing on the context
// of a 30 s status wait waits for the wait, a listing on the context of a slow card
// exchange waits for the card. So no thread's call is made on a context that another
// thread may be blocked on:
// - the main context: establish's plug-and-play probe and list (under the adapter lock);
// - the wait context: the blocking status wait (outside the lock) and its cancel; made and
//   released together with the main context;
// - one context per open connection: used by its connect, transmit and disconnect. Making
//   a context costs pcscd a new client (about 4 ms here, 30 times a connect), so
//   disconnect keeps a few closed connections' contexts as spares for the next connects;
//   release frees them with the other contexts.
//
// Cancel. SCardCancel only ends a wait that pcscd is already running; one sent a moment
// before the waiting thread's call reaches pcscd is lost and the wait would run its whole
// 30 s slice. So cancel sets the flag and then repeats SCardCancel every few milliseconds
// until the running wait has observed the cancel (taken the flag, or returned). Every cancel
// is issued under the adapter lock and completes before the lock is released, so a repeated
// cancel never reaches a later wait. Release ends a running wait the same way before it
// frees the wait context.
//
// Card transactions. pcsc-lite's SCardBeginTransaction waits, without any limit, while
// another program holds the card. So begin hands the call to a helper thread (a small pool
// in the adapter: one is started whenever none is idle, and they stay until destroy) and
// waits for it only until the deadline. A begin given up on stays with its helper: when it
// gets the card after all, the helper ends the transaction at once; the connection's next
// begin waits for it first, and disconnect (which makes a waiting begin return) waits for
// it before the connection is freed.
//
// Lock. The adapter lock guards the contexts, the flags, the stored reader states and the
// reader database. It is held around SCardListReaders, the zero-timeout status calls,
// SCardCancel and SCardReleaseContext of the main and wait contexts; never around
// SCardEstablishContext, SCardConnect, SCardTransmit, SCardDisconnect or the blocking wait.
#if defined(WE_PCSC_FRAMEWORK)
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>
#else
#include <winscard.h>
#endif

#include <cstring>

#include "card/apdu_chain.h"
#include "card/pcsc_adapter.h"
#include "platform/alloc.h"
#include "platform/os.h"
#include "platform/scope.h"
#include "platform/thread.h"

// The program's copies of the PC/SC codes (card/pcsc_result.h) must be the platform's.
#define WE_SAME_CODE(name) static_assert(static_cast<uint32_t>(name) == WE_##name, #name)
WE_SAME_CODE(SCARD_S_SUCCESS);
WE_SAME_CODE(SCARD_F_INTERNAL_ERROR);
WE_SAME_CODE(SCARD_E_CANCELLED);
WE_SAME_CODE(SCARD_E_INVALID_HANDLE);
WE_SAME_CODE(SCARD_E_INSUFFICIENT_BUFFER);
WE_SAME_CODE(SCARD_E_UNKNOWN_READER);
WE_SAME_CODE(SCARD_E_TIMEOUT);
WE_SAME_CODE(SCARD_E_SHARING_VIOLATION);
WE_SAME_CODE(SCARD_E_NO_SMARTCARD);
WE_SAME_CODE(SCARD_E_PROTO_MISMATCH);
WE_SAME_CODE(SCARD_E_SYSTEM_CANCELLED);
WE_SAME_CODE(SCARD_F_COMM_ERROR);
WE_SAME_CODE(SCARD_E_NOT_TRANSACTED);
WE_SAME_CODE(SCARD_E_READER_UNAVAILABLE);
WE_SAME_CODE(SCARD_E_NO_SERVICE);
WE_SAME_CODE(SCARD_E_SERVICE_STOPPED);
WE_SAME_CODE(SCARD_E_NO_READERS_AVAILABLE);
WE_SAME_CODE(SCARD_W_UNRESPONSIVE_CARD);
WE_SAME_CODE(SCARD_W_UNPOWERED_CARD);
WE_SAME_CODE(SCARD_W_RESET_CARD);
WE_SAME_CODE(SCARD_W_REMOVED_CARD);
#undef WE_SAME_CODE
static_assert(MAX_ATR_SIZE == WE_ATR_MAX);
#if defined(WE_PCSC_FRAMEWORK)
static_assert(sizeof(DWORD) == 4 && sizeof(LONG) == 4 && sizeof(SCARDCONTEXT) == 4 && sizeof(SCARDHANDLE) == 4,
              "the PCSC framework's widths");
#endif
// Every PC/SC code the program tells apart fits the header's LONG, whatever its width.
static_assert(sizeof(LONG) >= sizeof(uint32_t) && sizeof(DWORD) >= sizeof(uint32_t));

// The largest extended APDU exchange (pcsc-lite names it; the framework's headers may not).
#if !defined(MAX_BUFFER_SIZE_EXTENDED)
#define MAX_BUFFER_SIZE_EXTENDED (4 + 3 + (1 << 16) + 3 + 2)
#endif

void (*we_pcsc_real_before_wait_hook)() = nullptr;

enum begin_state : int32_t { kBeginIdle = 0, kBeginQueued, kBeginRunning, kBeginDone };

struct we_pcsc_connection {
  SCARDCONTEXT context;  // the connection's own, released or kept as a spare by disconnect
  uint64_t epoch;        // the adapter's epoch when the context was made
  SCARDHANDLE card;
  DWORD protocol;  // SCARD_PROTOCOL_T0 or SCARD_PROTOCOL_T1
  uint32_t owner;
  we_reader_id reader;
  // Its begin as handed to a helper; under the adapter lock.
  int32_t beginState;             // begin_state
  bool beginAbandoned;            // the caller stopped waiting; the helper ends what it gets
  LONG beginCode;                 // the platform's answer, once done
  we_pcsc_connection* beginNext;  // the helpers' queue
};

// Private state of the real adapter; the table's context points at it.
struct we_pcsc_real {
  we_pcsc_adapter table;
  we_mutex lock;
  we_cond signal;            // broadcast on establish, release, cancel and when a wait ends
  SCARDCONTEXT context;      // list and the plug-and-play probe
  SCARDCONTEXT waitContext;  // the blocking wait and its cancel
  bool established;
  bool pnpSupported;
  bool cancelRequested;  // set by cancel, taken by the wait that observes it
  bool releasing;        // a release (or re-establish) is ending the running wait
  int32_t waitsActive;   // waits between their copy of the states and their return
  uint64_t generation;   // changes whenever the stored states are replaced or dropped
  uint64_t epoch;        // changes at every establish and release
  // Begin helpers (see the top of the file).
  we_cond beginSignal;  // broadcast when a begin is queued or done, and at destroy
  we_thread* helpers;
  size_t helperCount;
  size_t idleHelpers;
  bool helpersStopping;
  we_pcsc_connection* beginHead;  // queued begins, oldest first
  we_pcsc_connection* beginTail;
  // Contexts of closed connections, ready for the next connects; all made in this epoch.
  SCARDCONTEXT spares[4];
  size_t spareCount;
  // Stored reader states. The plug-and-play pseudo-reader comes first when hasPnp; the
  // others point their szReader into names, an owned PC/SC multi-string.
  SCARD_READERSTATE* states;
  size_t count;
  bool hasPnp;
  char* names;
  size_t namesBytes;
  we_reader_db db;
};

namespace {

constexpr char kPnpName[] = "\\\\?PnP?\\Notification";
constexpr DWORD kPnpSliceMs = 30000;  // one status wait with plug-and-play
constexpr DWORD kPollSliceMs = 1000;  // one status wait without it, or without readers
constexpr uint64_t kCancelRepeatMs = 5;
// A reader plugged in between the two SCardListReaders calls makes the second too small.
constexpr int kListAttempts = 3;
constexpr size_t kMaxSpares = sizeof(we_pcsc_real::spares) / sizeof(SCARDCONTEXT);

we_pcsc_real* real_of(const we_pcsc_adapter* adapter) {
  return adapter != nullptr ? static_cast<we_pcsc_real*>(adapter->context) : nullptr;
}

void set_result(we_pcsc_result* result, we_pcsc_status status, const char* operation) {
  *result = we_pcsc_result{status, operation, 0, 0, nullptr};
}

// The context is gone: the same operation can succeed after establishing again.
void set_lost(we_pcsc_result* result, const char* operation) {
  *result = we_pcsc_result{WE_PCSC_FAILURE, operation, 0, 1, nullptr};
}

bool is(LONG rc, uint32_t code) { return static_cast<uint32_t>(rc) == code; }

DWORD clamp_dword(uint64_t value, uint64_t limit) {
  return static_cast<DWORD>(value < limit ? value : limit);
}

void copy_atr(unsigned char* out, uint64_t* outLength, const SCARD_READERSTATE& state) {
  const size_t length = state.cbAtr < MAX_ATR_SIZE ? state.cbAtr : MAX_ATR_SIZE;
  std::memcpy(out, state.rgbAtr, length);
  *outLength = length;
}

void free_stored(we_pcsc_real* real) {
  we_free(real->states);
  we_free(real->names);
  real->states = nullptr;
  real->names = nullptr;
  real->count = 0;
  real->namesBytes = 0;
  real->hasPnp = false;
  ++real->generation;
}

// Ends every running wait (they report WE_WAIT_CANCELLED or a lost context) and, when
// established, releases both contexts and drops the stored states. Lock held; it is let go
// only while waiting for the waits to leave. Returns the main context's release code.
LONG drop_contexts(we_pcsc_real* real) {
  real->releasing = true;
  while (real->waitsActive > 0) {
    if (real->established) (void)SCardCancel(real->waitContext);
    we_cond_broadcast(&real->signal);
    (void)we_cond_wait_timeout(&real->signal, &real->lock, kCancelRepeatMs);
  }
  real->releasing = false;
  for (size_t k = 0; k < real->spareCount; ++k) (void)SCardReleaseContext(real->spares[k]);
  real->spareCount = 0;
  ++real->epoch;
  if (!real->established) return SCARD_S_SUCCESS;
  const LONG rc = SCardReleaseContext(real->context);
  (void)SCardReleaseContext(real->waitContext);
  real->context = 0;
  real->waitContext = 0;
  real->established = false;
  free_stored(real);
  we_cond_broadcast(&real->signal);
  return rc;
}

void real_establish(we_pcsc_result* result, we_pcsc_adapter* adapter) {
  if (result == nullptr) return;
  we_pcsc_real* real = real_of(adapter);
  if (real == nullptr) return set_result(result, WE_PCSC_FAILURE, WE_PCSC_OP_ESTABLISH_CONTEXT);
  SCARDCONTEXT context = 0;
  LONG rc = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
  if (!is(rc, WE_SCARD_S_SUCCESS)) return classify_result(result, rc, WE_PCSC_OP_ESTABLISH_CONTEXT);
  SCARDCONTEXT waitContext = 0;
  rc = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &waitContext);
  if (!is(rc, WE_SCARD_S_SUCCESS)) {
    (void)SCardReleaseContext(context);
    return classify_result(result, rc, WE_PCSC_OP_ESTABLISH_CONTEXT);
  }

  SCARD_READERSTATE probe{};
  probe.szReader = kPnpName;
  probe.dwCurrentState = SCARD_STATE_UNAWARE;
  rc = SCardGetStatusChange(context, 0, &probe, 1);
  const bool pnp = (is(rc, WE_SCARD_S_SUCCESS) || is(rc, WE_SCARD_E_TIMEOUT)) &&
                   (probe.dwEventState & (SCARD_STATE_IGNORE | SCARD_STATE_UNKNOWN)) == 0;

  const we::lock_guard guard(&real->lock);
  // Contexts of an earlier establish would otherwise stay open in pcscd for the life of
  // the process, and a wait still running on the old wait context could not be cancelled.
  if (real->established) (void)drop_contexts(real);
  ++real->epoch;
  real->context = context;
  real->waitContext = waitContext;
  real->established = true;
  real->pnpSupported = pnp;
  we_cond_broadcast(&real->signal);
  set_result(result, WE_PCSC_OK, WE_PCSC_OP_ESTABLISH_CONTEXT);
}

void real_release(we_pcsc_result* result, we_pcsc_adapter* adapter) {
  if (result == nullptr) return;
  we_pcsc_real* real = real_of(adapter);
  if (real == nullptr) return set_result(result, WE_PCSC_FAILURE, WE_PCSC_OP_RELEASE_CONTEXT);
  const we::lock_guard guard(&real->lock);
  const LONG rc = drop_contexts(real);
  classify_result(result, rc, WE_PCSC_OP_RELEASE_CONTEXT);
}

enum class NamesRead { kOk, kEmpty, kFailed, kNoMemory };

// Reads the reader multi-string into an owned buffer with two extra NULs, so that parsing
// always ends inside it whatever the service returned.
NamesRead read_reader_names(SCARDCONTEXT context, char** buffer, size_t* bytes, LONG* code) {
  *buffer = nullptr;
  *bytes = 0;
  *code = SCARD_S_SUCCESS;
  for (int attempt = 0; attempt < kListAttempts; ++attempt) {
    DWORD needed = 0;
    LONG rc = SCardListReaders(context, nullptr, nullptr, &needed);
    if (is(rc, WE_SCARD_E_NO_READERS_AVAILABLE)) return NamesRead::kEmpty;
    if (!is(rc, WE_SCARD_S_SUCCESS)) {
      *code = rc;
      return NamesRead::kFailed;
    }
    if (needed < 2) return NamesRead::kEmpty;
    size_t allocation = 0;
    if (we_size_add_overflows(needed, 2, &allocation)) return NamesRead::kNoMemory;
    char* names = static_cast<char*>(we_calloc(allocation, 1));
    if (names == nullptr) return NamesRead::kNoMemory;
    DWORD got = needed;
    rc = SCardListReaders(context, nullptr, names, &got);
    if (is(rc, WE_SCARD_S_SUCCESS)) {
      *buffer = names;
      *bytes = allocation;
      return NamesRead::kOk;
    }
    we_free(names);
    if (is(rc, WE_SCARD_E_NO_READERS_AVAILABLE)) return NamesRead::kEmpty;
    *code = rc;
    if (!is(rc, WE_SCARD_E_INSUFFICIENT_BUFFER)) return NamesRead::kFailed;
  }
  return NamesRead::kFailed;
}

// Index of the stored real reader with that name, or -1. Tries the same position first, so
// an unchanged listing costs one comparison per reader.
ptrdiff_t find_stored(const we_pcsc_real* real, const char* name, size_t hint) {
  const size_t first = real->hasPnp ? 1 : 0;
  if (hint >= first && hint < real->count && std::strcmp(real->states[hint].szReader, name) == 0) {
    return static_cast<ptrdiff_t>(hint);
  }
  for (size_t j = first; j < real->count; ++j) {
    if (std::strcmp(real->states[j].szReader, name) == 0) return static_cast<ptrdiff_t>(j);
  }
  return -1;
}

void take_over(SCARD_READERSTATE* to, const SCARD_READERSTATE& from) {
  to->dwCurrentState = from.dwCurrentState;
  to->dwEventState = from.dwEventState;
  to->cbAtr = from.cbAtr < MAX_ATR_SIZE ? from.cbAtr : MAX_ATR_SIZE;
  std::memcpy(to->rgbAtr, from.rgbAtr, sizeof to->rgbAtr);
}

void real_list(we_pcsc_result* result, we_pcsc_adapter* adapter, const we_reader_view** view) {
  if (result == nullptr) return;
  we_pcsc_real* real = real_of(adapter);
  if (real == nullptr || view == nullptr) return set_result(result, WE_PCSC_FAILURE, WE_PCSC_OP_LIST_READERS);
  *view = nullptr;
  const we::lock_guard guard(&real->lock);
  if (!real->established || real->releasing) return set_lost(result, WE_PCSC_OP_LIST_READERS);

  char* names = nullptr;
  size_t namesBytes = 0;
  LONG code = SCARD_S_SUCCESS;
  const NamesRead read = read_reader_names(real->context, &names, &namesBytes, &code);
  we::scope_exit freeNames([&names] { we_free(names); });
  if (read == NamesRead::kFailed) return classify_result(result, code, WE_PCSC_OP_LIST_READERS);
  if (read == NamesRead::kNoMemory) return set_result(result, WE_PCSC_FAILURE, WE_PCSC_OP_LIST_READERS);

  size_t readers = 0;
  for (size_t at = 0; names != nullptr && names[at] != '\0'; at += std::strlen(names + at) + 1) ++readers;
  const size_t first = real->pnpSupported ? 1 : 0;
  const size_t count = readers + first;

  auto* states = static_cast<SCARD_READERSTATE*>(we_calloc(count, sizeof(SCARD_READERSTATE)));
  auto* inputs = static_cast<we_reader_input*>(we_calloc(readers, sizeof(we_reader_input)));
  we::scope_exit freeNew([&states, &inputs] {
    we_free(states);
    we_free(inputs);
  });
  if ((states == nullptr && count != 0) || (inputs == nullptr && readers != 0)) {
    return set_result(result, WE_PCSC_FAILURE, WE_PCSC_OP_LIST_READERS);
  }
  if (first == 1) {
    states[0].szReader = kPnpName;
    if (real->hasPnp) take_over(&states[0], real->states[0]);
  }
  size_t at = 0;
  for (size_t k = first; k < count; ++k) {
    states[k].szReader = names + at;
    const ptrdiff_t previous = find_stored(real, names + at, k - first + (real->hasPnp ? 1 : 0));
    if (previous >= 0) take_over(&states[k], real->states[previous]);
    // Asked as "unaware", pcsc-lite reports every reader's state at once; with the known
    // state and no change it runs its whole wait protocol with pcscd for the zero timeout,
    // six times the cost, for the same answer. The plug-and-play entry keeps its known
    // state: its count of readers is what later waits compare with.
    states[k].dwCurrentState = SCARD_STATE_UNAWARE;
    at += std::strlen(names + at) + 1;
  }

  if (count != 0) {
    const LONG rc = SCardGetStatusChange(real->context, 0, states, static_cast<DWORD>(count));
    if (!is(rc, WE_SCARD_S_SUCCESS) && !is(rc, WE_SCARD_E_TIMEOUT)) {
      return classify_result(result, rc, WE_PCSC_OP_LIST_READERS);
    }
  }
  for (size_t k = 0; k < count; ++k) {
    states[k].dwCurrentState = states[k].dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
  }
  for (size_t r = 0; r < readers; ++r) {
    const SCARD_READERSTATE& state = states[first + r];
    inputs[r] = we_reader_input{state.szReader, (state.dwEventState & SCARD_STATE_PRESENT) != 0 ? 1 : 0,
                                state.rgbAtr, state.cbAtr < MAX_ATR_SIZE ? state.cbAtr : MAX_ATR_SIZE};
  }
  const we_reader_view* reconciled = nullptr;
  we_reader_db_reconcile(result, &real->db, inputs, readers, &reconciled);
  if (result->status != WE_PCSC_OK) return;

  free_stored(real);
  real->states = states;
  real->count = count;
  real->hasPnp = first == 1;
  real->names = names;
  real->namesBytes = namesBytes;
  states = nullptr;
  names = nullptr;
  *view = reconciled;
  set_result(result, WE_PCSC_OK, WE_PCSC_OP_LIST_READERS);
}

// True for codes that mean the context itself (or the service behind it) is gone.
bool context_lost(LONG rc) {
  we_pcsc_result classified;
  classify_result(&classified, rc, WE_PCSC_OP_CONNECT);
  return classified.retryable != 0;
}

uint64_t current_epoch(we_pcsc_real* real) {
  const we::lock_guard guard(&real->lock);
  return real->epoch;
}

// Takes a spare context made in the current epoch; false when there is none.
bool take_spare(we_pcsc_real* real, SCARDCONTEXT* context, uint64_t* epoch) {
  const we::lock_guard guard(&real->lock);
  *epoch = real->epoch;
  if (real->spareCount == 0) return false;
  *context = real->spares[--real->spareCount];
  return true;
}

// Keeps a connection's context as a spare when it is still good (made in the current
// epoch, last call not a lost context, room left); otherwise releases it.
void keep_or_release(we_pcsc_real* real, SCARDCONTEXT context, uint64_t epoch, LONG lastCode) {
  if (real != nullptr && !context_lost(lastCode)) {
    const we::lock_guard guard(&real->lock);
    if (real->established && !real->releasing && epoch == real->epoch && real->spareCount < kMaxSpares) {
      real->spares[real->spareCount++] = context;
      return;
    }
  }
  (void)SCardReleaseContext(context);
}

void real_connect(we_pcsc_result* result, we_pcsc_adapter* adapter, uint32_t owner,
                  const we_reader_id* reader, int32_t shareMode, uint64_t deadline,
                  we_pcsc_connection** connection, we_pcsc_connect_info* info) {
  if (result == nullptr) return;
  we_pcsc_real* real = real_of(adapter);
  if (real == nullptr || connection == nullptr)
    return set_result(result, WE_PCSC_FAILURE, WE_PCSC_OP_CONNECT);
  if (we_deadline_passed(deadline, we_os_monotonic_ms())) {
    return set_result(result, WE_PCSC_TIMEOUT, WE_PCSC_OP_CONNECT);
  }
  *connection = nullptr;
  if (info != nullptr) *info = we_pcsc_connect_info{};

  char* name = nullptr;
  we::scope_exit freeName([&name] { we_free(name); });
  unsigned char atr[WE_ATR_MAX] = {};
  uint64_t atrLength = 0;
  {
    const we::lock_guard guard(&real->lock);
    if (!real->established || real->releasing) return set_lost(result, WE_PCSC_OP_CONNECT);
    const we_reader_entry* entry = nullptr;
    if (reader == nullptr || we_reader_db_find(&real->db, reader, &entry) != 0) {
      return set_result(result, WE_PCSC_READER_NOT_FOUND, WE_PCSC_OP_CONNECT);
    }
    const ptrdiff_t stored = find_stored(real, entry->name, 0);
    if (stored < 0) return set_result(result, WE_PCSC_READER_NOT_FOUND, WE_PCSC_OP_CONNECT);
    const size_t bytes = std::strlen(entry->name) + 1;
    name = static_cast<char*>(we_malloc(bytes));
    if (name == nullptr) return set_result(result, WE_PCSC_FAILURE, WE_PCSC_OP_CONNECT);
    std::memcpy(name, entry->name, bytes);
    copy_atr(atr, &atrLength, real->states[stored]);
  }

  auto* made = static_cast<we_pcsc_connection*>(we_calloc(1, sizeof(we_pcsc_connection)));
  if (made == nullptr) return set_result(result, WE_PCSC_FAILURE, WE_PCSC_OP_CONNECT);
  we::scope_exit freeMade([&made] { we_free(made); });
  // The connection's own context, so that a slow exchange on it holds up no other
  // thread's call: a spare if there is one, else a new one. A spare can have died with
  // the service since; then one new context is tried.
  const bool spare = take_spare(real, &made->context, &made->epoch);
  LONG rc = SCARD_S_SUCCESS;
  if (!spare) rc = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &made->context);
  if (!is(rc, WE_SCARD_S_SUCCESS)) return classify_result(result, rc, WE_PCSC_OP_CONNECT);
  const DWORD share = shareMode == WE_SHARE_SHARED ? SCARD_SHARE_SHARED : SCARD_SHARE_EXCLUSIVE;
  rc = SCardConnect(made->context, name, share, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &made->card,
                    &made->protocol);
  if (spare && context_lost(rc)) {
    (void)SCardReleaseContext(made->context);
    made->epoch = current_epoch(real);
    rc = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &made->context);
    if (!is(rc, WE_SCARD_S_SUCCESS)) return classify_result(result, rc, WE_PCSC_OP_CONNECT);
    rc = SCardConnect(made->context, name, share, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &made->card,
                      &made->protocol);
  }
  if (!is(rc, WE_SCARD_S_SUCCESS)) {
    keep_or_release(real, made->context, made->epoch, rc);
    return classify_result(result, rc, WE_PCSC_OP_CONNECT);
  }
  made->owner = owner;
  made->reader = *reader;
  if (info != nullptr) {
    info->shared = shareMode == WE_SHARE_SHARED ? 1 : 0;
    info->protocol = made->protocol == SCARD_PROTOCOL_T1 ? WE_PROTOCOL_T1 : WE_PROTOCOL_T0;
    std::memcpy(info->atr, atr, sizeof info->atr);
    info->atrLength = atrLength;
  }
  *connection = made;
  made = nullptr;
  set_result(result, WE_PCSC_OK, WE_PCSC_OP_CONNECT);
}

void real_disconnect(we_pcsc_result* result, we_pcsc_adapter* adapter, uint32_t owner,
                     we_pcsc_connection* connection, int32_t disposition) {
  if (result == nullptr) return;
  if (connection == nullptr) return set_result(result, WE_PCSC_FAILURE, WE_PCSC_OP_DISCONNECT);
  if (connection->owner != owner) return set_result(result, WE_PCSC_NOT_OWNER, WE_PCSC_OP_DISCONNECT);
  const LONG rc = SCardDisconnect(connection->card,
                                  disposition == WE_DISPOSITION_RESET ? SCARD_RESET_CARD : SCARD_LEAVE_CARD);
  // A begin may still be under way: a helper's call (the disconnect has ended its wait), or
  // the begin's caller about to read what the helper left. Both must be done with the
  // connection before it is freed.
  we_pcsc_real* real = real_of(adapter);
  if (real != nullptr) {
    const we::lock_guard guard(&real->lock);
    while (connection->beginState != kBeginIdle) {
      (void)we_cond_wait(&real->beginSignal, &real->lock);
    }
  }
  keep_or_release(real, connection->context, connection->epoch, rc);
  we_free(connection);
  classify_result(result, rc, WE_PCSC_OP_DISCONNECT);
}

// One exchange on a connection (the chained exchange's single step).
void real_transmit_single(we_pcsc_result* result, void* context, const unsigned char* command, size_t length,
                          unsigned char* buffer, size_t capacity, size_t* received) {
  const auto* connection = static_cast<const we_pcsc_connection*>(context);
  *received = 0;
  // pcscd drops the client connection of a request above its extended APDU size instead of
  // answering it; a longer command is refused here, a larger buffer offered as that size.
  if (length > MAX_BUFFER_SIZE_EXTENDED)
    return classify_result(result, SCARD_E_INSUFFICIENT_BUFFER, WE_PCSC_OP_TRANSMIT);
  DWORD receiveLength = clamp_dword(capacity, MAX_BUFFER_SIZE_EXTENDED);
  const SCARD_IO_REQUEST* pci = connection->protocol == SCARD_PROTOCOL_T1 ? &g_rgSCardT1Pci : &g_rgSCardT0Pci;
  const LONG rc = SCardTransmit(connection->card, pci, command, static_cast<DWORD>(length), nullptr, buffer,
                                &receiveLength);
  if (is(rc, WE_SCARD_E_INSUFFICIENT_BUFFER) && capacity < SIZE_MAX) {
    // Reported as one byte more than fits; the chained exchange makes it "response_overflow".
    set_result(result, WE_PCSC_OK, WE_PCSC_OP_TRANSMIT);
    *received = capacity + 1;
    return;
  }
  if (!is(rc, WE_SCARD_S_SUCCESS)) return classify_result(result, rc, WE_PCSC_OP_TRANSMIT);
  set_result(result, WE_PCSC_OK, WE_PCSC_OP_TRANSMIT);
  *received = receiveLength;
}

uint64_t mono_clock_ms(void* /*context*/) { return we_os_monotonic_ms(); }

void real_transmit(we_pcsc_result* result, we_pcsc_adapter* /*adapter*/, uint32_t owner,
                   we_pcsc_connection* connection, const unsigned char* command, size_t commandLength,
                   uint64_t deadline, unsigned char* response, size_t responseCapacity,
                   size_t* responseLength) {
  if (result == nullptr) return;
  if (responseLength == nullptr) return set_result(result, WE_PCSC_FAILURE, WE_PCSC_OP_TRANSMIT);
  *responseLength = 0;
  if (connection == nullptr) return set_result(result, WE_PCSC_FAILURE, WE_PCSC_OP_TRANSMIT);
  if (connection->owner != owner) return set_result(result, WE_PCSC_NOT_OWNER, WE_PCSC_OP_TRANSMIT);
  we_connection_transmit_chained(result, real_transmit_single, connection, mono_clock_ms, nullptr, command,
                                 commandLength, deadline, response, responseCapacity, responseLength);
}

// ---- Card transactions

void* begin_helper_main(void* argument) {
  auto* real = static_cast<we_pcsc_real*>(argument);
  we_mutex_lock(&real->lock);
  for (;;) {
    while (real->beginHead == nullptr && !real->helpersStopping) {
      (void)we_cond_wait(&real->beginSignal, &real->lock);
    }
    if (real->beginHead == nullptr) break;  // stopping, and nothing left to begin
    we_pcsc_connection* connection = real->beginHead;
    real->beginHead = connection->beginNext;
    if (real->beginHead == nullptr) real->beginTail = nullptr;
    connection->beginNext = nullptr;
    connection->beginState = kBeginRunning;
    --real->idleHelpers;
    const SCARDHANDLE card = connection->card;
    we_mutex_unlock(&real->lock);
    LONG rc = SCardBeginTransaction(card);
    we_mutex_lock(&real->lock);
    if (connection->beginAbandoned && is(rc, WE_SCARD_S_SUCCESS)) {
      // Nobody waits for this transaction any more: the card goes back to the others.
      we_mutex_unlock(&real->lock);
      (void)SCardEndTransaction(card, SCARD_LEAVE_CARD);
      we_mutex_lock(&real->lock);
      rc = WE_SCARD_E_TIMEOUT;
    }
    connection->beginCode = rc;
    connection->beginState = connection->beginAbandoned ? kBeginIdle : kBeginDone;
    connection->beginAbandoned = false;
    ++real->idleHelpers;
    we_cond_broadcast(&real->beginSignal);
  }
  we_mutex_unlock(&real->lock);
  return nullptr;
}

// Lock held. A helper is idle, or a new one could be started.
bool helper_ready(we_pcsc_real* real) {
  if (real->idleHelpers > 0) return true;
  size_t bytes = 0;
  if (we_size_mul_overflows(real->helperCount + 1, sizeof(we_thread), &bytes)) return false;
  auto* grown = static_cast<we_thread*>(we_realloc(real->helpers, bytes));
  if (grown == nullptr) return false;
  real->helpers = grown;
  we_thread* thread = &real->helpers[real->helperCount];
  *thread = we_thread{};
  if (we_thread_start(thread, begin_helper_main, real) != 0) return false;
  ++real->helperCount;
  ++real->idleHelpers;
  return true;
}

// Lock held. Waits for the begin signal; false (without waiting) once the deadline has passed.
bool wait_begin_signal(we_pcsc_real* real, uint64_t deadline) {
  if (deadline == WE_NO_DEADLINE) {
    (void)we_cond_wait(&real->beginSignal, &real->lock);
    return true;
  }
  const uint64_t now = we_os_monotonic_ms();
  if (now >= deadline) return false;
  (void)we_cond_wait_timeout(&real->beginSignal, &real->lock, deadline - now);
  return true;
}

void real_begin(we_pcsc_result* result, we_pcsc_adapter* adapter, uint32_t owner, we_pcsc_connection* connection,
                uint64_t deadline) {
  if (result == nullptr) return;
  we_pcsc_real* real = real_of(adapter);
  if (real == nullptr || connection == nullptr) return set_result(result, WE_PCSC_FAILURE, WE_PCSC_OP_TRANSMIT);
  if (connection->owner != owner) return set_result(result, WE_PCSC_NOT_OWNER, WE_PCSC_OP_TRANSMIT);
  const we::lock_guard guard(&real->lock);
  // An earlier begin given up on may still wait for the card; it goes first.
  while (connection->beginState != kBeginIdle) {
    if (!wait_begin_signal(real, deadline)) return set_result(result, WE_PCSC_TIMEOUT, WE_PCSC_OP_TRANSMIT);
  }
  if (we_deadline_passed(deadline, we_os_monotonic_ms())) {
    return set_result(result, WE_PCSC_TIMEOUT, WE_PCSC_OP_TRANSMIT);
  }
  if (!helper_ready(real)) return set_result(result, WE_PCSC_FAILURE, WE_PCSC_OP_TRANSMIT);
  connection->beginState = kBeginQueued;
  connection->beginAbandoned = false;
  connection->beginNext = nullptr;
  if (real->beginTail != nullptr) {
    real->beginTail->beginNext = connection;
  } else {
    real->beginHead = connection;
  }
  real->beginTail = connection;
  we_cond_broadcast(&real->beginSignal);
  while (connection->beginState != kBeginDone) {
    if (wait_begin_signal(real, deadline)) continue;
    if (connection->beginState == kBeginQueued) {
      // Not picked up yet: taken off the queue.
      we_pcsc_connection** link = &real->beginHead;
      we_pcsc_connection* previous = nullptr;
      while (*link != connection) {
        previous = *link;
        link = &(*link)->beginNext;
      }
      *link = connection->beginNext;
      if (real->beginTail == connection) real->beginTail = previous;
      connection->beginNext = nullptr;
      connection->beginState = kBeginIdle;
      we_cond_broadcast(&real->beginSignal);
    } else {
      connection->beginAbandoned = true;
    }
    return set_result(result, WE_PCSC_TIMEOUT, WE_PCSC_OP_TRANSMIT);
  }
  connection->beginState = kBeginIdle;
  classify_result(result, connection->beginCode, WE_PCSC_OP_TRANSMIT);
  // A disconnect may wait for this begin to be done with the connection.
  we_cond_broadcast(&real->beginSignal);
}

void real_end(we_pcsc_result* result, we_pcsc_adapter* /*adapter*/, uint32_t owner,
              we_pcsc_connection* connection) {
  if (result == nullptr) return;
  if (connection == nullptr) return set_result(result, WE_PCSC_FAILURE, WE_PCSC_OP_TRANSMIT);
  if (connection->owner != owner) return set_result(result, WE_PCSC_NOT_OWNER, WE_PCSC_OP_TRANSMIT);
  classify_result(result, SCardEndTransaction(connection->card, SCARD_LEAVE_CARD), WE_PCSC_OP_TRANSMIT);
}

// A wait's private copy of the stored states, with names copied alongside.
struct WaitCopy {
  SCARD_READERSTATE* states = nullptr;
  size_t count = 0;
  bool hasPnp = false;
  char* names = nullptr;
  uint64_t generation = 0;
  SCARDCONTEXT context = 0;
  bool pnp = false;

  ~WaitCopy() {
    we_free(states);
    we_free(names);
  }
};

// Lock held.
bool copy_states(const we_pcsc_real* real, WaitCopy* copy) {
  copy->count = real->count;
  copy->hasPnp = real->hasPnp;
  copy->generation = real->generation;
  copy->context = real->waitContext;
  copy->pnp = real->pnpSupported;
  if (real->count == 0) return true;
  copy->states = static_cast<SCARD_READERSTATE*>(we_calloc(real->count, sizeof(SCARD_READERSTATE)));
  if (copy->states == nullptr) return false;
  std::memcpy(copy->states, real->states, real->count * sizeof(SCARD_READERSTATE));
  if (real->namesBytes != 0) {
    copy->names = static_cast<char*>(we_malloc(real->namesBytes));
    if (copy->names == nullptr) return false;
    std::memcpy(copy->names, real->names, real->namesBytes);
  }
  for (size_t k = real->hasPnp ? 1 : 0; k < real->count; ++k) {
    copy->states[k].szReader = copy->names + (real->states[k].szReader - real->names);
  }
  return true;
}

// Lock held. Stores what the wait observed in the entries of the same readers; readers no
// longer stored are skipped.
void store_observed(we_pcsc_real* real, const WaitCopy& copy) {
  const bool sameArrays = copy.generation == real->generation;
  for (size_t k = 0; k < copy.count; ++k) {
    const SCARD_READERSTATE& seen = copy.states[k];
    ptrdiff_t target = -1;
    if (sameArrays) {
      target = static_cast<ptrdiff_t>(k);
    } else if (copy.hasPnp && k == 0) {
      target = real->hasPnp ? 0 : -1;
    } else {
      target = find_stored(real, seen.szReader, k);
    }
    if (target < 0) continue;
    SCARD_READERSTATE& stored = real->states[target];
    stored.dwEventState = seen.dwEventState;
    stored.cbAtr = seen.cbAtr < MAX_ATR_SIZE ? seen.cbAtr : MAX_ATR_SIZE;
    std::memcpy(stored.rgbAtr, seen.rgbAtr, sizeof stored.rgbAtr);
    stored.dwCurrentState = seen.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
  }
}

void set_event(we_pcsc_result* result, we_wait_event* event, we_wait_event value) {
  set_result(result, WE_PCSC_OK, WE_PCSC_OP_WAIT_STATUS);
  *event = value;
}

// Takes the cancel flag; true when it was set. Lock held.
bool take_cancel(we_pcsc_real* real) {
  const bool was = real->cancelRequested;
  real->cancelRequested = false;
  return was;
}

// No readers and no plug-and-play: nothing to ask PC/SC, so wait on the adapter's signal.
// Lock held.
void wait_without_readers(we_pcsc_real* real, uint64_t deadline, we_pcsc_result* result,
                          we_wait_event* event) {
  for (;;) {
    uint64_t slice = kPollSliceMs;
    if (deadline != WE_NO_DEADLINE) {
      const uint64_t now = we_os_monotonic_ms();
      if (now >= deadline) return set_event(result, event, WE_WAIT_TIMEOUT);
      if (deadline - now < slice) slice = deadline - now;
    }
    const int32_t rc = we_cond_wait_timeout(&real->signal, &real->lock, slice);
    if (take_cancel(real) || rc == 0) return set_event(result, event, WE_WAIT_CANCELLED);
    if (rc != 1) return set_result(result, WE_PCSC_FAILURE, WE_PCSC_OP_WAIT_STATUS);
    if (deadline == WE_NO_DEADLINE) return set_event(result, event, WE_WAIT_TIMEOUT);
  }
}

void real_wait(we_pcsc_result* result, we_pcsc_adapter* adapter, uint64_t deadline, we_wait_event* event) {
  if (result == nullptr) return;
  we_pcsc_real* real = real_of(adapter);
  if (real == nullptr || event == nullptr) return set_result(result, WE_PCSC_FAILURE, WE_PCSC_OP_WAIT_STATUS);
  *event = WE_WAIT_NONE;

  we_mutex_lock(&real->lock);
  we::scope_exit unlock([real] { we_mutex_unlock(&real->lock); });
  if (!real->established || real->releasing) return set_lost(result, WE_PCSC_OP_WAIT_STATUS);
  if (take_cancel(real)) return set_event(result, event, WE_WAIT_CANCELLED);
  WaitCopy copy;
  if (!copy_states(real, &copy)) return set_result(result, WE_PCSC_FAILURE, WE_PCSC_OP_WAIT_STATUS);
  // From here until the wait returns, cancel and release know that a wait may be blocked.
  ++real->waitsActive;
  we::scope_exit leave([real] {
    --real->waitsActive;
    we_cond_broadcast(&real->signal);
  });
  if (copy.count == 0) return wait_without_readers(real, deadline, result, event);

  const DWORD sliceLimit = copy.pnp ? kPnpSliceMs : kPollSliceMs;
  for (;;) {
    uint64_t remaining = sliceLimit;
    if (deadline != WE_NO_DEADLINE) {
      const uint64_t now = we_os_monotonic_ms();
      remaining = now >= deadline ? 0 : deadline - now;
    }
    const DWORD slice = clamp_dword(remaining, sliceLimit);
    we_mutex_unlock(&real->lock);
    if (we_pcsc_real_before_wait_hook != nullptr) we_pcsc_real_before_wait_hook();
    const LONG rc = SCardGetStatusChange(copy.context, slice, copy.states, static_cast<DWORD>(copy.count));
    we_mutex_lock(&real->lock);

    if (is(rc, WE_SCARD_S_SUCCESS)) {
      store_observed(real, copy);
      return set_event(result, event, WE_WAIT_CHANGED);
    }
    if (is(rc, WE_SCARD_E_CANCELLED)) {
      (void)take_cancel(real);
      return set_event(result, event, WE_WAIT_CANCELLED);
    }
    if (!is(rc, WE_SCARD_E_TIMEOUT)) return classify_result(result, rc, WE_PCSC_OP_WAIT_STATUS);
    if (take_cancel(real)) return set_event(result, event, WE_WAIT_CANCELLED);
    const bool again = copy.pnp ? (deadline == WE_NO_DEADLINE || remaining > slice)
                                : (deadline != WE_NO_DEADLINE && remaining > slice);
    if (!again) return set_event(result, event, WE_WAIT_TIMEOUT);
    // The wait context may have been released or replaced meanwhile.
    if (!real->established || real->releasing || real->waitContext != copy.context) {
      return set_lost(result, WE_PCSC_OP_WAIT_STATUS);
    }
  }
}

void real_cancel(we_pcsc_result* result, we_pcsc_adapter* adapter) {
  if (result == nullptr) return;
  we_pcsc_real* real = real_of(adapter);
  if (real == nullptr) return set_result(result, WE_PCSC_FAILURE, WE_PCSC_OP_CANCEL_STATUS_WAIT);
  const we::lock_guard guard(&real->lock);
  real->cancelRequested = true;
  we_cond_broadcast(&real->signal);
  if (!real->established) return set_result(result, WE_PCSC_OK, WE_PCSC_OP_CANCEL_STATUS_WAIT);
  const LONG rc = SCardCancel(real->waitContext);
  // pcscd answers "invalid handle" for a wait context that is between blocking calls (a wait
  // that has just returned, or not yet reached pcscd). The flag set above still ends the
  // next wait as cancelled, so the cancel has done its work.
  if (is(rc, WE_SCARD_E_INVALID_HANDLE)) {
    set_result(result, WE_PCSC_OK, WE_PCSC_OP_CANCEL_STATUS_WAIT);
  } else {
    classify_result(result, rc, WE_PCSC_OP_CANCEL_STATUS_WAIT);
  }
  // A wait about to block may not have reached pcscd yet, which drops a cancel for a wait
  // it is not running: repeat until the wait has taken the flag or returned. Each slice
  // ends by itself, so this ends at the latest with the running slice.
  while (real->cancelRequested && real->waitsActive > 0) {
    (void)we_cond_wait_timeout(&real->signal, &real->lock, kCancelRepeatMs);
    if (!real->cancelRequested || real->waitsActive == 0) break;
    if (real->established && !real->releasing) (void)SCardCancel(real->waitContext);
  }
}

}  // namespace

we_pcsc_adapter* we_pcsc_real_create() {
  auto* real = static_cast<we_pcsc_real*>(we_calloc(1, sizeof(we_pcsc_real)));
  if (real == nullptr) return nullptr;
  if (we_mutex_init(&real->lock) != 0) {
    we_free(real);
    return nullptr;
  }
  if (we_cond_init(&real->signal) != 0) {
    we_mutex_destroy(&real->lock);
    we_free(real);
    return nullptr;
  }
  if (we_cond_init(&real->beginSignal) != 0) {
    we_cond_destroy(&real->signal);
    we_mutex_destroy(&real->lock);
    we_free(real);
    return nullptr;
  }
  (void)we_reader_db_init(&real->db);
  real->table = we_pcsc_adapter{real,          real_establish, real_release, real_list,  real_connect,
                                real_disconnect, real_transmit, real_wait,  real_cancel, real_begin,
                                real_end};
  return &real->table;
}

void we_pcsc_real_destroy(we_pcsc_adapter* adapter) {
  we_pcsc_real* real = real_of(adapter);
  if (real == nullptr) return;
  {
    const we::lock_guard guard(&real->lock);
    real->helpersStopping = true;
    we_cond_broadcast(&real->beginSignal);
  }
  for (size_t k = 0; k < real->helperCount; ++k) (void)we_thread_join(&real->helpers[k], nullptr);
  we_free(real->helpers);
  {
    const we::lock_guard guard(&real->lock);
    (void)drop_contexts(real);
    free_stored(real);
  }
  we_reader_db_destroy(&real->db);
  we_cond_destroy(&real->beginSignal);
  we_cond_destroy(&real->signal);
  we_mutex_destroy(&real->lock);
  we_free(real);
}

bool we_pcsc_real_pnp_supported(const we_pcsc_adapter* adapter) {
  we_pcsc_real* real = real_of(adapter);
  if (real == nullptr) return false;
  const we::lock_guard guard(&real->lock);
  return real->pnpSupported;
}
