// Completion marks written into real goal files: fixtures of input bytes, ordinals and the
// expected bytes; files left alone when nothing changes; files that cannot be read or written
// (also as a user without the rights, since CI runs as root); a write failing half-way; the
// file's mode and a link written through.
#include "support/files.hpp"
#include "support/unprivileged.hpp"
#include "support/zelpar_logs.hpp"
#include "zelpar/fembrick.hpp"
#include "zelpar/hurnolt.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>

namespace goal_files_test {
namespace {

namespace fs = std::filesystem;
using test_support::LogCapture;
using test_support::read_file;
using test_support::write_file;
using zelpar::Json;

// Each test gets a fresh temporary folder and path_ names goals.md inside it; the tests call
// zelpar::_update_completion_file and judge it only by the bytes left on disk and by the warnings
// it logged.
class Marks : public ::testing::Test {
 protected:
  // The warnings the update logged.
  static std::vector<std::string> warnings(const LogCapture& log) {
    // Keeps only warn-level lines from the zelpar.fembrick logger, so debug lines or other loggers
    // never change the counts the tests compare.
    std::vector<std::string> out;
    for (const auto& line : log.lines())
      if (line.logger == "zelpar.fembrick" && line.level == spdlog::level::warn) out.push_back(line.text);
    return out;
  }
  // True when every line begins with prefix, and so also true for an empty list.
  static bool starts_with_each(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const auto& l : lines)
      if (!l.starts_with(prefix)) return false;
    return true;
  }
  // The files in the folder, by name.
  std::vector<std::string> folder_names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename());
    // Directory iteration order is unspecified, so sorting the names lets a test compare them with
    // an exact list.
    std::sort(names.begin(), names.end());
    return names;
  }

  test_support::TempDir dir_{"zelpar-goal-marks"};
  // Initialised after dir_ because members are built in declaration order; declaring path_ first
  // would read dir_ before it exists.
  fs::path path_ = dir_.path() / "goals.md";
};

// Every row rewrites the same path_ before running, so rows do not depend on each other.
TEST_F(Marks, Fixtures) {
  struct Row {
    const char* what;
    std::string input;
    std::vector<long long> ordinals;
    std::string expected;
    // Expected count of warn lines from the update; rows that leave it out expect none.
    int warnings = 0;
  };
  // A goal that gets marked has its whole open status line replaced by this text, whatever its
  // spacing and capitals were, while the line's own terminator stays; the first row shows "  - [ ]
  // **complete** " ending in CR LF becoming this line plus CR LF.
  const std::string done = " - [X] **Complete**";
  // Ordinals count goal markers from 0 in file order. In the row with {-1, 1, 1, 2, 99} and two
  // goals, only 1 is in range, so the second goal is marked once and -1, 2 and 99 are dropped
  // without a warning.
  const Row rows[] = {
      {"an open status line ending in CR LF; other lines and their terminators unchanged",
       "# ===EPIC===\nE\r# ===GOAL===\r\n  - [ ]   **complete** \r\n\r\nA\n# ===GOAL===\r\nB",
       {0},
       "# ===EPIC===\nE\r# ===GOAL===\r\n" + done + "\r\n\r\nA\n# ===GOAL===\r\nB"},
      {"checked lines are kept as written",
       "# ===GOAL===\n  -  [ x ]  **COMPLETE**\nA\n# ===GOAL===\n- [X] **complete**\nB\n",
       {0, 1},
       "# ===GOAL===\n  -  [ x ]  **COMPLETE**\nA\n# ===GOAL===\n- [X] **complete**\nB\n"},
      {"a marker without a status line gets one directly below it",
       "# ===GOAL===\n\nA\n\n# ===GOAL===\r\nB\r\n",
       {0, 1},
       "# ===GOAL===\n" + done + "\n\nA\n\n# ===GOAL===\r\n" + done + "\r\nB\r\n"},
      {"the single unterminated marker line", "# ===GOAL===", {0}, "# ===GOAL===\n" + done},
      {"an unterminated last marker in a CR LF file",
       "# ===GOAL===\r\n- [ ] **Complete**\r\nA\r\n# ===GOAL===",
       {1},
       "# ===GOAL===\r\n- [ ] **Complete**\r\nA\r\n# ===GOAL===\r\n" + done},
      {"an unterminated last marker in a CR file", "A\r# ===GOAL===", {0}, "A\r# ===GOAL===\r" + done},
      {"empty and tab-only brackets are open status lines and are replaced",
       "# ===GOAL===\n- [] **Complete**\nA\n# ===GOAL===\n\n- [\t] **Complete**\nB\n",
       {0, 1},
       "# ===GOAL===\n" + done + "\nA\n# ===GOAL===\n\n" + done + "\nB\n"},
      {"epic markers are not counted",
       "# ===EPIC===\nE\n# ===GOAL===\nA\n# ===EPIC===\n#===goal===\nB\n",
       {1},
       "# ===EPIC===\nE\n# ===GOAL===\nA\n# ===EPIC===\n#===goal===\n" + done + "\nB\n"},
      {"negative, repeated and out-of-range ordinals; the others still apply",
       "# ===GOAL===\nA\n# ===GOAL===\nB\n",
       {-1, 1, 1, 2, 99},
       "# ===GOAL===\nA\n# ===GOAL===\n" + done + "\nB\n"},
      {"a form feed before a marker on a line of its own: counted as the loader counts",
       "# ===GOAL===\nA\fmore\n\f# ===GOAL===\nB\n",
       {1},
       "# ===GOAL===\nA\fmore\n\f# ===GOAL===\n" + done + "\nB\n"},
      {"a marker behind text and a form feed is counted but not edited",
       "# ===GOAL===\nA\f# ===GOAL===\n- [ ] **Complete**\nB\n# ===GOAL===\nC\n",
       {1, 2},
       "# ===GOAL===\nA\f# ===GOAL===\n- [ ] **Complete**\nB\n# ===GOAL===\n" + done + "\nC\n",
       1},
      {"a status line behind a line separator on the marker's line is not edited",
       "# ===GOAL===\xe2\x80\xa8- [ ] **Complete**\nA\n", {0},
       "# ===GOAL===\xe2\x80\xa8- [ ] **Complete**\nA\n", 1},
      {"a status line sharing its line with text: only the status part is replaced",
       "# ===GOAL===\n\x0b- [ ] **Complete**\fA\n", {0}, "# ===GOAL===\n\x0b" + done + "\fA\n"},
      {"an invalid mark is no status line", "# ===GOAL===\n- [maybe] **Complete**\n", {0},
       "# ===GOAL===\n" + done + "\n- [maybe] **Complete**\n"},
      {"a byte-order mark stays, and its line is no marker", "\xef\xbb\xbf# ===GOAL===\nA\n# ===GOAL===\nB",
       {0}, "\xef\xbb\xbf# ===GOAL===\nA\n# ===GOAL===\n" + done + "\nB"},
  };
  // SCOPED_TRACE names the row in any failure, because all rows run inside one test.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    write_file(path_, row.input);
    // A new capture for each row, so a row's warning count holds only that row's warnings.
    LogCapture log({"zelpar.fembrick"});
    zelpar::_update_completion_file(path_, row.ordinals);
    EXPECT_EQ(read_file(path_), row.expected);
    EXPECT_EQ(warnings(log).size(), static_cast<std::size_t>(row.warnings)) << ::testing::PrintToString(warnings(log));
    // The loader agrees: every goal the update could mark reads as complete.
    if (row.warnings == 0 && row.what != std::string("an invalid mark is no status line")) {
      // A second check through the loader, run only for rows with no warnings and not for the
      // invalid-mark row, which is excluded by its description.
      const Json set = zelpar::hurnolt(path_);
      for (const Json& goal : set["goals"]) {
        // _source_ordinal ties each loaded goal back to the ordinal the update used, so this
        // checks that both sides count markers the same way.
        const long long ordinal = goal["_source_ordinal"];
        // Membership only, so repeated or out-of-range ordinals change nothing here; goals not
        // listed are not checked either way.
        const bool listed = std::count(row.ordinals.begin(), row.ordinals.end(), ordinal) > 0;
        if (listed) {
          EXPECT_TRUE(goal["complete"].get<bool>()) << goal.dump();
        }
      }
    }
  }
}

// With no ordinals, even a path that does not exist must log no warning.
TEST_F(Marks, NothingToChangeLeavesTheFileAlone) {
  // No ordinals: the file is not even opened, so a missing one says nothing.
  {
    LogCapture log({"zelpar.fembrick"});
    zelpar::_update_completion_file(dir_.path() / "missing.md", {});
    EXPECT_TRUE(warnings(log).empty());
  }
  // Every listed goal already checked: not rewritten, the modification time stays.
  write_file(path_, "# ===GOAL===\n- [x] **Complete**\nA\n");
  // Moving the time an hour back means a rewrite happening in the same second would still show up
  // as a changed time.
  const fs::file_time_type old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(path_, old_time);
  // A rewrite that replaces the file gives it a new inode, so the inode check catches a
  // replacement that happened to keep the old time.
  const auto inode = [&] {
    struct stat st {};
    ::stat(path_.c_str(), &st);
    return st.st_ino;
  };
  const auto before = inode();
  // Ordinal 0 is already checked and 7 is out of range, so neither one may lead to a write.
  zelpar::_update_completion_file(path_, {0, 7});
  EXPECT_EQ(fs::last_write_time(path_), old_time);
  EXPECT_EQ(inode(), before);
}

// A missing path, a folder and a file that is not valid UTF-8 must each give exactly one read
// warning that names the file.
TEST_F(Marks, UnreadableFilesGiveOneWarningEach) {
  const fs::path not_utf8 = dir_.path() / "latin1.md";
  write_file(not_utf8, "# ===GOAL===\nCaf\xe9\n");
  for (const fs::path& p : {dir_.path() / "missing.md", dir_.path(), not_utf8}) {
    SCOPED_TRACE(p);
    LogCapture log({"zelpar.fembrick"});
    zelpar::_update_completion_file(p, {0});
    const auto lines = warnings(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Unable to read completion file ")) << lines[0];
    EXPECT_NE(lines[0].find(p.filename().string()), std::string::npos) << lines[0];
  }
  // A failed read must neither create the missing file nor rewrite the file with bad bytes.
  EXPECT_FALSE(fs::exists(dir_.path() / "missing.md"));
  EXPECT_EQ(read_file(not_utf8), "# ===GOAL===\nCaf\xe9\n");

  // The check below needs a user without the rights, because root can read a file whatever its
  // mode says.
  if (auto why = test_support::unprivileged_unavailable()) GTEST_SKIP() << *why;
  write_file(path_, "# ===GOAL===\nA\n");
  // Write permission without read permission, so the failure comes at reading, and the message
  // ends in the system's error text.
  fs::permissions(path_, fs::perms::owner_write);
  test_support::run_unprivileged(
      [&] {
        LogCapture log({"zelpar.fembrick"});
        zelpar::_update_completion_file(path_, {0});
        const auto lines = warnings(log);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "Unable to read completion file " + path_.string() + ": Permission denied");
      },
      {dir_.path()});
}

TEST_F(Marks, UnwritableFilesAndFoldersAreLeftUnchanged) {
  if (auto why = test_support::unprivileged_unavailable()) GTEST_SKIP() << *why;
  // Both cases below must fail at writing and leave this text exactly as it was.
  const std::string text = "# ===GOAL===\n- [ ] **Complete**\nA\n";
  // A read-only file in a writable folder: the rename alone would replace it.
  write_file(path_, text);
  fs::permissions(path_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // A writable file in a read-only folder: no temporary file can be made beside it.
  const fs::path locked = dir_.path() / "locked";
  // The file is written while the folder can still be written to; the folder is locked afterwards.
  write_file(locked / "goals.md", text);
  test_support::run_unprivileged(
      [&] {
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
        for (const fs::path& p : {path_, locked / "goals.md"}) {
          SCOPED_TRACE(p);
          LogCapture log({"zelpar.fembrick"});
          zelpar::_update_completion_file(p, {0});
          const auto lines = warnings(log);
          ASSERT_EQ(lines.size(), 1u);
          // The message names the full path and then the error, which differs between the two
          // cases and so is not compared.
          EXPECT_TRUE(lines[0].starts_with("Unable to write completion file " + p.string() + ": "))
              << lines[0];
          EXPECT_EQ(read_file(p), text);
        }
        // The locked folder still holds only goals.md, so no temporary file was left in it.
        EXPECT_EQ(std::distance(fs::directory_iterator(locked), fs::directory_iterator()), 1);
      },
      {dir_.path()});
}

// Lets every write through until the first, which fails as a full disk does.
struct FullDisk : platform::json::FileOps {
  // Fails every call, setting errno to ENOSPC so the update's error text reads "No space left on
  // device".
  ssize_t write(int, const void*, std::size_t) override {
    errno = ENOSPC;
    return -1;
  }
};

TEST_F(Marks, AFailedWriteLeavesTheFileIntact) {
  const std::string text = "# ===GOAL===\n- [ ] **Complete**\nA\n# ===GOAL===\nB\n";
  write_file(path_, text);
  FullDisk full;
  LogCapture log({"zelpar.fembrick"});
  // The third argument hands the update these file operations in place of the usual ones.
  zelpar::_update_completion_file(path_, {0, 1}, full);
  EXPECT_EQ(read_file(path_), text);
  const auto lines = warnings(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Unable to write completion file " + path_.string() + ": No space left on device");
  EXPECT_EQ(folder_names(), std::vector<std::string>{"goals.md"});  // no temporary file left
}

TEST_F(Marks, TheModeIsKeptAndALinkIsWrittenThrough) {
  write_file(path_, "# ===GOAL===\nA\n");
  fs::permissions(path_, fs::perms(0640));
  const fs::path link = dir_.path() / "link.md";
  // The link target is relative, so it resolves against the link's own folder, which is dir_.
  fs::create_symlink("goals.md", link);
  zelpar::_update_completion_file(link, {0});
  // The link is still a link, so the update wrote through to its target instead of putting a plain
  // file where the link was.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(path_), "# ===GOAL===\n - [X] **Complete**\nA\n");
  // Mode 0640 survives even though the file's content was rewritten.
  EXPECT_EQ(test_support::mode_of(path_), 0640u);
}

}  // namespace
}  // namespace goal_files_test
