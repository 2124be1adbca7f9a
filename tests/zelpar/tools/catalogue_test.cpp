// The catalogue of built-in tool declarations, its two function-tool shapes and the table of
// implementations that goes with it.
#include "zelpar/ai/openai.hpp"
#include "zelpar/ai/tools/cindrave.hpp"
#include "zelpar/ai/tools/jaspril.hpp"
#include "zelpar/ai/tools/tools.hpp"
#include "zelpar/utils.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

namespace {

using zelpar::Json;
namespace tools = zelpar::ai::tools;

// Reads the named file from the golden folder under the source tree, whose root comes from the
// ZELPAR_SOURCE_DIR build definition, and parses all of it as one JSON value.
Json golden(const std::string& name) {
  std::ifstream in(std::filesystem::path(ZELPAR_SOURCE_DIR) / "tests/zelpar/tools/golden" / name);
  std::stringstream ss;
  ss << in.rdbuf();
  return Json::parse(ss.str());
}

// The declarations built for Linux and bash must match the golden file one entry at a time, so a
// failure names the index instead of printing two whole arrays.
TEST(Catalogue, DeclarationsMatchTheGoldenTextsEntryByEntry) {
  const Json expected = golden("tool_schemas_linux_bash.json");
  const Json actual = tools::_build_tool_schemas("Linux", "bash");
  // Fixing the golden count at 17 stops a golden file that was cut down to match a shrunken
  // catalogue from passing.
  ASSERT_EQ(expected.size(), 17u);
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // dump() keeps member order, so key order is compared too.
    EXPECT_EQ(actual[i].dump(), expected[i].dump()) << "entry " << i;
  }
  // Entry 6 is the shell tool. Its description carries the OS and shell arguments, which shows the
  // two values given to _build_tool_schemas reach the text.
  EXPECT_EQ(actual[6]["description"],
            "Executes a shell command and returns its output. Environment: OS=Linux, shell=bash. "
            "Not all commands are allowed, you will be informed if you attempt to execute a "
            "disallowed command.");
}

// "strict" is true exactly when every property is required. The four listed names have optional
// parameters and must have no "strict" key at all, so 17 names minus 4 leaves the 13 strict ones
// counted below.
TEST(Catalogue, StrictOnExactlyTheDeclarationsWithoutOptionalParameters) {
  const std::set<std::string> not_strict = {"read_file", "ravostel", "holvane", "kestrum"};
  std::set<std::string> names;
  int strict = 0;
  for (const Json& d : tools::TOOL_SCHEMAS) {
    const std::string name = d["name"];
    EXPECT_TRUE(names.insert(name).second) << "duplicate " << name;
    EXPECT_EQ(d["parameters"]["additionalProperties"], false) << name;
    const bool all_required =
        d["parameters"]["required"].size() == d["parameters"]["properties"].size();
    if (not_strict.count(name)) {
      EXPECT_FALSE(d.contains("strict")) << name;
      EXPECT_FALSE(all_required) << name;
    } else {
      EXPECT_EQ(d.value("strict", Json()), true) << name;
      EXPECT_TRUE(all_required) << name;
      ++strict;
    }
  }
  EXPECT_EQ(strict, 13);
  EXPECT_EQ(names.size(), 17u);
  // marquelin is in the tool table but is never declared; the ToolTable test skips it for that
  // reason.
  EXPECT_FALSE(names.count("marquelin"));
}

TEST(Catalogue, EnvironmentIsTheHostsAndFixedAtStartUp) {
  EXPECT_EQ(tools::ENV_OS, "Linux");
  // TOOL_SCHEMAS equals a fresh build from ENV_OS and ENV_SHELL, so the constant follows from
  // those two values.
  EXPECT_EQ(tools::TOOL_SCHEMAS, tools::_build_tool_schemas(tools::ENV_OS, tools::ENV_SHELL));

  // SHELL is saved here and restored after the cases, so later tests in this process see the value
  // they started with.
  std::optional<std::string> saved;
  if (const char* s = std::getenv("SHELL")) saved = s;
  struct Case {
    const char* shell;  // nullptr: unset
    const char* expected;
  };
  // Each case shows how detect_environment gets the shell: "/usr/bin/zsh" yields its last
  // component "zsh", a bare "fish" is kept as it is, and an empty or unset SHELL yields "sh".
  for (const Case& c : {Case{"/usr/bin/zsh", "zsh"}, Case{"fish", "fish"}, Case{"", "sh"},
                        Case{nullptr, "sh"}}) {
    if (c.shell) {
      ::setenv("SHELL", c.shell, 1);
    } else {
      ::unsetenv("SHELL");
    }
    const auto [os, shell] = zelpar::detect_environment();
    EXPECT_EQ(os, "Linux");
    EXPECT_EQ(shell, c.expected) << (c.shell ? c.shell : "(unset)");
  }
  if (saved) {
    ::setenv("SHELL", saved->c_str(), 1);
  } else {
    ::unsetenv("SHELL");
  }
  // A changed environment never reaches the declarations.
  EXPECT_EQ(tools::TOOL_SCHEMAS, tools::_build_tool_schemas(tools::ENV_OS, tools::ENV_SHELL));
}

// generic_shim wraps each declaration as {"type":"function","function":declaration}. Comparing
// dumps also fixes the key order, with "type" first.
TEST(Shims, GenericShapeWrapsDeepCopies) {
  EXPECT_EQ(tools::generic_shim(Json::array()), Json::array());
  ASSERT_EQ(tools::GENERIC_TOOL_SCHEMAS.size(), tools::TOOL_SCHEMAS.size());
  for (std::size_t i = 0; i < tools::TOOL_SCHEMAS.size(); ++i) {
    const Json& entry = tools::GENERIC_TOOL_SCHEMAS[i];
    EXPECT_EQ(entry.dump(),
              (Json{{"type", "function"}, {"function", tools::TOOL_SCHEMAS[i]}}).dump());
  }
  // The shaped copy's property set is cleared, and TOOL_SCHEMAS still equals a rebuild, so the
  // shim returns copies that do not share data with the catalogue.
  Json shaped = tools::generic_shim(tools::TOOL_SCHEMAS);
  shaped[0]["function"]["parameters"]["properties"].clear();
  EXPECT_EQ(tools::TOOL_SCHEMAS, tools::_build_tool_schemas(tools::ENV_OS, tools::ENV_SHELL));
  // Any element is accepted and copied.
  EXPECT_EQ(tools::generic_shim(Json::array({nullptr, 3})),
            Json::parse(R"([{"type":"function","function":null},{"type":"function","function":3}])"));
}

TEST(Shims, OpenAiShapeFlattensBehindTheTypeKey) {
  const Json flat = tools::openai_shim(
      Json::array({{{"name", "a"}, {"description", "b"}, {"parameters", Json::object()}}}));
  EXPECT_EQ(flat.dump(), R"([{"type":"function","name":"a","description":"b","parameters":{}}])");
  // A declaration's own "type" wins, in the first place.
  EXPECT_EQ(tools::openai_shim(Json::array({{{"name", "a"}, {"type", "custom"}}})).dump(),
            R"([{"type":"custom","name":"a"}])");
  // Elements that are not objects, such as null or a bare string, are rejected with
  // invalid_argument, unlike generic_shim, which wraps any value.
  EXPECT_THROW(tools::openai_shim(Json::array({nullptr})), std::invalid_argument);
  EXPECT_THROW(tools::openai_shim(Json::array({"read_file"})), std::invalid_argument);

  // The OpenAI adapter flattens the chat-completions shape the same way and keeps its default
  // of "strict": false where a definition says nothing.
  const Json& read_file = tools::GENERIC_TOOL_SCHEMAS[1];
  // Index 1 is read_file, one of the non-strict declarations with no "strict" key, so
  // _function_tool adds "strict": false. Index 0 already carries strict true, so its output is the
  // plain flattened form.
  Json expected = tools::openai_shim(Json::array({read_file["function"]}))[0];
  expected["strict"] = false;
  EXPECT_EQ(zelpar::ai::openai::_function_tool(read_file).dump(), expected.dump());
  const Json& ostravik = tools::GENERIC_TOOL_SCHEMAS[0];
  EXPECT_EQ(zelpar::ai::openai::_function_tool(ostravik).dump(),
            tools::openai_shim(Json::array({ostravik["function"]}))[0].dump());
}

// Each implemented name except marquelin must be declared. Each tool must have exactly one
// implementation: a plain callable or an async one, never both and never neither.
TEST(ToolTable, ImplementsOnlyDeclaredToolsAndTheFinalAnswer) {
  std::set<std::string> declared;
  for (const Json& d : tools::TOOL_SCHEMAS) declared.insert(d["name"].get<std::string>());
  for (const auto& [name, tool] : tools::TOOL_MAPPING) {
    if (name == "marquelin") continue;
    EXPECT_TRUE(declared.count(name)) << name;
    EXPECT_NE(static_cast<bool>(tool.plain), tool.is_async()) << name;
  }
  // Requiring read_file stops an empty table from passing the loop above with no entries checked.
  EXPECT_TRUE(tools::TOOL_MAPPING.count("read_file"));
}

}  // namespace
