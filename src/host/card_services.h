// The card services inside the bridge's lifecycle: the session table check, the PC/SC
// adapter with its context and first listing, the watch mode, the binding record the
// command handlers receive, the key-store check, the reader watcher's start and stop, the
// closing of every connection and the release of the PC/SC context.
//
// Every step that leaves something to undo sets its own "up" flag in the application
// record, and teardown undoes exactly the steps whose flag is set, so it is correct after
// any prefix of start-up.
#pragma once

#include <cstdint>

#include "protocol/protocol.h"

// How long a stopping service waits to queue a message while the output takes no frame
// (a browser that stopped reading): then the message is given up instead of the stop.
inline constexpr uint64_t WE_SHUTDOWN_OUTPUT_STALL_MS = 2000;

struct we_app;

// Inside we_app_init: initialises the embedded card services. Cannot fail; a session table
// that failed to initialise is reported by we_card_services_check_table.
void we_card_services_init(we_app* app);
// Start-up, after the crypto initialiser: 0, or -1 when the session table is not ready
// (the caller logs fatal_dependency).
[[nodiscard]] int32_t we_card_services_check_table(we_app* app);
// Start-up, after the input-cancel arm: adapter, context, first listing, watch mode, the
// binding record, the key-store check. Logs its events (the fatal one included); 0 or -1.
[[nodiscard]] int32_t we_card_services_start_pcsc(we_app* app);
// Inside we_app_open, after the command table was rebuilt: binds the handlers when an
// adapter is bound.
void we_card_services_bind(we_app* app);
// Start-up, after the writer thread: the transaction worker, then the reader watcher.
// 0 or -1 (the caller tears down and logs fatal_dependency).
[[nodiscard]] int32_t we_card_services_start_threads(we_app* app);
// Shutdown, after the request loop and before the writer closes: transaction worker (every
// queued transaction gets its final reply), watcher, connections, PC/SC context. From here
// on producers wait for the output only while it makes progress.
void we_card_services_stop(we_app* app);
// First step of we_app_close: whatever of the card services is still up. Safe twice.
void we_card_services_teardown(we_app* app);

// Copies the binding into the command table and installs the reader command handlers.
void we_dispatch_context_bind_pcsc(we_dispatch_context* context, const we_pcsc_binding* binding);

// Logs fatal_pcsc_unavailable: the PC/SC operation, its code when non-zero, exitCode=1.
void emit_fatal_pcsc_unavailable(const char* operation, uint64_t pcscCode);
// The watcher's clock: we_os_monotonic_ms.
uint64_t app_now_ms(void* context);
