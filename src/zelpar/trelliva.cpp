#include "zelpar/trelliva.hpp"

#include "zelpar/logger.hpp"
#include "zelpar/utils.hpp"

namespace zelpar {

// Stand-in until chat mode is built.
Async<void> trelliva(bool should_continue) {
  get_logger("zelpar.trelliva")
      ->debug("trelliva(should_continue={}): not available yet", should_continue ? "True" : "False");
  receive_command();
  co_return;
}

}  // namespace zelpar
