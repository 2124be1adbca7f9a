// The sandbox of the commands that run without the developer's say-so: a command that runs
// because the check allowed it (the restricted shell tool, the gated tool, the test fixer's
// re-run and a discovered test command nobody approved) runs inside bubblewrap, so a case the
// check missed still cannot write outside the project, change a repository's metadata or
// plant one for later, read the home folder, a secret of the system or our environment, reach
// the network, or take the machine. Commands the developer approved and the configured test,
// lint and build commands of our own steps run outside it.
//
// What a sandboxed command sees, in the order it is built:
//  - the system folders that exist, read-only: /usr, /bin, /sbin, every /lib*, /etc and /opt
//    (a link among them stays a link with the same text), with every file in them that is
//    not world-readable covered by /dev/null and every folder others may not list or enter
//    covered by an empty read-only one (found once per process);
//  - a minimal /dev (read-only, a private /dev/shm), a /proc of its own processes with /proc/sys
//    read-only and /proc/keys empty, a private /tmp of SANDBOX_TMP_BYTES;
//  - HOME: a private folder of SANDBOX_HOME_BYTES at the home folder's own path, holding
//    read-only the toolchain folders of SANDBOX_TOOLCHAIN_FOLDERS that exist, with their
//    registry tokens covered (cargo's credentials, a cargo config that names a token, the
//    npmrc of every node under nvm); a home that is not an absolute path below the root and
//    outside the system folders is replaced by an empty /tmp/home;
//  - the project root, writable, at its own path (after /tmp, so it shows through; after the
//    home when it lies in the home, before it when it holds the home), with every entry of
//    look_protected_entries() and every folder it cannot read held read-only, and every Unix
//    socket it met covered by /dev/null (a program outside may listen there). A name that
//    does not exist yet cannot be held so, nor a link: restore_protected_entries() mends those
//    once the command has ended. A protected entry that is a link, or a ".git" file naming
//    its repository ("gitdir: …"), leads somewhere: that place is made read-only when it lies
//    in the project (the whole project when the project lies inside it); a place outside the
//    project is not in the sandbox anyway;
//  - nothing else; the sandbox's own root is read-only. Working folder: the project root.
// It runs in namespaces of its own (user, mount, network, process, IPC, host name, cgroup)
// with no capability, under platform::sandbox::syscall_filter() (no kernel keyring, no
// set-ID bit on a file, no io_uring), dies with us, and has at most SANDBOX_PROCESS_LIMIT processes: by
// RLIMIT_NPROC inside (counted in its own user namespace) for an ordinary user, and, for root
// (whom that limit does not bind), in a pids cgroup of its own where one can be made.
// Its environment is PATH (only its absolute entries outside the project), LANG, TERM, TZ,
// USER, LOGNAME, SHELL and the LC_ variables glibc defines, when set, HOME as above and
// TMPDIR=/tmp; nothing else of ours reaches it, bwrap's own /proc entry included.
//
//  - prepare_sandbox(): the plan of one run in the session's project as it is now; raises
//    SandboxRefusal, whose what() is the "BLOCKED: " text for the model, when no command can
//    run in the sandbox here: no bwrap on PATH (absolute entries outside the project only), a
//    sandbox that does not start (the first call of the process probes by running `true` in
//    one and logs the outcome once; later calls reuse it), a project at the root or at the
//    home folder, a project of another user while we run as root (root without its powers
//    could not write it), or a protected link or ".git" file that leads nowhere (the sandbox
//    could create that place). The walks run on a worker thread; the probe child does not hold
//    the loop. Prepares nothing on the machine: a plan that is never run leaves nothing behind.
//  - forget_sandbox_probe(): for tests; the next prepare_sandbox() looks for bwrap and probes
//    again.
// The runner of a plan is run_sandboxed_shell_command (utils.hpp), through begin_sandbox_run,
// end_sandbox_run and restore_protected_entries.
#pragma once

#include "platform/runtime/runtime.hpp"
#include "zelpar/protected_paths.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelpar {

inline constexpr const char* SANDBOX_TOOLCHAIN_FOLDERS[] = {
    ".local/bin", ".local/lib", ".cargo", ".rustup", ".pyenv", ".nvm", "go"};

inline constexpr std::uint64_t SANDBOX_TMP_BYTES = 1ull << 30;    // 1 GiB
inline constexpr std::uint64_t SANDBOX_HOME_BYTES = 256ull << 20;  // 256 MiB
inline constexpr int SANDBOX_PROCESS_LIMIT = 1024;

inline constexpr const char* SANDBOX_REFUSAL_PREFIX =
    "BLOCKED: Commands run unasked only inside the bubblewrap sandbox, and ";
// "…and `bwrap` is not on PATH."
inline constexpr const char* SANDBOX_NOT_FOUND =
    "BLOCKED: Commands run unasked only inside the bubblewrap sandbox, and `bwrap` is not on "
    "PATH.";
inline constexpr const char* SANDBOX_AT_HOME =
    "BLOCKED: Commands run unasked only inside the bubblewrap sandbox, and it cannot hold a "
    "project that is the home folder itself (the empty home laid over it would hide it).";
inline constexpr const char* SANDBOX_OTHER_OWNER =
    "BLOCKED: Commands run unasked only inside the bubblewrap sandbox, and as root it cannot "
    "run in a project that belongs to another user (root without its powers could not write "
    "it).";

struct SandboxPlan {
  std::string program;                   // bwrap, an absolute path
  std::vector<std::string> arguments;    // bwrap's options, up to "--"; the command follows
  std::vector<std::string> inner;        // what runs the shell inside (the process bound)
  std::vector<std::string> environment;  // bwrap's, which it hands on to the command
  std::filesystem::path project_root;    // where bwrap itself starts
  std::optional<std::filesystem::path> pids_cgroups;  // where each run gets its pids cgroup
  std::optional<std::filesystem::path> filter;        // the system call filter bwrap loads
  // The protected entries when the plan was made. A name that does not exist cannot be
  // mounted read-only, nor can a link be held in place by a mount (only where it leads), so
  // restore_protected_entries() mends what a command did to them.
  ProtectedLook before;
};

struct SandboxRefusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

platform::Async<SandboxPlan> prepare_sandbox();

void forget_sandbox_probe();

// One run of `/bin/sh -c command` in `plan`'s sandbox: the program and its arguments (bwrap's
// `--info-fd` is descriptor 3), and the pids cgroup made for it, which end_sandbox_run()
// removes once the run has ended.
struct SandboxLaunch {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cgroup;
};
SandboxLaunch begin_sandbox_run(const SandboxPlan& plan, const std::string& command);
void end_sandbox_run(const SandboxLaunch& launch);

// After a run: waits, at most SANDBOX_END_SECONDS, until the sandbox's first process, named by
// bwrap on `info_fd` (its `--info-fd`), is gone. The kernel ends every other process of the
// sandbox before that one, so nothing inside can change the project afterwards; bwrap itself
// may end first (a stop ends bwrap, and bwrap ends with the shell while the kernel still takes
// down what the shell left). Blocks: call it off the event loop.
inline constexpr double SANDBOX_END_SECONDS = 5.0;
void wait_for_sandbox_end(int info_fd);

// After a run in `plan`'s sandbox: every ".git" at any depth and ".zelparrc" at the root (in
// any letter case) that was not there when the plan was made is removed, and one whose kind
// or link text changed is removed and, when it was a link, put back with its old text; one of
// those that was there, moved elsewhere with its folder, is moved back (git
// outside the sandbox reads a ".git" made or swapped in and runs what its hooks and config
// name; a new ".zelparrc" would name the test command run outside). A folder the command made
// unreadable gets its mode back to be looked into, or is named as not checked. Returns one
// sentence for the model per entry mended. Links are removed, never followed. Plain file
// system work: call it off the event loop.
std::vector<std::string> restore_protected_entries(const SandboxPlan& plan);

}  // namespace zelpar
