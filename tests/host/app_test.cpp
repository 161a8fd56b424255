#include "host/app.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/alloc.h"
#include "platform/os.h"
#include "support/log_capture.h"
#include "support/memory_stream.h"

namespace {

using we::test::frame;
using we::test::LogCapture;
using we::test::MemoryInput;
using we::test::MemoryOutput;

constexpr const char* kVersionRequest = R"({"c":10,"i":"1.a"})";
constexpr const char* kVersionReply =
    R"({"i":"1.a","verNat":"1.0.0","contractNat":"v1","minimumExtensionForBridge":"1.0.0"})";

int32_t streams_ok() { return 0; }
int32_t streams_terminal() { return WE_STREAM_TERMINAL; }
int32_t crypto_fails() { return -1; }

class App : public testing::Test {
 protected:
  void SetUp() override { we_app_init(&app_); }
  void TearDown() override {
    we_app_close(&app_);
    we_app_close(&app_);
    (void)we_os_input_cancel_reset();
  }
  void use(MemoryInput& input, MemoryOutput& output) {
    app_.validateStreams = streams_ok;
    app_.inputOverride = input.stream();
    app_.outputOverride = output.stream();
  }
  we_app app_;
};

TEST_F(App, StartupFailuresAreOneFatalLine) {
  struct Case {
    const char* name;
    int32_t (*validate)();
    int32_t (*crypto)();
    const char* line;
  };
  const Case cases[] = {
      {"streams unacceptable", streams_terminal, nullptr,
       "event=fatal_invalid_streams severity=error exitCode=1 bridge=1.0.0 contract=v1"},
      {"crypto initialiser fails", streams_ok, crypto_fails,
       "event=fatal_dependency severity=error exitCode=1 bridge=1.0.0 contract=v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    MemoryInput input(frame(kVersionRequest));
    MemoryOutput output;
    we_app app;
    we_app_init(&app);
    app.inputOverride = input.stream();
    app.outputOverride = output.stream();
    app.validateStreams = c.validate;
    app.cryptoInit = c.crypto;
    EXPECT_EQ(we_bootstrap(&app), WE_BOOTSTRAP_FAILED);
    we_app_close(&app);
    we_app_close(&app);
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(input.reads(), 0u);
    EXPECT_EQ(output.writes(), 0u);
  }
}

TEST_F(App, RunsUntilEndOfInputAndDrains) {
  LogCapture log;
  MemoryInput input(frame(kVersionRequest) + frame(kVersionRequest));
  input.chunk = 5;
  MemoryOutput output;
  use(input, output);
  app_.cryptoInit = bind_sodium_init;
  ASSERT_EQ(we_bootstrap(&app_), WE_BOOTSTRAP_UP);
  EXPECT_TRUE(app_.writerThreadStarted);
  EXPECT_EQ(we_runtime_run(&app_), 0);
  EXPECT_FALSE(app_.writerThreadStarted);
  EXPECT_EQ(output.bytes(), frame(kVersionReply) + frame(kVersionReply));
  EXPECT_EQ(log.names(), (std::vector<std::string>{"host_started", "frame_received", "frame_sent", "frame_received",
                                                   "frame_sent", "shutdown_complete"}));
  EXPECT_EQ(log.events("shutdown_complete"),
            std::vector<std::string>{"event=shutdown_complete severity=info exitCode=0 bridge=1.0.0 contract=v1"});
}

TEST_F(App, OutputFailureAfterEndOfInputMakesTheExitStatusOne) {
  LogCapture log;
  MemoryInput input(frame(kVersionRequest));
  MemoryOutput output;
  output.failWith(EPIPE);
  use(input, output);
  ASSERT_EQ(we_bootstrap(&app_), WE_BOOTSTRAP_UP);
  EXPECT_EQ(we_runtime_run(&app_), 1);
  EXPECT_EQ(log.events("fatal_write_failure").size(), 1u);
  EXPECT_TRUE(log.events("shutdown_complete").empty());
  EXPECT_TRUE(log.events("fatal_input_error").empty());
}

TEST_F(App, InputFailureMakesTheExitStatusOneAfterDraining) {
  LogCapture log;
  MemoryInput input(frame(kVersionRequest));
  input.errorAtEnd = EIO;
  MemoryOutput output;
  use(input, output);
  ASSERT_EQ(we_bootstrap(&app_), WE_BOOTSTRAP_UP);
  EXPECT_EQ(we_runtime_run(&app_), 1);
  EXPECT_EQ(output.bytes(), frame(kVersionReply));
  EXPECT_EQ(log.events("fatal_input_error").size(), 1u);
  EXPECT_TRUE(log.events("shutdown_complete").empty());
}

TEST_F(App, WithoutAWriterThreadTheMainThreadDrains) {
  LogCapture log;
  MemoryInput input(frame(kVersionRequest));
  MemoryOutput output;
  we_stream in = input.stream();
  we_stream out = output.stream();
  ASSERT_EQ(we_app_open(&app_, &in, &out), 0);
  EXPECT_EQ(we_runtime_run(&app_), 0);
  EXPECT_EQ(output.bytes(), frame(kVersionReply));
  EXPECT_EQ(log.events("shutdown_complete").size(), 1u);
}

TEST_F(App, OpenFailsWhenTheWriterCannotBeMade) {
  MemoryInput input;
  MemoryOutput output;
  we_stream in = input.stream();
  we_stream out = output.stream();
  int64_t saved = we_primitive_budget;
  we_primitive_budget = 0;
  we_primitive_served = 0;
  EXPECT_EQ(we_app_open(&app_, &in, &out), -1);
  we_primitive_budget = saved;
}

TEST_F(App, CloseOnAFreshRecordIsHarmless) {
  we_app app;
  we_app_init(&app);
  we_app_close(&app);
  we_app_close(&app);
  we_app_close(nullptr);
  EXPECT_FALSE(app.writerThreadStarted);
}

}  // namespace
