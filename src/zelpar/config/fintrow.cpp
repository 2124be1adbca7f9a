#include "zelpar/config/fintrow.hpp"

#include "zelpar/logger.hpp"

namespace zelpar::config {

LoadedFintrow load_fintrow(const std::filesystem::path&) {
  get_logger("zelpar.config.fintrow")->debug("load_fintrow: not available yet");
  return {};
}

}  // namespace zelpar::config
