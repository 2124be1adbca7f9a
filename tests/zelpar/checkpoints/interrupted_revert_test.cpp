// A revert killed between two of its renames, then a start: the start finishes the revert from
// the snapshots before anything else, names the files put back on screen, removes that
// checkpoint folder and the temporary file the killed rename left in the project.
//
// The revert runs in a child process (this executable again, with the one disabled test below)
// that stops for good just before one of its renames and is killed there with SIGKILL.
#include "support/files.hpp"
#include "support/headless.hpp"
#include "support/zelpar_app.hpp"
#include "support/zelpar_session.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime/runtime.hpp"
#include "zelpar/checkpoints.hpp"
#include "zelpar/deployment.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/state.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// g++ 12 pairs Asio's coroutine-frame operator new/delete wrongly in coroutine lambdas.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using platform::Async;
using test_support::read_file;
using test_support::write_file;

constexpr const char* kProjectVar = "ZELPAR_TEST_REVERT_PROJECT";
constexpr const char* kModeVar = "ZELPAR_TEST_REVERT_MODE";  // "checkpoint" or "attempt"
constexpr const char* kStopped = "REVERT-STOPPED";
constexpr int kFiles = 30;
constexpr int kStopAt = 11;  // the rename the child never makes

std::string file_name(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "src/f%02d.txt", i);
  return name;
}
std::string developer_text(int i) { return "the developer's uncommitted edit " + std::to_string(i) + "\n"; }
std::string model_text(int i) { return "the model's version " + std::to_string(i) + "\n"; }
const char* const kCreatedByModel = "src/new/by_model.txt";

// Tells the test and stops for good just before the kStopAt-th rename.
struct StopBeforeRename : platform::json::FileOps {
  int count = 0;
  int renameat(int from_dir, const char* from, int to_dir, const char* to) override {
    if (++count == kStopAt) {
      std::printf("\n%s\n", kStopped);
      std::fflush(stdout);
      for (;;) ::pause();
    }
    return FileOps::renameat(from_dir, from, to_dir, to);
  }
};

// The child's part: the model's changes over the developer's files, then their revert.
TEST(InterruptedRevertChild, DISABLED_RevertUntilKilled) {
  const char* project = std::getenv(kProjectVar);
  if (!project) GTEST_SKIP() << "runs only as the child of the interrupted revert tests";
  zelpar::get_project_state().project_root = project;
  StopBeforeRename ops;
  zelpar::detail::set_revert_file_ops(&ops);
  auto change_all = [&] {
    for (int i = 0; i < kFiles; ++i) {
      zelpar::add_file_to_checkpoint(file_name(i));
      write_file(fs::path(project) / file_name(i), model_text(i));
    }
    zelpar::add_file_to_checkpoint(kCreatedByModel);
    write_file(fs::path(project) / kCreatedByModel, "new");
  };
  if (std::string(std::getenv(kModeVar)) == "attempt") {
    rt::run([&]() -> Async<void> {
      zelpar::create_new_checkpoint();
      zelpar::AttemptMark mark = zelpar::begin_attempt();
      change_all();
      zelpar::revert_attempt(mark);
      co_return;
    }());
  } else {
    zelpar::create_new_checkpoint();
    change_all();
    zelpar::revert_to_checkpoint();
  }
  ADD_FAILURE() << "the revert was never stopped";
}

class InterruptedRevert : public test_support::SessionTest,
                          public test_support::AppHarness,
                          public ::testing::WithParamInterface<const char*> {
 protected:
  InterruptedRevert() : SessionTest("zelpar-kill-midway") {}
  void SetUp() override {
    SessionTest::SetUp();
    // The child finds the same state folder, HOME and deployment through the environment.
    const fs::path deployment = home_ / "deployment.json";
    write_file(deployment, test_support::CLOSED_PORT_DEPLOYMENT);
    ::setenv("ZELPAR_DEPLOYMENT", deployment.c_str(), 1);
    zelpar::reload_deployment();
    for (int i = 0; i < kFiles; ++i) write_file(project_ / file_name(i), developer_text(i));
  }
  void TearDown() override {
    app_.reset();
    SessionTest::TearDown();
  }

  // The checkpoint folders and lock files of process `pid`, and whether each folder holds the
  // record of a revert.
  std::vector<std::string> storage_of(pid_t pid) {
    std::vector<std::string> out;
    const std::string prefix = std::to_string(pid) + "-";
    std::error_code ec;
    for (const auto& project : fs::directory_iterator(zelpar::log_directory() / "checkpoints", ec))
      for (const auto& entry : fs::directory_iterator(project.path(), ec))
        if (const std::string name = entry.path().filename().string(); name.rfind(prefix, 0) == 0)
          out.push_back(entry.path().extension() == ".lock"          ? "lock"
                        : fs::exists(entry.path() / "revert.journal") ? "folder with its record"
                                                                       : "folder");
    std::sort(out.begin(), out.end());
    return out;
  }

  // Runs the child until it stops before its rename, then kills it; its pid.
  pid_t revert_and_kill(const std::string& mode) {
    char exe[4096];
    const ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    EXPECT_GT(len, 0);
    exe[len > 0 ? len : 0] = '\0';
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::setenv(kProjectVar, project_.c_str(), 1);
      ::setenv(kModeVar, mode.c_str(), 1);
      ::unsetenv("GTEST_OUTPUT");
      ::execl(exe, exe, "--gtest_also_run_disabled_tests",
              "--gtest_filter=InterruptedRevertChild.DISABLED_RevertUntilKilled", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (output.find(kStopped) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      output.append(buf, static_cast<std::size_t>(n));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    EXPECT_NE(output.find(kStopped), std::string::npos) << output;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << output;
    return pid;
  }
};

TEST_P(InterruptedRevert, IsFinishedAtTheNextStartBeforeAnythingElse) {
  const pid_t child = revert_and_kill(GetParam());

  // Killed midway: some files are back, the rest hold the model's version, the stopped
  // rename's temporary file is in the project, and the journal is in the child's folder.
  int back = 0;
  for (int i = 0; i < kFiles; ++i) back += read_file(project_ / file_name(i)) == developer_text(i);
  EXPECT_GT(back, 0);
  EXPECT_LT(back, kFiles);
  std::vector<fs::path> left;
  for (const auto& e : fs::recursive_directory_iterator(project_))
    if (e.path().filename().string().find(".tmp." + std::to_string(child) + ".") != std::string::npos)
      left.push_back(e.path());
  EXPECT_EQ(left.size(), 1u);
  ASSERT_EQ(storage_of(child), (std::vector<std::string>{"folder with its record", "lock"}));

  std::string line;
  drive([&](platform::tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    for (const std::string& l : log_lines())
      if (l.find("revert") != std::string::npos) line += l;
  }, 400, 60);

  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(read_file(project_ / file_name(i)), developer_text(i)) << i;
  EXPECT_FALSE(fs::exists(project_ / kCreatedByModel));
  EXPECT_FALSE(fs::exists(project_ / "src/new"));
  EXPECT_EQ(line.rfind("Finished a revert that was interrupted when Zelpar last stopped; put back: ", 0), 0u)
      << line;
  for (int i = 0; i < kFiles; ++i) EXPECT_NE(line.find(file_name(i)), std::string::npos) << line;
  EXPECT_NE(line.find(kCreatedByModel), std::string::npos) << line;
  EXPECT_TRUE(storage_of(child).empty());
  for (const auto& p : left) EXPECT_FALSE(fs::exists(p)) << p;
}

INSTANTIATE_TEST_SUITE_P(Reverts, InterruptedRevert, ::testing::Values("checkpoint", "attempt"));

}  // namespace
