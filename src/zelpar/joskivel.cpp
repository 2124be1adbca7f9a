/*
 * Turns the readme's "## Command Reference" section into a map from each "/command" to its help
 * text, and joskivel() stores that map as the session's command_ref. The section runs from the
 * heading to a bare "##" or a dashed rule. Each "### /command" heading starts a block, and
 * store_block() joins that block's lines and strips them.
 */
#include "zelpar/joskivel.hpp"

#include "platform/regex/regex.hpp"
#include "platform/unicode/unicode.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <string>
#include <vector>

namespace zelpar {

namespace {

namespace re = platform::regex;

// Stores the collected lines of a command; a heading without any line stores nothing, so an
// earlier block of the same name stays.
void store_block(Json& commands, const std::string& command, const std::vector<std::string_view>& lines) {
  if (command.empty() || lines.empty()) return;
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  commands[command] = std::string(platform::unicode::strip(text));
}

}  // namespace

std::optional<Json> parse_command_reference(std::string_view readme) {
  // The letter case is ignored, so "## command reference" also matches, but nothing else may share
  // the heading's line.
  static const re::Regex heading = re::compile(R"(^##\s+Command Reference\s*$)", re::MULTILINE | re::IGNORECASE);
  static const re::Regex section_end = re::compile(R"(^(?:##\s+|\-{3,})\s*$)", re::MULTILINE);
  static const re::Regex command_heading = re::compile(R"(^###\s+(/\S+)\s*$)", re::MULTILINE);

  auto found = heading.search(readme);
  if (!found) return std::nullopt;
  // The section begins where the heading's match ends, so the first split line is the heading
  // line's empty remainder.
  std::string_view section = readme.substr(found->end());
  // A titled level-two heading belongs to the section; a bare "##" or a rule of dashes ends it.
  if (auto end = section_end.search(section)) section = section.substr(0, end->start());

  Json commands = Json::object();
  std::string current;
  std::vector<std::string_view> lines;
  for (std::string_view line : platform::unicode::splitlines(section)) {
    // "### /login" gives "/login", while "### /login now" fails the pattern and becomes help text
    // of the current block.
    if (auto m = command_heading.match(line)) {
      store_block(commands, current, lines);
      current = std::string(m->group(1));
      lines.clear();
    } else if (!current.empty()) {
      lines.push_back(line);
    }
  }
  // The loop stores a block only when the next heading arrives, so the last block is stored here.
  store_block(commands, current, lines);
  return commands;
}

Async<void> joskivel() {
  auto log = get_logger("zelpar.joskivel");
  log->debug("joskivel: downloading the readme");
  std::string readme = co_await download_readme();
  // An empty readme counts as a failed download.
  if (readme.empty()) {
    log->warn("Failed to download README.md.");
    co_return;
  }
  std::optional<Json> commands = parse_command_reference(readme);
  if (!commands) {
    log->warn("Could not find '## Command Reference' section in README.");
    co_return;
  }
  if (commands->empty()) log->warn("Command Reference section found, but no commands were parsed.");
  get_state().command_ref = std::move(*commands);
}

}  // namespace zelpar
