/*
 * Handles transceive and acknowledgement requests on the main thread. A transceive passes through
 * a fixed chain of checks: a complete and available PC/SC binding, a caller id taken from the
 * correlation id, a reader resolved against a fresh listing, the caller's security session for
 * that reader and a present, unpoisoned card. It then opens the signed command to get the APDU
 * bundle, counter and nonce, builds the transaction, reserves a runner place, consumes the counter
 * and submits. Acknowledgements go to the runner, and any that it refuses are answered with
 * acknowledgement_not_pending.
 */
#include "commands/transceive.h"

#include <sodium.h>

#include <cstring>

#include "auth/security_session.h"
#include "auth/signed_command.h"
#include "bundle/apdu_bundle.h"
#include "card/pcsc_result.h"
#include "watcher/watcher.h"
#include "platform/os.h"
#include "platform/scope.h"
#include "connections/reader_addressing.h"
#include "connections/session_table.h"
#include "commands/transaction_runner.h"

namespace {

// False tells the dispatcher that this handler answers now, with the given object.
we_handler_result reply(JsonObject* object) { return we_handler_result{object, false}; }

we_handler_result error(const char* id, we_error_code code, const we_error_detail* detail) {
  // An empty detail is passed as null, so the error reply carries no detail member.
  return reply(we_reply_error(id, code, we_error_detail_is_empty(detail) ? nullptr : detail));
}

we_handler_result outcome_reply(const char* id, const we_outcome& outcome) {
  return error(id, outcome.code, &outcome.detail);
}

// pcsc_error {"operation":"transmit","reason":"transaction_queue_full","retryable":true}.
we_handler_result queue_full_outcome(const char* id) {
  we_error_detail detail{};
  detail.operation = WE_PCSC_OP_TRANSMIT;
  detail.reason = WE_REASON_TRANSACTION_QUEUE_FULL;
  detail.hasRetryable = true;
  detail.retryable = 1;
  return error(id, WE_ERROR_PCSC_ERROR, &detail);
}

}  // namespace

// Every failing check returns an immediate reply. Only the path that reaches submission returns
// (null, true).
we_handler_result we_command_transceive(void* context, we_inbound* request) {
  auto* dispatch = static_cast<we_dispatch_context*>(context);
  // Without a context or request there is no reply object at all.
  if (dispatch == nullptr || request == nullptr) return reply(nullptr);
  const char* id = request->correlationId;
  const we_pcsc_binding& binding = dispatch->pcscBinding;
  if (binding.adapter == nullptr || binding.sessions == nullptr || binding.runner == nullptr) {
    return we_command_pcsc_unbound(dispatch, request);
  }
  // The watcher is optional. Only a present watcher that reports PC/SC lost stops the command
  // here.
  if (binding.watcher != nullptr && !we_watcher_pcsc_available(binding.watcher)) {
    return reply(we_command_pcsc_unavailable(id, WE_PCSC_OP_TRANSMIT));
  }
  uint32_t caller = 0;
  const we_caller_id_status caller_status = we_caller_id_of(id, &caller);
  // NONE becomes internal_error and TOO_LARGE becomes invalid_request on "i".
  if (caller_status != WE_CALLER_ID_OK) {
    we_outcome outcome{};
    we_caller_id_error(caller_status, &outcome);
    return outcome_reply(id, outcome);
  }

  we_resolved_reader resolved{};
  we_command_resolve_reader(&resolved, binding.adapter, binding.sessions, binding.callerOrders, caller,
                            request);
  if (resolved.status == WE_RESOLVE_REQUEST_ERROR) return error(id, resolved.errorCode, &resolved.detail);
  if (resolved.status != WE_RESOLVED) return reply(we_pcsc_error_reply(id, &resolved.pcsc));
  const we_reader_id reader = resolved.reader.id;

  we_session_handle handle{};
  we_outcome found{};
  // Looks up the session by caller and resolved reader. A missing session ends the command before
  // any signature work.
  we_session_find(&found, binding.sessions, caller, &reader, &handle);
  if (found.code != WE_ERROR_NONE) return outcome_reply(id, found);
  // An absent card or a poisoned session is refused before the signature is opened, so no counter
  // is spent on it.
  if (resolved.reader.present == 0 || we_session_is_poisoned(binding.sessions, caller, &reader) == 1) {
    return error(id, WE_ERROR_NO_CARD, nullptr);
  }

  // The signature's counter and the session nonce it carries leave no copy behind.
  unsigned char nonce[WE_SESSION_NONCE_BYTES] = {};
  // The scope guard wipes the nonce on every return path, including the early error returns below.
  auto wipe_nonce = we::scope_exit([&] { sodium_memzero(nonce, sizeof nonce); });
  we_apdu_bundle bundle{};
  // This also runs after we_transaction_new has taken the contents, and then it destroys an
  // already empty bundle.
  auto destroy_bundle = we::scope_exit([&] { we_apdu_bundle_destroy(&bundle); });
  uint64_t counter = 0;
  const char* envelope = request->envelope;
  const we_signed_command_request signed_request{request->signature, envelope,
                                                 envelope != nullptr ? std::strlen(envelope) : 0,
                                                 dispatch->contractVersion};
  we_outcome opened{};
  // Verifies the signature over the envelope bytes at the current wall-clock time. On success it
  // fills the nonce, the bundle and the counter.
  we_signed_command_open(&opened, binding.sessions, binding.keyStore, &handle, &signed_request,
                         we_os_wall_ms(), nonce, &bundle, &counter);
  if (opened.code != WE_ERROR_NONE) return outcome_reply(id, opened);

  // The monotonic creation time is the base for the runner's command deadlines.
  we_transaction* transaction =
      we_transaction_new(id, caller, &reader, &bundle, counter, we_os_monotonic_ms());  // takes the bundle
  if (transaction == nullptr) return error(id, WE_ERROR_INTERNAL_ERROR, nullptr);
  // A place first, so that a counter is never consumed for work that cannot be queued.
  if (we_transaction_reserve(binding.runner) != 0) {
    // Destroying the transaction also destroys the bundle contents it took over.
    we_transaction_destroy(transaction);
    return queue_full_outcome(id);
  }
  // The command runs only on the session it was consumed for.
  if (we_security_session_consume(binding.sessions, &handle, nonce, counter, &transaction->session) != 0) {
    // Another command took the counter since verification, or the session was reset.
    we_transaction_release(binding.runner);
    // The place is released before the record is freed, so a refused counter never keeps a queue
    // place.
    we_transaction_destroy(transaction);
    we_error_detail detail{};
    detail.reason = WE_SESSION_REASON_COUNTER_CONSUMED;
    return error(id, WE_ERROR_REPLAY, &detail);
  }
  // Uses the reserved place. From here the runner owns the transaction, and a stopping runner
  // answers it with timeout on this thread.
  we_transaction_submit(binding.runner, transaction);
  return we_handler_result{nullptr, true};
}

we_handler_result we_command_acknowledge(void* context, we_inbound* acknowledgement) {
  auto* dispatch = static_cast<we_dispatch_context*>(context);
  if (acknowledgement == nullptr) return reply(nullptr);
  const char* id = acknowledgement->correlationId;
  uint32_t caller = 0;
  // The checks short-circuit in order. A null dispatch, missing runner, unparsable caller id or
  // refusal by the runner each fall through to the error below.
  if (dispatch != nullptr && dispatch->pcscBinding.runner != nullptr && id != nullptr &&
      we_caller_id_of(id, &caller) == WE_CALLER_ID_OK &&
      we_transaction_acknowledge(dispatch->pcscBinding.runner, id, caller) == 0) {
    return we_handler_result{nullptr, true};
  }
  // The reply carries the acknowledgement's own id, which may be null.
  we_error_detail detail{};
  detail.reason = WE_REASON_ACK_NOT_PENDING;
  return error(id, WE_ERROR_INVALID_REQUEST, &detail);
}
