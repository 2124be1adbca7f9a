#include "zelpar/ai/tools/file_edits.hpp"

#include "platform/json/json.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/unicode/unicode.hpp"
#include "zelpar/checkpoints.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

// g++ 12 reads std::string's inlined find as an unbounded memchr where there is none.
#pragma GCC diagnostic ignored "-Wstringop-overread"

namespace zelpar::ai::tools {

namespace fs = std::filesystem;
namespace rt = platform::runtime;

namespace {

// Static initialisation runs on the main thread, the one that runs the event loop and owns
// the session record.
const std::thread::id _MAIN_THREAD = std::this_thread::get_id();

std::string _lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool _protected_key(const std::string& key) {
  const std::string lower = _lower(key);
  const std::string first = lower.substr(0, lower.find('/'));
  return first == ".git" || first == ".zelpar" || lower == ".zelparrc";
}

}  // namespace

std::optional<std::string> _protected_path_refusal(const fs::path& project_root,
                                                   const std::string& filepath) {
  auto valid = _validate_project_filepath(project_root, filepath);
  if (!valid) return std::nullopt;
  bool blocked = _protected_key(valid->first);
  if (!blocked) {
    // Through a link inside the project: the real location decides too.
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(valid->second, ec);
    const fs::path real_root = fs::weakly_canonical(fs::absolute(project_root), ec);
    if (!ec) {
      const fs::path rel = real.lexically_relative(real_root);
      if (!rel.empty() && *rel.begin() != "..") blocked = _protected_key(rel.generic_string());
    }
  }
  if (!blocked) return std::nullopt;
  return "Error: '" + filepath +
         "' is part of the project's version control or of Zelpar's own settings and cannot be "
         "changed by a tool.";
}

std::string _read_project_bytes(const fs::path& location) {
  std::ifstream in(location, std::ios::binary);
  if (!in) throw ZelparError(std::string("Cannot open the file: ") + std::strerror(errno));
  std::string raw;
  char buffer[1 << 16];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) raw.append(buffer, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) throw ZelparError(std::string("Cannot read the file: ") + std::strerror(errno));
  return raw;
}

std::string _read_project_text(const fs::path& location) {
  const std::string raw = _read_project_bytes(location);
  if (std::size_t bad = platform::unicode::find_invalid_utf8(raw); bad != platform::unicode::npos) {
    platform::unicode::decode(raw);  // throws with the decoder's description
    throw ZelparError("invalid UTF-8 at offset " + std::to_string(bad));
  }
  std::string text;
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      text += '\n';
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      text += raw[i];
    }
  }
  return text;
}

void _write_project_text(const fs::path& location, std::string_view text) {
  // A file the user may not write stays as it is, as an open for writing would leave it.
  if (::access(location.c_str(), F_OK) == 0 && ::access(location.c_str(), W_OK) != 0) {
    throw ZelparError(std::string("Permission denied: ") + std::strerror(errno));
  }
  platform::json::atomic_write(location, text);
}

void _add_to_modified_files(const std::string& key) {
  auto apply = [key] {
    Json& issue = get_workflow_state().issue;
    auto it = issue.is_object() ? issue.find("modified_files") : issue.end();
    if (!issue.is_object() || it == issue.end() || !it->is_array()) {
      throw ZelparError("the issue record has no \"modified_files\" set");
    }
    for (const Json& have : *it) {
      if (have == key) return;
    }
    it->push_back(key);
  };
  if (std::this_thread::get_id() == _MAIN_THREAD ||
      rt::loop().get_executor().running_in_this_thread()) {
    apply();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> result = done->get_future();
  rt::post([apply, done] {
    try {
      apply();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (rt::loop().stopped()) throw ZelparError("the event loop has stopped");
  }
  result.get();
}

void _record_written_change(std::string_view tool, const std::filesystem::path& project_root,
                            const std::string& filepath, const std::string& before,
                            const std::string& after) {
  try {
    record_file_change(filepath, before, after);
    _add_to_modified_files(_validate_project_filepath(project_root, filepath).value().first);
  } catch (const std::exception& e) {
    spdlog::error("[TOOL] {} : the change to '{}' was written but not recorded: {}", tool,
                  _loggable(filepath), _loggable(e.what()));
  }
}

std::string _loggable(std::string_view text) { return escape_control_characters(text, true); }

}  // namespace zelpar::ai::tools
