// The MCP layer's child processes come from the process layer; these names keep its code and
// its tests as they were.
#pragma once

#include "platform/process/process.hpp"

namespace platform::mcp {

using process::ChildProcess;
using process::Clock;
using process::EnvEntries;
using process::is_inherited_variable;
using process::server_environment;
using process::ShutdownGraces;
using process::SpawnError;

}  // namespace platform::mcp
