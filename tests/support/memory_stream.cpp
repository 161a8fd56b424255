/*
 * Implements scripted in-memory streams. MemoryInput hands out its string through a read callback,
 * with optional chunking, EINTR and end-of-input errors. MemoryOutput collects written bytes under
 * a mutex, and its condition variable lets a test wait for write calls or hold writers stalled
 * until release or failWith. Each class passes itself as the integer context of a we_stream and
 * leaves the other direction null. The frame helpers build and split length-prefixed payloads in
 * native byte order.
 */
#include "support/memory_stream.h"

#include <cerrno>
#include <cstring>

namespace we::test {

we_stream MemoryInput::stream() { return we_stream{reinterpret_cast<intptr_t>(this), &MemoryInput::read, nullptr}; }

ssize_t MemoryInput::read(intptr_t context, void* buffer, size_t capacity) {
  auto* self = reinterpret_cast<MemoryInput*>(context);
  self->reads_ += 1;
  // interruptNext_ starts true and is set again by every other call, so with eintrBeforeEachRead
  // the calls alternate EINTR, data, EINTR, data, and the end-of-input call is also preceded by an
  // EINTR.
  if (self->eintrBeforeEachRead && self->interruptNext_) {
    self->interruptNext_ = false;
    errno = EINTR;
    return -1;
  }
  self->interruptNext_ = true;
  size_t left = self->data_.size() - self->pos_;
  if (left == 0) {
    if (self->errorAtEnd != 0) {
      errno = self->errorAtEnd;
      return -1;
    }
    return 0;
  }
  size_t n = capacity < left ? capacity : left;
  // E.g. with 10 bytes left, capacity 8 and chunk 3, n goes from 8 to 3.
  if (self->chunk != 0 && n > self->chunk) n = self->chunk;
  std::memcpy(buffer, self->data_.data() + self->pos_, n);
  self->pos_ += n;
  return static_cast<ssize_t>(n);
}

we_stream MemoryOutput::stream() {
  return we_stream{reinterpret_cast<intptr_t>(this), nullptr, &MemoryOutput::write};
}

void MemoryOutput::setChunk(size_t chunk) {
  std::lock_guard<std::mutex> hold(mutex_);
  chunk_ = chunk;
}

void MemoryOutput::zeroWrites(int n) {
  std::lock_guard<std::mutex> hold(mutex_);
  zeros_ = n;
}

void MemoryOutput::zeroWritesBeforeEach(int n) {
  std::lock_guard<std::mutex> hold(mutex_);
  zerosEach_ = n;
  zerosLeft_ = n;
}

void MemoryOutput::failWith(int error) {
  std::lock_guard<std::mutex> hold(mutex_);
  error_ = error;
  changed_.notify_all();
}

void MemoryOutput::stall() {
  std::lock_guard<std::mutex> hold(mutex_);
  stalled_ = true;
}

void MemoryOutput::release() {
  std::lock_guard<std::mutex> hold(mutex_);
  stalled_ = false;
  changed_.notify_all();
}

void MemoryOutput::waitForWrites(size_t n) {
  std::unique_lock<std::mutex> hold(mutex_);
  changed_.wait(hold, [&] { return writes_ >= n; });
}

std::string MemoryOutput::bytes() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return bytes_;
}

size_t MemoryOutput::writes() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return writes_;
}

ssize_t MemoryOutput::write(intptr_t context, const void* data, size_t length) {
  auto* self = reinterpret_cast<MemoryOutput*>(context);
  std::unique_lock<std::mutex> hold(self->mutex_);
  self->writes_ += 1;
  // Counted and announced before the stall wait, so waitForWrites also sees writes that are still
  // blocked.
  self->changed_.notify_all();
  // failWith wakes stalled writers, which then fail instead of waiting for release.
  self->changed_.wait(hold, [&] { return !self->stalled_ || self->error_ != 0; });
  if (self->error_ != 0) {
    errno = self->error_;
    return -1;
  }
  if (self->zeros_ > 0) {
    self->zeros_ -= 1;
    return 0;
  }
  // zeros_ is used up first; the per-write count is refilled only by an accepting write, so
  // zeroWritesBeforeEach(2) gives 0, 0, accept, 0, 0, accept.
  if (self->zerosLeft_ > 0) {
    self->zerosLeft_ -= 1;
    return 0;
  }
  self->zerosLeft_ = self->zerosEach_;
  size_t n = length;
  if (self->chunk_ != 0 && n > self->chunk_) n = self->chunk_;
  self->bytes_.append(static_cast<const char*>(data), n);
  return static_cast<ssize_t>(n);
}

std::string prefix(uint32_t length) {
  std::string out(4, '\0');
  // Native byte order, e.g. length 5 on a little-endian host gives the bytes 05 00 00 00.
  std::memcpy(out.data(), &length, 4);
  return out;
}

std::string frame(const std::string& payload) { return prefix(static_cast<uint32_t>(payload.size())) + payload; }

std::vector<std::string> frames_of(const std::string& bytes) {
  std::vector<std::string> out;
  size_t at = 0;
  while (bytes.size() - at >= 4) {
    uint32_t length = 0;
    std::memcpy(&length, bytes.data() + at, 4);
    // A length running past the remaining bytes stops the scan, so the torn frame and everything
    // after it are dropped.
    if (bytes.size() - at - 4 < length) break;
    out.push_back(bytes.substr(at + 4, length));
    at += 4 + length;
  }
  return out;
}

}  // namespace we::test
