// The bridge's application record and its lifecycle: start-up checks in a fixed order,
// the frame writer thread, the request loop on the main thread, the drain of the output
// and the exit status. Once input has closed, the exit is bounded (host/shutdown_guard.h).
//
// Threads: the main thread (start-up, every read of standard input, the request loop,
// shutdown) and the frame writer thread (the only writer of standard output). The card
// services add the transaction worker and the reader watcher; they start after the writer
// and stop before it, so that what they send while stopping still leaves. The shutdown
// guard starts last and stops last:
//   start  writer, transaction worker, reader watcher, shutdown guard
//   stop   transaction worker, reader watcher, writer, shutdown guard
#pragma once

#include <cstdint>

#include "keys/key_store.h"
#include "card/pcsc_adapter.h"
#include "watcher/watcher.h"
#include "platform/os.h"
#include "platform/thread.h"
#include "host/shutdown_guard.h"
#include "protocol/frame_reader.h"
#include "protocol/frame_writer.h"
#include "protocol/protocol.h"
#include "connections/reader_addressing.h"
#include "connections/session_table.h"
#include "commands/transaction_runner.h"

// Start-up steps after the session table (whose failure the allocation budgets already
// reach), in start-up order. The startupFault slot names them.
enum we_startup_step : int32_t {
  WE_STEP_ADAPTER = 1,        // the PC/SC adapter chosen or created
  WE_STEP_CONTEXT = 2,        // the PC/SC context established
  WE_STEP_FIRST_LISTING = 3,  // the first reader listing
  WE_STEP_STREAMS = 4,        // we_app_open on the chosen streams
  WE_STEP_WRITER_THREAD = 5,  // the frame writer thread
  WE_STEP_WATCHER = 6,        // the reader watcher thread
  WE_STEP_RUNNER = 7,         // the transaction worker (started between the writer and the watcher)
  WE_STEP_SHUTDOWN_GUARD = 8, // the exit deadline's thread (started last)
};

struct we_app {
  // Override slots: null (or an empty stream) means the production default.
  int32_t (*validateStreams)();          // default we_os_validate_standard_streams; 0 = acceptable
  int32_t (*cryptoInit)();               // default none; negative = failure
  we_stream inputOverride;               // default we_os_stdin_stream()
  we_stream outputOverride;              // default we_os_stdout_stream()
  we_pcsc_adapter* pcscOverride;         // not owned; default an owned we_pcsc_real_create()
  const we_key_store* keyStoreOverride;  // default we_key_store_platform()
  // Fault injection for tests: non-zero makes that start-up step fail as its own
  // operation would (same log line, same teardown). Null in production.
  int32_t (*startupFault)(we_startup_step step);
  // What happens when the shutdown outlives its deadline; null: log shutdown_stuck and
  // _exit(1). Tests that run the host in their own process set it.
  void (*shutdownExpire)(const char* stage);

  we_frame_reader reader;
  we_frame_writer writer;
  we_dispatch_context dispatch;
  we_protocol protocol;  // reader, writer, dispatch_adapter, dispatch
  we_thread writerThread;
  we_shutdown_guard guard;  // the exit deadline; watches standard input when that is the input
  // Card services.
  we_session_table sessions;
  we_caller_orders callerOrders;
  we_watcher watcher;
  we_transaction_runner runner;
  we_pcsc_binding pcscBinding;  // adapter, sessions, watcher, callerOrders, key store, runner

  // Lifecycle: one flag per start-up step that has something to undo. Main thread only.
  bool writerThreadStarted;
  bool sessionTableReady;    // we_session_table_init succeeded in we_app_init
  we_pcsc_adapter* adapter;  // the active adapter, null until start-up picks one
  bool adapterOwned;        // made by we_pcsc_real_create; destroyed by we_app_close
  bool contextEstablished;  // the adapter's establish succeeded
  bool contextReleased;     // the adapter's release has run; it never runs twice
  bool watcherStarted;      // the reader watcher thread runs
  bool runnerStarted;       // the transaction worker runs
};

// Start-up results of we_bootstrap.
enum we_bootstrap_result : int32_t {
  WE_BOOTSTRAP_UP = 0,
  WE_BOOTSTRAP_FAILED = 1,  // already logged; the caller still calls we_app_close
};

// Empty overrides, reader and writer without a stream, the default command table. Cannot fail.
void we_app_init(we_app* app);
// Puts the host on these streams: reader, writer, command table and protocol record are
// rebuilt. 0 or -1.
[[nodiscard]] int32_t we_app_open(we_app* app, const we_stream* input, const we_stream* output);
// Brings the host up; every failure is logged as one fatal event.
[[nodiscard]] we_bootstrap_result we_bootstrap(we_app* app);
// Runs the request loop until input ends, stops the services and waits for the output.
// The exit status: 0 only after end of input with every queued frame written.
[[nodiscard]] int32_t we_runtime_run(we_app* app);
// Tears down whatever is up. Safe after any prefix of start-up, after the run, and twice.
void we_app_close(we_app* app);

// The crypto initialiser main installs: -1 when libsodium cannot be initialised, else 0.
int32_t bind_sodium_init();
