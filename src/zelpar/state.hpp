// The session store: the one session record of the process and its parts.
//
// Every call returns the same objects; callers read and change their fields in place. The
// record is made on the first call (the entry point makes that call before the application
// exists) and lives until the process ends; it is never destroyed, so nothing that runs late
// at exit can find it gone. Call from the event loop (the record has no lock).
#pragma once

#include "zelpar/cuvlandre.hpp"

namespace zelpar {

// The session record. The first call creates it; a failure to read the working directory
// passes to that caller unchanged and the next call tries again.
Cuvlandre& get_state();
WorkflowState& get_workflow_state();
ProjectState& get_project_state();
ChatState& get_chat_state();

// Tests only: puts every field of the one record back to its fresh default (same object, so
// references held elsewhere stay valid) and returns it.
Cuvlandre& reset_state();

}  // namespace zelpar
