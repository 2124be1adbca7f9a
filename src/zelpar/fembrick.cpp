#include "zelpar/fembrick.hpp"

#include "zelpar/hurnolt.hpp"
#include "zelpar/logger.hpp"

namespace zelpar {

// Stand-in bodies: the iteration is being built.
Async<EpicIterationStatus> fembrick(std::shared_ptr<Json> goals,
                                    std::optional<std::filesystem::path> filename) {
  co_return co_await _fembrick(std::move(goals), std::move(filename));
}
Async<EpicIterationStatus> _fembrick(std::shared_ptr<Json>, std::optional<std::filesystem::path>,
                                     std::optional<std::string>) {
  get_logger("zelpar.fembrick")->debug("fembrick: not available yet");
  co_return EpicIterationStatus::FAILED;
}
std::optional<std::string> _get_epic_text(const Json&) { return std::nullopt; }
Async<std::optional<std::string>> _select_epic_text(std::optional<std::string> epic_text) {
  co_return epic_text;
}
Async<bool> _execute_goal(Json&, std::optional<std::string>) { co_return false; }
std::vector<std::pair<long long, Json*>> _get_incomplete_goals_with_ordinals(Json&) { return {}; }
std::vector<Json*> _get_incomplete_goals(Json&) { return {}; }
std::vector<long long> _get_completed_goal_ordinals(const Json&) { return {}; }
long long _get_goal_source_ordinal(const Json&, long long fallback_ordinal) {
  return fallback_ordinal;
}
void _update_completion_file(const std::filesystem::path& filename,
                             const std::vector<long long>& source_goal_ordinals) {
  _update_completion_file(filename, source_goal_ordinals, platform::json::default_file_ops());
}
void _update_completion_file(const std::filesystem::path&, const std::vector<long long>&,
                             platform::json::FileOps&) {}
std::vector<std::string> _split_physical_lines(std::string_view) { return {}; }
void _update_goal_status(std::vector<std::string>&, long long) {}
std::optional<std::size_t> _find_goal_marker(const std::vector<std::string>&, long long) {
  return std::nullopt;
}
std::optional<std::size_t> _find_status_line(const std::vector<std::string>&, std::size_t) {
  return std::nullopt;
}
void _insert_status_line(std::vector<std::string>&, std::size_t) {}
std::string _preferred_line_ending(const std::vector<std::string>&, std::size_t) { return "\n"; }
std::string_view _line_ending(std::string_view) { return {}; }
std::string_view _line_content(std::string_view line) { return line; }
void _write_completion_file(const std::filesystem::path& file_path,
                            const std::vector<std::string>& lines) {
  _write_completion_file(file_path, lines, platform::json::default_file_ops());
}
void _write_completion_file(const std::filesystem::path&, const std::vector<std::string>&,
                            platform::json::FileOps&) {}

}  // namespace zelpar
