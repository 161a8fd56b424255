// The one-line-per-event diagnostic log on standard error. No allocation, no lock.
// A thread that emits many lines in quick succession (the request loop) may hold its lines
// and write them together: see we_diag_hold.
#pragma once

#include <cstddef>
#include <cstdint>

enum we_diag_event : uint32_t {
  WE_DIAG_HOST_STARTED = 0,
  WE_DIAG_FRAME_RECEIVED = 1,
  WE_DIAG_FRAME_REJECTED = 2,
  WE_DIAG_FRAME_SENT = 3,
  WE_DIAG_REPLY_REPLACED_TOO_LARGE = 4,
  WE_DIAG_REQUEST_REJECTED = 5,
  WE_DIAG_SHUTDOWN_COMPLETE = 6,
  WE_DIAG_FATAL_INVALID_STREAMS = 7,
  WE_DIAG_FATAL_DEPENDENCY = 8,
  WE_DIAG_FATAL_INPUT_ERROR = 9,
  WE_DIAG_FATAL_WRITE_FAILURE = 10,
  WE_DIAG_FATAL_INTERNAL = 11,
  WE_DIAG_PCSC_CONTEXT_ESTABLISHED = 12,
  WE_DIAG_PCSC_WATCH_PNP = 13,
  WE_DIAG_PCSC_WATCH_FALLBACK = 14,
  WE_DIAG_PCSC_SERVICE_LOST = 15,
  WE_DIAG_PCSC_RECOVERY_RETRY = 16,
  WE_DIAG_PCSC_SERVICE_RECOVERED = 17,
  WE_DIAG_FATAL_PCSC_UNAVAILABLE = 18,
  WE_DIAG_KEY_STORE_UNAVAILABLE = 19,
  WE_DIAG_TRANSACTION_QUEUED = 20,
  WE_DIAG_TRANSACTION_WAITING_ACK = 21,
  WE_DIAG_TRANSACTION_RESUMED = 22,
  WE_DIAG_TRACE_REFUSED = 23,
  WE_DIAG_TRACE_ENABLED = 24,
  WE_DIAG_TRACE_CAP_REACHED = 25,
  WE_DIAG_TRACE_EXPIRED = 26,
  WE_DIAG_TRACE_CLOSED = 27,
  WE_DIAG_TRACE_STALE_REMOVED = 28,
  WE_DIAG_HOST_CONFINED = 29,  // reason when a confinement step is missing
  WE_DIAG_SHUTDOWN_STUCK = 30,  // reason names the stage that outlived the exit deadline
  WE_DIAG_EVENT_COUNT = 31,
};

enum : int32_t {
  WE_DIAG_INFO = 0,
  WE_DIAG_WARNING = 1,
  WE_DIAG_ERROR = 2,
};

enum : int32_t {
  WE_DIAG_DIRECTION_NONE = 0,
  WE_DIAG_DIRECTION_IN = 1,
  WE_DIAG_DIRECTION_OUT = 2,
};

// Optional fields of one event; zero it and set only what should be shown.
struct we_diag_fields {
  bool hasFrameBytes;
  size_t frameBytes;
  int32_t direction;
  bool hasCommand;
  uint32_t command;
  const char* correlationId;
  const char* errorCode;
  const char* pcscOperation;
  bool hasPcscCode;
  int64_t pcscCode;
  const char* reason;
  bool hasElapsedMs;
  uint64_t elapsedMs;
  bool hasExitCode;
  int32_t exitCode;
};

inline constexpr size_t WE_DIAG_LINE_MAX = 1024;
inline constexpr size_t WE_DIAG_VERSION_MAX = 32;

using we_diag_sink_fn = void (*)(void* context, const char* line, size_t length);

// The version texts of every line (set at start-up, before other threads log). The sink
// lives apart: see we_diag_set_sink.
struct we_diag_state_t {
  char bridgeVersion[WE_DIAG_VERSION_MAX];
  char contractVersion[WE_DIAG_VERSION_MAX];
};

extern we_diag_state_t we_diag_state;

const char* we_diag_event_name(uint32_t event);
void we_diag_emit(int32_t severity, uint32_t event, const we_diag_fields* fields);
// Null means "unknown"; each is cut to 31 bytes.
void we_diag_set_versions(const char* bridge_version, const char* contract_version);
void we_diag_default_sink(void* context, const char* line, size_t length);
// Tests capture lines here; null restores the default sink. The sink and its context are
// published together: an emit on another thread uses either the old pair or the new one,
// never a mix. (The caller keeps the old context alive until no emit can still be using it.)
void we_diag_set_sink(we_diag_sink_fn sink, void* context);

// Bytes of held lines written at once: a write of at most PIPE_BUF bytes to a pipe is
// never split or mixed with another writer's, so held lines stay whole in the log.
inline constexpr size_t WE_DIAG_HELD_BYTES = 4096;
// From now on the lines this thread emits are kept, in order, in a per-thread buffer
// instead of being written one by one; they are written when the thread calls
// we_diag_flush or we_diag_hold_end, or when the next line would not fit the buffer.
// With the default sink the kept lines leave in one write of standard error; another
// sink still receives one call per line. Other threads are not affected.
void we_diag_hold();
// Writes the lines this thread kept (nothing when none); the thread keeps holding.
void we_diag_flush();
// Writes the lines this thread kept and ends holding. Safe when not holding.
void we_diag_hold_end();
