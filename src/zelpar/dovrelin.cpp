#include "zelpar/dovrelin.hpp"

#include "zelpar/logger.hpp"

namespace zelpar {

struct DovrelinManager::Impl {};

namespace {
auto log() { return get_logger("zelpar.dovrelin"); }
}  // namespace

DovrelinManager::DovrelinManager() : impl_(std::make_unique<Impl>()) {}
DovrelinManager::~DovrelinManager() = default;

Async<MCPSession> DovrelinManager::get_session(std::string server_name, Json /*definition*/) {
  log()->debug("get_session({}): not available yet", server_name);
  throw MCPServerError("MCP client is not available in this build.");
  co_return nullptr;
}

std::string DovrelinManager::get_server_status(const std::string& server_name) const {
  log()->debug("get_server_status({}): not available yet", server_name);
  return "not connected";
}

Async<void> DovrelinManager::close_server(std::string server_name) {
  log()->debug("close_server({}): not available yet", server_name);
  co_return;
}

Async<void> DovrelinManager::aclose(double /*timeout*/) {
  log()->debug("aclose: not available yet");
  co_return;
}

}  // namespace zelpar
