/*
 * Helpers for hosted payment pages named by the server. _payload_map pulls the "payload" map out
 * of a reply, _payment_page_address accepts its "session_url" only as an https address,
 * _open_payment_page launches that address on a worker thread, and _payment_page_link prints it.
 * _PromptBack gives the prompt back when it goes out of scope.
 */
#include "zelpar/command_handlers/payment_page.hpp"

#include "platform/browser/browser.hpp"
#include "platform/runtime/runtime.hpp"
#include "zelpar/utils.hpp"

namespace zelpar::command_handlers {

std::optional<std::string> _payment_page_address(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find("session_url");
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  const std::string& address = it->get_ref<const std::string&>();
  if (!address.starts_with("https://") || address.size() == 8) return std::nullopt;
  return address;
}

Async<void> _open_payment_page(std::string address) {
  // The lambda holds its own copy of the address, so the worker thread does not depend on the
  // coroutine frame.
  auto open = [address] { return platform::browser::open(address); };
  co_await platform::runtime::to_thread(std::move(open));
}

platform::tui::Text _payment_page_link(const std::string& address) {
  platform::tui::Text link(address, "blue");
  link.stylize("link " + address);
  return link;
}

Json _payload_map(const Json& reply) {
  auto it = reply.find("payload");
  if (it == reply.end()) return Json::object();
  if (!it->is_object()) throw ZelparError("The reply's \"payload\" is not a JSON object.");
  return *it;
}

// Runs when the guard leaves scope, by return or by exception, so each guard gives the prompt back
// once.
_PromptBack::~_PromptBack() { receive_command(); }

}  // namespace zelpar::command_handlers
