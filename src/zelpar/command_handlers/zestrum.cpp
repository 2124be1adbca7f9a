/*
 * Runs the payment-details flow as one coroutine. It disables input when a TUI exists and checks
 * the auth token. It then calls the GET_PAYMENT_DETAILS function with the user id. On a truthy
 * "success" it opens the returned page and prints its link and notes. Every other outcome prints
 * the same red kProblem line and sends a failure event with a reason.
 */
#include "zelpar/command_handlers/zestrum.hpp"

#include "platform/tui/text.hpp"
#include "zelpar/analytics.hpp"
#include "zelpar/command_handlers/payment_page.hpp"
#include "zelpar/enums.hpp"
#include "zelpar/firebase.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

namespace zelpar::command_handlers {

namespace {

constexpr char kProblem[] = "\nProblem opening Stripe page, try again later.";

// A failure reason as the event carries it: a text as it is, any other value as JSON.
std::string reason_of(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

}  // namespace

Async<void> zestrum() {
  auto& state = get_state();
  if (state.tui) state.tui->disable_input("Opening Stripe page");
  // Declared before the try, so it lives until the coroutine ends, whichever branch returns.
  _PromptBack prompt;
  try {
    co_await ensure_valid_token();
    Json request = Json::object();
    // Without a signed-in user id the request still goes out, with "user_id" set to null.
    request["user_id"] = state.auth.user_id ? Json(*state.auth.user_id) : Json(nullptr);
    TriggerOptions options;
    options.use_auth_token = true;
    auto call = trigger_function(value_of(FirebaseFunction::GET_PAYMENT_DETAILS), std::move(request), options);
    const Json reply = co_await std::move(call);
    // A non-object reply is thrown so that it lands in the catch below, with its message as the
    // failure reason.
    if (!reply.is_object()) throw ZelparError("The payment-details reply is not a JSON object.");
    const auto success = reply.find("success");
    if (success != reply.end() && is_truthy(*success)) {
      const Json payload = _payload_map(reply);
      const auto address = _payment_page_address(payload);
      if (!address) {
        cout(kProblem, "red");
        track_payment_details_failure(state.auth.user_id, "No session URL");
        co_return;
      }
      co_await _open_payment_page(*address);
      platform::tui::Text message(
          "\nIf the Stripe page didn't automatically open, please click (or Ctrl+click) the link "
          "below:\n\n",
          "default");
      message.append(_payment_page_link(*address));
      cout(message);
      cout("\nNote: By default, the app automatically takes a payment of $10 when your balance "
           "drops below $2. To adjust or disable this feature, please use the /auto-charge "
           "command.");
      cout("\nYou can also use /add-funds to add funds to your account. ");
      track_payment_details_success(state.auth.user_id);
      co_return;
    }
    const auto payload = reply.find("payload");
    // A failed reply gives its "payload" as the reason when present; otherwise a fixed text is
    // used.
    const std::string reason =
        payload != reply.end() ? reason_of(*payload) : std::string("Failed to retrieve payment details.");
    cout(kProblem, "red");
    track_payment_details_failure(state.auth.user_id, reason);
  } catch (const std::exception& e) {
    cout(kProblem, "red");
    track_payment_details_failure(state.auth.user_id, e.what());
  }
}

}  // namespace zelpar::command_handlers
