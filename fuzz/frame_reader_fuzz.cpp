// Fuzz target: the frame reader over any chunking of its input. The first byte says how
// many chunk sizes follow (0-15); each next byte is one chunk size (0 means a read that
// fails with EINTR), used in turn; the rest is the stream. Whatever the chunking, the
// results must be the same as with one whole read per call.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/alloc.h"
#include "protocol/frame_reader.h"

namespace {

struct ChunkedInput {
  const uint8_t* data;
  size_t size;
  size_t pos;
  const uint8_t* chunks;  // chunk sizes, or null for whole reads
  size_t chunkCount;
  size_t nextChunk;
};

ssize_t chunked_read(intptr_t context, void* buffer, size_t capacity) {
  auto* in = reinterpret_cast<ChunkedInput*>(context);
  size_t n = in->size - in->pos;
  if (in->chunks != nullptr && in->chunkCount > 0) {
    const size_t chunk = in->chunks[in->nextChunk++ % in->chunkCount];
    if (chunk == 0) {
      errno = EINTR;
      return -1;
    }
    if (n > chunk) n = chunk;
  }
  if (n > capacity) n = capacity;
  std::memcpy(buffer, in->data + in->pos, n);
  in->pos += n;
  return static_cast<ssize_t>(n);
}

// One result kept for comparison; payloads are hashed (FNV-1a) with their length.
struct Seen {
  int32_t kind;
  uint32_t code;
  size_t length;
  uint64_t hash;
};

constexpr size_t kMaxResults = 64;

uint64_t hash_of(const unsigned char* data, size_t length) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < length; ++i) h = (h ^ data[i]) * 1099511628211ull;
  return h;
}

// Reads until the end (or kMaxResults results); returns the count.
size_t run(ChunkedInput* input, Seen* seen) {
  we_stream stream{reinterpret_cast<intptr_t>(input), chunked_read, nullptr};
  we_frame_reader* reader = static_cast<we_frame_reader*>(we_malloc(sizeof(we_frame_reader)));
  if (reader == nullptr) std::abort();
  we_frame_reader_init(reader, &stream);
  size_t count = 0;
  while (count < kMaxResults) {
    we_frame_result result{};
    we_frame_reader_next(reader, &result);
    // EINTR is retried inside the reader, never reported.
    if (result.kind == WE_FRAME_READ_ERROR) std::abort();
    if (result.kind == WE_FRAME_OK) {
      if (result.length == 0 || result.length > WE_FRAME_MAX_PAYLOAD || result.data == nullptr) std::abort();
    }
    seen[count++] = Seen{result.kind, result.code, result.kind == WE_FRAME_OK ? result.length : 0,
                         result.kind == WE_FRAME_OK ? hash_of(result.data, result.length) : 0};
    if (result.kind == WE_FRAME_END) {
      // The end is sticky.
      we_frame_result again{};
      we_frame_reader_next(reader, &again);
      if (again.kind != WE_FRAME_END || again.code != result.code) std::abort();
      break;
    }
  }
  we_frame_reader_destroy(reader);
  we_frame_reader_destroy(reader);  // safe twice
  we_free(reader);
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t chunkCount = data[0] & 0x0F;
  if (chunkCount > size - 1) chunkCount = size - 1;
  const uint8_t* chunks = data + 1;
  // Only EINTR chunks would never make progress.
  bool anyProgress = chunkCount == 0;
  for (size_t i = 0; i < chunkCount; ++i) anyProgress = anyProgress || chunks[i] != 0;
  if (!anyProgress) return 0;
  const uint8_t* body = data + 1 + chunkCount;
  const size_t bodySize = size - 1 - chunkCount;

  static Seen chunked[kMaxResults];
  static Seen whole[kMaxResults];
  ChunkedInput a{body, bodySize, 0, chunks, chunkCount, 0};
  ChunkedInput b{body, bodySize, 0, nullptr, 0, 0};
  const size_t n = run(&a, chunked);
  const size_t m = run(&b, whole);
  if (n != m) std::abort();
  for (size_t i = 0; i < n; ++i) {
    if (chunked[i].kind != whole[i].kind || chunked[i].code != whole[i].code ||
        chunked[i].length != whole[i].length || chunked[i].hash != whole[i].hash) {
      std::abort();
    }
  }
  return 0;
}
