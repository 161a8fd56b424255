// Reference peer for the bridge benchmark: reads native-messaging frames from standard
// input and answers each with a fixed reply of the version reply's size, using the same
// read-ahead size and one write per frame. It has no JSON, no log and no queue, so it
// marks the limit of the pipes and the framing.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

constexpr char kReply[] = R"({"i":"1.a","verNat":"1.0.0","contractNat":"v1","minimumExtensionForBridge":"1.0.0"})";

bool write_all(const unsigned char* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(1, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main() {
  unsigned char reply[4 + sizeof kReply - 1];
  uint32_t reply_length = sizeof kReply - 1;
  std::memcpy(reply, &reply_length, 4);
  std::memcpy(reply + 4, kReply, reply_length);

  unsigned char buffer[4096];
  size_t fill = 0;
  size_t pos = 0;
  unsigned char prefix[4];
  size_t prefix_have = 0;
  uint64_t body_left = 0;
  bool in_body = false;
  for (;;) {
    if (pos == fill) {
      ssize_t n = read(0, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 0;
      fill = static_cast<size_t>(n);
      pos = 0;
    }
    if (!in_body) {
      while (prefix_have < 4 && pos < fill) prefix[prefix_have++] = buffer[pos++];
      if (prefix_have < 4) continue;
      uint32_t length = 0;
      std::memcpy(&length, prefix, 4);
      prefix_have = 0;
      body_left = length;
      in_body = true;
    }
    size_t take = fill - pos;
    if (take > body_left) take = static_cast<size_t>(body_left);
    pos += take;
    body_left -= take;
    if (body_left == 0) {
      in_body = false;
      if (!write_all(reply, sizeof reply)) return 1;
    }
  }
}
