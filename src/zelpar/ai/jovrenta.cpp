/*
 * Checks a caller's chat history and copies it into fresh messages holding only role and content.
 * It then appends the current prompt as a user turn unless the history already ends with it.
 */
#include "zelpar/ai/jovrenta.hpp"

#include <stdexcept>
#include <string_view>

namespace zelpar::ai {

namespace {

bool is_canonical_role(const Json& role) {
  if (!role.is_string()) return false;
  const auto& r = role.get_ref<const std::string&>();
  return r == "system" || r == "user" || r == "assistant";
}

}  // namespace

Json copy_canonical_history(const Json& messages) {
  Json out = Json::array();
  // A null history is allowed and yields an empty list; any other value that is not a list throws.
  if (messages.is_null()) return out;
  if (!messages.is_array()) {
    throw std::invalid_argument("messages must be a list of message dictionaries");
  }
  for (const Json& m : messages) {
    if (!m.is_object()) throw std::invalid_argument("every history message must be a dictionary");
    auto role = m.find("role");
    auto content = m.find("content");
    if (role == m.end() || content == m.end() || !is_canonical_role(*role) ||
        !content->is_string()) {
      throw std::invalid_argument(
          "history messages must contain only text system, user, or assistant messages");
    }
    // Only role and content are copied, so extra keys on the caller's message never reach the
    // provider.
    out.push_back(Json{{"role", *role}, {"content", *content}});
  }
  return out;
}

Json build_provider_history(const Json& messages, const std::string& prompt) {
  Json history = copy_canonical_history(messages);
  Json current{{"role", "user"}, {"content", prompt}};
  // The copy holds only role and content, so whole-value comparison with the new turn is exact. A
  // history ending in user "hi" with prompt "hi" stays as it is, while prompt "hi " is appended.
  if (history.empty() || history.back() != current) history.push_back(std::move(current));
  return history;
}

}  // namespace zelpar::ai
