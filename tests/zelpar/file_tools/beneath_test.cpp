// Resolving beneath a root folder and replacing files in an open folder, with openat2() first
// and with the step-by-step walk alone (where openat2() is missing): in-root links followed to
// the real entry, every way out refused, missing folders reported and made beneath, and no
// temporary file left by a write that fails at any step.
#include "support/files.hpp"
#include "platform/json/beneath.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::json::BeneathEntry;
using platform::json::resolve_beneath;

class Beneath : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The switch outlives the test, so TearDown turns openat2() back on for whatever runs next.
    // The instantiation below runs every test of this fixture twice: once with openat2() allowed
    // and once with the step-by-step walk only.
    platform::json::detail::set_openat2_enabled(GetParam());
    // root_ holds dir/file.txt, dir/sub and plain, a file whose use as a folder must give ENOTDIR.
    // It also holds links that stay inside (in-rel, in-abs, file-link, chain, dir/back) and links
    // that lead out (dir/escape, out-rel, out-abs). loop names itself and dangling points into a
    // missing folder. outside_ holds only x.
    root_ = dir_.path() / "root";
    outside_ = dir_.path() / "outside";
    test_support::write_file(root_ / "dir/file.txt", "file");
    test_support::write_file(root_ / "plain", "plain");
    test_support::write_file(outside_ / "x", "outside");
    fs::create_directories(root_ / "dir/sub");
    // in-rel is relative and in-abs is absolute, yet both name the same folder inside root_, so
    // each must resolve to dir.
    fs::create_symlink("dir", root_ / "in-rel");
    fs::create_symlink(root_ / "dir", root_ / "in-abs");
    fs::create_symlink("dir/file.txt", root_ / "file-link");
    fs::create_symlink("file-link", root_ / "chain");
    // dir/back leads to root_ itself, and dir/escape leads one level above it, into the temporary
    // folder that holds both root_ and outside_.
    fs::create_symlink("..", root_ / "dir/back");
    fs::create_symlink("../..", root_ / "dir/escape");
    fs::create_symlink("../outside", root_ / "out-rel");
    fs::create_symlink(outside_, root_ / "out-abs");
    fs::create_symlink("loop", root_ / "loop");
    // The target's folder gone does not exist, so following dangling reports gone as missing
    // instead of failing.
    fs::create_symlink("gone/new.txt", root_ / "dangling");
  }
  void TearDown() override { platform::json::detail::set_openat2_enabled(true); }

  test_support::TempDir dir_{"zelpar-beneath"};
  fs::path root_;
  fs::path outside_;
};

// Commas go only between parts, so {"a","b"} gives "a,b" and an empty vector gives "".
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

TEST_P(Beneath, ResolvesToTheRealEntryAndNeverOutOfTheRoot) {
  struct Case {
    std::string rel;
    bool follow_last;
    // "real_path|name|missing|link" for an entry, "errno N" for a failure
    std::string expected;
  };
  // 300 bytes is more than the 255-byte name limit of common Linux file systems, so it is refused
  // with ENAMETOOLONG, even after a missing folder.
  const std::string long_name(300, 'n');
  // Traces: "dir/a/b/c.txt" holds dir with a and b missing and c.txt to make. "file-link" followed
  // gives the target's path with through_last_link set, while unfollowed it names the link itself.
  // "dir/../../root/dir" comes back into root_ by name but passes through its parent on the way,
  // so it gets EXDEV.
  const std::vector<Case> cases = {
      {"dir/file.txt", true, "dir/file.txt|file.txt||"},
      {"./dir//file.txt", true, "dir/file.txt|file.txt||"},
      {"dir/new.txt", true, "dir/new.txt|new.txt||"},
      {"dir/a/b/c.txt", true, "dir/a/b/c.txt|c.txt|a,b|"},
      {"in-rel/file.txt", true, "dir/file.txt|file.txt||"},
      {"in-abs/sub", true, "dir/sub|sub||"},
      {"file-link", true, "dir/file.txt|file.txt||link"},
      {"file-link", false, "file-link|file-link||"},
      {"chain", true, "dir/file.txt|file.txt||link"},
      {"dir/back/dir/file.txt", true, "dir/file.txt|file.txt||"},
      {"dir/../dir/file.txt", true, "dir/file.txt|file.txt||"},
      {"dir/back", true, "|.||link"},
      {"", true, "|.||"},
      {"dangling", true, "gone/new.txt|new.txt|gone|link"},
      {"out-abs", false, "out-abs|out-abs||"},
      {"out-rel/x", true, "errno " + std::to_string(EXDEV)},
      {"out-abs/x", true, "errno " + std::to_string(EXDEV)},
      {"out-abs", true, "errno " + std::to_string(EXDEV)},
      {"dir/escape/x", true, "errno " + std::to_string(EXDEV)},
      {"..", true, "errno " + std::to_string(EXDEV)},
      {"dir/../../root/dir", true, "errno " + std::to_string(EXDEV)},
      {"loop/x", true, "errno " + std::to_string(ELOOP)},
      {"plain/x", true, "errno " + std::to_string(ENOTDIR)},
      {long_name, true, "errno " + std::to_string(ENAMETOOLONG)},
      {"dir/missing/" + long_name, true, "errno " + std::to_string(ENAMETOOLONG)},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      // A resolution that does not throw must hold an open folder descriptor, even when folders on
      // the way are still missing.
      BeneathEntry e = resolve_beneath(root_, c.rel, c.follow_last);
      EXPECT_GE(e.folder.fd(), 0);
      // Each field is flattened into the expected string form. Resolving root_ itself gives an
      // empty real_path and the name ".".
      got = e.real_path + "|" + e.name + "|" + join(e.missing) + "|" + (e.through_last_link ? "link" : "");
    } catch (const std::system_error& e) {
      // Only the errno value of the thrown error is compared, not its message.
      got = "errno " + std::to_string(e.code().value());
    }
    // The path is cut to 40 characters so that the 300-byte names do not flood the failure output.
    EXPECT_EQ(got, c.expected) << c.rel.substr(0, 40) << (c.follow_last ? "" : " (not following)");
  }
}

TEST_P(Beneath, MissingFoldersAreMadeBeneathAndALinkPlantedMeanwhileStopsIt) {
  // Resolving only lists a and b as missing. make_missing_folders then creates them under the held
  // folder and empties the list, so the write lands at the real path.
  BeneathEntry made = resolve_beneath(root_, "dir/a/b/c.txt");
  platform::json::make_missing_folders(made);
  EXPECT_TRUE(made.missing.empty());
  platform::json::atomic_write_at(made.folder, made.name, std::string_view("c"));
  EXPECT_EQ(test_support::read_file(root_ / "dir/a/b/c.txt"), "c");

  // Here dir/p is replaced by a link to outside_ after the check but before the folders are made.
  // Making them must then throw rather than create q through the link.
  BeneathEntry planted = resolve_beneath(root_, "dir/p/q/r.txt");
  ASSERT_EQ(join(planted.missing), "p,q");
  fs::create_symlink(outside_, root_ / "dir/p");  // swapped in after the check
  EXPECT_THROW(platform::json::make_missing_folders(planted), std::system_error);
  EXPECT_FALSE(fs::exists(outside_ / "q"));
}

// Each system call that atomic_write_at makes can be failed with a chosen errno. Writes that do
// not fail are capped at 3 bytes, so the caller must loop over short writes.
struct FaultyOps : platform::json::FileOps {
  enum Step { NONE, WRITE, FSYNC, RENAME } fail = NONE;
  ssize_t write(int fd, const void* data, std::size_t size) override {
    // The comma expression sets errno and then returns -1, as a failing write() would.
    if (fail == WRITE) return (errno = ENOSPC, -1);
    return FileOps::write(fd, data, std::min<std::size_t>(size, 3));
  }
  int fsync(int fd) override { return fail == FSYNC ? (errno = EIO, -1) : FileOps::fsync(fd); }
  int renameat(int a, const char* from, int b, const char* to) override {
    return fail == RENAME ? (errno = EXDEV, -1) : FileOps::renameat(a, from, b, to);
  }
};

TEST_P(Beneath, AWriteReplacesTheEntryAndLeavesNoTemporaryFileWhenAStepFails) {
  ::chmod((root_ / "dir/file.txt").c_str(), 0640);
  BeneathEntry file = resolve_beneath(root_, "dir/file.txt");
  // Each step is failed on its own. Afterwards the old content must remain and dir must list only
  // what SetUp made, which shows that the temporary file was removed.
  for (auto step : {FaultyOps::WRITE, FaultyOps::FSYNC, FaultyOps::RENAME}) {
    FaultyOps ops;
    ops.fail = step;
    EXPECT_THROW(platform::json::atomic_write_at(file.folder, file.name, "new", ops), std::system_error);
    EXPECT_EQ(test_support::read_file(root_ / "dir/file.txt"), "file") << step;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_ / "dir")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // back and escape are SetUp's links and sub is its folder, so any extra name here would be a
    // leftover temporary file.
    EXPECT_EQ(join(names), "back,escape,file.txt,sub") << step;
  }
  FaultyOps partial;  // short writes still give the whole content
  // "replacement" is 11 bytes, which arrive as writes of 3, 3, 3 and 2 bytes.
  platform::json::atomic_write_at(file.folder, file.name, "replacement", partial);
  EXPECT_EQ(test_support::read_file(root_ / "dir/file.txt"), "replacement");
  EXPECT_EQ(test_support::mode_of(root_ / "dir/file.txt"), 0640u);

  // Named without following, a link is replaced by the file, its target left alone.
  BeneathEntry link = resolve_beneath(root_, "out-abs", /*follow_last=*/false);
  // Unfollowed, the entry is root_ with the name out-abs, so the rename replaces the link itself
  // with a regular file.
  platform::json::atomic_write_at(link.folder, link.name, std::string_view("here"));
  EXPECT_FALSE(fs::is_symlink(root_ / "out-abs"));
  EXPECT_EQ(test_support::read_file(root_ / "out-abs"), "here");
  EXPECT_EQ(test_support::read_file(outside_ / "x"), "outside");
}

INSTANTIATE_TEST_SUITE_P(Modes, Beneath, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Openat2" : "StepByStep"; });

}  // namespace
