#include "protocol/frame_writer.h"

#include <cerrno>
#include <sodium.h>

#include <climits>
#include <ctime>
#include <cstring>

#include "platform/alloc.h"
#include "protocol/frame_reader.h"

namespace {

// Replies carry session values (a connection's nonce, card data): every frame is wiped
// before its block goes back to the heap, written or discarded.
void release_frame(we_frame_slot* slot) {
  if (slot->frame != nullptr) {
    sodium_memzero(slot->frame, slot->frameSize);
    we_free(slot->frame);
  }
  *slot = we_frame_slot{};
}

void free_queue_locked(we_frame_writer* writer) {
  for (uint32_t i = 0; i < writer->count; ++i) {
    release_frame(&writer->slots[(writer->head + i) % WE_FRAME_WRITER_SLOTS]);
  }
  writer->head = 0;
  writer->count = 0;
  writer->queuedBytes = 0;
}

// Frames taken out of the ring for one gathered write: at most the ring's 64 and at most
// IOV_MAX, so that one writev can take them all.
#ifdef IOV_MAX
constexpr uint32_t kBatchMax = WE_FRAME_WRITER_SLOTS < IOV_MAX ? WE_FRAME_WRITER_SLOTS : IOV_MAX;
#else
constexpr uint32_t kBatchMax = WE_FRAME_WRITER_SLOTS < 16 ? WE_FRAME_WRITER_SLOTS : 16;  // POSIX minimum
#endif
static_assert(WE_FRAME_WRITER_BATCH_BYTES >= WE_FRAME_MAX_PAYLOAD, "one largest frame fits a batch");

struct Batch {
  we_frame_slot frames[kBatchMax];
  uint32_t count = 0;
};

void release_batch(Batch* batch) {
  for (uint32_t i = 0; i < batch->count; ++i) release_frame(&batch->frames[i]);
  batch->count = 0;
}

// Takes the oldest entries out of the ring (lock held, count > 0): at least one, then as
// many as fit the batch limits, and makes room for producers.
void take_batch_locked(we_frame_writer* writer, Batch* batch, uint32_t most) {
  size_t bytes = 0;
  batch->count = 0;
  while (writer->count > 0 && batch->count < most) {
    we_frame_slot* slot = &writer->slots[writer->head];
    if (batch->count > 0 && bytes + slot->payloadLength > WE_FRAME_WRITER_BATCH_BYTES) break;
    bytes += slot->payloadLength;
    batch->frames[batch->count++] = *slot;
    *slot = we_frame_slot{};
    writer->head = (writer->head + 1) % WE_FRAME_WRITER_SLOTS;
    writer->count -= 1;
    writer->queuedBytes -= batch->frames[batch->count - 1].payloadLength;
  }
  writer->lastTakenMs = we_os_monotonic_ms();
  // Several slots may have come free: every waiting producer re-checks.
  if (batch->count == 1) {
    we_cond_signal(&writer->spaceAvailable);
  } else {
    we_cond_broadcast(&writer->spaceAvailable);
  }
}

// Waits for space (lock held). WE_ENQUEUE_OK woken, WE_ENQUEUE_STALLED when waits are
// limited and the consumer made no progress within the limit, WE_ENQUEUE_FAILED when the
// wait failed.
we_enqueue_result wait_for_space_locked(we_frame_writer* writer) {
  if (writer->waitsLimited == 0) {
    return we_cond_wait(&writer->spaceAvailable, &writer->lock) == 0 ? WE_ENQUEUE_OK : WE_ENQUEUE_FAILED;
  }
  const uint64_t now = we_os_monotonic_ms();
  const uint64_t idle = now > writer->lastTakenMs ? now - writer->lastTakenMs : 0;
  if (idle >= writer->stallLimitMs) return WE_ENQUEUE_STALLED;
  return we_cond_wait_timeout(&writer->spaceAvailable, &writer->lock, writer->stallLimitMs - idle) < 0
             ? WE_ENQUEUE_FAILED
             : WE_ENQUEUE_OK;
}

// One gathered write through the stream; a stream without writev writes the first buffer.
ssize_t write_some(we_stream* stream, const struct iovec* buffers, int count) {
  if (stream->writev != nullptr) return stream->writev(stream->context, buffers, count);
  return stream->write(stream->context, buffers[0].iov_base, buffers[0].iov_len);
}

// A full non-blocking output (the browser may make its pipe non-blocking) reports EAGAIN:
// the writer waits as a blocking write would, instead of failing the host over a slow
// reader. The pause stays short so the output resumes soon after the reader does.
void pause_for_room() {
  struct timespec pause {0, 1000000};  // 1 ms
  (void)nanosleep(&pause, nullptr);
}

// Writes every frame of the batch whole and in order, continuing after partial writes
// (which may end inside any frame). EINTR is retried at once, EAGAIN after a pause, both
// without limit; a zero result is retried up to seven times in a row.
bool write_batch(we_frame_writer* writer, const Batch& batch) {
  we_stream* stream = writer->stream;
  if (stream == nullptr || (stream->write == nullptr && stream->writev == nullptr)) return false;
  struct iovec buffers[kBatchMax];
  for (uint32_t i = 0; i < batch.count; ++i) {
    buffers[i].iov_base = batch.frames[i].frame;
    buffers[i].iov_len = batch.frames[i].frameSize;
  }
  uint32_t first = 0;  // the first buffer not yet written whole
  int32_t stuck = 0;
  while (first < batch.count) {
    const ssize_t n = write_some(stream, buffers + first, static_cast<int>(batch.count - first));
    if (n > 0) {
      stuck = 0;
      size_t advanced = static_cast<size_t>(n);
      while (advanced > 0 && first < batch.count) {
        if (advanced >= buffers[first].iov_len) {
          advanced -= buffers[first].iov_len;
          first += 1;
        } else {
          buffers[first].iov_base = static_cast<unsigned char*>(buffers[first].iov_base) + advanced;
          buffers[first].iov_len -= advanced;
          advanced = 0;
        }
      }
    } else if (n == 0) {
      if (++stuck >= WE_FRAME_WRITER_ZERO_WRITES) return false;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pause_for_room();
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Sticky failure: discard everything, release every waiter and stop the main thread's read.
void fail(we_frame_writer* writer, Batch* in_hand) {
  if (in_hand != nullptr) release_batch(in_hand);
  we_mutex_lock(&writer->lock);
  writer->failed = 1;
  free_queue_locked(writer);
  we_cond_broadcast(&writer->spaceAvailable);
  we_cond_broadcast(&writer->framesAvailable);
  we_mutex_unlock(&writer->lock);
  (void)we_os_input_cancel();
}

// Writes one taken batch and releases it; a failed write makes the writer fail.
bool write_and_release(we_frame_writer* writer, Batch* batch) {
  if (!write_batch(writer, *batch)) {
    fail(writer, batch);
    return false;
  }
  release_batch(batch);
  return true;
}

}  // namespace

int32_t we_frame_writer_init(we_frame_writer* writer, we_stream* stream) {
  if (writer == nullptr) return -1;
  std::memset(writer, 0, sizeof *writer);
  writer->stream = stream;
  writer->lastTakenMs = we_os_monotonic_ms();
  if (we_mutex_init(&writer->lock) != 0) return -1;
  if (we_cond_init(&writer->framesAvailable) != 0) {
    we_mutex_destroy(&writer->lock);
    return -1;
  }
  if (we_cond_init(&writer->spaceAvailable) != 0) {
    we_cond_destroy(&writer->framesAvailable);
    we_mutex_destroy(&writer->lock);
    return -1;
  }
  writer->initialised = 1;
  return 0;
}

namespace {

// Waits for room for a payload of `length` bytes; on WE_ENQUEUE_OK the lock is held.
we_enqueue_result lock_with_room(we_frame_writer* writer, size_t length) {
  if (we_mutex_lock(&writer->lock) != 0) return WE_ENQUEUE_FAILED;
  for (;;) {
    if (writer->closed != 0) {
      const we_enqueue_result status = writer->failed != 0 ? WE_ENQUEUE_FAILED : WE_ENQUEUE_CLOSED;
      we_mutex_unlock(&writer->lock);
      return status;
    }
    if (writer->failed != 0) {
      we_mutex_unlock(&writer->lock);
      return WE_ENQUEUE_FAILED;
    }
    if (writer->count < WE_FRAME_WRITER_SLOTS && writer->queuedBytes + length <= WE_FRAME_WRITER_MAX_QUEUED)
      return WE_ENQUEUE_OK;
    const we_enqueue_result waited = wait_for_space_locked(writer);
    if (waited != WE_ENQUEUE_OK) {
      we_mutex_unlock(&writer->lock);
      return waited;
    }
  }
}

// Puts the frame in the next slot and unlocks.
void queue_and_unlock(we_frame_writer* writer, unsigned char* frame, size_t length) {
  we_frame_slot* slot = &writer->slots[(writer->head + writer->count) % WE_FRAME_WRITER_SLOTS];
  *slot = we_frame_slot{frame, length + WE_FRAME_PREFIX_BYTES, length};
  writer->count += 1;
  writer->queuedBytes += length;
  // The writer registered as a waiter before it let go of the lock, so a signal after
  // unlocking still reaches it.
  const bool wake = writer->consumerWaiting != 0;
  we_mutex_unlock(&writer->lock);
  if (wake) we_cond_signal(&writer->framesAvailable);
}

}  // namespace

unsigned char* we_frame_new(const void* payload, size_t length) {
  if (payload == nullptr || length == 0 || length > WE_FRAME_MAX_PAYLOAD) return nullptr;
  // Prefix and payload in one block so that a frame usually leaves in one write.
  auto* frame = static_cast<unsigned char*>(we_malloc(length + WE_FRAME_PREFIX_BYTES));
  if (frame == nullptr) return nullptr;
  const uint32_t prefix = static_cast<uint32_t>(length);
  std::memcpy(frame, &prefix, sizeof prefix);
  std::memcpy(frame + WE_FRAME_PREFIX_BYTES, payload, length);
  return frame;
}

we_enqueue_result we_frame_writer_enqueue(we_frame_writer* writer, const void* payload, size_t length) {
  if (length == 0) return WE_ENQUEUE_EMPTY;
  if (length > WE_FRAME_MAX_PAYLOAD) return WE_ENQUEUE_TOO_LARGE;
  if (writer == nullptr || writer->initialised == 0 || payload == nullptr) return WE_ENQUEUE_FAILED;
  const we_enqueue_result room = lock_with_room(writer, length);
  if (room != WE_ENQUEUE_OK) return room;
  unsigned char* frame = we_frame_new(payload, length);
  if (frame == nullptr) {
    we_mutex_unlock(&writer->lock);
    return WE_ENQUEUE_NO_MEMORY;
  }
  queue_and_unlock(writer, frame, length);
  return WE_ENQUEUE_OK;
}

we_enqueue_result we_frame_writer_enqueue_frame(we_frame_writer* writer, unsigned char* frame) {
  if (writer == nullptr || writer->initialised == 0 || frame == nullptr) return WE_ENQUEUE_FAILED;
  uint32_t length = 0;
  std::memcpy(&length, frame, sizeof length);
  if (length == 0) return WE_ENQUEUE_EMPTY;
  if (length > WE_FRAME_MAX_PAYLOAD) return WE_ENQUEUE_TOO_LARGE;
  const we_enqueue_result room = lock_with_room(writer, length);
  if (room != WE_ENQUEUE_OK) return room;
  queue_and_unlock(writer, frame, length);
  return WE_ENQUEUE_OK;
}

int32_t we_frame_writer_run(we_frame_writer* writer) {
  if (writer == nullptr || writer->initialised == 0) return -1;
  for (;;) {
    if (we_mutex_lock(&writer->lock) != 0) {
      fail(writer, nullptr);
      return -1;
    }
    while (writer->count == 0) {
      if (writer->closed != 0) {
        int32_t status = writer->failed != 0 ? -1 : 0;
        we_mutex_unlock(&writer->lock);
        return status;
      }
      if (writer->failed != 0) {
        we_mutex_unlock(&writer->lock);
        return -1;
      }
      writer->consumerWaiting = 1;
      const int32_t waited = we_cond_wait(&writer->framesAvailable, &writer->lock);
      writer->consumerWaiting = 0;
      if (waited != 0) {
        we_mutex_unlock(&writer->lock);
        fail(writer, nullptr);
        return -1;
      }
    }
    if (writer->failed != 0) {
      we_mutex_unlock(&writer->lock);
      return -1;
    }
    Batch batch;
    take_batch_locked(writer, &batch, kBatchMax);
    we_mutex_unlock(&writer->lock);
    if (!write_and_release(writer, &batch)) return -1;
  }
}

int32_t we_frame_writer_drain_once(we_frame_writer* writer) {
  if (writer == nullptr || writer->initialised == 0) return -1;
  if (we_mutex_lock(&writer->lock) != 0) return -1;
  if (writer->failed != 0) {
    we_mutex_unlock(&writer->lock);
    return -1;
  }
  if (writer->count == 0) {
    we_mutex_unlock(&writer->lock);
    return 0;
  }
  Batch batch;
  take_batch_locked(writer, &batch, 1);
  we_mutex_unlock(&writer->lock);
  return write_and_release(writer, &batch) ? 1 : -1;
}

void we_frame_writer_limit_waits(we_frame_writer* writer, uint64_t stall_ms) {
  if (writer == nullptr || writer->initialised == 0) return;
  we_mutex_lock(&writer->lock);
  writer->waitsLimited = 1;
  writer->stallLimitMs = stall_ms;
  we_cond_broadcast(&writer->spaceAvailable);
  we_mutex_unlock(&writer->lock);
}

void we_frame_writer_close(we_frame_writer* writer) {
  if (writer == nullptr || writer->initialised == 0) return;
  we_mutex_lock(&writer->lock);
  writer->closed = 1;
  we_cond_broadcast(&writer->framesAvailable);
  we_cond_broadcast(&writer->spaceAvailable);
  we_mutex_unlock(&writer->lock);
}

bool we_frame_writer_failed(we_frame_writer* writer) {
  if (writer == nullptr || writer->initialised == 0) return false;
  we_mutex_lock(&writer->lock);
  bool failed = writer->failed != 0;
  we_mutex_unlock(&writer->lock);
  return failed;
}

void we_frame_writer_destroy(we_frame_writer* writer) {
  if (writer == nullptr || writer->initialised == 0) return;
  free_queue_locked(writer);
  we_cond_destroy(&writer->spaceAvailable);
  we_cond_destroy(&writer->framesAvailable);
  we_mutex_destroy(&writer->lock);
  writer->initialised = 0;
}
