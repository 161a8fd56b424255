/*
 * Runs a private PC/SC stack for tests: a pcscd daemon socket-activated on a Unix socket in a
 * temporary folder, the vpcd reader driver configured on a TCP port pair, and up to two vcard.py
 * processes acting as cards on those ports, each steered through its own control socket. start
 * picks ports, spawns the daemon and the cards, then waits for the daemon to answer, for the
 * driver to listen and for wanted cards to show as present; failures after it takes ownership tear
 * everything down through stop. This process reaches the daemon through a fixed per-process
 * symlink named by PCSCLITE_CSOCK_NAME that points into the current stack folder, so g_owner lets
 * only one stack own it at a time. The other methods restart or kill the daemon, insert or remove
 * cards, and set or read a card's scripted answers and APDU log over one-line JSON requests.
 */
#include "support/pcsc_stack.h"

#include "support/files.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <winscard.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

namespace we::test {

namespace {

constexpr int kStopGraceMs = 3000;    // SIGTERM, then SIGKILL
constexpr int kListenWaitMs = 2000;   // vpcd listens ~0.1-0.2 s after pcscd starts
constexpr int kPortAttempts = 5;      // a port pair taken meanwhile: pick another
// Deadline for one control request's complete reply line.
constexpr int kControlTimeoutMs = 5000;

// Paths of the external programs, found once; missing collects the absent parts for an error
// message.
struct Installed {
  bool ok = false;
  std::string missing;
  std::string pcscd;
  std::string driver;
  std::string python;
};

bool executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// need_exec selects an execute check for programs and a read check for the driver library; the
// first match in list order wins, otherwise the result is empty.
std::string first_existing(std::initializer_list<const char*> paths, bool need_exec) {
  for (const char* path : paths) {
    if (need_exec ? executable(path) : access(path, R_OK) == 0) return path;
  }
  return {};
}

const Installed& installed_parts() {
  // Probed once per process through a function-local static, so parts installed later are not
  // noticed.
  static const Installed parts = [] {
    Installed p;
    p.pcscd = first_existing({"/usr/sbin/pcscd", "/sbin/pcscd", "/usr/local/sbin/pcscd", "/usr/bin/pcscd"}, true);
    p.driver = first_existing({"/usr/lib/pcsc/drivers/serial/libifdvpcd.so",
                               "/usr/local/lib/pcsc/drivers/serial/libifdvpcd.so",
                               "/usr/lib/x86_64-linux-gnu/pcsc/drivers/serial/libifdvpcd.so"},
                              false);
    p.python = first_existing({"/usr/bin/python3", "/usr/local/bin/python3", "/bin/python3"}, true);
    if (p.pcscd.empty()) p.missing += " pcscd";
    if (p.driver.empty()) p.missing += " vsmartcard-vpcd (libifdvpcd.so)";
    if (p.python.empty()) p.missing += " python3";
    if (access(PcscStack::vcard_script_path().c_str(), R_OK) != 0) p.missing += " scripts/vcard.py";
    p.ok = p.missing.empty();
    // E.g. with pcscd and python3 absent the text is "not installed: pcscd python3", since each
    // part adds its own leading space.
    if (!p.ok) p.missing = "not installed:" + p.missing;
    return p;
  }();
  return parts;
}

// A monotonic clock, so wall-clock jumps neither stretch nor cut the deadlines built on it.
double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void sleep_ms(int ms) {
  // nanosleep writes the remaining time back into ts, so after a signal the sleep resumes for only
  // what is left.
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}



// True once the child has ended (reaped here, or already reaped elsewhere).
bool reap_if_ended(pid_t pid) {
  int status = 0;
  pid_t got = waitpid(pid, &status, WNOHANG);
  // ECHILD means no such child is left to wait for, which counts as ended.
  return got == pid || (got < 0 && errno == ECHILD);
}

// SIGTERM, a grace period, then SIGKILL; always reaped.
void terminate(pid_t pid) {
  if (pid <= 0) return;
  // The process is already gone, so it is reaped if possible and not waited for.
  if (kill(pid, SIGTERM) != 0 && errno == ESRCH) {
    (void)reap_if_ended(pid);
    return;
  }
  // Polls every 2 ms for up to kStopGraceMs before falling back to SIGKILL.
  for (double end = now_ms() + kStopGraceMs; now_ms() < end; sleep_ms(2)) {
    if (reap_if_ended(pid)) return;
  }
  kill(pid, SIGKILL);
  int status = 0;
  // A blocking wait after SIGKILL, retried on EINTR, so no zombie is left behind.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

struct SpawnPlan {
  std::string program;
  std::vector<std::string> args;  // argv, including argv[0]
  std::vector<std::string> env;
  std::string log_path;
  int listen_fd = -1;  // becomes descriptor 3, with LISTEN_FDS/LISTEN_PID set
};

// Writes the decimal digits of value at out (async-signal-safe).
void put_decimal(char* out, long value) {
  // 24 places cover any 64-bit long. The do-while writes "0" for zero, and the digits come out
  // least significant first, so they are copied into out in reverse.
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0) *out++ = digits[--n];
  *out = '\0';
}

// Places fd at target without the close-on-exec flag.
void move_fd(int fd, int target) {
  if (fd == target) {
    // For the same descriptor dup2 would change nothing and FD_CLOEXEC would stay set, so the flag
    // is cleared directly.
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) & ~FD_CLOEXEC);
  } else {
    dup2(fd, target);
  }
}

// Starts a detached child: own session, standard input /dev/null, output and errors
// appended to the log, only descriptors 0-2 (and 3 for a socket-activated daemon)
// kept, default signal handling, SIGTERM when the starting thread dies. Returns the pid
// (a direct child, so it can be reaped), or -1 with *error set.
pid_t spawn_detached(const SpawnPlan& plan, std::string* error) {
  // Everything the child needs is prepared here: after fork only async-signal-safe calls.
  std::vector<char*> argv;
  for (const auto& arg : plan.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // Sized for the prefix plus a decimal pid; the child fills in the digits once it knows its own
  // pid.
  char listen_pid[40] = "LISTEN_PID=";
  static constexpr char kListenFds[] = "LISTEN_FDS=1";
  std::vector<char*> envp;
  for (const auto& entry : plan.env) envp.push_back(const_cast<char*>(entry.c_str()));
  if (plan.listen_fd >= 0) {
    envp.push_back(const_cast<char*>(kListenFds));
    envp.push_back(listen_pid);
  }
  envp.push_back(nullptr);
  // The offset where the child writes its pid digits.
  const size_t pid_offset = strlen(listen_pid);

  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int log_fd = open(plan.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // The report pipe is close-on-exec: a successful execve closes the write end and the parent
  // reads end of file, while a failed one sends its errno.
  int report[2] = {-1, -1};
  if (null_fd < 0 || log_fd < 0 || pipe2(report, O_CLOEXEC) != 0) {
    *error = std::string("spawn setup failed: ") + strerror(errno);
    if (null_fd >= 0) close(null_fd);
    if (log_fd >= 0) close(log_fd);
    return -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // A new session, so signals sent to the test's terminal or process group do not reach the
    // child.
    setsid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask and ignored dispositions would otherwise pass through execve into the
    // program.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    // sigaction fails for SIGKILL, SIGSTOP and reserved numbers, and those failures are ignored.
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    move_fd(null_fd, 0);
    move_fd(log_fd, 1);
    move_fd(log_fd, 2);
    int first_closed = 3;
    if (plan.listen_fd >= 0) {
      move_fd(plan.listen_fd, 3);
      first_closed = 4;
      // LISTEN_PID must name the daemon's own pid, which is known only after fork and is kept by
      // execve.
      put_decimal(listen_pid + pid_offset, static_cast<long>(getpid()));
    }
    // Close-on-exec rather than closed: the report pipe must live until exec.
    if (close_range(first_closed, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      // Fallback when close_range fails; report[1] is left open so a failed execve can still
      // report its errno.
      for (int fd = first_closed; fd < 65536; ++fd) {
        if (fd != report[1]) close(fd);
      }
    }
    execve(plan.program.c_str(), argv.data(), envp.data());
    int code = errno;
    ssize_t ignored = write(report[1], &code, sizeof code);
    (void)ignored;
    // _exit skips the atexit handlers and stdio buffers inherited from the parent.
    _exit(127);
  }
  // Saved before the close calls below can overwrite errno.
  int fork_errno = errno;
  close(report[1]);
  close(null_fd);
  close(log_fd);
  if (pid < 0) {
    close(report[0]);
    *error = std::string("fork failed: ") + strerror(fork_errno);
    return -1;
  }
  int code = 0;
  ssize_t got;
  // 0 bytes means execve succeeded and closed the write end; a full int is the errno of a failed
  // execve.
  while ((got = read(report[0], &code, sizeof code)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (got > 0) {
    int status = 0;
    // The child that failed to exec is reaped here so it leaves no zombie.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    *error = "cannot run " + plan.program + ": " + strerror(code);
    return -1;
  }
  return pid;
}

// True when process pid has a TCP socket listening on this port (any IPv4 address).
bool listening_on(pid_t pid, uint16_t port) {
  // /proc/net/tcp lists local addresses as hex address:port, and state 0A is LISTEN. Matching
  // sockets are kept in the "socket:[inode]" form that the descriptor links under /proc/<pid>/fd
  // point to.
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::vector<std::string> inodes;
  std::getline(tcp, line);  // header
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    auto colon = local.find(':');
    if (colon == std::string::npos || state != "0A") continue;
    // E.g. a local field of "00000000:2710" gives port 0x2710, which is 10000.
    if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.push_back("socket:[" + inode + "]");
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  // With the error_code, a vanished or unreadable fd folder yields an empty loop and false instead
  // of an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    auto target = std::filesystem::read_symlink(entry.path(), link_ec);
    if (link_ec) continue;
    for (const auto& inode : inodes) {
      if (target.string() == inode) return true;
    }
  }
  return false;
}

bool port_free(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);  // vpcd binds the wildcard address
  addr.sin_port = htons(port);
  // The result holds only at this moment, because the socket is closed again right away.
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

int bind_unix_listener(const std::string& path, std::string* error) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    *error = "socket path too long: " + path;
    return -1;
  }
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // A socket file left by an earlier stack would make bind fail with EADDRINUSE.
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
    *error = "cannot listen on " + path + ": " + strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// One request line to a card's control socket; the reply line.
std::optional<std::string> control_request(const std::string& path, const std::string& request,
                                           std::string* error) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    *error = "control path too long";
    return std::nullopt;
  }
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = "socket failed";
    return std::nullopt;
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *error = "cannot reach card control " + path + ": " + strerror(errno);
    return std::nullopt;
  }
  std::string line = request + "\n";
  for (size_t done = 0; done < line.size();) {
    // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE in the test process.
    ssize_t n = send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = "control write failed";
      return std::nullopt;
    }
    done += static_cast<size_t>(n);
  }
  std::string reply;
  const double end = now_ms() + kControlTimeoutMs;
  while (reply.find('\n') == std::string::npos) {
    // All polls share one kControlTimeoutMs deadline, so a reply that arrives in small pieces
    // still times out.
    int left = static_cast<int>(end - now_ms());
    pollfd pfd{fd, POLLIN, 0};
    if (left <= 0 || poll(&pfd, 1, left) <= 0) {
      *error = "no control reply to " + request;
      return std::nullopt;
    }
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = "control connection closed";
      return std::nullopt;
    }
    reply.append(buffer, static_cast<size_t>(n));
  }
  // Anything after the first newline is dropped, since each request gets one reply line.
  reply.resize(reply.find('\n'));
  return reply;
}

// A prefix match on exactly "{\"ok\": true", so only replies that begin that way count as success.
bool reply_ok(const std::string& reply) { return reply.rfind("{\"ok\": true", 0) == 0; }

// The one stack of this process that owns the link (see the header).
std::mutex g_owner_mutex;
// Set by start under g_owner_mutex and cleared only by the owning stack's stop.
PcscStack* g_owner = nullptr;

}  // namespace

const std::string& PcscStack::process_socket_path() {
  // Made once per process, and the folder is removed by an atexit handler when the process exits.
  static const std::string path = [] {
    const char* tmp = getenv("TMPDIR");
    // Short: the socket path must fit a Unix socket address.
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' && strlen(tmp) < 40 ? tmp : "/tmp") + "/we-pcsc.XXXXXX";
    // E.g. with no TMPDIR, mkdtemp turns the pattern into something like /tmp/we-pcsc.a1B2c3, and
    // the link becomes pcscd.comm inside it.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // If the folder cannot be made, a path under a folder that cannot exist is returned, so later
    // symlink and connect calls fail.
    if (mkdtemp(buffer.data()) == nullptr) return std::string("/nonexistent/we-pcsc/pcscd.comm");
    // Static so the captureless atexit lambda can reach it.
    static std::string base;
    base = buffer.data();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(base, ignored);
    });
    return base + "/pcscd.comm";
  }();
  return path;
}

// Overwrites the variable for the whole process; children started with an explicit environment get
// the same setting from env().
void PcscStack::use_in_this_process() { setenv("PCSCLITE_CSOCK_NAME", process_socket_path().c_str(), 1); }

std::string PcscStack::vcard_script_path() { return script_path("vcard.py"); }

bool PcscStack::installed(std::string* missing) {
  const Installed& parts = installed_parts();
  // missing is written only on failure and only when it is non-null.
  if (!parts.ok && missing != nullptr) *missing = parts.missing;
  return parts.ok;
}

std::string PcscStack::control_path(int slot) const { return dir_ + "/card" + std::to_string(slot) + ".ctl"; }

// Empty once stop has removed the folder.
std::string PcscStack::pcscd_log() const { return dir_.empty() ? std::string() : read_file(dir_ + "/pcscd.log"); }

std::vector<std::string> PcscStack::env() const { return {"PCSCLITE_CSOCK_NAME=" + link_path_}; }

// Stores the message in error_ and returns false, so callers can write return fail(...).
bool PcscStack::fail(const std::string& message) {
  error_ = message;
  return false;
}

bool PcscStack::pick_ports() {
  // Below the ephemeral range, so no outgoing connection of this host holds the pair.
  unsigned low = 32768;
  {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range >> low;
  }
  unsigned first = 10000;
  // Stays below the ephemeral range: a range starting at 32768 gives candidates 10000 to 32766, so
  // port + 1 is at most 32767. A low bound within 100 of 10000 switches to 10000 to 65000, and an
  // unreadable file leaves low at 32768.
  unsigned last = low > first + 100 ? low - 2 : 65000;
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<unsigned> pick(first, last);
  // Up to 500 random tries. Both ports must bind, because card slot n uses port_ + n.
  for (int i = 0; i < 500; ++i) {
    auto port = static_cast<uint16_t>(pick(random));
    if (port_free(port) && port_free(static_cast<uint16_t>(port + 1))) {
      port_ = port;
      return true;
    }
  }
  return fail("no free port pair");
}

bool PcscStack::spawn_pcscd() {
  const Installed& parts = installed_parts();
  std::string conf = dir_ + "/reader.conf";
  std::string p = std::to_string(port_);
  // The base port goes into DEVICENAME and CHANNELID, and the driver then listens on it and the
  // next port, one per card slot.
  if (!write_file(conf, "FRIENDLYNAME \"Virtual PCD\"\nDEVICENAME /dev/null:" + p + "\nLIBPATH " + parts.driver +
                            "\nCHANNELID " + p + "\n")) {
    return fail("cannot write " + conf);
  }
  // Bound here and handed over as descriptor 3, so the socket exists before the daemon runs and
  // early clients wait in its backlog.
  int listener = bind_unix_listener(socket_path_, &error_);
  if (listener < 0) return false;
  SpawnPlan plan;
  plan.program = parts.pcscd;
  // --foreground keeps the daemon as the direct child, which terminate can reap.
  plan.args = {"pcscd", "--foreground", "-i", "--config", conf};
  // A fixed minimal environment, so none of the test process's variables reach the daemon.
  plan.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  plan.log_path = dir_ + "/pcscd.log";
  plan.listen_fd = listener;
  pcscd_pid_ = spawn_detached(plan, &error_);
  // The parent's copy is closed whether or not the spawn worked.
  close(listener);  // the daemon holds it now
  if (pcscd_pid_ <= 0) {
    pcscd_pid_ = 0;
    return false;
  }
  return true;
}

bool PcscStack::wait_pcscd_ready() {
  const double answer_end = now_ms() + kWaitMs;
  for (;;) {
    // A daemon that has already exited ends the wait early, with its log in the message.
    if (reap_if_ended(pcscd_pid_)) {
      pcscd_pid_ = 0;
      return fail("pcscd exited at start: " + pcscd_log());
    }
    SCARDCONTEXT context = 0;
    // Establishing a context succeeds once the daemon answers on the socket this process is set to
    // use.
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) == SCARD_S_SUCCESS) {
      SCardReleaseContext(context);
      break;
    }
    if (now_ms() > answer_end) return fail("pcscd does not answer on " + link_path_);
    sleep_ms(2);
  }
  // The port pair may have been taken between the check and the daemon's bind; then it
  // runs without a reader.
  const double listen_end = now_ms() + kListenWaitMs;
  while (!(listening_on(pcscd_pid_, port_) && listening_on(pcscd_pid_, static_cast<uint16_t>(port_ + 1)))) {
    if (now_ms() > listen_end) return fail("vpcd does not listen on port " + std::to_string(port_));
    sleep_ms(5);
  }
  return true;
}

bool PcscStack::spawn_card(int slot, const std::string& script, bool inserted) {
  const Installed& parts = installed_parts();
  // Each slot gets its own answer script, log and control socket in the stack folder, and serves
  // port_ + slot.
  std::string script_path = dir_ + "/card" + std::to_string(slot) + ".json";
  if (!write_file(script_path, script)) return fail("cannot write " + script_path);
  SpawnPlan plan;
  plan.program = parts.python;
  // -I: none of the caller's Python settings or user packages (and a faster start).
  plan.args = {"python3", "-I", vcard_script_path(), "--port", std::to_string(port_ + slot), "--control",
               control_path(slot), "--script", script_path};
  if (!inserted) plan.args.push_back("--removed");
  plan.env = {"PATH=/usr/bin:/bin"};
  plan.log_path = dir_ + "/card" + std::to_string(slot) + ".log";
  card_pid_[slot] = spawn_detached(plan, &error_);
  if (card_pid_[slot] <= 0) {
    card_pid_[slot] = 0;
    return false;
  }
  // card_wanted_ records whether the card should be seen present; start and start_pcscd wait for
  // those.
  card_wanted_[slot] = inserted;
  return true;
}

bool PcscStack::wait_card_control(int slot) {
  // Ready when its control socket answers.
  const double end = now_ms() + kWaitMs;
  std::string ignored;
  // The status reply itself is ignored, because any answer shows the card process is ready.
  while (!control_request(control_path(slot), "{\"cmd\": \"status\"}", &ignored)) {
    if (reap_if_ended(card_pid_[slot])) {
      card_pid_[slot] = 0;
      return fail("vcard.py exited: " + read_file(dir_ + "/card" + std::to_string(slot) + ".log"));
    }
    if (now_ms() > end) return fail("vcard.py control socket not ready");
    sleep_ms(5);
  }
  return true;
}

bool PcscStack::start(const PcscStackOptions& options) {
  if (running()) return fail("already running");
  std::string missing;
  if (!installed(&missing)) return fail(missing);
  {
    std::lock_guard<std::mutex> lock(g_owner_mutex);
    // Only one stack per process, because both the link and PCSCLITE_CSOCK_NAME are per process.
    if (g_owner != nullptr) return fail("another PcscStack runs in this process (one PC/SC socket per process)");
    g_owner = this;
  }
  const double begin = now_ms();
  // The link path is fixed for the process, while each start makes a new folder for it to point
  // to, so one start's files never mix with another's.
  link_path_ = process_socket_path();
  std::string base = std::filesystem::path(link_path_).parent_path().string();
  std::string pattern = base + "/stack.XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // stop also gives up the g_owner slot taken above.
  if (mkdtemp(buffer.data()) == nullptr) {
    std::string message = "cannot create a folder in " + base + ": " + strerror(errno);
    stop();
    return fail(message);
  }
  dir_ = buffer.data();
  socket_path_ = dir_ + "/pcscd.comm";
  // Any link left by an earlier stack is replaced.
  unlink(link_path_.c_str());
  if (symlink(socket_path_.c_str(), link_path_.c_str()) != 0) {
    std::string message = "cannot link " + link_path_ + ": " + strerror(errno);
    stop();
    return fail(message);
  }
  use_in_this_process();

  // The cards start while the daemon comes up (they retry until the reader listens).
  bool up = false;
  // A port pair taken between pick_ports and the daemon's bind makes wait_pcscd_ready fail; the
  // processes are then stopped and new ports tried, up to kPortAttempts times. A failed pick or
  // spawn ends the loop at once.
  for (int attempt = 0; attempt < kPortAttempts && !up; ++attempt) {
    if (!pick_ports() || !spawn_pcscd()) break;
    up = spawn_card(0, options.card_script, options.card_inserted) &&
         (!options.second_card || spawn_card(1, options.second_card_script, options.second_card_inserted)) &&
         wait_pcscd_ready();
    if (!up) {
      for (pid_t& pid : card_pid_) {
        terminate(pid);
        pid = 0;
      }
      terminate(pcscd_pid_);
      pcscd_pid_ = 0;
    }
  }
  // Runs only once the daemon is up; wanted cards must also be seen present through PC/SC.
  bool cards = up && wait_card_control(0) && (!options.second_card || wait_card_control(1)) &&
               (!card_wanted_[0] || wait_card(true, 0)) && (!card_wanted_[1] || wait_card(true, 1));
  if (!cards) {
    // The folder goes with the stop: keep the end of the daemon's log in the message.
    std::string message = error_;
    std::string log = pcscd_log();
    // Keeps the last 3000 characters, e.g. a 5000-character log contributes characters 2000
    // onward.
    if (!log.empty()) message += "\n--- end of pcscd.log ---\n" + log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    stop();
    return fail(message);
  }
  // Time the whole start took, from just after the ownership check.
  start_ms_ = now_ms() - begin;
  return true;
}

void PcscStack::stop() {
  for (pid_t& pid : card_pid_) {
    terminate(pid);
    pid = 0;
  }
  terminate(pcscd_pid_);
  pcscd_pid_ = 0;
  card_wanted_[0] = card_wanted_[1] = false;
  if (!dir_.empty()) {
    std::error_code ignored;
    // Removing the folder also removes the socket, the configuration, the card scripts and the
    // logs.
    std::filesystem::remove_all(dir_, ignored);
    dir_.clear();
  }
  std::lock_guard<std::mutex> lock(g_owner_mutex);
  // Only the owner removes the link and clears g_owner, so stop on a stack that never started
  // leaves another stack's link alone.
  if (g_owner == this) {
    // The link stays dangling: PC/SC calls of this process now fail with NO_SERVICE.
    if (!link_path_.empty()) unlink(link_path_.c_str());
    g_owner = nullptr;
  }
  socket_path_.clear();
  link_path_.clear();
  port_ = 0;
}

bool PcscStack::stop_pcscd() {
  if (!running()) return fail("not running");
  terminate(pcscd_pid_);
  pcscd_pid_ = 0;
  // The link then no longer leads to a socket until start_pcscd binds a new one.
  unlink(socket_path_.c_str());
  return true;
}

bool PcscStack::kill_pcscd() {
  if (!running()) return fail("not running");
  if (!pcscd_running()) return fail("pcscd is not running");
  // No SIGTERM and no grace period: the daemon gets no chance to clean up, and it is reaped at
  // once.
  kill(pcscd_pid_, SIGKILL);
  int status = 0;
  while (waitpid(pcscd_pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pcscd_pid_ = 0;
  unlink(socket_path_.c_str());
  return true;
}

bool PcscStack::start_pcscd() {
  if (!running()) return fail("not running");
  // A daemon that is still running is left as it is.
  if (pcscd_running()) return true;
  if (!spawn_pcscd()) return false;
  if (!wait_pcscd_ready()) return false;
  // The card processes keep running across a daemon restart; only slots meant to be inserted are
  // waited on.
  for (int slot = 0; slot < 2; ++slot) {
    if (card_pid_[slot] > 0 && card_wanted_[slot] && !wait_card(true, slot)) return false;
  }
  return true;
}

bool PcscStack::wait_card(bool present, int slot, int timeout_ms) {
  if (slot != 0 && slot != 1) return fail("no such slot");
  const char* reader = slot == 0 ? kReader0 : kReader1;
  const double end = now_ms() + timeout_ms;
  std::string last = "no answer";
  // The outer loop retries making a context every 20 ms until the deadline.
  while (now_ms() < end) {
    SCARDCONTEXT context = 0;
    LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
    if (rv != SCARD_S_SUCCESS) {
      last = "SCardEstablishContext " + std::to_string(rv);
      sleep_ms(20);
      continue;
    }
    SCARD_READERSTATE state{};
    state.szReader = reader;
    // UNAWARE with a 0 ms wait returns the current state at once; later calls block until the
    // state changes or the time left runs out.
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    for (;;) {
      const double left = end - now_ms();
      if (state.dwCurrentState != SCARD_STATE_UNAWARE && left <= 0) {
        rv = SCARD_E_TIMEOUT;
        break;
      }
      // E.g. 0.4 ms left truncates to 0 and becomes 1, so the call still waits rather than
      // returning immediately.
      const DWORD wait = state.dwCurrentState == SCARD_STATE_UNAWARE ? 0 : static_cast<DWORD>(left) + 1;
      rv = SCardGetStatusChange(context, wait, &state, 1);
      if (rv != SCARD_S_SUCCESS) {
        last = "SCardGetStatusChange " + std::to_string(rv);
        break;
      }
      DWORD seen = state.dwEventState;
      if (present ? (seen & SCARD_STATE_PRESENT) != 0 : (seen & SCARD_STATE_EMPTY) != 0) {
        SCardReleaseContext(context);
        return true;
      }
      // An unknown reader ends this context, and the outer loop retries, e.g. while the daemon has
      // not yet added the reader.
      if ((seen & SCARD_STATE_UNKNOWN) != 0) {
        last = "reader unknown";
        break;
      }
      // Feeding back the seen state without the CHANGED bit makes the next call wait for a real
      // change.
      state.dwCurrentState = seen & ~SCARD_STATE_CHANGED;
    }
    SCardReleaseContext(context);
    // A timeout ends all retries; other failures sleep 20 ms and try again with a new context.
    if (rv == SCARD_E_TIMEOUT) break;
    sleep_ms(20);
  }
  // E.g. for slot 0 with no card seen, the message is the reader name followed by ": no card seen
  // present (" and the last failure.
  return fail(std::string(reader) + (present ? ": no card seen present (" : ": card still seen (") + last + ")");
}

std::optional<std::string> PcscStack::control(const std::string& request, int slot) {
  if (slot != 0 && slot != 1) {
    error_ = "no such slot";
    return std::nullopt;
  }
  // card_pid_ is 0 for a slot with no card process.
  if (card_pid_[slot] <= 0) {
    error_ = "no card process on slot " + std::to_string(slot);
    return std::nullopt;
  }
  return control_request(control_path(slot), request, &error_);
}

bool PcscStack::remove_card(int slot) {
  auto reply = control("{\"cmd\": \"remove\"}", slot);
  if (!reply) return false;
  if (!reply_ok(*reply)) return fail("remove: " + *reply);
  card_wanted_[slot] = false;
  // With the daemon down there is nothing to wait on, and card_wanted_ makes start_pcscd skip this
  // slot.
  return !pcscd_running() || wait_card(false, slot);
}

bool PcscStack::insert_card(int slot) {
  auto reply = control("{\"cmd\": \"insert\"}", slot);
  if (!reply) return false;
  if (!reply_ok(*reply)) return fail("insert: " + *reply);
  card_wanted_[slot] = true;
  // With the daemon down, start_pcscd waits for the card later because card_wanted_ is now set.
  return !pcscd_running() || wait_card(true, slot);
}

bool PcscStack::set_answers(const std::string& script_json, int slot) {
  // The control protocol is one line per request; a raw newline can only be JSON
  // whitespace, so it is replaced by a space.
  std::string flat = script_json;
  for (char& c : flat) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  // The script JSON is embedded unchanged as the value of "script".
  auto reply = control("{\"cmd\": \"set\", \"script\": " + flat + "}", slot);
  if (!reply) return false;
  if (!reply_ok(*reply)) return fail("set: " + *reply);
  return true;
}

bool PcscStack::clear_log(int slot) {
  auto reply = control("{\"cmd\": \"clear_log\"}", slot);
  if (!reply) return false;
  if (!reply_ok(*reply)) return fail("clear_log: " + *reply);
  return true;
}

std::optional<std::vector<std::string>> PcscStack::apdu_log(int slot) {
  auto reply = control("{\"cmd\": \"log\"}", slot);
  if (!reply) return std::nullopt;
  static constexpr char kKey[] = "\"apdus\": [";
  auto at = reply->find(kKey);
  if (!reply_ok(*reply) || at == std::string::npos) {
    error_ = "log: " + *reply;
    return std::nullopt;
  }
  // The entries are hex strings: no escapes to undo.
  std::vector<std::string> apdus;
  // Starts just after the '['; each pass reads one quoted string and skips the commas and spaces
  // that follow, until ']'. E.g. ["00A4", "9000"] gives 00A4 and 9000.
  size_t pos = at + sizeof kKey - 1;
  while (pos < reply->size() && (*reply)[pos] != ']') {
    size_t open = reply->find('"', pos);
    size_t close_quote = open == std::string::npos ? open : reply->find('"', open + 1);
    // A string with no closing quote makes the whole log an error.
    if (close_quote == std::string::npos) {
      error_ = "log: " + *reply;
      return std::nullopt;
    }
    apdus.push_back(reply->substr(open + 1, close_quote - open - 1));
    pos = close_quote + 1;
    while (pos < reply->size() && ((*reply)[pos] == ',' || (*reply)[pos] == ' ')) ++pos;
  }
  return apdus;
}

}  // namespace we::test
