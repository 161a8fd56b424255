// The request loop, the single outbound path to the browser, command dispatch with the
// default handler of the card commands, and the version command.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/frame_reader.h"
#include "protocol/frame_writer.h"
#include "protocol/inbound.h"
#include "protocol/reply.h"
#include "text/json.h"

// Versions reported by the version command and the log.
inline constexpr const char* WE_BRIDGE_VERSION = "1.0.0";
inline constexpr const char* WE_CONTRACT_VERSION = "v1";
inline constexpr const char* WE_MINIMUM_EXTENSION_VERSION = "1.0.0";

// Members of the version payload, in wire order.
inline constexpr const char* WE_KEY_VERSION_BRIDGE = "verNat";
inline constexpr const char* WE_KEY_VERSION_CONTRACT = "contractNat";
inline constexpr const char* WE_KEY_VERSION_MINIMUM_EXTENSION = "minimumExtensionForBridge";

// Reason words of replies built here.
inline constexpr const char* WE_REASON_ADAPTER_UNBOUND = "adapter_unbound";
inline constexpr const char* WE_REASON_ACK_NOT_PENDING = "acknowledgement_not_pending";

// What a command handler returns. A null reply with replyLater set means no reply is due
// now (an accepted acknowledgement, a queued transaction); a null reply without it is an
// internal failure.
struct we_handler_result {
  JsonObject* reply;  // new reply, owned by the receiver
  bool replyLater;
};

// Handlers get their context (the dispatch context for command handlers) and the
// validated message. The loop owns the message and destroys it after the handler returns,
// but a handler may take any owned field it keeps beyond the call (the signature, the
// envelope, "p", "o"): it moves the pointer out and sets the field to null, and the loop's
// destroy then skips it. The taker wipes what it took (the signature carries the session
// nonce). Nothing is copied for a handler that keeps a part.
using we_handler_fn = we_handler_result (*)(void* context, we_inbound* request);

struct we_protocol {
  we_frame_reader* reader;
  we_frame_writer* writer;
  we_handler_fn handler;
  void* handlerContext;
};

// Results of we_protocol_run_until_eof.
enum we_loop_result : int32_t {
  WE_LOOP_END_OF_INPUT = 0,    // also when input ended inside a frame
  WE_LOOP_INPUT_FAILURE = 1,   // fatal_input_error logged
  WE_LOOP_OUTPUT_FAILURE = 2,  // fatal_write_failure or fatal_internal logged
};

// Results of we_protocol_enqueue_outbound.
enum we_outbound_result : int32_t {
  WE_OUTBOUND_SENT = 0,       // the message or its replacement was queued
  WE_OUTBOUND_DROPPED = 1,    // too large and without "i" (an event): nothing sent
  WE_OUTBOUND_INTERNAL = -1,  // null message, no protocol or writer, allocation or serialisation failure
  WE_OUTBOUND_REFUSED = -2,   // the writer refused the frame
};

// Card services the command handlers work with. Only pointers: the services are owned by
// the application record and defined by the card components.
struct we_pcsc_adapter;
struct we_session_table;
struct we_watcher;
struct we_caller_orders;
struct we_key_store;
struct we_transaction_runner;

struct we_pcsc_binding {
  we_pcsc_adapter* adapter;
  we_session_table* sessions;
  we_watcher* watcher;
  we_caller_orders* callerOrders;
  const we_key_store* keyStore;
  we_transaction_runner* runner;
};

// The command table.
struct we_dispatch_context {
  const char* bridgeVersion;
  const char* contractVersion;
  const char* minimumExtensionVersion;
  we_handler_fn listReaders;
  we_handler_fn connect;
  we_handler_fn disconnect;
  we_handler_fn transceive;
  we_pcsc_binding pcscBinding;
  // Decides acknowledgements while a transaction runner is bound (installed together with
  // the runner by the card-service wiring); null answers acknowledgement_not_pending.
  we_handler_fn acknowledge;
};

// Stores the four pointers.
void we_protocol_init(we_protocol* protocol, we_frame_reader* reader, we_frame_writer* writer, we_handler_fn handler,
                      void* handler_context);
// Serves frames on the main thread until end of input or a fatal condition (WE_LOOP_*).
[[nodiscard]] we_loop_result we_protocol_run_until_eof(we_protocol* protocol);
// The only way to send a message to the browser; callable from any thread. Takes ownership
// of the message in every case (WE_OUTBOUND_*).
we_outbound_result we_protocol_enqueue_outbound(we_protocol* protocol, JsonObject* message);

// An error reply made ahead of time for one correlation id: the answer that still leaves
// when memory has run out and no other reply can be built or queued.
struct we_prepared_reply {
  unsigned char* frame;  // owned; from we_frame_new, or null
};
// Serialises the error reply (no detail) into a frame. 0, or -1 on allocation failure
// (the record is then empty).
[[nodiscard]] int32_t we_prepared_reply_init(we_prepared_reply* prepared, const char* correlationId,
                                             we_error_code code);
// Queues the prepared frame without allocating; the frame is taken (or freed) in every case.
// WE_OUTBOUND_SENT, WE_OUTBOUND_REFUSED, or WE_OUTBOUND_INTERNAL when nothing was prepared.
we_outbound_result we_protocol_send_prepared(we_protocol* protocol, we_prepared_reply* prepared);
// Frees an unsent frame. Null and an empty record allowed.
void we_prepared_reply_destroy(we_prepared_reply* prepared);

// Zero binding, the unbound handler in the four card slots, the release versions.
void we_dispatch_context_init(we_dispatch_context* context);
void we_version_source_from_release(we_dispatch_context* context);
// Routes a validated message by its kind and command number.
// The handler may take fields as described at we_handler_fn.
[[nodiscard]] we_handler_result we_dispatch(we_dispatch_context* context, we_inbound* inbound);

// Command handlers (context: the dispatch context).
[[nodiscard]] we_handler_result we_command_version(void* context, we_inbound* inbound);
// The card commands' answer while no PC/SC adapter is bound: pcsc_error, adapter_unbound.
[[nodiscard]] we_handler_result we_command_pcsc_unbound(void* context, we_inbound* inbound);
