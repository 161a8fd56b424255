// The bridge's application record and its lifecycle: start-up checks in a fixed order,
// the frame writer thread, the request loop on the main thread, the drain of the output
// and the exit status.
//
// Threads: the main thread (start-up, every read of standard input, the request loop,
// shutdown) and the frame writer thread (the only writer of standard output). The card
// services add the transaction worker and the reader watcher; they start after the writer
// and stop before it, so that what they send while stopping still leaves.
#pragma once

#include <cstdint>

#include "platform/os.h"
#include "platform/thread.h"
#include "protocol/frame_reader.h"
#include "protocol/frame_writer.h"
#include "protocol/protocol.h"

struct we_app {
  // Override slots: null (or an empty stream) means the production default.
  int32_t (*validateStreams)();  // default we_os_validate_standard_streams; 0 = acceptable
  int32_t (*cryptoInit)();       // default none; negative = failure
  we_stream inputOverride;       // default we_os_stdin_stream()
  we_stream outputOverride;      // default we_os_stdout_stream()

  we_frame_reader reader;
  we_frame_writer writer;
  we_dispatch_context dispatch;
  we_protocol protocol;  // reader, writer, dispatch_adapter, dispatch
  we_thread writerThread;

  bool writerThreadStarted;  // main thread only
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
