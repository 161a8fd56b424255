/*
 * Drives the host application record through its lifecycle (init, hooks or overrides,
 * we_bootstrap, we_runtime_run, we_app_close) and checks the exact log lines, reply frames and
 * thread and ownership flags left at each stage. The App fixture owns a fake PC/SC adapter and an
 * in-memory key store, and use() wires them into app_. Table-driven tests build a fresh record per
 * case so that each case's doubles count calls from zero. The startupFault hook makes bootstrap
 * fail at a chosen step, so teardown can be checked after every prefix of start-up. Observer wraps
 * the adapter table to sample host state at the watcher's first listing and at its stop.
 */
#include "host/app.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "host/card_services.h"
#include "platform/alloc.h"
#include "platform/os.h"
#include "commands/transceive.h"
#include "support/fake_pcsc_adapter.h"
#include "support/log_capture.h"
#include "support/memory_key_store.h"
#include "support/memory_stream.h"
#include "support/pcsc_stack.h"

namespace {

using we::test::frames_of;
using we::test::FakePcscAdapter;
using we::test::frame;
using we::test::LogCapture;
using we::test::MemoryInput;
using we::test::MemoryKeyStore;
using we::test::MemoryOutput;
using we::test::PcscOp;

// The version request (command 10) with id "1.a"; kVersionReply echoes that id, so every reply
// comparison depends on the two staying in step.
constexpr const char* kVersionRequest = R"({"c":10,"i":"1.a"})";
constexpr const char* kVersionReply =
    R"({"i":"1.a","verNat":"1.0.0","contractNat":"v1","minimumExtensionForBridge":"1.0.0"})";

// Hooks for validateStreams and cryptoInit: 0 accepts, WE_STREAM_TERMINAL rejects the streams, and
// -1 makes crypto initialisation fail.
int32_t streams_ok() { return 0; }
int32_t streams_terminal() { return WE_STREAM_TERMINAL; }
int32_t crypto_fails() { return -1; }

class App : public testing::Test {
 protected:
  // Every test starts from an initialised record, so TearDown can close it even when bootstrap
  // never ran.
  void SetUp() override { we_app_init(&app_); }
  void TearDown() override {
    // The second close checks that closing an already closed record does nothing; the input cancel
    // reset follows, its result ignored.
    we_app_close(&app_);
    we_app_close(&app_);
    (void)we_os_input_cancel_reset();
  }
  // The streams, and the PC/SC adapter double and an in-memory key store for the card
  // services.
  void use(MemoryInput& input, MemoryOutput& output) {
    // Streams always validate, and the fixture's doubles replace the adapter and key store, so no
    // real PC/SC service or platform store is reached.
    app_.validateStreams = streams_ok;
    app_.inputOverride = input.stream();
    app_.outputOverride = output.stream();
    app_.pcscOverride = pcsc_.table();
    app_.keyStoreOverride = keys_.table();
  }
  FakePcscAdapter pcsc_{false};
  MemoryKeyStore keys_;
  we_app app_;
};

// The lines of a successful start before host_started (an override adapter: fallback).
const std::vector<std::string> kStarted = {"pcsc_context_established", "pcsc_watch_fallback", "host_started"};
// Prepends the three start-up names: started_then({"x"}) gives {"pcsc_context_established",
// "pcsc_watch_fallback", "host_started", "x"}.
std::vector<std::string> started_then(std::vector<std::string> names) {
  names.insert(names.begin(), kStarted.begin(), kStarted.end());
  return names;
}

TEST_F(App, StartupFailuresAreOneFatalLine) {
  struct Case {
    const char* name;
    int32_t (*validate)();
    int32_t (*crypto)();
    const char* line;
  };
  // No adapter or key-store override is set; the single expected log line shows that each case
  // stops before either is used.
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
    // The streams case leaves cryptoInit null, since stream validation fails first.
    app.cryptoInit = c.crypto;
    EXPECT_EQ(we_bootstrap(&app), WE_BOOTSTRAP_FAILED);
    we_app_close(&app);
    we_app_close(&app);
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    // No reads and no writes: a failed start must neither consume the queued request nor emit a
    // reply.
    EXPECT_EQ(input.reads(), 0u);
    EXPECT_EQ(output.writes(), 0u);
  }
}

TEST_F(App, RunsUntilEndOfInputAndDrains) {
  LogCapture log;
  MemoryInput input(frame(kVersionRequest) + frame(kVersionRequest));
  // Two frames read five bytes at a time, so each frame is split across reads and must be
  // reassembled before dispatch.
  input.chunk = 5;
  MemoryOutput output;
  use(input, output);
  app_.cryptoInit = bind_sodium_init;
  ASSERT_EQ(we_bootstrap(&app_), WE_BOOTSTRAP_UP);
  // The writer thread is up after bootstrap; run joins it before returning, which clears the flag
  // checked below.
  EXPECT_TRUE(app_.writerThreadStarted);
  EXPECT_EQ(we_runtime_run(&app_), 0);
  EXPECT_FALSE(app_.writerThreadStarted);
  EXPECT_EQ(output.bytes(), frame(kVersionReply) + frame(kVersionReply));
  // Each request is logged as received and then sent, in order, and shutdown_complete comes last.
  EXPECT_EQ(log.names(), started_then({"frame_received", "frame_sent", "frame_received", "frame_sent",
                                       "shutdown_complete"}));
  EXPECT_EQ(
      log.events("shutdown_complete"),
      std::vector<std::string>{"event=shutdown_complete severity=info exitCode=0 bridge=1.0.0 contract=v1"});
}

TEST_F(App, OutputFailureAfterEndOfInputMakesTheExitStatusOne) {
  LogCapture log;
  MemoryInput input(frame(kVersionRequest));
  MemoryOutput output;
  // Every write fails with EPIPE: run returns 1 and logs fatal_write_failure once, while the end
  // of input itself is not reported as an input error.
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
  // One good frame is delivered and then the read fails with EIO; the reply already queued still
  // reaches the output before run returns 1.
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
  // we_app_open takes the streams directly and starts no writer thread, so run writes the reply on
  // the calling thread.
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
  // With the budget at zero and the served count reset, the writer's primitives are refused and
  // open returns -1; the saved budget is restored so later tests are unaffected.
  we_primitive_budget = 0;
  we_primitive_served = 0;
  EXPECT_EQ(we_app_open(&app_, &in, &out), -1);
  we_primitive_budget = saved;
}

TEST_F(App, CloseOnAFreshRecordIsHarmless) {
  we_app app;
  we_app_init(&app);
  // Closing an init-only record, closing it again and closing null must all return without effect.
  we_app_close(&app);
  we_app_close(&app);
  we_app_close(nullptr);
  EXPECT_FALSE(app.writerThreadStarted);
}

// ---- Card services ----------------------------------------------------------------------

TEST_F(App, CardServicesStartLogsInOrderAndBindsTheHandlers) {
  LogCapture log;
  MemoryInput input;
  MemoryOutput output;
  use(input, output);
  pcsc_.set_readers({{"R0", true}});
  ASSERT_EQ(we_bootstrap(&app_), WE_BOOTSTRAP_UP);
  EXPECT_EQ(log.names(), kStarted);
  EXPECT_EQ(log.lines()[0], "event=pcsc_context_established severity=info bridge=1.0.0 contract=v1");
  // The override adapter is used as given and not owned, so close must not destroy it.
  EXPECT_EQ(app_.adapter, pcsc_.table());
  EXPECT_FALSE(app_.adapterOwned);
  EXPECT_TRUE(app_.watcherStarted);
  // The PC/SC binding points at the record's own sessions, watcher, caller orders and runner, and
  // at the override key store.
  EXPECT_EQ(app_.dispatch.pcscBinding.adapter, pcsc_.table());
  EXPECT_EQ(app_.dispatch.pcscBinding.sessions, &app_.sessions);
  EXPECT_EQ(app_.dispatch.pcscBinding.watcher, &app_.watcher);
  EXPECT_EQ(app_.dispatch.pcscBinding.callerOrders, &app_.callerOrders);
  EXPECT_EQ(app_.dispatch.pcscBinding.keyStore, keys_.table());
  EXPECT_EQ(app_.dispatch.pcscBinding.runner, &app_.runner);
  EXPECT_TRUE(app_.runnerStarted);
  // Start-up replaces the unbound placeholder for list, connect and disconnect; transceive and
  // acknowledge point at fixed handlers.
  EXPECT_NE(app_.dispatch.listReaders, we_command_pcsc_unbound);
  EXPECT_NE(app_.dispatch.connect, we_command_pcsc_unbound);
  EXPECT_NE(app_.dispatch.disconnect, we_command_pcsc_unbound);
  EXPECT_EQ(app_.dispatch.transceive, we_command_transceive);
  EXPECT_EQ(app_.dispatch.acknowledge, we_command_acknowledge);
  EXPECT_EQ(we_runtime_run(&app_), 0);
  EXPECT_FALSE(app_.runnerStarted);
  // After run returns, the runner refuses a reservation with -1.
  EXPECT_EQ(we_transaction_reserve(&app_.runner), -1) << "the worker stopped with the run";
}

TEST_F(App, AnAcknowledgementWithNothingPendingIsAnsweredWithItsId) {
  pcsc_.set_readers({{"R0", true}});
  // An acknowledgement ("a":"ok") with no transceive waiting is rejected as invalid_request with
  // reason acknowledgement_not_pending, under the request's own id "4.k".
  MemoryInput input(frame(R"({"i":"4.k","a":"ok"})"));
  MemoryOutput output;
  use(input, output);
  ASSERT_EQ(we_bootstrap(&app_), WE_BOOTSTRAP_UP);
  EXPECT_EQ(we_runtime_run(&app_), 0);
  EXPECT_EQ(frames_of(output.bytes()),
            std::vector<std::string>{R"({"i":"4.k","error":{"code":"invalid_request","message":"Invalid request.",)"
                                     R"("detail":{"reason":"acknowledgement_not_pending"}}})"});
}

TEST_F(App, AMissingKeyStoreIsAWarningBeforeHostStarted) {
  LogCapture log;
  MemoryInput input;
  MemoryOutput output;
  use(input, output);
  // An unavailable key store does not stop start-up: a warning with reason unsupported_platform is
  // logged between the watch fallback and host_started.
  app_.keyStoreOverride = we_key_store_unavailable();
  ASSERT_EQ(we_bootstrap(&app_), WE_BOOTSTRAP_UP);
  EXPECT_EQ(log.names(), (std::vector<std::string>{"pcsc_context_established", "pcsc_watch_fallback",
                                                   "key_store_unavailable", "host_started"}));
  EXPECT_EQ(log.events("key_store_unavailable"),
            std::vector<std::string>{"event=key_store_unavailable severity=warning "
                                     "reason=unsupported_platform bridge=1.0.0 contract=v1"});
  EXPECT_EQ(we_runtime_run(&app_), 0);
}

TEST_F(App, PcscFailuresAtStart) {
  struct Case {
    const char* name;
    PcscOp op;
    uint32_t code;
    const char* line;  // empty: start-up goes on
  };
  const Case cases[] = {
      {"no service", PcscOp::Establish, we::test::kScardNoService,
       "event=fatal_pcsc_unavailable severity=error pcscOperation=establish_context pcscCode=2148532253 "
       "exitCode=1 "
       "bridge=1.0.0 contract=v1"},
      {"listing fails for another reason", PcscOp::List, we::test::kScardUnknownReader,
       "event=fatal_pcsc_unavailable severity=error pcscOperation=list_readers pcscCode=2148532233 "
       "exitCode=1 "
       "bridge=1.0.0 contract=v1"},
      {"service lost between establish and the listing", PcscOp::List, we::test::kScardNoService, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    MemoryInput input;
    MemoryOutput output;
    // Fresh doubles per case, so the call counts checked at the end start from zero.
    FakePcscAdapter pcsc(false);
    MemoryKeyStore keys;
    we_app app;
    we_app_init(&app);
    app.validateStreams = streams_ok;
    app.inputOverride = input.stream();
    app.outputOverride = output.stream();
    app.pcscOverride = pcsc.table();
    app.keyStoreOverride = keys.table();
    // fail_next makes the next call of that operation return the given code.
    pcsc.fail_next(c.op, c.code);
    // The third case: losing the service between establish and listing is not fatal, so start-up
    // logs the usual lines and run ends with 0.
    if (std::string(c.line).empty()) {
      ASSERT_EQ(we_bootstrap(&app), WE_BOOTSTRAP_UP);
      EXPECT_EQ(log.names(), kStarted);
      EXPECT_EQ(we_runtime_run(&app), 0);
    } else {
      EXPECT_EQ(we_bootstrap(&app), WE_BOOTSTRAP_FAILED);
      EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    }
    we_app_close(&app);
    EXPECT_EQ(output.writes(), 0u);
    // Release count equals establish count minus one when establish itself failed: a failed
    // establish gives 1 establish and 0 releases, and a failed listing gives 1 and 1.
    EXPECT_EQ(pcsc.calls(PcscOp::Release),
              pcsc.calls(PcscOp::Establish) - (c.op == PcscOp::Establish ? 1 : 0))
        << "a context that was established is released once, one that was not is not";
  }
}

int32_t g_fault_step = 0;
// Returns 1 only for the step held in g_fault_step; the "nothing fails" case sets 0, for which the
// test expects every step to pass.
int32_t fault_at(we_startup_step step) { return step == g_fault_step ? 1 : 0; }

// Start-up failing at each step in turn: the fatal line of that step, and teardown undoes
// exactly what was up before it.
TEST_F(App, TeardownAfterEachPrefixOfStartUpReleasesWhatWasUp) {
  struct Case {
    const char* name;
    int32_t step;
    const char* event;
    int establishes;  // calls that reached the adapter
    int lists;
    int releases;
    bool watcher;
  };
  // The adapter and context faults fire before any establish reaches the double; from the first
  // listing on, one context is established and released once; lists is exact except in the watcher
  // cases, where the watcher's baseline can add more.
  const Case cases[] = {
      {"adapter", WE_STEP_ADAPTER, "fatal_dependency", 0, 0, 0, false},
      {"context", WE_STEP_CONTEXT, "fatal_pcsc_unavailable", 0, 0, 0, false},
      {"first listing", WE_STEP_FIRST_LISTING, "fatal_pcsc_unavailable", 1, 0, 1, false},
      {"streams", WE_STEP_STREAMS, "fatal_dependency", 1, 1, 1, false},
      {"writer thread", WE_STEP_WRITER_THREAD, "fatal_dependency", 1, 1, 1, false},
      {"transaction worker", WE_STEP_RUNNER, "fatal_dependency", 1, 1, 1, false},
      {"watcher thread", WE_STEP_WATCHER, "fatal_dependency", 1, 1, 1, false},
      // Every service thread ran and was stopped again (the watcher perhaps before its first wait).
      {"shutdown guard", WE_STEP_SHUTDOWN_GUARD, "fatal_dependency", 1, 1, 1, true},
      {"nothing fails", 0, "host_started", 1, 2, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    MemoryInput input;
    MemoryOutput output;
    FakePcscAdapter pcsc(false);
    pcsc.set_readers({{"R0", true}});
    MemoryKeyStore keys;
    we_app app;
    we_app_init(&app);
    app.validateStreams = streams_ok;
    app.inputOverride = input.stream();
    app.outputOverride = output.stream();
    app.pcscOverride = pcsc.table();
    app.keyStoreOverride = keys.table();
    g_fault_step = c.step;
    app.startupFault = fault_at;
    int32_t up = we_bootstrap(&app);
    // Only step 0 comes up; every injected fault must fail the bootstrap with that step's fatal
    // line last in the log.
    EXPECT_EQ(up, c.step == 0 ? WE_BOOTSTRAP_UP : WE_BOOTSTRAP_FAILED);
    ASSERT_FALSE(log.names().empty());
    EXPECT_EQ(log.names().back(), c.event);
    if (c.step != 0) {
      EXPECT_FALSE(app.writerThreadStarted) << "a failed start tears down what it started";
      EXPECT_FALSE(app.watcherStarted);
      EXPECT_FALSE(app.runnerStarted);
    } else {
      // Let the watcher take its baseline before the end.
      ASSERT_TRUE(pcsc.wait_until_waiting());
    }
    we_app_close(&app);
    EXPECT_EQ(pcsc.calls(PcscOp::Establish), c.establishes);
    if (c.watcher) {
      EXPECT_GE(pcsc.calls(PcscOp::List), c.lists) << "start-up and the watcher's baseline, maybe more";
    } else {
      EXPECT_EQ(pcsc.calls(PcscOp::List), c.lists);
    }
    EXPECT_EQ(pcsc.calls(PcscOp::Release), c.releases);
    // For the shutdown guard fault the watcher may be stopped before its first wait, so only its
    // cancel is checked there.
    if (c.step != WE_STEP_SHUTDOWN_GUARD) {
      EXPECT_EQ(pcsc.calls(PcscOp::Wait) > 0, c.watcher) << "the watcher ran only when it was started";
    }
    EXPECT_EQ(pcsc.calls(PcscOp::Cancel) > 0, c.watcher) << "and only then was it stopped";
    // Whatever prefix ran, close leaves no adapter, no session table and no thread flags set.
    EXPECT_EQ(app.adapter, nullptr);
    EXPECT_FALSE(app.sessionTableReady);
    EXPECT_FALSE(app.writerThreadStarted);
    EXPECT_FALSE(app.watcherStarted);
    EXPECT_FALSE(app.runnerStarted);
    we_app_close(&app);  // twice: nothing left to do
    EXPECT_EQ(pcsc.calls(PcscOp::Release), c.releases);
  }
  // Reset so the global holds 0 when this test ends.
  g_fault_step = 0;
}

TEST_F(App, ASessionTableThatCannotBeMadeStopsTheStart) {
  LogCapture log;
  // The budget is zero only during init, so the session table cannot be made; bootstrap then fails
  // with one fatal_dependency line and no establish ever reaches the adapter.
  int64_t saved = we_primitive_budget;
  we_primitive_budget = 0;
  we_primitive_served = 0;
  we_app app;
  we_app_init(&app);  // the writer (retried later) and both table locks are refused
  we_primitive_budget = saved;
  MemoryInput input;
  MemoryOutput output;
  FakePcscAdapter pcsc(false);
  app.validateStreams = streams_ok;
  app.inputOverride = input.stream();
  app.outputOverride = output.stream();
  app.pcscOverride = pcsc.table();
  EXPECT_FALSE(app.sessionTableReady);
  EXPECT_EQ(we_bootstrap(&app), WE_BOOTSTRAP_FAILED);
  EXPECT_EQ(log.names(), std::vector<std::string>{"fatal_dependency"});
  we_app_close(&app);
  EXPECT_EQ(pcsc.calls(PcscOp::Establish), 0);
}

// Wraps the double: records what the host had up when the watcher made its first call and
// when its stop cancelled the wait, and sends an event from inside the stop, as an event
// produced while the watcher stops would be.
class Observer {
 public:
  // table_ is the double's table with list and cancel redirected here, and saved_ keeps the
  // original entries to forward to. The static self_ is how these plain-function callbacks find
  // the instance, so only one Observer can be live at a time.
  Observer(we_pcsc_adapter* inner, we_app* app) : inner_(inner), app_(app) {
    table_ = *inner;
    saved_ = *inner;
    table_.context = inner->context;
    table_.list = list;
    table_.cancel = cancel;
    self_ = this;
  }
  we_pcsc_adapter* table() { return &table_; }
  static Observer* self_;
  bool writerUpAtWatcherStart = false;
  bool contextUpAtStop = false;
  // Stays 99 if cancel never ran.
  int32_t sentAtStop = 99;

 private:
  static void list(we_pcsc_result* result, we_pcsc_adapter* adapter, const we_reader_view** view) {
    Observer* o = self_;
    // Start-up makes the first list call, so the second is taken as the watcher's baseline.
    if (++o->lists_ == 2) o->writerUpAtWatcherStart = o->app_->writerThreadStarted;  // the watcher's baseline
    o->saved_.list(result, adapter, view);
  }
  static void cancel(we_pcsc_result* result, we_pcsc_adapter* adapter) {
    Observer* o = self_;
    // Only the first cancel samples the context state and enqueues a card-removed event for reader
    // 5; later cancels just forward.
    if (o->cancels_++ == 0) {
      o->contextUpAtStop = !o->app_->contextReleased;
      o->sentAtStop = we_protocol_enqueue_outbound(&o->app_->protocol, we_event_card_removed(5));
    }
    o->saved_.cancel(result, adapter);
  }
  we_pcsc_adapter* inner_;
  we_app* app_;
  we_pcsc_adapter table_{};
  we_pcsc_adapter saved_{};
  int lists_ = 0;
  int cancels_ = 0;
};
Observer* Observer::self_ = nullptr;

TEST_F(App, ThreadsStartWriterFirstAndStopWatcherFirstThenSessionsAndContext) {
  LogCapture log;
  pcsc_.set_readers({{"R0", true}});
  // Caller 3 lists the readers and then connects reader 0, leaving a connection open at end of
  // input.
  MemoryInput input(frame(R"({"c":1,"i":"3.a"})") + frame(R"({"c":2,"i":"3.b","r":0})"));
  MemoryOutput output;
  use(input, output);
  Observer observer(pcsc_.table(), &app_);
  // Replaces the adapter that use() installed, so start-up goes through the observer's table.
  app_.pcscOverride = observer.table();
  ASSERT_EQ(we_bootstrap(&app_), WE_BOOTSTRAP_UP);
  // Waiting until the watcher blocks in its wait ensures its baseline listing, and so the writer
  // sample, has happened.
  ASSERT_TRUE(pcsc_.wait_until_waiting());
  EXPECT_TRUE(observer.writerUpAtWatcherStart);
  EXPECT_EQ(we_runtime_run(&app_), 0);

  EXPECT_TRUE(observer.contextUpAtStop) << "the watcher stops before the context is released";
  EXPECT_EQ(observer.sentAtStop, WE_OUTBOUND_SENT) << "the writer is still open while the watcher stops";
  std::vector<std::string> frames = frames_of(output.bytes());
  ASSERT_EQ(frames.size(), 3u);
  // Three frames: the listing reply, the connect reply with ATR and nonce, and the card-removed
  // event sent from inside the watcher's stop.
  EXPECT_EQ(frames[0].rfind(R"({"i":"3.a","d":[{"n":"R0",)", 0), 0u) << frames[0];
  EXPECT_EQ(frames[1].rfind(R"({"i":"3.b","d":"3B8F8001","sessionNonce":")", 0), 0u) << frames[1];
  EXPECT_EQ(frames[2], R"({"e":2,"r":5})");
  // The open connection was closed at the end, leaving the card, and the context released.
  auto disconnects = pcsc_.disconnects();
  ASSERT_EQ(disconnects.size(), 1u);
  // The owner recorded is 3, the prefix of the request ids "3.a" and "3.b".
  EXPECT_EQ(disconnects[0].owner, 3u);
  EXPECT_EQ(disconnects[0].disposition, WE_DISPOSITION_LEAVE);
  EXPECT_EQ(pcsc_.open_connections(), 0u);
  EXPECT_EQ(pcsc_.calls(PcscOp::Release), 1);
  EXPECT_TRUE(app_.contextReleased);
  EXPECT_EQ(log.names().back(), "shutdown_complete");
  we_app_close(&app_);
  EXPECT_EQ(pcsc_.calls(PcscOp::Release), 1) << "released once";
}

TEST_F(App, TheRealAdapterIsOwnedAndDestroyedWhenNoServiceAnswers) {
  // With no adapter override the record creates its own adapter, owns it, and must destroy it on
  // close even though establish failed.
  we::test::PcscStack::use_in_this_process();  // nothing runs behind the path
  LogCapture log;
  MemoryInput input;
  MemoryOutput output;
  app_.validateStreams = streams_ok;
  app_.inputOverride = input.stream();
  app_.outputOverride = output.stream();
  EXPECT_EQ(we_bootstrap(&app_), WE_BOOTSTRAP_FAILED);
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "event=fatal_pcsc_unavailable severity=error pcscOperation=establish_context "
                             "pcscCode=2148532253 exitCode=1 bridge=1.0.0 contract=v1"});
  EXPECT_TRUE(app_.adapterOwned);
  we_app_close(&app_);  // the sanitizer build reports the adapter if it is not freed
  EXPECT_EQ(app_.adapter, nullptr);
  EXPECT_FALSE(app_.adapterOwned);
}

TEST(AppClock, IsTheMonotonicClock) {
  uint64_t before = we_os_monotonic_ms();
  // app_now_ms is bracketed between two monotonic readings, so it must read the same clock.
  uint64_t now = app_now_ms(nullptr);
  EXPECT_GE(now, before);
  EXPECT_LE(now, we_os_monotonic_ms());
}

}  // namespace
