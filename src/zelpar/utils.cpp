#include "zelpar/utils.hpp"

#include "platform/tui/text.hpp"
#include "platform/unicode/unicode.hpp"

#include "zelpar/env.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/state.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

namespace zelpar {

namespace {

ConsoleHooks& hooks() {
  static ConsoleHooks h;
  return h;
}

// The thread that installed the hooks: the application's, i.e. the event loop's. Widgets may
// only be touched there, so calls from other threads are handed to the loop (in call order).
std::atomic<std::thread::id> g_hooks_thread{};

bool off_the_application_thread() {
  const std::thread::id owner = g_hooks_thread.load();
  return owner != std::thread::id{} && owner != std::this_thread::get_id();
}

std::shared_ptr<spdlog::logger>& console_log() {
  static auto logger = get_logger("zelpar.console");
  return logger;
}

std::shared_ptr<spdlog::logger>& utils_log() {
  static auto logger = get_logger("zelpar.utils");
  return logger;
}

}  // namespace

ConsoleHooks set_console_hooks(ConsoleHooks h) {
  g_hooks_thread.store(std::this_thread::get_id());
  return std::exchange(hooks(), std::move(h));
}

void cout(std::string_view text, std::string_view style) {
  if (off_the_application_thread()) {
    platform::runtime::post(
        [text = std::string(text), style = std::string(style)] { cout(text, style); });
    return;
  }
  try {
    if (get_state().tui && hooks().print) {
      hooks().print(text, style);
      return;
    }
    console_log()->info("[{}] {}", style, text);
  } catch (const std::exception& e) {
    // Printing must never end the caller's work.
    utils_log()->error("cout failed: {}", e.what());
  }
}

void cout(const char* text, std::string_view style) { cout(std::string_view(text), style); }

void cout(const platform::tui::Text& text, std::string_view style) {
  if (off_the_application_thread()) {
    platform::runtime::post([text, style = std::string(style)] { cout(text, style); });
    return;
  }
  try {
    if (get_state().tui && hooks().print_styled) {
      hooks().print_styled(text);
      return;
    }
    console_log()->info("{}", text.plain());
  } catch (const std::exception& e) {
    utils_log()->error("cout failed: {}", e.what());
  }
}

void receive_command() {
  if (off_the_application_thread()) {
    platform::runtime::post([] { receive_command(); });
    return;
  }
  try {
    Cuvlandre& s = get_state();
    s.workflow.input_mode = InputMode::COMMAND;
    if (s.tui && hooks().enable_command_input) {
      hooks().enable_command_input();
    } else {
      console_log()->debug("command prompt given back (no application)");
    }
  } catch (const std::exception& e) {
    utils_log()->error("receive_command failed: {}", e.what());
  }
}

namespace detail {
void log_background_failure(const platform::runtime::Task& task) {
  if (task.cancelled()) return;
  std::exception_ptr error = task.exception();
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    utils_log()->error("Background task {} failed: {}",
                       task.name().empty() ? std::string("(unnamed)") : task.name(), e.what());
  } catch (const platform::Cancelled&) {
  } catch (...) {
    utils_log()->error("Background task {} failed with an unknown error",
                       task.name().empty() ? std::string("(unnamed)") : task.name());
  }
}
}  // namespace detail

platform::runtime::Task background_task(platform::Async<void> call, std::string name) {
  auto task = platform::runtime::start_task(std::move(call), std::move(name));
  task.add_done_callback(detail::log_background_failure);
  return task;
}

bool is_initialised() {
  std::error_code ec;
  return std::filesystem::exists(get_project_state().project_root / PROJECT_RC_FILE, ec);
}

std::optional<std::string> load_last_goal() {
  const auto path = get_project_state().project_root / LAST_GOAL_FILE;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string goal = text.str();
  if (goal.empty()) return std::nullopt;
  return goal;
}

std::optional<ParsedCommand> parse_command(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char32_t quote = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = platform::unicode::next_code_point(text, pos);
    const std::string_view piece = text.substr(start, pos - start);
    if (quote != 0) {
      if (cp == quote) quote = 0;
      else word += piece;
    } else if (cp == U'"' || cp == U'\'') {
      quote = cp;
      in_word = true;
    } else if (platform::unicode::is_space(cp)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word += piece;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  if (words.empty() || !words.front().starts_with('/')) return std::nullopt;
  ParsedCommand parsed;
  parsed.command = std::move(words.front());
  parsed.params.assign(std::make_move_iterator(words.begin() + 1),
                       std::make_move_iterator(words.end()));
  return parsed;
}

Json apply_defaults(Json loaded, Json defaults) {
  if (!loaded.is_object()) return defaults;
  for (auto& [key, value] : defaults.items()) {
    auto it = loaded.find(key);
    if (it == loaded.end()) {
      loaded[key] = std::move(value);
    } else if (it->is_object() && value.is_object()) {
      *it = apply_defaults(std::move(*it), std::move(value));
    }
  }
  return loaded;
}

std::string escape_control_characters(std::string_view text, bool keep_tab) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  const auto hex = [&out](unsigned value) {
    out += "\\x";
    out += HEX[(value >> 4) & 0xF];
    out += HEX[value & 0xF];
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      ++pos;
      if (byte == '\t' && keep_tab) {
        out += '\t';
      } else if (byte == '\n') {
        out += "\\n";
      } else if (byte == '\r') {
        out += "\\r";
      } else if (byte == '\t') {
        out += "\\t";
      } else if (byte < 0x20 || byte == 0x7F) {
        hex(byte);
      } else {
        out += static_cast<char>(byte);
      }
      continue;
    }
    const std::size_t start = pos;
    const std::size_t bad = platform::unicode::find_invalid_utf8(text.substr(start, 4));
    if (bad == 0) {  // not a valid sequence here: show the byte itself
      hex(byte);
      ++pos;
      continue;
    }
    const char32_t cp = platform::unicode::next_code_point(text, pos);
    if (cp >= 0x80 && cp <= 0x9F) {
      hex(static_cast<unsigned>(cp));
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

namespace {

bool _lies_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

std::filesystem::path resolve_abs_path(const std::filesystem::path& root,
                                       const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  const fs::path abs_root = fs::absolute(root).lexically_normal();
  const fs::path location = (path.is_absolute() ? path : abs_root / path).lexically_normal();
  std::error_code ec;
  const fs::path real_root = fs::weakly_canonical(abs_root, ec);
  if (ec) throw ZelparError("Cannot resolve the project root '" + abs_root.string() + "'.");
  const fs::path real = fs::weakly_canonical(location, ec);
  if (ec) throw ZelparError("Cannot resolve the path '" + path.string() + "'.");
  // An absolute path may name the root through its real form (a linked root folder).
  const bool inside_lexically =
      _lies_within(location, abs_root) || _lies_within(location, real_root);
  if (!inside_lexically || !_lies_within(real, real_root)) {
    throw ZelparError("Path '" + path.string() + "' is outside the project folder.");
  }
  return location;
}

std::filesystem::path resolve_abs_path(const std::filesystem::path& path) {
  return resolve_abs_path(get_project_state().project_root, path);
}

std::filesystem::path ensure_zelpar_dir(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  const fs::path dir = root / ZELPAR_DIR;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      throw ZelparError("Cannot inspect '" + dir.string() + "': " + std::strerror(errno));
    }
    // mkdir never follows a link: if one appeared meanwhile it fails with EEXIST.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      throw ZelparError("Cannot create '" + dir.string() + "': " + std::strerror(errno));
    }
    if (::lstat(dir.c_str(), &st) != 0) {
      throw ZelparError("Cannot inspect '" + dir.string() + "': " + std::strerror(errno));
    }
  }
  if (S_ISDIR(st.st_mode)) return dir;
  if (S_ISLNK(st.st_mode)) {
    std::error_code target_ec, root_ec, type_ec;
    const fs::path target = fs::canonical(dir, target_ec);
    const fs::path real_root = fs::canonical(root, root_ec);
    if (!target_ec && !root_ec && fs::is_directory(target, type_ec) &&
        _lies_within(target, real_root)) {
      return dir;
    }
    throw ZelparError("'" + dir.string() + "' is a link that leaves the project folder.");
  }
  throw ZelparError("'" + dir.string() + "' exists and is not a folder.");
}

std::pair<std::string, std::string> detect_environment() {
  std::string os = "unknown";
  struct utsname name {};
  if (::uname(&name) == 0) os = name.sysname;
  std::string shell = "sh";
  if (const char* login = std::getenv("SHELL"); login && *login) {
    const std::string_view path(login);
    const std::string_view base = path.substr(path.rfind('/') + 1);
    if (!base.empty()) shell = base;
  }
  return {std::move(os), std::move(shell)};
}

// ---- truth and money -----------------------------------------------------------------------

bool is_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::binary:
      return !value.get_binary().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
  }
  return true;
}

namespace {
// Fixed notation with two decimals, correctly rounded from the exact binary value (ties to
// even) and independent of the locale.
std::string _fixed2(double value) {
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
  if (res.ec != std::errc{}) return std::to_string(value);
  return std::string(buf, res.ptr);
}
}  // namespace

std::string format_money(double dollars, bool thousands) {
  std::string digits = _fixed2(dollars);
  if (thousands) {
    const std::size_t start = (!digits.empty() && digits[0] == '-') ? 1 : 0;
    std::size_t point = digits.find('.');
    if (point == std::string::npos) point = digits.size();
    for (std::size_t i = point; i > start + 3; i -= 3) digits.insert(i - 3, ",");
  }
  return "$" + digits;
}

double cut_to_cents(double dollars) {
  const double cents = std::floor(dollars * 100.0 + 1e-9);
  return cents * 0.01;
}

double round_to_two_decimals(double value) {
  if (!std::isfinite(value)) return value;
  const std::string text = _fixed2(value);
  double out = value;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

}  // namespace zelpar
