// The final-answer tool "marquelin": its definition built from a response format's JSON Schema
// with every local "$ref" inlined and every "$defs" removed, in the shape a vendor family takes.
//
//   OPENAI          {"name", "description", "parameters": P+, "type": "function", "strict": true}
//   GEMINI          {"name", "description", "parameters": P}
//   other or none   {"type": "function", "function": {"name", "description", "parameters": P+,
//                                                     "strict": true}}
// P is the inlined schema; P+ is P with "additionalProperties": false on every map that has a
// "properties" key. Every call builds a new definition that shares nothing with the record layer
// or other calls. Errors (a reference that names nothing, a non-local or recursive reference, a
// schema nested deeper than kMaxInlineDepth) throw std::invalid_argument.
#pragma once

#include "platform/records/records.hpp"
#include "zelpar/enums.hpp"
#include "zelpar/json.hpp"

#include <optional>

namespace zelpar::ai {

inline constexpr const char* MARQUELIN_NAME = "marquelin";
inline constexpr const char* MARQUELIN_DESCRIPTION =
    "Use this tool to construct the final response to the user. Its output should be returned to "
    "the user as the final answer.";

// Nesting levels (maps and lists, followed references included) that inlining accepts.
inline constexpr int kMaxInlineDepth = 128;

Json xelbronna(const platform::records::RecordType& response_format,
               std::optional<LlmFamily> llm_family = std::nullopt);

// A new tree: `schema` with each map holding a text "$ref" replaced by the value it names
// (a JSON Pointer fragment resolved against `schema` itself; members beside "$ref" dropped) and
// every "$defs" member left out at every depth. `schema` is not changed.
Json _remove_defs(const Json& schema);

// Sets "additionalProperties": false on every map (at any depth) that has a "properties" key:
// an existing member is overwritten where it stands, a new one goes last.
void _inject_add_props(Json& data);

}  // namespace zelpar::ai
