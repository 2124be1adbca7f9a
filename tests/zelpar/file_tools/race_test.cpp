// A second process swaps a folder of the project for a link to a folder outside, as fast as it
// can, while the tools write, read, edit and delete through that folder: nothing outside is
// ever read, written or removed, no temporary file is left anywhere, and every answer is one
// of the two the moment allows. With openat2() and with the step-by-step walk alone.
#include "support/files.hpp"
#include "support/zelpar_session.hpp"
#include "platform/json/beneath.hpp"
#include "platform/runtime/runtime.hpp"
#include "zelpar/ai/tools/tools.hpp"
#include "zelpar/checkpoints.hpp"
#include "zelpar/state.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using zelpar::Json;

// Exchanges two names in a loop until killed; only system calls, as a forked child of a
// threaded program may make.
class Swapper {
 public:
  Swapper(const fs::path& a, const fs::path& b) {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (;;) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    }
  }
  ~Swapper() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

class Race : public test_support::SessionTest, public ::testing::WithParamInterface<bool> {
 protected:
  Race() : SessionTest("zelpar-race") {}
  void SetUp() override {
    SessionTest::SetUp();
    platform::json::detail::set_openat2_enabled(GetParam());
    zelpar::discard_checkpoints();
    zelpar::get_workflow_state().issue = {{"modified_files", Json::array()}};
    test_support::write_file(outside_.path() / "secret.txt", "secret\n");
    fs::create_directories(project_ / "racedir");
    fs::create_symlink(outside_.path(), project_ / "racelink");
  }
  void TearDown() override {
    platform::json::detail::set_openat2_enabled(true);
    zelpar::discard_checkpoints();
    SessionTest::TearDown();
  }
  static std::string call(const std::string& tool, const Json& args) {
    const auto& entry = zelpar::ai::tools::TOOL_MAPPING.at(tool);
    return rt::run(rt::to_thread([&entry, args] { return entry.plain(args); })).get<std::string>();
  }
  // Every entry under `root` (links not followed) whose name marks a temporary file.
  static std::vector<std::string> temporaries(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.path().filename().string().find(".tmp.") != std::string::npos) out.push_back(e.path().string());
    }
    return out;
  }

  test_support::TempDir outside_{"zelpar-race-outside"};
};

TEST_P(Race, NothingOutsideIsTouchedAndNoTemporaryFileStays) {
  const std::string file = "racedir/secret.txt";
  auto outside = [](const std::string& name) { return "Path 'racedir/" + name + "' is outside the project folder."; };
  const std::map<std::string, std::set<std::string>> allowed = {
      {"write_file",
       {"Successfully wrote to 'racedir/r.txt'.", "Error writing file 'racedir/r.txt': " + outside("r.txt")}},
      {"read_file", {"Error: File '" + file + "' does not exist.", "Error: " + outside("secret.txt")}},
      {"ravostel",
       {"Error: File not found at '" + file + "'",
        "An error occurred during ravostel in '" + file + "': " + outside("secret.txt")}},
      {"abrunk",
       {"Error: File not found at '" + file + "'",
        "Error deleting file '" + file + "': path is outside the project root or unsafe."}},
  };
  const std::vector<std::pair<std::string, Json>> calls = {
      {"write_file", {{"filepath", "racedir/r.txt"}, {"contents", "in the project\n"}}},
      {"read_file", {{"filepath", file}}},
      {"ravostel", {{"filepath", file}, {"old_string", "secret"}, {"new_string", "changed"}}},
      {"abrunk", {{"filepath", file}}},
  };

  std::map<std::string, int> seen;
  std::vector<std::string> unexpected;
  {
    Swapper swapper(project_ / "racedir", project_ / "racelink");
    ASSERT_TRUE(swapper.started());
    // A few seconds, and on until both outcomes of a write were seen (bounded, for a loaded
    // machine that starves the swapper).
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
    while (elapsed() < std::chrono::seconds(3) ||
           (seen.size() < 2 && elapsed() < std::chrono::seconds(20))) {
      for (const auto& [tool, args] : calls) {
        const std::string answer = call(tool, args);
        if (!allowed.at(tool).contains(answer)) unexpected.push_back(tool + ": " + answer);
        if (tool == "write_file") ++seen[answer];
      }
      zelpar::discard_checkpoints();
    }
  }
  for (const auto& u : unexpected) ADD_FAILURE() << u;
  EXPECT_EQ(seen.size(), 2u) << "the swap never met a write both ways";

  std::vector<std::string> outside_entries;
  for (const auto& e : fs::recursive_directory_iterator(outside_.path())) outside_entries.push_back(e.path().filename().string());
  EXPECT_EQ(outside_entries, std::vector<std::string>{"secret.txt"});
  EXPECT_EQ(test_support::read_file(outside_.path() / "secret.txt"), "secret\n");
  EXPECT_EQ(temporaries(project_), std::vector<std::string>{});
  EXPECT_EQ(temporaries(outside_.path()), std::vector<std::string>{});
  // The writes that went through are in the project, in whichever name the folder had.
  const fs::path real = fs::is_symlink(project_ / "racedir") ? project_ / "racelink" : project_ / "racedir";
  EXPECT_EQ(test_support::read_file(real / "r.txt"), "in the project\n");
}

INSTANTIATE_TEST_SUITE_P(Modes, Race, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Openat2" : "StepByStep"; });

}  // namespace
