/*
 * Builds the codebase text that prompts carry. empwick filters and sorts the paths and has
 * _build_structure_string turn them into a tree under a heading. When target files are given, it
 * fetches their stored records through sondrikel, and _build_summaries_string lays each one out
 * field by field after the tree. The anonymous helpers check text fields and join lines.
 */
#include "zelpar/empwick.hpp"

#include "platform/unicode/unicode.hpp"
#include "zelpar/codebase.hpp"
#include "zelpar/sondrikel.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace zelpar {

namespace {

// True for an empty string or one that is only whitespace, as platform strip judges it.
bool _blank(const std::string& s) { return platform::unicode::strip(s).empty(); }

std::string _join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Only a JSON string passes; any other type throws invalid_argument naming the field. The returned
// reference points into v, so it is valid only while v lives.
const std::string& _text(const Json& v, const char* what) {
  if (!v.is_string()) throw std::invalid_argument(std::string(what) + " is not text");
  return v.get_ref<const std::string&>();
}

}  // namespace

Async<std::string> _build_structure_string(std::vector<std::string> file_list) {
  std::vector<std::string> lines{"# Codebase File Structure"};
  // More than MAX_FILES paths switch the tree to folders only: 5000 paths keep their files, 5001
  // do not.
  const bool folders_only = file_list.size() > MAX_FILES;
  for (std::string& l : co_await build_tree(std::move(file_list), folders_only, true)) lines.push_back(std::move(l));
  co_return _join(lines, "\n");
}

std::string _build_summaries_string(const Json& summaries_subset) {
  std::vector<std::string> lines;
  std::vector<std::string> keys;
  for (auto it = summaries_subset.begin(); it != summaries_subset.end(); ++it) keys.push_back(it.key());
  // Sorting the keys fixes the section order by path, whatever order the JSON object iterates in.
  std::sort(keys.begin(), keys.end());
  for (const std::string& fp : keys) {
    const Json& record = summaries_subset.at(fp);
    // A null record, or the empty object empwick stores for a file without one, gets a one-line
    // placeholder section.
    if (record.is_null() || (record.is_object() && record.empty())) {
      lines.push_back("\n## " + fp + "\nNo summary data available.");
      continue;
    }
    lines.push_back("\n## " + fp);
    const std::string summary = record.contains("summary") ? _text(record["summary"], "summary") : std::string();
    if (!summary.empty() && !_blank(summary)) {
      lines.push_back("\n**File Summary**:");
      lines.push_back(summary);
    } else {
      lines.push_back("\n**File Summary**: Not provided.");
    }
    const Json deps = record.contains("dependencies") ? record["dependencies"] : Json::array();
    if (!deps.empty()) {
      lines.push_back("\n**Dependencies**:");
      std::vector<std::string> kept;
      for (const Json& d : deps) {
        // Any non-text dependency throws; blank ones are dropped, and when all are blank the list
        // reads None specified.
        const std::string& t = _text(d, "a dependency");
        if (!t.empty() && !_blank(t)) kept.push_back(t);
      }
      if (kept.empty()) lines.push_back("  None specified.");
      for (const std::string& t : kept) lines.push_back("  - " + t);
    } else {
      lines.push_back("\n**Dependencies**: None listed.");
    }
    const Json funcs = record.contains("functions") ? record["functions"] : Json::array();
    if (!funcs.empty()) {
      lines.push_back("\n**Functions:**");
      bool any = false;
      for (const Json& f : funcs) {
        if (!f.is_object()) throw std::invalid_argument("a function entry is not a mapping");
        const Json name = f.contains("name") ? f["name"] : Json();
        // An entry with a missing, null or empty-string name is skipped. A non-string name is
        // written as its JSON dump, and a non-text summary counts as absent.
        if (name.is_null() || (name.is_string() && name.get_ref<const std::string&>().empty())) continue;
        any = true;
        std::string s = f.contains("summary") && f["summary"].is_string() ? f["summary"].get<std::string>() : std::string();
        if (s.empty() || _blank(s)) s = "No summary provided.";
        lines.push_back("  - **" + (name.is_string() ? name.get<std::string>() : name.dump()) + "**: " + s);
      }
      if (!any) lines.push_back("  None listed or all unnamed.");
    } else {
      lines.push_back("\n**Functions:** None listed.");
    }
    if (record.contains("num_lines") && !record["num_lines"].is_null())
      lines.push_back("\n**Num Lines**: " + record["num_lines"].dump());
    lines.push_back("");
  }
  // Every section begins with a newline, so the joined text opens with one; the leading newlines
  // are cut, and an all-newline result becomes empty.
  std::string out = _join(lines, "\n");
  const std::size_t first = out.find_first_not_of('\n');
  out.erase(0, first == std::string::npos ? out.size() : first);
  return out;
}

Async<std::string> empwick(std::vector<std::string> file_list, std::optional<std::vector<std::string>> target_files,
                           std::optional<std::vector<std::string>> focus,
                           std::optional<std::vector<std::string>> ignore) {
  // An empty focus or ignore list counts as no filter at all.
  if (focus && focus->empty()) focus.reset();
  if (ignore && ignore->empty()) ignore.reset();
  std::vector<std::string> filtered = filter_file_patterns(file_list, focus, ignore);
  std::sort(filtered.begin(), filtered.end());
  std::string structure = co_await _build_structure_string(std::move(filtered));
  std::vector<std::string> lines;
  lines.push_back(std::move(structure));
  if (target_files && !target_files->empty()) {
    lines.push_back("\n# Detailed File Summaries\n");
    const Json summaries = co_await sondrikel(*target_files);
    Json subset = Json::object();
    for (const std::string& t : *target_files) {
      // A repeated target keeps only its first section. A target the fetched summaries lack gets
      // an empty object, which renders as No summary data available.
      if (subset.contains(t)) continue;
      auto it = summaries.find(t);
      subset[t] = it != summaries.end() ? *it : Json::object();
    }
    std::string details = _build_summaries_string(subset);
    if (!details.empty()) lines.push_back(std::move(details));
  }
  co_return _join(lines, "\n");
}

}  // namespace zelpar
