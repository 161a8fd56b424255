// In-memory byte streams for driving the frame reader, the frame writer and the request
// loop without descriptors: scripted chunking, EINTR, read errors, stalled, zero-accepting
// and failing output.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os.h"

namespace we::test {

// Input served from a byte string; end of input (or a read error) once it is consumed.
class MemoryInput {
 public:
  explicit MemoryInput(std::string data = {}) : data_(std::move(data)) {}
  // At most this many bytes per read (0: as many as asked).
  size_t chunk = 0;
  // Every successful read is preceded by one read failing with EINTR.
  bool eintrBeforeEachRead = false;
  // When non-zero, the read after the data fails with this errno instead of returning 0.
  int errorAtEnd = 0;

  we_stream stream();
  size_t reads() const { return reads_; }
  size_t remaining() const { return data_.size() - pos_; }

 private:
  static ssize_t read(intptr_t context, void* buffer, size_t capacity);
  std::string data_;
  size_t pos_ = 0;
  size_t reads_ = 0;
  bool interruptNext_ = true;
};

// Thread-safe output collector with scripted behaviour.
class MemoryOutput {
 public:
  we_stream stream();

  // At most this many bytes per write (0: all).
  void setChunk(size_t chunk);
  // The next n writes return 0 (nothing accepted).
  void zeroWrites(int n);
  // From now on every accepting write is preceded by n writes that return 0.
  void zeroWritesBeforeEach(int n);
  // Every write fails with this errno from now on (0: stop failing).
  void failWith(int error);
  // Writes block until release() while stalled.
  void stall();
  void release();
  // Blocks until at least n writes have started (stalled ones included).
  void waitForWrites(size_t n);

  std::string bytes() const;
  size_t writes() const;

 private:
  static ssize_t write(intptr_t context, const void* data, size_t length);
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string bytes_;
  size_t chunk_ = 0;
  int zeros_ = 0;
  int zerosEach_ = 0;
  int zerosLeft_ = 0;
  int error_ = 0;
  bool stalled_ = false;
  size_t writes_ = 0;
};

// A native-messaging frame: 4-byte native length, then the payload.
std::string frame(const std::string& payload);
// The payloads of the whole frames at the start of these bytes (a torn last frame is left out).
std::vector<std::string> frames_of(const std::string& bytes);
// A bare prefix announcing this length.
std::string prefix(uint32_t length);

}  // namespace we::test
