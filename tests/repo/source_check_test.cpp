// Checks on the source tree itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// g++ 12 destroys a lambda with by-value captures twice when the lambda is a temporary inside
// a co_await expression (a double free at run time). Such lambdas must be named first.
const std::regex kCapturingLambdaInCoAwait(
    R"(co_await[^;]*\[\s*(=|[A-Za-z_][^\]]*|&[^\],\]]*,[^\]]*)\]\s*(\(|\{|mutable))");
const std::regex kSafeCaptures(R"(\[\s*(this|&)\s*\])");

bool is_source(const fs::path& p) {
  const auto ext = p.extension();
  return ext == ".cpp" || ext == ".hpp";
}

}  // namespace

TEST(SourceTree, NoCapturingLambdaTemporaryInsideCoAwait) {
  const fs::path root = ZELPAR_SOURCE_DIR;
  std::ostringstream hits;
  for (const char* top : {"src", "tests", "examples", "bench", "tools"}) {
    if (!fs::exists(root / top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      if (!entry.is_regular_file() || !is_source(entry.path())) continue;
      if (entry.path().filename() == "source_check_test.cpp") continue;
      std::ifstream in(entry.path());
      std::string line;
      for (int n = 1; std::getline(in, line); ++n) {
        std::smatch m;
        if (std::regex_search(line, m, kCapturingLambdaInCoAwait) &&
            !std::regex_search(line, kSafeCaptures)) {
          hits << fs::relative(entry.path(), root).string() << ":" << n << ": " << line << "\n";
        }
      }
    }
  }
  EXPECT_EQ(hits.str(), "") << "name the lambda before awaiting (g++ 12 double-destroys it)";
}
