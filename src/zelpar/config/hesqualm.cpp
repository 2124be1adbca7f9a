/*
 * Joins the project root from the shared project state with the ignore file's name and leaves
 * every other step to write_first_run_file.
 */
#include "zelpar/config/hesqualm.hpp"

#include "zelpar/config/rastibel.hpp"
#include "zelpar/config/spanquel.hpp"
#include "zelpar/env.hpp"
#include "zelpar/state.hpp"

#include <string>

namespace zelpar::config {

void hesqualm() {
  // The appended line feed ends the last line; SPANQUEL itself is written unchanged.
  write_first_run_file(get_project_state().project_root / PROJECT_IGNORE_FILE,
                       std::string(SPANQUEL) + "\n");
}

}  // namespace zelpar::config
