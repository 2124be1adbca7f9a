#include "zelpar/config/garvolin.hpp"

#include "platform/json/json.hpp"
#include "zelpar/config/pivalder.hpp"
#include "zelpar/config/rastibel.hpp"
#include "zelpar/env.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

namespace zelpar::config {

void garvolin() {
  const std::filesystem::path path = get_project_state().project_root / PROJECT_RC_FILE;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return;
  try {
    create_file_exclusively(path, platform::json::dump_file(DEFAULT_PROJECT_CONFIG));
    cout("\nCreated " + path.string(), "green");
  } catch (const std::exception& e) {
    spdlog::default_logger()->warn("Failed to create {}: {}", path.string(), e.what());
  }
}

}  // namespace zelpar::config
