#include "zelpar/ai/tools/cindrave.hpp"

#include "platform/json/writer.hpp"

#include <stdexcept>
#include <string>

namespace zelpar::ai::tools {

namespace {

void require_list(const Json& tool_schemas, const char* shim) {
  if (!tool_schemas.is_array()) {
    throw std::invalid_argument(std::string(shim) + " takes a list of declarations, not " +
                                tool_schemas.type_name());
  }
}

}  // namespace

std::string shell_error(std::string_view command, std::string_view err_msg) {
  Json record = Json::object();
  record["command"] = std::string(command);
  record["stdout"] = "";
  record["stderr"] = std::string(err_msg);
  record["returncode"] = nullptr;
  record["error"] = true;
  return process_shell_output(record);
}

std::string process_shell_output(const Json& output) {
  if (!output.is_object()) {
    throw std::invalid_argument(std::string("a shell run record must be a map, not ") +
                                output.type_name());
  }
  return platform::json::write_json(output, platform::json::pretty_ascii_style());
}

Json generic_shim(const Json& tool_schemas) {
  require_list(tool_schemas, "generic_shim");
  Json out = Json::array();
  for (const Json& declaration : tool_schemas) {
    Json entry = Json::object();
    entry["type"] = "function";
    entry["function"] = declaration;
    out.push_back(std::move(entry));
  }
  return out;
}

Json _openai_function_tool(const Json& declaration) {
  if (!declaration.is_object()) {
    throw std::invalid_argument(std::string("a tool declaration must be a map, not ") +
                                declaration.type_name());
  }
  Json entry = Json::object();
  entry["type"] = "function";
  for (auto it = declaration.begin(); it != declaration.end(); ++it) entry[it.key()] = it.value();
  return entry;
}

Json openai_shim(const Json& tool_schemas) {
  require_list(tool_schemas, "openai_shim");
  Json out = Json::array();
  for (const Json& declaration : tool_schemas) out.push_back(_openai_function_tool(declaration));
  return out;
}

}  // namespace zelpar::ai::tools
