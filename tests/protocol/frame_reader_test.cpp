/*
 * Tests the length-prefixed frame reader over an in-memory input that can hand out bytes in small
 * pieces, raise EINTR before reads, or fail once its data runs out. Most tests go through
 * read_all, which runs init, repeated next and destroy, and copies each result into a Seen so that
 * a whole sequence can be compared in one EXPECT_EQ. A zero or oversized prefix gets its own
 * result kind, input that ends in the middle of a frame ends with code 1, and end and read errors
 * repeat without touching the stream again. Other tests check what destroy leaves in the record
 * and how a lying or missing stream is reported.
 */
#include "protocol/frame_reader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/alloc.h"
#include "support/memory_stream.h"

namespace {

using we::test::frame;
using we::test::MemoryInput;
using we::test::prefix;

// What one call of the reader yielded, with the payload copied out.
struct Seen {
  int32_t kind;
  // The test tables use this as follows: the offending prefix for TOO_LARGE and BAD_PREFIX, 1 for
  // an END reached inside a frame, 0 for a clean END, and the errno for READ_ERROR.
  uint32_t code;
  // Filled only for OK results; every other kind compares with an empty string.
  std::string payload;
  bool operator==(const Seen&) const = default;
};

// Prints the payload's size rather than its bytes, so a failing megabyte payload does not flood
// the test log.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{kind " << s.kind << " code " << s.code << " payload " << s.payload.size() << " bytes}";
}

// Reads until the reader ends and returns every result, the final one included.
std::vector<Seen> read_all(MemoryInput& input) {
  we_stream stream = input.stream();
  we_frame_reader reader;
  we_frame_reader_init(&reader, &stream);
  std::vector<Seen> seen;
  // The cap of 1000 results makes a reader that never ends fail the comparison instead of hanging
  // the test.
  for (int guard = 0; guard < 1000; ++guard) {
    we_frame_result r{};
    we_frame_reader_next(&reader, &r);
    // The payload is copied out right away, so the recorded value does not depend on what the
    // reader does with its buffers on the next call.
    seen.push_back({r.kind, r.code, r.kind == WE_FRAME_OK ? std::string(reinterpret_cast<const char*>(r.data), r.length) : ""});
    // END and READ_ERROR end the loop, but they are pushed first, so the last element always shows
    // how reading ended.
    if (r.kind == WE_FRAME_END || r.kind == WE_FRAME_READ_ERROR) break;
  }
  we_frame_reader_destroy(&reader);
  return seen;
}

TEST(FrameReader, ClassifiesPrefixLengths) {
  // Zero is EMPTY, 1 through WE_FRAME_MAX_PAYLOAD are ACCEPTED, and anything above, up to
  // UINT32_MAX, is TOO_LARGE.
  EXPECT_EQ(we_frame_classify_prefix(0), WE_FRAME_PREFIX_EMPTY);
  EXPECT_EQ(we_frame_classify_prefix(1), WE_FRAME_PREFIX_ACCEPTED);
  EXPECT_EQ(we_frame_classify_prefix(WE_FRAME_MAX_PAYLOAD), WE_FRAME_PREFIX_ACCEPTED);
  EXPECT_EQ(we_frame_classify_prefix(WE_FRAME_MAX_PAYLOAD + 1), WE_FRAME_PREFIX_TOO_LARGE);
  EXPECT_EQ(we_frame_classify_prefix(UINT32_MAX), WE_FRAME_PREFIX_TOO_LARGE);
  // The numbers stay as they were.
  static_assert(WE_FRAME_PREFIX_ACCEPTED == 0 && WE_FRAME_PREFIX_EMPTY == 1 && WE_FRAME_PREFIX_TOO_LARGE == 2);
}

TEST(FrameReader, StreamsOfFramesAndBadPrefixes) {
  const std::string big(WE_FRAME_MAX_PAYLOAD, 'x');
  const std::string mid(10000, 'm');  // larger than the read-ahead buffer
  struct Case {
    const char* name;
    std::string input;
    std::vector<Seen> expected;
  };
  const std::vector<Case> cases = {
      {"empty input ends cleanly", "", {{WE_FRAME_END, 0, ""}}},
      {"two frames", frame("{}") + frame("[1]"), {{0, 0, "{}"}, {0, 0, "[1]"}, {WE_FRAME_END, 0, ""}}},
      {"zero length then a frame",
       prefix(0) + frame("ok"),
       {{WE_FRAME_BAD_PREFIX, 0, ""}, {0, 0, "ok"}, {WE_FRAME_END, 0, ""}}},
      {"largest payload accepted", frame(big), {{0, 0, big}, {WE_FRAME_END, 0, ""}}},
      {"body larger than the buffer", frame(mid) + frame("n"), {{0, 0, mid}, {0, 0, "n"}, {WE_FRAME_END, 0, ""}}},
      {"one byte over the limit is skipped",
       prefix(WE_FRAME_MAX_PAYLOAD + 1) + std::string(WE_FRAME_MAX_PAYLOAD + 1, 'y') + frame("after"),
       {{WE_FRAME_TOO_LARGE, WE_FRAME_MAX_PAYLOAD + 1, ""}, {0, 0, "after"}, {WE_FRAME_END, 0, ""}}},
      {"all-ones prefix swallows the rest",
       prefix(UINT32_MAX) + frame("hidden") + frame("also hidden"),
       {{WE_FRAME_BAD_PREFIX, UINT32_MAX, ""}, {WE_FRAME_END, 1, ""}}},
      {"end after two prefix bytes", std::string("\x05\x00", 2), {{WE_FRAME_END, 1, ""}}},
      {"end inside a body", prefix(10) + "abc", {{WE_FRAME_END, 1, ""}}},
      {"end inside a skipped body",
       prefix(2000000) + std::string(100, 'z'),
       {{WE_FRAME_END, 1, ""}}},
      {"end after a complete frame", frame("x"), {{0, 0, "x"}, {WE_FRAME_END, 0, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs under several read sizes and with or without EINTR; sizes 1 and 3 split a
    // four-byte prefix across reads, so the output must not depend on how the bytes arrive.
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{3}, size_t{4097}}) {
      for (bool eintr : {false, true}) {
        // Large inputs one byte at a time with EINTR are slow under sanitizers; the
        // small cases cover those paths.
        if (c.input.size() > 20000 && chunk == 1 && eintr) continue;
        SCOPED_TRACE(testing::Message() << "chunk " << chunk << " eintr " << eintr);
        MemoryInput input(c.input);
        input.chunk = chunk;
        input.eintrBeforeEachRead = eintr;
        EXPECT_EQ(read_all(input), c.expected);
      }
    }
  }
}

// After END with code 1, repeated calls return the same END, and the input's read count shows that
// none of them read again.
TEST(FrameReader, EndIsStickyAndDoesNotReadAgain) {
  MemoryInput input(std::string("\x05\x00", 2));
  we_stream stream = input.stream();
  we_frame_reader reader;
  we_frame_reader_init(&reader, &stream);
  we_frame_result r{};
  we_frame_reader_next(&reader, &r);
  EXPECT_EQ(r.kind, WE_FRAME_END);
  EXPECT_EQ(r.code, 1u);
  size_t reads = input.reads();
  for (int i = 0; i < 3; ++i) {
    we_frame_result again{};
    we_frame_reader_next(&reader, &again);
    EXPECT_EQ(again.kind, WE_FRAME_END);
    EXPECT_EQ(again.code, 1u);
  }
  EXPECT_EQ(input.reads(), reads);
  we_frame_reader_destroy(&reader);
  // A second destroy on the same reader is part of the contract being checked.
  we_frame_reader_destroy(&reader);
}

// The frame before the failure is delivered intact; the prefix of 9 then runs into the error, and
// its errno comes back as the code of the final READ_ERROR.
TEST(FrameReader, ReadErrorCarriesErrnoAndIsSticky) {
  for (int error : {EIO, ECANCELED}) {
    SCOPED_TRACE(error);
    MemoryInput input(frame("first") + prefix(9));
    input.errorAtEnd = error;
    std::vector<Seen> seen = read_all(input);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (Seen{WE_FRAME_OK, 0, "first"}));
    EXPECT_EQ(seen[1], (Seen{WE_FRAME_READ_ERROR, static_cast<uint32_t>(error), ""}));
  }
}

// With a 300000-byte body the reader needs exactly three reads, so a body past the first buffered
// bytes is not copied through the buffer piece by piece.
TEST(FrameReader, LargeBodyIsReadStraightIntoPlace) {
  // After the first buffered bytes the rest of a big body arrives in one read.
  const std::string payload(300000, 'q');
  MemoryInput input(frame(payload));
  std::vector<Seen> seen = read_all(input);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].payload, payload);
  // One buffered read, one direct read, one read that sees the end.
  EXPECT_EQ(input.reads(), 3u);
}

TEST(FrameReader, BodyAllocationFailureEndsWithNoMemory) {
  MemoryInput input(frame("needs a buffer") + frame("never read"));
  we_stream stream = input.stream();
  we_frame_reader reader;
  we_frame_reader_init(&reader, &stream);
  // Allocations fail from here until the -1 reset, so the first frame's body cannot get memory;
  // READ_ERROR with ENOMEM follows and stays on the next call.
  we_alloc_fail_after_here(0);
  we_frame_result r{};
  we_frame_reader_next(&reader, &r);
  we_alloc_fail_after_here(-1);
  EXPECT_EQ(r.kind, WE_FRAME_READ_ERROR);
  EXPECT_EQ(r.code, static_cast<uint32_t>(ENOMEM));
  we_frame_reader_next(&reader, &r);
  EXPECT_EQ(r.kind, WE_FRAME_READ_ERROR);
  we_frame_reader_destroy(&reader);
}

// After destroy, the raw bytes of the reader record are searched for the request text, and body
// and bufferFill are checked as cleared, both after a whole frame and after input that stops 10
// bytes short of its body.
TEST(FrameReader, DestroyLeavesNoRequestBytesInTheRecord) {
  // Requests carry session values; the record outlives the reader's use of it.
  const std::string secret = R"({"sessionNonce":"N0nceN0nceN0nceN0nceN0nceN0nceN0nceN0nceN0n"})";
  struct Case {
    const char* name;
    std::string input;
  };
  const std::vector<Case> cases = {
      {"after a whole frame", frame(secret)},
      {"after input ending inside a body", prefix(static_cast<uint32_t>(secret.size() + 10)) + secret},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryInput input(c.input);
    we_stream stream = input.stream();
    we_frame_reader reader;
    we_frame_reader_init(&reader, &stream);
    we_frame_result r{};
    // OK results are drained until the first non-OK one, which must be END in both cases.
    do {
      we_frame_reader_next(&reader, &r);
    } while (r.kind == WE_FRAME_OK);
    EXPECT_EQ(r.kind, WE_FRAME_END);
    we_frame_reader_destroy(&reader);
    const std::string record(reinterpret_cast<const char*>(&reader), sizeof reader);
    EXPECT_EQ(record.find("N0nceN0nce"), std::string::npos);
    EXPECT_EQ(reader.body, nullptr);
    EXPECT_EQ(reader.bufferFill, 0u);
  }
}

// The stream reports one byte more than the capacity it was given; the reader must report EIO,
// keep bufferFill at 0, and, with calls staying at 1, never ask that stream again.
TEST(FrameReader, StreamClaimingMoreThanAskedIsAReadError) {
  // A read result larger than the space offered would make the reader run past its buffers.
  struct Liar {
    size_t calls = 0;
  } liar;
  // The fields are the context, the read callback and a write callback, left null because only
  // reading is tested.
  we_stream stream{reinterpret_cast<intptr_t>(&liar),
                   [](intptr_t ctx, void* buffer, size_t capacity) -> ssize_t {
                     auto* l = reinterpret_cast<Liar*>(ctx);
                     l->calls += 1;
                     std::memset(buffer, 0x01, capacity);
                     return static_cast<ssize_t>(capacity) + 1;
                   },
                   nullptr};
  we_frame_reader reader;
  we_frame_reader_init(&reader, &stream);
  we_frame_result r{};
  we_frame_reader_next(&reader, &r);
  EXPECT_EQ(r.kind, WE_FRAME_READ_ERROR);
  EXPECT_EQ(r.code, static_cast<uint32_t>(EIO));
  EXPECT_EQ(reader.bufferFill, 0u);
  we_frame_reader_next(&reader, &r);
  EXPECT_EQ(r.kind, WE_FRAME_READ_ERROR);
  EXPECT_EQ(liar.calls, 1u);
  we_frame_reader_destroy(&reader);
}

// Init accepts a null stream, and the first next reports READ_ERROR; destroy also accepts a null
// reader.
TEST(FrameReader, ReaderWithoutStreamReportsAnError) {
  we_frame_reader reader;
  we_frame_reader_init(&reader, nullptr);
  we_frame_result r{};
  we_frame_reader_next(&reader, &r);
  EXPECT_EQ(r.kind, WE_FRAME_READ_ERROR);
  we_frame_reader_destroy(&reader);
  we_frame_reader_destroy(nullptr);
}

}  // namespace
