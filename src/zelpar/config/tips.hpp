// The usage tips, one of which the spinner shows while the agent is busy.
#pragma once

#include <string>
#include <vector>

namespace zelpar::config {

// The 45 tips, in order. Tip 5 names the online guide's address, a deployment setting, so
// the list is built when asked for; throws DeploymentError when the deployment is missing.
std::vector<std::string> TIPS();

}  // namespace zelpar::config
