/*
 * Builds the bwrap command line for a sandboxed run, filters PATH entries and finds programs
 * outside a given folder, and assembles a classic BPF seccomp program as raw bytes.
 * bwrap_arguments turns a View's mounts, seccomp descriptor and working directory into options
 * placed before "--" and the command. find_program and confined_path share one splitter,
 * trusted_entries, which canonicalises both the folder and each entry before comparing them
 * component by component with is_within. syscall_filter takes the architecture tables compiled for
 * this target and expands each Rule into jumps with append_rules.
 */
#include "platform/sandbox/sandbox.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <system_error>

namespace platform::sandbox {

namespace fs = std::filesystem;

namespace {

// Maps each mount kind to the bwrap option that creates it; bwrap_arguments writes that option
// just before the target.
const char* option_of(Mount::Kind kind) {
  switch (kind) {
    case Mount::Kind::READ_ONLY:
      return "--ro-bind";
    case Mount::Kind::READ_WRITE:
      return "--bind";
    case Mount::Kind::SYMLINK:
      return "--symlink";
    case Mount::Kind::TMPFS:
      return "--tmpfs";
    case Mount::Kind::FOLDER:
      return "--dir";
    case Mount::Kind::DEVICES:
      return "--dev";
    case Mount::Kind::PROCESSES:
      return "--proc";
    case Mount::Kind::REMOUNT_READ_ONLY:
      return "--remount-ro";
  }
  // Reached only for a value outside the enumerators, giving an empty option string.
  return "";
}

// Only bind mounts and symlinks name a source, written between the option and the target; every
// other kind takes the target alone.
bool takes_source(Mount::Kind kind) {
  return kind == Mount::Kind::READ_ONLY || kind == Mount::Kind::READ_WRITE ||
         kind == Mount::Kind::SYMLINK;
}

}  // namespace

// Compares whole components, so "/a/bc" is not within "/a/b" while "/a/b" and "/a/b/c" are;
// nothing is normalised here, so callers pass canonical paths.
bool is_within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    // "/a/b/" ends in an empty component; stopping there makes it behave like "/a/b".
    if (f->empty() && std::next(f) == folder.end()) break;  // a trailing "/"
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// Fixed namespace options come first, then each mount in View order, the optional seccomp and
// chdir pairs, and last "--" with argv unchanged. Example: a TMPFS of size 1024 at /tmp gives
// "--size", "1024", "--tmpfs", "/tmp"; a READ_ONLY /usr onto /usr gives "--ro-bind", "/usr",
// "/usr".
std::vector<std::string> bwrap_arguments(const View& view, const std::vector<std::string>& argv) {
  // Never the "-try" form of the user namespace: without one, root would keep its powers.
  std::vector<std::string> args = {
      "--unshare-user", "--disable-userns", "--cap-drop", "ALL",    "--unshare-ipc",
      "--unshare-uts",  "--unshare-net",    "--unshare-pid", "--unshare-cgroup-try",
      "--die-with-parent"};
  for (const Mount& mount : view.mounts) {
    // A size of 0 adds no "--size" pair in front of the tmpfs.
    if (mount.kind == Mount::Kind::TMPFS && mount.size > 0) {
      args.emplace_back("--size");
      args.push_back(std::to_string(mount.size));
    }
    args.emplace_back(option_of(mount.kind));
    if (takes_source(mount.kind)) args.push_back(mount.source.string());
    args.push_back(mount.target.string());
  }
  // A negative descriptor means no filter; otherwise its number is passed as decimal text.
  if (view.seccomp_fd >= 0) {
    args.emplace_back("--seccomp");
    args.push_back(std::to_string(view.seccomp_fd));
  }
  if (!view.working_directory.empty()) {
    args.emplace_back("--chdir");
    args.push_back(view.working_directory.string());
  }
  args.emplace_back("--");
  args.insert(args.end(), argv.begin(), argv.end());
  return args;
}

namespace {

// The absolute entries of `path_value` that do not lie inside `untrusted`, in order.
std::vector<std::string_view> trusted_entries(std::string_view path_value,
                                              const std::optional<fs::path>& untrusted) {
  // Without an untrusted folder every absolute entry passes; with one whose canonical form fails,
  // its lexical form is compared instead.
  std::optional<fs::path> untrusted_folder;
  if (untrusted) {
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(*untrusted, ec);
    untrusted_folder = ec ? untrusted->lexically_normal() : canonical;
  }
  // The views point into path_value, so the caller's string must outlive the result.
  std::vector<std::string_view> entries;
  std::size_t begin = 0;
  // "<=" also visits the piece after a trailing ':'; empty pieces are not absolute and are dropped
  // with relative ones. Example: "/usr/bin::bin:/opt/" yields "/usr/bin" and "/opt/".
  while (begin <= path_value.size()) {
    std::size_t end = path_value.find(':', begin);
    if (end == std::string_view::npos) end = path_value.size();
    const std::string_view entry = path_value.substr(begin, end - begin);
    begin = end + 1;
    if (!fs::path(entry).is_absolute()) continue;
    if (untrusted_folder) {
      std::error_code ec;
      const fs::path real = fs::weakly_canonical(fs::path(entry), ec);
      // An entry whose canonical form cannot be computed is dropped too, and canonicalising first
      // catches a symlink that resolves inside the folder.
      if (ec || is_within(real, *untrusted_folder)) continue;
    }
    entries.push_back(entry);
  }
  return entries;
}

}  // namespace

// Returns the first candidate that is a regular file (symlinks followed) and executable for this
// process, normalised lexically; nullopt when no folder has one.
std::optional<fs::path> find_program(std::string_view name, std::string_view path_value,
                                     const std::optional<fs::path>& untrusted) {
  for (const std::string_view folder : trusted_entries(path_value, untrusted)) {
    const fs::path candidate = fs::path(folder) / name;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate.lexically_normal();
  }
  return std::nullopt;
}

// The same filtered entries rejoined with ':'; an empty string when none survive.
std::string confined_path(std::string_view path_value, const std::optional<fs::path>& untrusted) {
  std::string joined;
  for (const std::string_view entry : trusted_entries(path_value, untrusted)) {
    if (!joined.empty()) joined += ':';
    joined += entry;
  }
  return joined;
}

}  // namespace platform::sandbox

namespace platform::sandbox {

namespace {

// One rule of the filter: a call refused outright (mode_arg < 0), or refused when its mode
// argument carries a set-ID bit (and, with flags_arg, only when its flags create a file).
struct Rule {
  // Compared with seccomp_data.nr under the table's architecture.
  std::uint32_t nr;
  // Index of the argument holding the mode; -1 refuses the call whatever its arguments.
  int mode_arg = -1;
  // Index of the flags argument; when set, the mode is checked only if the flags carry a bit of
  // CREATES.
  int flags_arg = -1;
  // Errno returned when the call is refused.
  std::uint32_t refusal = EPERM;
};

// The system call numbers of one architecture (AUDIT_ARCH_*).
struct Table {
  std::uint32_t arch;
  std::vector<Rule> rules;
};

// Only the numbers that differ per architecture are passed in. fchmod's mode is argument 1,
// fchmodat's and mknodat's argument 2, and openat has flags at 2 and mode at 3; openat2 is refused
// with ENOSYS instead of EPERM.
std::vector<Rule> common_rules(std::uint32_t keyctl, std::uint32_t add_key,
                               std::uint32_t request_key, std::uint32_t fchmod,
                               std::uint32_t fchmodat, std::uint32_t openat,
                               std::uint32_t mknodat) {
  return {{keyctl},          {add_key},          {request_key},       {fchmod, 1},
          {fchmodat, 2},     {452, 2} /* fchmodat2 */, {openat, 3, 2}, {mknodat, 2},
          {437, -1, -1, ENOSYS} /* openat2 */, {425} /* io_uring_setup */,
          {426} /* io_uring_enter */, {427} /* io_uring_register */};
}

#if defined(__x86_64__)
Table native_table() {
  std::vector<Rule> rules = common_rules(250, 248, 249, 91, 268, 257, 259);
  rules.insert(rules.end(), {{90, 1} /* chmod */, {2, 2, 1} /* open */, {85, 1} /* creat */,
                             {133, 1} /* mknod */});
  return {AUDIT_ARCH_X86_64, rules};
}
std::optional<Table> compat_table() {
  std::vector<Rule> rules = common_rules(288, 286, 287, 94, 306, 295, 297);
  rules.insert(rules.end(), {{15, 1} /* chmod */, {5, 2, 1} /* open */, {8, 1} /* creat */,
                             {14, 1} /* mknod */});
  return Table{AUDIT_ARCH_I386, rules};
}
// Numbers with this bit set are refused outright in syscall_filter.
constexpr std::uint32_t X32_BIT = 0x40000000;
#elif defined(__aarch64__)
Table native_table() { return {AUDIT_ARCH_AARCH64, common_rules(219, 217, 218, 52, 53, 56, 33)}; }
std::optional<Table> compat_table() { return std::nullopt; }
#endif

#if defined(__x86_64__) || defined(__aarch64__)
constexpr std::uint32_t CREATES = O_CREAT | O_TMPFILE;
constexpr std::uint32_t SET_ID = S_ISUID | S_ISGID;

// The low word of argument `n` (flags and modes fit in it).
constexpr std::uint32_t arg_offset(int n) {
  // Each argument is a 64-bit slot whose low word sits at +4 on big-endian and +0 otherwise;
  // argument 2 on little-endian reads offsetof(args) + 16.
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * n +
                                    (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0));
}

sock_filter stmt(std::uint16_t code, std::uint32_t k) { return BPF_STMT(code, k); }
sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t yes, std::uint8_t no) {
  return BPF_JUMP(code, k, yes, no);
}

// The rules of one table, ending in "allow"; the architecture has been checked.
void append_rules(std::vector<sock_filter>& out, const std::vector<Rule>& rules) {
  // The call number is reloaded before each rule because an argument rule leaves an argument in
  // the accumulator.
  const sock_filter load_nr = stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
  const sock_filter allow = stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  for (const Rule& rule : rules) {
    const sock_filter refuse = stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | rule.refusal);
    out.push_back(load_nr);
    // A match falls through to refuse; a mismatch skips it to the next rule.
    if (rule.mode_arg < 0) {
      out.insert(out.end(), {jump(BPF_JMP | BPF_JEQ | BPF_K, rule.nr, 0, 1), refuse});
      continue;
    }
    // Matched: this call has no other rule, so each way out returns.
    std::vector<sock_filter> body;
    // When no CREATES bit is set, the jump of 3 lands on allow, past the mode load, its test and
    // refuse.
    if (rule.flags_arg >= 0)
      body.insert(body.end(), {stmt(BPF_LD | BPF_W | BPF_ABS, arg_offset(rule.flags_arg)),
                               jump(BPF_JMP | BPF_JSET | BPF_K, CREATES, 0, 3)});
    // A set-ID bit falls through to refuse; without one the jump of 1 lands on allow.
    body.insert(body.end(), {stmt(BPF_LD | BPF_W | BPF_ABS, arg_offset(rule.mode_arg)),
                             jump(BPF_JMP | BPF_JSET | BPF_K, SET_ID, 0, 1), refuse, allow});
    // A mismatch skips the whole body, 4 or 6 instructions, to the next rule's load.
    out.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, rule.nr, 0, static_cast<std::uint8_t>(body.size())));
    out.insert(out.end(), body.begin(), body.end());
  }
  // A call matching no rule is allowed.
  out.push_back(allow);
}
#endif

}  // namespace

// The program loads arch; a native call skips the ja, any other jumps over the native part into
// the foreign part. On x86_64 the native part first refuses every number with X32_BIT set. The
// foreign part runs the compat table when the arch matches it and otherwise refuses with EPERM, so
// on aarch64 every non-native call is refused. Other targets get an empty string.
std::string syscall_filter() {
#if defined(__x86_64__) || defined(__aarch64__)
  const Table native = native_table();
  std::vector<sock_filter> native_part, foreign_part;
#if defined(__x86_64__)
  // The x32 numbers reach the same calls under the same architecture.
  native_part.insert(native_part.end(),
                     {stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                      jump(BPF_JMP | BPF_JGE | BPF_K, X32_BIT, 0, 1),
                      stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM)});
#endif
  append_rules(native_part, native.rules);
  const sock_filter refuse_all = stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM);
  if (const std::optional<Table> compat = compat_table()) {
    std::vector<sock_filter> rules;
    append_rules(rules, compat->rules);
    // A mismatched arch skips the compat rules, which end in their own allow, and lands on
    // refuse_all.
    foreign_part.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, compat->arch, 0,
                                static_cast<std::uint8_t>(rules.size())));
    foreign_part.insert(foreign_part.end(), rules.begin(), rules.end());
  }
  foreign_part.push_back(refuse_all);
  // A native call skips the "ja", which takes any other past the native part (further than a
  // conditional jump reaches).
  std::vector<sock_filter> program = {
      stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      jump(BPF_JMP | BPF_JEQ | BPF_K, native.arch, 1, 0),
      stmt(BPF_JMP | BPF_JA, static_cast<std::uint32_t>(native_part.size()))};
  program.insert(program.end(), native_part.begin(), native_part.end());
  program.insert(program.end(), foreign_part.begin(), foreign_part.end());
  // The bytes are the sock_filter array as laid out in memory, its count times the instruction
  // size.
  return std::string(reinterpret_cast<const char*>(program.data()),
                     program.size() * sizeof(sock_filter));
#else
  return {};
#endif
}

}  // namespace platform::sandbox
