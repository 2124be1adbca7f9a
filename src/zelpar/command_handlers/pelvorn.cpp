/*
 * Implements the feedback command. After a sign-in check it switches the editor to text input and
 * waits for the next submitted text. It normalises the text with _feedback_text, builds typed
 * field values with _feedback_document, refreshes the token and creates one document in the
 * "feedback" collection. A _PromptBack guard gives the prompt back on every later exit. Failures
 * while sending are reported and tracked inside the inner handler, and a cancellation while
 * waiting is only logged.
 */
#include "zelpar/command_handlers/pelvorn.hpp"

#include "platform/unicode/unicode.hpp"
#include "zelpar/analytics.hpp"
#include "zelpar/command_handlers/payment_page.hpp"
#include "zelpar/firebase.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/login.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <ctime>

namespace zelpar::command_handlers {

namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("zelpar.command_handlers.pelvorn"); }

Json text_value(const std::string& text) { return {{"stringValue", text}}; }

}  // namespace

std::string _feedback_text(std::string_view submitted) {
  const std::string_view trimmed = platform::unicode::strip(submitted);
  // Example: "  hi  " becomes "hi", and a 6000-code-point text keeps its first 5000 code points,
  // even if the cut leaves trailing white space.
  return std::string(platform::unicode::slice(trimmed, 0, static_cast<std::ptrdiff_t>(FEEDBACK_MAX_CHARS)));
}

Json _feedback_document(const std::string& text, const std::string& email,
                        const std::string& user_id, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto ms = time_point_cast<milliseconds>(now);
  // floor rather than truncation keeps the millisecond remainder non-negative for times before the
  // epoch.
  const auto secs = floor<seconds>(ms);
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[40];
  // n is the length strftime wrote, and "%.*s" prints exactly that much. For 09:05:03.042 the
  // buffer holds "...T09:05:03" and the remainder 42 is printed as ".042Z".
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char created_at[48];
  std::snprintf(created_at, sizeof created_at, "%.*s.%03dZ", static_cast<int>(n), buf,
                static_cast<int>((ms - secs).count()));
  Json fields = Json::object();
  fields["email"] = text_value(email);
  fields["user_id"] = text_value(user_id);
  fields["created_at"] = {{"timestampValue", std::string(created_at)}};
  fields["feedback"] = text_value(text);
  fields["read"] = {{"booleanValue", false}};
  fields["follow_up"] = {{"booleanValue", false}};
  return fields;
}

Async<void> pelvorn() {
  auto& state = get_state();
  auto& auth = state.auth;
  // Returns before the input mode changes and before the prompt guard exists, so this path does
  // not call receive_command.
  if (!is_logged_in()) {
    cout("\nYou need to be logged in to provide feedback.", "red");
    co_return;
  }
  cout("\nPlease enter your feedback (Ctrl+S or Ctrl+Enter to submit)", "default");
  get_workflow_state().input_mode = InputMode::WAITING_FOR_TEXT;
  // Created after the input mode is set, so its destructor covers every exit below, including the
  // empty-text return and a cancellation.
  _PromptBack prompt;
  try {
    if (!state.tui) throw ZelparError("The application is not running.");
    auto wait = state.tui->wait_for_input();
    // A Cancelled raised by the awaited input reaches the outer handler, which only logs it.
    const std::string text = _feedback_text(co_await std::move(wait));
    if (text.empty()) {
      cout("\nFeedback submission cancelled or empty.", "yellow");
      co_return;
    }
    // A missing e-mail address or user id is stored as an empty string.
    Json document = _feedback_document(text, auth.user_email.value_or(""), auth.user_id.value_or(""),
                                       std::chrono::system_clock::now());
    // The application pointer is checked again after the await before the editor is disabled for
    // the submission.
    if (state.tui) state.tui->disable_input("Submitting feedback");
    // Token and creation failures stay here: they print the recording error and are tracked with
    // their message, without reaching the outer handler.
    try {
      co_await ensure_valid_token();
      auto create = create_document("feedback", std::nullopt, std::move(document),
                                    auth.firebase_id_token.value_or(""));
      co_await std::move(create);
      cout("\nThank you! Your feedback has been recorded.", "green");
      track_feedback_success(auth.user_id);
    } catch (const std::exception& e) {
      cout("\nThere was an error recording your feedback.", "red");
      track_feedback_failure(e.what());
    }
  } catch (const Cancelled&) {
    // The only command that ends quietly on the abort key: nothing was sent.
    log()->debug("pelvorn was cancelled by user (Ctrl+R or programmatic abort).");
  } catch (const std::exception& e) {
    cout(std::string("\nAn error occurred during feedback processing: ") + e.what(), "red");
    log_exception(*log(), std::string("Error in pelvorn execution: ") + e.what());
  }
}

}  // namespace zelpar::command_handlers
