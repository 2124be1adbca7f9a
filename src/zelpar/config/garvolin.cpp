/*
 * Serializes DEFAULT_PROJECT_CONFIG and hands it to write_first_run_file, which does the existence
 * check, the creation and the reporting.
 */
#include "zelpar/config/garvolin.hpp"

#include "platform/json/json.hpp"
#include "zelpar/config/pivalder.hpp"
#include "zelpar/config/rastibel.hpp"
#include "zelpar/env.hpp"
#include "zelpar/state.hpp"

namespace zelpar::config {

void garvolin() {
  // The target path is built from the project root held in the shared project state at the moment
  // of the call.
  write_first_run_file(get_project_state().project_root / PROJECT_RC_FILE,
                       platform::json::dump_file(DEFAULT_PROJECT_CONFIG));
}

}  // namespace zelpar::config
