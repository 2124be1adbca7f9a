// The sandbox of the commands that run without the developer's say-so: a command that runs
// because the check allowed it (the restricted shell tool, the gated tool and the test fixer's
// re-run) runs inside bubblewrap, so a case the check missed still cannot write outside the
// project, change a repository's metadata, read the home folder or our environment, or reach
// the network. Commands the developer approved and the test, lint and build steps of our own
// run outside it.
//
// What a sandboxed command sees, in the order it is built:
//  - the system folders that exist, read-only: /usr, /bin, /sbin, every /lib*, /etc and /opt
//    (a link among them stays a link with the same text);
//  - a minimal /dev, a /proc of its own processes, an empty private /tmp;
//  - HOME: an empty private folder at the home folder's own path, holding read-only the
//    toolchain folders of SANDBOX_TOOLCHAIN_FOLDERS that exist (with the package registry's
//    credentials in ~/.cargo hidden); a home that is not an absolute path below the root and
//    outside the system folders is replaced by an empty /tmp/home;
//  - the project root, writable, at its own path (after the home and /tmp, so it shows through
//    either), with every entry of find_protected_entries() read-only; a name that does not
//    exist yet cannot be held so, nor a link, and a ".git" or ".zelparrc" a command creates or
//    swaps at the root is mended once it has ended. A protected entry that
//    is a link, or a ".git" file naming its repository ("gitdir: …"), leads somewhere: that
//    place is made read-only when it lies in the project (the whole project when the project
//    lies inside it); a place outside the project is not in the sandbox anyway;
//  - nothing else. Working folder: the project root. No network, its own process namespace,
//    and it dies with us.
// Its environment is PATH, LANG, TERM, TZ, USER, LOGNAME, SHELL and the LC_ variables of ours
// when set, HOME as above and TMPDIR=/tmp; nothing else of ours reaches it, bwrap's own /proc
// entry included.
//
//  - prepare_sandbox(): the plan of one run in the session's project as it is now; raises
//    SandboxRefusal, whose what() is the "BLOCKED: " text for the model, when no command can
//    run in the sandbox here: no bwrap on PATH (absolute entries outside the project only), a
//    sandbox that does not start (the first call of the process probes by running `true` in
//    one and logs the outcome once; later calls reuse it), a project at the root, or a
//    protected link or ".git" file that leads nowhere (the sandbox could create that place).
//    The project walk runs on a worker thread; the probe child does not hold the loop.
//  - forget_sandbox_probe(): for tests; the next prepare_sandbox() looks for bwrap and probes
//    again.
// The runner of a plan is run_sandboxed_shell_command (utils.hpp).
#pragma once

#include "platform/runtime/runtime.hpp"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelpar {

inline constexpr const char* SANDBOX_TOOLCHAIN_FOLDERS[] = {
    ".local/bin", ".local/lib", ".cargo", ".rustup", ".pyenv", ".nvm", "go"};

inline constexpr const char* SANDBOX_REFUSAL_PREFIX =
    "BLOCKED: Commands run unasked only inside the bubblewrap sandbox, and ";
// "…and `bwrap` is not on PATH."
inline constexpr const char* SANDBOX_NOT_FOUND =
    "BLOCKED: Commands run unasked only inside the bubblewrap sandbox, and `bwrap` is not on "
    "PATH.";

// A ".git" or ".zelparrc" at the project root as it was before a command: its type, and the
// text of a link (inode numbers are no identity: a freed one is handed out again at once).
struct RootEntry {
  std::filesystem::path path;
  std::filesystem::file_type type = std::filesystem::file_type::none;
  std::optional<std::filesystem::path> link;
};

struct SandboxPlan {
  std::string program;                   // bwrap, an absolute path
  std::vector<std::string> arguments;    // bwrap's options, up to "--"; the command follows
  std::vector<std::string> environment;  // bwrap's, which it hands on to the command
  std::filesystem::path project_root;    // where bwrap itself starts
  // The ".git" and ".zelparrc" entries at the root when the plan was made. A name that does
  // not exist cannot be mounted read-only, nor can a link be held in place by a mount (only
  // where it leads), so restore_root_entries() mends what a command did to them.
  std::vector<RootEntry> root_entries;
};

struct SandboxRefusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

platform::Async<SandboxPlan> prepare_sandbox();

void forget_sandbox_probe();

// After a run that was stopped (its time limit, a cancellation): waits, at most
// SANDBOX_END_SECONDS, until the sandbox's first process, named by bwrap on `info_fd` (its
// `--info-fd`), is gone. The kernel ends every other process of the sandbox before that one,
// so nothing inside can change the project afterwards; a stop ends bwrap, not them. Blocks:
// call it off the event loop.
inline constexpr double SANDBOX_END_SECONDS = 5.0;
void wait_for_sandbox_end(int info_fd);

// After a run in `plan`'s sandbox: every ".git" and ".zelparrc" (in any letter case) at the
// project root that was not there when the plan was made is removed, and a link among them
// that was removed or replaced is put back with its old text (a ".git" made or swapped in
// would hand its hooks and config to the commit, which runs git outside the sandbox; a new
// ".zelparrc" would name the test command run outside it). Returns one sentence for the model
// per entry mended. Links are removed, never followed. Plain file system work: call it off the
// event loop.
std::vector<std::string> restore_root_entries(const SandboxPlan& plan);

}  // namespace zelpar
