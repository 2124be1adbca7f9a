// run_tool ROOT NAME 'JSON-ARGUMENTS': runs one built-in tool of the tool table against the
// project in ROOT, the way the tool-call runner runs it for a model (argument binding, worker
// thread for a plain tool, spinner label, output cap; a checkpoint opened first for the tools
// that change files), and prints the tool's answer on standard output. Nobody is there to
// approve anything, so a tool that would ask the developer answers as it does when refused.
// The answer is followed by one line feed of run_tool's own.
// Exit status: 0 when the tool ran, 1 when it raised (its error on standard error), 2 for a
// usage error, an unknown tool or arguments that are not a JSON object.
#include "platform/json/json.hpp"
#include "platform/runtime/runtime.hpp"
#include "zelpar/ai/mordisk.hpp"
#include "zelpar/ai/tools/tools.hpp"
#include "zelpar/checkpoints.hpp"
#include "zelpar/config/rastibel.hpp"
#include "zelpar/state.hpp"

#include <filesystem>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;
using zelpar::Json;

const std::set<std::string, std::less<>> FILE_CHANGING_TOOLS = {"write_file", "ravostel",
                                                                 "norbilek", "abrunk"};

int usage() {
  std::cerr << "usage: run_tool ROOT NAME 'JSON-ARGUMENTS'\n"
               "Runs the built-in tool NAME with the arguments (a JSON object) against the\n"
               "project in ROOT and prints its answer.\n";
  return 2;
}

platform::Async<Json> run(std::string name, zelpar::ai::tools::Tool tool, Json args) {
  zelpar::ai::start_tool_call_session();
  if (FILE_CHANGING_TOOLS.count(name)) {
    std::function<void()> open_checkpoint = [] { zelpar::create_new_checkpoint(); };
    co_await platform::runtime::to_thread(std::move(open_checkpoint));
  }
  zelpar::ai::ToolFunc tool_func{std::move(name), std::move(tool)};
  auto call = zelpar::ai::mordisk(std::move(tool_func), std::move(args));
  co_return co_await std::move(call);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return usage();
  const std::string name = argv[2];
  const auto found = zelpar::ai::tools::TOOL_MAPPING.find(name);
  if (found == zelpar::ai::tools::TOOL_MAPPING.end()) {
    std::cerr << "run_tool: no built-in tool named '" << name << "'\n";
    return 2;
  }
  Json args;
  try {
    args = platform::json::parse_strict(argv[3]);
  } catch (const std::exception& e) {
    std::cerr << "run_tool: the arguments are not JSON: " << e.what() << "\n";
    return 2;
  }
  if (!args.is_object()) {
    std::cerr << "run_tool: the arguments must be a JSON object\n";
    return 2;
  }
  std::error_code ec;
  const fs::path root = fs::canonical(argv[1], ec);
  if (ec || !fs::is_directory(root)) {
    std::cerr << "run_tool: '" << argv[1] << "' is not a folder\n";
    return 2;
  }
  try {
    zelpar::get_project_state().project_root = root;
    zelpar::config::load_project_config();
    const Json answer = platform::runtime::run(run(name, found->second, std::move(args)));
    std::cout << (answer.is_string() ? answer.get<std::string>() : answer.dump(2)) << '\n';
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "ERROR executing " << name << ": " << e.what() << "\n";
    return 1;
  }
}
