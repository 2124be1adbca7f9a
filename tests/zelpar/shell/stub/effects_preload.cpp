// Loaded into /bin/sh by the shell check's grammar test (LD_PRELOAD), so that what the shell
// itself does is seen, not inferred from its output: every program it tries to start (path,
// words, environment), every folder it moves to, every file it opens, and the few builtins that
// change the process (umask, ulimit, kill). Each is appended to the file named by EFFECTS_LOG as
// one record of NUL-ended fields, in one write. What would reach beyond the test's stand-ins is
// recorded and not done: a program outside EFFECTS_STUBS is not started, a file is not opened
// for writing, no signal is sent, so a hole the test finds harms nothing.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

void record(std::string fields) {
  const int saved = errno;
  const char* log = std::getenv("EFFECTS_LOG");
  if (log) {
    static int (*real_open)(const char*, int, ...) =
        reinterpret_cast<int (*)(const char*, int, ...)>(::dlsym(RTLD_NEXT, "open"));
    const int fd = real_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      [[maybe_unused]] const ssize_t n = ::write(fd, fields.data(), fields.size());
      ::close(fd);
    }
  }
  errno = saved;
}

void add(std::string& out, const char* field) {
  out += field ? field : "";
  out += '\0';
}

std::string cwd() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string("?");
}

void add_list(std::string& out, char* const* list) {
  std::size_t n = 0;
  while (list && list[n]) ++n;
  add(out, std::to_string(n).c_str());
  for (std::size_t i = 0; i < n; ++i) add(out, list[i]);
}

bool writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0; }

// "R" or "W", the folder, the name; true when the open may go ahead.
bool opening(const char* path, int flags) {
  std::string out = writes(flags) ? "W" : "R";
  out += '\0';
  add(out, cwd().c_str());
  add(out, path);
  record(out);
  return !writes(flags) || std::strcmp(path, "/dev/null") == 0;
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

int denied() {
  errno = EACCES;
  return -1;
}

}  // namespace

extern "C" {

int execve(const char* path, char* const argv[], char* const envp[]) {
  std::string out = "E";
  out += '\0';
  add(out, cwd().c_str());
  add(out, path);
  add_list(out, argv);
  add_list(out, envp);
  record(out);
  const char* stubs = std::getenv("EFFECTS_STUBS");
  const std::size_t n = stubs ? std::strlen(stubs) : 0;
  if (!stubs || std::strncmp(path, stubs, n) != 0 || path[n] != '/' || std::strchr(path + n + 1, '/'))
    return denied();
  static auto next = real<int (*)(const char*, char* const[], char* const[])>("execve");
  return next(path, argv, envp);
}

int chdir(const char* path) {
  static auto next = real<int (*)(const char*)>("chdir");
  const int rc = next(path);
  std::string out = "D";
  out += '\0';
  add(out, path);
  add(out, rc == 0 ? cwd().c_str() : "");
  record(out);
  return rc;
}

// The mode argument, which an open passes only when it creates.
#define CREATION_MODE(flags)                  \
  mode_t mode = 0;                            \
  if ((flags) & (O_CREAT | O_TMPFILE)) {      \
    va_list ap;                               \
    va_start(ap, flags);                      \
    mode = va_arg(ap, mode_t);                \
    va_end(ap);                               \
  }

int open(const char* path, int flags, ...) {
  CREATION_MODE(flags);
  if (!opening(path, flags)) return denied();
  return real<int (*)(const char*, int, ...)>("open")(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  CREATION_MODE(flags);
  if (!opening(path, flags)) return denied();
  return real<int (*)(const char*, int, ...)>("open64")(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  CREATION_MODE(flags);
  if (!opening(path, flags)) return denied();
  return real<int (*)(int, const char*, int, ...)>("openat")(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  CREATION_MODE(flags);
  if (!opening(path, flags)) return denied();
  return real<int (*)(int, const char*, int, ...)>("openat64")(dir, path, flags, mode);
}

mode_t umask(mode_t mask) {
  record(std::string("U\0", 2) + std::to_string(mask) + '\0');
  static auto next = real<mode_t (*)(mode_t)>("umask");
  return next(mask);
}

int setrlimit(__rlimit_resource_t resource, const struct rlimit* limit) {
  record(std::string("L\0", 2) + std::to_string(resource) + '\0');
  (void)limit;
  errno = EPERM;
  return -1;
}

int setrlimit64(__rlimit_resource_t resource, const struct rlimit64* limit) {
  record(std::string("L\0", 2) + std::to_string(resource) + '\0');
  (void)limit;
  errno = EPERM;
  return -1;
}

int kill(pid_t pid, int sig) {
  record(std::string("K\0", 2) + std::to_string(pid) + '\0');
  if (sig == 0) return 0;
  errno = EPERM;
  return -1;
}

}  // extern "C"
