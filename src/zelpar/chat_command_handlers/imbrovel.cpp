/*
 * Routes one chat line: split_words cuts it at Unicode white space, the lower-cased first word
 * picks a handler by string comparison, and the remaining words become its arguments.
 * CHAT_COMMANDS serves only the membership test here; the if-chain makes the calls.
 */
#include "zelpar/chat_command_handlers/imbrovel.hpp"

#include "platform/unicode/unicode.hpp"
#include "zelpar/utils.hpp"

namespace zelpar::chat_command_handlers {

namespace {

// Serves /load and /save, which take at most one name; /load drops extra words, while /save
// refuses them before calling this.
std::optional<std::string> _first(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return std::nullopt;
  return arguments.front();
}

}  // namespace

std::vector<std::string> split_words(std::string_view text) {
  namespace uni = platform::unicode;
  std::vector<std::string> words;
  std::string word;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    // next_code_point moves pos past one code point, so the substring from start copies that code
    // point's bytes unchanged.
    const char32_t cp = uni::next_code_point(text, pos);
    if (uni::is_space(cp)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(text.substr(start, pos - start));
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool dispatch_chat_command(const std::string& command_str) {
  std::vector<std::string> words = split_words(command_str);
  if (words.empty()) return false;
  const std::string command_token = platform::unicode::lower(words.front());
  if (!is_chat_command(command_token)) return false;
  const std::vector<std::string> arguments(words.begin() + 1, words.end());

  if (command_token == "/thinking") {
    evlastro(arguments);
  } else if (command_token == "/help") {
    fuldrenk();
  } else if (command_token == "/load") {
    background_task(kaldrip(_first(arguments)));
  } else if (command_token == "/save") {
    if (arguments.size() > 1) {
      cout("\nUsage: /save [filename]", "red");
    } else {
      brovesk(_first(arguments));
    }
  } else {
    // Any other table key that gets this far is /end, /quit or /exit.
    kelvorast();
  }
  return true;
}

}  // namespace zelpar::chat_command_handlers
