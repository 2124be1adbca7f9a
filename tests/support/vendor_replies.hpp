// Builders of vendor replies as operator stand-in script entries: what the relays "zorvil"
// (Gemini), "sarvik" (chat completions) and "rendolf" (OpenAI Responses) answer, so tests of
// the adapters, summaries, planning and folders script model answers with the same code.
// `matching` turns an entry into a match rule (the stand-in answers it to the requests whose
// payload holds the text, whatever their order).
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

namespace test_support {

using VendorJson = nlohmann::ordered_json;

inline VendorJson billing(int in = 10, int out = 5, double cost = 0.01) {
  return {{"input_tokens", in}, {"output_tokens", out}, {"cost", cost}};
}

inline VendorJson relay_reply(const char* function, VendorJson payload) {
  return {{"function", function}, {"reply", {{"payload", std::move(payload)}}}};
}

// Gemini: a reply whose first candidate holds `parts`.
inline VendorJson gemini_reply(VendorJson parts, VendorJson bill = billing()) {
  VendorJson p = {
      {"sdk_http_response", {{"headers", {{"x", "y"}}}}},
      {"candidates", VendorJson::array({{{"content", {{"role", "model"}, {"parts", std::move(parts)}}},
                                   {"finish_reason", "STOP"}}})},
      {"usage_metadata", {{"prompt_token_count", 3}, {"candidates_token_count", 1}}}};
  if (!bill.is_null()) p["zelpar_billing"] = std::move(bill);
  return relay_reply("zorvil", std::move(p));
}
inline VendorJson gemini_text(const std::string& text, VendorJson bill = billing()) {
  return gemini_reply(VendorJson::array({{{"text", text}}}), std::move(bill));
}
inline VendorJson gemini_call(const std::string& name, VendorJson args) {
  return {{"function_call", {{"name", name}, {"args", std::move(args)}}}};
}

// Chat completions: an assistant message.
inline VendorJson chat_reply(VendorJson message, VendorJson bill = billing()) {
  VendorJson p = {
      {"id", "chatcmpl-1"},
      {"choices",
       VendorJson::array({{{"index", 0}, {"message", std::move(message)}, {"finish_reason", "stop"}}})}};
  if (!bill.is_null()) p["zelpar_billing"] = std::move(bill);
  return relay_reply("sarvik", std::move(p));
}
inline VendorJson chat_text(const std::string& text) {
  return chat_reply({{"role", "assistant"}, {"content", text}, {"refusal", nullptr}});
}
inline VendorJson chat_call(const std::string& id, const std::string& name, const std::string& args) {
  return {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args}}}};
}
inline VendorJson chat_calls(VendorJson calls) {
  return chat_reply(
      {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", std::move(calls)}});
}

// OpenAI (Responses): output items.
inline VendorJson openai_reply(VendorJson output, VendorJson bill = billing()) {
  VendorJson p = {{"id", "resp_1"},
            {"object", "response"},
            {"status", "completed"},
            {"output", std::move(output)}};
  if (!bill.is_null()) p["zelpar_billing"] = std::move(bill);
  return relay_reply("rendolf", std::move(p));
}
inline VendorJson openai_message(const std::string& text) {
  return {
      {"type", "message"},
      {"id", "msg_1"},
      {"status", "completed"},
      {"role", "assistant"},
      {"content",
       VendorJson::array({{{"type", "output_text"}, {"text", text}, {"annotations", VendorJson::array()}}})}};
}
inline VendorJson openai_call(const std::string& call_id, const std::string& name,
                        const std::string& args) {
  return {{"type", "function_call"}, {"id", "fc_" + call_id}, {"call_id", call_id}, {"name", name},
          {"arguments", args},       {"status", "completed"}};
}

// The entry as a match rule: it answers up to `count` relay requests whose payload holds
// `text` in some text value.
inline VendorJson matching(VendorJson entry, const std::string& text, int count = 1) {
  entry["match"] = text;
  if (count != 1) entry["count"] = count;
  return entry;
}

// The structured answer through the final-answer tool, in each vendor's form.
inline VendorJson gemini_marquelin(VendorJson args) {
  return gemini_reply(VendorJson::array({gemini_call("marquelin", std::move(args))}));
}
inline VendorJson openai_marquelin(VendorJson args) {
  return openai_reply(VendorJson::array({openai_call("call_m", "marquelin", args.dump())}));
}
inline VendorJson chat_marquelin(VendorJson args) {
  return chat_calls(VendorJson::array({chat_call("call_m", "marquelin", args.dump())}));
}

}  // namespace test_support
