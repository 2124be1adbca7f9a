/*
 * Tests the Log widget, which holds written entries and renders them as lines for a given width.
 * Entries wrap by words unless wrapping is off, and they can be cleared. A bound on the entry
 * count drops the oldest entries and reports them in a summary line.
 */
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
  // At width 10, "first entry" needs 11 cells, so "first" stands alone. The embedded newline
  // splits an entry into two lines, and Markdown list items get bullets.
  EXPECT_EQ(log.lines(10), (std::vector<std::string>{"first", "entry is", "long", "two", "lines", "• a", "• b"}));
  log.set_wrap(false);
  EXPECT_EQ(log.lines(10), (std::vector<std::string>{"first entry is long", "two", "lines", "• a", "• b"}));
  log.clear();
  EXPECT_EQ(log.entry_count(), 0u);
  EXPECT_TRUE(log.lines(10).empty());
}

TEST(Log, KeepsItsNewestEntriesAndCountsTheOthers) {
  Log log("out");
  EXPECT_EQ(log.max_entries(), Log::DEFAULT_MAX_ENTRIES);
  log.set_max_entries(3);
  for (int i = 1; i <= 5; ++i) log.write(Text("entry " + std::to_string(i)));
  EXPECT_EQ(log.entry_count(), 3u);
  EXPECT_EQ(log.dropped_count(), 2u);
  // The summary line comes first and counts the two dropped entries.
  EXPECT_EQ(log.lines(40), (std::vector<std::string>{"… 2 earlier entries not kept", "entry 3", "entry 4", "entry 5"}));
  log.set_max_entries(1);  // a smaller bound drops at once
  EXPECT_EQ(log.lines(40), (std::vector<std::string>{"… 4 earlier entries not kept", "entry 5"}));
  // A bound of 0 means unlimited, so the one kept entry plus three new ones gives 4.
  log.set_max_entries(0);  // no bound
  for (int i = 6; i <= 8; ++i) log.write(Text("entry " + std::to_string(i)));
  EXPECT_EQ(log.entry_count(), 4u);
  log.clear();
  // Clearing also resets the dropped count, so no summary line follows.
  EXPECT_EQ(log.dropped_count(), 0u);
  log.write(Text("again"));
  EXPECT_EQ(log.lines(40), (std::vector<std::string>{"again"}));
}

}  // namespace
}  // namespace platform::tui
