// The clipboard read through stand-in clipboard programs: small scripts named wl-paste,
// xclip and xsel in a temporary folder that is the only entry of PATH.
#include "platform/clipboard/clipboard.hpp"
#include "support/processes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace platform::clipboard {
namespace {

namespace fs = std::filesystem;

class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_.emplace("zelpar-clipboard");
    dir_ = path_->dir();
  }
  void TearDown() override { path_.reset(); }

  // A stand-in program running `body` under /bin/sh.
  void program(const std::string& name, const std::string& body) { path_->program(name, body); }

  std::optional<test_support::StandInPath> path_;
  fs::path dir_;
};

TEST_F(ClipboardTest, TheFirstProgramThatAnswersGivesTheText) {
  program("wl-paste", "printf 'from wayland'");
  program("xclip", "printf 'from xclip'");
  program("xsel", "printf 'from xsel'");
  EXPECT_EQ(read_text(), "from wayland");
}

TEST_F(ClipboardTest, MissingFailingAndSilentProgramsAreSkippedInOrder) {
  // wl-paste is absent, xclip fails after writing, xsel answers.
  program("xclip", "printf 'partial'; exit 1");
  program("xsel", "printf 'from xsel'");
  EXPECT_EQ(read_text(), "from xsel");
}

TEST_F(ClipboardTest, ASlowProgramIsKilledAfterTheTimeOut) {
  program("wl-paste", "exec /bin/sleep 5");
  program("xclip", "printf 'from xclip'");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_text(0.3), "from xclip");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(ClipboardTest, TextComesBackVerbatimWithMalformedUtf8Replaced) {
  // Characters a shell would act on reach the caller untouched; the final line break stays.
  program("wl-paste",
          "printf '$(rm -rf x) `id` ; | \\044HOME\\n\\n'; printf 'caf\\303\\251 \\377\\n'");
  EXPECT_EQ(read_text(), "$(rm -rf x) `id` ; | $HOME\n\ncaf\xC3\xA9 \xEF\xBF\xBD\n");
}

TEST_F(ClipboardTest, AnEmptyClipboardIsTheEmptyText) {
  program("wl-paste", "exit 0");
  EXPECT_EQ(read_text(), "");
}

TEST_F(ClipboardTest, NoProgramAnsweringIsUnavailable) {
  program("wl-paste", "exit 1");
  program("xsel", "exit 2");
  EXPECT_THROW(read_text(0.5), ClipboardUnavailable);
  fs::remove(dir_ / "wl-paste");
  fs::remove(dir_ / "xsel");
  EXPECT_THROW(read_text(0.5), ClipboardUnavailable);
}

TEST_F(ClipboardTest, ProgramsAreAskedForTheClipboardSelectionAsText) {
  program("wl-paste", "printf '%s|' \"$@\"");
  EXPECT_EQ(read_text(), "--no-newline|--type|text|");
  fs::remove(dir_ / "wl-paste");
  program("xclip", "printf '%s|' \"$@\"");
  EXPECT_EQ(read_text(), "-selection|clipboard|-o|");
  fs::remove(dir_ / "xclip");
  program("xsel", "printf '%s|' \"$@\"");
  EXPECT_EQ(read_text(), "--clipboard|--output|");
}

}  // namespace
}  // namespace platform::clipboard
