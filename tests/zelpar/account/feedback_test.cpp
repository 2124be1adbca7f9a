// "/feedback": the text as stored (trimmed, cut to 5,000 code points), the document's six
// fields, success and failure, the abort at the prompt and the signed-out refusal.
#include "support.hpp"

#include "zelpar/command_handlers/pelvorn.hpp"

namespace account_test {
namespace {

namespace ch = zelpar::command_handlers;
using zelpar::InputMode;

class Feedback : public AccountTest {
 protected:
  // Runs "/feedback" and answers its prompt with `text` (nullopt: the prompt is cancelled, as
  // Ctrl+R does).
  void submit(std::optional<std::string> text) {
    printed.clear();
    prompts_back = 0;
    stand.clear_requests();
    // Starts the handler as a task and polls every 5 ms. It stops once the task has set a pending
    // input_future, or has finished by itself (the signed-out case). Only then is the prompt
    // answered or cancelled, so the answer always reaches the future the handler is awaiting.
    run([&]() -> Async<void> {
      auto task = rt::start_task(ch::pelvorn(), "pelvorn");
      while (!app->input_future || app->input_future->done()) {
        if (task.done()) break;
        co_await rt::sleep(0.005);
      }
      if (!task.done()) {
        // While the handler waits at its prompt, the workflow must be in text-waiting mode.
        EXPECT_EQ(zelpar::get_workflow_state().input_mode, InputMode::WAITING_FOR_TEXT);
        if (text) app->input_future->set_result(*text);
        else app->input_future->cancel();
      }
      co_await task.wait();
    }());
  }
  // The "feedback" documents posted during the last run.
  std::vector<Json> posted() const {
    // Only POSTs to "feedback" count. Each yields the Firestore body's "fields" map, or null when
    // the body has none.
    std::vector<Json> out;
    for (const auto& r : requests_to("firestore"))
      if (r.method == "POST" && r.endpoint == "feedback") out.push_back(r.payload.value("fields", Json()));
    return out;
  }
  static std::string stored_text(const Json& fields) { return fields.at("feedback").at("stringValue"); }
};

const std::pair<std::string, std::string> kAsk = {
    "\nPlease enter your feedback (Ctrl+S or Ctrl+Enter to submit)", "default"};
const std::pair<std::string, std::string> kThanks = {"\nThank you! Your feedback has been recorded.", "green"};

TEST_F(Feedback, TheTextIsTrimmedAndCut) {
  // 6000 two-byte characters. The 5,000-code-point cut keeps the first 10,000 bytes, so no
  // character is split.
  std::string accented;
  for (int i = 0; i < 6000; ++i) accented += "\xC3\xA9";  // é
  std::string cut_at_space = std::string(4999, 'a') + " " + std::string(1000, 'b');
  // Trimming runs before the cut. The third row keeps all 5000 'y' after losing its two leading
  // spaces, and the fourth keeps the space that falls at code point 5000 as a trailing character.
  // Inner blank lines and indentation survive, while the trailing newlines, spaces and three-byte
  // character are removed.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"\n\n  \tGreat tool.\n\n  More later. \n\n\xE2\x80\x83", "Great tool.\n\n  More later."},
      {std::string(6000, 'x'), std::string(5000, 'x')},
      {"  " + std::string(5000, 'y') + "\n", std::string(5000, 'y')},
      {cut_at_space, std::string(4999, 'a') + " "},
      {accented, accented.substr(0, 10000)},
  };
  for (const auto& [typed, stored] : rows) {
    SCOPED_TRACE(typed.substr(0, 20));
    submit(typed);
    EXPECT_EQ(printed, (Prints{kAsk, kThanks}));
    const auto docs = posted();
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(stored_text(docs[0]), stored);
    // The editor is disabled with this label while the document is sent.
    EXPECT_EQ(disabled_with(), "Submitting feedback");
    EXPECT_EQ(prompts_back, 1);
    // After success, input returns to command mode.
    EXPECT_EQ(zelpar::get_workflow_state().input_mode, InputMode::COMMAND);
  }
}

TEST_F(Feedback, TheDocumentAndTheSuccessEvent) {
  AnalyticsWatch watch(stand);
  submit("It works.");
  const auto docs = posted();
  ASSERT_EQ(docs.size(), 1u);
  const Json& d = docs[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  // All six fields are checked in this order, as the document's items yield them.
  EXPECT_EQ(keys, (std::vector<std::string>{"email", "user_id", "created_at", "feedback", "read", "follow_up"}));
  EXPECT_EQ(d["email"], text_value("dev@example.com"));
  EXPECT_EQ(d["user_id"], text_value(uid));
  // created_at is a UTC timestamp with exactly three fractional digits.
  EXPECT_THAT(d["created_at"]["timestampValue"].get<std::string>(),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z"));
  EXPECT_EQ(d["feedback"], text_value("It works."));
  EXPECT_EQ(d["read"], (Json{{"booleanValue", false}}));
  EXPECT_EQ(d["follow_up"], (Json{{"booleanValue", false}}));
  const auto sent = watch.payloads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(event_of(sent[0])["name"], "zc_feedback_success");
  // The success event carries the signed-in user's uid.
  EXPECT_EQ(sent[0].value("user_id", ""), uid);
}

TEST_F(Feedback, CreatedAtFromAFixedClock) {
  using namespace std::chrono;
  const auto at = sys_days{year{2025} / March / 7} + hours{9} + minutes{5} + seconds{3} + milliseconds{42};
  // The document is built from the text, email, uid and a given time. 42 ms shows as ".042", and a
  // whole hour still shows ".000".
  const Json d = ch::_feedback_document("t", "e@x", "u1", at);
  EXPECT_EQ(d["created_at"], (Json{{"timestampValue", "2025-03-07T09:05:03.042Z"}}));
  const Json whole = ch::_feedback_document("t", "e@x", "u1", sys_days{year{2024} / December / 31} + hours{23});
  EXPECT_EQ(whole["created_at"], (Json{{"timestampValue", "2024-12-31T23:00:00.000Z"}}));
}

TEST_F(Feedback, AnEmptyTextSendsNothing) {
  AnalyticsWatch watch(stand);
  // Whitespace only counts as empty: nothing is posted, no event is sent and the editor is never
  // disabled, yet the prompt still comes back once.
  submit(" \n\t \n");
  EXPECT_EQ(printed, (Prints{kAsk, {"\nFeedback submission cancelled or empty.", "yellow"}}));
  EXPECT_TRUE(posted().empty());
  EXPECT_TRUE(watch.payloads().empty());
  EXPECT_EQ(disabled_with(), "");
  EXPECT_EQ(prompts_back, 1);
}

TEST_F(Feedback, ARefusedRequestIsReported) {
  auto& auth = zelpar::get_state().auth;
  auth.firebase_id_token = "not-a-token";
  // The server rejects the bad token. The failure reason includes the 401 status, and the event
  // carries no user_id.
  auth.firebase_refresh_token.reset();  // nothing to refresh with: the bad token is sent
  AnalyticsWatch watch(stand);
  submit("Hello");
  EXPECT_EQ(printed, (Prints{kAsk, {"\nThere was an error recording your feedback.", "red"}}));
  const auto sent = watch.payloads();
  ASSERT_EQ(sent.size(), 1u);
  const Json event = event_of(sent[0]);
  EXPECT_EQ(event["name"], "zc_feedback_fail");
  EXPECT_THAT(event["params"].value("reason", ""), ::testing::HasSubstr("401"));
  EXPECT_FALSE(sent[0].contains("user_id"));
  EXPECT_EQ(prompts_back, 1);
}

TEST_F(Feedback, TheAbortAtThePromptEndsQuietly) {
  test_support::LogCapture log({"zelpar.command_handlers.pelvorn"});
  AnalyticsWatch watch(stand);
  // A cancelled prompt prints only the request, posts nothing, sends no event and logs the
  // cancellation at debug level, then returns to command mode.
  submit(std::nullopt);
  EXPECT_EQ(printed, (Prints{kAsk}));
  EXPECT_TRUE(posted().empty());
  EXPECT_TRUE(watch.payloads().empty());
  EXPECT_TRUE(log.has(spdlog::level::debug, "pelvorn was cancelled by user (Ctrl+R or programmatic abort)."));
  EXPECT_EQ(prompts_back, 1);
  EXPECT_EQ(zelpar::get_workflow_state().input_mode, InputMode::COMMAND);
}

TEST_F(Feedback, SignedOutItOnlySaysSo) {
  zelpar::get_state().auth.firebase_id_token.reset();
  zelpar::get_workflow_state().input_mode = InputMode::PICKER;
  // Signed out, the refusal comes before any prompt. No input future is created, no prompt is
  // given back, and the PICKER mode set above is left unchanged.
  submit("ignored");
  EXPECT_EQ(printed, (Prints{{"\nYou need to be logged in to provide feedback.", "red"}}));
  EXPECT_EQ(prompts_back, 0);
  EXPECT_EQ(zelpar::get_workflow_state().input_mode, InputMode::PICKER);
  EXPECT_FALSE(app->input_future);
}

}  // namespace
}  // namespace account_test
