/*
 * Prints the /usage report. It disables the editor, refreshes the sign-in token and reads the
 * account balance, then prints from shared state the session's token counts and cost, the
 * estimated savings and the balance line. Amounts go through format_money, and token counts are
 * scaled to thousands. Any std::exception raised by the refresh, the balance read or the printing
 * ends the report with one red line.
 */
#include "zelpar/command_handlers/hulvane.hpp"

#include "platform/tui/text.hpp"
#include "zelpar/balance.hpp"
#include "zelpar/command_handlers/payment_page.hpp"
#include "zelpar/env.hpp"
#include "zelpar/firebase.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

namespace zelpar::command_handlers {

namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("zelpar.command_handlers.hulvane"); }

// Two decimals with thousands commas, without the dollar sign.
std::string grouped(double value) { return format_money(value, true).substr(1); }

// Scales to thousands before formatting: 1500 tokens becomes 1.5 and prints as "1.50k".
std::string thousands_of_tokens(std::int64_t tokens) {
  return grouped(static_cast<double>(tokens) * 0.001) + "k";
}

}  // namespace

Async<void> hulvane() {
  auto& state = get_state();
  if (state.tui) state.tui->disable_input("Getting usage data");
  // It stays alive until the coroutine ends, so whatever it does at scope exit happens on every
  // way out, exceptions and early returns included.
  _PromptBack prompt;
  try {
    // Refreshed first, so the balance request below carries a current token.
    co_await ensure_valid_token();
    auto read = get_user_balance(state.auth.user_id, state.auth.firebase_id_token);
    const std::optional<double> user_balance = co_await std::move(read);

    const auto& usage = state.usage;
    cout("\nSession Stats:", "bold");
    cout("  Input tokens: " + thousands_of_tokens(usage.input_tokens), "default");
    cout("  Output tokens: " + thousands_of_tokens(usage.output_tokens), "default");
    cout("  Cost: $" + grouped(usage.session_cost), "default");

    cout("\nEst. Savings:", "bold");
    cout("  Developer time: " + format_hours_to_h_m(usage.total_dev_time), "default");
    const double active_rate = get_dev_rate();
    // Hours times the hourly rate: 2.5 hours at a rate of 80 gives 200.
    const double cost_saved = usage.total_dev_time * active_rate;
    platform::tui::Text cost_line;
    cost_line.append("  Developer cost: ", "white");
    cost_line.append(format_money(cost_saved, true), "bold green");
    cost_line.append(" @ $" + format_rate(active_rate) + "/h", "white");
    cout(cost_line);

    platform::tui::Text balance_line("\nCurrent Balance: ");
    if (!user_balance) {
      balance_line.append("(unavailable)", "red");
      cout(balance_line);
      log()->warn("Could not display balance for user {} in /usage command as retrieval failed.",
                  state.auth.user_id.value_or("None"));
    } else {
      // A balance of exactly 5 is not above 5, so it falls through to the yellow or red test.
      const char* color = *user_balance > 5 ? "green"
                          : *user_balance > DEFAULT_TRIGGER_BALANCE ? "yellow"
                                                                    : "red";
      balance_line.append(format_money(*user_balance, true), color);
      cout(balance_line);
    }
  } catch (const std::exception&) {
    log_exception(*log(), "The usage report could not be completed.");
    cout("\nUnable to display usage data.", "red");
  }
}

}  // namespace zelpar::command_handlers
