#include "host/card_services.h"

#include "diag/diag.h"
#include "host/app.h"
#include "commands/reader_commands.h"
#include "commands/transceive.h"

namespace {

bool faulted(const we_app* app, we_startup_step step) {
  return app->startupFault != nullptr && app->startupFault(step) != 0;
}

void emit_fatal_dependency() {
  we_diag_fields f{};
  f.hasExitCode = true;
  f.exitCode = 1;
  we_diag_emit(WE_DIAG_ERROR, WE_DIAG_FATAL_DEPENDENCY, &f);
}

// A step failed by the test seam reports what its operation reports on a plain failure.
we_pcsc_result injected_failure(const char* operation) {
  return we_pcsc_result{WE_PCSC_FAILURE, operation, 0, 0, nullptr};
}

// Closes every connection and releases the context when it is still held. Main thread.
void close_sessions_and_release(we_app* app) {
  if (app->adapter == nullptr) return;
  if (app->sessionTableReady) we_session_close_all(&app->sessions, app->adapter);
  if (app->contextEstablished && !app->contextReleased) {
    we_pcsc_result ignored{};
    app->adapter->release(&ignored, app->adapter);
    app->contextReleased = true;
  }
}

// From here on a browser that stopped reading holds a producer (the worker's last replies,
// the watcher's last event) only as long as the output stall limit, so the stop cannot hang.
void limit_output_waits(we_app* app) { we_frame_writer_limit_waits(&app->writer, WE_SHUTDOWN_OUTPUT_STALL_MS); }

// The worker finishes every queued transaction, so their replies are queued before the
// writer closes.
void stop_runner(we_app* app) {
  if (!app->runnerStarted) return;
  we_transaction_runner_stop(&app->runner);
  app->runnerStarted = false;
}

void stop_watcher(we_app* app) {
  if (!app->watcherStarted) return;
  we_watcher_stop(&app->watcher);
  app->watcherStarted = false;
}

}  // namespace

void emit_fatal_pcsc_unavailable(const char* operation, uint64_t pcscCode) {
  we_diag_fields f{};
  f.pcscOperation = operation;
  if (pcscCode != 0) {
    f.hasPcscCode = true;
    f.pcscCode = static_cast<int64_t>(pcscCode);
  }
  f.hasExitCode = true;
  f.exitCode = 1;
  we_diag_emit(WE_DIAG_ERROR, WE_DIAG_FATAL_PCSC_UNAVAILABLE, &f);
}

uint64_t app_now_ms(void*) { return we_os_monotonic_ms(); }

void we_card_services_init(we_app* app) {
  app->adapter = nullptr;
  app->adapterOwned = false;
  app->contextEstablished = false;
  app->contextReleased = false;
  app->watcherStarted = false;
  app->runnerStarted = false;
  we_transaction_runner_init(&app->runner);
  app->pcscBinding = we_pcsc_binding{};
  app->sessionTableReady = we_session_table_init(&app->sessions) == 0;
  we_caller_orders_init(&app->callerOrders);
}

int32_t we_card_services_check_table(we_app* app) { return app->sessionTableReady ? 0 : -1; }

int32_t we_card_services_start_pcsc(we_app* app) {
  // 1. The adapter: the override, or a real one that this record owns.
  if (faulted(app, WE_STEP_ADAPTER)) {
    emit_fatal_dependency();
    return -1;
  }
  if (app->pcscOverride != nullptr) {
    app->adapter = app->pcscOverride;
    app->adapterOwned = false;
  } else {
    app->adapter = we_pcsc_real_create();
    if (app->adapter == nullptr) {
      emit_fatal_dependency();
      return -1;
    }
    app->adapterOwned = true;
  }

  // 2. The context.
  we_pcsc_result result{};
  if (faulted(app, WE_STEP_CONTEXT)) {
    result = injected_failure(WE_PCSC_OP_ESTABLISH_CONTEXT);
  } else {
    app->adapter->establish(&result, app->adapter);
  }
  if (result.status != WE_PCSC_OK) {
    emit_fatal_pcsc_unavailable(result.operation, result.pcscCode);
    return -1;
  }
  app->contextEstablished = true;
  app->contextReleased = false;

  // 3. The first listing fills the reader database. A lost service is tolerated: the
  // watcher recovers from it.
  if (faulted(app, WE_STEP_FIRST_LISTING)) {
    result = injected_failure(WE_PCSC_OP_LIST_READERS);
  } else {
    we_session_snapshot_lock(&app->sessions);
    const we_reader_view* view = nullptr;
    app->adapter->list(&result, app->adapter, &view);
    we_session_snapshot_unlock(&app->sessions);
  }
  if (result.status != WE_PCSC_OK && !(result.status == WE_PCSC_FAILURE && result.retryable != 0)) {
    emit_fatal_pcsc_unavailable(result.operation, result.pcscCode);
    return -1;
  }

  // 4-5. The context and the watch mode.
  we_diag_emit(WE_DIAG_INFO, WE_DIAG_PCSC_CONTEXT_ESTABLISHED, nullptr);
  bool pnp = app->adapterOwned && we_pcsc_real_pnp_supported(app->adapter);
  we_diag_emit(WE_DIAG_INFO, pnp ? WE_DIAG_PCSC_WATCH_PNP : WE_DIAG_PCSC_WATCH_FALLBACK, nullptr);

  // 6. The binding the command handlers receive.
  const we_key_store* store = app->keyStoreOverride != nullptr ? app->keyStoreOverride : we_key_store_platform();
  app->pcscBinding =
      we_pcsc_binding{app->adapter, &app->sessions, &app->watcher, &app->callerOrders, store, &app->runner};

  // 7. A missing key store is not fatal: the commands that need keys fail on their own.
  if (!we_key_store_available(store)) {
    we_diag_fields f{};
    f.reason = "unsupported_platform";
    we_diag_emit(WE_DIAG_WARNING, WE_DIAG_KEY_STORE_UNAVAILABLE, &f);
  }
  return 0;
}

void we_card_services_bind(we_app* app) {
  if (app->pcscBinding.adapter != nullptr) we_dispatch_context_bind_pcsc(&app->dispatch, &app->pcscBinding);
}

int32_t we_card_services_start_threads(we_app* app) {
  if (app->adapter == nullptr) return 0;
  if (faulted(app, WE_STEP_RUNNER) ||
      we_transaction_runner_start(&app->runner, &app->sessions, app->adapter, &app->protocol) != 0) {
    return -1;
  }
  app->runnerStarted = true;
  if (faulted(app, WE_STEP_WATCHER) ||
      we_watcher_start(&app->watcher, app->adapter, &app->sessions, &app->protocol, app_now_ms, nullptr) != 0) {
    return -1;
  }
  app->watcherStarted = true;
  return 0;
}

void we_card_services_stop(we_app* app) {
  if (app->adapter == nullptr) return;
  limit_output_waits(app);
  we_shutdown_guard_stage(&app->guard, WE_SHUTDOWN_WORKER);
  stop_runner(app);
  we_shutdown_guard_stage(&app->guard, WE_SHUTDOWN_WATCHER);
  stop_watcher(app);
  we_shutdown_guard_stage(&app->guard, WE_SHUTDOWN_CONNECTIONS);
  close_sessions_and_release(app);
}

void we_card_services_teardown(we_app* app) {
  if (app->runnerStarted || app->watcherStarted) limit_output_waits(app);
  stop_runner(app);
  we_transaction_runner_destroy(&app->runner);
  stop_watcher(app);
  close_sessions_and_release(app);
  we_caller_orders_destroy(&app->callerOrders);
  if (app->sessionTableReady) {
    we_session_table_destroy(&app->sessions);
    app->sessionTableReady = false;
  }
  if (app->adapterOwned) we_pcsc_real_destroy(app->adapter);
  app->adapter = nullptr;
  app->adapterOwned = false;
  app->contextEstablished = false;
  app->pcscBinding = we_pcsc_binding{};
}

void we_dispatch_context_bind_pcsc(we_dispatch_context* context, const we_pcsc_binding* binding) {
  if (context == nullptr || binding == nullptr) return;
  context->pcscBinding = *binding;
  context->listReaders = we_command_list_readers;
  context->connect = we_command_connect;
  context->disconnect = we_command_disconnect;
  context->transceive = we_command_transceive;
  context->acknowledge = we_command_acknowledge;
}
