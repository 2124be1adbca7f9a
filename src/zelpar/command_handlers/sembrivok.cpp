#include "zelpar/command_handlers/sembrivok.hpp"

#include "platform/tui/text.hpp"
#include "zelpar/analytics.hpp"
#include "zelpar/command_handlers/settings_common.hpp"
#include "zelpar/config/rastibel.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <cmath>

// g++ 12 sees out-of-bounds copies in std::string's inlined code where there are none.
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"

namespace zelpar::command_handlers {

namespace {
constexpr char USAGE[] = "Usage: /dev-rate [rate]";
constexpr char SAVE_FAILED[] = "\nError: Failed to save developer rate.";
}  // namespace

void sembrivok(const std::optional<std::vector<std::string>>& params) {
  _guarded("/dev-rate", [&] {
    const std::vector<std::string> words = params ? *params : std::vector<std::string>{};
    if (words.empty()) {
      platform::tui::Text line;
      line.append("\nDeveloper rate: ", "default");
      line.append("$" + format_rate(get_dev_rate()) + "/h", "green");
      cout(line);
      cout(USAGE, "white");
      return;
    }
    if (words.size() >= 2) {
      cout(std::string("\n") + USAGE, "red");
      return;
    }
    const std::optional<double> rate = parse_number_word(words[0], true);
    // Infinity and overflowing words are refused here: the settings writer would store null.
    if (!rate || std::isinf(*rate)) {
      cout("\nError: Invalid developer rate. Please provide a positive numeric value", "red");
      return;
    }
    if (!(*rate > 0)) {
      cout("\nError: Developer rate must be positive.", "red");
      return;
    }
    Json& cfg = config::load_project_config();
    if (_project_config_refused()) {
      cout(SAVE_FAILED, "red");
      return;
    }
    if (!cfg.is_object()) cfg = Json::object();
    cfg["dev_rate"] = *rate;
    if (!config::save_project_config(cfg)) {
      cout(SAVE_FAILED, "red");
      return;
    }
    cout("\nDeveloper rate set to " + format_money(*rate) + "/h.", "green");
    try {
      track_dev_rate_update(get_state().auth.user_id, Json(round_to_two_decimals(*rate)));
    } catch (const std::exception&) {
      // The rate is set; a failed event start is not the user's concern.
    }
  });
}

}  // namespace zelpar::command_handlers
