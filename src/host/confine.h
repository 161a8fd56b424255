// Self-confinement of the running bridge. Once start-up is complete (we_confine_self) the
// process can no longer be dumped or traced by its user (its keys live in its memory), can gain no
// privileges, and a system-call filter refuses what the bridge never does (running another
// program, tracing, mounting, loading modules, namespaces, ...).
//
// The filter is a deny-list with everything else allowed, so a newer libc or library that
// starts using a new call keeps working. A refused call fails with EPERM (clone3 with
// ENOSYS, so the C library falls back to clone, whose flags the filter can see); nothing
// is killed, so a library that probes gets an error. Calls of another ABI on the same
// machine (i386, x32) are all refused.
//
// The file system is confined apart, and earlier (we_confine_files): where the kernel offers
// Landlock, the process may from then on only read the folders its libraries load from
// (/usr, /etc and the library folders), its own /proc entry and the random devices; it can
// write, create, remove or rename nothing, open no other process's /proc files and make no
// TCP connection. A Landlock ruleset binds the thread that applies it and the threads that
// thread starts afterwards, never threads already running, so it is applied at the very
// start of main, before anything (start-up, pcsc-lite, GLib's D-Bus thread) starts one.
//
// One function per platform: Linux uses prctl, Landlock and seccomp; elsewhere the functions
// apply nothing and say so, and a back end for that platform takes its place.
#pragma once

#include <cstddef>
#include <cstdint>

// What we_confine_self applied (bit set) — each step is independent of the others.
enum we_confine_step : uint32_t {
  WE_CONFINE_NO_DUMP = 1u << 0,         // not dumpable: no core dump, no ptrace by the same user
  WE_CONFINE_NO_NEW_PRIVS = 1u << 1,    // exec (were it allowed) gains no privileges
  WE_CONFINE_SYSCALL_FILTER = 1u << 2,  // the deny-list filter, on every thread of the process
};

// The steps this platform and build offer (the steps a successful we_confine_self applies).
uint32_t we_confine_available();

// Confines the whole process (every thread, and threads started later). Call once, after
// start-up and before reading any request. Returns the steps applied; a step the kernel
// refuses is left out and the others still apply. Irreversible.
uint32_t we_confine_self();

// What we_confine_files did.
enum we_files_confinement : int32_t {
  WE_FILES_CONFINED = 0,     // the ruleset binds this thread and every thread it starts from now on
  WE_FILES_UNAVAILABLE = 1,  // the kernel (or platform) offers no Landlock: the files are as before
  WE_FILES_FAILED = 2,       // Landlock is offered but the ruleset could not be made or applied
};

// Confines the file system of the calling thread and of every thread it starts later. Call
// on the main thread before any other thread exists. Sets no-new-privileges (Landlock's
// precondition). Irreversible.
we_files_confinement we_confine_files();

// What a Landlock ruleset handles (everything handled is refused unless a rule allows it),
// for a kernel of this ABI version and this session bus address (null: none), and the
// size of the attribute that kernel reads. All zero for ABI 0.
struct we_landlock_ruleset {
  uint64_t handledFs;
  uint64_t handledNet;
  uint64_t scoped;
  size_t attrSize;
};
we_landlock_ruleset we_confine_landlock_ruleset(int32_t abi, const char* bus_address);

// The Landlock ABI version of the running kernel; 0 when it offers none.
int32_t we_confine_landlock_abi();

// Logs host_confined: severity info when every step applied, else warning with the reason
// ("landlock_unavailable", "landlock_refused", "filter_refused").
void we_confine_log(uint32_t applied, we_files_confinement files);

// Whether the filter refuses ptrace in this build. LeakSanitizer stops the threads with
// ptrace when an ASan build exits, so ASan builds leave ptrace allowed (not dumpable still
// keeps other processes of the user from attaching).
bool we_confine_denies_ptrace();
