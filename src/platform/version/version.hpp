// Release versions in the public package index's scheme: parse a version string and compare
// two of them.
//
// What callers may rely on:
//  - parse() accepts the scheme's forms in any letter case, with white space around them and
//    an optional leading "v": an epoch ("1!"), release segments ("1.10.0"), a pre-release
//    ("a1", "b2", "rc1", also spelled "alpha", "beta", "c", "pre", "preview", with or without
//    a separator and number), a post-release (".post1", "-1", "rev", "r"), a development
//    release (".dev1") and a local label ("+ubuntu.1"). Anything else throws InvalidVersion.
//  - Ordering: the epoch first, then the release segments number by number with trailing zeros
//    ignored (1.2 == 1.2.0, 1.10 > 1.9), then 1.0.dev1 < 1.0a1.dev1 < 1.0a1 < 1.0b1 < 1.0rc1
//    < 1.0 < 1.0.post1.dev1 < 1.0.post1, and a local label above the same version without one.
//  - str() gives the normalised spelling ("1.0rc1", "2!1.0.post2.dev3+local.7").
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform::version {

struct InvalidVersion : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

enum class PreKind { ALPHA, BETA, RC };

struct Version {
  std::uint64_t epoch = 0;
  std::vector<std::uint64_t> release;  // at least one segment
  std::optional<std::pair<PreKind, std::uint64_t>> pre;
  std::optional<std::uint64_t> post;
  std::optional<std::uint64_t> dev;
  // Segments of the local label: numbers, or lower-case texts.
  std::vector<std::variant<std::uint64_t, std::string>> local;

  std::string str() const;
  bool is_prerelease() const { return pre.has_value() || dev.has_value(); }
};

// Throws InvalidVersion ("Invalid version: '<text>'") for a string outside the scheme.
Version parse(std::string_view text);

std::strong_ordering compare(const Version& a, const Version& b);

inline bool operator==(const Version& a, const Version& b) { return compare(a, b) == 0; }
inline std::strong_ordering operator<=>(const Version& a, const Version& b) { return compare(a, b); }

}  // namespace platform::version
