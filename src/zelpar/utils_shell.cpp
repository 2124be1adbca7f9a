// The shell runners and the grant key of a command line (utils.hpp).
#include "zelpar/utils.hpp"

#include "platform/process/process.hpp"
#include "platform/unicode/unicode.hpp"
#include "zelpar/ai/tools/jaspril.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/sandbox.hpp"
#include "zelpar/state.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelpar {
namespace {

static_assert(ai::tools::SHELL_TIMEOUT == 300, "run_shell_command's default time-out in utils.hpp");

// A cut may fall inside a UTF-8 sequence: end the kept text before it, so the cut leaves no
// replacement character behind.
std::size_t utf8_boundary(std::string_view text) {
  std::size_t end = text.size();
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte: look further back
    if (byte >= 0xC0) {
      const std::size_t need = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
      if (back < need) end = text.size() - back;
    }
    break;
  }
  return end;
}

std::string decoded(const platform::process::StreamCapture& capture) {
  if (capture.dropped == 0) return platform::unicode::replace_invalid(capture.data);
  const std::string_view kept(capture.data.data(), utf8_boundary(capture.data));
  const std::uint64_t dropped = capture.dropped + (capture.data.size() - kept.size());
  return platform::unicode::replace_invalid(kept) +
         fmt::format("\n[output cut: the {} bytes after the first {} were not kept]", dropped,
                     kept.size());
}

// Runs `program` (the shell, or bwrap holding it) to its end and turns the outcome into the
// run record.
platform::Async<Json> run_to_record(const std::string& program,
                                    const std::vector<std::string>& args,
                                    const std::vector<std::string>& environment,
                                    const std::filesystem::path& working_directory,
                                    double timeout, int fd_3 = -1) {
  namespace process = platform::process;
  process::RunOptions options;
  options.spawn.working_directory = working_directory;
  options.spawn.fd_3 = fd_3;
  options.spawn.new_session = true;
  options.timeout_seconds = timeout;
  options.output_cap = SHELL_OUTPUT_CAP;

  Json record = Json::object();
  process::RunOutcome outcome;
  try {
    outcome = co_await process::run_captured(program, args, environment, options);
  } catch (const process::SpawnError& e) {
    record["returncode"] = -1;
    record["stdout"] = "";
    record["stderr"] = "";
    record["error"] = e.what();
    co_return record;
  }
  int returncode = outcome.exit_code  ? *outcome.exit_code
                   : outcome.term_signal ? -*outcome.term_signal
                                         : -SIGKILL;
  // A shell that caught SIGTERM and exited with 0 did not finish its work.
  if (outcome.timed_out && returncode == 0) returncode = -SIGTERM;
  record["returncode"] = returncode;
  // Megabytes of output are checked and repaired off the loop.
  if (outcome.out.data.size() + outcome.err.data.size() > 256 * 1024) {
    auto texts = co_await platform::runtime::to_thread([&outcome] {
      return std::make_pair(decoded(outcome.out), decoded(outcome.err));
    });
    record["stdout"] = std::move(texts.first);
    record["stderr"] = std::move(texts.second);
  } else {
    record["stdout"] = decoded(outcome.out);
    record["stderr"] = decoded(outcome.err);
  }
  if (outcome.timed_out) {
    record["error"] = fmt::format("Command timed out after {:g} seconds", timeout);
    record["timed_out"] = true;
  }
  co_return record;
}

}  // namespace

platform::Async<Json> run_shell_command(std::string command, double timeout) {
  // Named: the runner holds references to them across its suspensions.
  const std::vector<std::string> args = {"-c", command};
  const std::vector<std::string> environment = platform::process::current_environment();
  co_return co_await run_to_record("/bin/sh", args, environment, get_project_state().project_root,
                                   timeout);
}

platform::Async<Json> run_sandboxed_shell_command(std::string command, const SandboxPlan& sandbox,
                                                  double timeout) {
  // bwrap names the sandbox's first process on this pipe (its descriptor 3): a stop ends bwrap,
  // and what the sandbox holds goes only a moment later, with that process.
  int info[2];
  if (::pipe2(info, O_CLOEXEC | O_NONBLOCK) != 0)
    throw ZelparError(std::string("cannot create a pipe: ") + std::strerror(errno));
  const SandboxLaunch launch = begin_sandbox_run(sandbox, command);
  Json record;
  std::exception_ptr stopped;
  try {
    record = co_await run_to_record(launch.program, launch.args, sandbox.environment,
                                    sandbox.project_root, timeout, info[1]);
  } catch (...) {
    stopped = std::current_exception();
  }
  ::close(info[1]);
  auto clean_up = [&sandbox, &launch, fd = info[0]] {
    wait_for_sandbox_end(fd);
    ::close(fd);
    end_sandbox_run(launch);
    return restore_protected_entries(sandbox);
  };
  // Whatever ended the run, what the sandbox created must not stay.
  const std::vector<std::string> notes = co_await platform::runtime::to_thread_shielded(clean_up);
  if (stopped) std::rethrow_exception(stopped);
  std::string stderr_text = record.value("stderr", "");
  for (const std::string& note : notes) stderr_text += "\n" + note;
  if (!notes.empty()) record["stderr"] = std::move(stderr_text);
  co_return record;
}

std::string canonicalize_command(std::string_view command) {
  const auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  const auto is_space = [&](char c) { return is_blank(c) || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t begin = 0, end = command.size();
  while (begin < end && is_space(command[begin])) ++begin;
  while (end > begin && is_space(command[end - 1])) --end;
  const std::string_view line = command.substr(begin, end - begin);

  std::string key;
  key.reserve(line.size());
  char quote = 0;
  bool in_blanks = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    const bool separator = quote == 0 && is_blank(c);
    if (separator) {
      if (!in_blanks) key += ' ';
      in_blanks = true;
      continue;
    }
    in_blanks = false;
    key += c;
    if (quote == '\'') {
      if (c == '\'') quote = 0;
    } else if (c == '\\' && i + 1 < line.size()) {
      // An escaped character (a blank too) belongs to its word, inside double quotes or not.
      key += line[++i];
    } else if (quote == '"') {
      if (c == '"') quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    }
  }
  return key;
}

}  // namespace zelpar
