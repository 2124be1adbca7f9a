/*
 * Answers a web search query by asking a Gemini model with search grounding through zorvil. Only
 * when that path raises does it ask an OpenAI model with web search through rendolf. Each path
 * builds its request, awaits the relay with the shared time-out and turns the vendor reply into
 * one "Query: …" text through its own formatter. The formatters read the reply JSON field by
 * field: a missing answer becomes the no-results text, while a malformed OpenAI reply raises and
 * counts as a failure of that path. Billing records are passed back by both paths, but olbrech
 * drops them.
 */
#include "zelpar/ai/tools/olbrech.hpp"

#include "zelpar/ai/rendolf.hpp"
#include "zelpar/ai/zorvil.hpp"
#include "zelpar/crundel.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/utils.hpp"

#include <atomic>
#include <set>
#include <stdexcept>

namespace zelpar::ai::tools {

namespace {

// Read once per relay call, so a value set through the test seam applies to every later call of
// both paths.
std::atomic<double> _relay_timeout{RELAY_TIMEOUT};

spdlog::logger& _log() {
  static const auto logger = get_logger("zelpar.ai.tools.olbrech");
  return *logger;
}

// A missing key and an explicit JSON null count alike, so each reader below skips both without a
// separate null check.
bool _absent(const Json& record, const char* key) {
  auto it = record.find(key);
  return it == record.end() || it->is_null();
}

std::string _no_results(const std::string& query) {
  return "Query: " + query + "\n\nNo results found.";
}

// The reply's text as the vendor's client reads it: the text parts of the first candidate,
// thoughts left out; none when no part has text.
std::optional<std::string> _reply_text(const Json& candidate) {
  if (_absent(candidate, "content")) return std::nullopt;
  const Json& content = candidate.at("content");
  if (_absent(content, "parts")) return std::nullopt;
  // Stays empty until a text part is seen: parts that are all thoughts give none, while one empty
  // text part gives "". Example: [{text:"a"},{text:"b",thought:true},{text:"c"}] gives "ac".
  std::optional<std::string> text;
  for (const Json& part : content.at("parts")) {
    if (_absent(part, "text")) continue;
    // A part is skipped as a thought only when "thought" is the Boolean true; any other value
    // keeps the part.
    if (!_absent(part, "thought") && part.at("thought").is_boolean() && part.at("thought").get<bool>())
      continue;
    text = text.value_or("") + part.at("text").get<std::string>();
  }
  return text;
}

}  // namespace

void _set_relay_timeout_for_tests(std::optional<double> seconds) {
  _relay_timeout = seconds.value_or(RELAY_TIMEOUT);
}

std::string _gemini_result_with_sources(const Json& response, const std::string& query) {
  // Only the first candidate is read; missing, null or empty candidates, or an empty answer, give
  // the no-results text.
  if (_absent(response, "candidates") || response.at("candidates").empty())
    return _no_results(query);
  const Json& candidate = response.at("candidates").at(0);
  std::optional<std::string> answer = _reply_text(candidate);
  if (!answer || answer->empty()) return _no_results(query);

  std::string result = "Query: " + query + "\n\n";
  // With no grounding metadata the answer is returned without a Sources block.
  if (_absent(candidate, "grounding_metadata")) return result + *answer;
  const Json& metadata = candidate.at("grounding_metadata");
  const Json empty = Json::array();
  const Json& supports = _absent(metadata, "grounding_supports") ? empty : metadata.at("grounding_supports");
  const Json& chunks = _absent(metadata, "grounding_chunks") ? empty : metadata.at("grounding_chunks");
  // Both lists must be non-empty for sources to be listed, although only the chunks supply the
  // lines.
  if (supports.empty() || chunks.empty()) return result + *answer;

  std::string sources;
  std::set<std::string> seen;
  // Chunks are taken in order, and those without a web record or uri are skipped. The set keeps
  // the first chunk of each uri, so its title wins. Example: two chunks with the same uri give one
  // line.
  for (const Json& chunk : chunks) {
    if (_absent(chunk, "web") || chunk.at("web").empty()) continue;
    const Json& web = chunk.at("web");
    if (_absent(web, "uri")) continue;
    const std::string uri = web.at("uri").get<std::string>();
    if (!seen.insert(uri).second) continue;
    const std::string title =
        _absent(web, "title") ? std::string("Untitled Source") : web.at("title").get<std::string>();
    sources += "- [" + title + "](" + uri + ")\n";
  }
  result += *answer;
  // The Sources header is added only when at least one line was built.
  if (!sources.empty()) result += "\n\nSources:\n" + sources;
  return result;
}

std::string _openai_result_with_sources(const Json& response, const std::string& query) {
  auto out = response.find("output");
  // A missing or falsy output is no result; an output that is present but not a list raises
  // instead.
  if (out == response.end() || !is_truthy(*out)) return _no_results(query);
  if (!out->is_array()) throw std::invalid_argument("the reply's output is not a list");
  // The default is one empty record, so when no completed message is found, or the message lacks
  // "content", the first element has no "text" and the result is the no-results text.
  Json content = Json::array({Json::object()});
  for (const Json& item : *out) {
    if (!item.is_object()) throw std::invalid_argument("an output item is not a record");
    // Only the first message whose status is "completed" is used; later ones are ignored.
    if (item.value("type", Json()) == "message" && item.value("status", Json()) == "completed") {
      if (item.contains("content")) content = item.at("content");
      break;
    }
  }
  if (!content.is_array() || content.empty())
    throw std::invalid_argument("the completed message has no content");
  const Json& first = content.at(0);
  if (!first.is_object()) throw std::invalid_argument("a content element is not a record");
  // Only the first content element's text is quoted.
  if (_absent(first, "text")) return _no_results(query);
  return "Query: " + query + "\n\n" + first.at("text").get<std::string>();
}

Async<std::pair<std::string, Json>> _gemini_olbrech(std::string query) {
  const LlmModel model = LlmModel::GEMINI_3_1_FLASH_LITE;
  Json tools = Json::array();
  // Both built-in tools sit under "config", and the query goes as plain "contents" text.
  tools.push_back({{"google_search", Json::object()}});
  tools.push_back({{"url_context", Json::object()}});
  Json params = Json::object();
  params["model"] = std::string(model.id());
  params["contents"] = query;
  params["config"] = Json::object();
  params["config"]["tools"] = std::move(tools);
  std::string name(model.name());
  auto [reply, billing] = co_await zorvil(std::move(params), _relay_timeout.load(), std::move(name));
  co_return std::pair<std::string, Json>{_gemini_result_with_sources(reply, query), billing};
}

Async<std::pair<std::string, Json>> _openai_olbrech(std::string query) {
  const LlmModel model = LlmModel::GPT_6_LUNA_LOW;
  Json tools = Json::array();
  // The vendor's own name of its built-in web search tool.
  tools.push_back({{"type", "web_search"}});
  Json params = Json::object();
  params["model"] = std::string(model.id());
  params["input"] = query;
  params["tools"] = std::move(tools);
  std::string name(model.name());
  // A reply without the "zelpar_billing" record raises, so olbrech falls back to OpenAI or answers
  // with the failure text.
  Json reply = co_await rendolf(std::move(params), _relay_timeout.load(), std::move(name));
  if (!reply.is_object() || !reply.contains("zelpar_billing"))
    throw std::invalid_argument("the OpenAI reply has no \"zelpar_billing\" record");
  Json billing = reply.at("zelpar_billing");
  co_return std::pair<std::string, Json>{_openai_result_with_sources(reply, query), billing};
}

Async<std::string> olbrech(std::string query) {
  _log().info("[TOOL] olbrech('{}')", log_quote(query));
  // Each path has its own try block, so a Gemini exception is logged and the OpenAI path still
  // runs; a success returns at once.
  try {
    auto gemini = _gemini_olbrech(query);
    auto [text, billing] = co_await std::move(gemini);
    co_return text;
  } catch (const std::exception&) {
    log_exception(_log(), "Error using Gemini for web search");
  }
  try {
    auto openai = _openai_olbrech(query);
    auto [text, billing] = co_await std::move(openai);
    co_return text;
  } catch (const std::exception&) {
    log_exception(_log(), "Error using OpenAI for web search");
  }
  // Reached only when both paths raised std::exception.
  co_return "Web search failed";
}

}  // namespace zelpar::ai::tools
