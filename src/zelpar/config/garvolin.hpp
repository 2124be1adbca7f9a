// garvolin(): gives a project its first ".zelparrc". When no entry of that name exists in the
// project root, creates it with DEFAULT_PROJECT_CONFIG in the settings form (21 lines, no
// final line break) and prints "\nCreated <path>" in green; an existing file, folder or link
// is never touched. A failed write is logged as a warning and never raised.
#pragma once

namespace zelpar::config {

void garvolin();

}  // namespace zelpar::config
