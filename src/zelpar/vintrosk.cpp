/*
 * Declares the record types used as response formats and maps a name to one of them through
 * resolve_response_format. Each field table lists a field's kind, name and description, and the
 * RecordType objects built from these tables fulfil the header's extern declarations. The tables
 * come first because each RecordType is built on its table, while a record_list field refers to
 * another type through its header declaration, so a table can name a type defined further down.
 * kCatalogue lists all 21 types defined here and is the only place the lookup searches.
 */
#include "zelpar/vintrosk.hpp"

#include <stdexcept>
#include <string>

namespace zelpar {

namespace r = platform::records;

namespace {

// The three fields a tool candidate record carries; kMcpToolSearchResponse lists these records
// under "candidates".
constexpr r::Field kMcpToolSearchCandidate[] = {
    r::text("server_name", "Registered MCP server name."),
    r::text("tool_name", "Registered MCP tool name."),
    r::boolean("read_only_guess", "Best-effort guess whether the tool is read-only."),
};
// The limit of five lives only in the description text; nothing here counts the entries.
constexpr r::Field kMcpToolSearchResponse[] = {
    r::record_list("candidates", McpToolSearchCandidate,
                   "Up to five relevant registered server/tool pairs."),
};
constexpr r::Field kMcpResourceSearchCandidate[] = {
    r::text("server_name", "Exact configured MCP server name."),
    r::text("uri", "Exact URI of a registered resource."),
};
constexpr r::Field kMcpResourceSearchResponse[] = {
    r::record_list("candidates", McpResourceSearchCandidate,
                   "Up to five relevant registered server/resource identifiers."),
};
constexpr r::Field kFunctionModel[] = {
    r::text("name", "The name of the function"),
    r::text("summary", "A brief description of what the function does"),
};
// Nests FunctionModel through "functions", so a file summary holds a list of name-and-summary
// records.
constexpr r::Field kFileSummaryModel[] = {
    r::text("summary", "A full summary of the file"),
    r::text("short_summary", "A brief summary of the file"),
    r::text_list("dependencies", "List of dependencies extracted from the file"),
    r::record_list("functions", FunctionModel, "List of functions defined in the file"),
};
// Lists only "filepath"; its type is defined with &FileSummaryModel as a third argument, the only
// type here that takes one.
constexpr r::Field kExtendedFileSummaryModel[] = {
    r::text("filepath", "The relative file path"),
};
// Summaries holds a list of ExtendedFileSummaryModel records.
constexpr r::Field kSummaries[] = {
    r::record_list("summaries", ExtendedFileSummaryModel, "List of extended summaries."),
};
constexpr r::Field kSelections[] = {
    r::text_list("files", "List of relative file paths of files relevant to the goal."),
};
constexpr r::Field kQuestions[] = {
    r::text_list("questions", "List of clarifying questions regarding the goal."),
};
constexpr r::Field kClarifiedGoal[] = {
    r::text("clarified_goal",
            "A clear and comprehensive rewritten goal based on the original goal and "
            "clarifications."),
};
// dev_time is an integer field, so hours come as whole numbers.
constexpr r::Field kProposal[] = {
    r::text("text", "The proposal in markdown format."),
    r::integer("dev_time",
               "The time it would take a competent developer to complete the changes in hours."),
    r::text_list("modify_files", "Files to create or modify to implement the proposal."),
    r::text_list("context_files", "Files needed for reference that are not planned for modification."),
    r::text_list("abrunks", "Files the proposal explicitly authorizes for deletion."),
};
// Goal records are nested in EpicGoals under "goals", and the description there asks for
// dependency order.
constexpr r::Field kGoal[] = {
    r::text("short_desc", "A concise, single-line description of the goal."),
    r::text("text", "The goal body, including key acceptance criteria."),
    r::integer("dev_time", "Whole developer hours required to complete the goal."),
};
constexpr r::Field kEpicGoals[] = {
    r::text("slug", "A filename friendly identifier for the epic, derived from the epic's text."),
    r::record_list("goals", Goal, "Actionable epic goals in logical dependency order."),
};
// The rule of a distinct task_id is stated only in the description; nothing here checks it.
constexpr r::Field kSubTask[] = {
    r::text("task_id",
            "A unique identifier for this subtask, e.g. 'ST-1'. Each subtask within a workflow "
            "must have a distinct ID so it can be referenced, tracked, and logged individually."),
    r::text("short_desc", "A short (<80 chars) one-line description of the subtask."),
    r::text("instructions",
            "Instructions in clearly specifying what the developer or LLM need to do to complete "
            "this subtask."),
    r::integer("dev_time",
               "The time it would take a competent developer to complete this subtask in hours."),
    r::text_list("modify_files", "Files to create or modify during this subtask."),
    r::text_list("context_files", "Files needed for reference during this subtask."),
    r::text_list("abrunks", "Files this subtask explicitly authorizes for deletion."),
};
// The order of the list is the order in which the subtasks are executed.
constexpr r::Field kTaskSequence[] = {
    r::record_list("tasks", SubTask, "A list of subtasks in the order they must be executed."),
};
// A deleted file is flagged by the boolean rather than by its path.
constexpr r::Field kFileDelta[] = {
    r::text("filepath", "Relative path to the new, modified or deleted file."),
    r::boolean("deleted", "True if the file was deleted, false otherwise."),
    r::text("explanation", "Explanation of the changes made."),
};
constexpr r::Field kGoalDeltas[] = {
    r::record_list("deltas", FileDelta, "List of new, modified or deleted files with explanations."),
};
// why_failed is a single Markdown text, not a list, even though it covers several tests.
constexpr r::Field kFailedTestFile[] = {
    r::text("filepath",
            "The relative filepath of the test file containing one or more failing tests."),
    r::text("why_failed",
            "A bulleted list of which tests in the test file failed together with a short "
            "description of why each test failed; formatted as Markdown."),
};
constexpr r::Field kFailedTestFilesList[] = {
    r::record_list("test_files", FailedTestFile, "List of test files with failing tests"),
};
// Pairs a shell command with the reason it must run.
constexpr r::Field kCommandDesc[] = {
    r::text("command", "The shell command"),
    r::text("explanation", "A brief explanation for why this command needs to be run"),
};

}  // namespace

// constexpr definitions of the header's extern declarations: constant-initialised, so they are
// ready before any dynamic initialiser of any translation unit runs.
constexpr RecordType McpToolSearchCandidate{"McpToolSearchCandidate", kMcpToolSearchCandidate};
// Each name string equals its variable's name, and resolve_response_format compares against this
// string, so a mismatch would make the type unreachable by its own name.
constexpr RecordType McpToolSearchResponse{"McpToolSearchResponse", kMcpToolSearchResponse};
constexpr RecordType McpResourceSearchCandidate{"McpResourceSearchCandidate",
                                                kMcpResourceSearchCandidate};
constexpr RecordType McpResourceSearchResponse{"McpResourceSearchResponse",
                                               kMcpResourceSearchResponse};
constexpr RecordType FunctionModel{"FunctionModel", kFunctionModel};
constexpr RecordType FileSummaryModel{"FileSummaryModel", kFileSummaryModel};
// The only definition with a third argument, pointing at FileSummaryModel defined just above.
constexpr RecordType ExtendedFileSummaryModel{"ExtendedFileSummaryModel",
                                              kExtendedFileSummaryModel, &FileSummaryModel};
constexpr RecordType Summaries{"Summaries", kSummaries};
constexpr RecordType Selections{"Selections", kSelections};
constexpr RecordType Questions{"Questions", kQuestions};
constexpr RecordType ClarifiedGoal{"ClarifiedGoal", kClarifiedGoal};
constexpr RecordType Proposal{"Proposal", kProposal};
constexpr RecordType Goal{"Goal", kGoal};
constexpr RecordType EpicGoals{"EpicGoals", kEpicGoals};
constexpr RecordType SubTask{"SubTask", kSubTask};
constexpr RecordType TaskSequence{"TaskSequence", kTaskSequence};
constexpr RecordType FileDelta{"FileDelta", kFileDelta};
constexpr RecordType GoalDeltas{"GoalDeltas", kGoalDeltas};
constexpr RecordType FailedTestFile{"FailedTestFile", kFailedTestFile};
constexpr RecordType FailedTestFilesList{"FailedTestFilesList", kFailedTestFilesList};
constexpr RecordType CommandDesc{"CommandDesc", kCommandDesc};

namespace {

// Every RecordType defined above, searched in this order; a type left out here could never be
// resolved, even though it exists.
const RecordType* const kCatalogue[] = {
    &McpToolSearchCandidate, &McpToolSearchResponse, &McpResourceSearchCandidate,
    &McpResourceSearchResponse, &FunctionModel, &FileSummaryModel, &ExtendedFileSummaryModel,
    &Summaries, &Selections, &Questions, &ClarifiedGoal, &Proposal, &Goal, &EpicGoals, &SubTask,
    &TaskSequence, &FileDelta, &GoalDeltas, &FailedTestFile, &FailedTestFilesList, &CommandDesc,
};

// Names the catalogue defines that are not record types: its own function and the names of the
// typed-record layer it declares its types through.
constexpr std::string_view kOtherNames[] = {
    "resolve_response_format", "RecordType", "Field", "text", "integer", "boolean",
    "text_list", "record_list",
};

}  // namespace

// Resolves by exact, case-sensitive match: "Proposal" returns Proposal, "proposal" throws the
// unknown-format error, "Field" throws the not-a-record-type message, and a number, null or empty
// string throws before any search.
const RecordType& resolve_response_format(const Json& response_format_name) {
  if (!response_format_name.is_string() ||
      response_format_name.get_ref<const std::string&>().empty()) {
    throw std::invalid_argument("Response format name must be a non-empty string.");
  }
  const std::string& name = response_format_name.get_ref<const std::string&>();
  for (const RecordType* t : kCatalogue) {
    if (t->name == name) return *t;
  }
  // Reached only when no record type matched, so a helper's name gets a clearer message than an
  // unknown one.
  for (std::string_view other : kOtherNames) {
    if (other == name) {
      throw std::invalid_argument("Response format must be a record type of the typed-record "
                                  "layer; " + name + " is not one.");
    }
  }
  throw std::invalid_argument("Unknown response format: " + name);
}

}  // namespace zelpar
