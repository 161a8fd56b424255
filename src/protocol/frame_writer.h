// Native-messaging frame writer: a bounded first-in-first-out queue of outbound frames
// that one consumer (the writer thread, or the main thread through drain_once) writes
// to the output stream. The writer thread takes every frame queued when it looks (up to
// WE_FRAME_WRITER_BATCH_BYTES of payload) and writes them with one gathered write of the
// stream where it has one, so a burst of replies costs one system call, not one each. Producers on any thread block while the queue is full; once the
// host begins to stop, they wait only while the consumer still makes progress, so a
// browser that stopped reading cannot hold a stopping producer forever.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/os.h"
#include "platform/thread.h"

inline constexpr uint32_t WE_FRAME_WRITER_SLOTS = 64;
// Queued payload bytes above which producers wait (one frame always fits an empty queue).
inline constexpr size_t WE_FRAME_WRITER_MAX_QUEUED = 0x400000;
// Payload bytes the writer takes out of the queue for one gathered write (at least one
// frame, however large): what is in its hand stays as small as one largest frame.
inline constexpr size_t WE_FRAME_WRITER_BATCH_BYTES = 0x100000;
// Consecutive zero-byte writes after which the output counts as failed. (EINTR is retried
// at once and EAGAIN after a pause of 1 ms, both without limit: a full non-blocking output
// waits like a blocking one.)
inline constexpr int32_t WE_FRAME_WRITER_ZERO_WRITES = 8;

// Results of we_frame_writer_enqueue.
enum we_enqueue_result : int32_t {
  WE_ENQUEUE_OK = 0,
  WE_ENQUEUE_TOO_LARGE = 1,  // payload above WE_FRAME_MAX_PAYLOAD
  WE_ENQUEUE_CLOSED = 2,
  WE_ENQUEUE_FAILED = 3,  // writer failed, or its lock or wait failed
  WE_ENQUEUE_NO_MEMORY = 4,
  WE_ENQUEUE_EMPTY = 5,
  WE_ENQUEUE_STALLED = 6,  // waits are limited and no frame left the queue within the limit
};

struct we_frame_slot {
  unsigned char* frame;  // owned: 4-byte native length prefix, then the payload
  size_t frameSize;      // payloadLength + 4
  size_t payloadLength;
};

struct we_frame_writer {
  we_stream* stream;  // not owned
  we_mutex lock;      // leaf lock: never held while writing or calling out
  we_cond framesAvailable;
  we_cond spaceAvailable;
  we_frame_slot slots[WE_FRAME_WRITER_SLOTS];
  uint32_t head;
  uint32_t count;
  size_t queuedBytes;
  int32_t closed;
  int32_t failed;  // sticky; the ring is empty while set
  int32_t initialised;
  uint64_t lastTakenMs;   // monotonic time the consumer last took a frame (or of init)
  int32_t waitsLimited;   // set by we_frame_writer_limit_waits; never cleared
  uint64_t stallLimitMs;  // while waitsLimited: how long producers wait without progress
  // Set while the writer thread waits for frames: only then does a producer wake it
  // (after unlocking, so the woken thread does not block again on the lock at once).
  int32_t consumerWaiting;
};

// Zeroes the record, attaches the stream (null: none yet), creates the lock and conditions. 0 or -1.
[[nodiscard]] int32_t we_frame_writer_init(we_frame_writer* writer, we_stream* stream);
// Copies the payload into a new frame and queues it; blocks while the queue is full.
[[nodiscard]] we_enqueue_result we_frame_writer_enqueue(we_frame_writer* writer, const void* payload, size_t length);
// A frame for the payload made ahead of time (prefix, then a copy of the payload), for
// we_frame_writer_enqueue_frame; null for an empty or too large payload or on allocation
// failure. Free with we_free.
[[nodiscard]] unsigned char* we_frame_new(const void* payload, size_t length);
// Queues a frame from we_frame_new without allocating: the way a reply still leaves when
// memory has run out. Takes the frame on WE_ENQUEUE_OK only; blocks like enqueue.
[[nodiscard]] we_enqueue_result we_frame_writer_enqueue_frame(we_frame_writer* writer, unsigned char* frame);
// Writer thread body: writes frames until closed and empty (0) or failed (-1). Each round
// takes what is queued (up to the batch limit) and writes it in one writev of the stream
// (one write per frame for a stream without writev), continuing partial writes.
int32_t we_frame_writer_run(we_frame_writer* writer);
// Writes the oldest frame without waiting: 1 written, 0 queue empty, -1 failed (now or before).
int32_t we_frame_writer_drain_once(we_frame_writer* writer);
// From now on a producer waiting for space gives up with WE_ENQUEUE_STALLED once the
// consumer has taken no frame for stall_ms (measured from its last take, so a writer that
// has been stuck for long releases producers at once). Waiting producers re-check at once.
// Called when the host begins to stop: until then, waits for a slow reader are unlimited.
void we_frame_writer_limit_waits(we_frame_writer* writer, uint64_t stall_ms);
// Refuses further frames; queued frames are still written.
void we_frame_writer_close(we_frame_writer* writer);
[[nodiscard]] bool we_frame_writer_failed(we_frame_writer* writer);
// Frees queued frames and the primitives. Accepts null and an uninitialised record; safe twice.
void we_frame_writer_destroy(we_frame_writer* writer);
