// git's ignore-pattern format ("gitwildmatch"): blank and comment lines, escaped trailing
// blanks, negation with the last matching pattern deciding, anchoring, directory-only
// patterns, "*", "?", bracket classes and "**" in every position.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ignore {

// A line the format cannot read; `line` is its 1-based place in the compiled list, or in the
// file `source` names. `detail` is the line and what is wrong with it.
struct PatternError : std::runtime_error {
  PatternError(std::size_t line, const std::string& detail);
  PatternError(const std::string& source, std::size_t line, const std::string& detail);
  std::size_t line;
  std::string detail;
};

class PatternSet {
 public:
  PatternSet();  // matches nothing
  ~PatternSet();
  PatternSet(PatternSet&&) noexcept;
  PatternSet& operator=(PatternSet&&) noexcept;
  PatternSet(const PatternSet&);
  PatternSet& operator=(const PatternSet&);

  // Each line is one pattern line; a final "\n" or "\r\n" is dropped. Throws PatternError.
  static PatternSet compile(const std::vector<std::string>& lines);

  // `path`: "/"-separated and relative to the root of the patterns; a trailing "/" marks a
  // directory, which directory-only patterns need. A pattern matching a folder on the way
  // matches everything below it. The last matching pattern decides; none means false.
  bool matches(std::string_view path) const;

  // Number of patterns (blank and comment lines excluded).
  std::size_t size() const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

}  // namespace platform::ignore
