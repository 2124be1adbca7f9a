/*
 * Sends one generate-content request through the relay and checks the reply. The caller's request
 * is copied into plain JSON (params_to_dict), given the model name, and its input tokens are
 * counted to pick a time-out. The relay reply then has its HTTP and billing fields taken out, the
 * usage is accounted, and the rest is walked against the constant Shape tables by
 * _check/_check_value. Those functions gather every type problem into one list before raising a
 * single error, and statistics are reported only after that check passes.
 */
#include "zelpar/ai/zorvil.hpp"

#include "zelpar/ai/llm.hpp"
#include "zelpar/ai/relay_common.hpp"
#include "zelpar/enums.hpp"

#include <spdlog/spdlog.h>

#include <cmath>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace zelpar::ai {

namespace {

// The names every relay helper below receives, so its checks and texts refer to this client.
constexpr relay::RelayNames _NAMES{"Gemini", "Gemini"};

// Logs at error level before throwing, so the message reaches the log as well as the exception.
// [[noreturn]] lets the switch in _recursive_convert leave its binary case without a return.
[[noreturn]] void _type_error(const std::string& message) {
  spdlog::error("{}", message);
  throw std::invalid_argument(message);
}

// Python-like truth of a configuration value.
bool _is_set(const Json& value) {
  // Null and an empty text, list or map count as unset; every number and boolean counts as set, 0
  // and false included.
  if (value.is_null()) return false;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// ---- the generate-content reply shape ----------------------------------------------------

enum class Kind { text, integer, number, boolean, map, text_list, map_list, record, record_list };

// Declared ahead so FieldShape can point at the Shape its nested records follow.
struct Shape;
struct FieldShape {
  std::string_view key;
  Kind kind;
  // Read only for record and record_list; items of text_list and map_list are type-checked but
  // never walked.
  const Shape* shape = nullptr;  // for record and record_list
};
struct Shape {
  std::vector<FieldShape> fields;
};

// Each table lists only the keys it checks. Keys not listed pass untouched, and problems come out
// in the table's field order.
const Shape kFunctionCall{{
    {"id", Kind::text},
    {"name", Kind::text},
    {"args", Kind::map},
}};
const Shape kPart{{
    {"text", Kind::text},
    {"thought", Kind::boolean},
    {"thought_signature", Kind::text},
    {"function_call", Kind::record, &kFunctionCall},
    {"function_response", Kind::map},
    {"inline_data", Kind::map},
    {"file_data", Kind::map},
    {"executable_code", Kind::map},
    {"code_execution_result", Kind::map},
    {"video_metadata", Kind::map},
}};
const Shape kContent{{
    {"parts", Kind::record_list, &kPart},
    {"role", Kind::text},
}};
const Shape kGroundingMetadata{{
    {"grounding_chunks", Kind::map_list},
    {"grounding_supports", Kind::map_list},
    {"web_search_queries", Kind::text_list},
    {"retrieval_queries", Kind::text_list},
    {"search_entry_point", Kind::map},
    {"retrieval_metadata", Kind::map},
    {"google_maps_widget_context_token", Kind::text},
}};
// kCandidate nests kContent and kGroundingMetadata. The root kResponse below reuses kContent for
// automatic_function_calling_history.
const Shape kCandidate{{
    {"content", Kind::record, &kContent},
    {"finish_reason", Kind::text},
    {"finish_message", Kind::text},
    {"index", Kind::integer},
    {"token_count", Kind::integer},
    {"avg_logprobs", Kind::number},
    {"safety_ratings", Kind::map_list},
    {"citation_metadata", Kind::map},
    {"grounding_metadata", Kind::record, &kGroundingMetadata},
    {"url_context_metadata", Kind::map},
    {"logprobs_result", Kind::map},
}};
const Shape kUsageMetadata{{
    {"prompt_token_count", Kind::integer},
    {"candidates_token_count", Kind::integer},
    {"total_token_count", Kind::integer},
    {"thoughts_token_count", Kind::integer},
    {"cached_content_token_count", Kind::integer},
    {"tool_use_prompt_token_count", Kind::integer},
    {"prompt_tokens_details", Kind::map_list},
    {"candidates_tokens_details", Kind::map_list},
    {"cache_tokens_details", Kind::map_list},
    {"tool_use_prompt_tokens_details", Kind::map_list},
    {"traffic_type", Kind::text},
}};
const Shape kResponse{{
    {"candidates", Kind::record_list, &kCandidate},
    {"usage_metadata", Kind::record, &kUsageMetadata},
    {"prompt_feedback", Kind::map},
    {"model_version", Kind::text},
    {"response_id", Kind::text},
    {"create_time", Kind::text},
    {"automatic_function_calling_history", Kind::record_list, &kContent},
}};

// map and record share one wording, as do map_list and record_list, because the check behind both
// is the same object or array test. The last return is reached only for a value outside the
// enumerators.
const char* _kind_name(Kind kind) {
  switch (kind) {
    case Kind::text: return "text";
    case Kind::integer: return "an integer";
    case Kind::number: return "a number";
    case Kind::boolean: return "a boolean";
    case Kind::map:
    case Kind::record: return "a record";
    case Kind::text_list: return "a list of text";
    case Kind::map_list:
    case Kind::record_list: return "a list of records";
  }
  return "?";
}

// A float without a fraction passes as an integer: 3.0 passes, while 3.5, NaN and infinity fail.
bool _is_integer(const Json& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  double d = v.get<double>();
  return std::isfinite(d) && d == std::floor(d);
}

void _check(const Shape& shape, const Json& record, const std::string& where,
            std::vector<std::string>& problems);

void _check_value(const FieldShape& field, const Json& v, const std::string& where,
                  std::vector<std::string>& problems) {
  // Any kind accepts null, so a field sent as null is treated like an absent one.
  if (v.is_null()) return;  // unset
  auto wrong = [&] {
    problems.push_back(where + ": expected " + _kind_name(field.kind) + ", got " + v.type_name());
  };
  switch (field.kind) {
    case Kind::text:
      if (!v.is_string()) wrong();
      break;
    case Kind::integer:
      if (!_is_integer(v)) wrong();
      break;
    case Kind::number:
      if (!v.is_number()) wrong();
      break;
    case Kind::boolean:
      if (!v.is_boolean()) wrong();
      break;
    case Kind::map:
      if (!v.is_object()) wrong();
      break;
    case Kind::record:
      if (!v.is_object()) {
        wrong();
      } else {
        // The path grows by "." and the child key, e.g. "usage_metadata" becomes
        // "usage_metadata.total_token_count".
        _check(*field.shape, v, where + ".", problems);
      }
      break;
    case Kind::text_list:
    case Kind::map_list:
    case Kind::record_list: {
      if (!v.is_array()) {
        wrong();
        break;
      }
      // Every element is checked: text_list wants strings and the other lists want objects. Only
      // record_list goes deeper, giving paths such as "candidates[0].content.parts[1].text".
      for (std::size_t i = 0; i < v.size(); ++i) {
        const Json& item = v[i];
        const std::string at = where + "[" + std::to_string(i) + "]";
        bool ok = field.kind == Kind::text_list ? item.is_string() : item.is_object();
        if (!ok) {
          problems.push_back(at + ": expected " +
                             (field.kind == Kind::text_list ? "text" : "a record") + ", got " +
                             item.type_name());
        } else if (field.kind == Kind::record_list) {
          _check(*field.shape, item, at + ".", problems);
        }
      }
      break;
    }
  }
}

void _check(const Shape& shape, const Json& record, const std::string& where,
            std::vector<std::string>& problems) {
  for (const FieldShape& field : shape.fields) {
    // An absent key is skipped, so a missing field never counts as a problem; only the types of
    // present fields are checked.
    auto it = record.find(field.key);
    if (it == record.end()) continue;
    _check_value(field, *it, where + std::string(field.key), problems);
  }
}

}  // namespace

// ---- conversion --------------------------------------------------------------------------

Json _recursive_convert(const Json& obj) {
  // Builds a new value tree with the same keys and order. Null, text, numbers and booleans are
  // returned as they are, while binary and discarded values raise through _type_error.
  switch (obj.type()) {
    case Json::value_t::object: {
      Json out = Json::object();
      for (auto it = obj.begin(); it != obj.end(); ++it) out[it.key()] = _recursive_convert(*it);
      return out;
    }
    case Json::value_t::array: {
      Json out = Json::array();
      for (const Json& item : obj) out.push_back(_recursive_convert(item));
      return out;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      _type_error(std::string("Unsupported type found during conversion: ") + obj.type_name());
    default:
      return obj;
  }
}

Json params_to_dict(const Json& params) {
  // A non-map is rejected before any copying, so the result is always a map.
  if (!params.is_object()) {
    _type_error(std::string("Input must be a dictionary, but got ") + params.type_name());
  }
  return _recursive_convert(params);
}

Json _generate_content_response(Json payload) {
  if (!payload.is_object()) {
    throw std::invalid_argument(std::string("Invalid generate-content reply: expected a record, "
                                            "got ") + payload.type_name());
  }
  // All problems are gathered before raising. For example, a bad index and a bad version give
  // "Invalid generate-content reply: candidates[0].index: expected an integer, got string;
  // model_version: expected text, got number".
  std::vector<std::string> problems;
  _check(kResponse, payload, "", problems);
  if (!problems.empty()) {
    std::string message = "Invalid generate-content reply: ";
    for (std::size_t i = 0; i < problems.size(); ++i) {
      if (i) message += "; ";
      message += problems[i];
    }
    throw std::invalid_argument(message);
  }
  return payload;
}

// ---- the relay client --------------------------------------------------------------------

Async<ZorvilResult> zorvil(Json params, std::optional<double> proxy_timeout,
                           std::optional<std::string> llm_model_name) {
  // Sign-in is checked first, before any conversion, token counting or network use.
  relay::require_sign_in(_NAMES);
  Json payload = params_to_dict(params);
  // Set on the converted copy, so the caller's params stay unchanged.
  if (llm_model_name) payload["llm_model_name"] = *llm_model_name;

  // The count covers "contents" plus a set system_instruction. The instruction is counted only
  // when "config" is a map, and the total feeds choose_timeout.
  std::int64_t token_count = relay::input_tokens(payload, "contents");
  auto config = payload.find("config");
  if (config != payload.end() && config->is_object()) {
    auto instruction = config->find("system_instruction");
    if (instruction != config->end() && _is_set(*instruction)) {
      token_count += count_input_tokens(*instruction, relay::token_model(payload));
    }
  }
  const double timeout = relay::choose_timeout(proxy_timeout, token_count);

  auto call = relay::call_relay(_NAMES, FirebaseFunction::ZORVIL, std::move(payload), timeout);
  relay::RelayReply answer = co_await std::move(call);
  Json& result = relay::reply_payload(_NAMES, answer.reply);
  // Removed so it never reaches the shape check or the caller.
  result.erase("sdk_http_response");
  Json billing = nullptr;
  // Moved out so the reply holds no billing field; billing stays null when the relay sent none.
  if (auto it = result.find("zelpar_billing"); it != result.end()) {
    billing = std::move(*it);
    result.erase(it);
  }
  // Runs before the shape check, so a reply that _generate_content_response rejects has already
  // been accounted but skips report_stats.
  relay::account_usage(billing);
  Json reply = _generate_content_response(std::move(result));
  relay::report_stats(billing, answer.duration, llm_model_name, name_of(LlmFamily::GEMINI));
  co_return ZorvilResult{std::move(reply), std::move(billing)};
}

}  // namespace zelpar::ai
