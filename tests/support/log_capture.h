// Captures the diagnostic log lines (without their newline) for the life of one object.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "diag/diag.h"

namespace we::test {

class LogCapture {
 public:
  // Destroying any LogCapture sets the sink back to null, even when another LogCapture registered
  // after this one.
  LogCapture() { we_diag_set_sink(&LogCapture::sink, this); }
  ~LogCapture() { we_diag_set_sink(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Returns a copy taken under the lock, so callers can iterate it while the sink keeps appending
  // from other threads.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }
  // Lines whose event is this name.
  std::vector<std::string> events(const std::string& name) {
    std::vector<std::string> out;
    for (const std::string& l : lines()) {
      // rfind at position 0 is a prefix test, and the trailing space keeps "open" from also
      // matching "opened".
      if (l.rfind("event=" + name + " ", 0) == 0) out.push_back(l);
    }
    return out;
  }
  // Event names in order.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const std::string& l : lines()) {
      // Takes the text between the first '=' and the first space, e.g. "event=open id=3" gives
      // "open".
      size_t start = l.find('=') + 1;
      out.push_back(l.substr(start, l.find(' ') - start));
    }
    return out;
  }

 private:
  static void sink(void* context, const char* line, size_t length) {
    auto* self = static_cast<LogCapture*>(context);
    std::string text(line, length);
    // Only one trailing newline is removed.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::lock_guard<std::mutex> hold(self->mutex_);
    self->lines_.push_back(text);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace we::test
