// Git through its command line, for the goal's automatic commit. Every operation runs
// `git -C <folder> …` as a child process from an argument vector (never a shell) and is
// awaited on the event loop, so the loop never waits on git.
//
// What callers may rely on:
//  - Three kinds of failure: GitMissingError (no git executable could be started),
//    InvalidGitRepositoryError (the folder lies in no repository) and GitCommandError (any
//    other git command that failed or ran out of time; what() names the command and gives
//    git's own message). All derive from GitError, a ZelparError.
//  - Paths go after "--" with --literal-pathspecs, so a path is never read as an option or as
//    pathspec magic; the commit message goes to git on standard input (`commit -F -`) and is
//    recorded verbatim.
//  - git runs in the C locale (its messages can be matched), in a session of its own with no
//    controlling terminal, with our environment otherwise; a call cancelled while git runs
//    stops it before the cancellation passes on. Arguments are taken by value, so the
//    awaitable may be started after the caller's temporaries are gone.
#pragma once

#include "zelpar/exceptions.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelpar::git {

class GitError : public ZelparError {
 public:
  using ZelparError::ZelparError;
};
class GitMissingError : public GitError {
 public:
  using GitError::GitError;
};
class InvalidGitRepositoryError : public GitError {
 public:
  using GitError::GitError;
};
class GitCommandError : public GitError {
 public:
  using GitError::GitError;
};

// How long one git command may run, in seconds (a commit runs the repository's hooks).
inline constexpr double GIT_TIMEOUT = 300;

// Checks that git can be run at all (`git --version`).
Async<void> load();
// The top folder of the repository that holds `folder`, searching upward.
Async<std::filesystem::path> open_repository(std::filesystem::path folder);
// Stages `paths` (relative to `folder`) in one command.
Async<void> add(std::filesystem::path folder, std::vector<std::string> paths);
// Removes `paths` from the index only; the working tree is not touched.
Async<void> remove_from_index(std::filesystem::path folder,
                              std::vector<std::string> paths);
// Commits the index on the current branch with `message`, author and committer as git's own
// configuration gives them.
Async<void> commit(std::filesystem::path folder, std::string message);
// The current branch's short name, or nullopt when HEAD is detached.
Async<std::optional<std::string>> current_branch(std::filesystem::path folder);

}  // namespace zelpar::git
