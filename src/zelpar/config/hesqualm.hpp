// hesqualm(): gives a project its first ".zelparignore". When no entry of that name exists in
// the project root, creates it with SPANQUEL followed by one line feed and prints
// "\nCreated <path>" in green; an existing file, folder or link is never touched. A failed
// write is logged as a warning and never raised.
#pragma once

namespace zelpar::config {

void hesqualm();

}  // namespace zelpar::config
