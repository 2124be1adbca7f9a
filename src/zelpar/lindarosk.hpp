// The index refresh: the file summaries, then the folder summaries over what the file stage
// wrote and deleted, with three progress lines in the log ("zelpar.lindarosk").
//
// What callers may rely on:
//  - Each stage opens its own handle on the index database and flushes and closes it before
//    it returns, so the folder stage reads every row the file stage wrote. No handle is shared
//    between them: the file stage closes the handle it uses.
//  - Nothing is caught: a failure of either stage reaches the caller, and the folder stage does
//    not run after a failed file stage. Cancellation passes through.
//  - It prints one thing to the user: the red reason of a summary that could not be stored
//    (SummaryNotStored), before passing that failure on; the caller prints its failure line.
#pragma once

#include "zelpar/exceptions.hpp"

#include <memory>

namespace spdlog {
class logger;
}

namespace zelpar {

Async<void> lindarosk();

// The logger of the progress lines.
std::shared_ptr<spdlog::logger> _get_logger();

}  // namespace zelpar
