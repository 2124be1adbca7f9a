// The texts tools hand back: the final-answer tool's JSON and the shell result texts.
#include "support/zelpar_logs.hpp"
#include "zelpar/ai/tools/cindrave.hpp"
#include "zelpar/ai/tools/marquelin.hpp"
#include "zelpar/ai/tools/tools.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

namespace tools = zelpar::ai::tools;
using zelpar::Json;

// marquelin returns its arguments as JSON indented by two spaces, with every non-ASCII character
// escaped. The function and the table entry must give identical text.
TEST(FinalAnswerTool, ArgumentsComeBackAsIndentedAsciiJson) {
  struct Case {
    Json args;
    std::string expected;
  };
  // Keys are inserted as zeta, then alpha. The expected text keeps that order, so keys are written
  // in insertion order, not sorted.
  Json ordered = Json::object();
  ordered["zeta"] = 1;
  ordered["alpha"] = "two";
  const Case cases[] = {
      {Json::object(), "{}"},
      {ordered, "{\n  \"zeta\": 1,\n  \"alpha\": \"two\"\n}"},
      {{{"s", "caf\u00e9 \U0001F600"}}, "{\n  \"s\": \"caf\\u00e9 \\ud83d\\ude00\"\n}"},
      {{{"s", "a\nb\t\"c\"\\ / \x01\x7f"}}, "{\n  \"s\": \"a\\nb\\t\\\"c\\\"\\\\ / \\u0001\\u007f\"\n}"},
      {{{"outer", {{"inner", true}}}}, "{\n  \"outer\": {\n    \"inner\": true\n  }\n}"},
      {{{"files", Json::array()}, {"none", nullptr}}, "{\n  \"files\": [],\n  \"none\": null\n}"},
      {{{"list", {1, 2.5}}}, "{\n  \"list\": [\n    1,\n    2.5\n  ]\n}"},
      {{{"n", std::numeric_limits<double>::quiet_NaN()},
        {"i", -std::numeric_limits<double>::infinity()}},
       "{\n  \"n\": NaN,\n  \"i\": -Infinity\n}"},
  };
  const tools::Tool& entry = tools::TOOL_MAPPING.at("marquelin");
  for (const Case& c : cases) {
    EXPECT_EQ(tools::marquelin(c.args), c.expected);
    EXPECT_EQ(entry.plain(c.args), c.expected);
  }
  // Arguments that are not an object are refused by the binder.
  EXPECT_THROW(entry.plain(Json::array({1})), tools::ToolArgumentError);
}

TEST(FinalAnswerTool, TheCallIsLoggedEvenWhenItsArgumentsCannotBeWritten) {
  test_support::LogCapture log;
  // The invalid UTF-8 byte makes writing the answer throw. The check below shows that the call's
  // log line was already written by then.
  EXPECT_ANY_THROW(tools::marquelin({{"bad", "\xff"}}));
  EXPECT_TRUE(log.has(spdlog::level::info, "[TOOL] marquelin({\"bad\":")) << log.lines().size();
}

// The failure record always has the same keys in the same order: the command, an empty stdout, the
// given stderr, a null returncode and error true.
TEST(ShellTexts, FailureRecordByteForByte) {
  EXPECT_EQ(tools::shell_error("ls", "x"),
            "{\n"
            "  \"command\": \"ls\",\n"
            "  \"stdout\": \"\",\n"
            "  \"stderr\": \"x\",\n"
            "  \"returncode\": null,\n"
            "  \"error\": true\n"
            "}");
  EXPECT_EQ(tools::shell_error("", "Empty command received."),
            "{\n  \"command\": \"\",\n  \"stdout\": \"\",\n  \"stderr\": \"Empty command "
            "received.\",\n  \"returncode\": null,\n  \"error\": true\n}");
  EXPECT_EQ(tools::shell_error("echo caf\u00e9", "line one\nline two"),
            "{\n  \"command\": \"echo caf\\u00e9\",\n  \"stdout\": \"\",\n  \"stderr\": \"line "
            "one\\nline two\",\n  \"returncode\": null,\n  \"error\": true\n}");
  // Invalid UTF-8 in stderr cannot be written, so the call throws instead of returning a text.
  EXPECT_ANY_THROW(tools::shell_error("ls", "\xff"));
}

// process_shell_output writes the keys of whatever object it is given, in the order they were set,
// as the two runs with different orders show.
TEST(ShellTexts, RunRecordsAreWrittenWholeInTheirOwnOrder) {
  Json run = Json::object();
  run["returncode"] = 0;
  run["stdout"] = "a\n";
  run["stderr"] = "";
  EXPECT_EQ(tools::process_shell_output(run),
            "{\n  \"returncode\": 0,\n  \"stdout\": \"a\\n\",\n  \"stderr\": \"\"\n}");
  Json timed_out = Json::object();
  timed_out["stdout"] = "";
  timed_out["stderr"] = "";
  timed_out["returncode"] = -9;
  timed_out["timed_out"] = true;
  timed_out["error"] = "Command timed out after 300 seconds";
  EXPECT_EQ(tools::process_shell_output(timed_out),
            "{\n  \"stdout\": \"\",\n  \"stderr\": \"\",\n  \"returncode\": -9,\n  \"timed_out\": "
            "true,\n  \"error\": \"Command timed out after 300 seconds\"\n}");
  // A value that is not an object is refused with std::invalid_argument.
  EXPECT_THROW(tools::process_shell_output(Json("text")), std::invalid_argument);
}

}  // namespace
