// What "/add-funds" and "/payment-details" share about the hosted payment pages the server
// names: which addresses are used, how they are opened and how their link is printed.
#pragma once

#include "platform/tui/text.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <optional>
#include <string>

namespace zelpar::command_handlers {

// The "session_url" of a reply's payload map when it is a text beginning with "https://";
// anything else counts as no address. The address is opened and printed as a link, so a
// server must not be able to hand us another scheme.
std::optional<std::string> _payment_page_address(const Json& payload);

// Opens the address in the default browser on a worker thread (the launch watches the
// program briefly); whether a browser came up is not reported.
Async<void> _open_payment_page(std::string address);

// The address in blue, linked to itself.
platform::tui::Text _payment_page_link(const std::string& address);

// The reply's "payload" when present (an empty map when missing); ZelparError when it is not
// a map.
Json _payload_map(const Json& reply);

// Gives the command prompt back when a handler ends, however it ends.
struct _PromptBack {
  _PromptBack() = default;
  _PromptBack(const _PromptBack&) = delete;
  _PromptBack& operator=(const _PromptBack&) = delete;
  ~_PromptBack();
};

}  // namespace zelpar::command_handlers
