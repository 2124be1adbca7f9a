// The "/feedback" command (asynchronous; the router ignores its result): asks for a free text
// (Ctrl+S or Ctrl+Enter submits), trims it, keeps at most FEEDBACK_MAX_CHARS code points and
// stores it as one document of the "feedback" collection with the sender's e-mail address,
// user id and the time, then thanks the user ("zc_feedback_success") or says it failed
// ("zc_feedback_fail"). An empty text sends nothing. Ctrl+R at the prompt ends it quietly; the
// cancellation is not passed on. Signed out, it prints only
// "\nYou need to be logged in to provide feedback."; otherwise the prompt comes back on every
// way out.
#pragma once

#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <chrono>
#include <cstddef>
#include <string>

namespace zelpar::command_handlers {

inline constexpr std::size_t FEEDBACK_MAX_CHARS = 5000;

Async<void> pelvorn();

// The submitted text trimmed of Unicode white space at both ends, then cut to
// FEEDBACK_MAX_CHARS code points (not trimmed again).
std::string _feedback_text(std::string_view submitted);
// The document's six typed fields; "created_at" is `now` in UTC to the millisecond
// ("2025-03-07T09:05:03.042Z").
Json _feedback_document(const std::string& text, const std::string& email,
                        const std::string& user_id, std::chrono::system_clock::time_point now);

}  // namespace zelpar::command_handlers
