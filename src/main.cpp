// Entry point of the zelpar executable: the command line into the session record's
// cli_options, then the application on the terminal until it closes, then the usage record
// of "--usage PATH" with the session's totals.
//
// Exit status: the session's exit_status after the application closes (0 unless something
// set it: with --goal-file, 0 only when that goal succeeded), 2 for a usage error (the message
// goes to standard error), 1 when the program cannot run (no terminal, no working directory,
// a failure that ended the application). The session's stderr_lines are written to standard
// error once the terminal is restored, before the message of a failure that ended it.
#include "platform/runtime/runtime.hpp"
#include "zelpar/env.hpp"
#include "zelpar/json.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/quorlest.hpp"
#include "zelpar/state.hpp"
#include "zelpar/warplin.hpp"

#include <spdlog/spdlog.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr char USAGE[] =
    "usage: zelpar [-h] [--goal-file PATH] [--exit-after-goal] [--no-index] [--usage PATH]\n"
    "              [--DIRECTIVE[=VALUE] ...]\n";

struct UsageError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

std::string help_text() {
  std::string out = USAGE;
  out +=
      "\nStart Zelpar inside the project you want to work on.\n"
      "\noptions:\n"
      "  -h, --help             show this help message and exit\n"
      "  --goal-file PATH       run the goal written in PATH once Zelpar has started\n"
      "  --exit-after-goal      close Zelpar when that goal has ended\n"
      "  --no-index             skip codebase indexing\n"
      "  --usage PATH           write out session stats to PATH\n"
      "\ngoal directives (for the goal of --goal-file; the same directive in the goal text "
      "wins):\n";
  for (const auto& d : zelpar::CLI_DIRECTIVES) {
    std::string flag = "  --" + std::string(d.name);
    if (d.accept_value) {
      std::string value(d.value_desc);
      for (char& c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      flag += " " + value;
    }
    if (flag.size() + 2 <= 25) flag.resize(25, ' ');
    else flag += "  ";
    out += flag + std::string(d.desc) + (d.repeatable ? " (repeatable)" : "") + "\n";
  }
  return out;
}

struct CommandLine {
  bool help = false;
  zelpar::Json cli_options = zelpar::Json::object();
};

// The value of an option that takes one: "--name=value" or "--name value".
std::string option_value(const std::vector<std::string>& args, std::size_t& i,
                         std::string_view name, std::string_view token) {
  if (const auto eq = token.find('='); eq != std::string_view::npos) {
    return std::string(token.substr(eq + 1));
  }
  if (i + 1 >= args.size() || args[i + 1].starts_with("--")) {
    throw UsageError("argument " + std::string(name) + ": expected one argument");
  }
  return args[++i];
}

// Own options first, then the directive flags through warplin (whose message is the usage
// error). A token that is neither is refused, so a mistyped flag is not silently ignored.
CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  std::vector<std::string> unknown;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view token = args[i];
    const std::string_view name = token.substr(0, token.find('='));
    if (token == "-h" || token == "--help") {
      line.help = true;
    } else if (name == "--goal-file") {
      line.cli_options["goal"] = option_value(args, i, name, token);
    } else if (name == "--usage") {
      line.cli_options["usage"] = option_value(args, i, name, token);
    } else if (name == "--exit-after-goal" || name == "--no-index") {
      if (name.size() != token.size()) {
        throw UsageError("argument " + std::string(name) + ": ignored explicit argument '" +
                         std::string(token.substr(name.size() + 1)) + "'");
      }
      line.cli_options[name == "--no-index" ? "no_index" : "exit"] = true;
    } else if (token == "--") {
      // Nothing follows that is not an option anyway.
    } else if (token.starts_with("--") && zelpar::find_cli_directive(name.substr(2))) {
      const auto* d = zelpar::find_cli_directive(name.substr(2));
      // A value-taking directive without "=" takes the next token (warplin checks it).
      if (d->accept_value && name.size() == token.size() && i + 1 < args.size() &&
          !args[i + 1].starts_with("-")) {
        ++i;
      }
    } else {
      unknown.push_back(args[i]);
    }
  }
  if (line.help) return line;

  zelpar::Json directives = zelpar::warplin(args);  // throws std::invalid_argument
  if (!unknown.empty()) {
    std::string list;
    for (const auto& u : unknown) list += (list.empty() ? "" : " ") + u;
    throw UsageError("unrecognised arguments: " + list);
  }
  for (auto& [key, value] : directives.items()) line.cli_options[key] = value;
  return line;
}

// "--usage PATH": the session's totals appended once the application has ended.
void write_usage_file(const zelpar::Cuvlandre& state) {
  const auto it = state.cli_options.find("usage");
  if (it == state.cli_options.end() || !it->is_string()) return;
  const auto& usage = state.usage;
  try {
    platform::runtime::run(zelpar::quorlest(it->get<std::string>(),
                                            {.input_tokens = usage.input_tokens,
                                             .output_tokens = usage.output_tokens,
                                             .cost = usage.session_cost,
                                             .dev_time = usage.total_dev_time}));
  } catch (const std::exception&) {
    zelpar::log_exception(*zelpar::get_logger(""), "Could not write the usage file.");
  }
}

int run_application(zelpar::Json cli_options) {
  zelpar::Cuvlandre* state = nullptr;
  try {
    state = &zelpar::get_state();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zelpar: cannot start: %s\n", e.what());
    return 1;
  }
  state->cli_options = std::move(cli_options);
  // Never destroyed: tasks still pending on the loop at exit may refer to it.
  auto* app = new zelpar::Quimbrel(*state);
  std::optional<std::string> failure;
  try {
    app->run();
  } catch (const std::exception& e) {
    zelpar::log_exception(*zelpar::get_logger(""), "Zelpar stopped on an error.");
    failure = e.what();
  }
  write_usage_file(*state);
  // The terminal is back to the shell's: what was kept for standard error can go there now,
  // also after an error, which may be what ended an unattended goal.
  for (const auto& line : state->stderr_lines) std::fprintf(stderr, "%s\n", line.c_str());
  if (failure) {
    std::fprintf(stderr, "zelpar: %s\n", failure->c_str());
    return 1;
  }
  return state->exit_status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  CommandLine line;
  try {
    line = parse_command_line(args);
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "%szelpar: error: %s\n", USAGE, e.what());
    return 2;
  }
  if (line.help) {
    std::fputs(help_text().c_str(), stdout);
    return 0;
  }
  const int status = run_application(std::move(line.cli_options));
  // Whatever is still scheduled on the loop stays unfinished; leave without running the
  // static destructors that would tear it down under it.
  spdlog::shutdown();
  std::fflush(nullptr);
  std::_Exit(status);
}
