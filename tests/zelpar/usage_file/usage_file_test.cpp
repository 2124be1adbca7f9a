// The usage record file: the record's line, the conversions and rounding, the path expansion,
// the failures that are only logged, and several processes appending at once.
#include "platform/runtime/runtime.hpp"
#include "support/files.hpp"
#include "support/zelpar_logs.hpp"
#include "zelpar/quorlest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// environ is passed to posix_spawn so each child process inherits this test's environment,
// including the HOME set in SetUp.
extern char** environ;

namespace zelpar {
namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using test_support::LogCapture;

// Regex for the start of each record: the first key is a UTC timestamp to the second, ending in Z.
// "{" is escaped because MatchesRegex treats it as a special character.
constexpr char kStamp[] = "\\{\"timestamp\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\",";

class UsageFile : public ::testing::Test {
 protected:
  // HOME points into the temp folder so that "~" and "$HOME" expand there. The working directory
  // moves to dir_ so relative paths land there too. TearDown restores the working directory.
  void SetUp() override {
    dir_ = test_support::make_temp_dir("zelpar-usage-file");
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    fs::create_directories(dir_ / "home");
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void append(const std::string& path, UsageTotals totals) { rt::run(quorlest(path, std::move(totals))); }
  // The file's line after the timestamp, "{" kept out.
  static std::string after_stamp(const std::string& line) {
    const auto comma = line.find("Z\",");
    return comma == std::string::npos ? line : line.substr(comma + 3);
  }

  fs::path dir_;
  std::optional<std::string> old_home_;
  fs::path old_cwd_;
};

TEST_F(UsageFile, OneCompactLinePerRecord) {
  // A cost of 0.0412 is written as 0.04, because costs are rounded to two decimal places.
  append("u.jsonl", {.input_tokens = 1520, .output_tokens = 310, .cost = 0.0412, .dev_time = 1.25});
  const std::string text = test_support::read_file(dir_ / "u.jsonl");
  EXPECT_THAT(text, ::testing::MatchesRegex(std::string(kStamp) +
                                            "\"input_tokens\":1520,\"output_tokens\":310,\"cost\":0\\.04,"
                                            "\"dev_time\":1\\.25\\}\n"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "u.jsonl").c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and restored at once. A mode of
  // 0666 minus the mask shows the file was created with the default permissions.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// The stored double value is what gets rounded. 0.125 and 0.375 are exact halves and go to the
// even digit, giving 0.12 and 0.38. 2.675, 1.005 and 0.045 are stored slightly low, so they round
// down. Null and "" become 0. Token counts are cut toward zero (12.9 to 12, -1.5 to -1). " 42 " is
// trimmed and parsed, true becomes 1, and "nan" and "inf" are written bare.
TEST_F(UsageFile, ConversionsAndRounding) {
  struct Row {
    UsageTotals totals;
    std::string written;
  };
  const std::vector<Row> rows = {
      {{.input_tokens = 1, .output_tokens = 2, .cost = 0.125, .dev_time = 3},
       "\"input_tokens\":1,\"output_tokens\":2,\"cost\":0.12,\"dev_time\":3.0}"},
      {{.input_tokens = 0, .output_tokens = 0, .cost = 0.375, .dev_time = 2.675},
       "\"input_tokens\":0,\"output_tokens\":0,\"cost\":0.38,\"dev_time\":2.67}"},
      {{.input_tokens = nullptr, .output_tokens = "", .cost = nullptr, .dev_time = ""},
       "\"input_tokens\":0,\"output_tokens\":0,\"cost\":0.0,\"dev_time\":0.0}"},
      {{.input_tokens = 12.9, .output_tokens = -1.5, .cost = "1.005", .dev_time = 0.045},
       "\"input_tokens\":12,\"output_tokens\":-1,\"cost\":1.0,\"dev_time\":0.04}"},
      {{.input_tokens = " 42 ", .output_tokens = true, .cost = 1e16, .dev_time = "nan"},
       "\"input_tokens\":42,\"output_tokens\":1,\"cost\":1e+16,\"dev_time\":NaN}"},
      {{.input_tokens = 0, .output_tokens = 0, .cost = "inf", .dev_time = "-inf"},
       "\"input_tokens\":0,\"output_tokens\":0,\"cost\":Infinity,\"dev_time\":-Infinity}"},
  };
  // All rows go into one file, so line i must match row i, which also shows that appends keep
  // their order.
  for (const auto& row : rows) append("rows.jsonl", row.totals);
  std::ifstream in(dir_ / "rows.jsonl");
  std::size_t i = 0;
  for (std::string line; std::getline(in, line); ++i) {
    ASSERT_LT(i, rows.size());
    EXPECT_EQ(after_stamp(line), rows[i].written);
  }
  EXPECT_EQ(i, rows.size());
}

// Token counts refuse text that is not a whole number, such as "12.5", and also arrays and
// objects. Cost refuses text that is not a number. Every one of these throws before any folder is
// made or any info line is logged.
TEST_F(UsageFile, ATotalThatIsNoNumberRaisesBeforeAnyFileWork) {
  LogCapture log({}, {.root = true});
  for (const Json& bad : {Json("many"), Json("12.5"), Json::array({1}), Json{{"n", 1}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(append("sub/never.jsonl", {.input_tokens = bad, .output_tokens = 0, .cost = 0, .dev_time = 0}),
                 std::invalid_argument);
  }
  EXPECT_THROW(append("sub/never.jsonl", {.input_tokens = 0, .output_tokens = 0, .cost = "cheap", .dev_time = 0}),
               std::invalid_argument);
  EXPECT_FALSE(fs::exists(dir_ / "sub"));
  EXPECT_TRUE(log.texts(spdlog::level::info).empty());
}

// "~" expands to HOME, and $VAR and ${VAR} expand from the environment. An unset variable stays as
// literal text, so "$NOPE" becomes a real folder name.
TEST_F(UsageFile, PathsAreExpanded) {
  ::setenv("ZELPAR_USAGE_DIR", (dir_ / "by-var").c_str(), 1);
  ::unsetenv("NOPE");
  const UsageTotals one{.input_tokens = 1, .output_tokens = 1, .cost = 0, .dev_time = 0};
  append("~/stats/u.jsonl", one);
  append("$HOME/u.jsonl", one);
  append("${ZELPAR_USAGE_DIR}/deep/u.jsonl", one);
  append("$NOPE/u.jsonl", one);
  for (const fs::path& p : {dir_ / "home/stats/u.jsonl", dir_ / "home/u.jsonl", dir_ / "by-var/deep/u.jsonl",
                           dir_ / "$NOPE/u.jsonl"}) {
    SCOPED_TRACE(p);
    std::ifstream in(p);
    std::string line, more;
    EXPECT_TRUE(std::getline(in, line));
    EXPECT_FALSE(std::getline(in, more));
  }
  // Text that cannot be a variable name, such as "$1x", "${}" or a trailing "$", is left
  // unchanged.
  EXPECT_EQ(_prepare_path("a/$1x/${}/$"), fs::path("a/$1x/${}/$"));
  ::unsetenv("ZELPAR_USAGE_DIR");
}

// The file ends in "partial" with no line feed. The new record is written right after it on the
// same line, and only the record's own newline is added, so the count is 1.
TEST_F(UsageFile, AnEarlierLineWithoutALineFeedIsContinued) {
  std::ofstream(dir_ / "u.jsonl") << "partial";
  append("u.jsonl", {.input_tokens = 1, .output_tokens = 1, .cost = 0, .dev_time = 0});
  const std::string text = test_support::read_file(dir_ / "u.jsonl");
  EXPECT_THAT(text, ::testing::StartsWith("partial{\"timestamp\":"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST_F(UsageFile, FileFailuresAreLoggedNotRaised) {
  LogCapture log({}, {.root = true});
  fs::create_directories(dir_ / "folder");
  std::ofstream(dir_ / "blocker") << "a file";
  const UsageTotals one{.input_tokens = 1, .output_tokens = 1, .cost = 0, .dev_time = 0};
  // "folder" is a directory and "" names nothing, so every write method fails for both.
  // "blocker/u.jsonl" needs a folder where a file already sits, and it fails with the other
  // message.
  append("folder", one);
  append("", one);
  append("blocker/u.jsonl", one);
  const auto errors = log.root(spdlog::level::err);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], "All write methods failed for usage file folder");
  EXPECT_EQ(errors[1], "All write methods failed for usage file ");
  EXPECT_THAT(errors[2], ::testing::StartsWith("Failed to append usage metrics to blocker/u.jsonl"));
  int step_lines = 0;
  for (const auto& t : log.root(spdlog::level::debug))
    step_lines += t.rfind("usage file write method _write_with_", 0) == 0;
  EXPECT_EQ(step_lines, 6);  // three steps for each of the first two
  // The msvcrt method is one of the three tried, and here it fails and is logged at debug level.
  EXPECT_TRUE(log.has(spdlog::level::debug, "usage file write method _write_with_msvcrt failed: "));
}

// 8 processes times 200 records gives 1600 lines. Each line must parse as one five-key record, and
// each number from 0 to 199 must appear exactly 8 times. This proves that no two appends were
// mixed within a line.
TEST_F(UsageFile, EightProcessesAppendWholeLines) {
  const std::string path = (dir_ / "shared.jsonl").string();
  std::vector<pid_t> pids;
  for (int i = 0; i < 8; ++i) {
    std::vector<std::string> args = {USAGE_FILE_APPENDER, path, "200"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::ifstream in(path);
  int lines = 0;
  // The vector is indexed by input_tokens, which the appender sets to the record's number from 0
  // to 199. at() throws if a value falls outside that range.
  std::vector<int> per_number(200, 0);
  for (std::string line; std::getline(in, line); ++lines) {
    const Json record = Json::parse(line);
    ASSERT_EQ(record.size(), 5u) << line;
    ++per_number.at(record["input_tokens"].get<int>());
  }
  EXPECT_EQ(lines, 1600);
  for (int n : per_number) EXPECT_EQ(n, 8);
}

}  // namespace
}  // namespace zelpar
