#include "zelpar/ai/tools/tools.hpp"

#include "zelpar/ai/tools/file_edits.hpp"
#include "zelpar/checkpoints.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace zelpar::ai::tools {

// Filled as the tools land; until then a model is offered no built-in tool.
const ToolMapping TOOL_MAPPING{};
const Json TOOL_SCHEMAS = Json::array();
const Json GENERIC_TOOL_SCHEMAS = Json::array();

std::string write_file(const std::string& filepath, const std::string& contents) {
  namespace fs = std::filesystem;
  spdlog::info("[TOOL] write_file('{}')", _loggable(filepath));
  try {
    const fs::path root = get_project_state().project_root;
    if (auto refusal = _protected_path_refusal(root, filepath)) {
      spdlog::info("[TOOL] write_file : {}", _loggable(*refusal));
      return *refusal;
    }
    add_file_to_checkpoint(filepath);
    const fs::path location = resolve_abs_path(filepath);
    struct stat st {};
    const bool exists = ::stat(location.c_str(), &st) == 0;
    // Containment saw a link to nothing as the link itself; writing would create its target.
    if (!exists && fs::is_symlink(fs::symlink_status(location))) {
      throw ZelparError("it is a symbolic link to nothing");
    }
    if (exists && !S_ISREG(st.st_mode)) throw ZelparError("it is not a regular file");
    std::string old_text;
    if (exists) {
      std::ifstream in(location, std::ios::binary);
      old_text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (in.bad() || !in.eof()) throw ZelparError("cannot read the existing file");
    }
    fs::create_directories(location.parent_path());
    _write_project_text(location, contents);
    try {
      record_file_change(filepath, old_text, contents);
      _add_to_modified_files(_validate_project_filepath(root, filepath).value().first);
    } catch (const std::exception& e) {
      spdlog::error("[TOOL] write_file : the change to '{}' was written but not recorded: {}",
                    _loggable(filepath), _loggable(e.what()));
    }
    const std::string answer = "Successfully wrote to '" + filepath + "'.";
    spdlog::info("[TOOL] write_file : {}", _loggable(answer));
    return answer;
  } catch (const std::exception& e) {
    const std::string answer = "Error writing file '" + filepath + "': " + e.what();
    spdlog::error("[TOOL] write_file : {}", _loggable(answer));
    return answer;
  }
}

}  // namespace zelpar::ai::tools
