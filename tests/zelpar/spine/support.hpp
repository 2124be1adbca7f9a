// Test support for the model call spine: log capture (the root logger and the neighbours'
// loggers, whose stand-ins report their calls there), scripted adapters put into zandrop's
// dispatch table, and a session pointed at the local operator stand-in.
#pragma once

#include "platform/runtime/runtime.hpp"
#include "support/async.hpp"
#include "support/zelpar_logs.hpp"
#include "support/zelpar_operator.hpp"
#include "zelpar/ai/zandrop.hpp"
#include "zelpar/state.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// g++ 12 pairs Asio's coroutine-frame operator new/delete wrongly once it inlines a long
// coroutine body and warns; the frames are allocated and freed by Asio's own pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace spine_test {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using platform::Async;
using platform::Cancelled;
using zelpar::Json;
using zelpar::LlmModel;

// The root logger and the named loggers, every level.
using test_support::LogCapture;

// What the neighbours did: analytics events and balance checks are read from what the
// operator stand-in received (a balance check reads "billing/<uid>").
struct Neighbours {
  // `after`: a watch whose started deliveries must arrive first, so they are not counted here.
  explicit Neighbours(const stand_in::OperatorStandIn& stand, const Neighbours* after = nullptr)
      : stand_(stand), watch(stand) {
    if (after) after->watch.payloads();
    billing_base_ = billing_reads();
  }

 private:
  const stand_in::OperatorStandIn& stand_;

 public:
  LogCapture log{{"zelpar.balance"}};
  test_support::AnalyticsWatch watch;

  int events(const std::string& event_name) const { return watch.count(event_name); }
  int balance_checks() const { return billing_reads() - billing_base_; }

 private:
  int billing_reads() const {
    int n = 0;
    for (const auto& r : stand_.requests())
      n += r.service == "firestore" && r.method == "GET" && r.endpoint.rfind("billing/", 0) == 0;
    return n;
  }
  int billing_base_ = 0;
};

// ---- scripted adapters -------------------------------------------------------------------

// One adapter call as the adapter saw it.
struct AdapterCall {
  std::string adapter;  // "openai", "gemini", "generic"
  std::string model;
  std::string prompt;
  Json params;
  std::optional<double> proxy_timeout;
  zelpar::MCPAccessPolicy policy;
};

// What one scripted call does: answer, fail, or wait until cancelled.
struct Outcome {
  Json answers = Json::array();
  std::exception_ptr error;
  bool hang = false;
  std::function<void()> before;  // runs first (e.g. to dirty the per-attempt tool state)
  std::function<Async<void>()> during;  // awaited next (e.g. a tool run on a worker thread)
};

inline Outcome answer(Json answers) { return {std::move(answers), nullptr, false, {}, {}}; }
template <class E>
Outcome fail(E error) {
  return {Json::array(), std::make_exception_ptr(std::move(error)), false, {}, {}};
}
inline Outcome fail_with(std::exception_ptr error) { return {Json::array(), error, false, {}, {}}; }
inline Outcome hang() { return {Json::array(), nullptr, true, {}, {}}; }

// Puts scripted adapters into zandrop's dispatch table while it lives. Each call takes the
// next outcome scripted for its model (by member name); a model without one answers ["ok"].
class ScriptedAdapters {
 public:
  ScriptedAdapters() : saved_(zelpar::ai::_adapter_table()) {
    auto& table = zelpar::ai::_adapter_table();
    table.call_openai_llm = make("openai");
    table.call_gemini_llm = make("gemini");
    table.call_generic_llm = make("generic");
  }
  ~ScriptedAdapters() { zelpar::ai::_adapter_table() = saved_; }
  ScriptedAdapters(const ScriptedAdapters&) = delete;
  ScriptedAdapters& operator=(const ScriptedAdapters&) = delete;

  void on(const std::string& model, Outcome outcome) { script_[model].push_back(std::move(outcome)); }
  const std::vector<AdapterCall>& calls() const { return calls_; }
  std::vector<std::string> called_models() const {
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.model);
    return out;
  }

 private:
  static Async<zelpar::ai::AdapterResult> run(ScriptedAdapters* self, AdapterCall call) {
    Outcome outcome = answer(Json::array({"ok"}));
    auto& queue = self->script_[call.model];
    if (!queue.empty()) {
      outcome = std::move(queue.front());
      queue.pop_front();
    }
    self->calls_.push_back(std::move(call));
    if (outcome.before) outcome.before();
    if (outcome.during) co_await outcome.during();
    if (outcome.hang) co_await rt::sleep(600);
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return zelpar::ai::AdapterResult{outcome.answers, Json{{"input_tokens", 1}}};
  }

  zelpar::ai::Adapter make(std::string which) {
    return [this, which](LlmModel model, std::string prompt, Json params,
                         std::optional<double> proxy_timeout, zelpar::MCPAccessPolicy policy) {
      return run(this, AdapterCall{which, std::string(model.name()), std::move(prompt),
                                   std::move(params), proxy_timeout, policy});
    };
  }

  zelpar::ai::AdapterTable saved_;
  std::map<std::string, std::deque<Outcome>> script_;
  std::vector<AdapterCall> calls_;
};

// What awaiting `a` ended with: "ok", "cancelled" or the error's message.
template <class T>
Async<std::string> outcome_of(Async<T> a) {
  return test_support::outcome(std::move(a));
}

// The error an awaitable ends with (null when it succeeds).
template <class T>
Async<std::exception_ptr> error_of(Async<T> a) {
  try {
    co_await std::move(a);
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

inline std::string message_of(const std::exception_ptr& e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (const Cancelled&) {
    return "cancelled";
  }
  return "(none)";
}

// ---- a session pointed at the operator stand-in ------------------------------------------

class OperatorTest : public test_support::OperatorTest {
 protected:
  OperatorTest() : test_support::OperatorTest("zelpar-spine") {}

  // The relay requests the stand-in received (analytics deliveries left out).
  std::vector<stand_in::Received> relay_requests() const {
    std::vector<stand_in::Received> out;
    for (auto& r : requests_to("functions"))
      if (r.endpoint != "analytics") out.push_back(r);
    return out;
  }
};

}  // namespace spine_test
