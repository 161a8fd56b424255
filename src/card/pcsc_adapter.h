// The PC/SC adapter: the one table of operations through which the program reaches smart
// cards. The real back end (pcsc_adapter_pcsclite.cpp) is the only file that includes the
// platform's PC/SC headers; tests put a double in its place.
//
// Every operation takes the result to fill first and the table second, and always fills
// the whole result. Any thread may call any operation; see each back end for its locking.
// Callers hold their own locks around adapter calls (the session snapshot lock around
// list, the session table lock around connect and disconnect); the adapter never calls
// back into its callers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "card/pcsc_result.h"
#include "card/reader_db.h"

// Share modes of connect; anything other than shared is exclusive.
inline constexpr int32_t WE_SHARE_SHARED = 1;
inline constexpr int32_t WE_SHARE_EXCLUSIVE = 2;
// Dispositions of disconnect; anything other than reset leaves the card.
inline constexpr int32_t WE_DISPOSITION_RESET = 1;
inline constexpr int32_t WE_DISPOSITION_LEAVE = 0;
// Protocols reported by connect.
inline constexpr int32_t WE_PROTOCOL_T0 = 1;
inline constexpr int32_t WE_PROTOCOL_T1 = 2;

enum we_wait_event : int32_t {
  WE_WAIT_NONE = 0,
  WE_WAIT_CHANGED = 1,
  WE_WAIT_TIMEOUT = 2,
  WE_WAIT_CANCELLED = 3,
};

// One open card connection; allocated by connect, freed by disconnect (whatever its
// outcome). Its layout is private to the back end that made it.
struct we_pcsc_connection;

// Optional output of connect.
struct we_pcsc_connect_info {
  int32_t shared;                 // opened in shared mode
  int32_t protocol;               // WE_PROTOCOL_T1 or WE_PROTOCOL_T0
  unsigned char atr[WE_ATR_MAX];  // the reader's last observed ATR (from list or wait)
  uint64_t atrLength;             // at most 33
};

struct we_pcsc_adapter {
  void* context;  // the back end's private state
  // Establishes the PC/SC context. A previous context is not released first.
  void (*establish)(we_pcsc_result* result, we_pcsc_adapter* adapter);
  // Releases the context and the stored reader states; success when nothing was
  // established. The reader database (and so the reader ids) is kept.
  void (*release)(we_pcsc_result* result, we_pcsc_adapter* adapter);
  // Lists the readers with their card state and reconciles the reader database. *view
  // (null first) stays valid until the next list.
  void (*list)(we_pcsc_result* result, we_pcsc_adapter* adapter, const we_reader_view** view);
  // Opens a connection owned by owner on the reader with that id. *connection is null
  // unless the result is success; info (optional) is zeroed first.
  void (*connect)(we_pcsc_result* result, we_pcsc_adapter* adapter, uint32_t owner,
                  const we_reader_id* reader, int32_t shareMode, uint64_t deadline,
                  we_pcsc_connection** connection, we_pcsc_connect_info* info);
  // Closes and frees the connection whatever the outcome; WE_PCSC_NOT_OWNER (nothing
  // freed) for another owner, WE_PCSC_FAILURE (nothing freed) for null.
  void (*disconnect)(we_pcsc_result* result, we_pcsc_adapter* adapter, uint32_t owner,
                     we_pcsc_connection* connection, int32_t disposition);
  // One command with its 61xx response chain; *responseLength is 0 unless success.
  void (*transmit)(we_pcsc_result* result, we_pcsc_adapter* adapter, uint32_t owner,
                   we_pcsc_connection* connection, const unsigned char* command, size_t commandLength,
                   uint64_t deadline, unsigned char* response, size_t responseCapacity,
                   size_t* responseLength);
  // Waits for a change of any reader or of the reader list until deadline (WE_NO_DEADLINE:
  // see the back end), a cancel or an error. *event is 0 unless the result is success.
  void (*wait)(we_pcsc_result* result, we_pcsc_adapter* adapter, uint64_t deadline, we_wait_event* event);
  // Ends a running wait (or the next one) with WE_WAIT_CANCELLED.
  void (*cancel)(we_pcsc_result* result, we_pcsc_adapter* adapter);
  // Begins a card transaction on the connection: other programs sharing the card cannot
  // put their commands between this connection's until end. Waits while another program
  // holds the card, at most until deadline: WE_PCSC_TIMEOUT "transmit" when the card
  // cannot be had in time. Other failures are classified with "transmit".
  void (*begin)(we_pcsc_result* result, we_pcsc_adapter* adapter, uint32_t owner,
                we_pcsc_connection* connection, uint64_t deadline);
  // Ends the connection's card transaction, leaving the card as it is.
  void (*end)(we_pcsc_result* result, we_pcsc_adapter* adapter, uint32_t owner,
              we_pcsc_connection* connection);
};

// The real adapter over the platform's PC/SC service; null when it cannot be made. The
// context is not yet established. No call waits behind another thread's long call: list
// runs on the main context, wait and cancel on a wait context made and released with it,
// and every open connection has a context of its own. Cancel returns once a running wait
// has seen it (it repeats the platform's cancel, which a wait just starting can miss).
// Establishing again releases the earlier contexts; release ends a running wait first.
// Begin hands the platform's blocking call to a helper thread of the adapter and waits for
// it only until the deadline; a begin given up on ends its transaction when it gets it.
// Every connection must be disconnected before destroy.
[[nodiscard]] we_pcsc_adapter* we_pcsc_real_create();
// Releases the context if established and frees everything. Null is ignored.
void we_pcsc_real_destroy(we_pcsc_adapter* adapter);
// True when the service answered the plug-and-play probe at the last establish.
[[nodiscard]] bool we_pcsc_real_pnp_supported(const we_pcsc_adapter* adapter);

// Test hook: runs on the waiting thread of the real adapter after its last look at the
// cancel flag and just before each blocking PC/SC wait, where a cancel could otherwise be
// lost. Null (the default) does nothing.
extern void (*we_pcsc_real_before_wait_hook)();
