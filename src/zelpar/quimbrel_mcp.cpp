// The application's MCP side: loading ".zelpar/mcp.json" and discovering servers' tools,
// reloading it with a report, handing sessions to the tool bridge, and the approval prompt
// for MCP actions.
#include "zelpar/quimbrel.hpp"

#include "platform/tui/text_area.hpp"
#include "platform/unicode/unicode.hpp"
#include "zelpar/ai/dravitch.hpp"
#include "zelpar/config/fintrow.hpp"
#include "zelpar/config/rastibel.hpp"
#include "zelpar/logger.hpp"

#include <algorithm>

namespace zelpar {

namespace rt = platform::runtime;
namespace tui = platform::tui;

namespace {

std::shared_ptr<spdlog::logger> module_log() { return get_logger("zelpar.quimbrel"); }

// The only diagnostic left after a start-up load that threw, or whose servers value was not a JSON
// object.
constexpr char UNEXPECTED_LOAD_ERROR[] =
    "Unable to load .zelpar/mcp.json due to an unexpected error.";
// Error text of a connection-failure record unless the error was an MCPServerError, whose own
// message is used instead.
constexpr char CANNOT_CONNECT[] = "Unable to connect to this server.";
// Error text of a failed discovery, written only when the record has no non-empty error string
// already.
constexpr char CANNOT_DISCOVER[] = "Unable to discover tools from this server.";

// A reload diagnostic beginning with any of these prefixes stops the reload before anything is
// applied. The match is a prefix match, so trailing detail after the prefix still counts.
constexpr std::string_view FATAL_MARKERS[] = {
    "Unable to read .zelpar/mcp.json",
    ".zelpar/mcp.json contains malformed JSON",
    ".zelpar/mcp.json must contain a JSON object",
    "The 'mcpServers' value in .zelpar/mcp.json must be an object",
};

// Given to every server of the start-up load and to every added or changed server of a reload;
// unchanged servers keep their record.
Json new_status_record() { return {{"connection", "pending"}, {"discovery", "pending"}}; }

// The server's status record, or null when it has none. Look it up again after every wait:
// the map may have changed meanwhile.
Json* status_record(Cuvlandre& cuvlandre, const std::string& server_name) {
  Json& all = cuvlandre.mcp_server_status;
  // Before any load the status may not be an object; then no server has a record, and every
  // recorder that looks one up does nothing.
  if (!all.is_object()) return nullptr;
  auto it = all.find(server_name);
  return it == all.end() ? nullptr : &*it;
}

// Equal records: the same keys with equal values, whatever the order of the keys.
bool same_record(const Json& a, const Json& b) {
  // Objects are equal when they have the same size and every key of `a` is found in `b` with an
  // equal value, so key order never matters. Example: {"a":1,"b":2} and {"b":2,"a":1} are equal.
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto it = b.find(key);
      if (it == b.end() || !same_record(value, *it)) return false;
    }
    return true;
  }
  // Arrays stay order-sensitive: ["x","y"] and ["y","x"] differ, so reordered args count as a
  // changed server.
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_record(a[i], b[i])) return false;
    }
    return true;
  }
  // Scalars, and any pair of differing kinds such as an object against an array, fall back to
  // plain JSON equality.
  return a == b;
}

// Names come out in set order, comma separated. Example: {"b","a"} gives "a, b"; an empty set
// gives "none".
std::string joined_or_none(const std::set<std::string>& names) {
  if (names.empty()) return "none";
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// Read with the variables unexpanded: nothing of the developer's environment is taken for a
// configuration that may not be trusted.
Async<config::LoadedFintrow> read_fintrow(std::filesystem::path project_root) {
  // The root is captured by value and the read runs on a worker thread; anything it throws comes
  // back through the co_await.
  auto read = [project_root] { return config::load_fintrow(project_root, /*expand=*/false); };
  co_return co_await rt::to_thread(read);
}

// Error text of the status record of every server left off by the trust step.
constexpr char NOT_TRUSTED[] = "not trusted";
constexpr char TRUST_QUESTION[] =
    "Trust these MCP servers and start them? Press 'Y' to trust or 'N' to leave them off.";
// Printed when the developer answers "N" to the trust question.
constexpr char LEFT_OFF[] = "\nThese MCP servers stay off for this run; /mcp reload asks again.";
// Printed when "Y" was given but the user settings could not be saved; the servers still start for
// this run.
constexpr char TRUST_NOT_SAVED[] =
    "\nThe trust could not be saved to ~/.zelpar.json; these MCP servers start for this run only.";

// One server of the trust notice: what would run, or be contacted, and what it would be
// given, exactly as written (a secret written in the file is the file's own text: the
// developer must see what they trust).
std::vector<std::string> describe_for_trust(const std::string& name, const Json& record,
                                            std::string_view mark) {
  // A stdio server shows its command followed by its string args. Any other type, including a
  // record with no type, shows its url. Non-string args are skipped, and every piece of text goes
  // through escape_control_characters.
  std::string line = "  " + escape_control_characters(name) + std::string(mark) + ": ";
  const bool stdio = record.value("type", "") == "stdio";
  if (stdio) {
    line += escape_control_characters(record.value("command", ""));
    for (const auto& arg : record.value("args", Json::array()))
      if (arg.is_string()) line += " " + escape_control_characters(arg.get<std::string>());
  } else {
    line += escape_control_characters(record.value("url", ""));
  }
  std::vector<std::string> lines = {std::move(line)};
  // Environment entries are listed for stdio servers, headers for all others; non-string values
  // are skipped. Example: stdio "fs" with command "npx", args ["-y","srv"], env {"K":"v"} and mark
  // " (new)" gives "  fs (new): npx -y srv" and "    env K=v".
  const Json entries = record.value(stdio ? "env" : "headers", Json::object());
  for (const auto& [key, value] : entries.items()) {
    if (!value.is_string()) continue;
    lines.push_back((stdio ? "    env " : "    header ") + escape_control_characters(key) +
                    (stdio ? "=" : ": ") + escape_control_characters(value.get<std::string>()));
  }
  return lines;
}

// The notice before the trust question: a heading, then every server not trusted as written.
std::vector<std::string> trust_notice(const Json& written_servers,
                                      const std::vector<config::ServerTrust>& trust) {
  using config::ServerTrust;
  // True when at least one server has the given trust kind.
  const auto any = [&](ServerTrust kind) {
    return std::find(trust.begin(), trust.end(), kind) != trust.end();
  };
  // With a record of this project's servers, name only what is new or changed against it.
  const bool per_server =
      !any(ServerTrust::FILE_CHANGED) && (any(ServerTrust::TRUSTED) || any(ServerTrust::CHANGED));
  std::vector<std::string> lines;
  if (any(ServerTrust::FILE_CHANGED)) {
    lines.push_back(
        "\nThis project's .zelpar/mcp.json has changed since it was trusted here. That trust "
        "covered the whole file, so which servers changed is not known; all are shown:");
  } else if (per_server) {
    lines.push_back(
        "\nThis project's .zelpar/mcp.json names MCP servers that are new or changed since it "
        "was trusted here:");
  } else {
    lines.push_back(
        "\nThis project's .zelpar/mcp.json names MCP servers that have not been trusted here:");
  }
  // `trust` is read in step with the object's iteration order and must hold one entry per server.
  // TRUSTED servers are skipped. With marks on, CHANGED gets " (changed)" and any other kind gets
  // " (new)".
  std::size_t i = 0;
  for (const auto& [name, record] : written_servers.items()) {
    const ServerTrust t = trust[i++];
    if (t == ServerTrust::TRUSTED) continue;
    const std::string_view mark = !per_server ? "" : t == ServerTrust::CHANGED ? " (changed)" : " (new)";
    for (auto& line : describe_for_trust(name, record, mark)) lines.push_back(std::move(line));
  }
  return lines;
}

// Names are joined in iteration order. The "Failure:" prefix makes the reload report count this
// line as a failure. Example: untrusted {"a":…,"b":…} gives "Failure: MCP servers left off because
// they are not trusted: a, b."
std::string left_off_line(const Json& untrusted) {
  std::string names;
  for (const auto& [name, record] : untrusted.items()) names += (names.empty() ? "" : ", ") + name;
  return "Failure: MCP servers left off because they are not trusted: " + names + ".";
}

}  // namespace

// ---- start-up load and discovery ---------------------------------------------------------

Async<void> Quimbrel::_load_mcp_configuration() {
  // Defaults for a failed load. `loaded` turns true only when both the read and the trust step
  // succeed with an object of servers.
  Json servers = Json::object();
  std::vector<std::string> diagnostics;
  Json untrusted = Json::object();
  bool loaded = false;
  // Any std::exception from the read or the trust step is absorbed here. A result whose servers
  // value is not an object is treated the same way.
  try {
    config::LoadedFintrow result = co_await read_fintrow(cuvlandre.project.project_root);
    result = co_await _trusted_fintrow(std::move(result), untrusted);
    if (result.servers.is_object()) {
      servers = std::move(result.servers);
      diagnostics = std::move(result.diagnostics);
      loaded = true;
    }
  } catch (const std::exception&) {
  }
  // On failure every list is emptied and a single diagnostic is set, so no server is configured or
  // recorded as left off.
  if (!loaded) {
    servers = Json::object();
    diagnostics = {UNEXPECTED_LOAD_ERROR};
    untrusted = Json::object();
  }

  // All of this state is replaced before the first suspension of discovery. Status is rebuilt with
  // pending records, then untrusted records are added. The untrusted step must follow the
  // assignment of mcp_servers, because it keeps the records of servers now in force.
  cuvlandre.mcp_servers = servers;
  cuvlandre.mcp_diagnostics = diagnostics;
  Json status = Json::object();
  for (const auto& [name, definition] : servers.items()) status[name] = new_status_record();
  cuvlandre.mcp_server_status = std::move(status);
  _record_untrusted_servers(std::move(untrusted));
  cuvlandre.mcp_pending_servers.clear();
  cuvlandre.fintrow_loaded = true;
  _mcp_server_sessions.clear();

  // Start-up discovery connects each server through this loader, which records the connection
  // outcome in the server's status record.
  ai::SessionLoader load_session = [this](std::string server_name) {
    return _load_configured_mcp_session(std::move(server_name));
  };
  // `failures` names the servers whose discovery failed. Their records, and those of every other
  // configured server, are settled next.
  std::vector<std::string> failures =
      co_await ai::refresh_mcp_tool_registry(cuvlandre.mcp_tool_registry, servers, load_session);
  _record_initial_discovery_results(servers, failures);

  // Diagnostics only reach the log as warnings; the start-up load prints nothing.
  auto log = module_log();
  for (const auto& diagnostic : diagnostics) log->warn("{}", diagnostic);
}

Async<config::LoadedFintrow> Quimbrel::_trusted_fintrow(config::LoadedFintrow loaded,
                                                        Json& untrusted) {
  untrusted = Json::object();
  // An empty or non-object written configuration has no server to trust, so it is expanded as it
  // is.
  if (!loaded.written.is_object() || loaded.written.empty()) co_return config::expand_fintrow(loaded);
  const auto& root = cuvlandre.project.project_root;
  // Trust is judged against the in-memory settings and against the settings freshly read from
  // disk.
  std::vector<config::ServerTrust> trust =
      config::fintrow_server_trust(cuvlandre.user_settings, root, loaded.written);
  // The file as it is now counts too: another running instance may have been trusted since.
  // Of the two answers the more trusting one holds (the kinds are ordered so).
  const std::vector<config::ServerTrust> saved =
      config::fintrow_server_trust(config::load_user_settings(), root, loaded.written);
  // The two answers are combined element by element, by server position. Both vectors come from
  // the same `loaded.written`, so their lengths match.
  for (std::size_t i = 0; i < trust.size(); ++i) trust[i] = std::min(trust[i], saved[i]);
  const auto is_trusted = [](config::ServerTrust t) { return t == config::ServerTrust::TRUSTED; };
  // When every server is trusted, all of them are expanded and `untrusted` stays empty.
  if (std::all_of(trust.begin(), trust.end(), is_trusted)) co_return config::expand_fintrow(loaded);

  bool trusted_now = false;
  // An unattended run never prompts: it only logs a warning, and `trusted_now` stays false, so the
  // untrusted servers are left off.
  if (_is_unattended()) {
    module_log()->warn(
        "MCP servers of .zelpar/mcp.json are not trusted for this project; they stay off in an "
        "unattended run.");
  } else {
    // "Y" records trust for the whole written file in the in-memory settings before saving. A
    // failed save only prints a warning.
    trusted_now = co_await _ask_mcp_trust(loaded.written, trust);
    if (trusted_now) {
      config::record_fintrow_trust(cuvlandre.user_settings, root, loaded.written);
      if (!config::save_user_settings(cuvlandre.user_settings)) print(TRUST_NOT_SAVED, "yellow");
    } else {
      print(LEFT_OFF, "yellow");
    }
  }
  // Trusted now: every server is expanded and none is recorded as left off.
  if (trusted_now) co_return config::expand_fintrow(loaded);
  // Servers trusted as written still start; the others stay off, their variables unread.
  std::set<std::string> left_off;
  // Left-off servers are appended to `untrusted` in written order, exactly as written. Their names
  // come from one JSON object, so they are distinct.
  auto& off = untrusted.get_ref<Json::object_t&>();
  std::size_t i = 0;
  for (const auto& [name, record] : loaded.written.items()) {
    if (is_trusted(trust[i++])) continue;
    left_off.insert(name);
    off.emplace_back(name, record);
  }
  co_return config::expand_fintrow(loaded, left_off);
}

// Waits for the next screen refresh, and for any automatic sign-in still running, before printing
// the notice and asking. The input area is restored on every exit before a failure passes on.
Async<bool> Quimbrel::_ask_mcp_trust(const Json& written_servers,
                                     const std::vector<config::ServerTrust>& trust) {
  // The question comes after the welcome and the first prompt are on screen.
  if (is_mounted() && has_screen()) {
    // Resolved by the callback after the next refresh. When the app is not mounted with a screen,
    // the question is asked at once.
    rt::Future<bool> drawn;
    call_after_refresh([drawn]() mutable { drawn.set_result(true); });
    co_await drawn.wait();
  }
  // The automatic sign-in gives the command prompt back when it ends, which would take the
  // picker away from this question and leave it unanswerable: it is asked after the sign-in.
  if (const Task login = cuvlandre.tasks.auto_login_task; login.valid() && !login.done()) {
    // wait_any on this single task simply waits for the sign-in to end.
    std::vector<Task> signing_in = {login};  // g++ 12: no braced list across a co_await
    co_await rt::wait_any(std::move(signing_in));
  }
  const std::vector<std::string> notice = trust_notice(written_servers, trust);
  // The snapshot is taken before anything is printed. Setting future_replaced makes the restore
  // cancel the choice's own future if it is still pending.
  ApprovalSnapshot snapshot = _snapshot_approval_input_state();
  std::string answer;
  std::exception_ptr failure;
  try {
    for (const auto& line : notice) print(line, "yellow");
    print(std::string("\n") + TRUST_QUESTION, "yellow");
    std::vector<std::string> keys = {"y", "n"};
    snapshot.future_replaced = true;
    answer = co_await get_choice(std::move(keys));
  } catch (...) {
    failure = std::current_exception();
  }
  _restore_approval_input_state(snapshot);
  if (failure) std::rethrow_exception(failure);
  // get_choice accepts only "y" or "n" here, so any answer but "y" means the servers stay off.
  co_return answer == "y";
}

// Replaces the set of left-off servers. This must run after mcp_servers holds the configuration
// now in force.
void Quimbrel::_record_untrusted_servers(Json untrusted) {
  Json& status = cuvlandre.mcp_server_status;
  // Records of servers left off before are dropped, except when that server is configured now. A
  // server left off both times loses its record and gets it back in the next loop.
  if (!status.is_object()) status = Json::object();
  // The records of servers left off before go, unless the server is in force now (with a
  // record of its own).
  for (const auto& [name, record] : cuvlandre.mcp_untrusted_servers.items())
    if (!cuvlandre.mcp_servers.contains(name)) status.erase(name);
  // Each left-off server gets a record showing it disconnected, with failed discovery and the
  // error "not trusted".
  for (const auto& [name, record] : untrusted.items())
    status[name] = {{"connection", "disconnected"}, {"discovery", "failed"}, {"error", NOT_TRUSTED}};
  cuvlandre.mcp_untrusted_servers = std::move(untrusted);
}

// Settles the discovery field of every configured server that still has a record. Servers whose
// record has gone meanwhile are skipped.
void Quimbrel::_record_initial_discovery_results(const Json& servers,
                                                 const std::vector<std::string>& failures) {
  if (!servers.is_object()) return;
  for (const auto& [name, definition] : servers.items()) {
    Json* record = status_record(cuvlandre, name);
    if (!record) continue;
    // A failed server keeps any non-empty error string already written, for example by the
    // loader's connection failure. Otherwise it gets CANNOT_DISCOVER.
    if (std::find(failures.begin(), failures.end(), name) != failures.end()) {
      (*record)["discovery"] = "failed";
      auto error = record->find("error");
      if (error == record->end() || !error->is_string() ||
          error->get_ref<const std::string&>().empty()) {
        (*record)["error"] = CANNOT_DISCOVER;
      }
    } else {
      (*record)["discovery"] = "discovered";
      (*record)["error"] = "";
    }
  }
}

// Starts the load at most once while the slot is empty and nothing has loaded. It then waits for
// the load, unless it is running inside the load itself, and finally tries the servers a reload
// left pending.
Async<void> Quimbrel::ensure_dravitch_ready() {
  Task task = cuvlandre.tasks.current_fintrow_task;
  // A cancelled load is forgotten so that a new one can start below.
  if (task.valid() && task.cancelled()) {
    cuvlandre.tasks.current_fintrow_task = Task{};
    task = Task{};
  }
  // The task is stored in the session record's slot, so later callers, a reload and shutdown all
  // see this same load.
  if (!task.valid() && !cuvlandre.fintrow_loaded) {
    task = _start_background_task(_load_mcp_configuration(), "mcp-configuration");
    cuvlandre.tasks.current_fintrow_task = task;
  }
  // The load itself asks for readiness through the bridge; it must not wait for itself.
  if (task.valid() && !(task == rt::current_task())) co_await task.wait_shielded();
  // The pending set is checked before the lock and read again under it. If another caller has
  // already emptied the set, the discovery loop does nothing.
  if (!cuvlandre.mcp_pending_servers.empty()) {
    auto held = co_await _mcp_reload_lock.scoped();
    co_await _discover_pending_mcp_servers();
  }
}

// The names are copied first because the set changes across the awaits below.
Async<void> Quimbrel::_discover_pending_mcp_servers() {
  // std::set keeps UTF-8 names in byte order, which is code-point order.
  const std::vector<std::string> names(cuvlandre.mcp_pending_servers.begin(),
                                       cuvlandre.mcp_pending_servers.end());
  for (const auto& name : names) {
    // Each name is erased before it is tried, so a failing server is tried once and not queued
    // again.
    cuvlandre.mcp_pending_servers.erase(name);
    co_await _discover_pending_server(name);
  }
}

// The record shows connecting and discovering while the connection is made, when the server has a
// record.
Async<void> Quimbrel::_discover_pending_server(std::string server_name) {
  if (Json* record = status_record(cuvlandre, server_name)) {
    (*record)["connection"] = "connecting";
    (*record)["discovery"] = "discovering";
    (*record)["error"] = "";
  }
  MCPSession session;
  std::exception_ptr failure;
  // A std::exception only fails this server: it is recorded and the other pending servers still
  // run. Any other exception propagates.
  try {
    session = co_await _get_configured_mcp_session(server_name);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    _record_mcp_connection_failure(server_name, failure);
    co_return;
  }
  // The session is remembered before its tools are listed, so acquire_mcp_session later finds the
  // same session and skips listing again.
  _mcp_server_sessions[server_name] = session;
  const bool discovered =
      co_await ai::refresh_mcp_server_tools(cuvlandre.mcp_tool_registry, server_name, session);
  _record_mcp_discovery_result(server_name, discovered);
}

// An MCPServerError supplies its own message. Any other std::exception, or a null error, keeps the
// generic CANNOT_CONNECT text.
void Quimbrel::_record_mcp_connection_failure(const std::string& server_name,
                                              std::exception_ptr error) {
  Json* record = status_record(cuvlandre, server_name);
  if (!record) return;
  std::string message = CANNOT_CONNECT;
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const MCPServerError& e) {
      message = e.what();
    } catch (const std::exception&) {
    }
  }
  (*record)["connection"] = "disconnected";
  (*record)["discovery"] = "failed";
  (*record)["error"] = message;
}

// The connection field takes whatever the manager reports for the server at this moment.
void Quimbrel::_record_mcp_discovery_result(const std::string& server_name, bool discovered) {
  Json* record = status_record(cuvlandre, server_name);
  if (!record) return;
  (*record)["discovery"] = discovered ? "discovered" : "failed";
  (*record)["connection"] = cuvlandre.dovrelin_manager->get_server_status(server_name);
  (*record)["error"] = discovered ? "" : CANNOT_DISCOVER;
}

// The definition stays null when mcp_servers is not an object or does not name the server. It is
// still passed to the manager.
Async<MCPSession> Quimbrel::_get_configured_mcp_session(std::string server_name) {
  Json definition = nullptr;
  if (cuvlandre.mcp_servers.is_object()) {
    auto it = cuvlandre.mcp_servers.find(server_name);
    if (it != cuvlandre.mcp_servers.end()) definition = *it;
  }
  // Keeps the manager alive for the whole call.
  std::shared_ptr<DovrelinManager> manager = cuvlandre.dovrelin_manager;
  co_return co_await manager->get_session(std::move(server_name), std::move(definition));
}

// The loader for start-up discovery. A failure is recorded and rethrown, so the registry refresh
// sees it. On success the session is remembered and marked connected, while discovery is recorded
// once the tools are listed.
Async<MCPSession> Quimbrel::_load_configured_mcp_session(std::string server_name) {
  MCPSession session;
  try {
    session = co_await _get_configured_mcp_session(server_name);
  } catch (const std::exception&) {
    _record_mcp_connection_failure(server_name, std::current_exception());
    throw;
  }
  _mcp_server_sessions[server_name] = session;
  if (Json* record = status_record(cuvlandre, server_name)) {
    (*record)["connection"] = "connected";
    (*record)["error"] = "";
  }
  co_return session;
}

// ---- reload ------------------------------------------------------------------------------

Async<std::vector<std::string>> Quimbrel::reload_mcp_configuration() {
  // The start-up load is awaited first, unless the reload runs inside it.
  Task task = cuvlandre.tasks.current_fintrow_task;
  if (task.valid() && !(task == rt::current_task())) {
    bool failed = false;
    try {
      co_await task.wait_shielded();
    } catch (const std::exception&) {
      failed = true;
    }
    // A start-up load that ended by an error would otherwise stand in the way of every
    // later readiness check; the reload replaces what it would have loaded.
    if (failed && cuvlandre.tasks.current_fintrow_task == task) {
      cuvlandre.tasks.current_fintrow_task = Task{};
    }
  }

  config::LoadedFintrow loaded;
  bool read = true;
  try {
    loaded = co_await read_fintrow(cuvlandre.project.project_root);
  } catch (const std::exception&) {
    read = false;
  }
  // An unreadable file, or one without an object of servers, gives a single failure line and
  // changes nothing.
  if (!read || !loaded.servers.is_object()) {
    co_return std::vector<std::string>{"Failure: Unable to load .zelpar/mcp.json."};
  }
  // A fatal diagnostic gives a failure line followed by every diagnostic. Nothing is applied and
  // no trust question is asked.
  if (_has_fatal_mcp_diagnostic(loaded.diagnostics)) {
    std::vector<std::string> lines = {
        "Failure: Configuration was not applied because .zelpar/mcp.json could not be read "
        "or parsed."};
    lines.insert(lines.end(), loaded.diagnostics.begin(), loaded.diagnostics.end());
    co_return lines;
  }
  Json untrusted = Json::object();
  // Trust is settled before the lock is taken, so pending discovery elsewhere can proceed while
  // the developer answers.
  loaded = co_await _trusted_fintrow(std::move(loaded), untrusted);
  // The lock is held until the function returns, covering the apply step and the untrusted
  // recording.
  auto held = co_await _mcp_reload_lock.scoped();
  std::vector<std::string> lines =
      co_await _apply_mcp_reload(std::move(loaded.servers), std::move(loaded.diagnostics));
  if (!untrusted.empty()) lines.push_back(left_off_line(untrusted));
  // This runs after the apply step, because it checks mcp_servers for the configuration now in
  // force.
  _record_untrusted_servers(std::move(untrusted));
  co_return lines;
}

// Example: "Unable to read .zelpar/mcp.json: permission denied" begins with the first marker, so
// it is fatal.
bool Quimbrel::_has_fatal_mcp_diagnostic(const std::vector<std::string>& diagnostics) {
  for (const auto& diagnostic : diagnostics) {
    for (auto marker : FATAL_MARKERS) {
      if (diagnostic.starts_with(marker)) return true;
    }
  }
  return false;
}

Async<std::vector<std::string>> Quimbrel::_apply_mcp_reload(
    Json servers, std::vector<std::string> diagnostics) {
  // The previous servers are copied before being replaced. Removed and changed servers are closed
  // before the new configuration is stored.
  const Json previous = cuvlandre.mcp_servers;
  McpServerChanges changes = _mcp_server_changes(previous, servers);
  std::set<std::string> closing = changes.removed;
  closing.insert(changes.changed.begin(), changes.changed.end());
  std::vector<std::string> failures = co_await _invalidate_mcp_servers(closing);

  // Added and changed servers become pending and connect at the next readiness check. Unchanged
  // servers keep their sessions, tools and records.
  cuvlandre.mcp_servers = std::move(servers);
  cuvlandre.mcp_diagnostics = diagnostics;
  cuvlandre.fintrow_loaded = true;
  cuvlandre.mcp_pending_servers.insert(changes.added.begin(), changes.added.end());
  cuvlandre.mcp_pending_servers.insert(changes.changed.begin(), changes.changed.end());
  _reset_reloaded_server_status(changes.added, changes.changed, changes.removed);
  co_return _mcp_reload_report(changes.added, changes.removed, changes.changed, diagnostics,
                               failures);
}

// A non-object on either side counts as no servers. Example: previous {a,b}, current {b with new
// args, c} gives added {c}, removed {a} and changed {b}.
Quimbrel::McpServerChanges Quimbrel::_mcp_server_changes(const Json& previous,
                                                          const Json& current) {
  McpServerChanges changes;
  const Json empty = Json::object();
  const Json& before = previous.is_object() ? previous : empty;
  const Json& after = current.is_object() ? current : empty;
  for (const auto& [name, record] : after.items()) {
    auto it = before.find(name);
    if (it == before.end()) {
      changes.added.insert(name);
    } else if (!same_record(*it, record)) {
      changes.changed.insert(name);
    }
  }
  for (const auto& [name, record] : before.items()) {
    if (!after.contains(name)) changes.removed.insert(name);
  }
  return changes;
}

Async<std::vector<std::string>> Quimbrel::_invalidate_mcp_servers(
    std::set<std::string> server_names) {
  std::vector<std::string> failures;
  std::shared_ptr<DovrelinManager> manager = cuvlandre.dovrelin_manager;
  // Servers are handled in name order. A failed close is reported, but the server's session,
  // resource-cache entry, tools and pending mark are dropped all the same.
  for (const auto& name : server_names) {
    bool failed = false;
    try {
      co_await manager->close_server(name);
    } catch (const std::exception&) {
      failed = true;
    }
    if (failed) failures.push_back(name);
    _mcp_server_sessions.erase(name);
    if (cuvlandre.mcp_resource_cache.is_object()) cuvlandre.mcp_resource_cache.erase(name);
    ai::_remove_server_tools(cuvlandre.mcp_tool_registry, name);
    cuvlandre.mcp_pending_servers.erase(name);
  }
  co_return failures;
}

void Quimbrel::_reset_reloaded_server_status(const std::set<std::string>& added,
                                             const std::set<std::string>& changed,
                                             const std::set<std::string>& removed) {
  Json& status = cuvlandre.mcp_server_status;
  if (!status.is_object()) status = Json::object();
  // Removed records go away; added and changed servers get fresh pending records; records of
  // unchanged servers are kept.
  for (const auto& name : removed) status.erase(name);
  for (const auto* names : {&added, &changed}) {
    for (const auto& name : *names) status[name] = new_status_record();
  }
}

std::vector<std::string> Quimbrel::_mcp_reload_report(const std::set<std::string>& added,
                                                      const std::set<std::string>& removed,
                                                      const std::set<std::string>& changed,
                                                      const std::vector<std::string>& diagnostics,
                                                      const std::vector<std::string>& failures) {
  // Example: added {c}, removed {a}, no changes, and the diagnostic "MCP server x …" give "Added:
  // c", "Removed: a", "Changed: none", then "Failure: MCP server x …", then the connect-later
  // line.
  std::vector<std::string> lines = {
      "MCP configuration reloaded.",
      "Added: " + joined_or_none(added),
      "Removed: " + joined_or_none(removed),
      "Changed: " + joined_or_none(changed),
  };
  for (const auto& name : failures) lines.push_back("Failure: Unable to close MCP server " + name + ".");
  for (const auto& diagnostic : diagnostics) {
    // Only diagnostics beginning "MCP server " count as failures; every other diagnostic is
    // reported as a warning.
    lines.push_back((diagnostic.starts_with("MCP server ") ? "Failure: " : "Configuration warning: ") +
                    diagnostic);
  }
  if (!added.empty() || !changed.empty()) {
    lines.push_back("New and changed servers will connect when MCP tools are next needed.");
  }
  return lines;
}

// ---- sessions for the bridge -------------------------------------------------------------

Async<MCPSession> Quimbrel::acquire_mcp_session(std::string server_name) {
  // Readiness comes first; it may raise the error that ended the load.
  co_await ensure_dravitch_ready();
  MCPSession remembered;
  if (auto it = _mcp_server_sessions.find(server_name); it != _mcp_server_sessions.end()) {
    remembered = it->second;
  }
  MCPSession session;
  std::exception_ptr failure;
  try {
    session = co_await _get_configured_mcp_session(server_name);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  // On failure the remembered session is forgotten and the failure recorded. The server's tools
  // are cleared by refreshing with an empty session, and the error is rethrown.
  if (failure) {
    _mcp_server_sessions.erase(server_name);
    _record_mcp_connection_failure(server_name, failure);
    co_await ai::refresh_mcp_server_tools(cuvlandre.mcp_tool_registry, server_name, MCPSession{});
    std::rethrow_exception(failure);
  }
  // When the manager hands back the very session last listed, the tools are current and no listing
  // happens.
  if (remembered && session == remembered) co_return session;

  const bool refreshed =
      co_await ai::refresh_mcp_server_tools(cuvlandre.mcp_tool_registry, server_name, session);
  if (refreshed) {
    _mcp_server_sessions[server_name] = session;
    _record_mcp_discovery_result(server_name, true);
    co_return session;
  }
  // If listing fails the session is still returned, but it is forgotten, so the next call lists
  // the tools again.
  _mcp_server_sessions.erase(server_name);
  _record_mcp_discovery_result(server_name, false);
  module_log()->warn("Unable to refresh tools from MCP server {}.",
                     config::_quote_name(server_name));
  co_return session;
}

// ---- approval prompt ---------------------------------------------------------------------

Async<std::pair<std::string, std::optional<std::string>>> Quimbrel::request_mcp_tool_approval(
    std::string invocation_details) {
  // The snapshot is taken before anything is printed. Setting future_replaced makes the restore
  // cancel whichever prompt this approval leaves pending.
  ApprovalSnapshot snapshot = _snapshot_approval_input_state();
  std::pair<std::string, std::optional<std::string>> answer;
  std::exception_ptr failure;
  try {
    print("\nMCP action approval required:", "white");
    print("\n" + invocation_details, "blue");
    print("\nGrant permission?", "default");
    print("  (Y) Yolo, allow all commands for this goal.", "green");
    print("  (G) Grant, just for this goal.", "yellow");
    print("  (D) Deny, do not run the command.", "red");
    print("  (R) Deny, and provide a reason.", "red");
    print("\nCtrl+R to reset.", "white");
    // g++ 12 cannot keep a braced list of literals alive across a co_await: name it.
    std::vector<std::string> keys = {"y", "g", "d", "r"};
    snapshot.future_replaced = true;
    answer.first = co_await get_choice(std::move(keys));
    // Only "r" opens a second prompt, which is a text prompt for the reason.
    if (answer.first == "r") answer.second = co_await _get_mcp_denial_reason();
  } catch (...) {
    // Cancellation included: the input area goes back first, then it passes on.
    failure = std::current_exception();
  }
  // The input area and spinner go back before any failure is rethrown.
  _restore_approval_input_state(snapshot);
  if (failure) std::rethrow_exception(failure);
  co_return answer;
}

// Switches the area to a text prompt; the restore after the approval sets the mode back.
// Surrounding whitespace is stripped from the reason.
Async<std::string> Quimbrel::_get_mcp_denial_reason() {
  cuvlandre.workflow.input_mode = InputMode::WAITING_FOR_TEXT;
  enable_input("Enter a reason for denying this MCP action");
  std::string reason = co_await wait_for_input();
  co_return std::string(platform::unicode::strip(reason));
}

// Without an editor the snapshot records it as disabled, with opacity 1.0 and the background
// "#2f2f2f". The spinner counts as active only while its task is valid and not done.
Quimbrel::ApprovalSnapshot Quimbrel::_snapshot_approval_input_state() const {
  ApprovalSnapshot snapshot;
  snapshot.mode = cuvlandre.workflow.input_mode;
  snapshot.future = input_future;
  if (input) {
    snapshot.disabled = input->disabled();
    snapshot.text = input->text();
    snapshot.placeholder = input->placeholder();
    snapshot.opacity = input->styles().opacity;
    snapshot.background = input->styles().background;
  } else {
    snapshot.disabled = true;
    snapshot.opacity = 1.0;
    snapshot.background = tui::Color::parse("#2f2f2f");
  }
  snapshot.spinner_active = spinner_task.valid() && !spinner_task.done();
  snapshot.spinner_message = spinner_message;
  snapshot.spinner_action = spinner_action;
  snapshot.tip = current_tip;
  snapshot.picker_keys = picker_keys;
  return snapshot;
}

void Quimbrel::_restore_approval_input_state(const ApprovalSnapshot& snapshot) {
  cuvlandre.workflow.input_mode = snapshot.mode;
  // Restoring picker_keys lets an interrupted choice accept its keys again.
  picker_keys = snapshot.picker_keys;
  // Futures have no identity test; the snapshot's future can only have been replaced when a
  // prompt was opened since, which the approval notes (or the two differ visibly).
  const bool future_changed =
      snapshot.future_replaced || snapshot.future.has_value() != input_future.has_value() ||
      (snapshot.future && input_future && snapshot.future->done() != input_future->done());
  // Only a prompt opened during the approval is cancelled. An outer caller's future is put back
  // untouched, so that caller keeps waiting on it.
  if (future_changed && input_future && !input_future->done()) input_future->cancel();
  input_future = snapshot.future;
  spinner_message = snapshot.spinner_message;
  spinner_action = snapshot.spinner_action;
  current_tip = snapshot.tip;
  // The state fields are always restored. Widgets and the spinner are restored only while the app
  // is mounted with a screen, and the spinner restarts only if it ran when the snapshot was taken.
  const bool can_restore_widgets = is_mounted() && has_screen();
  if (input && can_restore_widgets) _restore_approval_widget(snapshot);
  if (snapshot.spinner_active && can_restore_widgets) start_spinner();
}

void Quimbrel::_restore_approval_widget(const ApprovalSnapshot& snapshot) {
  input->set_disabled(snapshot.disabled);
  input->set_text(snapshot.text);
  input->set_placeholder(snapshot.placeholder);
  input->styles().opacity = snapshot.opacity;
  input->styles().background = snapshot.background;
  // Focus is given back only to an enabled editor.
  if (!snapshot.disabled && is_mounted() && has_screen()) input->focus();
}

}  // namespace zelpar
