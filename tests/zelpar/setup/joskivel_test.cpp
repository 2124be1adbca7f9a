// The readme's command reference: the section cutting as a table, then joskivel() against the
// stand-in's readme document.
#include "platform/runtime/runtime.hpp"
#include "stand_in.hpp"
#include "support/zelpar_logs.hpp"
#include "support/zelpar_operator.hpp"
#include "zelpar/joskivel.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <gtest/gtest.h>

#include <string>

namespace setup_test {
namespace {

using zelpar::Json;

// One row of the table: a name for the trace, the readme text, and the map parse_command_reference
// should return; a null expected means it should return no value at all.
struct SectionCase {
  const char* name;
  std::string readme;
  Json expected;  // null: no section
};

// The cases fix the cutting rules. The title line is matched without regard to case, and only at
// level two. The section ends at a bare "##" or a rule line such as "---" or "----". Blank and
// space-only lines before that end are dropped. A titled "##" heading, and a "###" heading that is
// not a single slash command, stay in the text of the command above them. Text before the first
// command is dropped.
TEST(CommandReference, SectionCutting) {
  const SectionCase cases[] = {
      {"several commands, a titled ## heading does not end the section",
       "# Zelpar\n\n## Command Reference\n\n### /init\nSets the project up.\n\nRuns once.\n\n"
       "## Notes on the commands\n### /goal\nRuns a goal.\n   \n---\n### /late\nNot here.\n",
       Json::parse(R"({"/init": "Sets the project up.\n\nRuns once.\n\n## Notes on the commands",
                       "/goal": "Runs a goal."})")},
      {"lower-case title, CR LF lines, a bare ## ends the section",
       "## command reference\r\n### /help\r\nShows help.\r\n##\r\n### /after\r\nx\r\n",
       Json::parse(R"({"/help": "Shows help."})")},
      {"a level-three title is no section", "### Command Reference\n### /init\nx\n", nullptr},
      {"no section at all", "# Readme\n\nNothing here.\n", nullptr},
      {"a heading with an argument or without a slash is a help line",
       "## Command Reference\n### /add-funds <amount>\nAdds funds.\n### /model\n### Usage\nPick one.\n",
       Json::parse(R"({"/model": "### Usage\nPick one."})")},
      {"the same command twice: the later block wins unless it has no lines",
       "## Command Reference\n### /a\nfirst\n### /a\nsecond\n### /b\nkept\n### /b",
       Json::parse(R"({"/a": "second", "/b": "kept"})")},
      {"a heading followed only by blank lines gets an empty text; lines before the first dropped",
       "## Command Reference\nintro\n### /x\n\n\n### /y\n  two words  \n",
       Json::parse(R"({"/x": "", "/y": "two words"})")},
      {"a section with no command", "## Command Reference\nSoon.\n----\n### /x\ny\n", Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is parsed on its own. The optional is empty only when no level-two "Command
    // Reference" heading is found.
    auto got = zelpar::parse_command_reference(c.readme);
    if (c.expected.is_null()) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.expected);
      EXPECT_EQ(got->dump(), c.expected.dump());  // the order of the headings too
    }
  }
}

class Joskivel : public test_support::OperatorTest {
 protected:
  Joskivel() : OperatorTest("zelpar-joskivel") {}

  // Runs joskivel() with command_ref holding a marker beforehand; the warnings it logs.
  std::vector<std::string> run_joskivel() {
    // Seeds a marker entry before the run. Each test then sees whether joskivel() replaced
    // command_ref or left it untouched.
    zelpar::get_state().command_ref = Json{{"/before", "old"}};
    // Captures the warnings of both loggers, because the download failure is reported from the
    // utils side and the parse outcome from joskivel.
    test_support::LogCapture log({"zelpar.joskivel", "zelpar.utils"});
    platform::runtime::run(zelpar::joskivel());
    return log.at(spdlog::level::warn);
  }
  const Json& command_ref() const { return zelpar::get_state().command_ref; }
};

// "/goal" keeps "## Licence\nMIT" because a titled level-two heading does not end the section.
TEST_F(Joskivel, FillsTheCommandMapFromTheReadme) {
  stand.set_document("/old-readme", {.redirect = "/docs/README.md"});
  stand.set_document("/docs/README.md", {.body = "# Zelpar\n\n## Command Reference\n\n### /init\nSets up.\n\n"
                                                 "### /goal\nRuns a goal.\nTwo lines.\n\n## Licence\nMIT\n",
                                         .content_type = "text/markdown"});
  Json deployment = stand.deployment();
  deployment["readme_url"] = stand.base_url() + "/old-readme";  // followed through the redirect
  use_deployment(deployment);
  EXPECT_TRUE(run_joskivel().empty());
  EXPECT_EQ(command_ref(), Json::parse(R"({"/init": "Sets up.", "/goal": "Runs a goal.\nTwo lines.\n\n## Licence\nMIT"})"));
  // Two requests: one to the redirecting address and one to the target, which shows the redirect
  // was followed.
  ASSERT_EQ(requests_to("documents").size(), 2u);
}

TEST_F(Joskivel, WithoutAReadmeOrASection) {
  // No document: the download answers nothing.
  auto warnings = run_joskivel();
  // A 404 gives two warnings. The first names the address and the status, and the second is the
  // general download failure.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].rfind("The readme could not be downloaded from http://127.0.0.1:", 0), 0u) << warnings[0];
  EXPECT_NE(warnings[0].find("status 404"), std::string::npos);
  EXPECT_EQ(warnings[1], "Failed to download README.md.");
  EXPECT_EQ(command_ref(), Json({{"/before", "old"}}));

  // A failing server and an empty document are no readme either.
  stand.set_document("/docs/README.md", {.body = "busy", .status = 503});
  // A 503 ends with the same general warning, and command_ref keeps its marker.
  EXPECT_EQ(run_joskivel().back(), "Failed to download README.md.");
  stand.set_document("/docs/README.md", {.body = ""});
  warnings = run_joskivel();
  // An empty body gives only the general warning, with no status line before it.
  EXPECT_EQ(warnings, std::vector<std::string>{"Failed to download README.md."});
  EXPECT_EQ(command_ref(), Json({{"/before", "old"}}));

  // A level-three "Command Reference" title is not the section, so the marker survives.
  stand.set_document("/docs/README.md", {.body = "# Zelpar\n### Command Reference\n### /init\nx\n"});
  EXPECT_EQ(run_joskivel(), std::vector<std::string>{"Could not find '## Command Reference' section in README."});
  EXPECT_EQ(command_ref(), Json({{"/before", "old"}}));

  stand.set_document("/docs/README.md", {.body = "## Command Reference\nComing soon.\n---\n### /init\nx\n"});
  // Of these failures, only a section without commands replaces command_ref, here with an empty
  // object.
  EXPECT_EQ(run_joskivel(), std::vector<std::string>{"Command Reference section found, but no commands were parsed."});
  EXPECT_EQ(command_ref(), Json::object());
}

TEST_F(Joskivel, AnUnreachableAddressIsNoReadme) {
  // With the server stopped there is no HTTP status. The first warning then has the prefix without
  // an address, followed by the connection error.
  stand.stop();
  auto warnings = run_joskivel();
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].rfind("The readme could not be downloaded: ", 0), 0u) << warnings[0];
  EXPECT_EQ(command_ref(), Json({{"/before", "old"}}));
}

}  // namespace
}  // namespace setup_test
