/*
 * Reads length-prefixed frames from one stream through a 4096-byte read-ahead buffer, as a state
 * machine that goes from PREFIX to BODY or SKIP and back to PREFIX. The state, the partial prefix
 * and the skip count live in the reader, so one call can resume a skip that an earlier call began.
 * Each accepted payload gets its own heap block; the block is wiped and freed at the start of the
 * next call or by destroy, so a caller must finish with result data first. An end of input, a read
 * error or a failed allocation is sticky: finish stores it and every later call repeats it.
 */
#include "protocol/frame_reader.h"

#include <cerrno>
#include <cstring>

#include <sodium.h>

#include "platform/alloc.h"

namespace {

// Requests carry session values (the signature's nonce and card identity): the body is
// wiped before its buffer goes back to the heap.
void release_body(we_frame_reader* reader) {
  if (reader->body != nullptr) {
    sodium_memzero(reader->body, reader->bodyLength);
    we_free(reader->body);
  }
  // The counters are reset even with no body, so destroy followed by next sees a clean state.
  reader->body = nullptr;
  reader->bodyLength = 0;
  reader->bodyHave = 0;
}

// Outcome of one attempt to get more input.
enum : int32_t { FILL_OK = 0, FILL_END = 1, FILL_ERROR = 2 };

void finish(we_frame_reader* reader, we_frame_result* result, int32_t kind, uint32_t code) {
  // Stored first, so the early return on ended in we_frame_reader_next replays exactly this
  // result.
  reader->endResult = we_frame_result{kind, code, nullptr, 0};
  reader->ended = true;
  *result = reader->endResult;
}

// One read from the stream, retried on EINTR. Sets *error on failure.
int32_t read_some(we_frame_reader* reader, void* into, size_t capacity, ssize_t* got, int* error) {
  if (reader->stream == nullptr || reader->stream->read == nullptr) {
    *error = EBADF;
    return FILL_ERROR;
  }
  for (;;) {
    // Clearing errno means a stale value from an earlier call cannot pass as this read's error.
    errno = 0;
    ssize_t n = reader->stream->read(reader->stream->context, into, capacity);
    if (n > 0) {
      // Without this check bodyHave or bufferFill could pass their buffer's end.
      if (static_cast<size_t>(n) > capacity) {  // a stream claiming more than it was given
        *error = EIO;
        return FILL_ERROR;
      }
      *got = n;
      return FILL_OK;
    }
    if (n == 0) return FILL_END;
    if (errno == EINTR) continue;
    // A failing stream that forgot errno still has to end the reader as an error.
    *error = errno != 0 ? errno : EIO;
    return FILL_ERROR;
  }
}

// Refills the empty read-ahead buffer.
int32_t refill(we_frame_reader* reader, int* error) {
  ssize_t got = 0;
  // Called only once every buffered byte is consumed, so reading from the buffer's start loses
  // nothing.
  int32_t status = read_some(reader, reader->buffer, sizeof reader->buffer, &got, error);
  if (status == FILL_OK) {
    reader->bufferFill = static_cast<size_t>(got);
    reader->bufferPos = 0;
  }
  return status;
}

size_t buffered(const we_frame_reader* reader) { return reader->bufferFill - reader->bufferPos; }

// Ends the reader after a failed fill: end of input with the given code, or the read error.
void end_after(we_frame_reader* reader, we_frame_result* result, int32_t status, uint32_t end_code, int error) {
  if (status == FILL_END) {
    finish(reader, result, WE_FRAME_END, end_code);
  } else {
    finish(reader, result, WE_FRAME_READ_ERROR, static_cast<uint32_t>(error));
  }
}

uint32_t prefix_length(const unsigned char prefix[WE_FRAME_PREFIX_BYTES]) {
  uint32_t length = 0;
  std::memcpy(&length, prefix, sizeof length);  // native byte order
  return length;
}

}  // namespace

we_frame_prefix_class we_frame_classify_prefix(uint32_t length) {
  if (length == 0) return WE_FRAME_PREFIX_EMPTY;
  if (length <= WE_FRAME_MAX_PAYLOAD) return WE_FRAME_PREFIX_ACCEPTED;
  return WE_FRAME_PREFIX_TOO_LARGE;
}

void we_frame_reader_init(we_frame_reader* reader, we_stream* stream) {
  if (reader == nullptr) return;
  std::memset(reader, 0, sizeof *reader);
  reader->stream = stream;
  reader->state = WE_FRAME_STATE_PREFIX;
}

bool we_frame_reader_frame_buffered(const we_frame_reader* reader) {
  // Only at a frame boundary with no partial prefix can the buffer alone answer the next call.
  if (reader->ended || reader->state != WE_FRAME_STATE_PREFIX || reader->prefixHave != 0) return false;
  if (reader->bufferFill < reader->bufferPos) return false;
  const size_t have = reader->bufferFill - reader->bufferPos;
  if (have < WE_FRAME_PREFIX_BYTES) return false;
  uint32_t length = 0;
  std::memcpy(&length, reader->buffer + reader->bufferPos, sizeof length);
  // Example: 10 bytes buffered and a prefix of 6 gives 6 <= 6, true. A zero prefix is also true. A
  // prefix above the payload limit always gives false, because at most 4092 bytes follow it.
  return length <= have - WE_FRAME_PREFIX_BYTES;
}

void we_frame_reader_destroy(we_frame_reader* reader) {
  if (reader == nullptr) return;
  release_body(reader);
  // Small frames pass through the read-ahead buffer whole.
  sodium_memzero(reader->buffer, sizeof reader->buffer);
  reader->bufferFill = 0;
  reader->bufferPos = 0;
}

void we_frame_reader_next(we_frame_reader* reader, we_frame_result* result) {
  if (result == nullptr) return;
  if (reader == nullptr) {
    *result = we_frame_result{WE_FRAME_READ_ERROR, static_cast<uint32_t>(EINVAL), nullptr, 0};
    return;
  }
  if (reader->ended) {
    *result = reader->endResult;
    return;
  }
  // Any payload handed out by the previous call is wiped and freed here.
  release_body(reader);

  int error = 0;
  for (;;) {
    if (reader->state == WE_FRAME_STATE_PREFIX) {
      while (reader->prefixHave < WE_FRAME_PREFIX_BYTES) {
        if (buffered(reader) == 0) {
          int32_t status = refill(reader, &error);
          if (status != FILL_OK) {
            // Code 0 means input ended cleanly between frames; 1 means it stopped partway through
            // a prefix.
            end_after(reader, result, status, reader->prefixHave == 0 ? 0u : 1u, error);
            return;
          }
        }
        size_t take = WE_FRAME_PREFIX_BYTES - reader->prefixHave;
        if (take > buffered(reader)) take = buffered(reader);
        std::memcpy(reader->prefix + reader->prefixHave, reader->buffer + reader->bufferPos, take);
        reader->prefixHave += take;
        reader->bufferPos += take;
      }
      uint32_t length = prefix_length(reader->prefix);
      // Reset before the switch, so every branch leaves the reader ready for a fresh prefix.
      reader->prefixHave = 0;
      switch (we_frame_classify_prefix(length)) {
        case WE_FRAME_PREFIX_EMPTY:
          *result = we_frame_result{WE_FRAME_BAD_PREFIX, 0, nullptr, 0};
          return;
        case WE_FRAME_PREFIX_ACCEPTED:
          reader->body = static_cast<unsigned char*>(we_malloc(length));
          if (reader->body == nullptr) {
            finish(reader, result, WE_FRAME_READ_ERROR, static_cast<uint32_t>(ENOMEM));
            return;
          }
          reader->bodyLength = length;
          reader->bodyHave = 0;
          reader->state = WE_FRAME_STATE_BODY;
          break;
        case WE_FRAME_PREFIX_TOO_LARGE:
          reader->state = WE_FRAME_STATE_SKIP;
          reader->skipLeft = length;
          // The all-ones length is reported now, while the reader is already in SKIP.
          // pendingTooLarge stays 0, so the next call discards the 4294967295 bytes and returns
          // the frame after them.
          if (length == UINT32_MAX) {
            *result = we_frame_result{WE_FRAME_BAD_PREFIX, UINT32_MAX, nullptr, 0};
            return;
          }
          // Any other oversized length is reported only once its body is discarded. Example:
          // 0x200000 skips 2097152 bytes, then returns TOO_LARGE with that code.
          reader->pendingTooLarge = length;
          break;
      }
    }

    if (reader->state == WE_FRAME_STATE_BODY) {
      while (reader->bodyHave < reader->bodyLength) {
        size_t missing = reader->bodyLength - reader->bodyHave;
        // Bytes already read ahead are used before any new read.
        if (buffered(reader) > 0) {
          size_t take = missing < buffered(reader) ? missing : buffered(reader);
          std::memcpy(reader->body + reader->bodyHave, reader->buffer + reader->bufferPos, take);
          reader->bodyHave += take;
          reader->bufferPos += take;
          continue;
        }
        // Example: 100000 bytes still missing with the buffer empty is more than 4096, so the read
        // goes straight into the body.
        if (missing > WE_FRAME_READ_BUFFER) {
          // Large bodies skip the read-ahead buffer and land in place.
          ssize_t got = 0;
          int32_t status = read_some(reader, reader->body + reader->bodyHave, missing, &got, &error);
          if (status != FILL_OK) {
            end_after(reader, result, status, 1u, error);
            return;
          }
          reader->bodyHave += static_cast<size_t>(got);
          continue;
        }
        // A short remainder goes through the buffer, which may also pull in the next frame's
        // prefix.
        int32_t status = refill(reader, &error);
        if (status != FILL_OK) {
          end_after(reader, result, status, 1u, error);
          return;
        }
      }
      // The body stays allocated and owned by the reader until the next call releases it.
      reader->state = WE_FRAME_STATE_PREFIX;
      *result = we_frame_result{WE_FRAME_OK, 0, reader->body, reader->bodyLength};
      return;
    }

    if (reader->state == WE_FRAME_STATE_SKIP) {
      while (reader->skipLeft > 0) {
        if (buffered(reader) == 0) {
          int32_t status = refill(reader, &error);
          if (status != FILL_OK) {
            end_after(reader, result, status, 1u, error);
            return;
          }
        }
        size_t take = buffered(reader);
        // The cast keeps the value, because take is capped at skipLeft here.
        if (take > reader->skipLeft) take = static_cast<size_t>(reader->skipLeft);
        reader->bufferPos += take;
        reader->skipLeft -= take;
      }
      reader->state = WE_FRAME_STATE_PREFIX;
      if (reader->pendingTooLarge != 0) {
        uint32_t announced = reader->pendingTooLarge;
        reader->pendingTooLarge = 0;
        *result = we_frame_result{WE_FRAME_TOO_LARGE, announced, nullptr, 0};
        return;
      }
      // The all-ones skip is silent: go on with the next frame.
    }
  }
}
