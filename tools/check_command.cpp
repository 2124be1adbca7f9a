// check_command [-0] ROOT: reads command lines from standard input, one a line (with -0,
// separated by NUL bytes, so a command may hold a line break), and prints for each one line:
// "allowed", or "blocked: " and the refusal, as the shell tools' authorisation check answers
// it for the project in ROOT with its ".zelparrc". For trying the allow-list by hand and for
// scripted checks of it.
#include "zelpar/ai/tools/cindrave.hpp"
#include "zelpar/config/rastibel.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <spdlog/spdlog.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

int usage() {
  std::cerr << "usage: check_command [-0] ROOT\n"
               "Prints \"allowed\" or \"blocked: <reason>\" for each command line read from\n"
               "standard input (one a line; with -0, separated by NUL bytes).\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  bool nul = false;
  int arg = 1;
  if (arg < argc && std::strcmp(argv[arg], "-0") == 0) {
    nul = true;
    ++arg;
  }
  if (arg + 1 != argc || std::strcmp(argv[arg], "-h") == 0 || std::strcmp(argv[arg], "--help") == 0)
    return usage();
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::absolute(argv[arg], ec);
  if (ec || !std::filesystem::is_directory(root, ec)) {
    std::cerr << "check_command: " << argv[arg] << " is not a folder\n";
    return 2;
  }
  spdlog::set_level(spdlog::level::off);  // the configuration loader's complaints stay quiet
  zelpar::get_project_state().project_root = root;
  const zelpar::Json config = zelpar::config::load_project_config();

  const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  const char separator = nul ? '\0' : '\n';
  std::vector<std::string> commands;
  std::size_t start = 0;
  while (start < input.size()) {
    std::size_t end = input.find(separator, start);
    if (end == std::string::npos) end = input.size();
    commands.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  int status = 0;
  for (const auto& command : commands) {
    try {
      const auto [blocked, message] = zelpar::ai::tools::is_command_blocked(command, config, root);
      if (blocked)
        std::cout << "blocked: " << zelpar::escape_control_characters(message.value_or(""), true) << '\n';
      else
        std::cout << "allowed\n";
    } catch (const std::exception& e) {
      std::cout << "error: " << zelpar::escape_control_characters(e.what(), true) << '\n';
      status = 1;
    }
  }
  return status;
}
