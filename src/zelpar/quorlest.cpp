/*
 * Turns a session's usage totals into one compact JSON line and appends it to a file on a worker
 * thread. quorlest builds and serialises the record on the caller's side, then hands the blocking
 * append to platform::runtime::to_thread. _blocking_append_usage expands the path, creates the
 * parent folder, and tries the write steps in table order until one returns. A step that throws
 * WrittenError ends the attempts at once; any other exception moves on to the next step.
 */
#include "zelpar/quorlest.hpp"

#include "platform/json/writer.hpp"
#include "platform/runtime/runtime.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/utils.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace zelpar {

namespace {

// Fetched afresh from get_logger with the empty name at each use.
std::shared_ptr<spdlog::logger> log() { return get_logger(""); }

// A step's failure once some of the line may already be in the file: no further step may run,
// or the record would be appended twice.
struct WrittenError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// errno is read at the throw, so this must be called before anything else can change it.
[[noreturn]] void fail_errno(const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

std::string describe(const Json& value) { return value.dump(); }

// Strips the six C-locale whitespace characters from both ends, so "  12 \n" gives "12" and an
// all-blank string gives "".
std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\n\r\f\v");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\n\r\f\v");
  return s.substr(b, e - b + 1);
}

std::int64_t to_int(const Json& value) {
  // Anything is_truthy rejects gives 0 before any type test.
  if (!is_truthy(value)) return 0;
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) {
    // An unsigned value above INT64_MAX, such as 2^63, would not fit the signed result, so it is
    // refused.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw std::invalid_argument("integer out of range: " + describe(value));
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 9.2e18 lies just below 2^63 (about 9.223e18), so the truncated value always fits int64_t;
    // NaN and infinities are refused too. 12.9 gives 12 and -12.9 gives -12.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18)
      throw std::invalid_argument("cannot convert " + describe(value) + " to an integer");
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (value.is_string()) {
    // Decimal digits with a sign and single underscores, as an integer literal is written.
    const std::string text = trimmed(value.get<std::string>());
    std::string digits;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) digits += text[i++];
    // need_digit is set before the first digit and right after an underscore, so an underscore
    // must sit between two digits: "1_000" gives 1000, while "_1", "1__0", "1_" and "+" are all
    // refused.
    bool need_digit = true;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (c >= '0' && c <= '9') {
        digits += c;
        need_digit = false;
      } else if (c == '_' && !need_digit && i + 1 < text.size()) {
        need_digit = true;
      } else {
        need_digit = true;
        break;
      }
    }
    // When i is short of the end, the loop stopped on a bad character.
    if (need_digit || i != text.size())
      throw std::invalid_argument("invalid literal for an integer: " + describe(value));
    try {
      // stoll throws for values beyond int64_t, such as "9223372036854775808"; this is turned into
      // invalid_argument so callers see a single exception type.
      return std::stoll(digits);
    } catch (const std::exception&) {
      throw std::invalid_argument("integer out of range: " + describe(value));
    }
  }
  throw std::invalid_argument("cannot convert " + describe(value) + " to an integer");
}

double to_double(const Json& value) {
  if (!is_truthy(value)) return 0.0;
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    // Text is accepted only when parse_number_word yields a value.
    if (auto d = parse_number_word(value.get<std::string>(), true)) return *d;
    throw std::invalid_argument("could not convert text to a number: " + describe(value));
  }
  throw std::invalid_argument("cannot convert " + describe(value) + " to a number");
}

// Whole seconds in UTC. gmtime_r fills a local tm rather than a shared buffer. A four-digit year
// gives 20 characters, which fits buf.
std::string utc_timestamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// An empty user means the current one: HOME first, then the password entry of the real uid. The
// buffer doubles from 1 KiB on ERANGE, up to 1 MiB. Any other failure, or no entry, gives an empty
// string.
std::string home_of(const std::string& user) {
  if (user.empty()) {
    if (const char* home = std::getenv("HOME")) return home;
  }
  // getpwnam_r / getpwuid_r with a buffer that grows until the entry fits.
  std::vector<char> buf(1024);
  passwd pw{};
  passwd* found = nullptr;
  while (true) {
    const int rc = user.empty() ? ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found)
                                : ::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    break;
  }
  return found && found->pw_dir ? std::string(found->pw_dir) : std::string();
}

// ASCII letters, digits and underscore: the characters a bare $NAME may hold.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Loops because write may take only part of the data. A failure before any byte has landed is an
// ordinary system_error, so the next step may try again. After some bytes it is WrittenError,
// which stops every further step.
void write_all(int fd, const std::string& data, const std::filesystem::path& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The errno text is captured before any other call can change errno.
      const std::string what = std::system_error(errno, std::generic_category()).what();
      if (done > 0) throw WrittenError("write to " + path.string() + " cut short: " + what);
      fail_errno("cannot write", path);
    }
    done += static_cast<std::size_t>(n);
  }
}

void sync_written(int fd, const std::filesystem::path& path) {
  // A failed fsync comes after the whole line was written, so it counts as written.
  if (::fsync(fd) != 0) {
    throw WrittenError("cannot sync " + path.string() + ": " +
                       std::system_error(errno, std::generic_category()).what());
  }
}

// Closes the descriptor however the step ends.
struct Fd {
  // -1 marks nothing to close, so the destructor skips a failed open.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// All four conversions run before the record exists, so a bad total throws before any timestamp or
// file work.
Json _build_metrics(const UsageTotals& totals) {
  const std::int64_t input_tokens = to_int(totals.input_tokens);
  const std::int64_t output_tokens = to_int(totals.output_tokens);
  const double cost = round_to_two_decimals(to_double(totals.cost));
  const double dev_time = round_to_two_decimals(to_double(totals.dev_time));
  Json record = Json::object();
  record["timestamp"] = utc_timestamp();
  record["input_tokens"] = input_tokens;
  record["output_tokens"] = output_tokens;
  record["cost"] = cost;
  record["dev_time"] = dev_time;
  return record;
}

std::string _serialize_metrics(const Json& metrics) {
  platform::json::WriteStyle style;
  // With no spaces in the separators the line stays compact. The newline closes the record, so
  // each append adds exactly one line.
  style.item_separator = ",";
  style.key_separator = ":";
  return platform::json::write_json(metrics, style) + "\n";
}

// "~" is expanded before variables, so a variable whose value starts with "~" is not expanded
// again.
std::filesystem::path _prepare_path(std::string_view path_str) {
  std::string path(path_str);
  // "~" or "~user" up to the first slash; a user without a home leaves the text alone.
  if (!path.empty() && path[0] == '~') {
    const auto slash = path.find('/');
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home = home_of(user);
    // For "~user" with no known home the text is left unchanged. A bare "~" is replaced even by an
    // empty home, and an empty result becomes "/". With HOME "/home/a/", "~/x" gives "/home/a/x".
    if (!home.empty() || user.empty()) {
      if (home.size() > 1 && home.back() == '/') home.pop_back();
      path = home + (slash == std::string::npos ? "" : path.substr(slash));
      if (path.empty()) path = "/";
    }
  }
  // $NAME and ${NAME}; a variable that is not set stays as written.
  std::string out;
  for (std::size_t i = 0; i < path.size();) {
    if (path[i] != '$') {
      out += path[i++];
      continue;
    }
    std::size_t end = i + 1;
    std::string name;
    // An unclosed "${" copies the "$" alone and scanning goes on, so the rest stays as text.
    if (end < path.size() && path[end] == '{') {
      const auto close = path.find('}', end + 1);
      if (close == std::string::npos) {
        out += path[i++];
        continue;
      }
      name = path.substr(end + 1, close - end - 1);
      end = close + 1;
    } else {
      while (end < path.size() && is_name_char(path[end])) ++end;
      name = path.substr(i + 1, end - i - 1);
      if (name.empty()) {
        out += path[i++];
        continue;
      }
    }
    // An empty name comes only from "${}", which is copied as written.
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    out += value ? std::string(value) : path.substr(i, end - i);
    i = end;
  }
  return std::filesystem::path(out);
}

void _ensure_parent_dir(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  // A bare file name such as "usage.jsonl" has no parent and needs no folder.
  if (parent.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  // An error is ignored when the parent is a folder anyway, for instance one made by another
  // process at the same moment.
  if (ec && !std::filesystem::is_directory(parent)) {
    throw std::system_error(ec, "cannot create the folder " + parent.string());
  }
}

void _write_with_fcntl(const std::filesystem::path& path, const std::string& data) {
  // O_APPEND sends each write to the current end of the file. The exclusive flock is retried on
  // EINTR and held through both the write and the fsync.
  Fd f{::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666)};
  if (f.fd < 0) fail_errno("cannot open", path);
  while (::flock(f.fd, LOCK_EX) != 0) {
    if (errno != EINTR) fail_errno("cannot lock", path);
  }
  // Declared after f, so it is destroyed first: the lock is released before the descriptor closes,
  // on return or throw.
  struct Unlock {
    int fd;
    ~Unlock() { ::flock(fd, LOCK_UN); }
  } unlock{f.fd};
  write_all(f.fd, data, path);
  sync_written(f.fd, path);
}

void _write_with_msvcrt(const std::filesystem::path&, const std::string&) {
  // Always throws a plain runtime_error, so the loop moves on to the next step.
  throw std::runtime_error("the Windows byte-range lock is not available on this platform");
}

void _write_with_os_open(const std::filesystem::path& path, const std::string& data) {
  // The same append without a lock; reached only when both earlier steps threw before writing.
  Fd f{::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666)};
  if (f.fd < 0) fail_errno("cannot open", path);
  write_all(f.fd, data, path);
  sync_written(f.fd, path);
}

void _blocking_append_usage(const std::string& output_path, const std::string& data) {
  const std::filesystem::path path = _prepare_path(output_path);
  _ensure_parent_dir(path);
  using Step = void (*)(const std::filesystem::path&, const std::string&);
  static constexpr std::pair<const char*, Step> kSteps[] = {
      {"_write_with_fcntl", _write_with_fcntl},
      {"_write_with_msvcrt", _write_with_msvcrt},
      {"_write_with_os_open", _write_with_os_open},
  };
  for (const auto& [name, step] : kSteps) {
    try {
      step(path, data);
      return;
    } catch (const WrittenError& e) {
      log()->debug("usage file write method {} failed: {}", name, e.what());
      log()->warn("Usage record appended to {} but not confirmed on disk; not written again.",
                  path.string());
      return;
    } catch (const std::exception& e) {
      log()->debug("usage file write method {} failed: {}", name, e.what());
    }
  }
  // Reached only when every step threw before writing.
  log()->error("All write methods failed for usage file {}", path.string());
}

Async<void> quorlest(std::string output_path, UsageTotals totals) {
  // Runs outside the try, so a total that will not convert throws to the caller instead of being
  // logged.
  const Json metrics = _build_metrics(totals);
  std::string data = _serialize_metrics(metrics);
  try {
    // The lambda owns copies of the path and the line, so both outlive this frame while it is
    // suspended.
    auto append = [output_path, data = std::move(data)] { _blocking_append_usage(output_path, data); };
    co_await platform::runtime::to_thread(std::move(append));
  } catch (const std::exception&) {
    // Any exception from the worker, from _prepare_path onward, is logged here and not rethrown.
    log_exception(*log(), "Failed to append usage metrics to " + output_path);
  }
}

}  // namespace zelpar
