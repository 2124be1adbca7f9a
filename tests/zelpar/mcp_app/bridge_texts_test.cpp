// The MCP tool bridge in memory: definition records, schemas and declarations, the call
// payload, identity, redaction, the approval text, the log line and the result texts.
#include "zelpar/ai/dravitch.hpp"
#include "zelpar/ai/generic.hpp"
#include "zelpar/ai/tools/ulbrisca.hpp"
#include "zelpar/state.hpp"

#include <gmock/gmock.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace zelpar;
using namespace zelpar::ai;
namespace rt = platform::runtime;

namespace {

template <class T>
T run(Async<T> a) {
  return rt::run(std::move(a));
}

std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(BridgeRecords, DefinitionRecordsAndRawDefinitions) {
  // An empty map is not truthy: the other spelling wins.
  Json tool = {{"name", "t"}, {"inputSchema", Json::object()}, {"input_schema", {{"type", "object"}}}};
  EXPECT_EQ(_definition_record(tool),
            (Json{{"description", ""}, {"parameters", {{"type", "object"}}}}));
  EXPECT_EQ(_definition_record(Json{{"name", "t"}, {"description", nullptr}}),
            (Json{{"description", ""}, {"parameters", Json::object()}}));

  // Copies are independent both ways.
  Json listed = {{"name", "t"}, {"description", "d"}, {"inputSchema", {{"type", "object"}, {"properties", {{"a", Json::object()}}}}}};
  Json record = _definition_record(listed);
  record["parameters"]["properties"]["b"] = Json::object();
  EXPECT_FALSE(listed["inputSchema"]["properties"].contains("b"));
  listed["inputSchema"]["type"] = "changed";
  EXPECT_EQ(record["parameters"]["type"], "object");

  Json extra = {{"name", "t"}, {"x-vendor", {1, 2}}, {"title", nullptr}};
  Json raw = _raw_tool_definition(extra);
  EXPECT_EQ(raw, extra);
  raw["x-vendor"].push_back(3);
  EXPECT_EQ(extra["x-vendor"].size(), 2u);
  EXPECT_EQ(_raw_tool_definition(Json("not a record")), Json::object());
}

TEST(BridgeRecords, LoadServerDefinitionsFromOneListing) {
  Json page = {{"tools",
                {{{"name", "a"}, {"description", "first"}},
                 {{"name", "b"}, {"inputSchema", {{"type", "object"}}}},
                 {{"name", "a"}, {"description", "later wins"}}}}};
  ToolPages pages = [page](std::optional<std::string>) -> Async<Json> { co_return page; };
  Json requested = {{"mcp__x", "a"}, {"mcp__gone", "zzz"}, {"mcp__y", "b"}};
  EXPECT_EQ(run(_load_server_definitions(requested, pages, "x")),
            (Json{{"mcp__x", {{"description", "later wins"}, {"parameters", Json::object()}}},
                  {"mcp__y", {{"description", ""}, {"parameters", {{"type", "object"}}}}}}));

  ToolPages looping = [](std::optional<std::string>) -> Async<Json> {
    co_return Json{{"tools", Json::array()}, {"nextCursor", "c1"}};
  };
  EXPECT_EQ(message_of([&] { run(_load_server_definitions(requested, looping, "x")); }),
            "MCP tool pagination cursor is invalid or repeated.");
}

TEST(BridgeSchemas, InputSchemaSubset) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    Json schema;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"object alone", {{"type", "object"}}, true},
      {"null properties", {{"type", "object"}, {"properties", nullptr}}, true},
      {"empty property schema", {{"type", "object"}, {"properties", {{"a", Json::object()}}}}, true},
      {"required naming nothing listed", {{"type", "object"}, {"required", {"zz"}}}, true},
      {"nested reference unexamined", {{"type", "object"}, {"properties", {{"a", {{"$ref", "#/x"}}}}}}, true},
      {"additionalProperties map", {{"type", "object"}, {"additionalProperties", Json::object()}}, true},
      {"required null", {{"type", "object"}, {"required", nullptr}}, false},
      {"additionalProperties null", {{"type", "object"}, {"additionalProperties", nullptr}}, false},
      {"additionalProperties number", {{"type", "object"}, {"additionalProperties", 1}}, false},
      {"additionalProperties text", {{"type", "object"}, {"additionalProperties", "no"}}, false},
      {"type in another case", {{"type", "Object"}}, false},
      {"type list", {{"type", {"object"}}}, false},
      {"property schema true", {{"type", "object"}, {"properties", {{"a", true}}}}, false},
      {"required holding a number", {{"type", "object"}, {"required", {1}}}, false},
      {"deep non-finite number", {{"type", "object"}, {"x", {{"y", {1, nan}}}}}, false},
      {"null", nullptr, false},
      {"list", Json::array({1}), false},
      {"text", "object", false},
  };
  const std::string refusal =
      "MCP tool 't' on server 's' has a malformed input schema; refresh the server definition "
      "before loading it.";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.valid) {
      EXPECT_NO_THROW(_validate_input_schema(c.schema, "s", "t"));
    } else {
      EXPECT_THROW(_validate_input_schema(c.schema, "s", "t"), ValueError);
      EXPECT_EQ(message_of([&] { _validate_input_schema(c.schema, "s", "t"); }), refusal);
    }
  }
}

TEST(BridgeSchemas, CompleteDefinition) {
  Json tool = {{"name", "write"}, {"title", "Write"}, {"inputSchema", Json::object()},
               {"input_schema", {{"type", "object"}}}, {"annotations", {{"readOnlyHint", false}}}};
  Json d = _complete_tool_definition(tool, "s", "write", "mcp__A");
  std::vector<std::string> keys;
  for (auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("name", "title", "inputSchema", "input_schema",
                                           "annotations", "callable_name", "server_name",
                                           "tool_name", "description"));
  EXPECT_EQ(d["name"], "mcp__A");
  EXPECT_EQ(d["callable_name"], "mcp__A");
  EXPECT_EQ(d["tool_name"], "write");
  EXPECT_EQ(d["inputSchema"], (Json{{"type", "object"}}));
  EXPECT_EQ(d["description"], "");

  EXPECT_EQ(message_of([] { _complete_tool_definition(Json{{"name", "t"}}, "s", "t", "mcp__A"); }),
            "MCP tool 't' on server 's' has a malformed input schema; refresh the server "
            "definition before loading it.");
  for (Json falsy : {Json(0), Json(false), Json("")}) {
    Json t = {{"name", "t"}, {"description", falsy}, {"inputSchema", {{"type", "object"}}}};
    EXPECT_EQ(_complete_tool_definition(t, "s", "t", "mcp__A")["description"], "");
  }
  for (Json bad : {Json(3), Json::array({"x"})}) {
    Json t = {{"name", "t"}, {"description", bad}, {"inputSchema", {{"type", "object"}}}};
    EXPECT_THROW(_complete_tool_definition(t, "s", "t", "mcp__A"), TypeError);
    EXPECT_EQ(message_of([&] { _complete_tool_definition(t, "s", "t", "mcp__A"); }),
              "MCP tool 't' on 's' has an invalid description.");
  }
}

TEST(BridgeSchemas, ThreeDeclarationShapes) {
  const Json schema = {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}};
  const Json loaded = {{"description", ""}, {"parameters", schema}, {"server_name", "s"}, {"tool_name", "t"}};
  const Json entry = {{"server_name", "s"}, {"tool_name", "t"}, {"description", "from registry"}};
  const Json arguments_schema = {
      {"type", "object"},
      {"properties",
       {{"rationale",
         {{"type", "string"},
          {"description", "Explain why this MCP tool call is needed in 1 to 160 characters in imperative mood."},
          {"minLength", 1},
          {"maxLength", 160},
          {"pattern", "\\S"}}},
        {"arguments", schema}}},
      {"required", {"rationale", "arguments"}}};
  const Json base = {{"name", "mcp__A"}, {"description", "from registry"}, {"parameters", arguments_schema}};
  EXPECT_EQ(_provider_schema("mcp__A", entry, loaded, "gemini"), base);
  EXPECT_EQ(_provider_schema("mcp__A", entry, loaded, "generic"),
            (Json{{"type", "function"}, {"function", base}}));
  EXPECT_EQ(_provider_schema("mcp__A", entry, loaded, "openai"),
            (Json{{"type", "function"}, {"name", "mcp__A"}, {"description", "from registry"},
                  {"parameters", arguments_schema}}));
  // A declaration is a copy: changing it leaves the constant alone.
  Json d = _provider_arguments_schema(schema);
  d["properties"]["rationale"]["maxLength"] = 1;
  EXPECT_EQ(_mcp_rationale_schema()["maxLength"], 160);
}

class BridgeState : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_state();
    saved_ = _adapter_tool_tables();
  }
  void TearDown() override {
    _adapter_tool_tables() = saved_;
    reset_state();
  }
  AdapterToolTables saved_{};
};

TEST_F(BridgeState, ProviderDravitchNamesAndDeclarations) {
  const std::string a = mcp_tool_alias("s", "a"), b = mcp_tool_alias("s", "b"),
                    gone = mcp_tool_alias("s", "gone"), idle = mcp_tool_alias("s", "idle");
  Json& registry = get_state().mcp_tool_registry;
  registry[a] = {{"server_name", "s"}, {"tool_name", "a"}, {"description", "A"}};
  registry[b] = {{"server_name", "s"}, {"tool_name", "b"}, {"description", "B"}};
  registry[idle] = {{"server_name", "s"}, {"tool_name", "idle"}, {"description", ""}};
  tools::ToolMapping builtins;
  builtins["read_file"] = tools::Tool{};
  _adapter_tool_tables().tool_mapping = &builtins;

  using Names = std::vector<std::string>;
  // No scope: base names only.
  auto out = run(load_provider_dravitch(Names{"read_file", idle, "other", "read_file"}, "gemini"));
  EXPECT_EQ(out.tool_names, (Names{"read_file", "other"}));
  EXPECT_TRUE(out.provider_schemas.empty());
  EXPECT_TRUE(current_loaded_dravitch().is_null());

  // A scope with b, gone (no longer registered) and a, loaded in that order.
  auto token = begin_mcp_tool_scope();
  EXPECT_EQ(current_loaded_dravitch(), Json::object());
  auto def = [](const char* t, const char* d) {
    return Json{{"description", d}, {"parameters", {{"type", "object"}}}, {"server_name", "s"}, {"tool_name", t}};
  };
  _publish_loaded_dravitch({{b, def("b", "")}, {gone, def("gone", "G")}, {a, def("a", "loaded A")}});
  EXPECT_TRUE(run(load_provider_dravitch(std::nullopt, "gemini")).tool_names.empty());
  out = run(load_provider_dravitch(Names{}, "gemini"));
  EXPECT_EQ(out.tool_names, (Names{b, a}));
  ASSERT_EQ(out.provider_schemas.size(), 2u);
  EXPECT_EQ(out.provider_schemas[0]["description"], "B");  // empty loaded text: the registry's
  EXPECT_EQ(out.provider_schemas[1]["description"], "loaded A");
  out = run(load_provider_dravitch(Names{a, "read_file", a, idle}, "generic"));
  EXPECT_EQ(out.tool_names, (Names{"read_file", b, a}));
  EXPECT_EQ(schemas_aliases(Json(out.provider_schemas), "generic"), (Names{b, a}));

  // A built-in name that is also a loaded alias is never declared as an MCP tool.
  builtins[a] = tools::Tool{};
  out = run(load_provider_dravitch(Names{}, "gemini"));
  EXPECT_EQ(out.tool_names, (Names{b}));
  end_mcp_tool_scope(token);
  EXPECT_TRUE(current_loaded_dravitch().is_null());
}

TEST(BridgeCalls, ParsePayload) {
  const std::string r160(160, 'r'), r161(161, 'r');
  struct Case {
    Json payload;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{{"rationale", r160}, {"arguments", {{"x", 1}}}}, ""},
      {{{"rationale", " why "}, {"arguments", Json::object()}, {"extra", 1}}, ""},
      {{{"rationale", r161}, {"arguments", Json::object()}},
       "MCP tool call rationale must be at most 160 characters."},
      {{{"rationale", " \n\t"}, {"arguments", Json::object()}}, "MCP tool call rationale must not be blank."},
      {{{"rationale", ""}, {"arguments", Json::object()}}, "MCP tool call rationale must not be blank."},
      {{{"arguments", Json::object()}}, "MCP tool call requires a string model rationale."},
      {Json::object(), "MCP tool call requires a string model rationale."},  // rationale first
      {{{"rationale", 5}, {"arguments", Json::object()}}, "MCP tool call requires a string model rationale."},
      {{{"rationale", "ok"}}, "MCP tool arguments must contain an arguments object."},
      {{{"rationale", "ok"}, {"arguments", {1}}}, "MCP tool arguments must contain an arguments object."},
      {Json::array(), "MCP tool arguments must be an object containing rationale and arguments."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    if (c.error.empty()) {
      McpToolCall call = parse_mcp_tool_call(c.payload);
      EXPECT_EQ(call.rationale, c.payload["rationale"]);  // kept as sent, spaces and all
      EXPECT_EQ(call.arguments, c.payload["arguments"]);
    } else {
      EXPECT_EQ(message_of([&] { parse_mcp_tool_call(c.payload); }), c.error);
    }
  }
  // 160 code points, not bytes.
  std::string wide;
  for (int i = 0; i < 160; ++i) wide += "\u00e9";
  EXPECT_NO_THROW(parse_mcp_tool_call(Json{{"rationale", wide}, {"arguments", Json::object()}}));
  Json payload = {{"rationale", "r"}, {"arguments", {{"x", 1}}}};
  McpToolCall call = parse_mcp_tool_call(payload);
  call.arguments["x"] = 2;
  EXPECT_EQ(payload["arguments"]["x"], 1);
}

TEST(BridgeCalls, IdentityAndInvocationError) {
  const std::string alias = mcp_tool_alias("s", "t");
  const Json entry = {{"server_name", "s"}, {"tool_name", "t"}};
  EXPECT_EQ(_tool_identity(alias, nullptr, entry), (std::pair<std::string, std::string>{"s", "t"}));
  EXPECT_EQ(_tool_identity(alias, nullptr, nullptr), (std::pair<std::string, std::string>{"s", "t"}));
  EXPECT_EQ(_tool_identity("mcp__!!", nullptr, nullptr),
            (std::pair<std::string, std::string>{"unknown", "mcp__!!"}));
  EXPECT_EQ(_tool_identity(alias, Json{{"x", 1}}, nullptr),
            (std::pair<std::string, std::string>{"unknown", alias}));

  // Registered but not loaded: the message names the entry's server and tool.
  EXPECT_EQ(message_of([&] { _validate_registry_identity(alias, nullptr, entry, "s", "t"); }),
            "MCP tool 't' on server 's': tool is unloaded or invalidated.");
  Json loaded = {{"server_name", "s"}, {"tool_name", "t"}};
  EXPECT_EQ(_validate_registry_identity(alias, loaded, entry, "s", "t"), entry);
  EXPECT_THROW(_validate_registry_identity(alias, loaded, nullptr, "s", "t"), std::runtime_error);
  EXPECT_THROW(_validate_registry_identity(mcp_tool_alias("s", "u"), loaded, entry, "s", "t"),
               std::runtime_error);

  auto cause = std::make_exception_ptr(std::runtime_error("x"));
  LinkedError e = _invocation_error("s", "t", "invocation failed: Authorization: Bearer abc123", cause);
  EXPECT_STREQ(e.what(),
               "MCP tool 't' on server 's': invocation failed: Authorization: [REDACTED] [REDACTED].");
  EXPECT_EQ(e.cause, cause);
}

TEST(BridgeRedaction, TextRules) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Authorization: Bearer abc123", "Authorization: [REDACTED] [REDACTED]"},
      {"https://u:p@h/x", "https://[REDACTED]@h/x"},
      {"https://user@h/x", "https://user@h/x"},
      {"say basic word1 and bearer word2", "say Basic [REDACTED] and Bearer [REDACTED]"},
      {"BEARER   xyz==", "Bearer [REDACTED]"},
      {"password = \"hunter2\" next", "password = \"[REDACTED]\" next"},
      {"/x?key=abc#f&page=2&apikey=q", "/x?key=[REDACTED]#f&page=2&apikey=[REDACTED]"},
      {"token=zz#f", "token=[REDACTED]"},  // the name rule runs first and stops only at & , ; space or quote
      {"use sk-abcdefgh12 now", "use [REDACTED] now"},
      {"ghp_abcdefgh1234 github_pat_abcdefgh_12", "[REDACTED] [REDACTED]"},
      {"xoxb-1234-abcd ya29.abcdefghij AKIAABCDEFGHIJKLMNOP", "[REDACTED] [REDACTED] [REDACTED]"},
      {"SK-abcdefgh12 akiaABCDEFGHIJKLMNOP", "SK-abcdefgh12 akiaABCDEFGHIJKLMNOP"},  // case-sensitive
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.SflKxwRJSMeKKF2QT4fw end", "jwt [REDACTED] end"},
      {"eyJhbGciOiJ.eyJzdWIiOiIxMjM0In0.SflKxwRJSMeKKF2QT4fw", "eyJhbGciOiJ.eyJzdWIiOiIxMjM0In0.SflKxwRJSMeKKF2QT4fw"},
      {"nothing here", "nothing here"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(_sanitize_secret_text(in), out) << in;
}

TEST(BridgeRedaction, KeyRuleAndApprovalText) {
  Json args = {{"max_tokens", 5},
               {"tokenizer", {1, 2}},
               {"secretary", "x"},
               {"headers", {{"Authorization", "Bearer q"}, {"Accept", "text/plain"}, {"X", "Bearer zz"}}},
               {"api-key", {{"nested", 1}}},
               {"list", {"Bearer a1", 3, {{"password", "p"}}}},
               {"n", nullptr}};
  EXPECT_EQ(_sanitize_invocation_value(args),
            (Json{{"max_tokens", "[REDACTED]"},
                  {"tokenizer", "[REDACTED]"},
                  {"secretary", "[REDACTED]"},
                  {"headers", {{"Authorization", "[REDACTED]"}, {"Accept", "text/plain"}, {"X", "Bearer [REDACTED]"}}},
                  {"api-key", "[REDACTED]"},
                  {"list", {"Bearer [REDACTED]", 3, {{"password", "[REDACTED]"}}}},
                  {"n", nullptr}}));
  EXPECT_EQ(args["secretary"], "x");  // the input stays as it was

  EXPECT_EQ(format_mcp_invocation("s", "t", {{"path", "a"}, {"token", "x"}}, "r"),
            "Server: s\nTool: t\nArguments: {\"path\": \"a\", \"token\": \"[REDACTED]\"}\n\nReason: r");
  EXPECT_EQ(format_mcp_invocation("s", "t", {{"p", "\u00e9t\u00e9"}}),
            "Server: s\nTool: t\nArguments: {\"p\": \"\u00e9t\u00e9\"}\n\nReason: ");
  // Escape sequences in a name or a rationale are shown, not run; the call itself is unaltered.
  EXPECT_EQ(format_mcp_invocation("s\x1b[2J", "t", {{"c", "a\x7f\x1b"}}, "go\rnow"),
            "Server: s\\x1b[2J\nTool: t\nArguments: {\"c\": \"a\\x7f\\u001b\"}\n\nReason: go\\rnow");

  // The cut: 4000 characters whole, 4001 cut with the marker.
  auto full = [](std::size_t xs) {
    return "Server: s\nTool: t\nArguments: {\"p\": \"" + std::string(xs, 'x') + "\"}\n\nReason: r";
  };
  const std::size_t frame = full(0).size();
  EXPECT_EQ(format_mcp_invocation("s", "t", {{"p", std::string(4000 - frame, 'x')}}, "r"),
            full(4000 - frame));
  EXPECT_EQ(format_mcp_invocation("s", "t", {{"p", std::string(4001 - frame, 'x')}}, "r"),
            full(4001 - frame).substr(0, 4000) + "\u2026 [truncated]");

  // A 200-character rationale shows as 160, counted after redaction.
  EXPECT_EQ(_bounded_rationale_display(std::string(200, 'a')), std::string(160, 'a'));
  EXPECT_EQ(_bounded_rationale_display("Bearer " + std::string(190, 'a') + " tail"),
            "Bearer [REDACTED] tail");
}

TEST(BridgeRedaction, LogLineLiteralForm) {
  Json args = {{"path", "it's\n"}, {"n", 1.5}, {"ok", true}, {"none", nullptr}, {"list", {1, "a"}},
               {"map", {{"k", false}}}, {"password", "p"}, {"note", "Bearer abc"}};
  EXPECT_EQ(_mcp_tool_call_line("srv", "tool", args),
            "[TOOL] srv.tool(path='it\\'s\\n', n=1.5, ok=True, none=None, list=[1, 'a'], "
            "map={'k': False}, password='[REDACTED]', note='Bearer [REDACTED]')");
  EXPECT_EQ(_mcp_tool_call_line("s", "t", Json::object()), "[TOOL] s.t()");
}

TEST(BridgeSignature, CanonicalArguments) {
  EXPECT_EQ(_mcp_invocation_signature("s", "t", {{"b", 2}, {"a", {{"z", 1}, {"y", "\u00e9"}}}}),
            (McpInvocation{"s", "t", "{\"a\":{\"y\":\"\u00e9\",\"z\":1},\"b\":2}"}));
  EXPECT_EQ(_mcp_invocation_signature("s", "t", {{"a", 1}, {"b", 2}}),
            _mcp_invocation_signature("s", "t", {{"b", 2}, {"a", 1}}));
  EXPECT_NE(_mcp_invocation_signature("s", "t", {{"a", 1}, {"b", 2}}),
            _mcp_invocation_signature("s", "t", {{"a", 1}, {"b", 3}}));
  EXPECT_TRUE(_json_value_equal(Json{{"a", 1}, {"b", {{"c", 1}, {"d", 2}}}},
                                Json{{"b", {{"d", 2}, {"c", 1}}}, {"a", 1.0}}));
  EXPECT_FALSE(_json_value_equal(Json{{"a", {1, 2}}}, Json{{"a", {2, 1}}}));
}

TEST(BridgeResults, OutcomeTable) {
  const Json text = {{"type", "text"}, {"text", "hello"}};
  const Json image = {{"type", "image"}, {"data", "AA=="}};
  const Json number = {{"type", "text"}, {"text", 7}};
  struct Case {
    const char* what;
    Json content;  // "absent" leaves the key out
    std::string plain, error;
  };
  const std::string S = "MCP tool 't' on server 's' ";
  const std::string E = "MCP server reported an error for tool 't' on server 's': ";
  const std::vector<Case> cases = {
      {"absent", "absent", S + "returned no text content; result content is unavailable.",
       E + "returned no text content; result content is unavailable"},
      {"not a list", Json{{"type", "text"}}, S + "returned malformed content; expected a list of content blocks.",
       E + "returned malformed content; expected a list of content blocks"},
      {"a text", "plain", S + "returned malformed content; expected a list of content blocks.",
       E + "returned malformed content; expected a list of content blocks"},
      {"two texts and an image", Json::array({text, image, {{"type", "text"}, {"text", "world"}}}),
       "hello\nworld", E + "hello\nworld"},
      {"empty text", Json::array({{{"type", "text"}, {"text", ""}}}), "", E},
      {"malformed next to valid", Json::array({number, text}),
       "hello\n" + S + "returned malformed text content; malformed block was omitted.",
       E + "hello\n" + E + "returned malformed text content; malformed block was omitted"},
      {"malformed only", Json::array({number}), S + "returned malformed text content.",
       E + "returned malformed text content"},
      {"empty list", Json::array(), S + "returned no text content (non-text and structured content is unsupported).",
       E + "returned no text content (non-text and structured content is unsupported)"},
      {"plain strings", Json::array({"hello"}), S + "returned no text content (non-text and structured content is unsupported).",
       E + "returned no text content (non-text and structured content is unsupported)"},
      {"server text beginning with the word", Json::array({{{"type", "text"}, {"text", "returned 3 rows"}}}),
       S + "returned 3 rows.", E + "returned 3 rows"},
      {"capitalised word passes", Json::array({{{"type", "text"}, {"text", "Returned 3"}}}), "Returned 3",
       E + "Returned 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json result = Json::object();
    if (c.content != "absent") result["content"] = c.content;
    EXPECT_EQ(_tool_result_text(result, "s", "t"), c.plain);
    result["isError"] = true;
    EXPECT_EQ(_tool_result_text(result, "s", "t"), c.error);
    result["isError"] = false;
    result["is_error"] = true;
    EXPECT_EQ(_tool_result_text(result, "s", "t"), c.error);
  }
  // Names are redacted, the server's own text is not.
  Json secret = {{"content", Json::array({{{"type", "text"}, {"text", "Bearer abc"}}})}, {"isError", true}};
  EXPECT_EQ(_tool_result_text(secret, "s", "token=abc"),
            "MCP server reported an error for tool 'token=[REDACTED]' on server 's': Bearer abc");
}

}  // namespace

namespace {

template <class T>
std::string async_message(Async<T> a) {
  return message_of([&] { run(std::move(a)); });
}

TEST_F(BridgeState, WithoutAnApplication) {
  const std::string alias = mcp_tool_alias("s", "t");
  get_state().mcp_tool_registry[alias] = {{"server_name", "s"}, {"tool_name", "t"}, {"description", ""}};
  EXPECT_EQ(async_message(tools::ulbrisca(Json("s"), Json("t"))),
            "MCP tools can only be loaded during an active zandrop request.");
  auto token = begin_mcp_tool_scope();
  EXPECT_EQ(async_message(load_selected_mcp_tool(Json("s"), Json("t"))),
            "MCP server 's' is unavailable. Reconnect or reload its configuration.");
  EXPECT_EQ(async_message(load_selected_mcp_tool(Json(3), Json("t"))),
            "Provide the exact non-empty MCP server_name and tool_name from discovery.");
  _publish_loaded_dravitch({{alias, {{"description", ""}, {"parameters", Json::object()},
                                     {"server_name", "s"}, {"tool_name", "t"}}}});
  EXPECT_EQ(async_message(invoke_mcp_tool(alias, Json::object(), "why",
                                          MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION)),
            "MCP tool 't' on server 's': server is unavailable.");
  end_mcp_tool_scope(token);
}

TEST_F(BridgeState, AuthorisationWithoutAPrompt) {
  Cuvlandre& state = get_state();
  const Json entry = {{"server_name", "s"}, {"tool_name", "t"}};
  auto decide = [&](Json e) { return run(_authorize_mcp_invocation(state, e, Json::object(), "why")); };
  const std::string no_prompt =
      "MCP action approval is unavailable; the tool cannot be executed without explicit approval.";
  const std::string unattended =
      "MCP approval is unavailable; the tool cannot be executed without explicit approval.";
  EXPECT_EQ(message_of([&] { decide(entry); }), no_prompt);

  Json hinted = entry;
  hinted["read_only"] = true;
  hinted["read_only_hint"] = true;
  state.workflow.unattended = true;
  EXPECT_EQ(decide(hinted), std::nullopt);  // the server's own hint: never asked
  Json guessed = entry;
  guessed["read_only"] = true;
  EXPECT_EQ(message_of([&] { decide(guessed); }), unattended);
  state.workflow.issue["yolo"] = true;  // allow-everything comes before the unattended refusal
  EXPECT_EQ(decide(guessed), std::nullopt);
  state.workflow.unattended = false;
  state.workflow.issue["yolo"] = false;

  // A grant recorded for the same values in another key order covers the call.
  state.workflow.approved_mcp_invocations.insert(
      _mcp_invocation_signature("s", "t", Json{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(run(_authorize_mcp_invocation(state, entry, Json{{"b", 2}, {"a", 1}}, "why")),
            std::nullopt);
  EXPECT_EQ(message_of([&] { run(_authorize_mcp_invocation(state, entry, Json{{"a", 1}, {"b", 3}}, "why")); }),
            no_prompt);
}

}  // namespace
