#include "host/confine.h"

#include <cstddef>

#if defined(__linux__)
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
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

}  // namespace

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
