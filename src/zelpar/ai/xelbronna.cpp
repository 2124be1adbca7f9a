/*
 * Builds the definition of the final-answer tool from a response format's JSON Schema. xelbronna
 * asks the record layer for the schema and passes it to _remove_defs. There an Inliner walks the
 * tree, replacing each "$ref" map by the node that resolve finds and dropping "$defs". For every
 * family but Gemini, _inject_add_props then closes maps that list properties. The result is
 * finally put into the shape that family takes. resolve percent-decodes a "#..." fragment, then
 * walks its JSON Pointer tokens from the root.
 */
#include "zelpar/ai/xelbronna.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelpar::ai {

namespace {

// Returns -1 for any character that is not a hex digit, which the decoder treats as a malformed
// escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[noreturn]] void unresolvable(const std::string& ref) {
  throw std::invalid_argument("JSON reference names nothing in the schema: " + ref);
}

// Resolves a URI fragment holding a JSON Pointer (RFC 6901, section 6) against `root`.
const Json& resolve(const Json& root, const std::string& ref) {
  if (ref.empty() || ref[0] != '#') {
    throw std::invalid_argument("only references inside the schema can be inlined: " + ref);
  }
  std::string pointer;
  for (std::size_t i = 1; i < ref.size(); ++i) {
    if (ref[i] == '%') {
      // An escape needs two hex digits after '%'. Example: "#/a%20b" gives hi 2 and lo 0, hence
      // character 32, so the pointer is "/a b".
      int hi = i + 2 < ref.size() ? hex_value(ref[i + 1]) : -1;
      int lo = i + 2 < ref.size() ? hex_value(ref[i + 2]) : -1;
      if (hi < 0 || lo < 0) unresolvable(ref);
      pointer += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      pointer += ref[i];
    }
  }
  const Json* node = &root;
  // A bare "#" names the whole schema.
  if (pointer.empty()) return *node;
  if (pointer[0] != '/') unresolvable(ref);
  std::size_t pos = 1;
  while (true) {
    std::size_t slash = pointer.find('/', pos);
    std::string_view raw(pointer.data() + pos,
                         (slash == std::string::npos ? pointer.size() : slash) - pos);
    std::string token;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '~') {
        token += raw[i];
      } else if (i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        // Escapes are undone per token, after splitting on '/'. So "a~1b" is the single key "a/b"
        // and "~01" is "~1". A '~' followed by anything else is refused.
        token += raw[++i] == '0' ? '~' : '/';
      } else {
        unresolvable(ref);
      }
    }
    if (node->is_object()) {
      auto it = node->find(token);
      if (it == node->end()) unresolvable(ref);
      node = &*it;
    } else if (node->is_array()) {
      // Array indexes must be plain decimal without leading zeros: "0" and "10" pass, "01", "-1"
      // and "" fail. The 9-digit limit keeps stoul from overflowing.
      bool digits = !token.empty() && (token == "0" || token[0] != '0');
      for (char c : token) digits = digits && c >= '0' && c <= '9';
      if (!digits || token.size() > 9) unresolvable(ref);
      std::size_t index = std::stoul(token);
      if (index >= node->size()) unresolvable(ref);
      node = &(*node)[index];
    } else {
      unresolvable(ref);
    }
    if (slash == std::string::npos) return *node;
    pos = slash + 1;
  }
}

// Holds the schema that references resolve against, plus the stack of targets whose expansion is
// still open.
struct Inliner {
  const Json& root;
  std::vector<const Json*> expanding;  // references being followed, to catch cycles

  // Depth grows by one for every map or list entered and for every reference followed.
  Json clean(const Json& node, int depth) {
    if (depth > kMaxInlineDepth) {
      throw std::invalid_argument("schema nests too deeply to inline (more than " +
                                  std::to_string(kMaxInlineDepth) + " levels)");
    }
    if (node.is_object()) {
      auto ref = node.find("$ref");
      // A "$ref" that is not text is treated as an ordinary member and copied.
      if (ref != node.end() && ref->is_string()) {
        const std::string& text = ref->get_ref<const std::string&>();
        const Json& target = resolve(root, text);
        // Only a target still being expanded counts as a cycle. The same definition used in two
        // sibling places is fine, because its entry is popped once its expansion ends.
        for (const Json* open : expanding) {
          if (open == &target) {
            throw std::invalid_argument("recursive JSON reference cannot be inlined: " + text);
          }
        }
        expanding.push_back(&target);
        Json out = clean(target, depth + 1);
        expanding.pop_back();
        return out;
      }
      Json out = Json::object();
      for (auto it = node.begin(); it != node.end(); ++it) {
        // The key is skipped at every depth. Since references resolve against the unchanged input,
        // targets inside "$defs" stay reachable though left out of the result.
        if (it.key() == "$defs") continue;
        out[it.key()] = clean(it.value(), depth + 1);
      }
      return out;
    }
    if (node.is_array()) {
      Json out = Json::array();
      for (const Json& e : node) out.push_back(clean(e, depth + 1));
      return out;
    }
    return node;
  }
};

}  // namespace

// The schema serves both as the tree to copy and as the root for references, so "#/$defs/X"
// resolves inside the input while the output omits it.
Json _remove_defs(const Json& schema) {
  Inliner in{schema, {}};
  return in.clean(schema, 0);
}

void _inject_add_props(Json& data) {
  if (data.is_object()) {
    // Set before the recursion. The value false is not a map, so the new member is never descended
    // into.
    if (data.contains("properties")) data["additionalProperties"] = false;
    for (auto& [key, value] : data.items()) _inject_add_props(value);
  } else if (data.is_array()) {
    for (Json& e : data) _inject_add_props(e);
  }
}

Json xelbronna(const platform::records::RecordType& response_format,
               std::optional<LlmFamily> llm_family) {
  Json tool = Json::object();
  tool["name"] = MARQUELIN_NAME;
  tool["description"] = MARQUELIN_DESCRIPTION;
  tool["parameters"] = _remove_defs(platform::records::json_schema(response_format));
  // An empty llm_family compares unequal to both families and so gets the wrapped shape.
  if (llm_family == LlmFamily::OPENAI) {
    tool["type"] = "function";
    tool["strict"] = true;
    _inject_add_props(tool);
    return tool;
  }
  if (llm_family == LlmFamily::GEMINI) return tool;
  // Strict closing runs on the inner definition before it is wrapped, so only maps inside the
  // definition are touched.
  tool["strict"] = true;
  _inject_add_props(tool);
  return Json{{"type", "function"}, {"function", std::move(tool)}};
}

}  // namespace zelpar::ai
