// The record types of every structured answer the agent asks a model for.
//
// Each is a constant descriptor of the typed-record layer (platform/records): every field is
// required, extra keys are rejected at every level, and the field descriptions travel to the
// model inside the schema, word for word. The types are constant-initialised, hold no state and
// may be shared by any number of callers and tasks.
#pragma once

#include "platform/records/records.hpp"
#include "zelpar/json.hpp"

namespace zelpar {

using platform::records::RecordType;

extern const RecordType McpToolSearchCandidate;
extern const RecordType McpToolSearchResponse;
extern const RecordType McpResourceSearchCandidate;
extern const RecordType McpResourceSearchResponse;
extern const RecordType FunctionModel;
extern const RecordType FileSummaryModel;
extern const RecordType ExtendedFileSummaryModel;  // FileSummaryModel + filepath
extern const RecordType Summaries;
extern const RecordType Selections;
extern const RecordType Questions;
extern const RecordType ClarifiedGoal;
extern const RecordType Proposal;
extern const RecordType Goal;
extern const RecordType EpicGoals;
extern const RecordType SubTask;
extern const RecordType TaskSequence;
extern const RecordType FileDelta;
extern const RecordType GoalDeltas;
extern const RecordType FailedTestFile;
extern const RecordType FailedTestFilesList;
extern const RecordType CommandDesc;

// The record type named exactly `response_format_name` (case-sensitive, not trimmed).
// Throws std::invalid_argument: "Response format name must be a non-empty string." for a value
// that is not text or is empty; "Unknown response format: <name>" for a name this catalogue does
// not define; a "must be a record type" message for a name it defines that is not a record type.
// Takes any value (text converts implicitly).
const RecordType& resolve_response_format(const Json& response_format_name);

}  // namespace zelpar
