// A file whose name is not UTF-8, given to the tools as the tree shows it (U+FFFD for the odd
// byte): read and edited when exactly one file shows so, the not-found answer otherwise, and
// the record of the change kept in the shown form, which JSON can carry.
#include "platform/runtime/runtime.hpp"
#include "support/files.hpp"
#include "support/zelpar_session.hpp"
#include "zelpar/ai/tools/tools.hpp"
#include "zelpar/checkpoints.hpp"
#include "zelpar/state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace rt = platform::runtime;
using platform::Async;
using zelpar::Json;

class ShownNames : public test_support::SessionTest {
 protected:
  ShownNames() : SessionTest("zelpar-shown-names") {}
  void SetUp() override {
    SessionTest::SetUp();
    zelpar::discard_checkpoints();
    zelpar::get_workflow_state().issue = {{"modified_files", Json::array()}};
  }
  void TearDown() override {
    zelpar::discard_checkpoints();
    SessionTest::TearDown();
  }
  // Each call on a worker thread, as the runner makes it.
  static std::string call(const std::string& tool, Json args) {
    auto run = [&]() -> Async<std::string> {
      auto job = [&] { return zelpar::ai::tools::TOOL_MAPPING.at(tool).plain(args); };
      co_return (co_await rt::to_thread(job)).get<std::string>();
    };
    return rt::run(run());
  }
};

TEST_F(ShownNames, AShownNameIsReadAndEditedWhenOneFileShowsSo) {
  const std::string r = "\xEF\xBF\xBD";
  test_support::write_file(project_ / "caf\xE9.txt", "menu: tea\n");
  test_support::write_file(project_ / "n\xE9/a.txt", "one\n");
  test_support::write_file(project_ / "n\xE8/a.txt", "two\n");

  EXPECT_EQ(call("read_file", {{"filepath", "caf" + r + ".txt"}}), "menu: tea\n");
  EXPECT_EQ(call("ravostel", {{"filepath", "caf" + r + ".txt"}, {"old_string", "tea"}, {"new_string", "coffee"}}),
            "Successfully performed 1 replacements in 'caf" + r + ".txt'.");
  EXPECT_EQ(test_support::read_file(project_ / "caf\xE9.txt"), "menu: coffee\n");
  EXPECT_FALSE(std::filesystem::exists(project_ / ("caf" + r + ".txt")));
  EXPECT_EQ(zelpar::get_workflow_state().issue["modified_files"], Json::array({"caf" + r + ".txt"}));
  EXPECT_NO_THROW(zelpar::get_workflow_state().issue.dump());

  // Two folders show alike, no file shows so: the answer the tool gives for a missing file.
  EXPECT_EQ(call("read_file", {{"filepath", "n" + r + "/a.txt"}}), "Error: File 'n" + r + "/a.txt' does not exist.");
  EXPECT_EQ(call("read_file", {{"filepath", "tea" + r + ".txt"}}), "Error: File 'tea" + r + ".txt' does not exist.");
}

}  // namespace
