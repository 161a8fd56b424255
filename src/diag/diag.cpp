#include "diag/diag.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

we_diag_state_t we_diag_state = {"unknown", "unknown"};

namespace {

// The installed sink and its context, published as one pair under a sequence count (a
// seqlock): the count is odd while an installation is in progress, and a reader that saw it
// odd or changed reads again. Emitting takes no lock and never waits for more than the two
// stores of an installation; installations, which are rare, exclude one another. Every
// access is sequentially consistent, which keeps the argument simple (and needs no fences,
// which thread checkers cannot follow).
struct SinkSlot {
  std::atomic<uint32_t> sequence{0};
  std::atomic<we_diag_sink_fn> sink{nullptr};  // null: we_diag_default_sink
  std::atomic<void*> context{nullptr};
};
SinkSlot g_sink;

struct SinkPair {
  we_diag_sink_fn sink;
  void* context;
};

SinkPair read_sink() {
  for (;;) {
    const uint32_t before = g_sink.sequence.load();
    if ((before & 1u) != 0) continue;  // an installation is in progress
    const SinkPair pair{g_sink.sink.load(), g_sink.context.load()};
    if (g_sink.sequence.load() == before) return pair;
  }
}

void install_sink(we_diag_sink_fn sink, void* context) {
  uint32_t sequence = g_sink.sequence.load();
  for (;;) {
    if ((sequence & 1u) != 0) {
      sequence = g_sink.sequence.load();
      continue;
    }
    if (g_sink.sequence.compare_exchange_weak(sequence, sequence + 1)) break;
  }
  g_sink.sink.store(sink);
  g_sink.context.store(context);
  g_sink.sequence.store(sequence + 2);
}

constexpr const char* kEventNames[WE_DIAG_EVENT_COUNT] = {
    "host_started",           "frame_received",
    "frame_rejected",         "frame_sent",
    "reply_replaced_too_large", "request_rejected",
    "shutdown_complete",      "fatal_invalid_streams",
    "fatal_dependency",       "fatal_input_error",
    "fatal_write_failure",    "fatal_internal",
    "pcsc_context_established", "pcsc_watch_pnp",
    "pcsc_watch_fallback",    "pcsc_service_lost",
    "pcsc_recovery_retry",    "pcsc_service_recovered",
    "fatal_pcsc_unavailable", "key_store_unavailable",
    "transaction_queued",     "transaction_waiting_ack",
    "transaction_resumed",    "trace_refused",
    "trace_enabled",          "trace_cap_reached",
    "trace_expired",          "trace_closed",
    "trace_stale_removed",    "host_confined",
    "shutdown_stuck",
};

constexpr size_t kCorrelationWhole = 128;  // ids up to this length are kept whole
constexpr size_t kCorrelationKept = 125;   // longer ids keep this many bytes plus "…"
constexpr char kEllipsis[] = "\xE2\x80\xA6";
static_assert(kCorrelationKept + sizeof kEllipsis - 1 <= kCorrelationWhole);

// A line assembled in a fixed buffer; every append is cut at the end.
struct Line {
  char buf[WE_DIAG_LINE_MAX];
  size_t len = 0;

  void append(const char* text, size_t n) {
    const size_t room = (WE_DIAG_LINE_MAX - 1) - len;
    if (n > room) n = room;
    std::memcpy(buf + len, text, n);
    len += n;
  }
  void append(const char* text) { append(text, std::strlen(text)); }

  // A number in decimal, formatted into a 64-byte scratch buffer first. Written out here
  // rather than with snprintf, which was a third of the cost of a line.
  void append_unsigned(uint64_t value) { append_number(value, false); }
  void append_signed(int64_t value) {
    const bool negative = value < 0;
    // The magnitude in unsigned arithmetic, so that the most negative value has one too.
    const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    append_number(magnitude, negative);
  }

 private:
  void append_number(uint64_t magnitude, bool negative) {
    char scratch[64];
    size_t start = sizeof scratch;
    do {
      scratch[--start] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (negative) scratch[--start] = '-';
    append(scratch + start, sizeof scratch - start);
  }
};

bool passes_unchanged(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' ||
         c == '-';
}

// Sanitised correlation id into out (at least 129 bytes incl. terminator).
size_t sanitise_correlation(const char* id, char* out) {
  const size_t length = std::strlen(id);
  const size_t used = length <= kCorrelationWhole ? length : kCorrelationKept;
  for (size_t i = 0; i < used; ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    out[i] = passes_unchanged(c) ? static_cast<char>(c) : '_';
  }
  size_t n = used;
  if (length > kCorrelationWhole) {
    std::memcpy(out + n, kEllipsis, 3);
    n += 3;
  }
  out[n] = '\0';
  return n;
}

const char* severity_word(int32_t severity) {
  switch (severity) {
    case WE_DIAG_WARNING:
      return "warning";
    case WE_DIAG_ERROR:
      return "error";
    default:
      return "info";
  }
}

// Lines held by one thread (we_diag_hold): their bytes back to back and each one's length
// (a line cut at the length limit has no newline, so the lengths mark the lines).
struct Held {
  bool holding = false;
  size_t length = 0;
  uint32_t lines = 0;
  char bytes[WE_DIAG_HELD_BYTES];
  uint16_t lineLength[WE_DIAG_HELD_BYTES / 32];  // a line is longer than 32 bytes
};
static_assert(WE_DIAG_LINE_MAX <= WE_DIAG_HELD_BYTES, "a whole line fits the held buffer");
static_assert(WE_DIAG_HELD_BYTES <= UINT16_MAX + 1u, "line lengths fit");
thread_local Held t_held;

void write_held() {
  Held& held = t_held;
  if (held.lines == 0) return;
  const SinkPair installed = read_sink();
  if (installed.sink == nullptr) {
    we_diag_default_sink(nullptr, held.bytes, held.length);
  } else {
    size_t offset = 0;
    for (uint32_t i = 0; i < held.lines; ++i) {
      installed.sink(installed.context, held.bytes + offset, held.lineLength[i]);
      offset += held.lineLength[i];
    }
  }
  held.length = 0;
  held.lines = 0;
}

// Keeps one finished line of this holding thread, writing what is kept first when it
// would not fit.
void keep_line(const char* line, size_t length) {
  Held& held = t_held;
  constexpr uint32_t kMostLines = sizeof held.lineLength / sizeof held.lineLength[0];
  if (held.length + length > WE_DIAG_HELD_BYTES || held.lines == kMostLines) write_held();
  std::memcpy(held.bytes + held.length, line, length);
  held.length += length;
  held.lineLength[held.lines++] = static_cast<uint16_t>(length);
}

void copy_version(char* destination, const char* source) {
  if (source == nullptr) source = "unknown";
  size_t n = std::strlen(source);
  if (n > WE_DIAG_VERSION_MAX - 1) n = WE_DIAG_VERSION_MAX - 1;
  std::memcpy(destination, source, n);
  destination[n] = '\0';
}

}  // namespace

const char* we_diag_event_name(uint32_t event) {
  return event < WE_DIAG_EVENT_COUNT ? kEventNames[event] : kEventNames[WE_DIAG_FATAL_INTERNAL];
}

void we_diag_emit(int32_t severity, uint32_t event, const we_diag_fields* fields) {
  if (event >= WE_DIAG_EVENT_COUNT) {
    event = WE_DIAG_FATAL_INTERNAL;
    severity = WE_DIAG_ERROR;
  }
  Line line;
  line.append("event=");
  line.append(kEventNames[event]);
  line.append(" severity=");
  line.append(severity_word(severity));
  if (fields != nullptr) {
    const we_diag_fields& f = *fields;
    if (f.hasFrameBytes) {
      line.append(" frameBytes=");
      line.append_unsigned(f.frameBytes);
    }
    if (f.direction == WE_DIAG_DIRECTION_IN) line.append(" direction=in");
    if (f.direction == WE_DIAG_DIRECTION_OUT) line.append(" direction=out");
    if (f.hasCommand) {
      line.append(" command=");
      line.append_unsigned(f.command);
    }
    if (f.correlationId != nullptr) {
      char id[kCorrelationWhole + 1];  // a cut id is 125 bytes plus the 3-byte ellipsis
      const size_t n = sanitise_correlation(f.correlationId, id);
      line.append(" correlationId=");
      line.append(id, n);
    }
    if (f.errorCode != nullptr) {
      line.append(" errorCode=");
      line.append(f.errorCode);
    }
    if (f.pcscOperation != nullptr) {
      line.append(" pcscOperation=");
      line.append(f.pcscOperation);
    }
    if (f.hasPcscCode) {
      line.append(" pcscCode=");
      line.append_signed(f.pcscCode);
    }
    if (f.reason != nullptr) {
      line.append(" reason=");
      line.append(f.reason);
    }
    if (f.hasElapsedMs) {
      line.append(" elapsedMs=");
      line.append_unsigned(f.elapsedMs);
    }
    if (f.hasExitCode) {
      line.append(" exitCode=");
      line.append_signed(f.exitCode);
    }
  }
  line.append(" bridge=");
  line.append(we_diag_state.bridgeVersion);
  line.append(" contract=");
  line.append(we_diag_state.contractVersion);
  line.append("\n", 1);
  if (t_held.holding) {
    keep_line(line.buf, line.len);
    return;
  }
  const SinkPair installed = read_sink();
  const we_diag_sink_fn sink = installed.sink != nullptr ? installed.sink : we_diag_default_sink;
  sink(installed.context, line.buf, line.len);
}

void we_diag_set_versions(const char* bridge_version, const char* contract_version) {
  copy_version(we_diag_state.bridgeVersion, bridge_version);
  copy_version(we_diag_state.contractVersion, contract_version);
}

void we_diag_default_sink(void*, const char* line, size_t length) {
  // One write per line; a failure or short write is not retried (logging never stalls the host).
  const ssize_t ignored = ::write(2, line, length);
  (void)ignored;
}

void we_diag_set_sink(we_diag_sink_fn sink, void* context) { install_sink(sink, context); }

void we_diag_hold() { t_held.holding = true; }

void we_diag_flush() { write_held(); }

void we_diag_hold_end() {
  write_held();
  t_held.holding = false;
}
