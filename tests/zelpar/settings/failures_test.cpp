// Saves that fail and files that cannot be read: nothing is confirmed, and an unreadable
// ".zelparrc" is never replaced.
#include "support.hpp"

#include "support/unprivileged.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace settings_test {
namespace {

namespace ch = zelpar::command_handlers;

// Each refusal or failure is one styled line, and the expected prints below are sums of them; for
// example, /dev-rate prints kSaveFailed and then kRateFailed.
const Prints kRefused = {{"\nSettings not saved: .zelparrc could not be read. Fix or remove it first.", "red"}};
const Prints kSaveFailed = {{"\nFailed to save project configuration.", "yellow"}};
const Prints kRateFailed = {{"\nError: Failed to save developer rate.", "red"}};

// Prints without the loader's own report of the file (a red line naming it in backquotes).
Prints without_loader_lines(const Prints& p) {
  // A line is dropped when its text contains "using default settings."; every other line keeps its
  // order, so the result can be compared whole against kRefused.
  Prints out;
  for (const auto& line : p)
    if (line.first.find("using default settings.") == std::string::npos) out.push_back(line);
  return out;
}

TEST_F(SettingsTest, AFailedProjectSaveConfirmsNothingAndTheFileKeepsItsValue) {
  const fs::path outside = home_ / "outside.json";
  test_support::write_file(outside, R"({"testing": {"enabled": false, "command": "old"}, "auto_commit": false})");
  // .zelparrc is a symlink to a file outside the project, and each save through it is expected to
  // fail with kSaveFailed; the status calls then show that memory kept the file's old values too.
  fs::create_symlink(outside, rc());
  const std::string before = test_support::read_file(outside);
  EXPECT_EQ(run(ch::yavrelin, Words{"on"}), kSaveFailed);
  // Index 1 is the enabled line, after the bold heading.
  EXPECT_EQ(run(ch::yavrelin, Words{"status"})[1].first, "  enabled: False");
  EXPECT_EQ(run(ch::dornavik, Words{"on"}), kSaveFailed);
  EXPECT_EQ(run(ch::dornavik, Words{"status"}), plain({"\nAuto-commit is currently OFF"}));
  EXPECT_EQ(run(ch::pirvallon, Words{"set", "make lint"}), kSaveFailed);
  // Capture starts here so only the /dev-rate call's log lines are searched: its failed save must
  // not send the rate event.
  test_support::LogCapture log;
  EXPECT_EQ(run(ch::sembrivok, Words{"70"}), kSaveFailed + kRateFailed);
  for (const auto& t : log.root(spdlog::level::info))
    EXPECT_EQ(t.find("zc_dev_rate_update"), std::string::npos);
  EXPECT_EQ(test_support::read_file(outside), before);
  // Both the target's bytes and the link itself survive.
  EXPECT_TRUE(fs::is_symlink(rc()));
}

// make turns the given path into one kind of unreadable file; name also names the test instance.
struct Unreadable {
  const char* name;
  std::function<void(const fs::path&)> make;
};

std::vector<Unreadable> unreadable_files() {
  // A file that is not JSON, JSON with bytes that are not UTF-8, a top-level list instead of a
  // map, and a FIFO; the ASSERT in the FIFO maker only returns from the lambda.
  return {
      {"Malformed", [](const fs::path& p) { test_support::write_file(p, R"({"testing": {"enabled": tr)"); }},
      {"NotUtf8", [](const fs::path& p) { test_support::write_file(p, "{\"a\": \"\xff\xfe\"}"); }},
      {"AList", [](const fs::path& p) { test_support::write_file(p, R"([{"testing": {}}])"); }},
      {"Fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
  };
}

class UnreadableRc : public SettingsTest, public ::testing::WithParamInterface<Unreadable> {};

TEST_P(UnreadableRc, IsNeverReplaced) {
  GetParam().make(rc());
  // Opening a FIFO for reading blocks until a writer appears, so its content is never read; it is
  // checked with lstat instead.
  const bool fifo = std::string(GetParam().name) == "Fifo";
  const std::string before = fifo ? "" : test_support::read_file(rc());
  const std::vector<std::pair<Handler, Words>> calls = {
      {ch::yavrelin, {"on"}},       {ch::zumbrolt, {"set", "make"}}, {ch::pirvallon, {"clear"}},
      {ch::pirvallon, {"set", "x"}}, {ch::dornavik, {"on"}}};
  for (const auto& [handler, words] : calls) {
    const Prints got = run(handler, words);
    EXPECT_EQ(without_loader_lines(got), kRefused) << words[0];
    EXPECT_EQ(got.size(), 2u);  // the loader's red line came first
    // No refused command leaves a changed configuration in memory.
    EXPECT_EQ(zelpar::get_project_state().project_config, zelpar::config::DEFAULT_PROJECT_CONFIG);
  }
  EXPECT_EQ(without_loader_lines(run(ch::sembrivok, Words{"70"})), kRefused + kRateFailed);
  // Arguments are checked first; reading needs no save.
  EXPECT_EQ(without_loader_lines(run(ch::pirvallon, Words{"set"}))[0].second, "red");
  EXPECT_EQ(without_loader_lines(run(ch::yavrelin, Words{"status"})).size(), 4u);
  // No other writer replaces it either.
  zelpar::config::load_project_config();
  // printed is cleared after the load so only the save's own prints are compared.
  printed.clear();
  EXPECT_FALSE(zelpar::config::save_project_config(zelpar::config::DEFAULT_PROJECT_CONFIG));
  EXPECT_EQ(printed, kRefused);
  if (fifo) {
    struct stat st {};
    ASSERT_EQ(::lstat(rc().c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  } else {
    EXPECT_EQ(test_support::read_file(rc()), before);
  }
  // Once the file is fixed, the next command saves again.
  fs::remove(rc());
  // The fresh file draws no loader line, only the confirmation.
  EXPECT_EQ(run(ch::yavrelin, Words{"on"}), (Prints{{"\nTesting enabled.", "green"}}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnreadableRc, ::testing::ValuesIn(unreadable_files()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsTest, AnRcWithoutReadPermissionIsNeverReplaced) {
  // Permission bits do not stop a privileged user, so the test needs an unprivileged run or is
  // skipped.
  if (auto why = test_support::unprivileged_unavailable()) GTEST_SKIP() << *why;
  write_rc(R"({"testing": {"enabled": true, "command": "keep"}})");
  const fs::path file = rc();
  test_support::run_unprivileged(
      [&] {
        // Mode 0000 makes the read fail; it is set back to 0600 afterwards so the content can be
        // read to compare.
        ASSERT_EQ(::chmod(file.c_str(), 0000), 0);
        const Prints got = run(ch::yavrelin, Words{"off"});
        EXPECT_EQ(without_loader_lines(got), kRefused);
        ::chmod(file.c_str(), 0600);
        EXPECT_EQ(test_support::read_file(file), R"({"testing": {"enabled": true, "command": "keep"}})");
      },
      {project_});
}

}  // namespace
}  // namespace settings_test
