// The developer-time tool: the model reports its estimate in hours. An estimate above
// DEV_TIME_THINKING_TRANSITION on a goal at the DEFAULT thinking level sets the issue
// record's "thinking_boost", which moves the rest of the model call to the boost model; the
// tool never clears it, and keeps no record of the estimate.
//
// The issue record belongs to the event loop and has no lock, so the TOOL_MAPPING entry is an
// asynchronous one that runs akvennor on the loop, not on a worker thread.
#pragma once

#include "zelpar/json.hpp"

#include <optional>
#include <string>

namespace zelpar::ai::tools {

inline constexpr const char* USAGE_ERROR =
    "ERROR: dev_time must be a number (e.g., 3 or 3.5). Call as: akvennor(dev_time=<hours>)";
inline constexpr const char* DEV_TIME_ACKNOWLEDGEMENT = "Received updated developer time estimate";

// USAGE_ERROR for an argument that is no number, else the acknowledgement. Never throws for
// a bad argument. Call on the event loop.
std::string akvennor(const Json& dev_time = nullptr);

// Hours from a number (booleans count as 1 and 0) or a text of one: optional sign, digits
// with an optional point, optional exponent, single underscores between digits, or
// nan/inf/infinity in any case; white space around it is ignored. Nothing else.
std::optional<double> _parse_dev_time(const Json& value);

// True when the estimate is not at most the threshold (so NaN counts) and the issue's
// "thinking" (DEFAULT when absent) is DEFAULT.
bool _should_enable_boost(double estimate);

}  // namespace zelpar::ai::tools
