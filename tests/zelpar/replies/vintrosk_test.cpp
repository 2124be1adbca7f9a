/*
 * Checks the response-format record types in three ways. Each name in kNames must resolve to a
 * type whose generated JSON schema equals its golden file. Sample answers run through validation
 * must give the expected first failure kind and location. Lookup by name must return the exported
 * type objects or throw invalid_argument with a fixed message. The builder helpers parse a fresh
 * object on each call, so a case can edit its copy without touching the others.
 */
#include "zelpar/vintrosk.hpp"

#include "golden_util.hpp"

#include <gtest/gtest.h>

#include <string>

using zelpar::Json;
namespace rec = platform::records;

namespace {

// The schema test loops over this list and reads the golden file named after each entry with
// ".json" added, so a format left out of it gets no golden check.
const char* const kNames[] = {
    "McpToolSearchCandidate", "McpToolSearchResponse", "McpResourceSearchCandidate",
    "McpResourceSearchResponse", "FunctionModel", "FileSummaryModel", "ExtendedFileSummaryModel",
    "Summaries", "Selections", "Questions", "ClarifiedGoal", "Proposal", "Goal", "EpicGoals",
    "SubTask", "TaskSequence", "FileDelta", "GoalDeltas", "FailedTestFile", "FailedTestFilesList",
    "CommandDesc",
};

// The first failure kind and location, or "ok".
std::string outcome(const rec::RecordType& type, const Json& value) {
  try {
    rec::validate(type, value);
    return "ok";
  } catch (const rec::ValidationError& e) {
    // Only the first issue is kept. For the with_extra case this gives the kind extra_forbidden,
    // then the location dumped compactly as ["extra"], which is the form the case table expects.
    return e.issues().at(0).type + " " + e.issues().at(0).loc.dump();
  }
}

Json proposal() {
  return Json::parse(R"({"text": "plan", "dev_time": 3, "modify_files": ["a.py"],
                         "context_files": [], "abrunks": []})");
}

Json subtask() {
  return Json::parse(R"({"task_id": "ST-1", "short_desc": "s", "instructions": "i",
                         "dev_time": 1, "modify_files": [], "context_files": [], "abrunks": []})");
}

// Has FileSummaryModel's keys but no filepath, so it passes that format yet lacks one required key
// for ExtendedFileSummaryModel.
Json file_summary() {
  return Json::parse(R"({"summary": "s", "short_summary": "ss", "dependencies": ["os"],
                         "functions": [{"name": "f", "summary": "does f"}]})");
}

}  // namespace

TEST(ResponseFormats, EverySchemaMatchesItsGoldenFile) {
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    const rec::RecordType& type = zelpar::resolve_response_format(name);
    EXPECT_EQ(type.name, name);
    // dump() keeps member order, so order differences fail too.
    EXPECT_EQ(rec::json_schema(type).dump(2), replies_test::golden(std::string(name) + ".json").dump(2));
  }
}

TEST(ResponseFormats, ValidationFollowsTheFormats) {
  struct Case {
    const char* what;
    const rec::RecordType& type;
    Json value;
    std::string expected;
  };
  Json with_extra = proposal();
  with_extra["extra"] = 1;
  // Only the second task gets the extra key, so the reported location must carry index 1.
  Json tasks = {{"tasks", Json::array({subtask(), subtask()})}};
  tasks["tasks"][1]["extra"] = true;
  Json no_abrunks = subtask();
  no_abrunks.erase("abrunks");
  Json long_desc = subtask();
  // The case below expects a 200-character short_desc to pass, so the format sets no length limit
  // on it.
  long_desc["short_desc"] = std::string(200, 'x');
  Json six = {{"candidates", Json::array()}};
  for (int i = 0; i < 6; ++i) {
    six["candidates"].push_back(
        {{"server_name", "s"}, {"tool_name", "t"}, {"read_only_guess", i % 2 == 0}});
  }
  Json extended = file_summary();
  extended["filepath"] = "src/a.py";
  Json fractional = proposal();
  fractional["dev_time"] = 2.5;
  Json goal_frac = Json::parse(R"({"short_desc": "s", "text": "t", "dev_time": 2.5})");
  Json goal_ok = Json::parse(R"({"short_desc": "", "text": "", "dev_time": 3})");
  Json sub_frac = subtask();
  sub_frac["dev_time"] = 2.5;
  // "deleted" is the text "false" here, but only the first issue is compared, so this case only
  // proves that dev_time is forbidden in GoalDeltas.
  Json deltas = Json::parse(
      R"({"deltas": [{"filepath": "a", "deleted": "false", "explanation": "e"}], "dev_time": 1})");

  const Case cases[] = {
      {"Proposal", zelpar::Proposal, proposal(), "ok"},
      {"Proposal + extra key", zelpar::Proposal, with_extra, R"(extra_forbidden ["extra"])"},
      {"extra key in one task", zelpar::TaskSequence, tasks,
       R"(extra_forbidden ["tasks",1,"extra"])"},
      {"SubTask without abrunks", zelpar::SubTask, no_abrunks, R"(missing ["abrunks"])"},
      {"SubTask long short_desc", zelpar::SubTask, long_desc, "ok"},
      {"six candidates", zelpar::McpToolSearchResponse, six, "ok"},
      {"Proposal dev_time 2.5", zelpar::Proposal, fractional, R"(int_from_float ["dev_time"])"},
      {"Goal dev_time 2.5", zelpar::Goal, goal_frac, R"(int_from_float ["dev_time"])"},
      {"Goal empty texts", zelpar::Goal, goal_ok, "ok"},
      {"SubTask dev_time 2.5", zelpar::SubTask, sub_frac, R"(int_from_float ["dev_time"])"},
      {"GoalDeltas with dev_time", zelpar::GoalDeltas, deltas, R"(extra_forbidden ["dev_time"])"},
      {"ExtendedFileSummaryModel", zelpar::ExtendedFileSummaryModel, extended, "ok"},
      {"ExtendedFileSummaryModel lacks filepath", zelpar::ExtendedFileSummaryModel,
       file_summary(), R"(missing ["filepath"])"},
      {"FileSummaryModel with filepath", zelpar::FileSummaryModel, extended,
       R"(extra_forbidden ["filepath"])"},
      {"nested function without summary", zelpar::Summaries,
       Json::parse(R"({"summaries": [{"summary": "s", "short_summary": "s", "dependencies": [],
                                      "functions": [{"name": "f"}], "filepath": "p"}]})"),
       R"(missing ["summaries",0,"functions",0,"summary"])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.type, c.value), c.expected) << c.what;
  }
}

TEST(ResponseFormats, ResolveByName) {
  EXPECT_EQ(&zelpar::resolve_response_format("Proposal"), &zelpar::Proposal);
  EXPECT_EQ(&zelpar::resolve_response_format(Json("GoalDeltas")), &zelpar::GoalDeltas);

  // Turns a lookup into its invalid_argument message, or into "resolved" when nothing is thrown.
  auto message = [](const Json& name) -> std::string {
    try {
      zelpar::resolve_response_format(name);
      return "resolved";
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
  };
  // Matching is exact: case is not folded, spaces are not trimmed, and the name appears unchanged
  // after the colon.
  EXPECT_EQ(message("proposal"), "Unknown response format: proposal");
  EXPECT_EQ(message(" Proposal"), "Unknown response format:  Proposal");
  EXPECT_EQ(message("   "), "Unknown response format:    ");
  // Empty text, a number and null all fail the non-empty-string check, which comes before any name
  // lookup.
  EXPECT_EQ(message(""), "Response format name must be a non-empty string.");
  EXPECT_EQ(message(5), "Response format name must be a non-empty string.");
  EXPECT_EQ(message(nullptr), "Response format name must be a non-empty string.");
  // The lookup function's own name is refused because it names no record type; only that phrase of
  // the message is checked.
  std::string not_a_type = message("resolve_response_format");
  EXPECT_NE(not_a_type.find("must be a record type"), std::string::npos) << not_a_type;
}
