// Opening the browser: BROWSER or xdg-open, started detached with the address as its one
// argument, a launch reported only for a program that started and did not fail at once.
#include "platform/browser/browser.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using platform::browser::open;

// Each test starts with BROWSER unset and gets the previous value back afterwards, so the user's
// setting neither steers a test nor is lost. An empty old_ means BROWSER was unset.
class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* b = std::getenv("BROWSER")) old_ = b;
    ::unsetenv("BROWSER");
  }
  void TearDown() override {
    if (old_)
      ::setenv("BROWSER", old_->c_str(), 1);
    else
      ::unsetenv("BROWSER");
  }
  std::optional<std::string> old_;
};

TEST_F(Browser, TheProgramGetsTheAddressAsItsOneArgumentWithoutAShell) {
  test_support::StandInPath path("zelpar-browser-path");
  const fs::path seen = path.dir() / "seen";
  // The program writes its argument count, then each argument, each followed by "|".
  path.program("my-browser", "printf '%s|' \"$#\" \"$@\" > " + seen.string());
  ::setenv("BROWSER", "my-browser", 1);
  // The $(touch …) would create the file if a shell read the address. So the "injected" file must
  // not exist, and the one argument must arrive unchanged.
  const std::string url = "http://localhost:1234/?a=1&b=$(touch " + (path.dir() / "injected").string() + ")";
  EXPECT_TRUE(open(url));
  // open() does not wait for the detached program, so the test polls for its output for up to 200
  // × 10 ms = 2 s.
  for (int i = 0; i < 200 && !fs::exists(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(test_support::read_file(seen), "1|" + url + "|");
  EXPECT_FALSE(fs::exists(path.dir() / "injected"));
}

TEST_F(Browser, XdgOpenWhenBrowserIsUnset) {
  test_support::StandInPath path("zelpar-browser-xdg");
  const fs::path seen = path.dir() / "seen";
  path.program("xdg-open", "echo \"$1\" > " + seen.string());
  EXPECT_TRUE(open("http://localhost:1"));
  for (int i = 0; i < 200 && !fs::exists(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(test_support::read_file(seen), "http://localhost:1\n");
}

TEST_F(Browser, NoLaunchForAFailingOrMissingProgram) {
  test_support::StandInPath path("zelpar-browser-none");
  // SetUp unset BROWSER and no xdg-open program was made here, so there is nothing to launch.
  EXPECT_FALSE(open("http://localhost:1"));  // neither BROWSER nor xdg-open
  path.program("failing", "exit 4");
  ::setenv("BROWSER", "failing", 1);
  EXPECT_FALSE(open("http://localhost:1"));
  ::setenv("BROWSER", "/nonexistent/browser", 1);
  EXPECT_FALSE(open("http://localhost:1"));
}

TEST_F(Browser, ABrowserThatKeepsRunningIsNotWaitedFor) {
  test_support::StandInPath path("zelpar-browser-long");
  const fs::path pid_file = path.dir() / "pid";
  // exec keeps the pid that was written to the file, so that pid names the sleep that runs for 3
  // s.
  path.program("slow-browser", "echo $$ > " + pid_file.string() + "; exec /bin/sleep 3");
  ::setenv("BROWSER", "slow-browser", 1);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(open("http://localhost:1"));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  int pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  // Once it ends it is reaped, not left a zombie.
  std::this_thread::sleep_for(std::chrono::milliseconds(3200));
  EXPECT_TRUE(test_support::process_gone(pid));
}

}  // namespace
