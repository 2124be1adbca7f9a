// The chat loop. Until chat mode is built this is a stand-in with the loop's final signature:
// it logs the call and its argument at debug level ("zelpar.trelliva") and gives the command
// prompt back, as a chat that ends at once would. Callers may rely on that and nothing more.
#pragma once

#include "zelpar/exceptions.hpp"

namespace zelpar {

// `should_continue`: go on with the existing conversation instead of starting a fresh one.
Async<void> trelliva(bool should_continue = false);

}  // namespace zelpar
