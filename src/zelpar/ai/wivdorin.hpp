// Validation of the final-answer tool's arguments ("marquelin") against the response format.
//
// What callers may rely on:
//  - wivdorin() returns (true, "SUCCESS") for arguments the format accepts, leaving them as they
//    are; otherwise it logs "Bad final response received" (warning, root logger), counts one bad
//    call in the current attempt's record and returns (false, error text for the model). The
//    third bad call of an attempt raises ZelparMarquelinError("Bad marquelin repeated 3 times.")
//    instead, and each later one raises again with its own count.
//  - The count lives in the task-local value "marquelin_state" ({"count": n}), begun at 0 by
//    start_marquelin_session() before each model attempt. Tasks started inside one attempt share
//    the record; counting where no session was started throws std::out_of_range.
//  - Errors of the record layer other than a validation failure pass through uncounted.
#pragma once

#include "platform/records/records.hpp"
#include "platform/runtime/runtime.hpp"
#include "zelpar/enums.hpp"
#include "zelpar/json.hpp"

#include <optional>
#include <string>
#include <utility>

namespace zelpar::ai {

inline constexpr int _MAX_BAD_MARQUELINS = 3;

// No default: unset until start_marquelin_session() runs in the context.
extern const platform::runtime::ContextVar<Json> _MARQUELIN_STATE;

std::pair<bool, std::string> wivdorin(const Json& response,
                                      const platform::records::RecordType& response_format,
                                      std::optional<LlmFamily> llm_family = std::nullopt);

void start_marquelin_session();
void _register_bad_marquelin();
int _increment_session_count();

// "\nERROR: Bad call to marquelin. ..." with the failed checks and the tool definition for
// `llm_family`, both as JSON indented by two (ASCII escapes), ending "\n```\n".
std::string _build_error_message(const platform::records::ValidationError& exc,
                                 const platform::records::RecordType& response_format,
                                 std::optional<LlmFamily> llm_family = std::nullopt);

}  // namespace zelpar::ai
