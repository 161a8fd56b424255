// The bridge's frames as the end-to-end tests read and expect them: events told from
// replies, the correlation id of a reply, and the exact text of error and result replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace we::test {

inline int64_t ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

inline bool is_event(const std::string& frame) { return frame.rfind("{\"e\":", 0) == 0; }

// The "i" of a reply, or "" for an event or a reply without one.
std::string id_of(const std::string& frame);

// An error reply; detail is the JSON object of its "detail", or "" for none.
std::string error_reply(const std::string& id, const std::string& code, const std::string& message,
                        const std::string& detail = "");

// The final reply of a transceive whose result text is this JSON text.
std::string result_reply(const std::string& id, const std::string& text);

}  // namespace we::test
