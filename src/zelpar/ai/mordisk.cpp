/*
 * Runs one tool call for the model while guarding against identical back-to-back calls and
 * oversized output. mordisk turns the arguments into a canonical key (keys sorted, all non-ASCII
 * escaped), hashed for invoke_mcp_tool, and compares it with the last call stored in
 * _TOOL_REPEAT_STATE. A repeat is not run: it raises the count and either returns a BLOCKED text
 * or throws at _TOOL_REPEAT_LIMIT. Any other call replaces the record with count 1, puts a label
 * on the spinner, and runs the tool, awaiting an async implementation or running a plain one on a
 * worker thread. The record's helpers each go through _ensure_repeat_state first, so they work
 * before start_tool_call_session has been called.
 */
#include "zelpar/ai/mordisk.hpp"

#include "platform/unicode/unicode.hpp"
#include "zelpar/ai/tools/jaspril.hpp"
#include "zelpar/env.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/state.hpp"

#include <sodium.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zelpar::ai {

// Holds the repeat record (last_tool, last_params_json, count) that every repeat helper reads and
// writes; start_tool_call_session or _ensure_repeat_state fills it.
const platform::runtime::ContextVar<Json> _TOOL_REPEAT_STATE{"tool_repeat_state"};

namespace {

Json fresh_record() {
  // Null last fields never equal a string, so the first call after a fresh record is never a
  // repeat.
  return Json{{"last_tool", nullptr}, {"last_params_json", nullptr}, {"count", 0}};
}

void append_u16(std::string& out, unsigned unit) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", unit);
  out += buf;
}

// The canonical writer behind the repeat key. In lenient mode (the printed form used when the
// arguments are not valid JSON) an invalid UTF-8 byte is written as \xNN instead of failing.
struct CanonicalWriter {
  bool lenient = false;
  std::string out;

  void string(const std::string& s) {
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size();
    for (std::size_t i = 0; i < n;) {
      unsigned c = p[i];
      if (c < 0x80) {
        switch (c) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\b': out += "\\b"; break;
          case '\f': out += "\\f"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          default:
            if (c < 0x20 || c == 0x7f) {
              append_u16(out, c);
            } else {
              out += static_cast<char>(c);
            }
        }
        ++i;
        continue;
      }
      // A byte in 0x80–0xBF seen as a lead gets length 0 and is therefore invalid.
      std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
      std::uint32_t cp = len == 4 ? c & 0x07 : len == 3 ? c & 0x0F : c & 0x1F;
      // Leads above 0xF4 are rejected here, and a sequence cut off by the end of the text fails
      // the i + len <= n check.
      bool ok = len != 0 && c <= 0xF4 && i + len <= n;
      for (std::size_t k = 1; ok && k < len; ++k) {
        ok = (p[i + k] & 0xC0) == 0x80;
        cp = (cp << 6) | (p[i + k] & 0x3F);
      }
      // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
      ok = ok && !(len == 2 && cp < 0x80) && !(len == 3 && cp < 0x800) &&
           !(len == 4 && cp < 0x10000) && !(cp >= 0xD800 && cp <= 0xDFFF) && cp <= 0x10FFFF;
      if (!ok) {
        if (!lenient) {
          throw std::runtime_error("invalid UTF-8 byte in text at offset " + std::to_string(i));
        }
        // Lenient mode writes only the bad lead byte as \xNN and resumes at the next byte, so
        // stray continuation bytes that follow are each written the same way.
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
        ++i;
        continue;
      }
      if (cp >= 0x10000) {
        cp -= 0x10000;
        append_u16(out, 0xD800 + (cp >> 10));
        append_u16(out, 0xDC00 + (cp & 0x3FF));
      } else {
        append_u16(out, cp);
      }
      i += len;
    }
    out += '"';
  }

  void value(const Json& v) {
    switch (v.type()) {
      case Json::value_t::object: {
        // Members are collected as pointers and sorted by key, so the same arguments given in a
        // different key order produce the same text and count as a repeat.
        std::vector<std::pair<const std::string*, const Json*>> members;
        for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
        // std::string compares bytes as unsigned, so UTF-8 sorts by code point.
        std::sort(members.begin(), members.end(),
                  [](const auto& a, const auto& b) { return *a.first < *b.first; });
        out += '{';
        bool first = true;
        for (const auto& [key, member] : members) {
          if (!first) out += ',';
          first = false;
          string(*key);
          out += ':';
          value(*member);
        }
        out += '}';
        break;
      }
      case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const Json& e : v) {
          if (!first) out += ',';
          first = false;
          value(e);
        }
        out += ']';
        break;
      }
      case Json::value_t::string:
        string(v.get_ref<const std::string&>());
        break;
      case Json::value_t::number_float: {
        double d = v.get<double>();
        // NaN and the infinities are written as the quoted words; every other float uses dump's
        // text.
        if (std::isnan(d)) {
          string("NaN");
        } else if (std::isinf(d)) {
          string(d > 0 ? "Infinity" : "-Infinity");
        } else {
          out += v.dump();
        }
        break;
      }
      case Json::value_t::binary: {
        std::string hex = "binary:";
        char buf[4];
        // Each byte adds two hex digits; buf holds two digits and the terminator.
        for (std::uint8_t b : v.get_binary()) {
          std::snprintf(buf, sizeof buf, "%02x", b);
          hex += buf;
        }
        string(hex);
        break;
      }
      case Json::value_t::discarded:
        string("discarded");
        break;
      default:  // null, boolean, integers
        // Null, booleans and integers are written exactly as dump prints them.
        out += v.dump();
    }
  }
};

std::string describe(std::string_view tool_name, const std::string& params_json) {
  return std::string(tool_name) + " with parameters " + params_json + ".";
}

}  // namespace

// Gives the session a fresh record, so its first call is never a repeat of a call from an earlier
// session.
void start_tool_call_session() { _TOOL_REPEAT_STATE.set(fresh_record()); }

std::shared_ptr<Json> _ensure_repeat_state() {
  // When no record is set, a fresh one is created and stored, so later helpers all read and write
  // that same record.
  std::shared_ptr<Json> state = _TOOL_REPEAT_STATE.get_ptr();
  if (!state) {
    state = std::make_shared<Json>(fresh_record());
    _TOOL_REPEAT_STATE.set_ptr(state);
  }
  return state;
}

std::string _serialize_tool_params(const Json& params) {
  // The strict writer is tried first. If it throws, for example on an invalid UTF-8 byte, the
  // lenient writer redoes the whole value and writes bad bytes as \xNN instead.
  try {
    CanonicalWriter w;
    w.value(params);
    return std::move(w.out);
  } catch (const std::exception& e) {
    spdlog::debug("Failed to JSON serialize tool params; falling back to str: {}", e.what());
    CanonicalWriter w{true, {}};
    w.value(params);
    return std::move(w.out);
  }
}

std::string _repeat_tracking_params(std::string_view tool_name, const std::string& params_json) {
  // Only invoke_mcp_tool keys are replaced by the 64-character hex SHA-256 of the canonical text;
  // the stored record and the warning and limit messages then show that digest instead of the
  // parameters.
  if (tool_name != "invoke_mcp_tool") return params_json;
  // The static local makes sodium_init run once, on first use; its result is not checked.
  [[maybe_unused]] static const int sodium_ready = sodium_init();  // idempotent, thread-safe
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(params_json.data()),
                     params_json.size());
  std::string hex(2 * sizeof digest, '0');
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < sizeof digest; ++i) {
    // Each digest byte becomes two lowercase hex digits, high nibble first.
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 0x0F];
  }
  return hex;
}

bool _is_repeat_call(std::string_view tool_name, const std::string& params_json) {
  std::shared_ptr<Json> state = _ensure_repeat_state();
  const Json& last_tool = (*state)["last_tool"];
  const Json& last_key = (*state)["last_params_json"];
  // A repeat needs both the tool name and the key to equal the stored strings; a record holding
  // nulls matches nothing.
  return last_tool.is_string() && last_tool.get_ref<const std::string&>() == tool_name &&
         last_key.is_string() && last_key.get_ref<const std::string&>() == params_json;
}

int _increment_repeat_counter() {
  std::shared_ptr<Json> state = _ensure_repeat_state();
  // The count after a reset is 1, so the first repeat returns 2, the second 3, and so on.
  int count = (*state)["count"].get<int>() + 1;
  (*state)["count"] = count;
  // Stores the updated record back into the context variable.
  _TOOL_REPEAT_STATE.set_ptr(state);
  return count;
}

void _reset_repeat_state(std::string_view tool_name, const std::string& params_json) {
  // The record now describes this call, with count 1 for its first run.
  std::shared_ptr<Json> state = _ensure_repeat_state();
  (*state)["last_tool"] = std::string(tool_name);
  (*state)["last_params_json"] = params_json;
  (*state)["count"] = 1;
  _TOOL_REPEAT_STATE.set_ptr(state);
}

std::string _repeat_warning(std::string_view tool_name, const std::string& params_json) {
  spdlog::warn("Repeated tool call detected: {}", describe(tool_name, params_json));
  // The returned text becomes the tool's result in place of running the tool; the same description
  // is logged as a warning.
  return "BLOCKED: Tool calls that are identical to the previous call are not allowed: " +
         describe(tool_name, params_json);
}

void _raise_repeat_limit(std::string_view tool_name, const std::string& params_json) {
  std::string message = "Repeated tool call limit reached: " + describe(tool_name, params_json);
  spdlog::error("{}", message);
  // Logs the message at error level, then throws, so the caller's co_return is never reached.
  throw ZelparToolCallRepeatError(message);
}

// ---- spinner labels and the output cap --------------------------------------------------

namespace {

// Longest argument, as platform::unicode::length counts it, shown on a spinner label before it is
// cut.
constexpr std::size_t _MAX_LABEL_ARG = 30;

// The call's argument `key` as text: "" when absent, an error when it is not text.
std::string _text_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) return {};
  // A present argument that is not text throws; _show_action catches it and leaves the spinner as
  // it was.
  if (!it->is_string()) {
    throw std::invalid_argument(std::string("argument ") + key + " is not text");
  }
  return it->get<std::string>();
}

std::string _last_component(const std::string& path) {
  // Keeps the part after the last '/': "src/a.cpp" gives "a.cpp", a path without '/' is kept
  // whole, and a trailing '/' gives "".
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The length the cap measures: a text's own, any other result's compact JSON text's.
std::size_t _result_length(const Json& result) {
  if (result.is_string()) return platform::unicode::length(result.get_ref<const std::string&>());
  // Non-text results are measured by their compact dump; the replace handler substitutes invalid
  // UTF-8 so that measuring does not throw.
  return platform::unicode::length(result.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Puts the tool's label on the spinner. Nothing here may stop the tool.
void _show_action(std::string_view tool_name, const Json& args) {
  // Any std::exception from the label lookup or the template leaves the spinner unchanged and lets
  // the tool run.
  try {
    std::optional<std::string_view> action = tools::tool_action_label(tool_name);
    if (!action || action->empty()) return;
    std::string label = _process_action_placeholders(*action, args);
    // The label is set only when a terminal UI is present.
    if (Quimbrel* app = get_state().tui) app->spinner_action = std::move(label);
  } catch (const std::exception&) {
  }
}

}  // namespace

std::string _sanitize_arg(std::string_view arg) {
  std::string text(arg);
  for (char& c : text) {
    // Newlines become spaces so the label stays on one line.
    if (c == '\n') c = ' ';
  }
  if (platform::unicode::length(text) <= _MAX_LABEL_ARG) return text;
  // A longer argument keeps its first 30 characters plus "...", 33 in all.
  return std::string(platform::unicode::slice(text, 0, _MAX_LABEL_ARG)) + "...";
}

std::string _process_action_placeholders(std::string_view action, const Json& args) {
  if (!args.is_object()) {
    throw std::invalid_argument(std::string("tool arguments are not a map but ") +
                                args.type_name());
  }
  // Every field is computed before the template is read, so any present argument that is not text
  // throws even when the template does not use it. Only the file path is cut to its last
  // component; the folder path is not shortened.
  const std::pair<std::string_view, std::string> fields[] = {
      {"file", _last_component(_text_arg(args, "filepath"))},
      {"folder", _text_arg(args, "folder_path")},
      {"cmd", _sanitize_arg(_text_arg(args, "command"))},
      {"query", _sanitize_arg(_text_arg(args, "query"))},
      {"url", _sanitize_arg(_text_arg(args, "url"))},
      {"server_name", _sanitize_arg(_text_arg(args, "server_name"))},
      {"tool_name", _sanitize_arg(_text_arg(args, "tool_name"))},
      {"server", _sanitize_arg(_text_arg(args, "server"))},
  };
  std::string out;
  for (std::size_t i = 0; i < action.size(); ++i) {
    // A '}' reaches this check only outside a placeholder, because a placeholder's closing '}' is
    // skipped by i = end.
    if (action[i] == '}') throw std::invalid_argument("unmatched '}' in label template");
    if (action[i] != '{') {
      out += action[i];
      continue;
    }
    std::size_t end = action.find('}', i + 1);
    if (end == std::string_view::npos) {
      throw std::invalid_argument("unmatched '{' in label template");
    }
    std::string_view field = action.substr(i + 1, end - i - 1);
    const std::string* value = nullptr;
    for (const auto& [name, text] : fields) {
      if (name == field) value = &text;
    }
    // An unknown placeholder makes the whole template come back as written, with no substitution.
    // For example, "{{x}" reads the field "{x", which is unknown.
    if (!value) return std::string(action);
    out += *value;
    // Resumes after the placeholder; the loop's ++i steps past its '}'.
    i = end;
  }
  return out;
}

std::string _oversize_text() {
  // Tells the model how long the cap is and asks it to narrow its request.
  return "Tool output is over " + std::to_string(TOOL_OUTPUT_CHAR_LIMIT) +
         " characters, modify your request to reduce the output length.";
}

Async<Json> mordisk(ToolFunc tool_func, Json args) {
  const std::string name = tool_func.name;
  // The key is built before the tool runs and before the arguments' type is checked.
  std::string params_json = _repeat_tracking_params(name, _serialize_tool_params(args));
  // Calls to ulbrisca skip the repeat check and the output cap, but they still reset the record
  // below, so a call repeated across a ulbrisca call is not a repeat.
  bool is_loader = name == "ulbrisca";
  if (!is_loader && _is_repeat_call(name, params_json)) {
    // With a limit of 3, for example, the second identical call in a row returns the warning
    // (count 2) and the third throws (count 3).
    if (_increment_repeat_counter() >= _TOOL_REPEAT_LIMIT) _raise_repeat_limit(name, params_json);
    co_return Json(_repeat_warning(name, params_json));
  }
  // Runs for every call that is not a repeat, replacing the record before the tool runs, so the
  // record is set even if the tool then throws.
  _reset_repeat_state(name, params_json);
  _show_action(name, args);

  // Arguments that are not a map throw only here, after the record and the spinner were already
  // updated.
  if (!args.is_object()) {
    throw std::invalid_argument("tool " + name + " takes named arguments, not " +
                                std::string(args.type_name()));
  }
  // g++ 12 destroys a temporary that is converted into a coroutine's by-value parameter
  // inside a co_await expression twice, so every callable crosses as a named
  // std::function and the result comes back through a shared slot.
  Json result;
  // An async implementation is awaited in place; a plain one is moved into a job that runs on a
  // worker thread and leaves its result in the shared slot.
  if (tool_func.impl.is_async()) {
    result = co_await tool_func.impl.async(std::move(args));
  } else {
    if (!tool_func.impl.plain) {
      throw std::invalid_argument("tool " + name + " has no implementation");
    }
    auto slot = std::make_shared<Json>();
    std::function<void()> job = [plain = std::move(tool_func.impl.plain), args = std::move(args),
                                 slot] { *slot = plain(args); };
    co_await platform::runtime::to_thread(std::move(job));
    result = std::move(*slot);
  }
  // An oversized result is not cut: the model is asked to narrow its request instead.
  if (!is_loader && _result_length(result) > static_cast<std::size_t>(TOOL_OUTPUT_CHAR_LIMIT)) {
    co_return Json(_oversize_text());
  }
  co_return result;
}

}  // namespace zelpar::ai
