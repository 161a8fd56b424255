#include "commands/transaction_runner.h"

#include <sodium.h>

#include <cstring>

#include "diag/diag.h"
#include "platform/alloc.h"
#include "platform/os.h"
#include "platform/scope.h"
#include "protocol/inbound.h"
#include "protocol/protocol.h"
#include "protocol/reply.h"
#include "commands/bundle_exec.h"
#include "connections/session_table.h"

namespace {

void log_transaction(uint32_t event, const char* correlation_id) {
  we_diag_fields f{};
  f.hasCommand = true;
  f.command = static_cast<uint32_t>(WE_COMMAND_TRANSCEIVE);
  f.correlationId = correlation_id;
  we_diag_emit(WE_DIAG_INFO, event, &f);
}

// Appends key: text as a JSON string member. The value is moved in, not copied again: it
// may be the result text, which carries card data.
bool append_string(JsonObject* object, const char* key, const char* text, size_t length) {
  JsonValue value;
  JsonValue_init(&value);
  if (!JsonValue_initString(&value, text, length)) return false;
  return JsonObject_takeKeyValue(object, key, &value);
}

bool append_string(JsonObject* object, const char* key, const char* text) {
  return append_string(object, key, text, std::strlen(text));
}

// {"i":id,"d":"DEADBEEF","p":{"key":"RequireFingerPrint","type":"message"}}, or null.
JsonObject* build_prompt(const char* correlation_id) {
  JsonObject prompt;
  JsonObject_init(&prompt);
  auto destroy_prompt = we::scope_exit([&] { JsonObject_destroy(&prompt); });
  if (!append_string(&prompt, WE_PROMPT_KEY_KEY, WE_PROMPT_FINGERPRINT) ||
      !append_string(&prompt, WE_PROMPT_KEY_TYPE, WE_PROMPT_TYPE_MESSAGE)) {
    return nullptr;
  }
  JsonObject payload;
  JsonObject_init(&payload);
  auto destroy_payload = we::scope_exit([&] { JsonObject_destroy(&payload); });
  JsonValue nested{JSON_OBJECT, &prompt};  // borrowed: appending copies it
  if (!append_string(&payload, WE_PROMPT_KEY_VALUE, WE_PROMPT_VALUE) ||
      !JsonObject_appendKeyValue(&payload, WE_PROMPT_KEY_PROMPT, &nested)) {
    return nullptr;
  }
  return we_reply_success(correlation_id, &payload);
}

// The success reply {"i":id,"d":"<result text>"}, or null.
JsonObject* build_result_reply(const char* correlation_id, const we_transceive_result* result) {
  UTF8String text;
  UTF8String_init(&text);
  auto wipe_text = we::scope_exit([&] {
    if (text.bytes != nullptr) sodium_memzero(text.bytes, text.capacity);
    UTF8String_destroy(&text);
  });
  if (!we_transceive_result_to_text(result, &text)) return nullptr;
  JsonObject payload;
  JsonObject_init(&payload);
  auto wipe_payload = we::scope_exit([&] { JsonObject_wipe(&payload); });
  if (!append_string(&payload, WE_TRANSCEIVE_KEY_RESULT, text.bytes, text.length)) return nullptr;
  return we_reply_success_take(correlation_id, &payload);
}

// Queues the transaction's final reply and releases its result and bundle. Runs on the
// worker, or on the submitting thread when the runner refused the transaction.
void finish_transaction(we_transaction_runner* runner, we_transaction* transaction, const we_outcome* outcome,
                        we_transceive_result* result) {
  JsonObject* reply = nullptr;
  if (outcome->code == WE_ERROR_NONE) {
    reply = build_result_reply(transaction->correlationId, result);
    if (reply == nullptr)
      reply = we_reply_error(transaction->correlationId, WE_ERROR_INTERNAL_ERROR, nullptr);
  } else {
    reply = we_reply_error(transaction->correlationId, outcome->code,
                           we_error_detail_is_empty(&outcome->detail) ? nullptr : &outcome->detail);
  }
  we_transceive_result_destroy(result);
  we_apdu_bundle_destroy(&transaction->bundle);
  we_protocol* protocol = runner != nullptr ? runner->protocol : nullptr;
  // Takes the reply in every case. A browser that stopped reading loses it; nothing else can
  // be done for it here. A reply that could not be built, serialised or queued for lack of
  // memory is replaced by the internal_error made at submission, which needs no memory, so
  // that the transaction is answered even when nothing more can be allocated.
  we_outbound_result sent = WE_OUTBOUND_INTERNAL;
  if (reply != nullptr) sent = we_protocol_enqueue_outbound(protocol, reply);
  if (sent == WE_OUTBOUND_INTERNAL) (void)we_protocol_send_prepared(protocol, &transaction->fallback);
  we_prepared_reply_destroy(&transaction->fallback);
}

void finish_with(we_transaction_runner* runner, we_transaction* transaction, we_error_code code) {
  we_outcome outcome{};
  outcome.code = code;
  we_transceive_result result{};
  finish_transaction(runner, transaction, &outcome, &result);
}

void free_record(we_transaction* transaction) {
  if (transaction == nullptr) return;
  we_apdu_bundle_destroy(&transaction->bundle);
  we_prepared_reply_destroy(&transaction->fallback);
  we_free(transaction->correlationId);
  we_free(transaction);
}

bool ended(const we_transaction* transaction) { return transaction->ended.code != WE_ERROR_NONE; }

// Lock held. Records the first end of the transaction's session.
void end_with(we_transaction* transaction, const we_outcome& outcome) {
  if (!ended(transaction)) transaction->ended = outcome;
}

// The session table's listener: a session ended, so do the transactions admitted for it.
// Runs with the table lock held; takes only the runner's lock.
void session_ended(void* context, const we_session_binding* session, we_session_end why) {
  auto* runner = static_cast<we_transaction_runner*>(context);
  we_outcome outcome{};
  switch (why) {
    case WE_SESSION_END_CLOSED:
      outcome.code = WE_ERROR_INVALID_REQUEST;
      outcome.detail.reason = WE_SESSION_REASON_CONNECTION_REQUIRED;
      break;
    case WE_SESSION_END_LOST:
      outcome.code = WE_ERROR_NO_CARD;
      break;
    default:
      outcome.code = WE_ERROR_REPLAY;
      outcome.detail.reason = WE_SESSION_REASON_STALE_SESSION;
      break;
  }
  auto hit = [&](const we_transaction* t) {
    return t != nullptr && t->session.record == session->record && t->session.generation == session->generation &&
           (why != WE_SESSION_END_RESTARTED || t->session.epoch == session->epoch);
  };
  we::lock_guard guard(&runner->lock);
  bool any = false;
  if (hit(runner->current)) {
    end_with(runner->current, outcome);
    any = true;
  }
  for (size_t k = 0; k < runner->count; ++k) {
    we_transaction* queued = runner->queue[(runner->head + k) % WE_TRANSACTION_QUEUE_SIZE];
    if (hit(queued)) {
      end_with(queued, outcome);
      any = true;
    }
  }
  if (any) we_cond_broadcast(&runner->signal);
}

// Answers the queued transactions whose session ended, at once: they need not wait for
// the transaction on the card. Called by the worker without the lock.
void reap_ended(we_transaction_runner* runner) {
  we_transaction* reaped[WE_TRANSACTION_QUEUE_SIZE] = {};
  size_t n = 0;
  {
    we::lock_guard guard(&runner->lock);
    size_t kept = 0;
    for (size_t k = 0; k < runner->count; ++k) {
      we_transaction* queued = runner->queue[(runner->head + k) % WE_TRANSACTION_QUEUE_SIZE];
      runner->queue[(runner->head + k) % WE_TRANSACTION_QUEUE_SIZE] = nullptr;
      if (ended(queued)) {
        queued->state = WE_TRANSACTION_FINISHED;
        reaped[n++] = queued;
      } else {
        runner->queue[(runner->head + kept) % WE_TRANSACTION_QUEUE_SIZE] = queued;
        ++kept;
      }
    }
    runner->count = kept;
  }
  for (size_t k = 0; k < n; ++k) {
    we_transceive_result none{};
    finish_transaction(runner, reaped[k], &reaped[k]->ended, &none);
    free_record(reaped[k]);
  }
}

// The before-APDU hook of bundle execution: asks for the fingerprint and waits for the
// acknowledgement. 0 goes on with the command; otherwise the error code that ends it. An
// acknowledgement counts only while the transaction's session is still current.
int32_t prompt_before_apdu(void* context, size_t, const we_apdu_command*, uint64_t deadline) {
  auto* transaction = static_cast<we_transaction*>(context);
  we_transaction_runner* runner = transaction->runner;
  {
    we::lock_guard guard(&runner->lock);
    if (runner->stopping != 0) return WE_ERROR_TIMEOUT;
    transaction->state = WE_TRANSACTION_WAITING_ACK;
  }
  log_transaction(WE_DIAG_TRANSACTION_WAITING_ACK, transaction->correlationId);
  JsonObject* prompt = build_prompt(transaction->correlationId);
  if (prompt == nullptr) {
    we::lock_guard guard(&runner->lock);
    transaction->state = WE_TRANSACTION_RUNNING;
    return WE_ERROR_INTERNAL_ERROR;
  }
  // A prompt that could not be serialised or queued for lack of memory never reaches the
  // extension, so no acknowledgement can come: end the command now instead of at its deadline.
  if (we_protocol_enqueue_outbound(runner->protocol, prompt) == WE_OUTBOUND_INTERNAL) {
    we::lock_guard guard(&runner->lock);
    transaction->state = WE_TRANSACTION_RUNNING;
    return WE_ERROR_INTERNAL_ERROR;
  }

  for (;;) {
    reap_ended(runner);
    bool acknowledged = false;
    {
      we::lock_guard guard(&runner->lock);
      if (ended(transaction)) return transaction->ended.code;
      acknowledged = transaction->acknowledged != 0;
      if (!acknowledged && runner->stopping != 0) return WE_ERROR_TIMEOUT;
    }
    // The listener ends the wait at once; this look covers a session that ended before
    // the transaction was queued.
    we_outcome current{};
    we_session_check(&current, runner->sessions, &transaction->session);
    if (current.code != WE_ERROR_NONE) {
      we::lock_guard guard(&runner->lock);
      end_with(transaction, current);
      return current.code;
    }
    if (acknowledged) return 0;
    const uint64_t now = we_os_monotonic_ms();
    if (now >= deadline) return WE_ERROR_TIMEOUT;
    const uint64_t left = deadline - now;
    we::lock_guard guard(&runner->lock);
    if (transaction->acknowledged == 0 && runner->stopping == 0 && !ended(transaction)) {
      (void)we_cond_wait_timeout(&runner->signal, &runner->lock,
                                 left < WE_PROMPT_POLL_MS ? left : WE_PROMPT_POLL_MS);
    }
  }
}

void* worker_main(void* argument) {
  auto* runner = static_cast<we_transaction_runner*>(argument);
  for (;;) {
    reap_ended(runner);
    we_transaction* transaction = nullptr;
    bool stopping = false;
    we_outcome sessionEnded{};
    {
      we::lock_guard guard(&runner->lock);
      while (runner->count == 0) {
        if (runner->stopping != 0) return nullptr;  // drained
        we_cond_wait(&runner->signal, &runner->lock);
      }
      transaction = runner->queue[runner->head];
      runner->queue[runner->head] = nullptr;
      runner->head = (runner->head + 1) % WE_TRANSACTION_QUEUE_SIZE;
      runner->count -= 1;
      transaction->state = WE_TRANSACTION_RUNNING;
      runner->current = transaction;
      stopping = runner->stopping != 0;
      sessionEnded = transaction->ended;
    }

    we_outcome outcome{};
    we_transceive_result result{};
    if (sessionEnded.code != WE_ERROR_NONE) {
      outcome = sessionEnded;
    } else if (stopping) {
      outcome.code = WE_ERROR_TIMEOUT;
    } else {
      we_exec_hooks hooks{transaction, prompt_before_apdu, nullptr};
      we_execute_bundle(&outcome, runner->sessions, runner->adapter, &transaction->session, &transaction->bundle,
                        transaction->createdAt, &hooks, &result);
      // A command cut short because its session ended says why.
      if (outcome.code != WE_ERROR_NONE) {
        we::lock_guard guard(&runner->lock);
        if (ended(transaction)) outcome = transaction->ended;
      }
    }
    finish_transaction(runner, transaction, &outcome, &result);
    {
      we::lock_guard guard(&runner->lock);
      transaction->state = WE_TRANSACTION_FINISHED;
      runner->current = nullptr;
      we_cond_broadcast(&runner->signal);
    }
    free_record(transaction);
  }
}

}  // namespace

void we_transaction_runner_init(we_transaction_runner* runner) {
  if (runner == nullptr) return;
  std::memset(runner, 0, sizeof *runner);
}

int32_t we_transaction_runner_start(we_transaction_runner* runner, we_session_table* sessions,
                                    we_pcsc_adapter* adapter, we_protocol* protocol) {
  if (runner == nullptr || runner->running != 0) return -1;
  if (runner->primitivesReady == 0) {
    if (we_mutex_init(&runner->lock) != 0) return -1;
    if (we_cond_init(&runner->signal) != 0) {
      we_mutex_destroy(&runner->lock);
      return -1;
    }
    runner->primitivesReady = 1;
  }
  {
    we::lock_guard guard(&runner->lock);
    runner->sessions = sessions;
    runner->adapter = adapter;
    runner->protocol = protocol;
    runner->stopping = 0;
    runner->head = 0;
    runner->count = 0;
    runner->reserved = 0;
    runner->current = nullptr;
    runner->running = 1;
  }
  const we_session_listener listener{runner, session_ended};
  we_session_set_listener(sessions, &listener);
  if (we_thread_start(&runner->worker, worker_main, runner) != 0) {
    we_session_set_listener(sessions, nullptr);
    {
      we::lock_guard guard(&runner->lock);
      runner->running = 0;
    }
    we_cond_destroy(&runner->signal);
    we_mutex_destroy(&runner->lock);
    runner->primitivesReady = 0;
    return -1;
  }
  return 0;
}

void we_transaction_runner_stop(we_transaction_runner* runner) {
  if (runner == nullptr || runner->primitivesReady == 0) return;
  {
    we::lock_guard guard(&runner->lock);
    if (runner->running == 0) return;
    runner->stopping = 1;
    we_cond_broadcast(&runner->signal);
  }
  we_thread_join(&runner->worker, nullptr);
  we_session_set_listener(runner->sessions, nullptr);
  we::lock_guard guard(&runner->lock);
  runner->running = 0;
  runner->reserved = 0;
}

void we_transaction_runner_destroy(we_transaction_runner* runner) {
  if (runner == nullptr || runner->primitivesReady == 0) return;
  we_transaction_runner_stop(runner);
  we_cond_destroy(&runner->signal);
  we_mutex_destroy(&runner->lock);
  runner->primitivesReady = 0;
}

we_transaction* we_transaction_new(const char* correlationId, uint32_t caller, const we_reader_id* reader,
                                   we_apdu_bundle* bundle, uint64_t counter, uint64_t createdAt) {
  if (bundle == nullptr) return nullptr;
  auto destroy_bundle = we::scope_exit([&] { we_apdu_bundle_destroy(bundle); });
  if (correlationId == nullptr || reader == nullptr) return nullptr;
  auto* transaction = static_cast<we_transaction*>(we_calloc(1, sizeof(we_transaction)));
  if (transaction == nullptr) return nullptr;
  const size_t length = std::strlen(correlationId);
  transaction->correlationId = static_cast<char*>(we_malloc(length + 1));
  if (transaction->correlationId == nullptr) {
    we_free(transaction);
    return nullptr;
  }
  std::memcpy(transaction->correlationId, correlationId, length + 1);
  if (we_prepared_reply_init(&transaction->fallback, correlationId, WE_ERROR_INTERNAL_ERROR) != 0) {
    we_free(transaction->correlationId);
    we_free(transaction);
    return nullptr;
  }
  transaction->caller = caller;
  transaction->reader = *reader;
  transaction->bundle = *bundle;
  *bundle = we_apdu_bundle{};  // moved: the caller's record is left empty
  destroy_bundle.release();
  transaction->counter = counter;
  transaction->createdAt = createdAt;
  transaction->state = WE_TRANSACTION_QUEUED;
  transaction->ended.code = WE_ERROR_NONE;
  return transaction;
}

void we_transaction_destroy(we_transaction* transaction) { free_record(transaction); }

int32_t we_transaction_reserve(we_transaction_runner* runner) {
  if (runner == nullptr || runner->primitivesReady == 0) return -1;
  we::lock_guard guard(&runner->lock);
  if (runner->running == 0 || runner->stopping != 0) return -1;
  if (runner->count + runner->reserved >= WE_TRANSACTION_QUEUE_SIZE) return -1;
  runner->reserved += 1;
  return 0;
}

void we_transaction_release(we_transaction_runner* runner) {
  if (runner == nullptr || runner->primitivesReady == 0) return;
  we::lock_guard guard(&runner->lock);
  if (runner->reserved > 0) runner->reserved -= 1;
}

void we_transaction_submit(we_transaction_runner* runner, we_transaction* transaction) {
  if (transaction == nullptr) return;
  transaction->runner = runner;
  bool accepted = false;
  if (runner != nullptr && runner->primitivesReady != 0) {
    we::lock_guard guard(&runner->lock);
    if (runner->reserved > 0) runner->reserved -= 1;
    // A full ring can only be met by a submission that reserved nothing; it is refused
    // like a stopping runner rather than overwriting a queued transaction.
    if (runner->running != 0 && runner->stopping == 0 && runner->count < WE_TRANSACTION_QUEUE_SIZE) {
      runner->queue[(runner->head + runner->count) % WE_TRANSACTION_QUEUE_SIZE] = transaction;
      runner->count += 1;
      transaction->state = WE_TRANSACTION_QUEUED;
      log_transaction(WE_DIAG_TRANSACTION_QUEUED, transaction->correlationId);
      we_cond_signal(&runner->signal);
      accepted = true;
    }
  }
  if (accepted) return;
  finish_with(runner, transaction, WE_ERROR_TIMEOUT);
  free_record(transaction);
}

int32_t we_transaction_acknowledge(we_transaction_runner* runner, const char* correlationId,
                                   uint32_t caller) {
  if (runner == nullptr || correlationId == nullptr || runner->primitivesReady == 0) return -1;
  {
    we::lock_guard guard(&runner->lock);
    we_transaction* current = runner->current;
    if (runner->running == 0 || current == nullptr || current->state != WE_TRANSACTION_WAITING_ACK ||
        ended(current) || current->caller != caller || std::strcmp(current->correlationId, correlationId) != 0) {
      return -1;
    }
    current->state = WE_TRANSACTION_RUNNING;
    current->acknowledged = 1;
    we_cond_broadcast(&runner->signal);
  }
  // The correlation id given is the same text as the transaction's.
  log_transaction(WE_DIAG_TRANSACTION_RESUMED, correlationId);
  return 0;
}
