/*
 * Tests the native-messaging protocol loop, its outbound path and the command dispatch table, all
 * over in-memory streams. Host wires an input stream, frame reader, frame writer, dispatch context
 * and protocol together, as the bridge does. Most tests run the loop to end of input and then
 * drain the writer's queue on the same thread. They check the reply payloads, which payloads()
 * splits out of the written bytes, and the log lines that LogCapture collects. Other tests run a
 * real writer thread to cover stalled or failing output and many producers at once.
 */
#include "protocol/protocol.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diag/diag.h"
#include "platform/alloc.h"
#include "platform/os.h"
#include "support/log_capture.h"
#include "support/memory_stream.h"

namespace {

using we::test::frame;
using we::test::LogCapture;
using we::test::MemoryInput;
using we::test::MemoryOutput;
using we::test::prefix;

// Splits written bytes into payloads; fails the test on a torn frame.
std::vector<std::string> payloads(const std::string& bytes) {
  // Walks the output as 4-byte length prefixes, each followed by that many payload bytes; for
  // example "\x02\0\0\0ab" gives {"ab"}.
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < bytes.size()) {
    // The EXPECT records a torn prefix as a failure, and the break stops the walk rather than
    // reading past the end.
    EXPECT_LE(pos + 4, bytes.size());
    if (pos + 4 > bytes.size()) break;
    uint32_t len = 0;
    // The prefix is copied into a uint32_t as raw bytes, so it is read in host byte order.
    std::memcpy(&len, bytes.data() + pos, 4);
    // The same check for a body that claims more bytes than remain; whatever was split before it
    // is still returned.
    EXPECT_LE(pos + 4 + len, bytes.size());
    if (pos + 4 + len > bytes.size()) break;
    out.push_back(bytes.substr(pos + 4, len));
    pos += 4 + len;
  }
  return out;
}

// The record set the bridge wires together, on in-memory streams.
struct Host {
  // The reader and writer keep the addresses of these stream fields, so the fields must stay where
  // they are for the lifetime of the Host.
  we_stream in{};
  we_stream out{};
  we_frame_reader reader{};
  we_frame_writer writer{};
  we_dispatch_context dispatch{};
  we_protocol protocol{};

  // Order matters: the streams are filled before the reader and writer take their addresses, and
  // dispatch is initialized before protocol gets it as the adapter's context.
  Host(MemoryInput& input, MemoryOutput& output) {
    in = input.stream();
    out = output.stream();
    we_frame_reader_init(&reader, &in);
    // Only the writer's init returns a status; a nonzero value fails the test but construction
    // carries on.
    EXPECT_EQ(we_frame_writer_init(&writer, &out), 0);
    we_dispatch_context_init(&dispatch);
    we_protocol_init(&protocol, &reader, &writer, &Host::adapter, &dispatch);
  }
  // Releases only what the reader and writer inits set up; protocol and dispatch get no destroy
  // call here.
  ~Host() {
    we_frame_writer_destroy(&writer);
    we_frame_reader_destroy(&reader);
  }
  // A captureless static, so it converts to the protocol's handler pointer; it casts back the
  // &dispatch that the constructor passed as context.
  static we_handler_result adapter(void* context, we_inbound* request) {
    return we_dispatch(static_cast<we_dispatch_context*>(context), request);
  }
  // Runs the loop with no writer thread, then writes what was queued.
  int32_t run_and_drain() {
    // Replies go into the writer's queue while the loop runs; nothing writes them to output until
    // the drain below.
    int32_t status = we_protocol_run_until_eof(&protocol);
    // Each drain_once call writes queued frames; the loop ends once it reports nothing written
    // (zero or less).
    while (we_frame_writer_drain_once(&writer) > 0) {
    }
    return status;
  }
};

// The version reply that the dispatch context's default texts produce, as
// Dispatch.VersionUsesTheContextsTexts confirms.
constexpr const char* kVersionReply =
    R"({"i":"1.a","verNat":"1.0.0","contractNat":"v1","minimumExtensionForBridge":"1.0.0"})";
// A 48-character envelope text: 24 '0' characters followed by 24 'A' characters.
const std::string kEnvelopeFull = std::string(24, '0') + std::string(24, 'A');

// Two identical version requests must give the same two replies for every chunk setting (0, 1 and
// 2) and with or without an EINTR before each read.
TEST(ProtocolLoop, AnswersVersionWhateverTheInputChunking) {
  const std::string request = R"({"c":10,"i":"1.a"})";
  for (size_t chunk : {size_t{0}, size_t{1}, size_t{2}}) {
    for (bool eintr : {false, true}) {
      SCOPED_TRACE(testing::Message() << "chunk " << chunk << " eintr " << eintr);
      LogCapture log;
      MemoryInput input(frame(request) + frame(request));
      input.chunk = chunk;
      input.eintrBeforeEachRead = eintr;
      MemoryOutput output;
      Host host(input, output);
      EXPECT_EQ(host.run_and_drain(), WE_LOOP_END_OF_INPUT);
      EXPECT_EQ(output.bytes(), frame(kVersionReply) + frame(kVersionReply));
      std::vector<std::string> received = log.events("frame_received");
      ASSERT_EQ(received.size(), 2u);
      // frameBytes counts the payload only: {"c":10,"i":"1.a"} is 18 characters, and the 4-byte
      // prefix is not included.
      EXPECT_EQ(received[0],
                "event=frame_received severity=info frameBytes=18 direction=in command=10 correlationId=1.a "
                "bridge=unknown contract=unknown");
      std::vector<std::string> sent = log.events("frame_sent");
      ASSERT_EQ(sent.size(), 2u);
      // Outbound frameBytes is likewise the reply text's length, without the prefix.
      EXPECT_EQ(sent[0], "event=frame_sent severity=info frameBytes=" + std::to_string(std::strlen(kVersionReply)) +
                             " direction=out bridge=unknown contract=unknown");
    }
  }
}

// The loop's log lines are held while it works through buffered input and written before
// it reads again; a handler other than the version command's sees its request's
// frame_received line already written.
struct LogAtCalls {
  // These live in a global because the read and handler overrides below are captureless lambdas
  // that must convert to C function pointers.
  LogCapture* log = nullptr;
  MemoryInput* input = nullptr;
  std::vector<size_t> atRead;     // lines delivered when each read began
  std::vector<size_t> atHandler;  // lines delivered when each handler call began
};
// Reset by each test that uses it, before the overrides can run.
LogAtCalls g_log_at;

TEST(ProtocolLoop, LogLinesAreWrittenTogetherBeforeTheLoopReadsAgain) {
  LogCapture log;
  const std::string version = frame(R"({"c":10,"i":"1.a"})");
  MemoryInput input(version + version + version + frame(R"({"c":1,"i":"1.l"})") + version);
  MemoryOutput output;
  Host host(input, output);
  g_log_at = LogAtCalls{&log, &input, {}, {}};
  // The replacement read ignores its context and reaches the MemoryInput through g_log_at.
  host.in.context = 0;
  // Assigned after Host is built; the reader holds &host.in, so it picks up this function.
  host.in.read = [](intptr_t, void* buffer, size_t capacity) -> ssize_t {
    g_log_at.atRead.push_back(g_log_at.log->lines().size());
    we_stream inner = g_log_at.input->stream();
    return inner.read(inner.context, buffer, capacity);
  };
  // The dispatch context passed at init stays in place, so requests still reach we_dispatch after
  // the count is recorded.
  host.protocol.handler = [](void* context, we_inbound* request) {
    g_log_at.atHandler.push_back(g_log_at.log->lines().size());
    if (request->command != WE_COMMAND_VERSION) {
      // What such a handler logs leaves at once (another thread may log the next step).
      we_diag_emit(WE_DIAG_INFO, WE_DIAG_TRANSACTION_QUEUED, nullptr);
      g_log_at.atHandler.push_back(g_log_at.log->lines().size());
    }
    return we_dispatch(static_cast<we_dispatch_context*>(context), request);
  };
  // Trace of the expected counts: each answered version adds frame_received and frame_sent, so 3×2
  // = 6 lines, plus the list request's own frame_received makes 7, then transaction_queued makes
  // 8.
  EXPECT_EQ(host.run_and_drain(), WE_LOOP_END_OF_INPUT);
  // Five frames in, five replies out; the list request is answered by the unbound-slot error.
  EXPECT_EQ(payloads(output.bytes()).size(), 5u);
  // One read brought every frame; the second found the end. Before the first nothing was
  // logged; before the second all eleven lines were out.
  EXPECT_EQ(g_log_at.atRead, (std::vector<size_t>{0, 11}));
  // Version handlers run with the lines held; the list-readers handler after the three
  // answered versions (two lines each) and its own frame_received were written, and its
  // own line left at once. The version request after it holds again.
  EXPECT_EQ(g_log_at.atHandler, (std::vector<size_t>{0, 0, 0, 7, 8, 8}));
  // transaction_queued sits between the list request's frame_received and its frame_sent, so a
  // handler's own line keeps its place in the order.
  EXPECT_EQ(log.names(), (std::vector<std::string>{"frame_received", "frame_sent", "frame_received", "frame_sent",
                                                   "frame_received", "frame_sent", "frame_received",
                                                   "transaction_queued", "frame_sent", "frame_received",
                                                   "frame_sent"}));
}

// Held lines leave whenever the next frame is not whole in the read-ahead buffer, so a
// request split across reads does not keep the previous one's lines back.
TEST(ProtocolLoop, LinesLeaveBeforeAReadThatCompletesAFrame) {
  LogCapture log;
  const std::string version = frame(R"({"c":10,"i":"1.a"})");
  MemoryInput input(version + version);
  // Each read is limited to this many bytes, so the second frame can only be completed by a later
  // read.
  input.chunk = version.size() + 3;  // the first read ends inside the second frame's body
  MemoryOutput output;
  Host host(input, output);
  g_log_at = LogAtCalls{&log, &input, {}, {}};
  host.in.context = 0;
  host.in.read = [](intptr_t, void* buffer, size_t capacity) -> ssize_t {
    g_log_at.atRead.push_back(g_log_at.log->lines().size());
    we_stream inner = g_log_at.input->stream();
    return inner.read(inner.context, buffer, capacity);
  };
  EXPECT_EQ(host.run_and_drain(), WE_LOOP_END_OF_INPUT);
  // Before the first read nothing is logged; before the second, the first request's two lines are
  // out; before the final read that finds the end, all four are out.
  EXPECT_EQ(g_log_at.atRead, (std::vector<size_t>{0, 2, 4}));
}

// Each malformed or unsupported input gets exactly one reply and at most one warning, and the loop
// then still serves the version request that follows.
TEST(ProtocolLoop, RepliesToEachKindOfInput) {
  struct Case {
    const char* name;
    std::string input;
    std::string reply;
    const char* logEvent;  // the warning logged for it, or null
    const char* logLine;   // exact line of that event, or null
  };
  // Cases: the four PC/SC commands with no bound adapter, an acknowledgement with no runner,
  // framing faults (zero length, 2000000 bytes against the 1048576 limit) and request faults (bad
  // JSON, missing c, extra key, command 5).
  const std::vector<Case> cases = {
      {"list readers while unbound", frame(R"({"c":1,"i":"7.x"})"),
       R"({"i":"7.x","error":{"code":"pcsc_error","message":"PC/SC operation failed.","detail":{"operation":"list_readers","reason":"adapter_unbound","retryable":false}}})",
       nullptr, nullptr},
      {"connect while unbound", frame(R"({"c":2,"i":"7.x","r":0})"),
       R"({"i":"7.x","error":{"code":"pcsc_error","message":"PC/SC operation failed.","detail":{"operation":"connect","reason":"adapter_unbound","retryable":false}}})",
       nullptr, nullptr},
      {"disconnect while unbound", frame(R"({"c":3,"i":"7.x","readerId":"abcdefgh"})"),
       R"({"i":"7.x","error":{"code":"pcsc_error","message":"PC/SC operation failed.","detail":{"operation":"disconnect","reason":"adapter_unbound","retryable":false}}})",
       nullptr, nullptr},
      {"transceive while unbound", frame(R"({"c":4,"i":"7.x","r":1,"a":")" + kEnvelopeFull + R"("})"),
       R"({"i":"7.x","error":{"code":"pcsc_error","message":"PC/SC operation failed.","detail":{"operation":"transmit","reason":"adapter_unbound","retryable":false}}})",
       nullptr, nullptr},
      {"acknowledgement with no runner", frame(R"({"i":"3.9","a":"ok"})"),
       R"({"i":"3.9","error":{"code":"invalid_request","message":"Invalid request.","detail":{"reason":"acknowledgement_not_pending"}}})",
       nullptr, nullptr},
      {"zero length prefix", prefix(0),
       R"({"i":null,"error":{"code":"malformed_frame","message":"Malformed native-messaging frame."}})",
       "frame_rejected",
       "event=frame_rejected severity=warning direction=in errorCode=malformed_frame bridge=unknown contract=unknown"},
      {"oversized frame", prefix(2000000) + std::string(2000000, ' '),
       R"({"i":null,"error":{"code":"frame_too_large","message":"Frame exceeds the size limit.","detail":{"limitBytes":1048576,"actualBytes":2000000}}})",
       "frame_rejected",
       "event=frame_rejected severity=warning direction=in errorCode=frame_too_large bridge=unknown contract=unknown"},
      {"payload that is not JSON", frame("{\"c\":10,"),
       R"({"i":null,"error":{"code":"malformed_frame","message":"Malformed native-messaging frame."}})",
       "request_rejected",
       "event=request_rejected severity=warning direction=in errorCode=malformed_frame bridge=unknown contract=unknown"},
      {"request without c or a", frame(R"({"i":"5.t"})"),
       R"({"i":"5.t","error":{"code":"invalid_request","message":"Invalid request.","detail":{"field":"c"}}})",
       "request_rejected", nullptr},
      {"unknown key", frame(R"({"c":10,"i":"5.t","x":1})"),
       R"({"i":"5.t","error":{"code":"invalid_request","message":"Invalid request.","detail":{"reason":"unknown_key"}}})",
       "request_rejected", nullptr},
      {"unknown command", frame(R"({"c":5,"i":"5.t"})"),
       R"({"i":"5.t","error":{"code":"unknown_command","message":"Unknown command."}})", "request_rejected",
       "event=request_rejected severity=warning direction=in errorCode=unknown_command bridge=unknown "
       "contract=unknown"},
  };
  // Each case gets a fresh log, input and Host, so no state carries over between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // Every case is followed by a version request, which must still be served.
    MemoryInput input(c.input + frame(R"({"c":10,"i":"1.a"})"));
    MemoryOutput output;
    Host host(input, output);
    EXPECT_EQ(host.run_and_drain(), WE_LOOP_END_OF_INPUT);
    // Exactly two payloads, the error and then the version reply, so the loop got past every
    // rejected frame's bytes, including the 2000000-byte body.
    EXPECT_EQ(payloads(output.bytes()), (std::vector<std::string>{c.reply, kVersionReply}));
    if (c.logEvent != nullptr) {
      std::vector<std::string> lines = log.events(c.logEvent);
      ASSERT_EQ(lines.size(), 1u);
      if (c.logLine != nullptr) EXPECT_EQ(lines[0], c.logLine);
    } else {
      // Cases with no expected warning must log neither kind of rejection.
      EXPECT_TRUE(log.events("request_rejected").empty());
      EXPECT_TRUE(log.events("frame_rejected").empty());
    }
  }
}

TEST(ProtocolLoop, EndInsideAFrameIsAnOrdinaryEnd) {
  LogCapture log;
  // After one whole frame the input ends with two bytes of a length prefix; the loop answers the
  // whole frame and reports a normal end.
  MemoryInput input(frame(R"({"c":10,"i":"1.a"})") + std::string("\x10\x00", 2));
  MemoryOutput output;
  Host host(input, output);
  EXPECT_EQ(host.run_and_drain(), WE_LOOP_END_OF_INPUT);
  EXPECT_EQ(output.bytes(), frame(kVersionReply));
  // No log line may mention fatal when input ends part-way through a frame.
  for (const std::string& l : log.lines()) EXPECT_EQ(l.find("fatal"), std::string::npos) << l;
}

TEST(ProtocolLoop, ReadFailureIsAnInputError) {
  LogCapture log;
  MemoryInput input(frame(R"({"c":10,"i":"1.a"})"));
  // The reads deliver the frame, and then the read at the end fails with EIO.
  input.errorAtEnd = EIO;
  MemoryOutput output;
  Host host(input, output);
  EXPECT_EQ(host.run_and_drain(), WE_LOOP_INPUT_FAILURE);
  // The reply to the request read before the failure is still written.
  EXPECT_EQ(output.bytes(), frame(kVersionReply));
  std::vector<std::string> fatal = log.events("fatal_input_error");
  ASSERT_EQ(fatal.size(), 1u);
  // The input failure is logged once, with exit code 1.
  EXPECT_EQ(fatal[0], "event=fatal_input_error severity=error exitCode=1 bridge=unknown contract=unknown");
}

TEST(ProtocolLoop, CancelledReadWithoutWriterFailureIsAnInputError) {
  LogCapture log;
  MemoryInput input;
  // An empty input whose read fails with ECANCELED, while the writer has not failed, counts as an
  // input failure.
  input.errorAtEnd = ECANCELED;
  MemoryOutput output;
  Host host(input, output);
  EXPECT_EQ(host.run_and_drain(), WE_LOOP_INPUT_FAILURE);
  EXPECT_EQ(log.events("fatal_input_error").size(), 1u);
  // The cancelled read must not be reported as a write failure, since the writer never failed.
  EXPECT_TRUE(log.events("fatal_write_failure").empty());
}

TEST(ProtocolLoop, WriterFailureCancelsTheBlockedReadAndEndsTheLoop) {
  // A real pipe for input, cancel-aware like standard input; its write end stays open so the
  // loop blocks reading after the first request.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Arming comes before any read, so a cancel can reach the read that blocks on the pipe.
  ASSERT_EQ(we_os_input_cancel_arm(), 0);
  LogCapture log;
  we_stream in{};
  we_os_fd_stream(fds[0], &in);
  MemoryOutput output;
  // Every write to output fails with EPIPE, so the writer thread fails on the first reply.
  output.failWith(EPIPE);
  we_stream out = output.stream();
  we_frame_reader reader;
  we_frame_reader_init(&reader, &in);
  we_frame_writer writer;
  ASSERT_EQ(we_frame_writer_init(&writer, &out), 0);
  we_dispatch_context dispatch;
  we_dispatch_context_init(&dispatch);
  we_protocol protocol;
  we_protocol_init(&protocol, &reader, &writer, &Host::adapter, &dispatch);
  // The writer must run on its own thread, so that its failure happens while the loop is blocked
  // reading the pipe.
  std::thread writer_thread([&] { we_frame_writer_run(&writer); });
  std::string request = frame(R"({"c":10,"i":"1.a"})");
  ASSERT_EQ(write(fds[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));

  // The loop returns an output failure and does not keep waiting for more input.
  EXPECT_EQ(we_protocol_run_until_eof(&protocol), WE_LOOP_OUTPUT_FAILURE);
  // Closing lets we_frame_writer_run return, so the join below cannot hang.
  we_frame_writer_close(&writer);
  writer_thread.join();
  EXPECT_TRUE(we_frame_writer_failed(&writer));
  EXPECT_EQ(log.events("fatal_write_failure").size(), 1u);
  EXPECT_TRUE(log.events("fatal_input_error").empty());
  // The failed write produced no bytes.
  EXPECT_EQ(output.bytes(), "");

  (void)we_os_input_cancel_reset();
  we_frame_writer_destroy(&writer);
  we_frame_reader_destroy(&reader);
  close(fds[0]);
  close(fds[1]);
}

// 150 version requests against an output that accepts nothing until release(); all 150 replies
// must come out whole and in order afterwards.
TEST(ProtocolLoop, StalledOutputHoldsTheLoopWithoutLosingReplies) {
  std::string input_bytes;
  std::string expected;
  for (int i = 0; i < 150; ++i) {
    std::string id = std::to_string(i) + ".s";
    input_bytes += frame(R"({"c":10,"i":")" + id + R"("})");
    // Builds the matching version reply for each id, in request order.
    expected += frame(R"({"i":")" + id + R"(","verNat":"1.0.0","contractNat":"v1","minimumExtensionForBridge":"1.0.0"})");
  }
  LogCapture log;
  MemoryInput input(input_bytes);
  MemoryOutput output;
  output.stall();
  Host host(input, output);
  std::thread writer_thread([&] { we_frame_writer_run(&host.writer); });
  // Starts at -1 and is written by the loop thread while the test thread polls it, hence atomic.
  std::atomic<int32_t> status{-1};
  std::thread loop([&] { status = we_protocol_run_until_eof(&host.protocol); });
  // Blocks until the writer thread has begun its first write, which the stall then holds.
  output.waitForWrites(1);
  // The writer holds one frame; the loop fills the ring and then has to wait.
  auto queued = [&] {
    // count is changed by the loop and writer threads, so it is read under the writer's own lock.
    we_mutex_lock(&host.writer.lock);
    uint32_t count = host.writer.count;
    we_mutex_unlock(&host.writer.lock);
    return count;
  };
  // Polls about once a millisecond, for up to 10000 polls, until the ring holds
  // WE_FRAME_WRITER_SLOTS frames.
  for (int i = 0; i < 10000 && queued() < WE_FRAME_WRITER_SLOTS; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(queued(), WE_FRAME_WRITER_SLOTS);
  // After 20 ms the loop has not returned (status still -1) and the ring is still full: the loop
  // waits for room and drops nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(status.load(), -1);
  EXPECT_EQ(queued(), WE_FRAME_WRITER_SLOTS);
  // Releasing the output lets the writer empty the ring, and the loop then reads on to the end.
  output.release();
  loop.join();
  we_frame_writer_close(&host.writer);
  writer_thread.join();
  EXPECT_EQ(status.load(), WE_LOOP_END_OF_INPUT);
  EXPECT_EQ(output.bytes(), expected);
}

// Each handler result shape is checked against two requests: the reply count and, for a missing
// reply, the internal_error substitute.
TEST(ProtocolLoop, HandlerResults) {
  struct Case {
    const char* name;
    we_handler_fn handler;
    int32_t status;
    size_t replies;
    const char* fatal;
  };
  const Case cases[] = {
      {"reply later without a reply is silent",
       [](void*, we_inbound*) { return we_handler_result{nullptr, true}; }, WE_LOOP_END_OF_INPUT, 0, nullptr},
      // A handler that could not build its reply (memory): the request still gets one.
      {"no reply and nothing later is answered with internal_error",
       [](void*, we_inbound*) { return we_handler_result{nullptr, false}; }, WE_LOOP_END_OF_INPUT, 2, nullptr},
      {"a reply is sent",
       [](void*, we_inbound* r) { return we_handler_result{we_reply_success(r->correlationId, nullptr), false}; },
       WE_LOOP_END_OF_INPUT, 2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    MemoryInput input(frame(R"({"c":10,"i":"1.a"})") + frame(R"({"c":1,"i":"2.b"})"));
    MemoryOutput output;
    Host host(input, output);
    host.protocol.handler = c.handler;
    EXPECT_EQ(host.run_and_drain(), c.status);
    EXPECT_EQ(payloads(output.bytes()).size(), c.replies);
    // Only the internal_error case checks that the first payload is the substitute reply, carrying
    // the request's id.
    if (std::string(c.name).find("internal_error") != std::string::npos) {
      EXPECT_EQ(payloads(output.bytes())[0],
                R"({"i":"1.a","error":{"code":"internal_error","message":"Internal bridge error."}})");
      EXPECT_TRUE(log.events("fatal_internal").empty());
    }
    if (c.fatal != nullptr) {
      std::vector<std::string> lines = log.events(c.fatal);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], std::string("event=") + c.fatal + " severity=error exitCode=1 bridge=unknown contract=unknown");
    }
  }
}

// What the keeping handler below moved out of its request.
struct Kept {
  JsonObject* signature = nullptr;
  char* envelope = nullptr;
  JsonValue* o = nullptr;
  size_t calls = 0;
};
Kept g_kept;

TEST(ProtocolLoop, HandlerMayKeepTheFieldsItTakes) {
  const std::string nonce(43, 'N');
  const std::string uuid = "0123abcd-0000-4000-8000-00000000abcd";
  const std::string signature = R"({"algorithm":"RSA-PSS-SHA256","signingKeyId":"sk-1","envelopeKeyId":"ek-1",)"
                                R"("contractVersion":"v1","sessionNonce":")" + nonce +
                                R"(","sessionCounter":1,"cardUuid":")" + uuid + R"(","zemoId":")" + uuid +
                                R"(","expiresAt":1700000000000,"value":"AbC+/w=="})";
  const std::string request = R"({"c":4,"i":"4.t","readerId":"abcdefgh","a":")" + kEnvelopeFull +
                              R"(","o":{"k":[1,2]},"signature":)" + signature + "}";
  // Cleared before the run, so the handler's null check sees the first call.
  g_kept = Kept{};
  LogCapture log;
  MemoryInput input(frame(request) + frame(request));
  MemoryOutput output;
  Host host(input, output);
  // Takes the parts a transceive keeps; the loop then destroys the rest of the record.
  host.protocol.handler = [](void*, we_inbound* r) {
    // Only the first call takes the fields; on the second, the loop frees them along with the rest
    // of the record.
    ++g_kept.calls;
    if (g_kept.signature == nullptr) {
      g_kept.signature = r->signature;
      // Nulling each field after taking it keeps the loop's destroy from freeing what the test
      // still holds.
      r->signature = nullptr;
      g_kept.envelope = r->envelope;
      r->envelope = nullptr;
      g_kept.o = r->oValue;
      r->oValue = nullptr;
    }
    return we_handler_result{we_reply_success(r->correlationId, nullptr), false};
  };
  EXPECT_EQ(host.run_and_drain(), WE_LOOP_END_OF_INPUT);
  EXPECT_EQ(g_kept.calls, 2u);
  // A success reply with no extra fields is just the id.
  EXPECT_EQ(payloads(output.bytes()), (std::vector<std::string>{R"({"i":"4.t"})", R"({"i":"4.t"})"}));
  // The taken parts outlived the loop's destroy of their record, intact.
  ASSERT_NE(g_kept.signature, nullptr);
  ASSERT_NE(g_kept.envelope, nullptr);
  ASSERT_NE(g_kept.o, nullptr);
  UTF8String text;
  UTF8String_init(&text);
  ASSERT_TRUE(JsonObject_toString(g_kept.signature, &text));
  // The taken signature serializes back to the exact input text, key order included.
  EXPECT_EQ(std::string(text.bytes, text.length), signature);
  UTF8String_destroy(&text);
  EXPECT_EQ(std::string(g_kept.envelope), kEnvelopeFull);
  UTF8String_init(&text);
  ASSERT_TRUE(JsonValue_toString(g_kept.o, &text));
  EXPECT_EQ(std::string(text.bytes, text.length), R"({"k":[1,2]})");
  UTF8String_destroy(&text);
  // Each taken part is released with the function that matches its type: wipe then we_free for the
  // signature, we_free for the envelope, JsonValue_free for o.
  JsonObject_wipe(g_kept.signature);
  we_free(g_kept.signature);
  we_free(g_kept.envelope);
  JsonValue_free(g_kept.o);
  // Clears the global, leaving no pointers behind to freed memory.
  g_kept = Kept{};
}

TEST(ProtocolLoop, RefusedFrameIsAWriteFailure) {
  LogCapture log;
  MemoryInput input(frame(R"({"c":10,"i":"1.a"})"));
  MemoryOutput output;
  Host host(input, output);
  // Closed before the loop runs, so the first reply is refused and the loop reports an output
  // failure.
  we_frame_writer_close(&host.writer);
  EXPECT_EQ(we_protocol_run_until_eof(&host.protocol), WE_LOOP_OUTPUT_FAILURE);
  EXPECT_EQ(log.events("fatal_write_failure").size(), 1u);
}

// A reply or event built from compact JSON text.
JsonObject* object_from(const std::string& text) {
  JsonByteStream stream;
  JsonByteStream_loadFromBuffer(&stream, text.data(), text.size());
  JsonObject* object = nullptr;
  EXPECT_TRUE(JsonObject_parse(&object, &stream));
  return object;
}

// Fixture for we_protocol_enqueue_outbound. host_ is declared last, so log_, input_ and output_
// already exist when its constructor uses them.
class Outbound : public testing::Test {
 protected:
  Outbound() : host_(input_, output_) {}
  // Writes everything queued on the calling thread, then splits the output into payloads.
  std::vector<std::string> drain() {
    while (we_frame_writer_drain_once(&host_.writer) > 0) {
    }
    return payloads(output_.bytes());
  }
  LogCapture log_;
  MemoryInput input_;
  MemoryOutput output_;
  Host host_;
};

TEST_F(Outbound, ReplyOfTheLargestSizeIsSentAsIs) {
  // {"i":"1.a","x":"..."} with the string sized so that the text is exactly 1 MiB.
  const std::string head = R"({"i":"1.a","x":")";
  // The 16-character head, 1048576 - 16 - 2 = 1048558 'v' characters and the closing two
  // characters add up to exactly WE_FRAME_MAX_PAYLOAD.
  const std::string text = head + std::string(WE_FRAME_MAX_PAYLOAD - head.size() - 2, 'v') + "\"}";
  ASSERT_EQ(text.size(), WE_FRAME_MAX_PAYLOAD);
  EXPECT_EQ(we_protocol_enqueue_outbound(&host_.protocol, object_from(text)), WE_OUTBOUND_SENT);
  EXPECT_EQ(drain(), std::vector<std::string>{text});
}

TEST_F(Outbound, OversizedRepliesAreReplacedAndEventsDropped) {
  // big alone fills the limit, so every message below is over it.
  const std::string big(WE_FRAME_MAX_PAYLOAD, 'v');
  struct Case {
    const char* name;
    std::string message;
    int32_t status;
    std::vector<std::string> sent;
  };
  // An id whose escaped form alone exceeds the limit ("\u0001" is six bytes): the
  // replacement falls back to "i" null. JSON text cannot carry it raw, so it is escaped.
  std::string control_id = "1.";
  // 200000 escapes of six bytes each, plus "1.", make an id of 1200002 bytes, beyond the limit by
  // itself.
  for (int i = 0; i < 200000; ++i) control_id += "\\u0001";
  const std::vector<Case> cases = {
      {"reply keeps its id", R"({"i":"4.z","x":")" + big + R"("})", WE_OUTBOUND_SENT,
       {R"({"i":"4.z","error":{"code":"frame_too_large","message":"Frame exceeds the size limit."}})"}},
      {"reply whose id is not a string", R"({"i":17,"x":")" + big + R"("})", WE_OUTBOUND_SENT,
       {R"({"i":null,"error":{"code":"frame_too_large","message":"Frame exceeds the size limit."}})"}},
      {"reply whose id itself is too large", R"({"i":")" + control_id + R"(","x":")" + big + R"("})",
       WE_OUTBOUND_SENT,
       {R"({"i":null,"error":{"code":"frame_too_large","message":"Frame exceeds the size limit."}})"}},
      {"event is dropped", R"({"e":"card_inserted","x":")" + big + R"("})", WE_OUTBOUND_DROPPED, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    MemoryInput input;
    MemoryOutput output;
    Host host(input, output);
    EXPECT_EQ(we_protocol_enqueue_outbound(&host.protocol, object_from(c.message)), c.status);
    while (we_frame_writer_drain_once(&host.writer) > 0) {
    }
    EXPECT_EQ(payloads(output.bytes()), c.sent);
    std::vector<std::string> warned = log.events("reply_replaced_too_large");
    // The warning is logged exactly once in every case, including the dropped event.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0],
              "event=reply_replaced_too_large severity=warning direction=out bridge=unknown contract=unknown");
    // One frame_sent for each replacement reply, and none for the dropped event.
    EXPECT_EQ(log.events("frame_sent").size(), c.sent.size());
  }
}

TEST_F(Outbound, BadArgumentsAndRefusals) {
  // A null object, a null protocol and a protocol without a writer each give WE_OUTBOUND_INTERNAL.
  EXPECT_EQ(we_protocol_enqueue_outbound(&host_.protocol, nullptr), WE_OUTBOUND_INTERNAL);
  // Ownership is taken even when nothing can be sent (the leak checker watches this).
  EXPECT_EQ(we_protocol_enqueue_outbound(nullptr, object_from(R"({"i":"1.a"})")), WE_OUTBOUND_INTERNAL);
  // Zero-initialized, so it has no writer to enqueue on.
  we_protocol no_writer{};
  EXPECT_EQ(we_protocol_enqueue_outbound(&no_writer, object_from(R"({"i":"1.a"})")), WE_OUTBOUND_INTERNAL);
  we_frame_writer_close(&host_.writer);
  // A closed writer refuses the frame, which is reported as WE_OUTBOUND_REFUSED rather than
  // internal.
  EXPECT_EQ(we_protocol_enqueue_outbound(&host_.protocol, object_from(R"({"i":"1.a"})")), WE_OUTBOUND_REFUSED);
  EXPECT_TRUE(log_.events("frame_sent").empty());
}

// Six producer threads each enqueue 200 replies of varying size while a writer thread drains them;
// every payload must come out whole, with each thread's replies in their sending order.
TEST_F(Outbound, ManyThreadsEachMessageWholeAndInOrder) {
  std::thread writer_thread([&] { we_frame_writer_run(&host_.writer); });
  constexpr int kThreads = 6;
  constexpr int kEach = 200;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string text = R"({"i":")" + std::to_string(t) + "." + std::to_string(i) + R"(","pad":")" +
                           std::string(static_cast<size_t>((i * 131) % 3000), 'p') + R"("})";
        // A failed ASSERT inside a thread only returns from that thread's lambda; the count check
        // below still catches the missing replies.
        ASSERT_EQ(we_protocol_enqueue_outbound(&host_.protocol, object_from(text)), WE_OUTBOUND_SENT);
      }
    });
  }
  for (auto& p : producers) p.join();
  // Closing after all producers have joined lets the writer finish what is queued and return.
  we_frame_writer_close(&host_.writer);
  writer_thread.join();
  std::vector<std::string> sent = payloads(output_.bytes());
  ASSERT_EQ(sent.size(), static_cast<size_t>(kThreads * kEach));
  int next[kThreads] = {};
  for (const std::string& s : sent) {
    ASSERT_EQ(s.rfind(R"({"i":")", 0), 0u);
    size_t dot = s.find('.');
    // After the 6-character prefix {"i":", the digits up to the dot are the thread number and
    // those after it are the sequence number.
    int t = std::stoi(s.substr(6, dot - 6));
    int i = std::stoi(s.substr(dot + 1));
    // Replies from different threads may interleave, but each thread's sequence numbers must run
    // 0, 1, 2 … without gaps.
    EXPECT_EQ(i, next[t]++);
  }
  EXPECT_EQ(log_.events("frame_sent").size(), static_cast<size_t>(kThreads * kEach));
}

// --- dispatch -------------------------------------------------------------------------------

we_inbound request(int64_t command, const char* id) {
  we_inbound in;
  we_inbound_init(&in);
  in.status = WE_INBOUND_REQUEST;
  in.hasCommand = true;
  in.command = command;
  in.correlationId = const_cast<char*>(id);
  return in;
}

// Consumes the reply: serializes it, destroys it and returns the text, treating a null byte buffer
// as empty.
std::string text_of(JsonObject* reply) {
  UTF8String text;
  UTF8String_init(&text);
  EXPECT_TRUE(we_reply_serialize(reply, &text));
  std::string out(text.bytes != nullptr ? text.bytes : "", text.length);
  UTF8String_destroy(&text);
  we_reply_destroy(reply);
  return out;
}

TEST(Dispatch, CommandNumbersOutsideTheTableAreInternalErrors) {
  we_dispatch_context context;
  we_dispatch_context_init(&context);
  // None of 0, 5, 11 or -1 has a table entry; at this level they give internal_error, while the
  // loop answers command 5 with unknown_command.
  for (int64_t command : {0, 5, 11, -1}) {
    SCOPED_TRACE(command);
    we_inbound in = request(command, "2.q");
    we_handler_result r = we_dispatch(&context, &in);
    EXPECT_FALSE(r.replyLater);
    EXPECT_EQ(text_of(r.reply), R"({"i":"2.q","error":{"code":"internal_error","message":"Internal bridge error."}})");
  }
  // A record left as init made it, with no command and no id, still gets a reply, with "i" null.
  we_inbound invalid;
  we_inbound_init(&invalid);
  EXPECT_EQ(text_of(we_dispatch(&context, &invalid).reply),
            R"({"i":null,"error":{"code":"internal_error","message":"Internal bridge error."}})");
}

TEST(Dispatch, BoundSlotsAndAcknowledgementRoute) {
  // Static, so the captureless lambda can count calls.
  static int calls = 0;
  we_handler_fn counting = [](void* ctx, we_inbound* r) {
    EXPECT_NE(ctx, nullptr);
    ++calls;
    return we_handler_result{we_reply_success(r->correlationId, nullptr), false};
  };
  we_dispatch_context context;
  we_dispatch_context_init(&context);
  context.listReaders = counting;
  context.connect = nullptr;  // an empty slot answers as unbound
  we_inbound list = request(WE_COMMAND_LIST_READERS, "1.l");
  // The bound slot's success reply comes straight back, after one call.
  EXPECT_EQ(text_of(we_dispatch(&context, &list).reply), R"({"i":"1.l"})");
  EXPECT_EQ(calls, 1);
  we_inbound connect = request(WE_COMMAND_CONNECT, "1.c");
  // connect's slot is empty, so the answer carries adapter_unbound.
  EXPECT_NE(text_of(we_dispatch(&context, &connect).reply).find("adapter_unbound"), std::string::npos);

  we_inbound ack;
  we_inbound_init(&ack);
  ack.status = WE_INBOUND_ACK;
  ack.correlationId = const_cast<char*>("3.9");
  // An acknowledgement route alone is not enough: a runner must be bound too.
  context.acknowledge = [](void*, we_inbound*) { return we_handler_result{nullptr, true}; };
  EXPECT_NE(text_of(we_dispatch(&context, &ack).reply).find("acknowledgement_not_pending"), std::string::npos);
  int runner_stand_in = 0;
  // Once a runner pointer is set, the acknowledgement reaches the acknowledge route, and its
  // result (no reply, reply later) comes back unchanged.
  context.pcscBinding.runner = reinterpret_cast<we_transaction_runner*>(&runner_stand_in);
  we_handler_result routed = we_dispatch(&context, &ack);
  EXPECT_EQ(routed.reply, nullptr);
  EXPECT_TRUE(routed.replyLater);
}

TEST(Dispatch, VersionUsesTheContextsTexts) {
  we_dispatch_context context;
  we_dispatch_context_init(&context);
  // The defaults are the texts that kVersionReply expects.
  EXPECT_STREQ(context.bridgeVersion, "1.0.0");
  EXPECT_STREQ(context.contractVersion, "v1");
  EXPECT_STREQ(context.minimumExtensionVersion, "1.0.0");
  // Only verNat changes; the other two fields keep their defaults.
  context.bridgeVersion = "9.9.9";
  we_inbound in = request(WE_COMMAND_VERSION, "8.v");
  EXPECT_EQ(text_of(we_command_version(&context, &in).reply),
            R"({"i":"8.v","verNat":"9.9.9","contractNat":"v1","minimumExtensionForBridge":"1.0.0"})");
}

// Tries allocation budgets 0, 1, 2 … up to 63; every budget that fails must give a null reply
// without replyLater, and the first one that succeeds must give the full reply.
TEST(Dispatch, VersionAllocationFailureGivesNoReply) {
  we_dispatch_context context;
  we_dispatch_context_init(&context);
  we_inbound in = request(WE_COMMAND_VERSION, "8.v");
  for (int64_t n = 0; n < 64; ++n) {
    we_alloc_fail_after_here(n);
    we_handler_result r = we_command_version(&context, &in);
    // Cleared before text_of runs, so serializing the reply is not limited by the budget.
    we_alloc_fail_after_here(-1);
    if (r.reply != nullptr) {
      EXPECT_EQ(text_of(r.reply),
                R"({"i":"8.v","verNat":"1.0.0","contractNat":"v1","minimumExtensionForBridge":"1.0.0"})");
      return;  // enough allocations: every smaller budget failed cleanly
    }
    EXPECT_FALSE(r.replyLater);
  }
  FAIL() << "the version reply never succeeded";
}

}  // namespace
