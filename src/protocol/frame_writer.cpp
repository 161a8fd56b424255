#include "protocol/frame_writer.h"

#include <cerrno>
#include <sodium.h>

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

// Takes the oldest entry out of the ring (lock held, count > 0) and makes room for producers.
we_frame_slot take_oldest_locked(we_frame_writer* writer) {
  we_frame_slot* slot = &writer->slots[writer->head];
  we_frame_slot taken = *slot;
  *slot = we_frame_slot{};
  writer->head = (writer->head + 1) % WE_FRAME_WRITER_SLOTS;
  writer->count -= 1;
  writer->queuedBytes -= taken.payloadLength;
  writer->lastTakenMs = we_os_monotonic_ms();
  we_cond_signal(&writer->spaceAvailable);
  return taken;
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

// Writes the whole frame. EINTR and up to seven zero results in a row are retried.
bool write_frame(we_frame_writer* writer, const we_frame_slot& slot) {
  we_stream* stream = writer->stream;
  if (stream == nullptr || stream->write == nullptr) return false;
  size_t done = 0;
  int32_t zeros = 0;
  while (done < slot.frameSize) {
    ssize_t n = stream->write(stream->context, slot.frame + done, slot.frameSize - done);
    if (n > 0) {
      done += static_cast<size_t>(n) < slot.frameSize - done ? static_cast<size_t>(n) : slot.frameSize - done;
      zeros = 0;
    } else if (n == 0) {
      if (++zeros >= WE_FRAME_WRITER_ZERO_WRITES) return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Sticky failure: discard everything, release every waiter and stop the main thread's read.
void fail(we_frame_writer* writer, we_frame_slot* in_hand) {
  if (in_hand != nullptr) release_frame(in_hand);
  we_mutex_lock(&writer->lock);
  writer->failed = 1;
  free_queue_locked(writer);
  we_cond_broadcast(&writer->spaceAvailable);
  we_cond_broadcast(&writer->framesAvailable);
  we_mutex_unlock(&writer->lock);
  (void)we_os_input_cancel();
}

// Writes one taken frame and releases it; a failed write makes the writer fail.
bool write_and_release(we_frame_writer* writer, we_frame_slot* slot) {
  if (!write_frame(writer, *slot)) {
    fail(writer, slot);
    return false;
  }
  release_frame(slot);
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

we_enqueue_result we_frame_writer_enqueue(we_frame_writer* writer, const void* payload, size_t length) {
  if (length == 0) return WE_ENQUEUE_EMPTY;
  if (length > WE_FRAME_MAX_PAYLOAD) return WE_ENQUEUE_TOO_LARGE;
  if (writer == nullptr || writer->initialised == 0 || payload == nullptr) return WE_ENQUEUE_FAILED;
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
    if (writer->count < WE_FRAME_WRITER_SLOTS && writer->queuedBytes + length <= WE_FRAME_WRITER_MAX_QUEUED) break;
    const we_enqueue_result waited = wait_for_space_locked(writer);
    if (waited != WE_ENQUEUE_OK) {
      we_mutex_unlock(&writer->lock);
      return waited;
    }
  }
  // Prefix and payload in one block so that a frame usually leaves in one write.
  auto* frame = static_cast<unsigned char*>(we_malloc(length + WE_FRAME_PREFIX_BYTES));
  if (frame == nullptr) {
    we_mutex_unlock(&writer->lock);
    return WE_ENQUEUE_NO_MEMORY;
  }
  uint32_t prefix = static_cast<uint32_t>(length);
  std::memcpy(frame, &prefix, sizeof prefix);
  std::memcpy(frame + WE_FRAME_PREFIX_BYTES, payload, length);
  we_frame_slot* slot = &writer->slots[(writer->head + writer->count) % WE_FRAME_WRITER_SLOTS];
  *slot = we_frame_slot{frame, length + WE_FRAME_PREFIX_BYTES, length};
  writer->count += 1;
  writer->queuedBytes += length;
  we_cond_signal(&writer->framesAvailable);
  we_mutex_unlock(&writer->lock);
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
      if (we_cond_wait(&writer->framesAvailable, &writer->lock) != 0) {
        we_mutex_unlock(&writer->lock);
        fail(writer, nullptr);
        return -1;
      }
    }
    if (writer->failed != 0) {
      we_mutex_unlock(&writer->lock);
      return -1;
    }
    we_frame_slot slot = take_oldest_locked(writer);
    we_mutex_unlock(&writer->lock);
    if (!write_and_release(writer, &slot)) return -1;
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
  we_frame_slot slot = take_oldest_locked(writer);
  we_mutex_unlock(&writer->lock);
  return write_and_release(writer, &slot) ? 1 : -1;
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
