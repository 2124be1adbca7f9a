/*
 * Tests the Cuvlandre session record and its parts. It checks the defaults a new record starts
 * with, that two records share no containers, and that the project root is the working directory
 * at the time of building. It also checks that designated initializers leave other fields at their
 * defaults. ProjectFiles is checked for whole-list replacement while one thread writes and another
 * reads. The state-store functions must hand out one record and its parts, and reset_state must
 * clear that record in place.
 */
#include "zelpar/cuvlandre.hpp"

#include "zelpar/state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <type_traits>
#include <unistd.h>

using namespace zelpar;
namespace fs = std::filesystem;

TEST(Cuvlandre, FreshRecordHasTheDefaults) {
  const Cuvlandre s;
  EXPECT_EQ(s.project.project_root, fs::current_path());
  EXPECT_TRUE(s.project.project_config.is_null());
  // project_files starts as an empty list, not none, and get() returns a pointer the next check
  // dereferences.
  ASSERT_FALSE(s.project.project_files.is_none());
  EXPECT_TRUE(s.project.project_files.get()->empty());
  EXPECT_TRUE(s.project.ignore.empty());

  EXPECT_FALSE(s.auth.firebase_id_token || s.auth.firebase_refresh_token || s.auth.user_id ||
               s.auth.user_email);

  // These compile-time checks fix the kinds: token counts are integers, while cost and dev time
  // are floating point.
  static_assert(std::is_integral_v<decltype(s.usage.input_tokens)>);
  static_assert(std::is_floating_point_v<decltype(s.usage.session_cost)>);
  static_assert(std::is_floating_point_v<decltype(s.usage.total_dev_time)>);
  EXPECT_EQ(s.usage.input_tokens, 0);
  EXPECT_EQ(s.usage.output_tokens, 0);
  EXPECT_EQ(s.usage.session_cost, 0.0);
  EXPECT_EQ(s.usage.total_dev_time, 0.0);
  EXPECT_TRUE(s.usage.last_auto_charge_time.is_null());

  const WorkflowState& w = s.workflow;
  EXPECT_EQ(w.input_mode, InputMode::COMMAND);
  EXPECT_EQ(w.workflow_mode, "goal");
  EXPECT_TRUE(w.issue.is_object() && w.issue.empty());
  EXPECT_TRUE(w.epic.is_null());  // null, not an empty map
  EXPECT_FALSE(w.last_goal || w.goal_status);
  EXPECT_TRUE(w.approved_mcp_invocations.empty() && w.approved_shell_commands.empty());
  EXPECT_FALSE(w.current_goal_task.valid() || w.current_hurnolt_task.valid() ||
               w.current_goals_iteration_task.valid());
  EXPECT_FALSE(w.epic_input_restoration_owned);

  EXPECT_TRUE(s.chat.jovrenta.is_array() && s.chat.jovrenta.empty());
  EXPECT_TRUE(s.chat.visible_jovrenta.is_array() && s.chat.visible_jovrenta.empty());
  EXPECT_EQ(s.chat.thinking_level, ThinkingLevel::DEFAULT);
  EXPECT_FALSE(s.chat.current_chat_task.valid());

  EXPECT_FALSE(s.tasks.current_init_task.valid() || s.tasks.current_reindex_task.valid() ||
               s.tasks.auto_login_task.valid() || s.tasks.current_fintrow_task.valid());

  // Each map starts as an empty JSON object, not null.
  for (const Json* map : {&s.cli_options, &s.user_settings, &s.command_ref, &s.mcp_servers,
                          &s.mcp_tool_registry, &s.mcp_resource_cache, &s.mcp_server_status}) {
    EXPECT_TRUE(map->is_object() && map->empty());
  }
  EXPECT_TRUE(s.mcp_diagnostics.empty());
  EXPECT_TRUE(s.mcp_pending_servers.empty());
  EXPECT_FALSE(s.fintrow_loaded);
  // A new record builds its own dovrelin_manager, while tui starts null.
  EXPECT_NE(s.dovrelin_manager, nullptr);
  EXPECT_EQ(s.tui, nullptr);
  EXPECT_FALSE(s.is_eol);
}

TEST(Cuvlandre, TwoRecordsShareNothing) {
  Cuvlandre a;
  Cuvlandre b;
  a.mcp_pending_servers.insert("srv");
  a.workflow.issue["yolo"] = true;
  a.project.project_files = ProjectFiles::List{"a.py"};
  a.project.ignore.push_back("*.log");
  a.chat.jovrenta.push_back({{"role", "user"}, {"content", "hi"}});
  EXPECT_TRUE(b.mcp_pending_servers.empty());
  EXPECT_TRUE(b.workflow.issue.empty());
  EXPECT_TRUE(b.project.project_files.get()->empty());
  EXPECT_TRUE(b.project.ignore.empty());
  EXPECT_TRUE(b.chat.jovrenta.empty());
  // Each record builds a separate manager as well as separate containers.
  EXPECT_NE(a.dovrelin_manager, b.dovrelin_manager);

  WorkflowState w1, w2;
  w1.approved_shell_commands.insert("ls");
  EXPECT_TRUE(w2.approved_shell_commands.empty());
}

TEST(Cuvlandre, ProjectRootIsTheWorkingDirectoryAtCreation) {
  const fs::path before = fs::current_path();
  const fs::path other =
      fs::temp_directory_path() / ("zelpar-cwd-" + std::to_string(::getpid()));
  fs::create_directories(other);
  Cuvlandre s;
  // The directory changes after s is built, so s must keep the earlier path; later must take the
  // new one.
  fs::current_path(other);
  Cuvlandre later;
  fs::current_path(before);
  fs::remove_all(other);
  EXPECT_EQ(s.project.project_root, before);
  EXPECT_EQ(later.project.project_root, other);
}

TEST(Cuvlandre, DesignatedFieldsOverrideOnlyThemselves) {
  // Designated initializers set one field, and the rest keep their member defaults, such as the
  // null project_config and zero session_cost.
  ProjectState p{.project_root = "/srv/app"};
  EXPECT_EQ(p.project_root, fs::path("/srv/app"));
  EXPECT_TRUE(p.project_config.is_null());
  UsageState u{.input_tokens = 5};
  EXPECT_EQ(u.input_tokens, 5);
  EXPECT_EQ(u.session_cost, 0.0);
}

// The scan replaces the file list from a worker thread while the loop reads it: every read
// sees one whole list.
TEST(Cuvlandre, ProjectFilesAreReplacedWhole) {
  ProjectFiles files;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      // List i holds i % 7 copies of one name, with sizes cycling from 0 to 6, so a list mixed
      // from two writes would hold unequal items.
      ProjectFiles::List next(static_cast<std::size_t>(i % 7), "file" + std::to_string(i));
      files.set(std::move(next));
    }
    stop = true;
  });
  while (!stop) {
    auto list = files.get();
    ASSERT_NE(list, nullptr);
    // An empty list passes; any other list must repeat its first name throughout.
    for (const auto& f : *list) ASSERT_EQ(f, list->front());
  }
  writer.join();
  // none is a state apart from an empty list, and copying a ProjectFiles keeps it.
  files.set_none();
  EXPECT_TRUE(files.is_none());
  ProjectFiles copy = files;
  EXPECT_TRUE(copy.is_none());
}

TEST(StateStore, HandsOutTheSameRecordAndParts) {
  Cuvlandre& s = get_state();
  EXPECT_EQ(&s, &get_state());
  EXPECT_EQ(&get_workflow_state(), &s.workflow);
  EXPECT_EQ(&get_project_state(), &s.project);
  EXPECT_EQ(&get_chat_state(), &s.chat);
  get_workflow_state().goal_status = "success";
  EXPECT_EQ(get_state().workflow.goal_status, "success");

  // reset_state returns the same object and clears it, so goal_status is empty again and earlier
  // references stay valid.
  Cuvlandre& again = reset_state();
  EXPECT_EQ(&again, &s);
  EXPECT_FALSE(s.workflow.goal_status);
}
