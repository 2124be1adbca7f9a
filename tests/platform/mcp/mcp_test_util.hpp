// Shared by the MCP client's tests: the fake server, quick options, a logger the test can read,
// and (from the shared support) checks on processes and elapsed time.
#pragma once

#include "platform/mcp/mcp.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/async.hpp"
#include "support/processes.hpp"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace mcp_test {

namespace mcp = platform::mcp;
using platform::Async;
using platform::runtime::run;
using Json = mcp::Json;

// A logger whose lines the test can read.
struct CapturedLog {
  std::ostringstream out;
  std::shared_ptr<spdlog::logger> logger;
  CapturedLog() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    logger = std::make_shared<spdlog::logger>("mcp-test", sink);
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
  }
  std::string text() const { return out.str(); }
};

inline mcp::Options fast_options(std::shared_ptr<spdlog::logger> log = nullptr) {
  mcp::Options o;
  o.server_name = "fake";
  o.client_name = "mcp-tests";
  o.initialize_timeout = 10;
  o.request_timeout = 10;
  o.close_grace = 1.0;
  o.terminate_grace = 1.0;
  o.kill_grace = 1.0;
  o.logger = std::move(log);
  return o;
}

inline mcp::StdioParams fake(std::vector<std::string> args = {}) {
  return {MCP_FAKE_SERVER, std::move(args), {}};
}

using test_support::child_pids;
using test_support::find_node;
using test_support::process_gone;
using test_support::seconds_since;

inline std::string first_text(const Json& result) {
  return result.at("content").at(0).at("text").get<std::string>();
}

}  // namespace mcp_test
