// The project configuration file ".zelparrc" and the ignore files.
#include "support.hpp"
#include "support/unprivileged.hpp"

#include "platform/runtime/runtime.hpp"
#include "zelpar/ai/tools/elvorask.hpp"
#include "zelpar/config/pivalder.hpp"
#include "zelpar/config/rastibel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

namespace zelpar::config {
namespace {

using testing_support::ConfigTest;
using testing_support::Printed;
using testing_support::read_file;
using testing_support::write_bytes;
namespace fs = std::filesystem;
namespace rt = platform::runtime;

// The exact text save_project_config should write for DEFAULT_PROJECT_CONFIG: two-space indent,
// keys in this order, and no trailing line feed. The save test edits one spot of it to build its
// expected output.
constexpr char kDefaultRc[] =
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

using ProjectConfig = ConfigTest;

// How ".zelparrc" falls back to the defaults: what is printed and what the root log says.
TEST_F(ProjectConfig, UnusableFilesFallBackToDefaultsWithTheirMessages) {
  // Each case is one unusable .zelparrc content together with the red line and root-log record it
  // must produce; every case must still load the defaults.
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: a folder of that name
    const char* red;                     // "" for none; {p} stands for the path
    spdlog::level::level_enum level;
    const char* log;  // prefix of the one root record, "" for none
  };
  // Content that is only white space, including U+3000 and CR, counts as no file and gives no
  // message. Valid JSON that is not an object is "malformed". Bad syntax, including a leading
  // byte-order mark, is a parse error. Bytes that are not UTF-8, a folder, or a size past
  // MAX_CONFIG_FILE_BYTES are read errors. The NUL case uses the length-taking string constructor
  // so the embedded NUL and the text after it stay in the content.
  const Case cases[] = {
      {"blank lines", "\n\n\n", "", spdlog::level::off, ""},
      {"empty", "", "", spdlog::level::off, ""},
      {"unicode blanks", "\u3000 \t\r\n", "", spdlog::level::off, ""},
      {"array", "[1, 2]", "`{p}` is malformed, using default settings.", spdlog::level::err,
       "Project config file {p} must contain a JSON object (dictionary), but found array."},
      {"string", "\"x\"", "`{p}` is malformed, using default settings.", spdlog::level::err,
       "Project config file {p} must contain a JSON object (dictionary), but found string."},
      {"number", " 3 ", "`{p}` is malformed, using default settings.", spdlog::level::err,
       "Project config file {p} must contain a JSON object (dictionary), but found number."},
      {"boolean", "true", "`{p}` is malformed, using default settings.", spdlog::level::err,
       "Project config file {p} must contain a JSON object (dictionary), but found boolean."},
      {"null", "null", "`{p}` is malformed, using default settings.", spdlog::level::err,
       "Project config file {p} must contain a JSON object (dictionary), but found null."},
      {"syntax error", "{\"auto_commit\": ", "Error parsing `{p}`, using default settings.",
       spdlog::level::err, "Error parsing project config file {p}: "},
      {"byte-order mark", "\xEF\xBB\xBF{}", "Error parsing `{p}`, using default settings.",
       spdlog::level::err, "Error parsing project config file {p}: "},
      {"not UTF-8", "{\"a\": \"\xFF\"}", "Error reading `{p}`, using default settings.",
       spdlog::level::err, "Error reading project config file {p}: "},
      {"a folder", std::nullopt, "Error reading `{p}`, using default settings.", spdlog::level::err,
       "Error reading project config file {p}: "},
      // Hostile files: each refused quickly, none rewritten.
      {"100,000 levels", "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "Error parsing `{p}`, using default settings.", spdlog::level::err,
       "Error parsing project config file {p}: JSON nested deeper than 500 levels"},
      {"NUL and more", std::string("{\"auto_commit\": false}\0{}", 25),
       "Error parsing `{p}`, using default settings.", spdlog::level::err,
       "Error parsing project config file {p}: JSON text contains a NUL byte"},
      {"past the size cap", "{\"a\": \"" + std::string(MAX_CONFIG_FILE_BYTES, 'x') + "\"}",
       "Error reading `{p}`, using default settings.", spdlog::level::err,
       "Error reading project config file {p}: "},
  };
  // Replaces every "{p}" with the .zelparrc path, searching again from the start after each
  // replacement.
  const auto fill = [&](std::string text) {
    for (auto at = text.find("{p}"); at != std::string::npos; at = text.find("{p}"))
      text.replace(at, 3, rc().string());
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Removes whatever the previous case left, file or folder, so each case starts only from its
    // own content.
    fs::remove_all(rc(), ec);
    if (c.content)
      write_bytes(rc(), *c.content);
    else
      fs::create_directory(rc());
    // Created before the load so that it records only this case's output.
    testing_support::Capture capture;

    const Json& config = load_project_config();

    EXPECT_EQ(config, DEFAULT_PROJECT_CONFIG);
    // The returned reference is the session's stored map, not a copy, even when the load falls
    // back to the defaults.
    EXPECT_EQ(&config, &get_project_state().project_config);
    Printed expected;
    // An empty red string means no printed line is expected, so expected stays empty.
    if (*c.red) expected.emplace_back("red", fill(c.red));
    EXPECT_EQ(capture.printed(), expected);
    const auto records = capture.root();
    if (*c.log) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, c.level);
      // rfind at position 0 returning 0 is a starts-with test; only the prefix is fixed because
      // the error detail from the parser or the system follows it.
      EXPECT_EQ(records[0].text.rfind(fill(c.log), 0), 0u) << records[0].text;
    } else {
      EXPECT_TRUE(records.empty());
    }
    // A failed load never rewrites the file.
    if (c.content) {
      // The folder case is skipped because it has no content to compare.
      EXPECT_EQ(read_file(rc()), *c.content);
    }
  }
}

// A file without read permission must give the read-error line and the defaults. The test runs
// unprivileged because a privileged process can read a file regardless of its mode bits, and it is
// skipped where that cannot be arranged.
TEST_F(ProjectConfig, UnreadableFileFallsBackWithReadError) {
  if (auto why = test_support::unprivileged_unavailable()) GTEST_SKIP() << *why;
  write_bytes(rc(), "{}");
  test_support::run_unprivileged(
      [&] {
        fs::permissions(rc(), fs::perms::none);
        load_project_config();
        fs::permissions(rc(), fs::perms::owner_all);
        EXPECT_EQ(capture_.printed(),
                  (Printed{{"red",
                            "Error reading `" + rc().string() + "`, using default settings."}}));
        EXPECT_EQ(get_project_state().project_config, DEFAULT_PROJECT_CONFIG);
      },
      {root()});
}

// With no file, the session map starts as a copy of the defaults; changing it through the returned
// reference changes the session state but not DEFAULT_PROJECT_CONFIG.
TEST_F(ProjectConfig, MissingFileGivesAFreshCopyOfTheDefaults) {
  Json& config = load_project_config();
  EXPECT_EQ(config, DEFAULT_PROJECT_CONFIG);
  config["linting"]["enabled"] = true;  // the caller may change the map in place
  EXPECT_EQ(get_project_state().project_config["linting"]["enabled"], true);
  EXPECT_EQ(DEFAULT_PROJECT_CONFIG["linting"]["enabled"], false);
  EXPECT_TRUE(capture_.printed().empty());
  EXPECT_TRUE(capture_.root().empty());
}

// Keys present in the file, known or not, keep their values, and each missing top-level setting
// comes from the defaults, with nothing printed.
TEST_F(ProjectConfig, PartialFileKeepsItsValuesAndGainsTheOtherSections) {
  write_bytes(rc(), R"({"auto_commit": true, "extra": [1]})");
  const Json& config = load_project_config();
  EXPECT_EQ(config["auto_commit"], true);
  EXPECT_EQ(config["extra"], Json::array({1}));
  for (const char* key : {"linting", "testing", "building", "dev_rate", "ignore_files"})
    EXPECT_EQ(config[key], DEFAULT_PROJECT_CONFIG[key]) << key;
  EXPECT_TRUE(capture_.printed().empty());
}

// Valid JSON of the wrong shape: each setting of the wrong type takes its default, the rest of
// the file holds, and one red line names them all.
TEST_F(ProjectConfig, SettingsOfTheWrongTypeTakeTheirDefaultsWithOneLine) {
  // Each case gives the file text, the settings expected to differ from the defaults after
  // loading, and the problem list expected in both the red line and the root-log record.
  struct Case {
    const char* file;
    const char* expected;  // the configuration's settings that differ from the defaults
    const char* problems;  // "" when nothing is wrong
  };
  // Problems are named in the defaults' key order, not the file's. In the fourth case the file
  // lists testing, auto_commit, linting, but the line reads linting enabled, linting check,
  // testing, auto_commit. A wrong-typed section such as "testing": true is replaced whole by its
  // default map. Inside a map section, only the bad members fall back, so linting keeps its valid
  // "fix" text.
  const Case cases[] = {
      {R"({"testing": 5})", "{}", R"("testing" is a number, not a map)"},
      {R"({"linting": []})", "{}", R"("linting" is a list, not a map)"},
      {R"({"building": {"command": 3, "enabled": true}})", R"({"building": {"enabled": true}})",
       R"("building" "command" is a number, not a text)"},
      {R"({"testing": true, "auto_commit": "yes",
           "linting": {"check": {"x": 1}, "fix": "ruff --fix", "enabled": "yes"}})",
       R"({"linting": {"fix": "ruff --fix"}})",
       R"("linting" "enabled" is a text, not true or false; "linting" "check" is a map, not a text; )"
       R"("testing" is true, not a map; "auto_commit" is a text, not true or false)"},
      // A text is no switch and no rate: "false" would otherwise commit, "lots" price at $50/h.
      {R"({"auto_commit": "false", "dev_rate": "lots", "building": {"command": "make", "enabled": 1}})",
       R"({"building": {"command": "make"}})",
       R"("building" "enabled" is a number, not true or false; "auto_commit" is a text, not true or false; )"
       R"("dev_rate" is a text, not a number)"},
      {R"({"dev_rate": true})", "{}", R"("dev_rate" is true, not a number)"},
      // Anything but a list of names would switch every ignore file off: the defaults hold.
      {R"({"ignore_files": "oops"})", "{}", R"("ignore_files" is a text, not a list of texts)"},
      {R"({"ignore_files": [".zelparignore", 3]})", "{}",
       R"("ignore_files" is a list holding a number, not a list of texts)"},
      {R"({"ignore_files": null})", "{}", R"("ignore_files" is null, not a list of texts)"},
      {R"({"ignore_files": {".gitignore": true}})", "{}", R"("ignore_files" is a map, not a list of texts)"},
      // Null reads as unset elsewhere; values of the right type stay, unknown keys too.
      {R"({"testing": null, "building": {"command": null, "enabled": null}, "dev_rate": 62.5,
           "auto_commit": true, "ignore_files": [], "extra": 5})",
       R"({"testing": null, "building": {"command": null, "enabled": null}, "dev_rate": 62.5,
           "auto_commit": true, "ignore_files": [], "extra": 5})",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    write_bytes(rc(), c.file);
    testing_support::Capture capture;

    const Json& config = load_project_config();

    // The expected map is the defaults overlaid with the differing settings, merged one level into
    // a section when both sides are maps. For example, {"building": {"enabled": true}} changes
    // only building.enabled and keeps the default command.
    Json expected = DEFAULT_PROJECT_CONFIG;
    const Json differing = Json::parse(c.expected);
    for (const auto& [key, value] : differing.items()) {
      if (value.is_object() && expected[key].is_object())
        for (const auto& [member, v] : value.items()) expected[key][member] = v;
      else
        expected[key] = value;
    }
    // The file's member order is kept; compared whatever the order.
    EXPECT_EQ(nlohmann::json(config), nlohmann::json(expected));
    Printed lines;
    if (*c.problems)
      lines.emplace_back("red", "`" + rc().string() +
                                    "` has settings of the wrong type, using their defaults: " +
                                    c.problems + ".");
    EXPECT_EQ(capture.printed(), lines);
    const auto records = capture.root();
    // There must be exactly one error record when there are problems and none otherwise.
    ASSERT_EQ(records.size(), *c.problems ? 1u : 0u);
    if (*c.problems) {
      EXPECT_EQ(records[0].level, spdlog::level::err);
      EXPECT_EQ(records[0].text, "Project config file " + rc().string() +
                                     " has settings of the wrong type: " + c.problems + ".");
    }
    // The file's bytes stay as written; default values replace bad ones only in memory.
    EXPECT_EQ(read_file(rc()), c.file);
    // The file was read: a settings command may still save over it.
    EXPECT_FALSE(get_project_state().project_config_unreadable);
  }
}

// Every shell command failed on such a file before; now it runs, and the configured command
// of a block that is fine stays allowed.
TEST_F(ProjectConfig, TheRestrictedShellRunsWithTheDefaultsOfAWrongTypedBlock) {
  // A script in the project root that echoes its arguments, made executable so the restricted
  // shell can run it.
  write_bytes(root() / "run-tests", "#!/bin/sh\necho \"tests: $*\"\n");
  ::chmod((root() / "run-tests").c_str(), 0755);
  // building has the wrong type, while testing is valid, enabled, and names ./run-tests as its
  // command.
  write_bytes(rc(), R"({"building": 5, "testing": {"enabled": true, "command": "./run-tests"}})");
  load_project_config();

  // rt::run of the elvorask tool yields JSON with returncode and stdout; a plain "ls" must succeed
  // in spite of the wrong-typed building block.
  const Json listed = Json::parse(rt::run(ai::tools::elvorask("ls")));
  EXPECT_EQ(listed["returncode"], 0) << listed.dump();
  EXPECT_THAT(listed["stdout"].get<std::string>(), ::testing::HasSubstr("run-tests"));
  // The configured testing command stays allowed and receives the extra argument "fast".
  const Json tests = Json::parse(rt::run(ai::tools::elvorask("./run-tests fast")));
  EXPECT_EQ(tests["stdout"], "tests: fast\n") << tests.dump();
  EXPECT_EQ(capture_.printed(),
            (Printed{{"red", "`" + rc().string() +
                                 "` has settings of the wrong type, using their defaults: "
                                 "\"building\" is a number, not a map."}}));
}

// Patterns are merged in list order, .zelparignore then .gitignore, and a repeated pattern keeps
// its first place. Here "shared" and "build/" from .gitignore are already present, so only "*.log"
// is added.
TEST_F(ProjectConfig, LoadsThePatternsOfTheListedIgnoreFiles) {
  write_bytes(root() / ".zelparignore", "build/\nshared\n");
  write_bytes(root() / ".gitignore", "shared\n*.log\nbuild/\n");
  load_project_config();
  // A pattern of both files keeps its place from the first.
  EXPECT_EQ(get_project_state().ignore, (std::vector<std::string>{"build/", "shared", "*.log"}));
}

// A wrong-typed "ignore_files" reads the default files, so their patterns still hold.
TEST_F(ProjectConfig, AWrongTypedIgnoreFilesValueReadsTheDefaultFiles) {
  write_bytes(root() / ".zelparignore", ".env\n");
  write_bytes(root() / ".gitignore", "dist/\n");
  // "mine" is in no default list; it is used at the end to show that a valid list is honoured.
  write_bytes(root() / "mine", "mine\n");
  for (const char* value : {R"("oops")", R"([".zelparignore", 3])", "null", "{}", "7"}) {
    SCOPED_TRACE(value);
    write_bytes(rc(), std::string(R"({"ignore_files": )") + value + "}");
    // Setting a stale value first shows that the load replaces ignore rather than leaving it as it
    // was.
    get_project_state().ignore = {"stale"};
    load_project_config();
    // Each wrong-typed value falls back to the default list, giving the patterns of .zelparignore
    // and then .gitignore.
    EXPECT_EQ(get_project_state().ignore, (std::vector<std::string>{".env", "dist/"}));
    EXPECT_EQ(get_project_state().project_config["ignore_files"], DEFAULT_PROJECT_CONFIG["ignore_files"]);
  }
  // The readers that take the value as it is (the listing tool, the walk) do the same, but for
  // null, which stands for no configuration there, and the empty list.
  for (const char* value : {R"("oops")", R"("")", R"([".gitignore", 1])", "[null]", R"([["a"]])", "{}", "7"}) {
    SCOPED_TRACE(value);
    // Called directly, load_ignore_files treats every value here, including an empty text and
    // lists holding non-texts, as the default list.
    EXPECT_EQ(load_ignore_files(Json::parse(value), root()), (std::vector<std::string>{".env", "dist/"}));
  }
  // A valid list reads only the files it names.
  EXPECT_EQ(load_ignore_files(Json::array({"mine"}), root()), (std::vector<std::string>{"mine"}));
  // Null and an empty list give no patterns at all, unlike the wrong-typed values above.
  EXPECT_TRUE(load_ignore_files(nullptr, root()).empty());
  EXPECT_TRUE(load_ignore_files(Json::array(), root()).empty());
}

// The red line on settings of the wrong type comes once for each content of the file: a
// settings command that loads the same file again says nothing more, a changed file speaks.
TEST_F(ProjectConfig, TheWrongTypeLineComesOnceForEachContentOfTheFile) {
  // The file's only problem is auto_commit given as the text "false".
  const std::string bad = R"({"auto_commit": "false"})";
  const Printed line = {{"red", "`" + rc().string() +
                                    "` has settings of the wrong type, using their defaults: \"auto_commit\" is a "
                                    "text, not true or false."}};
  // Replaces the file with the given content, or removes it for nullopt, then loads and returns
  // only what this load printed. auto_commit must come out as the default false every time.
  const auto loaded = [&](const std::optional<std::string>& content) {
    std::error_code ec;
    fs::remove(rc(), ec);
    if (content) write_bytes(rc(), *content);
    testing_support::Capture capture;
    load_project_config();
    EXPECT_EQ(get_project_state().project_config["auto_commit"], false);
    return capture.printed();
  };
  EXPECT_EQ(loaded(bad), line);
  // Loading the same content again is silent.
  EXPECT_EQ(loaded(bad), Printed{});
  EXPECT_EQ(loaded(bad), Printed{});
  // Different content with the same problem prints again, and going back to the first content
  // prints once more, because the remembered content has changed.
  EXPECT_EQ(loaded(R"({"auto_commit": "false", "linting": {}})"), line);
  EXPECT_EQ(loaded(bad), line);
  // A missing file prints nothing but resets what was remembered, so the bad file speaks again
  // afterwards. A valid file does the same.
  EXPECT_EQ(loaded(std::nullopt), Printed{});
  EXPECT_EQ(loaded(bad), line);
  EXPECT_EQ(loaded("{}"), Printed{});
  EXPECT_EQ(loaded(bad), line);
}

// An explicitly empty list switches every ignore file off, so the .gitignore pattern is not
// loaded, unlike a wrong-typed value.
TEST_F(ProjectConfig, EmptyIgnoreFilesListGivesNoPatterns) {
  write_bytes(root() / ".gitignore", "x\n");
  write_bytes(rc(), R"({"ignore_files": []})");
  load_project_config();
  EXPECT_TRUE(get_project_state().ignore.empty());
}

// ---- ignore-file lines ---------------------------------------------------------------------

std::vector<std::string> patterns_of(const fs::path& root, const std::string& bytes) {
  // Writes the bytes to a file named "ignore" in root and loads that file alone.
  write_bytes(root / "ignore", bytes);
  return load_ignore_files(Json::array({"ignore"}), root);
}

TEST_F(ProjectConfig, IgnoreFileLineRules) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> patterns;
  };
  // A "#" starts a comment anywhere on a line, even after a backslash, so "\#keep" yields "\" and
  // "a#b" yields "a". White space before the comment is trimmed, and blank or comment-only lines
  // and the repeated "build/" are dropped. Patterns are otherwise kept verbatim, with no case
  // folding and no meaning given to "!". Lines may end in CR, CRLF or LF. Unicode white space is
  // trimmed. Reading stops at the first line that is not UTF-8, keeping only the lines before it.
  const std::vector<Case> cases = {
      {"the rules in order",
       "build/\n  # note\ndist # output\na#b\nbuild/\n\\#keep\n\n",
       {"build/", "dist", "a", "\\"}},
      {"kept exactly as written",
       "!keep.txt\n/Root/**/*.O\nBuild/\nbuild/\n",
       {"!keep.txt", "/Root/**/*.O", "Build/", "build/"}},
      {"carriage returns only", "one\rtwo\r\rthree", {"one", "two", "three"}},
      {"CRLF", "one\r\ntwo\r\n", {"one", "two"}},
      {"Unicode white space",
       "\u3000spaced\u00a0\n\t#tabbed comment\n\u2003 # \u2003\n",
       {"spaced"}},
      {"inline comment leaving nothing", "   #\n x # y # z\n", {"x"}},
      {"no final line break", "last", {"last"}},
      {"reading stops at the line that is not UTF-8", "good\nbad\xFF line\nlater\n", {"good"}},
      {"invalid first line", "\xC3(\nafter\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(patterns_of(root(), c.bytes), c.patterns);
  }
}

// Names resolve against the root, and "~" is an ordinary folder name there, not home. The loader
// skips missing names, folders, a FIFO, and any file reached outside the root by absolute path,
// "..", or a link. An absolute path inside the root is read.
TEST_F(ProjectConfig, IgnoreFileNamesAndPlaces) {
  write_bytes(outside_.path() / "abs", "from-absolute\n");
  fs::create_directory(root() / "~");
  write_bytes(root() / "~" / "x", "from-tilde-folder\n");
  fs::create_directory(root() / "folder");
  write_bytes(root() / "rel", "relative\nfrom-absolute\n");

  write_bytes(root() / "inside-abs", "from-inside-absolute\n");
  ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0600), 0);
  fs::create_symlink(outside_.path() / "abs", root() / "link-out");

  // Names outside the root (absolute, or a link leading there) and a FIFO are skipped.
  const Json names =
      Json::array({(outside_.path() / "abs").string(), "~/x", "missing", "folder", "fifo",
                   "link-out", "../" + outside_.path().filename().string() + "/abs",
                   (root() / "inside-abs").string(), "rel"});
  // Patterns follow the order of the names. "from-absolute" comes only from rel's second line,
  // which shows the outside file itself was never read.
  EXPECT_EQ(load_ignore_files(names, root()),
            (std::vector<std::string>{"from-tilde-folder", "from-inside-absolute", "relative",
                                      "from-absolute"}));
}

// Without a root argument, relative names resolve against the working directory. The directory is
// restored right after the call, before any check, so a failed expectation cannot leave it changed
// for later tests.
TEST_F(ProjectConfig, IgnoreFilesWithoutARootAreTakenFromTheWorkingDirectory) {
  write_bytes(root() / "cwd-ignore", "here\n");
  const fs::path before = fs::current_path();
  fs::current_path(root());
  const auto patterns = load_ignore_files(Json::array({"cwd-ignore"}));
  fs::current_path(before);
  EXPECT_EQ(patterns, (std::vector<std::string>{"here"}));
}

// ---- saving -------------------------------------------------------------------------------

TEST_F(ProjectConfig, SaveWritesTheMapAsGivenInTheSettingsForm) {
  Json config = DEFAULT_PROJECT_CONFIG;
  config["testing"]["command"] = "caf\u00e9 test";
  ASSERT_TRUE(save_project_config(config));
  std::string expected = kDefaultRc;
  // The search text matches only the testing block's command, the one followed by the building
  // section. The 13 characters replaced are exactly "command": "" in quotes.
  expected.replace(expected.find("\"command\": \"\"\n  },\n  \"building"), 13,
                   "\"command\": \"caf\\u00e9 test\"");
  EXPECT_EQ(read_file(rc()), expected);
  // A successful save also makes the saved map the session's configuration, with nothing printed.
  EXPECT_EQ(get_project_state().project_config, config);
  EXPECT_TRUE(capture_.printed().empty());

  // Saving the loaded map itself, changed in place, works the same way.
  Json& loaded = load_project_config();
  loaded["auto_commit"] = true;
  ASSERT_TRUE(save_project_config(loaded));
  EXPECT_NE(read_file(rc()).find("\"auto_commit\": true,"), std::string::npos);
}

// Each failure must return false, keep the session map as loaded before, print one yellow line,
// and log one error record that starts with the path.
TEST_F(ProjectConfig, FailedSaveReturnsFalseAndKeepsTheSessionMap) {
  const Json before = load_project_config();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Json config;
  };
  const std::vector<Case> cases = {
      {"a folder in the way", [&] { fs::create_directory(rc()); }, Json{{"auto_commit", true}}},
      {"text that is not UTF-8", [] {}, Json{{"testing", {{"command", "\xFF"}}}}},
      {"a link to a file outside the project",
       [&] {
         // A save that followed this link would overwrite "victim", which is checked after the
         // loop.
         write_bytes(outside_.path() / "victim", "untouched");
         fs::create_symlink(outside_.path() / "victim", rc());
       },
       Json{{"auto_commit", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(rc(), ec);
    c.arrange();
    testing_support::Capture capture;
    EXPECT_FALSE(save_project_config(c.config));
    EXPECT_EQ(get_project_state().project_config, before);
    EXPECT_EQ(capture.printed(), (Printed{{"yellow", "\nFailed to save project configuration."}}));
    const auto records = capture.root();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::err);
    EXPECT_EQ(records[0].text.rfind("Error saving project config file " + rc().string() + ": ", 0),
              0u);
  }
  EXPECT_EQ(read_file(outside_.path() / "victim"), "untouched");
}

// A link whose target lies inside the root is written through: the link stays a link, and its
// target receives the JSON with two-space indent and no trailing line feed.
TEST_F(ProjectConfig, SaveWritesThroughALinkInsideTheProject) {
  fs::create_directory(root() / "conf");
  write_bytes(root() / "conf" / "rc.json", "{}");
  fs::create_symlink("conf/rc.json", rc());
  ASSERT_TRUE(save_project_config(Json{{"auto_commit", true}}));
  EXPECT_TRUE(fs::is_symlink(rc()));
  EXPECT_EQ(read_file(root() / "conf" / "rc.json"), "{\n  \"auto_commit\": true\n}");
}

// project_write_target returns a plain path unchanged. It resolves links, chains of links and a
// dangling link to a path under the root into canonical paths inside the root. A link that
// resolves outside the root gives nullopt.
TEST_F(ProjectConfig, ProjectWriteTarget) {
  write_bytes(root() / "inside", "");
  write_bytes(outside_.path() / "file", "");
  fs::create_symlink(root() / "inside", root() / "to-inside");
  fs::create_symlink("to-inside", root() / "chain");
  fs::create_symlink(outside_.path() / "file", root() / "to-outside");
  fs::create_symlink("../" + outside_.path().filename().string() + "/file",
                     root() / "relative-out");
  fs::create_symlink(root() / "not-yet", root() / "dangling-inside");

  // Resolved results are compared against the canonical root because the temporary folder's own
  // path may pass through a link.
  const fs::path canon = fs::canonical(root());
  EXPECT_EQ(project_write_target(root(), root() / "plain"), root() / "plain");
  EXPECT_EQ(project_write_target(root(), root() / "to-inside"), canon / "inside");
  EXPECT_EQ(project_write_target(root(), root() / "chain"), canon / "inside");
  EXPECT_EQ(project_write_target(root(), root() / "dangling-inside"), canon / "not-yet");
  EXPECT_EQ(project_write_target(root(), root() / "to-outside"), std::nullopt);
  // The relative link climbs only one level, so it reaches the outside folder only when both
  // temporary folders share a parent.
  if (root().parent_path() == outside_.path().parent_path()) {
    EXPECT_EQ(project_write_target(root(), root() / "relative-out"), std::nullopt);
  }
}

}  // namespace
}  // namespace zelpar::config
