// Temporary folders and whole-file reads and writes for tests. Needs nothing beyond the standard
// library, POSIX and GoogleTest, so any test executable may include it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

namespace test_support {

namespace fs = std::filesystem;

// A new, empty folder "<temp>/<stem>-XXXXXX" (mode 0700); throws when none can be made.
inline fs::path make_temp_dir(const std::string& stem) {
  std::string tmpl = (fs::temp_directory_path() / (stem + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
  return fs::path(tmpl);
}

// A folder from make_temp_dir, removed with everything in it when the object ends.
class TempDir {
 public:
  explicit TempDir(const std::string& stem = "zelpar-test") : path_(make_temp_dir(stem)) {}
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// "<temp>/<stem>-<pid>-<running test's name>", emptied or made afresh; the caller removes it.
inline fs::path fresh_test_dir(const std::string& stem) {
  fs::path dir = fs::temp_directory_path() /
                 (stem + "-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Writes `bytes` as the whole file, making its parent folders first.
inline void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The file's bytes; empty when it cannot be read. A read that fails midway (a /proc file of a
// process that just ended fails with ESRCH) makes the stream buffer throw, whatever the stream's
// exception mask says.
inline std::string read_file(const fs::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  } catch (const std::ios_base::failure&) {
    return "";
  }
}

// Compares `actual` with the golden file `dir`/`name`. With ZELPAR_UPDATE_GOLDEN set in the
// environment the file is written instead.
inline void expect_golden_file(const fs::path& dir, const std::string& name, const std::string& actual) {
  const fs::path path = dir / name;
  if (std::getenv("ZELPAR_UPDATE_GOLDEN")) {
    write_file(path, actual);
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << path;
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), actual) << "golden file " << name;
}

// The permission bits of `path` (0 when it cannot be read).
inline unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace test_support
