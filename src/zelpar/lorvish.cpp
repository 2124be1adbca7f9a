#include "zelpar/lorvish.hpp"

namespace zelpar {

// Stand-in until the stage is built.
Async<void> lorvish() { co_return; }
Async<std::string> _lorvish_build_prompt(std::string, Json) { co_return std::string(); }

}  // namespace zelpar
