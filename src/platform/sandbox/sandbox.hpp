// Command lines for bubblewrap ("bwrap"), which runs a program in namespaces of its own: a
// file system built from nothing but the steps it is given, no network, and a process tree
// of its own whose first process takes every other one with it when it ends.
//
// What callers may rely on:
//  - bwrap_arguments() never goes through a shell: every path and word is one argument.
//  - The program always runs in namespaces of its own (user, mount, network, process, IPC,
//    host name, and cgroup where the kernel has it), with every capability dropped and no way
//    to make a user namespace inside, so not even root keeps a privilege there; it dies with
//    bwrap's parent (when the caller dies, so does everything in the sandbox).
//  - With a `seccomp_fd`, the program runs under syscall_filter() (bwrap reads it from that
//    descriptor, which the caller opens for it).
//  - The environment is not part of the arguments: bwrap hands its own environment to the
//    program, so the caller chooses it by the environment it starts bwrap with.
//  - find_program() looks only in absolute PATH entries, none of them inside `untrusted`, and
//    confined_path() keeps only those entries of a PATH value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::sandbox {

// One step of building the sandbox's file system on an empty root. Steps apply in order, so a
// later step shows over an earlier one at the same path or inside it.
struct Mount {
  enum class Kind {
    READ_ONLY,   // `source` (a host path) seen at `target`, read-only
    READ_WRITE,  // `source` seen at `target`, writable
    SYMLINK,     // a link at `target` whose text is `source`
    TMPFS,       // an empty private folder at `target`, writable, gone with the sandbox, of at
                 // most `size` bytes (0: the kernel's default, half of the memory)
    FOLDER,      // an empty folder at `target` (inside a TMPFS step)
    DEVICES,     // a minimal /dev at `target` (null, zero, full, random, urandom, tty, pts, shm)
    PROCESSES,   // a /proc of the sandbox's own processes at `target`
    REMOUNT_READ_ONLY,  // the mount at `target` made read-only (not the mounts inside it)
  };
  Kind kind;
  std::filesystem::path source;
  std::filesystem::path target;
  std::uint64_t size = 0;
};

struct View {
  std::vector<Mount> mounts;
  std::filesystem::path working_directory;  // inside the sandbox; empty: bwrap's default
  int seccomp_fd = -1;  // a descriptor bwrap reads syscall_filter() from; -1: none
};

// The system call filter of the sandbox, as bwrap's `--seccomp` reads it (a classic BPF
// program), for the machine we run on; empty where we know no system call numbers. It refuses
// (EPERM) what namespaces leave shared or a mount cannot forbid:
//  - the kernel keyrings (keyctl, add_key, request_key): a session keyring passes into every
//    namespace, and with it every key its owner put there;
//  - a set-user-ID or set-group-ID bit on a file (the chmod calls, and open, creat and mknod
//    with such a mode): root's sandbox owns the files of a project of root's, and such a file
//    left there would run as root for anyone who can reach it;
//  - io_uring, which opens files where no filter sees the mode; openat2 answers ENOSYS (its
//    mode lies in a structure a filter cannot read) so that libraries fall back to openat.
// Programs of the other word size the kernel runs (i386 on x86-64) get the same rules with
// their own numbers; on another machine they are refused outright.
std::string syscall_filter();

// bwrap's arguments for running `argv` (program first) inside `view`.
std::vector<std::string> bwrap_arguments(const View& view, const std::vector<std::string>& argv);

// True when `path` is `folder` or lies inside it; both absolute and lexically normal.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// The first executable `name` in the absolute entries of `path_value` (a PATH value) that do
// not lie inside `untrusted` (when given): a folder that others can write to must not choose
// the program that confines them.
std::optional<std::filesystem::path> find_program(
    std::string_view name, std::string_view path_value,
    const std::optional<std::filesystem::path>& untrusted = std::nullopt);

// The entries of `path_value` (a PATH value) that find_program() would look in, joined again:
// a relative entry, an empty one (the working folder) and one inside `untrusted` would let a
// program of that name written there run by its bare name.
std::string confined_path(std::string_view path_value,
                          const std::optional<std::filesystem::path>& untrusted = std::nullopt);

}  // namespace platform::sandbox
