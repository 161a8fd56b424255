// The real provision program against a real, private Secret Service: what it prints,
// how it exits, and exactly which bytes end up in the store.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "keys/key_record.h"
#include "keys/key_store.h"
#include "support/secret_service.h"
#include "support/test_keys.h"

namespace {

using we::test::Bytes;
using we::test::PrivateSecretService;
using we::test::RecordBuilder;
using we::test::TestRsaKey;

[[maybe_unused]] const int kSodiumReady = sodium_init();

// A run that has not finished by then is killed and counted as hanging.
constexpr int kHangSeconds = 20;

// "$WE_BINARY_DIR/src/provision"; without the variable, the build folder is the parent
// of the folder holding this test program.
std::string provision_binary() {
  // An empty WE_BINARY_DIR counts as unset and falls through to the path of this test program.
  const char* dir = std::getenv("WE_BINARY_DIR");
  if (dir != nullptr && *dir != '\0') return std::string(dir) + "/src/provision";
  std::error_code error;
  // Resolves this test program's own path on Linux; for example /b/tests/provision_e2e_test gives
  // /b/tests, then /b, then /b/src/provision.
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  // Without /proc the path is relative to the current directory, so the binary is only found when
  // running from the build folder.
  if (error) return "./src/provision";
  return (self.parent_path().parent_path() / "src" / "provision").string();
}

// Chooses what the child's standard output is connected to.
enum class Output {
  Pipe,        // captured
  DevFull,     // every write fails with ENOSPC
  ClosedPipe,  // a pipe whose reading end is already closed
};

// Chooses what the child's standard input is connected to.
enum class Input {
  Data,       // the given bytes, then end of input
  Directory,  // a descriptor on which read fails (EISDIR)
};

// The defaults give piped input and captured output, which is what most tests use.
struct RunOptions {
  Input input = Input::Data;
  Output output = Output::Pipe;
};

struct RunResult {
  int status = -1;  // exit status; 1000 + signal when killed by one; -1 when it hung
  std::string out;
  std::string err;
  // Wall time from before the fork until after reaping, including any kill, so a hung run reports
  // at least kHangSeconds.
  double seconds = 0;
};

// Runs provision with exactly this environment. Feeds `input` while collecting both
// output streams, so large inputs and early exits neither block nor lose output.
RunResult run_provision(const std::vector<std::string>& args, const std::string& input,
                        const std::vector<std::string>& env, RunOptions options = {}) {
  // Status stays -1 when pipe creation or fork fails, so such a run looks like a hang to the
  // caller.
  RunResult result;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec makes only descriptors 0, 1 and 2 survive execve. Otherwise the child would keep
  // the write end of its own input pipe open and never see end of input.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return result;
  }
  std::string program = provision_binary();
  // argv[0] is the program path. The char pointers point into argv_text and env_text, which must
  // stay alive until execve.
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The environment is copied because data() on a non-const string is needed to get the char
  // pointers execve takes.
  std::vector<std::string> env_text = env;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  // Child side. dup2 clears close-on-exec on the new descriptor, so the duplicated 0, 1 and 2 are
  // inherited by provision.
  if (pid == 0) {
    if (options.input == Input::Directory) {
      // Reading a descriptor opened on "/" fails with EISDIR, which stands for unreadable standard
      // input.
      int fd = open("/", O_RDONLY | O_DIRECTORY);
      dup2(fd, 0);
    } else {
      dup2(in_pipe[0], 0);
    }
    if (options.output == Output::DevFull) {
      // Every write to /dev/full fails with ENOSPC, so provision cannot report its result.
      int fd = open("/dev/full", O_WRONLY);
      dup2(fd, 1);
    } else {
      dup2(out_pipe[1], 1);
    }
    // Standard error is always captured, because every test checks that provision prints nothing
    // there.
    dup2(err_pipe[1], 2);
    // An ignored SIGPIPE disposition would survive execve. Resetting it means that in ClosedPipe
    // mode provision gets the default, process-ending signal unless it handles the write error
    // itself.
    signal(SIGPIPE, SIG_DFL);
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve fails. The reason goes to the captured stderr, and status 127 marks
    // the failure.
    std::string why = std::string(strerror(errno)) + ": " + program;
    (void)!write(2, why.data(), why.size());
    // _exit skips the atexit handlers and stdio flushing of this forked copy of the test process.
    _exit(127);
  }
  // The parent closes the child's ends so that reads here see end of file once the child closes or
  // exits.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // With no reader left, provision's first write to standard output fails with EPIPE, or kills it
  // with SIGPIPE if it does not handle the error.
  if (options.output == Output::ClosedPipe) {
    close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  // Fork failure is checked only after the child ends are closed; the remaining parent ends are
  // left open.
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return result;
  }

  // Writing to a child that stopped reading must give EPIPE, not end this process.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  // The previous disposition is saved so it can be restored when this run ends.
  sigaction(SIGPIPE, &ignore, &previous);

  size_t written = 0;
  int in_fd = in_pipe[1];
  // Without data to feed, the write end closes at once and the child sees end of input on its
  // first read. A directory-input child never reads this pipe.
  if (options.input != Input::Data || input.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // A non-blocking write returns a partial count instead of blocking. Example: the 1 MiB input
    // exceeds the pipe's capacity, and a blocked writer could not drain the child's output at the
    // same time.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  int out_fd = out_pipe[0];
  int err_fd = err_pipe[0];
  auto deadline = start + std::chrono::seconds(kHangSeconds);
  // Loops until all three descriptors are closed, or until the deadline.
  while (out_fd >= 0 || err_fd >= 0 || in_fd >= 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Once the deadline passes, the descriptors that are still open are closed after the loop.
    if (left.count() <= 0) break;
    pollfd fds[3];
    int n = 0;
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    // A failed poll, such as one interrupted by a signal, is retried with the time left computed
    // again.
    if (poll(fds, n, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < n; ++i) {
      // revents also carries POLLHUP and POLLERR, so a peer that closed still triggers the read or
      // write that detects it.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // Because SIGPIPE is ignored, a child that exited early makes the write fail with EPIPE.
        // Marking everything as written stops feeding; this happens when an oversized put is
        // refused.
        if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();  // child stopped reading
        if (written == input.size()) {
          close(in_fd);
          in_fd = -1;
        }
      } else {
        char buffer[4096];
        // After POLLHUP, read drains what is buffered and then returns 0.
        ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
        if (r > 0) {
          (fds[i].fd == out_fd ? result.out : result.err).append(buffer, static_cast<size_t>(r));
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
          close(fds[i].fd);
          (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
        }
      }
    }
  }
  for (int fd : {in_fd, out_fd, err_fd}) {
    if (fd >= 0) close(fd);
  }
  int status = 0;
  bool exited = false;
  // Reaps within the same deadline, checking every millisecond.
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      exited = true;
      break;
    }
    usleep(1000);
  }
  if (!exited) {
    // A child still running at the deadline is killed and reaped with a blocking wait, so no
    // zombie remains.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    result.status = -1;
  } else if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // Example: death by SIGPIPE (13) gives 1013, which never matches an expected exit status.
    result.status = 1000 + WTERMSIG(status);
  }
  // Restores the disposition saved before feeding input.
  sigaction(SIGPIPE, &previous, nullptr);
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

// The environment of a headless session: nothing but the bus address and private folders.
std::vector<std::string> session_env(const std::string& bus_address, const std::string& home) {
  // HOME and every XDG folder point at the given private folder, so the child sees none of the
  // test runner's own session folders.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home, "XDG_RUNTIME_DIR=" + home,
                                  "XDG_DATA_HOME=" + home, "XDG_CONFIG_HOME=" + home};
  // An empty address leaves the variable out entirely; the "no bus address" case relies on this.
  if (!bus_address.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address);
  // The run's sanitizer settings (suppressions for uninstrumented libraries, GLib's allocator
  // for the leak checker) reach the child.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "G_SLICE"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

// What the Secret Service holds under the names of one record.
we::test::StoredItems stored_items(const std::string& address, int32_t kind, const std::string& key_id) {
  // The names are built with the same naming functions provision uses, from the kind and the user
  // scope.
  char service[WE_KEY_STORE_NAME_SIZE];
  char account[WE_KEY_STORE_NAME_SIZE];
  if (we_key_store_service(service, sizeof service, kind) != 0 ||
      we_key_store_account(account, sizeof account, WE_KEY_STORE_SCOPE_USER, key_id.c_str()) != 0) {
    // The error text "names" shows that the names could not be built and no lookup was made.
    we::test::StoredItems items;
    items.error = "names";
    return items;
  }
  return we::test::stored_items(address, service, account);
}

Bytes secret(unsigned char seed) {
  Bytes bytes(32);
  // Byte i is seed + 7·i modulo 256; for example, seed 1 gives 1, 8, 15, … Different seeds give
  // different keys, so a replacement can be told apart.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(seed + i * 7);
  return bytes;
}

const std::vector<std::string> kApdus = {"00A4040007A0000000041010", "80CA9F7F00", "00B0000000"};

// A valid record of exactly `size` bytes: the record followed by spaces.
std::string padded_to(const std::string& record, size_t size) {
  // Trailing spaces count as whitespace after the record. A record already at least size bytes
  // long comes back unchanged.
  std::string text = record;
  if (text.size() < size) text.append(size - text.size(), ' ');
  return text;
}

// One private Secret Service is shared by every test in this fixture. Items persist between tests,
// so each test uses its own ids, or puts an id before relying on it.
class ProvisionE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new PrivateSecretService();
    // A failed start leaves service_ set; SetUp then fails each test through running().
    ASSERT_TRUE(service_->start()) << service_->error();
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(service_, nullptr);
    ASSERT_TRUE(service_->running());
    // Every test checks that the provision binary exists and is executable, and names the path on
    // failure.
    ASSERT_EQ(access(provision_binary().c_str(), X_OK), 0) << provision_binary();
  }

  // The service folder serves as home and as every XDG folder for the child.
  static std::vector<std::string> env() { return session_env(service_->address(), service_->dir()); }
  static RunResult put(const std::string& text, RunOptions options = {}) {
    return run_provision({"put"}, text, env(), options);
  }
  static RunResult remove(const std::string& kind, const std::string& id) {
    return run_provision({"delete", kind, id}, "", env());
  }
  static we::test::StoredItems stored(int32_t kind, const std::string& id) {
    return stored_items(service_->address(), kind, id);
  }

  static PrivateSecretService* service_;
};

PrivateSecretService* ProvisionE2E::service_ = nullptr;

TEST_F(ProvisionE2E, PutStoresEachKindByteExact) {
  struct Case {
    int32_t kind;
    std::string id;
    std::string text;
    const char* line;
  };
  // Trailing blank lines, CRLF with a tab, and lowercase APDU text must all come back byte for
  // byte.
  const Case cases[] = {
      {WE_KEY_KIND_ENVELOPE, "env-put-1", RecordBuilder::envelope("env-put-1", secret(1)).text() + "  \n\n",
       "stored envelope env-put-1\n"},
      {WE_KEY_KIND_SIGNING, "fallback",
       RecordBuilder::signing("fallback", TestRsaKey::shared(2048).spki()).text() + "\n",
       "stored signing fallback\n"},
      {WE_KEY_KIND_BOOTSTRAP, "current",
       "{ \"v\": 2, \"kind\": \"bootstrap\", \"id\": \"current\", \"state\": \"active\",\n"
       "  \"activatedAt\": 0, \"expiresAt\": 0,\n"
       "  \"apdus\": [\"00A4040007A0000000041010\", \"80ca9f7f00\", \"00B0000000\"],\n"
       "  \"generation\": \"g1\" }\r\n\t ",
       "stored bootstrap current\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    RunResult run = put(c.text);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.line);
    EXPECT_EQ(run.err, "");
    we::test::StoredItems items = stored(c.kind, c.id);
    ASSERT_TRUE(items.ok) << items.error;
    ASSERT_EQ(items.secrets.size(), 1u);
    EXPECT_EQ(items.secrets[0], c.text);  // not re-serialised: whitespace and layout kept
  }
}

TEST_F(ProvisionE2E, PutReplacesTheItemOfTheSameKindAndId) {
  std::string first = RecordBuilder::envelope("env-replace", secret(10)).text();
  // The second record differs in both secret and state, so the stored bytes show which write won.
  std::string second =
      RecordBuilder::envelope("env-replace", secret(90)).set_string("state", "retiring").text() + "\n";
  ASSERT_EQ(put(first).status, 0);
  RunResult run = put(second);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "stored envelope env-replace\n");
  we::test::StoredItems items = stored(WE_KEY_KIND_ENVELOPE, "env-replace");
  ASSERT_TRUE(items.ok) << items.error;
  ASSERT_EQ(items.secrets.size(), 1u);
  // Exactly one item remains, holding the second text, trailing line feed included.
  EXPECT_EQ(items.secrets[0], second);
  // The same id under another kind is another item.
  ASSERT_EQ(put(RecordBuilder::signing("env-replace", TestRsaKey::shared(2048).spki()).text()).status, 0);
  EXPECT_EQ(stored(WE_KEY_KIND_ENVELOPE, "env-replace").secrets, std::vector<std::string>{second});
  EXPECT_EQ(stored(WE_KEY_KIND_SIGNING, "env-replace").secrets.size(), 1u);
}

TEST_F(ProvisionE2E, DeleteRemovesThenReportsNotFound) {
  ASSERT_EQ(put(RecordBuilder::signing("fallback", TestRsaKey::shared(2048).spki()).text()).status, 0);
  ASSERT_EQ(stored(WE_KEY_KIND_SIGNING, "fallback").secrets.size(), 1u);

  RunResult first = remove("signing", "fallback");
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(first.err, "");
  we::test::StoredItems items = stored(WE_KEY_KIND_SIGNING, "fallback");
  ASSERT_TRUE(items.ok) << items.error;
  // Neither an unlocked nor a locked item is left under these names.
  EXPECT_EQ(items.unlocked + items.locked, 0);

  RunResult again = remove("signing", "fallback");
  // Deleting a missing item exits 4 and prints nothing to either stream.
  EXPECT_EQ(again.status, 4);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "");

  // A 64-character id is a valid name: looked up, and not there.
  RunResult longest = remove("bootstrap", std::string(64, 'z'));
  EXPECT_EQ(longest.status, 4);
  EXPECT_EQ(longest.out, "");
}

TEST_F(ProvisionE2E, PutTheBridgeReadsBack) {
  std::string text = RecordBuilder::envelope("env-readback", secret(33)).text();
  ASSERT_EQ(put(text).status, 0);
  // Points this test process at the private service, so the library's own read path is checked
  // against what provision wrote.
  service_->use_in_this_process();
  we_envelope_key key{};
  ASSERT_EQ(we_key_store_read_envelope(we_key_store_platform(), "env-readback", &key), WE_KEY_STORE_OK);
  ASSERT_NE(key.secret, nullptr);
  Bytes expected = secret(33);
  // The 32 secret bytes read back must equal those that were put.
  EXPECT_EQ(std::memcmp(key.secret, expected.data(), expected.size()), 0);
  EXPECT_STREQ(key.meta.id, "env-readback");
  // Releases the key the read filled in.
  we_envelope_key_release(&key);
}

TEST_F(ProvisionE2E, InputOfExactly65536BytesIsStoredAndOneMoreIsRefused) {
  std::string record = RecordBuilder::envelope("env-size", secret(5)).text();
  std::string exact = padded_to(record, 65536);
  // Trailing spaces make up the rest, so the record is exactly at the limit.
  ASSERT_EQ(exact.size(), 65536u);
  RunResult run = put(exact);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "stored envelope env-size\n");
  we::test::StoredItems items = stored(WE_KEY_KIND_ENVELOPE, "env-size");
  ASSERT_TRUE(items.ok) << items.error;
  ASSERT_EQ(items.secrets.size(), 1u);
  EXPECT_EQ(items.secrets[0].size(), 65536u);
  // EXPECT_TRUE on == avoids printing two 64 KiB strings if the comparison fails.
  EXPECT_TRUE(items.secrets[0] == exact);

  // One byte over the limit, with a different secret, so the earlier item can be shown unchanged.
  std::string over = padded_to(RecordBuilder::envelope("env-size", secret(6)).text(), 65537);
  RunResult refused = put(over);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "record: malformed\n");
  EXPECT_EQ(refused.err, "");
  // The earlier item is untouched.
  EXPECT_EQ(stored(WE_KEY_KIND_ENVELOPE, "env-size").secrets, std::vector<std::string>{exact});

  // Far more input than the limit: refused without reading it all, and without hanging.
  RunResult huge = put(padded_to(record, 1 << 20));
  // Exit 2 within the deadline shows the excess was refused, not read to the end.
  EXPECT_EQ(huge.status, 2);
  EXPECT_EQ(huge.out, "record: malformed\n");
}

TEST_F(ProvisionE2E, MalformedRecordsAreRefusedWithoutTouchingTheStore) {
  std::string good = RecordBuilder::envelope("env-bad", secret(7)).text();
  struct Case {
    const char* name;
    std::string text;
  };
  // Each case fails for one reason only, from empty input to a signing key of only 1024 bits.
  const Case cases[] = {
      {"empty input", ""},
      {"leading line feed", "\n" + good},
      {"leading space", " " + good},
      {"kind missing", RecordBuilder::envelope("env-bad", secret(7)).remove("kind").text()},
      {"kind unknown", RecordBuilder::envelope("env-bad", secret(7)).set_string("kind", "password").text()},
      {"kind not a string", RecordBuilder::envelope("env-bad", secret(7)).set("kind", "0").text()},
      {"bad member", RecordBuilder::envelope("env-bad", secret(7)).set("v", "1.0").text()},
      {"extra member", RecordBuilder::envelope("env-bad", secret(7)).add("x", "1").text()},
      {"31-byte key", RecordBuilder::envelope("env-bad", Bytes(31, 1)).text()},
      {"trailing text", good + "\nx"},
      {"two records", good + good},
      {"not JSON", "put me in the store"},
      {"RSA 1024 signing key", RecordBuilder::signing("env-bad", TestRsaKey::shared(1024).spki()).text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult run = put(c.text);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "record: malformed\n");
    EXPECT_EQ(run.err, "");
  }
  // Both kinds are checked because the RSA 1024 case is a signing record under the same id.
  for (int32_t kind : {WE_KEY_KIND_ENVELOPE, WE_KEY_KIND_SIGNING}) {
    we::test::StoredItems items = stored(kind, "env-bad");
    ASSERT_TRUE(items.ok) << items.error;
    EXPECT_EQ(items.unlocked + items.locked, 0);
  }
}

TEST_F(ProvisionE2E, BadCommandLinesExitOneSilently) {
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"PUT"},
      {"put", "extra"},
      {"--help"},
      {"delete"},
      {"delete", "envelope"},
      {"delete", "envelope", "a", "b"},
      {"delete", "password", "a"},
      {"delete", "Envelope", "a"},
      {"delete", "envelope", std::string(65, 'a')},
      {"delete", "envelope", ""},
      {"delete", "envelope", "a/b"},
      {"delete", "envelope", "a b"},
      {"remove", "envelope", "a"},
  };
  // Valid record input is supplied so that a line wrongly taken as put would have data to store.
  std::string record = RecordBuilder::envelope("cli", secret(3)).text();
  for (const auto& args : lines) {
    std::string shown;
    // Brackets make empty arguments visible in the trace, such as the empty id.
    for (const auto& a : args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    RunResult run = run_provision(args, record, env());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
  // No line may have stored the record fed as input.
  EXPECT_EQ(stored(WE_KEY_KIND_ENVELOPE, "cli").secrets.size(), 0u);
}

TEST_F(ProvisionE2E, ReadAndWriteErrorsExitOne) {
  std::string record = RecordBuilder::envelope("env-io", secret(8)).text();
  // Standard input that cannot be read.
  RunResult unreadable = put("", {Input::Directory, Output::Pipe});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_EQ(unreadable.out, "");
  EXPECT_EQ(unreadable.err, "");
  // The result line cannot be written: stored, but the status says the report failed.
  RunResult full = put(record, {Input::Data, Output::DevFull});
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, "");
  // The store write happened before the report failed, so the item is present even though the
  // status is 1.
  EXPECT_EQ(stored(WE_KEY_KIND_ENVELOPE, "env-io").secrets, std::vector<std::string>{record});
  // The error line cannot be written either.
  EXPECT_EQ(put("{", {Input::Data, Output::DevFull}).status, 1);
  // A reader that went away: a write error, not death by signal.
  RunResult closed = put(record, {Input::Data, Output::ClosedPipe});
  EXPECT_EQ(closed.status, 1);
  EXPECT_EQ(closed.err, "");
  // The same before the store was ever reached (the store's libraries play no part).
  RunResult closed_early = put("{", {Input::Data, Output::ClosedPipe});
  EXPECT_EQ(closed_early.status, 1);
  EXPECT_EQ(closed_early.err, "");
}

// A store that cannot be used answers at once with "store: unavailable" and 3.
void expect_unavailable(const std::vector<std::string>& env, const std::string& what) {
  SCOPED_TRACE(what);
  std::string record = RecordBuilder::envelope("env-unavail", secret(9)).text();
  RunResult run = run_provision({"put"}, record, env);
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.out, "store: unavailable\n");
  EXPECT_EQ(run.err, "");
  // Since seconds includes the time to the kill, a run that hung cannot pass this check.
  EXPECT_LT(run.seconds, kHangSeconds);
  // A delete against an unusable store exits 3 and prints nothing.
  RunResult removed = run_provision({"delete", "envelope", "env-unavail"}, "", env);
  EXPECT_EQ(removed.status, 3);
  EXPECT_EQ(removed.out, "");
  EXPECT_EQ(removed.err, "");
  // A malformed record is still reported as such: the store is never reached.
  RunResult malformed = run_provision({"put"}, "{}", env);
  EXPECT_EQ(malformed.status, 2);
  EXPECT_EQ(malformed.out, "record: malformed\n");
  // Prints the timings in gtest's line style for inspection.
  std::printf("[          ] %s: put %.3f s, delete %.3f s\n", what.c_str(), run.seconds, removed.seconds);
}

TEST(ProvisionUnavailableE2E, LockedCollection) {
  PrivateSecretService service;
  ASSERT_TRUE(service.start()) << service.error();
  std::string record = RecordBuilder::envelope("env-locked", secret(11)).text();
  // The record is stored while the collection is unlocked, so a locked item exists afterwards.
  ASSERT_EQ(run_provision({"put"}, record, session_env(service.address(), service.dir())).status, 0);
  ASSERT_TRUE(service.lock()) << service.error();
  expect_unavailable(session_env(service.address(), service.dir()), "locked collection");
  // The locked item is still there, untouched.
  we::test::StoredItems items = stored_items(service.address(), WE_KEY_KIND_ENVELOPE, "env-locked");
  ASSERT_TRUE(items.ok) << items.error;
  // The item survives the failed put and delete as one locked item.
  EXPECT_EQ(items.locked, 1);
  RunResult removed =
      run_provision({"delete", "envelope", "env-locked"}, "", session_env(service.address(), service.dir()));
  EXPECT_EQ(removed.status, 3);
}

TEST(ProvisionUnavailableE2E, BusWithoutSecretService) {
  PrivateSecretService service;
  // A bus is running, but nothing answers as the Secret Service.
  ASSERT_TRUE(service.start_bus_only()) << service.error();
  expect_unavailable(session_env(service.address(), service.dir()), "bus without Secret Service");
}

TEST(ProvisionUnavailableE2E, NoBusAtAll) {
  char folder[] = "/tmp/we-provision.XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  // Two cases share one folder: a bus address nobody listens on, and no address at all.
  expect_unavailable(session_env(PrivateSecretService::unreachable_address(), folder), "unreachable bus");
  expect_unavailable(session_env("", folder), "no bus address");
  rmdir(folder);
}

TEST(ProvisionUnavailableE2E, HungSecretServiceEndsInTime) {
  PrivateSecretService service;
  ASSERT_TRUE(service.start()) << service.error();
  // The keyring stops answering, so provision must give up on its own before the hang deadline.
  ASSERT_TRUE(service.pause_keyring());
  expect_unavailable(session_env(service.address(), service.dir()), "hung Secret Service");
  // Resumes the keyring so the service can be shut down normally at the end of the test.
  ASSERT_TRUE(service.resume_keyring());
}

}  // namespace
