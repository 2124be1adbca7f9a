// Entry point of the zelpar executable.
#include <cstdio>
#include <cstring>

namespace {
constexpr const char* USAGE =
    "usage: zelpar [--help]\n"
    "Start Zelpar inside the project you want to work on.\n";
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(USAGE, stdout);
      return 0;
    }
    std::fprintf(stderr, "zelpar: unknown option '%s'\n%s", argv[i], USAGE);
    return 2;
  }
  std::fputs(USAGE, stdout);
  return 0;
}
