// The MCP tool bridge in the application, against the scriptable stdio server: loading with
// its checks in order, re-verification, the invocation outcomes, authorisation through the
// approval prompt on the headless back end, and the time limit.
#include "zelpar/mcp_app/support.hpp"

#include "zelpar/ai/generic.hpp"
#include "zelpar/ai/tools/ulbrisca.hpp"
#include "zelpar/env.hpp"

#include <gmock/gmock.h>

namespace zelpar::app_testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::Not;

// The error text of an awaitable, or "(ok) " + its result.
template <class T>
Async<std::string> outcome(Async<T> call) {
  // Turns any awaitable into text so a test can compare outcomes with plain strings. A thrown
  // std::exception never propagates and becomes its bare message. A returned value gets the "(ok)
  // " prefix, so a denial the bridge returns as a result ("(ok) MCP tool invocation denied...")
  // can be told apart from one it throws (no prefix).
  std::string text;
  try {
    T value = co_await std::move(call);
    // Strings are prefixed as they are, and any other type is dumped as JSON text. Callers recover
    // a returned definition with Json::parse(text.substr(5)), where 5 is the length of "(ok) ".
    if constexpr (std::is_same_v<T, std::string>) text = "(ok) " + value;
    else text = "(ok) " + Json(value).dump();
  } catch (const std::exception& e) {
    text = e.what();
  }
  co_return text;
}

Async<std::string> load(std::string server, std::string tool) {
  // Both names are wrapped as Json values, the form the loader takes them in, so an empty string
  // reaches the loader's own non-empty check.
  co_return co_await outcome(ai::load_selected_mcp_tool(Json(server), Json(tool)));
}

// The rationale is always "Check it", which the authorisation test later finds in the prompt's
// text. Without a policy argument, calls go through MUTATING_WITH_AUTHORIZATION.
Async<std::string> invoke(std::string alias, Json arguments,
                          MCPAccessPolicy policy = MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION) {
  co_return co_await outcome(ai::invoke_mcp_tool(alias, std::move(arguments), "Check it", policy));
}

// Writes the outcome into a shared string so a task started on its own can hand back its result
// after the starter resumes. The shared_ptr keeps the buffer alive whichever side finishes last.
Async<void> invoke_into(std::string alias, Json arguments, std::shared_ptr<std::string> out) {
  *out = co_await invoke(std::move(alias), std::move(arguments));
}

// Counts log lines that begin with "[TOOL] "; each bool adds 0 or 1. The tests treat the count as
// the number of calls actually sent to a server and compare it before and after an action.
int tool_lines(const LogCapture& log) {
  int n = 0;
  for (const auto& line : log.lines()) n += line.text.starts_with("[TOOL] ");
  return n;
}

// Saves the adapter tool tables before each test and restores them, with the call timeout,
// afterwards. The tests swap the tool mapping and shorten the timeout through these global
// accessors, and a later test would otherwise inherit the changes.
class Bridge : public McpApp {
 protected:
  void SetUp() override {
    McpApp::SetUp();
    saved_tables_ = ai::_adapter_tool_tables();
  }
  void TearDown() override {
    ai::_adapter_tool_tables() = saved_tables_;
    // Reset unconditionally, whether or not the test changed the timeout.
    ai::_mcp_call_timeout_seconds() = MCP_TIMEOUT_SECONDS;
    McpApp::TearDown();
  }
  std::string alias(const char* server, const char* tool) { return ai::mcp_tool_alias(server, tool); }
  // operator[] creates an empty entry for an unknown alias. The tests rely on this to plant
  // fabricated registry entries and to edit flags on discovered ones.
  Json& entry(const char* server, const char* tool) {
    return get_state().mcp_tool_registry[alias(server, tool)];
  }
  ai::AdapterToolTables saved_tables_{};
};

TEST_F(Bridge, LoadChecksInOrderAndTheMapOnlyChangesOnSuccess) {
  write_config({{"fk", fake_server({"--bridge", "--reorder"})},
                {"dup", fake_server({"--bridge", "--twice", "echo"})},
                {"gone", fake_server({"--bridge", "--vanish", "1"})},
                {"slow", fake_server({"--bridge", "--list-delay", "1.0"})}});
  drive([&](tui::Pilot&) -> Async<void> {
    co_await app().ensure_dravitch_ready();
    // Discovery must already have recorded the server's boolean read-only hint for echo; the
    // loaded definition's annotations are checked against it below.
    CO_ASSERT_EQ(entry("fk", "echo")["read_only_hint"], true);

    // With no tool scope open the load is refused, and the loaded map reads null rather than an
    // empty object.
    EXPECT_EQ(co_await load("fk", "echo"),
              "MCP tools can only be loaded during an active zandrop request.");
    EXPECT_TRUE(ai::current_loaded_dravitch().is_null());

    // The token must be handed back to end_mcp_tool_scope; after that the map reads null again.
    const auto token = ai::begin_mcp_tool_scope();
    // A 60-character name that the registry holds but the loader refuses as too long to offer.
    std::string too_long(60, 'x');
    get_state().mcp_tool_registry[ai::mcp_tool_alias("fk", too_long)] =
        Json{{"server_name", "fk"}, {"tool_name", too_long}, {"description", ""}};
    // The registry lists "missing", but the server does not, so only the check against the live
    // listing can catch it.
    entry("fk", "missing") = {{"server_name", "fk"}, {"tool_name", "missing"}, {"description", ""}};
    ai::tools::ToolMapping clash;
    clash[alias("fk", "write")] = ai::tools::Tool{};
    // The loader sees a built-in tool under the alias fk.write, so the identity conflict fires for
    // that case. The tables are restored before fk.write is loaded successfully.
    ai::_adapter_tool_tables().tool_mapping = &clash;

    struct Case {
      std::string server, tool, error;
    };
    // The cases include a server name with a leading space, which is not trimmed and so is
    // unknown. They also cover names held by the registry but absent from, or duplicated in, the
    // server's listing, and tools the server itself describes badly.
    const std::vector<Case> cases = {
        {"", "echo", "Provide the exact non-empty MCP server_name and tool_name from discovery."},
        {"fk", "", "Provide the exact non-empty MCP server_name and tool_name from discovery."},
        {" fk", "echo",
         "Unknown MCP tool 'echo' on server ' fk'. Refresh MCP discovery and select a listed tool."},
        {"fk", "nothing",
         "Unknown MCP tool 'nothing' on server 'fk'. Refresh MCP discovery and select a listed tool."},
        {"fk", "write",
         "MCP tool identity '" + alias("fk", "write") +
             "' conflicts with a built-in tool and cannot be loaded."},
        {"fk", too_long,
         "MCP tool '" + too_long + "' on server 'fk' has a name too long to offer to models."},
        {"fk", "missing",
         "Tool 'missing' is no longer listed by MCP server 'fk'. Refresh discovery and choose an "
         "available tool."},
        {"dup", "echo", "MCP server 'dup' lists 'echo' more than once; its identity is ambiguous."},
        {"gone", "echo",
         "Tool 'echo' is no longer listed by MCP server 'gone'. Refresh discovery and choose an "
         "available tool."},
        {"fk", "bad_schema",
         "MCP tool 'bad_schema' on server 'fk' has a malformed input schema; refresh the server "
         "definition before loading it."},
        {"fk", "bad_description", "MCP tool 'bad_description' on 'fk' has an invalid description."},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.server + "/" + c.tool);
      // Each refused load must leave the loaded map an empty object: empty rather than null, since
      // the scope is open.
      EXPECT_EQ(co_await load(c.server, c.tool), c.error);
      EXPECT_EQ(ai::current_loaded_dravitch(), Json::object());
    }
    // Without this restore, fk.write would still clash and its load below would fail.
    ai::_adapter_tool_tables() = saved_tables_;

    // A load returns the complete definition and publishes a new map; the map read before
    // stays as it was. A second load replaces the entry in its place.
    const Json before = ai::current_loaded_dravitch();
    std::string first = co_await load("fk", "echo");
    CO_ASSERT_TRUE(first.starts_with("(ok) "));
    // substr(5) drops the "(ok) " prefix to get the returned definition's JSON.
    Json definition = Json::parse(first.substr(5));
    EXPECT_EQ(definition["name"], alias("fk", "echo"));
    EXPECT_EQ(definition["tool_name"], "echo");
    EXPECT_EQ(definition["annotations"], (Json{{"readOnlyHint", true}}));
    EXPECT_EQ(before, Json::object());
    EXPECT_THAT(co_await load("fk", "write"), StartsWith("(ok) "));
    // The server was started with --reorder, so this listing differs only in key order; reloading
    // must still succeed and leave one entry for echo.
    EXPECT_THAT(co_await load("fk", "echo"), StartsWith("(ok) "));  // listed in another key order
    std::vector<std::string> keys;
    const Json now_loaded = ai::current_loaded_dravitch();
    for (const auto& [k, v] : now_loaded.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{alias("fk", "echo"), alias("fk", "write")}));
    // The stored entry keeps only the description, the input schema as "parameters", and the two
    // names; annotations are in the returned definition but not here.
    EXPECT_EQ(ai::current_loaded_dravitch()[alias("fk", "echo")],
              (Json{{"description", "The echo tool."},
                    {"parameters", definition["inputSchema"]},
                    {"server_name", "fk"},
                    {"tool_name", "echo"}}));

    // The registry entry goes while the load waits for the server's listing.
    const Json loaded_before = ai::current_loaded_dravitch();
    auto result = std::make_shared<std::string>();
    // The slow server delays its listing, and the 0.3 s sleep is meant to fall inside that delay,
    // so the registry entry is erased while the load waits.
    auto slow_load = [result]() -> Async<void> { *result = co_await load("slow", "echo"); };
    auto slow_body = slow_load();
    // Started in this task's context, so it sees this request's scope.
    Task task = rt::start_task(std::move(slow_body), "slow load");
    co_await rt::sleep(0.3);
    get_state().mcp_tool_registry.erase(alias("slow", "echo"));
    co_await rt::wait_for(task, 10.0);
    EXPECT_EQ(*result, "MCP tool 'echo' on server 'slow' changed while loading.");
    // The refused load leaves the map exactly as it was before.
    EXPECT_EQ(ai::current_loaded_dravitch(), loaded_before);
    ai::end_mcp_tool_scope(token);
    EXPECT_TRUE(ai::current_loaded_dravitch().is_null());
  });
}

TEST_F(Bridge, UnreachableServerIsReportedWithItsCause) {
  // The configured server exits at once, so any connection attempt fails.
  write_config({{"dead", fake_server({"--exit", "1"})}});
  drive([&](tui::Pilot&) -> Async<void> {
    co_await app().ensure_dravitch_ready();
    // Discovery cannot list anything from this server, so the entry is planted by hand for the
    // loader to find.
    entry("dead", "tool1") = {{"server_name", "dead"}, {"tool_name", "tool1"}, {"description", ""}};
    const auto token = ai::begin_mcp_tool_scope();
    // The exception is caught as exception_ptr and rethrown outside the coroutine's catch so its
    // dynamic type can be tested. Only a LinkedError passes; any other std::exception is recorded
    // as a failure.
    std::exception_ptr error;
    try {
      co_await ai::load_selected_mcp_tool(Json("dead"), Json("tool1"));
    } catch (const std::exception&) {
      error = std::current_exception();
    }
    CO_ASSERT_TRUE(error != nullptr);
    try {
      std::rethrow_exception(error);
    } catch (const LinkedError& e) {
      EXPECT_STREQ(e.what(),
                   "Unable to connect to MCP server 'dead'. Reconnect or reload its configuration.");
      // The connection error that caused the failure is kept on the thrown error.
      EXPECT_TRUE(e.cause != nullptr);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    EXPECT_EQ(ai::current_loaded_dravitch(), Json::object());
    ai::end_mcp_tool_scope(token);
  });
}

TEST_F(Bridge, InvocationOutcomes) {
  write_config({{"fk", fake_server({"--bridge", "--schema-change", "3"})},
                {"rs", fake_server({"--bridge"})}});
  // Captures the logger whose "[TOOL] " lines tool_lines counts and which later checks search for
  // the secret.
  LogCapture log({"zelpar.ai.dravitch"});
  drive([&](tui::Pilot&) -> Async<void> {
    co_await app().ensure_dravitch_ready();
    get_workflow_state().issue["yolo"] = true;  // authorisation has its own test
    const auto token = ai::begin_mcp_tool_scope();
    const Json args = {{"text", "hi"}};

    // Not loaded in this request; undecodable and unregistered.
    EXPECT_EQ(co_await invoke(alias("rs", "echo"), args),
              "MCP tool 'echo' on server 'rs': tool is unloaded or invalidated.");
    EXPECT_EQ(co_await invoke("mcp__zz!", args),
              "MCP tool 'mcp__zz!' on server 'unknown': tool is unloaded or invalidated.");
    // Argument checks throw rather than return: a rationale of only whitespace is blank, and
    // arguments must be a JSON object, not an array.
    EXPECT_EQ(co_await outcome(ai::invoke_mcp_tool(alias("rs", "echo"), args, " ")),
              "MCP tool call rationale must not be blank.");
    EXPECT_EQ(co_await outcome(ai::invoke_mcp_tool(alias("rs", "echo"), Json::array(), "ok")),
              "MCP tool arguments must be an object.");

    const std::vector<std::string> loaded_tools = {"echo", "image_only", "no_content",
                                                   "content_map", "number_text", "error_flag",
                                                   "secret_error", "hang", "cancelled"};
    // Every tool used below must be loaded in this scope first; any failed load stops the test.
    for (const std::string& tool : loaded_tools) {
      std::string loaded_text = co_await load("rs", tool);
      CO_ASSERT_TRUE(loaded_text.starts_with("(ok) "));
    }
    // READ_ONLY: only an entry classed read-only passes; the server is not contacted.
    const std::vector<Json> marks = {Json(nullptr), Json(false), Json("true")};
    // Absent, boolean false and the string "true" all fail the READ_ONLY check; only a boolean
    // true passes. The denial is returned as a result, not thrown.
    for (const Json& mark : marks) {
      if (mark.is_null()) entry("rs", "echo").erase("read_only");
      else entry("rs", "echo")["read_only"] = mark;
      EXPECT_EQ(co_await invoke(alias("rs", "echo"), args, MCPAccessPolicy::READ_ONLY),
                "(ok) MCP tool invocation denied: policy permits read-only tools only.");
    }
    // None of the denied calls reached the server.
    EXPECT_EQ(tool_lines(log), 0);
    entry("rs", "echo")["read_only"] = true;
    EXPECT_EQ(co_await invoke(alias("rs", "echo"), args, MCPAccessPolicy::READ_ONLY), "(ok) hi");
    // After the call the spinner names the action as "executing <server>.<tool>".
    EXPECT_EQ(app().spinner_action, std::optional<std::string>("executing rs.echo"));

    const std::string S = "MCP tool '";
    // Odd results from the server are returned to the caller as text notices prefixed "(ok) ", not
    // thrown. For number_text the valid text block "ok" is kept and the notice is added after a
    // newline.
    EXPECT_EQ(co_await invoke(alias("rs", "image_only"), Json::object()),
              "(ok) MCP tool 'image_only' on server 'rs' returned no text content (non-text and "
              "structured content is unsupported).");
    EXPECT_EQ(co_await invoke(alias("rs", "no_content"), Json::object()),
              "(ok) MCP tool 'no_content' on server 'rs' returned no text content; result content "
              "is unavailable.");
    EXPECT_EQ(co_await invoke(alias("rs", "content_map"), Json::object()),
              "(ok) MCP tool 'content_map' on server 'rs' returned malformed content; expected a "
              "list of content blocks.");
    EXPECT_EQ(co_await invoke(alias("rs", "number_text"), Json::object()),
              "(ok) ok\nMCP tool 'number_text' on server 'rs' returned malformed text content; "
              "malformed block was omitted.");
    EXPECT_EQ(co_await invoke(alias("rs", "error_flag"), Json::object()),
              "(ok) MCP server reported an error for tool 'error_flag' on server 'rs': it broke");
    // A failure in the call itself is thrown. Its message carries the server's error text with the
    // value after "Authorization:" replaced, so the secret token never appears.
    std::string failed = co_await invoke(alias("rs", "secret_error"), Json::object());
    EXPECT_THAT(failed, StartsWith("MCP tool 'secret_error' on server 'rs': invocation failed: "));
    EXPECT_THAT(failed, HasSubstr("Authorization: [REDACTED] [REDACTED]"));
    EXPECT_THAT(failed, Not(HasSubstr("abc123")));

    // The time limit: the server is told to cancel, and the call is not sent again.
    ai::_mcp_call_timeout_seconds() = 0.5;
    // With a 0.5 s limit the hang tool times out; the log grows by exactly one tool line, so the
    // call was sent once and not repeated.
    const int lines_before = tool_lines(log);
    EXPECT_EQ(co_await invoke(alias("rs", "hang"), Json::object()),
              "MCP tool 'hang' on server 'rs': timed out; the action outcome is uncertain and was "
              "not retried.");
    EXPECT_EQ(tool_lines(log), lines_before + 1);
    ai::_mcp_call_timeout_seconds() = 20;
    // The limit goes back up so the cancelled tool can finish; its reply must parse as JSON with
    // exactly one element.
    std::string cancelled = co_await invoke(alias("rs", "cancelled"), Json::object());
    CO_ASSERT_TRUE(cancelled.starts_with("(ok) "));
    EXPECT_EQ(Json::parse(cancelled.substr(5)).size(), 1u);

    // The schema changes after loading: the next invocation is refused; loading again accepts it.
    CO_ASSERT_TRUE((co_await load("fk", "echo")).starts_with("(ok) "));  // listing 2
    // The invocation checks the current listing against the schema loaded before. Here they
    // differ, so the call is refused until a new load adopts the changed schema.
    EXPECT_EQ(co_await invoke(alias("fk", "echo"), args),
              "MCP tool 'echo' on server 'fk': loaded input schema has changed.");
    CO_ASSERT_TRUE((co_await load("fk", "echo")).starts_with("(ok) "));
    EXPECT_EQ(co_await invoke(alias("fk", "echo"), args), "(ok) hi");
    ai::end_mcp_tool_scope(token);
  });
  // Every call sent has its one redacted log line.
  for (const auto& line : log.lines()) EXPECT_THAT(line.text, Not(HasSubstr("abc123")));
}

TEST_F(Bridge, AuthorisationThroughThePrompt) {
  write_config({{"fk", fake_server({"--bridge"})}});
  LogCapture log({"zelpar.ai.dravitch"});
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await app().ensure_dravitch_ready();
    const auto token = ai::begin_mcp_tool_scope();
    CO_ASSERT_TRUE((co_await load("fk", "echo")).starts_with("(ok) "));
    const std::string echo = alias("fk", "echo");
    auto& workflow = get_workflow_state();

    // Answers the prompt that `call` opens with `keys` (and `typed` after "r").
    auto answer = [&](std::string arguments_text, std::string key,
                      std::string typed) -> Async<std::string> {
      Json arguments = Json::parse(arguments_text);
      std::vector<std::string> keys(1, key);
      auto out = std::make_shared<std::string>();
      auto body = invoke_into(echo, std::move(arguments), out);
      Task task = rt::start_task(std::move(body), "invoke");
      for (int i = 0; i < 200 && workflow.input_mode != InputMode::PICKER && !task.done(); ++i) {
        co_await rt::sleep(0.02);
      }
      for (const auto& key : keys) co_await pilot.press(key);
      if (key == "r") {
        for (int i = 0; i < 100 && workflow.input_mode != InputMode::WAITING_FOR_TEXT; ++i) {
          co_await rt::sleep(0.02);
        }
        co_await pilot.type(typed);
        co_await pilot.press("ctrl+j");
      }
      co_await rt::wait_for(task, 10.0);
      co_return task.cancelled() ? std::string("(cancelled)") : *out;
    };

    // "read_only" from the guess alone is asked; with the server's hint it runs unasked.
    entry("fk", "echo")["read_only"] = true;
    entry("fk", "echo")["read_only_hint"] = "true";
    EXPECT_EQ(co_await answer(R"({"text": "a"})", "d", ""), "(ok) MCP action denied by user.");
    entry("fk", "echo")["read_only_hint"] = true;
    // Unattended, a boolean true hint runs the tool with no prompt. Each other hint (false,
    // absent, the string "true") fails with a thrown approval error, because no prompt can be
    // shown.
    workflow.unattended = true;
    EXPECT_EQ(co_await invoke(echo, Json::parse(R"({"text": "a"})")), "(ok) a");
    const std::vector<Json> hints = {Json(false), Json(nullptr), Json("true")};
    for (const Json& hint : hints) {
      if (hint.is_null()) entry("fk", "echo").erase("read_only_hint");
      else entry("fk", "echo")["read_only_hint"] = hint;
      EXPECT_EQ(co_await invoke(echo, Json::parse(R"({"text": "a"})")),
                "MCP tool 'echo' on server 'fk': approval failed: MCP approval is unavailable; the "
                "tool cannot be executed without explicit approval..");
    }
    workflow.unattended = false;
    get_state().cli_options["goal"] = "goals.md";  // alone it refuses nothing
    // "r" opens a reason field; a reason of only spaces becomes "No reason provided", and "  not
    // now  " is trimmed.
    EXPECT_EQ(co_await answer(R"({"text": "a"})", "r", "   "),
              "(ok) MCP action denied by user. Reason: No reason provided.");
    EXPECT_EQ(co_await answer(R"({"text": "a"})", "r", "  not now  "),
              "(ok) MCP action denied by user. Reason: not now");
    // The prompt text shows server, tool, the arguments as JSON and the rationale given by invoke.
    EXPECT_THAT(log_text(), HasSubstr("Server: fk\nTool: echo\nArguments: {\"text\": \"a\"}\n\nReason: Check it"));

    // A grant covers the same values in any key order, not other values.
    EXPECT_EQ(co_await answer(R"({"text": "g", "a": 1, "b": 2})", "g", ""), "(ok) g");
    EXPECT_EQ(co_await invoke(echo, Json::parse(R"({"b": 2, "a": 1, "text": "g"})")), "(ok) g");
    EXPECT_EQ(co_await answer(R"({"text": "g", "a": 1, "b": 3})", "d", ""),
              "(ok) MCP action denied by user.");

    // The tool goes from the registry while the prompt waits: nothing is sent.
    const int sent = tool_lines(log);
    auto out = std::make_shared<std::string>();
    Json late = {{"text", "late"}};
    auto body = invoke_into(echo, late, out);
    Task task = rt::start_task(std::move(body), "invoke");
    for (int i = 0; i < 200 && workflow.input_mode != InputMode::PICKER; ++i) co_await rt::sleep(0.02);
    // The entry is erased while the picker is open; after the grant the invocation finds the tool
    // gone and sends nothing.
    get_state().mcp_tool_registry.erase(echo);
    co_await pilot.press("g");
    co_await rt::wait_for(task, 10.0);
    EXPECT_EQ(*out, "MCP tool 'echo' on server 'fk': tool is unloaded or invalidated.");
    EXPECT_EQ(tool_lines(log), sent);
    // A minimal entry is put back so the remaining cases can still resolve the alias.
    entry("fk", "echo") = {{"server_name", "fk"}, {"tool_name", "echo"}, {"description", ""}};

    // Ctrl+R at the prompt: a cancellation, nothing sent, no answer.
    EXPECT_EQ(co_await answer(R"({"text": "x"})", "ctrl+r", ""), "(cancelled)");
    EXPECT_EQ(tool_lines(log), sent);

    // "Y" allows everything for the goal.
    EXPECT_EQ(co_await answer(R"({"text": "y1"})", "y", ""), "(ok) y1");
    EXPECT_EQ(workflow.issue["yolo"], true);
    EXPECT_EQ(co_await invoke(echo, Json::parse(R"({"text": "y2"})")), "(ok) y2");
    ai::end_mcp_tool_scope(token);
  });
}

}  // namespace
}  // namespace zelpar::app_testing
