/*
 * Expands a shell word into the paths it names, and matches one pattern component against one
 * name, in the manner of dash. expand_pattern starts an Expander with an empty folder prefix.
 * Expander::expand walks the pattern one wildcard component at a time: it lists the folder built
 * so far and recurses on the rest of the pattern for each entry that pattern_matches accepts.
 * Every listed entry and every match draws on the shared CheckBudget, so a huge tree ends in
 * CheckOverrun rather than a long walk. Found paths keep the pattern's own relative or absolute
 * form; cwd is joined to them only for the system calls.
 */
#include "zelpar/ai/tools/shell_glob.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

namespace zelpar::ai::tools {

namespace {

// The set at p[at] == '[' (already checked to be plain by the lexer) against c; the index
// after its "]".
std::size_t match_set(std::string_view p, std::size_t at, unsigned char c, bool& found) {
  // A "!" negates only as the set's first character; e.g. "[!a-c]" against 'b' first finds the
  // range and then inverts the result to no match.
  std::size_t i = at + 1;
  bool invert = false;
  if (i < p.size() && p[i] == '!') {
    invert = true;
    ++i;
  }
  found = false;
  while (i < p.size() && p[i] != ']') {
    const auto lo = static_cast<unsigned char>(p[i]);
    // A "-" makes a range only when a character other than "]" follows it; e.g. "[a-c]" holds 'b'
    // by byte value.
    if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
      const auto hi = static_cast<unsigned char>(p[i + 2]);
      if (c >= lo && c <= hi) found = true;
      i += 3;
    } else {
      if (c == lo) found = true;
      ++i;
    }
  }
  if (invert) found = !found;
  return i + 1;
}

// A literal component with its escapes removed.
std::string unescaped(std::string_view p) {
  std::string out;
  for (std::size_t i = 0; i < p.size(); ++i) {
    // A lone backslash at the end is kept as itself.
    if (p[i] == '\\' && i + 1 < p.size()) ++i;
    out += p[i];
  }
  return out;
}

struct DirCloser {
  // The folder is held in a unique_ptr so it is closed on every exit, including a CheckOverrun
  // thrown by the budget in the middle of a listing.
  void operator()(DIR* d) const { ::closedir(d); }
};

class Expander {
 public:
  Expander(const std::string& cwd, CheckBudget& budget) : cwd_(cwd), budget_(budget) {}

  // dash's expmeta: copy the components before the first one with a pattern, list the folder
  // they name, and go on with the rest for each name the component matches.
  void expand(std::string& dir, std::string_view name) {
    budget_.check_time();
    bool meta = false;
    // When the loop ends, start is the index just after the last "/" before the first wildcard
    // component, and p is that component's end. esc is 1 when the closing "/" is written "\/", so
    // p + esc + 1 is where the rest of the pattern begins.
    std::size_t start = 0, p = 0, esc = 0;
    while (p < name.size()) {
      esc = 0;
      const char c = name[p];
      if (c == '*' || c == '?' || c == '[') {
        meta = true;
      } else {
        if (c == '\\' && p + 1 < name.size()) esc = 1;
        if (p + esc < name.size() && name[p + esc] == '/') {
          if (meta) break;
          start = p + esc + 1;
        }
      }
      p += esc + 1;
    }
    // With no wildcard left, the whole word is one literal path. lstat is used rather than stat,
    // so a link to nothing still counts as existing.
    if (!meta) {
      const std::size_t keep = dir.size();
      dir += unescaped(name);
      struct stat st {};
      if (::lstat(os_path(dir).c_str(), &st) == 0) found_.push_back(dir);
      dir.resize(keep);
      return;
    }
    const std::size_t keep = dir.size();
    dir += unescaped(name.substr(0, start));
    const std::string_view component = name.substr(start, p - start);
    const bool at_end = p >= name.size();
    const std::string_view rest = at_end ? std::string_view() : name.substr(p + esc + 1);
    // An empty prefix means the wildcard is the first component, so the folder listed is cwd
    // itself, named "." and joined to cwd by os_path.
    std::unique_ptr<DIR, DirCloser> d(::opendir(os_path(dir.empty() ? std::string(".") : dir).c_str()));
    if (d) {
      // A leading "." in a name matches only when the component itself starts with ".", written
      // plainly or escaped. So "*" never yields hidden names, nor "." or "..".
      const bool match_dot = component.starts_with('.') || component.starts_with("\\.");
      const std::size_t base = dir.size();
      std::size_t read = 0;
      while (const struct dirent* entry = ::readdir(d.get())) {
        if (++read % 256 == 0) budget_.check_time();  // a large folder of names that do not match
        const std::string_view entry_name(entry->d_name);
        if (entry_name.starts_with('.') && !match_dot) continue;
        if (!pattern_matches(component, entry_name)) continue;
        budget_.count_match();
        dir.append(entry_name);
        if (at_end) {
          found_.push_back(dir);
        } else {
          dir += '/';
          expand(dir, rest);
        }
        // The name is cut back to the folder so the next entry starts from the same prefix. The
        // later resize to keep also removes the literal prefix appended above.
        dir.resize(base);
      }
    }
    dir.resize(keep);
  }

  std::vector<std::string> take() { return std::move(found_); }

 private:
  std::string os_path(const std::string& path) const {
    if (path.starts_with('/')) return path;
    return cwd_ + "/" + path;
  }

  // This is a reference, so cwd must outlive the Expander; expand_pattern keeps both within one
  // call.
  const std::string& cwd_;
  CheckBudget& budget_;
  std::vector<std::string> found_;
};

}  // namespace

// Greedy matching with one-star backtracking. star holds the pattern index after the last "*", and
// star_s holds the subject index where that star was last tried. On a mismatch the star absorbs
// one more character and matching resumes. E.g. "a*c" against "abbc": the star first takes nothing
// and "c" fails on "b", then the star takes "b", then "bb", and "c" matches.
bool pattern_matches(std::string_view p, std::string_view s) {
  std::size_t pi = 0, si = 0;
  std::size_t star = std::string_view::npos, star_s = 0;
  while (si < s.size()) {
    if (pi < p.size()) {
      const char c = p[pi];
      if (c == '*') {
        star = ++pi;
        star_s = si;
        continue;
      }
      if (c == '?') {
        ++pi;
        ++si;
        continue;
      }
      // A set that does not hold the character falls through to the backtrack below, like any
      // other mismatch.
      if (c == '[') {
        bool found = false;
        const std::size_t next = match_set(p, pi, static_cast<unsigned char>(s[si]), found);
        if (found) {
          pi = next;
          ++si;
          continue;
        }
      } else {
        std::size_t advance = 1;
        char literal = c;
        if (c == '\\' && pi + 1 < p.size()) {
          literal = p[pi + 1];
          advance = 2;
        }
        if (literal == s[si]) {
          pi += advance;
          ++si;
          continue;
        }
      }
    }
    if (star == std::string_view::npos) return false;
    pi = star;
    si = ++star_s;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // Once the name is used up, only trailing stars may remain in the pattern, so "ab*" matches "ab"
  // but "ab?" does not.
  return pi == p.size();
}

std::vector<std::string> expand_pattern(std::string_view pattern, const std::string& cwd,
                                        CheckBudget& budget) {
  Expander expander(cwd, budget);
  std::string dir;
  expander.expand(dir, pattern);
  std::vector<std::string> found = expander.take();
  // std::string compares char values as unsigned bytes, which gives the byte order the header
  // promises.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace zelpar::ai::tools
