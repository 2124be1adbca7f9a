// Release versions: parsing, normalised spelling and the order of the package index's scheme.
#include "platform/version/version.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::version {
namespace {

// A leading v and surrounding spaces go; c and preview become rc and beta becomes b, with 0 when
// no number follows; a dash number, rev or r becomes post; the local part is lowercased with - and
// _ turned into dots.
TEST(Version, ParsesAndNormalises) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"1.2.3", "1.2.3"},
      {"  v1.0  ", "1.0"},
      {"2.0.0RC1", "2.0.0rc1"},
      {"1.0-alpha.2", "1.0a2"},
      {"1.0beta", "1.0b0"},
      {"1.0c3", "1.0rc3"},
      {"1.0.preview-1", "1.0rc1"},
      {"1.0-1", "1.0.post1"},
      {"1.0.rev2", "1.0.post2"},
      {"1.0r", "1.0.post0"},
      {"2.1.0.dev1", "2.1.0.dev1"},
      {"1.0a1.post2.dev3", "1.0a1.post2.dev3"},
      {"2!1.0", "2!1.0"},
      {"1.0+Ubuntu-1.x_2", "1.0+ubuntu.1.x.2"},
  };
  for (const auto& [text, normal] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse(text).str(), normal);
  }
}

// Trailing, leading or doubled dots, nothing after -, + or !, unknown suffixes, dev before post,
// embedded spaces and an overlong number each throw InvalidVersion.
TEST(Version, RefusesWhatTheSchemeDoesNot) {
  for (const std::string text : {"", "  ", "v", "1.", ".1", "1..2", "1.0-", "1.0+", "1.0+a..b",
                                 "1.0x", "x1.0", "1!", "1.0 beta", "latest", "1.0.dev1.post1",
                                 "99999999999999999999999"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parse(text), InvalidVersion);
  }
  try {
    parse("nope");
    FAIL();
  } catch (const InvalidVersion& e) {
    // The message quotes the input exactly as given.
    EXPECT_STREQ(e.what(), "Invalid version: 'nope'");
  }
}

// Developmental releases sort before pre-releases, local versions after the plain release and
// before a post release, segments compare as numbers so 1.10.0 is above 1.9.3, and epoch 1 puts
// 1!0.1 above 2.1.0.
TEST(Version, OrdersAsThePackageIndexDoes) {
  // Each line is strictly below the next.
  const std::vector<std::string> ascending = {
      "0.9",       "1.0.dev1",     "1.0a1.dev1", "1.0a1",     "1.0a2",      "1.0b1",
      "1.0rc1",    "1.0",          "1.0+abc",    "1.0+abc.2", "1.0+1",      "1.0.post1.dev1",
      "1.0.post1", "1.0.1",        "1.9.3",      "1.10.0",    "2.0.0rc1",   "2.0.0",
      "2.1.0.dev1", "2.1.0",       "1!0.1",
  };
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    SCOPED_TRACE(ascending[i] + " < " + ascending[i + 1]);
    EXPECT_LT(parse(ascending[i]), parse(ascending[i + 1]));
    EXPECT_GT(parse(ascending[i + 1]), parse(ascending[i]));
  }
  // Trailing zero segments, a missing pre-release number, an upper-case V and an explicit epoch 0
  // leave the value unchanged.
  for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{
           {"1.2", "1.2.0"}, {"1.2.0.0", "1.2"}, {"1.0a", "1.0a0"}, {"V1.0", "1.0"}, {"0!1", "1"}}) {
    SCOPED_TRACE(a + " == " + b);
    EXPECT_EQ(parse(a), parse(b));
  }
}

}  // namespace
}  // namespace platform::version
