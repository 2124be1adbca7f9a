// Test support for the model call spine: log capture (the root logger and the neighbours'
// loggers, whose stand-ins report their calls there), scripted adapters put into zandrop's
// dispatch table, and a session pointed at the local operator stand-in.
#pragma once

#include "platform/runtime/runtime.hpp"
#include "stand_in.hpp"
#include "zelpar/ai/zandrop.hpp"
#include "zelpar/deployment.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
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

struct LogLine {
  std::string logger;  // "" for the root logger
  spdlog::level::level_enum level;
  std::string text;
};

// Collects what the root logger and the named loggers write (every level) while it lives.
class LogCapture {
 public:
  explicit LogCapture(std::vector<std::string> names = {}) : sink_(std::make_shared<Sink>()) {
    names.push_back("");
    for (const auto& n : names) {
      auto logger = n.empty() ? spdlog::default_logger() : zelpar::get_logger(n);
      loggers_.push_back({logger, logger->level()});
      logger->set_level(spdlog::level::trace);
      logger->sinks().push_back(sink_);
    }
  }
  ~LogCapture() {
    for (auto& [logger, level] : loggers_) {
      std::erase(logger->sinks(), sink_);
      logger->set_level(level);
    }
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const {
    std::lock_guard<std::mutex> lock(sink_->mutex_);
    return sink_->lines;
  }
  // The root logger's lines at `level`, in order.
  std::vector<std::string> root(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.level == level && (l.logger.empty() || l.logger == "root")) out.push_back(l.text);
    return out;
  }
  // How many lines of `logger` begin with `prefix`.
  int count(const std::string& logger, const std::string& prefix) const {
    int n = 0;
    for (const auto& l : lines())
      if (l.logger == logger && l.text.rfind(prefix, 0) == 0) ++n;
    return n;
  }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    friend class LogCapture;
    std::vector<LogLine> lines;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      lines.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                       std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> loggers_;
};

// The neighbours' stand-ins report each call as "<function>: not available yet" on their
// module's logger; these read those reports.
struct Neighbours {
  LogCapture log{{"zelpar.analytics", "zelpar.checkpoints", "zelpar.balance"}};
  int events(const std::string& track_fn) const { return log.count("zelpar.analytics", track_fn + ":"); }
  int checkpoint_calls(const std::string& fn) const {
    return log.count("zelpar.checkpoints", fn + ":");
  }
  int balance_checks() const { return log.count("zelpar.balance", "ensure_balance:"); }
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
};

inline Outcome answer(Json answers) { return {std::move(answers), nullptr, false, {}}; }
template <class E>
Outcome fail(E error) {
  return {Json::array(), std::make_exception_ptr(std::move(error)), false, {}};
}
inline Outcome fail_with(std::exception_ptr error) { return {Json::array(), error, false, {}}; }
inline Outcome hang() { return {Json::array(), nullptr, true, {}}; }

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
  try {
    co_await std::move(a);
    co_return "ok";
  } catch (const Cancelled&) {
    co_return "cancelled";
  } catch (const std::exception& e) {
    co_return e.what();
  }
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

inline fs::path make_temp_dir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  return fs::path(::mkdtemp(tmpl.data()));
}

// ---- a session pointed at the operator stand-in ------------------------------------------

class OperatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"})
      ::unsetenv(v);
    dir_ = make_temp_dir("zelpar-spine");
    stand.start();
    auto path = dir_ / "deployment.json";
    std::ofstream(path) << stand.deployment().dump(2);
    ::setenv("ZELPAR_DEPLOYMENT", path.c_str(), 1);
    zelpar::reload_deployment();
    zelpar::reset_state();
    zelpar::ConsoleHooks hooks;
    hooks.print = [this](std::string_view text, std::string_view style) {
      printed.emplace_back(std::string(text), std::string(style));
    };
    previous_hooks_ = zelpar::set_console_hooks(std::move(hooks));
  }

  void TearDown() override {
    zelpar::set_console_hooks(std::move(previous_hooks_));
    stand.stop();
    zelpar::reset_state();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A signed-in session for a new user.
  std::string sign_in() {
    std::string uid = stand.add_user("dev@example.com", "secret-pw");
    auto& auth = zelpar::get_state().auth;
    auth.user_id = uid;
    auth.user_email = "dev@example.com";
    auth.firebase_id_token = stand.issue_id_token(uid, 3600);
    auth.firebase_refresh_token = stand.issue_refresh_token(uid);
    return uid;
  }

  // The relay requests the stand-in received.
  std::vector<stand_in::Received> relay_requests() const {
    std::vector<stand_in::Received> out;
    for (auto& r : stand.requests())
      if (r.service == "functions") out.push_back(r);
    return out;
  }

  stand_in::OperatorStandIn stand;
  std::vector<std::pair<std::string, std::string>> printed;  // (text, style)

 private:
  fs::path dir_;
  zelpar::ConsoleHooks previous_hooks_;
};

}  // namespace spine_test
