/*
 * Runs the host's lifecycle on one record. we_app_init zeroes it and builds a reader and writer
 * with no stream. we_bootstrap runs the start-up checks in a fixed order, logging one fatal event
 * for each failure; it then binds the chosen streams through we_app_open and starts the writer
 * thread, the card service threads and the shutdown guard. we_runtime_run runs the request loop,
 * stops the services, drains the writer and picks the exit status. we_app_close undoes only what
 * the lifecycle flags show is up, so it can run after any prefix of start-up.
 */
#include "host/app.h"

#include <sodium.h>

#include <cstring>

#include "diag/diag.h"
#include "host/card_services.h"

namespace {

// Logs a start-up or shutdown failure: severity error, exitCode=1 and nothing else.
void emit_fatal(uint32_t event) {
  we_diag_fields f{};
  f.hasExitCode = true;
  f.exitCode = 1;
  we_diag_emit(WE_DIAG_ERROR, event, &f);
}

void* writer_thread_main(void* writer) {
  int32_t status = we_frame_writer_run(static_cast<we_frame_writer*>(writer));
  // The writer's status travels through intptr_t so that it fits the pointer a thread returns.
  return reinterpret_cast<void*>(static_cast<intptr_t>(status));
}

we_handler_result dispatch_adapter(void* context, we_inbound* request) {
  return we_dispatch(static_cast<we_dispatch_context*>(context), request);
}

// A stream with neither callback means no override was given, so the production stream is used.
bool stream_empty(const we_stream& stream) { return stream.read == nullptr && stream.write == nullptr; }

// A start-up step the test seam makes fail.
bool faulted(const we_app* app, we_startup_step step) {
  return app->startupFault != nullptr && app->startupFault(step) != 0;
}

}  // namespace

int32_t bind_sodium_init() { return sodium_init() < 0 ? -1 : 0; }

void we_app_init(we_app* app) {
  if (app == nullptr) return;
  std::memset(static_cast<void*>(app), 0, sizeof *app);  // every slot and flag starts zero
  app->validateStreams = nullptr;
  app->cryptoInit = nullptr;
  app->inputOverride = we_stream{};
  app->outputOverride = we_stream{};
  we_frame_reader_init(&app->reader, nullptr);
  // A writer whose primitives cannot be made stays uninitialised; we_app_open retries.
  (void)we_frame_writer_init(&app->writer, nullptr);
  we_dispatch_context_init(&app->dispatch);
  // The protocol keeps pointers to the record's own reader, writer and dispatch, so the record
  // must stay at this address after init.
  we_protocol_init(&app->protocol, &app->reader, &app->writer, dispatch_adapter, &app->dispatch);
  app->writerThreadStarted = false;
  app->shutdownExpire = nullptr;
  we_shutdown_guard_init(&app->guard);
  we_card_services_init(app);
}

int32_t we_app_open(we_app* app, const we_stream* input, const we_stream* output) {
  if (app == nullptr || input == nullptr || output == nullptr) return -1;
  app->inputOverride = *input;
  app->outputOverride = *output;
  // Each part is destroyed before it is rebuilt, so opening again does not leave the previous
  // reader or writer behind.
  we_frame_reader_destroy(&app->reader);
  we_frame_reader_init(&app->reader, &app->inputOverride);
  we_frame_writer_destroy(&app->writer);
  // On failure the writer is left destroyed, and -1 is returned before the protocol is rebuilt.
  if (we_frame_writer_init(&app->writer, &app->outputOverride) != 0) return -1;
  we_dispatch_context_init(&app->dispatch);
  // Dispatch was just reset, so the card commands are bound again; this binds nothing until
  // we_card_services_start_pcsc has filled the binding, which is why bootstrap starts PC/SC before
  // opening the streams.
  we_card_services_bind(app);
  we_protocol_init(&app->protocol, &app->reader, &app->writer, dispatch_adapter, &app->dispatch);
  return 0;
}

we_bootstrap_result we_bootstrap(we_app* app) {
  if (app == nullptr) return WE_BOOTSTRAP_FAILED;
  // Set first so that every fatal line below carries the real versions.
  we_diag_set_versions(WE_BRIDGE_VERSION, WE_CONTRACT_VERSION);

  int32_t streams =
      app->validateStreams != nullptr ? app->validateStreams() : we_os_validate_standard_streams();
  if (streams != 0) {
    emit_fatal(WE_DIAG_FATAL_INVALID_STREAMS);
    return WE_BOOTSTRAP_FAILED;
  }
  if (we_os_ignore_sigpipe() != 0) {
    emit_fatal(WE_DIAG_FATAL_DEPENDENCY);
    return WE_BOOTSTRAP_FAILED;
  }
  if (app->cryptoInit != nullptr && app->cryptoInit() < 0) {
    emit_fatal(WE_DIAG_FATAL_DEPENDENCY);
    return WE_BOOTSTRAP_FAILED;
  }
  if (we_card_services_check_table(app) != 0) {
    emit_fatal(WE_DIAG_FATAL_DEPENDENCY);
    return WE_BOOTSTRAP_FAILED;
  }
  if (we_os_input_cancel_arm() != 0) {
    emit_fatal(WE_DIAG_FATAL_DEPENDENCY);
    return WE_BOOTSTRAP_FAILED;
  }
  // Failures here were already logged by the card services with their own event.
  if (we_card_services_start_pcsc(app) != 0) return WE_BOOTSTRAP_FAILED;

  // Standard input is watched for its hang-up; an input a test supplies is not.
  const int watchedInput = stream_empty(app->inputOverride) ? 0 : -1;
  we_stream input = stream_empty(app->inputOverride) ? *we_os_stdin_stream() : app->inputOverride;
  we_stream output = stream_empty(app->outputOverride) ? *we_os_stdout_stream() : app->outputOverride;
  if (faulted(app, WE_STEP_STREAMS) || we_app_open(app, &input, &output) != 0) {
    emit_fatal(WE_DIAG_FATAL_DEPENDENCY);
    return WE_BOOTSTRAP_FAILED;
  }

  if (faulted(app, WE_STEP_WRITER_THREAD) ||
      we_thread_start(&app->writerThread, writer_thread_main, &app->writer) != 0) {
    we_app_close(app);
    emit_fatal(WE_DIAG_FATAL_DEPENDENCY);
    return WE_BOOTSTRAP_FAILED;
  }
  // Set right after the start, so a later failure's we_app_close closes and joins the writer.
  app->writerThreadStarted = true;
  if (we_card_services_start_threads(app) != 0) {
    we_app_close(app);
    emit_fatal(WE_DIAG_FATAL_DEPENDENCY);
    return WE_BOOTSTRAP_FAILED;
  }
  if (faulted(app, WE_STEP_SHUTDOWN_GUARD) ||
      we_shutdown_guard_start(&app->guard, watchedInput, WE_SHUTDOWN_DEADLINE_MS, app->shutdownExpire) != 0) {
    we_app_close(app);
    emit_fatal(WE_DIAG_FATAL_DEPENDENCY);
    return WE_BOOTSTRAP_FAILED;
  }

  we_diag_emit(WE_DIAG_INFO, WE_DIAG_HOST_STARTED, nullptr);
  return WE_BOOTSTRAP_UP;
}

int32_t we_runtime_run(we_app* app) {
  if (app == nullptr) return 1;
  const we_loop_result loop = we_protocol_run_until_eof(&app->protocol);
  // From here the shutdown has its deadline, whatever ended the loop.
  we_shutdown_guard_clock(&app->guard);

  we_card_services_stop(app);

  we_shutdown_guard_stage(&app->guard, WE_SHUTDOWN_WRITER);
  // Closing the writer lets its thread's run return so that the join can finish.
  we_frame_writer_close(&app->writer);
  if (app->writerThreadStarted) {
    we_thread_join(&app->writerThread, nullptr);
    app->writerThreadStarted = false;
  } else {
    // With no writer thread, the queued frames are written on this thread, one drain step at a
    // time, until a step returns 0 or less.
    while (we_frame_writer_drain_once(&app->writer) > 0) {
    }
  }
  we_shutdown_guard_stage(&app->guard, WE_SHUTDOWN_MAIN);

  // The output is drained before this check, so frames queued before a failed loop still leave.
  if (loop != WE_LOOP_END_OF_INPUT) return 1;  // the loop logged its fatal event
  // Checked only after the drain, since any write may fail until the queue is empty.
  if (we_frame_writer_failed(&app->writer)) {
    emit_fatal(WE_DIAG_FATAL_WRITE_FAILURE);
    return 1;
  }
  we_diag_fields f{};
  f.hasExitCode = true;
  f.exitCode = 0;
  we_diag_emit(WE_DIAG_INFO, WE_DIAG_SHUTDOWN_COMPLETE, &f);
  return 0;
}

void we_app_close(we_app* app) {
  if (app == nullptr) return;
  we_card_services_teardown(app);
  if (app->writerThreadStarted) {
    we_frame_writer_close(&app->writer);
    we_thread_join(&app->writerThread, nullptr);
    app->writerThreadStarted = false;
  }
  we_frame_writer_destroy(&app->writer);
  we_frame_reader_destroy(&app->reader);
  we_shutdown_guard_finish(&app->guard);
}
