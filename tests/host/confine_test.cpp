// Confinement in a forked child (it is one-way and process-wide): what it refuses, what
// keeps working, and the kernel's own view of it.
#include "host/confine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
