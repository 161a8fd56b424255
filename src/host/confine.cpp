#include "host/confine.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/diag.h"

#if defined(__linux__)
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

// Only the filter reads this (an unused constant is an error where there is none).
#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeakCheckerTraces = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kLeakCheckerTraces = true;
#else
constexpr bool kLeakCheckerTraces = false;
#endif
#else
constexpr bool kLeakCheckerTraces = false;
#endif
#endif

#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
#define WE_CONFINE_FILTER 1

#if defined(__x86_64__)
constexpr uint32_t kNativeArch = AUDIT_ARCH_X86_64;
// x32 calls arrive with the native arch and this bit set in the number.
constexpr uint32_t kX32Bit = 0x40000000u;
#else
constexpr uint32_t kNativeArch = AUDIT_ARCH_AARCH64;
#endif

// Refused with EPERM. Grouped by what they would give an attacker who runs code in the
// bridge; none is made by the bridge, libsecret/GLib, pcsc-lite, libsodium or Mbed TLS.
constexpr long kDenied[] = {
    // Running another program.
    __NR_execve,
    __NR_execveat,
    // Reading or writing another process's memory, taking its descriptors.
    __NR_process_vm_readv,
    __NR_process_vm_writev,
#ifdef __NR_pidfd_getfd
    __NR_pidfd_getfd,
#endif
    // Mounts and the root.
    __NR_mount,
    __NR_umount2,
    __NR_pivot_root,
    __NR_chroot,
#ifdef __NR_open_tree
    __NR_open_tree,
    __NR_move_mount,
    __NR_fsopen,
    __NR_fsconfig,
    __NR_fsmount,
    __NR_fspick,
#endif
#ifdef __NR_mount_setattr
    __NR_mount_setattr,
#endif
    __NR_open_by_handle_at,
    __NR_name_to_handle_at,
    // Kernel modules and replacing the kernel.
    __NR_init_module,
    __NR_finit_module,
    __NR_delete_module,
    __NR_kexec_load,
#ifdef __NR_kexec_file_load
    __NR_kexec_file_load,
#endif
    // Namespaces (clone with namespace flags is checked below).
    __NR_unshare,
    __NR_setns,
    // Kernel attack surface the bridge has no use for.
    __NR_bpf,
    __NR_perf_event_open,
    __NR_userfaultfd,
    __NR_keyctl,
    __NR_add_key,
    __NR_request_key,
#ifdef __NR_io_uring_setup
    __NR_io_uring_setup,
    __NR_io_uring_enter,
    __NR_io_uring_register,
#endif
    // System administration.
    __NR_acct,
    __NR_swapon,
    __NR_swapoff,
    __NR_reboot,
    __NR_syslog,
    __NR_quotactl,
    __NR_sethostname,
    __NR_setdomainname,
    __NR_settimeofday,
    __NR_clock_settime,
    __NR_vhangup,
    __NR_fanotify_init,
#ifdef __NR_lookup_dcookie
    __NR_lookup_dcookie,
#endif
#if defined(__x86_64__)
    __NR_iopl,
    __NR_ioperm,
    __NR_uselib,
#endif
};

// clone with any of these makes new namespaces. (CLONE_NEWTIME shares its bit with the exit
// signal in clone's flags and is only honoured by clone3 and unshare, both refused.)
constexpr uint32_t kNamespaceFlags =
    CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;
// personality(0xffffffff) only reads the persona; every other value changes it.
constexpr uint32_t kPersonalityQuery = 0xffffffffu;

constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr uint32_t kDenyEperm = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
constexpr uint32_t kDenyEnosys = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);

constexpr uint32_t kArchOffset = offsetof(seccomp_data, arch);
constexpr uint32_t kNrOffset = offsetof(seccomp_data, nr);
// The low 32 bits of the first argument (both architectures are little-endian).
constexpr uint32_t kArg0LowOffset = offsetof(seccomp_data, args);
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

constexpr size_t kDeniedCount = sizeof kDenied / sizeof kDenied[0];
// Arch and x32 checks (6), two per denied call, ptrace and clone3 (2 each), clone and
// personality (5 each), the final allow.
constexpr size_t kProgramMax = 6 + 2 * kDeniedCount + 2 + 2 + 5 + 5 + 1;

// Builds the program into a fixed array: no allocation, and every jump is short (each
// denied call is "if equal fall into the next return, else skip it").
struct program_builder {
  sock_filter code[kProgramMax];
  size_t count = 0;
  bool overflow = false;

  void put(uint16_t op, uint32_t k, uint8_t jt = 0, uint8_t jf = 0) {
    if (count == kProgramMax) {
      overflow = true;
      return;
    }
    code[count++] = sock_filter{op, jt, jf, k};
  }
  void load(uint32_t offset) { put(BPF_LD | BPF_W | BPF_ABS, offset); }
  void ret(uint32_t action) { put(BPF_RET | BPF_K, action); }
  // if (A == value) return action;
  void return_if_equal(uint32_t value, uint32_t action) {
    put(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1);
    ret(action);
  }
};

void build_program(program_builder* b) {
  b->load(kArchOffset);
  b->put(BPF_JMP | BPF_JEQ | BPF_K, kNativeArch, 1, 0);
  b->ret(kDenyEperm);  // i386 through int 0x80, or any other foreign ABI
  b->load(kNrOffset);
#if defined(__x86_64__)
  b->put(BPF_JMP | BPF_JGE | BPF_K, kX32Bit, 0, 1);
  b->ret(kDenyEperm);
#endif
  for (long nr : kDenied) b->return_if_equal(static_cast<uint32_t>(nr), kDenyEperm);
  if (!kLeakCheckerTraces) b->return_if_equal(__NR_ptrace, kDenyEperm);
#ifdef __NR_clone3
  // clone3 passes its flags in memory the filter cannot read; ENOSYS makes the C library
  // fall back to clone.
  b->return_if_equal(__NR_clone3, kDenyEnosys);
#endif
  // clone: refused when it asks for a namespace.
  b->put(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 4);
  b->load(kArg0LowOffset);
  b->put(BPF_JMP | BPF_JSET | BPF_K, kNamespaceFlags, 0, 1);
  b->ret(kDenyEperm);
  b->ret(kAllow);
  // personality: only the query passes.
  b->put(BPF_JMP | BPF_JEQ | BPF_K, __NR_personality, 0, 4);
  b->load(kArg0LowOffset);
  b->put(BPF_JMP | BPF_JEQ | BPF_K, kPersonalityQuery, 0, 1);
  b->ret(kAllow);
  b->ret(kDenyEperm);
  b->ret(kAllow);
}

bool install_filter() {
  program_builder b;
  build_program(&b);
  if (b.overflow) return false;
  sock_fprog program{};
  program.len = static_cast<unsigned short>(b.count);
  program.filter = b.code;
  // TSYNC puts the filter (and no-new-privs) on every thread already running: start-up
  // started the writer and the card threads before this point.
  return syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}
#endif

// The Landlock rights by the ABI version that introduced them. Written out here (they are
// fixed kernel ABI) so that a build against older kernel headers still asks a newer kernel
// for everything it knows; a right this table does not know is left allowed by the kernel.
constexpr uint64_t kFsAbi1 = (1ull << 13) - 1;      // execute ... make_sym: bits 0 to 12
constexpr uint64_t kFsRefer = 1ull << 13;           // ABI 2
constexpr uint64_t kFsTruncate = 1ull << 14;        // ABI 3
constexpr uint64_t kFsIoctlDev = 1ull << 15;        // ABI 5
constexpr uint64_t kNetBindTcp = 1ull << 0;         // ABI 4
constexpr uint64_t kNetConnectTcp = 1ull << 1;      // ABI 4
constexpr uint64_t kScopeAbstractUnix = 1ull << 0;  // ABI 6
constexpr uint64_t kScopeSignal = 1ull << 1;        // ABI 6

#if defined(__linux__) && defined(__NR_landlock_create_ruleset)
#define WE_CONFINE_LANDLOCK 1

// The kernel's ruleset attribute in its ABI 6 form; the size passed says which fields an
// older kernel reads.
struct ruleset_attr {
  uint64_t handledFs;
  uint64_t handledNet;
  uint64_t scoped;
};
static_assert(sizeof(ruleset_attr) == 24);

constexpr uint64_t kFsReadFile = 1ull << 2;
constexpr uint64_t kFsReadDir = 1ull << 3;

// Read-only (files and listings) beneath these, where they exist. Found by tracing the
// bridge through whole sessions (listing, connect, transceive, card changes, a PC/SC
// restart, the keyring stopped and frozen, both browsers): after start-up it opens only
// libgcrypt's settings (/etc/gcrypt, /proc/sys/crypto/fips_enabled, when libsecret begins
// an encrypted session). The library folders stay readable for what GLib and the C library
// may load on other systems (GIO modules, gconv, locale data, NSS modules, the loader
// cache); /etc for their settings (nsswitch.conf, passwd for GLib's home folder, the
// machine id for D-Bus). The one write seen: GLib makes ~/.cache when XDG_RUNTIME_DIR is
// unset (g_get_user_runtime_dir falls back to it) while looking for the session bus; it is
// refused and GLib carries on with the same path.
constexpr const char* kReadOnly[] = {
    "/usr", "/lib", "/lib64", "/lib32", "/libx32", "/etc", "/proc/sys/crypto",
};
// Character devices, read-only with their ioctls (libsodium asks /dev/random for its
// entropy count where getrandom is missing).
constexpr const char* kRandomDevices[] = {"/dev/urandom", "/dev/random"};

long landlock_create_ruleset(const ruleset_attr* attr, size_t size, uint32_t flags) {
  return syscall(__NR_landlock_create_ruleset, attr, size, flags);
}

// Adds one path-beneath rule; a path that does not exist (or cannot be opened) gets none,
// which leaves it refused. Directories get listing too; files only the file rights.
bool allow_beneath(int ruleset, const char* path, uint64_t access) {
  const int fd = open(path, O_PATH | O_CLOEXEC);
  if (fd < 0) return true;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0;
  if (ok) {
    if (!S_ISDIR(st.st_mode)) access &= ~kFsReadDir;
    landlock_path_beneath_attr rule{};
    rule.allowed_access = access;
    rule.parent_fd = fd;
    ok = syscall(__NR_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
  }
  close(fd);
  return ok;
}

we_files_confinement apply_landlock(int32_t abi) {
  const we_landlock_ruleset wanted = we_confine_landlock_ruleset(abi, getenv("DBUS_SESSION_BUS_ADDRESS"));
  const ruleset_attr attr{wanted.handledFs, wanted.handledNet, wanted.scoped};
  const size_t size = wanted.attrSize;
  const long ruleset = landlock_create_ruleset(&attr, size, 0);
  if (ruleset < 0) return WE_FILES_FAILED;
  const int fd = static_cast<int>(ruleset);
  const uint64_t readOnly = kFsReadFile | kFsReadDir;
  bool ok = true;
  for (const char* path : kReadOnly) ok = ok && allow_beneath(fd, path, readOnly);
  for (const char* path : kRandomDevices) {
    ok = ok && allow_beneath(fd, path, kFsReadFile | (abi >= 5 ? kFsIoctlDev : 0));
  }
  // Its own /proc entry (what /proc/self and /proc/thread-self lead to): the sanitizers
  // read the memory map there. Other processes' entries stay refused.
  char own[32];
  std::snprintf(own, sizeof own, "/proc/%ld", static_cast<long>(getpid()));
  ok = ok && allow_beneath(fd, own, readOnly);
  ok = ok && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && syscall(__NR_landlock_restrict_self, fd, 0) == 0;
  close(fd);
  return ok ? WE_FILES_CONFINED : WE_FILES_FAILED;
}
#endif

}  // namespace

we_landlock_ruleset we_confine_landlock_ruleset(int32_t abi, const char* bus_address) {
  // The session bus address decides two restrictions: a bus reached over TCP needs TCP, one
  // on an abstract socket needs abstract sockets (pcscd's socket is always a path).
  const auto bus_has = [&](const char* word) {
    return bus_address != nullptr && std::strstr(bus_address, word) != nullptr;
  };
  we_landlock_ruleset r{};
  if (abi < 1) return r;
  r.handledFs = kFsAbi1;
  if (abi >= 2) r.handledFs |= kFsRefer;
  if (abi >= 3) r.handledFs |= kFsTruncate;
  if (abi >= 5) r.handledFs |= kFsIoctlDev;
  r.attrSize = 8;
  if (abi >= 4) {
    if (!bus_has("tcp:")) r.handledNet = kNetBindTcp | kNetConnectTcp;
    r.attrSize = 16;
  }
  if (abi >= 6) {
    // Signals only to this process; connecting to abstract sockets (an X server's, say)
    // only when the session bus needs it.
    r.scoped = kScopeSignal;
    if (!bus_has("abstract=")) r.scoped |= kScopeAbstractUnix;
    r.attrSize = 24;
  }
  return r;
}

int32_t we_confine_landlock_abi() {
#if defined(WE_CONFINE_LANDLOCK)
  const long abi = landlock_create_ruleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int32_t>(abi) : 0;
#else
  return 0;
#endif
}

we_files_confinement we_confine_files() {
#if defined(WE_CONFINE_LANDLOCK)
  const int32_t abi = we_confine_landlock_abi();
  return abi > 0 ? apply_landlock(abi) : WE_FILES_UNAVAILABLE;
#else
  return WE_FILES_UNAVAILABLE;
#endif
}

void we_confine_log(uint32_t applied, we_files_confinement files) {
  we_diag_fields f{};
  if (files == WE_FILES_UNAVAILABLE) f.reason = "landlock_unavailable";
  if (files == WE_FILES_FAILED) f.reason = "landlock_refused";
  if (applied != we_confine_available()) f.reason = "filter_refused";
  we_diag_emit(f.reason == nullptr ? WE_DIAG_INFO : WE_DIAG_WARNING, WE_DIAG_HOST_CONFINED, &f);
}

uint32_t we_confine_available() {
#if defined(WE_CONFINE_FILTER)
  return WE_CONFINE_NO_DUMP | WE_CONFINE_NO_NEW_PRIVS | WE_CONFINE_SYSCALL_FILTER;
#elif defined(__linux__)
  return WE_CONFINE_NO_DUMP | WE_CONFINE_NO_NEW_PRIVS;
#else
  return 0;
#endif
}

uint32_t we_confine_self() {
  uint32_t applied = 0;
#if defined(__linux__)
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0) applied |= WE_CONFINE_NO_DUMP;
  // Also a precondition of installing a filter without CAP_SYS_ADMIN.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) applied |= WE_CONFINE_NO_NEW_PRIVS;
#if defined(WE_CONFINE_FILTER)
  if ((applied & WE_CONFINE_NO_NEW_PRIVS) != 0 && install_filter()) applied |= WE_CONFINE_SYSCALL_FILTER;
#endif
#endif
  return applied;
}

bool we_confine_denies_ptrace() {
#if defined(WE_CONFINE_FILTER)
  return !kLeakCheckerTraces;
#else
  return false;
#endif
}
