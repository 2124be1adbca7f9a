/*
 * Pins the exact written text of the two default JSON documents and the behaviour of
 * apply_defaults, which merges loaded settings over defaults. The merge keeps every loaded value,
 * including null and values of another kind, and appends any keys the loaded object lacks. It
 * recurses into nested objects and returns the defaults for a non-object. Its results are separate
 * from the defaults, so editing them never changes the shared constants.
 */
#include "zelpar/config/pivalder.hpp"
#include "zelpar/utils.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace zelpar;
using zelpar::config::DEFAULT_PROJECT_CONFIG;
using zelpar::config::DEFAULT_USER_SETTINGS;

namespace {
// Indent 2 with ASCII escaping, so key order, spacing and escapes are all compared.
std::string written(const Json& j) { return j.dump(2, ' ', true); }
}  // namespace

TEST(Defaults, ProjectConfigWrittenByteForByte) {
  const std::string want =
      "{\n"
      "  \"linting\": {\n"
      "    \"enabled\": false,\n"
      "    \"check\": \"\",\n"
      "    \"fix\": \"\"\n"
      "  },\n"
      "  \"testing\": {\n"
      "    \"enabled\": false,\n"
      "    \"command\": \"\"\n"
      "  },\n"
      "  \"building\": {\n"
      "    \"enabled\": false,\n"
      "    \"command\": \"\"\n"
      "  },\n"
      "  \"auto_commit\": false,\n"
      "  \"dev_rate\": null,\n"
      "  \"ignore_files\": [\n"
      "    \".zelparignore\",\n"
      "    \".gitignore\"\n"
      "  ]\n"
      "}";
  const std::string got = written(DEFAULT_PROJECT_CONFIG);
  EXPECT_EQ(got, want);
  // The length and line count back up the text check: 303 bytes over 21 lines, which is 20
  // newlines.
  EXPECT_EQ(got.size(), 303u);
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n') + 1, 21);
}

TEST(Defaults, UserSettingsWrittenByteForByte) {
  EXPECT_EQ(written(DEFAULT_USER_SETTINGS),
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
            "}");
}

TEST(Defaults, CopiesNeverReachTheDefaults) {
  const std::string project_before = written(DEFAULT_PROJECT_CONFIG);
  const std::string user_before = written(DEFAULT_USER_SETTINGS);
  for (int i = 0; i < 3; ++i) {
    // Each round edits nested maps and arrays of the merged copies, so any sharing with the
    // defaults would show in the final comparison.
    Json config = apply_defaults(Json{{"auto_commit", true}}, DEFAULT_PROJECT_CONFIG);
    config["linting"]["enabled"] = true;
    config["ignore_files"].push_back("extra");
    Json settings = apply_defaults(Json::object(), DEFAULT_USER_SETTINGS);
    settings["balance"]["charge_amount"] = 50;
    settings["login"]["token"] = "t";
  }
  EXPECT_EQ(written(DEFAULT_PROJECT_CONFIG), project_before);
  EXPECT_EQ(written(DEFAULT_USER_SETTINGS), user_before);
}

TEST(ApplyDefaults, LoadedValuesWinAndMissingKeysArrive) {
  struct Case {
    const char* name;
    Json loaded;
    Json want;
  };
  const Json defaults = {{"login", {{"auto", true}}},
                         {"balance", {{"auto_charge", true}, {"charge_amount", 10}}}};
  // Keys of the loaded object keep their order and come first, and missing default keys follow, as
  // the nested balance case shows.
  const std::vector<Case> cases = {
      {"empty file gains everything", Json::object(), defaults},
      {"a switched-off value survives",
       {{"login", {{"auto", false}, {"token", "tok"}}}},
       {{"login", {{"auto", false}, {"token", "tok"}}},
        {"balance", {{"auto_charge", true}, {"charge_amount", 10}}}}},
      {"a nested map that lacks a key gains it",
       {{"balance", {{"charge_amount", 25}}}},
       {{"balance", {{"charge_amount", 25}, {"auto_charge", true}}},
        {"login", {{"auto", true}}}}},
      {"a value of another kind is kept",
       {{"login", "off"}, {"logging", true}},
       {{"login", "off"},
        {"logging", true},
        {"balance", {{"auto_charge", true}, {"charge_amount", 10}}}}},
      {"null counts as a value", {{"balance", nullptr}}, {{"balance", nullptr},
                                                           {"login", {{"auto", true}}}}},
      {"a non-object yields the defaults", Json::array({1, 2}), defaults},
  };
  for (const Case& c : cases) {
    const Json got = apply_defaults(c.loaded, defaults);
    // Written form, so key order is checked too.
    EXPECT_EQ(got.dump(), c.want.dump()) << c.name;
  }
}

TEST(ApplyDefaults, ProjectFileWithOneKeyGetsAllSix) {
  // One loaded key plus the five missing defaults gives six, and the list default arrives with
  // both ignore names.
  const Json got = apply_defaults(Json{{"auto_commit", true}}, DEFAULT_PROJECT_CONFIG);
  EXPECT_EQ(got.size(), 6u);
  EXPECT_EQ(got["auto_commit"], true);
  EXPECT_EQ(got["linting"], DEFAULT_PROJECT_CONFIG["linting"]);
  EXPECT_TRUE(got["dev_rate"].is_null());
  EXPECT_EQ(got["ignore_files"], Json::array({".zelparignore", ".gitignore"}));
}
