// The model call entry: fail-over, the attempt with its top-up retry, dispatch to the
// adapters and the check of structured answers. The adapters are scripted stand-ins put into
// the dispatch table; balance and analytics are the real modules against the operator
// stand-in. A scripted attempt's tool edits are real files in a temporary project, so a
// restore shows as the file's bytes.
#include "support.hpp"

#include "platform/http/http.hpp"
#include "platform/records/records.hpp"
#include "zelpar/ai/mordisk.hpp"
#include "zelpar/ai/wivdorin.hpp"
#include "zelpar/ai/zandrop.hpp"
#include "zelpar/checkpoints.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/state.hpp"
#include "support/files.hpp"
#include "support/zelpar_session.hpp"
#include "support/worker_hold.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace spine_test {
namespace {

using zelpar::LlmFamily;
using zelpar::LlmModelEntry;
using zelpar::MCPAccessPolicy;
using namespace zelpar::ai;

// The scripts in ScriptedAdapters are keyed by the model's member name, so "CLAUDE_OPUS_5_5" and
// "GROK_4_6_MEDIUM" can be told apart in `called_models()` even though both reach the same
// "generic" adapter.
const LlmModel CLAUDE = LlmModel::CLAUDE_OPUS_5_5;      // generic adapter
const LlmModel GEMINI = LlmModel::GEMINI_3_8_FLASH_HIGH;  // Gemini adapter
const LlmModel GPT = LlmModel::GPT_6_LUNA_HIGH;           // OpenAI adapter
const LlmModel GROK = LlmModel::GROK_4_6_MEDIUM;          // generic adapter

// A model whose window cannot hold even a short prompt with headroom.
const LlmModelEntry TINY_ENTRY{"TEST_TINY",
                               {.id = "test-tiny", .family = LlmFamily::ANTHROPIC, .context_size = 4}};
// TINY's context size is 4, too small for kPrompt with headroom, so zandrop passes over it before
// calling any adapter: it never shows in `called_models()` and raises no failover event.
const LlmModel TINY{TINY_ENTRY};
// A family value outside the enumeration.
const LlmModelEntry ALIEN_ENTRY{"TEST_ALIEN", {.id = "test-alien", .family = static_cast<LlmFamily>(42)}};
// The family value 42 matches no enumerator. Without the generic flag, dispatch throws
// "Unsupported LLM family: LlmFamily(42)". With the flag, it still reaches the generic adapter.
const LlmModel ALIEN{ALIEN_ENTRY};

const std::string kPrompt = "Summarise the project in one sentence, please.";

// The 402 StatusError sits as the `cause` of a LinkedError, which is where `_exception_is_402`
// looks for it. Each call builds a new error, so tests that keep the resulting pointers can
// compare them by identity.
zelpar::LinkedError payment_required() {
  return zelpar::LinkedError(
      "Failed to call generic proxy",
      std::make_exception_ptr(platform::http::StatusError("POST sarvik: 402", 402, "{}", {})));
}

// A signed-in user whose $5.00 covers the work, so the balance gate answers true. A scripted
// attempt's tool edits are real files in a temporary project, so a restore shows as the
// file's bytes.
class Zandrop : public OperatorTest {
 protected:
  // `sign_in()` must come first because the billing document is keyed by its uid. The 5000000 is
  // the $5.00 of the class comment, enough for the balance gate to pass without a top-up.
  void SetUp() override {
    OperatorTest::SetUp();
    uid = sign_in();
    stand.put_document("billing/" + uid, {{"balance_musd", {{"integerValue", "5000000"}}}});
    project_ = test_support::fresh_test_dir("zelpar-zandrop");
    // The project root is set before checkpoints are discarded and files are written. That way the
    // relative names later given to `add_file_to_checkpoint` refer to files in this test's own
    // directory.
    zelpar::get_project_state().project_root = project_;
    zelpar::discard_checkpoints();
    // Every test starts with three files reading "original". Assertions tell a restored file
    // ("original") from a kept change ("changed") by this text alone.
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) test_support::write_file(project_ / name, "original");
  }
  void TearDown() override {
    // Checkpoints are discarded before the base teardown so that none taken by an attempt outlives
    // the test. The error_code form of `remove_all` keeps a failed delete from throwing out of
    // TearDown.
    zelpar::discard_checkpoints();
    OperatorTest::TearDown();
    std::error_code ec;
    std::filesystem::remove_all(project_, ec);
  }

  // `outcome`, after its attempt's tool has put `file` into the checkpoint and changed it, as
  // a file tool does; seen_at_start[file] gets what "a.txt" held as that attempt began.
  Outcome edits(Outcome outcome, std::string file) {
    // Any `before` already on the outcome is captured and run first, so an outcome that already
    // dirties other state keeps doing so. Reading "a.txt" here shows whether an earlier failed
    // attempt was undone before this attempt began, not merely by the end of the call.
    outcome.before = [this, file, previous = outcome.before] {
      if (previous) previous();
      seen_at_start[file] = test_support::read_file(project_ / "a.txt");
      // The file goes into the checkpoint before it is overwritten, as a file tool would do, so a
      // restore has the original bytes to put back.
      zelpar::add_file_to_checkpoint(file);
      test_support::write_file(project_ / file, "changed");
    };
    return outcome;
  }
  std::string content(const std::string& file) { return test_support::read_file(project_ / file); }

  std::filesystem::path project_;
  // While the fixture lives, the dispatch table holds the scripted adapters; the destructor puts
  // the saved table back. `seen` counts from fixture construction, so its event and billing counts
  // cover the whole test.
  ScriptedAdapters adapters;
  Neighbours seen{stand};
  std::string uid;
  // Per edited file: what "a.txt" held when that attempt started.
  std::map<std::string, std::string> seen_at_start;
};

// Trace: the first model fails with a ZelparError and its "a.txt" edit is undone. TINY is skipped.
// The second fails with a plain runtime_error and "b.txt" is undone. The third answers, so its
// "c.txt" edit stays and GROK is never tried. The whole answer list, "extra" included, is
// returned.
TEST_F(Zandrop, FailsOverPastSkippedAndFailingModelsToTheFirstAnswer) {
  adapters.on("CLAUDE_OPUS_5_5", edits(fail(zelpar::ZelparError("relay down")), "a.txt"));
  adapters.on("GEMINI_3_8_FLASH_HIGH", edits(fail(std::runtime_error("bad reply")), "b.txt"));
  adapters.on("GPT_6_LUNA_HIGH", edits(answer(Json::array({"the answer", "extra"})), "c.txt"));
  Json result = rt::run(zandrop({CLAUDE, TINY, GEMINI, GPT, GROK}, kPrompt));

  EXPECT_EQ(result, Json::array({"the answer", "extra"}));
  EXPECT_EQ(adapters.called_models(),
            (std::vector<std::string>{"CLAUDE_OPUS_5_5", "GEMINI_3_8_FLASH_HIGH", "GPT_6_LUNA_HIGH"}));
  EXPECT_EQ(adapters.calls()[0].adapter, "generic");
  EXPECT_EQ(adapters.calls()[1].adapter, "gemini");
  EXPECT_EQ(adapters.calls()[2].adapter, "openai");
  // Both error kinds, the project's own and a standard one, are logged as the same warning, "LLM
  // call with <name> failed: <what()>", and nothing is logged at error level because a model
  // answered.
  EXPECT_EQ(seen.log.root(spdlog::level::warn),
            (std::vector<std::string>{"LLM call with CLAUDE_OPUS_5_5 failed: relay down",
                                      "LLM call with GEMINI_3_8_FLASH_HIGH failed: bad reply"}));
  EXPECT_EQ(seen.log.root(spdlog::level::err), std::vector<std::string>{});
  auto info = seen.log.root(spdlog::level::info);
  EXPECT_NE(std::find(info.begin(), info.end(),
                      "Attempting LLM call with model: GEMINI_3_8_FLASH_HIGH (GEMINI)"),
            info.end());
  // The skipped model is neither attempted nor counted.
  EXPECT_EQ(seen.events("zc_model_failover"), 2);
  EXPECT_EQ(seen.events("zc_all_models_fail"), 0);
  // Each failed attempt's change is undone before the next model starts; the answer's stays.
  EXPECT_EQ(seen_at_start["b.txt"], "original");
  EXPECT_EQ(content("a.txt"), "original");
  EXPECT_EQ(content("b.txt"), "original");
  EXPECT_EQ(content("c.txt"), "changed");
}

// All three models fail. The error that comes out is the very pointer the last adapter threw, not
// a wrapper. Every failed model counts as a failover, the last included (3), plus one all-fail
// event and one error log.
TEST_F(Zandrop, WhenEveryModelFailsTheLastErrorIsRaisedAgain) {
  auto last = std::make_exception_ptr(zelpar::ZelparTimeoutError("Gemini proxy timed out after 30s"));
  adapters.on("CLAUDE_OPUS_5_5", edits(fail(zelpar::ZelparError("one")), "a.txt"));
  adapters.on("GROK_4_6_MEDIUM", edits(fail(zelpar::ZelparError("two")), "b.txt"));
  adapters.on("GEMINI_3_8_FLASH_HIGH", edits(fail_with(last), "c.txt"));
  std::exception_ptr error = rt::run(error_of(zandrop({CLAUDE, GROK, GEMINI}, kPrompt)));

  EXPECT_EQ(error, last);  // the same object, still a time-out
  EXPECT_EQ(seen.events("zc_model_failover"), 3);
  EXPECT_EQ(seen.events("zc_all_models_fail"), 1);
  for (const char* file : {"a.txt", "b.txt", "c.txt"}) EXPECT_EQ(content(file), "original") << file;
  EXPECT_EQ(seen.log.root(spdlog::level::err),
            std::vector<std::string>{"All configured LLM models failed."});
}

// An empty list, or one whose only model is skipped, leaves no caught exception, so a plain error
// is thrown with no ZelparError in its chain.
TEST_F(Zandrop, NoModelToTryRaisesThePlainError) {
  const std::string expected =
      "No LLM models were provided or all models failed without an explicit exception.";
  for (const std::vector<LlmModel>& models : {std::vector<LlmModel>{}, std::vector<LlmModel>{TINY}}) {
    // Passing `&seen` makes `fresh` wait for deliveries already under way, so each pass counts
    // only its own events.
    Neighbours fresh{stand, &seen};
    std::exception_ptr error = rt::run(error_of(zandrop(models, kPrompt)));
    EXPECT_EQ(message_of(error), expected);
    EXPECT_EQ(zelpar::find_in_chain<zelpar::ZelparError>(error), nullptr);
    EXPECT_EQ(fresh.events("zc_all_models_fail"), 1);
    EXPECT_EQ(fresh.events("zc_model_failover"), 0);
  }
  EXPECT_TRUE(adapters.calls().empty());
}

// An empty answer list is treated as a failure, "The model returned no answer.", with its edit
// undone. GROK has nothing scripted, so it answers the default ["ok"].
TEST_F(Zandrop, AnEmptyAnswerListIsAFailureNotAnAnswer) {
  adapters.on("CLAUDE_OPUS_5_5", edits(answer(Json::array()), "a.txt"));
  Json result = rt::run(zandrop({CLAUDE, GROK}, kPrompt));
  EXPECT_EQ(result, Json::array({"ok"}));
  EXPECT_EQ(seen.log.root(spdlog::level::warn),
            std::vector<std::string>{"LLM call with CLAUDE_OPUS_5_5 failed: The model returned no answer."});
  EXPECT_EQ(seen.events("zc_model_failover"), 1);
  EXPECT_EQ(content("a.txt"), "original");
}

// The second model hangs, so polling until two calls are recorded means the cancel lands while
// GROK's attempt is running. The Cancelled error then passes out of zandrop; there is no failover
// to GPT.
TEST_F(Zandrop, CancellationAndChatAbortPassStraightThrough) {
  // Cancelled while the second model works: the first failure was handled, nothing more.
  adapters.on("CLAUDE_OPUS_5_5", edits(fail(zelpar::ZelparError("one")), "a.txt"));
  adapters.on("GROK_4_6_MEDIUM", edits(hang(), "b.txt"));
  std::string outcome = rt::run([&]() -> Async<std::string> {
    rt::Task call = rt::start_task(zandrop({CLAUDE, GROK, GPT}, kPrompt), "call");
    while (adapters.calls().size() < 2) co_await rt::sleep(0.005);
    call.cancel();
    while (!call.done()) co_await rt::sleep(0.005);
    try {
      call.result();
    } catch (const Cancelled&) {
      co_return "cancelled";
    }
    co_return "finished";
  }());
  EXPECT_EQ(outcome, "cancelled");
  EXPECT_EQ(adapters.called_models(), (std::vector<std::string>{"CLAUDE_OPUS_5_5", "GROK_4_6_MEDIUM"}));
  // The failed model's change is back; the cancelled attempt's stays.
  EXPECT_EQ(content("a.txt"), "original");
  // The cancelled attempt's edit is not undone, unlike the failed one before it, and cancellation
  // adds neither a failover nor an all-fail event.
  EXPECT_EQ(content("b.txt"), "changed");
  EXPECT_EQ(seen.events("zc_model_failover"), 1);
  EXPECT_EQ(seen.events("zc_all_models_fail"), 0);

  // The launch-goal tool's chat abort ends the call the same way.
  Neighbours fresh{stand, &seen};
  // A ZelparAbortChat also ends the call without failover: GPT is never called, "c.txt" keeps its
  // edit, and no event or warning is recorded.
  adapters.on("GEMINI_3_8_FLASH_HIGH", edits(fail(zelpar::ZelparAbortChat("launch")), "c.txt"));
  std::exception_ptr error = rt::run(error_of(zandrop({GEMINI, GPT}, kPrompt)));
  EXPECT_NE(zelpar::find_in_chain<zelpar::ZelparAbortChat>(error), nullptr);
  EXPECT_EQ(adapters.called_models().back(), "GEMINI_3_8_FLASH_HIGH");
  EXPECT_EQ(content("c.txt"), "changed");
  EXPECT_EQ(fresh.events("zc_model_failover") + fresh.events("zc_all_models_fail"), 0);
  EXPECT_EQ(fresh.log.root(spdlog::level::warn), std::vector<std::string>{});
}

// Fifty files make the restore big enough to need the worker pool. The failing attempt changes
// every file, then its `during` fills the pool, so the restore's job has to wait in the queue.
TEST_F(Zandrop, CancelledWhileTheRestoreWaitsForABusyPoolStillRestoresEveryFile) {
  constexpr int kFiles = 50;
  auto file = [](int i) { return "f" + std::to_string(i) + ".txt"; };
  for (int i = 0; i < kFiles; ++i) test_support::write_file(project_ / file(i), "original");
  // Held from the attempt on, so nothing before it waits: the failing attempt changes every
  // file, then fills the pool, so its restore waits in the queue.
  std::optional<test_support::WorkerHold> hold;
  Outcome failing = fail(zelpar::ZelparError("relay down"));
  failing.before = [&] {
    for (int i = 0; i < kFiles; ++i) {
      zelpar::add_file_to_checkpoint(file(i));
      test_support::write_file(project_ / file(i), "changed");
    }
  };
  // The hold is made inside the attempt so nothing that runs earlier is held up. The test loop
  // polls `hold` to learn that this point has been reached.
  failing.during = [&hold]() -> Async<void> {
    hold.emplace();
    co_await hold->fill_pool();
  };
  adapters.on("CLAUDE_OPUS_5_5", failing);

  bool ended_while_held = true;
  std::string outcome;
  rt::run([&]() -> Async<void> {
    rt::Task call = rt::start_task(zandrop({CLAUDE, GROK}, kPrompt), "call");
    while (!hold) co_await rt::sleep(0.002);
    // Waiting until every worker thread has started and one job is queued means the cancel arrives
    // while the restore is blocked.
    co_await hold->until_started(static_cast<int>(rt::test_seams::worker_threads()));  // filled
    co_await hold->until_queued(1);
    call.cancel();
    // The call should still be running after the 0.05 wait: cancellation waits for the pending
    // restore rather than abandoning it.
    ended_while_held = co_await rt::wait_for(call, 0.05);
    hold->release();
    // Once the pool is released, the shielded wait lets the call finish its restore and report
    // "cancelled". All 50 files then read "original", and GROK is never tried.
    outcome = co_await outcome_of(call.wait_shielded());
    co_await hold->finish();
  }());

  EXPECT_FALSE(ended_while_held) << "the call waits for its restore";
  EXPECT_EQ(outcome, "cancelled");
  int restored = 0;
  for (int i = 0; i < kFiles; ++i) restored += content(file(i)) == "original";
  EXPECT_EQ(restored, kFiles);
  EXPECT_EQ(adapters.called_models(), std::vector<std::string>{"CLAUDE_OPUS_5_5"});
}

// The first attempt answers 402 after setting both per-attempt counters. The top-up passes on the
// $5.00 balance with one billing read, then the same model is retried once, with the same params,
// timeout and policy, and with the counters reset to 0.
TEST_F(Zandrop, PaymentRequiredTopsUpAndRetriesTheSameModelOnce) {
  // The first attempt dirties the per-attempt tool state; the retry must start afresh.
  Outcome first = fail(payment_required());
  first.before = [] {
    (*_TOOL_REPEAT_STATE.get_ptr())["count"] = 3;
    (*_MARQUELIN_STATE.get_ptr())["count"] = 2;
  };
  adapters.on("CLAUDE_OPUS_5_5", edits(first, "a.txt"));
  Outcome second = answer(Json::array({"paid"}));
  Json state_at_retry;
  second.before = [&state_at_retry] {
    state_at_retry = {_TOOL_REPEAT_STATE.get()["count"], _MARQUELIN_STATE.get()["count"]};
  };
  adapters.on("CLAUDE_OPUS_5_5", second);
  Json params = {{"tools", Json::array({"read_file"})}};
  // These options must reach the retried call unchanged; the checks on `calls()[1]` test this.
  ZandropOptions options{.proxy_timeout = 12.5, .mcp_access_policy = MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION};
  Json result = rt::run(zandrop({CLAUDE, GPT}, kPrompt, params, options));

  EXPECT_EQ(result, Json::array({"paid"}));
  ASSERT_EQ(adapters.called_models(), (std::vector<std::string>{"CLAUDE_OPUS_5_5", "CLAUDE_OPUS_5_5"}));
  EXPECT_EQ(adapters.calls()[1].params, adapters.calls()[0].params);
  EXPECT_EQ(adapters.calls()[1].proxy_timeout, 12.5);
  EXPECT_EQ(adapters.calls()[1].policy, MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION);
  // The counters are read in the retry's own `before`, before its edit runs.
  EXPECT_EQ(state_at_retry, Json::array({0, 0}));
  EXPECT_EQ(seen.balance_checks(), 1);
  auto info = seen.log.root(spdlog::level::info);
  std::vector<std::string> retry_lines;
  for (const auto& l : info)
    if (l.find("402") != std::string::npos || l.find("Top-up") != std::string::npos) retry_lines.push_back(l);
  EXPECT_EQ(retry_lines, (std::vector<std::string>{"Detected HTTP 402 from LLM proxy: attempting top-up",
                                                   "Top-up succeeded; retrying LLM call once"}));
  // The retry belongs to the same attempt, so no failover is counted.
  EXPECT_EQ(seen.events("zc_model_failover"), 0);
  // The retry belongs to the same attempt, which answered: its change stays.
  EXPECT_EQ(content("a.txt"), "changed");
}

// `_invoke_with_retry` is called directly. After one top-up, a second 402 is thrown as the very
// pointer the adapter threw, after exactly two calls and one billing read.
TEST_F(Zandrop, ASecondPaymentRequiredGoesUpUnchangedAfterOneTopUp) {
  auto first = std::make_exception_ptr(payment_required());
  auto second = std::make_exception_ptr(payment_required());
  adapters.on("CLAUDE_OPUS_5_5", fail_with(first));
  adapters.on("CLAUDE_OPUS_5_5", fail_with(second));
  std::exception_ptr error = rt::run(error_of(_invoke_with_retry(CLAUDE, kPrompt, Json::object(), false)));
  EXPECT_EQ(error, second);
  EXPECT_EQ(seen.balance_checks(), 1);
  EXPECT_EQ(adapters.calls().size(), 2u);
  // Raised while the first was being handled: that one is its context.
  try {
    std::rethrow_exception(error);
  } catch (const zelpar::LinkedError& e) {
    EXPECT_EQ(e.context, first);
  }

  // Any other failure is raised as it is after one call, without a top-up.
  Neighbours fresh{stand, &seen};
  auto other = std::make_exception_ptr(zelpar::ZelparError("not money"));
  adapters.on("GROK_4_6_MEDIUM", fail_with(other));
  EXPECT_EQ(rt::run(error_of(_invoke_with_retry(GROK, kPrompt, Json::object(), false))), other);
  EXPECT_EQ(fresh.balance_checks(), 0);
}

// The real gate behind a payment-required reply: an automatic top-up through the stand-in.
TEST_F(Zandrop, PaymentRequiredWithAutomaticTopUpPrintsThePaymentAndRetriesOnce) {
  // The fake app records prints into `printed`, and auto_charge enables the automatic top-up. A
  // balance of 1500000 prints as $1.50, below the $2.00 trigger, so $10.00 is charged, leaving
  // $11.50. The retried call then gets the default ["ok"].
  zelpar::get_state().tui = test_support::fake_app();
  zelpar::get_state().user_settings = {{"balance", {{"auto_charge", true}}}};
  stand.put_document("billing/" + uid, {{"balance_musd", {{"integerValue", "1500000"}}},
                                        {"stripe_customer_id", {{"stringValue", "cus_1"}}},
                                        {"stripe_payment_method_id", {{"stringValue", "pm_1"}}}});
  adapters.on("CLAUDE_OPUS_5_5", fail(payment_required()));
  Json result = rt::run(zandrop({CLAUDE, GPT}, kPrompt));
  EXPECT_EQ(result, Json::array({"ok"}));
  EXPECT_EQ(adapters.called_models(), (std::vector<std::string>{"CLAUDE_OPUS_5_5", "CLAUDE_OPUS_5_5"}));
  const test_support::Prints expected = {
      {"\nYour balance ($1.50) is below the trigger amount ($2.00). Attempting automatic top-up of $10.00...", "yellow"},
      {"\nAutomatic payment of ", "default"}, {"$10.00", "green"},
      {" has been processed successfully! Your current balance is now: ", "default"}, {"$11.50", "green"}};
  EXPECT_EQ(printed, expected);
  EXPECT_EQ(seen.events("zc_auto_top_up_success"), 1);
  EXPECT_EQ(seen.events("zc_low_balance"), 0);
}

// Starting from 100000 ($0.10), the scripted take_payment override replies 429 with a "cooldown"
// code and a balance of 0.15. That is still under the $0.20 minimum, so the call stops with
// InsufficientBalanceError instead of failing over to GPT.
TEST_F(Zandrop, ATopUpThatLeavesTheBalanceShortStopsTheCall) {
  zelpar::get_state().tui = test_support::fake_app();
  zelpar::get_state().user_settings = {{"balance", {{"auto_charge", true}}}};
  stand.put_document("billing/" + uid, {{"balance_musd", {{"integerValue", "100000"}}},
                                        {"stripe_customer_id", {{"stringValue", "cus_1"}}},
                                        {"stripe_payment_method_id", {{"stringValue", "pm_1"}}}});
  stand.load_script({{"overrides", {{"take_payment", Json::array({{{"status", 429},
      {"reply", {{"success", false}, {"payload", {{"response_code", "cooldown"}, {"balance", 0.15}}}}}}})}}}});
  auto required = std::make_exception_ptr(payment_required());
  adapters.on("CLAUDE_OPUS_5_5", fail_with(required));
  std::exception_ptr error = rt::run(error_of(zandrop({CLAUDE, GPT}, kPrompt)));

  EXPECT_EQ(adapters.called_models(), std::vector<std::string>{"CLAUDE_OPUS_5_5"});  // no next model
  ASSERT_NE(zelpar::find_in_chain<InsufficientBalanceError>(error), nullptr);
  try {
    std::rethrow_exception(error);
  } catch (const InsufficientBalanceError& e) {
    // The balance error must be the outermost error and must carry the adapter's 402 as its cause;
    // `catch (...)` reports it when the balance error is only found deeper in the chain.
    EXPECT_EQ(e.cause, required);
  } catch (...) {
    ADD_FAILURE() << "not the balance error itself: " << message_of(error);
  }
  const test_support::Prints expected = {
      {"\nYour balance ($0.10) is below the trigger amount ($2.00). Attempting automatic top-up of $10.00...", "yellow"},
      {"\nError: Automatic payment not allowed within the cooldown period.", "red"},
      {"\nWarning: Your current balance (", "default"}, {"$0.15", "red"},
      {") is now below the minimum required (", "default"}, {"$0.20", "green"},
      {"). Operations requiring funds may fail.", "red"},
      {"\nInsufficient balance, unable to continue.", "red"}};
  EXPECT_EQ(printed, expected);
  // One low-balance event and one top-up-failure event; no failover.
  EXPECT_EQ(seen.events("zc_low_balance"), 1);
  EXPECT_EQ(seen.events("zc_auto_top_up_failure"), 1);
  EXPECT_EQ(seen.events("zc_model_failover"), 0);
}

// Wraps `inner` as the cause (or context) of a new linked error.
std::exception_ptr wrap(std::exception_ptr inner, bool as_context = false) {
  // The outer error's own message, "wrapper", has no status, so a match can only come from
  // following the link given by `as_context`.
  zelpar::LinkedError outer("wrapper");
  (as_context ? outer.context : outer.cause) = std::move(inner);
  return std::make_exception_ptr(std::move(outer));
}

TEST(PaymentRequiredTest, FoundAnywhereInTheLinkedErrors) {
  auto status = [](long code) {
    return std::make_exception_ptr(platform::http::StatusError("POST x", code, "", {}));
  };
  // The walk follows both `cause` and `context` links at any depth; 403 and 500 do not match, nor
  // does a null pointer or a Cancelled.
  EXPECT_TRUE(_exception_is_402(status(402)));
  EXPECT_TRUE(_exception_is_402(wrap(status(402))));
  EXPECT_TRUE(_exception_is_402(wrap(wrap(status(402), true))));
  EXPECT_FALSE(_exception_is_402(wrap(wrap(std::make_exception_ptr(std::runtime_error("x"))))));
  EXPECT_FALSE(_exception_is_402(status(500)));
  EXPECT_FALSE(_exception_is_402(wrap(status(403), true)));
  EXPECT_FALSE(_exception_is_402(nullptr));
  EXPECT_FALSE(_exception_is_402(std::make_exception_ptr(Cancelled{})));

  // Errors that name each other (and one that is its own context) end the walk.
  auto a = std::make_exception_ptr(zelpar::LinkedError("a"));
  auto b = std::make_exception_ptr(zelpar::LinkedError("b"));
  auto link = [](const std::exception_ptr& p, std::exception_ptr cause, std::exception_ptr context) {
    try {
      std::rethrow_exception(p);
    } catch (zelpar::LinkedError& e) {
      e.cause = std::move(cause);
      e.context = std::move(context);
    }
  };
  // `a` names itself as context and `b` as cause, and `b` points back to `a`: the walk must stop
  // at nodes it has already visited, yet still look at every node, since giving `b` a 402 cause
  // turns the answer to true.
  link(a, b, a);
  link(b, nullptr, a);
  EXPECT_FALSE(_exception_is_402(a));
  link(b, status(402), a);
  EXPECT_TRUE(_exception_is_402(a));
  link(a, nullptr, nullptr);  // break the cycle so the errors can be freed
  link(b, nullptr, nullptr);
}

// `raw` holds 13 bytes including a NUL, and the sanitised prompt drops it. Families pick the
// OpenAI, Gemini or generic adapter, and `use_generic` forces the generic one for any family,
// ALIEN included.
TEST_F(Zandrop, DispatchPicksTheAdapterAndPreparesThePrompt) {
  const std::string raw = std::string("tell me\0 more", 13);
  const std::string sanitised = "tell me more";
  // The history's final user message is `raw` itself, so `_history_current_prompt` matches and the
  // prompt goes on unsanitised.
  const Json history_ending_with_it = {{"messages", Json::array({{{"role", "user"}, {"content", raw}}})}};
  struct Case {
    LlmModel model;
    bool use_generic;
    Json params;
    const char* adapter;
    std::string prompt;
  };
  const Case cases[] = {
      {GPT, false, Json::object(), "openai", sanitised},
      {GEMINI, false, Json::object(), "gemini", sanitised},
      {CLAUDE, false, Json::object(), "generic", sanitised},
      {LlmModel::OR_GROK_4_3_LOW, false, Json::object(), "generic", sanitised},
      {GPT, true, Json::object(), "generic", sanitised},
      {GEMINI, true, Json::object(), "generic", sanitised},
      {ALIEN, true, Json::object(), "generic", sanitised},
      // The history already ends with the prompt: it goes on unsanitised, on every branch.
      {GPT, false, history_ending_with_it, "openai", raw},
      {GEMINI, false, history_ending_with_it, "gemini", raw},
      {CLAUDE, true, history_ending_with_it, "generic", raw},
  };
  for (const Case& c : cases) {
    std::size_t before = adapters.calls().size();
    // The 7.0 timeout must reach the adapter unchanged for every case, along with the params.
    auto call = _invoke_llm(c.model, raw, c.params, c.use_generic, 7.0, MCPAccessPolicy::READ_ONLY);
    rt::run(std::move(call));
    ASSERT_EQ(adapters.calls().size(), before + 1);
    const AdapterCall& made = adapters.calls().back();
    EXPECT_EQ(made.adapter, c.adapter) << c.model.name();
    EXPECT_EQ(made.prompt, c.prompt) << c.model.name();
    EXPECT_EQ(made.params, c.params);
    EXPECT_EQ(made.proxy_timeout, 7.0);
  }

  std::size_t before = adapters.calls().size();
  // Without the generic flag, ALIEN's unknown family throws an invalid_argument (found in the
  // chain) before any adapter call, and logs its message once at error level.
  std::exception_ptr error = rt::run(error_of(_invoke_llm(ALIEN, raw, Json::object(), false)));
  EXPECT_EQ(message_of(error), "Unsupported LLM family: LlmFamily(42)");
  EXPECT_NE(zelpar::find_in_chain<std::invalid_argument>(error), nullptr);
  EXPECT_EQ(adapters.calls().size(), before);
  EXPECT_EQ(seen.log.root(spdlog::level::err),
            std::vector<std::string>{"Unsupported LLM family: LlmFamily(42)"});
}

// Only a last message with role "user" and exactly equal content counts; earlier system messages
// don't matter. A trailing space, a later assistant message, non-object entries, or missing or
// null "messages" all give nullopt.
TEST(HistoryPromptTest, OnlyAFinalUserMessageWithTheSameTextCounts) {
  auto with = [](Json messages) { return Json{{"messages", std::move(messages)}}; };
  const Json user = {{"role", "user"}, {"content", "hi"}};
  EXPECT_EQ(_history_current_prompt(with(Json::array({{{"role", "system"}, {"content", "s"}}, user})), "hi"),
            "hi");
  const Json not_it[] = {
      with(Json::array({{{"role", "assistant"}, {"content", "hi"}}})),
      with(Json::array({{{"role", "user"}, {"content", "hi "}}})),
      with(Json::array({user, {{"role", "assistant"}, {"content", "x"}}})),
      with(Json::array()),
      with(Json::array({"hi"})),
      with(nullptr),
      Json::object(),
  };
  for (const Json& params : not_it) EXPECT_EQ(_history_current_prompt(params, "hi"), std::nullopt) << params;
}

TEST(McpToolLoaderTest, DiscoveryToolsJoinAToolListOnce) {
  struct Case {
    Json params;
    Json expected;
  };
  // A missing or null "tools" is left as it is. A list keeps its own order with duplicates
  // dropped, then gains the discovery tools it lacks. For example,
  // ["read_file","ulbrisca","read_file"] becomes read_file, ulbrisca, prindavel, goravine,
  // xandrel.
  const Case cases[] = {
      {Json::object(), Json::object()},
      {{{"tools", nullptr}}, {{"tools", nullptr}}},
      {{{"tools", Json::array()}}, {{"tools", {"prindavel", "goravine", "ulbrisca", "xandrel"}}}},
      {{{"tools", {"read_file", "ulbrisca", "read_file"}}},
       {{"tools", {"read_file", "ulbrisca", "prindavel", "goravine", "xandrel"}}}},
  };
  for (const Case& c : cases) {
    Json params = c.params;
    _enable_mcp_tool_loader(params);
    EXPECT_EQ(params, c.expected) << c.params;
  }
}

// With `enable_dravitch` set, the adapter gets a copy with duplicates dropped and discovery tools
// added, and "temperature" is kept. The caller's const `params` stays equal to `before`.
TEST_F(Zandrop, TheCallersParametersAreNeverChanged) {
  const Json params = {{"tools", {"read_file", "read_file"}}, {"temperature", 0}};
  const Json before = params;
  ZandropOptions mcp{.enable_dravitch = true};
  rt::run(zandrop({CLAUDE}, kPrompt, params, mcp));
  EXPECT_EQ(params, before);
  EXPECT_EQ(adapters.calls().back().params,
            (Json{{"tools", {"read_file", "prindavel", "goravine", "ulbrisca", "xandrel"}},
                  {"temperature", 0}}));

  // No parameters: the attempt gets a new empty map, with or without MCP tools.
  rt::run(zandrop({CLAUDE}, kPrompt, nullptr, mcp));
  EXPECT_EQ(adapters.calls().back().params, Json::object());
  rt::run(zandrop({CLAUDE}, kPrompt));
  EXPECT_EQ(adapters.calls().back().params, Json::object());
}

// The first model's first answer has "questions" as a string and an extra key. Validation logs one
// "Records validation failed" error and fails over. GROK's first answer is valid, and its second
// element, a plain string, is never checked.
TEST_F(Zandrop, AStructuredAnswerThatBreaksItsFormatFailsOver) {
  const Json params = {{"response_format", "Questions"}};
  const Json good = {{"questions", {"Which database?"}}};
  adapters.on("CLAUDE_OPUS_5_5", answer(Json::array({{{"questions", "not a list"}, {"extra", 1}}})));
  adapters.on("GROK_4_6_MEDIUM", answer(Json::array({good, "only the first is checked"})));
  Json result = rt::run(zandrop({CLAUDE, GROK}, kPrompt, params));
  EXPECT_EQ(result, Json::array({good, "only the first is checked"}));
  auto errors = seen.log.root(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Records validation failed for LLM response: ", 0), 0u) << errors[0];
  EXPECT_EQ(seen.events("zc_model_failover"), 1);

  // Without a format, or without an answer, nothing is checked.
  EXPECT_NO_THROW(_validate_response_format_if_requested(Json::array({"free text"}), Json::object()));
  EXPECT_NO_THROW(_validate_response_format_if_requested(Json::array(), params));
  EXPECT_THROW(_validate_response_format_if_requested(Json::array({{{"questions", {"q"}}, {"x", 1}}}), params),
               platform::records::ValidationError);
}

}  // namespace
}  // namespace spine_test
