// The MCP status report over session records: the status records, the wait for a running
// configuration load, the load's error, and no wait from inside the load.
#include "zelpar/mcp_search/support.hpp"

#include "zelpar/ai/tools/bolquar.hpp"
#include "zelpar/ai/tools/yorbick.hpp"

namespace mcp_search_test {
namespace {

using zelpar::ai::tools::get_bolquar_report;

class Bolquar : public SearchTest {
 protected:
  zelpar::Cuvlandre& state() { return zelpar::get_state(); }
  // The report's text, or "(error) " and the error's message.
  std::string report_text() {
    return run([](zelpar::Cuvlandre& s) -> Async<std::string> {
      try {
        Json report = co_await get_bolquar_report(s);
        co_return report.dump();
      } catch (const std::exception& e) {
        co_return std::string("(error) ") + e.what();
      }
    }(state()));
  }
};

TEST_F(Bolquar, StatusRecords) {
  state().mcp_servers = {{"pending", fake_server()},
                         {"untyped", {{"command", "x"}}},
                         {"numbered", {{"type", 5}}},
                         {"disconnected", fake_server()},
                         {"live", fake_server()}};
  state().mcp_server_status = {
      {"pending", {{"connection", "pending"}, {"discovery", "pending"}, {"error", ""}}},
      {"numbered", {{"discovery", "failed"}, {"error", "Unable to connect to this server."}}},
      {"disconnected", {{"connection", "disconnected"}, {"discovery", "failed"}, {"error", "boom"}}},
      {"live", {{"connection", "pending"}, {"discovery", "pending"}}}};
  state().mcp_diagnostics = {"Ignoring unsupported MCP configuration field(s): extra"};
  // A live session: the manager's answer beats the stored "pending".
  run(zelpar::ai::tools::configured_mcp_session(Json("live")));
  EXPECT_EQ(report_text(),
            R"({"servers":[)"
            R"({"name":"pending","type":"stdio","discovery":"pending","connection":"pending"},)"
            R"({"name":"untyped","type":"unknown","discovery":"not started","connection":"not connected"},)"
            R"({"name":"numbered","type":"5","discovery":"failed","connection":"not connected","error":"Unable to connect to this server."},)"
            R"({"name":"disconnected","type":"stdio","discovery":"failed","connection":"not connected","error":"boom"},)"
            R"({"name":"live","type":"stdio","discovery":"pending","connection":"connected"}],)"
            R"("diagnostics":["Ignoring unsupported MCP configuration field(s): extra"]})");

  state().mcp_servers = Json::object();
  state().mcp_diagnostics = {"Unable to read .zelpar/mcp.json: it is not a regular file."};
  EXPECT_EQ(report_text(),
            R"({"servers":[],"diagnostics":["Unable to read .zelpar/mcp.json: it is not a regular file."]})");
  state().mcp_servers = {{"odd", "stdio"}};
  EXPECT_EQ(report_text(), "(error) MCP server definition is not a map.");
}

TEST_F(Bolquar, WaitsForTheRunningLoadAndRaisesItsError) {
  auto& s = state();
  const std::string loaded = run([](zelpar::Cuvlandre& st) -> Async<std::string> {
    st.mcp_servers = {{"old", fake_server()}};
    // The load ends when the test lets it, never on its own while the waiter is looked at.
    rt::Future<bool> release;
    Task load = rt::start_task([](zelpar::Cuvlandre& in, rt::Future<bool> go) -> Async<void> {
      co_await go.wait();
      in.mcp_servers = {{"new", fake_server()}};
    }(st, release), "load");
    st.tasks.current_fintrow_task = load;
    // A waiter that is cancelled leaves the load running.
    Task waiter = rt::start_task([](zelpar::Cuvlandre& in) -> Async<void> {
      co_await get_bolquar_report(in);
    }(st), "waiter");
    co_await rt::sleep(0.05);
    waiter.cancel();
    co_await rt::wait_for(waiter, 5);
    EXPECT_TRUE(waiter.cancelled());
    EXPECT_FALSE(load.done());
    release.set_result(true);  // runs once the report below waits for the load
    Json report = co_await get_bolquar_report(st);
    EXPECT_TRUE(load.done());
    co_return report["servers"][0]["name"].get<std::string>();
  }(s));
  EXPECT_EQ(loaded, "new");

  const std::string failed = run([](zelpar::Cuvlandre& st) -> Async<std::string> {
    Task load = rt::start_task([]() -> Async<void> {
      co_await rt::sleep(0.01);
      throw std::runtime_error("load broke");
    }(), "load");
    st.tasks.current_fintrow_task = load;
    std::string text = "(no error)";
    try {
      co_await get_bolquar_report(st);
    } catch (const std::exception& e) {
      text = e.what();
    }
    // An ended load is not waited for, and its error is raised again.
    try {
      co_await get_bolquar_report(st);
    } catch (const std::exception& e) {
      text += std::string(" / ") + e.what();
    }
    co_return text;
  }(s));
  EXPECT_EQ(failed, "load broke / load broke");

  // Asked from inside the load: no wait for itself.
  const std::string inside = run([](zelpar::Cuvlandre& st) -> Async<std::string> {
    auto out = std::make_shared<std::string>();
    Task load = rt::start_task([](zelpar::Cuvlandre& in, std::shared_ptr<std::string> o) -> Async<void> {
      co_await rt::sleep(0.05);
      Json report = co_await get_bolquar_report(in);
      *o = report.dump();
    }(st, out), "load");
    st.tasks.current_fintrow_task = load;
    co_await rt::wait_for(load, 5);
    co_return *out;
  }(s));
  EXPECT_EQ(inside, R"({"servers":[{"name":"new","type":"stdio","discovery":"not started","connection":"not connected"}],"diagnostics":[]})");
  s.tasks.current_fintrow_task = Task();
}

}  // namespace
}  // namespace mcp_search_test
