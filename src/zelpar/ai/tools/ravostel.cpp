/*
 * Replaces a literal string in one project file, with the number of occurrences checked first.
 * Without expected_replacements exactly one occurrence must exist; with it, the count must equal
 * that value. The call follows the same order as norbilek: protected-path refusal, checkpoint,
 * existence check, read, then count, replace, write and change record. Every outcome is answered
 * as text.
 */
#include "zelpar/ai/tools/ravostel.hpp"

#include "platform/unicode/unicode.hpp"
#include "zelpar/ai/tools/file_edits.hpp"
#include "zelpar/checkpoints.hpp"
#include "zelpar/state.hpp"

#include <spdlog/spdlog.h>

#include <cmath>

namespace zelpar::ai::tools {

namespace {

// Counts non-overlapping matches, so "aaa" holds "aa" once. An empty needle counts every code
// point boundary, so "ab" gives 3.
std::size_t _count(const std::string& text, const std::string& needle) {
  if (needle.empty()) return platform::unicode::length(text) + 1;
  std::size_t count = 0;
  for (std::size_t pos = text.find(needle); pos != std::string::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

// Replaces the first `limit` occurrences (UTF-8 is self-synchronising, so byte search finds
// exactly the code-point matches).
std::string _replace(const std::string& text, const std::string& needle,
                     const std::string& replacement, std::size_t limit) {
  std::string out;
  if (needle.empty()) {
    // An empty needle inserts the replacement before each code point while under the limit, then
    // once at the end. Example: "ab", "-", limit 3 gives "-a-b-", which agrees with _count.
    std::size_t pos = 0;
    std::size_t done = 0;
    while (pos < text.size() && done < limit) {
      out += replacement;
      ++done;
      const std::size_t start = pos;
      platform::unicode::next_code_point(text, pos);
      out.append(text, start, pos - start);
    }
    out.append(text, pos, std::string::npos);
    if (done < limit) out += replacement;
    return out;
  }
  std::size_t pos = 0;
  for (std::size_t done = 0; done < limit; ++done) {
    const std::size_t hit = text.find(needle, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += replacement;
    pos = hit + needle.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

bool _equals_count(const Json& expected, std::size_t count) {
  // Unsigned is tested first, since an unsigned value also passes is_number_integer. A negative
  // value never matches, and a float matches only when it is exact: 2.0 matches 2, while 2.5 never
  // matches. Texts, Booleans and null never match.
  if (expected.is_number_unsigned()) return expected.get<std::uint64_t>() == count;
  if (expected.is_number_integer()) {
    const auto v = expected.get<std::int64_t>();
    return v >= 0 && static_cast<std::uint64_t>(v) == count;
  }
  if (expected.is_number_float()) return expected.get<double>() == static_cast<double>(count);
  return false;
}

// The value as the model sent it, in the form the messages quote.
std::string _text_form(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Booleans are quoted as True or False and texts without quotes, so an expected value of "2"
  // reads as 2 in the message.
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.dump();
}

std::string _finish(const std::string& message) {
  spdlog::info("[TOOL] ravostel : {}", _loggable(message));
  return message;
}

}  // namespace

std::string ravostel(const std::string& filepath, const std::string& old_string,
                     const std::string& new_string, const Json& expected_replacements) {
  spdlog::info("[TOOL] ravostel('{}')", _loggable(filepath));
  try {
    const auto root = get_project_state().project_root;
    if (auto refusal = _protected_path_refusal(root, filepath)) return _finish(*refusal);
    add_file_to_checkpoint(filepath);
    const auto file = _existing_project_file(root, filepath);
    if (!file) return _finish("Error: File not found at '" + filepath + "'");
    const std::string text = _read_project_text(*file);
    const std::size_t count = _count(text, old_string);
    std::size_t replacements = 0;
    // With no expected count, only a unique occurrence is replaced; both zero and several
    // occurrences end with an error and no write.
    if (expected_replacements.is_null()) {
      if (count == 0) {
        return _finish("Error: `old_string` not found in '" + filepath + "'. No changes made.");
      }
      if (count > 1) {
        return _finish("Error: Found " + std::to_string(count) + " occurrences of `old_string` in '" +
                       filepath +
                       "', but expected 1. Please provide a more specific `old_string` to ensure a "
                       "unique match, or specify `expected_replacements`.");
      }
      replacements = 1;
    } else {
      // Example: expected 3 with 2 occurrences gives the error and no change; expected 2 with 2
      // occurrences replaces both.
      if (!_equals_count(expected_replacements, count)) {
        return _finish("Error: Found " + std::to_string(count) + " occurrences of `old_string` in '" +
                       filepath + "', but `expected_replacements` was set to " +
                       _text_form(expected_replacements) + ". No changes made.");
      }
      replacements = count;
    }
    // Reached only when zero was expected and none were found; this answer skips _finish, so it
    // has no info log line.
    if (replacements == 0) {
      // Zero expected and none there: nothing to do, and nothing is written.
      return "Error: `old_string` not found in '" + filepath + "'. No changes made.";
    }
    // The limit equals the number of occurrences found, so every occurrence is replaced.
    const std::string new_text = _replace(text, old_string, new_string, replacements);
    _write_project_text(*file, new_text);
    _record_written_change("ravostel", root, filepath, text, new_text);
    return _finish("Successfully performed " + std::to_string(replacements) +
                   " replacements in '" + filepath + "'.");
  } catch (const ProtectedPathRefusal& refusal) {
    // A refusal raised during the checkpoint, read or write gets the same text as one returned
    // early.
    return _finish(refusal.what());
  } catch (const std::exception& e) {
    const std::string message =
        "An error occurred during ravostel in '" + filepath + "': " + e.what();
    spdlog::error("[TOOL] ravostel : {}", _loggable(message));
    return message;
  }
}

}  // namespace zelpar::ai::tools
