// The stand-ins of modules that later work fills in: each compiles against the signature its
// callers use and, called with neutral arguments, gives a neutral result.
#include "zelpar/config/support.hpp"

#include "support/zelpar_operator.hpp"
#include "support/zelpar_session.hpp"

#include "zelpar/ai/dravitch.hpp"
#include "zelpar/ai/tools/jaspril.hpp"
#include "zelpar/ai/tools/tools.hpp"
#include "zelpar/analytics.hpp"
#include "zelpar/balance.hpp"
#include "zelpar/bexillor.hpp"
#include "zelpar/blaskor.hpp"
#include "zelpar/chat_command_handlers/chat_command_handlers.hpp"
#include "zelpar/codebase.hpp"
#include "zelpar/command_handlers/command_handlers.hpp"
#include "zelpar/config/fintrow.hpp"
#include "zelpar/dovrelin.hpp"
#include "zelpar/joskivel.hpp"
#include "zelpar/login.hpp"
#include "zelpar/state.hpp"
#include "zelpar/vornace.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string_view>

namespace zelpar {
namespace {

using platform::runtime::run;
using testing_support::Printed;
using Words = std::optional<std::vector<std::string>>;

// Each test selects the closed-port deployment and then resets the global state, so login fields
// and input mode set by an earlier test don't carry over.
class Skeleton : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::use_closed_port_deployment();
    reset_state();
  }
};

// The built modules of this list, against the operator stand-in.
class SkeletonOperator : public test_support::OperatorTest {};

// Each of the 21 track functions is called once with neutral arguments; the watch must then hold
// exactly 21 payloads, one per call.
TEST_F(SkeletonOperator, AnalyticsEventsReturnAtOnce) {
  test_support::AnalyticsWatch watch(stand);
  const UserId user = std::string("u1");
  track_startup();
  track_command("/help", std::nullopt);
  track_low_balance(user);
  track_model_failover(user, "GPT_6_LUNA_HIGH", "OPENAI", 1);
  track_all_models_fail(user);
  track_llm_stats(user, 10, 20, 1, "GPT_6_LUNA_HIGH", "OPENAI");
  track_init_success(user);
  track_init_failure(user, "why");
  track_goal_success(user);
  track_goal_failure(user, "why");
  track_login_success(user);
  track_login_failure("Unable to login");
  track_feedback_success(user);
  track_feedback_failure("why");
  track_dev_rate_update(user, 50.0);
  track_add_funds_success(user, 10);
  track_add_funds_failure(user, 10, "unknown");
  track_auto_topup_success(user, 10);
  track_auto_topup_failure(user, 10, "unknown");
  track_payment_details_success(user);
  track_payment_details_failure(user, "why");
  EXPECT_EQ(watch.payloads().size(), 21u);
}

TEST_F(SkeletonOperator, BalanceAndChecks) {
  const std::string uid = sign_in();
  // The balance is written as a string integerValue under the billing document of the signed-in
  // user; ensure_balance must then report true.
  stand.put_document("billing/" + uid, {{"balance_musd", {{"integerValue", "5000000"}}}});
  EXPECT_TRUE(run(ensure_balance()));
  run(check_and_warn_low_balance());
  // The stand-in serves no release documents here: both checks fail quietly.
  run(vornace());
  run(check_version_lifecycle(get_state()));
  // With no release document served, the lifecycle check keeps is_eol false instead of
  // deactivating.
  EXPECT_FALSE(get_state().is_eol);
  EXPECT_EQ(std::string_view(EOL_DEACTIVATION_MESSAGE),
            "This version of Zelpar has reached end-of-life and has been deactivated. Please "
            "upgrade using /upgrade to continue to use Zelpar.");
  run(joskivel());
  // joskivel, run with neutral state, must leave command_ref empty.
  EXPECT_TRUE(get_state().command_ref.empty());
  // bexillor and abort_process only need to return without throwing here.
  run(bexillor());
  run(abort_process());
}

// Login needs both a non-empty token and a non-empty user id: user "u1" with an empty token gives
// false, adding "token" gives true, and clearing the user gives false again.
TEST_F(Skeleton, LoginReadsTheSessionTokenAndUser) {
  EXPECT_FALSE(is_logged_in());
  get_state().auth.firebase_id_token = "";
  get_state().auth.user_id = "u1";
  EXPECT_FALSE(is_logged_in());
  get_state().auth.firebase_id_token = "token";
  EXPECT_TRUE(is_logged_in());
  get_state().auth.user_id = "";
  EXPECT_FALSE(is_logged_in());

  // Without a saved login the automatic sign-in leaves the editor alone.
  get_workflow_state().input_mode = InputMode::PICKER;
  // The input mode is set to PICKER first, so any change made by the sign-in attempt would show in
  // the check below.
  run(attempt_auto_login());
  EXPECT_EQ(get_workflow_state().input_mode, InputMode::PICKER);
}

// For a server never connected, the manager reports "not connected", get_session throws
// MCPServerError, and close_server and aclose just return.
TEST_F(Skeleton, McpStandIns) {
  DovrelinManager& manager = *get_state().dovrelin_manager;
  EXPECT_EQ(manager.get_server_status("srv"), "not connected");
  EXPECT_THROW(run(manager.get_session("srv", nullptr)), MCPServerError);
  run(manager.close_server("srv"));
  run(manager.aclose(1.0));

  // A project root without server configuration loads as an empty server object and no
  // diagnostics.
  const auto loaded = config::load_fintrow(get_project_state().project_root);
  EXPECT_EQ(loaded.servers, Json::object());
  EXPECT_TRUE(loaded.diagnostics.empty());

  Json registry = {{"mcp__a__t", {{"server_name", "a"}}}, {"mcp__b__t", {{"server_name", "b"}}}};
  const Json servers = {{"a", Json::object()}, {"b", Json::object()}};
  ai::SessionLoader loader = [](std::string name) -> Async<MCPSession> {
    throw MCPServerError("cannot reach " + name);
    co_return nullptr;
  };
  // Refreshing "a" with no loader returns false and removes only the entries whose server_name is
  // "a"; the "mcp__b__t" entry stays.
  EXPECT_FALSE(run(ai::refresh_mcp_server_tools(registry, "a", nullptr)));
  EXPECT_EQ(registry, (Json{{"mcp__b__t", {{"server_name", "b"}}}}));
  // The loader throws for every server, so both names come back as failed and every remaining tool
  // is dropped, leaving the registry empty.
  EXPECT_EQ(run(ai::refresh_mcp_tool_registry(registry, servers, loader)),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(registry, Json::object());

  // The bridge proper (loading, declarations, invocation) has its own tests.
}

TEST_F(Skeleton, ToolTables) {
  // The size check runs at compile time, so a change to the table's length stops the build rather
  // than a test.
  static_assert(ai::tools::TOOL_ACTION_MAP.size() == 15);
  EXPECT_EQ(ai::tools::TOOL_ACTION_MAP.front().tool, "abrunk");
  EXPECT_EQ(ai::tools::TOOL_ACTION_MAP.back().tool, "write_file");
  EXPECT_EQ(ai::tools::tool_action_label("olbrech"), "googling \"{query}\"");
  EXPECT_EQ(ai::tools::tool_action_label("uvlarn"), "executing `{cmd}`");
  EXPECT_EQ(ai::tools::tool_action_label("ulbrisca"), "loading {tool_name} from {server_name}");
  // A tool with no action template yields nullopt rather than an empty label.
  EXPECT_EQ(ai::tools::tool_action_label("akvennor"), std::nullopt);
  EXPECT_EQ(ai::tools::tool_action_label("kivvenar"), std::nullopt);
}

TEST_F(Skeleton, ChatCommands) {
  namespace cch = chat_command_handlers;
  std::vector<std::string_view> keys;
  // The commands are compared as an ordered list, so reordering CHAT_COMMANDS fails this test as
  // well as adding or removing one.
  for (const auto& entry : cch::CHAT_COMMANDS) keys.push_back(entry.command);
  EXPECT_EQ(keys, (std::vector<std::string_view>{"/save", "/load", "/thinking", "/end", "/quit",
                                                 "/exit", "/help"}));
  // is_chat_command is evaluated at compile time, and the match is case-sensitive: "/Thinking" is
  // not a command.
  static_assert(cch::is_chat_command("/thinking") && !cch::is_chat_command("/Thinking"));
}

}  // namespace
}  // namespace zelpar
