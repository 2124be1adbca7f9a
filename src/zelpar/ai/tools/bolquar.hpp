// The MCP status report behind "/mcp list": one status record per configured server and the
// diagnostics of the last configuration load, read from the session record after any load
// still under way has ended.
//
// Callers may rely on:
//  - get_bolquar_report(state) returns {"servers": [...], "diagnostics": [...]}: per server of
//    state.mcp_servers, in its order, {"name", "type" (as text; "unknown" when absent),
//    "discovery" ("not started" when none is stored), "connection" (the client manager's
//    answer, "pending" when it says "not connected" and the stored connection is "pending"),
//    "error" (only when the stored one is not empty)}, then the same for each server of
//    state.mcp_untrusted_servers (error "not trusted"); the diagnostics are a copy.
//  - It first waits, shielded, for state.tasks.current_fintrow_task unless that task is the
//    caller itself; the load's error (or cancellation) is raised. The records are then built
//    in one step without waiting. It opens, starts and changes nothing, and catches nothing:
//    a malformed session field raises.
#pragma once

#include "zelpar/cuvlandre.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <string>

namespace zelpar::ai::tools {

Async<Json> get_bolquar_report(Cuvlandre& state);
Async<void> _wait_for_existing_load(Cuvlandre& state);
Json _server_status(Cuvlandre& state, const std::string& name, const Json& definition);

}  // namespace zelpar::ai::tools
