#include "protocol/protocol.h"

#include <sodium.h>

#include <cerrno>
#include <cstring>

#include "diag/diag.h"
#include "platform/alloc.h"
#include "platform/scope.h"

namespace {

void emit(int32_t severity, uint32_t event, const we_diag_fields* fields) { we_diag_emit(severity, event, fields); }

void emit_fatal(uint32_t event) {
  we_diag_fields f{};
  f.hasExitCode = true;
  f.exitCode = 1;
  emit(WE_DIAG_ERROR, event, &f);
}

void emit_rejected(uint32_t event, int32_t code) {
  we_diag_fields f{};
  f.direction = WE_DIAG_DIRECTION_IN;
  f.errorCode = we_error_code_name(code);
  emit(WE_DIAG_WARNING, event, &f);
}

// Serialised text of a reply; wiped on release since replies may carry session values.
struct reply_text {
  UTF8String text;
  reply_text() { UTF8String_init(&text); }
  reply_text(const reply_text&) = delete;
  reply_text& operator=(const reply_text&) = delete;
  ~reply_text() { clear(); }
  void clear() {
    if (text.bytes != nullptr) sodium_memzero(text.bytes, text.capacity);
    UTF8String_destroy(&text);
    UTF8String_init(&text);
  }
};

void log_frame_sent(size_t length) {
  we_diag_fields f{};
  f.hasFrameBytes = true;
  f.frameBytes = length;
  f.direction = WE_DIAG_DIRECTION_OUT;
  emit(WE_DIAG_INFO, WE_DIAG_FRAME_SENT, &f);
}

// Queues one serialised text; WE_OUTBOUND_SENT or WE_OUTBOUND_REFUSED.
// A frame the writer could not allocate is an internal failure, not a refusal: the output
// itself is fine, and a smaller reply may still leave.
we_outbound_result queue_text(we_protocol* protocol, const UTF8String* text) {
  const we_enqueue_result queued = we_frame_writer_enqueue(protocol->writer, text->bytes, text->length);
  if (queued == WE_ENQUEUE_NO_MEMORY) return WE_OUTBOUND_INTERNAL;
  if (queued != WE_ENQUEUE_OK) return WE_OUTBOUND_REFUSED;
  log_frame_sent(text->length);
  return WE_OUTBOUND_SENT;
}

// Serialises a bare error reply (no detail) for the id. False when memory ran out.
bool serialise_error(const char* correlation_id, we_error_code code, reply_text* out) {
  JsonObject* reply = we_reply_error(correlation_id, code, nullptr);
  if (reply == nullptr) return false;
  const bool serialised = we_reply_serialize(reply, &out->text);
  we_reply_destroy(reply);
  return serialised;
}

// Serialises a replacement error reply and queues it when it fits. WE_OUTBOUND_SENT,
// WE_OUTBOUND_REFUSED or WE_OUTBOUND_INTERNAL; *fits is false when it was too large to send.
we_outbound_result queue_replacement(we_protocol* protocol, const char* correlation_id, bool* fits,
                                     we_error_code code = WE_ERROR_FRAME_TOO_LARGE) {
  *fits = true;
  reply_text out;
  if (!serialise_error(correlation_id, code, &out)) return WE_OUTBOUND_INTERNAL;
  if (out.text.length > WE_FRAME_MAX_PAYLOAD) {
    *fits = false;
    return WE_OUTBOUND_INTERNAL;
  }
  return queue_text(protocol, &out.text);
}

JsonObject* error_reply(const char* correlation_id, int32_t code, const char* field, const char* reason) {
  we_error_detail detail{};
  detail.field = field;
  detail.reason = reason;
  return we_reply_error(correlation_id, code, &detail);
}

// The reply to a frame that failed validation: its code, field and reason.
JsonObject* rejection_reply(const we_inbound* inbound) {
  const char* field = inbound->errorField[0] != '\0' ? inbound->errorField : nullptr;
  return error_reply(inbound->correlationId, inbound->errorCode, field, inbound->errorReason);
}

we_handler_result no_reply() { return we_handler_result{nullptr, false}; }

// Sends the loop's reply to one frame. A reply that could not be built (null) or not be
// serialised or queued for lack of memory is answered with a bare internal_error for the
// same id, so that one failed allocation costs the request its answer, not the host its
// life; only when that cannot leave either is the failure the loop's.
we_outbound_result send_reply(we_protocol* protocol, JsonObject* reply, const char* correlation_id) {
  if (reply != nullptr) {
    const we_outbound_result sent = we_protocol_enqueue_outbound(protocol, reply);
    if (sent != WE_OUTBOUND_INTERNAL) return sent;
  }
  bool fits = true;
  return queue_replacement(protocol, correlation_id, &fits, WE_ERROR_INTERNAL_ERROR);
}

}  // namespace

void we_protocol_init(we_protocol* protocol, we_frame_reader* reader, we_frame_writer* writer, we_handler_fn handler,
                      void* handler_context) {
  if (protocol == nullptr) return;
  protocol->reader = reader;
  protocol->writer = writer;
  protocol->handler = handler;
  protocol->handlerContext = handler_context;
}

we_outbound_result we_protocol_enqueue_outbound(we_protocol* protocol, JsonObject* message) {
  if (message == nullptr) return WE_OUTBOUND_INTERNAL;
  if (protocol == nullptr || protocol->writer == nullptr) {
    we_reply_destroy(message);
    return WE_OUTBOUND_INTERNAL;
  }

  // Keep the correlation id for a possible replacement; the message is destroyed first.
  bool has_id = false;
  char* kept_id = nullptr;
  auto free_id = we::scope_exit([&] { we_free(kept_id); });
  JsonValue id{};
  if (JsonObject_getValue(message, &id, WE_KEY_CORRELATION_ID)) {
    has_id = true;
    if (id.type == JSON_STRING && id.data != nullptr) {
      kept_id = we::copy_text(static_cast<const UTF8String*>(id.data));
      if (kept_id == nullptr) {
        we_reply_destroy(message);
        return WE_OUTBOUND_INTERNAL;
      }
    }
  }

  reply_text out;
  bool serialised = we_reply_serialize(message, &out.text);
  we_reply_destroy(message);
  if (!serialised) return WE_OUTBOUND_INTERNAL;
  if (out.text.length <= WE_FRAME_MAX_PAYLOAD) return queue_text(protocol, &out.text);
  out.clear();

  we_diag_fields f{};
  f.direction = WE_DIAG_DIRECTION_OUT;
  emit(WE_DIAG_WARNING, WE_DIAG_REPLY_REPLACED_TOO_LARGE, &f);
  if (!has_id) return WE_OUTBOUND_DROPPED;
  // An id so long that even the replacement does not fit is left out of it.
  bool fits = true;
  const we_outbound_result status = queue_replacement(protocol, kept_id, &fits);
  if (!fits && kept_id != nullptr) return queue_replacement(protocol, nullptr, &fits);
  return status;
}

int32_t we_prepared_reply_init(we_prepared_reply* prepared, const char* correlationId, we_error_code code) {
  if (prepared == nullptr) return -1;
  prepared->frame = nullptr;
  reply_text out;
  if (!serialise_error(correlationId, code, &out)) return -1;
  prepared->frame = we_frame_new(out.text.bytes, out.text.length);
  return prepared->frame != nullptr ? 0 : -1;
}

we_outbound_result we_protocol_send_prepared(we_protocol* protocol, we_prepared_reply* prepared) {
  if (prepared == nullptr || prepared->frame == nullptr) return WE_OUTBOUND_INTERNAL;
  unsigned char* frame = prepared->frame;
  prepared->frame = nullptr;
  uint32_t length = 0;
  std::memcpy(&length, frame, sizeof length);
  if (protocol == nullptr || protocol->writer == nullptr ||
      we_frame_writer_enqueue_frame(protocol->writer, frame) != WE_ENQUEUE_OK) {
    we_free(frame);
    return WE_OUTBOUND_REFUSED;
  }
  log_frame_sent(length);
  return WE_OUTBOUND_SENT;
}

void we_prepared_reply_destroy(we_prepared_reply* prepared) {
  if (prepared == nullptr) return;
  we_free(prepared->frame);
  prepared->frame = nullptr;
}

we_loop_result we_protocol_run_until_eof(we_protocol* protocol) {
  if (protocol == nullptr || protocol->reader == nullptr || protocol->writer == nullptr ||
      protocol->handler == nullptr) {
    emit_fatal(WE_DIAG_FATAL_INTERNAL);
    return WE_LOOP_OUTPUT_FAILURE;
  }
  // The loop's log lines (frame_received, frame_sent, rejections) are held and written
  // together before the loop may wait for input: pipelined requests then cost one log
  // write per buffer of input instead of two per request, and a lone request's lines are
  // written after its reply was handed to the writer, not before. Every handler but the
  // version command's runs with nothing held and logs at once: it may be slow, or hand
  // the request to another thread that logs the rest of its story.
  we_diag_hold();
  auto write_log = we::scope_exit([] { we_diag_hold_end(); });
  for (;;) {
    if (!we_frame_reader_frame_buffered(protocol->reader)) we_diag_flush();
    we_frame_result frame{};
    we_frame_reader_next(protocol->reader, &frame);
    JsonObject* reply = nullptr;
    // Lives until the reply is sent: its correlation id addresses a replacement reply.
    we_inbound inbound;
    we_inbound_init(&inbound);
    auto destroy = we::scope_exit([&] { we_inbound_destroy(&inbound); });
    switch (frame.kind) {
      case WE_FRAME_OK: {
        we_validate_inbound(frame.data, frame.length, &inbound);
        we_diag_fields f{};
        f.hasFrameBytes = true;
        f.frameBytes = frame.length;
        f.direction = WE_DIAG_DIRECTION_IN;
        if (inbound.hasCommand) {
          f.hasCommand = true;
          f.command = static_cast<uint32_t>(inbound.command);
        }
        f.correlationId = inbound.correlationId;
        emit(WE_DIAG_INFO, WE_DIAG_FRAME_RECEIVED, &f);
        if (inbound.status == WE_INBOUND_INVALID) {
          emit_rejected(WE_DIAG_REQUEST_REJECTED, inbound.errorCode);
          reply = rejection_reply(&inbound);
        } else {
          const bool quick = inbound.status == WE_INBOUND_REQUEST && inbound.hasCommand &&
                             inbound.command == WE_COMMAND_VERSION;
          // Other handlers log as they go (a queued transaction is logged here before the
          // worker logs its next step): nothing of theirs is held.
          if (!quick) we_diag_hold_end();
          we_handler_result result = protocol->handler(protocol->handlerContext, &inbound);
          if (!quick) we_diag_hold();
          if (result.reply == nullptr && result.replyLater) continue;
          reply = result.reply;
        }
        break;
      }
      case WE_FRAME_BAD_PREFIX:
        emit_rejected(WE_DIAG_FRAME_REJECTED, WE_ERROR_MALFORMED_FRAME);
        reply = we_reply_error(nullptr, WE_ERROR_MALFORMED_FRAME, nullptr);
        break;
      case WE_FRAME_TOO_LARGE: {
        emit_rejected(WE_DIAG_FRAME_REJECTED, WE_ERROR_FRAME_TOO_LARGE);
        we_error_detail detail{};
        detail.hasLimitBytes = true;
        detail.limitBytes = WE_FRAME_MAX_PAYLOAD;
        detail.hasActualBytes = true;
        detail.actualBytes = frame.code;
        reply = we_reply_error(nullptr, WE_ERROR_FRAME_TOO_LARGE, &detail);
        break;
      }
      case WE_FRAME_END:
        return WE_LOOP_END_OF_INPUT;
      case WE_FRAME_READ_ERROR:
        if (frame.code == static_cast<uint32_t>(ECANCELED) && we_frame_writer_failed(protocol->writer)) {
          emit_fatal(WE_DIAG_FATAL_WRITE_FAILURE);
          return WE_LOOP_OUTPUT_FAILURE;
        }
        emit_fatal(WE_DIAG_FATAL_INPUT_ERROR);
        return WE_LOOP_INPUT_FAILURE;
      default:
        emit_fatal(WE_DIAG_FATAL_INTERNAL);
        return WE_LOOP_OUTPUT_FAILURE;
    }

    const we_outbound_result sent = send_reply(protocol, reply, inbound.correlationId);
    if (sent == WE_OUTBOUND_SENT || sent == WE_OUTBOUND_DROPPED) continue;
    emit_fatal(sent == WE_OUTBOUND_REFUSED ? WE_DIAG_FATAL_WRITE_FAILURE : WE_DIAG_FATAL_INTERNAL);
    return WE_LOOP_OUTPUT_FAILURE;
  }
}

void we_version_source_from_release(we_dispatch_context* context) {
  if (context == nullptr) return;
  context->bridgeVersion = WE_BRIDGE_VERSION;
  context->contractVersion = WE_CONTRACT_VERSION;
  context->minimumExtensionVersion = WE_MINIMUM_EXTENSION_VERSION;
}

void we_dispatch_context_init(we_dispatch_context* context) {
  if (context == nullptr) return;
  std::memset(context, 0, sizeof *context);
  context->listReaders = we_command_pcsc_unbound;
  context->connect = we_command_pcsc_unbound;
  context->disconnect = we_command_pcsc_unbound;
  context->transceive = we_command_pcsc_unbound;
  we_version_source_from_release(context);
}

we_handler_result we_dispatch(we_dispatch_context* context, we_inbound* inbound) {
  if (inbound == nullptr) return no_reply();
  const char* id = inbound->correlationId;
  if (context == nullptr) return we_handler_result{we_reply_error(id, WE_ERROR_INTERNAL_ERROR, nullptr), false};
  switch (inbound->status) {
    case WE_INBOUND_REQUEST: {
      we_handler_fn handler = nullptr;
      if (inbound->hasCommand) {
        switch (inbound->command) {
          case WE_COMMAND_LIST_READERS:
            handler = context->listReaders;
            break;
          case WE_COMMAND_CONNECT:
            handler = context->connect;
            break;
          case WE_COMMAND_DISCONNECT:
            handler = context->disconnect;
            break;
          case WE_COMMAND_TRANSCEIVE:
            handler = context->transceive;
            break;
          case WE_COMMAND_VERSION:
            return we_command_version(context, inbound);
          default:
            return we_handler_result{we_reply_error(id, WE_ERROR_INTERNAL_ERROR, nullptr), false};
        }
        if (handler == nullptr) handler = we_command_pcsc_unbound;
        return handler(context, inbound);
      }
      return we_handler_result{we_reply_error(id, WE_ERROR_INTERNAL_ERROR, nullptr), false};
    }
    case WE_INBOUND_ACK:
      if (context->pcscBinding.runner != nullptr && context->acknowledge != nullptr) {
        return context->acknowledge(context, inbound);
      }
      return we_handler_result{error_reply(id, WE_ERROR_INVALID_REQUEST, nullptr, WE_REASON_ACK_NOT_PENDING), false};
    default:
      return we_handler_result{we_reply_error(id, WE_ERROR_INTERNAL_ERROR, nullptr), false};
  }
}

we_handler_result we_command_version(void* context, we_inbound* inbound) {
  auto* dispatch = static_cast<we_dispatch_context*>(context);
  if (dispatch == nullptr || inbound == nullptr) return no_reply();
  const char* keys[] = {WE_KEY_VERSION_BRIDGE, WE_KEY_VERSION_CONTRACT, WE_KEY_VERSION_MINIMUM_EXTENSION};
  const char* values[] = {dispatch->bridgeVersion, dispatch->contractVersion, dispatch->minimumExtensionVersion};
  JsonObject payload;
  JsonObject_init(&payload);
  auto destroy = we::scope_exit([&] { JsonObject_wipe(&payload); });
  for (size_t i = 0; i < 3; ++i) {
    const char* text = values[i] != nullptr ? values[i] : "";
    JsonValue value;
    if (!JsonValue_initString(&value, text, std::strlen(text))) return no_reply();
    if (!JsonObject_takeKeyValue(&payload, keys[i], &value)) return no_reply();
  }
  return we_handler_result{we_reply_success_take(inbound->correlationId, &payload), false};
}

we_handler_result we_command_pcsc_unbound(void*, we_inbound* inbound) {
  if (inbound == nullptr) return no_reply();
  const char* operation = WE_PCSC_OP_TRANSMIT;
  if (inbound->hasCommand) {
    if (inbound->command == WE_COMMAND_LIST_READERS) operation = WE_PCSC_OP_LIST_READERS;
    if (inbound->command == WE_COMMAND_CONNECT) operation = WE_PCSC_OP_CONNECT;
    if (inbound->command == WE_COMMAND_DISCONNECT) operation = WE_PCSC_OP_DISCONNECT;
  }
  we_error_detail detail{};
  detail.operation = operation;
  detail.reason = WE_REASON_ADAPTER_UNBOUND;
  detail.hasRetryable = true;
  detail.retryable = 0;
  return we_handler_result{we_reply_error(inbound->correlationId, WE_ERROR_PCSC_ERROR, &detail), false};
}
