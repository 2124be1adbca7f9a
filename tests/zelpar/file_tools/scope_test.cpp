// The deletion authorisation as a task-local scope (nesting, failures inside the block, worker
// threads that see it and a sibling task that does not), and the tools' answers when the change
// is written but cannot be recorded.
#include "support/files.hpp"
#include "support/zelpar_logs.hpp"
#include "support/zelpar_session.hpp"
#include "platform/runtime/runtime.hpp"
#include "zelpar/ai/tools/abrunk.hpp"
#include "zelpar/ai/tools/norbilek.hpp"
#include "zelpar/ai/tools/ravostel.hpp"
#include "zelpar/ai/tools/tools.hpp"
#include "zelpar/checkpoints.hpp"
#include "zelpar/state.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using platform::Async;
using zelpar::Json;
using namespace zelpar::ai::tools;

// Each test starts with no checkpoints, an empty "modified_files" list and three files whose text
// is their own name, so "a.txt" holds "a.txt"; discarding checkpoints in both SetUp and TearDown
// keeps one test's checkpoints out of the next.
class DeletionScope : public test_support::SessionTest {
 protected:
  DeletionScope() : SessionTest("zelpar-deletion-scope") {}
  void SetUp() override {
    SessionTest::SetUp();
    zelpar::discard_checkpoints();
    // The tools append the path of each file they change or delete to this array; the last test
    // replaces the issue with an empty object so there is no array to append to.
    zelpar::get_workflow_state().issue = {{"modified_files", Json::array()}};
    for (const char* f : {"a.txt", "b.txt", "c.txt"}) test_support::write_file(project_ / f, f);
  }
  void TearDown() override {
    zelpar::discard_checkpoints();
    SessionTest::TearDown();
  }
};

// Whether the current scope lets `key` go; none means unrestricted.
std::string allowed(const std::string& key) { return _deletion_is_authorized(key) ? "yes" : "no"; }

// Each guard replaces the current set, and destroying it brings back the set it replaced, so
// guards behave as a stack, including while an exception unwinds.
TEST_F(DeletionScope, GuardsNestAndRestoreTheOuterSetEvenOnFailure) {
  // With no guard in force, every key is allowed.
  EXPECT_EQ(allowed("a.txt"), "yes");
  {
    // Keys are compared in normalised form: "./a.txt" and "x/../b.txt" match "a.txt" and "b.txt",
    // while "c.txt", which is not in the set, is refused.
    auto outer = goal_deletion_authorization(std::vector<std::string>{"./a.txt", "x/../b.txt"});
    EXPECT_EQ(allowed("a.txt"), "yes");
    EXPECT_EQ(allowed("b.txt"), "yes");
    EXPECT_EQ(allowed("c.txt"), "no");
    {
      // An empty list allows nothing, which is unlike nullopt.
      auto inner = goal_deletion_authorization(std::vector<std::string>{});
      EXPECT_EQ(allowed("a.txt"), "no");
      {
        // nullopt lifts the restriction for the guard's lifetime, even inside a restricted scope.
        auto unrestricted = goal_deletion_authorization(std::nullopt);
        EXPECT_EQ(allowed("c.txt"), "yes");
      }
      // Leaving the unrestricted guard brings back the inner guard's empty set, not the state that
      // held before the outer guard.
      EXPECT_EQ(allowed("c.txt"), "no");
    }
    EXPECT_EQ(allowed("a.txt"), "yes");
    try {
      // The guard is destroyed during unwinding, before the handler runs.
      auto failing = goal_deletion_authorization(std::vector<std::string>{"c.txt"});
      throw std::runtime_error("stage failed");
    } catch (const std::runtime_error&) {
      EXPECT_EQ(allowed("c.txt"), "no");  // the outer set is back before the handler runs
    }
  }
  // Once the outer guard is gone, nothing is restricted again.
  EXPECT_EQ(allowed("c.txt"), "yes");
}

// The scope follows the task into the worker threads it awaits through to_thread, but a task
// started before the guard does not see it.
TEST_F(DeletionScope, WorkersSeeTheTasksScopeAndSiblingTasksDoNot) {
  std::vector<std::string> answers;
  rt::run([&]() -> Async<void> {
    // The sibling deletes once the other task's own deletions are done, its guard still in force.
    rt::Future<bool> guarded;
    auto sibling = [guarded]() -> Async<std::string> {
      co_await guarded.wait();
      auto remove = [] { return abrunk("c.txt"); };
      co_return co_await rt::to_thread(remove);
    };
    // The sibling starts before the guard exists and runs while the guard is still alive, so its
    // success shows the set belongs to this task only.
    rt::Task other = rt::start_task(sibling(), "sibling");
    {
      auto scope = goal_deletion_authorization(std::vector<std::string>{"a.txt"});
      auto remove_a = [] { return abrunk("a.txt"); };
      auto remove_b = [] { return abrunk("b.txt"); };
      // a.txt is in the set and is deleted; b.txt is not, so it gets the refusal message and the
      // file stays.
      answers.push_back(co_await rt::to_thread(remove_a));
      answers.push_back(co_await rt::to_thread(remove_b));
      guarded.set_result(true);
      // The main task waits for the sibling inside the block, so its guard is in force for the
      // whole of the sibling's deletion.
      co_await other.wait();
    }
    answers.push_back(other.result_as<std::string>());
  }());
  EXPECT_EQ(answers, (std::vector<std::string>{"Successfully deleted file: a.txt",
                                               _UNAUTHORIZED_DELETE_MESSAGE,
                                               "Successfully deleted file: c.txt"}));
  EXPECT_FALSE(fs::exists(project_ / "a.txt"));
  EXPECT_TRUE(fs::exists(project_ / "b.txt"));
  // Only successful deletions are recorded, in the order they happened.
  EXPECT_EQ(zelpar::get_workflow_state().issue["modified_files"], Json::array({"a.txt", "c.txt"}));
}

TEST_F(DeletionScope, AChangeWrittenButNotRecordedIsStillReportedAsDone) {
  // No "modified_files" to add to: the change stands, the answer says so, the log tells why.
  zelpar::get_workflow_state().issue = Json::object();
  test_support::LogCapture log;
  // The four tools run one after another, each on a worker thread.
  const std::vector<std::string> answers = rt::run([]() -> Async<std::vector<std::string>> {
    auto edit = [] { return ravostel("a.txt", "a", "A"); };
    auto replace = [] { return norbilek("b.txt", "b", "B"); };
    auto write = [] { return write_file("new.txt", "n"); };
    auto remove = [] { return abrunk("c.txt"); };
    std::vector<std::string> out;
    out.push_back(co_await rt::to_thread(edit));
    out.push_back(co_await rt::to_thread(replace));
    out.push_back(co_await rt::to_thread(write));
    out.push_back(co_await rt::to_thread(remove));
    co_return out;
  }());
  EXPECT_EQ(answers, (std::vector<std::string>{"Successfully performed 1 replacements in 'a.txt'.",
                                               "Successfully performed 1 replacements in 'b.txt'.",
                                               "Successfully wrote to 'new.txt'.",
                                               "Successfully deleted file: c.txt"}));
  // Replacing "a" with "A" in the text "a.txt" gives "A.txt"; norbilek does the same for b.txt.
  EXPECT_EQ(test_support::read_file(project_ / "a.txt"), "A.txt");
  EXPECT_EQ(test_support::read_file(project_ / "b.txt"), "B.txt");
  EXPECT_FALSE(fs::exists(project_ / "c.txt"));
  // The test expects four error lines, one for each tool that could not record its change.
  EXPECT_EQ(log.at(spdlog::level::err).size(), 4u);
}

}  // namespace
