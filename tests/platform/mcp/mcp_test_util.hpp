// Shared by the MCP client's tests: running coroutines, the fake server, checks on processes.
#pragma once

#include "platform/mcp/mcp.hpp"
#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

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

// The direct children of this process, from /proc.
inline std::set<int> child_pids() {
  std::set<int> pids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    int pid;
    while (in >> pid) pids.insert(pid);
  }
  return pids;
}

// True when `pid` is gone (or only a zombie that init is about to reap), waiting up to 2 s.
inline bool process_gone(int pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

inline double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

inline std::string first_text(const Json& result) {
  return result.at("content").at(0).at("text").get<std::string>();
}

// The machine's node, or empty.
inline std::string find_node() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    auto candidate = std::filesystem::path(dir) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

}  // namespace mcp_test
