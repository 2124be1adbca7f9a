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
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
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
const fs::path FALLBACK_HOME = "/tmp/home";
const char* const CARGO_CREDENTIALS[] = {".cargo/credentials", ".cargo/credentials.toml"};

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

std::vector<sbx::Mount> system_mounts() {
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

  std::vector<sbx::Mount> mounts;
  for (const std::string& name : names) {
    const fs::path path = "/" + name;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (fs::is_symlink(status)) {
      const fs::path text = fs::read_symlink(path, ec);
      if (!ec) mounts.push_back({Kind::SYMLINK, text, path});
    } else if (fs::is_directory(status)) {
      mounts.push_back({Kind::READ_ONLY, path, path});
    }
  }
  mounts.push_back({Kind::DEVICES, {}, "/dev"});
  mounts.push_back({Kind::PROCESSES, {}, "/proc"});
  mounts.push_back({Kind::TMPFS, {}, "/tmp"});
  return mounts;
}

// A home that is an absolute path below the root and outside the folders the sandbox builds
// from the system.
bool usable_home(const fs::path& home) {
  if (!home.is_absolute() || !home.has_relative_path()) return false;
  const std::string first = std::next(home.begin())->string();
  return !is_system_name(first) && first != "dev" && first != "proc" && first != "..";
}

// The empty home, its toolchain folders and what is hidden in them; returns the home's path.
fs::path add_home(std::vector<sbx::Mount>& mounts, const std::optional<fs::path>& home_value) {
  const std::optional<fs::path> home =
      home_value ? std::optional(normal(*home_value)) : std::nullopt;
  if (!home || !usable_home(*home)) {
    mounts.push_back({Kind::FOLDER, {}, FALLBACK_HOME});
    return FALLBACK_HOME;
  }
  mounts.push_back({Kind::TMPFS, {}, *home});
  for (const char* folder : SANDBOX_TOOLCHAIN_FOLDERS) {
    const fs::path path = *home / folder;
    std::error_code ec;
    if (fs::is_directory(path, ec)) mounts.push_back({Kind::READ_ONLY, path, path});
  }
  // A registry token is a secret, not a tool.
  for (const char* file : CARGO_CREDENTIALS) {
    const fs::path path = *home / file;
    std::error_code ec;
    if (fs::is_directory(*home / ".cargo", ec) && fs::is_regular_file(path, ec))
      mounts.push_back({Kind::READ_ONLY, "/dev/null", path});
  }
  return *home;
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

// The project, writable, and what the protected-path rule keeps read-only inside it.
void add_project(std::vector<sbx::Mount>& mounts, const fs::path& root) {
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  if (ec) real_root = root;  // a missing project fails at the start of the run, as outside
  mounts.push_back({Kind::READ_WRITE, real_root, root});

  std::vector<fs::path> read_only;
  for (const fs::path& entry : find_protected_entries(root)) {
    const fs::file_status status = fs::symlink_status(entry, ec);
    std::optional<fs::path> leads_to;
    if (fs::is_symlink(status)) {
      leads_to = entry;
    } else {
      read_only.push_back(entry);
      if (fs::is_regular_file(status) && uni::ascii_lower(entry.filename().string()) == ".git")
        leads_to = gitdir_of(entry);
    }
    if (!leads_to) continue;
    // Where it leads is the place git writes to when it runs outside the sandbox.
    const fs::path place = fs::canonical(*leads_to, ec);
    if (ec)
      throw SandboxRefusal(refusal("it cannot keep " + shown(entry, root) +
                                   " read-only: it leads to a place that does not exist."));
    if (sbx::is_within(place, real_root))
      read_only.push_back(normal(root / place.lexically_relative(real_root)));
    else if (sbx::is_within(real_root, place))
      read_only.push_back(root);
  }
  std::sort(read_only.begin(), read_only.end());
  read_only.erase(std::unique(read_only.begin(), read_only.end()), read_only.end());
  for (const fs::path& path : read_only) mounts.push_back({Kind::READ_ONLY, path, path});
}

struct BuiltView {
  sbx::View view;
  fs::path home;
  std::vector<RootEntry> root_entries;
};

// The protected names at the root that our own programs outside the sandbox read as orders:
// git's (hooks, config) at the commit, and the settings' (the test, lint and build commands).
// ".zelpar" is left out: Zelpar itself creates it at any time, and what it holds runs nothing
// unasked (MCP servers there wait for the trust question).
constexpr std::string_view KEPT_FROM_CREATION[] = {".git", ".zelparrc"};

// The entries directly below `root` with a name of KEPT_FROM_CREATION, in any letter case.
std::vector<RootEntry> root_entries(const fs::path& root) {
  std::vector<RootEntry> found;
  std::error_code ec;
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    if (std::none_of(std::begin(KEPT_FROM_CREATION), std::end(KEPT_FROM_CREATION),
                     [&](std::string_view kept) { return uni::ascii_lower(name) == kept; }))
      continue;
    std::error_code type_ec;
    RootEntry entry{path, fs::symlink_status(path, type_ec).type(), {}};
    if (entry.type == fs::file_type::symlink) {
      std::error_code link_ec;
      fs::path text = fs::read_symlink(path, link_ec);
      if (!link_ec) entry.link = std::move(text);
    }
    found.push_back(std::move(entry));
  }
  return found;
}

// The project root as the sandbox shows it.
fs::path sandbox_root(const fs::path& project_root) {
  const fs::path root = normal(project_root);
  if (!root.is_absolute() || !root.has_relative_path())
    throw SandboxRefusal(refusal("it cannot hold a project at the file system root."));
  return root;
}

BuiltView build_view(const fs::path& project_root, const std::optional<fs::path>& home) {
  const fs::path root = sandbox_root(project_root);
  BuiltView built;
  built.view.mounts = system_mounts();
  built.home = add_home(built.view.mounts, home);
  add_project(built.view.mounts, root);
  built.view.working_directory = root;
  built.root_entries = root_entries(root);
  return built;
}

std::vector<std::string> sandbox_environment(const fs::path& home) {
  static const std::string_view KEPT[] = {"PATH", "LANG", "TERM", "TZ", "USER", "LOGNAME", "SHELL"};
  std::vector<std::string> env;
  bool has_path = false;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (name.size() == entry.size()) continue;
    if (std::find(std::begin(KEPT), std::end(KEPT), name) == std::end(KEPT) &&
        name.substr(0, 3) != "LC_")
      continue;
    has_path = has_path || name == "PATH";
    env.emplace_back(entry);
  }
  if (!has_path) env.emplace_back("PATH=/usr/local/bin:/usr/bin:/bin");
  env.push_back("HOME=" + home.string());
  env.emplace_back("TMPDIR=/tmp");
  return env;
}

struct Probe {
  std::string program;
  std::optional<std::string> refusal;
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

platform::Async<Probe> probe_sandbox() {
  namespace process = platform::process;
  const char* path_value = std::getenv("PATH");
  const std::string path = path_value ? path_value : "";
  const fs::path root = get_project_state().project_root;
  auto look = [path, root] {
    return std::make_pair(sbx::find_program("bwrap", path, root), sbx::View{system_mounts(), "/"});
  };
  const auto [bwrap, view] = co_await platform::runtime::to_thread(look);
  if (!bwrap) {
    log()->warn("No bwrap on PATH: commands that would run unasked need the developer's approval");
    co_return Probe{{}, SANDBOX_NOT_FOUND};
  }
  Probe probe{bwrap->string(), std::nullopt};
  // Named: the runner holds references to them across its suspensions.
  const std::vector<std::string> args = sbx::bwrap_arguments(view, {"/bin/sh", "-c", "true"});
  const std::vector<std::string> env = sandbox_environment(FALLBACK_HOME);
  process::RunOptions options;
  options.spawn.new_session = true;
  options.timeout_seconds = PROBE_TIMEOUT;
  options.output_cap = 4096;
  std::string why;
  try {
    const process::RunOutcome outcome =
        co_await process::run_captured(probe.program, args, env, options);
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
  const fs::path root = get_project_state().project_root;
  sandbox_root(root);  // a project at "/" is refused before bwrap is looked for below it
  const Probe probe = co_await probed();
  if (probe.refusal) throw SandboxRefusal(*probe.refusal);
  const char* home_value = std::getenv("HOME");
  const std::optional<fs::path> home =
      home_value && *home_value ? std::optional<fs::path>(home_value) : std::nullopt;
  auto build = [root, home] { return build_view(root, home); };
  const BuiltView built = co_await platform::runtime::to_thread(build);
  SandboxPlan plan;
  plan.program = probe.program;
  plan.arguments = sbx::bwrap_arguments(built.view, {});
  plan.environment = sandbox_environment(built.home);
  plan.project_root = root;
  plan.root_entries = built.root_entries;
  co_return plan;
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

std::vector<std::string> restore_root_entries(const SandboxPlan& plan) {
  std::vector<std::string> notes;
  const auto shown_name = [](const fs::path& path) {
    return "`" + escape_control_characters(path.filename().string()) + "`";
  };
  const auto remove = [](const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec)
      log()->warn("Could not remove {}, which a sandboxed command made: {}",
                  escape_control_characters(path.string()), ec.message());
  };
  const std::vector<RootEntry> now = root_entries(sandbox_root(plan.project_root));
  for (const RootEntry& entry : now) {
    const auto before = std::find_if(plan.root_entries.begin(), plan.root_entries.end(),
                                     [&](const RootEntry& b) { return b.path == entry.path; });
    if (before == plan.root_entries.end()) {
      remove(entry.path);
      notes.push_back("The command created " + shown_name(entry.path) +
                      " at the project root, which a command run unasked may not do; it was removed.");
    } else if (before->link && !(before->type == entry.type && before->link == entry.link)) {
      remove(entry.path);  // only a link can be swapped: the others are mounted read-only
    }
  }
  for (const RootEntry& entry : plan.root_entries) {
    if (!entry.link) continue;
    const auto after = std::find_if(now.begin(), now.end(), [&](const RootEntry& n) { return n.path == entry.path; });
    if (after != now.end() && after->type == entry.type && after->link == entry.link) continue;
    std::error_code ec;
    fs::create_symlink(*entry.link, entry.path, ec);
    if (ec)
      log()->warn("Could not put back the link {}: {}", escape_control_characters(entry.path.string()),
                  ec.message());
    notes.push_back("The command changed the link " + shown_name(entry.path) +
                    " at the project root, which a command run unasked may not do; " +
                    (ec ? "it could not be put back." : "it was put back."));
  }
  return notes;
}

}  // namespace zelpar
