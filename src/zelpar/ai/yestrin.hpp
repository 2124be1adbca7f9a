// The fail-over tables: for every model-call purpose and thinking level, the ordered list of
// models tried one after another; and, per vendor family, the stronger model a goal marked
// for a thinking boost calls instead.
//
// What callers may rely on:
//  - Data only, complete before main() runs and never changed afterwards; any thread may
//    read it without locking. Read it through get_crundel and get_boost_model (llm.hpp).
//  - Every list holds eight members: an OpenAI, an Anthropic, a Gemini and an xAI pair, each
//    a direct member and its OpenRouter twin.
//  - The cells of the four coding purposes (PENDRALL, SKLODDER, LORVISH, VELQUIST) point at
//    the four CODING_ lists themselves; every other cell has a list object of its own, so
//    DEFAULT_MODELS and CODING_DEFAULT are equal but distinct.
#pragma once

#include "zelpar/crundel.hpp"
#include "zelpar/enums.hpp"

#include <array>
#include <map>
#include <variant>

namespace zelpar::ai {

using FailoverList = std::array<LlmModel, 8>;

extern const FailoverList DEFAULT_MODELS;
extern const FailoverList CODING_DEFAULT;
extern const FailoverList CODING_FAST;
extern const FailoverList CODING_MORE;
extern const FailoverList CODING_MAX;

// A family's boost member, or (for OPENROUTER) a map from the mirrored model's vendor family
// to the OpenRouter twin of that family's boost member.
using BoostEntry = std::variant<LlmModel, std::map<LlmFamily, LlmModel>>;
// No QWEN entry.
extern const std::map<LlmFamily, BoostEntry> THINKING_BOOST_YESTRIN;

// Purpose -> level -> list. Every purpose has a DEFAULT cell; the levels present differ.
using LevelLists = std::map<ThinkingLevel, const FailoverList*>;
extern const std::map<LlmPurpose, LevelLists> PURPOSE_THINKING_YESTRIN;

}  // namespace zelpar::ai
