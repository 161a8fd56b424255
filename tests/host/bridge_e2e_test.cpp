// The real bridge program over real pipes: replies byte for byte, its log, its exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "host/confine.h"
#include "support/bridge_process.h"
#include "support/pcsc_stack.h"

namespace {

using we::test::BridgeOptions;
using we::test::BridgeProcess;
using we::test::encode_frame;
using we::test::StreamKind;

constexpr const char* kVersionReply =
    R"({"i":"1.a","verNat":"1.0.0","contractNat":"v1","minimumExtensionForBridge":"1.0.0"})";
constexpr const char* kVersionRequest = R"({"c":10,"i":"1.a"})";
const std::string kTail = " bridge=1.0.0 contract=v1";

// Builds the exact invalid_request reply with reason connection_required for the given correlation
// id. It is used for card commands sent on reader 0 before any connect, both by the bridge
// directly and through the command-line client.
std::string connection_required(const char* id) {
  return std::string(R"({"i":")") + id +
         R"(","error":{"code":"invalid_request","message":"Invalid request.","detail":{"reason":"connection_required"}}})";
}

// The lines every successful start logs up to host_started (a private pcscd with the
// virtual reader, which offers plug-and-play), and the confinement that follows it.
const std::vector<std::string> kStartLines = {
    "event=pcsc_context_established severity=info" + kTail,
    "event=pcsc_watch_pnp severity=info" + kTail,
    "event=host_started severity=info" + kTail,
    we_confine_landlock_abi() > 0 ? "event=host_confined severity=info" + kTail
                                  : "event=host_confined severity=warning reason=landlock_unavailable" + kTail,
};

// Takes the expected lines by value and puts kStartLines in front of them. The expected log is
// then the fixed start sequence followed by the lines the test itself causes.
std::vector<std::string> started_then(std::vector<std::string> lines) {
  lines.insert(lines.begin(), kStartLines.begin(), kStartLines.end());
  return lines;
}

// The bridge needs a PC/SC service: every test gets a private one.
class BridgeEndToEnd : public testing::Test {
 protected:
  // GTEST_SKIP in SetUp skips the test body when the PC/SC pieces are not installed. A stack that
  // is installed but fails to start is an error, not a skip.
  void SetUp() override {
    std::string missing;
    if (!we::test::PcscStack::installed(&missing)) GTEST_SKIP() << missing;
    ASSERT_TRUE(stack_.start()) << stack_.error();
  }
  we::test::PcscStack stack_;
};
using NativeMessagingClient = BridgeEndToEnd;

// Input is closed before anything is read, so reading to the end yields everything the bridge ever
// writes. The frameBytes values match the lengths of kVersionRequest (18) and kVersionReply (83).
TEST_F(BridgeEndToEnd, VersionReplyAndTheWholeLog) {
  BridgeProcess bridge;
  ASSERT_TRUE(bridge.start()) << bridge.error();
  ASSERT_TRUE(bridge.send(kVersionRequest));
  bridge.close_input();
  std::string output = bridge.read_output_until_end();
  // The raw output is compared as bytes, not decoded frames, so nothing but the one encoded reply
  // may appear.
  EXPECT_EQ(output, encode_frame(kVersionReply));
  EXPECT_EQ(bridge.wait(), 0);
  EXPECT_EQ(bridge.log_lines(),
            started_then({
                "event=frame_received severity=info frameBytes=18 direction=in command=10 correlationId=1.a" +
                    kTail,
                "event=frame_sent severity=info frameBytes=83 direction=out" + kTail,
                "event=shutdown_complete severity=info exitCode=0" + kTail,
            }));
}

// Arguments shaped like a browser's origin plus an unknown flag must leave the reply unchanged.
TEST_F(BridgeEndToEnd, CommandLineArgumentsAreIgnored) {
  BridgeProcess bridge;
  BridgeOptions options;
  options.arguments = {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/", "--unknown"};
  ASSERT_TRUE(bridge.start(options)) << bridge.error();
  ASSERT_TRUE(bridge.send(kVersionRequest));
  bridge.close_input();
  EXPECT_EQ(bridge.read_frames_until_end(), std::vector<std::string>{kVersionReply});
  EXPECT_EQ(bridge.wait(), 0);
}

// With no request at all, the log holds no frame lines, only the start sequence and
// shutdown_complete.
TEST_F(BridgeEndToEnd, InputClosedAtOnceIsAnOrderlyEnd) {
  BridgeProcess bridge;
  ASSERT_TRUE(bridge.start()) << bridge.error();
  bridge.close_input();
  EXPECT_EQ(bridge.read_output_until_end(), "");
  EXPECT_EQ(bridge.wait(), 0);
  EXPECT_EQ(bridge.log_lines(), started_then({"event=shutdown_complete severity=info exitCode=0" + kTail}));
}

// After one whole request come only two bytes of a four-byte length prefix. The end of input
// inside a prefix still gives exit 0, and the complete request is still answered.
TEST_F(BridgeEndToEnd, InputEndingInsideAPrefixIsAnOrderlyEnd) {
  BridgeProcess bridge;
  ASSERT_TRUE(bridge.start()) << bridge.error();
  ASSERT_TRUE(bridge.send(kVersionRequest));
  ASSERT_TRUE(bridge.send_raw(std::string("\x12\x00", 2)));
  bridge.close_input();
  EXPECT_EQ(bridge.read_frames_until_end(), std::vector<std::string>{kVersionReply});
  EXPECT_EQ(bridge.torn_tail(), 0u);
  EXPECT_EQ(bridge.wait(), 0);
  EXPECT_EQ(bridge.log_events("shutdown_complete").size(), 1u);
}

// Each of the 400 requests gets a distinct id "0.p" to "399.p". The replies must come back
// complete and in the order sent.
TEST_F(BridgeEndToEnd, EveryPipelinedReplyIsWrittenBeforeExit) {
  // Sent in one burst, then end of input at once: the queue must be drained before exit.
  BridgeProcess bridge;
  ASSERT_TRUE(bridge.start()) << bridge.error();
  std::string burst;
  std::vector<std::string> expected;
  for (int i = 0; i < 400; ++i) {
    std::string id = std::to_string(i) + ".p";
    burst += encode_frame(R"({"c":10,"i":")" + id + R"("})");
    expected.push_back(R"({"i":")" + id +
                       R"(","verNat":"1.0.0","contractNat":"v1","minimumExtensionForBridge":"1.0.0"})");
  }
  // Write from a helper thread: the bridge blocks on its output while we are not reading.
  std::thread sender([&] {
    EXPECT_TRUE(bridge.send_raw(burst));
    bridge.close_input();
  });
  // This thread reads while the sender writes. If the whole burst were written first, the bridge
  // could fill its output pipe, stop reading, and leave both sides blocked.
  std::vector<std::string> frames = bridge.read_frames_until_end();
  sender.join();
  EXPECT_EQ(frames, expected);
  EXPECT_EQ(bridge.wait(), 0);
  // One frame_sent log line per reply shows that none was dropped at exit.
  EXPECT_EQ(bridge.log_events("frame_sent").size(), 400u);
}

// Every case starts a fresh bridge. A fatal mix-up in one case then cannot change the next.
TEST_F(BridgeEndToEnd, BadFramesAndRequestsGetTheirExactErrors) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string reply;
    std::string logLine;  // the rejection line, exact
  };
  // The frame above the limit is 2000000 bytes, against the 1048576-byte limit named in its reply.
  // The last case has an empty logLine because its error reply is expected with no rejection line.
  const std::vector<Case> cases = {
      {"zero length prefix", std::string(4, '\0'),
       R"({"i":null,"error":{"code":"malformed_frame","message":"Malformed native-messaging frame."}})",
       "event=frame_rejected severity=warning direction=in errorCode=malformed_frame" + kTail},
      {"frame above the limit", encode_frame(std::string(2000000, 'x')),
       R"({"i":null,"error":{"code":"frame_too_large","message":"Frame exceeds the size limit.","detail":{"limitBytes":1048576,"actualBytes":2000000}}})",
       "event=frame_rejected severity=warning direction=in errorCode=frame_too_large" + kTail},
      {"invalid UTF-8", encode_frame("{\"c\":10,\"i\":\"1.\xff\"}"),
       R"({"i":null,"error":{"code":"malformed_frame","message":"Malformed native-messaging frame."}})",
       "event=request_rejected severity=warning direction=in errorCode=malformed_frame" + kTail},
      {"trailing text after the JSON", encode_frame(R"({"c":10,"i":"1.a"} x)"),
       R"({"i":null,"error":{"code":"malformed_frame","message":"Malformed native-messaging frame."}})",
       "event=request_rejected severity=warning direction=in errorCode=malformed_frame" + kTail},
      {"not an object", encode_frame("[1]"),
       R"({"i":null,"error":{"code":"invalid_request","message":"Invalid request."}})",
       "event=request_rejected severity=warning direction=in errorCode=invalid_request" + kTail},
      {"duplicate key", encode_frame(R"({"c":2,"i":"4.d","readerId":"abcdefgh","readerId":"abcdefgh"})"),
       R"({"i":"4.d","error":{"code":"invalid_request","message":"Invalid request.","detail":{"field":"readerId","reason":"duplicate_key"}}})",
       "event=request_rejected severity=warning direction=in errorCode=invalid_request" + kTail},
      {"unknown key", encode_frame(R"({"c":10,"i":"4.u","zz":1})"),
       R"({"i":"4.u","error":{"code":"invalid_request","message":"Invalid request.","detail":{"reason":"unknown_key"}}})",
       "event=request_rejected severity=warning direction=in errorCode=invalid_request" + kTail},
      {"unknown command", encode_frame(R"({"c":5,"i":"4.c"})"),
       R"({"i":"4.c","error":{"code":"unknown_command","message":"Unknown command."}})",
       "event=request_rejected severity=warning direction=in errorCode=unknown_command" + kTail},
      {"correlation id without a tag", encode_frame(R"({"c":10,"i":"7"})"),
       R"({"i":null,"error":{"code":"invalid_request","message":"Invalid request.","detail":{"field":"i"}}})",
       "event=request_rejected severity=warning direction=in errorCode=invalid_request" + kTail},
      {"acknowledgement with nothing pending", encode_frame(R"({"i":"3.9","a":"yes"})"),
       R"({"i":"3.9","error":{"code":"invalid_request","message":"Invalid request.","detail":{"reason":"acknowledgement_not_pending"}}})",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeProcess bridge;
    ASSERT_TRUE(bridge.start()) << bridge.error();
    // Writing happens on a helper thread because the 2 MB case can fill the input pipe while the
    // bridge is busy writing its reply.
    std::thread sender([&] {
      EXPECT_TRUE(bridge.send_raw(c.bytes));
      EXPECT_TRUE(bridge.send(kVersionRequest));  // the stream stays in step
      bridge.close_input();
    });
    std::vector<std::string> frames = bridge.read_frames_until_end();
    sender.join();
    // The version reply after each error proves the bad bytes were consumed exactly, so the next
    // frame is read from the right offset.
    EXPECT_EQ(frames, (std::vector<std::string>{c.reply, kVersionReply}));
    EXPECT_EQ(bridge.wait(), 0);
    // frame_rejected and request_rejected lines are merged so that one list can be compared with
    // the single expected line, whichever kind it is.
    std::vector<std::string> rejected = bridge.log_events("frame_rejected");
    std::vector<std::string> invalid = bridge.log_events("request_rejected");
    rejected.insert(rejected.end(), invalid.begin(), invalid.end());
    if (c.logLine.empty()) {
      EXPECT_TRUE(rejected.empty());
    } else {
      EXPECT_EQ(rejected, std::vector<std::string>{c.logLine});
    }
  }
}

TEST_F(BridgeEndToEnd, CardCommandsReachTheCardServices) {
  // The envelope is 48 characters: 24 'f' followed by 24 'B'.
  const std::string envelope = std::string(24, 'f') + std::string(24, 'B');
  BridgeProcess bridge;
  ASSERT_TRUE(bridge.start()) << bridge.error();
  ASSERT_TRUE(bridge.send(R"({"c":1,"i":"11.a"})"));
  // Reader 0 is addressed before any connect, so the expected reply is connection_required.
  ASSERT_TRUE(bridge.send(R"({"c":3,"i":"11.b","r":0})"));
  // A ten-character readerId is refused on the field. Listed ids are 22 base64url characters, as
  // the regex below requires.
  ASSERT_TRUE(bridge.send(R"({"c":3,"i":"11.c","readerId":"abcdefghij"})"));
  ASSERT_TRUE(bridge.send(R"({"c":4,"i":"11.d","r":0,"a":")" + envelope + R"("})"));
  bridge.close_input();
  std::vector<std::string> frames = bridge.read_frames_until_end();
  ASSERT_EQ(frames.size(), 4u);
  // The listing must name both virtual readers in order: the first with ATR 3B800181, the second
  // with an empty ATR, and each with a 22-character id.
  EXPECT_TRUE(std::regex_match(
      frames[0],
      std::regex(R"re(\{"i":"11\.a","d":\[)re"
                 R"re(\{"n":"Virtual PCD 00 00","a":"3B800181","readerId":"[A-Za-z0-9_-]{22}"\},)re"
                 R"re(\{"n":"Virtual PCD 00 01","a":"","readerId":"[A-Za-z0-9_-]{22}"\}\]\})re")))
      << frames[0];
  EXPECT_EQ(frames[1], connection_required("11.b"));
  EXPECT_EQ(
      frames[2],
      R"({"i":"11.c","error":{"code":"invalid_request","message":"Invalid request.","detail":{"field":"readerId"}}})");
  // Only the prefix is checked, so any error reply for 11.d passes.
  EXPECT_EQ(frames[3].rfind(R"({"i":"11.d","error":)", 0), 0u) << frames[3];
  EXPECT_EQ(bridge.wait(), 0);
  std::vector<std::string> received = bridge.log_events("frame_received");
  ASSERT_EQ(received.size(), 4u);
  // The frame length is the text before the envelope, plus the envelope, plus 2 for the closing
  // quote and brace.
  EXPECT_EQ(received[3],
            "event=frame_received severity=info frameBytes=" +
                std::to_string(std::string(R"({"c":4,"i":"11.d","r":0,"a":")").size() + envelope.size() + 2) +
                " direction=in command=4 correlationId=11.d" + kTail);
}

TEST_F(BridgeEndToEnd, OutputClosedByThePeerEndsWithWriteFailure) {
  BridgeProcess bridge;
  ASSERT_TRUE(bridge.start()) << bridge.error();
  // Waiting for host_started ensures the output is closed only after startup, while the bridge is
  // reading.
  ASSERT_TRUE(bridge.wait_for_event("host_started"));
  bridge.close_output();
  // Input stays open: the bridge is blocked reading when its write fails.
  ASSERT_TRUE(bridge.send(kVersionRequest));
  // The reply to the request is the write that fails. This gives exit 1 with fatal_write_failure,
  // and no shutdown_complete or input error.
  EXPECT_EQ(bridge.wait(), 1);
  std::vector<std::string> fatal = bridge.log_events("fatal_write_failure");
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_EQ(fatal[0], "event=fatal_write_failure severity=error exitCode=1" + kTail);
  EXPECT_TRUE(bridge.log_events("fatal_input_error").empty());
  EXPECT_TRUE(bridge.log_events("shutdown_complete").empty());
}

// Any stream that is not a pipe, on either side, must end the bridge at once. The only log line is
// fatal_invalid_streams, before even the PC/SC context is set up.
TEST_F(BridgeEndToEnd, UnacceptableStandardStreamsStopTheStart) {
  struct Case {
    const char* name;
    StreamKind input;
    StreamKind output;
  };
  const Case cases[] = {
      {"input a regular file", StreamKind::File, StreamKind::Pipe},
      {"input a terminal", StreamKind::Terminal, StreamKind::Pipe},
      {"input /dev/null", StreamKind::DevNull, StreamKind::Pipe},
      {"input a socket", StreamKind::Socket, StreamKind::Pipe},
      {"output a regular file", StreamKind::Pipe, StreamKind::File},
      {"output a terminal", StreamKind::Pipe, StreamKind::Terminal},
      {"output a socket", StreamKind::Pipe, StreamKind::Socket},
      {"output /dev/null", StreamKind::Pipe, StreamKind::DevNull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeProcess bridge;
    BridgeOptions options;
    options.input = c.input;
    options.output = c.output;
    ASSERT_TRUE(bridge.start(options)) << bridge.error();
    // Only a pipe input can carry a request. The bridge must not answer it anyway.
    if (c.input == StreamKind::Pipe) ASSERT_TRUE(bridge.send(kVersionRequest));
    EXPECT_EQ(bridge.wait(), 1);
    EXPECT_EQ(bridge.log_lines(),
              std::vector<std::string>{"event=fatal_invalid_streams severity=error exitCode=1" + kTail});
    // Nothing may reach the output. For a pipe this means it reads empty; for a file it means size
    // 0. Terminal, socket and /dev/null outputs are not inspected.
    if (c.output == StreamKind::Pipe) {
      EXPECT_EQ(bridge.read_output_until_end(), "");
    } else if (c.output == StreamKind::File) {
      struct stat st {};
      ASSERT_EQ(stat(bridge.output_file().c_str(), &st), 0);
      EXPECT_EQ(st.st_size, 0);
    }
  }
}

// The command-line client used by people and scripts: one reply per line, the bridge's
// exit status as its own, frames only mode round-trips through the bridge.
TEST_F(NativeMessagingClient, PrintsOneReplyPerLine) {
  // The source root comes from WE_SOURCE_DIR or else from this file's path cut at "/tests/". For
  // example, "/src/we/tests/host/x.cpp" gives "/src/we".
  const char* source = std::getenv("WE_SOURCE_DIR");
  std::string root =
      source != nullptr ? source : std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/tests/"));
  std::string client = "python3 " + root + "/scripts/nmclient.py";
  std::string bridge = we::test::bridge_binary();
  struct Case {
    const char* name;
    std::string command;
    std::string output;
  };
  // The 'not json' argument yields a malformed_frame error with a null id, in its place among the
  // replies. Standard error is discarded so that only replies are compared.
  const std::vector<Case> cases = {
      {"messages as arguments",
       client + " --bridge " + bridge +
           R"( '{"c":10,"i":"1.a"}' 'not json' '{"c":3,"i":"2.b","r":0}' 2>/dev/null)",
       std::string(kVersionReply) + "\n" +
           R"({"i":null,"error":{"code":"malformed_frame","message":"Malformed native-messaging frame."}})" +
           "\n" + connection_required("2.b") + "\n"},
      {"messages from standard input",
       R"(printf '%s\n' '{"c":10,"i":"1.a"}' '{"c":10,"i":"1.a"}' | )" + client + " --bridge " + bridge +
           " 2>/dev/null",
       std::string(kVersionReply) + "\n" + kVersionReply + "\n"},
      {"frames only, through a pipe",
       client + R"( --encode '{"c":10,"i":"1.a"}' | )" + bridge + " 2>/dev/null | " + client + " --decode",
       std::string(kVersionReply) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FILE* pipe = popen(c.command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    int status = pclose(pipe);
    EXPECT_EQ(output, c.output);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
