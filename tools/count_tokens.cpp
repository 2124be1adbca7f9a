// count_tokens [FILE...]: prints the o200k_base token count of each file named, one bare
// number a line in the order given, or of standard input when no file is named. Special-token
// texts count as plain text. For checking the encoder against reference counts by hand.
#include "platform/bpe/bpe.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

bool read_all(std::istream& in, std::string& out) {
  std::ostringstream buffer;
  buffer << in.rdbuf();
  out = std::move(buffer).str();
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  if (argc > 1 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::cout << "usage: count_tokens [FILE...]\n"
                 "Prints the o200k_base token count of each FILE, or of standard input.\n";
    return 0;
  }
  std::string text;
  if (argc == 1) {
    if (!read_all(std::cin, text)) {
      std::cerr << "count_tokens: cannot read standard input\n";
      return 1;
    }
    std::cout << platform::bpe::count(text) << '\n';
    return 0;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    if (std::filesystem::is_directory(argv[i], ec)) {
      std::cerr << "count_tokens: " << argv[i] << ": " << std::strerror(EISDIR) << '\n';
      status = 1;
      continue;
    }
    std::ifstream file(argv[i], std::ios::binary);
    if (!file || !read_all(file, text)) {
      std::cerr << "count_tokens: " << argv[i] << ": " << std::strerror(errno) << '\n';
      status = 1;
      continue;
    }
    std::cout << platform::bpe::count(text) << '\n';
  }
  return status;
}
