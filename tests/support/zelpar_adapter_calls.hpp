// The adapter table with every model call also handed to a test's recorder. Needs zelpar_core.
#pragma once

#include "zelpar/ai/zandrop.hpp"
#include "zelpar/json.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace test_support {

// While it lives, each of the adapter table's three calls first hands its arguments to
// `record`, then goes on to the adapter that was in force; at the end that table is back.
class AdapterRecorder {
 public:
  using Record = std::function<void(const zelpar::LlmModel& model, const std::string& prompt,
                                    const zelpar::Json& params, std::optional<double> proxy_timeout,
                                    const zelpar::MCPAccessPolicy& policy)>;

  explicit AdapterRecorder(Record record) : saved_(zelpar::ai::_adapter_table()), record_(std::move(record)) {
    auto& table = zelpar::ai::_adapter_table();
    table.call_openai_llm = recording(saved_.call_openai_llm);
    table.call_gemini_llm = recording(saved_.call_gemini_llm);
    table.call_generic_llm = recording(saved_.call_generic_llm);
  }
  ~AdapterRecorder() { zelpar::ai::_adapter_table() = saved_; }
  AdapterRecorder(const AdapterRecorder&) = delete;
  AdapterRecorder& operator=(const AdapterRecorder&) = delete;

 private:
  zelpar::ai::Adapter recording(zelpar::ai::Adapter real) {
    return [this, real](zelpar::LlmModel model, std::string prompt, zelpar::Json params,
                        std::optional<double> proxy_timeout, zelpar::MCPAccessPolicy policy) {
      record_(model, prompt, params, proxy_timeout, policy);
      return real(model, std::move(prompt), std::move(params), proxy_timeout, policy);
    };
  }

  zelpar::ai::AdapterTable saved_;
  Record record_;
};

}  // namespace test_support
