// Test support for the goal pipeline's steps after the code: a signed-in session pointed at
// the operator stand-in (whose scripted relay replies play the models), a temporary project,
// a temporary HOME whose ".gitconfig" names a committer, git run from the test, and the
// prompts the relay received.
#pragma once

#include "platform/runtime/runtime.hpp"
#include "support/async.hpp"
#include "support/files.hpp"
#include "support/tmux.hpp"
#include "support/vendor_replies.hpp"
#include "support/zelpar_logs.hpp"
#include "support/zelpar_operator.hpp"
#include "support/zelpar_session.hpp"
#include "zelpar/checkpoints.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pipeline_after_test {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using platform::Async;
using test_support::Prints;
using zelpar::Json;

using test_support::gemini_text;
using test_support::matching;

// The marker of the commit-title prompt, for the stand-in's match rules.
inline const char* const kTitle = "Here is the goal to summarize:";

// An environment variable set for the object's life, then put back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value)
      ::setenv(name_, value->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

class AfterTest : public test_support::OperatorTest {
 protected:
  AfterTest() : OperatorTest("zelpar-after") {}

  void SetUp() override {
    test_support::use_temp_state_home("zelpar-after-state");
    OperatorTest::SetUp();
    home_ = test_support::make_temp_dir("zelpar-after-home");
    test_support::write_file(home_ / ".gitconfig",
                             "[user]\n\tname = Zelpar Tester\n\temail = tester@example.com\n"
                             "[init]\n\tdefaultBranch = main\n");
    env_.emplace_back(std::make_unique<ScopedEnv>("HOME", home_.string()));
    env_.emplace_back(std::make_unique<ScopedEnv>("GIT_CONFIG_NOSYSTEM", "1"));
    env_.emplace_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", home_.string()));
    // The console prints only while an application exists; the commit calls nothing of it.
    zelpar::get_state().tui = test_support::fake_app();
    sign_in();
    top = test_support::fresh_test_dir("zelpar-after-project");
    project = top;
    use_project(project);
    zelpar::discard_checkpoints();
  }

  void TearDown() override {
    zelpar::discard_checkpoints();
    OperatorTest::TearDown();
    env_.clear();
    std::error_code ec;
    fs::remove_all(top, ec);
    fs::remove_all(home_, ec);
  }

  void use_project(const fs::path& root, Json config = Json::object()) {
    project = root;
    auto& ps = zelpar::get_project_state();
    ps.project_root = root;
    ps.project_config = std::move(config);
  }

  // `git -C <dir> <args>` from the test (through sh; args are quoted): its standard output.
  std::string git(const fs::path& dir, const std::vector<std::string>& args) const {
    std::string command = "git -C " + test_support::quote(dir.string());
    for (const auto& a : args) command += " " + test_support::quote(a);
    return test_support::shell(command + " 2>/dev/null");
  }
  // A repository at `dir` on branch main with `files` (path, text) in its first commit.
  void make_repo(const fs::path& dir,
                 const std::vector<std::pair<std::string, std::string>>& files) const {
    fs::create_directories(dir);
    git(dir, {"init", "-q", "-b", "main"});
    for (const auto& [path, text] : files) test_support::write_file(dir / path, text);
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "-m", "Initial"});
  }

  // A Gemini-family issue record as the pipeline holds it after the code.
  static Json base_issue(const std::string& goal) {
    return {{"goal", goal},           {"files", Json::array()},
            {"deltas", Json::array()}, {"thinking", "DEFAULT"},
            {"llm_family", "GEMINI"}};
  }
  static Json delta(const std::string& path, const std::string& explanation, bool deleted = false) {
    return {{"filepath", path}, {"explanation", explanation}, {"deleted", deleted}};
  }

  // The replies of one model call, each a match rule on `marker`.
  void script(const std::string& marker, Json replies) {
    Json rules = Json::array();
    for (auto& r : replies) rules.push_back(matching(std::move(r), marker));
    stand.load_script(Json{{"replies", std::move(rules)}});
  }

  // The prompts (first user text) of the Gemini relay requests, in order.
  std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    for (auto& r : requests_to("functions"))
      if (r.endpoint == "zorvil")
        out.push_back(r.payload.at("contents").at(0).at("parts").at(0).at("text").get<std::string>());
    return out;
  }
  // The prompts that hold `marker`.
  std::size_t prompts_with(const std::string& marker) const {
    std::size_t n = 0;
    for (const auto& p : prompts()) n += p.find(marker) != std::string::npos;
    return n;
  }

  Json& issue() { return zelpar::get_workflow_state().issue; }

  template <class T>
  T run(Async<T> body) {
    return rt::run(std::move(body));
  }

  fs::path top;      // removed at the end
  fs::path project;  // the session's project root

 private:
  fs::path home_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace pipeline_after_test
