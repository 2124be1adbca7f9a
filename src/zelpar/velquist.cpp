#include "zelpar/velquist.hpp"

namespace zelpar {

// Stand-in until the stage is built.
Async<void> velquist() { co_return; }
std::string _velquist_build_prompt(const std::string&, const std::string&,
                                   const std::vector<std::string>&) {
  return {};
}

}  // namespace zelpar
