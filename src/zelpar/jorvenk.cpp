#include "zelpar/jorvenk.hpp"

namespace zelpar {

// Stand-in until the stage is built.
Async<Json> jorvenk(std::string, bool) { co_return nullptr; }
std::string _jorvenk_build_prompt(const std::string&, const Json&, bool) { return {}; }
std::string _jorvenk_build_filter_section(bool) { return {}; }

}  // namespace zelpar
