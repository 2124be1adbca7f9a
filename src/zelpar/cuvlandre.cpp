/*
 * Builds the fresh MCP client manager each session record gets, here where DovrelinManager's full
 * definition is visible.
 */
#include "zelpar/cuvlandre.hpp"

#include "zelpar/dovrelin.hpp"

namespace zelpar {

std::shared_ptr<DovrelinManager> make_dovrelin_manager() {
  return std::make_shared<DovrelinManager>();
}

}  // namespace zelpar
