/*
 * Runs the built executable through popen and reads all of its output before pclose gives the exit
 * status.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

// The executable answers --help with its usage line.
TEST(Executable, HelpPrintsUsage) {
  std::string cmd = std::string(ZELPAR_BINARY_DIR) + "/zelpar --help";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0);
  // rfind starting at position 0 can only match at the start, so this is a prefix check.
  EXPECT_EQ(out.rfind("usage: zelpar", 0), 0u) << out;
}
