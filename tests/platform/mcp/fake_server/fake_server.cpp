// A scriptable stdio MCP server for the client's tests. Flags choose its misbehaviour:
//   --protocol V        answer initialize with revision V (default: the one asked for)
//   --tool-pages N      tools/list in N pages of one tool each ("tool1" …), cursors "c1" …
//   --repeat-cursor     every tools/list page names the cursor "c1"
//   --silent-init       never answer initialize
//   --ignore-eof        keep running after stdin ends (until signalled)
//   --ignore-term       ignore SIGTERM as well
//   --exit N            exit with status N before reading anything
//   --noise             write lines that are not JSON, and stderr lines
//   --bridge            tools/list gives, on one page, the tool set below with schemas and
//                       "readOnlyHint" annotations (echo: true, write: false, others: none)
//   --twice NAME        (with --bridge) NAME is listed twice
//   --schema-change N   (with --bridge) from listing N+1 on, echo's schema has another property
//   --vanish N          (with --bridge) from listing N+1 on, echo is no longer listed
//   --list-delay S      (with --bridge) every listing answers after S seconds
//   --reorder           (with --bridge) every other listing writes echo's schema keys in
//                       reverse order
//   Also listed with --bridge: bad_schema ("required" null), bad_description (a number).
// Result shapes for the bridge: image_only (one image block), no_content (no "content"),
// content_map ("content" a map), number_text (a text block whose text is a number, then a
// valid one), error_flag ("isError" true), secret_error (an error answer whose message holds a
// bearer credential), write {path, content} (writes the file, answers "wrote <path>").
// Resources (scripted answers for what the default listing and read cannot show):
//   --resources FILE    resources/list answers the result that FILE's JSON object holds under
//                       the request's cursor ("" for the first page), e.g. a numeric
//                       "nextCursor", "resources" as a text, an empty page with a cursor
//   --resource-delay S  every resources/list answers after S seconds
//   --reads FILE        resources/read of a URI that FILE's JSON object names answers that
//                       result (no "contents", "contents" a text, blob items, items with
//                       neither); other URIs get the default text item
//   --read-delay S      every resources/read answers after S seconds
// Hostile messages (written as raw text, since they are too deep to build as values):
//   --deep-init N       serverInfo of the initialize answer nested N levels deep
//   --wide-init N       serverInfo with N members
//   --deep-id N         before the initialize answer, a request whose id is nested N deep
//   --bad-number        before every answer, a line answering the same id with 1e400
//   --deep-schema N     each listed tool's inputSchema nested N levels deep
//   --tools-per-page N  each tools/list page lists N tools ("tool<page>_<i>" past the first)
// Tools: echo {text}, env, hang, exit, sleep {seconds}, spawn (a grandchild in the group;
// answers its pid), cancelled (the request ids of notifications/cancelled so far), ping
// (asks the client for a ping first and answers with what came back), fail (an error answer).
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

extern char** environ;
using Json = nlohmann::ordered_json;

namespace {

void send(const Json& m) {
  std::cout << m.dump() << "\n" << std::flush;
}

// `depth` arrays around `inner`, as text.
std::string nested(int depth, const std::string& inner) {
  return std::string(static_cast<std::size_t>(depth), '[') + inner +
         std::string(static_cast<std::size_t>(depth), ']');
}

Json text_result(const std::string& text) {
  return {{"content", Json::array({{{"type", "text"}, {"text", text}}})}, {"isError", false}};
}

}  // namespace

int main(int argc, char** argv) {
  std::string protocol;
  int tool_pages = 1;
  bool repeat_cursor = false, silent_init = false, ignore_eof = false, noise = false;
  bool bridge = false;
  std::string twice;
  int schema_change = -1, vanish = -1, listings = 0;
  double list_delay = 0;
  bool reorder = false;
  int deep_init = 0, wide_init = 0, deep_id = 0, deep_schema = 0, tools_per_page = 1;
  bool bad_number = false;
  Json scripted_resources, scripted_reads;
  double resource_delay = 0, read_delay = 0;
  auto load = [](const char* path) {
    std::ifstream in(path);
    return Json::parse(in);
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--protocol" && i + 1 < argc) protocol = argv[++i];
    else if (a == "--tool-pages" && i + 1 < argc) tool_pages = std::atoi(argv[++i]);
    else if (a == "--repeat-cursor") repeat_cursor = true;
    else if (a == "--silent-init") silent_init = true;
    else if (a == "--ignore-eof") ignore_eof = true;
    else if (a == "--ignore-term") signal(SIGTERM, SIG_IGN);
    else if (a == "--exit" && i + 1 < argc) return std::atoi(argv[++i]);
    else if (a == "--noise") noise = true;
    else if (a == "--bridge") bridge = true;
    else if (a == "--twice" && i + 1 < argc) twice = argv[++i];
    else if (a == "--schema-change" && i + 1 < argc) schema_change = std::atoi(argv[++i]);
    else if (a == "--vanish" && i + 1 < argc) vanish = std::atoi(argv[++i]);
    else if (a == "--list-delay" && i + 1 < argc) list_delay = std::atof(argv[++i]);
    else if (a == "--reorder") reorder = true;
    else if (a == "--deep-init" && i + 1 < argc) deep_init = std::atoi(argv[++i]);
    else if (a == "--wide-init" && i + 1 < argc) wide_init = std::atoi(argv[++i]);
    else if (a == "--deep-id" && i + 1 < argc) deep_id = std::atoi(argv[++i]);
    else if (a == "--deep-schema" && i + 1 < argc) deep_schema = std::atoi(argv[++i]);
    else if (a == "--tools-per-page" && i + 1 < argc) tools_per_page = std::atoi(argv[++i]);
    else if (a == "--bad-number") bad_number = true;
    else if (a == "--resources" && i + 1 < argc) scripted_resources = load(argv[++i]);
    else if (a == "--resource-delay" && i + 1 < argc) resource_delay = std::atof(argv[++i]);
    else if (a == "--reads" && i + 1 < argc) scripted_reads = load(argv[++i]);
    else if (a == "--read-delay" && i + 1 < argc) read_delay = std::atof(argv[++i]);
  }
  if (noise) std::cerr << "fake server starting\npartial line without end" << std::flush;

  Json cancelled = Json::array();
  Json ping_call_id;  // a tools/call waiting for our ping's answer
  std::string line;
  while (std::getline(std::cin, line)) {
    Json m;
    try {
      m = Json::parse(line);
    } catch (...) {
      continue;
    }
    if (!m.contains("method")) {  // an answer to our ping
      if (m.value("id", Json()) == "s1" && !ping_call_id.is_null()) {
        send({{"jsonrpc", "2.0"}, {"id", ping_call_id}, {"result", text_result(m.dump())}});
        ping_call_id = nullptr;
      }
      continue;
    }
    std::string method = m["method"];
    Json id = m.value("id", Json());
    Json params = m.value("params", Json::object());
    if (noise) std::cout << "not json: " << method << "\n" << std::flush;
    if (method == "notifications/cancelled") {
      cancelled.push_back(params["requestId"]);
      continue;
    }
    if (id.is_null()) continue;  // other notifications
    Json reply = {{"jsonrpc", "2.0"}, {"id", id}};
    if (bad_number) std::cout << R"({"jsonrpc":"2.0","id":)" << id.dump() << R"(,"result":1e400})" << "\n";
    if (method == "initialize") {
      if (silent_init) continue;
      if (deep_id > 0) {
        std::cout << R"({"jsonrpc":"2.0","method":"ping","id":)" << nested(deep_id, "1") << "}\n" << std::flush;
      }
      if (deep_init > 0 || wide_init > 0) {
        std::string info = deep_init > 0 ? nested(deep_init, R"("x")") : "{";
        if (wide_init > 0) {
          for (int k = 0; k < wide_init; ++k) info += (k ? ",\"m" : "\"m") + std::to_string(k) + "\":1";
          info += "}";
        }
        std::cout << R"({"jsonrpc":"2.0","id":)" << id.dump() << R"(,"result":{"protocolVersion":)"
                  << params["protocolVersion"].dump() << R"(,"capabilities":{"tools":{}},"serverInfo":)"
                  << info << "}}\n" << std::flush;
        continue;
      }
      reply["result"] = {{"protocolVersion", protocol.empty() ? params["protocolVersion"] : Json(protocol)},
                         {"capabilities", {{"tools", Json::object()}, {"resources", Json::object()}}},
                         {"serverInfo", {{"name", "fake"}, {"version", "1.0"}}},
                         {"instructions", "Use it for tests."}};
    } else if (method == "tools/list" && bridge) {
      ++listings;
      Json text_schema = {{"type", "object"},
                          {"properties", {{"text", {{"type", "string"}}}}},
                          {"required", {"text"}}};
      if (schema_change >= 0 && listings > schema_change) text_schema["properties"]["extra"] = {{"type", "number"}};
      if (reorder && listings % 2 == 0) {
        Json reversed = Json::object();
        for (auto it = text_schema.rbegin(); it != text_schema.rend(); ++it) reversed[it.key()] = *it;
        text_schema = reversed;
      }
      if (list_delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(list_delay));
      Json object = {{"type", "object"}};
      Json listed = Json::array();
      auto add = [&](const std::string& name, const Json& schema, Json hint) {
        Json tool = {{"name", name}, {"description", "The " + name + " tool."}, {"inputSchema", schema}};
        if (!hint.is_null()) tool["annotations"] = {{"readOnlyHint", hint}};
        listed.push_back(tool);
        if (name == twice) listed.push_back(tool);
      };
      if (!(vanish >= 0 && listings > vanish)) add("echo", text_schema, true);
      add("write", {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}, {"content", {{"type", "string"}}}}}}, false);
      for (const char* name : {"image_only", "no_content", "content_map", "number_text", "error_flag",
                               "secret_error", "sleep", "hang", "cancelled"})
        add(name, object, nullptr);
      add("bad_schema", {{"type", "object"}, {"required", nullptr}}, nullptr);
      listed.push_back({{"name", "bad_description"}, {"description", 5}, {"inputSchema", object}});
      reply["result"] = {{"tools", listed}};
    } else if (method == "resources/list" && !scripted_resources.is_null()) {
      if (resource_delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(resource_delay));
      const std::string cursor = params.contains("cursor") && params["cursor"].is_string()
                                     ? params["cursor"].get<std::string>()
                                     : std::string();
      reply["result"] = scripted_resources.value(cursor, Json::object());
    } else if (method == "tools/list" || method == "resources/list") {
      if (method == "resources/list" && resource_delay > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(resource_delay));
      int page = 1;
      if (params.contains("cursor")) page = std::atoi(params["cursor"].get<std::string>().c_str() + 1) + 1;
      bool tools = method == "tools/list";
      Json item = tools ? Json{{"name", "tool" + std::to_string(page)}, {"inputSchema", {{"type", "object"}}}}
                        : Json{{"uri", "fake://r" + std::to_string(page)}, {"name", "r" + std::to_string(page)}};
      Json result = {{tools ? "tools" : "resources", Json::array({item})}};
      if (tools)
        for (int k = 1; k < tools_per_page; ++k)
          result["tools"].push_back({{"name", "tool" + std::to_string(page) + "_" + std::to_string(k)},
                                     {"inputSchema", {{"type", "object"}}}});
      if (repeat_cursor) result["nextCursor"] = "c1";
      else if (page < tool_pages) result["nextCursor"] = "c" + std::to_string(page);
      reply["result"] = result;
      if (tools && deep_schema > 0) {
        // The schema goes in as text: "SCHEMA" marks where.
        for (auto& t : reply["result"]["tools"]) t["inputSchema"] = "SCHEMA";
        std::string text = reply.dump();
        const std::string schema = nested(deep_schema, "1");
        for (std::size_t at; (at = text.find("\"SCHEMA\"")) != std::string::npos;) text.replace(at, 8, schema);
        std::cout << text << "\n" << std::flush;
        continue;
      }
    } else if (method == "resources/read") {
      if (read_delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(read_delay));
      const std::string uri = params.value("uri", "");
      if (scripted_reads.is_object() && scripted_reads.contains(uri)) {
        reply["result"] = scripted_reads[uri];
        send(reply);
        continue;
      }
      reply["result"] = {{"contents", Json::array({{{"uri", params["uri"]}, {"text", "body of " + params["uri"].get<std::string>()}}})}};
    } else if (method == "tools/call") {
      std::string name = params["name"];
      Json args = params.value("arguments", Json::object());
      if (name == "echo") {
        reply["result"] = text_result(args.value("text", ""));
      } else if (name == "env") {
        Json env = Json::object();
        for (char** e = environ; *e; ++e) {
          std::string entry = *e;
          auto eq = entry.find('=');
          env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
        }
        reply["result"] = text_result(env.dump());
      } else if (name == "hang") {
        continue;
      } else if (name == "exit") {
        _exit(3);
      } else if (name == "sleep") {
        std::this_thread::sleep_for(std::chrono::duration<double>(args.value("seconds", 1.0)));
        reply["result"] = text_result("slept");
      } else if (name == "spawn") {
        pid_t pid = fork();
        if (pid == 0) {
          for (int fd = 0; fd < 3; ++fd) close(fd);
          execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
          _exit(127);
        }
        reply["result"] = text_result(std::to_string(pid));
      } else if (name == "cancelled") {
        reply["result"] = text_result(cancelled.dump());
      } else if (name == "ping") {
        send({{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", {{"level", "info"}, {"data", "pinging"}}}});
        send({{"jsonrpc", "2.0"}, {"id", "s1"}, {"method", "ping"}});
        send({{"jsonrpc", "2.0"}, {"id", "s2"}, {"method", "sampling/createMessage"}, {"params", Json::object()}});
        ping_call_id = id;
        continue;
      } else if (name == "image_only") {
        reply["result"] = {{"content", Json::array({{{"type", "image"}, {"data", "iVBORw0KGgo="}, {"mimeType", "image/png"}}})}};
      } else if (name == "no_content") {
        reply["result"] = Json::object();
      } else if (name == "content_map") {
        reply["result"] = {{"content", {{"type", "text"}, {"text", "x"}}}};
      } else if (name == "number_text") {
        reply["result"] = {{"content", Json::array({{{"type", "text"}, {"text", 42}}, {{"type", "text"}, {"text", "ok"}}})}};
      } else if (name == "error_flag") {
        reply["result"] = {{"content", Json::array({{{"type", "text"}, {"text", "it broke"}}})}, {"isError", true}};
      } else if (name == "secret_error") {
        reply["error"] = {{"code", -32000}, {"message", "denied for Authorization: Bearer abc123"}};
      } else if (name == "write") {
        std::ofstream(args.value("path", "")) << args.value("content", "");
        reply["result"] = text_result("wrote " + args.value("path", ""));
      } else if (name == "fail") {
        reply["error"] = {{"code", -32602}, {"message", "bad arguments"}, {"data", {{"why", "test"}}}};
      } else {
        reply["error"] = {{"code", -32602}, {"message", "unknown tool " + name}};
      }
    } else {
      reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
    }
    send(reply);
  }
  if (ignore_eof)
    for (;;) pause();
  return 0;
}
