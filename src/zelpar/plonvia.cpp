#include "zelpar/plonvia.hpp"

#include "platform/bpe/bpe.hpp"
#include "platform/json/writer.hpp"
#include "platform/mime/mime.hpp"
#include "platform/unicode/unicode.hpp"
#include "zelpar/ai/llm.hpp"
#include "zelpar/ai/zandrop.hpp"
#include "zelpar/codebase.hpp"
#include "zelpar/env.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

namespace zelpar {

namespace fs = std::filesystem;
namespace rt = platform::runtime;

namespace {

spdlog::logger& _root() { return *spdlog::default_logger(); }

// A path or other outside text fit for one log line.
std::string _q(std::string_view text) { return escape_control_characters(text); }


std::string _error_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const Cancelled&) {
    return "cancelled";
  } catch (...) {
    return "unknown error";
  }
}

// A group as a list literal: ['src/a.py', 'src/b.py'].
std::string _group_text(const std::vector<std::string>& group) {
  std::string out = "[";
  for (std::size_t i = 0; i < group.size(); ++i) {
    if (i) out += ", ";
    const std::string& p = group[i];
    char quote = (p.find('\'') != std::string::npos && p.find('"') == std::string::npos) ? '"' : '\'';
    out += quote;
    for (char c : escape_control_characters(p)) {
      if (c == quote) out += '\\';
      out += c;
    }
    out += quote;
  }
  return out + "]";
}

void _sodium_ready() {
  static const int ready = sodium_init();
  if (ready < 0) throw std::runtime_error("libsodium cannot be initialised");
}

// Whitespace as a text's strip() sees it: ASCII white space and the separators above it.
std::size_t _space_at(std::string_view s, std::size_t pos) {
  unsigned char c = static_cast<unsigned char>(s[pos]);
  if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f)) return 1;
  if (c < 0x80) return 0;
  std::size_t p = pos;
  char32_t cp = platform::unicode::next_code_point(s, p);
  bool space = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
               cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return space ? p - pos : 0;
}

std::string _strip(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t n = _space_at(s, begin);
    if (!n) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t n = _space_at(s, start);
    if (!n || start + n != end) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

std::int64_t _mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

[[noreturn]] void _throw_errno(const std::string& what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

const Json& _formats(const char* name) {
  static const Json summaries = {{"response_format", "Summaries"}};
  static const Json file = {{"response_format", "FileSummaryModel"}};
  return std::string_view(name) == "Summaries" ? summaries : file;
}

// Runs one model request while holding a permit.
Async<Json> _request(SummarySemaphore semaphore, std::string prompt, Json params) {
  auto permit = co_await semaphore->scoped();
  co_return co_await ai::zandrop(ai::get_crundel(LlmPurpose::SUMMARIES), std::move(prompt),
                                 std::move(params));
}

Json _first_record(const Json& response) {
  if (!response.is_array() || response.empty()) throw std::runtime_error("the model call gave no answer");
  const Json& record = response[0];
  if (!record.is_object()) throw std::runtime_error("the model's answer is not a mapping");
  return record;
}

}  // namespace

// ---- file facts ------------------------------------------------------------------------

std::pair<std::int64_t, std::int64_t> _get_file_stats(const std::string& filepath) {
  fs::path abs = resolve_abs_path(filepath);
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0) _throw_errno("cannot query the file", abs, errno);
  return {static_cast<std::int64_t>(st.st_size), _mtime_ns(st)};
}

std::string _get_mime_type(const std::string& file_path) {
  constexpr const char* FALLBACK = ". Falling back to 'text/plain'.";
  try {
    if (auto type = platform::mime::detect(file_path)) return *type;
    if (auto type = platform::mime::guess_from_name(fs::path(file_path).filename().string()))
      return *type;
    _root().info("MIME type for {} could not be determined{}", _q(file_path), FALLBACK);
    return "text/plain";
  } catch (const std::system_error& e) {
    _root().warn("Error accessing {} for MIME type detection: {}{}", _q(file_path), e.what(), FALLBACK);
  } catch (const std::exception& e) {
    _root().error("Unexpected error getting MIME type for {}: {}{}", _q(file_path), e.what(), FALLBACK);
  }
  return "text/plain";
}

std::optional<std::int64_t> _get_num_lines(const std::string& filepath) {
  try {
    fs::path abs = resolve_abs_path(filepath);
    std::error_code ec;
    if (fs::is_directory(abs, ec)) _throw_errno("cannot read the file", abs, EISDIR);
    std::ifstream in(abs, std::ios::binary);
    if (!in) _throw_errno("cannot open the file", abs, errno ? errno : ENOENT);
    // Bytes that do not decode are dropped before lines are split, as a decoder that ignores
    // them would: a CR and an LF with a bad byte between them still make one line ending. A
    // sequence cut by the end of a read waits for the next one.
    std::int64_t lines = 0;
    bool after_cr = false;
    bool open_line = false;  // characters since the last line ending
    std::string carry;
    auto count = [&](std::string_view bytes) {
      for (char c : platform::unicode::drop_invalid(bytes)) {
        if (c == '\n') {
          if (!after_cr) ++lines;
          after_cr = false;
          open_line = false;
        } else if (c == '\r') {
          ++lines;
          after_cr = true;
          open_line = false;
        } else {
          after_cr = false;
          open_line = true;
        }
      }
    };
    char buf[65536];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
      std::string data = carry;
      data.append(buf, static_cast<std::size_t>(in.gcount()));
      std::size_t cut = data.size();
      for (std::size_t k = 1; k <= 3 && k <= data.size(); ++k) {
        auto b = static_cast<unsigned char>(data[data.size() - k]);
        if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        if (need > k) cut = data.size() - k;
        break;
      }
      carry = data.substr(cut);
      data.resize(cut);
      count(data);
    }
    count(carry);
    if (in.bad()) _throw_errno("cannot read the file", abs, EIO);
    if (open_line) ++lines;
    return lines;
  } catch (const std::exception& e) {
    _root().warn("Could not count lines for {}: {}", _q(filepath), e.what());
    return std::nullopt;
  }
}

std::optional<std::string> _gen_checksum(const std::string& file_path, const std::string& algorithm) {
  _sodium_ready();
  std::string lowered = algorithm;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  enum class Algo { BLAKE2B, SHA256, SHA512 } algo;
  if (lowered == "blake2b") {
    algo = Algo::BLAKE2B;
  } else if (algorithm == "sha256") {
    algo = Algo::SHA256;
  } else if (algorithm == "sha512") {
    algo = Algo::SHA512;
  } else {
    _root().error("Checksum generation: Unsupported algorithm \"{}\".", _q(algorithm));
    return std::nullopt;
  }
  std::error_code ec;
  auto status = fs::status(file_path, ec);
  if (!fs::exists(status)) {
    _root().warn("Checksum generation: File \"{}\" not found.", _q(file_path));
    return std::nullopt;
  }
  if (fs::is_directory(status)) _throw_errno("cannot read the file", file_path, EISDIR);
  std::ifstream in(file_path, std::ios::binary);
  if (!in) {
    int err = errno ? errno : EACCES;
    if (err == ENOENT) {
      _root().warn("Checksum generation: File \"{}\" not found.", _q(file_path));
      return std::nullopt;
    }
    _throw_errno("cannot open the file", file_path, err);
  }
  crypto_generichash_state blake;
  crypto_hash_sha256_state sha256;
  crypto_hash_sha512_state sha512;
  constexpr std::size_t BLAKE2B_BYTES = 16;
  switch (algo) {
    case Algo::BLAKE2B: crypto_generichash_init(&blake, nullptr, 0, BLAKE2B_BYTES); break;
    case Algo::SHA256: crypto_hash_sha256_init(&sha256); break;
    case Algo::SHA512: crypto_hash_sha512_init(&sha512); break;
  }
  std::vector<unsigned char> buf(65536);
  while (in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size())) ||
         in.gcount() > 0) {
    auto n = static_cast<unsigned long long>(in.gcount());
    switch (algo) {
      case Algo::BLAKE2B: crypto_generichash_update(&blake, buf.data(), n); break;
      case Algo::SHA256: crypto_hash_sha256_update(&sha256, buf.data(), n); break;
      case Algo::SHA512: crypto_hash_sha512_update(&sha512, buf.data(), n); break;
    }
  }
  if (in.bad()) _throw_errno("cannot read the file", file_path, EIO);
  std::vector<unsigned char> digest;
  switch (algo) {
    case Algo::BLAKE2B:
      digest.resize(BLAKE2B_BYTES);
      crypto_generichash_final(&blake, digest.data(), digest.size());
      break;
    case Algo::SHA256:
      digest.resize(crypto_hash_sha256_BYTES);
      crypto_hash_sha256_final(&sha256, digest.data());
      break;
    case Algo::SHA512:
      digest.resize(crypto_hash_sha512_BYTES);
      crypto_hash_sha512_final(&sha512, digest.data());
      break;
  }
  std::string hex(digest.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  hex.pop_back();
  return hex;
}

Async<std::pair<std::int64_t, std::int64_t>> _a_get_file_stats(std::string filepath) {
  auto call = [filepath] { return _get_file_stats(filepath); };
  co_return co_await rt::to_thread(call);
}

Async<std::string> _a_get_mime_type(std::string file_path) {
  auto call = [file_path] { return _get_mime_type(file_path); };
  co_return co_await rt::to_thread(call);
}

Async<std::optional<std::int64_t>> _a_get_num_lines(std::string filepath) {
  auto call = [filepath] { return _get_num_lines(filepath); };
  co_return co_await rt::to_thread(call);
}

Async<std::optional<std::string>> _a_gen_checksum(std::string file_path, std::string algorithm) {
  auto call = [file_path, algorithm] { return _gen_checksum(file_path, algorithm); };
  co_return co_await rt::to_thread(call);
}

// ---- change detection ------------------------------------------------------------------

namespace {

constexpr const char* CD = "_get_files_to_summarise: ";

bool _valid_metadata(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_boolean()) return v.get<bool>();
  return true;
}

bool _equals_int(const Json& stored, std::int64_t current) {
  if (stored.is_number_integer()) return stored.get<std::int64_t>() == current;
  if (stored.is_number_float()) return stored.get<double>() == static_cast<double>(current);
  return false;
}

struct StoredRow {
  Json checksum, size, mtime_ns;
};

// What the table read keeps of a row: a checksum is needed only where the status differs.
struct StoredFacts {
  Json size, mtime_ns;
};

// What the blocking part of a check found: the status query, then the MIME type.
struct FileLook {
  // UNCHANGED: the size and modification time are those of the file's row, so the content,
  // and with it the MIME type, is what it was when the row was written; no sniff is needed.
  enum Kind { STAT_FAILED, NOT_REGULAR, UNCHANGED, UNREADABLE, LOOKED, FAILED } kind = LOOKED;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::string mime;
  std::string error;  // UNREADABLE, FAILED: what went wrong
};

// The stored size and modification time a check compares with, copied for the worker.
struct StoredStat {
  bool known = false;  // a row with both values set
  Json size, mtime_ns;
};

// `stored`: the file's row's values when the whole table was read.
FileLook _look_at(const std::string& abs, const StoredStat& stored) {
  FileLook look;
  try {
    struct stat st {};
    if (::stat(abs.c_str(), &st) != 0) {
      look.kind = FileLook::STAT_FAILED;
      return look;
    }
    if (!S_ISREG(st.st_mode)) {
      look.kind = FileLook::NOT_REGULAR;
      return look;
    }
    look.size = static_cast<std::int64_t>(st.st_size);
    look.mtime_ns = _mtime_ns(st);
    if (stored.known && _equals_int(stored.size, look.size) && _equals_int(stored.mtime_ns, look.mtime_ns)) {
      look.kind = FileLook::UNCHANGED;
      return look;
    }
    // Known before any request is planned: one unreadable file must cost nothing but a warning.
    const int fd = ::open(abs.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      look.kind = FileLook::UNREADABLE;
      look.error = std::strerror(errno);
      return look;
    }
    ::close(fd);
    look.mime = _get_mime_type(abs);
  } catch (const std::exception& e) {
    look.kind = FileLook::FAILED;
    look.error = e.what();
  }
  return look;
}

// The verdict of a check before any checksum: skip, list, or compare the content's digest
// with `stored` (a non-empty text).
struct Verdict {
  enum Kind { SKIP, LIST, CHECKSUM } kind = SKIP;
  std::string stored;
};

// Steps after the MIME type, up to the checksum, for a row (null: none). Throws only for a
// stored checksum that is not text.
Verdict _judge(const std::string& rel_path, const FileLook& look, const StoredRow* row) {
  if (!row) {
    _root().debug("{}No DB row for {}; queueing re-summarisation.", CD, _q(rel_path));
    return {Verdict::LIST, {}};
  }
  if (!_valid_metadata(row->size) || !_valid_metadata(row->mtime_ns)) {
    _root().debug("{}Stored metadata incomplete for {}; scheduling checksum verification.", CD,
                  _q(rel_path));
  } else if (_equals_int(row->size, look.size) && _equals_int(row->mtime_ns, look.mtime_ns)) {
    _root().debug("{}Size and mtime unchanged for {}; skipping.", CD, _q(rel_path));
    return {Verdict::SKIP, {}};
  } else {
    _root().debug("{}Size or mtime mismatch for {}; verifying checksum.", CD, _q(rel_path));
  }
  const Json& stored = row->checksum;
  if (stored.is_null() || (stored.is_string() && stored.get_ref<const std::string&>().empty())) {
    _root().info("{}Missing stored checksum for {}; queueing re-summarisation.", CD, _q(rel_path));
    return {Verdict::LIST, {}};
  }
  if (!stored.is_string()) throw std::invalid_argument("the stored checksum is not text");
  return {Verdict::CHECKSUM, stored.get<std::string>()};
}

// The rest of a check once its file has been looked at; the guard of the whole check.
// `table_read`: the whole table was read, and `row` is the file's row from it (null: none);
// otherwise the check looks its own row up.
Async<std::optional<std::string>> _finish_check(const std::string& rel_path, const std::string& abs,
                                                const FileLook& look, DB& db, bool table_read,
                                                const StoredRow* row) {
  try {
    if (look.kind == FileLook::FAILED) throw std::runtime_error(look.error);
    if (look.kind == FileLook::STAT_FAILED) {
      _root().debug("Skipping {}: stat failed (likely deleted or inaccessible).", _q(rel_path));
      co_return std::nullopt;
    }
    if (look.kind == FileLook::NOT_REGULAR) {
      _root().debug("{}Skipping non-regular file: {}", CD, _q(rel_path));
      co_return std::nullopt;
    }
    if (look.kind == FileLook::UNREADABLE) {
      _root().warn("Skipping unreadable file {}: {}", _q(rel_path), look.error);
      co_return std::nullopt;
    }
    if (!is_text_mime(look.mime)) {
      _root().debug("{}Skipping non-text mime '{}' for {}", CD, look.mime, _q(rel_path));
      co_return std::nullopt;
    }
    if (look.size > MAX_SUMMARISED_FILE_BYTES) {
      _root().info("Not summarising {}: larger than 1 MiB ({} bytes)", _q(rel_path), look.size);
      co_return std::nullopt;
    }
    Verdict verdict;
    if (table_read) {
      verdict = _judge(rel_path, look, row);
    } else {
      std::optional<Json> found;
      try {
        DbParams key{rel_path};  // named: g++ 12 cannot hold a braced list across co_await
        found = co_await db.fetch_one("SELECT checksum, size, mtime_ns FROM file_summaries WHERE rel_path = ?",
                                      std::move(key));
      } catch (const std::exception& e) {
        _root().warn("{}Unexpected DB error for {}: {}", CD, _q(rel_path), e.what());
        found.reset();
      }
      if (found && found->is_object() && !found->empty()) {
        StoredRow stored{found->value("checksum", Json()), found->value("size", Json()),
                         found->value("mtime_ns", Json())};
        verdict = _judge(rel_path, look, &stored);
      } else {
        verdict = _judge(rel_path, look, nullptr);
      }
    }
    if (verdict.kind == Verdict::SKIP) co_return std::nullopt;
    if (verdict.kind == Verdict::LIST) co_return rel_path;
    std::optional<std::string> current;
    try {
      if (verdict.stored.size() == 64) {
        current = co_await _a_gen_checksum(abs, std::string("sha256"));
      } else {
        current = co_await _a_gen_checksum(abs);
      }
    } catch (const std::exception& e) {
      _root().warn("{}Checksum computation failed for {}: {}", CD, _q(rel_path), e.what());
      co_return rel_path;
    }
    if (!current) {
      _root().debug("{}Checksum generation returned None for {}; queueing.", CD, _q(rel_path));
      co_return rel_path;
    }
    if (*current != verdict.stored) {
      _root().info("{}Checksum mismatch for {}; queueing re-summarisation.", CD, _q(rel_path));
      co_return rel_path;
    }
    _root().debug("{}Checksum matches stored value for {}; skipping.", CD, _q(rel_path));
    co_return std::nullopt;
  } catch (const std::exception& e) {
    log_exception(_root(), "Error checking file " + _q(rel_path) + ": " + e.what());
    co_return std::nullopt;
  }
}

// A run's file list with the index of its paths, shared with worker threads.
struct ListedFiles {
  explicit ListedFiles(std::shared_ptr<const std::vector<std::string>> list)
      : files(std::move(list)), index(*files) {}
  std::shared_ptr<const std::vector<std::string>> files;
  PathIndex index;
};

// What change detection learns of the listed files before it judges any, filled by worker
// calls.
struct Survey {
  explicit Survey(std::shared_ptr<const ListedFiles> list, const fs::path& root)
      : listed(std::move(list)), files(*listed->files), index(listed->index), prefix(root.string()),
        status(std::make_unique_for_overwrite<Status[]>(files.size())) {
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  ~Survey() {
    if (root_fd >= 0) ::close(root_fd);
  }
  Survey(const Survey&) = delete;
  Survey& operator=(const Survey&) = delete;
  // A regular file's size and modification time from a status query that follows links.
  // Left unset here: every query writes its file's (the pages are first touched by the
  // queriers, beside each other, not by the loop before any query starts).
  struct Status {
    bool regular;
    std::int64_t size;
    std::int64_t mtime_ns;
  };
  std::shared_ptr<const ListedFiles> listed;
  const std::vector<std::string>& files;
  const PathIndex& index;
  std::string prefix;  // the project root and "/"
  // The root, for status queries of short relative paths (fewer components to walk, as git
  // does from its work tree); -1 when it cannot be opened, and the joined path is queried.
  int root_fd = -1;
  bool table_read = false;  // the whole table was read into `rows` and `unlisted`
  // By the first position of each path; sized by the table read, on its worker, before it reads.
  std::vector<std::optional<StoredFacts>> rows;
  std::vector<std::string> unlisted;  // the keys of rows whose path is not listed
  std::unique_ptr<Status[]> status;   // by position
};

// Files one worker call queries: a thread hop costs more than hundreds of status queries.
constexpr std::size_t STAT_BATCH = 1024;
// Files one worker call looks at closely (MIME sniff): only those whose row differs.
constexpr std::size_t LOOK_BATCH = 256;

// The folder of the files a status querier is at. The walk lists a folder's files one after
// another, so the querier opens each folder once per run of them and a query walks only the
// file's own name, where the path from the project folder would walk every component again.
class FolderHandle {
 public:
  FolderHandle() = default;
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  ~FolderHandle() { close(); }
  // The folder of `rel` (the part before `slash`) opened below `root_fd`; -1 when it cannot be.
  int open(int root_fd, const std::string& rel, std::size_t slash) {
    const std::string_view folder(rel.data(), slash);
    if (opened_ && folder == folder_) return fd_;
    close();
    folder_.assign(folder);
    fd_ = ::openat(root_fd, folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    opened_ = true;
    return fd_;
  }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    opened_ = false;
  }
  std::string folder_;
  int fd_ = -1;
  bool opened_ = false;
};

// One of the status queriers: takes the next batch until none is left.
Async<void> _stat_files(std::shared_ptr<Survey> survey, std::shared_ptr<std::atomic<std::size_t>> next) {
  const std::size_t count = survey->files.size();
  for (;;) {
    const std::size_t begin = next->fetch_add(STAT_BATCH);
    if (begin >= count) co_return;
    const std::size_t end = std::min(begin + STAT_BATCH, count);
    auto query = [survey, begin, end] {
      std::string abs = survey->prefix;
      FolderHandle folder;
      for (std::size_t i = begin; i < end; ++i) {
        const std::string& rel = survey->files[i];
        struct stat st {};
        int rc;
        if (survey->root_fd >= 0 && !rel.empty() && rel[0] != '/') {
          int at = survey->root_fd;
          const char* name = rel.c_str();
          if (const std::size_t slash = rel.rfind('/'); slash != std::string::npos)
            if (const int fd = folder.open(survey->root_fd, rel, slash); fd >= 0) {
              at = fd;
              name += slash + 1;
            }
          rc = ::fstatat(at, name, &st, 0);
        } else {
          abs.resize(survey->prefix.size());
          abs += rel;
          rc = ::stat(abs.c_str(), &st);
        }
        survey->status[i] = rc == 0 && S_ISREG(st.st_mode)
                                ? Survey::Status{true, static_cast<std::int64_t>(st.st_size), _mtime_ns(st)}
                                : Survey::Status{false, 0, 0};
      }
    };
    co_await rt::to_thread(query);
  }
}

// Every row of the table, read once, row by row without a record per row: the stored facts of
// the listed paths, and the keys of the others, which the run's clean-up deletes. Should the
// read fail, each check looks its own row up.
Async<void> _read_rows(std::shared_ptr<Survey> survey, DB& db) {
  auto size_rows = [survey] { survey->rows.resize(survey->files.size()); };
  co_await rt::to_thread(size_rows);
  std::function<void(std::vector<Json>&)> on_row = [survey](std::vector<Json>& cells) {
    if (!cells[0].is_string()) return;
    std::string& key = cells[0].get_ref<std::string&>();
    const std::size_t at = survey->index.find(key);
    if (at != PathIndex::npos) {
      survey->rows[at] = StoredFacts{std::move(cells[1]), std::move(cells[2])};
    } else if (!key.empty()) {
      survey->unlisted.push_back(std::move(key));
    }
  };
  try {
    DbParams none;  // named: g++ 12 cannot hold a temporary across co_await
    co_await db.fetch_each("SELECT rel_path, size, mtime_ns FROM file_summaries", std::move(none),
                           std::move(on_row));
    survey->table_read = true;
  } catch (const std::exception&) {
    survey->table_read = false;
  }
}

// The rows of `paths`, read whole: the checksums the table read left out. None when a read
// fails.
Async<std::optional<std::map<std::string, StoredRow>>> _read_whole_rows(DB& db, std::vector<std::string> paths) {
  std::map<std::string, StoredRow> out;
  constexpr std::size_t PER_STATEMENT = 100;
  try {
    for (std::size_t begin = 0; begin < paths.size(); begin += PER_STATEMENT) {
      const std::size_t end = std::min(paths.size(), begin + PER_STATEMENT);
      DbParams values(paths.begin() + static_cast<std::ptrdiff_t>(begin), paths.begin() + static_cast<std::ptrdiff_t>(end));
      std::string sql = "SELECT rel_path, checksum, size, mtime_ns FROM file_summaries WHERE rel_path IN (?";
      for (std::size_t n = 1; n < values.size(); ++n) sql += ",?";
      sql += ")";
      std::function<void(std::vector<Json>&)> on_row = [&out](std::vector<Json>& cells) {
        if (cells[0].is_string())
          out[cells[0].get<std::string>()] = StoredRow{std::move(cells[1]), std::move(cells[2]), std::move(cells[3])};
      };
      co_await db.fetch_each(std::move(sql), std::move(values), std::move(on_row));
    }
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  co_return out;
}

// One of the MAX_AI_WORKERS checkers of the files the survey could not clear: takes the next
// batch of `todo` until none is left and judges them one at a time, so at most that many files
// are examined at once.
Async<void> _checker(std::shared_ptr<Survey> survey, const std::vector<std::size_t>& todo,
                     std::shared_ptr<std::atomic<std::size_t>> next, DB& db,
                     std::vector<std::optional<std::string>>& verdicts) {
  const std::vector<std::string>& files = survey->files;
  for (;;) {
    const std::size_t begin = next->fetch_add(LOOK_BATCH);
    if (begin >= todo.size()) co_return;
    const std::size_t end = std::min(begin + LOOK_BATCH, todo.size());
    // The paths and stored rows of the batch, gathered on the loop for the worker.
    auto batch = std::make_shared<std::vector<std::pair<std::string, StoredStat>>>();
    batch->reserve(end - begin);
    for (std::size_t k = begin; k < end; ++k) {
      const std::size_t i = todo[k];
      StoredStat stat;
      if (const auto& row = survey->rows[survey->index.first(i)];
          survey->table_read && row && _valid_metadata(row->size) && _valid_metadata(row->mtime_ns))
        stat = {true, row->size, row->mtime_ns};
      batch->emplace_back(survey->prefix + files[i], std::move(stat));
    }
    auto look_all = [batch] {
      std::vector<FileLook> looks;
      looks.reserve(batch->size());
      for (auto& [abs, stat] : *batch) looks.push_back(_look_at(abs, stat));
      return looks;
    };
    const std::vector<FileLook> looks = co_await rt::to_thread(look_all);
    // The whole rows of the files whose status differs from their row, read again together.
    std::vector<std::string> differing;
    if (survey->table_read)
      for (std::size_t k = begin; k < end; ++k)
        if (looks[k - begin].kind == FileLook::LOOKED && survey->rows[survey->index.first(todo[k])])
          differing.push_back(files[todo[k]]);
    const std::optional<std::map<std::string, StoredRow>> whole = co_await _read_whole_rows(db, std::move(differing));
    for (std::size_t k = begin; k < end; ++k) {
      const std::size_t i = todo[k];
      const FileLook& look = looks[k - begin];
      if (look.kind == FileLook::UNCHANGED) {
        if (_root().should_log(spdlog::level::debug))
          _root().debug("{}Size and mtime unchanged for {}; skipping.", CD, _q(files[i]));
        verdicts[k] = std::nullopt;
        continue;
      }
      // Without the whole row (its read failed), the check looks its own row up.
      const bool listed_row = survey->table_read && survey->rows[survey->index.first(i)];
      const bool have_rows = survey->table_read && (!listed_row || whole);
      const StoredRow* row = nullptr;
      if (listed_row && whole)
        if (auto it = whole->find(files[i]); it != whole->end()) row = &it->second;
      verdicts[k] = co_await _finish_check(files[i], (*batch)[k - begin].first, look, db, have_rows, row);
    }
  }
}

// Waits for every task; when the wait is cancelled, waits for their end before passing the
// cancellation on, since they refer to the caller's frame. A task's error is raised after.
Async<void> _gather_all(std::vector<rt::Task>& tasks) {
  std::exception_ptr stop;
  std::vector<std::exception_ptr> errors;
  try {
    errors = co_await rt::gather(tasks);
  } catch (const Cancelled&) {
    stop = std::current_exception();
  }
  if (stop) {
    for (auto& task : tasks) {
      while (!task.done()) {
        try {
          co_await task.wait_shielded();
        } catch (const Cancelled&) {
        } catch (const std::exception&) {
        }
      }
    }
    std::rethrow_exception(stop);
  }
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
}

struct ChangeSet {
  std::vector<std::string> changed;  // the work list: distinct paths, sorted
  // The keys of stored rows whose path is not listed, sorted, as the table read found them;
  // none when it failed (or the list is empty and nothing was read).
  std::optional<std::vector<std::string>> unlisted;
};

// Change detection over a shared list: the run hands over the project file list itself.
Async<ChangeSet> _changed_files(std::shared_ptr<const ListedFiles> list, fs::path project_root, DB& db) {
  if (list->files->empty()) co_return ChangeSet{};
  auto survey = std::make_shared<Survey>(std::move(list), project_root);
  const std::vector<std::string>& files = survey->files;
  const std::size_t workers =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(MAX_AI_WORKERS, 1)), files.size());
  // The table read and the status queries run at once, on different worker threads, as a
  // status query of every file is most of an unchanged project's cost.
  std::vector<rt::Task> survey_tasks;
  survey_tasks.push_back(rt::start_task(_read_rows(survey, db), "summary change check rows"));
  auto next_stat = std::make_shared<std::atomic<std::size_t>>(0);
  for (std::size_t i = 0; i < workers; ++i)
    survey_tasks.push_back(rt::start_task(_stat_files(survey, next_stat), "summary change check status"));
  co_await _gather_all(survey_tasks);

  // A regular file whose row holds its size and modification time is unchanged; the rest get
  // the whole check.
  std::vector<std::size_t> todo;
  const bool debug = _root().should_log(spdlog::level::debug);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Survey::Status& status = survey->status[i];
    const auto& row = survey->rows[survey->index.first(i)];
    if (survey->table_read && status.regular && row && _valid_metadata(row->size) &&
        _valid_metadata(row->mtime_ns) && _equals_int(row->size, status.size) &&
        _equals_int(row->mtime_ns, status.mtime_ns)) {
      if (debug) _root().debug("{}Size and mtime unchanged for {}; skipping.", CD, _q(files[i]));
      continue;
    }
    todo.push_back(i);
  }
  std::vector<std::optional<std::string>> verdicts(todo.size());
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  std::vector<rt::Task> checkers;
  for (std::size_t i = 0; i < std::min(workers, todo.size()); ++i)
    checkers.push_back(rt::start_task(_checker(survey, todo, next, db, verdicts), "summary change check"));
  co_await _gather_all(checkers);
  std::set<std::string> changed;
  for (auto& v : verdicts)
    if (v && !v->empty()) changed.insert(std::move(*v));
  ChangeSet result{std::vector<std::string>(changed.begin(), changed.end()), std::nullopt};
  if (survey->table_read) {
    result.unlisted = std::move(survey->unlisted);
    std::sort(result.unlisted->begin(), result.unlisted->end());
  }
  co_return result;
}

}  // namespace

Async<std::vector<std::string>> _get_files_to_summarise(std::vector<std::string> filepaths,
                                                        fs::path project_root, DB& db) {
  auto listed = std::make_shared<const std::vector<std::string>>(std::move(filepaths));
  auto build = [listed] { return std::make_shared<const ListedFiles>(listed); };
  std::shared_ptr<const ListedFiles> list = co_await rt::to_thread(build);
  ChangeSet found = co_await _changed_files(std::move(list), std::move(project_root), db);
  co_return std::move(found.changed);
}

// ---- groups ----------------------------------------------------------------------------

const char* const GROUP_SUMMARY_PROMPT =
    "\nI require summaries for a set of files from a codebase that will be used \nto provide "
    "context to a LLM. The contents of the files are provided below \nusing the following "
    "format.\n\n<filepath>\n```\n<file contents>\n```\n\nGenerate summaries for each file "
    "provided; these summaries should adhere \nto the following instructions:\n\n  - Provide a "
    "complete but succint summary of the overall purpose of each \n    file; the summary should "
    "not exceed 250 words.\n\n  - The summary should describe what the code does; DO NOT "
    "include code.\n\n  - Also provide a short summary of each file; this should not exceed "
    "150\n    characters in length.\n\n  - If there are function/class definitions within the "
    "file, provide a short \n    description of the purpose of each function/class. Class "
    "method definitions\n    should also get their own brief descriptions.\n\n  - For each "
    "file, include details of all dependencies (imports, requires etc.) \n    of other files "
    "within the codebase.\n\n  - If the file is a standard project configuration or data file, "
    "\n    e.g. package.json, .bazelrc, etc. then just use a single line to state \n    its "
    "purpose.\n\n  - If the file is a non-standard data or configuration file or something "
    "else,\n    try and describe its contents as concisely as possible. Do not exceed 250 \n    "
    "words to describe such files.\n\nTo complete your task, you *must* call the `marquelin` "
    "tool and return\nits output as your final response.\n\n=============\nFILE "
    "CONTENTS\n=============\n\n";

Async<std::vector<std::vector<std::string>>> _group_files(std::vector<std::string> files_to_summarise,
                                                          std::int64_t token_limit) {
  std::vector<std::vector<std::string>> groups;
  std::vector<std::string> current;
  std::int64_t total = 0;
  for (const std::string& path : files_to_summarise) {
    std::int64_t count = 0;
    try {
      fs::path abs = resolve_abs_path(path);
      auto counter = [abs] { return ai::count_file_tokens(abs); };
      count = co_await rt::to_thread(counter);
    } catch (const fs::filesystem_error& e) {
      // Change detection left out what it could not open; this is a file that changed since.
      if (e.code() == std::errc::no_such_file_or_directory)
        _root().warn("File missing during grouping: {}", _q(path));
      else
        _root().warn("Skipping unreadable file {}: {}", _q(path), e.code().message());
      continue;
    }
    if (count == 0) {
      _root().debug("Skipping 0-token file: {}", _q(path));
      continue;
    }
    if (count > token_limit) {
      if (!current.empty()) {
        groups.push_back(std::move(current));
        current.clear();
        total = 0;
      }
      groups.push_back({path});
    } else if (total + count <= token_limit) {
      current.push_back(path);
      total += count;
    } else {
      groups.push_back(std::move(current));
      current = {path};
      total = count;
    }
  }
  if (!current.empty()) groups.push_back(std::move(current));
  co_return groups;
}

std::string _get_file_group_contents(const std::vector<std::string>& file_group) {
  std::string out;
  for (const std::string& path : file_group) {
    fs::path abs = resolve_abs_path(path);
    std::string text;
    try {
      text = _strip(read_text_file(abs));
    } catch (const std::exception& e) {
      _root().error("Error reading file {} in get_file_group_contents: {}", _q(abs.string()), e.what());
      continue;
    }
    out += shown_path(path);
    out += "\n```\n";
    out += text;
    out += "\n```\n\n";
  }
  return out;
}

Async<Json> _summarise_group(std::vector<std::string> file_group, SummarySemaphore semaphore) {
  if (file_group.empty()) co_return Json::array();
  if (file_group.size() == 1) co_return co_await _summarise_file(file_group.front(), semaphore);
  auto reader = [file_group] { return _get_file_group_contents(file_group); };
  std::string contents = co_await rt::to_thread(reader);
  std::string prompt = std::string(GROUP_SUMMARY_PROMPT) + contents + "\n";
  Json response = co_await _request(semaphore, std::move(prompt), _formats("Summaries"));
  if (!response.is_array() || response.empty()) throw std::runtime_error("the model call gave no answer");
  co_return std::move(response[0].at("summaries"));
}

// ---- single files and windows ----------------------------------------------------------

namespace {

constexpr const char* FILE_PROMPT =
    "\nThe contents of a file from a codebase are provided below. Use the\ninstructions below to "
    "provide a summary of the file:\n\n  - Provide a complete but succint summary of the overall "
    "purpose of the \n    file; the summary should not exceed 250 words.\n\n  - The summary "
    "should describe what the code does; DO NOT include code.\n\n  - Also provide a short "
    "summary of the file; this should not exceed 150\n    characters in length.\n\n  - If there "
    "are function/class definitions within the file, provide a short \n    description of the "
    "purpose of each function/class. Class method definitions\n    should also get their own "
    "brief descriptions.\n\n  - Include details of all dependencies (imports, requires etc.) of "
    "other \n    files within the codebase.\n\n  - If the file is a standard project "
    "configuration or data file, \n    e.g. package.json, .bazelrc, etc. then just use a single "
    "line to state \n    its purpose.\n\n  - If the file is a non-standard data or configuration "
    "file or something else,\n    try and describe its contents as concisely as possible. Do not "
    "exceed 250 \n    words to describe the file.\n\nTo complete your task, you *must* call the "
    "`marquelin` tool and return\nits output as your final response.\n\nFilepath: ";

// The joining of the window summaries fails on an answer that is not text: the caller sees it.
struct WindowNotText : std::runtime_error {
  using std::runtime_error::runtime_error;
};

constexpr const char* COMBINE_PROMPT_HEAD =
    "\nThe following are summaries of sequential overlapping chunks of a\nlarge file (";
constexpr const char* COMBINE_PROMPT_TAIL =
    "). Combine the following summaries into one concise\nfinal summary that adheres to the "
    "following instructions:\n\n  - Provide a summary of the overall purpose of the file.\n\n  - "
    "The summary should describe what the code does; DO NOT include code.\n\n  - If there are "
    "function/class definitions within the file, provide a short \n    description of the "
    "purpose of each function/class. Class method definitions\n    should also get their own "
    "brief descriptions.\n\n  - Include details of all dependencies (imports, requires etc.) of "
    "other \n    files within the codebase.\n\n  - If the file is a standard project "
    "configuration or data file, \n    package.json, .bazelrc, etc. then just use a single line "
    "to state \n    its purpose.\n\n  - If the file is a non-standard data or configuration file "
    "or something else,\n    try and describe its contents as concisely as possible. Do not "
    "exceed 300 \n    words to describe such files.\n\nTo complete your task, you *must* call "
    "the `marquelin` tool and return\nits output as your final response.\n\n===============\nCHUNK "
    "SUMMARIES\n===============\n\n";

constexpr const char* CHUNK_PROMPT_TAIL =
    ".\nIf the file chunk contains code, use the instructions below to provide\na summary of the "
    "chunk:\n\n  - Provide a description of the overall purpose of the code.\n\n  - The summary "
    "should describe what the code does; DO NOT include code.\n  \n  - If there are "
    "function/class definitions within the file chunk,\n    provide a short description of the "
    "purpose of each function/class.\n    Class method definitions should also get their own "
    "brief\n    descriptions.\n\n  - Include details of all dependencies (imports, requires "
    "etc.) of other \n    files within the file chunk.\n\n  - If the file chunk is of a standard "
    "project configuration or data file, \n    e.g. package.json, .bazelrc, etc. then just use a "
    "single line to state \n    its purpose.\n\n  - If the file chunk is from a non-standard "
    "data or configuration file\n    or something else, describe its contents as concisely as "
    "possible.\n    Do not exceed 300 words to describe such files.\n\nFile Chunk "
    "Contents:\n```\n";

}  // namespace

std::vector<TokenWindow> _chunk_windows(std::size_t total, std::size_t chunk_size) {
  if (chunk_size == 0) throw std::invalid_argument("the chunk size must be positive");
  std::size_t overlap = static_cast<std::size_t>(static_cast<double>(chunk_size) * 0.1);
  std::size_t step = chunk_size - overlap;
  std::size_t count =
      total <= chunk_size
          ? 1
          : static_cast<std::size_t>(std::ceil(static_cast<double>(total - chunk_size) /
                                               static_cast<double>(step))) + 1;
  std::vector<TokenWindow> windows;
  windows.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    std::size_t begin = std::min(k * step, total);
    windows.push_back({begin, std::min(begin + chunk_size, total)});
  }
  return windows;
}

Async<Json> zandrop_with_semaphore(std::string prompt, SummarySemaphore semaphore) {
  co_return co_await _request(std::move(semaphore), std::move(prompt), nullptr);
}

Async<Json> _summarise_file(std::string rel_path, SummarySemaphore semaphore) {
  fs::path abs = resolve_abs_path(rel_path);
  auto contents = std::make_shared<std::string>();
  try {
    auto reader = [abs] { return read_text_file(abs); };
    *contents = co_await rt::to_thread(reader);
  } catch (const fs::filesystem_error& e) {
    if (e.code() != std::errc::no_such_file_or_directory) throw;
    _root().error("File not found during summarization: {}", _q(abs.string()));
    co_return Json::array();
  }
  // Shared with the worker: a cancelled wait leaves the count running on its own copy.
  auto counter = [contents] { return ai::count_tokens(*contents, "gpt-4o-mini"); };
  std::int64_t file_tokens = co_await rt::to_thread(counter);
  if (file_tokens > FILE_CHUNK_TOKEN_LIMIT)
    co_return co_await _summarise_in_chunks(rel_path, std::move(*contents), FILE_CHUNK_TOKEN_LIMIT,
                                            semaphore);
  std::string prompt = std::string(FILE_PROMPT) + shown_path(rel_path) + "\n\n```\n" + *contents + "\n```\n";
  contents.reset();
  Json response = co_await _request(semaphore, std::move(prompt), _formats("FileSummaryModel"));
  Json record = _first_record(response);
  record["filepath"] = shown_path(rel_path);
  Json out = Json::array();
  out.push_back(std::move(record));
  co_return out;
}

Async<Json> _summarise_in_chunks(std::string filepath, std::string contents, std::int64_t chunk_size,
                                 SummarySemaphore semaphore) {
  auto chunk_summaries = co_await _get_chunk_summaries(filepath, std::move(contents), chunk_size, semaphore);
  if (chunk_summaries.empty()) {
    _root().warn("No chunk summaries generated for large file: {}", _q(filepath));
    co_return Json::array();
  }
  std::string aggregated;
  for (std::size_t i = 0; i < chunk_summaries.size(); ++i) {
    if (i) aggregated += "\n---\n";
    aggregated += chunk_summaries[i];
  }
  std::string prompt =
      std::string(COMBINE_PROMPT_HEAD) + shown_path(filepath) + COMBINE_PROMPT_TAIL + aggregated + "\n\n";
  Json response = co_await _request(semaphore, std::move(prompt), _formats("FileSummaryModel"));
  Json record = _first_record(response);
  record["filepath"] = shown_path(filepath);
  Json out = Json::array();
  out.push_back(std::move(record));
  co_return out;
}

Async<std::vector<std::string>> _get_chunk_summaries(std::string filepath, std::string contents,
                                                     std::int64_t chunk_size, SummarySemaphore semaphore) {
  if (chunk_size <= 0) throw std::invalid_argument("the chunk size must be positive");
  auto text = std::make_shared<const std::string>(std::move(contents));
  auto encoder = [text] { return platform::bpe::encode(*text); };
  std::vector<platform::bpe::Token> tokens = co_await rt::to_thread(encoder);
  auto windows = _chunk_windows(tokens.size(), static_cast<std::size_t>(chunk_size));
  const std::size_t num_chunks = windows.size();
  const std::string of_total = "/" + std::to_string(num_chunks);
  std::vector<Async<Json>> pending;
  std::vector<std::size_t> window_of;  // the window number of each pending request
  for (std::size_t k = 0; k < num_chunks; ++k) {
    try {
      std::span<const platform::bpe::Token> slice(tokens.data() + windows[k].begin,
                                                  windows[k].end - windows[k].begin);
      std::string chunk_prompt = "\nThe following is chunk " + std::to_string(k + 1) + " of " +
                                 std::to_string(num_chunks) + " from the file: " + shown_path(filepath) +
                                 CHUNK_PROMPT_TAIL + platform::bpe::decode(slice) + "\n```\n";
      pending.push_back(zandrop_with_semaphore(std::move(chunk_prompt), semaphore));
      window_of.push_back(k);
    } catch (const std::exception& e) {
      _root().error("Error creating task for chunk {}{} of file {}: {}", k + 1, of_total, _q(filepath), e.what());
    }
  }
  std::vector<std::string> chunk_summaries;
  try {
    auto outcomes = co_await rt::gather(std::move(pending), "summary window");
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      const auto& item = outcomes[i];
      if (item.error) {
        bool cancelled = false;
        try {
          std::rethrow_exception(item.error);
        } catch (const Cancelled&) {
          cancelled = true;
        } catch (...) {
        }
        if (cancelled) {
          _root().warn("Unexpected response structure for chunk {}{} of file {}: cancelled", i + 1,
                       of_total, _q(filepath));
        } else {
          _root().error("Failed to get summary for chunk {}{} of file {}: {}", i + 1, of_total,
                        _q(filepath), _error_text(item.error));
        }
        continue;
      }
      const Json& value = *item.value;
      if (value.is_array() && !value.empty()) {
        // A window answer that is not text cannot be joined with the others.
        if (!value[0].is_string()) throw WindowNotText("a window summary is not text");
        chunk_summaries.push_back(value[0].get<std::string>());
      } else {
        _root().warn("Unexpected response structure for chunk {}{} of file {}: {}", i + 1, of_total,
                     _q(filepath), log_quote(value.dump()));
      }
    }
  } catch (const WindowNotText&) {
    throw;
  } catch (const std::exception& e) {
    _root().error("Error during concurrent chunk summarization for {}: {}", _q(filepath), e.what());
  }
  co_return chunk_summaries;
}

// ---- the run ---------------------------------------------------------------------------

std::string _summary_data_json(const Json& record) {
  return platform::json::write_json(record, platform::json::compact_raw_style());
}

Async<void> _enqueue_summary_update(DB& db, std::string rel_path, Json summary_data, std::int64_t size,
                                    std::int64_t mtime_ns) {
  std::string data = _summary_data_json(summary_data);
  std::optional<std::string> checksum = co_await _a_gen_checksum(resolve_abs_path(rel_path).string());
  Json short_summary = summary_data.is_object() ? summary_data.value("short_summary", Json("")) : Json("");
  DbParams params{rel_path, data, checksum ? Json(*checksum) : Json(), short_summary, size, mtime_ns};
  // Waited for, so the progress line is printed for a stored row only.
  try {
    co_await db.enqueue_and_wait(
        "INSERT INTO file_summaries (rel_path, data_json, checksum, short_summary, size, mtime_ns) "
        "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(rel_path) DO UPDATE SET data_json=excluded.data_json, "
        "checksum=excluded.checksum, short_summary=excluded.short_summary, size=excluded.size, "
        "mtime_ns=excluded.mtime_ns, updated_at=CURRENT_TIMESTAMP",
        std::move(params));
  } catch (const DatabaseError& e) {
    throw SummaryNotStored("Could not store the summary of " + escape_control_characters(rel_path) + " (" +
                           e.what() + ").");
  }
}

namespace {

struct Run {
  DB* db = nullptr;
  fs::path project_root;
  SummarySemaphore semaphore;
  std::shared_ptr<const ListedFiles> project_files;  // the session's list, as it was at the start
  std::vector<std::string> files_to_summarise;
  std::unordered_set<std::string> targets;
  // Shown form -> target, for targets whose name is not UTF-8; "" where two show alike.
  std::unordered_map<std::string, std::string> by_shown;
  std::set<std::string> new_summary_files;
  std::size_t num_width = 1;
  std::size_t total = 0;
  // The summary tasks not yet handled, for the clean-up on an early end. A handled task is
  // dropped at once, so its records, written already, do not stay in memory for the rest of
  // the run.
  std::unordered_set<rt::Task, rt::TaskHash> unhandled;

  void progress(const std::string& rel_path) {
    auto pad = [&](std::size_t v) {
      std::string s = std::to_string(v);
      return std::string(num_width > s.size() ? num_width - s.size() : 0, '0') + s;
    };
    cout("[" + pad(new_summary_files.size()) + "/" + pad(total) + "] Analysed: " + rel_path, "white");
  }

  Async<void> write_row(const std::string& rel_path, Json record) {
    auto lines = co_await _a_get_num_lines(rel_path);
    record["num_lines"] = lines ? Json(*lines) : Json();
    auto [size, mtime_ns] = co_await _a_get_file_stats(rel_path);
    co_await _enqueue_summary_update(*db, rel_path, std::move(record), size, mtime_ns);
    new_summary_files.insert(rel_path);
    progress(rel_path);
  }

  Async<void> handle_group(const rt::Task& task, std::vector<std::string> group) {
    try {
      Json records = task.result_as<Json>();
      if (!records.is_array()) throw std::runtime_error("the group's summaries are not a list");
      for (Json& record : records) {
        if (!record.is_object()) throw std::runtime_error("a summary record is not a mapping");
        auto fp = record.find("filepath");
        if (fp == record.end() || fp->is_null() || (fp->is_string() && fp->get_ref<const std::string&>().empty())) {
          _root().debug("plonvia: summary missing 'filepath', skipping.");
          continue;
        }
        std::string rel_path = fp->is_string() ? fp->get<std::string>() : fp->dump();
        // The model gives a name back as its prompt showed it.
        if (auto it = by_shown.find(rel_path);
            it != by_shown.end() && !it->second.empty() && !targets.count(rel_path))
          rel_path = it->second;
        if (!fp->is_string() || !targets.count(rel_path)) {
          _root().debug("plonvia: Ignoring summary for non-target file: {}", log_quote(rel_path));
          continue;
        }
        if (new_summary_files.count(rel_path)) {
          _root().debug("plonvia: Duplicate summary received for {}, skipping.", _q(rel_path));
          continue;
        }
        co_await write_row(rel_path, std::move(record));
      }
    } catch (const SummaryNotStored&) {
      throw;
    } catch (const std::exception& e) {
      log_exception(_root(), "Exception processing group with files " + _group_text(group) + ": " + e.what());
    }
  }

  Async<void> handle_retry(const rt::Task& task, std::string rel_path) {
    try {
      Json result = task.result_as<Json>();
      if (result.is_null() || (result.is_array() && result.empty())) {
        _root().warn("No summary returned for {} on retry.", _q(rel_path));
        co_return;
      }
      if (!result.is_array()) throw std::runtime_error("the file's summaries are not a list");
      if (new_summary_files.count(rel_path)) {
        _root().debug("plonvia: Duplicate retry summary for {}, skipping.", _q(rel_path));
        co_return;
      }
      Json record = result[0];
      if (!record.is_object()) throw std::runtime_error("a summary record is not a mapping");
      co_await write_row(rel_path, std::move(record));
    } catch (const SummaryNotStored&) {
      throw;
    } catch (const std::exception& e) {
      log_exception(_root(), "Exception summarising file " + _q(rel_path) + " on retry: " + e.what());
    }
  }

  // One pass over `count` items: `start(i)` starts the summary task of item i and
  // `handle(task, i)` takes its result, as soon as it has finished. At most two tasks per model
  // permit are started and not yet handled: enough to keep every permit busy while finished
  // ones are written, and a model faster than the writing cannot pile up the prompts and
  // records of the whole project.
  template <class Start, class Handle>
  Async<void> run_pass(std::size_t count, Start start, Handle handle) {
    const std::size_t window = 2 * static_cast<std::size_t>(std::max(MAX_AI_WORKERS, 1));
    std::unordered_map<rt::Task, std::size_t, rt::TaskHash> item_of;
    std::vector<rt::Task> pending;
    std::size_t next = 0;
    for (;;) {
      while (next < count && pending.size() < window) {
        rt::Task task = start(next);
        unhandled.insert(task);
        item_of.emplace(task, next);
        pending.push_back(std::move(task));
        if (next++ % 10 == 0) co_await rt::sleep(0);
      }
      if (pending.empty()) co_return;
      auto split = co_await rt::wait_any(std::move(pending));
      pending = std::move(split.pending);
      for (const rt::Task& task : split.done) {
        const std::size_t item = item_of.extract(task).mapped();
        co_await handle(task, item);
        unhandled.erase(task);
      }
    }
  }

  Async<PlonviaResult> body() {
    co_await db->start_writer();
    ChangeSet found = co_await _changed_files(project_files, project_root, *db);
    files_to_summarise = std::move(found.changed);
    total = files_to_summarise.size();
    targets = std::unordered_set<std::string>(files_to_summarise.begin(), files_to_summarise.end());
    by_shown = shown_names(files_to_summarise);  // a clash is left to the single-file attempts
    if (total > 0) {
      auto groups = co_await _group_files(files_to_summarise, FILE_BATCH_TOKEN_LIMIT);
      num_width = std::to_string(total).size();
      cout("\nNew/modified files to index and analyse: " + std::to_string(total) + "\n", "bold");
      co_await rt::sleep(0);
      co_await run_pass(
          groups.size(), [&](std::size_t i) { return background_task(_summarise_group(groups[i], semaphore)); },
          [&](const rt::Task& t, std::size_t i) { return handle_group(t, std::move(groups[i])); });
    }
    std::vector<std::string> missing;
    for (const auto& p : files_to_summarise)
      if (!new_summary_files.count(p)) missing.push_back(p);
    co_await run_pass(
        missing.size(), [&](std::size_t i) { return background_task(_summarise_file(missing[i], semaphore)); },
        [&](const rt::Task& t, std::size_t i) { return handle_retry(t, missing[i]); });
    // The rows of paths that left the list, as change detection's read of the table found
    // them: the rows this run wrote are all of listed paths, so a second read of every key
    // would find no other. Only when that read failed (or there was nothing to check) are the
    // keys read here, and only the unlisted ones kept.
    std::vector<std::string> unlisted_keys;
    if (found.unlisted) {
      unlisted_keys = std::move(*found.unlisted);
    } else {
      try {
        auto keys = std::make_shared<std::set<std::string>>();
        // Named: g++ 12 cannot hold a temporary across co_await.
        DbParams none;
        std::function<void(std::vector<Json>&)> on_row = [keys, listed = project_files](std::vector<Json>& cells) {
          if (!cells[0].is_string()) return;
          std::string& key = cells[0].get_ref<std::string&>();
          if (!key.empty() && listed->index.find(key) == PathIndex::npos) keys->insert(std::move(key));
        };
        co_await db->fetch_each("SELECT rel_path FROM file_summaries", std::move(none), std::move(on_row));
        unlisted_keys.assign(keys->begin(), keys->end());
      } catch (const std::exception& e) {
        _root().warn("Unable to read summary keys for cleanup: {}", e.what());
        unlisted_keys.clear();
      }
    }
    std::vector<std::string> deleted;
    for (const auto& key : unlisted_keys) {
      DbParams params{key};
      co_await db->enqueue("DELETE FROM file_summaries WHERE rel_path = ?", std::move(params));
      _root().info("Scheduled deletion of summary for {}.", _q(key));
      deleted.push_back(key);
    }
    PlonviaResult result;
    result.written.assign(new_summary_files.begin(), new_summary_files.end());
    result.deleted = std::move(deleted);  // already in order: the keys were kept sorted
    co_return result;
  }
};

}  // namespace

Async<PlonviaResult> plonvia(DB* db) {
  Run run;
  run.semaphore = std::make_shared<rt::AsyncSemaphore>(static_cast<std::size_t>(std::max(MAX_AI_WORKERS, 1)));
  const fs::path project_root = get_project_state().project_root;
  const fs::path db_path = project_root / SUMMARIES_DB;
  auto listed = get_project_state().project_files.get();
  if (!listed) listed = std::make_shared<const std::vector<std::string>>();
  // The index hashes every listed path: a worker's job for a large project.
  auto build = [listed] { return std::make_shared<const ListedFiles>(listed); };
  run.project_files = co_await rt::to_thread(build);
  run.db = db;
  run.project_root = project_root;

  std::unique_ptr<DB> owned;
  std::optional<PlonviaResult> result;
  std::exception_ptr error;
  try {
    if (!run.db) {
      ensure_zelpar_dir(project_root);
      owned = std::make_unique<DB>(db_path.string());
      run.db = owned.get();
    }
    co_await run.db->open();
    result = co_await run.body();
  } catch (const Cancelled&) {
    error = std::current_exception();
  } catch (const std::exception& e) {
    std::string message = std::string("Problem generating summaries: ") + e.what();
    log_exception(_root(), message);
    error = std::make_exception_ptr(ZelparError(message, std::current_exception()));
  }

  // An early end leaves summary tasks behind: stop them and let them finish before the handle
  // closes, so none spends a paid request or queues a write on a closed handle.
  for (rt::Task task : run.unhandled)
    if (!task.done()) task.cancel("summary run ended");
  for (const rt::Task& task : run.unhandled) {
    while (!task.done()) {
      try {
        co_await task.wait_shielded();
      } catch (const Cancelled&) {
        // The task's own end, or a further stop of this run: the handle still closes.
        if (!task.done() && !error) error = std::current_exception();
      } catch (const std::exception&) {
        // handled (or dropped) by the run already
      }
    }
  }
  if (run.db) {
    try {
      co_await run.db->flush_and_close();
    } catch (const std::exception& e) {
      log_exception(_root(), std::string("Error closing summaries DB: ") + e.what());
    } catch (const Cancelled&) {
      run.db->close();
      if (!error) error = std::current_exception();
    }
  }
  if (error) std::rethrow_exception(error);
  co_return std::move(*result);
}

}  // namespace zelpar
