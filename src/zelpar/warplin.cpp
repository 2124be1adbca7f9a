/*
 * Turns a raw command line into a JSON object of directive values keyed by issue key, driven by a
 * table of CliDirective records. warplin scans tokens left to right and looks each flag name up
 * with find. _flag_to_issue_key picks the key, and store_value checks and stores values:
 * repeatable patterns, the thinking level, the model family, or plain text. Switch flags store
 * true, or a boolean parsed from the text after "=".
 */
#include "zelpar/warplin.hpp"

#include "platform/unicode/unicode.hpp"

#include "zelpar/enums.hpp"

#include <stdexcept>

namespace zelpar {

namespace {

// Unicode white space, as a value typed or pasted on the command line may carry (U+00A0,
// U+3000, …).
std::string_view trim(std::string_view s) { return platform::unicode::strip(s); }

using platform::unicode::ascii_lower;
using platform::unicode::ascii_upper;

// Linear, exact and case-sensitive; with duplicate names the first record wins.
const CliDirective* find(std::span<const CliDirective> table, std::string_view name) {
  for (const auto& d : table) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// Builds "a|b|c" from the lower-cased member names in members<E>() order, for the error message
// only.
template <class E>
std::string family_list() {
  std::string out;
  for (E member : members<E>()) {
    if (!out.empty()) out += '|';
    out += ascii_lower(name_of(member));
  }
  return out;
}

void store_value(Json& result, const std::string& key, const CliDirective& record,
                 std::string_view name, std::string_view value) {
  // Repeatable records are handled before the name checks. Each value is validated, and the array
  // is created on first use and then appended to, so the patterns keep command-line order.
  if (record.repeatable) {
    validate_glob_pattern(value);
    if (!result.contains(key)) result[key] = Json::array();
    result[key].push_back(std::string(value));
    return;
  }
  if (name == "thinking") {
    // Upper-casing ASCII lets "more", "More" and "MORE" all match; the stored value is the
    // member's own name.
    auto level = from_name<ThinkingLevel>(ascii_upper(value));
    if (!level) {
      throw std::invalid_argument("Invalid --thinking value: " + std::string(value) +
                                  " (expected: more|fast|default)");
    }
    result[key] = std::string(name_of(*level));
    return;
  }
  if (name == "llm-family") {
    auto family = from_name<LlmFamily>(ascii_upper(value));
    if (!family) {
      throw std::invalid_argument("Invalid --llm-family value: " + std::string(value) +
                                  " (pass only a family name: " + family_list<LlmFamily>() + ")");
    }
    result[key] = std::string(name_of(*family));
    return;
  }
  result[key] = std::string(value);
}

}  // namespace

std::string _flag_to_issue_key(std::string_view flag_name, std::span<const CliDirective> cli_spec) {
  if (const CliDirective* d = find(cli_spec, flag_name); d && !d->issue_key.empty()) {
    return std::string(d->issue_key);
  }
  // With no usable record key, "llm-family" becomes "llm_family".
  std::string key(flag_name);
  for (char& c : key) {
    if (c == '-') c = '_';
  }
  return key;
}

void validate_glob_pattern(std::string_view value) {
  // Only the emptiness test trims. "--focus= src " arrives already trimmed as "src", while
  // "--focus ' src '" keeps its spaces.
  if (trim(value).empty()) {
    throw std::invalid_argument("Invalid pattern: pattern must be a non-empty string");
  }
  if (value.find(',') != std::string_view::npos) {
    throw std::invalid_argument(
        "Invalid pattern: patterns must be supplied by repeating the flag (e.g. --focus src "
        "--focus tests). Do not pass comma-separated lists.");
  }
}

Json warplin(const std::vector<std::string>& argv, std::span<const CliDirective> cli_spec) {
  Json result = Json::object();
  std::size_t i = 0;
  while (i < argv.size()) {
    const std::string_view token = argv[i];
    // Positional words and single-dash tokens are skipped without error.
    if (!token.starts_with("--")) {
      ++i;
      continue;
    }
    const std::string_view body = token.substr(2);
    // eq is an offset into token, not body, hence the "- 2". For "--focus=src", eq is 7, name is
    // "focus" and raw is "src".
    if (const auto eq = token.find('='); eq != std::string_view::npos) {
      const std::string_view name = token.substr(2, eq - 2);
      const std::string_view raw = token.substr(eq + 1);
      const CliDirective* record = find(cli_spec, name);
      if (!record) {
        ++i;
        continue;
      }
      const std::string key = _flag_to_issue_key(name, cli_spec);
      if (record->accept_value) {
        store_value(result, key, *record, name, trim(raw));
      } else {
        // Boolean words are matched case-insensitively after trimming, so "--x=Yes" gives true;
        // the error quotes the raw, untrimmed text.
        const std::string word = ascii_lower(trim(raw));
        if (word == "true" || word == "1" || word == "yes") {
          result[key] = true;
        } else if (word == "false" || word == "0" || word == "no") {
          result[key] = false;
        } else {
          throw std::invalid_argument("Invalid boolean value for --" + std::string(name) + ": " +
                                      std::string(raw));
        }
      }
      ++i;
      continue;
    }
    const CliDirective* record = find(cli_spec, body);
    if (!record) {
      ++i;
      continue;
    }
    const std::string key = _flag_to_issue_key(body, cli_spec);
    if (record->accept_value) {
      // A following token that starts with "-", such as "-1", counts as missing, so a value
      // beginning with a dash needs the "=" form.
      if (i + 1 >= argv.size() || argv[i + 1].starts_with("-")) {
        throw std::invalid_argument("Missing value for --" + std::string(body));
      }
      store_value(result, key, *record, body, argv[i + 1]);
      i += 2;
    } else {
      // A bare switch is always true, and it replaces an earlier "--x=false".
      result[key] = true;
      ++i;
    }
  }
  return result;
}

}  // namespace zelpar
