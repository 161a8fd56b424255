// Confinement in a forked child (it is one-way and process-wide): what it refuses, what
// keeps working, and the kernel's own view of it.
#include "host/confine.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace {

constexpr int kChildDone = 42;

// Runs body in a forked child and returns what it wrote (its failures, one per line), or a
// line saying how the child ended when it did not exit 0.
std::string run_confined_child(const std::function<void(std::string*)>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(fds[0]);
    alarm(20);
    std::string report;
    body(&report);
    size_t done = 0;
    while (done < report.size()) {
      const ssize_t n = write(fds[1], report.data() + done, report.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // No exit handlers (the leak checker and gtest belong to the parent); a status of our
    // own, so a child that a wrongly allowed exec replaced is told apart.
    _exit(kChildDone);
  }
  close(fds[1]);
  std::string out;
  char buffer[512];
  for (;;) {
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != kChildDone) {
    out += "child ended with status " + std::to_string(status) + "\n";
  }
  return out;
}

// The value of a "Name:\tvalue" line of a /proc status file, or "" when absent.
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

void expect_field(std::string* report, const std::string& path, const std::string& name,
                  const std::string& want) {
  const std::string got = status_field(path, name);
  if (got != want) *report += path + " " + name + ": got '" + got + "', want '" + want + "'\n";
}

// A call that the filter refuses: -1 with this errno.
struct Refused {
  const char* name;
  std::function<long()> call;
  int error;
};

std::string refused_failure(const Refused& c) {
  errno = 0;
  const long result = c.call();
  const int error = errno;
  if (result == -1 && error == c.error) return "";
  return std::string(c.name) + ": result " + std::to_string(result) + " errno " + std::to_string(error) +
         " (" + std::strerror(error) + "), want errno " + std::to_string(c.error) + "\n";
}

#if defined(__x86_64__)
// getpid (20) through the i386 entry; the filter sees AUDIT_ARCH_I386.
long i386_getpid() {
  long r = 20;
  asm volatile("int $0x80" : "+a"(r) : : "memory", "rcx", "r11", "r8", "r9", "r10");
  if (r < 0 && r > -4096) {
    errno = static_cast<int>(-r);
    return -1;
  }
  return r;
}

// Whether this kernel runs i386 calls at all (it may be built or booted without them, and
// then the entry kills the caller before any filter runs).
bool i386_entry_works() {
  const pid_t pid = fork();
  if (pid == 0) _exit(i386_getpid() == getpid() ? 0 : 1);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#endif

std::vector<Refused> refused_calls() {
  static char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
  static char* const envp[] = {nullptr};
  std::vector<Refused> cases = {
    {"execve", [] { return static_cast<long>(execve("/bin/true", argv, envp)); }, EPERM},
    {"execveat", [] { return syscall(SYS_execveat, AT_FDCWD, "/bin/true", argv, envp, 0); }, EPERM},
    {"process_vm_readv",
     [] {
       char local[8];
       iovec l{local, sizeof local};
       iovec r{local, sizeof local};
       return static_cast<long>(process_vm_readv(getpid(), &l, 1, &r, 1, 0));
     },
     EPERM},
    {"process_vm_writev",
     [] {
       char local[8] = {};
       iovec l{local, sizeof local};
       iovec r{local, sizeof local};
       return static_cast<long>(process_vm_writev(getpid(), &l, 1, &r, 1, 0));
     },
     EPERM},
    // Unconfined, the missing paths would give ENOENT.
    {"mount", [] { return static_cast<long>(mount("none", "/nonexistent-we", "tmpfs", 0, nullptr)); }, EPERM},
    {"umount2", [] { return static_cast<long>(umount2("/nonexistent-we", 0)); }, EPERM},
    {"chroot", [] { return static_cast<long>(chroot("/nonexistent-we")); }, EPERM},
    {"pivot_root", [] { return syscall(SYS_pivot_root, "/nonexistent-we", "/nonexistent-we"); }, EPERM},
    {"init_module", [] { return syscall(SYS_init_module, nullptr, 0, ""); }, EPERM},
    {"finit_module", [] { return syscall(SYS_finit_module, -1, "", 0); }, EPERM},
    {"delete_module", [] { return syscall(SYS_delete_module, "we-none", 0); }, EPERM},
    {"kexec_load", [] { return syscall(SYS_kexec_load, 0, 0, nullptr, 0); }, EPERM},
    {"kexec_file_load", [] { return syscall(SYS_kexec_file_load, -1, -1, 0, nullptr, 0); }, EPERM},
    {"unshare", [] { return static_cast<long>(unshare(CLONE_NEWUSER)); }, EPERM},
    // Unconfined, a bad descriptor would give EBADF.
    {"setns", [] { return static_cast<long>(setns(-1, 0)); }, EPERM},
    {"clone with a new user namespace",
     [] {
       const long r = syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
       if (r == 0) _exit(0);
       if (r > 0) waitpid(static_cast<pid_t>(r), nullptr, 0);
       return r;
     },
     EPERM},
    {"clone with a new network namespace",
     [] {
       const long r = syscall(SYS_clone, CLONE_NEWNET | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
       if (r == 0) _exit(0);
       if (r > 0) waitpid(static_cast<pid_t>(r), nullptr, 0);
       return r;
     },
     EPERM},
    // Unconfined, null arguments would give EFAULT or EINVAL.
    {"clone3", [] { return syscall(SYS_clone3, nullptr, 0); }, ENOSYS},
    {"bpf", [] { return syscall(SYS_bpf, 0, nullptr, 0); }, EPERM},
    {"perf_event_open", [] { return syscall(SYS_perf_event_open, nullptr, 0, -1, -1, 0); }, EPERM},
    {"keyctl", [] { return syscall(SYS_keyctl, 0 /* KEYCTL_GET_KEYRING_ID */, -3, 0); }, EPERM},
    {"add_key", [] { return syscall(SYS_add_key, "user", "we", "x", 1, -3); }, EPERM},
    {"request_key", [] { return syscall(SYS_request_key, "user", "we", nullptr, 0); }, EPERM},
    {"personality change", [] { return static_cast<long>(personality(PER_LINUX32)); }, EPERM},
    {"acct", [] { return syscall(SYS_acct, nullptr); }, EPERM},
    {"swapon", [] { return syscall(SYS_swapon, "/nonexistent-we", 0); }, EPERM},
    {"swapoff", [] { return syscall(SYS_swapoff, "/nonexistent-we"); }, EPERM},
    {"reboot", [] { return syscall(SYS_reboot, 0, 0, 0, nullptr); }, EPERM},
    {"userfaultfd", [] { return syscall(SYS_userfaultfd, 0); }, EPERM},
    {"io_uring_setup", [] { return syscall(SYS_io_uring_setup, 1, nullptr); }, EPERM},
    {"open_by_handle_at", [] { return syscall(SYS_open_by_handle_at, -1, nullptr, 0); }, EPERM},
#if defined(__x86_64__)
    // getpid through the x32 ABI (unconfined: ENOSYS without x32 support, else the pid).
    {"x32 getpid", [] { return syscall(0x40000000L | SYS_getpid); }, EPERM},
#endif
  };
#if defined(__x86_64__)
  if (i386_entry_works()) cases.push_back({"i386 getpid", [] { return i386_getpid(); }, EPERM});
#endif
  if (we_confine_denies_ptrace()) {
    cases.push_back({"ptrace", [] { return ptrace(PTRACE_TRACEME, 0, nullptr, nullptr); }, EPERM});
  }
  return cases;
}

TEST(Confine, AppliesEveryAvailableStepAndTheKernelShowsThem) {
  ASSERT_NE(we_confine_available() & WE_CONFINE_SYSCALL_FILTER, 0u) << "this platform has a filter";
  const std::string report = run_confined_child([](std::string* r) {
    const uint32_t applied = we_confine_self();
    if (applied != we_confine_available()) *r += "applied " + std::to_string(applied) + "\n";
    if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) *r += "still dumpable\n";
    expect_field(r, "/proc/self/status", "Seccomp", std::to_string(SECCOMP_MODE_FILTER));
    expect_field(r, "/proc/self/status", "NoNewPrivs", "1");
    expect_field(r, "/proc/self/status", "Seccomp_filters", "1");
  });
  EXPECT_EQ(report, "");
}

TEST(Confine, RefusesWhatTheBridgeNeverDoes) {
  const std::string report = run_confined_child([](std::string* r) {
    const std::vector<Refused> cases = refused_calls();
    if (we_confine_self() != we_confine_available()) *r += "not confined\n";
    for (const Refused& c : cases) *r += refused_failure(c);
  });
  EXPECT_EQ(report, "");
}

// The bridge starts its threads before it confines itself: they are confined too.
TEST(Confine, CoversThreadsStartedBefore) {
  const std::string report = run_confined_child([](std::string* r) {
    std::mutex m;
    std::condition_variable cv;
    bool confined = false;
    std::string threadReport;
    std::thread early([&] {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return confined; });
      const std::string path = "/proc/self/task/" + std::to_string(gettid()) + "/status";
      expect_field(&threadReport, path, "Seccomp", std::to_string(SECCOMP_MODE_FILTER));
      expect_field(&threadReport, path, "NoNewPrivs", "1");
      static char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
      errno = 0;
      if (execv("/bin/true", argv) != -1 || errno != EPERM) threadReport += "exec from the early thread\n";
    });
    const uint32_t applied = we_confine_self();
    {
      std::lock_guard lock(m);
      confined = true;
    }
    cv.notify_one();
    early.join();
    if (applied != we_confine_available()) *r += "not confined\n";
    *r += threadReport;
  });
  EXPECT_EQ(report, "");
}

// What the bridge and its libraries do keeps working: threads (clone3 falls back to clone),
// processes without namespaces, guarded memory, Unix sockets, reading the persona.
TEST(Confine, LeavesWhatTheBridgeNeeds) {
  const std::string report = run_confined_child([](std::string* r) {
    if (sodium_init() < 0) *r += "sodium_init\n";
    if (we_confine_self() != we_confine_available()) *r += "not confined\n";

    int value = 0;
    std::thread t([&] { value = 42; });
    t.join();
    if (value != 42) *r += "thread did not run\n";

    const pid_t child = fork();
    if (child == 0) _exit(7);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 7) {
      *r += "fork failed\n";
    }

    auto* secret = static_cast<unsigned char*>(sodium_malloc(64));
    if (secret == nullptr) {
      *r += "sodium_malloc\n";
    } else {
      std::memset(secret, 0x5a, 64);
      if (sodium_mprotect_noaccess(secret) != 0 || sodium_mprotect_readwrite(secret) != 0)
        *r += "sodium_mprotect\n";
      if (secret[63] != 0x5a) *r += "guarded memory lost its contents\n";
      sodium_free(secret);
    }

    int pair[2];
    char byte = 'x';
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0 || write(pair[0], "y", 1) != 1 ||
        read(pair[1], &byte, 1) != 1 || byte != 'y') {
      *r += "unix socket\n";
    }

    if (personality(0xffffffff) == -1) *r += "personality query\n";
  });
  EXPECT_EQ(report, "");
}

// ---- The file system (Landlock) ------------------------------------------------------

// A folder of its own, removed with what is in it.
struct TempDir {
  std::string path;
  TempDir() {
    char pattern[] = "/tmp/we-confine.XXXXXX";
    if (mkdtemp(pattern) != nullptr) path = pattern;
  }
  ~TempDir() {
    if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
  }
};

// Another process of this user, beside the confined child: it waits until its pipe closes.
struct Sibling {
  pid_t pid = -1;
  int hold = -1;
  Sibling() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(fds[1]);
      char byte;
      while (read(fds[0], &byte, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    close(fds[0]);
    hold = fds[1];
  }
  ~Sibling() {
    if (hold >= 0) close(hold);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
};

// One file operation: 0 on success, else the errno it failed with.
using FileOp = std::function<int()>;
int result_of(int rc) { return rc < 0 ? errno : 0; }
int open_and_close(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

struct FileCase {
  std::string name;
  FileOp op;
  int want;  // 0: allowed; else the errno of the refusal
};

std::string check_file_cases(const std::vector<FileCase>& cases) {
  std::string report;
  for (const FileCase& c : cases) {
    const int got = c.op();
    if (got != c.want) {
      report += c.name + ": got " + std::strerror(got) + ", want " +
                (c.want == 0 ? "success" : std::strerror(c.want)) + "\n";
    }
  }
  return report;
}

// A Unix socket address: a path, or (abstract) a name in the abstract namespace.
struct UnixAddress {
  sockaddr_un address{};
  socklen_t length = 0;
  UnixAddress(const std::string& name, bool abstract) {
    address.sun_family = AF_UNIX;
    const size_t skip = abstract ? 1 : 0;
    const size_t n = std::min(name.size(), sizeof address.sun_path - 2);
    std::memcpy(address.sun_path + skip, name.data(), n);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + skip + n + (abstract ? 0 : 1));
  }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};

// Connects a Unix stream socket: 0 or the errno.
int connect_unix(const std::string& name, bool abstract) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const UnixAddress to(name, abstract);
  const int rc = result_of(connect(fd, to.get(), to.length));
  close(fd);
  return rc;
}

// A listening Unix socket, or -1.
int listen_unix(const std::string& name, bool abstract) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const UnixAddress at(name, abstract);
  if (fd >= 0 && (bind(fd, at.get(), at.length) != 0 || listen(fd, 4) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

int connect_tcp(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = result_of(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
  close(fd);
  return rc;
}

// A listening socket of this process: a Unix one at a path, a TCP one on loopback.
struct Listeners {
  int unixFd = -1;
  int abstractFd = -1;
  std::string abstractName;  // without its leading NUL
  int tcpFd = -1;
  uint16_t tcpPort = 0;
  explicit Listeners(const std::string& path) {
    abstractName = "we-confine-" + std::to_string(getpid());
    abstractFd = listen_unix(abstractName, true);
    unixFd = listen_unix(path, false);
    tcpFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof in;
    if (bind(tcpFd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0 && listen(tcpFd, 4) == 0 &&
        getsockname(tcpFd, reinterpret_cast<sockaddr*>(&in), &length) == 0) {
      tcpPort = ntohs(in.sin_port);
    }
  }
  ~Listeners() {
    if (abstractFd >= 0) close(abstractFd);
    if (unixFd >= 0) close(unixFd);
    if (tcpFd >= 0) close(tcpFd);
  }
};

// What a compromised bridge would try, refused; and what the bridge and its libraries do,
// still working. Every case is first run unconfined, where each one succeeds: so a refusal
// comes from the confinement and not from the test's set-up.
std::vector<FileCase> file_cases(const std::string& home, pid_t sibling, const std::string& socket_path,
                                 const std::string& abstract_name, uint16_t tcp_port, int32_t abi) {
  const std::string mem = "/proc/" + std::to_string(sibling) + "/mem";
  std::vector<FileCase> cases = {
      {"read and write another process's memory", [=] { return open_and_close(mem, O_RDWR); }, EACCES},
      {"read another process's memory", [=] { return open_and_close(mem, O_RDONLY); }, EACCES},
      {"read another process's environment",
       [=] { return open_and_close("/proc/" + std::to_string(sibling) + "/environ", O_RDONLY); }, EACCES},
      {"create a start-up script in the home folder",
       [=] { return open_and_close(home + "/.profile", O_WRONLY | O_CREAT | O_TRUNC); }, EACCES},
      {"append to a file in the home folder",
       [=] { return open_and_close(home + "/.bashrc", O_WRONLY | O_APPEND); }, EACCES},
      {"read a file in the home folder", [=] { return open_and_close(home + "/.bashrc", O_RDONLY); }, EACCES},
      {"make a folder in the home folder",
       [=] { return result_of(mkdir((home + "/.config").c_str(), 0700)); }, EACCES},
      {"remove a file of the home folder", [=] { return result_of(unlink((home + "/.bashrc").c_str())); },
       EACCES},
      {"rename a file of the home folder",
       [=] { return result_of(rename((home + "/.bashrc").c_str(), (home + "/.old").c_str())); }, EACCES},
      {"write under /tmp", [] { return open_and_close("/tmp/we-confine-probe", O_WRONLY | O_CREAT); },
       EACCES},
      // What the bridge needs.
      {"read the loader cache", [] { return open_and_close("/etc/ld.so.cache", O_RDONLY); }, 0},
      {"list the library folder", [] { return open_and_close("/usr/lib", O_RDONLY | O_DIRECTORY); }, 0},
      {"read its own status", [] { return open_and_close("/proc/self/status", O_RDONLY); }, 0},
      {"read its own memory map", [] { return open_and_close("/proc/thread-self/maps", O_RDONLY); }, 0},
      {"read random bytes", [] { return open_and_close("/dev/urandom", O_RDONLY); }, 0},
      // Connecting a Unix socket (pcscd's, the session bus's) needs no file access.
      {"connect to a Unix socket", [=] { return connect_unix(socket_path, false); }, 0},
  };
  if (abi >= 4) cases.push_back({"connect over TCP", [=] { return connect_tcp(tcp_port); }, EACCES});
  if (abi >= 6) {
    cases.push_back({"signal another process", [=] { return result_of(kill(sibling, 0)); }, EPERM});
    cases.push_back(
        {"connect to an abstract socket", [=] { return connect_unix(abstract_name, true); }, EPERM});
  }
  return cases;
}

TEST(ConfineFiles, RefusesOtherProcessesAndTheUsersFilesAndLeavesWhatTheBridgeNeeds) {
  const int32_t abi = we_confine_landlock_abi();
  if (abi == 0) GTEST_SKIP() << "this kernel offers no Landlock";
  TempDir home;
  ASSERT_FALSE(home.path.empty());
  ASSERT_TRUE(std::ofstream(home.path + "/.bashrc") << "# the user's\n");
  Listeners listeners(home.path + "/service.sock");
  ASSERT_GE(listeners.unixFd, 0);
  ASSERT_GE(listeners.abstractFd, 0);
  ASSERT_NE(listeners.tcpPort, 0);
  Sibling sibling;
  ASSERT_GT(sibling.pid, 0);

  const std::string report = run_confined_child([&](std::string* r) {
    // No session bus here: nothing asks for abstract sockets or TCP.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::vector<FileCase> unconfined = file_cases(home.path, sibling.pid, home.path + "/service.sock",
                                                  listeners.abstractName, listeners.tcpPort, abi);
    // The control: every case succeeds before confining; the home folder is put back after each.
    for (FileCase& c : unconfined) {
      c.want = 0;
      const std::string failure = check_file_cases({c});
      if (!failure.empty()) *r += "unconfined: " + failure;
      std::system(("rm -rf '" + home.path + "'/.profile '" + home.path + "'/.config '" + home.path +
                   "'/.old /tmp/we-confine-probe; echo '# the user' > '" + home.path + "'/.bashrc")
                      .c_str());
    }
    if (we_confine_files() != WE_FILES_CONFINED) *r += "not confined\n";
    const std::vector<FileCase> cases = file_cases(home.path, sibling.pid, home.path + "/service.sock",
                                                   listeners.abstractName, listeners.tcpPort, abi);
    *r += check_file_cases(cases);
    // A thread started afterwards is bound by the same rules.
    std::string threadReport;
    std::thread later([&] { threadReport = check_file_cases(cases); });
    later.join();
    if (!threadReport.empty()) *r += "thread started later:\n" + threadReport;
  });
  EXPECT_EQ(report, "");
  struct stat st {};
  EXPECT_NE(stat((home.path + "/.profile").c_str(), &st), 0) << "the home folder was written";
}

// The two confinements together, in the order main applies them.
TEST(ConfineFiles, ComesBeforeTheFilterAndBothHold) {
  if (we_confine_landlock_abi() == 0) GTEST_SKIP() << "this kernel offers no Landlock";
  const std::string report = run_confined_child([](std::string* r) {
    if (we_confine_files() != WE_FILES_CONFINED) *r += "files not confined\n";
    if (we_confine_self() != we_confine_available()) *r += "filter not applied\n";
    expect_field(r, "/proc/self/status", "NoNewPrivs", "1");
    expect_field(r, "/proc/self/status", "Seccomp", std::to_string(SECCOMP_MODE_FILTER));
    if (open_and_close("/tmp/we-confine-probe", O_WRONLY | O_CREAT) != EACCES) *r += "writes allowed\n";
  });
  EXPECT_EQ(report, "");
}

// The one log line that says what applied.
TEST(ConfineLog, SaysWhatApplied) {
  struct Case {
    const char* name;
    uint32_t applied;
    we_files_confinement files;
    const char* line;
  };
  we_diag_set_versions("1.0.0", "v1");
  const uint32_t all = we_confine_available();
  const Case cases[] = {
      {"everything", all, WE_FILES_CONFINED, "event=host_confined severity=info"},
      {"no Landlock", all, WE_FILES_UNAVAILABLE,
       "event=host_confined severity=warning reason=landlock_unavailable"},
      {"Landlock refused", all, WE_FILES_FAILED,
       "event=host_confined severity=warning reason=landlock_refused"},
      {"the filter refused", all & ~static_cast<uint32_t>(WE_CONFINE_SYSCALL_FILTER), WE_FILES_CONFINED,
       "event=host_confined severity=warning reason=filter_refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    we::test::LogCapture log;
    we_confine_log(c.applied, c.files);
    EXPECT_EQ(log.lines(), std::vector<std::string>{std::string(c.line) + " bridge=1.0.0 contract=v1"});
  }
}

// What the ruleset handles, by the kernel's ABI and the session bus address: each version's
// rights are added, and the bus keeps what it needs.
TEST(ConfineFiles, RulesetByAbiAndSessionBus) {
  struct Case {
    const char* name;
    int32_t abi;
    const char* bus;
    uint64_t fs;
    uint64_t net;
    uint64_t scoped;
    size_t size;
  };
  const char* path_bus = "unix:path=/run/user/1000/bus";
  const Case cases[] = {
      {"no Landlock", 0, path_bus, 0, 0, 0, 0},
      {"ABI 1: files", 1, path_bus, 0x1FFF, 0, 0, 8},
      {"ABI 2: and linking across folders", 2, path_bus, 0x3FFF, 0, 0, 8},
      {"ABI 3: and truncating", 3, path_bus, 0x7FFF, 0, 0, 8},
      {"ABI 4: and TCP", 4, path_bus, 0x7FFF, 3, 0, 16},
      {"ABI 4, bus over TCP", 4, "tcp:host=localhost,port=4000", 0x7FFF, 0, 0, 16},
      {"ABI 4, bus over nonce-TCP", 4, "nonce-tcp:host=localhost,port=4000", 0x7FFF, 0, 0, 16},
      {"ABI 5: and device ioctls", 5, path_bus, 0xFFFF, 3, 0, 16},
      {"ABI 6: and signals, abstract sockets", 6, path_bus, 0xFFFF, 3, 3, 24},
      {"ABI 6, bus on an abstract socket", 6, "unix:abstract=/tmp/dbus-x,guid=0", 0xFFFF, 3, 2, 24},
      {"ABI 6, no bus address", 6, nullptr, 0xFFFF, 3, 3, 24},
      {"ABI 7: as 6", 7, path_bus, 0xFFFF, 3, 3, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const we_landlock_ruleset r = we_confine_landlock_ruleset(c.abi, c.bus);
    EXPECT_EQ(r.handledFs, c.fs);
    EXPECT_EQ(r.handledNet, c.net);
    EXPECT_EQ(r.scoped, c.scoped);
    EXPECT_EQ(r.attrSize, c.size);
  }
}

// A session bus on an abstract socket keeps working confined; other scopes still hold.
TEST(ConfineFiles, SessionBusOnAnAbstractSocketStaysReachable) {
  if (we_confine_landlock_abi() < 6) GTEST_SKIP() << "this kernel's Landlock has no scopes";
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  Listeners listeners(dir.path + "/unused.sock");
  ASSERT_GE(listeners.abstractFd, 0);
  Sibling sibling;
  ASSERT_GT(sibling.pid, 0);
  const std::string report = run_confined_child([&](std::string* r) {
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:abstract=" + listeners.abstractName).c_str(), 1);
    if (we_confine_files() != WE_FILES_CONFINED) *r += "not confined\n";
    *r += check_file_cases({
        {"connect to the bus's abstract socket", [&] { return connect_unix(listeners.abstractName, true); },
         0},
        {"signal another process", [&] { return result_of(kill(sibling.pid, 0)); }, EPERM},
    });
  });
  EXPECT_EQ(report, "");
}

// A kernel without Landlock (here: its calls answer ENOSYS, as on a kernel built without
// it): the bridge runs as before, with its files as open as the user's.
TEST(ConfineFiles, KernelWithoutLandlockRunsAsBefore) {
  TempDir home;
  ASSERT_FALSE(home.path.empty());
  const std::string report = run_confined_child([&](std::string* r) {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_landlock_create_ruleset, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      *r += "no filter to hide Landlock\n";
      return;
    }
    if (we_confine_landlock_abi() != 0) *r += "Landlock still seen\n";
    if (we_confine_files() != WE_FILES_UNAVAILABLE) *r += "not reported unavailable\n";
    *r += check_file_cases({
        {"write in the home folder",
         [&] { return open_and_close(home.path + "/.profile", O_WRONLY | O_CREAT); }, 0},
    });
  });
  EXPECT_EQ(report, "");
}

}  // namespace
