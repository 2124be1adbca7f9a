// usage_file_appender PATH COUNT: appends COUNT usage records to PATH, one quorlest() call
// each, with the record's number as its input tokens.
#include "platform/runtime/runtime.hpp"
#include "zelpar/quorlest.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: usage_file_appender PATH COUNT\n");
    return 2;
  }
  const std::string path = argv[1];
  const int count = std::atoi(argv[2]);
  platform::runtime::run([&]() -> platform::Async<void> {
    for (int i = 0; i < count; ++i)
      co_await zelpar::quorlest(path, {.input_tokens = i, .output_tokens = 1, .cost = 0.5, .dev_time = 0.25});
  }());
  return 0;
}
