// The transceive command (4) and the route of acknowledgements. The handler verifies a
// signed command against the connection's security session on the main thread, reserves a
// place in the transaction runner, consumes the session counter and queues the work: the
// runner sends the final reply (and any fingerprint prompts). Nothing in a request runs
// unless its signature verifies, and each counter runs at most once.
#pragma once

#include "protocol/protocol.h"

// Reason word of a transceive refused because eight transactions wait already.
inline constexpr const char* WE_REASON_TRANSACTION_QUEUE_FULL = "transaction_queue_full";

// (reply, false) when it answers at once; (null, true) when the transaction was queued
// and the runner answers. Context: the dispatch context.
[[nodiscard]] we_handler_result we_command_transceive(void* context, we_inbound* request);

// The acknowledgement route of the dispatch context (its acknowledge slot): releases the
// caller's waiting fingerprint prompt with (null, true), otherwise invalid_request
// "acknowledgement_not_pending" with the acknowledgement's "i".
[[nodiscard]] we_handler_result we_command_acknowledge(void* context, we_inbound* acknowledgement);
