// Native-messaging frame reader: length-prefixed payloads from one input stream.
// Used by the request loop on the main thread only; it has no lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/os.h"

// Largest payload accepted in either direction; the 4 prefix bytes are not counted.
inline constexpr uint32_t WE_FRAME_MAX_PAYLOAD = 0x100000;
inline constexpr size_t WE_FRAME_PREFIX_BYTES = 4;
inline constexpr size_t WE_FRAME_READ_BUFFER = 4096;

// Kinds of one reader result.
enum : int32_t {
  WE_FRAME_OK = 0,           // data/length hold the payload
  WE_FRAME_BAD_PREFIX = 1,   // code 0 or 0xFFFFFFFF: the announced length
  WE_FRAME_TOO_LARGE = 2,    // code: the announced length; the body was discarded
  WE_FRAME_END = 3,          // code 0 between frames, 1 inside a frame
  WE_FRAME_READ_ERROR = 4,   // code: errno (ECANCELED after an input cancel, ENOMEM)
};

// Reader states.
enum : int32_t {
  WE_FRAME_STATE_PREFIX = 0,
  WE_FRAME_STATE_BODY = 1,
  WE_FRAME_STATE_SKIP = 2,
};

struct we_frame_result {
  int32_t kind;
  uint32_t code;
  const unsigned char* data;  // owned by the reader until its next call
  size_t length;
};

struct we_frame_reader {
  we_stream* stream;  // not owned
  int32_t state;
  unsigned char prefix[WE_FRAME_PREFIX_BYTES];
  size_t prefixHave;
  unsigned char* body;
  size_t bodyLength;
  size_t bodyHave;
  uint64_t skipLeft;
  uint32_t pendingTooLarge;
  unsigned char buffer[WE_FRAME_READ_BUFFER];
  size_t bufferFill;
  size_t bufferPos;
  bool ended;  // once set, endResult is returned forever
  we_frame_result endResult;
};

// Zeroes the record and attaches the stream (null: no stream yet).
void we_frame_reader_init(we_frame_reader* reader, we_stream* stream);
// Fills result with the next frame or condition. Blocks only inside the stream's read.
void we_frame_reader_next(we_frame_reader* reader, we_frame_result* result);
// Whether the next call of we_frame_reader_next is answered from the read-ahead buffer,
// without reading (and so without waiting for) input: a whole frame, or a zero prefix.
[[nodiscard]] bool we_frame_reader_frame_buffered(const we_frame_reader* reader);
// Frees the body buffer. Accepts null; safe twice.
void we_frame_reader_destroy(we_frame_reader* reader);
// What an announced payload length means (the numbers are kept for the tools that print them).
enum we_frame_prefix_class : int32_t {
  WE_FRAME_PREFIX_ACCEPTED = 0,   // 1..WE_FRAME_MAX_PAYLOAD
  WE_FRAME_PREFIX_EMPTY = 1,      // 0
  WE_FRAME_PREFIX_TOO_LARGE = 2,  // above WE_FRAME_MAX_PAYLOAD
};
[[nodiscard]] we_frame_prefix_class we_frame_classify_prefix(uint32_t length);
