// Snapshots and reverts in a temporary project and state folder: whole checkpoints, going back
// several, the path keys, the storage folder and its clean-up, and the attempt marks of the
// model call layer, across worker threads and sibling tasks.
#include "support/async.hpp"
#include "support/files.hpp"
#include "support/zelpar_logs.hpp"
#include "support/zelpar_session.hpp"
#include "platform/runtime/runtime.hpp"
#include "zelpar/checkpoints.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/logger.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

// g++ 12 pairs Asio's coroutine-frame operator new/delete wrongly in coroutine lambdas.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using platform::Async;
using test_support::mode_of;
using test_support::read_file;
using zelpar::add_file_to_checkpoint;

// Every entry under `root`: a file's mode and bytes, a link's target, a folder's mode.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).generic_string();
    if (it->is_symlink()) {
      out[rel] = "link " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "dir " + std::to_string(mode_of(it->path()));
    } else {
      out[rel] = std::to_string(mode_of(it->path())) + " " + read_file(it->path());
    }
  }
  return out;
}

void put(const fs::path& path, const std::string& bytes, unsigned mode = 0644) {
  test_support::write_file(path, bytes);
  fs::permissions(path, static_cast<fs::perms>(mode));
}

fs::path storage_root() { return zelpar::log_directory() / "checkpoints"; }

class Checkpoints : public test_support::SessionTest {
 protected:
  Checkpoints() : SessionTest("zelpar-checkpoints") {}
  void SetUp() override {
    SessionTest::SetUp();
    zelpar::discard_checkpoints();
    put(project_ / "a.txt", "alpha\n");
    put(project_ / "ro.txt", "read only\r\n", 0444);
    put(project_ / "run.sh", "#!/bin/sh\necho hi\n", 0755);
    put(project_ / "sub/keep.txt", "kept");
  }
  void TearDown() override {
    zelpar::discard_checkpoints();
    SessionTest::TearDown();
  }
  // This project's storage folder: the one holding this process's lock (a store for another
  // project root goes when the root changes).
  fs::path project_storage() {
    const std::string mine = std::to_string(::getpid()) + "-";
    for (const auto& d : fs::directory_iterator(storage_root())) {
      for (const auto& inner : fs::directory_iterator(d.path())) {
        const std::string name = inner.path().filename().string();
        if (name.rfind(mine, 0) == 0 && inner.path().extension() == ".lock") return d.path();
      }
    }
    return {};
  }
};

TEST_F(Checkpoints, RevertRestoresModifiedCreatedAndDeletedFilesExactly) {
  const auto before = tree(project_);
  zelpar::create_new_checkpoint(std::vector<std::string>{"a.txt", "./ro.txt", "sub/../run.sh"});
  add_file_to_checkpoint("sub/keep.txt");
  add_file_to_checkpoint("new/deep/n.txt");  // does not exist yet
  put(project_ / "a.txt", "changed");
  add_file_to_checkpoint("a.txt");  // a second add keeps the first snapshot
  put(project_ / "a.txt", "changed twice");
  fs::permissions(project_ / "ro.txt", fs::perms(0600));
  put(project_ / "ro.txt", "now writable", 0600);
  fs::remove(project_ / "run.sh");
  fs::remove_all(project_ / "sub");
  put(project_ / "new/deep/n.txt", "created");

  zelpar::revert_to_checkpoint();
  EXPECT_EQ(tree(project_), before);
  EXPECT_FALSE(fs::exists(project_ / "new"));  // the folders made for the new file went too

  // The checkpoint stays current: a second round of changes reverts to the same state.
  put(project_ / "a.txt", "again");
  zelpar::revert_to_checkpoint();
  EXPECT_EQ(tree(project_), before);
}

TEST_F(Checkpoints, StorageIsPrivateAndOutsideTheProject) {
  zelpar::create_new_checkpoint(std::vector<std::string>{"a.txt"});
  zelpar::record_file_change("a.txt", "alpha\n", "beta\n");
  const fs::path project = project_storage();
  ASSERT_FALSE(project.empty());
  EXPECT_EQ(mode_of(storage_root()), 0700u);
  EXPECT_EQ(mode_of(project), 0700u);
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(project)) {
    EXPECT_EQ(mode_of(e.path()), e.is_directory() ? 0700u : 0600u) << e.path();
    files += e.is_regular_file() ? 1 : 0;
  }
  EXPECT_GE(files, 3);  // the lock, the snapshot, the change record
  for (const auto& e : fs::recursive_directory_iterator(project_)) {
    EXPECT_EQ(e.path().filename().string().find("zelpar-"), std::string::npos) << e.path();
  }
  auto changes = zelpar::recorded_changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].path, "a.txt");
  EXPECT_EQ(changes[0].old_text, "alpha\n");
  EXPECT_EQ(changes[0].new_text, "beta\n");

  // Discarding leaves only the instance's lock and empty folder.
  zelpar::discard_checkpoints();
  int left = 0;
  for (const auto& e : fs::recursive_directory_iterator(project)) {
    left += e.is_regular_file() && e.path().extension() != ".lock" ? 1 : 0;
  }
  EXPECT_EQ(left, 0);
  EXPECT_TRUE(zelpar::recorded_changes().empty());
  // With nothing recorded a revert does nothing.
  put(project_ / "a.txt", "kept after discard");
  zelpar::revert_to_checkpoint();
  EXPECT_EQ(read_file(project_ / "a.txt"), "kept after discard");
}

TEST_F(Checkpoints, AnAddWithoutACheckpointOpensOne) {
  add_file_to_checkpoint("a.txt");
  put(project_ / "a.txt", "changed");
  zelpar::revert_to_checkpoint();
  EXPECT_EQ(read_file(project_ / "a.txt"), "alpha\n");
}

TEST_F(Checkpoints, RevertBackToReturnsEveryFileToItsStateAtTheNamedCheckpoint) {
  const auto first = zelpar::create_new_checkpoint(std::vector<std::string>{"a.txt"});
  put(project_ / "a.txt", "after first");
  const auto second = zelpar::create_new_checkpoint(std::vector<std::string>{"run.sh"});
  add_file_to_checkpoint("a.txt");
  put(project_ / "a.txt", "after second");
  fs::remove(project_ / "run.sh");
  const auto third = zelpar::create_new_checkpoint();
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  add_file_to_checkpoint("c.txt");
  put(project_ / "c.txt", "new in third");
  add_file_to_checkpoint("a.txt");
  put(project_ / "a.txt", "after third");

  zelpar::revert_back_to(second);
  EXPECT_EQ(read_file(project_ / "a.txt"), "after first");
  EXPECT_EQ(read_file(project_ / "run.sh"), "#!/bin/sh\necho hi\n");
  EXPECT_FALSE(fs::exists(project_ / "c.txt"));
  // The third checkpoint is gone: going back to it is an error that changes nothing.
  EXPECT_THROW(zelpar::revert_back_to(third), zelpar::ZelparError);
  EXPECT_EQ(read_file(project_ / "a.txt"), "after first");

  zelpar::revert_back_to(first);
  EXPECT_EQ(read_file(project_ / "a.txt"), "alpha\n");
}

TEST_F(Checkpoints, PathKeysAndContainment) {
  const fs::path outside = test_support::make_temp_dir("zelpar-outside");
  put(outside / "secret.txt", "secret");
  fs::create_symlink(outside / "secret.txt", project_ / "out-link");
  fs::create_symlink(outside, project_ / "out-dir");
  fs::create_symlink("a.txt", project_ / "in-link");
  struct Case {
    std::string path;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {"a.txt", "a.txt"},
      {"./a.txt", "a.txt"},
      {"sub/../a.txt", "a.txt"},
      {(project_ / "sub/keep.txt").string(), "sub/keep.txt"},
      {"sub//keep.txt", "sub/keep.txt"},
      {"missing/file.txt", "missing/file.txt"},
      {"in-link", "in-link"},
      {"../x.txt", std::nullopt},
      {(outside / "secret.txt").string(), std::nullopt},
      {"out-link", std::nullopt},
      {"out-dir/secret.txt", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = zelpar::_validate_project_filepath(project_, c.path);
    ASSERT_EQ(got.has_value(), c.key.has_value()) << c.path;
    if (got) {
      EXPECT_EQ(got->first, *c.key) << c.path;
      EXPECT_EQ(got->second, project_ / *c.key) << c.path;
    }
  }

  EXPECT_THROW(add_file_to_checkpoint("../x.txt"), zelpar::ZelparError);
  EXPECT_THROW(add_file_to_checkpoint("out-dir/secret.txt"), zelpar::ZelparError);
  test_support::LogCapture log{{"zelpar.checkpoints"}};
  zelpar::create_new_checkpoint(std::vector<std::string>{"../x.txt", "a.txt"});
  EXPECT_TRUE(log.has(spdlog::level::warn, "Skipping '../x.txt' for the checkpoint"));
  put(project_ / "a.txt", "changed");
  zelpar::revert_to_checkpoint();
  EXPECT_EQ(read_file(project_ / "a.txt"), "alpha\n");
  fs::remove_all(outside);
}

TEST_F(Checkpoints, ARevertNeverWritesThroughALinkThatLeavesTheRoot) {
  const fs::path outside = test_support::make_temp_dir("zelpar-outside");
  put(outside / "keep.txt", "outside");
  zelpar::create_new_checkpoint(std::vector<std::string>{"sub/keep.txt", "a.txt"});
  // The folder is swapped for a link out of the project after the snapshot.
  fs::remove_all(project_ / "sub");
  fs::create_symlink(outside, project_ / "sub");
  put(project_ / "a.txt", "changed");
  EXPECT_THROW(zelpar::revert_to_checkpoint(), zelpar::ZelparError);
  EXPECT_EQ(read_file(outside / "keep.txt"), "outside");
  EXPECT_EQ(read_file(project_ / "a.txt"), "alpha\n");  // the rest is still restored
  fs::remove_all(outside);
}

TEST_F(Checkpoints, StartUpCleanUpKeepsOnlyRunningInstances) {
  zelpar::create_new_checkpoint(std::vector<std::string>{"a.txt"});
  const fs::path project = project_storage();
  ASSERT_FALSE(project.empty());
  // Left by an earlier process: a folder with its (unlocked) lock file, and one without.
  put(project / "1-dead/3", "old snapshot", 0600);
  put(project / "1-dead.lock", "", 0600);
  put(project / "2-nolock/1", "old", 0600);
  // Another running instance holds its lock.
  put(project / "3-live/1", "live", 0600);
  put(project / "3-live.lock", "", 0600);
  int fd = ::open((project / "3-live.lock").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);

  zelpar::cleanup_checkpoints_on_startup();
  EXPECT_FALSE(fs::exists(project / "1-dead"));
  EXPECT_FALSE(fs::exists(project / "1-dead.lock"));
  EXPECT_FALSE(fs::exists(project / "2-nolock"));
  EXPECT_TRUE(fs::exists(project / "3-live/1"));
  EXPECT_TRUE(fs::exists(project / "3-live.lock"));
  ::close(fd);
  // This instance's own checkpoint survives.
  put(project_ / "a.txt", "changed");
  zelpar::revert_to_checkpoint();
  EXPECT_EQ(read_file(project_ / "a.txt"), "alpha\n");

  // Once the other instance is gone, the next start removes its folder too.
  zelpar::cleanup_checkpoints_on_startup();
  EXPECT_FALSE(fs::exists(project / "3-live"));
}

std::string hex(const std::string& text) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) out += std::string{digits[c >> 4], digits[c & 15]};
  return out;
}

// The record of a revert that an earlier process did not finish: the start puts back what it
// can; a step that fails keeps the folder, its record and its copies (also from the clean-up)
// until a later start gets through, and a record that cannot be read is kept the same way.
TEST_F(Checkpoints, AnInterruptedRevertThatCannotFinishKeepsItsSnapshots) {
  zelpar::create_new_checkpoint();
  const fs::path project = project_storage();
  ASSERT_FALSE(project.empty());
  const std::string real_root = fs::canonical(project_).string();
  put(project / "5-dead/1", "developer's a", 0600);
  put(project / "5-dead/2", "developer's keep", 0600);
  put(project / "5-dead.lock", "", 0600);
  put(project / "5-dead/revert.journal",
      "zelpar revert 1\nroot " + hex(real_root) + "\nfile " + hex("a.txt") + " 1 13 420\nfile " +
          hex("sub/keep.txt") + " 2 16 384\nabsent " + hex("sub/made/new.txt") + " " + hex("sub/made") + "\nend\n",
      0600);
  put(project / "6-torn/revert.journal", "zelpar revert 1\nroot " + hex(real_root) + "\nfile ", 0600);
  put(project_ / "sub/made/new.txt", "the model's");
  fs::remove(project_ / "a.txt");
  fs::create_directories(project_ / "a.txt");  // a file cannot be put back over a folder

  zelpar::ResumedReverts first = zelpar::resume_interrupted_reverts();
  EXPECT_EQ(first.restored, (std::vector<std::string>{"sub/keep.txt", "sub/made/new.txt"}));
  ASSERT_EQ(first.failures.size(), 2u);
  std::sort(first.failures.begin(), first.failures.end());  // the folders come in any order
  EXPECT_EQ(first.failures[0].rfind("a.txt: Cannot restore 'a.txt': ", 0), 0u) << first.failures[0];
  EXPECT_EQ(first.failures[1], "the record in '" + (project / "6-torn").string() + "' cannot be read");
  EXPECT_EQ(read_file(project_ / "sub/keep.txt"), "developer's keep");
  EXPECT_EQ(mode_of(project_ / "sub/keep.txt"), 0600u);
  EXPECT_FALSE(fs::exists(project_ / "sub/made"));
  zelpar::cleanup_checkpoints_on_startup();
  EXPECT_TRUE(fs::exists(project / "5-dead/revert.journal"));
  EXPECT_TRUE(fs::exists(project / "5-dead/1"));
  EXPECT_TRUE(fs::exists(project / "6-torn/revert.journal"));

  fs::remove(project_ / "a.txt");
  fs::remove_all(project / "6-torn");
  zelpar::ResumedReverts second = zelpar::resume_interrupted_reverts();
  EXPECT_EQ(second.restored, (std::vector<std::string>{"a.txt", "sub/keep.txt", "sub/made/new.txt"}));
  EXPECT_TRUE(second.failures.empty());
  EXPECT_EQ(read_file(project_ / "a.txt"), "developer's a");
  EXPECT_EQ(mode_of(project_ / "a.txt"), 0644u);
  EXPECT_FALSE(fs::exists(project / "5-dead"));
  EXPECT_FALSE(fs::exists(project / "5-dead.lock"));
}

// A copy that is not the size its record says puts nothing back.
TEST_F(Checkpoints, AnInterruptedRevertLeavesAFileWhoseCopyIsDamaged) {
  zelpar::create_new_checkpoint();
  const fs::path project = project_storage();
  put(project / "7-dead/1", "short", 0600);
  put(project / "7-dead/revert.journal",
      "zelpar revert 1\nroot " + hex(fs::canonical(project_).string()) + "\nfile " + hex("a.txt") +
          " 1 4096 420\nend\n",
      0600);
  put(project_ / "a.txt", "the model's");
  zelpar::ResumedReverts resumed = zelpar::resume_interrupted_reverts();
  EXPECT_TRUE(resumed.restored.empty());
  EXPECT_EQ(resumed.failures, (std::vector<std::string>{"a.txt: its snapshot is damaged."}));
  EXPECT_EQ(read_file(project_ / "a.txt"), "the model's");
  EXPECT_TRUE(fs::exists(project / "7-dead/1"));
}

// ---- attempt marks -------------------------------------------------------------------------

// A tool's change made on a worker thread, as the tool-call runner runs plain tools.
Async<void> edit_on_worker(std::string rel, std::string bytes, fs::path root) {
  auto edit = [rel, bytes, root] {
    add_file_to_checkpoint(rel);
    test_support::write_file(root / rel, bytes);
  };
  co_await rt::to_thread(edit);
}

Async<void> revert_on_worker(const zelpar::AttemptMark& mark) {
  auto restore = [&mark] { zelpar::revert_attempt(mark); };
  co_await rt::to_thread(restore);
}

TEST_F(Checkpoints, AMarkRestoresOnlyWhatItsAttemptChanged) {
  rt::run([this]() -> Async<void> {
    zelpar::create_new_checkpoint();
    co_await edit_on_worker("a.txt", "before the mark", project_);
    {
      zelpar::AttemptMark mark = zelpar::begin_attempt();
      co_await edit_on_worker("sub/keep.txt", "attempt", project_);
      co_await edit_on_worker("made/by/attempt.txt", "new", project_);
      // A task started inside the attempt shares its mark.
      auto child = [this]() -> Async<void> { co_await edit_on_worker("run.sh", "child", project_); };
      rt::Task t = rt::start_task(child(), "child tool");
      co_await t.wait();
      co_await revert_on_worker(mark);
    }
    // The closed mark no longer collects.
    co_await edit_on_worker("ro.txt", "after the mark", project_);
  }());
  EXPECT_EQ(read_file(project_ / "a.txt"), "before the mark");
  EXPECT_EQ(read_file(project_ / "sub/keep.txt"), "kept");
  EXPECT_EQ(read_file(project_ / "run.sh"), "#!/bin/sh\necho hi\n");
  EXPECT_FALSE(fs::exists(project_ / "made"));
  EXPECT_EQ(read_file(project_ / "ro.txt"), "after the mark");
  // The goal's checkpoint still holds everything from before.
  zelpar::revert_to_checkpoint();
  EXPECT_EQ(read_file(project_ / "a.txt"), "alpha\n");
  EXPECT_EQ(read_file(project_ / "ro.txt"), "read only\r\n");
}

TEST_F(Checkpoints, NestedMarksRestoreTheirOwnSpan) {
  test_support::LogCapture log{{"zelpar.checkpoints"}};
  rt::run([this]() -> Async<void> {
    zelpar::AttemptMark outer = zelpar::begin_attempt();
    co_await edit_on_worker("a.txt", "outer", project_);
    {
      zelpar::AttemptMark inner = zelpar::begin_attempt();
      co_await edit_on_worker("a.txt", "inner", project_);
      co_await edit_on_worker("sub/keep.txt", "inner", project_);
      co_await revert_on_worker(inner);
      EXPECT_EQ(read_file(project_ / "a.txt"), "outer");
      EXPECT_EQ(read_file(project_ / "sub/keep.txt"), "kept");
      // An empty mark does no file work at all.
      zelpar::AttemptMark empty = zelpar::begin_attempt();
      co_await revert_on_worker(empty);
    }
    co_await revert_on_worker(outer);
  }());
  EXPECT_EQ(read_file(project_ / "a.txt"), "alpha\n");
  int restores = 0;
  for (const auto& t : log.at(spdlog::level::info)) restores += t.rfind("Restored", 0) == 0 ? 1 : 0;
  EXPECT_EQ(restores, 2);
}

TEST_F(Checkpoints, ASiblingTasksFailedAttemptLeavesTheOtherCallsFiles) {
  rt::run([this]() -> Async<void> {
    auto both_open = std::make_shared<int>(0);
    auto both_edited = std::make_shared<int>(0);
    auto call = [this, both_open, both_edited](std::string rel, bool fails) -> Async<void> {
      zelpar::AttemptMark mark = zelpar::begin_attempt();
      ++*both_open;
      while (*both_open < 2) co_await rt::sleep(0.002);
      co_await edit_on_worker(rel, "changed by " + rel, project_);
      ++*both_edited;
      if (fails) {
        while (*both_edited < 2) co_await rt::sleep(0.002);  // the other call's tool has run
        co_await revert_on_worker(mark);
      }
    };
    rt::Task failing = rt::start_task(call("a.txt", true), "failing call");
    rt::Task answering = rt::start_task(call("sub/keep.txt", false), "answering call");
    co_await failing.wait();
    co_await answering.wait();
  }());
  EXPECT_EQ(read_file(project_ / "a.txt"), "alpha\n");
  EXPECT_EQ(read_file(project_ / "sub/keep.txt"), "changed by sub/keep.txt");
}

// As a benchmark's static session does: made before the module's own state, so destroyed
// after it, it calls in while the program exits.
[[noreturn]] void checkpoint_then_exit(const fs::path& base) {
  static struct LateCaller {
    ~LateCaller() {
      zelpar::discard_checkpoints();
      zelpar::revert_to_checkpoint();
      EXPECT_TRUE(zelpar::recorded_changes().empty());
    }
  } late;
  ::setenv("XDG_STATE_HOME", (base / "state").c_str(), 1);
  zelpar::get_project_state().project_root = base / "project";
  put(base / "project/a.txt", "alpha\n");
  zelpar::create_new_checkpoint(std::vector<std::string>{"a.txt"});
  zelpar::record_file_change("a.txt", "alpha\n", "beta\n");
  std::exit(0);
}

TEST(CheckpointsAtExit, ACallDuringExitFindsTheModuleIntactAndTheStoreIsGone) {
  // A fresh process, so that nothing but this test has touched the module before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* given = std::getenv("ZELPAR_CHECKPOINT_EXIT_BASE");
  const fs::path base = given ? fs::path(given) : test_support::make_temp_dir("zelpar-checkpoint-exit");
  ::setenv("ZELPAR_CHECKPOINT_EXIT_BASE", base.c_str(), 1);
  EXPECT_EXIT(checkpoint_then_exit(base), ::testing::ExitedWithCode(0), "");
  ::unsetenv("ZELPAR_CHECKPOINT_EXIT_BASE");
  // The project's storage folder stays, empty: the instance folder and its lock went at exit.
  const fs::path storage = base / "state/zelpar/checkpoints";
  ASSERT_TRUE(fs::is_directory(storage));
  std::vector<std::string> left;
  for (const auto& project : fs::directory_iterator(storage)) {
    for (const auto& e : fs::directory_iterator(project.path())) left.push_back(e.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{});
  fs::remove_all(base);
}

}  // namespace
