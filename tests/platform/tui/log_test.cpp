#include <gtest/gtest.h>

#include "platform/tui/log.hpp"

namespace platform::tui {
namespace {

TEST(Log, EntriesWrapAtTheWidthAndUnwrapWhenAsked) {
  Log log("out");
  log.write(Text("first entry is long"));
  log.write(Text("two\nlines"));
  log.write(Markdown{"- a\n- b"});
  EXPECT_EQ(log.entry_count(), 3u);
  EXPECT_EQ(log.lines(10), (std::vector<std::string>{"first", "entry is", "long", "two", "lines", "• a", "• b"}));
  log.set_wrap(false);
  EXPECT_EQ(log.lines(10), (std::vector<std::string>{"first entry is long", "two", "lines", "• a", "• b"}));
  log.clear();
  EXPECT_EQ(log.entry_count(), 0u);
  EXPECT_TRUE(log.lines(10).empty());
}

}  // namespace
}  // namespace platform::tui
