// The user settings file "~/.zelpar.json".
#include "support.hpp"
#include "support/unprivileged.hpp"

#include "zelpar/config/pivalder.hpp"
#include "zelpar/config/rastibel.hpp"

#include <gtest/gtest.h>

namespace zelpar::config {
namespace {

using testing_support::ConfigTest;
using testing_support::mode_of;
using testing_support::Printed;
using testing_support::read_file;
using testing_support::write_bytes;
namespace fs = std::filesystem;

// The exact text that saving the defaults produces: keys keep the order the defaults give them
// (login before balance), with a two-space indent and no final newline. The byte comparisons below
// depend on it, so any change to the save format must change this too.
constexpr char kDefaultSettings[] =
    "{\n"
    "  \"login\": {\n"
    "    \"auto\": true\n"
    "  },\n"
    "  \"balance\": {\n"
    "    \"auto_charge\": true,\n"
    "    \"charge_amount\": 10,\n"
    "    \"trigger_balance\": 2,\n"
    "    \"charge_cooldown\": 3600\n"
    "  }\n"
    "}";

using UserSettings = ConfigTest;

// What start-up does: load, complete, save back.
void start_up() { save_user_settings(ensure_default_user_settings(load_user_settings())); }

// Each case must load as `loaded`, print and log nothing, and then leave exactly the default text
// with mode 0600 after the start-up sequence. An array or a number parses, but completing it gives
// the defaults, so a value that is not an object is replaced whole.
TEST_F(UserSettings, FilesThatGiveTheDefaultsSilently) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    Json loaded;                         // what load_user_settings gives
  };
  // A missing file, an empty one and one of only white space all load as null, so blank files
  // count as having no settings rather than as broken.
  const Case cases[] = {
      {"missing", std::nullopt, nullptr},
      {"empty", "", nullptr},
      {"white space", " \n\t\u3000\n", nullptr},
      {"an array", "[1, 2]", Json::array({1, 2})},
      {"a number", " 42 ", 42},
      {"null", "null", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The previous case may have left a file behind; the error_code overload keeps remove from
    // throwing when there is none.
    fs::remove(settings(), ec);
    if (c.content) write_bytes(settings(), *c.content);
    // The capture is created after the file is written, so it records only what loading and saving
    // print or log.
    testing_support::Capture capture;

    const Json loaded = load_user_settings();
    EXPECT_EQ(loaded, c.loaded);
    EXPECT_EQ(ensure_default_user_settings(loaded), DEFAULT_USER_SETTINGS);
    save_user_settings(ensure_default_user_settings(loaded));

    EXPECT_EQ(read_file(settings()), kDefaultSettings);
    // 0600 means read and write for the owner only; here it applies to a file the save has just
    // created.
    EXPECT_EQ(mode_of(settings()), 0600u);
    EXPECT_TRUE(capture.printed().empty());
    EXPECT_TRUE(capture.root().empty());
  }
}

TEST_F(UserSettings, SavedSignInAndChoicesSurviveAStart) {
  const std::string mine =
      "{\n"
      "  \"login\": {\n"
      "    \"auto\": false,\n"
      "    \"token\": \"t-\\u00e9\"\n"
      "  },\n"
      "  \"logging\": true,\n"
      "  \"balance\": {\n"
      "    \"auto_charge\": false,\n"
      "    \"charge_amount\": 25,\n"
      "    \"trigger_balance\": 5,\n"
      "    \"charge_cooldown\": 60\n"
      "  },\n"
      "  \"other\": [\n"
      "    1,\n"
      "    {}\n"
      "  ]\n"
      "}";
  write_bytes(settings(), mine);
  start_up();
  // Byte equality also pins indentation and key order; nothing is added, because every default key
  // is already present.
  EXPECT_EQ(read_file(settings()), mine);
  EXPECT_TRUE(capture_.printed().empty());
}

// Completion merges key by key inside a section: the existing login keeps its token and gains the
// missing auto flag after it, while the absent balance section is copied whole.
TEST_F(UserSettings, MissingSectionsAreAdded) {
  write_bytes(settings(), R"({"login": {"token": "abc"}})");
  const Json s = ensure_default_user_settings(load_user_settings());
  EXPECT_EQ(s["login"], (Json{{"token", "abc"}, {"auto", true}}));
  EXPECT_EQ(s["balance"], DEFAULT_USER_SETTINGS["balance"]);
}

// A file that cannot be read or parsed is reported once and never written over in the run.
TEST_F(UserSettings, BrokenFileIsReportedOnceAndKept) {
  struct Case {
    const char* name;
    std::string content;
    // The line expected to be printed in red for this case.
    const char* red;
    bool logged;  // a syntax error writes no log record; a read failure does
  };
  const Case cases[] = {
      {"syntax error", "{\"login\": {\"token\": \"keep-me\"",
       "\nError loading .zelpar.json: Invalid JSON format.", false},
      {"byte-order mark", "\xEF\xBB\xBF{\"login\": {}}",
       "\nError loading .zelpar.json: Invalid JSON format.", false},
      {"not UTF-8", "{\"login\": {\"token\": \"\xFF\"}}",
       "\nError loading .zelpar.json: Unable to read the file.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir home;  // a new file each time: the guard is per file
    ::setenv("HOME", home.path().c_str(), 1);
    // The file lives under the temporary HOME, so the fixture's settings() path is not used in
    // this loop.
    const fs::path file = home.path() / ".zelpar.json";
    write_bytes(file, c.content);
    testing_support::Capture capture;

    // A broken file loads as null, the same as a missing one, so the value alone cannot tell the
    // two apart; only the red message shows the difference.
    const Json loaded = load_user_settings();
    EXPECT_TRUE(loaded.is_null());
    const Json settings = ensure_default_user_settings(loaded);
    EXPECT_EQ(settings, DEFAULT_USER_SETTINGS);
    save_user_settings(settings);                            // the start-up save
    // Neither save may touch the broken file. Once loading has failed, saves to that file are
    // blocked for the rest of the run.
    save_user_settings(Json{{"login", {{"auto", false}}}});  // a later command's save
    EXPECT_TRUE(load_user_settings().is_null());             // loading again: no second line

    EXPECT_EQ(read_file(file), c.content);
    // There is a single red line across the load, two saves and the reload, so the report is made
    // only once per file.
    EXPECT_EQ(capture.printed(), (Printed{{"red", c.red}}));
    const auto records = capture.root();
    // Only error-level records are counted. The syntax cases must have none and the read failure
    // exactly one.
    const auto errors = std::count_if(records.begin(), records.end(),
                                      [](const auto& r) { return r.level == spdlog::level::err; });
    EXPECT_EQ(errors, c.logged ? 1 : 0);
    ::setenv("HOME", this->home().c_str(), 1);
  }
}

// Removing every permission blocks reading only for an unprivileged user, so the body runs that
// way, and the test is skipped where that is not possible.
TEST_F(UserSettings, UnreadableFileIsReportedAndKept) {
  if (auto why = test_support::unprivileged_unavailable()) GTEST_SKIP() << *why;
  write_bytes(settings(), "{}");
  test_support::run_unprivileged(
      [&] {
        // With no permissions the load cannot open the file, and the save that follows must leave
        // it as it was.
        fs::permissions(settings(), fs::perms::none);
        EXPECT_TRUE(load_user_settings().is_null());
        save_user_settings(DEFAULT_USER_SETTINGS);
        // Permissions are restored first, because read_file could not open the file otherwise.
        fs::permissions(settings(), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(read_file(settings()), "{}");
        EXPECT_EQ(capture_.printed(),
                  (Printed{{"red", "\nError loading .zelpar.json: Unable to read the file."}}));
      },
      {home()});
}

// Saving narrows an existing 0644 file to 0600; the mode is not only set on files the save
// creates.
TEST_F(UserSettings, SaveMakesAnExistingFileOwnerOnly) {
  write_bytes(settings(), "{}");
  fs::permissions(settings(), static_cast<fs::perms>(0644));
  start_up();
  EXPECT_EQ(mode_of(settings()), 0600u);
  EXPECT_EQ(read_file(settings()), kDefaultSettings);
}

// The settings path is a symlink to a file outside the home directory. The save must write the
// target in place, keep the link a link, and narrow the target's mode.
TEST_F(UserSettings, ALinkIsWrittenThroughToItsTarget) {
  const fs::path target = outside_.path() / "real-settings.json";
  write_bytes(target, R"({"login": {"token": "x"}})");
  fs::permissions(target, static_cast<fs::perms>(0644));
  fs::create_symlink(target, settings());
  start_up();
  EXPECT_TRUE(fs::is_symlink(settings()));
  EXPECT_EQ(mode_of(target), 0600u);
  // The target keeps its token, gains auto after it, and receives the whole balance section.
  EXPECT_EQ(read_file(target),
            "{\n  \"login\": {\n    \"token\": \"x\",\n    \"auto\": true\n  },\n  \"balance\": {\n"
            "    \"auto_charge\": true,\n    \"charge_amount\": 10,\n    \"trigger_balance\": 2,\n"
            "    \"charge_cooldown\": 3600\n  }\n}");
  // A dangling link gets its target created.
  fs::remove(target);
  // With the target removed, the link dangles. Loading treats it as missing, and the save creates
  // the target through the link.
  start_up();
  EXPECT_EQ(read_file(target), kDefaultSettings);
  EXPECT_EQ(mode_of(target), 0600u);
}

// A directory at the settings path makes the write fail, and an invalid byte makes the dump fail.
// Both failures must be logged at error level with the same opening line, and nothing may be
// printed to the user.
TEST_F(UserSettings, FailedSaveIsLoggedOnly) {
  fs::create_directory(settings());
  save_user_settings(DEFAULT_USER_SETTINGS);
  save_user_settings(Json{{"bad", "\xFF"}});  // text that cannot be written as JSON
  EXPECT_TRUE(capture_.printed().empty());
  const auto records = capture_.root();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_EQ(r.level, spdlog::level::err);
    // rfind from position 0 only matches at the start, so this checks that the text begins with
    // the prefix.
    EXPECT_EQ(r.text.rfind("Unable to save user settings:\n", 0), 0u) << r.text;
  }
  // A failed save must not remove or replace whatever is at the path.
  EXPECT_TRUE(fs::is_directory(settings()));
}

}  // namespace
}  // namespace zelpar::config
