#include "zelpar/git.hpp"

#include "platform/process/process.hpp"
#include "platform/unicode/unicode.hpp"

#include <fmt/format.h>

#include <utility>

namespace zelpar::git {

namespace fs = std::filesystem;
namespace process = platform::process;

namespace {

struct GitOutcome {
  int code = 0;
  std::string out;
  std::string err;
};

// Our environment with git's messages in the C locale, so "not a git repository" reads the
// same whatever language the developer uses.
std::vector<std::string> _git_environment() {
  std::vector<std::string> env;
  for (std::string& entry : process::current_environment()) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (name == "LC_ALL" || name == "LANGUAGE") continue;
    env.push_back(std::move(entry));
  }
  env.emplace_back("LC_ALL=C");
  return env;
}

std::string _text(const process::StreamCapture& capture) {
  return std::string(platform::unicode::strip(platform::unicode::replace_invalid(capture.data)));
}

// git's own account of a failure: its standard error, else its standard output (where
// "nothing to commit" goes).
std::string _message(const GitOutcome& outcome) {
  return outcome.err.empty() ? outcome.out : outcome.err;
}

// Runs `git -C <folder> <args>` to its end. A git that cannot be started is GitMissingError;
// one that runs out of time or is killed is GitCommandError. The exit status is the caller's.
// `command` names it in messages ("git add").
Async<GitOutcome> _run(std::string command, fs::path folder, std::vector<std::string> args,
                       std::optional<std::string> input = std::nullopt) {
  std::vector<std::string> argv;
  if (!folder.empty()) argv = {"-C", folder.string()};
  argv.insert(argv.end(), std::make_move_iterator(args.begin()),
              std::make_move_iterator(args.end()));
  // Named: the runner holds references to them across its suspensions.
  const std::string program = "git";
  const std::vector<std::string> environment = _git_environment();
  process::RunOptions options;
  options.spawn.new_session = true;
  options.spawn.stdin_pipe = input.has_value();
  options.timeout_seconds = GIT_TIMEOUT;
  options.output_cap = 1024 * 1024;
  options.input = std::move(input);
  process::RunOutcome run;
  try {
    run = co_await process::run_captured(program, argv, environment, options);
  } catch (const process::SpawnError& e) {
    throw GitMissingError(std::string("Bad git executable: ") + e.what());
  }
  if (run.timed_out)
    throw GitCommandError(fmt::format("'{}' did not finish within {:g} seconds", command, GIT_TIMEOUT));
  if (!run.exit_code) {
    throw GitCommandError(run.term_signal
                              ? fmt::format("'{}' was ended by signal {}", command, *run.term_signal)
                              : fmt::format("'{}' did not end", command));
  }
  co_return GitOutcome{*run.exit_code, _text(run.out), _text(run.err)};
}

// The outcome of a command that must succeed.
Async<GitOutcome> _checked(std::string command, fs::path folder,
                           std::vector<std::string> args,
                           std::optional<std::string> input = std::nullopt) {
  auto call = _run(command, folder, std::move(args), std::move(input));
  GitOutcome outcome = co_await std::move(call);
  if (outcome.code != 0)
    throw GitCommandError(fmt::format("'{}' failed with exit status {}: {}", command, outcome.code,
                                      _message(outcome)));
  co_return outcome;
}

std::vector<std::string> _with_paths(std::vector<std::string> args,
                                     const std::vector<std::string>& paths) {
  args.emplace_back("--");
  args.insert(args.end(), paths.begin(), paths.end());
  return args;
}

}  // namespace

Async<void> load() {
  auto call = _run("git --version", {}, {"--version"});
  const GitOutcome outcome = co_await std::move(call);
  if (outcome.code != 0)
    throw GitCommandError(fmt::format("'git --version' failed with exit status {}: {}",
                                      outcome.code, _message(outcome)));
}

Async<fs::path> open_repository(fs::path folder) {
  auto call = _run("git rev-parse", folder, {"rev-parse", "--show-toplevel"});
  const GitOutcome outcome = co_await std::move(call);
  if (outcome.code != 0) {
    const std::string message = _message(outcome);
    if (message.find("not a git repository") != std::string::npos)
      throw InvalidGitRepositoryError(message);
    throw GitCommandError(fmt::format("'git rev-parse' failed with exit status {}: {}",
                                      outcome.code, message));
  }
  // A bare repository or a ".git" folder has no work tree: rev-parse prints nothing.
  if (outcome.out.empty()) throw InvalidGitRepositoryError(folder.string() + " has no work tree");
  co_return fs::path(outcome.out);
}

Async<void> add(fs::path folder, std::vector<std::string> paths) {
  auto call = _checked("git add", folder, _with_paths({"--literal-pathspecs", "add"}, paths));
  co_await std::move(call);
}

Async<void> remove_from_index(fs::path folder, std::vector<std::string> paths) {
  auto call =
      _checked("git rm", folder,
               _with_paths({"--literal-pathspecs", "rm", "--cached", "--quiet"}, paths));
  co_await std::move(call);
}

Async<void> commit(fs::path folder, std::string message) {
  auto call = _checked("git commit", folder,
                       {"commit", "--quiet", "--cleanup=verbatim", "-F", "-"}, message);
  co_await std::move(call);
}

Async<std::optional<std::string>> current_branch(fs::path folder) {
  auto call = _run("git symbolic-ref", folder, {"symbolic-ref", "--quiet", "--short", "HEAD"});
  const GitOutcome outcome = co_await std::move(call);
  // Status 1 without a message: HEAD names a commit, not a branch.
  if (outcome.code == 1 && outcome.err.empty()) co_return std::nullopt;
  if (outcome.code != 0)
    throw GitCommandError(fmt::format("'git symbolic-ref' failed with exit status {}: {}",
                                      outcome.code, _message(outcome)));
  co_return outcome.out;
}

}  // namespace zelpar::git
