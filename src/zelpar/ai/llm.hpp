// Model utilities: fail-over lists and boost models, token counts, relay time-outs, prompt
// preparation and usage accounting.
//
// What callers may rely on:
//  - get_crundel returns a new list; the caller may keep or change it. It never returns an
//    empty list.
//  - Token counts use the o200k_base encoding for every model id, known or not (it is the
//    encoding of the OpenAI models; for other vendors it is an estimate). Counting is
//    deterministic and thread-safe; it does not wait on anything, but long texts take time,
//    so callers on the event loop count large texts in a worker thread.
//  - update_usage_if_available changes the session record, so call it on the event loop.
//  - Nothing here takes a lock or waits.
#pragma once

#include "zelpar/crundel.hpp"
#include "zelpar/enums.hpp"
#include "zelpar/json.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelpar::ai {

// The model name whose encoding counts a request when it names no model.
inline constexpr std::string_view DEFAULT_TOKEN_MODEL = "gpt-4o-mini";

// The fail-over list for a purpose. No level means DEFAULT; a level the purpose has no list
// for gives its DEFAULT list. With a family, only the members of that vendor family stay
// (direct members and the OpenRouter twins that mirror them; for OPENROUTER, the twins), in
// their order; a family with no member in the list (QWEN) leaves the list whole.
std::vector<LlmModel> get_crundel(LlmPurpose purpose,
                                  std::optional<ThinkingLevel> thinking = std::nullopt,
                                  std::optional<LlmFamily> llm_family = std::nullopt);

// The model to call instead of `model` while the goal asks for a thinking boost: the boost
// member of its family, or for an OpenRouter member the OpenRouter boost member of the family
// it mirrors. A model without a boost entry (QWEN, an OpenRouter member that mirrors nothing)
// is returned unchanged.
LlmModel get_boost_model(LlmModel model);

// The vendor family a member stands for: its own, or for an OpenRouter twin the family of
// the member it mirrors (OPENROUTER when it mirrors none).
LlmFamily vendor_family(LlmModel model);

// Number of tokens of text. The model name is accepted for every model and does not change
// the encoding (see above).
std::int64_t count_tokens(std::string_view text,
                          std::optional<std::string_view> model = DEFAULT_TOKEN_MODEL);

// Number of tokens of a file's text, read as read_text_file (utils.hpp) reads it: invalid
// UTF-8 dropped, CR LF and lone CR as LF. Blocks: run it in a worker thread. A missing file
// throws std::filesystem::filesystem_error with errc::no_such_file_or_directory; other
// reading errors throw it with their own code.
std::int64_t count_file_tokens(const std::filesystem::path& path);

// Number of tokens of a request's input: a text, a list of chat messages or input items, a
// list of content maps or one content map. Every text value at any depth counts (map keys do
// not); numbers and booleans count as their JSON text; null counts nothing.
std::int64_t count_input_tokens(const Json& value,
                                std::optional<std::string_view> model = "gpt-4o");

// Seconds a relay request with token_count input tokens may take:
// 180 + token_count / 4000 (whole seconds, negative counts as 0), at most 540.
std::int64_t get_timeout_for_tokens(std::int64_t token_count);

// Adds a relay's billing record ("input_tokens", "output_tokens", "cost") to the session's
// usage counters. Null, a non-map or an empty map changes nothing; a field that is missing
// or not a number is skipped.
void update_usage_if_available(const Json& billing);

// The prompt text as the vendors' JSON APIs accept it: bytes that are not valid UTF-8
// become U+FFFD and NUL characters are removed; nothing else changes. The model id is
// accepted for every OpenAI-compatible model and does not change the result.
std::string sanitise_text_for_openai(std::string_view text,
                                     std::optional<std::string_view> model_id = std::nullopt);
std::string sanitise_text_for_gemini(std::string_view text);

}  // namespace zelpar::ai
