#include "platform/json/json.hpp"
#include "platform/json/temporary.hpp"

#include "platform/unicode/unicode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <random>
#include <system_error>
#include <cstdint>
#include <functional>
#include <vector>

namespace platform::json {

namespace fs = std::filesystem;

// ---- building objects ----------------------------------------------------------------

namespace detail {

// Small objects are searched in place; from this many members on, a hash index takes over.
constexpr std::size_t INDEX_FROM = 16;

// Open addressing over member positions (position + 1, 0 = free): the names stay in the
// object only, so nothing is copied per member.
struct ObjectBuilder::Index {
  std::vector<std::uint32_t> slots;
  std::size_t used = 0;
};

ObjectBuilder::ObjectBuilder(Json& object) : object_(&object) {}
ObjectBuilder::~ObjectBuilder() = default;
ObjectBuilder::ObjectBuilder(ObjectBuilder&&) noexcept = default;
ObjectBuilder& ObjectBuilder::operator=(ObjectBuilder&&) noexcept = default;

namespace {

std::size_t _hash(std::string_view name) { return std::hash<std::string_view>{}(name); }

void _insert(std::vector<std::uint32_t>& slots, std::size_t hash, std::uint32_t position) {
  const std::size_t mask = slots.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    if (slots[i] == 0) {
      slots[i] = position + 1;
      return;
    }
  }
}

}  // namespace

Json& ObjectBuilder::slot(std::string name) {
  auto& members = object_->get_ref<Json::object_t&>();
  const auto member = [&members](std::size_t i) -> auto& { return *(members.begin() + i); };
  const std::size_t hash = _hash(name);
  if (!index_) {
    for (auto& m : members)
      if (m.first == name) return m.second;
    if (members.size() + 1 >= INDEX_FROM) {
      index_ = std::make_unique<Index>();
      // At most half full: a builder may start on an object that is already large.
      std::size_t capacity = 64;
      while (capacity < (members.size() + 1) * 2) capacity *= 2;
      index_->slots.assign(capacity, 0);
      for (std::size_t i = 0; i < members.size(); ++i)
        _insert(index_->slots, _hash(member(i).first), static_cast<std::uint32_t>(i));
      index_->used = members.size();
    }
  } else {
    const std::size_t mask = index_->slots.size() - 1;
    for (std::size_t i = hash & mask; index_->slots[i] != 0; i = (i + 1) & mask) {
      auto& m = member(index_->slots[i] - 1);
      if (m.first == name) return m.second;
    }
  }
  if (index_) {
    if ((index_->used + 1) * 2 > index_->slots.size()) {
      std::vector<std::uint32_t> grown(index_->slots.size() * 2, 0);
      for (std::size_t i = 0; i < members.size(); ++i)
        _insert(grown, _hash(member(i).first), static_cast<std::uint32_t>(i));
      index_->slots = std::move(grown);
    }
    _insert(index_->slots, hash, static_cast<std::uint32_t>(members.size()));
    ++index_->used;
  }
  // ordered_map is a vector of pairs: appending directly skips its search.
  members.emplace_back(std::move(name), nullptr);
  return members.back().second;
}

}  // namespace detail

namespace {

// Builds the document like the library's own DOM parser, but with a depth limit and with
// objects filled through ObjectBuilder.
class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  StrictBuilder(Json& root, std::size_t max_depth) : root_(root), max_depth_(max_depth) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t&) { return put(v); }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) {
    enter();
    Json* value = put_container(Json::object());
    stack_.push_back({value, std::make_unique<detail::ObjectBuilder>(*value)});
    return true;
  }
  bool key(string_t& name) {
    pending_ = &stack_.back().members->slot(std::move(name));
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    enter();
    Json* value = put_container(Json::array());
    stack_.push_back({value, nullptr});
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    throw ParseError(e.what());
  }

 private:
  struct Open {
    Json* value;
    std::unique_ptr<detail::ObjectBuilder> members;  // null for an array
  };

  void enter() {
    if (stack_.size() >= max_depth_)
      throw DepthError("JSON nested deeper than " + std::to_string(max_depth_) + " levels");
  }

  // Where the next value goes: the root, the member named last, or the end of an array.
  Json* place(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Open& top = stack_.back();
    if (top.members) {
      *pending_ = std::move(value);
      return pending_;
    }
    auto& items = top.value->get_ref<Json::array_t&>();
    items.push_back(std::move(value));
    return &items.back();
  }
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  Json* put_container(Json value) { return place(std::move(value)); }

  Json& root_;
  std::size_t max_depth_;
  std::vector<Open> stack_;
  Json* pending_ = nullptr;
};

}  // namespace

Json parse_strict(std::string_view text, std::size_t max_depth) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF")
    throw ParseError("JSON text begins with a UTF-8 byte-order mark");
  if (const std::size_t bad = unicode::find_invalid_utf8(text); bad != unicode::npos)
    throw ParseError("JSON text is not valid UTF-8 (byte offset " + std::to_string(bad) + ")");
  // The library's reader takes a NUL byte for the end of the text and ignores what follows.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos)
    throw ParseError("JSON text contains a NUL byte (byte offset " + std::to_string(nul) + ")");
  Json root;
  StrictBuilder builder(root, max_depth);
  try {
    Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const nlohmann::json::exception& e) {
    throw ParseError(e.what());
  }
  return root;
}

std::string dump_file(const Json& value) { return value.dump(2, ' ', true); }

// ---- file operations -----------------------------------------------------------------

ssize_t FileOps::write(int fd, const void* data, std::size_t size) {
  return ::write(fd, data, size);
}
int FileOps::fsync(int fd) { return ::fsync(fd); }
int FileOps::rename(const char* from, const char* to) { return ::rename(from, to); }
int FileOps::renameat(int from_dir, const char* from, int to_dir, const char* to) {
  return ::renameat(from_dir, from, to_dir, to);
}

FileOps& default_file_ops() {
  static FileOps ops;
  return ops;
}

namespace {

[[noreturn]] void _fail(int err, const std::string& what, const fs::path& path) {
  throw std::system_error(err, std::generic_category(), what + " " + path.string());
}

// The file a write to `path` lands in: symbolic links are followed to their final target
// (which need not exist yet), as open() would, so replacing the file keeps the link.
fs::path _write_target(const fs::path& path) {
  fs::path p = path;
  for (int hops = 0;; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) return p;
    if (hops == 40) _fail(ELOOP, "cannot resolve", path);
    fs::path target = fs::read_symlink(p, ec);
    if (ec) _fail(ec.value(), "cannot read link", p);
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
}

// Removes the temporary file unless the rename took it over.
struct TempFile {
  fs::path path;
  int fd = -1;
  bool committed = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!committed && !path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

std::string temporary_name(std::string_view name) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}() ^
                                   static_cast<unsigned long long>(
                                       std::chrono::steady_clock::now().time_since_epoch().count())};
  char buf[64];
  std::snprintf(buf, sizeof buf, ".tmp.%d.%u.%08llx", static_cast<int>(::getpid()), counter++,
                static_cast<unsigned long long>(rng() & 0xffffffffULL));
  // The name is cut so that the temporary name stays within the file-system limit.
  return "." + std::string(name.substr(0, 180)) + buf;
}

std::optional<long> temporary_name_owner(std::string_view name) {
  // "." <name, 1 to 180 bytes> ".tmp." <pid> "." <counter> "." <8 hexadecimal digits>, each
  // number in decimal as printf writes it.
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (name.size() < 9 || !std::all_of(name.end() - 8, name.end(), hex) || name[name.size() - 9] != '.')
    return std::nullopt;
  name.remove_suffix(9);
  // The decimal number that ends `name` and the "." before it, taken off.
  auto take_number = [&name]() -> std::optional<unsigned long long> {
    std::size_t digits = 0;
    while (digits < name.size() && digits < 20 && std::isdigit(static_cast<unsigned char>(name[name.size() - 1 - digits])))
      ++digits;
    if (digits == 0 || digits == name.size() || name[name.size() - 1 - digits] != '.') return std::nullopt;
    const std::string_view text = name.substr(name.size() - digits);
    if (text.size() > 1 && text.front() == '0') return std::nullopt;
    unsigned long long value = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc{}) return std::nullopt;
    name.remove_suffix(digits + 1);
    return value;
  };
  const auto counter = take_number();
  const auto pid = take_number();
  if (!counter || *counter > std::numeric_limits<unsigned>::max() || !pid || *pid == 0 ||
      *pid > static_cast<unsigned long long>(std::numeric_limits<int>::max()))
    return std::nullopt;
  constexpr std::string_view tail = ".tmp";
  if (name.size() < 1 + 1 + tail.size() || name.size() > 1 + 180 + tail.size() || name.front() != '.' ||
      name.substr(name.size() - tail.size()) != tail)
    return std::nullopt;
  return static_cast<long>(*pid);
}

void atomic_write(const fs::path& path, std::string_view bytes, std::optional<fs::perms> mode) {
  atomic_write(path, bytes, mode, default_file_ops());
}

void atomic_write(const fs::path& path, std::string_view bytes, std::optional<fs::perms> mode,
                  FileOps& ops) {
  const fs::path target = _write_target(path);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");

  std::optional<mode_t> final_mode;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    final_mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    _fail(errno, "cannot stat", target);
  } else if (mode) {
    final_mode = static_cast<mode_t>(*mode) & 07777;
  }

  TempFile tmp;
  for (int attempt = 0;; ++attempt) {
    fs::path candidate = folder / temporary_name(target.filename().string());
    // 0666 so that, when no mode applies, the new file gets the umask as any created file does;
    // 0600 otherwise, so a private file's content is never readable by others on the way.
    tmp.fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    final_mode ? 0600 : 0666);
    if (tmp.fd >= 0) {
      tmp.path = std::move(candidate);
      break;
    }
    if (errno != EEXIST || attempt == 100) _fail(errno, "cannot create temporary file for", target);
  }

  // The mode is set before the first byte is written, for the same reason.
  if (final_mode && ::fchmod(tmp.fd, *final_mode) != 0) _fail(errno, "cannot set mode of", tmp.path);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ops.write(tmp.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      _fail(errno, "cannot write", tmp.path);
    }
    if (n == 0) _fail(EIO, "cannot write", tmp.path);
    done += static_cast<std::size_t>(n);
  }
  if (ops.fsync(tmp.fd) != 0) _fail(errno, "cannot flush", tmp.path);
  const int fd = tmp.fd;
  tmp.fd = -1;
  if (::close(fd) != 0) _fail(errno, "cannot close", tmp.path);
  if (ops.rename(tmp.path.c_str(), target.c_str()) != 0) _fail(errno, "cannot replace", target);
  tmp.committed = true;

  // Make the rename itself durable; a folder that cannot be flushed changes nothing for readers.
  if (int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace platform::json
