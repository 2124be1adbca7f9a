#include "zelpar/sandbox.hpp"

#include "platform/process/process.hpp"
#include "platform/sandbox/sandbox.hpp"
#include "platform/unicode/unicode.hpp"
#include "zelpar/json.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/protected_paths.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <dirent.h>
#include <sys/types.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

extern char** environ;

namespace zelpar {

namespace fs = std::filesystem;
namespace sbx = platform::sandbox;
namespace uni = platform::unicode;
using Kind = sbx::Mount::Kind;

namespace {

auto log() { return get_logger("zelpar.sandbox"); }

constexpr double PROBE_TIMEOUT = 10;
constexpr std::size_t REASON_LIMIT = 300;
constexpr std::size_t GITFILE_LIMIT = 4096;
constexpr std::size_t CONFIG_LIMIT = 1 << 20;
constexpr std::uint64_t COVER_BYTES = 4096;
const fs::path FALLBACK_HOME = "/tmp/home";
const char* const CARGO_CREDENTIALS[] = {".cargo/credentials", ".cargo/credentials.toml"};
const char* const CARGO_CONFIGS[] = {".cargo/config", ".cargo/config.toml"};
const char* const PROC_COVERS[] = {"/proc/sys", "/proc/sysrq-trigger", "/proc/irq", "/proc/bus"};
const char* const PRLIMIT = "/usr/bin/prlimit";
// The descriptor bwrap reads the system call filter from; the launching shell opens it.
constexpr int FILTER_FD = 4;

std::string refusal(std::string_view why) { return SANDBOX_REFUSAL_PREFIX + std::string(why); }


// Lexically normal, without a trailing "/".
fs::path normal(const fs::path& path) {
  fs::path p = path.lexically_normal();
  if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  return p;
}

bool is_system_name(std::string_view name) {
  return name == "usr" || name == "bin" || name == "sbin" || name == "etc" || name == "opt" ||
         name.substr(0, 3) == "lib";
}

std::vector<std::string> system_names() {
  std::vector<std::string> libs;
  if (DIR* dir = ::opendir("/")) {
    while (const dirent* entry = ::readdir(dir))
      if (std::string_view(entry->d_name).substr(0, 3) == "lib") libs.emplace_back(entry->d_name);
    ::closedir(dir);
  }
  std::sort(libs.begin(), libs.end());
  std::vector<std::string> names = {"usr", "bin", "sbin"};
  names.insert(names.end(), libs.begin(), libs.end());
  names.insert(names.end(), {"etc", "opt"});
  return names;
}

// An empty read-only folder over `path`.
void cover_folder(std::vector<sbx::Mount>& mounts, const fs::path& path) {
  mounts.push_back({Kind::TMPFS, {}, path, COVER_BYTES});
  mounts.push_back({Kind::REMOUNT_READ_ONLY, {}, path});
}

// Below `folder` (a real folder, opened as `fd`), what others may not read: root reads it
// all the same, and even without its powers it owns most of it (/etc/shadow, host keys).
void find_hidden(int fd, const std::string& folder, std::vector<sbx::Mount>& covers) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  std::vector<std::string> subfolders;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || entry->d_type == DT_LNK) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string path = folder + "/" + std::string(name);
    if (S_ISDIR(st.st_mode)) {
      if ((st.st_mode & (S_IROTH | S_IXOTH)) != (S_IROTH | S_IXOTH))
        cover_folder(covers, path);
      else
        subfolders.push_back(std::move(path));
    } else if (S_ISREG(st.st_mode) && !(st.st_mode & S_IROTH)) {
      covers.push_back({Kind::READ_ONLY, "/dev/null", path});
    }
  }
  for (const std::string& sub : subfolders) {
    const int sub_fd = ::openat(::dirfd(dir), fs::path(sub).filename().c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub_fd >= 0) find_hidden(sub_fd, sub, covers);
  }
  ::closedir(dir);
}

std::vector<sbx::Mount> find_system_view() {
  std::vector<sbx::Mount> mounts, covers;
  for (const std::string& name : system_names()) {
    const fs::path path = "/" + name;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (fs::is_symlink(status)) {
      const fs::path text = fs::read_symlink(path, ec);
      if (!ec) mounts.push_back({Kind::SYMLINK, text, path});
    } else if (fs::is_directory(status)) {
      mounts.push_back({Kind::READ_ONLY, path, path});
      const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) find_hidden(fd, path.string(), covers);
    }
  }
  mounts.insert(mounts.end(), covers.begin(), covers.end());
  return mounts;
}

// The system folders, read-only, with what others may not read covered: a walk of every
// system file, once per process (the system does not change under us as the project does).
const std::vector<sbx::Mount>& system_view() {
  static const std::vector<sbx::Mount> view = find_system_view();
  return view;
}

// Devices, processes and /tmp after the system folders.
void add_private_folders(std::vector<sbx::Mount>& mounts) {
  mounts.push_back({Kind::DEVICES, {}, "/dev"});
  mounts.push_back({Kind::TMPFS, {}, "/dev/shm", SANDBOX_TMP_BYTES});
  mounts.push_back({Kind::REMOUNT_READ_ONLY, {}, "/dev"});
  mounts.push_back({Kind::PROCESSES, {}, "/proc"});
  // sysctl asks for the user id, not a capability: root inside could still set them.
  for (const char* path : PROC_COVERS) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) mounts.push_back({Kind::READ_ONLY, path, path});
  }
  // It lists the keys of our session keyring by name, which the filter keeps out of reach.
  if (std::error_code ec; fs::exists("/proc/keys", ec))
    mounts.push_back({Kind::READ_ONLY, "/dev/null", "/proc/keys"});
  mounts.push_back({Kind::TMPFS, {}, "/tmp", SANDBOX_TMP_BYTES});
}

// A home that is an absolute path below the root and outside the folders the sandbox builds
// from the system.
bool usable_home(const fs::path& home) {
  if (!home.is_absolute() || !home.has_relative_path()) return false;
  const std::string first = std::next(home.begin())->string();
  return !is_system_name(first) && first != "dev" && first != "proc" && first != "..";
}

// Whether a file, read up to CONFIG_LIMIT, names a token (a larger one counts as naming one).
bool names_token(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text(CONFIG_LIMIT + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text.size() > CONFIG_LIMIT || uni::ascii_lower(text).find("token") != std::string::npos;
}

// The registry tokens in the toolchain folders under `home`. A cargo config is covered only
// when it names a token: offline builds need its source replacement and linker settings.
std::vector<fs::path> toolchain_secrets(const fs::path& home) {
  std::vector<fs::path> secrets;
  std::error_code ec;
  // Followed as the toolchain binds follow them: a linked ~/.cargo is bound all the same.
  if (fs::is_directory(home / ".cargo", ec)) {
    for (const char* file : CARGO_CREDENTIALS)
      if (fs::is_regular_file(home / file, ec)) secrets.push_back(home / file);
    for (const char* file : CARGO_CONFIGS)
      if (fs::is_regular_file(home / file, ec) && names_token(home / file))
        secrets.push_back(home / file);
  }
  const fs::path nodes = home / ".nvm/versions/node";
  if (fs::is_directory(home / ".nvm", ec))
    for (auto it = fs::directory_iterator(nodes, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      if (std::error_code file_ec; fs::is_regular_file(it->path() / "etc/npmrc", file_ec))
        secrets.push_back(it->path() / "etc/npmrc");
  return secrets;
}

// The empty home with its toolchain folders and their secrets covered.
void add_home(std::vector<sbx::Mount>& mounts, const fs::path& home) {
  if (home == FALLBACK_HOME) {
    mounts.push_back({Kind::FOLDER, {}, FALLBACK_HOME});
    return;
  }
  mounts.push_back({Kind::TMPFS, {}, home, SANDBOX_HOME_BYTES});
  for (const char* folder : SANDBOX_TOOLCHAIN_FOLDERS) {
    const fs::path path = home / folder;
    std::error_code ec;
    if (fs::is_directory(path, ec)) mounts.push_back({Kind::READ_ONLY, path, path});
  }
  for (const fs::path& secret : toolchain_secrets(home))
    mounts.push_back({Kind::READ_ONLY, "/dev/null", secret});
}

// The home folder as the sandbox shows it.
fs::path sandbox_home(const std::optional<fs::path>& home_value) {
  if (!home_value) return FALLBACK_HOME;
  const fs::path home = normal(*home_value);
  return usable_home(home) ? home : FALLBACK_HOME;
}

// The folder named by a ".git" file ("gitdir: PATH", as worktrees and submodules write it). The
// file may change under us: only a regular file is read, and only its start.
std::optional<fs::path> gitdir_of(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string head(GITFILE_LIMIT, '\0');
  struct stat st {};
  const ssize_t n =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::read(fd, head.data(), head.size()) : -1;
  ::close(fd);
  head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  constexpr std::string_view PREFIX = "gitdir: ";
  if (head.compare(0, PREFIX.size(), PREFIX) != 0) return std::nullopt;
  std::string value = head.substr(PREFIX.size(), head.find('\n') - PREFIX.size());
  while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
  if (value.empty()) return std::nullopt;
  return file.parent_path() / value;
}

std::string shown(const fs::path& entry, const fs::path& root) {
  return "`" + escape_control_characters(entry.lexically_relative(root).string()) + "`";
}

// The project, writable, and what the protected-path rule keeps read-only inside it: the
// entries of `look`, where their links and ".git" files lead, and the folders the look could
// not read (a command could open one of ours up and change what it holds unseen). What lies
// in `hidden` (the home, laid over the project after it) is left out.
void add_project(std::vector<sbx::Mount>& mounts, const fs::path& root, const ProtectedLook& look,
                 const std::optional<fs::path>& hidden) {
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  if (ec) real_root = root;  // a missing project fails at the start of the run, as outside
  mounts.push_back({Kind::READ_WRITE, real_root, root});

  std::vector<fs::path> read_only = look.unreadable;
  for (const ProtectedEntry& entry : look.entries) {
    std::optional<fs::path> leads_to;
    if (entry.type == fs::file_type::symlink) {
      leads_to = entry.path;
    } else {
      read_only.push_back(entry.path);
      if (entry.type == fs::file_type::regular &&
          uni::ascii_lower(entry.path.filename().string()) == ".git")
        leads_to = gitdir_of(entry.path);
    }
    if (!leads_to) continue;
    // Where it leads is the place git writes to when it runs outside the sandbox.
    const fs::path place = fs::canonical(*leads_to, ec);
    if (ec)
      throw SandboxRefusal(refusal("it cannot keep " + shown(entry.path, root) +
                                   " read-only: it leads to a place that does not exist."));
    if (sbx::is_within(place, real_root))
      read_only.push_back(normal(root / place.lexically_relative(real_root)));
    else if (sbx::is_within(real_root, place))
      read_only.push_back(root);
  }
  std::sort(read_only.begin(), read_only.end());
  read_only.erase(std::unique(read_only.begin(), read_only.end()), read_only.end());
  for (const fs::path& path : read_only)
    if (!hidden || !sbx::is_within(path, *hidden)) mounts.push_back({Kind::READ_ONLY, path, path});
  // A program outside may listen on a socket in the project (a terminal multiplexer, a
  // database): the network namespace does not stand between a path and its listener.
  for (const fs::path& socket : look.sockets)
    if (!hidden || !sbx::is_within(socket, *hidden))
      mounts.push_back({Kind::READ_ONLY, "/dev/null", socket});
}

struct BuiltView {
  sbx::View view;
  ProtectedLook before;
};

// The project root as the sandbox shows it.
fs::path sandbox_root(const fs::path& project_root) {
  const fs::path root = normal(project_root);
  if (!root.is_absolute() || !root.has_relative_path())
    throw SandboxRefusal(refusal("it cannot hold a project at the file system root."));
  return root;
}

bool same_folder(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

BuiltView build_view(const std::vector<sbx::Mount>& system, const fs::path& root,
                     const fs::path& home) {
  if (same_folder(root, home)) throw SandboxRefusal(SANDBOX_AT_HOME);
  if (::geteuid() == 0) {
    struct stat st {};
    if (::stat(root.c_str(), &st) == 0 && st.st_uid != 0)
      throw SandboxRefusal(SANDBOX_OTHER_OWNER);
  }
  BuiltView built;
  built.before = look_protected_entries(root);
  std::vector<sbx::Mount>& mounts = built.view.mounts;
  mounts = system;
  add_private_folders(mounts);
  // The home goes on after the project when the project holds it, so the project cannot show
  // the home's secrets through the empty one.
  const bool home_in_project = sbx::is_within(home, root);
  if (!home_in_project) add_home(mounts, home);
  add_project(mounts, root, built.before, home_in_project ? std::optional(home) : std::nullopt);
  if (home_in_project) add_home(mounts, home);
  mounts.push_back({Kind::REMOUNT_READ_ONLY, {}, "/"});
  built.view.working_directory = root;
  return built;
}

// The LC_ variables glibc reads: no other name passes, so no secret travels as a "locale".
constexpr std::string_view LOCALE_NAMES[] = {
    "LC_ALL",     "LC_CTYPE",   "LC_COLLATE", "LC_MESSAGES",       "LC_MONETARY",
    "LC_NUMERIC", "LC_TIME",    "LC_ADDRESS", "LC_IDENTIFICATION", "LC_MEASUREMENT",
    "LC_NAME",    "LC_PAPER",   "LC_TELEPHONE"};

std::vector<std::string> sandbox_environment(const fs::path& home, const fs::path& root) {
  static const std::string_view KEPT[] = {"LANG", "TERM", "TZ", "USER", "LOGNAME", "SHELL"};
  std::vector<std::string> env;
  std::string path;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (name.size() == entry.size()) continue;
    if (name == "PATH") {
      path = sbx::confined_path(entry.substr(name.size() + 1), root);
    } else if (std::find(std::begin(KEPT), std::end(KEPT), name) != std::end(KEPT) ||
               std::find(std::begin(LOCALE_NAMES), std::end(LOCALE_NAMES), name) !=
                   std::end(LOCALE_NAMES)) {
      env.emplace_back(entry);
    }
  }
  env.push_back("PATH=" + (path.empty() ? std::string("/usr/local/bin:/usr/bin:/bin") : path));
  env.push_back("HOME=" + home.string());
  env.emplace_back("TMPDIR=/tmp");
  return env;
}

// The system call filter, once per process, in a sealed memory file of ours (nobody can change
// it, and no folder holds it that a sandbox could reach): the shell that starts bwrap opens it
// through our /proc entry as FILTER_FD. No path where we have no filter for this machine; the
// reason when none can be made.
struct FilterFile {
  std::optional<fs::path> path;
  std::string failure;
};

const FilterFile& filter_file() {
  static const FilterFile file = [] {
    FilterFile made;
    const std::string program = sbx::syscall_filter();
    if (program.empty()) return made;
    const int fd = ::memfd_create("zelpar-sandbox-filter", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd >= 0 && ::write(fd, program.data(), program.size()) ==
                       static_cast<ssize_t>(program.size()) &&
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) == 0) {
      made.path = fmt::format("/proc/{}/fd/{}", ::getpid(), fd);  // kept open for the process
    } else {
      made.failure = std::string("cannot hold its system call filter: ") + std::strerror(errno);
      if (fd >= 0) ::close(fd);
    }
    return made;
  }();
  return file;
}

// What starts `bwrap_words` (bwrap and its arguments): bwrap itself, or a shell that first
// opens the filter for it and puts itself into the pids cgroup whose "cgroup.procs" is given,
// then becomes bwrap, so that every process of the sandbox is counted there.
std::vector<std::string> launch_words(std::vector<std::string> bwrap_words,
                                      const std::optional<fs::path>& filter,
                                      const std::optional<fs::path>& cgroup_procs) {
  if (!filter && !cgroup_procs) return bwrap_words;
  std::vector<std::string> words = {
      "/bin/sh", "-c",
      "{ [ -z \"$1\" ] || exec " + std::to_string(FILTER_FD) + "<\"$1\"; } && "
      "{ [ -z \"$2\" ] || echo $$ >\"$2\"; } && shift 2 && exec \"$@\"",
      "sh", filter ? filter->string() : "", cgroup_procs ? cgroup_procs->string() : ""};
  words.insert(words.end(), bwrap_words.begin(), bwrap_words.end());
  return words;
}

// What the first sandbox of the process found out, for every later one.
struct Probe {
  std::string program;
  std::optional<std::string> refusal;
  std::optional<fs::path> pids_cgroups;     // root: where a pids cgroup can be made
  bool prlimit = false;                     // others: the process bound inside
  std::optional<fs::path> filter;           // where the system call filter is opened
};

std::optional<Probe>& probe_cache() {
  static std::optional<Probe> cache;
  return cache;
}

std::string first_line(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  std::string line = escape_control_characters(text);
  if (line.size() > REASON_LIMIT) line = line.substr(0, REASON_LIMIT) + "…";
  return line;
}

std::vector<std::string> split(std::string_view text, char by) {
  std::vector<std::string> parts;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    std::size_t end = text.find(by, begin);
    if (end == std::string_view::npos) end = text.size();
    parts.emplace_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return parts;
}

std::string text_of_file(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool write_text(const fs::path& file, std::string_view text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// Where `cgroup_path` of a hierarchy lies on the machine: its mount, of type `type`, with
// `option` among its options when given ("pids" for the first hierarchy's controllers).
std::optional<fs::path> cgroup_folder(const std::string& mountinfo, std::string_view type,
                                      std::string_view option, const std::string& cgroup_path) {
  std::istringstream lines(mountinfo);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    const std::vector<std::string> head = split(line.substr(0, dash), ' ');
    const std::vector<std::string> tail = split(line.substr(dash + 3), ' ');
    if (head.size() < 5 || tail.size() < 3 || tail[0] != type) continue;
    if (!option.empty()) {
      const std::vector<std::string> options = split(tail[2], ',');
      if (std::find(options.begin(), options.end(), option) == options.end()) continue;
    }
    const fs::path mount_root = head[3], mount_point = head[4];
    if (!sbx::is_within(fs::path(cgroup_path), mount_root)) continue;
    return normal(mount_point / fs::path(cgroup_path).lexically_relative(mount_root));
  }
  return std::nullopt;
}

bool can_make_pids_cgroup(const fs::path& parent) {
  const fs::path child = parent / fmt::format("zelpar-probe-{}", ::getpid());
  if (::mkdir(child.c_str(), 0755) != 0) return false;
  std::error_code ec;
  const bool has_max = fs::exists(child / "pids.max", ec);
  ::rmdir(child.c_str());
  return has_max;
}

// As root, the folder where a child cgroup with a pids limit can be made: ours in the unified
// hierarchy when its children get the pids controller (or can be given it), else ours in a
// "pids" hierarchy of its own.
std::optional<fs::path> find_pids_cgroups() {
  if (::geteuid() != 0) return std::nullopt;
  const std::string mountinfo = text_of_file("/proc/self/mountinfo");
  std::istringstream lines(text_of_file("/proc/self/cgroup"));
  std::optional<fs::path> unified, pids;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (line.substr(0, first) == "0" && controllers.empty()) {
      unified = cgroup_folder(mountinfo, "cgroup2", "", path);
    } else {
      const std::vector<std::string> names = split(controllers, ',');
      if (std::find(names.begin(), names.end(), "pids") != names.end())
        pids = cgroup_folder(mountinfo, "cgroup", "pids", path);
    }
  }
  if (unified) {
    const std::vector<std::string> enabled =
        split(uni::strip(text_of_file(*unified / "cgroup.subtree_control")), ' ');
    const bool has_pids = std::find(enabled.begin(), enabled.end(), "pids") != enabled.end();
    if ((has_pids || write_text(*unified / "cgroup.subtree_control", "+pids")) &&
        can_make_pids_cgroup(*unified))
      return unified;
  }
  if (pids && can_make_pids_cgroup(*pids)) return pids;
  return std::nullopt;
}

platform::Async<Probe> probe_sandbox() {
  namespace process = platform::process;
  const char* path_value = std::getenv("PATH");
  const std::string path = path_value ? path_value : "";
  const fs::path root = get_project_state().project_root;
  auto look = [path, root] {
    Probe found;
    if (auto bwrap = sbx::find_program("bwrap", path, root)) found.program = bwrap->string();
    if (found.program.empty()) return found;
    system_view();
    found.pids_cgroups = find_pids_cgroups();
    found.prlimit = ::geteuid() != 0 && ::access(PRLIMIT, X_OK) == 0;
    return found;
  };
  Probe probe = co_await platform::runtime::to_thread(look);
  if (probe.program.empty()) {
    log()->warn("No bwrap on PATH: commands that would run unasked need the developer's approval");
    probe.refusal = SANDBOX_NOT_FOUND;
    co_return probe;
  }
  const FilterFile& filter = filter_file();
  if (!filter.failure.empty()) {
    probe.refusal = refusal("it does not start here (" + filter.failure + ").");
    log()->warn("The sandbox does not start ({}): commands that would run unasked need the "
                "developer's approval", filter.failure);
    co_return probe;
  }
  if (!filter.path)
    log()->warn("No system call filter for this machine: a sandboxed command can read the "
                "session keyring and, as root, leave set-user-ID files in the project");
  probe.filter = filter.path;
  // Named: the runner holds references to them across its suspensions.
  sbx::View view{system_view(), "/"};
  add_private_folders(view.mounts);
  view.mounts.push_back({Kind::REMOUNT_READ_ONLY, {}, "/"});
  if (probe.filter) view.seccomp_fd = FILTER_FD;
  std::vector<std::string> words = {probe.program};
  const std::vector<std::string> bwrap_args = sbx::bwrap_arguments(view, {"/bin/sh", "-c", "true"});
  words.insert(words.end(), bwrap_args.begin(), bwrap_args.end());
  words = launch_words(std::move(words), probe.filter, std::nullopt);
  const std::string launcher = words.front();
  const std::vector<std::string> args(words.begin() + 1, words.end());
  const std::vector<std::string> env = sandbox_environment(FALLBACK_HOME, root);
  process::RunOptions options;
  options.spawn.new_session = true;
  options.timeout_seconds = PROBE_TIMEOUT;
  options.output_cap = 4096;
  std::string why;
  try {
    const process::RunOutcome outcome =
        co_await process::run_captured(launcher, args, env, options);
    if (outcome.timed_out)
      why = fmt::format("it did not finish within {:g} seconds", PROBE_TIMEOUT);
    else if (outcome.exit_code != 0)
      why = outcome.err.data.empty()
                ? fmt::format("it ended with status {}", outcome.exit_code.value_or(-1))
                : first_line(outcome.err.data);
  } catch (const process::SpawnError& e) {
    why = e.what();
  }
  if (why.empty()) {
    log()->info("Commands that run unasked run inside the sandbox of {}", probe.program);
    if (::geteuid() == 0 && !probe.pids_cgroups)
      log()->warn("No pids cgroup can be made here: the sandbox of root has no process limit");
  } else {
    probe.refusal = refusal("it does not start here (" + why + ").");
    log()->warn(
        "The sandbox of {} does not start ({}): commands that would run unasked need the "
        "developer's approval",
        probe.program, why);
  }
  co_return probe;
}

platform::Async<Probe> probed() {
  // Never destroyed: a lock may not outlive the loop it waits on.
  static auto* lock = new platform::runtime::AsyncLock();
  auto guard = co_await lock->scoped();
  if (!probe_cache()) probe_cache() = co_await probe_sandbox();
  co_return *probe_cache();
}

}  // namespace

platform::Async<SandboxPlan> prepare_sandbox() {
  const fs::path root = sandbox_root(get_project_state().project_root);
  const Probe probe = co_await probed();
  if (probe.refusal) throw SandboxRefusal(*probe.refusal);
  const char* home_value = std::getenv("HOME");
  const fs::path home = sandbox_home(
      home_value && *home_value ? std::optional<fs::path>(home_value) : std::nullopt);
  auto build = [root, home] { return build_view(system_view(), root, home); };
  BuiltView built = co_await platform::runtime::to_thread(build);
  if (probe.filter) built.view.seccomp_fd = FILTER_FD;
  SandboxPlan plan;
  plan.program = probe.program;
  plan.filter = probe.filter;
  plan.arguments = sbx::bwrap_arguments(built.view, {});
  if (probe.prlimit)
    plan.inner = {PRLIMIT, fmt::format("--nproc={}", SANDBOX_PROCESS_LIMIT), "--"};
  plan.environment = sandbox_environment(home, root);
  plan.project_root = root;
  plan.pids_cgroups = probe.pids_cgroups;
  plan.before = std::move(built.before);
  co_return plan;
}

SandboxLaunch begin_sandbox_run(const SandboxPlan& plan, const std::string& command) {
  SandboxLaunch launch;
  std::vector<std::string> words = {plan.program, "--info-fd", "3"};
  words.insert(words.end(), plan.arguments.begin(), plan.arguments.end());
  words.insert(words.end(), plan.inner.begin(), plan.inner.end());
  words.insert(words.end(), {"/bin/sh", "-c", command});
  std::optional<fs::path> cgroup_procs;
  if (plan.pids_cgroups) {
    static std::atomic<unsigned> runs{0};
    const fs::path cgroup = *plan.pids_cgroups / fmt::format("zelpar-{}-{}", ::getpid(), ++runs);
    if (::mkdir(cgroup.c_str(), 0755) == 0 &&
        write_text(cgroup / "pids.max", std::to_string(SANDBOX_PROCESS_LIMIT))) {
      launch.cgroup = cgroup;
      cgroup_procs = cgroup / "cgroup.procs";
    } else {
      ::rmdir(cgroup.c_str());
      log()->warn("Could not make the pids cgroup {}: this command runs without a process limit",
                  escape_control_characters(cgroup.string()));
    }
  }
  words = launch_words(std::move(words), plan.filter, cgroup_procs);
  launch.program = words.front();
  launch.args.assign(words.begin() + 1, words.end());
  return launch;
}

void end_sandbox_run(const SandboxLaunch& launch) {
  if (!launch.cgroup) return;
  // Its last processes may still be on their way out.
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (::rmdir(launch.cgroup->c_str()) == 0 || errno == ENOENT) return;
    ::usleep(10'000);
  }
  log()->warn("Could not remove the pids cgroup {}",
              escape_control_characters(launch.cgroup->string()));
}

void forget_sandbox_probe() { probe_cache().reset(); }

void wait_for_sandbox_end(int info_fd) {
  std::string info;
  char buf[512];
  for (ssize_t n; (n = ::read(info_fd, buf, sizeof buf)) > 0;) info.append(buf, static_cast<std::size_t>(n));
  const Json parsed = Json::parse(info, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("child-pid") || !parsed["child-pid"].is_number_integer()) return;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, parsed["child-pid"].get<int>(), 0));
  if (pidfd < 0) return;  // gone already
  pollfd ready{pidfd, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(SANDBOX_END_SECONDS * 1000)) == 0)
    log()->warn("The sandbox of a stopped command did not end within {:g} seconds", SANDBOX_END_SECONDS);
  ::close(pidfd);
}

namespace {

// Moves `is_at` back to `was_at`, both under `root`, through real folders only (a missing one is
// made again; a link in their place would lead elsewhere). Never replaces anything.
bool put_in_place(const fs::path& root, const fs::path& is_at, const fs::path& was_at) {
  fs::path folder = root;
  for (const fs::path& part : was_at.parent_path().lexically_relative(root)) {
    if (part == ".") continue;
    folder /= part;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 && (errno != ENOENT || ::mkdir(folder.c_str(), 0755) != 0))
      return false;
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  if (::renameat2(AT_FDCWD, is_at.c_str(), AT_FDCWD, was_at.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  log()->warn("Could not put back {}: {}", escape_control_characters(was_at.string()),
              std::strerror(errno));
  return false;
}

}  // namespace

std::vector<std::string> restore_protected_entries(const SandboxPlan& plan) {
  const fs::path root = sandbox_root(plan.project_root);
  // The names our own programs outside the sandbox read as orders: git's (hooks, config) at
  // any depth, and the settings' (the test, lint and build commands) at the root. ".zelpar" is
  // left out: Zelpar itself creates it at any time, and what it holds runs nothing unasked
  // (MCP servers there wait for the trust question).
  const auto kept = [&root](const fs::path& path) {
    const std::string name = uni::ascii_lower(path.filename().string());
    return name == ".git" || (name == ".zelparrc" && path.parent_path() == root);
  };
  const auto where = [&root](const fs::path& path) {
    const fs::path folder = path.parent_path();
    const std::string name = "`" + escape_control_characters(path.filename().string()) + "`";
    if (folder == root) return name + " at the project root";
    return name + " in " + shown(folder, root);
  };
  const auto remove = [](const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec)
      log()->warn("Could not remove {}, which a sandboxed command made: {}",
                  escape_control_characters(path.string()), ec.message());
  };
  const auto find = [](const std::vector<ProtectedEntry>& entries, const fs::path& path) {
    return std::find_if(entries.begin(), entries.end(),
                        [&](const ProtectedEntry& e) { return e.path == path; });
  };
  const std::vector<ProtectedEntry>& before = plan.before.entries;
  const ProtectedLook now = look_protected_entries(root, /*mend_modes=*/true);
  std::vector<std::string> notes;
  // A folder holding one of ours can be renamed, which takes ours along and frees its path for
  // another: ours is known by its inode, goes back to where it was, and the other is removed.
  // A folder or file is held by its mount, so it cannot be removed and its inode stay in use;
  // a link can, and its inode come back for another: links are known by their text alone.
  const auto same = [](const ProtectedEntry& a, const ProtectedEntry& b) {
    return a.type != fs::file_type::symlink && a.type == b.type && a.device == b.device &&
           a.inode == b.inode;
  };
  const auto unchanged = [&same](const ProtectedEntry& a, const ProtectedEntry& b) {
    return a.path == b.path && a.type == b.type && a.link == b.link &&
           (a.type == fs::file_type::symlink || same(a, b));
  };
  std::vector<std::pair<fs::path, fs::path>> moved;  // (where it is, where it was)
  for (const ProtectedEntry& entry : now.entries) {
    if (!kept(entry.path)) continue;
    const auto was = find(before, entry.path);
    if (was != before.end() && unchanged(*was, entry)) continue;
    const auto ours = std::find_if(before.begin(), before.end(), [&](const ProtectedEntry& e) {
      return kept(e.path) && same(e, entry);
    });
    if (ours != before.end()) {
      moved.emplace_back(entry.path, ours->path);
      continue;
    }
    remove(entry.path);
    if (was == before.end())
      notes.push_back("The command created " + where(entry.path) +
                      ", which a command run unasked may not do; it was removed.");
  }
  for (const auto& [is_at, was_at] : moved) {
    const bool back = put_in_place(root, is_at, was_at);
    notes.push_back("The command moved " + where(was_at) + " to " +
                    shown(is_at.parent_path(), root) +
                    ", which a command run unasked may not do; " +
                    (back ? "it was put back." : "it could not be put back."));
  }
  for (const ProtectedEntry& entry : before) {
    if (!kept(entry.path)) continue;
    if (std::any_of(moved.begin(), moved.end(),
                    [&](const auto& move) { return move.second == entry.path; }))
      continue;
    const auto is = find(now.entries, entry.path);
    if (is != now.entries.end() && unchanged(*is, entry)) continue;
    std::error_code ec;
    if (entry.link)
      fs::create_symlink(*entry.link, entry.path, ec);
    else
      ec = std::make_error_code(std::errc::operation_not_supported);
    if (ec)
      log()->warn("Could not put back {}: {}", escape_control_characters(entry.path.string()),
                  ec.message());
    notes.push_back("The command changed " + std::string(entry.link ? "the link " : "") +
                    where(entry.path) + ", which a command run unasked may not do; " +
                    (ec ? "it could not be put back." : "it was put back."));
  }
  for (const fs::path& folder : now.unreadable)
    if (std::find(plan.before.unreadable.begin(), plan.before.unreadable.end(), folder) ==
        plan.before.unreadable.end())
      notes.push_back("The command left " + shown(folder, root) +
                      " unreadable, so it could not be checked for a `.git`.");
  return notes;
}

}  // namespace zelpar
