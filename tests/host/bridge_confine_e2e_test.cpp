// The running bridge is confined on every thread before it reads its first request, and
// still answers and shuts down cleanly.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "host/confine.h"
#include "support/bridge_process.h"
#include "support/pcsc_stack.h"

namespace {

using we::test::BridgeProcess;

constexpr const char* kVersionRequest = R"({"c":10,"i":"1.a"})";
constexpr const char* kVersionReply =
    R"({"i":"1.a","verNat":"1.0.0","contractNat":"v1","minimumExtensionForBridge":"1.0.0"})";

std::string status_field(const std::string& path, const std::string& name) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, name.size() + 1, name + ":") == 0) {
      const size_t start = line.find_first_not_of(" \t", name.size() + 1);
      return start == std::string::npos ? "" : line.substr(start);
    }
  }
  return "";
}

std::vector<std::string> task_ids(pid_t pid) {
  std::vector<std::string> ids;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (dir == nullptr) return ids;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ids.emplace_back(entry->d_name);
  }
  closedir(dir);
  return ids;
}

class BridgeConfinement : public testing::Test {
 protected:
  void SetUp() override {
    std::string missing;
    if (!we::test::PcscStack::installed(&missing)) GTEST_SKIP() << missing;
    ASSERT_TRUE(stack_.start()) << stack_.error();
  }
  we::test::PcscStack stack_;
};

TEST_F(BridgeConfinement, EveryThreadIsConfinedOnceRequestsAreRead) {
  ASSERT_NE(we_confine_available() & WE_CONFINE_SYSCALL_FILTER, 0u);
  BridgeProcess bridge;
  ASSERT_TRUE(bridge.start()) << bridge.error();
  // The reply proves the main thread reads requests, which it does only after confining.
  ASSERT_TRUE(bridge.send(kVersionRequest));
  const std::optional<std::string> reply = bridge.read_frame();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, kVersionReply);

  const std::vector<std::string> tasks = task_ids(bridge.pid());
  // Main, writer and the card threads.
  EXPECT_GE(tasks.size(), 2u);
  for (const std::string& task : tasks) {
    SCOPED_TRACE("thread " + task);
    const std::string path = "/proc/" + std::to_string(bridge.pid()) + "/task/" + task + "/status";
    EXPECT_EQ(status_field(path, "Seccomp"), "2");
    EXPECT_EQ(status_field(path, "NoNewPrivs"), "1");
    EXPECT_EQ(status_field(path, "Seccomp_filters"), "1");
  }
  // A process that is not dumpable has its /proc files owned by root, so a test running
  // as an ordinary user sees the change (root owns them either way).
  if (getuid() != 0) {
    struct stat st {};
    ASSERT_EQ(stat(("/proc/" + std::to_string(bridge.pid()) + "/status").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
  }

  bridge.close_input();
  EXPECT_EQ(bridge.read_frames_until_end(), std::vector<std::string>{});
  EXPECT_EQ(bridge.wait(), 0);
  EXPECT_EQ(bridge.log_events("shutdown_complete").size(), 1u);
}

// The file system is confined too: a whole session (listing, connect, disconnect, with the
// PC/SC socket and the session bus) works with the home folder out of reach, the log says
// the confinement is complete, and nothing was written into the home folder.
TEST_F(BridgeConfinement, SessionRunsWithTheFileSystemConfined) {
  char pattern[] = "/tmp/we-home.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string home = pattern;
  const char* previous = getenv("HOME");
  const std::string saved = previous != nullptr ? previous : "";
  setenv("HOME", home.c_str(), 1);
  BridgeProcess bridge;
  const bool started = bridge.start();
  if (previous != nullptr) {
    setenv("HOME", saved.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  ASSERT_TRUE(started) << bridge.error();

  ASSERT_TRUE(bridge.send(R"({"c":1,"i":"7.l"})"));
  std::optional<std::string> listed = bridge.read_frame();
  ASSERT_TRUE(listed.has_value());
  EXPECT_NE(listed->find(we::test::PcscStack::kReader0), std::string::npos) << *listed;
  ASSERT_TRUE(bridge.send(R"({"c":2,"i":"7.c","r":0})"));
  std::optional<std::string> connected = bridge.read_frame();
  ASSERT_TRUE(connected.has_value());
  EXPECT_NE(connected->find("sessionNonce"), std::string::npos) << *connected;
  ASSERT_TRUE(bridge.send(R"({"c":3,"i":"7.d","r":0})"));
  std::optional<std::string> closed = bridge.read_frame();
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(*closed, R"({"i":"7.d"})");
  bridge.close_input();
  EXPECT_EQ(bridge.read_frames_until_end(), std::vector<std::string>{});
  EXPECT_EQ(bridge.wait(), 0);

  const std::string tail = " bridge=1.0.0 contract=v1";
  const std::vector<std::string> confined = bridge.log_events("host_confined");
  if (we_confine_landlock_abi() > 0) {
    EXPECT_EQ(confined, std::vector<std::string>{"event=host_confined severity=info" + tail});
  } else {
    EXPECT_EQ(confined, std::vector<std::string>{
                            "event=host_confined severity=warning reason=landlock_unavailable" + tail});
  }
  DIR* dir = opendir(home.c_str());
  ASSERT_NE(dir, nullptr);
  std::vector<std::string> written;
  while (dirent* entry = readdir(dir)) {
    if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
      written.emplace_back(entry->d_name);
  }
  closedir(dir);
  rmdir(home.c_str());
  EXPECT_EQ(written, std::vector<std::string>{});
}

}  // namespace
