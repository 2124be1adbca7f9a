#include "zelpar/hurnolt.hpp"

namespace zelpar {

namespace re = platform::regex;

const re::Regex _GOAL_MARKER_PATTERN(R"(^\s*(?:#\s*)?=+\s*(GOAL|EPIC)\s*=+\s*$)", re::IGNORECASE);
const re::Regex _COMPLETION_MARKER_PATTERN(R"(^\s*-\s*\[\s*([ x])\s*\]\s+\*\*complete\*\*\s*$)",
                                           re::IGNORECASE);
const re::Regex _COMPLETION_METADATA_PATTERN(
    R"(^\s*-\s*\[\s*([^]]*)\s*\]\s+\*\*complete\*\*\s*$)", re::IGNORECASE);

// Stand-in bodies: the loader is being built.
Json hurnolt(const std::filesystem::path&) {
  Json goal_set = Json::object();
  goal_set["goals"] = Json::array();
  return goal_set;
}
Json& validate_goal_set(Json& goal_set) { return goal_set; }
std::string _read_goal_file(const std::filesystem::path&) { return {}; }
std::vector<std::string> _split_goal_lines(std::string_view) { return {}; }
bool _is_blank_line(std::string_view) { return true; }
GoalMarkers _find_goal_markers(const std::vector<std::string>&) { return {}; }
std::string _strip_blank_lines(const std::vector<std::string>&) { return {}; }
std::optional<Json> _parse_goal_section(std::vector<std::string>, std::optional<long long>) {
  return std::nullopt;
}
std::optional<std::string> _extract_epic_text(const std::vector<std::string>&,
                                              const GoalMarkers&) {
  return std::nullopt;
}
void _validate_goal(Json&, long long) {}
std::string _quoted_form(const Json&) { return "None"; }

}  // namespace zelpar
