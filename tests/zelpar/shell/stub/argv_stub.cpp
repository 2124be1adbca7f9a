// The stand-in for every program in the shell check's differential test. It appends to the file
// named by STUB_LOG one record of NUL-ended fields, in one write so that the members of a
// pipeline do not mix theirs: "C", its working folder, "DEV:INO" of its standard input when
// that is a regular file (else nothing), the number of its words, and the words.
// Invoked as grep it finds nothing (status 1), so the commands after "||" get to run too.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  std::string record = "C";
  record += '\0';
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return 125;
  record += cwd;
  record += '\0';
  struct stat st {};
  if (::fstat(0, &st) == 0 && S_ISREG(st.st_mode))
    record += std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  record += '\0';
  record += std::to_string(argc);
  record += '\0';
  for (int i = 0; i < argc; ++i) {
    record += argv[i];
    record += '\0';
  }
  const char* log = std::getenv("STUB_LOG");
  if (!log) return 125;
  const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 125;
  const bool written = ::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
  ::close(fd);
  if (!written) return 125;
  const char* slash = std::strrchr(argv[0], '/');
  return std::strcmp(slash ? slash + 1 : argv[0], "grep") == 0 ? 1 : 0;
}
