#include "zelpar/trelliva.hpp"

#include "platform/runtime/runtime.hpp"
#include "platform/unicode/unicode.hpp"
#include "zelpar/ai/llm.hpp"
#include "zelpar/ai/zandrop.hpp"
#include "zelpar/analytics.hpp"
#include "zelpar/balance.hpp"
#include "zelpar/chat_command_handlers/fuldrenk.hpp"
#include "zelpar/chat_command_handlers/imbrovel.hpp"
#include "zelpar/chat_command_handlers/kelvorast.hpp"
#include "zelpar/deployment.hpp"
#include "zelpar/empwick.hpp"
#include "zelpar/enums.hpp"
#include "zelpar/env.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/sculbarn.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <spdlog/spdlog.h>

#include <cmath>
#include <exception>
#include <string_view>
#include <vector>

namespace zelpar {

namespace rt = platform::runtime;
namespace uni = platform::unicode;

namespace {

spdlog::logger& root_log() { return *get_logger(""); }

Quimbrel& app() {
  Quimbrel* tui = get_state().tui;
  if (!tui) throw ZelparError("the terminal application is not running");
  return *tui;
}

Json message(std::string_view role, std::string content) {
  Json record = Json::object();
  record["role"] = role;
  record["content"] = std::move(content);
  return record;
}

// An absent history (null) becomes an empty list before anything is appended.
void append_to(Json& history, const Json& record) {
  if (!history.is_array()) history = Json::array();
  history.push_back(record);
}

// The first white-space-separated word, lower-cased.
std::string first_word_lower(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    if (uni::is_space(uni::next_code_point(text, pos))) return uni::lower(text.substr(0, at));
  }
  return uni::lower(text);
}

bool is_command_mode_command(const std::string& word) {
  // The router's own table too: without a readme (or with a heading in another case) "/goal"
  // would otherwise go to a paid model call.
  const Json& command_ref = get_state().command_ref;
  return (command_ref.is_object() && command_ref.contains(word)) || is_valid_command(word);
}

// A record's "content" as counted and summarised: anything but text is the empty text.
std::string_view content_text(const Json& record) {
  if (!record.is_object()) return {};
  const auto it = record.find("content");
  if (it == record.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// The record's "role" (a record without one throws), compared exactly.
bool role_is(const Json& record, std::string_view role) {
  const Json& value = record.at("role");
  return value.is_string() && value.get_ref<const std::string&>() == role;
}

// nearbyint rounds in the current mode, to nearest with ties to even unless someone changed it.
long round_half_even(double value) { return static_cast<long>(std::nearbyint(value)); }

// Whether a reset (or anything else) has ended chat mode.
bool chat_is_over() { return get_workflow_state().input_mode != InputMode::CHAT; }

// Every wait of a message (its preparation, the balance check, the answer) is held in the chat
// slot, where Ctrl+R finds it: a message is stoppable from the moment it was sent, and the
// loop itself is never cancelled by the reset. False when the task was cancelled, or when a
// reset came after it had finished but before the loop went on (it found the slot's task done
// and had nothing to cancel); its own error passes on. The slot is empty again whatever the
// outcome.
Async<bool> run_in_chat_slot(Task task) {
  ChatState& chat = get_chat_state();
  chat.current_chat_task = task;
  bool finished = true;
  try {
    co_await task.wait();
  } catch (const Cancelled&) {
    finished = false;
  } catch (...) {
    chat.current_chat_task = Task{};
    throw;
  }
  chat.current_chat_task = Task{};
  co_return finished && !chat_is_over();
}

}  // namespace

// ---- preparation ----------------------------------------------------------------------------

Async<std::string> build_chat_system_message() {
  const std::string instructions = "==ZEL==CHAT_INSTRUCTIONS==PAR==";
  const std::string help =
      "\nYou might be asked questions on how to use the Zelpar console\napp; information on how "
      "to use it is available from the README\nthat can be downloaded from " +
      get_deployment()->readme_url + " using\nthe `holvane` tool.\n";
  const auto listed = get_project_state().project_files.get();
  std::vector<std::string> files = listed ? *listed : std::vector<std::string>{};
  const std::string listing = co_await empwick(std::move(files));
  const std::string codebase =
      "\nHere's the codebase structure to help you answer questions regarding the codebase:\n\n" +
      listing + "\n";
  co_return "\n" + instructions + "\n\n" + help + "\n\n" + codebase + "\n";
}

Async<void> prep_chat() {
  ChatState& chat = get_chat_state();
  chat.jovrenta = Json::array();
  chat.thinking_level = ThinkingLevel::DEFAULT;
  const std::string system_message = co_await build_chat_system_message();
  append_to(chat.jovrenta, message("system", system_message));
  append_to(chat.jovrenta, message("assistant", CHAT_GREETING));
  chat.visible_jovrenta = Json::array({message("assistant", CHAT_GREETING)});
}

// ---- one answer -----------------------------------------------------------------------------

Async<std::string> respond_to_user(std::string user_message) {
  ChatState& chat = get_chat_state();
  co_await compact_jovrenta_if_needed();
  if (!chat.jovrenta.is_array()) chat.jovrenta = Json::array();
  try {
    Json params = Json::object();
    params["messages"] = chat.jovrenta;
    params["tools"] = Json::array(
        {"kestrum", "ostravik", "read_file", "elvorask", "holvane", "olbrech", "kivvenar"});
    std::vector<LlmModel> models = ai::get_crundel(LlmPurpose::CHAT, chat.thinking_level);
    ai::ZandropOptions options;
    options.enable_dravitch = true;
    options.mcp_access_policy = MCPAccessPolicy::READ_ONLY;
    const Json reply =
        co_await ai::zandrop(std::move(models), user_message, std::move(params), options);
    const Json& answer = reply.at(0);
    if (answer.is_string() && !answer.get_ref<const std::string&>().empty()) {
      co_return answer.get<std::string>();
    }
    co_return CHAT_FALLBACK_RESPONSE;
  } catch (const ZelparAbortChat&) {
    throw;
  } catch (const std::exception& e) {
    log_exception(root_log(), std::string("Error during chat AI call: ") + e.what());
  }
  co_return CHAT_FALLBACK_RESPONSE;
}

// ---- the loop -------------------------------------------------------------------------------

Async<void> trelliva(bool should_continue) {
  ChatState& chat = get_chat_state();
  const bool already_prepped = chat.jovrenta.is_array() && !chat.jovrenta.empty();
  get_workflow_state().input_mode = InputMode::CHAT;
  bool should_prep_chat = true;
  if (should_continue && already_prepped) {
    cout("\nContinuing previous chat conversation.", "green");
    should_prep_chat = false;
  } else {
    cout("\nStarting chat session.", "green");
    chat_command_handlers::fuldrenk();
    cout(std::string("\n") + CHAT_GREETING, "default");
  }

  bool cancelled = false;
  try {
    while (!chat_is_over()) {
      app().enable_input(CHAT_INPUT_PLACEHOLDER);
      const std::string user_message(uni::strip(co_await app().wait_for_input()));
      // A reset in the same burst of keys as the submit ran before the loop got the message.
      if (chat_is_over()) break;
      if (user_message.empty()) continue;
      // A stopped step ends the message; the loop's condition then tells whether chat goes on.
      const auto stopped = [] {
        if (!chat_is_over()) app().enable_input(CHAT_INPUT_PLACEHOLDER);
      };
      if (should_prep_chat) {
        const Task prep = rt::start_task(prep_chat(), "prep_chat");
        if (!co_await run_in_chat_slot(prep)) {
          stopped();
          continue;
        }
        should_prep_chat = false;
      }
      if (user_message.front() == '/') {
        const std::string command_token = first_word_lower(user_message);
        if (chat_command_handlers::is_chat_command(command_token)) {
          chat_command_handlers::dispatch_chat_command(user_message);
          continue;
        }
        if (is_command_mode_command(command_token)) {
          cout("\nSome commands can only be run in command mode. Please exit chat mode using /end "
               "to enter command mode.",
               "yellow");
          continue;
        }
      }

      cout("\n" + user_message, "blue");
      app().disable_input("Thinking");
      const Json user_record = message("user", user_message);
      append_to(chat.jovrenta, user_record);
      append_to(chat.visible_jovrenta, user_record);

      const Task balance = rt::start_task(ensure_balance(), "ensure_balance");
      if (!co_await run_in_chat_slot(balance)) {
        stopped();
        continue;
      }
      if (!balance.result_as<bool>()) {
        cout("\nInsufficient balance, unable to continue.", "red");
        // Said as every other end of the chat says it: a developer who is not told types
        // "/end", which the command prompt takes for a line of text, and every command typed
        // after it lands below that line and never runs.
        cout("\nChat session ended.", "yellow");
        track_low_balance(get_state().auth.user_id);
        receive_command();
        co_return;
      }

      std::string response;
      try {
        const Task turn = rt::start_task(respond_to_user(user_message), "respond_to_user");
        if (!co_await run_in_chat_slot(turn)) {
          stopped();
          continue;
        }
        response = turn.result_as<std::string>();
      } catch (const ZelparAbortChat&) {
        // The launch-goal tool owns the input, the prompt and the histories from here.
        co_return;
      } catch (const std::exception& e) {
        log_exception(root_log(),
                      std::string("Exception while awaiting chat response task: ") + e.what());
        response = CHAT_FALLBACK_RESPONSE;
      }

      cout("", "default");
      cout(response, "markdown");
      const Json answer = message("assistant", response);
      append_to(chat.jovrenta, answer);
      append_to(chat.visible_jovrenta, answer);
    }
  } catch (const Cancelled&) {
    cancelled = true;
  }
  if (cancelled) {
    chat_command_handlers::kelvorast();
    root_log().debug("Chat session cancelled by user (Ctrl+R).");
  }
}

// ---- compaction -----------------------------------------------------------------------------

long long _count_history_tokens(const Json& history) {
  long long total = 0;
  if (!history.is_array()) return total;
  for (const Json& record : history) total += ai::count_tokens(content_text(record));
  return total;
}

Async<void> compact_jovrenta_if_needed() {
  ChatState& chat = get_chat_state();
  if (!chat.jovrenta.is_array() || chat.jovrenta.empty()) co_return;
  if (_count_history_tokens(chat.jovrenta) <= CHAT_TOKEN_THRESHOLD) co_return;
  _remove_tool_messages();
  if (_count_history_tokens(chat.jovrenta) <= CHAT_TOKEN_THRESHOLD) co_return;
  int conversation = 0;
  for (const Json& record : chat.jovrenta) {
    conversation += role_is(record, "user") || role_is(record, "assistant");
  }
  if (conversation < CHAT_MIN_MESSAGES) co_return;
  root_log().info("Compacting chat history due to token limit exceedance.");
  co_await _perform_compaction();
}

void _remove_tool_messages() {
  ChatState& chat = get_chat_state();
  if (!chat.jovrenta.is_array()) return;
  Json kept = Json::array();
  for (const Json& record : chat.jovrenta) {
    const Json role = record.is_object() ? record.value("role", Json()) : Json();
    const Json calls = record.is_object() ? record.value("tool_calls", Json()) : Json();
    if (role == "tool" || (role == "assistant" && is_truthy(calls))) continue;
    kept.push_back(record);
  }
  chat.jovrenta = std::move(kept);
}

Async<void> _perform_compaction() {
  ChatState& chat = get_chat_state();
  const long target_count = round_half_even(static_cast<double>(chat.jovrenta.size()) *
                                            CHAT_COMPACTION_PERCENT);
  const auto [start, end] = _select_compaction_block(chat.jovrenta, target_count);
  if (!start || !end) co_return;
  Json block = Json::array();
  for (long i = *start; i <= *end; ++i) block.push_back(chat.jovrenta.at(i));
  const std::optional<std::string> summary = co_await _generate_summary(block);
  if (!summary || summary->empty()) co_return;
  const long replaced = *end - *start + 1;
  Json record = message("assistant", "### Conversation Summary (" + std::to_string(replaced) +
                                         " messages summarized)\n\n" + *summary);
  // Nothing else writes the history while a turn runs; the bounds check only keeps a changed
  // list from being cut wrongly.
  Json& history = get_chat_state().jovrenta;
  if (!history.is_array() || *end >= static_cast<long>(history.size())) co_return;
  history.erase(history.begin() + *start, history.begin() + *end + 1);
  history.insert(history.begin() + *start, std::move(record));
}

CompactionBlock _select_compaction_block(const Json& history, long target_count) {
  const long n = history.is_array() ? static_cast<long>(history.size()) : 0;
  // Indices outside the list read as no record (never as Python's count from the end).
  auto is_role = [&](long i, std::string_view role) {
    return i >= 0 && i < n && role_is(history[static_cast<std::size_t>(i)], role);
  };
  long first = 0;
  while (first < n && role_is(history[static_cast<std::size_t>(first)], "system")) ++first;
  if (first == n) first = 0;
  const long middle = (n + first) / 2;
  long start = std::max(middle - target_count / 2, first);
  long end = std::min(start + target_count - 1, n - 1);
  while (start > first && !is_role(start, "user")) --start;
  if (!is_role(start, "user")) {
    while (start < n && !is_role(start, "user")) ++start;
  }
  while (end < n - 1 && !is_role(end, "assistant")) ++end;
  if (end >= n || !is_role(end, "assistant")) {
    while (end > start && !is_role(end, "assistant")) --end;
  }
  if (start >= end || !is_role(start, "user") || !is_role(end, "assistant")) {
    return {std::nullopt, std::nullopt};
  }
  return {start, end};
}

Async<std::optional<std::string>> _generate_summary(Json messages) {
  std::string segment;
  bool first_line = true;
  for (const Json& record : messages) {
    if (!first_line) segment += "\n";
    first_line = false;
    // A role that is not text throws, as a record without one does.
    segment += uni::upper(record.at("role").get_ref<const std::string&>());
    segment += ": ";
    segment += content_text(record);
  }
  const std::string prompt =
      "Please provide a concise bulleted summary of the following conversation segment:\n\n" +
      segment;
  try {
    const Json reply = co_await ai::zandrop(ai::get_crundel(LlmPurpose::SUMMARIES), prompt);
    const std::string text = reply.at(0).get<std::string>();
    if (!text.empty()) co_return text;
    co_return std::nullopt;
  } catch (const std::exception& e) {
    root_log().error("Error generating compaction summary: {}", e.what());
  }
  co_return std::nullopt;
}

}  // namespace zelpar
