// The file-changing tools by scenario: each folder under scenarios/ holds a project ("input/"),
// the calls with their expected answers ("case.json") and the project they leave
// ("expected/"; absent: unchanged). Every call goes through the tool table on a worker thread,
// as the tool-call runner runs it. After the calls, reverting the checkpoint must bring the
// input back exactly, and nothing outside the project may have changed.
//
// case.json: {"calls": [{"tool", "args", "answer"}], "modified_files": [keys] (default []),
//   "changes": n (recorded change count, optional), "files": {path: text} (made in the project
//   first, for paths a repository cannot hold, such as ".git/config"), "authorization": list or null (a deletion
//   guard around the calls; absent: none), "links": {path: target}, "modes": {path: "0444"},
//   "outside": {name: text} (files of a folder beside the project)}. In texts "{project}" and
//   "{outside}" stand for those folders' absolute paths. Files named ".keep" only keep a folder.
#include "support/files.hpp"
#include "support/zelpar_session.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime/runtime.hpp"
#include "zelpar/ai/tools/abrunk.hpp"
#include "zelpar/ai/tools/tools.hpp"
#include "zelpar/checkpoints.hpp"
#include "zelpar/state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using platform::Async;
using zelpar::Json;

const fs::path kScenarios = fs::path(ZELPAR_SOURCE_DIR) / "tests/zelpar/file_tools/scenarios";

std::vector<std::string> scenario_names() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(kScenarios)) {
    if (e.is_directory()) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every entry under `root`: a file's mode and bytes, a link's target, a folder.
std::map<std::string, std::string> tree(const fs::path& root, bool with_modes = true) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).generic_string();
    if (it->path().filename() == ".keep") continue;
    if (it->is_symlink()) {
      out[rel] = "link " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "folder";
    } else {
      const std::string mode = with_modes ? std::to_string(test_support::mode_of(it->path())) + " " : "";
      out[rel] = mode + test_support::read_file(it->path());
    }
  }
  return out;
}

void copy_tree(const fs::path& from, const fs::path& to) {
  if (!fs::exists(from)) return;
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path target = to / it->path().lexically_relative(from);
    if (it->path().filename() == ".keep") continue;
    if (it->is_directory()) {
      fs::create_directories(target);
    } else {
      test_support::write_file(target, test_support::read_file(it->path()));
    }
  }
}

std::string expand(std::string text, const fs::path& project, const fs::path& outside) {
  for (auto [key, value] : {std::pair{std::string("{project}"), project.string()},
                            std::pair{std::string("{outside}"), outside.string()}}) {
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

Json expand_all(Json value, const fs::path& project, const fs::path& outside) {
  if (value.is_string()) return expand(value.get<std::string>(), project, outside);
  if (value.is_structured()) {
    for (auto& item : value) item = expand_all(item, project, outside);
  }
  return value;
}

class FileTools : public test_support::SessionTest, public ::testing::WithParamInterface<std::string> {
 protected:
  FileTools() : SessionTest("zelpar-file-tools") {}
  void SetUp() override {
    SessionTest::SetUp();
    zelpar::discard_checkpoints();
    outside_ = test_support::make_temp_dir("zelpar-file-tools-outside");
  }
  void TearDown() override {
    zelpar::discard_checkpoints();
    std::error_code ec;
    fs::remove_all(outside_, ec);
    SessionTest::TearDown();
  }
  fs::path outside_;
};

// Runs the calls in one task, each on a worker thread, inside the deletion guard when given.
Async<std::vector<std::string>> run_calls(Json calls, Json guard) {
  std::optional<zelpar::ai::tools::DeletionAuthorizationScope> scope;
  if (!guard.is_discarded()) {
    std::optional<std::vector<std::string>> files;
    if (!guard.is_null()) files = guard.get<std::vector<std::string>>();
    scope.emplace(files ? std::make_shared<const std::set<std::string>>(
                              zelpar::ai::tools::_normalize_authorized_paths(*files))
                        : nullptr);
  }
  std::vector<std::string> answers;
  for (const Json& call : calls) {
    const zelpar::ai::tools::Tool& tool = zelpar::ai::tools::TOOL_MAPPING.at(call.at("tool").get<std::string>());
    const Json args = call.at("args");
    auto run = [&tool, args] { return tool.plain(args); };
    Json answer = co_await rt::to_thread(run);
    answers.push_back(answer.get<std::string>());
  }
  co_return answers;
}

TEST_P(FileTools, Scenario) {
  const fs::path dir = kScenarios / GetParam();
  const Json spec = platform::json::parse_strict(test_support::read_file(dir / "case.json"));
  const Json files = spec.value("files", Json::object());
  const Json outside = spec.value("outside", Json::object());
  const Json links = spec.value("links", Json::object());
  const Json modes = spec.value("modes", Json::object());
  copy_tree(dir / "input", project_);
  for (const auto& [path, text] : files.items()) {
    test_support::write_file(project_ / path, text.get<std::string>());
  }
  for (const auto& [name, text] : outside.items()) {
    test_support::write_file(outside_ / name, text.get<std::string>());
  }
  for (const auto& [path, target] : links.items()) {
    fs::create_directories((project_ / path).parent_path());
    fs::create_symlink(expand(target.get<std::string>(), project_, outside_), project_ / path);
  }
  for (const auto& [path, mode] : modes.items()) {
    fs::permissions(project_ / path, static_cast<fs::perms>(std::stoul(mode.get<std::string>(), nullptr, 8)));
  }
  const auto input = tree(project_);
  const auto input_plain = tree(project_, false);
  const auto outside_before = tree(outside_);
  zelpar::get_workflow_state().issue = {{"modified_files", Json::array()}};

  const Json calls = expand_all(spec.at("calls"), project_, outside_);
  const Json guard = spec.contains("authorization") ? spec["authorization"] : Json(Json::value_t::discarded);
  std::vector<std::string> answers = rt::run(run_calls(calls, guard));

  ASSERT_EQ(answers.size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(answers[i], calls[i].at("answer").get<std::string>()) << "call " << i << ": " << calls[i]["args"].dump();
  }
  // Contents and links are compared; modes of new files follow the umask, while every file
  // that was there keeps its mode.
  std::map<std::string, std::string> expected = input_plain;
  if (fs::exists(dir / "expected")) {
    // The files and links the case makes stay, as the expected folder cannot hold them.
    test_support::TempDir want("zelpar-file-tools-expected");
    copy_tree(dir / "expected", want.path());
    for (const auto& [path, text] : files.items()) {
      test_support::write_file(want.path() / path, text.get<std::string>());
    }
    for (const auto& [path, target] : links.items()) {
      fs::create_directories((want.path() / path).parent_path());
      fs::create_symlink(expand(target.get<std::string>(), project_, outside_), want.path() / path);
    }
    expected = tree(want.path(), false);
  }
  EXPECT_EQ(tree(project_, false), expected);
  for (const auto& [k, v] : tree(project_)) {
    auto was = input.find(k);
    if (was != input.end() && v != "folder" && v.rfind("link ", 0) != 0) {
      EXPECT_EQ(v.substr(0, v.find(' ')), was->second.substr(0, was->second.find(' '))) << k;
    }
  }
  Json modified = zelpar::get_workflow_state().issue["modified_files"];
  EXPECT_EQ(modified, spec.value("modified_files", Json::array()));
  if (spec.contains("changes")) {
    EXPECT_EQ(zelpar::recorded_changes().size(), spec["changes"].get<std::size_t>());
  }

  zelpar::revert_to_checkpoint();
  EXPECT_EQ(tree(project_), input) << "after the revert";
  EXPECT_EQ(tree(outside_), outside_before) << "outside the project";
}

INSTANTIATE_TEST_SUITE_P(Cases, FileTools, ::testing::ValuesIn(scenario_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
