/*
 * Summarises the previous goal's context file into text for a new related goal. dusperin checks
 * that PREV_GOAL_CONTEXT_FILE under the project root is a regular file inside the project. It then
 * reads the file with a size limit and a UTF-8 check, wraps it in the summary prompt and returns
 * the first model answer when that is non-empty text. Each failure to find or read the file is
 * logged and yields no summary rather than an error; failures of the model call are not caught.
 */
#include "zelpar/dusperin.hpp"

#include "platform/unicode/unicode.hpp"
#include "zelpar/ai/llm.hpp"
#include "zelpar/ai/zandrop.hpp"
#include "zelpar/env.hpp"
#include "zelpar/stage_frame.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>

namespace zelpar {

namespace fs = std::filesystem;

namespace {

using stage_frame::issue_family;

// A regular file inside the project (links resolved); a FIFO or a link out of the project is
// no context file.
bool _is_context_file(const fs::path& path) {
  try {
    // Only the exception matters: the resolved path is discarded, and the later checks use the
    // path as given.
    resolve_abs_path(get_project_state().project_root, path);
  } catch (const ZelparError&) {
    spdlog::warn("{} leads outside the project folder; not read.", escape_control_characters(path.string()));
    return false;
  }
  std::error_code ec;
  // is_regular_file follows links, so a link to a regular file inside the project passes; a status
  // error counts as false.
  return fs::is_regular_file(path, ec);
}

}  // namespace

std::optional<std::string> _load_prev_goal_context(const fs::path& file_path) {
  auto fail = [&](const std::string& why) -> std::optional<std::string> {
    spdlog::warn("Unable to read previous goal context from {}: {}",
                 escape_control_characters(file_path.string()), why);
    return std::nullopt;
  };
  // O_NONBLOCK: something swapped in for a FIFO since the check must not hold the loop.
  const int fd = ::open(file_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
  // fstat on the open descriptor checks what was actually opened, not what the earlier path check
  // saw.
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      // A read interrupted by a signal is retried rather than treated as a failure.
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (got == 0) break;
    text.append(buf, static_cast<std::size_t>(got));
    // Checked after each chunk, so up to one 64 KiB chunk past the limit may be read before giving
    // up; a file of exactly the limit passes.
    if (text.size() > MAX_PREV_GOAL_CONTEXT_BYTES) {
      return fail("larger than " + std::to_string(MAX_PREV_GOAL_CONTEXT_BYTES) + " bytes");
    }
  }
  const std::size_t bad = platform::unicode::find_invalid_utf8(text);
  if (bad != std::string::npos) {
    // The message gives the byte offset of the first invalid sequence.
    return fail("'utf-8' codec can't decode the byte at position " + std::to_string(bad));
  }
  return text;
}

std::string _dusperin_build_prompt(const std::string& context) {
  return std::string(
             "\n# Task\n"
             "A task was previously completed and the details of the task provide useful\n"
             "context for any new related tasks. The details of the previous task are\n"
             "provided in the following sections:\n\n"
             "  - Goal: The previous goal.\n"
             "  - Implementation Plan: The implementation plan that was created to achieve\n"
             "    the goal.\n"
             "  - Code Changes: A brief summary of the code changes that were made. Full\n"
             "    code changes are not provided and it is not known if the changes were\n"
             "    successful in achieving the goal.\n"
             "  - Previous Goal Context: If the previous task was itself a continuation of an\n"
             "    earlier task, a summary of that earlier goal and implementation.\n\n"
             "Your task is to summarise the key points of the previous task appropriately\n"
             "for a developer to read as context for new related tasks.\n\n"
             "# Previous Task Details\n```markdown\n") +
         context + "\n```\n";
}

Async<std::optional<std::string>> dusperin(Json issue) {
  spdlog::info("==DUSPERIN==");
  const fs::path path = get_project_state().project_root / PREV_GOAL_CONTEXT_FILE;
  if (!_is_context_file(path)) {
    spdlog::info("No last goal context file found; skipping summarisation.");
    co_return std::nullopt;
  }
  std::optional<std::string> context = _load_prev_goal_context(path);
  if (!context) {
    spdlog::info("Previous goal context file could not be read; skipping summarisation.");
    co_return std::nullopt;
  }
  const std::string prompt = _dusperin_build_prompt(*context);
  spdlog::debug("{}", log_quote(prompt));
  // Summaries use their own purpose and no thinking level.
  std::vector<LlmModel> models = ai::get_crundel(LlmPurpose::SUMMARIES, std::nullopt, issue_family(issue));
  auto call = ai::zandrop(std::move(models), prompt);
  const Json answers = co_await std::move(call);
  const Json& answer = answers.at(0);
  // A non-text or empty answer counts as no summary.
  if (answer.is_string() && !answer.get_ref<const std::string&>().empty()) {
    co_return answer.get<std::string>();
  }
  co_return std::nullopt;
}

}  // namespace zelpar
