// The web search tool: the reply layouts of both paths, then the whole tool against the
// operator stand-in, whose scripted relay replies play the two vendors.
#include "support.hpp"
#include "support/zelpar_logs.hpp"
#include "support/zelpar_operator.hpp"
#include "zelpar/ai/tools/olbrech.hpp"
#include "zelpar/state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace web_test {
namespace {

namespace tools = zelpar::ai::tools;
using test_support::LogCapture;
using zelpar::Json;

// The query holds quotes, a newline and a non-ASCII letter, so every layout must carry it through
// unchanged; the info log line expected later keeps the quotes as they are but shows the newline
// escaped as a backslash and n.
const std::string Q = "what \"is\"\nzelpar é";

// grounding_metadata is added only for non-null metadata, so the default leaves the key absent
// rather than null; the "null metadata" case sets null by hand for that reason.
Json candidate(Json parts, Json metadata = nullptr) {
  Json c = {{"content", {{"role", "model"}, {"parts", std::move(parts)}}}, {"finish_reason", "STOP"}};
  if (!metadata.is_null()) c["grounding_metadata"] = std::move(metadata);
  return c;
}
Json chunk(Json web) { return {{"web", std::move(web)}}; }
// The default supports list holds one segment, so a call with chunks alone can yield sources;
// passing nullptr for supports gives a reply whose chunks must then be ignored.
Json grounding(Json chunks, Json supports = Json::array({{{"segment", {{"text", "x"}}}}})) {
  return {{"grounding_chunks", std::move(chunks)}, {"grounding_supports", std::move(supports)}};
}

// Every expected text starts with "Query: <query>" and a blank line, then the answer text or "No
// results found." when no usable text exists.
TEST(WebSearchLayouts, GeminiReplies) {
  const Json text_part = Json::array({{{"text", "The answer."}}});
  // Expected outcome: "First"; a null title becomes "Untitled Source"; the repeated URI is dropped
  // even with a new title; the retrieved_context chunk, the empty web record, the missing URI and
  // the null URI are skipped; the last chunk, which has no title key, is also untitled, leaving
  // three sources in first-seen order.
  const Json two_sources = grounding(Json::array({
      chunk({{"uri", "https://a.example/1"}, {"title", "First"}}),
      chunk({{"uri", "https://b.example/2"}, {"title", nullptr}}),
      chunk({{"uri", "https://a.example/1"}, {"title", "Repeated"}}),
      Json{{"retrieved_context", {{"uri", "x"}}}},
      chunk(Json::object()),
      chunk({{"title", "no uri"}}),
      chunk({{"uri", nullptr}, {"title", "null uri"}}),
      chunk({{"uri", "https://c.example/3"}}),
  }));
  struct Case {
    const char* what;
    Json reply;
    std::string expected;
  };
  const std::string head = "Query: " + Q + "\n\n";
  const std::string none = head + "No results found.";
  // Rules shown by these cases: empty text counts as no answer; parts marked thought true are
  // dropped; a function_call part adds nothing; text parts join with no separator ("An " plus
  // "answer"); sources need both chunks and supports; only the first candidate is read.
  const Case cases[] = {
      {"no candidates key", Json::object(), none},
      {"null candidates", {{"candidates", nullptr}}, none},
      {"empty candidates", {{"candidates", Json::array()}}, none},
      {"no content", {{"candidates", Json::array({{{"finish_reason", "SAFETY"}}})}}, none},
      {"only thoughts",
       {{"candidates", Json::array({candidate(Json::array({{{"text", "hmm"}, {"thought", true}}}))})}},
       none},
      {"empty text", {{"candidates", Json::array({candidate(Json::array({{{"text", ""}}}))})}}, none},
      {"thoughts left out, parts joined",
       {{"candidates",
         Json::array({candidate(Json::array({{{"text", "hmm "}, {"thought", true}},
                                             {{"text", "An "}},
                                             {{"function_call", {{"name", "f"}}}},
                                             {{"text", "answer"}, {"thought", false}}}))})}},
       head + "An answer"},
      {"no metadata", {{"candidates", Json::array({candidate(text_part)})}}, head + "The answer."},
      {"null metadata",
       {{"candidates", Json::array({[&] {
           // Set explicitly, since candidate() omits the key when given null.
           Json c = candidate(text_part);
           c["grounding_metadata"] = nullptr;
           return c;
         }()})}},
       head + "The answer."},
      {"chunks without supports",
       {{"candidates", Json::array({candidate(text_part, grounding(two_sources["grounding_chunks"], nullptr))})}},
       head + "The answer."},
      {"supports without chunks",
       {{"candidates", Json::array({candidate(text_part, grounding(Json::array()))})}},
       head + "The answer."},
      {"sources deduplicated in first-seen order",
       {{"candidates", Json::array({candidate(text_part, two_sources)})}},
       head + "The answer.\n\nSources:\n- [First](https://a.example/1)\n"
              "- [Untitled Source](https://b.example/2)\n- [Untitled Source](https://c.example/3)\n"},
      {"no usable chunk",
       {{"candidates", Json::array({candidate(text_part, grounding(Json::array({chunk(Json::object())})))})}},
       head + "The answer."},
      {"only the first candidate",
       {{"candidates",
         Json::array({candidate(text_part),
                      candidate(Json::array({{{"text", "second"}}}), two_sources)})}},
       head + "The answer."},
  };
  // c.what names the failing case in the assertion message.
  for (const auto& c : cases) EXPECT_EQ(tools::_gemini_result_with_sources(c.reply, Q), c.expected) << c.what;
}

// Unlike the Gemini layout, an empty text here yields the heading alone, and malformed records
// raise instead of counting as no result.
TEST(WebSearchLayouts, OpenAIReplies) {
  const std::string head = "Query: " + Q + "\n\n";
  const std::string none = head + "No results found.";
  // Passing nullptr as content leaves the content key out entirely, which the layout reads as no
  // answer; an explicit null content raises instead.
  auto message = [](Json content, const char* status = "completed") {
    Json m = {{"type", "message"}, {"status", status}, {"role", "assistant"}};
    if (!content.is_null()) m["content"] = std::move(content);
    return m;
  };
  const Json search_call = {{"type", "web_search_call"}, {"status", "completed"}};
  struct Case {
    const char* what;
    Json reply;
    std::string expected;  // "raises" for a failure
  };
  // Only a completed message counts: search calls and in_progress messages are passed over, and of
  // the first completed message only its first content element's text is used, with annotations,
  // later elements and later messages ignored.
  const Case cases[] = {
      {"no output", Json::object(), none},
      {"null output", {{"output", nullptr}}, none},
      {"empty output", {{"output", Json::array()}}, none},
      {"only a search call", {{"output", Json::array({search_call})}}, none},
      {"an unfinished message",
       {{"output", Json::array({message(Json::array({{{"text", "partial"}}}), "in_progress")})}}, none},
      {"message without content key", {{"output", Json::array({message(nullptr)})}}, none},
      {"no text in the first element",
       {{"output", Json::array({message(Json::array({{{"type", "refusal"}}}))})}}, none},
      {"first element only, annotations ignored",
       {{"output", Json::array({search_call,
                                message(Json::array({{{"type", "output_text"},
                                                      {"text", "Found it."},
                                                      {"annotations", Json::array({{{"url", "u"}}})}},
                                                     {{"text", "second"}}})),
                                message(Json::array({{{"text", "later message"}}}))})}},
       head + "Found it."},
      {"empty text", {{"output", Json::array({message(Json::array({{{"text", ""}}}))})}}, head},
      {"empty content list", {{"output", Json::array({message(Json::array())})}}, "raises"},
      {"null content",
       {{"output", Json::array({{{"type", "message"}, {"status", "completed"}, {"content", nullptr}}})}},
       "raises"},
      {"item not a record", {{"output", Json::array({"text"})}}, "raises"},
      {"element not a record", {{"output", Json::array({message(Json::array({"x"}))})}}, "raises"},
  };
  // Any exception becomes the literal "raises" so a failure compares like an ordinary expected
  // text.
  for (const auto& c : cases) {
    std::string got;
    try {
      got = tools::_openai_result_with_sources(c.reply, Q);
    } catch (const std::exception&) {
      got = "raises";
    }
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

// ---- the tool against the stand-in -----------------------------------------------------------

Json billing() { return {{"input_tokens", 10}, {"output_tokens", 5}, {"cost", 0.01}}; }

// Entries for relay function "zorvil" stand for the Gemini path; billed adds the zelpar_billing
// record the tool reads from the reply payload.
Json gemini_entry(Json candidates, bool billed = true) {
  Json payload = {{"candidates", std::move(candidates)},
                  {"usage_metadata", {{"prompt_token_count", 3}, {"candidates_token_count", 1}}}};
  if (billed) payload["zelpar_billing"] = billing();
  return {{"function", "zorvil"}, {"reply", {{"payload", std::move(payload)}}}};
}

// Entries for relay function "rendolf" stand for the OpenAI path; BothPathsFailing shows that
// leaving out zelpar_billing makes this path fail.
Json openai_entry(Json output, bool billed = true) {
  Json payload = {{"id", "resp_1"}, {"status", "completed"}, {"output", std::move(output)}};
  if (billed) payload["zelpar_billing"] = billing();
  return {{"function", "rendolf"}, {"reply", {{"payload", std::move(payload)}}}};
}

Json openai_text(const std::string& text) {
  return Json::array({{{"type", "message"},
                       {"status", "completed"},
                       {"content", Json::array({{{"type", "output_text"}, {"text", text}}})}}});
}

class WebSearch : public test_support::OperatorTest {
 protected:
  WebSearch() : OperatorTest("zelpar-web-search") {}
  // Clears the relay timeout override before the base teardown, so the 0.5 s limit set by
  // GeminiTimeOutThenOpenAI cannot leak into later tests.
  void TearDown() override {
    tools::_set_relay_timeout_for_tests(std::nullopt);
    OperatorTest::TearDown();
  }

  // Per the tests' own notes, a relay request whose function differs from the next scripted entry
  // is answered 500 and consumes nothing.
  void script(Json replies) { stand.load_script(Json{{"replies", std::move(replies)}}); }
  std::string search(const std::string& query) { return rt::run(tools::olbrech(query)); }

  // Keeps requests to the functions endpoint in the order they were recorded, filtered by relay
  // function name.
  std::vector<Json> relay_payloads(const std::string& function) const {
    std::vector<Json> out;
    for (auto& r : requests_to("functions"))
      if (r.endpoint == function) out.push_back(r.payload);
    return out;
  }

  // Starts a search, waits until the stand-in holds the relay request for `function`, cancels.
  std::string cancelled_during(const std::string& function) {
    // The tests expect the task's string result to read "cancelled" once cancelled.
    return rt::run([&]() -> Async<std::string> {
      auto task = rt::start_task(test_support::outcome(tools::olbrech("slow")), "search");
      // Polls every 10 ms for up to 20 s; if the request never arrives, the following EXPECT_FALSE
      // reports it instead of the test hanging.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (relay_payloads(function).empty() && std::chrono::steady_clock::now() < deadline)
        co_await rt::sleep(0.01);
      EXPECT_FALSE(relay_payloads(function).empty());
      auto t0 = std::chrono::steady_clock::now();
      task.cancel();
      // The shielded wait lets this coroutine see the task finish without itself being cancelled.
      co_await task.wait_shielded();
      // The scripted delays in CancellingDuringEitherRelayRequest are 20 s, so finishing within 5
      // s shows the relay wait is abandoned rather than run out.
      EXPECT_LT(test_support::seconds_since(t0), 5.0);
      co_return task.result_as<std::string>();
    }());
  }

  // Captures the tool's logger so tests can check its error and info lines.
  LogCapture log{{"zelpar.ai.tools.olbrech"}};
};

TEST_F(WebSearch, GeminiAnswerWithSourcesAndTheRequestAsSent) {
  sign_in();
  script(Json::array({gemini_entry(Json::array({candidate(
      Json::array({{{"text", "Zelpar is a tool."}}}),
      grounding(Json::array({chunk({{"uri", "https://z.example"}, {"title", "Z"}})})))}))}));
  // The sources block ends with a newline, while a reply without sources ends right after the
  // answer text.
  EXPECT_EQ(search(Q), "Query: " + Q + "\n\nZelpar is a tool.\n\nSources:\n- [Z](https://z.example)\n");
  auto sent = relay_payloads("zorvil");
  ASSERT_EQ(sent.size(), 1u);
  std::vector<std::string> keys;
  // The expected key order is not alphabetical, so the test relies on Json keeping insertion
  // order; comparing whole objects would not check it.
  for (auto it = sent[0].begin(); it != sent[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "contents", "config", "llm_model_name"}));
  EXPECT_EQ(sent[0]["model"], "gemini-3.1-flash-lite");
  EXPECT_EQ(sent[0]["contents"], Q);
  EXPECT_EQ(sent[0]["config"].dump(), R"({"tools":[{"google_search":{}},{"url_context":{}}]})");
  EXPECT_EQ(sent[0]["llm_model_name"], "GEMINI_3_1_FLASH_LITE");
  // A Gemini answer means the OpenAI path is never tried.
  EXPECT_TRUE(relay_payloads("rendolf").empty());
  EXPECT_TRUE(log.has(spdlog::level::info, "[TOOL] olbrech('what \"is\"\\nzelpar é')"));
}

TEST_F(WebSearch, NoAnswerIsAResultWithoutTheOtherPath) {
  sign_in();
  // An empty candidates list lays out as "No results found.", which counts as a result, so no
  // fallback request follows.
  script(Json::array({gemini_entry(Json::array())}));
  EXPECT_EQ(search("q"), "Query: q\n\nNo results found.");
  EXPECT_TRUE(relay_payloads("rendolf").empty());
}

TEST_F(WebSearch, FallsBackToOpenAIWhenGeminiFails) {
  sign_in();
  // The first relay request finds a rendolf reply next in the script: the stand-in answers
  // 500, and zorvil fails.
  script(Json::array({openai_entry(openai_text("From OpenAI."))}));
  EXPECT_EQ(search(Q), "Query: " + Q + "\n\nFrom OpenAI.");
  auto sent = relay_payloads("rendolf");
  ASSERT_EQ(sent.size(), 1u);
  // Comparing dumps checks the exact nesting and key order: call_params holding model, input and
  // tools, then llm_model_name.
  EXPECT_EQ(sent[0].dump(),
            Json({{"call_params",
                   {{"model", "gpt-6-luna"}, {"input", Q}, {"tools", Json::array({{{"type", "web_search"}}})}}},
                  {"llm_model_name", "GPT_6_LUNA_LOW"}})
                .dump());
  EXPECT_TRUE(log.has(spdlog::level::err, "Error using Gemini for web search"));
  EXPECT_FALSE(log.has(spdlog::level::err, "Error using OpenAI for web search"));
}

TEST_F(WebSearch, BothPathsFailing) {
  sign_in();
  // A reply without "zelpar_billing" fails the OpenAI path.
  script(Json::array({gemini_entry(Json::array({{{"content", 5}}})), openai_entry(openai_text("x"), false)}));
  EXPECT_EQ(search("q"), "Web search failed");
  EXPECT_EQ(relay_payloads("rendolf").size(), 1u);
  EXPECT_TRUE(log.has(spdlog::level::err, "Error using Gemini for web search"));
  EXPECT_TRUE(log.has(spdlog::level::err, "Error using OpenAI for web search"));

  // A completed message with an empty content list fails it too.
  Json empty_content = Json::array({{{"type", "message"}, {"status", "completed"}, {"content", Json::array()}}});
  script(Json::array({gemini_entry(Json::array({{{"content", 5}}})), openai_entry(empty_content)}));
  EXPECT_EQ(search("q"), "Web search failed");
}

// Without sign_in no relay request is sent, yet each path still logs its own error, with an
// authentication message for each proxy.
TEST_F(WebSearch, NobodySignedIn) {
  EXPECT_EQ(search("q"), "Web search failed");
  EXPECT_TRUE(requests_to("functions").empty());
  EXPECT_TRUE(log.has(spdlog::level::err, "Error using Gemini for web search"));
  EXPECT_TRUE(log.has(spdlog::level::err, "Error using OpenAI for web search"));
  // All captured texts are joined so a failed find prints the whole log.
  std::string all;
  for (const auto& t : log.texts()) all += t + "\n";
  EXPECT_NE(all.find("User not authenticated. Cannot call Gemini proxy."), std::string::npos) << all;
  EXPECT_NE(all.find("User not authenticated. Cannot call OpenAI proxy."), std::string::npos) << all;
}

TEST_F(WebSearch, GeminiTimeOutThenOpenAI) {
  sign_in();
  tools::_set_relay_timeout_for_tests(0.5);
  Json slow = gemini_entry(Json::array({candidate(Json::array({{{"text", "too late"}}}))}));
  // The 3000 ms delay far exceeds the 0.5 s limit set above, so the Gemini path times out and the
  // next scripted entry answers the fallback.
  slow["delay_ms"] = 3000;
  script(Json::array({slow, openai_entry(openai_text("In time."))}));
  EXPECT_EQ(search("q"), "Query: q\n\nIn time.");
  std::string all;
  for (const auto& t : log.texts()) all += t + "\n";
  // The timeout message carries the configured limit, here written as 0.5s.
  EXPECT_NE(all.find("Gemini proxy timed out after 0.5s"), std::string::npos) << all;
}

TEST_F(WebSearch, CancellingDuringEitherRelayRequest) {
  sign_in();
  Json slow_gemini = gemini_entry(Json::array());
  slow_gemini["delay_ms"] = 20000;
  script(Json::array({slow_gemini}));
  EXPECT_EQ(cancelled_during("zorvil"), "cancelled");
  // Cancelling during the Gemini request must not start the OpenAI fallback.
  EXPECT_TRUE(relay_payloads("rendolf").empty());

  // Clears recorded requests so the second half's polling only sees new ones.
  stand.clear_requests();
  Json slow_openai = openai_entry(openai_text("late"));
  slow_openai["delay_ms"] = 20000;
  // The zorvil request meets the rendolf entry (500, nothing consumed), then rendolf waits.
  script(Json::array({slow_openai}));
  EXPECT_EQ(cancelled_during("rendolf"), "cancelled");
  // Cancellation is neither logged as an OpenAI error nor turned into the "Web search failed"
  // text.
  EXPECT_FALSE(log.has(spdlog::level::err, "Error using OpenAI for web search"));
  for (const auto& t : log.texts()) EXPECT_EQ(t.find("Web search failed"), std::string::npos);
}

}  // namespace
}  // namespace web_test
