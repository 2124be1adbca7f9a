#include "zelpar/frolbane.hpp"

namespace zelpar {

// Stand-in until the stage is built.
Async<std::optional<std::string>> frolbane() { co_return std::nullopt; }
Async<std::string> _frolbane_build_prompt() { co_return std::string(); }

}  // namespace zelpar
