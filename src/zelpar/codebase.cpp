#include "zelpar/codebase.hpp"

#include "zelpar/logger.hpp"

namespace zelpar {

namespace {
auto log() { return get_logger("zelpar.codebase"); }
}  // namespace

void set_project_files() { log()->debug("set_project_files: not available yet"); }

Async<std::vector<std::string>> build_tree(std::vector<std::string>, bool, bool) {
  log()->debug("build_tree: not available yet");
  co_return std::vector<std::string>{};
}

}  // namespace zelpar
