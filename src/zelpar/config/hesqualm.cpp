#include "zelpar/config/hesqualm.hpp"

#include "zelpar/config/rastibel.hpp"
#include "zelpar/config/spanquel.hpp"
#include "zelpar/env.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <string>

namespace zelpar::config {

void hesqualm() {
  const std::filesystem::path path = get_project_state().project_root / PROJECT_IGNORE_FILE;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return;
  try {
    create_file_exclusively(path, std::string(SPANQUEL) + "\n");
    cout("\nCreated " + path.string(), "green");
  } catch (const std::exception& e) {
    spdlog::default_logger()->warn("Failed to create {}: {}", path.string(), e.what());
  }
}

}  // namespace zelpar::config
