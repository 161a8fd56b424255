// Runs the real bridge program with its standard streams connected to this process:
// frames in, frames out, the log lines of standard error, and the exit status.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace we::test {

// What the child's standard input or output is connected to.
enum class StreamKind {
  Pipe,      // a pipe to/from this process (the normal case)
  File,      // a regular file (a fresh temporary file)
  Terminal,  // the slave side of a new pseudo-terminal
  DevNull,   // /dev/null (a character device that is not a terminal)
  Socket,    // one end of a socket pair
};

struct BridgeOptions {
  StreamKind input = StreamKind::Pipe;
  StreamKind output = StreamKind::Pipe;
  std::vector<std::string> arguments;  // after argv[0]
  std::string program;                 // empty: bridge_binary()
  // Capacity of the output pipe in bytes (F_SETPIPE_SZ; the kernel rounds it up to a
  // page); 0 keeps the default. A small pipe fills with one large reply.
  int output_pipe_size = 0;
  // Standard error to /dev/null, no log kept (log_lines() stays empty): for benchmarks,
  // where a thread here reading the log would share the CPU with the timed round trips.
  bool discard_log = false;
};

// "$WE_BINARY_DIR/src/bridge"; without the variable, the bridge of the build that holds
// the running test program.
std::string bridge_binary();

class BridgeProcess {
 public:
  BridgeProcess() = default;
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;
  // Kills a child that is still running (by its pid) and releases everything.
  ~BridgeProcess();

  // Starts the program; false (with a message in error()) when it could not be started.
  bool start(const BridgeOptions& options = {});
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }

  // Writes one frame (length prefix + payload) / raw bytes to the child's input pipe.
  bool send(const std::string& payload);
  bool send_raw(const std::string& bytes);
  // Closes our end of the child's input (the child sees end of input).
  void close_input();
  // Closes our end of the child's output (the child's next write fails).
  void close_output();

  // The next frame from the output pipe; nullopt at end of output or after the timeout.
  std::optional<std::string> read_frame(int timeout_ms = 10000);
  // Every remaining frame until the child closes its output. Torn tails are reported
  // through torn_tail().
  std::vector<std::string> read_frames_until_end(int timeout_ms = 10000);
  // Raw bytes left on the output pipe until end of output.
  std::string read_output_until_end(int timeout_ms = 10000);
  size_t torn_tail() const { return tornTail_; }
  // Bytes the child has written that this process has not read yet (in the pipe and
  // buffered here); 0 when the output is not a pipe or is closed.
  size_t output_pending() const;

  // Waits for the exit: the exit status, 128 + signal when killed, -1 after the timeout.
  int wait(int timeout_ms = 10000);

  // Log lines so far (without newlines).
  std::vector<std::string> log_lines();
  // Lines whose event is this name.
  std::vector<std::string> log_events(const std::string& event);
  // Waits until a line with this event appears.
  bool wait_for_event(const std::string& event, int timeout_ms = 10000);

  // The temporary file used as standard output (StreamKind::File), else empty.
  const std::string& output_file() const { return outputFile_; }

 private:
  bool fill_output(size_t want, int timeout_ms);
  void stderr_loop();

  pid_t pid_ = -1;
  int exitStatus_ = -1;
  int inputFd_ = -1;   // our end of the child's input pipe
  int outputFd_ = -1;  // our end of the child's output pipe
  int stderrFd_ = -1;
  std::vector<int> keep_;  // other descriptors held for the child's lifetime
  std::string outputBuffer_;
  size_t tornTail_ = 0;
  std::string error_;
  std::string inputFile_;
  std::string outputFile_;
  std::thread stderrThread_;
  std::mutex logMutex_;
  std::condition_variable logChanged_;
  std::vector<std::string> logLines_;
  std::string logPartial_;
};

// A frame: 4-byte native length, then the payload.
std::string encode_frame(const std::string& payload);

}  // namespace we::test
